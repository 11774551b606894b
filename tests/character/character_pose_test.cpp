// A character's pose on a real skeleton: the item pose SetupItems starts,
// what EvaluatePose does under each model flag, what SyncAttachments
// re-evaluates and moves, and the weapon search of FindWeapon.

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../model/animation/clip_fixture.h"
#include "character/character.h"
#include "character/character_package.h"
#include "character/rules_link.h"
#include "character/sound_link.h"
#include "model/instance/model_instance.h"
#include "support/model_scene_fake.h"

using namespace character;

namespace {

constexpr int kJoints = 4;
// Clip k maps joint j to track k * kJoints + j; "carry" leaves joint 3 out.
const char* const kClipNames[] = {"stand", "carry", "wave"};
constexpr int kClips = 3;

TrackFunction Track(int k) {
    return [k](double t) {
        const double a = 0.3 * (k + 1);
        return TrackPose{{float(0.1 * k + t), float(0.05 * k), 1.0f},
                         AxisAngle(0, 0, 1, a * std::sin(3.0 * t + k))};
    };
}

std::vector<TrackFunction> Tracks() {
    std::vector<TrackFunction> tracks;
    for (int i = 0; i < kClips * kJoints; ++i) tracks.push_back(Track(i));
    return tracks;
}

tools::ModelDesc Body() {
    tools::ModelDesc m;
    for (int j = 0; j < kJoints; ++j)
        m.joints.push_back({"j" + std::to_string(j), j - 1, RestAt(0.0f, 0.0f, 1.0f), 0});
    m.subElements = {"shared\\moves"};
    for (int c = 0; c < kClips; ++c) {
        std::vector<int32_t> map;
        for (int j = 0; j < kJoints; ++j) map.push_back(c == 1 && j == 3 ? -1 : c * kJoints + j);
        m.clips.push_back({kClipNames[c], 0, 0, 0, 1.0f, true, 0, map});
    }
    m.parts = {{"body", -1, -1, 0}};
    return m;
}

class FakeSound : public SoundSource {
public:
    void SetParams(const float (&w)[6]) override { words.assign(w, w + 6); }
    bool IsPlaying() const override { return true; }
    void StopAndRelease() override {}
    void AddReference() override {}
    void ReleaseReference() override {}

    std::vector<float> words;
};

class PoseTest : public ::testing::Test {
protected:
    PoseTest() : curves_(Tracks(), 31, 1.0), rig_(Body(), curves_) {
        EXPECT_TRUE(curves_.Valid());
        element_.block = rig_.Model();
        package_.model = &element_;
        body_ = new ModelInstance;
        body_->scene = &scene_;
        c_ = new Character(&package_, body_);
        c_->AddToScene();
        c_->anim.baseSampler.SetClip(0);
        c_->anim.baseSampler.Seek(0.1);
    }
    ~PoseTest() override {
        TearDownCharacters(scene_);
        delete body_;
    }

    // A copy of the joints as they stand.
    std::vector<Transform3d> Pose() const {
        const Transform3d* joints = c_->anim.Joints();
        return {joints, joints + kJoints};
    }
    static double Change(const std::vector<Transform3d>& a, const std::vector<Transform3d>& b) {
        double d = 0.0;
        for (size_t j = 0; j < a.size(); ++j) d = std::fmax(d, Difference(a[j], b[j]));
        return d;
    }
    // Moves the base sampler so that an evaluation changes every joint.
    void MoveBase(double phase) { c_->anim.baseSampler.Seek(phase); }

    PackedCurves curves_;
    ClipRig rig_;
    LoadedElement element_;
    CharacterPackage package_;
    test_support::FakeModelScene scene_;
    ModelInstance* body_ = nullptr;
    Character* c_ = nullptr;
};

TEST_F(PoseTest, SetupItemsStartsTheItemPoseOfTheNamedClip) {
    ASSERT_EQ(c_->model->parts.count, 1);
    struct Row {
        const char* name;
        int clip;  // the first override's clip after the call; -2: no override
    } rows[] = {
        {"missing", -2},  // nothing made for a name without a clip
        {"carry", 1},    {"wave", 2}, {"", 2}, {"Wave ", 2}, {"carry", 1},
    };
    for (const Row& row : rows) {
        if (c_->anim.overrides.count > 0) c_->anim.overrides[0].sampler->Seek(0.4);
        c_->SetupItems(TextRef(row.name));
        if (row.clip == -2) {
            EXPECT_EQ(c_->anim.overrides.count, 0) << row.name;
            continue;
        }
        ASSERT_EQ(c_->anim.overrides.count, 1) << row.name;
        const ClipJointSampler& item = *c_->anim.overrides[0].sampler;
        EXPECT_EQ(item.Clip(), row.clip) << row.name;
        // A new clip starts at its beginning; a name that finds none
        // leaves the item where it was.
        EXPECT_EQ(item.Time(), row.clip == 2 && std::string(row.name) != "wave" ? 0.4 : 0.0)
            << row.name;
    }
    // The item pose covers the joints its clip has; the rest is the base.
    c_->anim.overrides[0].sampler->Seek(0.0);
    c_->anim.Step();
    for (int j = 0; j < kJoints; ++j) EXPECT_EQ(c_->anim.FromLayers(j), j != 3) << j;
    Transform3d scratch[kJoints];
    for (int j = 0; j < kJoints; ++j) scratch[j] = c_->anim.Joints()[j];
    Transform3d item, parentInverse, local = c_->anim.Joints()[1];
    c_->anim.overrides[0].sampler->SampleJoint(1, scratch, &item);
    parentInverse.SetInverse(c_->anim.Joints()[0]);
    parentInverse.ApplyTo(local);
    EXPECT_LT(Difference(local, item), 1e-5);
}

TEST_F(PoseTest, EvaluatePoseUnderEachModelFlag) {
    Transform3d root;
    root.SetScaledIdentity(1.0);
    c_->anim.SetRootTransform(root);
    c_->anim.ClearOverrides();  // joint 0 follows the root again
    c_->animState.rootStep = {0.5f, 0.0f, -0.25f};
    struct Row {
        const char* name;
        uint32_t flags;
        bool posed;
    } rows[] = {
        {"in play", 0, true},
        {"culled", kModelCulledCharacter, false},
        {"physics", kModelPhysicsActive, false},
        {"ragdoll", kModelRagdoll, false},
        {"in play again", 0, true},
    };
    double phase = 0.2;
    for (const Row& row : rows) {
        std::vector<std::string> calls;
        body_->action = new test_support::FakeAction(&calls);
        body_->flags =
            (body_->flags & ~(kModelCulledCharacter | kModelPhysicsActive | kModelRagdoll)) |
            row.flags | kModelPendingPlacement;
        const std::vector<Transform3d> before = Pose();
        MoveBase(phase += 0.15);
        c_->EvaluatePose();
        const std::vector<Transform3d> after = Pose();
        EXPECT_EQ(Change(before, after) > 1e-4, row.posed) << row.name;
        if (row.posed) {
            // The root moved by the step, then the pose is the evaluation of
            // that root: evaluating again changes nothing.
            const Vector3d moved = c_->anim.Joints()[0].translation;
            c_->anim.Translate({-0.5, 0.0, 0.25});
            c_->anim.Step();
            EXPECT_NEAR(moved.x - c_->anim.Joints()[0].translation.x, 0.5, 1e-9) << row.name;
            EXPECT_NEAR(moved.z - c_->anim.Joints()[0].translation.z, -0.25, 1e-9) << row.name;
            c_->anim.Translate({0.5, 0.0, -0.25});
            c_->anim.Step();
            EXPECT_LT(Change(after, Pose()), 1e-9) << row.name;
        }
        // The model's own action runs either way; the placement flag goes.
        EXPECT_EQ(calls, (std::vector<std::string>{"advance", "apply"})) << row.name;
        EXPECT_EQ(body_->flags & kModelPendingPlacement, 0u) << row.name;
        body_->action->Release();
        body_->action = nullptr;
    }
}

TEST_F(PoseTest, SyncAttachmentsReevaluatesOnlyWhatIsSkinned) {
    FakeSound follows, loose;
    ASSERT_GE(c_->soundBones.Grow(2), 0);
    for (SoundBone& bone : c_->soundBones) new (&bone) SoundBone();
    c_->soundBones[0].joint = 2;
    c_->soundBones[0].sources.Add(&follows);
    c_->soundBones[1].sources.Add(&loose);  // joint -1: never moved

    ModelInstance* held = new ModelInstance;
    held->scene = &scene_;
    held->InitFromResource(&element_);
    ASSERT_EQ(held->parts.count, 1);

    struct Row {
        const char* name;
        uint32_t flags;
        bool ownPart, slotPart;
        bool evaluated, moved, idle;
    } rows[] = {
        {"skinned", 0, true, false, true, true, false},
        {"culled", kModelCulledCharacter, true, false, false, false, true},
        {"nothing skinned", 0, false, false, false, true, true},
        {"a slot model skinned", 0, false, true, true, true, false},
        {"physics", kModelPhysicsActive, true, false, false, true, false},
        {"ragdoll", kModelRagdoll, true, false, false, true, false},
        {"physics, forced", kModelPhysicsActive | kModelForcedRefresh, true, false, true, true,
         false},
    };
    double phase = 0.1;
    for (const Row& row : rows) {
        follows.words.clear();
        loose.words.clear();
        const int32_t partCount = c_->model->parts.count;
        if (!row.ownPart) c_->model->parts.count = 0;
        if (row.slotPart) c_->model->slots.Add(held);
        // The idle flag starts set where a row expects it cleared, and
        // clear where it expects it set, except for the culled row, which
        // leaves it as it is.
        const uint32_t startIdle =
            row.idle == (row.flags != kModelCulledCharacter) ? 0u : kModelIdle;
        c_->model->flags =
            (c_->model->flags & ~(kModelCulledCharacter | kModelIdle | kModelForcedRefresh |
                                  kModelPhysicsActive | kModelRagdoll)) |
            row.flags | startIdle;
        const std::vector<Transform3d> before = Pose();
        // The sounds move first, to the joint as it stands.
        const Transform3d joint = *c_->model->JointTransform(2);
        MoveBase(phase += 0.2);
        c_->SyncAttachments();
        EXPECT_EQ(Change(before, Pose()) > 1e-4, row.evaluated) << row.name;
        EXPECT_EQ((c_->model->flags & kModelIdle) != 0, row.idle) << row.name;
        if (row.flags != kModelCulledCharacter && (row.ownPart || row.slotPart)) {
            EXPECT_EQ(c_->model->flags & kModelForcedRefresh, 0u) << row.name;
        }
        EXPECT_TRUE(loose.words.empty()) << row.name;
        ASSERT_EQ(follows.words.size(), row.moved ? 6u : 0u) << row.name;
        if (row.moved) {
            const Transform3d& t = joint;
            const double want[6] = {t.translation.x, t.translation.y, t.translation.z,
                                    t.axes.axisZ.x,  t.axes.axisZ.y,  t.axes.axisZ.z};
            for (int i = 0; i < 6; ++i)
                EXPECT_FLOAT_EQ(follows.words[size_t(i)], float(want[i])) << row.name << " " << i;
        }
        c_->model->parts.count = partCount;
        if (row.slotPart) c_->model->slots.count = 0;
    }
    c_->model->slots.clear();
    c_->soundBones.clear();
    ModelInstance::Destroy(held);
}

// The game rules' weapons by name, the flags each search was given.
class WeaponRules : public RulesLink {
public:
    const WeaponDefinition* LoadWeapon(TextRef) override { return nullptr; }
    TextRef WeaponName(const WeaponDefinition* weapon) override {
        for (size_t i = 0; i < names.size(); ++i)
            if (weapon == Weapon(i)) return TextRef(names[i]);
        return TextRef();
    }
    const WeaponDefinition* FindWeapon(TextRef name, uint32_t flags) override {
        searches.push_back(flags);
        for (size_t i = 0; i < names.size(); ++i)
            if (std::string(name.data, size_t(name.length)) == names[i] && i >= 3) return Weapon(i);
        return nullptr;
    }
    const WeaponDefinition* Weapon(size_t i) const {
        return reinterpret_cast<const WeaponDefinition*>(&storage[i]);
    }

    // 0..2 the package's (two named alike), 3..4 the game's own list.
    std::vector<const char*> names = {"pistol", "hook", "hook", "pistol", "rifle"};
    std::vector<uint32_t> searches;
    int storage[5] = {};
};

TEST(CharacterWeapons, FindWeaponSearchesThePackageFirst) {
    WeaponRules rules;
    RulesLink* previous = SetRulesLink(&rules);
    CharacterPackage package;
    for (size_t i = 0; i < 3; ++i) package.weapons.Add(rules.Weapon(i));
    package.weapons.Add(nullptr);  // a weapon that did not load
    Character c(&package, nullptr);
    struct Row {
        const char* name;
        uint32_t flags;
        int weapon;  // index into the rules' storage, -1 none
        bool askedGame;
    } rows[] = {
        {"pistol", 1, 0, false},  // the package's, not the game's of that name
        {"hook", 2, 1, false},    // the first of two
        {"rifle", 4, 4, true},   {"sword", 8, -1, true}, {"Hook", 16, -1, true}, {"", 32, -1, true},
    };
    for (const Row& row : rows) {
        rules.searches.clear();
        const WeaponDefinition* found = c.FindWeapon(TextRef(row.name), row.flags);
        EXPECT_EQ(found, row.weapon >= 0 ? rules.Weapon(size_t(row.weapon)) : nullptr) << row.name;
        EXPECT_EQ(rules.searches,
                  row.askedGame ? std::vector<uint32_t>{row.flags} : std::vector<uint32_t>{})
            << row.name;
    }
    SetRulesLink(previous);
}

}  // namespace
