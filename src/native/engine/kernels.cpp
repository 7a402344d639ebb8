#include "engine/kernels.hpp"

#include "engine/dispatch.hpp"
#include "neuron/lif_step.hpp"

#include <algorithm>
#include <cmath>

namespace nolar {
namespace {

inline void store(void* out, DType t, size_t i, double v) {
    if (t == DType::F32)
        static_cast<float*>(out)[i] = static_cast<float>(v);
    else
        static_cast<double*>(out)[i] = v;
}

inline double clip(double v, double hi) {
    // numpy's clip: NaN passes through.
    return v < -hi ? -hi : (v > hi ? hi : v);
}

// Dot product of a row with x, accumulated in T (numpy's sgemv/dgemv type) with eight partial
// sums so the compiler can vectorise it.
template <class T, class TW, class TX> T dot_row(const TW* w, const TX* x, size_t n) {
    // 32 partial sums: four independent vector accumulators even at AVX2 width, so the adds
    // overlap instead of waiting on each other. The order of the sums is fixed by this code,
    // whatever the vector width.
    constexpr size_t kLanes = 32;
    T acc[kLanes] = {};
    size_t c = 0;
    for (; c + kLanes <= n; c += kLanes)
        for (size_t k = 0; k < kLanes; ++k)
            acc[k] += static_cast<T>(w[c + k]) * static_cast<T>(x[c + k]);
    for (size_t width = kLanes / 2; width > 0; width /= 2)
        for (size_t k = 0; k < width; ++k)
            acc[k] += acc[k + width];
    T total = acc[0];
    for (; c < n; ++c)
        total += static_cast<T>(w[c]) * static_cast<T>(x[c]);
    return total;
}

NOLAR_DISPATCH void add_f32(float* acc, const float* x, size_t n) {
    for (size_t i = 0; i < n; ++i)
        acc[i] += x[i];
}

NOLAR_DISPATCH float dot_f32(const float* w, const float* x, size_t n) {
    return dot_row<float>(w, x, n);
}

template <class T, class TW, class TX>
void matvec(const void* w, const void* x, size_t rows, size_t cols, double* y) {
    const TW* W = static_cast<const TW*>(w);
    const TX* X = static_cast<const TX*>(x);
    for (size_t r = 0; r < rows; ++r)
        y[r] = static_cast<double>(dot_row<T>(W + r * cols, X, cols));
}

} // namespace

void sum_rows(const Operand* rows, size_t count, DType out_t, void* out) {
    size_t n = rows[0].size;
    bool all_f32 = out_t == DType::F32;
    for (size_t r = 0; r < count && all_f32; ++r)
        all_f32 = rows[r].dtype == DType::F32;
    if (all_f32) {
        // The same additions in the same order, in float.
        float* o = static_cast<float*>(out);
        std::copy_n(static_cast<const float*>(rows[0].data), n, o);
        for (size_t r = 1; r < count; ++r)
            add_f32(o, static_cast<const float*>(rows[r].data), n);
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        double acc = load(rows[0].data, rows[0].dtype, i);
        for (size_t r = 1; r < count; ++r)
            acc = round_to(out_t, acc + load(rows[r].data, rows[r].dtype, i));
        store(out, out_t, i, acc);
    }
}

void copy_then_add(const Operand& base, const Operand* rows, size_t count, void* out) {
    for (size_t i = 0; i < base.size; ++i)
        store(out, base.dtype, i, load(base.data, base.dtype, i));
    for (size_t r = 0; r < count; ++r) {
        if (rows[r].size != base.size)
            continue;
        // In-place add computes in the promoted type, then casts back to base's type.
        DType op_t = promote(base.dtype, rows[r].dtype);
        for (size_t i = 0; i < base.size; ++i) {
            double v =
                round_to(op_t, load(out, base.dtype, i) + load(rows[r].data, rows[r].dtype, i));
            store(out, base.dtype, i, v);
        }
    }
}

DType affine(const Operand& weight, size_t rows, size_t cols, const Operand& x, const Operand* bias,
             bool clamp, double hi, void* out) {
    DType dot_t = promote(weight.dtype, x.dtype);
    DType out_t = promote(dot_t, bias ? bias->dtype : DType::F64);
    // y holds the dot products, each exact in dot_t; `out` doubles as scratch when wide enough.
    double* y = static_cast<double*>(out);
    if (out_t == DType::F32) {
        // out_t float32 implies every operand is float32.
        float* o = static_cast<float*>(out);
        const float* W = static_cast<const float*>(weight.data);
        const float* X = static_cast<const float*>(x.data);
        const float* b = static_cast<const float*>(bias->data);
        for (size_t r = 0; r < rows; ++r) {
            float v = dot_f32(W + r * cols, X, cols) + b[r];
            o[r] = clamp ? static_cast<float>(clip(v, hi)) : v;
        }
        return out_t;
    }
    if (dot_t == DType::F32)
        matvec<float, float, float>(weight.data, x.data, rows, cols, y);
    else if (weight.dtype == DType::F32)
        matvec<double, float, double>(weight.data, x.data, rows, cols, y);
    else if (x.dtype == DType::F32)
        matvec<double, double, float>(weight.data, x.data, rows, cols, y);
    else
        matvec<double, double, double>(weight.data, x.data, rows, cols, y);
    for (size_t r = 0; r < rows; ++r) {
        double v = y[r] + (bias ? load(bias->data, bias->dtype, r) : 0.0);
        y[r] = clamp ? clip(v, hi) : v;
    }
    return out_t;
}

NOLAR_DISPATCH void accumulate_column(float* acc, const float* column, float x, size_t n) {
    if (x == 1.0f) {
        for (size_t r = 0; r < n; ++r)
            acc[r] += column[r];
    } else {
        for (size_t r = 0; r < n; ++r)
            acc[r] += x * column[r];
    }
}

void finish_affine(const float* dots, size_t rows, const Operand* bias, bool clamp, double hi,
                   DType out_t, void* out) {
    if (out_t == DType::F32) {
        float* o = static_cast<float*>(out);
        const float* b = static_cast<const float*>(bias->data);
        for (size_t r = 0; r < rows; ++r) {
            float v = dots[r] + b[r];
            o[r] = clamp ? static_cast<float>(clip(v, hi)) : v;
        }
        return;
    }
    double* y = static_cast<double*>(out);
    for (size_t r = 0; r < rows; ++r) {
        double v = static_cast<double>(dots[r]) + (bias ? load(bias->data, bias->dtype, r) : 0.0);
        y[r] = clamp ? clip(v, hi) : v;
    }
}

NOLAR_DISPATCH void accumulate_columns4(float* acc, const float* const* columns, const float* x,
                                        size_t n) {
    const float *c0 = columns[0], *c1 = columns[1], *c2 = columns[2], *c3 = columns[3];
    if (x[0] == 1.0f && x[1] == 1.0f && x[2] == 1.0f && x[3] == 1.0f) {
        for (size_t r = 0; r < n; ++r)
            acc[r] += (c0[r] + c1[r]) + (c2[r] + c3[r]);
    } else {
        const float x0 = x[0], x1 = x[1], x2 = x[2], x3 = x[3];
        for (size_t r = 0; r < n; ++r)
            acc[r] += (x0 * c0[r] + x1 * c1[r]) + (x2 * c2[r] + x3 * c3[r]);
    }
}

namespace {

// Whether every element is finite: x - x is 0 exactly for finite x and NaN otherwise. An
// integer reduction, so it vectorises.
NOLAR_DISPATCH bool all_finite(const float* w, size_t n) {
    int bad = 0;
    for (size_t i = 0; i < n; ++i)
        bad |= !(w[i] - w[i] == 0.0f);
    return bad == 0;
}

} // namespace

bool transpose_finite(const float* w, size_t rows, size_t cols, float* out) {
    if (!all_finite(w, rows * cols))
        return false;
    // In tiles, so both the rows read and the rows written stay in cache; the inner loop
    // writes contiguously.
    constexpr size_t kTile = 32;
    for (size_t c0 = 0; c0 < cols; c0 += kTile)
        for (size_t r0 = 0; r0 < rows; r0 += kTile) {
            size_t r1 = std::min(rows, r0 + kTile), c1 = std::min(cols, c0 + kTile);
            for (size_t c = c0; c < c1; ++c)
                for (size_t r = r0; r < r1; ++r)
                    out[c * rows + r] = w[r * cols + c];
        }
    return true;
}

namespace {

// Ones in a 0/1 vector (an integer sum, so it vectorises).
NOLAR_DISPATCH long long count_spikes(const float* spikes, size_t n) {
    long long total = 0;
    for (size_t i = 0; i < n; ++i)
        total += spikes[i] != 0.0f ? 1 : 0;
    return total;
}

// The LIF update when every operation's type is float32 (membrane, time constant, leak and
// input all float32 or plain numbers): float arithmetic gives exactly the rounded results the
// general kernel computes in double. Specialised per operand form so the loop has no branches
// and vectorises.
template <bool TauVec, bool LeakVec, bool Input, bool Clamp, class Threshold>
NOLAR_DISPATCH long long lif_f32(LifStep& s, const Threshold* threshold) {
    const float* tau = static_cast<const float*>(s.decay.data);
    const float decay_scalar = static_cast<float>(s.decay.scalar);
    const float* leak = static_cast<const float*>(s.v_leak.data);
    const float leak_scalar = static_cast<float>(s.v_leak.scalar);
    const float* in = Input ? static_cast<const float*>(s.input->data) : nullptr;
    const float hi = Clamp ? static_cast<float>(s.hi) : INFINITY;
    double* mem = s.mem; // float32 values, held in doubles
    float* spikes = s.spikes;
    const size_t n = s.n;
    for (size_t i = 0; i < n; ++i) {
        float decay = TauVec ? 1.0f - 1.0f / tau[i] : decay_scalar;
        float vl = LeakVec ? leak[i] : leak_scalar;
        float m = static_cast<float>(mem[i]);
        bool fired = kinds::lif_step<kinds::Reset::Leak, Input>(m, decay, vl, Input ? in[i] : 0.0f,
                                                                hi, threshold[i]);
        mem[i] = static_cast<double>(m);
        spikes[i] = fired ? 1.0f : 0.0f;
    }
    return count_spikes(spikes, n);
}

template <class Threshold> long long lif_step_f32(LifStep& s, const Threshold* threshold) {
    const bool tau_vec = s.tau_is_vector, leak_vec = s.v_leak.dtype == DType::F32;
    const bool input = s.input != nullptr, clamp = s.clamp;
#define NOLAR_LIF(T, L, I, C)                                                                      \
    if (tau_vec == T && leak_vec == L && input == I && clamp == C)                                 \
        return lif_f32<T, L, I, C>(s, threshold);
#define NOLAR_LIF_C(T, L, I) NOLAR_LIF(T, L, I, true) NOLAR_LIF(T, L, I, false)
#define NOLAR_LIF_I(T, L) NOLAR_LIF_C(T, L, true) NOLAR_LIF_C(T, L, false)
    NOLAR_LIF_I(true, true)
    NOLAR_LIF_I(true, false)
    NOLAR_LIF_I(false, true)
    NOLAR_LIF_I(false, false)
#undef NOLAR_LIF_I
#undef NOLAR_LIF_C
#undef NOLAR_LIF
    return 0; // unreachable: every combination is listed
}

bool all_float32(const LifStep& s) {
    bool tau_ok = s.tau_is_vector ? s.decay.dtype == DType::F32 : true;
    bool vl_ok = s.v_leak.dtype == DType::Weak || s.v_leak.dtype == DType::F32;
    bool in_ok = !s.input || s.input->dtype == DType::F32;
    return s.mem_t == DType::F32 && tau_ok && vl_ok && in_ok;
}

} // namespace

long long lif_step(LifStep& s) {
    if (all_float32(s)) {
        // The membrane stays float32: every operand is float32 or a plain number.
        if (s.threshold.dtype == DType::F32)
            return lif_step_f32(s, static_cast<const float*>(s.threshold.data));
        return lif_step_f32(s, static_cast<const double*>(s.threshold.data));
    }
    const DType tm = s.mem_t;
    const DType tau_t = s.tau_is_vector ? s.decay.dtype : DType::Weak;
    const DType tvl = s.v_leak.dtype;
    // Types of each operation of
    //   mem = decay * (mem - v_leak) + v_leak;  mem = mem + input;  mem = clip(mem)
    //   spikes = (mem >= threshold);  mem = mem * (1 - spikes) + v_leak * spikes
    const DType ta = promote(tm, tvl);
    const DType tb = promote(tau_t, ta);
    const DType tc = promote(tb, tvl);
    const DType te = s.input ? promote(tc, s.input->dtype) : tc;
    const DType tg = promote(tvl, DType::F32);
    const DType th = promote(te, tg);
    const bool integrate = s.input != nullptr;
    long long count = 0;
    for (size_t i = 0; i < s.n; ++i) {
        double decay;
        if (s.tau_is_vector) {
            double tau = load(s.decay.data, s.decay.dtype, i);
            decay = round_to(tau_t, 1.0 - round_to(tau_t, 1.0 / tau));
        } else {
            decay = round_to(ta, s.decay.scalar); // a plain number takes the array's type
        }
        double vl = s.v_leak.at(i);
        double a = round_to(ta, s.mem[i] - round_to(ta, vl));
        double b = round_to(tb, decay * a);
        double m = round_to(tc, b + round_to(tc, vl));
        if (integrate)
            m = round_to(te, m + load(s.input->data, s.input->dtype, i));
        if (s.clamp)
            m = clip(m, round_to(te, s.hi));
        bool fired = m >= load(s.threshold.data, s.threshold.dtype, i);
        double spike = fired ? 1.0 : 0.0;
        count += fired;
        double f = round_to(te, m * (1.0 - spike));
        double g = round_to(tg, round_to(tg, vl) * spike);
        // A membrane that reached infinity fires and rests at v_leak (infinity times 0 is NaN).
        s.mem[i] = fired && std::isinf(m) ? round_to(th, g) : round_to(th, f + g);
        s.spikes[i] = static_cast<float>(spike);
    }
    s.mem_t = th;
    return count;
}

} // namespace nolar
