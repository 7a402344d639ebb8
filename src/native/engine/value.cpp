/*
 * Hands out activation values: a released one is reused where possible, given a new version, and
 * filled with an owned vector or a host object.
 */
#include "engine/value.hpp"

namespace nolar {

Value* ValuePool::take() {
    Value* v;
    if (!free_.empty()) {
        v = free_.back();
        free_.pop_back();
        // The view goes before the object it looks into.
        v->view.release();
        v->host = nb::object();
    } else {
        all_.push_back(std::make_unique<Value>());
        v = all_.back().get();
    }
    v->version = ++versions_;
    return v;
}

Value* ValuePool::native(DType t, size_t n) {
    Value* v = take();
    v->native = true;
    v->dtype = t;
    v->size = n;
    // Two float32 values fit in one double, rounded up: five need three. Storage only grows.
    size_t doubles = t == DType::F64 ? n : (n + 1) / 2;
    if (v->storage.size() < doubles)
        v->storage.resize(doubles);
    return v;
}

Value* ValuePool::host(nb::object obj) {
    Value* v = take();
    v->host = std::move(obj);
    v->native = v->view.acquire(v->host, 1);
    if (v->native) {
        v->dtype = v->view.dtype();
        v->size = static_cast<size_t>(v->view.dim(0));
    }
    return v;
}

nb::object ValuePool::to_host(const Value* v) {
    if (v->host.is_valid())
        return v->host;
    return new_array(v->dtype, v->data(), v->dtype, v->size);
}

} // namespace nolar
