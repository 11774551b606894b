// The beam construction over blocks of groups, for any vector width. A
// form supplies Ops: its vector type V holding kWidth doubles, kGroups
// groups to a block (so that every width works on four vectors at once,
// whose chains of square roots and divisions overlap), and the
// element-wise operations below (masks are all-ones or zero per lane, as
// SSE2's comparisons give them). Everything here is a template over the
// form's own Ops, so each form's file instantiates its own copy for its
// instruction set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "effects/beam_lanes.h"

namespace effects::beam_lanes {

template <class Ops>
struct Lanes {
    static constexpr int kParts = Ops::kGroups * kBeamLanes / Ops::kWidth;
    typename Ops::V part[kParts];

    static Lanes Splat(double value) {
        Lanes out;
        for (int p = 0; p < kParts; ++p) out.part[p] = Ops::Set1(value);
        return out;
    }
    // field(group) names a group's lanes of one value.
    template <class Group, class Field>
    static Lanes Load(Group* groups, Field field) {
        Lanes out;
        for (int p = 0; p < kParts; ++p) {
            const int lane = p * Ops::kWidth;
            out.part[p] = Ops::Load(&field(groups[lane / kBeamLanes])[lane % kBeamLanes]);
        }
        return out;
    }
    template <class Group, class Field>
    void Store(Group* groups, Field field) const {
        for (int p = 0; p < kParts; ++p) {
            const int lane = p * Ops::kWidth;
            Ops::Store(&field(groups[lane / kBeamLanes])[lane % kBeamLanes], part[p]);
        }
    }
};

// op on each part, written out part by part so that the parts' operations
// interleave.
template <class Ops, class Op, size_t... P>
Lanes<Ops> EachPart(const Lanes<Ops>& a, const Lanes<Ops>& b, Op op, std::index_sequence<P...>) {
    return {{op(a.part[P], b.part[P])...}};
}
template <class Ops, class Op>
Lanes<Ops> EachPart(const Lanes<Ops>& a, const Lanes<Ops>& b, Op op) {
    return EachPart(a, b, op, std::make_index_sequence<Lanes<Ops>::kParts>());
}

template <class Ops>
Lanes<Ops> operator+(const Lanes<Ops>& a, const Lanes<Ops>& b) {
    return EachPart(a, b, [](auto x, auto y) { return Ops::Add(x, y); });
}
template <class Ops>
Lanes<Ops> operator-(const Lanes<Ops>& a, const Lanes<Ops>& b) {
    return EachPart(a, b, [](auto x, auto y) { return Ops::Sub(x, y); });
}
template <class Ops>
Lanes<Ops> operator*(const Lanes<Ops>& a, const Lanes<Ops>& b) {
    return EachPart(a, b, [](auto x, auto y) { return Ops::Mul(x, y); });
}
template <class Ops>
Lanes<Ops> operator/(const Lanes<Ops>& a, const Lanes<Ops>& b) {
    return EachPart(a, b, [](auto x, auto y) { return Ops::Div(x, y); });
}
// Bitwise, on lanes and on the masks of comparisons.
template <class Ops>
Lanes<Ops> operator&(const Lanes<Ops>& a, const Lanes<Ops>& b) {
    return EachPart(a, b, [](auto x, auto y) { return Ops::And(x, y); });
}
template <class Ops>
Lanes<Ops> operator|(const Lanes<Ops>& a, const Lanes<Ops>& b) {
    return EachPart(a, b, [](auto x, auto y) { return Ops::Or(x, y); });
}
template <class Ops>
Lanes<Ops> operator^(const Lanes<Ops>& a, const Lanes<Ops>& b) {
    return EachPart(a, b, [](auto x, auto y) { return Ops::Xor(x, y); });
}
// a & ~b
template <class Ops>
Lanes<Ops> AndNot(const Lanes<Ops>& a, const Lanes<Ops>& b) {
    return EachPart(a, b, [](auto x, auto y) { return Ops::AndNot(x, y); });
}
template <class Ops>
Lanes<Ops> Greater(const Lanes<Ops>& a, const Lanes<Ops>& b) {
    return EachPart(a, b, [](auto x, auto y) { return Ops::Greater(x, y); });
}
template <class Ops>
Lanes<Ops> Less(const Lanes<Ops>& a, const Lanes<Ops>& b) {
    return EachPart(a, b, [](auto x, auto y) { return Ops::Less(x, y); });
}
template <class Ops>
Lanes<Ops> NotEqual(const Lanes<Ops>& a, const Lanes<Ops>& b) {
    return EachPart(a, b, [](auto x, auto y) { return Ops::NotEqual(x, y); });
}
template <class Ops>
Lanes<Ops> Sqrt(const Lanes<Ops>& a) {
    return EachPart(a, a, [](auto x, auto) { return Ops::Sqrt(x); });
}
template <class Ops>
Lanes<Ops> Select(const Lanes<Ops>& mask, const Lanes<Ops>& yes, const Lanes<Ops>& no) {
    return (mask & yes) | AndNot(no, mask);
}
// Bit i set when lane i of the block's lanes is.
template <class Ops>
uint32_t LaneBits(const Lanes<Ops>& mask) {
    static_assert(Ops::kGroups * kBeamLanes <= 32);
    uint32_t bits = 0;
    for (int p = 0; p < Lanes<Ops>::kParts; ++p)
        bits |= Ops::Bits(mask.part[p]) << (p * Ops::kWidth);
    return bits;
}

// One block of Ops::kGroups groups.
template <class Ops>
void BuildBlock(const double (&eye)[3], const BeamGroup* in, BeamGroupCorners* out) {
    using L = Lanes<Ops>;
    const L sign = L::Splat(-0.0);
    const L zero = L::Splat(0.0);
    const L one = L::Splat(1.0);
    L start[3], end[3];
    for (int i = 0; i < 3; ++i) {
        start[i] = L::Load(
            in, [i](const BeamGroup& g) -> const auto& { return g.start[i]; });
        end[i] = L::Load(
            in, [i](const BeamGroup& g) -> const auto& { return g.end[i]; });
    }
    const L w = L::Load(
        in, [](const BeamGroup& g) -> const auto& { return g.w; });
    // D = T - S, and its length.
    const L dx = end[0] - start[0];
    const L dy = end[1] - start[1];
    const L dz = end[2] - start[2];
    const L dd = dx * dx + dy * dy + dz * dz;
    const L lengthD = Sqrt(dd);
    // H = (1, 0, 0), or (0, 1, 0) when D leans along x; A1 = H x D. The
    // products with H's zeros stay: they decide the signs of zero results.
    const L alongX = Greater(AndNot(dx, sign), L::Splat(0.7) * lengthD);
    const L hx = Select(alongX, zero, one);
    const L hy = Select(alongX, one, zero);
    const L hz = zero;
    const L a1x = hy * dz - hz * dy;
    const L a1y = hz * dx - hx * dz;
    const L a1z = hx * dy - hy * dx;
    const L aa = a1x * a1x + a1y * a1y + a1z * a1z;
    // A1 normalised; A1 and D are unit and at right angles, so A2 = A1 x D
    // needs both lengths at once.
    const L inverseA1 = one / Sqrt(aa);
    const L ux = a1x * inverseA1;
    const L uy = a1y * inverseA1;
    const L uz = a1z * inverseA1;
    const L toA2 = inverseA1 / lengthD;
    const L vx = (a1y * dz - a1z * dy) * toA2;
    const L vy = (a1z * dx - a1x * dz) * toA2;
    const L vz = (a1x * dy - a1y * dx) * toA2;
    // The start seen from the eye, on A1 and A2.
    const L sx = start[0] - L::Splat(eye[0]);
    const L sy = start[1] - L::Splat(eye[1]);
    const L sz = start[2] - L::Splat(eye[2]);
    const L b = sx * ux + sy * uy + sz * uz;
    const L a = sx * vx + sy * vy + sz * vz;
    const L C = a * a + b * b;
    const L ww = w * w;
    // A quad needs an axis with length, the eye outside the cylinder, and
    // the eye off the plane b = 0 that the construction divides by.
    const L drawn = Greater(dd, zero) & Greater(aa, zero) & AndNot(NotEqual(b, zero), Less(C, ww));
    const L root = Sqrt(C - ww);
    const L k = AndNot(b, sign) * root;
    // k a / b, without the division: |b| / b is b's sign.
    const L n = (AndNot(root, sign) | (b & sign)) * a;
    const L wC = w / C;
    const L s1 = (k - a * w) * wC;
    const L t1 = (n + b * w) * wC;
    const L s2 = ((k + a * w) ^ sign) * wC;
    const L t2 = (n - b * w) * wC;
    const L o1[3] = {vx * s1 - ux * t1, vy * s1 - uy * t1, vz * s1 - uz * t1};
    const L o2[3] = {vx * s2 + ux * t2, vy * s2 + uy * t2, vz * s2 + uz * t2};
    for (int i = 0; i < 3; ++i) {
        const L corner[4] = {start[i] + o1[i], end[i] + o1[i], end[i] + o2[i], start[i] + o2[i]};
        for (int c = 0; c < 4; ++c)
            corner[c].Store(
                out, [ c, i ](BeamGroupCorners & g) -> auto& { return g.corner[c][i]; });
    }
    const uint32_t bits = LaneBits(drawn);
    for (int g = 0; g < Ops::kGroups; ++g) out[g].drawn = (bits >> (g * kBeamLanes)) & 0xFFu;
}

// Whole blocks, then the last few groups in a block padded with copies of
// the last one (whose results are dropped).
template <class Ops>
void BuildGroups(const double (&eye)[3], const BeamGroup* in, BeamGroupCorners* out,
                 int32_t groups) {
    int32_t g = 0;
    for (; g + Ops::kGroups <= groups; g += Ops::kGroups) BuildBlock<Ops>(eye, in + g, out + g);
    if (g == groups) return;
    BeamGroup padded[Ops::kGroups];
    BeamGroupCorners built[Ops::kGroups];
    for (int32_t k = 0; k < Ops::kGroups; ++k)
        std::memcpy(&padded[k], &in[g + k < groups ? g + k : groups - 1], sizeof(BeamGroup));
    BuildBlock<Ops>(eye, padded, built);
    for (int32_t k = 0; g + k < groups; ++k)
        std::memcpy(&out[g + k], &built[k], sizeof(BeamGroupCorners));
}

}  // namespace effects::beam_lanes
