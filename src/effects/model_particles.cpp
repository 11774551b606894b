#include "effects/model_particles.h"

#include <cmath>

#include "render/mesh_instance_renderer.h"
#include "render/model_part.h"

namespace effects {

namespace {

float Lerp(float a, float b, float f) {
    return float(double(a) + (double(b) - double(a)) * double(f));
}

void Lerp3(const RelArray<float>& keys, int64_t q, float f, float (&out)[3]) {
    const float* a = keys.Items() + 3 * q;
    for (int c = 0; c < 3; ++c) out[c] = Lerp(a[c], a[c + 3], f);
}

// Whether keys q and q + 1 of a three-float track exist.
bool HasVectorKeys(const RelArray<float>& keys, int64_t q) {
    return q >= 0 && q + 1 < int64_t(keys.count / 3);
}

bool HasKeys(const RelArray<float>& keys, int64_t q) {
    return q >= 0 && q + 1 < int64_t(keys.count);
}

// A zero (or not finite) direction keeps up.
void NormaliseOrUp(float (&v)[3]) {
    const double len = std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]);
    if (!(len > 0.0) || !std::isfinite(len)) {
        v[0] = 0.0f;
        v[1] = 1.0f;
        v[2] = 0.0f;
        return;
    }
    for (float& c : v) c = float(c / len);
}

// Where the shared steps left a particle: its key index and the key number
// counted from its birth.
struct KeyPlace {
    int64_t q;
    int64_t fromBirth;
};

bool SampleCommon(ParticleSample& s, const EmitterTiming& t, int32_t i, bool accelerate,
                  KeyPlace& place) {
    const ParticleEmitterDef& e = *t.emitter;
    if (i < 0 || i >= ParticleCount(e) || uint32_t(i) >= e.keyBase.count) return false;
    const int64_t first = e.particles[2 * uint32_t(i)];
    const int64_t n = e.particles[2 * uint32_t(i) + 1];
    int64_t k = t.currentKey;
    if (t.loops != 0) {
        if (t.clock.wrap != 0 && first > k)
            k += t.keysPerLoop;
        else if (first + n < k)
            k -= t.keysPerLoop;
    }
    if (k < first || k > first + n - 2) return false;
    if (t.clock.warm == 0 && t.keyDuration * double(first) > t.clock.playTime) return false;
    place.fromBirth = k - first;
    place.q = int64_t(e.keyBase[uint32_t(i)]) + place.fromBirth;
    if (!HasVectorKeys(e.positions, place.q)) return false;
    const bool oneSize = (e.flags & kEmitterSizePerParticle) != 0;
    if (oneSize ? uint32_t(i) >= e.sizes.count : !HasKeys(e.sizes, place.q)) return false;
    if (e.life.count != 0 && !HasKeys(e.life, place.fromBirth)) return false;

    s.emitter = &e;
    const float f = t.fraction;
    s.age = float((double(f) + double(place.fromBirth)) * t.keyDuration);
    Lerp3(e.positions, place.q, f, s.position);
    s.size = oneSize ? e.sizes[uint32_t(i)]
                     : Lerp(e.sizes[uint32_t(place.q)], e.sizes[uint32_t(place.q + 1)], f);
    s.life = e.life.count == 0 ? 1.0f
                               : Lerp(e.life[uint32_t(place.fromBirth)],
                                      e.life[uint32_t(place.fromBirth + 1)], f);
    if (accelerate) {
        const double half = 0.5 * double(s.age) * double(s.age);
        for (int c = 0; c < 3; ++c) s.position[c] = float(s.position[c] + half * t.acceleration[c]);
    }
    return true;
}

void AccelerateDirection(ParticleSample& s, const EmitterTiming& t) {
    for (int c = 0; c < 3; ++c)
        s.direction[c] = float(s.direction[c] + double(s.age) * t.acceleration[c]);
    NormaliseOrUp(s.direction);
}

bool SampleRotation(ParticleSample& s, const EmitterTiming& t, int32_t i, bool accelerate) {
    KeyPlace place{};
    if (!SampleCommon(s, t, i, accelerate, place)) return false;
    const ParticleEmitterDef& e = *t.emitter;
    if (e.rotations.count == 0) {
        s.rotationCos = 0.0f;
        s.rotationSin = s.size;
        return true;
    }
    if (!HasKeys(e.rotations, place.q)) return false;
    const double angle =
        Lerp(e.rotations[uint32_t(place.q)], e.rotations[uint32_t(place.q + 1)], t.fraction);
    s.rotationCos = float(std::cos(angle) * s.size);
    s.rotationSin = float(std::sin(angle) * s.size);
    return true;
}

uint8_t Channel(float v) {
    const double x = std::round(double(v) * 255.0);
    if (!(x > 0.0)) return 0;  // NaN too
    return x >= 255.0 ? 255 : uint8_t(x);
}

uint32_t Argb(uint8_t a, uint8_t r, uint8_t g, uint8_t b) {
    return uint32_t(a) << 24 | uint32_t(r) << 16 | uint32_t(g) << 8 | b;
}

// Corners 1, 2, 3, 3, 4, 1 of a quad, and the signs of a and b at each.
constexpr int kQuadCorner[6] = {0, 1, 2, 2, 3, 0};
constexpr float kSignA[6] = {1.0f, -1.0f, -1.0f, -1.0f, 1.0f, 1.0f};
constexpr float kSignB[6] = {1.0f, 1.0f, -1.0f, -1.0f, -1.0f, 1.0f};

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

bool SampleParticleMesh(ParticleSample& s, const EmitterTiming& t, int32_t i) {
    KeyPlace place{};
    if (!SampleCommon(s, t, i, t.accelerated != 0, place)) return false;
    const ParticleEmitterDef& e = *t.emitter;
    if (!HasVectorKeys(e.directions, place.q) || !HasVectorKeys(e.ups, place.q)) return false;
    Lerp3(e.directions, place.q, t.fraction, s.direction);
    Lerp3(e.ups, place.q, t.fraction, s.up);
    if (t.accelerated != 0) AccelerateDirection(s, t);
    return true;
}

bool SampleParticleStreak(ParticleSample& s, const EmitterTiming& t, int32_t i) {
    KeyPlace place{};
    if (!SampleCommon(s, t, i, t.accelerated != 0, place)) return false;
    if (!HasVectorKeys(t.emitter->directions, place.q)) return false;
    Lerp3(t.emitter->directions, place.q, t.fraction, s.direction);
    if (t.accelerated != 0) AccelerateDirection(s, t);
    return true;
}

bool SampleParticleOriented(ParticleSample& s, const EmitterTiming& t, int32_t i) {
    if (!SampleParticleMesh(s, t, i)) return false;
    const float a = float(double(t.emitter->extentA) * s.size);
    const float b = float(double(t.emitter->extentB) * s.size);
    for (int c = 0; c < 3; ++c) {
        s.direction[c] = float(double(s.direction[c]) * a);
        s.up[c] = float(double(s.up[c]) * b);
    }
    return true;
}

bool SampleParticleRotated(ParticleSample& s, const EmitterTiming& t, int32_t i) {
    return SampleRotation(s, t, i, true);
}

bool SampleParticleRotatedStill(ParticleSample& s, const EmitterTiming& t, int32_t i) {
    return SampleRotation(s, t, i, false);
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
    s.blend = 0.0f;
    if (list == nullptr) {
        for (int k = 0; k < 4; ++k) s.cornersA[k] = s.cornersB[k] = kSingleCellCorners[k];
        return;
    }
    render::AnimationSample frames;
    if (list->cycleCount != 0) {
        render::SpriteFrames table{list->frames, list->frameCount};
        table.Select(i, frames);
    }
    if (list->track != nullptr) {
        render::AnimationSample timed;
        if (list->track->Sample(s.age, timed) && timed.hasFrames != 0) {
            frames.current = timed.current;
            frames.next = timed.next;
            s.blend = timed.fraction;
        }
    }
    if (list->cycleCount == 0) {
        for (int k = 0; k < 4; ++k) s.cornersA[k] = s.cornersB[k] = kSingleCellCorners[k];
        return;
    }
    FrameCorners(frames.current, list->columns, s.cornersA);
    FrameCorners(frames.next, list->columns, s.cornersB);
}

uint32_t PackGreyBlend(float v, float f) {
    const uint8_t x = Channel(v);
    return Argb(x, x, x, Channel(f));
}

uint32_t PackWhiteBlend(float v, float f) {
    return Argb(Channel(v), 255, 255, Channel(f));
}

uint32_t PackGrey(float v) {
    const uint8_t x = Channel(v);
    return Argb(x, x, x, 0);
}

uint32_t PackWhite(float v) {
    return Argb(Channel(v), 255, 255, 0);
}

void EmitCameraQuad(const ParticleSample& s, uint32_t colour, render::FxVertex (&out)[6]) {
    constexpr float kNormal[6][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 1}, {1, 0}, {0, 0}};
    const double a = s.emitter->extentA, b = s.emitter->extentB;
    for (int v = 0; v < 6; ++v) {
        render::FxVertex& o = out[v];
        o.x = s.position[0];
        o.y = s.position[1];
        o.z = s.position[2];
        o.nx = kNormal[v][0];
        o.ny = kNormal[v][1];
        o.nz = 0.0f;
        o.colour = colour;
        o.u = s.cornersA[kQuadCorner[v]];
        o.v = s.cornersB[kQuadCorner[v]];
        const double sa = kSignA[v] * a, sb = kSignB[v] * b;
        o.u2 = float(sa * s.rotationCos - sb * s.rotationSin);
        o.v2 = float(sb * s.rotationCos + sa * s.rotationSin);
    }
}

void EmitStreakQuad(const ParticleSample& s, uint32_t colour, render::FxVertex (&out)[6]) {
    const double a = double(s.emitter->extentA) * s.size, b = double(s.emitter->extentB) * s.size;
    for (int v = 0; v < 6; ++v) {
        render::FxVertex& o = out[v];
        o.x = s.position[0];
        o.y = s.position[1];
        o.z = s.position[2];
        o.nx = s.direction[0];
        o.ny = s.direction[1];
        o.nz = s.direction[2];
        o.colour = colour;
        o.u = s.cornersA[kQuadCorner[v]];
        o.v = s.cornersB[kQuadCorner[v]];
        o.u2 = float(kSignA[v] * a);
        o.v2 = float(kSignB[v] * b);
    }
}

void EmitOrientedQuad(const ParticleSample& s, uint32_t colour, OrientedVertex (&out)[6]) {
    // -U-V, -U+V, +U+V, +U+V, +U-V, -U-V
    constexpr float kU[6] = {-1, -1, 1, 1, 1, -1};
    constexpr float kV[6] = {-1, 1, 1, 1, -1, -1};
    float p[6][3];
    for (int v = 0; v < 6; ++v)
        for (int c = 0; c < 3; ++c)
            p[v][c] = float(double(s.position[c]) + kU[v] * double(s.direction[c]) +
                            kV[v] * double(s.up[c]));
    for (int v = 0; v < 6; ++v) {
        OrientedVertex& o = out[v];
        o.x = p[v][0];
        o.y = p[v][1];
        o.z = p[v][2];
        o.colour = colour;
        o.cornerA = s.cornersA[kQuadCorner[v]];
        o.cornerB = s.cornersB[kQuadCorner[v]];
        o.size = s.size;
        o.zero = 0.0f;
    }
}

int32_t EmitParticles(const EmitterTiming& t, const ParticleFrameList* list, int32_t step,
                      bool additive, render::DrawBatch& batch) {
    if (t.emitter == nullptr) return 0;
    bool (*sample)(ParticleSample&, const EmitterTiming&, int32_t) =
        t.streak != 0        ? SampleParticleStreak
        : t.oriented != 0    ? SampleParticleOriented
        : t.accelerated != 0 ? SampleParticleRotated
                             : SampleParticleRotatedStill;
    const int32_t count = ParticleCount(*t.emitter);
    int32_t quads = 0;
    for (int32_t i = 0; i < count; i += step < 1 ? 1 : step) {
        ParticleSample s;
        if (!sample(s, t, i)) continue;
        SelectFrames(list, i, s);
        const uint32_t colour = ParticleColour(s, additive);
        void* room = batch.Reserve(6);
        if (room == nullptr) continue;
        if (t.streak != 0) {
            EmitStreakQuad(s, colour, *static_cast<render::FxVertex(*)[6]>(room));
        } else if (t.oriented != 0) {
            EmitOrientedQuad(s, colour, *static_cast<OrientedVertex(*)[6]>(room));
        } else {
            EmitCameraQuad(s, colour, *static_cast<render::FxVertex(*)[6]>(room));
        }
        ++quads;
    }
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
