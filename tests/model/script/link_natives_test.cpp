// The second table: links made from points, links, joints, rest poses and
// scenes; a model's joint links and placement; and the frames of a link,
// whose rotations are checked against scipy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "model/data/skeleton_view.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "model_script_fixture.h"
#include "runtime/base/mt_random.h"
#include "support/python_reference.h"

using namespace model;
using test_support::ModelScriptFixture;
using test_support::ScriptCase;

namespace {

// The bound is strict and holds for each component on its own. A NaN component fails, since a
// comparison with NaN is false, so a broken transform can't pass as close. The default of 1e-5
// leaves room for values that went through single precision.
bool Near(const Vector3d& v, double x, double y, double z, double tolerance = 1e-5) {
    return std::fabs(v.x - x) < tolerance && std::fabs(v.y - y) < tolerance &&
           std::fabs(v.z - z) < tolerance;
}

// Goes through the three axes and the translation, twelve numbers in all; one NaN or infinity
// among them is enough to fail.
bool Finite(const Transform3d& t) {
    const Vector3d* v[4] = {&t.axes.axisX, &t.axes.axisY, &t.axes.axisZ, &t.translation};
    for (const Vector3d* p : v)
        if (!std::isfinite(p->x) || !std::isfinite(p->y) || !std::isfinite(p->z)) return false;
    return true;
}

}  // namespace

// Adds nothing to the script fixture; it gives these tests a suite name of their own.
class LinkNativesTest : public ModelScriptFixture {};

// The models made here must be in place before the table runs, because the scripts find them
// through Scene() or by id and the checks compare against the captured pointers.
TEST_F(LinkNativesTest, MakingLinks) {
    ModelInstance* placed = MakeModel("crate");
    ASSERT_NE(placed, nullptr);
    // The lamp goes in ahead of the crate on purpose: a scene search that gave up at the first
    // placed model would not find the crate's "elbow" or its "shut" action.
    scene_.placed.Add(MakeModel("lamp"));
    scene_.placed.Add(placed);
    // The follower copies joints 1 and 2 of the leader from its own joint 0.
    ModelInstance* leader = MakeModel("crate");
    ModelInstance* follower = MakeModel("lamp");
    ASSERT_NE(leader, nullptr);
    ASSERT_NE(follower, nullptr);
    // The scripts below reach the follower with GetModel("follower"), so the id has to be set
    // before they run.
    leader->id = String::FromCString("leader");
    follower->id = String::FromCString("follower");
    ASSERT_GE(follower->linkedModels.Add({1, 2, leader, 0}), 0);
    // The entry just added holds a pointer to the leader, and the count is raised by hand to go
    // with it.
    leader->AddReference();
    // Each row gives a title, the script, the messages it should report in order, and a check on
    // the globals it leaves behind. An empty message list means that even the misses in that
    // script are silent.
    const std::vector<ScriptCase> cases = {
        {"a free link at a point",
         "var l = LinkSource((1, 2, 3))\nvar p = l.position\n",
         {},
         [&](ScriptModule* module) {
             ObjectLink* l = GlobalLink(module, "l");
             ASSERT_NE(l, nullptr);
             EXPECT_EQ(l->references, 1);  // the variable's; the call's went
             // The point is stored in the parent frame and the local offset stays zero, so the
             // position the script reads back is the parent's translation, (1, 2, 3).
             EXPECT_TRUE(Near(l->parent.translation, 1, 2, 3));
             EXPECT_TRUE(Near(l->local.translation, 0, 0, 0));
             EXPECT_EQ(GlobalVector(module, "p"), (std::vector<float>{1, 2, 3}));
         }},
        {"joint links; \"root\" is joint 0 of a skeleton without one",
         "var m = Model(\"crate\")\nm.Position = (0, 0, 0)\nvar a = LinkSource(m, \"elbow\")\n"
         "var r = LinkSource(m, \"root\")\nvar x = 1\nx = LinkSource(m, \"knee\")\n"
         "var s = LinkSource(Scene(), \"elbow\")\nLinkSource(Scene(), \"knee\")\n"
         "var y = 1\ny = LinkPose(m, \"knee\")\n",
         {"missing link source: crate : knee", "missing link source: knee",
          "missing link source: crate : knee"},
         [&](ScriptModule* module) {
             // GlobalLink hands back the general link type; joint and owner belong to link
             // sources, so the cast also proves that these are not free links.
             auto* a = dynamic_cast<ModelBase::LinkSource*>(GlobalLink(module, "a"));
             auto* r = dynamic_cast<ModelBase::LinkSource*>(GlobalLink(module, "r"));
             auto* s = dynamic_cast<ModelBase::LinkSource*>(GlobalLink(module, "s"));
             ASSERT_NE(a, nullptr);
             ASSERT_NE(r, nullptr);
             ASSERT_NE(s, nullptr);
             EXPECT_EQ(a->joint, 1);
             EXPECT_EQ(a->references, 2);  // the model's and the variable's
             EXPECT_EQ(r->joint, 0);
             EXPECT_EQ(s->owner, placed);  // the lamp has no elbow
             // Both variables start at 1, so an empty value shows that the failed call was
             // assigned and did not leave the old value standing. A miss on a model names the
             // model in its message, while a miss on the scene gives the joint name alone.
             EXPECT_EQ(Global(module, "x")->type, kScriptEmpty);
             EXPECT_EQ(Global(module, "y")->type, kScriptEmpty);
         }},
        {"a link source's link: its owner's inserted link, else the linked model's joint",
         "var m = Model(\"crate\")\nm.Position = (0, 0, 0)\nvar free = LinkSource((0, 0, 0))\n"
         "m.InsertLink(\"elbow\", free)\nvar a = LinkSource(LinkSource(m, \"elbow\"))\n"
         "var b = 1\nb = LinkSource(LinkSource(m, \"hand\"))\nvar f = GetModel(\"follower\")\n"
         "var c = LinkSource(LinkSource(f, \"socket\"))\nvar d = 1\nd = LinkSource(free)\n",
         {},
         [&](ScriptModule* module) {
             // The very link that was inserted at the elbow comes back, not a copy of it.
             EXPECT_EQ(GlobalLink(module, "a"), GlobalLink(module, "free"));
             // No link was inserted at the hand, so there is nothing to return, and no message is
             // expected either.
             EXPECT_EQ(Global(module, "b")->type, kScriptEmpty);
             auto* c = dynamic_cast<ModelBase::LinkSource*>(GlobalLink(module, "c"));
             ASSERT_NE(c, nullptr);
             // The follower has no inserted link at the socket, so the lookup goes on to its
             // linked model. The entry added above starts at the leader's joint 1, and that is the
             // joint of the source that comes back.
             EXPECT_EQ(c->owner, leader);
             EXPECT_EQ(c->joint, 1);
             // A free link has no owner to look through, so asking for its link gives the empty
             // value.
             EXPECT_EQ(Global(module, "d")->type, kScriptEmpty);
         }},
        {"the actions of the scene's placed models",
         "var a = PlayAction(Scene(), \"shut\")\nvar b = 1\nb = PlayAction(Scene(), \"fly\")\n",
         {"missing: fly"},
         [&](ScriptModule* module) {
             EXPECT_EQ(Global(module, "a")->type, kScriptActionType);
             // The scene call returns the crate's own action object, though the lamp stands before
             // it in the list. The failed "fly" adds no host call, which is why a single one is
             // recorded.
             EXPECT_EQ(Global(module, "a")->object, placed->action);
             EXPECT_EQ(host_.calls, std::vector<std::string>{"section 1"});
             EXPECT_EQ(Global(module, "b")->type, kScriptEmpty);
         }},
    };
    // The table has to run before the linked entry is changed below, since one of its rows expects
    // the leader's joint 1.
    RunCases(cases);
    // A linked model's joint past its last gives no link.
    follower->linkedModels[0].firstJoint = 2;
    // Both sides of the limit are tried with the same script. First joint 2 is the crate's "hand",
    // its last joint, and still gives a link.
    ScriptModule* module =
        Run("var f = GetModel(\"follower\")\nvar c = 1\nc = LinkSource(LinkSource(f, \"root\"))\n");
    ASSERT_NE(module, nullptr);
    EXPECT_NE(Global(module, "c")->type, kScriptEmpty);
    // One step further, joint 3 is past the end of the leader's skeleton, so the same lookup must
    // now come back empty.
    follower->linkedModels[0].firstJoint = 3;
    module =
        Run("var f = GetModel(\"follower\")\nvar c = 1\nc = LinkSource(LinkSource(f, \"root\"))\n");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(Global(module, "c")->type, kScriptEmpty);
}

// The scripts place the models, and the checks read the result from the root transform, where both
// the translation and the scaled or rotated axes can be seen.
TEST_F(LinkNativesTest, PlacingModels) {
    const std::vector<ScriptCase> cases = {
        {"a link's world frame places the model; inserted links and their misses",
         "var m = Model(\"crate\")\nvar l = LinkSource((4, 5, 6))\nl.rotation = (1.5, 0, 0, 1)\n"
         "m.Location = l\nvar t = LinkSource((0, 1, 0))\nm.InsertLink(\"hand\", t)\n"
         "m.InsertLink(\"foot\", t)\n",
         {"missing link target: crate : foot"},
         [&](ScriptModule* module) {
             ModelInstance* m = GlobalModel(module, "m");
             const Transform3d* root = m->RootTransform();
             EXPECT_TRUE(Near(root->translation, 4, 5, 6));
             // A rotation is written as an angle in radians followed by its axis. Turning by 1.5
             // about z takes the x axis to (cos 1.5, sin 1.5, 0), about (0.071, 0.997, 0).
             EXPECT_TRUE(Near(root->axes.axisX, std::cos(1.5), std::sin(1.5), 0));
             // The same link is offered to "hand" and to "foot". The crate has no foot, so that
             // call reports its miss and adds no entry, leaving the one at joint 2.
             ASSERT_EQ(m->insertedLinks.count, 1);
             EXPECT_EQ(m->insertedLinks[0].link, GlobalLink(module, "t"));
             EXPECT_EQ(m->insertedLinks[0].joint, 2);
         }},
        {"breaking sources and targets",
         "var m = Model(\"crate\")\nm.Position = (0, 0, 0)\nvar s = LinkSource(m, \"elbow\")\n"
         "m.InsertLink(\"hand\", LinkSource((0, 0, 0)))\nm.BreakLinkSource(\"elbow\")\n"
         "m.BreakLinkTarget(\"hand\")\n",
         {},
         [&](ScriptModule* module) {
             ModelInstance* m = GlobalModel(module, "m");
             // Breaking the target takes the entry out of the model's list, although the script
             // handed in a link that it kept no variable for.
             EXPECT_EQ(m->insertedLinks.count, 0);
             for (const ModelBase::LinkSource* source : m->linkSources)
                 EXPECT_NE(source->joint, 1);  // the slot model's source on the hand stays
             // The script's variable still holds the source after the model has dropped it from
             // its list, so the broken flag is how a holder learns that the joint no longer drives
             // the link.
             EXPECT_EQ(GlobalLink(module, "s")->broken, 1);
         }},
        {"position keeps the rotation; scale drops it and keeps the translation",
         "var m = Model(\"crate\")\nvar l = LinkSource((4, 5, 6))\nl.rotation = (1.5, 0, 0, 1)\n"
         "m.Location = l\nm.Position = (1, 2, 3)\nvar n = Model(\"crate\")\nn.Location = l\n"
         "n.Scale = (2, 3, 4)\nvar o = Model(\"crate\")\no.Scale = (2, 2, 2)\n"
         "var p = Model(\"crate\")\np.Position = (1, 1, 1)\np.Transform((0, 2, 0))\n",
         {},
         [&](ScriptModule* module) {
             const Transform3d* m = GlobalModel(module, "m")->RootTransform();
             EXPECT_TRUE(Near(m->translation, 1, 2, 3));
             // The axes are still those set through Location, turned by 1.5 about z; the later
             // Position replaced the translation alone.
             EXPECT_TRUE(Near(m->axes.axisX, std::cos(1.5), std::sin(1.5), 0));
             const Transform3d* n = GlobalModel(module, "n")->RootTransform();
             EXPECT_TRUE(Near(n->translation, 4, 5, 6));
             // The axes are now the plain scale (2, 3, 4) along x, y and z. Had the turn by 1.5
             // survived, axisX would have a large y component.
             EXPECT_TRUE(Near(n->axes.axisX, 2, 0, 0));
             EXPECT_TRUE(Near(n->axes.axisY, 0, 3, 0));
             EXPECT_TRUE(Near(n->axes.axisZ, 0, 0, 4));
             // Not placed before: the translation is the origin.
             const Transform3d* o = GlobalModel(module, "o")->RootTransform();
             EXPECT_TRUE(Near(o->translation, 0, 0, 0));
             EXPECT_TRUE(Near(o->axes.axisY, 0, 2, 0));
             // Transform with a vector moves the model on from where it stands: (1, 1, 1) plus (0,
             // 2, 0) is (1, 3, 1).
             EXPECT_TRUE(Near(GlobalModel(module, "p")->RootTransform()->translation, 1, 3, 1));
         }},
        {"a zero scale leaves no NaN in the joints",
         "var m = Model(\"crate\")\nm.Position = (1, 2, 3)\nm.Scale = (0, 1, 1)\n"
         "var n = Model(\"chain\")\nn.Scale = (0, 0, 0)\n",
         {},
         [&](ScriptModule* module) {
             // A zero axis has no length to divide by, so normalising it would give NaN. One model
             // has a single flat axis and the other has all three at zero.
             for (const char* name : {"m", "n"}) {
                 ModelInstance* m = GlobalModel(module, name);
                 // The joints are evaluated first and the part matrices updated after, so that the
                 // single-precision copies checked below come from the zero-scaled pose.
                 m->evaluator->Step();
                 for (int32_t j = 0; j < m->evaluator->JointCount(); ++j)
                     EXPECT_TRUE(Finite(m->evaluator->Joints()[j])) << name << " joint " << j;
                 m->UpdatePartMatrices();
                 for (const Transform34f& t : m->floatJoints)
                     EXPECT_TRUE(std::isfinite(t.translation.x) && std::isfinite(t.axes.axisX.x) &&
                                 std::isfinite(t.axes.axisY.y))
                         << name;
             }
         }},
        {"relative placement keeps the root joint's rest offset",
         "var m = Model(\"chain\")\nm.RelativePosition = (1, 2, 3)\n"
         "var n = Model(\"chain\")\nn.Position = (1, 2, 3)\n",
         {},
         [&](ScriptModule* module) {
             const Transform3d* m = GlobalModel(module, "m")->RootTransform();
             const Transform3d* n = GlobalModel(module, "n")->RootTransform();
             // Both models are given the same vector, so a difference in y or z can only come from
             // the rest offset that the relative form keeps. The sum of the two distances is used
             // so that the test does not depend on which of them carries the offset.
             EXPECT_GT(std::fabs(m->translation.y - n->translation.y) +
                           std::fabs(m->translation.z - n->translation.z),
                       0.1);
         }},
    };
    RunCases(cases);
}

// Links and their frames: flags, positions, rotations copied from links.
TEST_F(LinkNativesTest, LinkFrames) {
    const std::vector<ScriptCase> cases = {
        {"flags",
         "var l = LinkSource((0, 0, 0))\nl.Active = 1\nvar k = LinkSource((0, 0, 0))\nk.Clear()\n",
         {},
         [&](ScriptModule* module) {
             // Setting Active must not mark the link as broken; Clear is what does that, and the
             // cleared link can still be read through its variable.
             EXPECT_EQ(GlobalLink(module, "l")->active, 1);
             EXPECT_EQ(GlobalLink(module, "l")->broken, 0);
             EXPECT_EQ(GlobalLink(module, "k")->broken, 1);
         }},
        {"positions: the world position becomes the vector, or another link's",
         "var m = Model(\"chain\")\nm.Position = (0, 0, 0)\nvar l = LinkSource(m, \"tip\")\n"
         "l.position = (7, 8, 9)\nvar p = l.position\nvar k = LinkSource((0, 0, 0))\n"
         "k.position = l\n",
         {},
         [&](ScriptModule* module) {
             // The link sits on a joint with a pose of its own, so writing the position has to
             // allow for that frame. Reading it back gives the world position, which must equal
             // the vector exactly in single precision.
             EXPECT_EQ(GlobalVector(module, "p"), (std::vector<float>{7, 8, 9}));
             // The position is taken from the other link's world frame and lands in this free
             // link's parent. The wider tolerance allows for the rounding of the joint link's
             // frames.
             EXPECT_TRUE(Near(GlobalLink(module, "k")->parent.translation, 7, 8, 9, 1e-4));
         }},
        {"rotations copied from a link; zero axes and quaternions change nothing",
         "var l = LinkSource((0, 0, 0))\nl.rotation = (0.5, 1, 0, 0)\n"
         "var k = LinkSource((1, 1, 1))\nk.rotation = l\nvar g = LinkSource((0, 0, 0))\n"
         "g.rotation = (0.5, 0, 1, 0)\ng.rotation = (0.5, 0, 0, 0)\ng.rotate((1, 0, 0, 0))\n"
         "g.q_rotation = (0, 0, 0, 0)\n",
         {},
         [&](ScriptModule* module) {
             const Transform3d& k = GlobalLink(module, "k")->parent;
             // The copied turn is 0.5 about x, which takes the y axis to (0, cos 0.5, sin 0.5),
             // about (0, 0.878, 0.479). The link's own translation is left alone.
             EXPECT_TRUE(Near(k.axes.axisY, 0, std::cos(0.5), std::sin(0.5)));
             EXPECT_TRUE(Near(k.translation, 1, 1, 1));
             const Transform3d& g = GlobalLink(module, "g")->parent;
             // The turn of 0.5 about y from the first write must survive the three calls after it.
             // A zero axis or a zero quaternion names no direction and can't be normalised, so
             // such input is ignored.
             EXPECT_TRUE(Near(g.axes.axisX, std::cos(0.5), 0, -std::sin(0.5)));
             EXPECT_TRUE(Finite(g));
         }},
        {"gravity alignment clears the local rotation",
         "var m = Model(\"chain\")\nm.Position = (0, 0, 0)\nvar h = LinkSource(m, \"tip\")\n"
         "var before = h.position\nh.align_gravity()\nvar after = h.position\n",
         {},
         [&](ScriptModule* module) {
             const Transform3d& local = GlobalLink(module, "h")->local;
             // The local axes must be back to those of the world, with nothing left of an earlier
             // local rotation.
             EXPECT_TRUE(Near(local.axes.axisX, 1, 0, 0));
             EXPECT_TRUE(Near(local.axes.axisZ, 0, 0, 1));
             // Only the rotation may change. The script read the position before and after the
             // alignment, and the link must not have moved between the two.
             const std::vector<float> before = GlobalVector(module, "before");
             const std::vector<float> after = GlobalVector(module, "after");
             ASSERT_EQ(after.size(), 3u);
             for (int i = 0; i < 3; ++i) EXPECT_NEAR(after[i], before[i], 1e-5);
         }},
    };
    RunCases(cases);
}

// rotation and rotate by angle x about (y, z, w) against Rotation.from_rotvec,
// q_rotation read and written against as_quat (up to sign), the directions
// against the matrix columns, the random gravity alignment against a
// rotation about y by the generator's angle, and LinkPose against the numpy
// product of the rest transforms up the chain.
TEST_F(LinkNativesTest, RotationsMatchScipy) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    // A fixed seed repeats the same cases on each run, so a failure can be reproduced.
    std::mt19937 random(6108);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const auto number = [](float x) {
        char text[32];
        // Nine significant digits are enough to bring a float back unchanged, so the script and
        // Python work from the same input.
        snprintf(text, sizeof(text), "%.9g", double(x));
        return std::string(text);
    };
    // Writes the numbers as a script vector, for example (0.5, 1, 0).
    const auto vector = [&](const std::vector<float>& v) {
        std::string out = "(";
        for (size_t i = 0; i < v.size(); ++i) out += (i > 0 ? ", " : "") + number(v[i]);
        return out + ")";
    };
    constexpr int kCases = 8;
    std::string source;
    std::string input;
    for (int i = 0; i < kCases; ++i) {
        // The first number is an angle between -4 and 4, so some turns may go past half a circle,
        // and the axis is deliberately not of unit length. The braces fix the order in which the
        // four values are drawn.
        const std::vector<float> first = {4 * u(random), u(random), u(random), u(random)};
        const std::vector<float> second = {4 * u(random), u(random), u(random), u(random)};
        // A quaternion of length 2.5 (normalised on the way in).
        std::vector<float> q = {u(random), u(random), u(random), u(random)};
        const float length = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        // SciPy's from_quat normalises its input too, so the same long quaternion can go to both
        // sides.
        for (float& c : q) c *= 2.5f / length;
        // The case number ends the variable names, so case 3 uses a3, ax3, bx3 and so on, and one
        // script can hold all the cases.
        const std::string n = std::to_string(i);
        // The order of the lines matters: the directions and the quaternion of the first rotation
        // are read before rotate changes the same link, and the b values after it.
        source += "var a" + n + " = LinkSource((1, 2, 3))\na" + n + ".rotation = " + vector(first) +
                  "\nvar ax" + n + " = a" + n + ".direction_x\nvar ay" + n + " = a" + n +
                  ".direction_y\nvar az" + n + " = a" + n + ".direction_z\nvar aq" + n + " = a" +
                  n + ".q_rotation\na" + n + ".rotate(" + vector(second) + ")\nvar bx" + n +
                  " = a" + n + ".direction_x\nvar by" + n + " = a" + n + ".direction_y\nvar bz" +
                  n + " = a" + n + ".direction_z\nvar c" + n + " = LinkSource((0, 0, 0))\nc" + n +
                  ".q_rotation = " + vector(q) + "\nvar cx" + n + " = c" + n +
                  ".direction_x\nvar cy" + n + " = c" + n + ".direction_y\nvar cz" + n + " = c" +
                  n + ".direction_z\nvar cq" + n + " = c" + n + ".q_rotation\n";
        // The cast gives the three pointers one type, which the braced list needs because q is not
        // const. A case becomes twelve numbers, the two rotations and the quaternion, closed by a
        // semicolon.
        for (const std::vector<float>* v :
             {&first, &second, static_cast<const std::vector<float>*>(&q)})
            for (float x : *v) input += number(x) + " ";
        input += ";";
    }
    // The random gravity alignment from a known generator state.
    g_random.Seed(77);
    // The copy is taken after seeding and before the script runs, so its next draw is the one the
    // script will get. The match holds only while nothing in the script draws from the generator
    // before align_gravity_random, so keep that call ahead of additions that might.
    MtRandom expected = g_random;
    source += "var g = LinkSource((0, 0, 0))\ng.align_gravity_random()\n";
    // Maps a 32-bit draw onto one full turn: 1073741824 is a quarter of 4294967296 and gives about
    // 1.5708.
    const double angle = expected.Next() * (6.283185307179586 / 4294967296.0);
    // The rest pose of the chain's tip.
    source +=
        "var n = Model(\"chain\")\nvar pose = LinkPose(n, \"tip\")\nvar pp = pose.position\n"
        "var px = pose.direction_x\nvar py = pose.direction_y\nvar pz = pose.direction_z\n";
    ScriptModule* module = Run(source);
    ASSERT_NE(module, nullptr);
    // The message is built only when the check fails, and then the list has a first entry to
    // print.
    ASSERT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
    std::string rests;
    const SkeletonView chain = SkeletonView::Of(GlobalModel(module, "n")->element);
    for (int32_t j = 0; j < chain.JointCount(); ++j) {
        // A joint is written as its parent's index followed by its rest numbers, which Python
        // reads as three axes and a translation.
        rests += std::to_string(chain.Joint(j)->parent);
        for (float x : chain.Joint(j)->rest) rests += " " + number(x);
        rests += ";";
    }
    char angleText[40];
    // Seventeen significant digits carry a double over without loss.
    snprintf(angleText, sizeof(angleText), "%.17g", angle);

    // Prints five lines for a case: the first rotation's columns, its quaternion, the columns
    // after the second rotation, then the columns and quaternion of q. Two lines follow for the
    // gravity turn and the rest pose. In rot(second) * a the second turn is applied after the
    // first, about the fixed axes. The pose starts at the last joint, taken to be the tip, and
    // multiplies each parent on the left until the parent index is negative. The [:-1] drops the
    // empty piece after the last semicolon.
    const char* script = R"(
import sys
import numpy as np
from scipy.spatial.transform import Rotation
def rot(v):
    axis = np.array(v[1:4])
    return Rotation.from_rotvec(v[0] * axis / np.linalg.norm(axis))
def columns(r):
    m = r.as_matrix()
    return [m[:, 0], m[:, 1], m[:, 2]]
def out(vectors):
    print(' '.join(repr(float(x)) for v in vectors for x in v))
def quat(r, reference):
    q = r.as_quat()
    return q if np.dot(q, reference) >= 0 else -q
for case in sys.argv[1].split(';')[:-1]:
    v = [float(w) for w in case.split()]
    first, second, q = v[0:4], v[4:8], v[8:12]
    a = rot(first)
    out(columns(a))
    out([a.as_quat()])
    out(columns(rot(second) * a))
    c = Rotation.from_quat(q)
    out(columns(c))
    out([c.as_quat()])
out(columns(Rotation.from_rotvec([0, float(sys.argv[2]), 0])))
pose = np.eye(4)
joints = [j.split() for j in sys.argv[3].split(';')[:-1]]
k = len(joints) - 1
while k >= 0:
    rows = [float(x) for x in joints[k][1:]]
    m = np.eye(4)
    for r in range(3):
        m[0:3, r] = rows[3 * r:3 * r + 3]
    m[0:3, 3] = rows[9:12]
    pose = m @ pose
    k = int(joints[k][0])
out([pose[0:3, 3], pose[0:3, 0], pose[0:3, 1], pose[0:3, 2]])
)";
    bool ok = false;
    const std::string output = RunPython(script, {input, angleText, rests}, &ok);
    ASSERT_TRUE(ok) << output;
    std::istringstream lines(output);
    // Takes the next line of Python's output on each call, so the calls must come in the order of
    // the prints. A failed ASSERT leaves only this lambda, and the test goes on with the next
    // comparison.
    const auto expect = [&](const std::vector<std::vector<float>>& got, const std::string& what,
                            bool upToSign) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line)) << what;
        std::istringstream in(line);
        std::vector<double> want;
        for (double x; in >> x;) want.push_back(x);
        std::vector<double> have;
        for (const std::vector<float>& v : got) have.insert(have.end(), v.begin(), v.end());
        // The sizes must agree before the loops below index both lists together.
        ASSERT_EQ(have.size(), want.size()) << what;
        double sign = 1.0;
        // A quaternion and its negative are the same rotation. If the two point opposite ways, as
        // (0, 0, 0, 1) and (0, 0, 0, -1) do with a dot product of -1, the expected values are
        // negated before comparing.
        if (upToSign) {
            double dot = 0.0;
            for (size_t i = 0; i < want.size(); ++i) dot += want[i] * have[i];
            sign = dot < 0.0 ? -1.0 : 1.0;
        }
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_NEAR(have[i], sign * want[i], 2e-5) << what << " component " << i;
    };
    for (int i = 0; i < kCases; ++i) {
        const std::string n = std::to_string(i);
        const auto v = [&](const std::string& name) { return GlobalVector(module, name.c_str()); };
        // These five calls follow the five lines printed for a case; moving one means moving its
        // print as well.
        expect({v("ax" + n), v("ay" + n), v("az" + n)}, "rotation " + n, false);
        expect({v("aq" + n)}, "q_rotation read " + n, true);
        expect({v("bx" + n), v("by" + n), v("bz" + n)}, "rotate " + n, false);
        expect({v("cx" + n), v("cy" + n), v("cz" + n)}, "q_rotation write " + n, false);
        expect({v("cq" + n)}, "q_rotation read back " + n, true);
    }
    // The random alignment puts its turn in the local frame, so that is compared and not the
    // parent.
    const Basis3d& g = GlobalLink(module, "g")->local.axes;
    const auto f = [](const Vector3d& a) {
        return std::vector<float>{float(a.x), float(a.y), float(a.z)};
    };
    expect({f(g.axisX), f(g.axisY), f(g.axisZ)}, "align_gravity_random", false);
    // The position comes first and then the three directions, as in the script's last print.
    expect({GlobalVector(module, "pp"), GlobalVector(module, "px"), GlobalVector(module, "py"),
            GlobalVector(module, "pz")},
           "LinkPose", false);
}
