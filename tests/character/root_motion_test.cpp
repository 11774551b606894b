// Root motion, turning and falling: the fall and drift of each step against
// numpy's float32, a push by an external velocity, headings against
// math.atan2, the landing and launch flags, the landing choice and the eye
// height without an eye sphere.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "character/character.h"
#include "character/character_package.h"
#include "character_fixture.h"
#include "model/instance/model_instance.h"
#include "package_table_text.h"
#include "support/model_scene_fake.h"
#include "support/python_reference.h"

using namespace character;

namespace {

// The bit of state.movementBits that the mode form needs for root motion: in the first table
// below, 0x20 enables it and 0x10 does not.
constexpr uint32_t kMoveRootMotion = 0x20;

// Gives the float's bytes in memory order, so a comparison of the text is one of bits: a
// difference in the last place, or -0 against 0, shows. On a little-endian machine the order is
// that of Python's '<f', which both reads and writes these strings.
std::string FloatHex(float v) {
    unsigned char b[4];
    std::memcpy(b, &v, 4);
    return HexBytes(reinterpret_cast<const char*>(b), 4);
}

// One character in mode form with the root motion bit set, standing unrotated at (1, 5, 2). The
// tests rely on this start: forward is +z, and the eye height test counts from y = 5.
class RootMotionTest : public ::testing::Test {
protected:
    RootMotionTest() {
        set_.package.stateTableForm = kModeForm;
        c_ = set_.Add(&scene_);
        c_->state.movementBits = kMoveRootMotion;
        Transform3d root;
        root.SetScaledIdentity(1.0);
        root.translation = {1.0, 5.0, 2.0};
        c_->anim.SetRootTransform(root);
    }

    test_support::FakeModelScene scene_;
    // Declared after the scene, so it is destroyed before it: the set's character was added to
    // that scene.
    test_support::CharacterSet set_;
    Character* c_ = nullptr;
};

// Mode form needs bit 0x20 and a model neither in physics nor in ragdoll. The state form stays off
// even with the bit, while form 7 is on without it.
TEST_F(RootMotionTest, RootMotionFollowsTheFormAndTheModel) {
    struct Row {
        const char* name;
        int32_t form;
        uint32_t bits;
        uint32_t modelFlags;
        bool enabled;
    } rows[] = {
        {"mode form, bit 0x20", kModeForm, 0x20, 0, true},
        {"mode form, no bit", kModeForm, 0x10, 0, false},
        {"in physics", kModeForm, 0x20, kModelPhysicsActive, false},
        {"ragdoll", kModeForm, 0x20, kModelRagdoll, false},
        {"state form without modes", kStateForm, 0x20, 0, false},
        {"another form", 7, 0, 0, true},
    };
    for (const Row& row : rows) {
        set_.package.stateTableForm = row.form;
        c_->state.movementBits = row.bits;
        // Clears both bits of 0x300 before this row's flag goes in, and leaves the model's other
        // flags as they were.
        c_->model->flags = (c_->model->flags & ~0x300u) | row.modelFlags;
        EXPECT_EQ(c_->RootMotionEnabled(), row.enabled) << row.name;
    }
}

// A step falls by the difference of two positions, g/2 * (t1² - t0²), not by a speed times dt. The
// first step gives 9.8 * 0.015625 = 0.153125, the second 9.8 * (0.0625 - 0.015625) = 0.459375. The
// reference applies no cap, so a step shortened by one would differ.
TEST_F(RootMotionTest, FallAgainstNumpyFloat32) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    // A power of two, so twelve additions give exactly 1.5 and the air time can be compared
    // without a tolerance.
    const double dt = 0.125;
    const int steps = 12;
    std::string got;
    std::vector<float> caps;
    for (int i = 0; i < steps; ++i) {
        c_->StepAnimation(dt);
        // The separator after each value, the last included, matches the Python string; print then
        // adds the newline appended at the comparison.
        got += FloatHex(c_->animState.rootStep.y) + " ";
        caps.push_back(c_->animState.fallCap);
        EXPECT_EQ(c_->animState.rootStep.x, 0.0f);
    }
    bool ok = false;
    const std::string expected = RunPython(
        "import numpy as np, struct\n"
        "g = np.float32(19.6); half = np.float32(0.5); dt = 0.125\n"
        "a = 0.0; out = ''\n"
        "for i in range(12):\n"
        "    a0 = np.float32(a); a1 = np.float32(a + dt)\n"
        "    fall = g * half * (a1 * a1 - a0 * a0)\n"
        "    a += dt\n"
        "    out += struct.pack('<f', np.float32(0) - fall).hex() + ' '\n"
        "print(out)\n",
        {}, &ok);
    ASSERT_TRUE(ok) << expected;
    EXPECT_EQ(got + "\n", expected);
    // The first step falls 0.153125, under the cap of 0.75625.
    EXPECT_EQ(c_->animState.airTime, steps * dt);
    EXPECT_FLOAT_EQ(caps[0], 0.75625f);
    const float first = 19.6f * 0.5f * (0.125f * 0.125f);
    EXPECT_FLOAT_EQ(first, 0.153125f);
    EXPECT_LT(first, caps[0]);
}

// While the external velocity is set, the step is velocity times dt, 2 * 0.125 = 0.25 in x, with
// nothing added from the launch direction. The push also sets the air time to 5 and clears the
// near-ground time.
TEST_F(RootMotionTest, AnExternalVelocityPushesAndSilencesTheDrift) {
    c_->animState.externalVelocity = {2.0f, 1.0f, -4.0f};
    c_->animState.launchDirection = {1.0f, 0.0f, 0.0f};
    c_->animState.nearGroundTime = 0.7;
    c_->StepAnimation(0.125);
    EXPECT_EQ(c_->animState.rootStep.x, 0.25f);
    EXPECT_EQ(c_->animState.rootStep.y, 0.125f);
    EXPECT_EQ(c_->animState.rootStep.z, -0.5f);
    EXPECT_EQ(c_->animState.airTime, 5.0);
    EXPECT_EQ(c_->animState.nearGroundTime, 0.0);
    // Once the push stops, the drift is scaled by exp(-2 * 5).
    c_->animState.externalVelocity = {0.0f, 0.0f, 0.0f};
    c_->StepAnimation(0.125);
    // The factor uses the air time from before this step, 5.0, giving exp(-10); the advanced 5.125
    // would give exp(-10.25).
    EXPECT_FLOAT_EQ(c_->animState.rootStep.x, 0.125f * std::exp(-10.0f));
    EXPECT_EQ(c_->animState.airTime, 5.125);
}

// Neither row may move down or gain air time, even with a ground offset of -0.5. The frozen row
// starts with the cap of 0.75625 left by the airborne row, so the expected 0 must be written by
// the step itself.
TEST_F(RootMotionTest, AirborneOrFrozenCharactersDoNotFall) {
    struct Row {
        const char* name;
        uint32_t animFlags;
        uint32_t modelFlags;
        float fallCap;  // the cap is set before the airborne test
    } rows[] = {
        {"airborne", kAnimAirborne, 0, 0.75625f},
        {"frozen", 0, kModelFrozen, 0.0f},
    };
    for (const Row& row : rows) {
        c_->animState.flags = row.animFlags;
        c_->model->flags |= row.modelFlags;
        c_->animState.groundOffset = -0.5f;
        c_->StepAnimation(0.125);
        EXPECT_EQ(c_->animState.rootStep.y, 0.0f) << row.name;
        EXPECT_EQ(c_->animState.airTime, 0.0) << row.name;
        EXPECT_FLOAT_EQ(c_->animState.fallCap, row.fallCap) << row.name;
        // The flag was ORed in above, so it has to be taken out again or it would outlast its row.
        c_->model->flags &= ~row.modelFlags;
    }
}

TEST(CharacterHeading, HeadingsAgainstMathAtan2) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    // Each row is from x, from z, to x, to z. Turning from +z to +x is -pi/2 and from +x to +z is
    // +pi/2. The half turn in row 3 depends on the sign of a zero: the cross term is -0, so atan2
    // gives -pi. Squared lengths must exceed 0.01: (0.06, 0.07) has 0.0085 and yields 0, whereas
    // (0.09, 0.05) has 0.0106 and is computed.
    const float v[][4] = {
        {0, 0, 1, 0},         {0, 1, 1, 0},   {1, 0, 0, 1},         {0, 1, 0, -1},
        {0.3f, 2, -1, 0.7f},  {-5, 3, 2, -2}, {0.05f, 0, 1, 1},     {1, 1, 0.06f, 0.07f},
        {0.09f, 0.05f, 3, 3}, {2, -7, -7, 2}, {1e-3f, 1, 1, 1e-3f},
    };
    std::string args;
    for (const auto& row : v)
        for (const float x : row) args += FloatHex(x) + ",";
    bool ok = false;
    const std::string printed = RunPython(
        "import numpy as np, struct, math, sys\n"
        "f = [struct.unpack('<f', bytes.fromhex(h))[0] for h in sys.argv[1].split(',') if h]\n"
        "out = []\n"
        "for i in range(0, len(f), 4):\n"
        "    fx, fz, tx, tz = [np.float32(x) for x in f[i:i + 4]]\n"
        "    f2 = fx * fx + fz * fz; t2 = tx * tx + tz * tz\n"
        "    if not (f2 > np.float32(0.01)) or not (t2 > np.float32(0.01)):\n"
        "        out.append(0.0); continue\n"
        "    fl = np.sqrt(f2); tl = np.sqrt(t2)\n"
        "    fx, fz, tx, tz = fx / fl, fz / fl, tx / tl, tz / tl\n"
        "    out.append(math.atan2(float(tx * -fz + tz * fx), float(tx * fx + tz * fz)))\n"
        "print(' '.join(repr(x) for x in out))\n",
        {args}, &ok);
    ASSERT_TRUE(ok) << printed;
    std::vector<double> expected;
    // The inner loop skips the separators up to the end of the text, because std::stod throws when
    // nothing but the final newline is left.
    for (size_t at = 0; at < printed.size();) {
        size_t used = 0;
        expected.push_back(std::stod(printed.substr(at), &used));
        at += used;
        while (at < printed.size() && (printed[at] == ' ' || printed[at] == '\n')) ++at;
    }
    ASSERT_EQ(expected.size(), std::size(v));
    for (size_t i = 0; i < std::size(v); ++i) {
        // The heights 9 and -3 differ on purpose: the reference sees x and z alone, so a heading
        // that used y would not match.
        const float h =
            Character::HeadingBetween({v[i][0], 9.0f, v[i][1]}, {v[i][2], -3.0f, v[i][3]});
        // The tolerance is absolute up to 1 radian and relative above, about 6.3e-7 at pi, to
        // leave room for float rounding.
        EXPECT_NEAR(h, expected[i], 2e-7 * std::fmax(1.0, std::fabs(expected[i]))) << i;
    }
    // Elevation: the angle above the horizontal plane.
    EXPECT_FLOAT_EQ(Character::ElevationOf({0.0f, 1.0f, 1.0f}), float(M_PI / 4));
    // The slope here is about 35 degrees, but the vector is too short, with a squared length of
    // 0.0075, so the result is 0.
    EXPECT_EQ(Character::ElevationOf({0.05f, 0.05f, 0.05f}), 0.0f);
}

// Checks that TurnBy and HeadingBetween agree on the sign: turning -pi/2 the wrong way would leave
// a heading of pi. The turns add up, each target starting from the direction the last one left.
TEST_F(RootMotionTest, TurningByAHeadingFacesTheTarget) {
    const Vector3f targets[] = {{1, 0, 0}, {-1, 0, -1}, {0.2f, 0, -3}, {-4, 0, 0.5f}};
    for (const Vector3f& d : targets) {
        const Vector3d z = c_->anim.RootTransform().axes.axisZ;
        const float h = Character::HeadingBetween({float(z.x), 0.0f, float(z.z)}, d);
        c_->TurnBy(h);
        const Vector3d after = c_->anim.RootTransform().axes.axisZ;
        EXPECT_NEAR(Character::HeadingBetween({float(after.x), 0.0f, float(after.z)}, d), 0.0f,
                    1e-5f);
        // The up axis must stay vertical, so the turn is about y and adds no tilt.
        EXPECT_NEAR(c_->anim.RootTransform().axes.axisY.y, 1.0, 1e-6);
    }
}

TEST_F(RootMotionTest, LandingAndLaunchFlags) {
    struct Row {
        const char* name;
        uint32_t flags;
        double rootMotionTime;
        bool force;
        uint32_t flagsAfter;
        double rootMotionTimeAfter;
        double airTimeAfter;
    } rows[] = {
        {"launch", kAnimLaunch | kAnimSteerAir, 0.7, false, kAnimLaunch | kAnimAirborne, 0.0, 1.5},
        {"landing under way", kAnimLanding | kAnimAirborne | kAnimSteerAir, 0.3, false,
         kAnimLanding | kAnimAirborne, 0.3, 1.5},
        {"landed after 0.3 s", kAnimLanding | kAnimAirborne, 0.31, false,
         kAnimLanding | kAnimLanded, 0.31, 0.0},
        {"no landing", kAnimAirborne | kAnimSteerAir, 0.5, false, kAnimAirborne, 0.0, 1.5},
        {"forced", kAnimAirborne | kAnimSteerAir, 0.5, true, 0, 0.0, 0.0},
        {"forced on the ground", kAnimSteerAir, 0.5, true, kAnimSteerAir, 0.0, 1.5},
    };
    for (const Row& row : rows) {
        c_->animState.flags = row.flags;
        c_->animState.rootMotionTime = row.rootMotionTime;
        c_->animState.airTime = 1.5;
        c_->animState.descent = 2.0f;
        // Both start opposite to what a launch sets, so the checks below catch a launch that
        // changes nothing as well as another row that changes them.
        c_->state.groundAlignment = 0;
        c_->state.noAlignment = 1;
        c_->UpdateRootMotion(row.force);
        EXPECT_EQ(c_->animState.flags, row.flagsAfter) << row.name;
        EXPECT_EQ(c_->animState.rootMotionTime, row.rootMotionTimeAfter) << row.name;
        EXPECT_EQ(c_->animState.airTime, row.airTimeAfter) << row.name;
        const bool launched = (row.flags & kAnimLaunch) != 0;
        EXPECT_EQ(c_->state.groundAlignment, launched ? 1 : 0) << row.name;
        EXPECT_EQ(c_->state.noAlignment, launched ? 0 : 1) << row.name;
    }
    // Setting the mode forces the landing.
    c_->animState.flags = kAnimAirborne;
    c_->SetRootMotionMode(0);
    EXPECT_EQ(c_->animState.rootMotionMode, 0);
    EXPECT_EQ(c_->animState.flags, 0u);
}

// The reset clears the times, fall values, launch direction and root step, and puts the mode back
// to 1. Flags, ragdoll start, walkable, external velocity and group survive it. Each field starts
// at a value that tells the two outcomes apart.
TEST_F(RootMotionTest, ResetMotionKeepsWhatItMust) {
    CharacterAnimState& s = c_->animState;
    CharacterGroup group;
    s.flags = 0x1f;
    s.airTime = s.nearGroundTime = s.rootMotionTime = 1.0;
    s.ragdollStart = 4.0;
    s.descent = s.groundOffset = s.fallCap = 2.0f;
    s.rootMotionMode = 0;
    s.walkable = 1;
    s.launchDirection = s.rootStep = s.externalVelocity = {1.0f, 2.0f, 3.0f};
    s.physicsValues[1] = 5.0f;
    s.group = &group;
    s.ResetMotion();
    EXPECT_EQ(s.flags, 0x1fu);
    EXPECT_EQ(s.airTime + s.nearGroundTime + s.rootMotionTime, 0.0);
    EXPECT_EQ(s.ragdollStart, 4.0);
    EXPECT_EQ(s.descent + s.groundOffset + s.fallCap + s.physicsValues[1], 0.0f);
    EXPECT_EQ(s.rootMotionMode, 1);
    EXPECT_EQ(s.walkable, 1);
    EXPECT_EQ(s.launchDirection.y + s.rootStep.y, 0.0f);
    EXPECT_EQ(s.externalVelocity.y, 2.0f);
    EXPECT_EQ(s.group, &group);
    s.group = nullptr;  // the group is no real one: leaving it must not free it
}

TEST_F(RootMotionTest, EyeHeightWithoutAnEyeSphere) {
    set_.package.rootHeight = 1.25f;
    // The root's y of 5 plus the package's root height of 1.25.
    EXPECT_EQ(c_->GetEyeHeight(), 6.25f);
}

}  // namespace

namespace {

// A driver whose answers each row sets directly; the other overrides do nothing.
class FormationDriver : public AiDriver {
public:
    void Detach() override {}
    void SetFlag(uint32_t, bool) override {}
    void SetActive(bool) override {}
    void ForgetCharacter(Character*) override {}
    float MinimumWeight() const override { return 0.0f; }
    bool IsDetached() const override { return detached; }
    // Writes the offset even when it returns false, so a caller that ignored the result would turn
    // towards a slot that is not held.
    bool FormationOffset(Vector3f& out) const override {
        out = offset;
        return holdsSlot;
    }
    Vector3f offset = {0, 0, 0};
    bool holdsSlot = false;
    bool detached = false;
};

// A driver holding a formation slot turns the character back towards the
// slot: the target is the negated offset, seen from the world move
// direction (here the root's z, the move direction being forward).
TEST_F(RootMotionTest, FormationSlotsSetTheHeadingToTarget) {
    const float pi = float(M_PI);
    struct Row {
        const char* name;
        bool driver;
        bool holdsSlot;
        bool detached;
        Vector3f offset;
        float heading;
    } rows[] = {
        {"no driver", false, false, false, {1, 0, 0}, 0.0f},
        {"no slot", true, false, false, {1, 0, 0}, 0.0f},
        {"slot to the right", true, true, false, {1, 0, 0}, pi / 2},
        {"slot ahead", true, true, false, {0, 0, -2}, 0.0f},
        {"slot behind left", true, true, false, {-1, 0, 1}, -3 * pi / 4},
        {"detached driver", true, true, true, {1, 0, 0}, 0.0f},
    };
    FormationDriver driver;
    for (const Row& row : rows) {
        driver.holdsSlot = row.holdsSlot;
        driver.detached = row.detached;
        driver.offset = row.offset;
        c_->driver = row.driver ? &driver : nullptr;
        EXPECT_NEAR(c_->GetHeadingToTarget(), row.heading, 1e-6f) << row.name;
    }
    // The driver is a local and the fixture's character outlives it, so the pointer must be
    // cleared before the test body ends.
    c_->driver = nullptr;
}

}  // namespace
