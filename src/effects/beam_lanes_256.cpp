// Compiled for AVX: called only when the processor has it.
#include <immintrin.h>

#include "effects/beam_lanes.h"
#include "effects/beam_lanes_body.h"

namespace effects {

namespace {

// The predicates are SSE2's: greater and less false on NaN, not-equal true.
struct Ops256 {
    using V = __m256d;
    static constexpr int kWidth = 4;
    static constexpr int kGroups = 2;
    static V Set1(double x) { return _mm256_set1_pd(x); }
    // Needs a 32-byte aligned address, which lanes 0 and 4 of a BeamGroup row have; an unaligned
    // one faults.
    static V Load(const double* p) { return _mm256_load_pd(p); }
    static void Store(double* p, V x) { _mm256_store_pd(p, x); }
    static V Add(V a, V b) { return _mm256_add_pd(a, b); }
    static V Sub(V a, V b) { return _mm256_sub_pd(a, b); }
    static V Mul(V a, V b) { return _mm256_mul_pd(a, b); }
    static V Div(V a, V b) { return _mm256_div_pd(a, b); }
    static V Sqrt(V a) { return _mm256_sqrt_pd(a); }
    static V And(V a, V b) { return _mm256_and_pd(a, b); }
    static V Or(V a, V b) { return _mm256_or_pd(a, b); }
    static V Xor(V a, V b) { return _mm256_xor_pd(a, b); }
    // Operands are swapped because the intrinsic inverts its first one; the result is a & ~b, as
    // in the 128-bit form.
    static V AndNot(V a, V b) { return _mm256_andnot_pd(b, a); }
    static V Greater(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GT_OS); }
    static V Less(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OS); }
    // The unordered predicate keeps NaN lanes set; an ordered one would clear them and make a
    // beam's result depend on the vector width.
    static V NotEqual(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_NEQ_UQ); }
    // One bit per lane, lane 0 lowest: a mask set in lanes 0 and 3 gives 9.
    static uint32_t Bits(V mask) { return uint32_t(_mm256_movemask_pd(mask)); }
};

}  // namespace

void BuildBeamGroups256(const double (&eye)[3], const BeamGroup* in, BeamGroupCorners* out,
                        int32_t groups) {
    beam_lanes::BuildGroups<Ops256>(eye, in, out, groups);
}

}  // namespace effects
