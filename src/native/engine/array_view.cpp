/*
 * Reads numpy arrays in place through the buffer protocol and builds new one-dimensional arrays
 * from raw values. A view is granted only for an exact ndarray of the requested rank holding
 * aligned, tightly packed, native-order float32 or float64; otherwise acquire returns false and
 * holds no buffer. A granted view keeps its buffer until release or the next acquire.
 */
#include "engine/array_view.hpp"

#include "host/errors.hpp"

#include <cstring>

namespace nolar {
namespace {

PyTypeObject* ndarray_type() {
    // Looked up once; the reference is deliberately never dropped, so the cached pointer stays
    // valid.
    static PyTypeObject* type = [] {
        nb::object np = nb::module_::import_("numpy");
        nb::object type = np.attr("ndarray");
        return reinterpret_cast<PyTypeObject*>(type.release().ptr());
    }();
    return type;
}

bool format_dtype(const char* format, DType* out) {
    if (!format)
        return false;
    // Native byte order only: "f", "d", or with an explicit native marker.
    if (format[0] == '@' || format[0] == '=' || (format[0] == (PY_LITTLE_ENDIAN ? '<' : '>')))
        ++format;
    if (format[0] == 'f' && format[1] == '\0') {
        *out = DType::F32;
        return true;
    }
    if (format[0] == 'd' && format[1] == '\0') {
        *out = DType::F64;
        return true;
    }
    return false;
}

} // namespace

bool is_exact_ndarray(nb::handle obj) {
    return Py_TYPE(obj.ptr()) == ndarray_type();
}

bool is_ndarray(nb::handle obj) {
    return PyObject_TypeCheck(obj.ptr(), ndarray_type());
}

bool ArrayView::acquire(nb::handle obj, int ndim) {
    release();
    if (!is_exact_ndarray(obj))
        return false;
    if (PyObject_GetBuffer(obj.ptr(), &buffer_, PyBUF_RECORDS_RO) != 0) {
        // Refusal is an ordinary answer, so no Python error may stay pending.
        PyErr_Clear();
        return false;
    }
    // Set before the checks so that release() below gives back the buffer of a rejected array.
    valid_ = true;
    DType t;
    // The order matters: t has a value only once format_dtype has succeeded, and the alignment
    // test reads it.
    bool ok = buffer_.ndim == ndim && format_dtype(buffer_.format, &t) &&
              reinterpret_cast<std::uintptr_t>(buffer_.buf) % item_size(t) == 0;
    if (ok) {
        // C-contiguous: strides of the tightly packed row-major layout (any stride is fine
        // along a dimension of length 1, as numpy's own flag says).
        Py_ssize_t expected = static_cast<Py_ssize_t>(item_size(t));
        // From the last axis outwards: float32 of shape (2, 3) needs strides 4, then 12.
        for (int i = ndim - 1; i >= 0 && ok; --i) {
            if (buffer_.shape[i] != 1 && buffer_.strides[i] != expected)
                ok = false;
            expected *= buffer_.shape[i];
        }
    }
    if (!ok) {
        release();
        return false;
    }
    dtype_ = t;
    return true;
}

void ArrayView::release() {
    if (valid_) {
        PyBuffer_Release(&buffer_);
        valid_ = false;
    }
}

nb::object new_array(DType t, const void* src, DType src_t, size_t n) {
    nb::object np = nb::module_::import_("numpy");
    nb::object array = np.attr("empty")(n, t == DType::F32 ? "float32" : "float64");
    Py_buffer buffer;
    checked_status(PyObject_GetBuffer(array.ptr(), &buffer, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS));
    if (t == src_t) {
        // memcpy must not be given a null pointer even for zero bytes, so an empty source skips
        // it.
        if (n)
            std::memcpy(buffer.buf, src, n * item_size(t));
    } else if (t == DType::F64) {
        for (size_t i = 0; i < n; ++i)
            static_cast<double*>(buffer.buf)[i] = load(src, src_t, i);
    } else {
        for (size_t i = 0; i < n; ++i)
            static_cast<float*>(buffer.buf)[i] = static_cast<float>(load(src, src_t, i));
    }
    PyBuffer_Release(&buffer);
    return array;
}

} // namespace nolar
