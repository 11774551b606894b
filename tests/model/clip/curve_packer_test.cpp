// The curve packer: random sampled animations packed and read back by the
// independent Python reader and by the cursor, both within the tolerance
// plus one quantisation step of the source; the packer's edge cases as one
// table; the rotation codes, the scale rounding (against numpy's float32)
// and the byte buffer.
#include <cmath>
#include <cstring>
#include <random>

#include "curve_fixture.h"
#include "model/curve_packer/byte_buffer.h"
#include "model/curve_packer/rotation_packing.h"
#include "runtime/base/mspace.h"
#include "sampled_animation.h"

using namespace model;

namespace {

// |difference| of two unit quaternions allowed by the reduction (every
// component within the tolerance) plus one step of the 4-byte code.
const double kRotationStep = kRotationFieldRange / kRotationFieldSteps;
const double kRotationBound = 2.0 * (2.0 * kPackTolerance + 2.0 * kRotationStep);

struct Packed {
    CurvePacker packer;
    CurveBlock* block = nullptr;
    ~Packed() { MemFree(block); }
};

std::string SourceHex(const SampledAnimation& a) {
    std::vector<float> values;
    for (int32_t t = 0; t < a.Tracks(); ++t)
        for (int32_t k = 0; k < a.samples; ++k) {
            const Vector3f& p = a.positions[size_t(t)][size_t(k)];
            const Quaternion& q = a.rotations[size_t(t)][size_t(k)];
            values.insert(values.end(), {p.x, p.y, p.z, q.x, q.y, q.z, q.w});
        }
    return HexBytes(reinterpret_cast<const char*>(values.data()), values.size() * 4);
}

// The Python reader's worst errors against the source over every sample
// tick and every midpoint: position error beyond 0.001 plus the axis's
// scale, and the largest rotation angle.
const char kReaderAgainstSource[] = R"PY(
import sys, math, numpy
sys.path.insert(0, 'tests/model/clip')
import curve_reader
block, samples, tracks = bytes.fromhex(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
source = numpy.frombuffer(bytes.fromhex(sys.argv[4]), dtype='<f4').reshape(tracks, samples, 7)
ticks, keys, _ = curve_reader.decode(block, b'')
assert ticks == samples - 1, (ticks, samples)
parameters = 16 + int.from_bytes(block[16:20], 'little', signed=True)
scales = numpy.frombuffer(block[parameters:parameters + 24 * tracks], dtype='<f4').reshape(tracks, 6)[:, 0::2]
def angle(a, b):
    a, b = numpy.array(a, float), numpy.array(b, float)
    b = b if a.dot(b) >= 0 else -b
    return 4 * math.atan2(numpy.linalg.norm(a - b), numpy.linalg.norm(a + b))
excess, worst = -1.0, 0.0
for tick in [k / 2 for k in range(2 * samples - 1)]:
    last = min(math.floor(tick), ticks - 1)
    for t in range(tracks):
        for c in range(3):
            value = curve_reader.sample(keys[t][c], tick, last)
            reference = numpy.interp(tick, numpy.arange(samples), source[t, :, c])
            excess = max(excess, abs(value - reference) - 0.001 - scales[t][c])
        q = curve_reader.sample(keys[t][3], tick, last)
        low, high = source[t, int(math.floor(tick)), 3:], source[t, int(math.ceil(tick)), 3:]
        high = high if numpy.dot(low, high) >= 0 else -high
        reference = (low + high) / numpy.linalg.norm(low + high)
        worst = max(worst, angle(q, reference))
print(excess, worst)
)PY";

TEST(CurvePackerTest, RandomAnimationsReadBackWithinTheTolerance) {
    if (!PythonAvailable()) GTEST_SKIP() << "needs /usr/bin/python3";
    std::mt19937 random(2041);
    for (int round = 0; round < 8; ++round) {
        const int32_t samples = round == 0 ? 130 : 2 + int32_t(random() % 150);
        SampledAnimation animation = RandomAnimation(random, samples, 1 + int32_t(random() % 5));
        Packed packed;
        packed.block = packed.packer.Pack(animation.Source(), -1);
        ASSERT_NE(packed.block, nullptr);
        CurveBytes clip(packed.block);
        ASSERT_TRUE(CheckCurveBlock(*clip.Block(), clip.Bounds()));

        bool ok = false;
        const std::string out =
            RunPython(kReaderAgainstSource,
                      {clip.Hex(), std::to_string(samples), std::to_string(animation.Tracks()),
                       SourceHex(animation)},
                      &ok);
        ASSERT_TRUE(ok) << out;
        double excess = 1, worst = 1;
        ASSERT_EQ(sscanf(out.c_str(), "%lf %lf", &excess, &worst), 2) << out;
        EXPECT_LE(excess, 1e-5) << "round " << round;
        EXPECT_LE(worst, kRotationBound) << "round " << round;

        // The cursor reads what the Python reader reads, forwards and after
        // a jump back, and meets the source at every sample.
        std::vector<double> phases;
        for (int32_t k = 0; k < samples; ++k) phases.push_back(double(k) / (samples - 1));
        phases.push_back(0.25);
        phases.push_back(0.75);
        const std::vector<Pose> reference = ReaderPoses(clip, "", phases);
        ASSERT_EQ(reference.size(), phases.size());
        CurveCursor cursor;
        ASSERT_TRUE(cursor.Init(clip.Block()));
        for (size_t i = 0; i < phases.size(); ++i) {
            cursor.time = phases[i];
            cursor.Update();
            const Pose pose = CursorPose(cursor);
            ExpectPose(pose, reference[i], 2e-5, 2e-4, "round " + std::to_string(round));
            if (i >= size_t(samples)) continue;
            for (int32_t t = 0; t < animation.Tracks(); ++t) {
                const Vector3f& p = animation.positions[size_t(t)][i];
                const AxisKeys* axes = cursor.Track(t)->axes;
                EXPECT_NEAR(pose[size_t(t)][0], p.x, kPackTolerance + axes[0].scale + 1e-5);
                EXPECT_NEAR(pose[size_t(t)][1], p.y, kPackTolerance + axes[1].scale + 1e-5);
                EXPECT_NEAR(pose[size_t(t)][2], p.z, kPackTolerance + axes[2].scale + 1e-5);
                const Quaternion& q = animation.rotations[size_t(t)][i];
                const double source[4] = {q.x, q.y, q.z, q.w};
                EXPECT_LE(RotationAngle(&pose[size_t(t)][3], source), kRotationBound);
            }
        }
    }
}

// A clip of 200 samples over one track whose channels are given per case.
SampledAnimation OneTrack(int32_t samples, float (*x)(int32_t), Quaternion (*q)(int32_t),
                          const std::vector<int32_t>& labels = {}) {
    SampledAnimation a(samples, 1);
    for (int32_t k = 0; k < samples; ++k) a.Add(0, {x(k), 0.25f, -3.0f}, q(k));
    a.labels[0] = labels;
    return a;
}

Quaternion Identity(int32_t) {
    return {0, 0, 0, 1};
}

TEST(CurvePackerTest, EdgeCases) {
    // A still track: three single held keys, one per axis, and one
    // rotation key.
    {
        SampledAnimation still = OneTrack(
            50, [](int32_t) { return 1.5f; }, Identity);
        Packed packed;
        packed.block = packed.packer.Pack(still.Source(), -1);
        ASSERT_NE(packed.block, nullptr);
        for (const std::vector<AxisKey>& axis : packed.packer.tracks[0].axes) {
            ASSERT_EQ(axis.size(), 1u);
            EXPECT_EQ(axis[0].modeIn, kCurveModeHold);
            EXPECT_EQ(axis[0].tick, 49);
        }
        ASSERT_EQ(packed.packer.tracks[0].rotation.size(), 1u);
        ASSERT_TRUE(packed.packer.Analyse(packed.block));
        EXPECT_EQ(packed.packer.statistics.positionKeys, 3u);
        EXPECT_EQ(packed.packer.statistics.rotationKeys, 1u);
        EXPECT_EQ(packed.packer.statistics.shortRotations, 1u);  // the identity is canonical
        // Values equal to the offset with scale 1 read back exactly.
        EXPECT_EQ(packed.packer.writer[0].axes[0].scale, 1.0f);
        CurveCursor cursor;
        ASSERT_TRUE(cursor.Init(packed.block));
        for (const double t : {0.0, 0.3, 1.0}) {
            cursor.time = t;
            cursor.Update();
            Vector3f p;
            ASSERT_EQ(cursor.GetPosition(0, p), 7);
            EXPECT_EQ(p.x, 1.5f);
            EXPECT_EQ(p.y, 0.25f);
            EXPECT_EQ(p.z, -3.0f);
        }
    }
    // Kept keys 61 ticks apart use the short header, 62 the long one.
    for (const int32_t gap : {61, 62}) {
        static int32_t corner;
        corner = gap;
        SampledAnimation bend = OneTrack(
            gap + 11, [](int32_t k) { return k <= corner ? 0.01f * k : 0.01f * corner; }, Identity);
        Packed packed;
        packed.block = packed.packer.Pack(bend.Source(), -1);
        ASSERT_NE(packed.block, nullptr);
        const std::vector<AxisKey>& x = packed.packer.tracks[0].axes[0];
        ASSERT_EQ(x.size(), 3u) << gap;
        EXPECT_EQ(x[1].tick, gap);
        ASSERT_TRUE(packed.packer.Analyse(packed.block));
        // The y and z channels and the rotation hold one key at tick
        // gap + 10: three long deltas (as that is at least 62), and x's
        // second key a long one only for 62.
        EXPECT_EQ(packed.packer.statistics.longDeltaBytes, 2u * (gap == 62 ? 4 : 3)) << gap;
    }
    // Label changes keep their nodes even on a straight line.
    {
        std::vector<int32_t> labels(40, 0);
        for (size_t k = 17; k < labels.size(); ++k) labels[k] = 2;
        SampledAnimation line = OneTrack(
            40, [](int32_t k) { return 0.1f * k; }, Identity, labels);
        Packed packed;
        packed.block = packed.packer.Pack(line.Source(), -1);
        ASSERT_NE(packed.block, nullptr);
        const std::vector<AxisKey>& x = packed.packer.tracks[0].axes[0];
        ASSERT_EQ(x.size(), 3u);
        EXPECT_EQ(x[1].tick, 17);
        // The rotation's label change writes a mode command naming label 2
        // (reference 3): the cursor stores the table's pair 2.
        const int16_t references[] = {10, 11, 20, 21, 30, 31};
        CurveCursor cursor;
        ASSERT_TRUE(cursor.Init(packed.block, references, 3));
        cursor.time = 1.0;
        cursor.Update();
        EXPECT_EQ(cursor.Track(0)->reference, 30);
    }
    // Equal sample times leave the node between them in place instead of
    // dividing by zero; the tick length comes from the times that differ.
    {
        SampledAnimation repeated = OneTrack(
            5, [](int32_t k) { return float(k * k); }, Identity);
        repeated.times = {0.0f, 0.5f, 0.5f, 0.5f, 1.0f};
        Packed packed;
        packed.block = packed.packer.Pack(repeated.Source(), -1);
        ASSERT_NE(packed.block, nullptr);
        EXPECT_EQ(packed.packer.tracks[0].axes[0].size(), 5u);
        EXPECT_EQ(packed.block->tickLength, 0.5f);
        EXPECT_TRUE(std::isfinite(packed.packer.tracks[0].axes[0][2].value));
    }
    // Sources that cannot be packed.
    {
        SampledAnimation backwards = OneTrack(
            3, [](int32_t) { return 0.0f; }, Identity);
        backwards.times = {0.0f, 0.6f, 0.5f};
        CurvePacker packer;
        EXPECT_EQ(packer.Pack(backwards.Source(), -1), nullptr);
        SampledAnimation still = OneTrack(
            3, [](int32_t) { return 0.0f; }, Identity);
        still.length = 0;
        EXPECT_EQ(packer.Pack(still.Source(), -1), nullptr);
        EXPECT_EQ(packer.Pack(still.Source(), 1), nullptr);
    }
}

TEST(CurvePackerTest, RotationCodes) {
    uint8_t code[4];
    // The identity leaves out w and stores three fields of 512, with
    // either sign.
    for (const float w : {1.0f, -1.0f}) {
        PackQuaternion({0, 0, 0, w}, code);
        const uint32_t word = uint32_t(code[0]) | uint32_t(code[1]) << 8 | uint32_t(code[2]) << 16 |
                              uint32_t(code[3]) << 24;
        EXPECT_EQ(word, 512u | 512u << 10 | 512u << 20 | 3u << 30);
    }
    // Every canonical rotation and its negation finds its 2-byte code,
    // which decodes to the table entry exactly.
    for (int i = 0; i < kCanonicalComparisons; ++i) {
        Quaternion q = kCanonicalRotations[i % kCanonicalRotationCount];
        if (i >= kCanonicalRotationCount) q.Scale(-1.0f);
        ASSERT_EQ(PackRotation(q, code), 2) << i;
        EXPECT_EQ(RotationCodeSize(code), 2);
        EXPECT_EQ(code[1], (i % kCanonicalRotationCount) * 4);
        Quaternion back;
        ASSERT_EQ(UnpackQuaternion(code, back), 2);
        EXPECT_EQ(memcmp(&back, &kCanonicalRotations[i % kCanonicalRotationCount], 16), 0);
    }
    // Largest-component ties go to the earlier component; fields of an
    // input that is not unit length stay within 1..1023.
    struct Case {
        Quaternion q;
        uint32_t left;
        uint32_t fields[3];
    };
    const Case cases[] = {
        {{0.5f, 0.5f, 0.5f, 0.5f}, 0, {873, 873, 873}},
        {{0.1f, -0.6f, 0.6f, 0.2f}, 1, {440, 78, 367}},
        {{0.9f, 0.9f, -0.95f, 0.1f}, 2, {1, 1, 440}},
        {{0.0f, 0.0f, 0.01f, 2.0f}, 3, {512, 512, 519}},
    };
    for (const Case& c : cases) {
        PackQuaternion(c.q, code);
        EXPECT_EQ(RotationCodeSize(code), 4);
        const uint32_t word = uint32_t(code[0]) | uint32_t(code[1]) << 8 | uint32_t(code[2]) << 16 |
                              uint32_t(code[3]) << 24;
        EXPECT_EQ(word >> 30, c.left) << c.q.x;
        for (int f = 0; f < 3; ++f) EXPECT_EQ((word >> (10 * f)) & 1023, c.fields[f]) << c.q.x;
    }
    // Random unit quaternions round-trip within one field step.
    std::mt19937 random(124);
    std::normal_distribution<float> n;
    for (int i = 0; i < 1000; ++i) {
        Quaternion q = {n(random), n(random), n(random), n(random)};
        q.Normalize();
        PackQuaternion(q, code);
        Quaternion back;
        ASSERT_EQ(UnpackQuaternion(code, back), 4);
        const double a[4] = {q.x, q.y, q.z, q.w}, b[4] = {back.x, back.y, back.z, back.w};
        EXPECT_LE(RotationAngle(a, b), 4 * kRotationStep);
    }
}

// The quantisation scale is the next float32 at or above (hi - lo) / 32767
// whose low 15 bits are 0, checked against numpy's float32 bits; every
// value fits in 16 bits.
TEST(CurvePackerTest, ScaleRoundingMatchesNumpy) {
    if (!PythonAvailable()) GTEST_SKIP() << "needs /usr/bin/python3";
    std::mt19937 random(33);
    std::uniform_real_distribution<float> range(-50.0f, 50.0f);
    std::string ranges, scales;
    for (int i = 0; i < 40; ++i) {
        static float lo, hi;
        lo = range(random);
        hi = lo + 0.01f + std::exp(range(random) / 5.0f);  // wider than the tolerance
        SampledAnimation line = OneTrack(
            3, [](int32_t k) { return k == 0   ? lo
                                      : k == 1 ? hi
                                               : (lo + hi) / 2; }, Identity);
        CurvePacker packer;
        CurveBlock* block = packer.Pack(line.Source(), -1);
        ASSERT_NE(block, nullptr);
        const AxisKeys& axis = packer.writer[0].axes[0];
        EXPECT_GE(double(axis.scale), (double(hi) - double(lo)) / 32767);
        uint32_t bits;
        memcpy(&bits, &axis.scale, 4);
        char text[64];
        snprintf(text, sizeof(text), "%.9g %.9g ", lo, hi);
        ranges += text;
        scales += std::to_string(bits) + " ";
        MemFree(block);
    }
    bool ok = false;
    const std::string out = RunPython(R"PY(
import sys, numpy
values = [float(v) for v in sys.argv[1].split()]
bits = [int(v) for v in sys.argv[2].split()]
for (lo, hi), got in zip(zip(values[0::2], values[1::2]), bits):
    raw = int(numpy.float32((numpy.float32(hi) - numpy.float64(numpy.float32(lo))) / 32767).view(numpy.uint32))
    want = (raw + 0x7FFF) & ~0x7FFF
    assert got == want and got & 0x7FFF == 0, (lo, hi, hex(got), hex(want))
print('ok')
)PY",
                                      {ranges, scales}, &ok);
    EXPECT_TRUE(ok) << out;
}

TEST(CurvePackerTest, ByteBufferGrowsInWholeSteps) {
    ByteBuffer buffer;
    EXPECT_EQ(buffer.Append(0), -1);
    EXPECT_EQ(buffer.AppendZeroed(0), nullptr);
    EXPECT_EQ(buffer.Append(10), 0);
    EXPECT_EQ(buffer.capacity, kByteBufferStep);
    EXPECT_EQ(buffer.Append(kByteBufferStep), 10);
    EXPECT_EQ(buffer.capacity, 3 * kByteBufferStep);  // grew by (n / step + 1) steps
    uint32_t* words = buffer.AppendWords(3);
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(words[0] | words[1] | words[2], 0u);
    EXPECT_EQ(buffer.size, 10 + kByteBufferStep + 12);
    buffer.data[5] = 0xAB;
    const int32_t size = buffer.size;
    uint8_t* block = buffer.Detach();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[5], 0xAB);
    EXPECT_EQ(MemBlockSize(block) >= size_t(size), true);
    EXPECT_EQ(buffer.data, nullptr);
    EXPECT_EQ(buffer.size, 0);
    MemFree(block);

    ByteArray bytes;
    EXPECT_EQ(bytes.AppendFilled(0, 1), -1);
    EXPECT_EQ(bytes.AppendFilled(3, 7), 0);
    EXPECT_EQ(bytes.AppendFilled(2, 9), 3);
    ASSERT_EQ(bytes.length, 5);
    EXPECT_EQ(memcmp(bytes.data, "\x07\x07\x07\x09\x09", 5), 0);
}

}  // namespace
