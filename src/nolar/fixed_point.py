"""Fixed-point numbers as the HLS `ap_fixed` types hold them: the types' texts read, and values
quantised exactly as a value assigned to such a type is (for the fixed-point simulation of a
network against hls4ml).

    t = FixedType.parse("ap_fixed<16,6>")        # 16 bits, 6 of them integer (sign included)
    quantize(np.array([0.3, 40.0]), t)           # truncated towards -inf, wrapped on overflow
"""

from __future__ import annotations

import contextlib
import dataclasses
import operator
import re
from collections.abc import Mapping

import numpy as np

__all__ = [
    "EXACT_BITS",
    "FixedType",
    "Precision",
    "quantize",
    "quantize_constant",
    "codes",
    "refuse_inexact",
    "span",
    "span_product",
    "span_sum",
]

# The widest type the HLS arbitrary-precision types hold by default; checked before any value
# of the type is computed (2 ** width of a huge width would take minutes and gigabytes).
MAX_WIDTH = 1024
ROUNDING = ("TRN", "TRN_ZERO", "RND", "RND_ZERO", "RND_INF", "RND_MIN_INF", "RND_CONV")
OVERFLOW = ("WRAP", "SAT", "SAT_ZERO", "SAT_SYM")

_TEXT = re.compile(
    r"^\s*ap_(u?)fixed\s*<\s*(\d+)\s*,\s*(-?\d+)\s*(?:,\s*AP_(\w+)\s*)?(?:,\s*AP_(\w+)\s*)?"
    r"(,\s*\d+\s*)?>\s*$"
)


@dataclasses.dataclass(frozen=True)
class FixedType:
    """ap_fixed<width, integer, rounding, overflow> (ap_ufixed: `signed` False). `integer`
    counts the sign bit; the fraction has width - integer bits."""

    width: int
    integer: int
    signed: bool = True
    rounding: str = "TRN"
    overflow: str = "WRAP"

    def __post_init__(self):
        for field in ("width", "integer"):  # numpy integers as Python ints: no wrapping
            object.__setattr__(self, field, operator.index(getattr(self, field)))
        if not 1 <= self.width <= MAX_WIDTH:
            raise ValueError(f"a fixed-point type has 1 to {MAX_WIDTH} bits, not {self.width}")
        if not -MAX_WIDTH <= self.integer <= MAX_WIDTH:
            raise ValueError(
                f"a fixed-point type has -{MAX_WIDTH} to {MAX_WIDTH} integer bits, "
                f"not {self.integer}"
            )
        if self.rounding not in ROUNDING:
            raise ValueError(
                f"rounding mode AP_{self.rounding} is not one of "
                f"{', '.join('AP_' + m for m in ROUNDING)}"
            )
        if self.overflow not in OVERFLOW:
            raise ValueError(
                f"overflow mode AP_{self.overflow} is not one of "
                f"{', '.join('AP_' + m for m in OVERFLOW)}"
            )

    @classmethod
    def parse(cls, text: str) -> FixedType:
        """From a type's text, e.g. "ap_fixed<16,6>" or "ap_ufixed<8,2,AP_RND,AP_SAT>"."""
        match = _TEXT.match(text) if isinstance(text, str) else None
        if not match:
            raise ValueError(f"not an ap_fixed or ap_ufixed type: {text!r}")
        unsigned, width, integer, rounding, overflow, saturation_bits = match.groups()
        if len(width.lstrip("0")) > 5 or len(integer.lstrip("-0")) > 5:  # before int() reads it
            raise ValueError(f"{text[:40]!r}: a fixed-point type has 1 to {MAX_WIDTH} bits")
        if saturation_bits is not None and int(saturation_bits.strip(", ")) != 0:
            raise ValueError(
                f"{text!r}: saturation bits (a fifth parameter other than 0) are not supported"
            )
        return cls(int(width), int(integer), not unsigned, rounding or "TRN", overflow or "WRAP")

    @property
    def fraction(self) -> int:
        return self.width - self.integer

    @property
    def codes(self) -> tuple[int, int]:
        """The smallest and largest value in units of the last bit."""
        if self.signed:
            return -(2 ** (self.width - 1)), 2 ** (self.width - 1) - 1
        return 0, 2**self.width - 1

    @property
    def limits(self) -> tuple[float, float]:
        """The smallest and largest value."""
        low, high = self.codes
        with self.in_float64():
            return low * 2.0**-self.fraction, high * 2.0**-self.fraction

    @contextlib.contextmanager
    def in_float64(self):
        """Float64 arithmetic on this type's values, whose overflow is a ValueError naming the
        type (a type of hundreds of bits holds values that float64 does not)."""
        if 2.0**-self.fraction == 0.0:
            raise ValueError(f"{self}: its last bit is below float64's range")
        try:
            yield
        except (OverflowError, FloatingPointError):
            raise ValueError(f"{self}: its values are beyond float64's range") from None

    def __str__(self) -> str:
        name = "ap_fixed" if self.signed else "ap_ufixed"
        modes = (
            ""
            if (self.rounding, self.overflow) == ("TRN", "WRAP")
            else f",AP_{self.rounding},AP_{self.overflow}"
        )
        return f"{name}<{self.width},{self.integer}{modes}>"


def _round(scaled: np.ndarray, mode: str) -> np.ndarray:
    """`scaled` (the value in units of the last bit) rounded to an integer by the mode. Ties are
    found on the magnitude, whose fraction `m - floor(m)` is exact (that of a negative value,
    or adding 0.5, would round a value a hair from a half step onto it)."""
    if mode == "TRN":
        return np.floor(scaled)
    if mode == "TRN_ZERO":
        return np.trunc(scaled)
    if mode == "RND_CONV":  # ties to even
        return np.rint(scaled)
    magnitude = np.abs(scaled)
    whole = np.floor(magnitude)
    fraction = magnitude - whole
    positive = scaled > 0
    away = {
        "RND": positive,
        "RND_MIN_INF": ~positive,  # ties towards +inf / -inf
        "RND_ZERO": False,
        "RND_INF": True,
    }[mode]
    up = (fraction > 0.5) | ((fraction == 0.5) & away)
    return np.copysign(whole + up, scaled)


def quantize(x, t: FixedType | str) -> np.ndarray:
    """`x` as values of type `t` (float64): rounded to the type's last bit by its rounding
    mode, then brought into its range by its overflow mode. Exact for every finite float64."""
    if isinstance(t, str):
        t = FixedType.parse(t)
    x = np.asarray(x, dtype=np.float64)
    with t.in_float64(), np.errstate(over="raise"):
        return _quantize(x, t)


def _quantize(x: np.ndarray, t: FixedType) -> np.ndarray:
    low, high = t.codes
    if t.overflow == "WRAP":
        # Whole periods of the range first: exact, and what remains scales without overflow.
        x = np.fmod(x, 2.0**t.integer)
    else:  # Far out of range saturates (or zeroes) as much as just out of range.
        x = np.clip(x, 2.0 * low * 2.0**-t.fraction - 1.0, 2.0 * high * 2.0**-t.fraction + 1.0)
    step = 2.0**-t.fraction
    q = _round(x / step, t.rounding)  # an integer number of steps
    if t.overflow == "WRAP":
        # Only what lies outside the range wraps (a whole period of a wide type is inexact).
        outside = (q < low) | (q > high)
        if np.any(outside):
            q = np.where(outside, np.mod(q - low, 2.0**t.width) + low, q)
    elif t.overflow == "SAT":
        q = np.clip(q, low, high)
    elif t.overflow == "SAT_ZERO":
        q = np.where((q < low) | (q > high), 0.0, q)
    else:  # SAT_SYM: symmetric range for signed types
        q = np.clip(q, -high if t.signed else low, high)
    return q * step


def quantize_constant(value, t: FixedType) -> np.ndarray:
    """A constant (a weight, a bias, a LIF parameter) as a value of type `t`: the nearest one
    (ties to even), saturated to its range, whatever modes `t` uses at run time."""
    return quantize(value, dataclasses.replace(t, rounding="RND_CONV", overflow="SAT"))


def codes(values, t: FixedType) -> np.ndarray:
    """Values of type `t` (quantised already) as int64 codes, in units of the type's last bit,
    flat in C order: what hardware holds of them."""
    scaled = np.asarray(values, np.float64).reshape(-1) * 2.0**t.fraction
    out = np.rint(scaled).astype(np.int64)
    if not np.array_equal(out, scaled):
        raise ValueError(f"values that are not of type {t}")
    return out


ROLES = ("weight", "accum", "result")
DEFAULT_TYPE = "ap_fixed<16,6>"  # hls4ml's default precision


@dataclasses.dataclass(frozen=True)
class Precision:
    """The types of a fixed-point network by role: `weight` (weights, biases and LIF
    parameters), `accum` (a dense layer's products and sums) and `result` (layer outputs, the
    network input and the LIF membrane)."""

    weight: FixedType
    accum: FixedType
    result: FixedType

    @classmethod
    def of(cls, spec: str | FixedType | Mapping[str, str | FixedType] | Precision) -> Precision:
        """One type for every role ("ap_fixed<16,6>"), or a mapping of roles to types; a role
        the mapping leaves out takes ap_fixed<16,6>."""
        if isinstance(spec, Precision):
            return spec
        if isinstance(spec, str | FixedType):
            spec = dict.fromkeys(ROLES, spec)
        if not isinstance(spec, Mapping):
            raise TypeError(
                "precision must be an ap_fixed type's text or a mapping of "
                f"{', '.join(ROLES)} to such texts, not {type(spec).__name__}"
            )
        unknown = sorted(set(spec) - set(ROLES))
        if unknown:
            raise ValueError(f"precision roles {unknown} are not among {list(ROLES)}")
        return cls(*(_fixed_type(spec.get(role, DEFAULT_TYPE)) for role in ROLES))


def _fixed_type(value: str | FixedType) -> FixedType:
    return value if isinstance(value, FixedType) else FixedType.parse(value)


# Exactness of float64 arithmetic on fixed-point values: a value of a type spans (integer bits
# with a sign, fraction bits); float64 holds every value spanning at most 53 bits exactly.
EXACT_BITS = 53


def span(t: FixedType) -> tuple[int, int]:
    return t.integer + (0 if t.signed else 1), t.fraction


def span_sum(a: tuple[int, int], b: tuple[int, int]) -> tuple[int, int]:
    return max(a[0], b[0]) + 1, max(a[1], b[1])


def span_product(a: tuple[int, int], b: tuple[int, int]) -> tuple[int, int]:
    return a[0] + b[0], a[1] + b[1]


def refuse_inexact_leak(
    layer: str, weight: FixedType, state: FixedType, data: FixedType, what: str
) -> None:
    """Refuses a leaky state (`what`, held in `state`, with parameters in `weight`) whose leak
    decay * (v - v_leak) + v_leak, or whose sum with its input in `data`, float64 does not hold
    exactly."""
    held, params = span(state), span(weight)
    refuse_inexact(
        layer,
        f"the leak decay * (v - v_leak) + v_leak in {weight} and {state}",
        span_sum(span_product(params, span_sum(held, params)), params),
    )
    refuse_inexact(
        layer, f"the {what} ({state}) plus its input ({data})", span_sum(held, span(data))
    )


def refuse_inexact(layer: str, what: str, bits_span: tuple[int, int]) -> None:
    """A ValueError naming `layer` when `what` spans more bits than float64 holds exactly."""
    bits = bits_span[0] + bits_span[1]
    if bits > EXACT_BITS:
        raise ValueError(
            f"layer {layer!r}: {what} needs {bits} bits; the fixed-point "
            f"simulation computes exactly with up to {EXACT_BITS}"
        )
