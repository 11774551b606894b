// Compiled for AVX-512F: called only when the processor has it. Eight
// lanes are one vector; masks are widened to all-ones lanes so the shared
// body reads as in the narrower forms.
#include <immintrin.h>

#include "effects/beam_lanes.h"
#include "effects/beam_lanes_body.h"

namespace effects {

namespace {

struct Ops512 {
    using V = __m512d;
    static constexpr int kWidth = 8;
    static constexpr int kGroups = 4;
    static __m512i Int(V x) { return _mm512_castpd_si512(x); }
    static V Real(__m512i x) { return _mm512_castsi512_pd(x); }
    static V Mask(__mmask8 m) { return Real(_mm512_maskz_set1_epi64(m, -1)); }
    static V Set1(double x) { return _mm512_set1_pd(x); }
    static V Load(const double* p) { return _mm512_load_pd(p); }
    static void Store(double* p, V x) { _mm512_store_pd(p, x); }
    static V Add(V a, V b) { return _mm512_add_pd(a, b); }
    static V Sub(V a, V b) { return _mm512_sub_pd(a, b); }
    static V Mul(V a, V b) { return _mm512_mul_pd(a, b); }
    static V Div(V a, V b) { return _mm512_div_pd(a, b); }
    // Written without g++ 12's intrinsics that start from an undefined
    // vector (which it then warns about).
    static V Sqrt(V a) { return _mm512_mask_sqrt_pd(a, __mmask8(0xFF), a); }
    static V And(V a, V b) { return Real(Int(a) & Int(b)); }
    static V Or(V a, V b) { return Real(Int(a) | Int(b)); }
    static V Xor(V a, V b) { return Real(Int(a) ^ Int(b)); }
    static V AndNot(V a, V b) { return Real(Int(a) & ~Int(b)); }
    // SSE2's predicates: greater and less false on NaN, not-equal true.
    static V Greater(V a, V b) { return Mask(_mm512_cmp_pd_mask(a, b, _CMP_GT_OS)); }
    static V Less(V a, V b) { return Mask(_mm512_cmp_pd_mask(a, b, _CMP_LT_OS)); }
    static V NotEqual(V a, V b) { return Mask(_mm512_cmp_pd_mask(a, b, _CMP_NEQ_UQ)); }
    static uint32_t Bits(V mask) { return uint32_t(_mm512_test_epi64_mask(Int(mask), Int(mask))); }
};

}  // namespace

void BuildBeamGroups512(const double (&eye)[3], const BeamGroup* in, BeamGroupCorners* out,
                        int32_t groups) {
    beam_lanes::BuildGroups<Ops512>(eye, in, out, groups);
}

}  // namespace effects
