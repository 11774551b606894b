// Link sources and inserted links: link frames on random transforms against
// numpy, the copy rules of linked models, purging, placing by a link, and
// sources that outlive their model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "model/data/model_fixture.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "model/link/object_link.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "support/model_scene_fake.h"
#include "support/python_reference.h"

using namespace model;
using test_support::FakeAction;

namespace {

// A rotation about a random axis, a random uniform scale when asked, and a
// random translation.
Transform3d RandomFrame(std::mt19937& random, bool scaled) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Vector3d axis;
    do {
        axis.Set(u(random), u(random), u(random));
    } while (axis.LengthSquared() < 0.01);
    axis.Scale(1.0 / std::sqrt(axis.LengthSquared()));
    Transform3d t;
    t.axes.SetAxisAngleVector(3.0 * u(random), axis);
    if (scaled) {
        const double s = 1.5 + u(random);
        t.axes.axisX.Scale(s);
        t.axes.axisY.Scale(s);
        t.axes.axisZ.Scale(s);
    }
    t.translation.Set(5.0 * u(random), 5.0 * u(random), 5.0 * u(random));
    return t;
}

Transform3d Translation(double x, double y, double z) {
    Transform3d t;
    t.SetScaledIdentity(1.0);
    t.translation.Set(x, y, z);
    return t;
}

void AppendFrame(std::string& out, const Transform3d& t) {
    const Vector3d* v[4] = {&t.axes.axisX, &t.axes.axisY, &t.axes.axisZ, &t.translation};
    char text[128];
    for (const Vector3d* p : v) {
        snprintf(text, sizeof(text), " %a %a %a", p->x, p->y, p->z);
        out += text;
    }
}

double FrameDistance(const Transform3d& a, const std::vector<double>& b) {
    const Vector3d* v[4] = {&a.axes.axisX, &a.axes.axisY, &a.axes.axisZ, &a.translation};
    double worst = 0.0;
    for (int i = 0; i < 4; ++i) {
        worst = std::fmax(worst, std::fabs(v[i]->x - b[size_t(3 * i)]));
        worst = std::fmax(worst, std::fabs(v[i]->y - b[size_t(3 * i + 1)]));
        worst = std::fmax(worst, std::fabs(v[i]->z - b[size_t(3 * i + 2)]));
    }
    return worst;
}

double FrameDistance(const Transform3d& a, const Transform3d& b) {
    std::string text;
    AppendFrame(text, b);
    std::istringstream in(text);
    std::vector<double> values;
    for (std::string word; in >> word;) values.push_back(strtod(word.c_str(), nullptr));
    return FrameDistance(a, values);
}

// A plain link, counted once for the test.
ObjectLink* HeldLink(const Transform3d& local) {
    auto* link = new ObjectLink;
    link->AddReference();
    link->local = local;
    return link;
}

}  // namespace

class ModelLinksTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        tools::ModelDesc arm = ArmModel();
        // One part whose mesh has a capsule: its links answer base heights.
        arm.parts = {{"arm", 0}};
        arm.meshes = {{{}, {{1, {0, 0, 0}, {0, 1, 0}, 0.2f, 0, {}, -1}}, 0}};
        tools::ModelDesc cart = ArmModel();
        cart.slotModelNames = {"arm"};
        cart.slots = {{"hook", 0, tools::kIdentity, 2}};
        Install({{"arm", arm}, {"cart", cart}, {"bare", tools::ModelDesc{}}});
    }
    void TearDown() override {
        scene_.DestroyModels();
        ModelFixture::TearDown();
    }
    ModelInstance* Make(const std::string& name, bool place = true) {
        ModelInstance* m = ModelInstance::Create(&scene_, ElementIndex(name));
        if (m != nullptr && place) m->handler->SetTransform(Translation(0, 0, 0), false);
        return m;
    }

    test_support::FakeModelScene scene_;
};

// World = parent after local for plain links; after UpdateLinkSources every
// source's parent is J inverse(L) and its world frame the joint's J, even for
// two sources of one joint and for scaled roots.
TEST_F(ModelLinksTest, LinkFramesMatchNumpy) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    std::mt19937 random(69);
    std::string input;
    std::vector<Transform3d> worlds, parents;
    for (int i = 0; i < 6; ++i) {
        ObjectLink* link = HeldLink(RandomFrame(random, i % 2 == 1));
        link->parent = RandomFrame(random, i % 3 == 2);
        input += "plain";
        AppendFrame(input, link->local);
        AppendFrame(input, link->parent);
        input += ";";
        worlds.push_back(link->WorldFrame());
        parents.push_back(link->parent);
        link->ReleaseReference();
    }

    ModelInstance* arm = Make("arm");
    ASSERT_NE(arm, nullptr);
    arm->handler->SetTransform(RandomFrame(random, false), false);
    std::vector<ModelBase::LinkSource*> sources = {
        arm->LinkSourceByName(TextRef("elbow")), arm->LinkSourceByName(TextRef("elbow")),
        arm->LinkSourceByName(TextRef("hand")), arm->LinkSourceByName(TextRef("root"))};
    ASSERT_NE(sources[0], sources[1]);
    EXPECT_EQ(sources[3]->joint, 0);
    for (ModelBase::LinkSource* s : sources) ASSERT_NE(s, nullptr);
    for (int step = 0; step < 3; ++step) {
        arm->evaluator->SetRootTransform(RandomFrame(random, step == 1));
        arm->evaluator->Step();
        arm->UpdateLinkSources();
        for (ModelBase::LinkSource* s : sources) {
            input += "source";
            AppendFrame(input, s->local);
            AppendFrame(input, *arm->JointTransform(s->joint));
            input += ";";
            worlds.push_back(s->WorldFrame());
            parents.push_back(s->parent);
        }
    }

    const char* script = R"(
import sys
import numpy as np
def frame(words):
    v = [float.fromhex(w) for w in words]
    m = np.eye(4)
    for k in range(4):
        m[0:3, k] = v[3 * k:3 * k + 3]
    return m
def text(m):
    return ' '.join(repr(float(m[r, k])) for k in range(4) for r in range(3))
for case in sys.argv[1].split(';')[:-1]:
    words = case.split()
    local, other = frame(words[1:13]), frame(words[13:25])
    if words[0] == 'plain':
        print(text(other @ local), text(other))
    else:
        print(text(other), text(other @ np.linalg.inv(local)))
)";
    bool ok = false;
    const std::string out = RunPython(script, {input}, &ok);
    ASSERT_TRUE(ok);
    std::istringstream lines(out);
    for (size_t i = 0; i < worlds.size(); ++i) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << i;
        std::istringstream in(line);
        std::vector<double> world(12), parent(12);
        for (double& v : world) in >> v;
        for (double& v : parent) in >> v;
        // Rotations pass x and y through floats.
        EXPECT_LT(FrameDistance(worlds[i], world), 2e-5) << "case " << i;
        EXPECT_LT(FrameDistance(parents[i], parent), 2e-5) << "case " << i;
    }
}

// Which joints a model copies from a linked model: all of them unless the
// other model runs an action, which then passes only the joints it drives
// (or all while a clip plays); nothing while physics drives the copier.
TEST_F(ModelLinksTest, LinkedModelCopyRules) {
    struct Case {
        const char* label;
        bool withAction, ended, playsClip, physics;
        std::vector<int32_t> driven;
        bool copied[2];
    };
    const Case cases[] = {
        {"no action", false, false, false, false, {}, {true, true}},
        {"ended action", true, true, false, false, {}, {true, true}},
        {"running action driving joint 2", true, false, false, false, {2}, {false, true}},
        {"running action driving joint 1", true, false, false, false, {1}, {true, false}},
        {"running action driving none", true, false, false, false, {}, {false, false}},
        {"running action and a clip", true, false, true, false, {}, {true, true}},
        {"physics drives the copier", false, false, false, true, {}, {false, false}},
    };
    std::mt19937 random(6105);
    for (const Case& c : cases) {
        ModelInstance* from = Make("arm");
        ModelInstance* copier = Make("arm");
        ASSERT_NE(from, nullptr);
        ASSERT_NE(copier, nullptr);
        const Transform3d posed[2] = {RandomFrame(random, false), RandomFrame(random, false)};
        from->evaluator->SetJointTransform(1, posed[0]);
        from->evaluator->SetJointTransform(2, posed[1]);
        if (c.withAction) {
            // The scene's log outlives the models, which release their
            // actions at teardown.
            auto* action = new FakeAction(&scene_.actionCalls);
            action->ended = c.ended;
            action->drivenJoints = c.driven;
            from->action = action;
        }
        if (c.playsClip) from->flags |= kModelPlaysClip;
        if (c.physics) copier->flags |= kModelPhysicsActive;
        ASSERT_GE(copier->linkedModels.Add({1, 2, from, 0}), 0);
        from->AddReference();
        copier->FollowLinks();
        for (int i = 0; i < 2; ++i) {
            const bool same = FrameDistance(copier->evaluator->Joints()[i], posed[i]) == 0.0;
            EXPECT_EQ(same, c.copied[i]) << c.label << ", joint " << i;
        }
        if (c.copied[0]) {
            EXPECT_EQ(FrameDistance(*copier->RootTransform(), posed[0]), 0.0);
        }
    }
}

TEST_F(ModelLinksTest, SourcesAreNewEachCallAndPurgedOnceOnlyTheModelHoldsThem) {
    ModelInstance* arm = Make("arm");
    EXPECT_EQ(arm->LinkSourceByName(TextRef("nose")), nullptr);
    EXPECT_EQ(arm->NewLinkSource(3), nullptr);
    ModelBase::LinkSource* kept = arm->LinkSourceByName(TextRef("hand"));
    ModelBase::LinkSource* dropped = arm->LinkSourceByName(TextRef("hand"));
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(kept, dropped);
    EXPECT_EQ(kept->references, 1);
    EXPECT_EQ(kept->broken, 0);
    EXPECT_EQ(kept->visible, 1);
    EXPECT_EQ(kept->active, 0);
    EXPECT_EQ(FrameDistance(kept->local, *arm->JointTransform(2)), 0.0);
    kept->AddReference();  // a script holds it
    arm->PurgeDetached();
    ASSERT_EQ(arm->linkSources.count, 1);
    EXPECT_EQ(arm->linkSources[0], kept);

    // Breaking by name breaks and drops every source of the joint.
    arm->BreakLinkSource(TextRef("nose"));
    EXPECT_EQ(arm->linkSources.count, 1);
    arm->BreakLinkSource(TextRef("hand"));
    EXPECT_EQ(arm->linkSources.count, 0);
    EXPECT_EQ(kept->broken, 1);
    EXPECT_EQ(kept->references, 1);
    kept->ReleaseReference();
}

TEST_F(ModelLinksTest, InsertingIntoJoint0OfAnUnplacedModelPlacesIt) {
    ModelInstance* arm = Make("arm", false);
    ASSERT_NE(arm->flags & kModelNotPlaced, 0u);
    ObjectLink* first = HeldLink(Translation(1, 2, 3));
    ObjectLink* second = HeldLink(Translation(4, 5, 6));
    EXPECT_FALSE(arm->InsertLink(7, first, false));
    EXPECT_FALSE(arm->InsertLinkAt(TextRef("nose"), first, false));
    ASSERT_TRUE(arm->InsertLink(0, first, false));
    EXPECT_EQ(arm->flags & kModelNotPlaced, 0u);
    EXPECT_EQ(FrameDistance(*arm->RootTransform(), first->local), 0.0);
    EXPECT_EQ(first->references, 2);

    // Placed now: a second link on the joint replaces the first and starts
    // from the joint's pose; it moves the joint as its parent frame moves.
    ASSERT_TRUE(arm->InsertLinkAt(TextRef("root"), second, false));
    EXPECT_EQ(first->references, 1);
    ASSERT_EQ(arm->insertedLinks.count, 1);
    EXPECT_EQ(FrameDistance(arm->insertedLinks[0].transform, first->local), 0.0);
    second->parent = Translation(0, 10, 0);
    arm->FollowLinks();
    EXPECT_EQ(FrameDistance(*arm->RootTransform(), Translation(1, 12, 3)), 0.0);

    // A broken link leaves at the next purge.
    second->broken = 1;
    arm->PurgeDetached();
    EXPECT_EQ(arm->insertedLinks.count, 0);
    EXPECT_EQ(second->references, 1);
    first->ReleaseReference();
    second->ReleaseReference();

    // A model without joints is placed through its root.
    ModelInstance* bare = Make("bare", false);
    ObjectLink* third = HeldLink(Translation(-1, 0, 2));
    ASSERT_TRUE(bare->InsertLink(0, third, false));
    EXPECT_EQ(bare->flags & kModelNotPlaced, 0u);
    EXPECT_EQ(FrameDistance(*bare->RootTransform(), third->local), 0.0);
    bare->BreakLinkTarget(TextRef("root"));
    EXPECT_EQ(bare->insertedLinks.count, 0);
    third->ReleaseReference();
}

// A source a script and another model still hold outlives its model: the
// removal breaks it and clears its owner, and its operations then give the
// base answers instead of reading the freed model.
TEST_F(ModelLinksTest, SourcesOutlivingTheirModelGiveBaseAnswers) {
    ModelInstance* arm = Make("arm");
    ModelInstance* rider = Make("bare");
    arm->timeWeight = 0.75f;
    arm->flags |= kModelDead;
    ModelBase::LinkSource* source = arm->LinkSourceByName(TextRef("elbow"));
    source->AddReference();  // a script's
    ASSERT_TRUE(rider->InsertLink(0, source, false));
    float height = 0.0f;
    EXPECT_TRUE(source->QueryBaseHeight(height));
    EXPECT_EQ(height, arm->handler->GetBaseHeight());
    EXPECT_EQ(source->TimeWeight(), 0.75f);
    EXPECT_TRUE(source->IsOwner(arm));
    EXPECT_TRUE(rider->TestFlags(kModelDead));
    EXPECT_TRUE(rider->IsSelfOrLinked(arm));
    EXPECT_EQ(source->references, 3);

    ModelInstance::Destroy(arm);
    EXPECT_EQ(source->broken, 1);
    EXPECT_EQ(source->owner, nullptr);
    EXPECT_EQ(source->references, 2);
    EXPECT_FALSE(source->QueryBaseHeight(height));
    EXPECT_EQ(source->TimeWeight(), 0.0f);
    EXPECT_FALSE(source->IsOwner(arm));
    EXPECT_FALSE(source->TestFlags(kModelDead));
    const Transform3d before = source->local;
    source->Reset();
    EXPECT_EQ(FrameDistance(source->local, before), 0.0);
    EXPECT_FALSE(rider->TestFlags(kModelDead));
    rider->PurgeDetached();
    EXPECT_EQ(rider->insertedLinks.count, 0);
    EXPECT_EQ(source->references, 1);
    source->ReleaseReference();
}

TEST_F(ModelLinksTest, FlagsAndIdentityReachThroughWhatAModelFollows) {
    ModelInstance* a = Make("arm");
    ModelInstance* b = Make("arm");
    ModelInstance* c = Make("arm");
    // b follows a source of a; c copies joints of b; a follows c.
    ASSERT_TRUE(b->InsertLink(1, a->NewLinkSource(2), false));
    ASSERT_GE(c->linkedModels.Add({0, 1, b, 0}), 0);
    b->AddReference();
    ASSERT_TRUE(a->InsertLink(2, c->NewLinkSource(0), false));
    struct Case {
        ModelInstance* flagged;
        uint32_t mask;
        bool a, b, c;
    };
    const Case cases[] = {{a, kModelDead, true, true, true},
                          {b, kModelDead, true, true, true},
                          {c, kModelDead, true, true, true},
                          {c, kModelFrozen, false, false, false}};
    for (const Case& k : cases) {
        for (ModelInstance* m : {a, b, c}) m->flags &= ~kModelDead;
        k.flagged->flags |= kModelDead;
        EXPECT_EQ(a->TestFlags(k.mask), k.a);
        EXPECT_EQ(b->TestFlags(k.mask), k.b);
        EXPECT_EQ(c->TestFlags(k.mask), k.c);
    }
    EXPECT_TRUE(b->IsSelfOrLinked(b));
    EXPECT_TRUE(b->IsSelfOrLinked(a));
    EXPECT_FALSE(b->IsSelfOrLinked(c));
    EXPECT_TRUE(c->IsSelfOrLinked(b));
    EXPECT_FALSE(c->IsSelfOrLinked(a));
}

// A slot with a joint hangs its model on a source of that joint: the model
// then follows the joint's motion.
TEST_F(ModelLinksTest, SlotModelsFollowTheirJointThroughASource) {
    ModelInstance* cart = Make("cart");
    ASSERT_EQ(cart->slots.count, 1);
    ModelInstance* held = cart->slots[0];
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(held->insertedLinks.count, 1);
    EXPECT_EQ(held->insertedLinks[0].joint, 0);
    EXPECT_TRUE(held->insertedLinks[0].link->IsOwner(cart));
    ASSERT_EQ(cart->linkSources.count, 1);
    EXPECT_EQ(cart->linkSources[0]->references, 2);
    const Transform3d start = *held->RootTransform();

    cart->handler->SetTransform(Translation(0, 0, 4), false);
    EXPECT_NE(held->flags & kModelMoved, 0u);
    held->FollowLinks();
    Transform3d want = start;
    want.translation.z += 4.0;
    EXPECT_LT(FrameDistance(*held->RootTransform(), want), 1e-6);
    // Removing the cart removes its slot model, which lets go of the source.
    cart->Remove();
    EXPECT_EQ(held->insertedLinks.count, 0);
}
