"""NIR files both ways (from_nir, to_nir): `nolar.interop.nir`, under the name users import."""

import sys

from nolar.interop import nir

sys.modules[__name__] = nir
