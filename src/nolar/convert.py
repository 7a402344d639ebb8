"""ReLU networks converted into spiking ones (from_relu_mlp): `nolar.interop.relu_to_spiking`,
under the name users import."""

import sys

from nolar.interop import relu_to_spiking

sys.modules[__name__] = relu_to_spiking
