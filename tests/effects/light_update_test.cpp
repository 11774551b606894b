// The per-view light update (visibility, culling, spot test, scores, order
// and shadow slots), the per-step update of tracks and run-time lights, the
// visibility views, and the light tracks bound to lamps with keys.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "effects/light_scene_fake.h"
#include "effects/light_state_fixture.h"
#include "effects/light_update.h"
#include "effects/lights/light_table.h"
#include "effects/lights/scene_light_state.h"
#include "effects/lights/scene_lights.h"
#include "model/data/model_fixture.h"
#include "model/instance/model_instance.h"
#include "model/model_light_track.h"
#include "render/camera.h"
#include "support/python_reference.h"

using namespace effects;

namespace {

// One light of a case: what goes in, then what the update must make of it. The defaults describe a
// shadow-casting lamp 20 units ahead that is visible at full strength. Rank and slot default to
// "none", so a row that expects to be listed has to say so.
struct LightRow {
    Vector3f position = {0.0f, 0.0f, -20.0f};
    uint32_t flags = kLightRangeFalloff | kLightCastsShadow;
    int32_t kind = 3;
    float nearRange = 100.0f;
    float farRange = 200.0f;
    float cone = 180.0f;
    Vector3f direction = {0.0f, 0.0f, -1.0f};
    float border = 1.0f;
    uint32_t zoneMask = ~0u;
    bool hiddenModel = false;
    bool sphereFails = false;
    // Expected.
    bool visible = true;
    int32_t rank = -1;  // place in the visible list, -1 none
    float strength = 1.0f;
    int32_t firstSlot = -1;  // index of its first shadow slot, -1 none
    float score = -1.0f;     // checked when not negative
};

struct UpdateCase {
    const char* name;
    int32_t detail;
    std::vector<LightRow> lights;
    bool playerEye = false;
};

LightRow At(float z) {
    LightRow row;
    row.position = {0.0f, 0.0f, z};
    return row;
}

}  // namespace

class LightUpdateTest : public LightStateFixture {};

// Each row describes a light and its expected result, and each case runs one update over a fresh
// set of lights. The rows are checked against the mask bits, the visible list, the strengths, the
// slots and the scores.
TEST_F(LightUpdateTest, ViewSeesScoresAndSlotsItsLights) {
    // Two lamps of equal luminance at distances 2 and 20: the farther scores
    // higher and takes its slots first.
    LightRow near2 = At(-2.0f), far20 = At(-20.0f);
    near2.rank = 1;
    // A light takes three slots in a row, so the farther one holds 0 to 2 and this one starts at
    // 3.
    near2.firstSlot = 3;
    near2.score = 1.0f + 2.0f;
    far20.rank = 0;
    far20.firstSlot = 0;
    // The score of a white shadow caster is 1 plus its distance: 21 here against 3 for the near
    // lamp.
    far20.score = 1.0f + 20.0f;
    // Combined surface lights at mid range + 20 are culled at low detail.
    LightRow combined = At(-40.0f), plain = At(-40.0f);
    combined.flags = kLightRangeFalloff | kLightSurfaceCombined;
    // Mid range is (10 + 30) / 2 = 20, and 20 more makes 40, exactly the lamp's distance, so the
    // cull has to include its limit. The plain lamp differs just in its flags and stays.
    combined.nearRange = plain.nearRange = 10.0f;
    combined.farRange = plain.farRange = 30.0f;
    plain.flags = kLightRangeFalloff;
    combined.visible = false;
    plain.rank = 0;
    plain.score = 0.0f;
    LightRow combinedHigh = combined;
    combinedHigh.visible = true;
    combinedHigh.rank = 0;
    // A spot looking away from the view: seen with border light (and drawn
    // at it, having no slot), culled without.
    LightRow awayBorder = At(-20.0f);
    awayBorder.cone = 60.0f;
    // The lamp stands 50 above the eye and shines straight up, so its 60 degree cone misses a view
    // that looks along -Z.
    awayBorder.direction = {0.0f, 1.0f, 0.0f};
    awayBorder.position = {0.0f, 50.0f, 0.0f};
    awayBorder.border = 0.5f;
    awayBorder.rank = 0;
    awayBorder.strength = 0.5f;
    LightRow awayNoBorder = awayBorder;
    awayNoBorder.border = 0.0f;
    awayNoBorder.visible = false;
    awayNoBorder.rank = -1;
    // Even a culled light has its strength put back to 1, from the 0.25 it is given below.
    awayNoBorder.strength = 1.0f;
    // This cone shines away from the eye but along the view, so it lights what the view shows.
    // That keeps the lamp without border light and earns it a slot.
    LightRow intoView = At(-20.0f);
    intoView.cone = 60.0f;
    intoView.border = 0.0f;
    intoView.rank = 0;
    intoView.firstSlot = 0;
    // What hides a light from the view.
    LightRow hidden = At(-5.0f), otherZone = At(-5.0f), sphere = At(-5.0f);
    hidden.hiddenModel = true;
    // The light's zone bits are replaced by a different one, while the other rows have every bit
    // set.
    otherZone.zoneMask = 2u;
    sphere.sphereFails = true;
    for (LightRow* row : {&hidden, &otherZone, &sphere}) row->visible = false;
    // A fill light is seen but neither listed nor scored.
    LightRow fill = At(-5.0f);
    fill.kind = 1;
    fill.score = 0.0f;
    // The player's eye at z = -10 in play.
    LightRow fromPlayer = At(-20.0f);
    fromPlayer.rank = 0;
    fromPlayer.firstSlot = 0;
    // Distance is measured from the player's eye when there is one: from -10 to -20 is 10, where
    // the camera at the origin would give 20.
    fromPlayer.score = 1.0f + 10.0f;

    const UpdateCase cases[] = {
        {"distances 2 and 20", 2, {near2, far20}},
        {"low detail cull", 0, {combined, plain}},
        {"high detail keeps", 2, {combinedHigh}},
        {"spot with border light", 2, {awayBorder}},
        {"spot without border light", 2, {awayNoBorder}},
        {"spot into the view", 2, {intoView}},
        {"hidden model, other zone, sphere", 2, {hidden, otherZone, sphere}},
        {"fill light", 2, {fill}},
        {"player's eye", 2, {fromPlayer}, true},
    };
    const render::Camera eye = EyeLooking({0, 0, 0}, {0, 0, -1}, {0, 1, 0});
    model::SceneView view;
    view.bit = 1;
    view.camera = &eye;
    for (const UpdateCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with an empty light array, so that indexes in the array match the
        // case's rows.
        Reset();
        // The lights hold bare pointers to these models, so the models must live until the case
        // has been checked.
        std::vector<std::unique_ptr<ModelInstance>> owners;
        for (const LightRow& row : c.lights) {
            SceneLight& l = AddMainLight();
            l.kind = row.kind;
            l.position = row.position;
            l.flags = row.flags;
            l.fogStart = row.nearRange;
            l.fogEnd = row.farRange;
            l.coneAngle = row.cone;
            l.direction = row.direction;
            // Square to both directions the rows use, -Z and +Y, so that a spot's axes are well
            // defined.
            l.up = {1.0f, 0.0f, 0.0f};
            l.borderLight = row.border;
            l.zoneMask = row.zoneMask;
            l.visibleMask = 0x10;  // another view's bit stays
            // A stale strength, which the update must overwrite for every lamp.
            l.strength = 0.25f;
            if (row.hiddenModel) {
                owners.push_back(std::make_unique<ModelInstance>());
                owners.back()->flags2 = 4;
                l.instance = owners.back().get();
            }
        }
        // Finds the light's row from its place in the array, which works because all lights were
        // added before the update. The sphere must be centred on the light and reach to the end of
        // its range.
        scene_.lightSphereVisible = [&](const SceneLight& light, const Vector3d& centre,
                                        double radius) {
            EXPECT_EQ(radius, light.fogEnd);
            EXPECT_EQ(centre.z, light.position.z);
            return !c.lights[size_t(&light - state_.lights.data)].sphereFails;
        };
        scene_.hasPlayerEye = c.playerEye;
        scene_.playerEye = {0.0, 0.0, -10.0};
        UpdateLights(state_, view, c.detail, true);

        std::vector<const SceneLight*> listed;
        // The list runs through the lights themselves: listNext leads on and listSelf gives the
        // light at that link.
        for (const SceneLight* n = VisibleLights().head; n != nullptr; n = n->listNext)
            listed.push_back(n->listSelf);
        EXPECT_EQ(VisibleLights().count, int32_t(listed.size()));
        int32_t expectedCount = 0;
        for (size_t i = 0; i < c.lights.size(); ++i) {
            SCOPED_TRACE(i);
            const LightRow& row = c.lights[i];
            const SceneLight& l = state_.lights[int(i)];
            EXPECT_EQ((l.visibleMask & 1u) != 0, row.visible);
            EXPECT_NE(l.visibleMask & 0x10u, 0u);
            // A listed light must stand exactly at its rank. Unexpected entries are caught after
            // the loop, when the list's length is compared with the number of ranked rows.
            if (row.rank >= 0) {
                ++expectedCount;
                ASSERT_LT(size_t(row.rank), listed.size());
                EXPECT_EQ(listed[size_t(row.rank)], &l);
            }
            if (row.kind == 3) {
                EXPECT_EQ(l.strength, row.strength);
            }
            // The light keeps an untyped pointer to the first of its slots, so it is compared with
            // the address of that slot in the shared array.
            const VisibleLight* slot = static_cast<const VisibleLight*>(l.shadowSlot);
            const VisibleLight* expectedSlot =
                row.firstSlot < 0 ? nullptr : &state_.shadows.slots[row.firstSlot];
            EXPECT_EQ(slot, expectedSlot);
            if (row.score >= 0.0f) {
                EXPECT_FLOAT_EQ(l.shadowScore, row.score);
            }
        }
        EXPECT_EQ(int32_t(listed.size()), expectedCount);
        // The models are destroyed at the end of this pass, but the lights last until the next
        // reset, so the pointers are dropped first.
        for (SceneLight& l : state_.lights) l.instance = nullptr;
    }
}

TEST_F(LightUpdateTest, ListOrderMatchesSortedScores) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    // Distinct scores from distance and colour, in a scrambled order; some
    // lights cast no shadow and score 0.
    for (int i = 0; i < 61; ++i) {
        SceneLight& l = AddMainLight();
        l.kind = 3;
        // Since 61 is prime, multiplying by 37 visits each k from 0 to 60 once, in a mixed order:
        // 0, 37, 13, 50 and so on. Each light thus gets its own distance.
        const int k = (i * 37) % 61;
        l.position = {0.0f, float(k) * 0.75f, -3.0f};
        l.colour = {0.2f + 0.01f * float(k % 7), 0.5f, 0.3f};
        l.flags = kLightRangeFalloff | (i % 9 == 4 ? 0u : kLightCastsShadow);
        l.fogStart = 1000.0f;
        l.fogEnd = 2000.0f;
        l.zoneMask = 1u;
    }
    model::SceneView view;
    view.bit = 1;
    // Shadows are off here, yet the lights are still scored and sorted.
    UpdateLights(state_, view, 2, false);
    ASSERT_EQ(VisibleLights().count, 61);
    std::ostringstream scores;
    // Nine significant digits bring a float back unchanged, so equal scores stay equal in the
    // script and different ones stay different.
    scores.precision(9);
    std::vector<float> listed;
    for (const SceneLight* n = VisibleLights().head; n != nullptr; n = n->listNext)
        listed.push_back(n->listSelf->shadowScore);
    for (const SceneLight& l : state_.lights) scores << l.shadowScore << ' ';
    bool ok = false;
    std::istringstream in(
        RunPython("import sys\n"
                  "s = [float(v) for v in sys.argv[1].split()]\n"
                  "print(len(set(s)), *sorted(s, reverse=True))\n",
                  {scores.str()}, &ok));
    ASSERT_TRUE(ok);
    int distinct = 0;
    ASSERT_TRUE(in >> distinct);
    // Seven lights have i % 9 == 4: 4, 13, 22, 31, 40, 49 and 58. They share one score, so six
    // values drop out of the 61.
    EXPECT_EQ(distinct, 61 - 6);  // the non-casters share 0
    // Compares scores and not lights, so the order among the seven zeros does not matter.
    for (const float got : listed) {
        float want = 0.0f;
        ASSERT_TRUE(in >> want);
        EXPECT_FLOAT_EQ(got, want);
    }
    // Without shadows nothing is slotted.
    for (const VisibleLight& slot : state_.shadows.slots) EXPECT_EQ(slot.light, nullptr);
}

// The array of run-time lights holds pointers, so removal shifts the pointers and the remaining
// lights stay where they are. Entries 0 and 2 of the made list must not be read after the step.
TEST_F(LightUpdateTest, StepFreesFinishedRuntimeLightsButNotEffectLights) {
    std::vector<SceneLight*> made;
    for (int i = 0; i < 5; ++i) made.push_back(AddLight(state_));
    state_.effectLights[0] = made[1];
    state_.effectLights[1] = made[3];
    // Marks the two effect lights as finished along with two ordinary ones, so that what tells
    // them apart is their place in effectLights.
    for (const int i : {0, 1, 2, 3}) made[size_t(i)]->kind = model::kLightKindFinished;
    made[4]->kind = 3;
    UpdateLightEffects(state_, 0.1);
    // Lights 0 and 2 go; the rest move down in order.
    ASSERT_EQ(state_.runtimeCount, 3);
    EXPECT_EQ(state_.runtimeLights[0], made[1]);
    EXPECT_EQ(state_.runtimeLights[1], made[3]);
    EXPECT_EQ(state_.runtimeLights[2], made[4]);
    // The step leaves the kind alone as well; a finished effect light is kept as it is and not
    // started again.
    EXPECT_EQ(made[1]->kind, model::kLightKindFinished);
}

TEST_F(LightUpdateTest, VisibilityBindsLightsAndMakesSlotViews) {
    AddMainLight();
    AddMainLight();
    scene_.zoneMask = 6u;
    InitVisibility(state_);
    EXPECT_EQ(scene_.boundLights, 2);
    EXPECT_EQ(state_.lights[1].zoneMask, 6u);
    EXPECT_EQ(scene_.syncs, 1);
    ASSERT_EQ(scene_.views.size(), size_t(kShadowSlots));
    for (int i = 0; i < kShadowSlots; ++i) {
        // Comparing addresses works because the fake keeps its views in a deque, whose elements do
        // not move when more are added at the end.
        EXPECT_EQ(state_.shadows.views[i], &scene_.views[size_t(i)]);
        // The fake hands out bits from 0x100 and doubles each time, so slot 0 has 0x100, slot 1
        // has 0x200 and slot 2 has 0x400.
        EXPECT_EQ(state_.shadows.viewBits[i], 0x100u << i);
    }
}

// Lamps with keys get tracks that the step plays; a one-key lamp keeps its
// definition's values.
class LampTrackTest : public ModelFixture {
protected:
    // The position of 9 and the grey of 0.5 occur in none of the keys used below, so a light's
    // values show whether they came from the definition or from a key.
    static tools::LightDesc Lamp(std::vector<tools::LightKeyDesc> keys) {
        tools::LightDesc light;
        light.name = "lamp";
        light.position = {9, 9, 9};
        light.colour = {0.5f, 0.5f, 0.5f};
        light.keys = std::move(keys);
        light.trackLength = 1.0f;
        return light;
    }
    // The lights and tracks go before the models they came from, and the models before the base
    // fixture.
    void TearDown() override {
        state_.Clear();
        scene_.DestroyModels();
        ModelFixture::TearDown();
    }
    test_support::LightSceneFake scene_;
    SceneLightState state_;
};

TEST_F(LampTrackTest, KeyedLightsFollowTheirTracks) {
    tools::ModelDesc m;
    m.joints = {{"root", -1, tools::kIdentity, 0}};
    // The first lamp moves from y = 1 to y = 3 and turns from red to blue over one second. The
    // second has a single key, which is not enough for a track.
    m.lights = {Lamp({{0.0f, {0, 1, 0}, {1, 0, 0}}, {1.0f, {0, 3, 0}, {0, 0, 1}}}),
                Lamp({{0.0f, {0, 5, 0}, {0, 1, 0}}})};
    Install({{"lamps", m}});
    ModelInstance* lamps = ModelInstance::Create(&scene_, ElementIndex("lamps"));
    ASSERT_NE(lamps, nullptr);
    state_.scene = &scene_;
    state_.AddModelLights(*lamps);
    ASSERT_EQ(state_.lights.count, 2);
    SceneLight& keyed = state_.lights[0];
    SceneLight& single = state_.lights[1];
    ASSERT_NE(TrackOf(keyed), nullptr);
    EXPECT_EQ(TrackOf(single), nullptr);

    // The table's load-time step puts the keyed light on its first key.
    LoadLightTable(state_);
    EXPECT_EQ(keyed.position.y, 1.0f);
    EXPECT_EQ(keyed.colour.x, 1.0f);
    // Still the definition's height; the single key's 5 is not used.
    EXPECT_EQ(single.position.y, 9.0f);
    EXPECT_EQ(single.colour.x, 0.5f);
    UpdateLightEffects(state_, 0.25);
    // A quarter of the way through the track: y is 1 + 0.25 * 2 = 1.5 and blue is 0.25. This also
    // shows that the load-time step used up none of the track.
    EXPECT_FLOAT_EQ(keyed.position.y, 1.5f);
    EXPECT_FLOAT_EQ(keyed.colour.z, 0.25f);
    EXPECT_EQ(keyed.kind, 3);
}

TEST(VisibleLightListTest, EqualScoresSettleInAFixedOrder) {
    // Many lights on four scores: the held lights' order among equals is
    // the partition's, the same on every run.
    std::vector<SceneLight> lights(40);
    VisibleLightList list;
    for (int i = 0; i < 40; ++i) {
        // Every third light keeps its whole score and the others are halved: light 9 gets 63 % 4 =
        // 3, light 5 gets 35 % 4 = 3 halved to 1.5.
        lights[size_t(i)].shadowScore = float((i * 7) % 4) * (i % 3 == 0 ? 1.0f : 0.5f);
        list.Append(lights[size_t(i)]);
    }
    list.SortByScore();
    std::vector<int> order;
    for (const SceneLight* n = list.head; n != nullptr; n = n->listNext)
        order.push_back(int(n->listSelf - lights.data()));
    // Scores fall along the list, but ties do not keep the order they were added in: lights 9, 21
    // and 33 all score 3 and come out as 33, 21, 9. A different way of partitioning would change
    // this list even if the scores were still sorted correctly.
    const std::vector<int> want = {33, 21, 9,  6,  30, 18, 13, 37, 5,  17, 1,  29, 25, 26,
                                   27, 22, 3,  2,  34, 15, 38, 39, 14, 10, 7,  35, 23, 19,
                                   31, 11, 16, 12, 32, 24, 4,  0,  36, 20, 28, 8};
    EXPECT_EQ(order, want);
}
