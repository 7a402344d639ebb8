// Reading one op of the batched engine's program description: the fields the Python side gives
// (a mapping per op), each checked before the engine trusts it. Each kind reads its own fields
// (its `read_batch_op` in src/native/kinds/); the program reader does the rest.
#pragma once

#include "batch/program.hpp"

#include <nanobind/ndarray.h>

#include <initializer_list>
#include <string>

namespace nolar::batch {

using FloatArray = nb::ndarray<float, nb::c_contig, nb::device::cpu>;
using ReadOnlyFloats = nb::ndarray<const float, nb::c_contig, nb::device::cpu>;
using ReadOnlyBytes = nb::ndarray<const uint8_t, nb::c_contig, nb::device::cpu>;
using ByteArray = nb::ndarray<uint8_t, nb::c_contig, nb::device::cpu>;
using IntArray = nb::ndarray<int32_t, nb::c_contig, nb::device::cpu>;

// A ValueError naming what does not fit.
[[noreturn]] void refuse(const std::string& message);

// `obj` as the array type Array (element type, C order, writable when Array is) with exactly
// `shape`; kept alive by the program.
template <class Array>
Array array(nb::handle obj, std::initializer_list<size_t> shape, const std::string& what,
            Program& p) {
    Array a;
    if (!nb::try_cast(obj, a, /*convert=*/false))
        refuse(what + ": not a C-contiguous array of the expected element type (writable for "
                      "results)");
    if (a.ndim() != shape.size())
        refuse(what + ": wrong number of dimensions");
    // A buffer at an odd offset (numpy's frombuffer, a pickle's out-of-band data) would be read
    // with misaligned loads.
    if (reinterpret_cast<uintptr_t>(a.data()) % alignof(typename Array::Scalar) != 0)
        refuse(what + ": not aligned to its element type");
    size_t i = 0;
    for (size_t d : shape)
        if (a.shape(i++) != d)
            refuse(what + ": wrong shape");
    p.owners.push_back(nb::borrow(obj));
    return a;
}

// A count of values per sample the chunks hold for every sample (padded to whole vectors):
// indices into it are 32-bit and the batch's buffers must have sizes that can be computed.
size_t per_sample(nb::handle obj, const std::string& what, const Program& p);

// The fields of node `name`'s op being read into `op`: `desc` holds its kind's engine fields
// (an Input's: the run's data for it, read when a run is bound).
struct OpFields {
    nb::handle desc;
    nb::handle name;
    std::string at; // "node '<name>'", the start of every refusal
    Program& program;
    Op& op;

    nb::object operator[](const char* key) const;
    bool flag(const char* key) const;
    // A per-sample count, as per_sample reads it.
    size_t size(const char* key) const;
    // A float32 array of `shape` under `key`.
    const float* floats(const char* key, std::initializer_list<size_t> shape) const;
    // An int64 array of `shape` under `key`, each value in [0, most].
    const int64_t* int64s(const char* key, std::initializer_list<size_t> shape, size_t most) const;
    // A float32 array of one value per value of the op.
    const float* per_value(const char* key) const { return floats(key, {op.size}); }
    // The fields of every op that fires: per-value decay, resting level and threshold, and
    // the reset (its spike counts are bound with each run).
    void firing_fields() const;
};

} // namespace nolar::batch
