// Hot loops are compiled twice, for AVX2 and for the baseline, and chosen when the process
// starts: a portable build that still uses the vector units of the machine it runs on. Both
// clones compute exactly the same sums (no fused multiply-add, no reassociation).
#pragma once

#if defined(__x86_64__) && defined(__GNUC__)
#define NOLAR_DISPATCH __attribute__((target_clones("avx2", "default")))
#else
#define NOLAR_DISPATCH
#endif
