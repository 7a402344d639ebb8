// Hot loops are compiled twice, for AVX2 and for the baseline, and chosen when the process
// starts: a portable build that still uses the vector units of the machine it runs on. Both
// clones compute exactly the same sums (no fused multiply-add, no reassociation).
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#define NOLAR_DISPATCH __attribute__((target_clones("avx2", "default")))
#else
#define NOLAR_DISPATCH
#endif

namespace nolar {

// Whether the processor has AVX2 (and POPCNT, which every AVX2 processor has), for loops
// written with AVX2 intrinsics beside their plain form; asked once.
inline bool have_avx2() {
#if defined(__x86_64__) && defined(__GNUC__)
    // Also asked while the module's statics are made, perhaps before the runtime's own model
    // of the processor: made first.
    static const bool yes =
        (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt"));
    return yes;
#else
    return false;
#endif
}

} // namespace nolar
