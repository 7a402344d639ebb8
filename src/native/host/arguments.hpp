// Checking the arguments of public operations before anything runs: each wrongly typed value is
// a TypeError naming the parameter.
#pragma once

#include <nanobind/nanobind.h>

namespace nolar {
namespace nb = nanobind;

// A real number in the host's sense: an int, a float, or anything converting like one (numpy
// scalars, Decimal, Fraction); never text and never complex.
bool is_real_number(nb::handle obj);

// An integer argument: ints as they are, other real numbers truncated (`int(x)`).
long long int_argument(nb::handle obj, const char* name);
// The same as a host integer, unbounded.
nb::object integer_argument(nb::handle obj, const char* name);

// None or a real number, returned as None or a host float (`float(x)`).
nb::object optional_float_argument(nb::handle obj, const char* name);

// A host text (str or a subclass).
void check_text_argument(nb::handle obj, const char* name);
// Exactly the host's text type.
void check_exact_text_argument(nb::handle obj, const char* name);
// A tuple (or a subclass of tuple), or None.
void check_tuple_or_none_argument(nb::handle obj, const char* name);
// Exactly a plain dict.
void check_dict_argument(nb::handle obj, const char* name);

// None or exactly a plain dict (a subclass is refused too).
void check_dict_or_none_argument(nb::handle obj, const char* name);

} // namespace nolar
