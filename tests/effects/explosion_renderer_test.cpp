// Explosions' program constants and the bloom weights of the scene's effect
// items as tables, and the explosion editor's assign, blend and preset; the
// explosion pass against a recording device (what it copies, binds and
// draws), then on the headless device: the copy against Pillow's crop and
// resize of the frame, and the drawn pixels against the programs' formula.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "effects/editors/effect_editors.h"
#include "effects/explosion_renderer.h"
#include "effects/lights/scene_light_state.h"
#include "effects/passes/effect_pass_states.h"
#include "effects/scene_effect.h"
#include "effects/support/effect_device_fixture.h"
#include "effects/support/effect_images.h"
#include "effects/support/recording_effect_device.h"
#include "platform/gpu_test_support.h"
#include "render/camera.h"
#include "render/global_textures.h"
#include "render/view.h"
#include "render/view_effects.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"

using namespace effects;

namespace {

namespace gpu = platform::gpu;
using RS = gpu::RenderState;
using effects_test::EffectImages;

// A camera at the origin looking down -Z, two units wide and high at
// distance 1.
render::Camera OriginCamera() {
    render::Camera camera;
    Transform3d pose;
    pose.SetScaledIdentity(1.0);
    camera.pose.Set(pose);
    // With a unit width of 2, a point x to the right at depth z lands at 0.5 + x / z / 2 across
    // the screen. The expected centres in the explosion table rest on this.
    camera.unitWidth = 2.0f;
    camera.unitHeight = 2.0f;
    // The projection and matrices are worked out from the pose and unit sizes, so they are updated
    // after those are set.
    camera.UpdateProjection();
    camera.UpdateMatrices();
    return camera;
}

// Each item gives two constants: centre x, centre y, 0 and intensity, then the extent across and
// down and the noise across and down. The value across is the one down times the aspect, so a push
// covers the same number of pixels both ways.
TEST(ExplosionConstantsTable, WorldAndScreenItems) {
    const render::Camera camera = OriginCamera();
    // Height over width, as for a 4:3 view.
    const float aspect = 0.75f;
    struct Case {
        const char* name;
        Vector3f position;
        bool screen;
        // The screen position counts from the middle of the view: 0.25 and -0.1 give a centre of
        // 0.75 and 0.4.
        float screenX, screenY, weight;
        float extent;  // < 0: unset
        float distance;
        float noise;
        float c0[4];
        float c1[4];
    };
    // A world item's intensity is its distance parameter over its real distance, at most 1, and
    // its extent shrinks by the same factor: 2 / 4 = 0.5 turns 0.2 into 0.1. Noise is not scaled.
    // At the camera the factor stays 1, and a distance parameter of 0 gives 0. A screen item
    // ignores its position and takes its weight as intensity, and its extent stays whole even at
    // weight 0.
    const Case cases[] = {
        // 4 away with "distance" 2: half intensity and half extent.
        {"4 units, distance 2",
         {0, 0, -4},
         false,
         0,
         0,
         0,
         0.2f,
         2.0f,
         -1.0f,
         {0.5f, 0.5f, 0.0f, 0.5f},
         {aspect * 0.1f, 0.1f, aspect * 0.001f, 0.001f}},
        {"inside distance: full",
         {0, 0, -1.5f},
         false,
         0,
         0,
         0,
         0.2f,
         2.0f,
         -1.0f,
         {0.5f, 0.5f, 0.0f, 1.0f},
         {aspect * 0.2f, 0.2f, aspect * 0.001f, 0.001f}},
        // Behind the camera, 0.5 to the right: moved to 0.1 in front, so
        // its centre lies at x = 0.5 / 0.1 / 2 from the middle.
        {"behind the camera, moved",
         {0.5f, 0, 2},
         false,
         0,
         0,
         0,
         -1.0f,
         10.0f,
         0.004f,
         {0.5f + 0.5f / 0.1f / 2.0f, 0.5f, 0.0f, 1.0f},
         {aspect * 0.01f, 0.01f, aspect * 0.004f, 0.004f}},
        {"at the camera",
         {0, 0, 0},
         false,
         0,
         0,
         0,
         0.2f,
         2.0f,
         -1.0f,
         {0.5f, 0.5f, 0.0f, 1.0f},
         {aspect * 0.2f, 0.2f, aspect * 0.001f, 0.001f}},
        {"distance 0",
         {0, 0, -4},
         false,
         0,
         0,
         0,
         0.2f,
         0.0f,
         -1.0f,
         {0.5f, 0.5f, 0.0f, 0.0f},
         {0.0f, 0.0f, aspect * 0.001f, 0.001f}},
        {"screen weight 0",
         {9, 9, 9},
         true,
         0.25f,
         -0.1f,
         0.0f,
         0.2f,
         2.0f,
         -1.0f,
         {0.75f, 0.4f, 0.0f, 0.0f},
         {aspect * 0.2f, 0.2f, aspect * 0.001f, 0.001f}},
        {"defaults",
         {0, 0, -0.5f},
         false,
         0,
         0,
         0,
         -1.0f,
         -1.0f,
         -1.0f,
         {0.5f, 0.5f, 0.0f, 1.0f},
         {aspect * 0.01f, 0.01f, aspect * 0.001f, 0.001f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExplosionEditor editor;
        // A negative number in the table leaves the parameter unset, which brings in the defaults:
        // 0.01 for extent and 0.001 for noise. Zero counts as set, as the "distance 0" case needs.
        if (c.extent >= 0.0f) editor.extent = EffectParam::MakeNumber(c.extent);
        if (c.distance >= 0.0f) editor.distance = EffectParam::MakeNumber(c.distance);
        if (c.noise >= 0.0f) editor.noise = EffectParam::MakeNumber(c.noise);
        SceneEffectBlock item;
        item.explosion = &editor;
        item.position = c.position;
        item.screenSpace = c.screen ? 1 : 0;
        item.screenX = c.screenX;
        item.screenY = c.screenY;
        item.explosionWeight = c.weight;
        const ExplosionConstants k = ExplosionItemConstants(camera, item, aspect);
        for (int j = 0; j < 4; ++j) {
            // The second constant holds values as small as 0.75 * 0.001 = 0.00075, so it needs a
            // much tighter tolerance than the first.
            EXPECT_NEAR(k.c0[j], c.c0[j], 1e-5) << "c0 " << j;
            EXPECT_NEAR(k.c1[j], c.c1[j], 1e-7) << "c1 " << j;
        }
    }
    // The screen explosion has neither position nor weight: it sits in the middle at full
    // intensity, with its extent unscaled.
    ExplosionEditor screen;
    screen.extent = EffectParam::MakeNumber(0.3f);
    const ExplosionConstants k = ScreenExplosionConstants(screen, aspect);
    const float c0[4] = {0.5f, 0.5f, 0.0f, 1.0f};
    const float c1[4] = {aspect * 0.3f, 0.3f, aspect * 0.001f, 0.001f};
    for (int j = 0; j < 4; ++j) {
        EXPECT_FLOAT_EQ(k.c0[j], c0[j]);
        EXPECT_FLOAT_EQ(k.c1[j], c1[j]);
    }
}

// The weight an editor is blended in with is not visible directly, so it is read from the exposure
// it leaves behind. The expected value comes from the same Blend call with the weight from the
// table, so this checks the choice of weight and not the blend's own arithmetic.
TEST(BloomWeights, ScreenAndWorldItemsJoinWithTheirWeights) {
    render::Camera camera = OriginCamera();
    render::View view;
    view.camera = &camera;
    struct Case {
        const char* name;
        bool screen;
        float bloomWeight;
        Vector3f position;
        float distance;  // < 0: unset
        float strength;
        float weight;  // what the editor is blended in with
    };
    // A screen item takes its own bloom weight. A world item takes the editor's strength times
    // distance over real distance, at most 1: 2 / 4 gives 0.5, and one unit away within distance 2
    // gives the strength of 0.5 alone. An unset distance acts as 1, so 4 units away gives 0.25,
    // and being behind the camera makes no difference.
    const Case cases[] = {
        {"screen", true, 0.3f, {0, 0, 0}, 2.0f, 1.0f, 0.3f},
        {"world, 4 away, distance 2", false, 0.0f, {0, 0, -4}, 2.0f, 1.0f, 0.5f},
        {"world, within distance", false, 0.0f, {0, 1, 0}, 2.0f, 0.5f, 0.5f},
        {"world, distance unset", false, 0.0f, {0, 0, 4}, -1.0f, 1.0f, 0.25f},
        {"world, at the camera", false, 0.0f, {0, 0, 0}, 2.0f, 1.0f, 1.0f},
        {"world, distance 0", false, 0.0f, {0, 0, 3}, 0.0f, 1.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        render::BloomEditor bloom;
        bloom.weight = c.strength;
        // The editor's exposure differs from the starting 1, so the weight shows in the result;
        // with equal values any weight would pass.
        bloom.params.exposure.Set(2.0f);
        if (c.distance >= 0.0f) bloom.params.distance.Set(c.distance);
        SceneEffectBlock item;
        item.bloom = &bloom;
        item.screenSpace = c.screen ? 1 : 0;
        item.bloomWeight = c.bloomWeight;
        item.position = c.position;
        SceneLightState scene;
        ASSERT_GE(scene.effectBlocks.Add(&item), 0);
        SceneEffectBlock explosionOnly;  // no bloom editor: passed by
        ASSERT_GE(scene.effectBlocks.Add(&explosionOnly), 0);
        render::PostEffectParams post, want;
        post.exposure.Set(1.0f);
        want.exposure.Set(1.0f);
        ApplyBloomEffects(post, view, scene);
        want.Blend(bloom.params, c.weight);
        EXPECT_NEAR(post.exposure.value, want.exposure.value, 1e-6);
        // The list holds pointers to blocks that are locals of this loop, so it is emptied before
        // they go out of scope.
        scene.effectBlocks.clear();
    }
}

TEST(ExplosionEditorOperations, AssignSetBlendAndPreset) {
    // a sets extent and noise, b sets distance and noise, so each operation below meets slots that
    // are set and slots that are not.
    ExplosionEditor a, b;
    a.extent = EffectParam::MakeNumber(1.0f);
    a.noise = EffectParam::MakeNumber(0.5f);
    b.distance = EffectParam::MakeNumber(4.0f);
    b.noise = EffectParam::MakeNumber(0.25f);
    ExplosionEditor assigned;
    // b has no extent, so this 9 must survive the assignment.
    assigned.extent = EffectParam::MakeNumber(9.0f);
    assigned.AssignSet(b);  // only b's set slots
    EXPECT_EQ(assigned.extent.Number(), 9.0f);
    EXPECT_EQ(assigned.distance.Number(), 4.0f);
    EXPECT_EQ(assigned.noise.Number(), 0.25f);
    // Blend: extent and distance only, where the other's slot is set.
    ExplosionEditor blended;
    blended.extent = EffectParam::MakeNumber(2.0f);
    blended.Blend(a, 0.25f);
    // The result is 1.75. The other editor has a noise of 0.5 as well, yet the noise here must
    // stay unset, because Blend leaves it out.
    EXPECT_FLOAT_EQ(blended.extent.Number(), 0.75f * 2.0f + 0.25f * 1.0f);
    EXPECT_FALSE(blended.distance.IsNumber());
    EXPECT_FALSE(blended.noise.IsNumber());
    blended.Blend(b, 0.5f);  // unset here: 0 blended toward 4, now set
    EXPECT_TRUE(blended.distance.IsNumber());
    EXPECT_FLOAT_EQ(blended.distance.Number(), 2.0f);
    ExplosionEditor preset;
    preset.Preset();
    EXPECT_TRUE(preset.extent.IsNumber());
    EXPECT_EQ(preset.extent.Number(), 0.0f);
    EXPECT_TRUE(preset.distance.IsNumber());
    // With the largest float as distance, the factor of distance over real distance stays at its
    // cap of 1 for items at any ordinary range.
    EXPECT_EQ(preset.distance.Number(), FLT_MAX);
}

// ---------------------------------------------------------------------------
// The pass against a recording device

class ExplosionDrawStates : public ::testing::Test {
protected:
    // The centre and the extent go to different pixel registers, so swapped constants would show
    // in the recorder.
    static constexpr int32_t kCentreRegister = 2;
    static constexpr int32_t kExtentRegister = 5;
    static constexpr int32_t kProjectionRegister = 0;

    // Members are built in the order they are declared, so recording already exists when the
    // renderer is given its device.
    ExplosionDrawStates() : renderer(device()) {
        render::ShaderSet& set = device().shaders;
        // The addresses of the ints serve as device objects and are only compared: 0 is the vertex
        // program, 1 the explosion program, 2 the alternative one, 3 the frame's surface, 4 and 5
        // the copy's surface and texture.
        set.screen.vertexShader = reinterpret_cast<gpu::VertexShader*>(&objects[0]);
        set.ps_explosion.pixelShader = reinterpret_cast<gpu::PixelShader*>(&objects[1]);
        set.ps_explosion_alt.pixelShader = reinterpret_cast<gpu::PixelShader*>(&objects[2]);
        set.screen.constants[render_shaders::kScreenProj].vertexRegister = kProjectionRegister;
        // Both programs get the same registers, so the constants can be checked in one place
        // whichever program drew last.
        for (render_shaders::FN_EXPLOSION* p : {&set.ps_explosion, &set.ps_explosion_alt}) {
            p->constants[render_shaders::kExplosionCenter].pixelRegister = kCentreRegister;
            p->constants[render_shaders::kExplosionExtent].pixelRegister = kExtentRegister;
        }
        camera = OriginCamera();
        camera.screenRect = {0.0f, 0.0f, 400.0f, 300.0f};
        view.camera = &camera;
        // The fractions tell truncation from rounding: 10.7 and 330.9 must be copied as 10 and
        // 330, where rounding would give 11 and 331.
        const float rect[4] = {10.7f, 20.2f, 330.9f, 260.5f};
        for (int k = 0; k < 4; ++k) view.rect[k] = rect[k];
        colour.surface = reinterpret_cast<gpu::Surface*>(&objects[3]);
        view.colourTarget = &colour;
        renderer.copy.surface = reinterpret_cast<gpu::Surface*>(&objects[4]);
        renderer.copy.texture = reinterpret_cast<gpu::Texture*>(&objects[5]);
    }
    ~ExplosionDrawStates() override {
        // None of these pointers names a real device object, so they are removed before the
        // destructors of the device and the renderer run.
        render::ShaderSet& set = device().shaders;
        set.screen.vertexShader = nullptr;
        set.ps_explosion.pixelShader = nullptr;
        set.ps_explosion_alt.pixelShader = nullptr;
        renderer.copy = render::ResourcePair();
    }

    render::dx9::Device& device() { return recording.owner; }
    render_test::PassRecordingDevice& recorder() { return recording.recorder; }

    int objects[6] = {};
    effects_test::RecordingEffectDevice recording;
    render::Camera camera;
    render::View view;
    render::ResourcePair colour;
    // Declared after recording, whose device it is built with, and so destroyed before it.
    ExplosionRenderer renderer;
};

// Without an explosion editor among the items and without a screen
// explosion nothing is copied or drawn; with one, the view's rectangle
// (truncated) is copied and each explosion draws one quad over the view
// through its program, with its two constants.
TEST_F(ExplosionDrawStates, CopiesOnceAndDrawsAQuadPerExplosion) {
    ExplosionEditor editor;
    editor.extent = EffectParam::MakeNumber(0.02f);
    // The item with only a bloom editor is in the scene in each case, so the first case shows that
    // an item alone does not cause a copy.
    render::BloomEditor bloom;
    SceneEffectBlock bloomOnly, screenItem;
    bloomOnly.bloom = &bloom;
    screenItem.explosion = &editor;
    screenItem.screenSpace = 1;
    screenItem.screenX = 0.25f;
    screenItem.explosionWeight = 0.5f;
    screenItem.alternativeShader = 1;
    // The quad and the aspect use the view's size before truncation, 320.2 by 240.3, unlike the
    // copied rectangle.
    const float W = 330.9f - 10.7f, H = 260.5f - 20.2f, aspect = H / W;
    struct Case {
        const char* name;
        bool item;
        bool screen;
        std::vector<int> programs;  // objects[] index of each quad's program
    };
    // Items draw before the screen explosion, so the last case expects the alternative program's
    // quad first.
    const Case cases[] = {
        {"no explosion", false, false, {}},
        {"screen explosion", false, true, {1}},
        {"alternative item, then the screen explosion", true, true, {2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder outlives the cases, so its calls are dropped before each one.
        recorder().stretches.clear();
        recorder().draws.clear();
        SceneLightState scene;
        ASSERT_GE(scene.effectBlocks.Add(&bloomOnly), 0);
        if (c.item) {
            ASSERT_GE(scene.effectBlocks.Add(&screenItem), 0);
        }
        // The renderer is only lent the editor, and a null pointer means no screen explosion.
        renderer.screenExplosion = c.screen ? &editor : nullptr;
        renderer.Draw(view, &scene);
        scene.effectBlocks.clear();
        if (c.programs.empty()) {
            EXPECT_TRUE(recorder().stretches.empty());
            EXPECT_TRUE(recorder().draws.empty());
            continue;
        }
        // One copy serves all quads of a pass: a second explosion reads the frame as it was before
        // the first one drew.
        ASSERT_EQ(recorder().stretches.size(), 1u);
        const auto& copy = recorder().stretches[0];
        EXPECT_EQ(copy.source, colour.surface);
        EXPECT_EQ(copy.dest, renderer.copy.surface);
        EXPECT_EQ(copy.filter, gpu::TextureFilter::Linear);
        EXPECT_EQ(copy.rect.left, 10);
        EXPECT_EQ(copy.rect.top, 20);
        EXPECT_EQ(copy.rect.right, 330);
        EXPECT_EQ(copy.rect.bottom, 260);
        ASSERT_EQ(recorder().draws.size(), c.programs.size());
        const std::vector<render::BatchVertex> v = recording.DrawnVertices();
        ASSERT_EQ(v.size(), 6 * c.programs.size());
        // Position and texture coordinates of two triangles. Positions start at 0, 0 and not at
        // the view's 10.7, 20.2, so they are relative to the view's own corner.
        const float corners[6][4] = {{0, 0, 0, 0}, {0, H, 0, 1}, {W, H, 1, 1},
                                     {W, H, 1, 1}, {W, 0, 1, 0}, {0, 0, 0, 0}};
        for (size_t i = 0; i < v.size(); ++i) {
            const float* want = corners[i % 6];
            EXPECT_FLOAT_EQ(v[i].x, want[0]);
            EXPECT_FLOAT_EQ(v[i].y, want[1]);
            EXPECT_EQ(v[i].u, want[2]);
            EXPECT_EQ(v[i].v, want[3]);
        }
        for (size_t q = 0; q < c.programs.size(); ++q) {
            // Each recorded draw keeps the textures and program bound at that moment. The device's
            // current ones no longer tell, because the pass unbinds them at its end.
            const auto& draw = recorder().draws[q];
            EXPECT_EQ(draw.textures.at(kExplosionFrameStage), renderer.copy.texture);
            EXPECT_EQ(static_cast<const void*>(draw.pixelShader), &objects[c.programs[q]]);
        }
        // The last quad's program and constants: the screen explosion's.
        EXPECT_EQ(static_cast<const void*>(recorder().pixelShader), nullptr);  // reset
        // The constants are not cleared at the pass's end, so the registers still hold what the
        // last quad was given.
        const std::vector<float>& c0 = recorder().pixelConstants[kCentreRegister];
        const std::vector<float>& c1 = recorder().pixelConstants[kExtentRegister];
        // The item would have left a centre of 0.75 and an intensity of 0.5, so these values show
        // that the screen explosion wrote last.
        const float want0[4] = {0.5f, 0.5f, 0.0f, 1.0f};
        const float want1[4] = {aspect * 0.02f, 0.02f, aspect * 0.001f, 0.001f};
        for (int k = 0; k < 4; ++k) {
            EXPECT_FLOAT_EQ(c0[k], want0[k]);
            EXPECT_FLOAT_EQ(c1[k], want1[k]);
        }
        EXPECT_EQ(recorder().RenderStateValue(RS::CullMode), int64_t(gpu::Cull::Cw));
        // With this blend the program's alpha fades the pushed frame into the picture already
        // there, and an alpha of 0 leaves the picture unchanged.
        EXPECT_EQ(recorder().RenderStateValue(RS::SrcBlend), int64_t(gpu::Blend::SrcAlpha));
        EXPECT_EQ(recorder().RenderStateValue(RS::DestBlend), int64_t(gpu::Blend::InvSrcAlpha));
        EXPECT_EQ(recorder().RenderStateValue(RS::ZWriteEnable), 0);
        // The noise repeats and is read texel by texel, while the mask is clamped at its edges.
        EXPECT_EQ(recorder().SamplerStateValue(kExplosionNoiseStage, gpu::SamplerState::MagFilter),
                  int64_t(gpu::TextureFilter::Point));
        EXPECT_EQ(recorder().SamplerStateValue(kExplosionNoiseStage, gpu::SamplerState::AddressU),
                  int64_t(gpu::TextureAddress::Wrap));
        EXPECT_EQ(recorder().SamplerStateValue(kExplosionMaskStage, gpu::SamplerState::AddressV),
                  int64_t(gpu::TextureAddress::Clamp));
    }
    // The editor is a local of this test, so the renderer's pointer to it is dropped before it
    // goes.
    renderer.screenExplosion = nullptr;
}

// ---------------------------------------------------------------------------
// The pass on the headless device

// A draw-batch quad over the whole back buffer through the basic program,
// with per-corner colours (top-left, bottom-left, bottom-right, top-right)
// and, without a plain pixel program, the bound texture stretched over it.
void DrawScreenQuad(render::dx9::Device& device, const render::Camera& camera, float w, float h,
                    const uint32_t (&colours)[4], gpu::PixelShader* plain) {
    gpu::Device* d = device.GetDevice();
    // Without depth test, blending or culling the quad replaces the whole picture, whatever states
    // an earlier draw left behind.
    d->SetRenderState(RS::ZEnable, 0);
    d->SetRenderState(RS::AlphaBlendEnable, 0);
    d->SetRenderState(RS::CullMode, uint32_t(gpu::Cull::None));
    d->SetVertexShader(device.shaders.fx0.vertexShader);
    d->SetPixelShader(plain == nullptr ? device.shaders.screen.pixelShader : plain);
    // An identity world matrix leaves the corners in pixels for the camera's screen projection to
    // map. Each matrix takes four registers of four floats.
    render::Matrix4f identity;
    identity.SetIdentity();
    const auto& c = device.shaders.fx0.constants;
    SetEffectConstant(*d, ConstantStage::Vertex, c[render_shaders::kFnWorld].vertexRegister,
                      &identity.m[0][0], 4);
    SetEffectConstant(*d, ConstantStage::Vertex, c[render_shaders::kFnViewProj].vertexRegister,
                      &camera.screenProjection.m[0][0], 4);
    render::BatchVertex* v = device.batches[0].ReserveVertices(6);
    ASSERT_NE(v, nullptr);
    const float corners[6][4] = {{0, 0, 0, 0}, {0, h, 0, 1}, {w, h, 1, 1},
                                 {w, h, 1, 1}, {w, 0, 1, 0}, {0, 0, 0, 0}};
    // Six corners share four colours: corners 2 and 3 are both the bottom-right one, and corners 0
    // and 5 both the top-left one, so the two triangles meet without a seam.
    const int colourOf[6] = {0, 1, 2, 2, 3, 0};
    for (int i = 0; i < 6; ++i)
        v[i] = {corners[i][0], corners[i][1], 0.0f, colours[colourOf[i]],
                corners[i][2], corners[i][3], 0.0f, 0.0f};
    // The vertices only wait in the batch until this call, so the states, programs and constants
    // above have to be set by now.
    device.batches[0].Flush();
}

// The shift of 16 - 8k picks bits 16, 8 or 0, so 0xFFC04000 gives 192 / 255 = 0.753 for red and 64
// / 255 = 0.251 for green.
double Channel(uint32_t argb, int k) {  // k: 0 red, 1 green, 2 blue
    return double(argb >> (16 - 8 * k) & 0xFF) / 255.0;
}

// Runs the pass on a started headless device, where the tests read back what was really copied and
// drawn. SetUp takes the renderer that belongs to the device, and its copy must already have been
// made, at half the frame's width. The images a test uses belong to that test, so TearDown only
// takes them out of the device's global slots.
class ExplosionPixels : public ::testing::Test, public effects_test::EffectDeviceFixture {
protected:
    void SetUp() override {
        // The steps below need the device. If one of these checks fails, the test body is skipped
        // but TearDown still runs, which is why it tests its pointers.
        ASSERT_TRUE(StartDevice());
        camera.BuildScreenProjection();
        view.colourTarget = &device.backBuffer;
        ASSERT_NE(device.backBuffer.surface, nullptr);
        renderer = ExplosionRenderer::Of(device);
        ASSERT_NE(renderer, nullptr);
        ASSERT_NE(renderer->copy.surface, nullptr);
        ASSERT_EQ(renderer->copy.width, width / 2);
        // The untextured quads show their vertex colours.
        vertexColour = gpu_test::MakeVertexColourPixelShader(d);
        ASSERT_NE(vertexColour, nullptr);
    }
    void TearDown() override {
        // The images lived in a package local to the test, which is gone by now, so the device
        // must not keep pointing at them.
        device.globalImages[render::kGlobalImageShadowScatter] = nullptr;
        device.globalImages[render::kGlobalImageMaskRage] = nullptr;
        // The program is unbound before the fixture gives up its reference to it.
        if (d != nullptr) d->SetPixelShader(nullptr);
        if (vertexColour != nullptr) vertexColour->Release();
    }
    void UseImages(EffectImages& images) {
        for (uint32_t i = 0; i < images.package->ImageCount(); ++i)
            images.package->UseImage(int32_t(i), 0);
        images.Upload(device);
        // The pass reads its noise from the shadow scatter slot and its mask from the rage mask
        // slot.
        device.globalImages[render::kGlobalImageShadowScatter] = images.Find("noise");
        device.globalImages[render::kGlobalImageMaskRage] = images.Find("mask");
    }

    ExplosionRenderer* renderer = nullptr;
    gpu::PixelShader* vertexColour = nullptr;
};

// The copy of the view's rectangle (its corners truncated) against Pillow's
// crop of the frame and its bilinear resize to the copy's size.
TEST_F(ExplosionPixels, CopyIsTheViewsCropResizedAsPillowDoes) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    // A frame of smooth but uneven colour: a small random image stretched.
    std::mt19937 random(7);
    // The generator's seed is fixed, and the standard fixes its sequence, so the same frame is
    // drawn on each run and a failure can be repeated.
    std::vector<uint32_t> texels(20 * 15);
    for (uint32_t& t : texels) t = 0xFF000000u | (random() & 0xFFFFFFu);
    EffectImages images("graphics\\explosion_test",
                        {{"frame", 0, -1, effects_test::ImageTga(20, 15, [&](int32_t x, int32_t y) {
                              return texels[size_t(y) * 20 + size_t(x)];
                          })}});
    for (uint32_t i = 0; i < images.package->ImageCount(); ++i)
        images.package->UseImage(int32_t(i), 0);
    images.Upload(device);
    // The edges have fractions so that truncation matters. The rectangle spans about a quarter of
    // the frame's width and the copy is half as wide as the frame, so the picture is enlarged
    // about twofold. Pillow widens its bilinear filter when it shrinks an image but not when it
    // enlarges one, which makes the two results comparable here.
    const float rect[4] = {float(width) * 0.3f + 0.7f, float(height) * 0.25f + 0.4f,
                           float(width) * 0.55f + 0.9f, float(height) * 0.5f + 0.2f};
    for (int k = 0; k < 4; ++k) view.rect[k] = rect[k];
    // The editor sets no parameters: it is there because Draw makes no copy without an explosion,
    // and the quad it draws is not checked.
    ExplosionEditor editor;
    renderer->screenExplosion = &editor;
    d->BeginScene();
    BindClampedTexture(device, 0, images.Find("frame"));
    const uint32_t white[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    DrawScreenQuad(device, camera, float(width), float(height), white, nullptr);
    // Read before the pass runs, because its quad changes the frame and Pillow has to start from
    // the same pixels that the pass copied.
    const std::vector<uint32_t> frame = ReadBack();
    // A null scene is allowed and means there are no items, which leaves the screen explosion
    // alone.
    renderer->Draw(view, nullptr);
    d->EndScene();
    renderer->screenExplosion = nullptr;
    const std::vector<uint32_t> copy = ReadPair(renderer->copy);
    ASSERT_EQ(frame.size(), size_t(width) * height);
    ASSERT_EQ(copy.size(), size_t(renderer->copy.width) * renderer->copy.height);

    TempFolder folder;
    std::string rgb;
    // Each pixel becomes three bytes in the order red, green, blue, as the script's "RGB" mode
    // reads them; alpha is dropped.
    for (uint32_t p : frame) {
        rgb.push_back(char(p >> 16));
        rgb.push_back(char(p >> 8));
        rgb.push_back(char(p));
    }
    ASSERT_TRUE(folder.Write("frame.rgb", rgb));
    static const char* kScript = R"PY(
import sys
from PIL import Image
src, dst = sys.argv[1], sys.argv[2]
w, h, l, t, r, b, cw, ch = map(int, sys.argv[3:11])
frame = Image.frombytes("RGB", (w, h), open(src, "rb").read())
out = frame.crop((l, t, r, b)).resize((cw, ch), Image.BILINEAR)
open(dst, "wb").write(out.tobytes())
)PY";
    bool ok = false;
    // The corners are cut to whole numbers here just as the pass is expected to cut them. Pillow's
    // crop leaves out the right column and bottom row it is given.
    RunPython(
        kScript,
        {folder / "frame.rgb", folder / "copy.rgb", std::to_string(width), std::to_string(height),
         std::to_string(int32_t(rect[0])), std::to_string(int32_t(rect[1])),
         std::to_string(int32_t(rect[2])), std::to_string(int32_t(rect[3])),
         std::to_string(renderer->copy.width), std::to_string(renderer->copy.height)},
        &ok);
    ASSERT_TRUE(ok);
    const std::string want = folder.Read("copy.rgb");
    ASSERT_EQ(want.size(), copy.size() * 3);
    int worst = 0;
    double sum = 0.0;
    for (size_t i = 0; i < copy.size(); ++i) {
        for (int k = 0; k < 3; ++k) {
            const int got = int(copy[i] >> (16 - 8 * k) & 0xFF);
            // The cast to an unsigned byte matters where char is signed: a byte of 0xFF would
            // otherwise read as -1 and give a false difference of 256.
            const int diff = std::abs(got - int(uint8_t(want[3 * i + size_t(k)])));
            worst = std::max(worst, diff);
            sum += diff;
        }
    }
    // Single channels may differ by a few steps from rounding. The limit on the mean catches a
    // small error spread over the whole copy that no single pixel would show.
    EXPECT_LE(worst, 3);
    EXPECT_LT(sum / double(copy.size() * 3), 0.75);
}

// What the explosion programs draw over a frame whose red rises from left
// to right and green from top to bottom, against their formula: the frame
// read at p + i (extent x away-direction + noise x jitter), the push and
// jitter also times the mask's alpha in the alternative program, blended
// with alpha i x mask (i in the alternative program).
TEST_F(ExplosionPixels, ProgramsPushTheFrameAwayFromTheCentre) {
    // Both images are one flat colour, so it does not matter where the programs sample them. The
    // noise gives a jitter of about 0.506 across and -0.498 down, and the mask an alpha of 128 /
    // 255 = 0.502.
    const uint32_t noiseArgb = 0xFFC04000u, maskArgb = 0x80FFFFFFu;
    EffectImages images("graphics\\explosion_test", {{"noise", noiseArgb}, {"mask", maskArgb}});
    UseImages(images);
    const double jitter[2] = {2.0 * Channel(noiseArgb, 0) - 1.0, 2.0 * Channel(noiseArgb, 1) - 1.0};
    const double mask = double(maskArgb >> 24) / 255.0;
    ExplosionEditor editor;
    editor.extent = EffectParam::MakeNumber(0.04f);
    editor.noise = EffectParam::MakeNumber(0.01f);
    struct Case {
        const char* name;
        bool screen;       // the screen explosion, else a screen-space item
        float x, y;        // the item's centred screen position
        float weight;      // its explosion weight
        bool alternative;  // its program
    };
    // The half weight tells the intensity apart from a plain 1, and the alternative item shows
    // that the mask moves from the blend to the push.
    const Case cases[] = {
        {"screen explosion", true, 0.0f, 0.0f, 1.0f, false},
        {"item at half weight", false, 0.25f, -0.1f, 0.5f, false},
        {"alternative item", false, -0.2f, 0.15f, 1.0f, true},
    };
    const double W = width, H = height, aspect = H / W;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SceneEffectBlock item;
        item.explosion = &editor;
        item.screenSpace = 1;
        item.screenX = c.x;
        item.screenY = c.y;
        item.explosionWeight = c.weight;
        item.alternativeShader = c.alternative ? 1 : 0;
        SceneLightState scene;
        if (!c.screen) {
            // For the screen explosion the item stays out of the scene, so exactly one explosion
            // is drawn in each case.
            ASSERT_GE(scene.effectBlocks.Add(&item), 0);
        }
        renderer->screenExplosion = c.screen ? &editor : nullptr;
        // The expected pixels start from the same constants the pass computes. Their values are
        // covered by the constants table, so this test is about the programs and the drawing.
        const ExplosionConstants k = c.screen ? ScreenExplosionConstants(editor, float(aspect))
                                              : ExplosionItemConstants(camera, item, float(aspect));
        d->BeginScene();
        // Black, green, yellow and red, from the top-left corner round by the bottom. Red then
        // equals the position across and green the position down, so a drawn colour tells directly
        // where the frame was read.
        const uint32_t ramp[4] = {0xFF000000u, 0xFF00FF00u, 0xFFFFFF00u, 0xFFFF0000u};
        DrawScreenQuad(device, camera, float(W), float(H), ramp, vertexColour);
        renderer->Draw(view, &scene);
        d->EndScene();
        renderer->screenExplosion = nullptr;
        scene.effectBlocks.clear();
        const std::vector<uint32_t> pixels = ReadBack();
        ASSERT_EQ(pixels.size(), size_t(width) * height);
        const double i = k.c0[3];
        // None of the points lies on an explosion's centre, where there is no direction to push
        // in. All are further from the edges than the largest push of about 0.045, so clamping at
        // the frame's border never comes in.
        for (const double fx : {0.2, 0.45, 0.8}) {
            for (const double fy : {0.3, 0.7}) {
                const uint32_t px = uint32_t(fx * W), py = uint32_t(fy * H);
                // Half a pixel is added because a pixel's colour belongs to its middle.
                const double p[2] = {(px + 0.5) / W, (py + 0.5) / H};
                const double away[2] = {p[0] - k.c0[0], p[1] - k.c0[1]};
                // The lower limit keeps the divisions below from dividing by zero at the centre.
                const double len = std::max(std::hypot(away[0], away[1]), 1e-4);
                const double push = c.alternative ? i * mask : i;
                // Straight below the centre at full intensity, the plain program reads the frame
                // 0.04 - 0.01 * 0.498 = 0.035 further down. The mask's alpha of 0.502 then halves
                // that, so green rises by about 0.018, or 4.5 steps of 255.
                const double uv[2] = {
                    p[0] + push * (k.c1[0] * away[0] / len + k.c1[2] * jitter[0]),
                    p[1] + push * (k.c1[1] * away[1] / len + k.c1[3] * jitter[1])};
                const double a = std::clamp(c.alternative ? i : i * mask, 0.0, 1.0);
                SCOPED_TRACE(std::to_string(px) + ", " + std::to_string(py));
                // Blue is 0 all over the ramp and would show nothing, so only red and green are
                // compared, with the positions across and down.
                for (int ch = 0; ch < 2; ++ch) {
                    // The second term is the picture under the quad, whose colour at this point is
                    // the position itself.
                    const double want = uv[ch] * a + p[ch] * (1.0 - a);
                    EXPECT_NEAR(Channel(pixels[size_t(py) * width + px], ch), want, 3.0 / 255.0)
                        << "channel " << ch;
                }
            }
        }
    }
}

}  // namespace
