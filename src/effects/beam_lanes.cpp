/*
 * Picks, once at start-up, the widest vector form the processor runs and sends groups of eight
 * beams to it. The 128-bit form is built here, by handing the shared body a set of two-lane
 * operations; the wider forms are separate functions reached through the same switch. The choice
 * is kept as an integer so that widths compare by order.
 */
#include "effects/beam_lanes.h"

#include <emmintrin.h>

#include "effects/beam_lanes_body.h"

namespace effects {

namespace {

struct Ops128 {
    using V = __m128d;
    static constexpr int kWidth = 2;
    static constexpr int kGroups = 1;
    static V Set1(double x) { return _mm_set1_pd(x); }
    // Needs a 16-byte aligned address. Each row of eight doubles in a BeamGroup starts on a
    // 64-byte boundary, so every second lane qualifies.
    static V Load(const double* p) { return _mm_load_pd(p); }
    static void Store(double* p, V x) { _mm_store_pd(p, x); }
    static V Add(V a, V b) { return _mm_add_pd(a, b); }
    static V Sub(V a, V b) { return _mm_sub_pd(a, b); }
    static V Mul(V a, V b) { return _mm_mul_pd(a, b); }
    static V Div(V a, V b) { return _mm_div_pd(a, b); }
    static V Sqrt(V a) { return _mm_sqrt_pd(a); }
    static V And(V a, V b) { return _mm_and_pd(a, b); }
    static V Or(V a, V b) { return _mm_or_pd(a, b); }
    static V Xor(V a, V b) { return _mm_xor_pd(a, b); }
    // Gives a & ~b. The intrinsic inverts its first operand, hence the swap: bits 11 and 01 give
    // 10.
    static V AndNot(V a, V b) { return _mm_andnot_pd(b, a); }
    static V Greater(V a, V b) { return _mm_cmpgt_pd(a, b); }
    static V Less(V a, V b) { return _mm_cmplt_pd(a, b); }
    static V NotEqual(V a, V b) { return _mm_cmpneq_pd(a, b); }
    // Lane 0 lands in bit 0, so a mask set only in lane 1 gives 2.
    static uint32_t Bits(V mask) { return uint32_t(_mm_movemask_pd(mask)); }
};

// The widest form this processor runs, read once. Zero, the 128-bit form,
// until then: a call from an earlier initialiser takes that form.
int WidestAvailable() {
    __builtin_cpu_init();
    // Tested widest first, because a processor with AVX-512F also reports AVX and would otherwise
    // stop at 256 bits.
    if (__builtin_cpu_supports("avx512f")) return int(BeamLaneWidth::k512);
    if (__builtin_cpu_supports("avx")) return int(BeamLaneWidth::k256);
    return int(BeamLaneWidth::k128);
}
const int g_widest = WidestAvailable();

}  // namespace

void BuildBeamGroups128(const double (&eye)[3], const BeamGroup* in, BeamGroupCorners* out,
                        int32_t groups) {
    beam_lanes::BuildGroups<Ops128>(eye, in, out, groups);
}

bool BeamLaneWidthAvailable(BeamLaneWidth width) {
    // Relies on the enumerators rising with width: with g_widest at 1, k128 and k256 pass and k512
    // does not.
    return int(width) <= g_widest;
}

void BuildBeamGroups(BeamLaneWidth width, const double (&eye)[3], const BeamGroup* in,
                     BeamGroupCorners* out, int32_t groups) {
    switch (width) {
        case BeamLaneWidth::k512:
            BuildBeamGroups512(eye, in, out, groups);
            return;
        case BeamLaneWidth::k256:
            BuildBeamGroups256(eye, in, out, groups);
            return;
        case BeamLaneWidth::k128:
            break;
    }
    BuildBeamGroups128(eye, in, out, groups);
}

void BuildBeamGroups(const double (&eye)[3], const BeamGroup* in, BeamGroupCorners* out,
                     int32_t groups) {
    BuildBeamGroups(BeamLaneWidth(g_widest), eye, in, out, groups);
}

}  // namespace effects
