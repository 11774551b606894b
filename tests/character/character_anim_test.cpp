// The character's skeleton evaluator: the blend rules against numpy in
// float32 (the transform blend, the share of a layer, the blended turn,
// two half-weight layers), and random 30-joint poses from masked layers,
// an item sampler, the base sampler and the rotation layer against Eigen
// products of the per-joint rule.

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../model/animation/clip_fixture.h"
#include "character/character_anim.h"
#include "geometry/eigen_reference.h"
#include "model/animation/clip_matrix_joint_sampler.h"
#include "support/python_reference.h"

using namespace character;

namespace {

constexpr int kJoints = 30;
// Clips 0..4 each play their own set of tracks; clip k maps joint j to
// track k * kJoints + j, or to none where the plan leaves the joint out.
constexpr int kClips = 5;

std::mt19937& Random() {
    static std::mt19937 random(2718);
    return random;
}

// A smooth random motion of one track.
TrackFunction RandomTrack(std::mt19937& random) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    const double ax = u(random), ay = u(random), az = u(random);
    const double a0 = 2.0 * u(random), a1 = u(random);
    const float px = float(u(random)), py = float(u(random)), pz = float(u(random));
    const float dx = float(0.3 * u(random));
    return [=](double t) {
        const double n = std::sqrt(ax * ax + ay * ay + az * az) + 1e-9;
        return TrackPose{{px + dx * float(t), py, pz},
                         AxisAngle(ax / n, ay / n, az / n, a0 + a1 * std::sin(6.0 * t))};
    };
}

// Which joints each clip leaves without a track.
bool LeftOut(int clip, int joint) {
    return clip > 0 && (joint * 7 + clip * 3) % 5 == 0;
}

tools::ModelDesc Body(std::mt19937& random) {
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::uniform_int_distribution<int> parentPick(0, 1 << 20);
    tools::ModelDesc m;
    for (int j = 0; j < kJoints; ++j) {
        const int parent = j == 0 ? -1 : parentPick(random) % j;
        m.joints.push_back(
            {"j" + std::to_string(j), parent, RestAt(u(random), u(random), 1.0f), 0});
    }
    m.subElements = {"shared\\moves"};
    for (int c = 0; c < kClips; ++c) {
        std::vector<int32_t> map;
        for (int j = 0; j < kJoints; ++j) map.push_back(LeftOut(c, j) ? -1 : c * kJoints + j);
        // Clip 0 maps joint j to track j: the same without a map.
        if (c == 0) map.clear();
        m.clips.push_back({"clip" + std::to_string(c), 0, 0, 0, 1.0f, true, 0, map});
    }
    return m;
}

std::vector<TrackFunction> Tracks(std::mt19937& random) {
    std::vector<TrackFunction> tracks;
    for (int i = 0; i < kClips * kJoints; ++i) tracks.push_back(RandomTrack(random));
    return tracks;
}

// One slot of a clip with a constant weight, its mask, its turn.
void PlayOn(ClipSequencePlayer& layer, int clip, float weight, const JointMask* mask,
            float turn = 0.0f, double clock = 0.3) {
    ClipSequence s;
    ClipSlot slot;
    slot.start = 0.0f;
    slot.end = 1.0f;
    slot.clip = clip;
    slot.mask = mask;
    slot.turn = turn;
    slot.loop = 1;
    s.AddSlot(slot);
    s.AddKey(0.0f, weight);
    s.AddKey(1.0f, weight);
    s.length = 1.0f;
    layer.SetSequence(s);
    layer.Start(clock);
}

TEST(CharacterAnim, BlendRulesMatchNumpyInFloat32) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    CharacterAnim anim(nullptr);
    std::mt19937 random(99);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    // Effective weights of layers 1..3, with zeros where the rules branch.
    std::vector<std::vector<float>> weights = {{0.0f, 0.0f, 0.0f},
                                               {0.5f, 0.0f, 0.0f},
                                               {0.0f, 0.0f, 0.7f},
                                               {0.3f, 0.6f, 0.0f},
                                               {1.0f, 1.0f, 1.0f}};
    for (int i = 0; i < 6; ++i) weights.push_back({u(random), u(random), u(random)});
    std::string got, args;
    for (const std::vector<float>& w : weights) {
        for (int k = 1; k <= 3; ++k) anim.weights[k].effective = w[size_t(k - 1)];
        for (const int k : {1, 2, 3, 0, 4}) got += Number(anim.BlendFactor(k)) + " ";
        args += Number(w[0]) + "," + Number(w[1]) + "," + Number(w[2]) + ";";
    }
    // Two transforms and the blend at a few factors.
    std::string blends;
    std::vector<std::string> transforms;
    for (int n = 0; n < 4; ++n) {
        Transform3d a, b, out;
        for (Transform3d* t : {&a, &b}) {
            double* v[12] = {&t->axes.axisX.x,  &t->axes.axisX.y,  &t->axes.axisX.z,
                             &t->axes.axisY.x,  &t->axes.axisY.y,  &t->axes.axisY.z,
                             &t->axes.axisZ.x,  &t->axes.axisZ.y,  &t->axes.axisZ.z,
                             &t->translation.x, &t->translation.y, &t->translation.z};
            std::string text;
            for (double* x : v) {
                *x = double(2.0f * u(random) - 1.0f);
                text += Number(*x) + ",";
            }
            transforms.push_back(text);
        }
        const float f = n == 0 ? 2.0f / 3.0f : u(random);
        BlendTransforms(f, a, b, out);
        const double* o[12] = {&out.axes.axisX.x,  &out.axes.axisX.y,  &out.axes.axisX.z,
                               &out.axes.axisY.x,  &out.axes.axisY.y,  &out.axes.axisY.z,
                               &out.axes.axisZ.x,  &out.axes.axisZ.y,  &out.axes.axisZ.z,
                               &out.translation.x, &out.translation.y, &out.translation.z};
        for (const double* x : o) blends += Number(*x) + " ";
        transforms.back() += Number(f);
    }
    // The blended turn: layers 0..2 with turns and weights, the ease at a
    // quarter of its window (smoothstep 0.15625).
    const float turns[3] = {0.4f, -1.1f, 2.3f};
    const float layerWeights[3] = {1.0f, 0.35f, 0.8f};
    for (int i = 0; i < 3; ++i) PlayOn(anim.Layer(i), -1, layerWeights[i], nullptr, turns[i]);
    anim.layer2Ease.time = 0.25;
    const std::string turn = Number(anim.BlendedTurn());

    bool ok = false;
    const std::string expected =
        RunPython(R"(
import sys
import numpy as np
f = np.float32
out = []
for row in sys.argv[1].split(';')[:-1]:
    w1, w2, w3 = (f(x) for x in row.split(','))
    r2 = w3 + (f(1) - w3) * w2
    k2 = f(1) - w3 / r2 if w3 != 0 else r2
    r1 = r2 + (f(1) - r2) * w1
    k1 = f(1) - r2 / r1 if r2 != 0 else r1
    for v in (k1, k2, w3, f(0), f(0)):
        out.append('%.9g' % v)
print(' '.join(out) + ' ')
vals = sys.argv[2:10]
blends = []
for i in range(4):
    a = np.array(vals[2 * i].rstrip(',').split(','), dtype=np.float64).astype(np.float32)
    bt = vals[2 * i + 1].split(',')
    t = f(bt[-1])
    b = np.array(bt[:-1], dtype=np.float64).astype(np.float32)
    s = f(1) - t
    r = []
    for c in range(3):
        x, y = a[3 * c:3 * c + 3], b[3 * c:3 * c + 3]
        d = s * x + t * y
        length = s * np.sqrt(np.dot(x, x)) + t * np.sqrt(np.dot(y, y))
        n = np.sqrt(np.dot(d, d))
        r.extend(d / n * length)
    r.extend(s * a[9:12] + t * b[9:12])
    blends.extend('%.9g' % v for v in r)
print(' '.join(blends) + ' ')
a0, a1, a2 = f(0.4), f(-1.1), f(2.3)
f1 = f(0.35)
u = f(0.25)
ease = u * u * (f(3) - f(2) * u)
f2 = f(0.8) * ease
print('%.9g' % (((f(1) - f1) * a0 + f1 * a1) * (f(1) - f2) + f2 * a2))
)",
                  [&] {
                      std::vector<std::string> a = {args};
                      a.insert(a.end(), transforms.begin(), transforms.end());
                      return a;
                  }(),
                  &ok);
    ASSERT_TRUE(ok) << expected;
    const std::vector<double> want = ReadNumbers(expected);
    const std::vector<double> have = ReadNumbers(got + "\n" + blends + "\n" + turn);
    ASSERT_EQ(have.size(), want.size());
    for (size_t i = 0; i < have.size(); ++i)
        EXPECT_NEAR(have[i], want[i], 2e-6 * std::fmax(1.0, std::fabs(want[i]))) << i;
}

class AnimTest : public ::testing::Test {
protected:
    AnimTest() : curves_(Tracks(Random()), 61, 1.0), rig_(Body(Random()), curves_), anim_(nullptr) {
        EXPECT_TRUE(curves_.Valid());
        EXPECT_TRUE(anim_.SetSkeleton(rig_.Skeleton()));
        anim_.baseSampler.SetClip(kClips - 1);
        anim_.baseSampler.Seek(0.6);
    }

    // Random weights per joint: some 0, some 1, the rest between.
    JointMask RandomMask(std::vector<float>& storage) {
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        storage.assign(kJoints, 0.0f);
        for (float& w : storage) {
            const float pick = u(Random());
            w = pick < 0.25f ? 0.0f : pick < 0.5f ? 1.0f : u(Random());
        }
        JointMask mask;
        mask.count = kJoints;
        mask.weights = storage.data();
        return mask;
    }

    PackedCurves curves_;
    ClipRig rig_;
    CharacterAnim anim_;
};

#ifdef GEOMETRY_HAVE_EIGEN

Eigen::Affine3f ToFloatAffine(const Transform3d& t) {
    return ToEigen(t).cast<float>();
}

// The transform blend in Eigen: each axis from a towards b by t,
// normalised and scaled to the blended length; the translation linear.
Eigen::Affine3f Blend(const Eigen::Affine3f& a, const Eigen::Affine3f& b, float t) {
    Eigen::Affine3f r = Eigen::Affine3f::Identity();
    for (int c = 0; c < 3; ++c) {
        const Eigen::Vector3f x = a.linear().col(c), y = b.linear().col(c);
        const Eigen::Vector3f d = (1.0f - t) * x + t * y;
        const float length = (1.0f - t) * x.norm() + t * y.norm();
        r.linear().col(c) = d.norm() > 0.0f ? Eigen::Vector3f(d / d.norm() * length) : d;
    }
    r.translation() = (1.0f - t) * a.translation() + t * b.translation();
    return r;
}

TEST_F(AnimTest, RandomPosesMatchEigenProductsOfTheJointRule) {
    std::vector<float> maskStore[4];
    JointMask masks[4];
    for (int i = 0; i < 4; ++i) masks[i] = RandomMask(maskStore[i]);
    // Layers 4, 3 and 1 masked, layer 2 off (ease at 0), the rotation
    // layer masked; an item sampler on clip 3 in joint 0's frame.
    PlayOn(anim_.Layer(4), 0, 0.6f, &masks[0]);
    PlayOn(anim_.Layer(3), 1, 0.45f, &masks[1]);
    PlayOn(anim_.Layer(2), 2, 1.0f, nullptr);
    PlayOn(anim_.Layer(1), 2, 0.7f, &masks[2]);
    PlayOn(anim_.Layer(kRotationLayer), 3, 1.0f, &masks[3]);
    ClipJointSampler* item = anim_.FirstOverride();
    ASSERT_NE(item, nullptr);
    item->SetClip(3);
    item->Seek(0.2);
    anim_.overrides[0].referenceJoint = 0;

    for (const bool withRotation : {true, false}) {
        if (!withRotation) anim_.Layer(kRotationLayer).Stop();
        anim_.Step();
        const Transform3d* world = anim_.Joints();
        // The rule from the test's own weights and the layers' samples.
        const float layerWeight[5] = {0.0f, 0.7f, 0.0f, 0.45f, 0.6f};
        const JointMask* layerMask[5] = {nullptr, &masks[2], nullptr, &masks[1], &masks[0]};
        const int layerClip[5] = {-1, 2, 2, 1, 0};
        std::vector<Eigen::Affine3f> expectedWorld(kJoints);
        expectedWorld[0] = ToFloatAffine(world[0]);
        for (int j = 1; j < kJoints; ++j) {
            Transform3d scratch[kJoints];
            for (int k = 0; k < kJoints; ++k) scratch[k] = world[k];
            Eigen::Affine3f t = Eigen::Affine3f::Identity();
            float e = 0.0f;
            for (int i = 4; i >= 1 && e != 1.0f; --i) {
                if (layerWeight[i] == 0.0f || LeftOut(layerClip[i], j)) continue;
                const float b = layerMask[i]->Weight(j) * layerWeight[i];
                if (b == 0.0f) continue;
                Transform3d s;
                anim_.Layer(i).SampleJoint(j, scratch, &s);
                const Eigen::Affine3f sample = ToFloatAffine(s);
                if (e > 0.0f) {
                    const float next = e + b * (1.0f - e);
                    t = Blend(sample, t, e / next);
                    e = next;
                } else {
                    t = sample;
                    e = b;
                }
            }
            if (e != 1.0f) {
                Transform3d s;
                if (!LeftOut(3, j)) {
                    item->SampleJoint(j, scratch, &s);
                    const Eigen::Affine3f sample = ToFloatAffine(world[0]) * ToFloatAffine(s);
                    t = e > 0.0f ? Blend(sample, t, e) : sample;
                    EXPECT_TRUE(anim_.FromLayers(j)) << j;
                } else {
                    anim_.baseSampler.SampleJoint(j, scratch, &s);
                    t = e > 0.0f ? Blend(ToFloatAffine(s), t, e) : ToFloatAffine(s);
                    EXPECT_FALSE(anim_.FromLayers(j)) << j;
                }
            }
            if (withRotation && !LeftOut(3, j) && masks[3].Weight(j) >= 1.0f) {
                Transform3d r;
                anim_.Layer(kRotationLayer).SampleJoint(j, scratch, &r);
                const Eigen::Vector3f kept = t.translation();
                t.linear() = t.linear() * ToFloatAffine(r).linear();
                t.translation() = kept;
            }
            expectedWorld[size_t(j)] = expectedWorld[size_t(anim_.Parent(j))] * t;
            const Eigen::Affine3f have = ToFloatAffine(world[j]);
            EXPECT_LT((have.matrix() - expectedWorld[size_t(j)].matrix()).cwiseAbs().maxCoeff(),
                      2e-4f)
                << "joint " << j << (withRotation ? " with" : " without") << " rotation";
        }
    }
}

#endif  // GEOMETRY_HAVE_EIGEN

// Two overlapping slots of clips a and b, b fading in over [0.5, 1], each
// with its mask, at a constant weight; the clock at `clock`.
void CrossFadeOn(ClipSequencePlayer& layer, int a, int b, float weight, const JointMask* maskA,
                 const JointMask* maskB, double clock) {
    ClipSequence s;
    ClipSlot slot;
    slot.start = 0.0f;
    slot.end = 1.0f;
    slot.clip = a;
    slot.mask = maskA;
    s.AddSlot(slot);
    slot.start = 0.5f;
    slot.end = 1.5f;
    slot.clip = b;
    slot.mask = maskB;
    s.AddSlot(slot);
    s.AddKey(0.0f, weight);
    s.AddKey(1.5f, weight);
    s.length = 1.5f;
    layer.SetSequence(s);
    layer.Start(clock);
}

// The joint rule asked of the players themselves (MaskWeight,
// IsJointActive, SampleJoint at every joint), each blend onto t.
Transform3d ByThePlayers(CharacterAnim& anim, int j, Transform3d* joints) {
    Transform3d t, s;
    float e = 0.0f;
    for (int i = kRotationLayer - 1; i >= 0 && e != 1.0f; --i) {
        if (anim.weights[i].active == 0 || anim.playing[i] == 0) continue;
        ClipSequencePlayer& layer = anim.Layer(i);
        const float mask = layer.MaskWeight(j);
        if (mask == 0.0f || !layer.IsJointActive(j)) continue;
        const float b = mask * anim.weights[i].effective;
        if (!(b > 0.0f)) continue;
        if (e > 0.0f) {
            layer.SampleJoint(j, joints, &s);
            const float next = e + b * (1.0f - e);
            BlendTransforms(e / next, s, t, t);
            e = next;
        } else {
            layer.SampleJoint(j, joints, &t);
            e = b;
        }
    }
    if (e != 1.0f) {
        if (e > 0.0f) {
            anim.baseSampler.SampleJoint(j, joints, &s);
            BlendTransforms(e, s, t, t);
        } else {
            anim.baseSampler.SampleJoint(j, joints, &t);
        }
    }
    ClipSequencePlayer& rotation = anim.Layer(kRotationLayer);
    if (anim.weights[kRotationLayer].active != 0 && anim.playing[kRotationLayer] != 0) {
        const float mask = rotation.MaskWeight(j);
        const bool masked = rotation.SlotA() != nullptr && rotation.SlotA()->mask != nullptr;
        if (mask != 0.0f && (!masked || mask >= 1.0f) && rotation.IsJointActive(j)) {
            Transform3d r;
            rotation.SampleJoint(j, joints, &r);
            t.axes.RotateVector(r.axes.axisX);
            t.axes.RotateVector(r.axes.axisY);
            t.axes.RotateVector(r.axes.axisZ);
            t.axes = r.axes;
        }
    }
    return t;
}

// Layers in the middle and at the end of a cross-fade between two masked
// slots sample every joint to the bit as their players do.
TEST_F(AnimTest, CrossFadingLayersCombineAsTheirPlayersSample) {
    std::vector<float> maskStore[6];
    JointMask masks[6];
    for (int i = 0; i < 6; ++i) masks[i] = RandomMask(maskStore[i]);
    // Just before the first slot ends the fade's smoothstep rounds to 1.
    const double late = 1.0 - 1e-9;
    for (const double clock : {0.75, late}) {
        CrossFadeOn(anim_.Layer(4), 0, 1, 0.6f, &masks[0], &masks[1], clock);
        CrossFadeOn(anim_.Layer(3), 2, 3, 0.5f, nullptr, &masks[2], clock);
        PlayOn(anim_.Layer(1), 2, 0.7f, &masks[3]);
        CrossFadeOn(anim_.Layer(kRotationLayer), 3, 4, 1.0f, &masks[4], &masks[5], clock);
        anim_.Step();
        Transform3d scratch[kJoints];
        for (int k = 0; k < kJoints; ++k) scratch[k] = anim_.Joints()[k];
        anim_.features.Begin(nullptr);
        for (const int i : {4, 3, kRotationLayer}) {
            const double blend = anim_.Layer(i).Blend();
            EXPECT_TRUE(clock == late ? blend == 1.0 : blend > 0.0 && blend < 1.0) << i;
        }
        for (int j = 0; j < kJoints; ++j) {
            Transform3d have;
            anim_.features.SampleJoint(j, scratch, &have);
            const Transform3d want = ByThePlayers(anim_, j, scratch);
            const double* h = &have.axes.axisX.x;
            const double* w = &want.axes.axisX.x;
            for (int k = 0; k < 12; ++k) EXPECT_EQ(h[k], w[k]) << "joint " << j << " at " << clock;
        }
        anim_.features.End();
    }
}

// Layers without masks, whose clips have every joint (clip 0) or leave
// some out, on the layers and on the rotation layer, sample every joint
// to the bit as their players do.
TEST_F(AnimTest, UnmaskedLayersCombineAsTheirPlayersSample) {
    struct Case {
        float weight4, weight3, weight1;
        int clip4, clip3, clip1, rotationClip;  // -1: the layer stopped
    };
    const Case cases[] = {
        {0.5f, 0.5f, 0.5f, 0, 1, 2, 3},   // every layer and the base sampler
        {0.5f, 0.5f, 0.5f, 1, 0, 2, 0},   // a rotation clip with every joint
        {1.0f, 0.5f, 0.5f, 0, 1, 2, -1},  // layer 4 hides the rest
        {0.3f, 0.6f, 1.0f, 2, 1, 0, 1},   // layer 1 at full weight ends each joint
    };
    for (const Case& c : cases) {
        const auto play = [](ClipSequencePlayer& layer, int clip, float weight) {
            if (clip < 0) {
                layer.Stop();
            } else {
                PlayOn(layer, clip, weight, nullptr);
            }
        };
        play(anim_.Layer(4), c.clip4, c.weight4);
        play(anim_.Layer(3), c.clip3, c.weight3);
        play(anim_.Layer(1), c.clip1, c.weight1);
        play(anim_.Layer(kRotationLayer), c.rotationClip, 1.0f);
        anim_.Step();
        Transform3d scratch[kJoints];
        for (int k = 0; k < kJoints; ++k) scratch[k] = anim_.Joints()[k];
        anim_.features.Begin(nullptr);
        for (int j = 0; j < kJoints; ++j) {
            Transform3d have;
            anim_.features.SampleJoint(j, scratch, &have);
            const Transform3d want = ByThePlayers(anim_, j, scratch);
            const double* h = &have.axes.axisX.x;
            const double* w = &want.axes.axisX.x;
            for (int k = 0; k < 12; ++k)
                EXPECT_EQ(h[k], w[k]) << "joint " << j << ", case " << (&c - cases);
        }
        anim_.features.End();
    }
}

// The edge cases of the combination, each on one joint.
TEST_F(AnimTest, EdgeCasesOfTheCombination) {
    const int j = 3;
    ASSERT_FALSE(LeftOut(0, j) || LeftOut(1, j) || LeftOut(2, j));
    Transform3d scratch[kJoints];
    const auto local = [&] {
        anim_.Step();
        Transform3d t = anim_.Joints()[j];
        Transform3d parentInverse;
        parentInverse.SetInverse(anim_.Joints()[anim_.Parent(j)]);
        parentInverse.ApplyTo(t);
        for (int k = 0; k < kJoints; ++k) scratch[k] = anim_.Joints()[k];
        return t;
    };
    const auto sample = [&](JointSampler& s) {
        Transform3d out;
        s.SampleJoint(j, scratch, &out);
        return out;
    };
    // Layer 4 at full weight hides everything below it.
    PlayOn(anim_.Layer(4), 0, 1.0f, nullptr);
    PlayOn(anim_.Layer(3), 1, 1.0f, nullptr);
    Transform3d t = local();
    EXPECT_LT(Difference(t, sample(anim_.Layer(4))), 1e-5);
    EXPECT_TRUE(anim_.FromLayers(j));
    // Two half layers: e = 0.75 and blend(lower, upper, 2/3), the rest from
    // the base sampler.
    PlayOn(anim_.Layer(4), 0, 0.5f, nullptr);
    PlayOn(anim_.Layer(3), 1, 0.5f, nullptr);
    t = local();
    Transform3d two;
    BlendTransforms(2.0f / 3.0f, sample(anim_.Layer(3)), sample(anim_.Layer(4)), two);
    Transform3d want;
    BlendTransforms(0.75f, sample(anim_.baseSampler), two, want);
    EXPECT_LT(Difference(t, want), 1e-5);
    // Weight 0 (faded out), NaN or below 0 contribute nothing.
    for (const float w : {0.0f, std::nanf(""), -0.5f}) {
        PlayOn(anim_.Layer(4), 0, w, nullptr);
        PlayOn(anim_.Layer(3), 1, 1.0f, nullptr);
        t = local();
        EXPECT_LT(Difference(t, sample(anim_.Layer(3))), 1e-5) << w;
        EXPECT_EQ(anim_.weights[4].active, 0) << w;
    }
    // Layer 2 with the ease at 0 contributes nothing; at 1 it does.
    anim_.Layer(4).Stop();
    anim_.Layer(3).Stop();
    PlayOn(anim_.Layer(2), 2, 1.0f, nullptr);
    t = local();
    EXPECT_LT(Difference(t, sample(anim_.baseSampler)), 1e-5);
    anim_.layer2Ease.time = 1.0;
    t = local();
    EXPECT_LT(Difference(t, sample(anim_.Layer(2))), 1e-5);
}

}  // namespace
