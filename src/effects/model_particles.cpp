#include "effects/model_particles.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "render/mesh_instance_renderer.h"
#include "render/model_part.h"

namespace effects {

namespace {

// Every step of a sampling is inlined into the variant that uses it: the
// draw loop runs them once per particle per frame.
#define PARTICLE_INLINE inline __attribute__((always_inline))

// The key arithmetic runs in doubles; fd is the fraction widened once.
PARTICLE_INLINE float Lerp(float a, float b, double fd) {
    return float(double(a) + (double(b) - double(a)) * fd);
}

PARTICLE_INLINE void Lerp3(const float* a, double fd, float (&out)[3]) {
    const float x = Lerp(a[0], a[3], fd);
    const float y = Lerp(a[1], a[4], fd);
    const float z = Lerp(a[2], a[5], fd);
    out[0] = x;
    out[1] = y;
    out[2] = z;
}

// A zero (or not finite) direction keeps up.
PARTICLE_INLINE void NormaliseOrUp(float (&v)[3]) {
    const double len = std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]);
    if (!(len > 0.0) || !std::isfinite(len)) {
        v[0] = 0.0f;
        v[1] = 1.0f;
        v[2] = 0.0f;
        return;
    }
    for (float& c : v) c = float(c / len);
}

// The tracks a sampling reads besides positions, sizes and the life curve.
enum : uint32_t { kReadsDirection = 1, kReadsUp = 2, kReadsRotation = 4 };

// An emitter and its timing as a sampling reads them, taken once for all
// of its particles: the tables' items, and the bounds their lengths put on
// a particle's keys for the tracks one sampling reads, so that a particle's
// key index is checked once rather than once per track.
struct SampleTables {
    const int32_t* records;  // first key number, key count
    const int32_t* keyBase;
    const float* positions;
    const float* directions;
    const float* ups;
    const float* sizes;
    const float* rotations;  // null: none
    const float* life;       // null: no curve
    int32_t particleEnd;     // no particle from here on is drawn
    uint64_t keyEnd;         // keys q and q + 1 lie in every track read when q < keyEnd
    int64_t lifeCount;
    bool oneSize;
    bool loops;
    bool wrap;
    bool warm;
    int64_t currentKey;
    int64_t keysPerLoop;
    double keyDuration;
    double playTime;
    double fraction;
    bool accelerated;
    double acceleration[3];
    float extentA;
    float extentB;
};

template <uint32_t kTracks>
PARTICLE_INLINE SampleTables TablesOf(const EmitterTiming& t) {
    const ParticleEmitterDef& e = *t.emitter;
    SampleTables out;
    out.records = e.particles.Items();
    out.keyBase = e.keyBase.Items();
    out.positions = e.positions.Items();
    out.directions = e.directions.Items();
    out.ups = e.ups.Items();
    out.sizes = e.sizes.Items();
    out.rotations = e.rotations.Items();
    out.life = e.life.Items();
    out.lifeCount = e.life.count;
    out.oneSize = (e.flags & kEmitterSizePerParticle) != 0;
    int64_t particles = std::min<int64_t>(ParticleCount(e), e.keyBase.count);
    if (out.oneSize) particles = std::min<int64_t>(particles, e.sizes.count);
    out.particleEnd = int32_t(particles);
    int64_t keys = e.positions.count / 3;
    if (!out.oneSize) keys = std::min<int64_t>(keys, e.sizes.count);
    if ((kTracks & kReadsDirection) != 0) keys = std::min<int64_t>(keys, e.directions.count / 3);
    if ((kTracks & kReadsUp) != 0) keys = std::min<int64_t>(keys, e.ups.count / 3);
    if ((kTracks & kReadsRotation) != 0 && e.rotations.count != 0)
        keys = std::min<int64_t>(keys, e.rotations.count);
    out.keyEnd = keys > 1 ? uint64_t(keys - 1) : 0;
    out.loops = t.loops != 0;
    out.wrap = t.clock.wrap != 0;
    out.warm = t.clock.warm != 0;
    out.currentKey = t.currentKey;
    out.keysPerLoop = t.keysPerLoop;
    out.keyDuration = t.keyDuration;
    out.playTime = t.clock.playTime;
    out.fraction = t.fraction;
    out.accelerated = t.accelerated != 0;
    out.extentA = e.extentA;
    out.extentB = e.extentB;
    for (int c = 0; c < 3; ++c) out.acceleration[c] = t.acceleration[c];
    return out;
}

// Where the shared steps left a particle: its key index and the key number
// counted from its birth.
struct KeyPlace {
    int64_t q;
    int64_t fromBirth;
};

// Whether particle i is alive now with all its keys in the tables, and
// where.
PARTICLE_INLINE bool PlaceParticle(const SampleTables& e, int32_t i, KeyPlace& place) {
    if (i < 0 || i >= e.particleEnd) return false;
    const int32_t* record = e.records + 2 * i;
    const int64_t first = record[0];
    const int64_t n = record[1];
    int64_t k = e.currentKey;
    if (e.loops) {
        if (e.wrap && first > k)
            k += e.keysPerLoop;
        else if (first + n < k)
            k -= e.keysPerLoop;
    }
    if (k < first || k > first + n - 2) return false;
    if (!e.warm && e.keyDuration * double(first) > e.playTime) return false;
    place.fromBirth = k - first;
    place.q = int64_t(e.keyBase[i]) + place.fromBirth;
    if (!(uint64_t(place.q) < e.keyEnd)) return false;
    return e.life == nullptr || place.fromBirth + 1 < e.lifeCount;
}

// The life curve's value at a particle's key counted from its birth.
PARTICLE_INLINE float LifeAt(const SampleTables& e, int64_t fromBirth) {
    if (e.life == nullptr) return 1.0f;
    const float* life = e.life + fromBirth;
    return Lerp(life[0], life[1], e.fraction);
}

// Age, position and size of a placed particle (the life value is the
// caller's).
PARTICLE_INLINE void SampleCommon(ParticleSample& s, const SampleTables& e, int32_t i,
                                  bool accelerate, const KeyPlace& place) {
    const double fd = e.fraction;
    s.age = float((fd + double(place.fromBirth)) * e.keyDuration);
    Lerp3(e.positions + 3 * place.q, fd, s.position);
    s.size = e.oneSize ? e.sizes[i] : Lerp(e.sizes[place.q], e.sizes[place.q + 1], fd);
    if (accelerate) {
        const double half = 0.5 * double(s.age) * double(s.age);
        for (int c = 0; c < 3; ++c) s.position[c] = float(s.position[c] + half * e.acceleration[c]);
    }
}

PARTICLE_INLINE void AccelerateDirection(ParticleSample& s, const SampleTables& e) {
    for (int c = 0; c < 3; ++c)
        s.direction[c] = float(s.direction[c] + double(s.age) * e.acceleration[c]);
    NormaliseOrUp(s.direction);
}

// Direction and, for the mesh and oriented variants, up.
PARTICLE_INLINE void SampleAxes(ParticleSample& s, const SampleTables& e, int32_t i,
                                bool accelerate, bool up, const KeyPlace& place) {
    SampleCommon(s, e, i, accelerate, place);
    const double fd = e.fraction;
    Lerp3(e.directions + 3 * place.q, fd, s.direction);
    if (up) Lerp3(e.ups + 3 * place.q, fd, s.up);
    if (accelerate) AccelerateDirection(s, e);
}

// Four doubles side by side, and their bits.
using Double4 = double __attribute__((vector_size(32)));
using Bits4 = int64_t __attribute__((vector_size(32)));

// Sine and cosine of float angles to float precision. The angle key and
// the corners are floats, so single precision is all a rotation needs; and
// inline, as a library call would make the draw loop spill its registers.
// The angle is reduced by the nearest multiple n of pi/2 in doubles (the
// reduction's error stays below 1e-10 for the angles taken here), both are
// Taylor polynomials on |r| <= pi/4 whose first left-out terms are below
// 2e-9 (a thirtieth of a float's last bit at 1), and n mod 4 picks the
// quadrant. Larger or not finite angles go to the library.
//
// The steps are written once for a scalar or four doubles (Real), so
// that four angles taken side by side get exactly the values each would
// get alone. (__builtin_bit_cast rather than std::bit_cast: a function
// returning four doubles would have an ABI of its own without AVX.)
constexpr double kLargestAngle = 65536.0;

template <typename Real, typename Bits>
PARTICLE_INLINE void SinCosReduced(const Real& x, Real& sine, Real& cosine) {
    constexpr double kTwoOverPi = 0.63661977236758134308;
    constexpr double kHalfPi = 1.57079632679489661923;
    // Adding 1.5 x 2^52 rounds to the nearest integer, which the low bits
    // then hold, without a branch on the sign.
    constexpr double kRound = 6755399441055744.0;
    const Real shifted = x * kTwoOverPi + kRound;
    const Bits n = __builtin_bit_cast(Bits, shifted);
    const Real r = x - (shifted - kRound) * kHalfPi;
    // The Taylor coefficients 1/k!, in Estrin's order, which keeps the
    // chains of dependent steps short.
    constexpr double k3 = -1.0 / 6.0, k5 = 1.0 / 120.0, k7 = -1.0 / 5040.0, k9 = 1.0 / 362880.0;
    constexpr double k2 = -0.5, k4 = 1.0 / 24.0, k6 = -1.0 / 720.0, k8 = 1.0 / 40320.0,
                     k10 = -1.0 / 3628800.0;
    const Real r2 = r * r, r4 = r2 * r2;
    const Real sr = r * ((1.0 + k3 * r2) + r4 * ((k5 + k7 * r2) + k9 * r4));
    const Real cr = (1.0 + k2 * r2) + r4 * ((k4 + k6 * r2) + r4 * (k8 + k10 * r2));
    // Quadrant n: (sin, cos) = (s, c), (c, -s), (-s, -c), (-c, s): odd n
    // swaps the two, and bit 1 of n and of n + 1 are the signs. Picked by
    // masks, not by branches: the quadrants of successive particles are
    // random.
    const Bits swap = -(n & 1);
    const Bits s = __builtin_bit_cast(Bits, sr), c = __builtin_bit_cast(Bits, cr);
    constexpr int kSignShift = 8 * sizeof(double) - 2;
    sine = __builtin_bit_cast(Real, ((c & swap) | (s & ~swap)) ^ ((n & 2) << kSignShift));
    cosine = __builtin_bit_cast(Real, ((s & swap) | (c & ~swap)) ^ (((n + 1) & 2) << kSignShift));
}

PARTICLE_INLINE void SinCos(float angle, float& sine, float& cosine) {
    const double x = angle;
    if (!(std::fabs(x) <= kLargestAngle)) {
        sincosf(angle, &sine, &cosine);
        return;
    }
    double s, c;
    SinCosReduced<double, uint64_t>(x, s, c);
    sine = float(s);
    cosine = float(c);
}

// Four angles side by side.
PARTICLE_INLINE void SinCos4(const float* angles, float* sine, float* cosine) {
    const Double4 x = {angles[0], angles[1], angles[2], angles[3]};
    const Double4 magnitude = __builtin_bit_cast(Double4, __builtin_bit_cast(Bits4, x) & INT64_MAX);
    const Bits4 reduced = magnitude <= kLargestAngle;
    if ((reduced[0] & reduced[1] & reduced[2] & reduced[3]) == 0) {
        for (int k = 0; k < 4; ++k) SinCos(angles[k], sine[k], cosine[k]);
        return;
    }
    Double4 s, c;
    SinCosReduced<Double4, Bits4>(x, s, c);
    for (int k = 0; k < 4; ++k) {
        sine[k] = float(s[k]);
        cosine[k] = float(c[k]);
    }
}

// The sines and cosines of a run of angles, four at a time (count is a
// multiple of four). Where the processor has AVX2 the four go in one
// register; the steps and so the values are the same.
PARTICLE_INLINE void SinCosRunBody(const float* angles, int32_t count, float* sine, float* cosine) {
    for (int32_t j = 0; j < count; j += 4) SinCos4(angles + j, sine + j, cosine + j);
}

void SinCosRunPlain(const float* angles, int32_t count, float* sine, float* cosine) {
    SinCosRunBody(angles, count, sine, cosine);
}

__attribute__((target("avx2"))) void SinCosRunAvx2(const float* angles, int32_t count, float* sine,
                                                   float* cosine) {
    SinCosRunBody(angles, count, sine, cosine);
}

using SinCosRun = void (*)(const float*, int32_t, float*, float*);

SinCosRun ChooseSinCosRun() {
    return __builtin_cpu_supports("avx2") != 0 ? SinCosRunAvx2 : SinCosRunPlain;
}

PARTICLE_INLINE void SampleRotation(ParticleSample& s, const SampleTables& e, int32_t i,
                                    bool accelerate, const KeyPlace& place) {
    SampleCommon(s, e, i, accelerate, place);
    if (e.rotations == nullptr) {
        s.rotationCos = 0.0f;
        s.rotationSin = s.size;
        return;
    }
    const float* rotations = e.rotations + place.q;
    float sine, cosine;
    SinCos(Lerp(rotations[0], rotations[1], e.fraction), sine, cosine);
    s.rotationCos = cosine * s.size;
    s.rotationSin = sine * s.size;
}

// round(v x 255) limited to 0..255 (NaN gives 0). v x 255 has at most 32
// significant bits, so adding one half is exact and truncating it rounds
// halves up as round() does for positive values.
PARTICLE_INLINE uint8_t Channel(float v) {
    const double x = double(v) * 255.0;
    if (!(x >= 0.5)) return 0;  // NaN too
    return x >= 254.5 ? 255 : uint8_t(int32_t(x + 0.5));
}

PARTICLE_INLINE uint32_t Argb(uint8_t a, uint8_t r, uint8_t g, uint8_t b) {
    return uint32_t(a) << 24 | uint32_t(r) << 16 | uint32_t(g) << 8 | b;
}

// A quad's six vertices are its corners 1, 2, 3, 3, 4, 1. Each corner's
// fields are stored to both of its vertices as they are computed: copying
// a finished vertex would read back fresh narrower stores.
constexpr int kCornerVertices[4][2] = {{0, 5}, {1, 1}, {2, 3}, {4, 4}};

}  // namespace

ParticleClock ClockOf(const render::ModelPart& part) {
    ParticleClock clock;
    clock.animationTime = part.time;
    clock.playTime = part.time;
    clock.wrap = part.wrapped;
    clock.warm = part.wrapped;
    return clock;
}

const char* CheckEmitter(const ParticleEmitterDef& e, const ModelData* block,
                         int32_t frameListCount) {
    if (!(e.keyDuration > 0.0f) || !std::isfinite(1.0f / e.keyDuration))
        return "key duration is not a positive number";
    if (e.particles.count % 2 != 0) return "particle table has half a record";
    if (e.keyBase.count < e.particles.count / 2) return "key base is shorter than the particles";
    if (e.mesh != -1 && (block == nullptr || e.mesh < 0 || uint32_t(e.mesh) >= block->meshes.count))
        return "mesh index out of range";
    if (block == nullptr || e.material < 0 || uint32_t(e.material) >= block->materials.count)
        return "material index out of range";
    if (e.frameList != -1 && (e.frameList < 0 || e.frameList >= frameListCount))
        return "frame list index out of range";
    if ((e.flags & kEmitterSizePerParticle) != 0 && e.sizes.count < e.particles.count / 2)
        return "fewer sizes than particles";
    return nullptr;
}

bool PrepareEmitter(const ParticleEmitterDef& e, const ParticleClock& clock, float loopLength,
                    bool loops, const Transform3d& part, float gravity, EmitterTiming& out) {
    out = EmitterTiming();
    if (!(e.keyDuration > 0.0f) || !std::isfinite(1.0f / e.keyDuration)) return false;
    out.emitter = &e;
    out.clock = clock;
    out.loops = loops ? 1 : 0;
    out.keyDuration = e.keyDuration;
    out.accelerated = e.accelerationScale != 0.0f ? 1 : 0;
    if (out.accelerated != 0) {
        // The world vertical in the part's frame.
        const double vertical[3] = {part.axes.axisX.y, part.axes.axisY.y, part.axes.axisZ.y};
#pragma GCC unroll 3
        for (int c = 0; c < 3; ++c)
            out.acceleration[c] = float(vertical[c] * gravity * e.accelerationScale);
    }
    out.keysPerSecond = 1.0 / double(e.keyDuration);
    const double keys = out.keysPerSecond * clock.animationTime;
    const double current = std::trunc(keys);
    if (!(std::fabs(current) < 2e9)) return false;
    out.currentKey = int32_t(current);
    out.fraction = float(keys - current);
    const double perLoop = std::trunc(double(loopLength) * out.keysPerSecond);
    out.keysPerLoop = std::fabs(perLoop) < 2e9 ? int32_t(perLoop) : 0;
    out.streak = (e.flags & kEmitterStreak) != 0 ? 1 : 0;
    out.oriented = (e.flags & kEmitterOriented) != 0 ? 1 : 0;
    return true;
}

namespace {

PARTICLE_INLINE void SampleOriented(ParticleSample& s, const SampleTables& e, int32_t i,
                                    const KeyPlace& place) {
    SampleAxes(s, e, i, e.accelerated, true, place);
    const float a = float(double(e.extentA) * s.size);
    const float b = float(double(e.extentB) * s.size);
#pragma GCC unroll 3
    for (int c = 0; c < 3; ++c) {
        s.direction[c] = float(double(s.direction[c]) * a);
        s.up[c] = float(double(s.up[c]) * b);
    }
}

PARTICLE_INLINE void SingleCell(ParticleSample& s) {
    for (int k = 0; k < 4; ++k) s.cornersA[k] = s.cornersB[k] = kSingleCellCorners[k];
}

// What a frame list picks for a particle. It is filled apart from the
// sample, whose fields can then stay in registers in the draw loop.
struct FrameChoice {
    float cornersA[4];
    float cornersB[4];
    float blend;
};

void SelectListedFrames(const ParticleFrameList& list, int32_t i, float age, FrameChoice& out) {
    out.blend = 0.0f;
    render::AnimationSample frames;
    if (list.cycleCount != 0) {
        render::SpriteFrames table{list.frames, list.frameCount};
        table.Select(i, frames);
    }
    if (list.track != nullptr) {
        render::AnimationSample timed;
        if (list.track->Sample(age, timed) && timed.hasFrames != 0) {
            frames.current = timed.current;
            frames.next = timed.next;
            out.blend = timed.fraction;
        }
    }
    if (list.cycleCount == 0) {
        for (int k = 0; k < 4; ++k) out.cornersA[k] = out.cornersB[k] = kSingleCellCorners[k];
        return;
    }
    FrameCorners(frames.current, list.columns, out.cornersA);
    FrameCorners(frames.next, list.columns, out.cornersB);
}

PARTICLE_INLINE void ChooseFrames(const ParticleFrameList* list, int32_t i, ParticleSample& s) {
    if (list == nullptr) {
        s.blend = 0.0f;
        SingleCell(s);
        return;
    }
    FrameChoice choice;
    SelectListedFrames(*list, i, s.age, choice);
    for (int k = 0; k < 4; ++k) {
        s.cornersA[k] = choice.cornersA[k];
        s.cornersB[k] = choice.cornersB[k];
    }
    s.blend = choice.blend;
}

PARTICLE_INLINE uint32_t GreyBlend(float v, float f) {
    const uint8_t x = Channel(v);
    return Argb(x, x, x, Channel(f));
}

PARTICLE_INLINE uint32_t WhiteBlend(float v, float f) {
    return Argb(Channel(v), 255, 255, Channel(f));
}

// The vertex of corner k of a camera or streak quad.
PARTICLE_INLINE void PutCorner(render::FxVertex& o, const ParticleSample& s, uint32_t colour, int k,
                               const float (&normal)[3], float u2, float v2) {
    o.x = s.position[0];
    o.y = s.position[1];
    o.z = s.position[2];
    o.nx = normal[0];
    o.ny = normal[1];
    o.nz = normal[2];
    o.colour = colour;
    o.u = s.cornersA[k];
    o.v = s.cornersB[k];
    o.u2 = u2;
    o.v2 = v2;
}

PARTICLE_INLINE void WriteCameraQuad(const ParticleSample& s, uint32_t colour, double a, double b,
                                     render::FxVertex* out) {
    constexpr float kNormal[4][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 0}};
    constexpr double kSignA[4] = {1.0, -1.0, -1.0, 1.0};
    constexpr double kSignB[4] = {1.0, 1.0, -1.0, -1.0};
    const double rc = s.rotationCos, rs = s.rotationSin;
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        const double sa = kSignA[k] * a, sb = kSignB[k] * b;
        const float u2 = float(sa * rc - sb * rs);
        const float v2 = float(sb * rc + sa * rs);
#pragma GCC unroll 2
        for (const int v : kCornerVertices[k])
            PutCorner(out[v], s, colour, k, {kNormal[k][0], kNormal[k][1], 0.0f}, u2, v2);
    }
}

PARTICLE_INLINE void WriteStreakQuad(const ParticleSample& s, uint32_t colour, double extentA,
                                     double extentB, render::FxVertex* out) {
    const double a = extentA * s.size, b = extentB * s.size;
    const float plusA = float(a), minusA = float(-a), plusB = float(b), minusB = float(-b);
    const float u2[4] = {plusA, minusA, minusA, plusA};
    const float v2[4] = {plusB, plusB, minusB, minusB};
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
#pragma GCC unroll 2
        for (const int v : kCornerVertices[k])
            PutCorner(out[v], s, colour, k, s.direction, u2[k], v2[k]);
    }
}

PARTICLE_INLINE void WriteOrientedQuad(const ParticleSample& s, uint32_t colour,
                                       OrientedVertex* out) {
    // position + signU U + signV V at the corners -U-V, -U+V, +U+V, +U-V
    constexpr double kSignU[4] = {-1.0, -1.0, 1.0, 1.0};
    constexpr double kSignV[4] = {-1.0, 1.0, 1.0, -1.0};
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
        const auto at = [&](int c) {
            return float(double(s.position[c]) + kSignU[k] * double(s.direction[c]) +
                         kSignV[k] * double(s.up[c]));
        };
        const float x = at(0), y = at(1), z = at(2);
#pragma GCC unroll 2
        for (const int v : kCornerVertices[k]) {
            OrientedVertex& o = out[v];
            o.x = x;
            o.y = y;
            o.z = z;
            o.colour = colour;
            o.cornerA = s.cornersA[k];
            o.cornerB = s.cornersB[k];
            o.size = s.size;
            o.zero = 0.0f;
        }
    }
}

// The four draw variants: how a particle is sampled and which quad it
// becomes.
enum class QuadKind { kStreak, kOriented, kRotated, kRotatedStill };

// The tracks each variant reads.
constexpr uint32_t TracksOf(QuadKind kind) {
    return kind == QuadKind::kStreak     ? kReadsDirection
           : kind == QuadKind::kOriented ? kReadsDirection | kReadsUp
                                         : kReadsRotation;
}

// A placed particle's sample as the variant wants it (the life value
// aside).
template <QuadKind kKind>
PARTICLE_INLINE void SampleFor(ParticleSample& s, const SampleTables& e, int32_t i,
                               const KeyPlace& place) {
    if constexpr (kKind == QuadKind::kStreak)
        SampleAxes(s, e, i, e.accelerated, false, place);
    else if constexpr (kKind == QuadKind::kOriented)
        SampleOriented(s, e, i, place);
    else
        SampleRotation(s, e, i, kKind == QuadKind::kRotated, place);
}

template <QuadKind kKind>
using QuadVertex =
    std::conditional_t<kKind == QuadKind::kOriented, OrientedVertex, render::FxVertex>;

// A particle's colour from its life value and blend fraction.
PARTICLE_INLINE uint32_t ParticleColour(bool additive, float life, float blend) {
    return additive ? GreyBlend(life, blend) : WhiteBlend(life, blend);
}

// The draw loop's core (see WriteParticleQuads), one copy per variant, and
// with or without a frame list, so that every step of it is inlined.
template <QuadKind kKind, bool kListed>
int32_t WriteQuads(const EmitterTiming& t, const ParticleFrameList* frameList, int32_t step,
                   bool additive, int32_t& particle, QuadVertex<kKind>* out, int32_t room) {
    const ParticleFrameList* list = kListed ? frameList : nullptr;
    const SampleTables e = TablesOf<TracksOf(kKind)>(t);
    const double a = e.extentA, b = e.extentB;
    int32_t quads = 0;
    int32_t i = particle;
    // Without a time track the blend is 0, and a particle's colour follows
    // from its key counted from its birth alone: one colour per key of the
    // life curve (one for all without a curve), made once when there are no
    // more of them than particles to visit.
    constexpr int64_t kColourKeys = 64;
    uint32_t keyColours[kColourKeys];
    int64_t colourMask = 0;
    bool colourTable = false;
    if (room > 0 && (list == nullptr || list->track == nullptr)) {
        if (e.life == nullptr) {
            keyColours[0] = ParticleColour(additive, 1.0f, 0.0f);
            colourTable = true;
        } else {
            const int64_t keys = e.lifeCount - 1;
            const int64_t visits = e.particleEnd > i ? (e.particleEnd - i + step - 1) / step : 0;
            if (keys <= kColourKeys && keys <= visits) {
                for (int64_t k = 0; k < keys; ++k)
                    keyColours[k] = ParticleColour(additive, LifeAt(e, k), 0.0f);
                colourMask = ~int64_t(0);
                colourTable = true;
            }
        }
    }
    // Particles go in batches: the live ones are found first, then sampled,
    // then written, so that the loops doing the arithmetic have no branches
    // that depend on the data and successive particles overlap in them.
    constexpr int32_t kBatch = 32;
    static_assert(kBatch % 4 == 0, "angles go four at a time");
    int32_t index[kBatch];
    KeyPlace places[kBatch];
    ParticleSample samples[kBatch];
    uint32_t colours[kBatch];
    while (quads < room) {
        const int32_t limit = std::min(kBatch, room - quads);
        int32_t n = 0;
        for (; i < e.particleEnd && n < limit; i += step)
            if (PlaceParticle(e, i, places[n])) index[n++] = i;
        constexpr bool kRotates = kKind == QuadKind::kRotated || kKind == QuadKind::kRotatedStill;
        float angles[kBatch];
        for (int32_t j = 0; j < n; ++j) {
            ParticleSample& s = samples[j];
            if constexpr (kRotates) {
                SampleCommon(s, e, index[j], kKind == QuadKind::kRotated, places[j]);
                if (e.rotations != nullptr) {
                    const float* rotations = e.rotations + places[j].q;
                    angles[j] = Lerp(rotations[0], rotations[1], e.fraction);
                }
            } else {
                SampleFor<kKind>(s, e, index[j], places[j]);
            }
            ChooseFrames(list, index[j], s);
            const int64_t fromBirth = places[j].fromBirth;
            colours[j] = colourTable ? keyColours[fromBirth & colourMask]
                                     : ParticleColour(additive, LifeAt(e, fromBirth), s.blend);
        }
        if constexpr (kRotates) {
            if (e.rotations == nullptr) {
                for (int32_t j = 0; j < n; ++j) {
                    samples[j].rotationCos = 0.0f;
                    samples[j].rotationSin = samples[j].size;
                }
            } else {
                int32_t whole = n;
                for (; whole % 4 != 0; ++whole) angles[whole] = 0.0f;
                float sine[kBatch], cosine[kBatch];
                static const SinCosRun run = ChooseSinCosRun();
                run(angles, whole, sine, cosine);
                for (int32_t j = 0; j < n; ++j) {
                    samples[j].rotationCos = cosine[j] * samples[j].size;
                    samples[j].rotationSin = sine[j] * samples[j].size;
                }
            }
        }
        QuadVertex<kKind>* quad = out + 6 * quads;
        for (int32_t j = 0; j < n; ++j, quad += 6) {
            if constexpr (kKind == QuadKind::kStreak)
                WriteStreakQuad(samples[j], colours[j], a, b, quad);
            else if constexpr (kKind == QuadKind::kOriented)
                WriteOrientedQuad(samples[j], colours[j], quad);
            else
                WriteCameraQuad(samples[j], colours[j], a, b, quad);
        }
        quads += n;
        if (n < limit) break;  // past the last particle
    }
    // Without room the loop stops at the next live particle.
    KeyPlace place;
    if (quads >= room)
        while (i < e.particleEnd && !PlaceParticle(e, i, place)) i += step;
    // Particles past the end of the tables are not drawn: the loop ends
    // where it would have after visiting them.
    const int32_t count = ParticleCount(*t.emitter);
    if (i >= e.particleEnd && i < count) i += (count - i + step - 1) / step * step;
    particle = i;
    return quads;
}

template <QuadKind kKind>
int32_t WriteQuadsOf(const EmitterTiming& t, const ParticleFrameList* list, int32_t step,
                     bool additive, int32_t& particle, void* out, int32_t room) {
    QuadVertex<kKind>* quads = static_cast<QuadVertex<kKind>*>(out);
    return list != nullptr
               ? WriteQuads<kKind, true>(t, list, step, additive, particle, quads, room)
               : WriteQuads<kKind, false>(t, list, step, additive, particle, quads, room);
}

// One particle's sampling, as the draw loop does it.
template <QuadKind kKind>
bool SampleOne(ParticleSample& s, const EmitterTiming& t, int32_t i) {
    const SampleTables e = TablesOf<TracksOf(kKind)>(t);
    KeyPlace place;
    if (!PlaceParticle(e, i, place)) return false;
    s.emitter = t.emitter;
    SampleFor<kKind>(s, e, i, place);
    s.life = LifeAt(e, place.fromBirth);
    return true;
}

}  // namespace

bool SampleParticleMesh(ParticleSample& s, const EmitterTiming& t, int32_t i) {
    const SampleTables e = TablesOf<kReadsDirection | kReadsUp>(t);
    KeyPlace place;
    if (!PlaceParticle(e, i, place)) return false;
    s.emitter = t.emitter;
    SampleAxes(s, e, i, e.accelerated, true, place);
    s.life = LifeAt(e, place.fromBirth);
    return true;
}

bool SampleParticleStreak(ParticleSample& s, const EmitterTiming& t, int32_t i) {
    return SampleOne<QuadKind::kStreak>(s, t, i);
}

bool SampleParticleOriented(ParticleSample& s, const EmitterTiming& t, int32_t i) {
    return SampleOne<QuadKind::kOriented>(s, t, i);
}

bool SampleParticleRotated(ParticleSample& s, const EmitterTiming& t, int32_t i) {
    return SampleOne<QuadKind::kRotated>(s, t, i);
}

bool SampleParticleRotatedStill(ParticleSample& s, const EmitterTiming& t, int32_t i) {
    return SampleOne<QuadKind::kRotatedStill>(s, t, i);
}

void FrameCorners(int32_t f, int32_t c, float (&out)[4]) {
    if (c <= 0 || f < 0) {
        for (int k = 0; k < 4; ++k) out[k] = kSingleCellCorners[k];
        return;
    }
    const int32_t g = f % c + f / c * (c + 1);
    out[0] = float(g);
    out[1] = float(g + c + 1);
    out[2] = float(g + c + 2);
    out[3] = float(g + 1);
}

void SelectFrames(const ParticleFrameList* list, int32_t i, ParticleSample& s) {
    ChooseFrames(list, i, s);
}

uint32_t PackGreyBlend(float v, float f) {
    return GreyBlend(v, f);
}

uint32_t PackWhiteBlend(float v, float f) {
    return WhiteBlend(v, f);
}

uint32_t PackGrey(float v) {
    return GreyBlend(v, 0.0f);
}

uint32_t PackWhite(float v) {
    return WhiteBlend(v, 0.0f);
}

void EmitCameraQuad(const ParticleSample& s, uint32_t colour, render::FxVertex (&out)[6]) {
    WriteCameraQuad(s, colour, s.emitter->extentA, s.emitter->extentB, out);
}

void EmitStreakQuad(const ParticleSample& s, uint32_t colour, render::FxVertex (&out)[6]) {
    WriteStreakQuad(s, colour, s.emitter->extentA, s.emitter->extentB, out);
}

void EmitOrientedQuad(const ParticleSample& s, uint32_t colour, OrientedVertex (&out)[6]) {
    WriteOrientedQuad(s, colour, out);
}

int32_t WriteParticleQuads(const EmitterTiming& t, const ParticleFrameList* list, int32_t step,
                           bool additive, int32_t& particle, void* out, int32_t room) {
    if (t.emitter == nullptr) return 0;
    if (step < 1) step = 1;
    if (particle < 0) particle = 0;
    if (t.streak != 0)
        return WriteQuadsOf<QuadKind::kStreak>(t, list, step, additive, particle, out, room);
    if (t.oriented != 0)
        return WriteQuadsOf<QuadKind::kOriented>(t, list, step, additive, particle, out, room);
    if (t.accelerated != 0)
        return WriteQuadsOf<QuadKind::kRotated>(t, list, step, additive, particle, out, room);
    return WriteQuadsOf<QuadKind::kRotatedStill>(t, list, step, additive, particle, out, room);
}

int32_t EmitParticles(const EmitterTiming& t, const ParticleFrameList* list, int32_t step,
                      bool additive, render::DrawBatch& batch) {
    if (t.emitter == nullptr) return 0;
    if (step < 1) step = 1;
    const int32_t count = ParticleCount(*t.emitter);
    // Runs of room are taken from the batch only when a live particle needs
    // one, and what a run does not use is given back, so the batch fills
    // and flushes as with one request per quad.
    int32_t particle = 0, quads = 0;
    void* room = nullptr;
    uint32_t granted = 0;
    int32_t used = 0;
    const auto giveBack = [&] {
        if (room != nullptr && batch.locked != nullptr && used < int32_t(granted))
            batch.pending -= (granted - uint32_t(used)) * 6;
        quads += used;
        used = 0;
    };
    for (;;) {
        const size_t vertexBytes =
            t.oriented != 0 && t.streak == 0 ? sizeof(OrientedVertex) : sizeof(render::FxVertex);
        void* at = room == nullptr ? nullptr
                                   : static_cast<uint8_t*>(room) + size_t(used) * 6 * vertexBytes;
        used += WriteParticleQuads(t, list, step, additive, particle, at,
                                   room == nullptr ? 0 : int32_t(granted) - used);
        if (particle >= count) break;
        // A live particle and no room left for it.
        giveBack();
        const uint32_t most = uint32_t((count - particle + step - 1) / step);
        room = batch.ReserveRun(6, most, granted);
        if (room == nullptr) {
            granted = 0;
            particle += step;  // not drawn, as when a single request fails
        }
    }
    giveBack();
    batch.Flush();
    return quads;
}

int32_t PermutationKey::Index() const {
    int32_t index = 0, weight = 1;
    for (int32_t k = 0; k < count; ++k) {
        if (values[k] < 0 || values[k] >= radices[k]) return -1;
        index += values[k] * weight;
        weight *= radices[k];
    }
    return index;
}

PermutationKey PermutationKey::Make(int32_t which) {
    static constexpr int32_t kRadices[kParticleKeyCount][kMaxOptions] = {
        {3, 2}, {2}, {3}, {2, 2, 2, 3, 5}, {2, 2, 2, 4}, {2, 2, 4}, {2, 2},
    };
    PermutationKey key;
    if (which < 0 || which >= kParticleKeyCount) return key;
    for (int32_t k = 0; k < kMaxOptions && kRadices[which][k] != 0; ++k)
        key.radices[key.count++] = kRadices[which][k];
    return key;
}

}  // namespace effects
