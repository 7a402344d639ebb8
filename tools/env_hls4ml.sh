# Sourced by tools/test_hls4ml.sh and the peer benchmarks: a Python 3.11 virtual environment at
# .venv-hls with torch 2.13 (the CPU build on this machine's disk), hls4ml 1.3, snnTorch 1.0,
# Norse 1.1, Sinabs 3.1, SpikingJelly 2.0, Rockpool 3.1, NeuroBench 2.3 and NIR from the registry,
# and the package.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

source tools/find_python.sh

if [ ! -x .venv-hls/bin/python ]; then
    "$(find_python 3.11 "${NOLAR_PYTHON311:-}" NOLAR_PYTHON311)" -m venv .venv-hls
fi
.venv-hls/bin/python -m pip install --quiet --upgrade pip
# torch first, pinned: the CPU build for 3.11 lies on disk; an open range would fetch a CUDA one.
.venv-hls/bin/python -m pip install --quiet "torch==2.13.0"
.venv-hls/bin/python -m pip install --quiet "scikit-build-core>=0.10" "nanobind>=2.4" "numpy>=2.0" "rustworkx>=0.13"
.venv-hls/bin/python -m pip install --quiet --no-build-isolation -C cmake.define.NOLAR_WERROR=ON \
    ".[test,torch,hls4ml]"
# snnTorch and Norse declare torchvision, which they do not import for what is used here and
# whose registry build would replace torch 2.13 with another: installed without it.
.venv-hls/bin/python -m pip install --quiet "nir==1.0.8" "nirtorch>=2.6" h5py
.venv-hls/bin/python -m pip install --quiet --no-deps "snntorch==1.0.*" "norse==1.1.*"
# Sinabs likewise (its declared samna drives its chips, not used here; pbr gives its version).
.venv-hls/bin/python -m pip install --quiet pbr
.venv-hls/bin/python -m pip install --quiet --no-deps "sinabs==3.1.*"
# SpikingJelly and Rockpool likewise (they declare torchvision and plotting and logging extras;
# loguru is the one they import).
.venv-hls/bin/python -m pip install --quiet "loguru==0.8.0"
.venv-hls/bin/python -m pip install --quiet --no-deps "spikingjelly==2.0.0" "rockpool==3.1.0"
# NeuroBench likewise (its declared torchaudio, tonic and numba serve data sets and processors
# not used here; its harness and metric classes need snnTorch, torch and tqdm).
.venv-hls/bin/python -m pip install --quiet tqdm
.venv-hls/bin/python -m pip install --quiet --no-deps "neurobench==2.3.0"
