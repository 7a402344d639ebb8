# Sourced by the run scripts: a Python 3.13 virtual environment at .venv with the package built
# and installed (with its test extras). Safe to run again: the build is incremental.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

find_python() {
    local candidate
    for candidate in "${NOLAR_PYTHON:-}" python3.13 "$(pyenv root 2>/dev/null)/versions/3.13"*/bin/python3.13 \
        "$HOME"/.pyenv/versions/3.13*/bin/python3.13 /usr/bin/python3.13 /usr/local/bin/python3.13; do
        [ -n "$candidate" ] || continue
        if command -v "$candidate" >/dev/null 2>&1 && "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 13)' 2>/dev/null; then
            command -v "$candidate"
            return 0
        fi
    done
    echo "No Python 3.13 found: install it (pyenv install 3.13) or set NOLAR_PYTHON." >&2
    return 1
}

if [ ! -x .venv/bin/python ]; then
    "$(find_python)" -m venv .venv
fi
.venv/bin/python -m pip install --quiet --upgrade pip
# The build tools are installed into the environment so rebuilds reuse build/ incrementally.
.venv/bin/python -m pip install --quiet "scikit-build-core>=0.10" "nanobind>=2.4" "numpy>=2.0" "rustworkx>=0.13"
.venv/bin/python -m pip install --quiet --no-build-isolation ".[test]"
