#!/usr/bin/env bash
# The batched comparison with snnTorch and Norse, and the fixed-point simulation against
# hls4ml's C simulation, in the Python 3.11 environment that has torch, the peers and hls4ml
# (tools/env_hls4ml.sh).
source "$(dirname "${BASH_SOURCE[0]}")/../tools/env_hls4ml.sh"
cd benchmarks
../.venv-hls/bin/python bench_peers.py "$@"
echo
../.venv-hls/bin/python bench_cuba.py "$@"
echo
../.venv-hls/bin/python bench_conv.py "$@"
echo
exec ../.venv-hls/bin/python bench_fixed_point.py "$@"
