"""Other formats and frameworks: NIR files (`nir`), torch modules (`torch`) and ReLU networks
converted into spiking ones (`relu_to_spiking`). Users import them as `nolar.nir`,
`nolar.torch` and `nolar.convert`."""
