#!/usr/bin/env bash
# The batched comparison with snnTorch and Norse, in the Python 3.11 environment that has torch
# and the peers (tools/env_hls4ml.sh).
source "$(dirname "${BASH_SOURCE[0]}")/../tools/env_hls4ml.sh"
cd benchmarks
exec ../.venv-hls/bin/python bench_peers.py "$@"
