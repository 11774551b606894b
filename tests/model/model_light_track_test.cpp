// Light tracks: the segment search and blend against numpy.interp over the
// clamped key times, arrays shorter than the key times, and the looping and
// one-shot tracks of writer-built lamps.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "model/data/model_fixture.h"
#include "model/instance/model_instance.h"
#include "model/model_light_track.h"
#include "support/model_scene_fake.h"
#include "support/python_reference.h"

using namespace model;

namespace {

// A light definition with its key arrays in one block, as a model block
// holds it.
struct KeyedDefinition {
    LightDefinition definition{};
    float times[8] = {};
    LightKeyVector positions[8] = {};
    LightKeyVector colours[8] = {};

    // Takes the three counts separately, so positions or colours can be shorter than the key
    // times. At most eight times fit, since the copy loop does not check the array size.
    KeyedDefinition(const std::vector<float>& t, int32_t positionCount, int32_t colourCount,
                    float length) {
        for (size_t i = 0; i < t.size(); ++i) times[i] = t[i];
        // Fills all eight entries whatever the counts say, so a read past a count shows up as a
        // wrong value. With two positions, entry 2 still holds y = 8, while the last counted entry
        // holds y = 2.
        for (int32_t i = 0; i < 8; ++i) {
            // x equals the key's index and so reads as a position along the keys. y grows with the
            // square of the index, so neighbouring segments have different slopes and picking the
            // wrong one changes the result.
            positions[i] = {{float(i), float(2 * i * i), -0.5f * float(i)}};
            colours[i] = {{0.1f * float(i), 1.0f - 0.1f * float(i), 0.25f}};
        }
        definition.keyTimes.Set(uint32_t(t.size()), times);
        definition.keyPositions.Set(uint32_t(positionCount), positions);
        definition.keyColours.Set(uint32_t(colourCount), colours);
        definition.trackLength = length;
    }
};

struct TrackCase {
    std::vector<float> times;
    // Both counts must be at least 1 here: the script clamps each index to count - 1, and for a
    // count of 0 numpy would take -1 as the last of its eight entries.
    int32_t positions;
    int32_t colours;
};

// Nine significant digits bring a float back exactly, so the script's float32 key times equal the
// ones used here.
std::string List(const std::vector<float>& v) {
    std::ostringstream out;
    out.precision(9);
    for (size_t i = 0; i < v.size(); ++i) out << (i ? "," : "") << v[i];
    return out.str();
}

}  // namespace

TEST(ModelLightTrackTest, ApplyMatchesInterpolationOverClampedKeyTimes) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    const TrackCase cases[] = {
        {{0.0f, 0.25f, 0.5f, 1.0f}, 4, 4},        // the whole run
        {{0.2f, 0.4f, 0.9f}, 3, 3},               // first key above 0, last below 1
        {{0.0f, 0.5f, 0.5f, 0.75f, 1.0f}, 5, 5},  // two equal times
        {{0.0f, 0.3f, 0.6f, 1.0f}, 2, 3},         // fewer positions and colours
        {{0.1f, 0.8f}, 1, 2},                     // one segment, one position
        {{0.0f, 0.1f, 0.2f, 0.3f, 0.5f, 0.7f, 0.9f, 1.0f}, 8, 6},
    };
    // The outer values test both clamps: in the second case -0.5 goes to 0 and then to the first
    // key at 0.2. The time 0.5 is left out; in the third case two keys share it and the value
    // jumps there.
    const std::vector<float> queries = {-0.5f, 0.0f,  0.05f, 0.1f,  0.2f,  0.33f, 0.45f,
                                        0.55f, 0.61f, 0.7f,  0.85f, 0.95f, 1.0f,  1.7f};
    std::vector<std::string> arguments = {List(queries)};
    for (const TrackCase& c : cases)
        arguments.push_back(List(c.times) + ";" + std::to_string(c.positions) + ";" +
                            std::to_string(c.colours));
    // Builds the same keys in float32 and interpolates in double. In the fourth case the position
    // indices become 0, 1, 1, 1, so at 0.45 y is 2, while colour x lies halfway between entries 1
    // and 2, at 0.15.
    const char* script = R"(
import sys
import numpy as np
queries = np.array([float(v) for v in sys.argv[1].split(',')])
for arg in sys.argv[2:]:
    times, npos, ncol = arg.split(';')
    xp = np.array([float(v) for v in times.split(',')], dtype=np.float32).astype(np.float64)
    n = len(xp)
    k = np.arange(8, dtype=np.float32)
    pos = np.stack([k, 2 * k * k, np.float32(-0.5) * k], axis=1).astype(np.float32)
    col = np.stack([np.float32(0.1) * k, 1 - np.float32(0.1) * k, np.full(8, 0.25, np.float32)], axis=1)
    # Arrays shorter than the key times repeat their last entry.
    pos = pos[np.minimum(np.arange(n), int(npos) - 1)].astype(np.float64)
    col = col[np.minimum(np.arange(n), int(ncol) - 1)].astype(np.float64)
    t = np.clip(np.clip(queries, 0, 1), xp[0], xp[-1])
    out = [np.interp(t, xp, pos[:, i]) for i in range(3)] + [np.interp(t, xp, col[:, i]) for i in range(3)]
    for q in range(len(queries)):
        print(*('%.9f' % out[i][q] for i in range(6)))
)";
    bool ok = false;
    std::istringstream in(RunPython(script, arguments, &ok));
    ASSERT_TRUE(ok);
    // The script prints six values per query, case by case, so these loops must run in the same
    // order as the arguments.
    for (const TrackCase& c : cases) {
        KeyedDefinition keyed(c.times, c.positions, c.colours, 1.0f);
        ModelLightTrack track;
        track.definition = &keyed.definition;
        for (const float q : queries) {
            double want[6];
            // Stops at missing or malformed output instead of comparing against a value that was
            // never read.
            for (double& v : want) ASSERT_TRUE(in >> v);
            // Sets the time directly, without Advance, so Apply itself has to deal with -0.5 and
            // 1.7.
            track.time = q;
            SceneLight light;
            // A marker value: a track that has not ended must leave the kind alone.
            light.kind = 3;
            track.Apply(light);
            const float got[6] = {light.position.x, light.position.y, light.position.z,
                                  light.colour.x,   light.colour.y,   light.colour.z};
            // The largest value is y = 98 at key 7, where neighbouring floats are about 7.6e-6
            // apart, so the tolerance covers only a few rounding steps.
            for (int i = 0; i < 6; ++i)
                EXPECT_NEAR(got[i], want[i], 2e-5) << List(c.times) << " t " << q << " value " << i;
            EXPECT_EQ(light.kind, 3);
        }
    }
}

TEST(ModelLightTrackTest, DegenerateKeysHoldTheFirstKey) {
    struct Case {
        std::vector<float> times;
        double t;
    };
    // All times equal (no span: f = 0), and a single key (no segment).
    const Case cases[] = {{{0.3f, 0.3f, 0.3f}, 0.9}, {{0.3f, 0.3f}, 0.1}, {{0.6f}, 0.2}};
    for (const Case& c : cases) {
        KeyedDefinition keyed(c.times, int32_t(c.times.size()), int32_t(c.times.size()), 1.0f);
        ModelLightTrack track;
        track.definition = &keyed.definition;
        track.time = c.t;
        SceneLight light;
        track.Apply(light);
        // The comparisons are exact because key 0 must come through unblended. In the first case
        // 0.9 lies past all the equal times and still gives the first key, not the last; key 1
        // would give x = 1 and y = 2.
        EXPECT_EQ(light.position.x, 0.0f);
        EXPECT_EQ(light.position.y, 0.0f);
        EXPECT_EQ(light.colour.y, 1.0f);
    }
    // No keys at all: the light keeps what it has.
    KeyedDefinition empty({}, 0, 0, 1.0f);
    ModelLightTrack track;
    track.definition = &empty.definition;
    SceneLight light;
    light.position = {4.0f, 5.0f, 6.0f};
    track.Apply(light);
    EXPECT_EQ(light.position.y, 5.0f);
    // This test never sets the colour, so 1 is the value a new SceneLight starts with.
    EXPECT_EQ(light.colour.x, 1.0f);
}

TEST(ModelLightTrackTest, LengthsThatAreNotPositiveEndTheTrack) {
    // NaN compares false with everything, so a check for length <= 0 alone would let it through.
    for (const float length : {0.0f, -2.0f, std::nanf("")}) {
        KeyedDefinition keyed({0.0f, 1.0f}, 2, 2, length);
        ModelLightTrack track;
        track.definition = &keyed.definition;
        track.Advance(0.016);
        EXPECT_EQ(track.ended, 1) << length;
        // The time must not move: dividing the step by these lengths would give infinity, -0.008
        // or NaN.
        EXPECT_EQ(track.time, 0.0);
        SceneLight light;
        light.kind = 3;
        track.Apply(light);
        EXPECT_EQ(light.kind, kLightKindFinished);
        // A NaN time would carry through the blend into the position, so an ended track must still
        // give a usable one.
        EXPECT_FALSE(std::isnan(light.position.x));
    }
}

// Switching the track off affects only the colour. At 0.5 the blended colour would be (0.05, 0.95,
// 0.25), but black is expected, while x still moves halfway from key 0 to key 1.
TEST(ModelLightTrackTest, TrackOffBlacksTheLightOut) {
    KeyedDefinition keyed({0.0f, 1.0f}, 2, 2, 1.0f);
    ModelLightTrack track;
    track.definition = &keyed.definition;
    track.time = 0.5;
    track.on = 0;
    SceneLight light;
    track.Apply(light);
    EXPECT_EQ(light.colour.x, 0.0f);
    EXPECT_EQ(light.colour.y, 0.0f);
    EXPECT_EQ(light.position.x, 0.5f);
}

class ModelLightTrackBindTest : public ModelFixture {
protected:
    // Builds a lamp whose last key colour is the only thing that varies, which is what decides
    // between looping and playing once. Height runs evenly from 1 to 3, so y = 1 + 2 * time.
    static tools::ModelDesc Lamp(const tools::Point& lastColour) {
        tools::ModelDesc m;
        m.joints = {{"root", -1, tools::kIdentity, 0}};
        tools::LightDesc light;
        light.name = "flicker";
        light.keys = {{0.0f, {0, 1, 0}, {1, 1, 1}},
                      {0.5f, {0, 2, 0}, {0.5f, 0.5f, 0.5f}},
                      {1.0f, {0, 3, 0}, lastColour}};
        light.trackLength = 2.0f;
        m.lights = {light};
        return m;
    }
    void TearDown() override {
        // The models go before the base fixture's own teardown, so none of them outlives it.
        scene_.DestroyModels();
        ModelFixture::TearDown();
    }
    test_support::FakeModelScene scene_;
};

TEST_F(ModelLightTrackBindTest, BlackLastKeyPlaysOnceAndOthersLoop) {
    // One channel above zero in the last key is enough to make the track loop; only the fully
    // black one plays once.
    Install({{"loop", Lamp({0.25f, 0.0f, 0.0f})}, {"once", Lamp({0, 0, 0})}});
    ModelInstance* looping = ModelInstance::Create(&scene_, ElementIndex("loop"));
    ModelInstance* once = ModelInstance::Create(&scene_, ElementIndex("once"));
    ASSERT_NE(looping, nullptr);
    ASSERT_NE(once, nullptr);

    ModelLightTrack track;
    // The lamp has a single light, so index 1 is out of range and Bind reports failure; the same
    // track can then be bound to index 0.
    EXPECT_FALSE(track.Bind(*looping, 1));
    ASSERT_TRUE(track.Bind(*looping, 0));
    EXPECT_EQ(track.loop, 1);
    // 0.95 of a run, then a tenth of the length more: 0.05.
    track.time = 0.95;
    track.Advance(0.2);
    EXPECT_NEAR(track.time, 0.05, 1e-12);
    EXPECT_EQ(track.ended, 0);
    SceneLight light;
    light.kind = 3;
    track.Apply(light);
    // At time 0.05 the track is a tenth of the way through the first segment, so y is 1 + 0.1.
    EXPECT_NEAR(light.position.y, 1.1f, 1e-6);
    EXPECT_EQ(light.kind, 3);

    ModelLightTrack single;
    ASSERT_TRUE(single.Bind(*once, 0));
    EXPECT_EQ(single.loop, 0);
    // A step of 2.0 over a length of 2 brings the time to exactly 1, and the end is reached only
    // beyond that.
    single.Advance(2.0);  // exactly one run: on its last key, still playing
    EXPECT_EQ(single.time, 1.0);
    EXPECT_EQ(single.ended, 0);
    single.Apply(light);
    EXPECT_EQ(light.position.y, 3.0f);
    EXPECT_EQ(light.colour.x, 0.0f);
    EXPECT_EQ(light.kind, 3);
    // Adds 0.01 of a run, which takes the time past 1 and ends the track.
    single.Advance(0.02);
    EXPECT_EQ(single.ended, 1);
    single.Apply(light);
    EXPECT_EQ(light.kind, kLightKindFinished);
    // An ended track changes the light's kind but keeps it at the last key instead of going back
    // to the first.
    EXPECT_EQ(light.position.y, 3.0f);
}
