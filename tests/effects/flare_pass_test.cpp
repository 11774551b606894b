// The flare passes against a recording device: which flares are rejected
// before any query, the colours and quads they draw, world items outliving
// "delay", and what a missing or silent query leaves; then, on the headless
// device, the occlusion counts against numpy.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/editors/effect_editors.h"
#include "effects/flare_pass.h"
#include "effects/light_scene_fake.h"
#include "effects/lights/light_flare.h"
#include "effects/lights/scene_light_state.h"
#include "effects/model_effect.h"
#include "effects/support/effect_device_fixture.h"
#include "effects/support/effect_images.h"
#include "effects/support/recording_effect_device.h"
#include "model/data/model_fixture.h"
#include "model/instance/model_instance.h"
#include "model/link/object_link.h"
#include "render/global_textures.h"
#include "support/python_reference.h"

using namespace effects;

namespace {

namespace gpu = platform::gpu;
using RS = gpu::RenderState;
using effects_test::EffectImages;

constexpr double kPi = 3.14159265358979323846;

// An occlusion query that answers a set count, or "not yet" for ever.
class FakeQuery : public gpu::Query {
public:
    // The sample count GetData writes out. The tests set it from the area of the disc they expect
    // to be drawn.
    uint32_t count = 0;
    // While set, GetData answers kFalse and leaves the caller's buffer untouched, however often it
    // is asked.
    bool silent = false;
    // Counts Issue calls that carry the begin flag. The tests read it to tell a flare rejected
    // before its query from one rejected by the query's answer.
    int32_t begins = 0;
    gpu::QueryType GetType() override { return gpu::QueryType::Occlusion; }
    uint32_t GetDataSize() override { return 4; }
    gpu::Result Issue(uint32_t flags) override {
        if (flags & gpu::kIssueBegin) ++begins;
        return gpu::kOk;
    }
    gpu::Result GetData(void* data, uint32_t, uint32_t) override {
        if (silent) return gpu::kFalse;
        *static_cast<uint32_t*>(data) = count;
        return gpu::kOk;
    }
    // The reference count is a stub: the fakes are fixture members or locals, so a Release must
    // not destroy them.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
};

TEST(FlareQuads, DiscAndFlareCornersAndTexturePairs) {
    render::BatchVertex disc[6], flare[6];
    // Centre (10, 20) and half size 2 give corners at 8 and 12 across, 18 and 22 down. The depth
    // 0.25 has to reach every vertex unchanged.
    EmitDiscQuad(disc, 10.0f, 20.0f, 0.25f, 2.0f);
    EmitFlareQuad(flare, 10.0f, 20.0f, 4.0f, -0.5f);
    // Columns are x, y, u, v. Here u runs with y and v with x: the corner (8, 22) has u = 1 and v
    // = -1.
    const float kDisc[6][4] = {{8, 18, -1, -1}, {8, 22, 1, -1},  {12, 22, 1, 1},
                               {12, 22, 1, 1},  {12, 18, -1, 1}, {8, 18, -1, -1}};
    // Columns are x, y, u, v, u2, v2. The offset -0.5 stretches the first pair from -0.5 to 1.5,
    // that is from the offset to one minus the offset, so image 0 covers only the middle half of
    // the quad. The second pair stays at 0 to 1 whatever the offset.
    const float kFlare[6][6] = {{6, 16, -0.5f, -0.5f, 0, 0}, {6, 24, 1.5f, -0.5f, 1, 0},
                                {14, 24, 1.5f, 1.5f, 1, 1},  {14, 24, 1.5f, 1.5f, 1, 1},
                                {14, 16, -0.5f, 1.5f, 0, 1}, {6, 16, -0.5f, -0.5f, 0, 0}};
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(disc[i].x, kDisc[i][0]);
        EXPECT_EQ(disc[i].y, kDisc[i][1]);
        EXPECT_EQ(disc[i].z, 0.25f);
        EXPECT_EQ(disc[i].u, kDisc[i][2]);
        EXPECT_EQ(disc[i].v, kDisc[i][3]);
        const float got[6] = {flare[i].x, flare[i].y,  flare[i].u,
                              flare[i].v, flare[i].u2, flare[i].v2};
        for (int k = 0; k < 6; ++k) EXPECT_EQ(got[k], kFlare[i][k]) << k;
        EXPECT_EQ(flare[i].z, 0.0f);
        // White vertices leave the tint to other inputs; the pass tests below read the flare's
        // colours from pixel shader constants.
        EXPECT_EQ(flare[i].colour, 0xFFFFFFFFu);
    }
}

// ---------------------------------------------------------------------------
// States against a recording device

class FlarePassStates : public ::testing::Test {
protected:
    static constexpr float kWidth = 200.0f;
    static constexpr float kHeight = 100.0f;
    static constexpr int32_t kColour0Register = 3;
    static constexpr int32_t kColour1Register = 4;

    // Builds a device whose programs are mere addresses, a camera at the origin with a 200 by 100
    // screen, and one model flare that the tests share. The flare's two blends differ, so a mix-up
    // of the two colour constants shows in the results.
    FlarePassStates() {
        render::ShaderSet& set = device().shaders;
        // The programs are the addresses of plain ints, good only as distinct non-null identities.
        // Nothing may call through them, which is why the destructor takes them out again.
        set.fx0.vertexShader = reinterpret_cast<gpu::VertexShader*>(&objects[0]);
        set.fx0.pixelShader = reinterpret_cast<gpu::PixelShader*>(&objects[1]);
        set.ps_flare.pixelShader = reinterpret_cast<gpu::PixelShader*>(&objects[2]);
        // The state test reads the screen projection back from vertex registers 8 to 11, so this
        // number and that test must change together.
        set.fx0.constants[render_shaders::kFnViewProj].vertexRegister = 8;
        set.ps_flare.constants[render_shaders::kFlareColour0].pixelRegister = kColour0Register;
        set.ps_flare.constants[render_shaders::kFlareColour1].pixelRegister = kColour1Register;
        device().occlusionQuery = &query;
        geometry::Transform3d pose;
        pose.SetScaledIdentity(1.0);
        camera.pose.Set(pose);
        // The view is 2 wide and 1 high at distance 1, the same shape as the screen. At distance 5
        // it is 10 wide, so 0.1 to the side moves a point by 2 pixels.
        camera.unitWidth = 2.0f;
        camera.unitHeight = 1.0f;
        camera.nearDistance = 0.05f;
        camera.screenRect = {0.0f, 0.0f, kWidth, kHeight};
        camera.UpdateProjection();
        camera.UpdateMatrices();
        view.camera = &camera;
        view.rect[2] = kWidth;
        view.rect[3] = kHeight;
        editor.blend0 = EffectParam::MakeNumber(0.8f);
        editor.blend1 = EffectParam::MakeNumber(0.5f);
        editor.color0 = EffectParam::MakeColour({1.0f, 0.5f, 0.25f});
        flare.definition = &editor;
        effect.data = &flare;
        // Half size as a share of the view's width: 0.05 of 200 is 10 pixels, in both directions.
        effect.r = 0.05f;
        // Keeps the wait short in the test whose query does not answer.
        pass.waitMilliseconds = 1;
    }
    ~FlarePassStates() override {
        // The flare is a member of this fixture, while other tests hand the effect a
        // heap-allocated one and leave it there. The effect must let go of the member before it is
        // destroyed itself.
        effect.data = nullptr;
        device().occlusionQuery = nullptr;
        render::ShaderSet& set = device().shaders;
        set.fx0.vertexShader = nullptr;
        set.fx0.pixelShader = nullptr;
        set.ps_flare.pixelShader = nullptr;
    }

    render::dx9::Device& device() { return recording.owner; }
    render_test::PassRecordingDevice& recorder() { return recording.recorder; }
    // The count that gives the fraction for a model flare's disc.
    static uint32_t CountFor(double visible) {
        const double h = kModelFlareDiscSize * kWidth;
        // Rounding to whole samples is coarse for so small a disc. With a half size of 2 pixels
        // the area is about 12.57, so 1.0 gives 13 samples, 0.5 gives 6 and 0.05 gives 1. Tests
        // therefore work the fraction out again from the count, and "fully visible" comes back as
        // about 1.03.
        return uint32_t(std::lround(visible * kPi * h * h));
    }
    // Callers check for four values before they index the result, which catches a register that
    // was not written since the last clear.
    std::vector<float> PixelConstant(int32_t reg) {
        return recorder().pixelConstants[uint32_t(reg)];
    }

    int objects[4] = {};
    FakeQuery query;
    effects_test::RecordingEffectDevice recording;
    render::Camera camera;
    render::View view;
    FlareEditor editor;
    LightFlare flare;
    effects::ModelEffect effect;
    FlarePass pass;
};

// The camera looks down -Z from the origin; a flare 5 in front of it.
TEST_F(FlarePassStates, ModelFlareRejectionsAndColoursAsATable) {
    // A direction turned 61 degrees from +Z, the way back to the camera, lies just outside the 60
    // degree limit.
    const double s60 = std::sin(61.0 * kPi / 180.0), c60 = std::cos(61.0 * kPi / 180.0);
    struct Case {
        const char* name;
        Vector3d position;
        Vector3d direction;
        double visible;  // the query's answer as a fraction
        bool queried;
        bool drawn;
        double e;  // |p|^2 / 0.04 where drawn
    };
    // The cases with queried false must fail on geometry alone. The last one passes the geometry
    // and fails on the answer: 1 sample of about 12.57 is 0.08, under the 0.1 limit. At 0.21 off
    // axis, 0.0441 / 0.04 is already above 1.
    const Case cases[] = {
        {"on axis", {0, 0, -5}, {0, 0, 1}, 1.0, true, true, 0.0},
        {"behind", {0, 0, 5}, {0, 0, 1}, 1.0, false, false, 0.0},
        {"nearer than 0.1", {0, 0, -0.05}, {0, 0, 1}, 1.0, false, false, 0.0},
        {"beyond 60 degrees", {0, 0, -5}, {s60, 0, c60}, 1.0, false, false, 0.0},
        {"0.21 off axis", {0.21, 0, -5}, {0, 0, 1}, 1.0, false, false, 0.0},
        {"0.1 off axis", {0.1, 0, -5}, {0, 0, 1}, 0.5, true, true, 0.25},
        {"below 0.1 visible", {0, 0, -5}, {0, 0, 1}, 0.05, true, false, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder, its constants and the query are shared by all cases, so each case starts
        // by clearing what the previous one left.
        recorder().draws.clear();
        recorder().pixelConstants.clear();
        query.begins = 0;
        query.count = CountFor(c.visible);
        pass.DrawOccludedFlare(device(), view, effect, c.position, c.direction);
        EXPECT_EQ(query.begins, c.queried ? 1 : 0);
        // The disc's draw, then the flare's.
        ASSERT_EQ(recorder().draws.size(), size_t(c.queried) + size_t(c.drawn));
        if (!c.drawn) continue;
        const double h = kModelFlareDiscSize * kWidth;
        // Taken from the rounded count and not from the table: the 0.5 case really measures 6 /
        // 12.57, about 0.48.
        const double visible = query.count / (kPi * h * h);
        // Distance from the axis dims only the first colour. At 0.1 off axis e is 0.01 / 0.04 =
        // 0.25, so k0 keeps three quarters while k1 depends on visibility alone.
        const double k0 = 0.8 * visible * (1.0 - c.e), k1 = 0.5 * visible;
        const std::vector<float> c0 = PixelConstant(kColour0Register);
        const std::vector<float> c1 = PixelConstant(kColour1Register);
        ASSERT_EQ(c0.size(), 4u);
        ASSERT_EQ(c1.size(), 4u);
        // Alpha carries the plain strength k0, and the editor's colour (1, 0.5, 0.25) scales only
        // red, green and blue.
        const double want0[4] = {k0, 0.5 * k0, 0.25 * k0, k0};
        for (int k = 0; k < 4; ++k) {
            EXPECT_NEAR(c0[size_t(k)], want0[k], 1e-5) << k;
            EXPECT_NEAR(c1[size_t(k)], k1, 1e-5) << k;  // "color1" unset: white
        }
        // The flare quad: half size "r" x W at the source's screen point,
        // image 0 offset by visible - 1.
        const std::vector<render::BatchVertex> v = recording.DrawnVertices();
        // Six vertices for each quad in draw order: 0 to 5 are the disc, 6 to 11 the flare.
        ASSERT_EQ(v.size(), 12u);
        // The projection done by hand: x = 0.1 at z = -5 gives 0.1 / 5 / 2 + 0.5 = 0.51, which is
        // pixel 102 of 200.
        const double x = (-c.position.x / c.position.z / 2.0 + 0.5) * kWidth;
        EXPECT_NEAR(v[6].x, x - effect.r * kWidth, 1e-3);
        EXPECT_NEAR(v[6].y, 0.5 * kHeight - effect.r * kWidth, 1e-3);
        EXPECT_NEAR(v[6].u, visible - 1.0, 1e-6);
        // The disc: half size 0.01 x W at the camera's depth value.
        EXPECT_NEAR(v[0].x, x - h, 1e-3);
        // The disc sits at the source's own depth, so the depth test decides which of its pixels
        // count. The match is exact because the same conversion is expected on both sides.
        EXPECT_EQ(v[0].z, camera.ViewZToDepth(float(c.position.z)));
    }
}

TEST_F(FlarePassStates, OcclusionTestSetsItsStatesAndRestoresColourWrites) {
    query.count = 50;
    // Half size 4 gives an area of about 50.27, so 50 samples should come back as roughly 0.995.
    const float visible =
        pass.OcclusionTest(device(), camera, &query, 50, 50, 0.5f, 4.0f, 0.0f, true);
    EXPECT_NEAR(visible, 50.0 / (kPi * 16.0), 1e-6);
    ASSERT_EQ(recorder().draws.size(), 1u);
    // The number of state calls recorded up to the draw. Passing it to RenderStateValue reads a
    // state as it stood for that draw, while leaving it out reads the value after the pass has
    // cleaned up.
    const size_t calls = recorder().draws[0].renderStateCalls;
    // The disc has to be counted without leaving a trace, so colour and depth writes are both off.
    // The alpha test drops texels with alpha 3 or less, which keeps the quad's corners outside the
    // disc out of the count.
    const struct {
        RS state;
        uint32_t value;
    } during[] = {
        {RS::CullMode, uint32_t(gpu::Cull::None)},
        {RS::SrcBlend, uint32_t(gpu::Blend::One)},
        {RS::DestBlend, uint32_t(gpu::Blend::InvSrcAlpha)},
        {RS::AlphaBlendEnable, 1},
        {RS::AlphaTestEnable, 1},
        {RS::AlphaRef, 3},
        {RS::AlphaFunc, uint32_t(gpu::Cmp::Greater)},
        {RS::ZWriteEnable, 0},
        {RS::ColorWriteEnable, 0},
        {RS::ZFunc, uint32_t(gpu::Cmp::LessEqual)},
    };
    for (const auto& s : during)
        EXPECT_EQ(recorder().RenderStateValue(s.state, calls), s.value) << int(s.state);
    // The quad's coordinates run from -1 to 1 while the image holds only a quarter disc. Mirroring
    // unfolds it into a whole one.
    for (const gpu::SamplerState s : {gpu::SamplerState::AddressU, gpu::SamplerState::AddressV})
        EXPECT_EQ(recorder().SamplerStateValue(0, s), uint32_t(gpu::TextureAddress::Mirror));
    EXPECT_EQ(recorder().RenderStateValue(RS::AlphaTestEnable), 0);
    // 15 enables all four channels. Left at 0, later draws would put nothing on the screen.
    EXPECT_EQ(recorder().RenderStateValue(RS::ColorWriteEnable), 15);
    // The screen projection in the basic program's matrix register.
    for (uint32_t r = 0; r < 4; ++r)
        EXPECT_EQ(
            recorder().vertexConstants[8 + r],
            std::vector<float>(camera.screenProjection.m[r], camera.screenProjection.m[r] + 4));
}

TEST_F(FlarePassStates, SilentQueryGivesUpAndTheLastFractionStands) {
    query.silent = true;
    // The 0.7 passed in is the previous fraction, handed back unchanged when no answer comes.
    // Colour writes must be restored on this path too.
    EXPECT_EQ(pass.OcclusionTest(device(), camera, &query, 50, 50, 0.5f, 4.0f, 0.7f, false), 0.7f);
    EXPECT_EQ(recorder().RenderStateValue(RS::ColorWriteEnable), 15);
    // No query at all: nothing measured, nothing drawn.
    recorder().draws.clear();
    // A null query differs from a silent one: the result is 0 and not the previous 0.7.
    EXPECT_EQ(pass.OcclusionTest(device(), camera, nullptr, 50, 50, 0.5f, 4.0f, 0.7f, false), 0.0f);
    EXPECT_TRUE(recorder().draws.empty());
    // Model flares share the renderer's query and its last answer.
    query.silent = false;
    query.count = CountFor(0.9);
    pass.DrawOccludedFlare(device(), view, effect, {0, 0, -5}, {0, 0, 1});
    const float measured = pass.lastModelFraction;
    // The wide tolerance covers rounding: 0.9 of the disc is 11.3 samples, so 11 are reported and
    // about 0.875 is measured.
    EXPECT_NEAR(measured, 0.9, 0.05);
    query.silent = true;
    recorder().draws.clear();
    pass.DrawOccludedFlare(device(), view, effect, {0, 0, -5}, {0, 0, 1});
    // The disc is still drawn for the unanswered query, and the kept fraction of about 0.875 is
    // above the limit, so the flare follows.
    EXPECT_EQ(recorder().draws.size(), 2u);
    EXPECT_EQ(pass.lastModelFraction, measured);
}

TEST_F(FlarePassStates, ViewWithoutWidthDrawsNoFlare) {
    view.rect[2] = 0.0f;
    // A generous count, so that a missing draw can only come from the zero width and not from a
    // low fraction.
    query.count = 1000;
    pass.DrawOccludedFlare(device(), view, effect, {0, 0, -5}, {0, 0, 1});
    SceneLight light;
    light.position = {0.0f, 0.0f, -5.0f};
    light.flags = kLightOcclusionFlare;
    light.occlusionQuery = &query;
    flare.owner = &light;
    light.flare = &flare;
    pass.DrawLightFlare(device(), view, light, 1.0f);
    // The light is a local and the flare a fixture member, so the two are parted before the light
    // goes out of scope.
    light.flare = nullptr;
    EXPECT_EQ(query.begins, 0);
    EXPECT_TRUE(recorder().draws.empty());
}

// Lights: skipped without a flare, drawn only when tested or active; the
// brightness scales red, green and blue, never alpha; a light whose query
// cannot be made counts as not tested.
TEST_F(FlarePassStates, LightFlaresAsATable) {
    struct Case {
        const char* name;
        bool hasFlare;
        bool tested;
        bool active;
        bool ownQuery;  // else CreateQuery leaves none
        float brightness;
        bool queried;
        bool drawn;
    };
    // An untested but active light is drawn without any query. In the last row the test is asked
    // for but has no query, and as the light is not active either, nothing is drawn.
    const Case cases[] = {
        {"no flare", false, true, true, true, 1.0f, false, false},
        {"untested, inactive", true, false, false, true, 1.0f, false, false},
        {"untested, active", true, false, true, true, 1.0f, false, true},
        {"tested", true, true, false, true, 1.0f, true, true},
        {"tested, half bright", true, true, false, true, 0.5f, true, true},
        {"no query made", true, true, false, false, 1.0f, false, false},
    };
    effects::SceneLightState scene;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder().draws.clear();
        recorder().pixelConstants.clear();
        query.begins = 0;
        const double h = kLightFlareDiscSize * kWidth;
        // The whole disc's area in samples, so a tested light measures close to 1.
        query.count = uint32_t(std::lround(kPi * h * h));
        scene.lights.clear();
        SceneLight light;
        light.position = {0.0f, 0.0f, -5.0f};
        light.flags = c.tested ? kLightOcclusionFlare : 0u;
        light.occlusionQuery = c.ownQuery ? &query : nullptr;
        ASSERT_GE(scene.lights.Add(light), 0);
        LightFlare lightFlare;
        // The owner has to be the element stored in the list, since that is the light the pass
        // walks over, and not the local used to fill it.
        lightFlare.owner = &scene.lights[0];
        lightFlare.definition = &editor;
        lightFlare.active = c.active ? 1 : 0;
        lightFlare.fade = 1.0;
        if (c.hasFlare) scene.lights[0].flare = &lightFlare;
        pass.DrawLightFlares(device(), view, scene, c.brightness);
        // The flare lives only for this turn of the loop. It is detached before the assertions
        // below, because a failing ASSERT returns at once and would leave the list pointing at it.
        scene.lights[0].flare = nullptr;
        EXPECT_EQ(query.begins, c.queried ? 1 : 0);
        ASSERT_EQ(recorder().draws.size(), size_t(c.queried) + size_t(c.drawn));
        // Checked ahead of the skip for undrawn cases: depth writes are on and no pixel shader is
        // bound after the pass, whether or not it drew a flare.
        EXPECT_EQ(recorder().RenderStateValue(RS::ZWriteEnable), 1);
        EXPECT_EQ(recorder().pixelShader, nullptr);
        if (!c.drawn) continue;
        const std::vector<float> c0 = PixelConstant(kColour0Register);
        const std::vector<float> c1 = PixelConstant(kColour1Register);
        ASSERT_EQ(c0.size(), 4u);
        for (int k = 0; k < 4; ++k) {
            const float scale = k < 3 ? c.brightness : 1.0f;
            // The flare object keeps its unscaled colours and the brightness enters only in the
            // constants. At brightness 0.5 red, green and blue are halved and alpha is not.
            EXPECT_FLOAT_EQ(c0[size_t(k)], lightFlare.colour0[k] * scale) << k;
            EXPECT_FLOAT_EQ(c1[size_t(k)], lightFlare.colour1[k] * scale) << k;
        }
        // Guards against a hollow match in which the colour and the constant are both zero.
        EXPECT_GT(c1[3], 0.0f);
    }
}

// ---------------------------------------------------------------------------
// Model flares of a scene's models

class FlareModels : public ModelFixture {
protected:
    // Installs a model with a single root joint and places one instance 5 in front of the origin,
    // where the test's camera looks.
    void SetUp() override {
        ModelFixture::SetUp();
        tools::ModelDesc m;
        m.joints = {{"root", -1, tools::kIdentity, 0}};
        Install({{"lamp", m}});
        model_ = ModelInstance::Create(&scene_, ElementIndex("lamp"));
        ASSERT_NE(model_, nullptr);
        Transform3d at;
        at.SetScaledIdentity(1.0);
        at.translation = {0.0, 0.0, -5.0};
        model_->SetTransform(at, false);
        state_.scene = &scene_;
    }
    void TearDown() override {
        // The instances were made from the model that SetUp installed, so they go before the base
        // fixture takes its own setup down.
        scene_.DestroyModels();
        ModelFixture::TearDown();
    }

    test_support::LightSceneFake scene_;
    effects::SceneLightState state_;
    ModelInstance* model_ = nullptr;
};

TEST_F(FlareModels, DelayRemovesOldWorldItemsAndEndsAttachedFlares) {
    struct Case {
        const char* name;
        float delay;
        bool link;
        double effectTime;
        size_t itemsLeft;  // of three, spawned 2.5, 1 and 3 s ago
        int32_t begins;
    };
    // A delay of 0 means no limit. World items are judged one by one by their age, and each
    // survivor starts one query. An attached flare is judged by the effect's own time, starts at
    // most one query and leaves the stored world items alone.
    const Case cases[] = {
        {"world, delay 0", 0.0f, false, 0.0, 3, 3},
        {"world, delay 2", 2.0f, false, 0.0, 1, 1},
        {"attached, within delay", 2.0f, true, 1.5, 3, 1},
        {"attached, past delay", 2.0f, true, 2.5, 3, 0},
        {"attached, delay 0", 0.0f, true, 100.0, 3, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        effects_test::RecordingEffectDevice recording;
        FakeQuery query;
        query.count = 1000;
        recording.owner.occlusionQuery = &query;
        render::Camera camera;
        Transform3d pose;
        pose.SetScaledIdentity(1.0);
        camera.pose.Set(pose);
        render::View view;
        view.camera = &camera;
        view.rect[2] = 200.0f;
        view.rect[3] = 100.0f;
        camera.screenRect = {0.0f, 0.0f, 200.0f, 100.0f};
        camera.UpdateProjection();
        camera.UpdateMatrices();
        FlareEditor editor;
        auto* effect = new effects::ModelEffect();
        effect->data = new LightFlare();
        effect->data->definition = &editor;
        effect->delay = c.delay;
        effect->time = c.effectTime;
        // The test's own reference keeps the effect alive through ReleaseEffects; the Release at
        // the end of the loop gives it back. The link is handled the same way, even in the cases
        // that do not pass it on.
        effect->AddReference();
        auto* link = new model::ObjectLink();
        link->active = 1;
        link->AddReference();
        model_->InsertEffect(effect, c.link ? link : nullptr);
        ASSERT_EQ(model_->effects.count, 1);
        model::ModelEffectEntry& entry = *model_->effects[0];
        entry.frame.SetScaledIdentity(1.0);
        scene_.time = 10.0;
        // With the scene at 10 s the spawn times are 7.5, 9 and 7. The one young enough for a
        // delay of 2 stands between two old ones, so removal has to work at both ends of the list
        // without skipping a neighbour.
        for (const double age : {2.5, 1.0, 3.0}) {
            model::EffectWorldItem item = {{0.0f, 0.0f, -5.0f}, {0.0f, 0.0f, 1.0f}, 10.0 - age};
            ASSERT_GE(entry.world.Add(item), 0);
        }
        FlarePass pass;
        pass.DrawFlares(recording.owner, view, state_);
        EXPECT_EQ(query.begins, c.begins);
        ASSERT_EQ(size_t(entry.world.count), c.itemsLeft);
        if (c.itemsLeft == 1) {
            // The survivor must be the item of age 1, spawned at 10 - 1 = 9.
            EXPECT_EQ(entry.world[0].spawnTime, 9.0);
        }
        // The query is declared after the device and is destroyed first, so the device must not
        // keep its address.
        recording.owner.occlusionQuery = nullptr;
        model_->ReleaseEffects();
        link->ReleaseReference();
        effect->Release();
    }
}

// ---------------------------------------------------------------------------
// Occlusion and flare pixels on the headless device

constexpr int32_t kShadowSize = 256;
constexpr uint32_t kBackground = 0xFF204060u;

// The "shadow" image: a quarter disc at its first corner, which mirrored
// addressing over -1..1 makes a whole disc; or opaque all over.
std::string ShadowTga(bool disc) {
    return effects_test::ImageTga(kShadowSize, kShadowSize, [disc](int32_t x, int32_t y) {
        const double u = (x + 0.5) / kShadowSize, v = (y + 0.5) / kShadowSize;
        // Texels outside the disc are white as well and differ only in alpha, so the alpha test
        // alone shapes the count.
        return !disc || u * u + v * v < 1.0 ? 0xFFFFFFFFu : 0x00FFFFFFu;
    });
}

// numpy: pixel centres (k + 0.5, j + 0.5) inside the circle.
uint32_t NumpyDiscCount(double cx, double cy, double h, uint32_t w, uint32_t hgt) {
    // Counts by brute force over the whole target and shares no code with the pass. A pixel
    // belongs to the disc if its centre is strictly inside the radius, which is the third
    // argument.
    static const char* kScript = R"PY(
import sys
import numpy as np
cx, cy, r, w, h = map(float, sys.argv[1:6])
py, px = np.mgrid[0:int(h), 0:int(w)] + 0.5
sys.stdout.write(str(int(np.count_nonzero((px - cx) ** 2 + (py - cy) ** 2 < r * r))))
)PY";
    bool ok = false;
    const std::string out = RunPython(kScript,
                                      {std::to_string(cx), std::to_string(cy), std::to_string(h),
                                       std::to_string(w), std::to_string(hgt)},
                                      &ok);
    // A failed run gives 0, which the caller's lower bound on the count turns into a test failure.
    return ok && !out.empty() ? uint32_t(std::stoul(out)) : 0;
}

class FlarePixels : public ::testing::Test, public effects_test::EffectDeviceFixture {
protected:
    void SetUp() override {
        if (!PythonAvailable()) GTEST_SKIP() << "no Python";
        ASSERT_TRUE(StartDevice());
        ASSERT_EQ(d->CreateQuery(gpu::QueryType::Occlusion, &query), gpu::kOk);
        camera.BuildScreenProjection();
    }
    void TearDown() override {
        // TearDown also runs after a skipped or failed SetUp, when no query may have been created.
        if (query != nullptr) query->Release();
        // The shadow image belongs to a local of the test body that is gone by now, so the device
        // must drop its pointer.
        device.globalImages[render::kGlobalImageShadow] = nullptr;
    }
    void UseShadow(EffectImages& images) {
        // Every image is marked as used before the upload; the check at the end confirms that the
        // shadow image got a texture from it.
        for (uint32_t i = 0; i < images.package->ImageCount(); ++i)
            images.package->UseImage(int32_t(i), 0);
        images.Upload(device);
        device.globalImages[render::kGlobalImageShadow] = images.Find("shadow");
        ASSERT_NE(images.Find("shadow")->handle, nullptr);
    }
    // A depth-writing quad from x0 to x1 over the whole height at depth z.
    void Occluder(float x0, float x1, float z) {
        d->SetRenderState(RS::ZEnable, 1);
        d->SetRenderState(RS::ZWriteEnable, 1);
        d->SetRenderState(RS::ZFunc, uint32_t(gpu::Cmp::LessEqual));
        d->SetRenderState(RS::AlphaBlendEnable, 0);
        d->SetRenderState(RS::CullMode, uint32_t(gpu::Cull::None));
        d->SetVertexShader(device.shaders.fx0.vertexShader);
        d->SetPixelShader(device.shaders.ps0c.pixelShader);
        // An opaque black occluder.
        const float black[4] = {0.0f, 0.0f, 0.0f, 1.0f};
        d->SetPixelShaderConstantF(
            uint32_t(device.shaders.ps0c.constants[render_shaders::kFnTex0].pixelRegister), black,
            1);
        // An identity world matrix with the screen projection lets the corners be given directly
        // in pixels.
        render::Matrix4f identity;
        identity.SetIdentity();
        const auto& c = device.shaders.fx0.constants;
        d->SetVertexShaderConstantF(uint32_t(c[render_shaders::kFnWorld].vertexRegister),
                                    &identity.m[0][0], 4);
        d->SetVertexShaderConstantF(uint32_t(c[render_shaders::kFnViewProj].vertexRegister),
                                    &camera.screenProjection.m[0][0], 4);
        const float y1 = float(height);
        render::BatchVertex* v = device.batches[0].ReserveVertices(6);
        ASSERT_NE(v, nullptr);
        const float corners[6][2] = {{x0, 0}, {x0, y1}, {x1, y1}, {x1, y1}, {x1, 0}, {x0, 0}};
        for (int i = 0; i < 6; ++i)
            v[i] = {corners[i][0], corners[i][1], z, 0xFF000000u, 0, 0, 0, 0};
        // Draws the six vertices now, while the states and constants set above are still in force.
        device.batches[0].Flush();
    }

    gpu::Query* query = nullptr;
    FlarePass pass;
};

// The disc's count against numpy's pixel centres inside it; half of it
// behind an occluder gives half; an opaque image counts the whole square.
TEST_F(FlarePixels, OcclusionCountsTheDiscsVisiblePixels) {
    // The centre is shifted by uneven fractions of a pixel, so the disc does not sit symmetrically
    // on the pixel grid. Half size 20 gives an area of about 1257 pixels, enough for small
    // tolerances.
    const float cx = float(width) * 0.5f + 0.3f, cy = float(height) * 0.5f - 0.2f, h = 20.0f;
    const uint32_t want = NumpyDiscCount(cx, cy, h, width, height);
    ASSERT_GT(want, 1000u);
    struct Case {
        const char* name;
        bool disc;
        bool occluded;
        double fraction;
        double tolerance;
    };
    // The result is divided by the circle's area even when the image fills the square. The opaque
    // case therefore gives 4h² / (πh²), about 1.27, which also shows that the fraction is not
    // capped at 1.
    const Case cases[] = {
        {"disc", true, false, double(want) / (kPi * h * h), 0.01},
        {"left half behind an occluder", true, true, 0.5, 0.03},
        {"opaque image", false, false, 4.0 / kPi, 0.01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EffectImages images("graphics\\flare_test", {{"shadow", 0, -1, ShadowTga(c.disc)}});
        UseShadow(images);
        d->BeginScene();
        Fill(kBackground);
        // Depth 0.2 lies in front of the disc's 0.5 and the strip ends at the disc's centre, so
        // the left half fails the depth test.
        if (c.occluded) Occluder(0.0f, cx, 0.2f);
        // The previous fraction passed in is -1, a value no count can give, so a query that went
        // unanswered would fail the comparison.
        const float visible =
            pass.OcclusionTest(device, camera, query, cx, cy, 0.5f, h, -1.0f, true);
        d->EndScene();
        EXPECT_NEAR(visible, c.fraction, c.tolerance);
        // Colour writes were off: the picture shows only the occluder.
        const std::vector<uint32_t> pixels = ReadBack();
        ASSERT_FALSE(pixels.empty());
        // Two pixels right of the centre is inside the disc but past the occluder's edge, so a
        // disc that wrote colour would show here.
        const size_t centre = size_t(cy) * width + size_t(cx) + 2;
        EXPECT_EQ(pixels[centre], kBackground);
    }
}

// A model flare fully in view: its two flat images in their colours over
// the background, premultiplied, as the flare program adds them.
TEST_F(FlarePixels, FlareQuadBlendsBothImagesInTheirColours) {
    // Image 1 is premultiplied: its colour channels are already below its alpha of 0x80. Its
    // channels all differ, so swapped channels would show.
    const uint32_t image0 = 0xFFFFFFFFu, image1 = 0x80402010u;
    EffectImages images("graphics\\flare_test",
                        {{"shadow", 0, -1, ShadowTga(true)}, {"a", image0}, {"b", image1}});
    UseShadow(images);
    FlareEditor editor;
    editor.blend0 = EffectParam::MakeNumber(0.5f);
    editor.blend1 = EffectParam::MakeNumber(0.6f);
    editor.color0 = EffectParam::MakeColour({1.0f, 0.5f, 0.0f});
    editor.color1 = EffectParam::MakeColour({0.0f, 0.5f, 1.0f});
    effects::ModelEffect effect;
    effect.data = new LightFlare();
    effect.data->definition = &editor;
    effect.data->image0 = images.Find("a");
    effect.data->image1 = images.Find("b");
    effect.r = 0.1f;
    // The device's own query comes back afterwards: it holds the device,
    // which its release at the end lets go.
    gpu::Query* const own = device.occlusionQuery;
    device.occlusionQuery = query;
    d->BeginScene();
    Fill(kBackground);
    d->SetRenderState(RS::ZEnable, 1);
    // Looking down at the origin from 10 above: a flare at the origin.
    pass.DrawOccludedFlare(device, view, effect, {0, 0, 0}, {0, 0, 1});
    d->EndScene();
    // Put back before the assertions, since a failing ASSERT would return with the test's query
    // still installed in the device.
    device.occlusionQuery = own;
    const double v = pass.lastModelFraction;
    ASSERT_GT(v, 0.9);
    const std::vector<uint32_t> pixels = ReadBack();
    ASSERT_FALSE(pixels.empty());
    const double k0 = 0.5 * v, k1 = 0.6 * v;
    const double c0[4] = {1.0 * k0, 0.5 * k0, 0.0, k0};
    const double c1[4] = {0.0, 0.5 * k1, 1.0 * k1, k1};
    const auto channel = [](uint32_t argb, int k) {
        // Picks red, green or blue for k = 0, 1, 2 by shifting 16, 8 or 0 bits, and scales it to 0
        // to 1.
        return double(argb >> (16 - 8 * k) & 0xFF) / 255.0;
    };
    const double alpha1 = double(image1 >> 24) / 255.0;
    // Each image's alpha is weighted by its strength. At v = 1 this is 0.5 + 0.6 * 0.502, about
    // 0.80, so a fifth of the background shows through.
    const double out_a = c0[3] * 1.0 + c1[3] * alpha1;
    for (const double dx : {-5.0, 0.0, 5.0}) {
        const size_t at = size_t(height / 2) * width + size_t(double(width) / 2 + dx);
        for (int k = 0; k < 3; ++k) {
            const double src = c0[k] * channel(image0, k) + c1[k] * channel(image1, k);
            // The source is added unscaled because it is premultiplied; only the background is
            // reduced. For red at v = 1 this is 0.5 + 0.125 * 0.2, about 0.525.
            const double want = src + channel(kBackground, k) * (1.0 - out_a);
            // Allows two and a half steps of an 8-bit channel for rounding in the shader and the
            // target.
            EXPECT_NEAR(channel(pixels[at], k), want, 2.5 / 255.0)
                << "channel " << k << " at " << dx;
        }
    }
}

}  // namespace
