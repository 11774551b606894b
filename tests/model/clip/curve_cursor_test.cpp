// The curve cursor against the independent Python reader on hand-made
// streams (mode commands, long and short deltas, both rotation codes, a
// held channel, a command for a track that does not exist), read forwards
// and with backward jumps; the edge cases of the reader as one table; and
// the check of curve headers.
#include <cmath>
#include <cstring>
#include <limits>

#include "curve_fixture.h"
#include "model/clip/rotation_code.h"

using namespace model;

namespace {

constexpr float kTick = 0.01f;  // 100 ticks in a clip of length 1

void Mode(std::vector<uint8_t>& s, uint8_t track, uint8_t modes, uint8_t reference) {
    s.insert(s.end(), {0xFF, track, modes, reference});
}

void KeyHeader(std::vector<uint8_t>& s, int channel, uint32_t delta, uint8_t track) {
    if (delta < 62) {
        s.push_back(uint8_t(channel << 6 | delta));
    } else {
        s.insert(s.end(), {uint8_t(channel << 6 | 62), uint8_t(delta), uint8_t(delta >> 8)});
    }
    s.push_back(track);
}

void PositionKey(std::vector<uint8_t>& s, int axis, uint32_t delta, uint8_t track, uint16_t q) {
    KeyHeader(s, axis, delta, track);
    s.insert(s.end(), {uint8_t(q), uint8_t(q >> 8)});
}

void CanonicalKey(std::vector<uint8_t>& s, uint32_t delta, uint8_t track, int k) {
    KeyHeader(s, 3, delta, track);
    s.insert(s.end(), {0, uint8_t(4 * k)});
}

// Three 10-bit fields and the index of the component left out.
void LongKey(std::vector<uint8_t>& s, uint32_t delta, uint8_t track, uint32_t a, uint32_t b,
             uint32_t c, uint32_t left) {
    KeyHeader(s, 3, delta, track);
    const uint32_t word = a | b << 10 | c << 20 | left << 30;
    s.insert(s.end(),
             {uint8_t(word), uint8_t(word >> 8), uint8_t(word >> 16), uint8_t(word >> 24)});
}

// Two tracks over 100 ticks, written in the order a forward reader needs
// them: at tick 0 every channel's first two keys, then each channel's next
// key at the tick of its previous one.
CurveBytes HandMadeClip() {
    std::vector<uint8_t> s;
    // Track 0: x, y and the rotation linear, z held; reference pair 1.
    Mode(s, 0, 0x45, 1);
    PositionKey(s, 0, 0, 0, 32767);
    PositionKey(s, 0, 40, 0, 40000);
    PositionKey(s, 1, 0, 0, 1000);
    PositionKey(s, 1, 100, 0, 60000);  // long delta
    PositionKey(s, 2, 100, 0, 33000);  // one held key for the whole clip
    CanonicalKey(s, 0, 0, 3);
    LongKey(s, 70, 0, 700, 300, 512, 3);
    // A key for a track the block does not have is skipped.
    PositionKey(s, 0, 5, 9, 1234);
    // Track 1: everything linear, gaps of 61 and 62 ticks.
    Mode(s, 1, 0x55, 0);
    PositionKey(s, 0, 0, 1, 0);
    PositionKey(s, 0, 100, 1, 65535);
    PositionKey(s, 1, 0, 1, 20000);
    PositionKey(s, 1, 61, 1, 30000);
    PositionKey(s, 2, 0, 1, 500);
    PositionKey(s, 2, 62, 1, 9000);
    LongKey(s, 0, 1, 600, 400, 450, 2);
    CanonicalKey(s, 100, 1, 10);  // sign-aligned against the key before
    // Tick 40: track 0's x; 61: track 1's y; 62: track 1's z; 70: track 0's
    // rotation.
    PositionKey(s, 0, 60, 0, 20000);
    PositionKey(s, 1, 39, 1, 100);
    PositionKey(s, 2, 38, 1, 64000);
    CanonicalKey(s, 30, 0, 16);
    const std::vector<float> parameters = {0.001f,  1.0f,  0.002f, -3.0f, 0.0005f, 0.25f,
                                           0.0001f, -2.0f, 0.003f, 0.5f,  0.0002f, 7.0f};
    return CurveBytes(2, kTick, 1.0f, parameters, s);
}

const int16_t kReferences[] = {7, 8, -5, 6};
const char kReferencesHex[] = "07000800fbff0600";

TEST(CurveCursorTest, HandMadeStreamMatchesThePythonReader) {
    if (!PythonAvailable()) GTEST_SKIP() << "needs /usr/bin/python3";
    CurveBytes clip = HandMadeClip();
    ASSERT_TRUE(CheckCurveBlock(*clip.Block(), clip.Bounds()));
    // Forwards through every window edge, past the end, then backwards.
    const std::vector<double> phases = {0,     0.1,  0.35, 0.4,  0.405, 0.5,   0.61,
                                        0.615, 0.62, 0.7,  0.85, 0.99,  0.999, 1.0,
                                        1.5,   0.3,  -1.0, 0.65, 0.64,  1.0,   0.02};
    const std::vector<Pose> reference = ReaderPoses(clip, kReferencesHex, phases);
    ASSERT_EQ(reference.size(), phases.size());
    CurveCursor cursor;
    ASSERT_TRUE(cursor.Init(clip.Block(), kReferences, 2));
    EXPECT_EQ(cursor.TickCount(), 100);
    for (size_t i = 0; i < phases.size(); ++i) {
        cursor.time = phases[i];
        cursor.Update();
        ExpectPose(CursorPose(cursor), reference[i], 2e-5, 2e-4,
                   "phase " + std::to_string(phases[i]));
    }
    EXPECT_EQ(cursor.Track(0)->reference, 7);
    EXPECT_EQ(cursor.Track(1)->reference, -1);
}

// Reading forwards in small steps reads each key once: the whole stream by
// the end, and nothing while the time stays inside the windows.
TEST(CurveCursorTest, ReadsForwardOnlyWhatBecameDue) {
    CurveBytes clip = HandMadeClip();
    CurveCursor cursor;
    ASSERT_TRUE(cursor.Init(clip.Block(), kReferences, 2));
    cursor.time = 0.1;
    cursor.Update();
    const uint32_t early = cursor.ReadPosition();
    EXPECT_EQ(cursor.windowStart, 0);
    EXPECT_EQ(cursor.windowEnd, 40);
    cursor.time = 0.39;
    cursor.Update();
    EXPECT_EQ(cursor.ReadPosition(), early);
    for (int step = 40; step <= 100; ++step) {
        cursor.time = step / 100.0;
        cursor.Update();
        EXPECT_LE(float(cursor.windowStart), cursor.tickPosition);
        EXPECT_GE(float(cursor.windowEnd), cursor.tickPosition);
    }
    EXPECT_EQ(cursor.ReadPosition(), CurveStreamBytes(*clip.Block()));
}

struct EdgeCase {
    const char* name;
    double phase;         // read forwards from 0 to here
    double comparedWith;  // the pose read at this phase by a fresh cursor
};

// The reader's edge cases: times outside 0..1 clamp, T = N reads as
// N - 1 and reaches the final keys, a backward jump gives the pose of
// reading forwards.
TEST(CurveCursorTest, EdgeCasesGiveThePoseOfTheirEquivalentTime) {
    const EdgeCase cases[] = {
        {"above 1 samples the last keys", 3.0, 1.0},
        {"below 0 samples the first keys", -0.5, 0.0},
        {"NaN reads as 0", std::numeric_limits<double>::quiet_NaN(), 0.0},
        {"backward jump to 0.3 after the end", 0.3, 0.3},
    };
    CurveBytes clip = HandMadeClip();
    for (const EdgeCase& c : cases) {
        CurveCursor forward, fresh;
        ASSERT_TRUE(forward.Init(clip.Block()));
        ASSERT_TRUE(fresh.Init(clip.Block()));
        for (double t = 0; t <= 1.0; t += 0.125) {
            forward.time = t;
            forward.Update();
        }
        forward.time = c.phase;
        forward.Update();
        fresh.time = c.comparedWith;
        fresh.Update();
        ExpectPose(CursorPose(forward), CursorPose(fresh), 0, 0, c.name);
    }
    // At T = N the final keys are reached exactly.
    CurveCursor cursor;
    ASSERT_TRUE(cursor.Init(clip.Block()));
    cursor.time = 1.0;
    cursor.Update();
    Vector3f p;
    ASSERT_EQ(cursor.GetPosition(1, p), 7);
    EXPECT_EQ(p.x, float(65535 - 32767) * 0.0001f + -2.0f);
    EXPECT_EQ(p.y, float(100 - 32767) * 0.003f + 0.5f);
    Quaternion q;
    ASSERT_TRUE(cursor.GetRotation(0, q));
    EXPECT_EQ(q.x, 0.5f);
    EXPECT_EQ(q.w, 0.5f);
}

// Decoding of the rotation codes: each canonical entry exactly, the
// identity's 4-byte code, and fields whose squares sum past 1 (the left-out
// component is 0, not NaN).
TEST(CurveCursorTest, RotationCodesDecode) {
    for (int k = 0; k < kCanonicalRotationCount; ++k) {
        const uint8_t code[2] = {0, uint8_t(4 * k)};
        Quaternion q;
        ASSERT_EQ(UnpackQuaternion(code, q), 2);
        EXPECT_EQ(memcmp(&q, &kCanonicalRotations[k], sizeof(q)), 0) << k;
    }
    const uint8_t badEntry[2] = {0, 24 * 4};
    Quaternion untouched = {9, 9, 9, 9};
    EXPECT_EQ(UnpackQuaternion(badEntry, untouched), 0);
    EXPECT_EQ(untouched.x, 9.0f);

    struct Case {
        uint32_t word;
        Quaternion expected;
    };
    const Case cases[] = {
        {512u | 512u << 10 | 512u << 20 | 3u << 30, {0, 0, 0, 1}},
        {512u | 512u << 10 | 512u << 20 | 0u << 30, {1, 0, 0, 0}},
        // Every field at its largest: 3 x 0.5 > 1.
        {1023u | 1023u << 10 | 1023u << 20 | 1u << 30,
         {float(511 * 0.707106781186548 / 511), 0, float(511 * 0.707106781186548 / 511),
          float(511 * 0.707106781186548 / 511)}},
    };
    for (const Case& c : cases) {
        const uint8_t code[4] = {uint8_t(c.word), uint8_t(c.word >> 8), uint8_t(c.word >> 16),
                                 uint8_t(c.word >> 24)};
        Quaternion q;
        ASSERT_EQ(UnpackQuaternion(code, q), 4);
        EXPECT_EQ(q.x, c.expected.x);
        EXPECT_EQ(q.y, c.expected.y);
        EXPECT_EQ(q.z, c.expected.z);
        EXPECT_EQ(q.w, c.expected.w);
    }
}

// A damaged stream never reads or writes outside the block and the states:
// commands for missing tracks are skipped, a truncated command ends the
// stream, a reference past the table reads as none, and a clip shorter than
// a tick reads as one tick.
TEST(CurveCursorTest, DamagedStreamsAreReadSafely) {
    std::vector<uint8_t> s;
    Mode(s, 0, 0x55, 3);    // reference past a table of two pairs
    Mode(s, 200, 0x55, 1);  // no track 200
    PositionKey(s, 0, 0, 0, 32767 + 10);
    PositionKey(s, 0, 0, 255, 1);  // no track 255
    PositionKey(s, 1, 0, 0, 32767 + 20);
    s.insert(s.end(), {0x3E, 0x05});  // a long key header cut short
    CurveBytes clip(1, 1.0f, 0.25f, {1, 0, 1, 0, 1, 0}, s);
    ASSERT_TRUE(CheckCurveBlock(*clip.Block(), clip.Bounds()));
    CurveCursor cursor;
    ASSERT_TRUE(cursor.Init(clip.Block(), kReferences, 2));
    EXPECT_EQ(cursor.TickCount(), 1);
    for (const double t : {0.0, 0.5, 1.0, 0.25}) {
        cursor.time = t;
        cursor.Update();
        EXPECT_EQ(cursor.ReadPosition(), CurveStreamBytes(*clip.Block()));
        Vector3f p = {0, 0, 0};
        EXPECT_EQ(cursor.GetPosition(0, p), 7);
        EXPECT_EQ(p.x, 10.0f);
        EXPECT_EQ(p.y, 20.0f);
        EXPECT_EQ(p.z, 0.0f);
    }
    EXPECT_EQ(cursor.Track(0)->reference, -1);
    Vector3f none = {0, 0, 0};
    EXPECT_EQ(cursor.GetPosition(1, none), 0);
}

// A position channel whose scale is 1 and whose keys all store the centre
// decodes every key to the offset; modes 2 and 3 are read and give nothing.
TEST(CurveCursorTest, OffsetOnlyChannelsAndModesWithoutValues) {
    std::vector<uint8_t> s;
    Mode(s, 0, 0x2 | 0x3 << 2 | 0x1 << 4 | 0x2 << 6, 0);
    for (int axis = 0; axis < 3; ++axis) {
        PositionKey(s, axis, 0, 0, 32767);
        PositionKey(s, axis, 10, 0, 32767);
    }
    CanonicalKey(s, 0, 0, 0);
    CanonicalKey(s, 10, 0, 5);
    CurveBytes clip(1, 0.1f, 1.0f, {1, 4.5f, 1, 4.5f, 1, 4.5f}, s);
    CurveCursor cursor;
    ASSERT_TRUE(cursor.Init(clip.Block()));
    cursor.time = 0.5;
    cursor.Update();
    Vector3f p = {-1, -1, -1};
    EXPECT_EQ(cursor.GetPosition(0, p), 4);
    EXPECT_EQ(p.x, -1.0f);
    EXPECT_EQ(p.y, -1.0f);
    EXPECT_EQ(p.z, 4.5f);
    Quaternion q;
    EXPECT_FALSE(cursor.GetRotation(0, q));
    EXPECT_EQ(cursor.Track(0)->axes[0].values[kCurrentKey], 4.5f);
}

struct HeaderCase {
    const char* name;
    void (*change)(CurveBlock&);
    bool passes;
};

TEST(CurveCursorTest, CurveHeadersAreChecked) {
    const HeaderCase cases[] = {
        {"as written", [](CurveBlock&) {}, true},
        {"no tracks", [](CurveBlock& c) { c.trackCount = 0; }, false},
        {"257 tracks", [](CurveBlock& c) { c.trackCount = 257; }, false},
        {"negative tracks", [](CurveBlock& c) { c.trackCount = -1; }, false},
        {"tick length 0", [](CurveBlock& c) { c.tickLength = 0; }, false},
        {"negative tick length", [](CurveBlock& c) { c.tickLength = -0.1f; }, false},
        {"infinite tick length", [](CurveBlock& c) { c.tickLength = INFINITY; }, false},
        {"NaN tick length", [](CurveBlock& c) { c.tickLength = NAN; }, false},
        {"infinite clip length", [](CurveBlock& c) { c.clipLength = INFINITY; }, false},
        {"NaN clip length", [](CurveBlock& c) { c.clipLength = NAN; }, false},
        {"clip length 0 (one tick)", [](CurveBlock& c) { c.clipLength = 0; }, true},
        {"byte length past the block", [](CurveBlock& c) { c.byteLength += 1; }, false},
        {"byte length shorter than the parameters", [](CurveBlock& c) { c.byteLength = 44; },
         false},
        {"no parameters", [](CurveBlock& c) { c.parameters.value = 0; }, false},
        {"parameters not aligned", [](CurveBlock& c) { c.parameters.value = 5; }, false},
        {"parameters before the block", [](CurveBlock& c) { c.parameters.value = -40; }, false},
    };
    for (const HeaderCase& c : cases) {
        CurveBytes clip = HandMadeClip();
        c.change(*clip.Block());
        const BlockBounds bounds(clip.Block(),
                                 kCurveHeaderBytes + HandMadeClip().Block()->byteLength);
        EXPECT_EQ(CheckCurveBlock(*clip.Block(), bounds), c.passes) << c.name;
    }
}

}  // namespace
