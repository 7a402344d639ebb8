#!/usr/bin/env bash
# The snnTorch comparison, in the Python 3.11 environment that has torch (tools/env_hls4ml.sh).
source "$(dirname "${BASH_SOURCE[0]}")/../tools/env_hls4ml.sh"
.venv-hls/bin/python -m pip install --quiet "snntorch>=0.9"
cd benchmarks
exec ../.venv-hls/bin/python bench_snntorch.py "$@"
