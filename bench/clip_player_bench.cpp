// Clip playback through the skeleton: ns per joint of a frame (advance,
// then EvaluateInIndexOrder with skinning) for 60 joints, with a
// SimpleSkeleton on one packed clip, a ClipSequencePlayer cross-fading two
// clips, and a player on a blend matrix of three. The peers are the same
// frames from uncompressed float keys: a key cursor, a lerp for positions
// and Eigen's slerp for rotations, several clips blended per joint by
// nlerp, then the forward kinematics and skinning with Eigen's Affine3d.
// Each of ours also reports its heap allocations per frame (0 expected).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "../tests/model/animation/clip_fixture.h"
#include "model/animation/clip_matrix_joint_sampler.h"
#include "model/animation/clip_sequence_player.h"
#include "model/skeleton/simple_skeleton.h"
#include "peer_ratio.h"
#include "runtime/base/thread_memory.h"

#if __has_include(<Eigen/Geometry>)
#include <Eigen/Geometry>
#define CLIP_PLAYER_BENCH_EIGEN 1
#endif

using namespace model;

namespace {

constexpr int kJoints = 60;
constexpr double kClipUnits = 10.0;
constexpr int32_t kSamples = 301;  // 30 per time unit
constexpr double kFrame = 1.0 / 30.0;

// Per joint a turn about its own axis, and for a few a stretch.
struct JointMotion {
    double ax, ay, az, speed, phase, reach;
};

std::vector<JointMotion> Motions() {
    std::mt19937 random(123);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<JointMotion> m;
    for (int j = 0; j < kJoints; ++j) {
        double ax = u(random), ay = u(random), az = u(random) + 2.0;
        const double n = std::sqrt(ax * ax + ay * ay + az * az);
        m.push_back({ax / n, ay / n, az / n, 1.0 + std::fabs(u(random)), 3.0 * u(random),
                     j % 10 == 0 ? 0.2 * u(random) : 0.0});
    }
    return m;
}

TrackPose Pose(const JointMotion& m, double phase) {
    const double s = phase * kClipUnits;
    const double angle = 0.8 * std::sin(m.speed * s + m.phase);
    const double h = std::sin(angle / 2);
    return {{0.0f, float(0.3 + m.reach * std::sin(2 * s)), 0.0f},
            {float(m.ax * h), float(m.ay * h), float(m.az * h), float(std::cos(angle / 2))}};
}

// A tree of kJoints, parents before children, and three looping clips that
// share the packed curves.
tools::ModelDesc Model() {
    tools::ModelDesc model;
    for (int j = 0; j < kJoints; ++j) {
        const int parent = j == 0 ? -1 : (j - 1) / 2;
        int depth = 0;
        for (int p = parent; p >= 0; p = p == 0 ? -1 : (p - 1) / 2) ++depth;
        model.joints.push_back(
            {"joint" + std::to_string(j), parent, RestAt(0.0f, 0.3f * float(depth), 0.0f), 0});
    }
    model.subElements = {"shared\\bench"};
    for (const char* name : {"a", "b", "c"})
        model.clips.push_back({name, 0, 0, 0, float(kClipUnits), true, 0, {}});
    return model;
}

std::vector<TrackFunction> Tracks() {
    std::vector<TrackFunction> tracks;
    for (const JointMotion& m : Motions())
        tracks.push_back([m](double phase) { return Pose(m, phase); });
    return tracks;
}

struct Rig {
    Rig() : curves(Tracks(), kSamples, kClipUnits), rig(Model(), curves) {}
    PackedCurves curves;
    ClipRig rig;
};

Rig& TheRig() {
    static Rig* rig = new Rig();
    return *rig;
}

uint32_t Allocations() {
    HeapStats stats{};
    MspaceStats(&stats, CurrentHeap());
    return stats.allocationCount;
}

void SetPerJoint(benchmark::State& state) {
    state.counters["per_joint"] =
        benchmark::Counter(double(kJoints), benchmark::Counter::kIsIterationInvariantRate |
                                                benchmark::Counter::kInvert);
}

void SetAllocations(benchmark::State& state, uint32_t before) {
    const double frames = double(state.iterations());
    state.counters["allocs_per_frame"] = frames > 0 ? double(Allocations() - before) / frames : 0;
}

void BM_OneClip(benchmark::State& state) {
    SimpleSkeleton skeleton;
    if (!skeleton.SetSkeleton(TheRig().rig.Skeleton()) || skeleton.PlayClip(0, 0.0) == nullptr) {
        state.SkipWithError("no clip");
        return;
    }
    const uint32_t before = Allocations();
    for (auto _ : state) {
        skeleton.AdvanceTime(kFrame, 1.0);
        skeleton.Step();
        benchmark::DoNotOptimize(skeleton.SkinMatrices());
        benchmark::ClobberMemory();
    }
    SetAllocations(state, before);
    SetPerJoint(state);
}
BENCHMARK(BM_OneClip);

// One slot over a long stretch; the clip repeats along it.
ClipSlot LongSlot(float start, int clip) {
    ClipSlot slot;
    slot.start = start;
    slot.end = start + 1e5f;
    slot.clip = clip;
    slot.phaseEnd = float(1e5 / kClipUnits);
    return slot;
}

// A frame of a player: advance, evaluate; back to the start near the end.
void RunPlayer(benchmark::State& state, ClipSequencePlayer& player, SkeletonEvaluator& skeleton,
               double start) {
    player.Start(start);
    player.Advance(kFrame);
    if (!player.IsReady()) {
        state.SkipWithError("the player did not start");
        return;
    }
    const uint32_t before = Allocations();
    for (auto _ : state) {
        player.Advance(kFrame);
        skeleton.EvaluateInIndexOrder(player);
        if (player.Clock() > 9e4) player.Start(start);
        benchmark::DoNotOptimize(skeleton.SkinMatrices());
        benchmark::ClobberMemory();
    }
    SetAllocations(state, before);
    SetPerJoint(state);
}

// Two clips overlapping all along: every joint samples both and blends.
void BM_PlayerCrossFade(benchmark::State& state) {
    SkeletonEvaluator skeleton;
    skeleton.SetSkeleton(TheRig().rig.Skeleton());
    ClipSequencePlayer player(&skeleton);
    ClipSequence sequence;
    sequence.AddSlot(LongSlot(0.0f, 0));
    sequence.AddSlot(LongSlot(1.0f, 1));
    sequence.AddKey(0.0f, 1.0f);
    player.SetSequence(sequence);
    RunPlayer(state, player, skeleton, 2.0);
    state.counters["blend"] = player.Blend();  // neither 0 nor 1: both clips play
}
BENCHMARK(BM_PlayerCrossFade);

// One slot on a blend matrix of the three clips, its inputs inside the
// triangle: every joint samples three clips.
void BM_PlayerBlendMatrix(benchmark::State& state) {
    SkeletonEvaluator skeleton;
    skeleton.SetSkeleton(TheRig().rig.Skeleton());
    static const BlendPoint points[3] = {{0, 0.0f, 0.0f}, {1, 1.0f, 0.0f}, {2, 0.0f, 1.0f}};
    static const int32_t triangle[3] = {0, 1, 2};
    static const float inputs[2] = {0.3f, 0.3f};
    BlendMatrix matrix;
    matrix.pointCount = 3;
    matrix.points = points;
    matrix.triangleIndexCount = 3;
    matrix.triangles = triangle;
    matrix.maxX = matrix.maxY = 1.0f;
    ClipSequencePlayer player(&skeleton);
    ClipSequence sequence;
    ClipSlot slot = LongSlot(0.0f, 0);
    slot.blendInputs = inputs;
    slot.blendMatrix = &matrix;
    sequence.AddSlot(slot);
    sequence.AddKey(0.0f, 1.0f);
    player.SetSequence(sequence);
    RunPlayer(state, player, skeleton, 0.0);
}
BENCHMARK(BM_PlayerBlendMatrix);

#ifdef CLIP_PLAYER_BENCH_EIGEN
// The same clip as uncompressed keys, the tree and its rests.
struct RawKeys {
    std::vector<std::vector<Eigen::Quaternionf>> rotations;
    std::vector<std::vector<Eigen::Vector3f>> positions;
    std::vector<int> parent;
    std::vector<Eigen::Affine3d> inverseRest;

    RawKeys() : rotations(kJoints), positions(kJoints), parent(kJoints), inverseRest(kJoints) {
        const std::vector<JointMotion> motions = Motions();
        const tools::ModelDesc model = Model();
        for (int j = 0; j < kJoints; ++j) {
            for (int32_t k = 0; k < kSamples; ++k) {
                const TrackPose p = Pose(motions[size_t(j)], double(k) / (kSamples - 1));
                rotations[size_t(j)].emplace_back(p.rotation.w, p.rotation.x, p.rotation.y,
                                                  p.rotation.z);
                positions[size_t(j)].emplace_back(p.position.x, p.position.y, p.position.z);
            }
            parent[size_t(j)] = model.joints[size_t(j)].parent;
            const auto& r = model.joints[size_t(j)].rest;
            Eigen::Affine3d rest = Eigen::Affine3d::Identity();
            rest.translation() << r[9], r[10], r[11];
            inverseRest[size_t(j)] = rest.inverse();
        }
    }
};

// A key cursor per clip: the key at or before the phase, and the fraction.
struct KeyCursor {
    double phase = 0.0;
    int32_t key = 0;
    float x = 0.0f;

    void Step(double delta) {
        phase += delta;
        if (phase >= 1.0) phase -= 1.0;
        const float at = float(phase) * float(kSamples - 1);
        if (float(key) > at) key = 0;
        while (key + 2 < kSamples && float(key + 1) <= at) ++key;
        x = at - float(key);
    }
};

// Frames of `clips` clips blended by nlerp at equal weights, then the
// forward kinematics and skinning.
void RawKeysFrames(benchmark::State& state, int clips) {
    const RawKeys keys;
    std::vector<Eigen::Affine3d> world(kJoints);
    std::vector<Eigen::Matrix<float, 3, 4>> skin(kJoints);
    KeyCursor cursors[3];
    for (int c = 0; c < clips; ++c) cursors[c].phase = 0.1 * c;
    const Eigen::Affine3d root = Eigen::Affine3d::Identity();
    for (auto _ : state) {
        for (int c = 0; c < clips; ++c) cursors[c].Step(kFrame / kClipUnits);
        for (int j = 0; j < kJoints; ++j) {
            const auto& r = keys.rotations[size_t(j)];
            const auto& p = keys.positions[size_t(j)];
            Eigen::Quaternionf q = Eigen::Quaternionf::Identity();
            Eigen::Vector3f position = Eigen::Vector3f::Zero();
            for (int c = 0; c < clips; ++c) {
                const KeyCursor& k = cursors[c];
                const Eigen::Quaternionf qc = r[size_t(k.key)].slerp(k.x, r[size_t(k.key + 1)]);
                const Eigen::Vector3f pc =
                    (1.0f - k.x) * p[size_t(k.key)] + k.x * p[size_t(k.key + 1)];
                if (c == 0) {
                    q = qc;
                    position = pc;
                    continue;
                }
                // nlerp towards the next clip at its share of the weight.
                const float w = 1.0f / float(c + 1);
                const float sign = q.dot(qc) < 0.0f ? -1.0f : 1.0f;
                q.coeffs() = (1.0f - w) * q.coeffs() + sign * w * qc.coeffs();
                q.normalize();
                position = (1.0f - w) * position + w * pc;
            }
            Eigen::Affine3d local = Eigen::Affine3d::Identity();
            local.linear() = q.toRotationMatrix().cast<double>();
            local.translation() = position.cast<double>();
            const int parent = keys.parent[size_t(j)];
            world[size_t(j)] = (parent < 0 ? root : world[size_t(parent)]) * local;
            skin[size_t(j)] = (world[size_t(j)] * keys.inverseRest[size_t(j)])
                                  .matrix()
                                  .topRows<3>()
                                  .cast<float>();
        }
        benchmark::DoNotOptimize(skin.data());
        benchmark::ClobberMemory();
    }
    SetPerJoint(state);
}

void BM_RawKeysOneClip(benchmark::State& state) {
    RawKeysFrames(state, 1);
}
BENCHMARK(BM_RawKeysOneClip);

void BM_RawKeysCrossFade(benchmark::State& state) {
    RawKeysFrames(state, 2);
}
BENCHMARK(BM_RawKeysCrossFade);

void BM_RawKeysThreeClips(benchmark::State& state) {
    RawKeysFrames(state, 3);
}
BENCHMARK(BM_RawKeysThreeClips);
#endif

}  // namespace

int main(int argc, char** argv) {
    return RunWithPeerRatios(argc, argv,
                             {{"BM_OneClip", "BM_RawKeysOneClip"},
                              {"BM_PlayerCrossFade", "BM_RawKeysCrossFade"},
                              {"BM_PlayerBlendMatrix", "BM_RawKeysThreeClips"}});
}
