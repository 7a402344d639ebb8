#!/usr/bin/env bash
# Build and install the package into .venv, then run the whole test suite: the main suite, and
# (when no pytest arguments are given) the torch/hls4ml checks in their Python 3.11 environment.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
if [ "$#" -gt 0 ]; then
    exec .venv/bin/python -m pytest "$@"
fi
.venv/bin/python -m pytest
bash tools/test_hls4ml.sh
