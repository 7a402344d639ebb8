"""ap_fixed types: their texts read, values quantised by each rounding and overflow mode."""

import numpy as np
import pytest

from nolar.fixed_point import FixedType, quantize


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ("ap_fixed<16,6>", FixedType(16, 6)),
        ("ap_ufixed<8, 2>", FixedType(8, 2, signed=False)),
        ("ap_fixed<18,8,AP_RND,AP_SAT>", FixedType(18, 8, True, "RND", "SAT")),
        ("ap_fixed<4,-2,AP_RND_CONV>", FixedType(4, -2, True, "RND_CONV", "WRAP")),
    ],
)
def test_types_are_read_from_their_text(text, expected):
    assert FixedType.parse(text) == expected
    assert FixedType.parse(str(expected)) == expected


@pytest.mark.parametrize("text", ["fixed<16,6>", "ap_fixed<0,0>", "ap_fixed<8,2,AP_ROUND>",
                                  "ap_fixed<8,2,AP_RND,AP_CLAMP>", None])  # fmt: skip
def test_bad_types_are_refused(text):
    with pytest.raises(ValueError):
        FixedType.parse(text)


# ap_fixed<6,3>: steps of 1/8, range [-4, 3.875]
@pytest.mark.parametrize(
    ("modes", "x", "expected"),
    [
        ("", [0.3, -0.3, 3.9, 4.0, -4.2], [0.25, -0.375, 3.875, -4.0, 3.75]),  # floor, wrap
        (",AP_TRN_ZERO", [0.3, -0.3], [0.25, -0.25]),
        (",AP_RND", [0.0625, -0.0625, 0.3], [0.125, 0.0, 0.25]),  # ties towards +inf
        (",AP_RND_ZERO", [0.0625, -0.0625], [0.0, 0.0]),
        (",AP_RND_INF", [0.0625, -0.0625], [0.125, -0.125]),
        (",AP_RND_MIN_INF", [0.0625, -0.0625], [0.0, -0.125]),
        (",AP_RND_CONV", [0.0625, 0.1875], [0.0, 0.25]),  # ties to even
        (",AP_TRN,AP_SAT", [4.5, -9.0], [3.875, -4.0]),
        (",AP_TRN,AP_SAT_SYM", [-9.0], [-3.875]),
        (",AP_TRN,AP_SAT_ZERO", [4.5, -9.0, 1.0], [0.0, 0.0, 1.0]),
    ],
)  # fmt: skip
def test_rounding_and_overflow(modes, x, expected):
    np.testing.assert_array_equal(quantize(np.array(x), f"ap_fixed<6,3{modes}>"), expected)


def test_unsigned_wraps_within_its_range():
    np.testing.assert_array_equal(quantize([-0.25, 4.5], "ap_ufixed<4,2>"), [3.75, 0.5])
