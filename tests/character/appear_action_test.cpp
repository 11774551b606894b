// Appear actions on writer-built models in the scene fake: the placement
// rules against numpy (modes 1, 2 and 4, headings by math.atan2), and the
// scenarios of the scene's pending list as a table: a missing link record
// and a target without a group stay pending, starts with and without a
// target, releases in either order, a second action, removal mid-action,
// and the motion that does not finish during a cross-fade.

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../model/animation/clip_fixture.h"
#include "character/appear_action.h"
#include "character/character.h"
#include "character/character_package.h"
#include "model/data/model_fixture.h"
#include "model/instance/model_instance.h"
#include "state_records.h"
#include "support/model_scene_fake.h"
#include "support/python_reference.h"

using namespace character;

namespace {

// Builds a rotation of up to 3 radians either way about a random axis, plus a translation. The
// axis's y starts in [1, 3), so its length is at least 1 and the division that normalises it
// cannot hit zero. With no scale, the result has an inverse, which the links need.
Transform3d RandomRigid(std::mt19937& random) {
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Vector3d axis = {u(random), u(random) + 2.0, u(random)};
    axis.Scale(1.0 / std::sqrt(axis.LengthSquared()));
    Transform3d t;
    t.axes.SetAxisAngleVector(3.0 * u(random), axis);
    t.translation = {4.0 * u(random), u(random), 4.0 * u(random)};
    return t;
}

// Prints the three axes and then the translation, the order in which the script fills the columns
// of its matrix. "%a" writes hexadecimal floats, so float.fromhex gets back exactly the same
// doubles. The comma after the last value leaves an empty field, which the script drops with "if
// x".
void AppendTransform(std::string& out, const Transform3d& t) {
    const double v[12] = {t.axes.axisX.x, t.axes.axisX.y,  t.axes.axisX.z,  t.axes.axisY.x,
                          t.axes.axisY.y, t.axes.axisY.z,  t.axes.axisZ.x,  t.axes.axisZ.y,
                          t.axes.axisZ.z, t.translation.x, t.translation.y, t.translation.z};
    for (double x : v) {
        char text[40];
        snprintf(text, sizeof(text), "%a,", x);
        out += text;
    }
}

// Largest absolute difference over the twelve numbers. The order must stay that of AppendTransform
// and of the script's print line, and b must hold at least twelve values; the caller asserts the
// count first.
double MaxDifference(const Transform3d& a, const std::vector<double>& b) {
    const double v[12] = {a.axes.axisX.x, a.axes.axisX.y,  a.axes.axisX.z,  a.axes.axisY.x,
                          a.axes.axisY.y, a.axes.axisY.z,  a.axes.axisZ.x,  a.axes.axisZ.y,
                          a.axes.axisZ.z, a.translation.x, a.translation.y, a.translation.z};
    double d = 0.0;
    for (int i = 0; i < 12; ++i) d = std::fmax(d, std::fabs(v[i] - b[size_t(i)]));
    return d;
}

// Narrows the transform to the floats a model description takes, axes first and translation last.
// Links read back from a model are therefore only float-exact, which is why the tests compare with
// tolerances.
tools::Transform Rows(const Transform3d& t) {
    return {float(t.axes.axisX.x),  float(t.axes.axisX.y),  float(t.axes.axisX.z),
            float(t.axes.axisY.x),  float(t.axes.axisY.y),  float(t.axes.axisY.z),
            float(t.axes.axisZ.x),  float(t.axes.axisZ.y),  float(t.axes.axisZ.z),
            float(t.translation.x), float(t.translation.y), float(t.translation.z)};
}

}  // namespace

// Packs all cases into a single argument, runs the script once and compares line by line. Cases
// are separated by spaces and fields by commas: the two modes, then the subject root, target root,
// subject link and target link, twelve numbers each.
TEST(AppearPlacement, ModesMatchNumpy) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    std::mt19937 random(4242);
    struct Case {
        int32_t a, b;
    };
    std::vector<Case> cases;
    // Each pair runs with three sets of transforms. By the script's rules {1, 0} and {0, 2} build
    // on the target's root and link, and the others on the subject's; {1, 1} shows that a second
    // mode of 1 cancels the first one's choice. Modes 0 and 3 leave the base as it is.
    for (const Case c : {Case{1, 0}, Case{1, 1}, Case{2, 0}, Case{4, 0}, Case{4, 1}, Case{0, 2},
                         Case{3, 0}, Case{0, 0}})
        for (int k = 0; k < 3; ++k) cases.push_back(c);
    std::string args;
    std::vector<Transform3d> got;
    for (const Case& c : cases) {
        // These draws follow the case order from a fixed seed, so adding or moving a case changes
        // the transforms of every case after it.
        const Transform3d s = RandomRigid(random), t = RandomRigid(random);
        const Transform3d ls = RandomRigid(random), lt = RandomRigid(random);
        Transform3d placement;
        ASSERT_TRUE(AppearPlacement(c.a, c.b, s, t, ls, lt, placement));
        got.push_back(placement);
        args += std::to_string(c.a) + "," + std::to_string(c.b) + ",";
        for (const Transform3d* x : {&s, &t, &ls, &lt}) AppendTransform(args, *x);
        args += " ";
    }
    bool ok = false;
    // The result p satisfies p x link = base: the chosen link lands on the chosen root. Modes 2
    // and 4 first turn the subject about y to face the target. Mode 2 also slides it along the
    // line between the two until their distance equals that of the links: with characters 4 apart
    // and links 1 apart the factor is (1 - 4) / 4 = -0.75, so a quarter of the offset remains. The
    // height difference is matched to the links' in the same way.
    const std::string out = RunPython(R"(
import sys, math
import numpy as np
def matrix(v):
    m = np.identity(4)
    m[:3, 0], m[:3, 1], m[:3, 2], m[:3, 3] = v[0:3], v[3:6], v[6:9], v[9:12]
    return m
for case in sys.argv[1].split():
    f = case.split(',')
    a, b = int(f[0]), int(f[1])
    v = [float.fromhex(x) for x in f[2:] if x]
    s, t, ls, lt = (matrix(v[12 * k:12 * k + 12]) for k in range(4))
    c = a == 1 and b != 1
    if b == 2 or c:
        base, link = t.copy(), lt
    else:
        base, link = s.copy(), ls
        if a in (2, 4):
            fx, fz = np.float32(s[0, 2]), np.float32(s[2, 2])
            tx, tz = np.float32(t[0, 3] - s[0, 3]), np.float32(t[2, 3] - s[2, 3])
            fl, tl = math.hypot(fx, fz), math.hypot(tx, tz)
            fx, fz, tx, tz = fx / fl, fz / fl, tx / tl, tz / tl
            h = math.atan2(tx * -fz + tz * fx, tx * fx + tz * fz)
            # A positive heading turns Z towards -X: about y by -h.
            a_ = -h
            r = np.array([[math.cos(a_), 0.0, math.sin(a_)], [0.0, 1.0, 0.0],
                          [-math.sin(a_), 0.0, math.cos(a_)]])
            base[:3, :3] = r @ base[:3, :3]
        if a == 2:
            d = s[:3, 3] - t[:3, 3]
            chars = math.hypot(d[0], d[2])
            links = math.hypot(ls[0, 3] - lt[0, 3], ls[2, 3] - lt[2, 3])
            base[0, 3] += d[0] * (links - chars) / chars
            base[2, 3] += d[2] * (links - chars) / chars
            base[1, 3] += (ls[1, 3] - lt[1, 3]) - (s[1, 3] - t[1, 3])
    p = base @ np.linalg.inv(link)
    print(' '.join(repr(x) for x in [*p[:3, 0], *p[:3, 1], *p[:3, 2], *p[:3, 3]]))
)",
                                      {args}, &ok);
    ASSERT_TRUE(ok) << out;
    std::istringstream lines(out);
    size_t i = 0;
    // The script prints one line per case in input order, so the line number indexes both got and
    // cases. The bound is checked before use, and the count after the loop catches missing lines.
    for (std::string line; std::getline(lines, line); ++i) {
        ASSERT_LT(i, got.size());
        std::istringstream values(line);
        std::vector<double> expected;
        for (double x; values >> x;) expected.push_back(x);
        ASSERT_EQ(expected.size(), 12u);
        // The script takes the heading's inputs through float32, so exact equality with the
        // doubles is not expected.
        EXPECT_LT(MaxDifference(got[i], expected), 2e-5)
            << "modes " << cases[i].a << " " << cases[i].b;
    }
    EXPECT_EQ(i, got.size());
}

// Two ways to have no inverse: axes scaled to zero, and a translation that is not a number.
TEST(AppearPlacement, ALinkWithoutInverseGivesNone) {
    Transform3d root, link, placement;
    root.SetScaledIdentity(1.0);
    link.SetScaledIdentity(0.0);
    EXPECT_FALSE(AppearPlacement(0, 0, root, root, link, link, placement));
    // The axes are made invertible again, so the second refusal can only come from the
    // translation.
    link.SetScaledIdentity(1.0);
    link.translation.x = std::nan("");
    EXPECT_FALSE(AppearPlacement(0, 0, root, root, link, link, placement));
}

namespace {

// The held model's links in its own frame.
Transform3d SubjectLink() {
    Transform3d t;
    t.axes.SetAxisAngle(0.5, 0.0, 1.0, 0.0);
    t.translation = {0.5, 0.0, -1.0};
    return t;
}
// Differs from the subject's link in angle, height and position, so mixing up the two links would
// show in a placement.
Transform3d TargetLink() {
    Transform3d t;
    t.axes.SetAxisAngle(-2.0, 0.0, 1.0, 0.0);
    t.translation = {-0.5, 0.25, 1.0};
    return t;
}

// The link records decide which actions can start. "climb" has both a subject and a target record,
// "grab" has no "grab_target" and so works only without a target, and "jump" has none at all.
tools::ModelDesc Ladder() {
    tools::ModelDesc m;
    m.joints = {{"base"}};
    // The {0, 7} are the slots of the subject that a start empties. Crew has only slot 0, so 7
    // covers a number that matches no slot.
    m.namedSlots = {{"climb", -1, -1, {0, 7}, Rows(SubjectLink())},
                    {"climb_target", -1, -1, {}, Rows(TargetLink())},
                    {"grab", -1, -1, {}, Rows(SubjectLink())}};
    return m;
}

// A crew member: one joint, a "hat" in slot 0, the deck props as its
// shared sub-element.
tools::ModelDesc Crew() {
    tools::ModelDesc m;
    m.joints = {{"root"}};
    m.subElements = {"shared\\deck_props"};
    m.subElementsLoadNow = {true};
    m.slotModelNames = {"hat"};
    m.slots = {{"head", 0}};
    return m;
}

// "climb", "grab" and "jump" are groups of the mode a command link takes.
const std::vector<std::string> kTable = {
    "[mode]",         "[group]", "climb:",       "grab:",           "jump:",  "[link.range]",
    "range: idle",    "[link]",  "event: climb", "continue: climb", "[link]", "event: grab",
    "continue: grab", "[link]",  "event: jump",  "continue: jump"};

// Gives each test a scene, a crew model with the ladder links, and two packages over that model.
// Both packages have the actions climb, grab and jump at indexes 0, 1 and 2; only one has the
// state groups of the same names.
class AppearTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        tools::SharedDesc props;
        props.blocks = {Ladder()};
        // The path has to match the sub-element name that Crew gives, with the suffix added, or
        // the links would not be found.
        Write("shared\\deck_props.s000", tools::SharedElementFile(props));
        tools::ModelDesc hat;
        hat.joints = {{"root"}};
        Install({{"crew", Crew()}, {"hat", hat}});
        // Only withGroups_ gets the table. plain_ keeps the same actions without groups, which is
        // what the row with a target lacking the group relies on.
        test_support::CompileStateText(withGroups_, kTable);
        withGroups_.model = Element("crew");
        plain_.model = Element("crew");
        for (CharacterPackage* p : {&withGroups_, &plain_})
            for (const char* name : {"climb", "grab", "jump"}) {
                // Grow returns the index of the new item, and placement new then runs the
                // constructor on that storage. The index is worked out before the item is looked
                // up, so the address is that of the grown array.
                CharacterAction* a = new (&p->actions[p->actions.Grow(1)]) CharacterAction();
                a->name = String::FromCString(name);
                a->slot[0] = 0;
                a->slot[1] = 0;
            }
    }
    // Characters go first because they point at the models and packages destroyed after them. The
    // count in between makes any test fail that leaves an action on the pending list.
    void TearDown() override {
        TearDownCharacters(scene_);
        EXPECT_EQ(scene_.appearActions.count, 0);
        scene_.DestroyModels();
        withGroups_.Destroy();
        plain_.Destroy();
        ModelFixture::TearDown();
    }
    // Makes a character on a new crew model and puts it in the scene with the given root. The
    // package is held by pointer and has to outlive the character. Tests end a character with
    // Remove() instead of deleting it.
    Character* Make(CharacterPackage& package, const Transform3d& root) {
        ModelInstance* m = ModelInstance::Create(&scene_, ElementIndex("crew"));
        EXPECT_NE(m, nullptr);
        auto* c = new Character(&package, m);
        c->hooks = &CharacterControlHooks();
        c->AddToScene();
        c->anim.SetRootTransform(root);
        c->anim.ClearOverrides();
        m->flags &= ~kModelNotPlaced;  // placed where its root is
        return c;
    }
    // Returns the package's own action, so a mode set through it lasts into later rows of the same
    // test. Rows therefore write the modes they depend on before starting.
    CharacterAction& Action(CharacterPackage& package, int i) { return package.actions[i]; }
    static Transform3d At(double x, double z, double turn) {
        Transform3d t;
        t.axes.SetAxisAngle(turn, 0.0, 1.0, 0.0);
        t.translation = {x, 0.0, z};
        return t;
    }
    // Counts the models held by actions, passing over empty entries and models already marked as
    // removed, so a model that an action let go no longer counts.
    int HeldModels() const {
        int n = 0;
        for (ModelInstance* m : scene_.Models())
            if (m != nullptr && (m->flags & kModelHeldByAction) != 0 &&
                (m->flags & kModelRemoved) == 0)
                ++n;
        return n;
    }

    test_support::FakeModelScene scene_;
    CharacterPackage withGroups_;
    CharacterPackage plain_;
};

}  // namespace

// Each row begins an action, steps the pending list and then checks one of two outcomes: the
// action is still pending with nothing attached, or it has started and is let go again. All rows
// share one scene, so each has to leave it without characters, actions or held models.
TEST_F(AppearTest, PendingListScenarios) {
    struct Row {
        const char* what;
        int action;         // 0 climb, 1 grab, 2 jump (no link record)
        bool target;        // with a target
        bool targetGroups;  // the target's package has the groups
        int subjectMode, targetMode;
        bool starts;
    } rows[] = {
        {"missing link record stays pending", 2, false, true, 0, 0, false},
        {"subject alone", 0, false, true, 0, 0, true},
        {"target without the group stays pending", 0, true, false, 1, 0, false},
        {"subject and target", 0, true, true, 1, 4, true},
        {"a target without its own link record", 1, true, true, 0, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Action(withGroups_, row.action).first.mode = row.subjectMode;
        Action(withGroups_, row.action).second.mode = row.targetMode;
        // The target is made before the subject, so the later check that the subject comes first
        // in the scene tests more than the order of creation.
        Character* target =
            row.target ? Make(row.targetGroups ? withGroups_ : plain_, At(2.0, 1.0, 0.3)) : nullptr;
        Character* subject = Make(withGroups_, At(0.0, 0.0, 0.0));
        ModelInstance* hat = subject->model->slots[0];
        // Makes sure there is a hat to begin with; otherwise the later check for an emptied slot
        // would prove nothing.
        ASSERT_NE(hat, nullptr);
        // This only queues the action. Nothing is attached to the subject until a step of the
        // pending list succeeds.
        AppearAction* a = subject->BeginAlignedAction(
            nullptr, Action(withGroups_, row.action).name.View(), target);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(scene_.appearActions.count, 1);
        // Turns under way before the start (a turn left and a turn start).
        subject->state.turnFlags = 0x50;
        // Two steps, so that a failing action is tried twice and shown to stay on the list without
        // piling up held models, while a started one is shown to be unharmed by the next step.
        for (int frame = 0; frame < 2; ++frame) StepPendingAppearActions(scene_);
        // A start clears the subject's turn flags; a failed try leaves them.
        EXPECT_EQ(subject->state.turnFlags, row.starts ? 0u : 0x50u);
        if (!row.starts) {
            EXPECT_EQ(scene_.appearActions.count, 1);
            EXPECT_EQ(subject->appearAction, nullptr);
            EXPECT_EQ(HeldModels(), 0);  // each failed try took its held model away
            // Removing the subject also takes its waiting action off the list, so the next row
            // starts from an empty one.
            subject->Remove();
            EXPECT_EQ(scene_.appearActions.count, 0);
            if (target != nullptr) target->Remove();
            CollectRemovedCharacters(scene_);
            continue;
        }
        EXPECT_EQ(scene_.appearActions.count, 0);
        EXPECT_EQ(subject->appearAction, a);
        ASSERT_NE(a->heldModel, nullptr);
        EXPECT_NE(a->heldModel->flags & kModelHeldByAction, 0u);
        EXPECT_EQ(HeldModels(), 1);
        // The subject link's slots were emptied (slot 7 names none).
        EXPECT_EQ(subject->model->slots[0], nullptr);
        // The held model stands at the placement, in floats.
        const Transform3d* held = a->heldModel->RootTransform();
        ASSERT_NE(held, nullptr);
        EXPECT_NEAR(held->translation.x, a->placement.translation.x, 1e-6);
        EXPECT_NEAR(held->translation.z, a->placement.translation.z, 1e-6);
        if (target != nullptr) {
            EXPECT_EQ(target->appearAction, a);
            EXPECT_NE(subject->Group(), nullptr);
            EXPECT_EQ(subject->Group(), target->Group());
            // The subject now comes before its target.
            int s = -1, t = -1;
            for (int i = 0; i < scene_.characters.count; ++i) {
                if (scene_.characters[i] == subject) s = i;
                if (scene_.characters[i] == target) t = i;
            }
            EXPECT_LT(s, t);
            // Releasing the subject keeps the action and its held model.
            ModelInstance* heldModel = a->heldModel;
            // Release tells whether the action has lost its last character: false here because the
            // target is still attached, true for the target below. After a true result the test no
            // longer uses the action.
            EXPECT_FALSE(a->Release(*subject));
            EXPECT_EQ(subject->appearAction, nullptr);
            EXPECT_EQ(a->heldModel, heldModel);
            EXPECT_EQ(subject->Group(), nullptr);
            EXPECT_TRUE(a->Release(*target));
            EXPECT_EQ(target->appearAction, nullptr);
            target->Remove();
        } else {
            // A second action releases the subject from the first.
            Action(withGroups_, 1).first.mode = 0;
            AppearAction* second = subject->BeginAlignedAction(nullptr, TextRef("grab"), nullptr);
            ASSERT_NE(second, nullptr);
            StepPendingAppearActions(scene_);
            EXPECT_EQ(subject->appearAction, second);
            // One and not two: the first action's held model went when its only character was
            // taken over by the second.
            EXPECT_EQ(HeldModels(), 1);
        }
        // Removed mid-action: the action lets everything go.
        subject->Remove();
        EXPECT_EQ(subject->appearAction, nullptr);
        EXPECT_EQ(HeldModels(), 0);
        EXPECT_EQ(CollectRemovedCharacters(scene_), 0);
    }
}

// A start without the pending list's step. The placement is chosen so that the goal, seen through
// it, falls on the old root, and the subject then moves to where its link falls. With mode 0 goal
// and link are the same, so the root stays; with mode 3 the goal is the alignment's end transform
// and the root moves.
TEST_F(AppearTest, StartAlignedPutsTheHeldLinkOnTheNewRoot) {
    Character* subject = Make(withGroups_, At(1.0, -2.0, 0.7));
    struct Row {
        const char* what;
        int32_t mode;  // the first alignment's mode
    } rows[] = {{"the link's own values", 0}, {"the alignment transform", 3}};
    // The second row begins with the subject still attached to the first row's action and standing
    // at the root that row left.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CharacterAction& climb = Action(withGroups_, 0);
        climb.first.mode = row.mode;
        // Set for both rows; in mode 0 the checks below show that it has no influence.
        climb.first.end.FromDouble(At(0.25, 0.5, -0.4));
        // A copy taken before the start, which overwrites the root.
        const Transform3d before = subject->anim.RootTransform();
        AppearAction* a = AppearAction::Create(subject, nullptr, &climb);
        ASSERT_NE(a, nullptr);
        // Cleared in each row so that the 1 checked afterwards must come from this start.
        subject->state.noAlignment = 0;
        ASSERT_TRUE(a->StartAligned());
        EXPECT_EQ(scene_.appearActions.count, 0);
        EXPECT_EQ(subject->appearAction, a);
        EXPECT_NE(subject->animState.flags & kAnimAppearPlaced, 0u);
        // The already-placed byte is set.
        EXPECT_EQ(subject->state.noAlignment, 1);
        // The link seen through the placement is the subject's new root.
        Transform3d link = SubjectLink();
        // ApplyTo changes its argument in place, from the held model's frame to the scene's.
        a->placement.ApplyTo(link);
        EXPECT_LT(Difference(link, subject->anim.RootTransform()), 1e-5);
        // The goal sits where the root stood before.
        Transform3d goal = row.mode == 0 ? SubjectLink() : At(0.25, 0.5, -0.4);
        a->placement.ApplyTo(goal);
        EXPECT_LT(Difference(goal, before), 1e-5);
        const Transform3d* held = a->heldModel->RootTransform();
        ASSERT_NE(held, nullptr);
        EXPECT_LT(Difference(*held, a->placement), 1e-5);
    }
    subject->Remove();
    EXPECT_EQ(HeldModels(), 0);
}

// Steps an attached action with the layer's clock and weight set by hand, and checks when its
// motion counts as finished: layer 1 must have the whole share and play a single slot.
TEST_F(AppearTest, TheMotionFinishesOnlyWithFullShareAndNoCrossFade) {
    Character* subject = Make(withGroups_, At(0.0, 0.0, 0.0));
    AppearAction* a = AppearAction::Create(subject, nullptr, &Action(withGroups_, 0));
    ASSERT_NE(a, nullptr);
    // The action is taken off the list and attached by hand, since no step of the pending list
    // runs in this test.
    a->LeavePendingList();
    a->Attach(*subject, 0);
    // Layer 1 cross-fades from one slot into the next over [0.5, 1].
    ClipSequence s;
    ClipSlot slot;
    slot.start = 0.0f;
    slot.end = 1.0f;
    s.AddSlot(slot);
    slot.start = 0.5f;
    slot.end = 1.5f;
    s.AddSlot(slot);
    // Both keys have the value 1, so the sequence's own weight is flat and only the share set in
    // the rows varies.
    s.AddKey(0.0f, 1.0f);
    s.AddKey(1.5f, 1.0f);
    s.length = 1.5f;
    ClipSequencePlayer& layer = subject->anim.Layer(1);
    layer.SetSequence(s);
    struct Row {
        const char* what;
        double clock;
        float share;  // layer 1's effective weight; the others none
        bool finished;
    } rows[] = {
        {"half the share", 0.2, 0.5f, false},
        {"during the cross-fade", 0.7, 1.0f, false},
        {"the full share, one slot", 0.2, 1.0f, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Both marks are set again for each row, since a finished motion clears them. They must
        // change together: the action's flag and the adjustment on the slot being played.
        a->pendingFlags[0] = 1;
        layer.Sequence().slots[0].hasAdjust = 1;
        // At 0.2 only the first slot, [0, 1], is active; at 0.7 the second, [0.5, 1.5], overlaps
        // it, so even a full share does not finish the motion.
        layer.Start(row.clock);
        // All layers are zeroed first so that the share of layer 1 is the only one that counts.
        for (LayerWeight& w : subject->anim.weights) w.effective = 0.0f;
        subject->anim.weights[1].effective = row.share;
        subject->StepAppearAction();
        EXPECT_EQ(a->pendingFlags[0] == 0, row.finished);
        EXPECT_EQ(layer.Sequence().slots[0].hasAdjust == 0, row.finished);
    }
    // The subject is the action's only character, so this release is the last one and returns
    // true.
    EXPECT_TRUE(a->Release(*subject));
    EXPECT_EQ(subject->appearAction, nullptr);
}
