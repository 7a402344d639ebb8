#!/usr/bin/env bash
# The written FPGA project checked with the real torch and hls4ml, in their own environment.
source "$(dirname "${BASH_SOURCE[0]}")/env_hls4ml.sh"
exec .venv-hls/bin/python -m pytest -m hls4ml tests/integration "$@"
