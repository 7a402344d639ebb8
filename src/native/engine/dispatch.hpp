// Hot loops are compiled twice, for AVX2 and for the baseline, and chosen when the process
// starts: a portable build that still uses the vector units of the machine it runs on; a few
// are also written by hand for AVX-512 and AVX2 beside their plain form. Every form computes
// exactly the same sums (no fused multiply-add, no reassociation).
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#define NOLAR_DISPATCH __attribute__((target_clones("avx2", "default")))
#else
#define NOLAR_DISPATCH
#endif

#include <cstdlib>
#include <cstring>

namespace nolar {

// The most the hand-written loops may use: 2 AVX-512, 1 AVX2, 0 neither. NOLAR_VECTORS=avx2 or
// plain holds them to that form (the compiler's own clones follow the processor), so that the
// tests can compare every form on one machine: all give the same bits. Any other value, or
// none, leaves them the processor's best (the module's VECTOR_FORM says which).
inline int vector_form_cap() {
    static const int cap = [] {
        const char* form = std::getenv("NOLAR_VECTORS");
        if (form && std::strcmp(form, "plain") == 0)
            return 0;
        if (form && std::strcmp(form, "avx2") == 0)
            return 1;
        return 2;
    }();
    return cap;
}

// Whether the processor has AVX2 (and POPCNT, which every AVX2 processor has), for loops
// written with AVX2 intrinsics beside their plain form; asked once.
inline bool have_avx2() {
#if defined(__x86_64__) && defined(__GNUC__)
    // Also asked while the module's statics are made, perhaps before the runtime's own model
    // of the processor: made first.
    static const bool yes =
        (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
                                   vector_form_cap() >= 1);
    return yes;
#else
    return false;
#endif
}

// Whether the processor has AVX-512 F, BW and VL (its 512-bit float and byte operations, and
// their 256-bit forms), for the batched engine's hand-written AVX-512 loops; asked once.
inline bool have_avx512() {
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool yes =
        (__builtin_cpu_init(), __builtin_cpu_supports("avx512f") &&
                                   __builtin_cpu_supports("avx512bw") &&
                                   __builtin_cpu_supports("avx512vl") &&
                                   __builtin_cpu_supports("popcnt") && vector_form_cap() >= 2);
    return yes;
#else
    return false;
#endif
}

} // namespace nolar
