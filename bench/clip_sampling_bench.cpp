// Clip sampling: steady forward playback of a packed 60-track clip at 30
// frames per time unit, per joint: the cursor's Update, GetPosition,
// GetRotation and the joint's matrix. The peer is the same playback from
// uncompressed float keys (a quaternion and a position per track and
// sample) with a key cursor, a lerp for positions and Eigen's slerp for
// rotations, then Eigen's matrix.
//
// Beside it: a frame that stays inside the key windows (nothing to read), a
// backward jump (the stream read again from its start) for clips of 2, 10
// and 40 time units, and the packer's time for one minute of 60-joint
// animation. Before the runs it prints the packed size in bytes per joint
// and sample against the 28 raw bytes, with the largest error against the
// source at the samples.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "model/clip/curve_block.h"
#include "model/clip/curve_cursor.h"
#include "model/curve_packer/curve_packer.h"
#include "peer_ratio.h"
#include "runtime/base/mspace.h"

#if __has_include(<Eigen/Geometry>)
#include <Eigen/Geometry>
#define CLIP_BENCH_EIGEN 1
#endif

using namespace model;

namespace {

constexpr int kTracks = 60;
constexpr double kFramesPerUnit = 30.0;

// A smooth animation of kTracks joints, sampled at 30 per time unit.
struct Animation {
    int32_t samples;
    double length;
    std::vector<float> times;
    std::vector<std::vector<Transform34f>> transforms;
    std::vector<std::vector<Quaternion>> rotations;  // what the packer sees
    std::vector<SampledTrack> tracks;
    AnimationDescription description;

    explicit Animation(double units) : samples(int32_t(units * kFramesPerUnit) + 1), length(units) {
        std::mt19937 random(121);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        for (int32_t k = 0; k < samples; ++k) times.push_back(float(k) / float(samples - 1));
        transforms.resize(kTracks);
        rotations.resize(kTracks);
        for (int t = 0; t < kTracks; ++t) {
            const double ax = u(random), ay = u(random), az = u(random) + 2.0;
            const double n = std::sqrt(ax * ax + ay * ay + az * az);
            const double speed = 1.0 + std::fabs(u(random)), phase = 3.0 * u(random);
            const double reach = 0.2 * u(random);
            for (int32_t k = 0; k < samples; ++k) {
                const double s = double(k) / kFramesPerUnit;
                const double angle = 0.8 * std::sin(speed * s + phase);
                const double h = std::sin(angle / 2) / n;
                const Quaternion q = {float(ax * h), float(ay * h), float(az * h),
                                      float(std::cos(angle / 2))};
                Basis3d axes;
                q.ToMatrix(axes);
                Transform34f m;
                axes.axisX.ToFloat(m.axes.axisX);
                axes.axisY.ToFloat(m.axes.axisY);
                axes.axisZ.ToFloat(m.axes.axisZ);
                // Most joints only turn; a few also stretch.
                const float extra = t % 10 == 0 ? float(reach * std::sin(2 * s)) : 0.0f;
                m.translation = {0.0f, 0.3f + extra, 0.0f};
                transforms[size_t(t)].push_back(m);
                Quaternion seen;
                seen.SetFromMatrix(m);
                rotations[size_t(t)].push_back(seen);
            }
        }
        for (int t = 0; t < kTracks; ++t) {
            SampledTrack track;
            track.sampleCount = samples;
            track.samples = transforms[size_t(t)].data();
            tracks.push_back(track);
        }
        description.length = length;
    }

    AnimationSource Source() const {
        AnimationSource source;
        source.sampleSets.push_back({samples, times.data(), kTracks, tracks.data()});
        source.entries.push_back({&description, 0, 0});
        return source;
    }
};

struct PackedClip {
    Animation animation;
    CurveBlock* curves;

    explicit PackedClip(double units) : animation(units) {
        CurvePacker packer;
        curves = packer.Pack(animation.Source(), -1);
    }
    ~PackedClip() { MemFree(curves); }
};

void SetPerJoint(benchmark::State& state, int joints) {
    state.counters["per_joint"] =
        benchmark::Counter(double(joints), benchmark::Counter::kIsIterationInvariantRate |
                                               benchmark::Counter::kInvert);
}

// One frame's phase step of a clip.
double FrameStep(const Animation& a) {
    return 1.0 / (a.length * kFramesPerUnit);
}

void BM_CursorPlayback(benchmark::State& state) {
    PackedClip clip(10.0);
    CurveCursor cursor;
    cursor.Init(clip.curves);
    const double step = FrameStep(clip.animation);
    double phase = 0.0;
    // What a joint sampler hands on: the axes (doubles, as the joint
    // transforms are) and the position.
    Basis3d axes[kTracks];
    Vector3f positions[kTracks];
    for (auto _ : state) {
        cursor.time = phase;
        cursor.Update();
        for (int t = 0; t < kTracks; ++t) {
            Quaternion q = {0, 0, 0, 1};
            cursor.GetRotation(t, q);
            cursor.GetPosition(t, positions[t]);
            q.ToMatrix(axes[t]);
        }
        benchmark::DoNotOptimize(axes);
        benchmark::DoNotOptimize(positions);
        phase += step;
        if (phase > 1.0) phase = 0.0;
    }
    SetPerJoint(state, kTracks);
}
BENCHMARK(BM_CursorPlayback);

#ifdef CLIP_BENCH_EIGEN
void BM_RawKeysPlayback(benchmark::State& state) {
    const Animation a(10.0);
    // Per track its keys: a quaternion and a position per sample.
    std::vector<std::vector<Eigen::Quaternionf>> rotations(kTracks);
    std::vector<std::vector<Eigen::Vector3f>> positions(kTracks);
    for (int t = 0; t < kTracks; ++t)
        for (int32_t k = 0; k < a.samples; ++k) {
            const Quaternion& q = a.rotations[size_t(t)][size_t(k)];
            const Vector3f& p = a.transforms[size_t(t)][size_t(k)].translation;
            rotations[size_t(t)].emplace_back(q.w, q.x, q.y, q.z);
            positions[size_t(t)].emplace_back(p.x, p.y, p.z);
        }
    const double step = FrameStep(a);
    const float ticks = float(a.samples - 1);
    double phase = 0.0;
    int32_t key = 0;  // the cursor: the key at or before the time
    Eigen::Matrix3f rotationOut[kTracks];
    Eigen::Vector3f positionOut[kTracks];
    for (auto _ : state) {
        const float at = float(phase) * ticks;
        while (key + 2 < a.samples && float(key + 1) <= at) ++key;
        if (float(key) > at) key = 0;
        const float x = at - float(key);
        for (int t = 0; t < kTracks; ++t) {
            const auto& r = rotations[size_t(t)];
            const auto& p = positions[size_t(t)];
            positionOut[t] = (1.0f - x) * p[size_t(key)] + x * p[size_t(key + 1)];
            rotationOut[t] = r[size_t(key)].slerp(x, r[size_t(key + 1)]).toRotationMatrix();
        }
        benchmark::DoNotOptimize(rotationOut);
        benchmark::DoNotOptimize(positionOut);
        phase += step;
        if (phase > 1.0) phase = 0.0;
    }
    SetPerJoint(state, kTracks);
}
BENCHMARK(BM_RawKeysPlayback);
#endif

// A frame that stays inside every key window: Update reads nothing.
void BM_UpdateInsideWindow(benchmark::State& state) {
    PackedClip clip(10.0);
    CurveCursor cursor;
    cursor.Init(clip.curves);
    cursor.time = 0.0;
    cursor.Update();
    for (auto _ : state) {
        cursor.time = 1e-7;
        cursor.Update();
        benchmark::DoNotOptimize(cursor.tickPosition);
    }
}
BENCHMARK(BM_UpdateInsideWindow);

// A jump from 0.9 back to 0.1: the stream read again up to 0.1.
void BM_BackwardJump(benchmark::State& state) {
    PackedClip clip(double(state.range(0)));
    CurveCursor cursor;
    cursor.Init(clip.curves);
    for (auto _ : state) {
        cursor.time = 0.9;
        cursor.Update();
        cursor.time = 0.1;
        cursor.Update();
        benchmark::DoNotOptimize(cursor.tickPosition);
    }
    state.counters["clip_bytes"] = double(kCurveHeaderBytes + clip.curves->byteLength);
}
BENCHMARK(BM_BackwardJump)->Arg(2)->Arg(10)->Arg(40);

// One minute (60 time units at 30 samples each) of 60 joints packed.
void BM_PackOneMinute(benchmark::State& state) {
    const Animation a(60.0);
    for (auto _ : state) {
        CurvePacker packer;
        CurveBlock* curves = packer.Pack(a.Source(), -1);
        benchmark::DoNotOptimize(curves);
        MemFree(curves);
    }
}
BENCHMARK(BM_PackOneMinute)->Unit(benchmark::kMillisecond);

// Packed size and error of the 10-unit clip, read at every sample.
void PrintSize() {
    PackedClip clip(10.0);
    const Animation& a = clip.animation;
    const double perKey =
        double(kCurveHeaderBytes + clip.curves->byteLength) / (double(kTracks) * a.samples);
    CurveCursor cursor;
    cursor.Init(clip.curves);
    double position = 0, angle = 0;
    for (int32_t k = 0; k < a.samples; ++k) {
        cursor.time = double(k) / (a.samples - 1);
        cursor.Update();
        for (int t = 0; t < kTracks; ++t) {
            Vector3f p;
            Quaternion q;
            cursor.GetPosition(t, p);
            cursor.GetRotation(t, q);
            const Vector3f& s = a.transforms[size_t(t)][size_t(k)].translation;
            position = std::max({position, double(std::fabs(p.x - s.x)),
                                 double(std::fabs(p.y - s.y)), double(std::fabs(p.z - s.z))});
            const Quaternion& r = a.rotations[size_t(t)][size_t(k)];
            const double dot = std::fabs(double(q.x) * r.x + double(q.y) * r.y + double(q.z) * r.z +
                                         double(q.w) * r.w);
            angle = std::max(angle, 2.0 * std::acos(std::min(1.0, dot)));
        }
    }
    std::printf(
        "packed: %.2f bytes per joint and sample (raw 28: %.1fx smaller); "
        "largest error %.5f in position, %.5f rad in rotation\n",
        perKey, 28.0 / perKey, position, angle);
}

}  // namespace

int main(int argc, char** argv) {
    PrintSize();
    return RunWithPeerRatios(argc, argv, {{"BM_CursorPlayback", "BM_RawKeysPlayback"}});
}
