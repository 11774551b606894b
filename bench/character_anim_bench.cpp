// The character's joint sampler: ns per joint of one pass over 60 joints
// through CharacterAnim::Features with 1, 3 and 6 active layers (each at
// half weight, so every layer and the base sampler are asked; the sixth is
// the rotation layer) plus the base sampler. The peer is the same pass
// with only the layers' and the base sampler's own SampleJoint calls, so
// the ratio is the cost of combining them. Each of ours also reports its
// heap allocations per frame (0 expected).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "../tests/model/animation/clip_fixture.h"
#include "character/character_anim.h"
#include "peer_ratio.h"
#include "runtime/base/thread_memory.h"

using namespace character;

namespace {

constexpr int kJoints = 60;
constexpr int kClips = 7;
// The packed curves hold two track sets; clips share them in turn.
constexpr int kTrackSets = 2;
constexpr int32_t kSamples = 61;

TrackFunction Motion(std::mt19937& random) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const double ax = u(random), ay = u(random), az = u(random) + 2.0;
    const double n = std::sqrt(ax * ax + ay * ay + az * az);
    const double speed = 1.0 + std::fabs(u(random)), phase = 3.0 * u(random);
    return [=](double t) {
        return TrackPose{
            {0.0f, 0.3f, 0.0f},
            AxisAngle(ax / n, ay / n, az / n, 0.8 * std::sin(speed * 6.0 * t + phase))};
    };
}

// Clip c plays tracks (c % kTrackSets) * kJoints + j.
tools::ModelDesc Model() {
    tools::ModelDesc model;
    for (int j = 0; j < kJoints; ++j)
        model.joints.push_back(
            {"joint" + std::to_string(j), j == 0 ? -1 : (j - 1) / 2, RestAt(0.0f, 0.3f, 0.0f), 0});
    model.subElements = {"shared\\bench"};
    for (int c = 0; c < kClips; ++c) {
        std::vector<int32_t> map;
        for (int j = 0; j < kJoints; ++j) map.push_back((c % kTrackSets) * kJoints + j);
        model.clips.push_back({"clip" + std::to_string(c), 0, 0, 0, 1.0f, true, 0, map});
    }
    return model;
}

std::vector<TrackFunction> Tracks() {
    std::mt19937 random(7);
    std::vector<TrackFunction> tracks;
    for (int i = 0; i < kTrackSets * kJoints; ++i) tracks.push_back(Motion(random));
    return tracks;
}

struct Rig {
    Rig() : curves(Tracks(), kSamples, 1.0), rig(Model(), curves) {}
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

// The evaluator with `layers` layers playing at half weight (the rotation
// layer at full weight) and the base sampler on the last clip.
bool Setup(CharacterAnim& anim, int layers) {
    if (!anim.SetSkeleton(TheRig().rig.Skeleton())) return false;
    anim.baseSampler.SetClip(kClips - 1);
    anim.baseSampler.Seek(0.4);
    anim.layer2Ease.time = 1.0;
    for (int i = 0; i < layers; ++i) {
        ClipSequence s;
        ClipSlot slot;
        slot.clip = i;
        slot.loop = 1;
        s.AddSlot(slot);
        const float w = i == kRotationLayer ? 1.0f : 0.5f;
        s.AddKey(0.0f, w);
        s.AddKey(1.0f, w);
        s.length = 1.0f;
        anim.Layer(i).SetSequence(s);
        anim.Layer(i).Start(0.1 * (i + 1));
    }
    return true;
}

void SetPerJoint(benchmark::State& state) {
    state.counters["per_joint"] =
        benchmark::Counter(double(kJoints), benchmark::Counter::kIsIterationInvariantRate |
                                                benchmark::Counter::kInvert);
}

void BM_Features(benchmark::State& state) {
    const int layers = int(state.range(0));
    CharacterAnim anim(nullptr);
    if (!Setup(anim, layers)) {
        state.SkipWithError("no skeleton");
        return;
    }
    std::vector<Transform3d> joints(kJoints);
    Transform3d out;
    CharacterAnim::Features& features = anim.features;
    const uint32_t before = Allocations();
    for (auto _ : state) {
        features.Begin(nullptr);
        for (int j = 0; j < kJoints; ++j) {
            features.SampleJoint(j, joints.data(), &out);
            joints[size_t(j)] = out;
        }
        benchmark::DoNotOptimize(joints.data());
        benchmark::ClobberMemory();
    }
    const double frames = double(state.iterations());
    state.counters["allocs_per_frame"] = frames > 0 ? double(Allocations() - before) / frames : 0;
    SetPerJoint(state);
}
BENCHMARK(BM_Features)->Arg(1)->Arg(3)->Arg(6);

// The same samplers asked for the same joints, without combining.
void BM_OwnSampling(benchmark::State& state) {
    const int layers = int(state.range(0));
    CharacterAnim anim(nullptr);
    if (!Setup(anim, layers)) {
        state.SkipWithError("no skeleton");
        return;
    }
    std::vector<Transform3d> joints(kJoints);
    Transform3d out;
    for (auto _ : state) {
        anim.baseSampler.Begin(nullptr);
        for (int i = 0; i < layers; ++i) anim.Layer(i).Begin(nullptr);
        for (int j = 0; j < kJoints; ++j) {
            for (int i = 0; i < layers; ++i) {
                anim.Layer(i).SampleJoint(j, joints.data(), &out);
                benchmark::DoNotOptimize(out);
            }
            anim.baseSampler.SampleJoint(j, joints.data(), &out);
            joints[size_t(j)] = out;
        }
        benchmark::DoNotOptimize(joints.data());
        benchmark::ClobberMemory();
    }
    SetPerJoint(state);
}
BENCHMARK(BM_OwnSampling)->Arg(1)->Arg(3)->Arg(6);

}  // namespace

int main(int argc, char** argv) {
    return RunWithPeerRatios(argc, argv,
                             {{"BM_Features/1", "BM_OwnSampling/1"},
                              {"BM_Features/3", "BM_OwnSampling/3"},
                              {"BM_Features/6", "BM_OwnSampling/6"}});
}
