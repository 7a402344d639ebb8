// Native kernels of the node semantics. Each reproduces numpy's result for the same operands:
// element types follow numpy's promotion (a plain host number takes the array's type), every
// operation is rounded to its result type, and only the order of the sums inside a
// matrix-vector product may differ.
#pragma once

#include "engine/array_view.hpp"

#include <cstddef>

namespace nolar {

// An operand of a kernel: `size` elements of `dtype` at `data`.
struct Operand {
    const void* data;
    DType dtype;
    size_t size;
};

// numpy.sum(operands, axis=0) of equal-length vectors: rows added in order in the promoted type.
void sum_rows(const Operand* rows, size_t count, DType out_t, void* out);

// out = a copy of `base`, then out += row for every row of equal length (in base's type).
void copy_then_add(const Operand& base, const Operand* rows, size_t count, void* out);

// out = clip(dot(W, x) + b, -hi, hi). W is rows x cols (C order); `bias` null means numpy's
// float64 zeros. Returns the result type. `clamp` false leaves values untouched.
DType affine(const Operand& weight, size_t rows, size_t cols, const Operand& x, const Operand* bias,
             bool clamp, double hi, void* out);

// The result type of `affine` for these operand types.
inline DType affine_type(DType w, DType x, const DType* bias) {
    return promote(promote(w, x), bias ? *bias : DType::F64);
}

// Event-driven accumulation for a sparse input: acc[r] += x * column[r] for r < n (a plain
// add when x is 1). Summing the columns of the nonzero inputs equals the matrix-vector product
// up to the order of its sums, provided every weight is finite (0 * inf would be NaN).
void accumulate_column(float* acc, const float* column, float x, size_t n);

// Four columns at once: acc[r] += (x0 * c0[r] + x1 * c1[r]) + (x2 * c2[r] + x3 * c3[r]), with
// the products left out where x is 1. Reads the accumulator a quarter as often.
void accumulate_columns4(float* acc, const float* const* columns, const float* x, size_t n);

// out = clip(dots + b, -hi, hi) in `out_t`, for float32 dot products (what `affine` does after
// its products when weight and input are float32).
void finish_affine(const float* dots, size_t rows, const Operand* bias, bool clamp, double hi,
                   DType out_t, void* out);

// out (cols x rows) = the transpose of w (rows x cols); false, with `out` unspecified, when an
// element of w is not finite.
bool transpose_finite(const float* w, size_t rows, size_t cols, float* out);

// Parameters of a LIF population, each a plain number (Weak, value in `scalar`) or a vector.
struct LifParam {
    DType dtype = DType::Weak;
    double scalar = 0.0;
    const void* data = nullptr;
    double at(size_t i) const { return dtype == DType::Weak ? scalar : load(data, dtype, i); }
};

struct LifStep {
    size_t n;           // neurons
    double* mem;        // membrane, values exact in `mem_t`
    DType mem_t;        // in: type of mem; out: type after the step
    LifParam decay;     // 1 - 1/tau: a plain number, or tau's vector (decay computed here)
    bool tau_is_vector; // decay.data holds tau itself
    LifParam v_leak;
    Operand threshold;
    const Operand* input; // null: no input integrated this step
    bool clamp;
    double hi;
    float* spikes; // out: 0.0 / 1.0
};

// One LIF update; returns the number of spikes.
long long lif_step(LifStep& s);

} // namespace nolar
