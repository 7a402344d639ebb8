// Reading numpy arrays without trusting them: a native view exists only for the layouts the
// kernels handle (float32/float64, native byte order, aligned, C-contiguous); everything else
// takes the exact numpy path.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>

namespace nolar {
namespace nb = nanobind;

// Element types of the native kernels. `Weak` marks a plain host number, which takes the
// element type of the array it meets (numpy's rules for Python scalars).
enum class DType : std::uint8_t { Weak = 0, F32 = 1, F64 = 2 };

inline DType promote(DType a, DType b) {
    return a > b ? a : b;
}
inline size_t item_size(DType t) {
    return t == DType::F32 ? 4 : 8;
}

// Rounds a double to the precision of `t`: the value an operation of that type produces.
// Exact for + - * / of values of type `t`, since a double holds every such result to more
// than twice the precision of float.
inline double round_to(DType t, double x) {
    return t == DType::F32 ? static_cast<double>(static_cast<float>(x)) : x;
}

inline double load(const void* data, DType t, size_t i) {
    return t == DType::F32 ? static_cast<double>(static_cast<const float*>(data)[i])
                           : static_cast<const double*>(data)[i];
}

// A read-only view of an exact numpy ndarray's buffer, kept alive by the buffer export.
class ArrayView {
  public:
    ArrayView() = default;
    ArrayView(const ArrayView&) = delete;
    ArrayView& operator=(const ArrayView&) = delete;
    ~ArrayView() { release(); }

    // Tries to view `obj`; true when it is an exact ndarray of a kernel layout with `ndim`
    // dimensions. Never raises: anything else simply has no view.
    bool acquire(nb::handle obj, int ndim);
    void release();

    bool valid() const { return valid_; }
    DType dtype() const { return dtype_; }
    const void* data() const { return buffer_.buf; }
    Py_ssize_t dim(int i) const { return buffer_.shape[i]; }

  private:
    Py_buffer buffer_{};
    bool valid_ = false;
    DType dtype_ = DType::F32;
};

// True when `obj` is exactly numpy.ndarray (not a subclass, whose operators may differ).
bool is_exact_ndarray(nb::handle obj);

// True for an instance of numpy.ndarray or a subclass.
bool is_ndarray(nb::handle obj);

// A new 1-D numpy array of `t` (F32/F64) with `n` elements copied from `src` (of type `src_t`).
nb::object new_array(DType t, const void* src, DType src_t, size_t n);

} // namespace nolar
