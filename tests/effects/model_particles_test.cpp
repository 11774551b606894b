/*
 * Checks particle sampling, colour packing, permutation indices and quad emission without a real
 * graphics device. Emitter descriptions are turned into model blocks in memory. PrepareEmitter
 * combines one emitter with a clock into an EmitterTiming, and the sample functions read one
 * particle at a time from it. Expected values come from Python scripts, hand-worked keys or the
 * standard library's arithmetic. The drawing tests emit quads into a batch over plain memory and
 * compare its bytes and recorded draws with quads built one by one from the same samples.
 */
#include "effects/model_particles.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model_block_writer/model_block_writer.h"
#include "render/draw_batch.h"
#include "render/mesh_instance_renderer.h"
#include "render/model_part.h"
#include "render/render_device.h"
#include "runtime/content/model_data.h"
#include "support/python_reference.h"
#include "support/recording_device.h"

using namespace effects;

namespace {

// A model whose one render part holds the given emitters.
class EmitterModel {
public:
    // The block gets one default material and no meshes, and the refusal cases further down depend
    // on that: material 1 and mesh 0 are both out of range here.
    explicit EmitterModel(const std::vector<tools::ParticleEmitterDesc>& emitters,
                          float loopLength = 2.0f, bool loops = true) {
        tools::ModelDesc desc;
        tools::JointDesc joint;
        joint.name = "root";
        desc.joints.push_back(joint);
        desc.order = {0};
        desc.materials.push_back(tools::MaterialDesc());
        tools::RenderPartDesc part;
        part.period = loopLength;
        part.loop = loops;
        part.emitters = emitters;
        desc.renderParts.push_back(part);
        bytes_ = tools::ModelBlockBytes(desc);
    }
    const runtime::ModelData* Block() const {
        // The block is read in place from bytes_, so references handed out by Part() and Emitter()
        // are good only while this model lives.
        return reinterpret_cast<const runtime::ModelData*>(bytes_.data());
    }
    const runtime::RenderPartDefinition& Part() const {
        return Block()->Skeleton()->renderParts[0];
    }
    const runtime::ParticleEmitterDef& Emitter(uint32_t i = 0) const { return Part().particles[i]; }

private:
    std::vector<uint8_t> bytes_;
};

geometry::Transform3d Identity() {
    geometry::Transform3d t;
    t.SetScaledIdentity(1.0);
    return t;
}

// Random keys for particles born at the given keys with the given counts.
tools::ParticleEmitterDesc RandomEmitter(std::mt19937& random,
                                         const std::vector<std::pair<int32_t, int32_t>>& particles,
                                         uint32_t flags, float acceleration, bool rotations,
                                         int32_t lifeKeys) {
    // The values depend on the order of the draws as well as on the seed. Adding or moving a call
    // to value or positive changes every later key of this emitter and of the emitters built after
    // it from the same generator.
    std::uniform_real_distribution<float> value(-3.0f, 3.0f);
    std::uniform_real_distribution<float> positive(0.1f, 2.0f);
    tools::ParticleEmitterDesc e;
    e.flags = flags;
    e.extentA = 0.75f;
    e.extentB = 1.25f;
    e.accelerationScale = acceleration;
    e.keyDuration = 0.125f;
    e.particles = particles;
    // The base is a running sum of the key counts: particles {0, 4}, {3, 6}, {5, 2} get bases 0, 4
    // and 10. Their keys lie end to end in the tables, whatever key they are born at.
    int32_t keys = 0;
    for (const auto& [first, count] : particles) {
        e.keyBase.push_back(keys);
        keys += count;
    }
    for (int32_t k = 0; k < keys; ++k) {
        e.positions.push_back({value(random), value(random), value(random)});
        e.directions.push_back({value(random), value(random), value(random)});
        e.ups.push_back({value(random), value(random), value(random)});
        // Sizes follow the keys unless the flag asks for one per particle. In that case the loop
        // after this one fills the table, indexed by particle and not by key.
        if ((flags & runtime::kEmitterSizePerParticle) == 0) e.sizes.push_back(positive(random));
        if (rotations) e.rotations.push_back(value(random));
    }
    if ((flags & runtime::kEmitterSizePerParticle) != 0)
        for (size_t i = 0; i < particles.size(); ++i) e.sizes.push_back(positive(random));
    // The life curve is shared by the particles and indexed by keys since birth, so lifeKeys must
    // reach the longest key count in the table: 12 for the particle {2, 12}. Zero leaves the curve
    // out, which the script reads as a life of 1.
    for (int32_t k = 0; k < lifeKeys; ++k) e.life.push_back(positive(random) / 2.0f);
    return e;
}

// Nine significant digits are enough to bring a float back unchanged, so the script starts from
// the same keys as the C++ code.
std::string Floats(const float* v, size_t n) {
    std::string text = "[";
    char number[40];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(number, sizeof number, "%s%.9g", i == 0 ? "" : ",", double(v[i]));
        text += number;
    }
    return text + "]";
}

// The text is a Python literal that the script reads with ast.literal_eval, so the key names must
// match those it looks up. An infinite or NaN key would print as a bare name and fail to parse.
// The script tests the one-size-per-particle flag as bit 4, which has to agree with
// kEmitterSizePerParticle.
std::string Describe(const runtime::ParticleEmitterDef& e) {
    std::string text = "{'flags':" + std::to_string(e.flags);
    const float scalars[4] = {e.extentA, e.extentB, e.accelerationScale, e.keyDuration};
    text += ",'scalars':" + Floats(scalars, 4);
    std::string ints = "[";
    // The first key and key count of the particles are written flat, 0,4,3,6 and so on; the script
    // takes them back in pairs.
    for (uint32_t i = 0; i < e.particles.count; ++i)
        ints += (i == 0 ? "" : ",") + std::to_string(e.particles[i]);
    text += ",'particles':" + ints + "]";
    ints = "[";
    for (uint32_t i = 0; i < e.keyBase.count; ++i)
        ints += (i == 0 ? "" : ",") + std::to_string(e.keyBase[i]);
    text += ",'base':" + ints + "]";
    const std::pair<const char*, const runtime::RelArray<float>*> tracks[] = {
        {"pos", &e.positions}, {"dir", &e.directions}, {"up", &e.ups},
        {"size", &e.sizes},    {"rot", &e.rotations},  {"life", &e.life}};
    // An absent track prints as an empty list, which the script takes as no rotation or no life
    // curve.
    for (const auto& [name, track] : tracks)
        text += std::string(",'") + name + "':" + Floats(track->Items(), track->count);
    return text + "}";
}

// numpy's sampling of every particle, variant after variant: one line per
// particle, "dead" or position, direction, up, size, rc, rs, life, age.
constexpr const char* kSampleScript = R"(
import ast, sys
import numpy as np
e = ast.literal_eval(sys.argv[1])
t, loop_len, loops, wrap, warm, play = [float(x) for x in sys.argv[2:8]]
accel = np.array([float(x) for x in sys.argv[8].split(',')])
a, b, scale, dur = e['scalars']
kps = 1.0 / dur
cur = int(np.trunc(kps * t)); frac = kps * t - cur
per_loop = int(np.trunc(loop_len * kps))
P = np.array(e['pos']).reshape(-1, 3); D = np.array(e['dir']).reshape(-1, 3)
U = np.array(e['up']).reshape(-1, 3)
lerp = lambda x, y: x + (y - x) * frac
def norm(v):
    n = np.linalg.norm(v)
    return v / n if n > 0 else np.array([0.0, 1.0, 0.0])
for variant, i in [(v, i) for v in ('mesh', 'streak', 'oriented', 'rotated', 'still')
                   for i in range(len(e['particles']) // 2)]:
    s, n = e['particles'][2 * i], e['particles'][2 * i + 1]
    k = cur
    if loops:
        if wrap and s > k: k += per_loop
        elif s + n < k: k -= per_loop
    if not (s <= k <= s + n - 2) or (not warm and dur * s > play):
        print('dead'); continue
    age = (frac + (k - s)) * dur
    q = e['base'][i] + (k - s)
    pos = lerp(P[q], P[q + 1])
    size = e['size'][i] if e['flags'] & 4 else lerp(e['size'][q], e['size'][q + 1])
    life = lerp(e['life'][k - s], e['life'][k - s + 1]) if e['life'] else 1.0
    accelerate = variant == 'rotated' or (variant != 'still' and scale != 0)
    d = lerp(D[q], D[q + 1]); u = lerp(U[q], U[q + 1])
    if accelerate:
        pos = pos + 0.5 * age * age * accel
        d = norm(d + age * accel)
    rc, rs = 0.0, size
    if e['rot'] and variant in ('rotated', 'still'):
        ang = lerp(e['rot'][q], e['rot'][q + 1]); rc, rs = np.cos(ang) * size, np.sin(ang) * size
    if variant == 'oriented':
        d = d * a * size; u = u * b * size
    print(' '.join('%.9g' % x for x in [*pos, *d, *u, size, rc, rs, life, age]))
)";

// The three booleans name the fields worth comparing for a variant. The script prints the full set
// for each of them, including values the C++ variant is not held to.
struct Variant {
    const char* name;
    bool (*sample)(ParticleSample&, const EmitterTiming&, int32_t);
    bool direction, up, rotation;
};

// Each combination of emitter, time and wrap flag costs one Python run, which answers for five
// variants of ten particles: 50 lines, read back in the order they were printed.
TEST(ModelParticleSampling, MatchesNumpyForWriterBuiltEmitters) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    std::mt19937 random(7);
    // Particles born before, at and after the current key, some across the
    // loop's end (the loop has 16 keys).
    const std::vector<std::pair<int32_t, int32_t>> table = {
        {0, 4}, {3, 6}, {5, 2}, {6, 3}, {14, 5}, {15, 4}, {2, 12}, {9, 3}, {15, 6}, {13, 8}};
    // The first emitter has no acceleration, so its directions must come back interpolated but not
    // normalised. The second has acceleration, a size per particle, and neither rotations nor a
    // life curve. The third accelerates the other way and has both tracks.
    const std::vector<tools::ParticleEmitterDesc> emitters = {
        RandomEmitter(random, table, 0, 0.0f, true, 12),
        RandomEmitter(random, table, runtime::kEmitterSizePerParticle, 0.5f, false, 0),
        RandomEmitter(random, table, runtime::kEmitterOriented, -1.5f, true, 12),
    };
    const EmitterModel model(emitters);
    const Variant variants[] = {
        {"mesh", SampleParticleMesh, true, true, false},
        {"streak", SampleParticleStreak, true, false, false},
        {"oriented", SampleParticleOriented, true, true, false},
        {"rotated", SampleParticleRotated, false, false, true},
        {"still", SampleParticleRotatedStill, false, false, true},
    };
    // With an untilted frame the vertical would be (0, 1, 0), and just one component of the
    // acceleration would be put to the test.
    geometry::Transform3d part = Identity();
    part.axes.SetAxisAngle(0.7, 0.6, 0.0, 0.8);  // the vertical leans in the part's frame
    const float gravity = -9.8f;
    int alive = 0;
    for (uint32_t which = 0; which < 3; ++which) {
        const runtime::ParticleEmitterDef& e = model.Emitter(which);
        // A null result means the emitter is accepted; anything else is a refusal.
        ASSERT_EQ(CheckEmitter(e, model.Block(), 0), nullptr);
        // At 0.125 s a key these fall on key 2 with fraction 0.4, key 6 with 0.5 and key 15 with
        // 0.6. With wrap set at key 2, a particle born at key 15 is looked up at 2 + 16 = 18: {15,
        // 6} lives there, since it is drawn through key 19, but {15, 4} ends at key 17.
        for (const double time : {0.3, 0.8125, 1.95}) {
            for (const uint8_t wrap : {0, 1}) {
                ParticleClock clock;
                clock.animationTime = time;
                // This matters when warm is 0: births later than 0.9 s, that is from key 8 on (1.0
                // s), then count as not having happened. With warm set they do count.
                clock.playTime = 0.9;
                clock.wrap = wrap;
                clock.warm = wrap;
                EmitterTiming t;
                // The loop length and the looping flag are passed apart from the model, and must
                // match the 2.0 and 1 given to the script below.
                ASSERT_TRUE(PrepareEmitter(e, clock, 2.0f, true, part, gravity, t));
                // The acceleration the rotated variant always applies.
                float accel[3];
                const double vertical[3] = {part.axes.axisX.y, part.axes.axisY.y,
                                            part.axes.axisZ.y};
                // The product is formed in double and narrowed once. The comparison with the
                // timing is exact, so doing the steps in float could miss by a last bit.
                for (int c = 0; c < 3; ++c)
                    accel[c] = float(vertical[c] * gravity * e.accelerationScale);
                for (int c = 0; c < 3; ++c) EXPECT_EQ(t.acceleration[c], accel[c]);
                char args[6][40];
                // Seventeen digits carry a double through text unchanged, so the script truncates
                // the same time to the same key.
                std::snprintf(args[0], 40, "%.17g", time);
                std::snprintf(args[1], 40, "%.9g", 2.0);
                std::snprintf(args[2], 40, "1");
                std::snprintf(args[3], 40, "%d", wrap);
                std::snprintf(args[4], 40, "%d", wrap);
                std::snprintf(args[5], 40, "%.17g", clock.playTime);
                char accelText[120];
                std::snprintf(accelText, sizeof accelText, "%.9g,%.9g,%.9g", double(accel[0]),
                              double(accel[1]), double(accel[2]));
                bool ok = false;
                const std::string output = RunPython(
                    kSampleScript,
                    {Describe(e), args[0], args[1], args[2], args[3], args[4], args[5], accelText},
                    &ok);
                ASSERT_TRUE(ok) << output;
                std::istringstream lines(output);
                // Variants on the outside and particles on the inside, as in the script's list;
                // swapping the loops would pair samples with the wrong lines.
                for (const Variant& v : variants) {
                    for (int32_t i = 0; i < ParticleCount(e); ++i) {
                        std::string line;
                        // The line is taken before the particle is judged, so a dead particle
                        // still uses up its line and the next one stays in step.
                        ASSERT_TRUE(std::getline(lines, line));
                        ParticleSample s;
                        const bool live = v.sample(s, t, i);
                        ASSERT_EQ(live, line != "dead") << v.name << " " << i << " " << line;
                        if (!live) continue;
                        ++alive;
                        std::istringstream values(line);
                        double x[15];
                        for (double& value : x) values >> value;
                        // The margin is absolute near zero and relative for large values: 2e-5 at
                        // 0, and 8e-5 at 3.
                        const auto near = [&](float got, double want) {
                            EXPECT_NEAR(got, want, 2e-5 * (1.0 + std::fabs(want)))
                                << v.name << " particle " << i << " time " << time;
                        };
                        // The script prints position at 0 to 2, direction at 3 to 5, up at 6 to 8,
                        // then size, cosine, sine, life and age at 9 to 13.
                        for (int c = 0; c < 3; ++c) near(s.position[c], x[c]);
                        if (v.direction)
                            for (int c = 0; c < 3; ++c) near(s.direction[c], x[3 + c]);
                        if (v.up)
                            for (int c = 0; c < 3; ++c) near(s.up[c], x[6 + c]);
                        near(s.size, x[9]);
                        // The cosine and sine come multiplied by the particle's size, on both
                        // sides.
                        if (v.rotation) {
                            near(s.rotationCos, x[10]);
                            near(s.rotationSin, x[11]);
                        }
                        near(s.life, x[12]);
                        near(s.age, x[13]);
                    }
                }
            }
        }
    }
    // Without this the test could pass with every particle dead and no value compared.
    EXPECT_GT(alive, 0);
}

// One emitter of hand-made keys; the cases of the clock and the tables.
TEST(ModelParticleSampling, ClockAndTableCases) {
    tools::ParticleEmitterDesc e;
    // Four keys a second, so the 2 s loop holds 8 keys.
    e.keyDuration = 0.25f;
    e.extentA = 2.0f;
    e.extentB = 3.0f;
    // Particle 0: two keys from key 1. Particle 1: born at key 7 of an
    // 8-key loop, four keys long. Particle 2: one size, three keys.
    e.particles = {{1, 2}, {7, 4}, {0, 3}};
    // Counts 2, 4 and 3 give bases 0, 2 and 6 and nine keys in all. Each key's x is its own index
    // in the table, so a sampled x tells both the key and the fraction that were used.
    e.keyBase = {0, 2, 6};
    for (int k = 0; k < 9; ++k) e.positions.push_back({float(k), 0.0f, 0.0f});
    e.sizes = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    const EmitterModel model({e});
    const runtime::ParticleEmitterDef& def = model.Emitter();

    struct Case {
        const char* what;
        double time;
        uint8_t wrap, warm;
        double play;
        int32_t particle;
        bool alive;
        float position;
    };
    // Worked through: 0.3 s is key 1.2, particle 0 is born at key 1 with base 0, so x is 0.2. With
    // wrap, 0.1 s is key 0.4, shifted by 8 to 8.4; that is 1.4 keys after birth at 7, and base 2
    // gives 3.4. At 1.8 s the key is 7.2 and x is 2.2. A particle needs a following key to blend
    // towards, so one with two keys is dead at its second. Particle 1 is born at 1.75 s, after a
    // play time of 1.0 but before 1.8.
    const Case cases[] = {
        {"key count 2: alive at its first key", 0.3, 0, 1, 10.0, 0, true, 0.2f},
        {"key count 2: dead at its second", 0.55, 0, 1, 10.0, 0, false, 0.0f},
        {"before its birth", 0.1, 0, 1, 10.0, 0, false, 0.0f},
        {"after the wrap: shifted by the loop", 0.1, 1, 1, 10.0, 1, true, 3.4f},
        {"no wrap flag: not shifted", 0.1, 0, 1, 10.0, 1, false, 0.0f},
        {"born at the loop's end, at its birth", 1.8, 0, 1, 10.0, 1, true, 2.2f},
        {"no warm flag: birth beyond the play time", 1.8, 0, 0, 1.0, 1, false, 0.0f},
        {"no warm flag: birth within the play time", 1.8, 0, 0, 1.8, 1, true, 2.2f},
    };
    for (const Case& c : cases) {
        ParticleClock clock;
        clock.animationTime = c.time;
        clock.playTime = c.play;
        clock.wrap = c.wrap;
        clock.warm = c.warm;
        EmitterTiming t;
        ASSERT_TRUE(PrepareEmitter(def, clock, 2.0f, true, Identity(), -9.8f, t));
        ParticleSample s;
        ASSERT_EQ(SampleParticleRotatedStill(s, t, c.particle), c.alive) << c.what;
        // A dead particle has no position to compare; the sample is read only after a true result.
        if (c.alive) {
            EXPECT_NEAR(s.position[0], c.position, 1e-5) << c.what;
        }
    }

    // One size a particle: constant over its life.
    tools::ParticleEmitterDesc one = e;
    one.flags = runtime::kEmitterSizePerParticle;
    one.sizes = {1.5f, 2.5f, 3.5f};
    const EmitterModel oneModel({one});
    // These are keys 0.2, 1.2 and 1.8, on both stretches of particle 2's three keys. A size looked
    // up by key would differ from the expected 3.5 at some of them.
    for (const double time : {0.05, 0.3, 0.45}) {
        ParticleClock clock;
        clock.animationTime = time;
        clock.warm = 1;
        EmitterTiming t;
        ASSERT_TRUE(PrepareEmitter(oneModel.Emitter(), clock, 2.0f, true, Identity(), 0, t));
        ParticleSample s;
        ASSERT_TRUE(SampleParticleRotatedStill(s, t, 2)) << time;
        EXPECT_EQ(s.size, 3.5f);
        // No rotation keys: (-b size, a size) at the (+a, +b) corner.
        SelectFrames(nullptr, 2, s);
        // Without rotation the cosine is 0 and the sine is the size, a quarter turn. With extents
        // 2 and 3 and size 3.5 the first corner's offset is therefore (-10.5, 7).
        render::FxVertex quad[6];
        EmitCameraQuad(s, PackWhite(s.life), quad);
        EXPECT_FLOAT_EQ(quad[0].u2, -3.0f * 3.5f);
        EXPECT_FLOAT_EQ(quad[0].v2, 2.0f * 3.5f);
        // With no list the sprite is a sheet of a single cell, whose corners are numbered 0 and 1
        // along one row and 2 and 3 along the next. Vertices 0, 1, 2 and 4 are the four distinct
        // corners of the two triangles.
        EXPECT_EQ(quad[0].u, 0.0f);
        EXPECT_EQ(quad[1].u, 2.0f);
        EXPECT_EQ(quad[2].u, 3.0f);
        EXPECT_EQ(quad[4].u, 1.0f);
    }

    // A sheet of 4 columns maps frame 5 to the corners 6, 11, 12, 7.
    float corners[4];
    // A sheet of 4 columns has 5 corners a row. Frame 5 is row 1, column 1, so its first corner is
    // 1 x 5 + 1 = 6; the row below adds 5, and the next column adds 1.
    FrameCorners(5, 4, corners);
    EXPECT_EQ(corners[0], 6.0f);
    EXPECT_EQ(corners[1], 11.0f);
    EXPECT_EQ(corners[2], 12.0f);
    EXPECT_EQ(corners[3], 7.0f);
}

// The rotation's sine and cosine, to float precision, in every quadrant,
// at the quadrant edges, for large angles and for angles that are not
// finite.
TEST(ModelParticleSampling, RotationMatchesDoubleSineAndCosine) {
    std::vector<float> angles = {0.0f,        -0.0f,       1e-6f,      0.7853981f, 0.7853982f,
                                 0.7853983f,  1.5707963f,  1.5707964f, 2.3561945f, 3.1415927f,
                                 -3.1415927f, -2.3561945f, 4.0f,       -4.0f,      -4.712389f,
                                 100.5f,      -1000.25f,   12345.6f,   65535.9f,   65536.0f,
                                 65536.01f,   -1e6f,       1e30f};
    // A sweep of 24.6 radians either way, nearly four full turns, in steps that do not line up
    // with the quadrants.
    for (int k = -2000; k <= 2000; ++k) angles.push_back(float(k) * 0.0123f);
    // Angles from this index on are the non-finite ones, so they have to be appended after the
    // count is taken.
    const size_t finite = angles.size();
    angles.insert(angles.end(), {INFINITY, -INFINITY, NAN});
    tools::ParticleEmitterDesc e;
    e.keyDuration = 0.25f;
    // Each angle gets a particle of its own with two keys, alive just at key 0. Size 1 leaves the
    // cosine and sine unscaled, and 0.1 s is 0.4 of a key, so the interpolation really runs.
    for (size_t i = 0; i < angles.size(); ++i) {
        e.particles.push_back({0, 2});
        e.keyBase.push_back(int32_t(2 * i));
        for (int k = 0; k < 2; ++k) {
            e.positions.push_back({0, 0, 0});
            e.sizes.push_back(1.0f);
            e.rotations.push_back(angles[i]);  // equal keys: the angle itself
        }
    }
    const EmitterModel model({e});
    ParticleClock clock;
    clock.warm = 1;
    clock.animationTime = 0.1;
    EmitterTiming t;
    ASSERT_TRUE(PrepareEmitter(model.Emitter(), clock, 2.0f, true, Identity(), 0, t));
    for (size_t i = 0; i < angles.size(); ++i) {
        ParticleSample s;
        ASSERT_TRUE(SampleParticleRotatedStill(s, t, int32_t(i))) << i;
        // EXPECT_NEAR fails on NaN whatever the margin, so these angles need their own check: both
        // results must be NaN.
        if (i >= finite) {
            EXPECT_TRUE(std::isnan(s.rotationCos) && std::isnan(s.rotationSin)) << angles[i];
            continue;
        }
        // Two of a float's last bits at 1.
        EXPECT_NEAR(s.rotationCos, std::cos(double(angles[i])), 1.2e-7) << angles[i];
        // The reference takes the float's own value widened to double, not the decimal written in
        // the table, so rounding of the angle itself does not count as an error.
        EXPECT_NEAR(s.rotationSin, std::sin(double(angles[i])), 1.2e-7) << angles[i];
    }
}

TEST(ModelParticleSampling, BadEmittersAndParticlesAreSkipped) {
    // These keys pass CheckEmitter and fail for single particles or times, while the cases in the
    // table below must be refused for the whole emitter.
    tools::ParticleEmitterDesc e;
    e.particles = {{0, 4}, {0, 4}};
    e.keyBase = {0, 3};  // particle 1's keys run past the table
    for (int k = 0; k < 4; ++k) e.positions.push_back({0, 0, 0});
    e.sizes = {1, 1, 1, 1};
    e.life = {1, 1};  // too short past the first key
    struct Bad {
        const char* what;
        void (*change)(tools::ParticleEmitterDesc&);
    };
    // Each change spoils one thing in a copy of an emitter that is accepted as it stands, so the
    // refusal can be put down to that change. The reciprocal of 1e-45f overflows a float. Frame
    // list 2 is the first index past the two lists announced to the check, and a single key base
    // or size is too few for two particles.
    const Bad bad[] = {
        {"zero key duration", [](tools::ParticleEmitterDesc& d) { d.keyDuration = 0.0f; }},
        {"negative key duration", [](tools::ParticleEmitterDesc& d) { d.keyDuration = -1.0f; }},
        {"tiny key duration", [](tools::ParticleEmitterDesc& d) { d.keyDuration = 1e-45f; }},
        {"material", [](tools::ParticleEmitterDesc& d) { d.material = 1; }},
        {"mesh", [](tools::ParticleEmitterDesc& d) { d.mesh = 0; }},
        {"frame list", [](tools::ParticleEmitterDesc& d) { d.frameList = 2; }},
        {"key base", [](tools::ParticleEmitterDesc& d) { d.keyBase = {0}; }},
        {"one size",
         [](tools::ParticleEmitterDesc& d) {
             d.flags = runtime::kEmitterSizePerParticle;
             d.sizes = {1};
         }},
    };
    for (const Bad& b : bad) {
        tools::ParticleEmitterDesc changed = e;
        b.change(changed);
        const EmitterModel model({changed});
        EXPECT_NE(CheckEmitter(model.Emitter(), model.Block(), 2), nullptr) << b.what;
    }
    const EmitterModel model({e});
    // The unchanged emitter is accepted even though particle 1 overruns its keys. Key ranges are
    // therefore up to the sample functions, and their result must be looked at for every particle.
    ASSERT_EQ(CheckEmitter(model.Emitter(), model.Block(), 0), nullptr);
    ParticleClock clock;
    clock.warm = 1;
    clock.animationTime = 0.05;
    EmitterTiming t;
    ASSERT_TRUE(PrepareEmitter(model.Emitter(), clock, 2.0f, true, Identity(), 0, t));
    ParticleSample s;
    EXPECT_TRUE(SampleParticleRotatedStill(s, t, 0));
    // Particle 1 starts at key 3, the last of four, and would blend it with key 4.
    EXPECT_FALSE(SampleParticleRotatedStill(s, t, 1));  // q + 1 past the keys
    EXPECT_FALSE(SampleParticleStreak(s, t, 0));        // no direction keys
    EXPECT_FALSE(SampleParticleRotatedStill(s, t, 2));  // no such particle
    clock.animationTime = 0.15;                         // the life curve ends
    ASSERT_TRUE(PrepareEmitter(model.Emitter(), clock, 2.0f, true, Identity(), 0, t));
    // Past the first key the blend needs life values 1 and 2, and the curve ends at 1.
    EXPECT_FALSE(SampleParticleRotatedStill(s, t, 0));

    // A zero direction after the acceleration keeps up.
    tools::ParticleEmitterDesc still = e;
    // A non-zero scale makes the streak variant normalise its direction even though gravity is 0
    // here. The zero vector cannot be normalised, so (0, 1, 0) takes its place. The life curve is
    // removed so that it cannot end the particle.
    still.accelerationScale = 1.0f;
    still.life.clear();
    still.directions = {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}};
    const EmitterModel stillModel({still});
    clock.animationTime = 0.0;
    ASSERT_TRUE(PrepareEmitter(stillModel.Emitter(), clock, 2.0f, true, Identity(), 0, t));
    ASSERT_TRUE(SampleParticleStreak(s, t, 0));
    EXPECT_EQ(s.direction[0], 0.0f);
    EXPECT_EQ(s.direction[1], 1.0f);
    EXPECT_EQ(s.direction[2], 0.0f);
}

// Packers and permutation indices against Python's own arithmetic.
constexpr const char* kPackScript = R"(
import sys, itertools
vals = [float(x) for x in sys.argv[1].split(',')]
r = lambda v: max(0, min(255, int(round(v * 255))))
for v in vals:
    for f in vals:
        print('%08x %08x' % (r(v) << 24 | r(v) << 16 | r(v) << 8 | r(f),
                             r(v) << 24 | 255 << 16 | 255 << 8 | r(f)))
    print('%08x %08x' % (r(v) << 24 | r(v) << 16 | r(v) << 8, r(v) << 24 | 255 << 16 | 255 << 8))
keys = [(3, 2), (2,), (3,), (2, 2, 2, 3, 5), (2, 2, 2, 4), (2, 2, 4), (2, 2)]
for radices in keys:
    out = []
    for values in itertools.product(*[range(x) for x in radices]):
        index, weight = 0, 1
        for v, x in zip(values, radices):
            index += v * weight; weight *= x
        out.append(str(index))
    print(' '.join(out))
)";

TEST(ModelParticleColours, PackersAndPermutationKeysMatchPython) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    // Choose additions with care: Python rounds halves to even and the packers round them away
    // from zero. 0.5 gives 127.5, which is 128 either way, but 0.3 gives 76.5 in Python, which
    // goes to 76, where the packers give 77.
    const float values[] = {0.0f, 0.1f, 0.5f, 0.501f, 0.998f, 1.0f, 0.25f};
    std::string text;
    for (float v : values) text += (text.empty() ? "" : ",") + std::to_string(v);
    bool ok = false;
    const std::string output = RunPython(kPackScript, {text}, &ok);
    ASSERT_TRUE(ok) << output;
    std::istringstream lines(output);
    const auto hex = [](uint32_t x) {
        char t[16];
        std::snprintf(t, sizeof t, "%08x", x);
        return std::string(t);
    };
    for (float v : values) {
        // The value goes through the same six-decimal text that Python reads, so both sides start
        // from one number.
        const float vv = std::stof(std::to_string(v));
        std::string line;
        for (float f : values) {
            const float ff = std::stof(std::to_string(f));
            ASSERT_TRUE(std::getline(lines, line));
            // The first value fills the top byte and the blend the lowest; the two between repeat
            // the value for grey and are 255 for white. For 0.5 and 1 that is 808080ff and
            // 80ffffff.
            EXPECT_EQ(hex(PackGreyBlend(vv, ff)) + " " + hex(PackWhiteBlend(vv, ff)), line);
        }
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(hex(PackGrey(vv)) + " " + hex(PackWhite(vv)), line);
    }
    // The script's list of radices is in the order of the key numbers, so a new kind of key needs
    // an entry there as well.
    for (int32_t which = 0; which < kParticleKeyCount; ++which) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        PermutationKey key = PermutationKey::Make(which);
        std::string got;
        // Python's product varies the last option fastest.
        int32_t total = 1;
        for (int32_t k = 0; k < key.count; ++k) total *= key.radices[k];
        for (int32_t n = 0; n < total; ++n) {
            int32_t rest = n;
            // Peeling digits off from the last option reproduces Python's order, while the index
            // gives the first option the weight 1. For radices (3, 2), n = 3 gives the values (1,
            // 1), and the index is 1 + 1 x 3 = 4.
            for (int32_t k = key.count - 1; k >= 0; --k) {
                key.values[k] = rest % key.radices[k];
                rest /= key.radices[k];
            }
            got += (n == 0 ? "" : " ") + std::to_string(key.Index());
        }
        EXPECT_EQ(got, line) << which;
        // A value equal to its radix is the first one out of range. The other options still hold
        // legal values from the last round, so the -1 is due to this one.
        key.values[0] = key.radices[0];
        EXPECT_EQ(key.Index(), -1);
    }
}

// A batch of the given vertex size over plain memory, drawing into a
// recording device.
class MemoryBatch {
public:
    // The batch is one of the owner's own and points back to it, while the recorder, the scratch
    // and the vertex buffer belong to this object and are lent to the owner.
    explicit MemoryBatch(uint32_t vertexSize, uint32_t capacity = 600)
        : buffer(capacity * vertexSize), scratch(render::dx9::kScratchSize) {
        owner.device = &recorder;
        owner.scratch = scratch.data();
        batch = &owner.batches[render::dx9::kFxBatchIndex];
        batch->device = &owner;
        batch->capacity = capacity;
        batch->vertexSize = vertexSize;
        batch->fvf = render::kFxVertexFvf;
        batch->vertexBuffer = &buffer;
    }
    ~MemoryBatch() {
        // The lent pointers are taken back before the members are destroyed, so the owner's
        // teardown does not come across objects it does not own.
        owner.device = nullptr;
        owner.scratch = nullptr;
        batch->vertexBuffer = nullptr;
    }
    // A copy's batch and owner would still point into the first object.
    MemoryBatch(const MemoryBatch&) = delete;
    MemoryBatch& operator=(const MemoryBatch&) = delete;

    render_test::PassRecordingDevice recorder;
    render_test::MemoryVertexBuffer buffer;
    std::vector<uint8_t> scratch;
    render::dx9::Device owner;
    render::DrawBatch* batch = nullptr;
};

TEST(ModelParticleDrawing, EveryNthLiveParticleBecomesAQuadWithItsFrames) {
    std::mt19937 random(11);
    std::vector<std::pair<int32_t, int32_t>> table;
    // Births run over keys 0 to 4 and the clock stands at key 2.4. Of the particles 0, 3 .. 27
    // that a step of 3 visits, the six born by key 2 are alive.
    for (int32_t i = 0; i < 30; ++i) table.push_back({i % 5, 6});
    const EmitterModel model(
        {RandomEmitter(random, table, 0, 0.0f, true, 6),
         RandomEmitter(random, table, runtime::kEmitterOriented, 0.0f, false, 0)});
    ParticleClock clock;
    clock.animationTime = 0.3;
    clock.warm = 1;
    // Frames 1, 5 and 6 of a sheet of 4 columns, picked by the particle.
    const int32_t frames[3] = {1, 5, 6};
    ParticleFrameList list;
    list.columns = 4;
    list.cycleCount = 1;
    list.frames = frames;
    list.frameCount = 3;
    for (uint32_t which = 0; which < 2; ++which) {
        EmitterTiming t;
        ASSERT_TRUE(PrepareEmitter(model.Emitter(which), clock, 2.0f, true, Identity(), 0, t));
        const uint32_t size = which == 0 ? sizeof(render::FxVertex) : sizeof(OrientedVertex);
        MemoryBatch memory(size);
        const int32_t quads = EmitParticles(t, &list, 3, which == 0, *memory.batch);
        // Six quads are 36 vertices, far from filling the batch of 600, so a recorded draw shows
        // that EmitParticles flushes at its end.
        ASSERT_FALSE(memory.recorder.draws.empty());
        int32_t expected = 0;
        for (int32_t i = 0; i < ParticleCount(model.Emitter(which)); i += 3) {
            ParticleSample s;
            const bool alive =
                which == 0 ? SampleParticleRotatedStill(s, t, i) : SampleParticleOriented(s, t, i);
            if (!alive) continue;
            SelectFrames(&list, i, s);
            float corners[4];
            FrameCorners(frames[i % 3], 4, corners);
            EXPECT_EQ(s.cornersA[0], corners[0]);
            // Quads are packed by the number drawn so far, not by particle index: skipped and dead
            // particles leave no gap.
            const uint8_t* at = memory.buffer.bytes.data() + size_t(expected) * 6 * size;
            if (which == 0) {
                render::FxVertex want[6], got[6];
                EmitCameraQuad(s, PackGreyBlend(s.life, 0.0f), want);
                std::memcpy(got, at, sizeof got);
                // Comparing bytes also covers the colour and the frame corners, not just the
                // positions.
                EXPECT_EQ(std::memcmp(got, want, sizeof got), 0) << i;
            } else {
                OrientedVertex want[6], got[6];
                EmitOrientedQuad(s, PackWhiteBlend(s.life, 0.0f), want);
                std::memcpy(got, at, sizeof got);
                EXPECT_EQ(std::memcmp(got, want, sizeof got), 0) << i;
                // The first corner is position - U - V.
                EXPECT_FLOAT_EQ(got[0].x, s.position[0] - s.direction[0] - s.up[0]);
            }
            ++expected;
        }
        EXPECT_EQ(quads, expected);
        EXPECT_GT(expected, 0);
    }
}

// The draw loop takes room from the batch in runs and gives back what a run
// does not use: the draws, the locks and the bytes must be those of one
// request per live particle, whatever the batch's size and even when its
// buffer cannot be locked.
TEST(ModelParticleDrawing, RunsOfRoomDrawAsOneRequestPerQuad) {
    std::mt19937 random(5);
    std::vector<std::pair<int32_t, int32_t>> table;
    // At key 3.6 the particles born at keys 0 to 3 are alive, 24 of the 40, which makes 144
    // vertices at step 1.
    for (int32_t i = 0; i < 40; ++i) table.push_back({i % 7, 5});
    const EmitterModel model(
        {RandomEmitter(random, table, 0, 0.0f, true, 5),
         RandomEmitter(random, table, runtime::kEmitterStreak, 0.5f, false, 0),
         RandomEmitter(random, table, runtime::kEmitterOriented, 0.0f, false, 5)});
    ParticleClock clock;
    clock.animationTime = 0.45;
    clock.warm = 1;
    struct Case {
        uint32_t capacity;
        int32_t step;
        uint32_t failLocks;
    };
    // Capacities that are not multiples of six leave a remainder too small for a quad: 13 holds
    // two quads and 40 holds six, so a full batch comes up many times. At 600 everything fits in
    // one go.
    const Case cases[] = {{13, 1, 0},  {13, 2, 0}, {40, 1, 0},  {61, 3, 0},
                          {600, 1, 0}, {40, 1, 2}, {13, 1, 100}};
    for (uint32_t which = 0; which < 3; ++which) {
        EmitterTiming t;
        ASSERT_TRUE(PrepareEmitter(model.Emitter(which), clock, 2.0f, true, Identity(), 0, t));
        const uint32_t size = which == 2 ? sizeof(OrientedVertex) : sizeof(render::FxVertex);
        for (const Case& c : cases) {
            // Both batches start out alike. One is filled by EmitParticles and the other by a
            // separate request for each live particle, which defines the expected result.
            MemoryBatch runs(size, c.capacity), single(size, c.capacity);
            runs.buffer.failLocks = single.buffer.failLocks = c.failLocks;
            const int32_t quads = EmitParticles(t, nullptr, c.step, which == 1, *runs.batch);
            int32_t expected = 0;
            for (int32_t i = 0; i < ParticleCount(model.Emitter(which)); i += c.step) {
                ParticleSample s;
                const bool alive = which == 0   ? SampleParticleRotatedStill(s, t, i)
                                   : which == 1 ? SampleParticleStreak(s, t, i)
                                                : SampleParticleOriented(s, t, i);
                if (!alive) continue;
                SelectFrames(nullptr, i, s);
                const uint32_t colour = ParticleColour(s, which == 1);
                void* room = single.batch->Reserve(6);
                // A quad that gets no room is dropped and not counted, and the count returned by
                // EmitParticles has to treat it the same way.
                if (room == nullptr) continue;
                if (which == 0)
                    EmitCameraQuad(s, colour, *static_cast<render::FxVertex(*)[6]>(room));
                else if (which == 1)
                    EmitStreakQuad(s, colour, *static_cast<render::FxVertex(*)[6]>(room));
                else
                    EmitOrientedQuad(s, colour, *static_cast<OrientedVertex(*)[6]>(room));
                ++expected;
            }
            // EmitParticles finishes its own batch; the one filled by hand needs this before the
            // draws can be compared.
            single.batch->Flush();
            const std::string what = "emitter " + std::to_string(which) + " capacity " +
                                     std::to_string(c.capacity) + " step " + std::to_string(c.step);
            EXPECT_EQ(quads, expected) << what;
            // Five quads are 30 vertices, enough to fill the smallest batch more than once, so the
            // runs are sure to cross its end.
            EXPECT_GT(expected, 4) << what;
            ASSERT_EQ(runs.recorder.draws.size(), single.recorder.draws.size()) << what;
            for (size_t d = 0; d < runs.recorder.draws.size(); ++d) {
                EXPECT_EQ(runs.recorder.draws[d].start, single.recorder.draws[d].start) << what;
                EXPECT_EQ(runs.recorder.draws[d].count, single.recorder.draws[d].count) << what;
            }
            EXPECT_EQ(runs.buffer.lockFlags, single.buffer.lockFlags) << what;
            EXPECT_EQ(runs.buffer.bytes, single.buffer.bytes) << what;
            // The position left behind must agree too, since later users of the batch carry on
            // from it.
            EXPECT_EQ(runs.batch->first, single.batch->first) << what;
            EXPECT_EQ(runs.batch->pending, single.batch->pending) << what;
        }
    }
}

// The colour channels round v x 255 half away from zero, as std::round
// does, at and around every halfway point and across the whole range.
TEST(ModelParticleColours, ChannelsRoundAsTheLibraryDoes) {
    const auto reference = [](float v) {
        // The negated comparison sends NaN to 0 along with zero and negatives. The upper limit is
        // tested before the conversion, because turning an infinite or too large double into an
        // integer is undefined.
        const double x = std::round(double(v) * 255.0);
        return !(x > 0.0) ? 0u : x >= 255.0 ? 255u : uint32_t(x);
    };
    std::vector<float> values = {0.0f, -0.0f, -1.0f, 2.0f, 1e-30f, NAN, INFINITY, -INFINITY};
    // For each step the halfway point and its neighbouring floats on both sides are tried, as an
    // error in rounding shows there first. The last two rounds go above 1 and check the clamp at
    // 255.
    for (int32_t k = 0; k <= 256; ++k) {
        const float half = float((k + 0.5) / 255.0);
        values.push_back(half);
        values.push_back(std::nextafter(half, 0.0f));
        values.push_back(std::nextafter(half, 2.0f));
        values.push_back(float(k / 255.0));
    }
    for (int32_t k = 0; k <= 100000; ++k) values.push_back(float(k) / 100000.0f);
    for (const float v : values) {
        // The multiplication copies the channel into the three upper bytes: 0x80 becomes
        // 0x80808000.
        EXPECT_EQ(PackGrey(v), reference(v) * 0x01010100u) << v;
        // With a life of 0 the top byte is empty and the two middle ones are 255, which leaves the
        // lowest byte to show how the blend was rounded.
        EXPECT_EQ(PackWhiteBlend(0.0f, v), 0x00FFFF00u | reference(v)) << v;
    }
}

}  // namespace
