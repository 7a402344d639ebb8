"""ap_fixed types: their texts read, values quantised by each rounding and overflow mode."""

import math
from fractions import Fraction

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


def exact_quantize(x: float, t: FixedType) -> float:
    """The definition, in exact rational arithmetic."""
    v = Fraction(x) * 2**t.fraction
    f = math.floor(v)
    if t.rounding == "TRN":
        q = f
    elif t.rounding == "TRN_ZERO":
        q = math.trunc(v)
    elif v - f != Fraction(1, 2):
        q = f + (v - f > Fraction(1, 2))
    else:  # a tie
        q = {
            "RND": f + 1,
            "RND_MIN_INF": f,
            "RND_ZERO": f if v > 0 else f + 1,
            "RND_INF": f + 1 if v > 0 else f,
            "RND_CONV": f + f % 2,
        }[t.rounding]
    low, high = t.codes
    if t.overflow == "WRAP":
        q = (q - low) % 2**t.width + low
    elif t.overflow == "SAT_ZERO":
        q = q if low <= q <= high else 0
    else:
        q = min(max(q, -high if t.overflow == "SAT_SYM" and t.signed else low), high)
    return float(Fraction(q) / 2**t.fraction)


# Half steps of ap_fixed<16,6> (2**-11) and a hair either side, values whose steps need all 53
# bits, values far out of every range, subnormals.
HARD_VALUES = [
    s * v
    for s in (1.0, -1.0)
    for v in (
        2.0**-11,
        2.0**-11 - 2.0**-64,
        2.0**-11 + 2.0**-64,
        3 * 2.0**-11,
        3 * 2.0**-11 - 2.0**-60,
        (2.0**52 + 1) * 2.0**-10,
        (2.0**52 + 3) * 2.0**-11,
        2.0**58,
        2.0**60,
        1e300,
        5e-324,
        0.0,
        31.999,
        32.0,
        7.75,
        8.0,
    )
]


@pytest.mark.parametrize("overflow", ["WRAP", "SAT", "SAT_ZERO", "SAT_SYM"])
@pytest.mark.parametrize("rounding", ["TRN", "TRN_ZERO", "RND", "RND_ZERO", "RND_INF",
                                      "RND_MIN_INF", "RND_CONV"])  # fmt: skip
def test_every_finite_double_is_quantised_exactly(rounding, overflow):
    for t in (
        FixedType(16, 6, True, rounding, overflow),
        FixedType(8, 3, False, rounding, overflow),
        FixedType(4, -2, True, rounding, overflow),
    ):
        got = quantize(np.array(HARD_VALUES), t)
        expected = [exact_quantize(v, t) for v in HARD_VALUES]
        assert got.tolist() == expected, t


def test_numpy_integer_widths_are_whole_numbers_of_bits():
    t = FixedType(np.int64(70), np.int64(10))
    assert type(t.width) is int and t.limits == FixedType(70, 10).limits
    np.testing.assert_array_equal(quantize([600.0], t), quantize([600.0], FixedType(70, 10)))
