"""torch modules built from a graph (to_torch): `nolar.interop.torch`, under the name users
import."""

import sys

from nolar.interop import torch

sys.modules[__name__] = torch
