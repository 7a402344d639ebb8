// Host numbers with host arithmetic: integers stay unbounded, an int times a float converts the
// way the host converts, and division by zero raises the host's error. Figures computed once per
// call from counts and coefficients use this, so they equal the host's own evaluation of the
// same formula bit for bit.
#pragma once

#include "host/errors.hpp"

#include <nanobind/nanobind.h>

namespace nolar {
namespace nb = nanobind;

class Number {
  public:
    Number(long long v) : obj_(checked(PyLong_FromLongLong(v))) {}
    explicit Number(nb::object obj) : obj_(std::move(obj)) {}
    static Number real(double v) { return Number(checked(PyFloat_FromDouble(v))); }

    const nb::object& object() const { return obj_; }

    friend Number operator+(const Number& a, const Number& b) {
        return Number(checked(PyNumber_Add(a.obj_.ptr(), b.obj_.ptr())));
    }
    friend Number operator*(const Number& a, const Number& b) {
        return Number(checked(PyNumber_Multiply(a.obj_.ptr(), b.obj_.ptr())));
    }
    friend Number operator/(const Number& a, const Number& b) {
        return Number(checked(PyNumber_TrueDivide(a.obj_.ptr(), b.obj_.ptr())));
    }
    // Floor division (`//`).
    Number floor_div(const Number& b) const {
        return Number(checked(PyNumber_FloorDivide(obj_.ptr(), b.obj_.ptr())));
    }
    Number& operator+=(const Number& b) { return *this = *this + b; }
    bool operator>(const Number& b) const {
        return checked_status(PyObject_RichCompareBool(obj_.ptr(), b.obj_.ptr(), Py_GT)) == 1;
    }

  private:
    nb::object obj_;
};

} // namespace nolar
