# Sourced by tools/test_hls4ml.sh: a Python 3.11 virtual environment at .venv-hls with torch
# 2.13 (the CPU build on this machine's disk), hls4ml 1.3 from the registry, and the package.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

find_python311() {
    local candidate
    for candidate in "${NOLAR_PYTHON311:-}" python3.11 "$(pyenv root 2>/dev/null)/versions/3.11"*/bin/python3.11 \
        "$HOME"/.pyenv/versions/3.11*/bin/python3.11 /usr/bin/python3.11 /usr/local/bin/python3.11; do
        [ -n "$candidate" ] || continue
        if command -v "$candidate" >/dev/null 2>&1 && "$candidate" -c 'import sys; assert sys.version_info[:2] == (3, 11)' 2>/dev/null; then
            command -v "$candidate"
            return 0
        fi
    done
    echo "No Python 3.11 found: install it (pyenv install 3.11) or set NOLAR_PYTHON311." >&2
    return 1
}

if [ ! -x .venv-hls/bin/python ]; then
    "$(find_python311)" -m venv .venv-hls
fi
.venv-hls/bin/python -m pip install --quiet --upgrade pip
# torch first, pinned: the CPU build for 3.11 lies on disk; an open range would fetch a CUDA one.
.venv-hls/bin/python -m pip install --quiet "torch==2.13.0"
.venv-hls/bin/python -m pip install --quiet "scikit-build-core>=0.10" "nanobind>=2.4" "numpy>=2.0" "rustworkx>=0.13"
.venv-hls/bin/python -m pip install --quiet --no-build-isolation ".[test,torch,hls4ml]"
