#!/usr/bin/env bash
# Every benchmark with its targets: against numpy and the machine in .venv (Python 3.13), then
# against snnTorch and Norse (batched) in the Python 3.11 environment that has torch.
source "$(dirname "${BASH_SOURCE[0]}")/../tools/env.sh"
cd benchmarks
../.venv/bin/python bench_simulate.py "$@"
echo
../.venv/bin/python bench_profile.py "$@"
echo
../.venv/bin/python bench_machine.py "$@"
echo
cd ..
.venv/bin/python benchmarks/bench_evaluate.py "$@"
echo
bash benchmarks/run_peers.sh "$@"
