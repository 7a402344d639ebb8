#!/usr/bin/env bash
# Build and install the package into .venv, then run the demo on the built-in example networks.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
exec .venv/bin/nolar demo "$@"
