# Sourced by the run scripts: a Python 3.13 virtual environment at .venv with the package built
# and installed (with its test extras). Safe to run again: the build is incremental.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

source tools/find_python.sh

if [ ! -x .venv/bin/python ]; then
    "$(find_python 3.13 "${NOLAR_PYTHON:-}" NOLAR_PYTHON)" -m venv .venv
fi
.venv/bin/python -m pip install --quiet --upgrade pip
# The build tools are installed into the environment so rebuilds reuse build/ incrementally.
.venv/bin/python -m pip install --quiet "scikit-build-core>=0.10" "nanobind>=2.4" "numpy>=2.0" "rustworkx>=0.13"
# Warnings are errors in every build of the test command: the build stays warning-free.
.venv/bin/python -m pip install --quiet --no-build-isolation -C cmake.define.NOLAR_WERROR=ON ".[test,rtl]"
# The RTL tests simulate with Icarus Verilog and place and route iCE40 parts with nextpnr-ice40
# and icepack: system packages (installed here when we may).
if ! command -v iverilog >/dev/null 2>&1 || ! command -v nextpnr-ice40 >/dev/null 2>&1 \
    || ! command -v icepack >/dev/null 2>&1; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
        apt-get update -qq >/dev/null || true
        for package in iverilog nextpnr-ice40 fpga-icestorm; do  # one missing skips its tests only
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
                "$package" >/dev/null \
                || echo "$package could not be installed: the tests needing it are skipped" >&2
        done
    else
        echo "iverilog, nextpnr-ice40 or icepack is missing and cannot be installed here:" \
            "the RTL tests that need them will be skipped" >&2
    fi
fi
