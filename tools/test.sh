#!/usr/bin/env bash
# Build and install the package into .venv, then run the whole test suite.
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
exec .venv/bin/python -m pytest "$@"
