// Activations of a run: each is either a host value (the caller's array, a numpy result) or
// native data owned by the run. Values are shared by reference count between the nodes that
// hold them (an Output holds its predecessor's very value) and recycled when released, so a
// steady run allocates nothing.
#pragma once

#include "engine/array_view.hpp"
#include "engine/kernels.hpp"

#include <memory>
#include <vector>

namespace nolar {

struct Value {
    int refs = 0;
    // Changes whenever the value is produced anew (a recycled Value gets a new version), so
    // (pointer, version) names one content for the life of a run.
    unsigned long long version = 0;
    bool native = false; // a 1-D vector of `dtype` is readable at data()
    DType dtype = DType::F32;
    size_t size = 0;
    nb::object host;             // the host value, when there is one
    ArrayView view;              // view of `host`, when native
    std::vector<double> storage; // owned native data (float32 values packed at the front)

    const void* data() const { return host.is_valid() ? view.data() : storage.data(); }
    void* mutable_data() { return storage.data(); }
    Operand operand() const { return {data(), dtype, size}; }
};

class ValuePool {
  public:
    // An owned native vector of n elements of t (contents undefined), refs 0.
    Value* native(DType t, size_t n);
    // A host value, viewed natively when it is a 1-D float32/float64 C-contiguous ndarray.
    Value* host(nb::object obj);
    void retain(Value* v) { ++v->refs; }
    void release(Value* v) {
        if (v && --v->refs == 0)
            free_.push_back(v);
    }
    // The value as a host object: its own host value, or a new array copying the native data.
    static nb::object to_host(const Value* v);

  private:
    Value* take();
    unsigned long long versions_ = 0;
    std::vector<std::unique_ptr<Value>> all_;
    std::vector<Value*> free_;
};

} // namespace nolar
