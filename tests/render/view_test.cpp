// Views: the blended post parameters, depth of field, global effect and fog
// of ViewSetup::Prepare, the viewport and shadow-mask projection, and the
// exposure (eye adaptation) checked against numpy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "render/camera.h"
#include "render/render_flags.h"
#include "render/view.h"
#include "script/table/table_node.h"
#include "support/python_reference.h"
#include "support/recording_device.h"

using namespace render;

namespace {

// Builds a parameter that counts as set, which the tests below see as state 2. A default PostParam
// has state 0 and value 0.
PostParam Set(float v) {
    PostParam p;
    p.Set(v);
    return p;
}

// A scene that answers what a test gives it.
class FakeScene : public RenderScene {
public:
    Camera camera;
    const BloomEditor* mapBloom = nullptr;
    const BloomEditor* zoneBloom = nullptr;
    // The scene holds plain pointers to editors that belong to the test, so they must live as long
    // as the scene is used.
    std::vector<const BloomEditor*> blooms;
    std::vector<const DoFEditor*> dofs;
    const EffectEditor* globalEffect = nullptr;
    int32_t zoneAmbient = -1;  // -1: no zone record
    SceneLight fog;
    bool flash = false;
    std::vector<SceneLight> lights;

    Camera* GetCamera() override { return &camera; }
    // Returning false leaves the caller's value untouched, so the view keeps its own default. A
    // record of 0 is different: it returns true and switches the volume off.
    bool CurrentZoneAmbientVolume(int32_t& on) override {
        if (zoneAmbient < 0) return false;
        on = zoneAmbient;
        return true;
    }
    const BloomEditor* MapBloomEditor() override { return mapBloom; }
    const BloomEditor* ZoneBloomEditor() override { return zoneBloom; }
    int32_t BloomEditorCount() override { return int32_t(blooms.size()); }
    const BloomEditor* BloomEditorAt(int32_t i) override { return blooms[i]; }
    int32_t DoFEditorCount() override { return int32_t(dofs.size()); }
    const DoFEditor* DoFEditorAt(int32_t i) override { return dofs[i]; }
    // Builds the string from pointer and length, so the name need not end in a zero. Any name but
    // this one gets null, so a lookup under another key shows up as missing global values.
    const EffectEditor* FindEffectEditor(TextRef name) override {
        return std::string(name.data, name.length) == "globalEffect\\default" ? globalEffect
                                                                              : nullptr;
    }
    void SampleFog(const Vector3f&, SceneLight& out) override { out = fog; }
    bool HasWarpFlash() override { return flash; }
    // Overwrites the light with values that are easy to recognise: red, half opacity and a range
    // from 1 to 3, which gives a fog slope of 0.5.
    void ApplyWarpFlash(SceneLight& light) override {
        light.fogOpacity = 0.5f;
        light.fogStart = 1.0f;
        light.fogEnd = 3.0f;
        light.colour = {1.0f, 0.0f, 0.0f};
    }
    float WarpFlashValue() override { return 0.75f; }
    const SceneLight* StaticLights(int32_t& count) override {
        count = int32_t(lights.size());
        return lights.data();
    }
};

class ViewTest : public ::testing::Test {
protected:
    // These three are globals shared by all tests. Resetting them here keeps one test's settings,
    // such as post effects switched off, from reaching the next.
    void SetUp() override {
        MainViewParams.Init();
        DebugRender.Reset();
        FrameOptions = FrameSettings();
    }
    void TearDown() override {
        MainViewParams.Init();
        DebugRender.Reset();
        // The exposure tests install a probe of their own; clearing it keeps later tests from
        // measuring through it.
        ExposureHooks::measureLuminance = nullptr;
    }
    FakeScene scene;
    ViewParams params;
    View view;
};

// Blend gives (1 - weight) * target + weight * other for each parameter that is set in other, with
// an unset target counting as 0. In a group, slot 0 is a base and the later slots are components,
// and the base must be set in other for the group to take part.
TEST(PostEffectParams, BlendTakesOnlySetParametersAndGroups) {
    PostEffectParams target;
    target.exposure = Set(2.0f);
    target.darkDelay = Set(4.0f);
    target.distance = Set(7.0f);
    target.gamma1[1] = Set(1.0f);
    PostEffectParams other;
    other.exposure = Set(1.0f);
    other.brightLimit = Set(3.0f);
    other.distance = Set(100.0f);
    other.gamma0[0] = Set(0.1f);  // components not set: each becomes the base
    other.gamma1[0] = Set(0.5f);
    other.gamma1[1] = Set(0.25f);
    other.gamma2[1] = Set(9.0f);  // base not set: the group stays
    target.Blend(other, 0.25f);

    // With weight 0.25 the exposure becomes 1.5 + 0.25 = 1.75, and the limit that was unset
    // becomes 0.75. For gamma1.r the base and the component's offset are added first: 0.25 * (0.5
    // + 0.25) + 0.75 * 1 = 0.9375. gamma2 has a component but no base, so it stays unset.
    struct Case {
        const char* name;
        PostParam got;
        int32_t state;
        float value;
    } cases[] = {
        {"exposure blended", target.exposure, 2, 0.75f * 2.0f + 0.25f * 1.0f},
        {"darkDelay kept", target.darkDelay, 2, 4.0f},
        {"brightLimit from unset", target.brightLimit, 2, 0.25f * 3.0f},
        {"distance never blended", target.distance, 2, 7.0f},
        {"gamma0.r", target.gamma0[1], 2, 0.25f * 0.1f},
        {"gamma0.b", target.gamma0[3], 2, 0.25f * 0.1f},
        {"gamma0 base not blended", target.gamma0[0], 0, 0.0f},
        {"gamma1.r", target.gamma1[1], 2, 0.25f * (0.5f + 0.25f) + 0.75f * 1.0f},
        {"gamma2.r stays", target.gamma2[1], 0, 0.0f},
        {"glowFilter unset", target.glowFilter, 0, 0.0f},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got.state, c.state) << c.name;
        EXPECT_FLOAT_EQ(c.got.value, c.value) << c.name;
    }

    // At full weight nothing of the target is left, so each component equals the base exactly.
    PostEffectParams full;
    full.gamma0[0] = Set(0.1f);
    PostEffectParams blended;
    blended.Blend(full, 1.0f);
    for (int k = 1; k < kPostGroupSize; ++k) EXPECT_FLOAT_EQ(blended.gamma0[k].value, 0.1f);
}

TEST(PostEffectParams, KeysDefaultsAndEditorBinding) {
    PostEffectParams p;
    const EffectParam n = EffectParam::MakeNumber(1.5f);
    // The same number lands differently by key. gamma0 keeps 1.5, while the bases of gamma1 and
    // saturation are stored as an offset from 1, hence 0.5. A component such as gamma1.g, in slot
    // 2, is stored as given.
    p.SetParameter(n, "exposure");
    p.SetParameter(n, "gamma0");
    p.SetParameter(n, "gamma1");
    p.SetParameter(n, "gamma1.g");
    p.SetParameter(n, "saturation");
    p.SetParameter(n, "dof_blurExtent");
    p.SetParameter(n, "gamma1x");  // unknown: ignored
    p.SetParameter(n, "darkDelay");
    p.SetParameter(EffectParam::MakeColour({1.0f, 1.0f, 1.0f}), "darkDelay");  // clears
    EXPECT_FLOAT_EQ(p.exposure.value, 1.5f);
    EXPECT_FLOAT_EQ(p.gamma0[0].value, 1.5f);
    EXPECT_FLOAT_EQ(p.gamma1[0].value, 0.5f);  // offset from 1
    EXPECT_FLOAT_EQ(p.gamma1[2].value, 1.5f);
    EXPECT_FLOAT_EQ(p.saturation[0].value, 0.5f);
    EXPECT_FLOAT_EQ(p.dofBlurExtent.value, 1.5f);
    EXPECT_EQ(p.darkDelay.state, 0);
    EXPECT_EQ(p.darkDelay.value, 0.0f);

    p.glowFilter = Set(3.0f);
    // Defaults go in without clearing what is set: glowFilter keeps its 3, while brightFactor and
    // exposureSky, unset until now, become 1.
    EXPECT_EQ(p.ResetDefaults(), 2);
    EXPECT_FLOAT_EQ(p.glowFilter.value, 3.0f);
    EXPECT_TRUE(p.brightFactor.IsSet() && p.brightFactor.value == 1.0f);
    EXPECT_TRUE(p.exposureSky.IsSet() && p.exposureSky.value == 1.0f);

    // Editors bind table values: a number sets, anything else clears.
    script::TableNode number;
    number.value.type = script::kScriptNumber;
    number.value.number = 0.3f;
    script::TableNode text;
    text.value.type = script::kScriptString;
    GlobalEffectEditor global;
    global.Bind(number, "film_grain");
    // Bound twice on purpose: the number sets the parameter and the text after it must clear it
    // again.
    global.Bind(number, "refractionScale");
    global.Bind(text, "refractionScale");
    EXPECT_FLOAT_EQ(global.filmGrain.value, 0.3f);
    EXPECT_EQ(global.refractionScale.state, 0);
    DoFEditor dof;
    dof.Bind(number, "dof_sharp");
    EXPECT_FLOAT_EQ(dof.sharp.value, 0.3f);
    EXPECT_EQ(dof.focal.state, 0);
    BloomEditor bloom;
    EffectEditor& base = bloom;
    // Called through the base class, so the value has to reach the bloom editor's own params by
    // way of the shared interface.
    base.Bind(number, "brightFactor");
    EXPECT_FLOAT_EQ(bloom.params.brightFactor.value, 0.3f);
}

// An editor made outside the registry (a scene's own) joins at full
// strength, as one the registry makes.
TEST_F(ViewTest, NewBloomEditorBlendsAtFullStrength) {
    BloomEditor bloom;
    EXPECT_EQ(bloom.weight, 1.0f);
    bloom.params.exposure = Set(3.0f);
    scene.mapBloom = &bloom;
    view.scene = &scene;
    view.params = &params;
    ViewSetup::Prepare(view);
    EXPECT_FLOAT_EQ(view.post.params.exposure.value, 3.0f);
    // The editor is local to this test while the scene belongs to the fixture, so the pointer is
    // dropped before the editor goes away.
    scene.mapBloom = nullptr;
}

TEST_F(ViewTest, EmptySceneGivesDefaults) {
    view.scene = &scene;
    view.params = &params;
    view.post.params.exposure = Set(9.0f);  // left from an earlier use: reset
    ViewSetup::Prepare(view);
    EXPECT_EQ(view.camera, &scene.camera);
    // No render options are attached, which gives the full count of 4 lights; the next test lowers
    // it to 1 through shadowDetail.
    EXPECT_EQ(view.maxLights, 4);
    EXPECT_EQ(view.ambientVolumeOn, 1);
    EXPECT_EQ(view.post.params.exposure.state, 0);
    // A focal distance of 0 with the largest possible sharp range is the neutral state, and depth
    // of field counts as inactive in it.
    EXPECT_EQ(params.dofFocal, 0.0f);
    EXPECT_EQ(params.dofSharp, kLargestFloat);
    EXPECT_TRUE(view.global.refractionScale.IsSet() && view.global.refractionScale.value == 1.0f);
    EXPECT_TRUE(view.global.refractionFalloffStart.IsSet() &&
                view.global.refractionFalloffStart.value == 1.0f);
    EXPECT_FALSE(view.IsFilmGrainActive());
    EXPECT_FALSE(view.IsDepthOfFieldActive());
    EXPECT_EQ(view.warpFlash, 0.0f);
    for (int s = 0; s < 2; ++s) {
        for (int k = 0; k < 4; ++k) EXPECT_EQ(view.fogRamp[s][k], 0.0f);
    }
}

// Editors are blended in turn, each over the result of those before it, so both order and weight
// show in the expected values. The case also covers the switches that turn depth of field off and
// the overrides that replace the blended distances.
TEST_F(ViewTest, PrepareBlendsEditorsDepthOfFieldAndGlobalEffect) {
    BloomEditor mapBloom, zoneBloom, listBloom;
    mapBloom.params.exposure = Set(1.0f);
    mapBloom.weight = 1.0f;
    zoneBloom.params.exposure = Set(3.0f);
    zoneBloom.weight = 0.5f;
    listBloom.params.dofBlurExtent = Set(2.0f);
    listBloom.weight = 0.5f;
    scene.mapBloom = &mapBloom;
    scene.zoneBloom = &zoneBloom;
    scene.blooms = {&listBloom};
    DoFEditor near, far;
    near.focal = Set(10.0f);
    near.sharp = Set(4.0f);
    near.weight = 1.0f;
    far.focal = Set(20.0f);  // sharp not set: kept
    far.weight = 0.25f;
    scene.dofs = {&near, &far};
    GlobalEffectEditor global;
    global.filmGrain = Set(0.2f);
    global.refractionScale = Set(3.0f);
    scene.globalEffect = &global;
    // A zone record that says off, as opposed to -1 for no record.
    scene.zoneAmbient = 0;
    RenderOptions options;
    options.shadowDetail = 0;
    view.options = &options;
    view.scene = &scene;
    view.params = &params;
    params.baseFocal = Set(5.0f);
    ViewSetup::Prepare(view);

    EXPECT_EQ(view.maxLights, 1);
    EXPECT_EQ(view.ambientVolumeOn, 0);
    EXPECT_FLOAT_EQ(view.post.params.exposure.value, 2.0f);  // 1, then halfway to 3
    // The list editor leaves exposure unset and so does not disturb the 2 above. Its blur extent
    // starts from an unset target: 0.5 * 2 is 1.
    EXPECT_FLOAT_EQ(view.post.params.dofBlurExtent.value, 1.0f);
    // The first editor has weight 1 and replaces the base focal distance of 5 with 10. The second
    // then moves it a quarter of the way to 20, giving 12.5, and leaves the sharp range at 4
    // because it sets none.
    EXPECT_FLOAT_EQ(params.dofFocal, 0.75f * 10.0f + 0.25f * 20.0f);
    EXPECT_FLOAT_EQ(params.dofSharp, 4.0f);
    EXPECT_FLOAT_EQ(view.global.refractionScale.value, 3.0f);
    EXPECT_FLOAT_EQ(view.global.refractionFalloffStart.value, 1.0f);
    EXPECT_TRUE(view.IsFilmGrainActive());
    EXPECT_TRUE(view.IsDepthOfFieldActive());
    // Each switch is tried alone: the shader option is put back before post effects are turned
    // off, so each is shown to disable depth of field by itself.
    options.shaderOptions[0] = 0;
    EXPECT_FALSE(view.IsDepthOfFieldActive());
    options.shaderOptions[0] = 1;
    FrameOptions.postEffects = 0;  // no exposure, no depth of field
    EXPECT_FALSE(view.IsDepthOfFieldActive());

    // Overrides take the place of the blended values instead of joining the blend, so the results
    // are exactly 1 and 2 although both editors are still in the scene.
    params.focalOverride = Set(1.0f);
    params.sharpOverride = Set(2.0f);
    ViewSetup::Prepare(view);
    EXPECT_EQ(params.dofFocal, 1.0f);
    EXPECT_EQ(params.dofSharp, 2.0f);
}

// A ramp holds -start / range, 1 / range, the opacity and 0, so distance * ramp[1] + ramp[0] is 0
// where fog starts and 1 where it ends. For 2 to 12 that is -0.2 and 0.1. For 3 to 3.05 the range
// of 0.05 is widened to 0.1, giving -30 and 10 and keeping the slope bounded.
TEST_F(ViewTest, FogSetsFromLightsAndWarpFlash) {
    struct Case {
        float start, end, opacity;
        float ramp[4];
    } cases[] = {
        {2.0f, 12.0f, 0.5f, {-0.2f, 0.1f, 0.5f, 0.0f}},
        {3.0f, 3.05f, 1.0f, {-30.0f, 10.0f, 1.0f, 0.0f}},  // range widened to 0.1
        {2.0f, 12.0f, 0.0f, {0.0f, 0.0f, 0.0f, 0.0f}},     // no fog: zero set
    };
    for (const Case& c : cases) {
        SceneLight light;
        light.colour = {0.25f, 0.5f, 0.75f};
        light.fogStart = c.start;
        light.fogEnd = c.end;
        light.fogOpacity = c.opacity;
        view.SetFogFromLight(1, light);
        for (int k = 0; k < 4; ++k) EXPECT_NEAR(view.fogRamp[1][k], c.ramp[k], 1e-4f) << c.end;
        EXPECT_EQ(view.fogColour[1][2], c.opacity > 0.0f ? 0.75f : 0.0f);
        EXPECT_EQ(view.fogColour[1][3], 0.0f);
    }

    scene.fog.fogOpacity = 0.25f;
    scene.fog.fogStart = 0.0f;
    scene.fog.fogEnd = 4.0f;
    view.scene = &scene;
    view.params = &params;
    // Prepare fills set 1 from the scene's sampled fog, here 1 / 4 = 0.25. Set 0 comes from a
    // default light and stays without fog until the warp flash, which changes both sets.
    ViewSetup::Prepare(view);
    EXPECT_EQ(view.fogRamp[0][2], 0.0f);  // a default light has no fog
    EXPECT_FLOAT_EQ(view.fogRamp[1][1], 0.25f);
    scene.flash = true;
    ViewSetup::Prepare(view);
    EXPECT_FLOAT_EQ(view.fogRamp[0][1], 0.5f);
    EXPECT_FLOAT_EQ(view.fogRamp[1][1], 0.5f);
    EXPECT_EQ(view.fogColour[1][0], 1.0f);
    EXPECT_EQ(view.warpFlash, 0.75f);
    // Given a value other than 1 to show that ResetFog restores the exposure along with the fog.
    view.exposure[0] = 3.0f;
    view.ResetFog();
    EXPECT_EQ(view.fogRamp[1][1], 0.0f);
    EXPECT_EQ(view.exposure[0], 1.0f);
}

// Records the viewport and targets it is given.
class TargetDevice : public render_test::RecordingDevice {
public:
    platform::gpu::Viewport viewport = {};
    platform::gpu::Surface* target = nullptr;
    platform::gpu::Surface* depth = nullptr;
    platform::gpu::Result SetViewport(const platform::gpu::Viewport* v) override {
        // Copies the viewport, because the caller's struct may be gone by the time the test looks
        // at it.
        viewport = *v;
        return platform::gpu::kOk;
    }
    // Keeps the last surface set and ignores the slot number.
    platform::gpu::Result SetRenderTarget(uint32_t, platform::gpu::Surface* s) override {
        target = s;
        return platform::gpu::kOk;
    }
    platform::gpu::Result SetDepthStencilSurface(platform::gpu::Surface* s) override {
        depth = s;
        return platform::gpu::kOk;
    }
};

TEST_F(ViewTest, ViewportTargetsAndSplitViewShadowProjection) {
    // Made-up addresses that serve for comparison alone; reading through either would crash, so
    // the device just stores them.
    auto* colour = reinterpret_cast<platform::gpu::Surface*>(0x10);
    auto* mask = reinterpret_cast<platform::gpu::Surface*>(0x20);
    ResourcePair colourPair, maskPair;
    colourPair.surface = colour;
    maskPair.surface = mask;
    maskPair.width = 800;
    maskPair.height = 600;
    view.colourTarget = &colourPair;
    view.maskTarget = &maskPair;
    view.rect[0] = 400.7f;  // the right half of a split screen
    view.rect[1] = 10.2f;
    view.rect[2] = 800.0f;
    view.rect[3] = 310.9f;
    TargetDevice device;
    view.BindTargets(device, true);
    EXPECT_EQ(device.target, colour);
    EXPECT_EQ(device.depth, nullptr);
    EXPECT_EQ(device.viewport.x, 400u);
    // The rectangle is left, top, right, bottom. The corner is cut down to 400 and 10. The size
    // comes from the exact edges and is cut afterwards: 800 - 400.7 is 399.3, so 399, where whole
    // edges would have given 400.
    EXPECT_EQ(device.viewport.y, 10u);
    EXPECT_EQ(device.viewport.width, 399u);
    EXPECT_EQ(device.viewport.height, 300u);
    EXPECT_EQ(device.viewport.maxZ, 1.0f);
    view.BindSceneTargets(device, false);
    EXPECT_EQ(device.target, mask);

    Camera camera;
    Transform3d pose;
    pose.SetScaledIdentity(1.0);
    pose.translation = {0.5, 0.25, 1.0};
    camera.pose.Set(pose);
    camera.unitWidth = 1.2f;
    camera.unitHeight = 0.9f;
    camera.nearDistance = 0.5f;
    camera.farDistance = 100.0f;
    camera.UpdateProjection();
    camera.UpdateMatrices();
    Camera copy;
    copy.CopyFrom(camera);
    // The view projects through the copy while the expected position comes from the original
    // camera, so CopyFrom has to carry over the matrices as well.
    view.camera = &copy;
    ASSERT_TRUE(view.BuildShadowProjection());
    const double w = 800.0, h = 600.0;
    // The share of the mask texture that this view covers, about 0.499 by 0.501. Without this
    // scale, a split view would read the shadows of the whole screen.
    const double sx = (800.0 - 400.7) / w, sy = (310.9 - 10.2) / h;
    for (const Vector3d p :
         {Vector3d{0.0, 0.0, -5.0}, Vector3d{1.0, -0.5, -3.0}, Vector3d{-2.0, 1.5, -8.0}}) {
        Vector3f ndc;
        camera.WorldToScreen(p, ndc);
        // Maps -1..1 to the view's part of the mask, moved by half a pixel. The left edge gives
        // 401.2 / 800 and the right edge 800.5 / 800. In v the sign is turned, as screen height
        // grows upwards and texture rows downwards.
        const double u = (ndc.x + 1.0) * sx / 2.0 + (400.7 + 0.5) / w;
        const double v = (1.0 - ndc.y) * sy / 2.0 + (10.2 + 0.5) / h;
        // Shader layout: one register per column of the row-vector form.
        const Matrix4f& m = view.shadowProjection;
        double out[4];
        for (int r = 0; r < 4; ++r) {
            // Each row is multiplied by the point with a fourth coordinate of 1. The result is
            // homogeneous, so the checks divide by out[3] before comparing.
            out[r] = m.m[r][0] * p.x + m.m[r][1] * p.y + m.m[r][2] * p.z + m.m[r][3];
        }
        EXPECT_NEAR(out[0] / out[3], u, 1e-5) << p.x;
        EXPECT_NEAR(out[1] / out[3], v, 1e-5) << p.x;
    }
    // With a width of 0 the scale would divide by zero, so building must report failure.
    maskPair.width = 0;
    EXPECT_FALSE(view.BuildShadowProjection());
}

// Luminance the installed probe returns. It is global so that a lambda without captures can read
// it.
float g_probe = 1.0f;

TEST_F(ViewTest, ExposureTable) {
    ExposureHooks::measureLuminance = [] { return g_probe; };
    view.params = &params;
    struct Case {
        const char* name;
        bool exposureSet;
        float exposureValue;
        float override_;  // < 0: none
        uint8_t wireframe;
        int32_t debugMode;
        uint8_t reset;
        float adapted;
        float probe;
        float darkLimit, brightLimit;  // < 0: not set
        float factorBefore;
        float wantExposure;
        float wantFactor;
        float wantAdapted;
        float wantClear;
    } cases[] = {
        {"exposure 0.5 at 0.25", true, 0.5f, -1, 0, 0, 1, 0.25f, 0, -1, -1, 1, 1.0f, 1.0f, 0.25f,
         0.5f},
        {"floor 0.001", true, 0.5f, -1, 0, 0, 0, 1.0f, 0.0f, -1, -1, 1, 250.0f, 250.0f, 0.001f,
         0.5f},
        {"dark limit", true, 0.5f, -1, 0, 0, 0, 1.0f, 0.0f, 0.5f, -1, 1, 0.5f, 0.5f, 0.5f, 0.5f},
        {"bright limit", true, 0.5f, -1, 0, 0, 0, 1.0f, 8.0f, -1, 2.0f, 2, 0.125f, 0.125f, 2.0f,
         0.5f},
        {"debug mode 2 halves the factor", true, 0.5f, -1, 0, 2, 1, 0.25f, 0, -1, -1, 1, 1.0f, 0.5f,
         0.25f, 0.5f},
        {"inactive", false, 0, -1, 0, 0, 0, 1.0f, 1.0f, -1, -1, 3, 1.0f, 3.0f, 1.0f, 1.0f},
        {"override", true, 0.5f, 0.7f, 0, 0, 0, 1.0f, 1.0f, -1, -1, 3, 0.7f, 3.0f, 1.0f, 1.0f},
        {"wireframe", true, 0.5f, -1, 1, 0, 0, 1.0f, 1.0f, -1, -1, 3, 6.0f, 3.0f, 1.0f, 0.5f},
    };
    for (const Case& c : cases) {
        // Init comes before the row's values, which it would otherwise wipe out, and clears any
        // override left by the row before.
        params.Init();
        DebugRender.Reset();
        DebugRender.wireframe = c.wireframe;
        DebugRender.exposureDebugMode = c.debugMode;
        params.resetAdaptation = c.reset;
        params.adaptedLuminance = c.adapted;
        params.exposureFactor = c.factorBefore;
        if (c.override_ >= 0.0f) params.exposureOverride = Set(c.override_);
        view.post.params.Reset();
        if (c.exposureSet) view.post.params.exposure = Set(c.exposureValue);
        if (c.darkLimit >= 0.0f) view.post.params.darkLimit = Set(c.darkLimit);
        if (c.brightLimit >= 0.0f) view.post.params.brightLimit = Set(c.brightLimit);
        // In the bright limit row the probe returns 8 * 2 = 16. Dividing by the factor of 2 gives
        // back 8, which the limit then cuts to 2.
        g_probe = c.probe * c.factorBefore;  // the probe sees the exposed frame
        view.clearColour[0] = 1.0f;
        view.clearDepth = 1.0f;
        view.UpdateExposure(1.0 / 60.0);
        EXPECT_FLOAT_EQ(view.exposure[0], c.wantExposure) << c.name;
        EXPECT_EQ(view.exposure[3], 1.0f) << c.name;
        EXPECT_FLOAT_EQ(params.exposureFactor, c.wantFactor) << c.name;
        EXPECT_FLOAT_EQ(params.adaptedLuminance, c.wantAdapted) << c.name;
        EXPECT_EQ(view.clearColour[0], c.wantClear) << c.name;
        // In this table the flag ends at 0 in every row: the two rows that start with it set also
        // scale the clear colour, and an update that does so uses the flag up.
        EXPECT_EQ(params.resetAdaptation, c.reset != 0 && c.wantClear == 1.0f ? 1 : 0) << c.name;
    }

    // A measured frame is taken at once, with the target itself.
    params.Init();
    DebugRender.Reset();
    view.post.params.Reset();
    view.post.params.exposure = Set(0.5f);
    params.exposureFactor = 2.0f;
    g_probe = 0.5f;
    params.resetAdaptation = 1;
    // The probe's 0.5 divided by the factor of 2 gives 0.25, stored without smoothing. The factor
    // itself stays at 2 until a later update works it out again.
    view.MeasureExposure();
    EXPECT_FLOAT_EQ(params.adaptedLuminance, 0.25f);
    EXPECT_FLOAT_EQ(params.exposureFactor, 2.0f);
    EXPECT_EQ(params.resetAdaptation, 0);
}

// Runs eight frames in which the scene turns brighter and darker, so both delays are used. Each
// frame starts from the adapted value of the one before, which lets an error in a single step show
// in all that follow.
TEST_F(ViewTest, AdaptationFollowsNumpy) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    ExposureHooks::measureLuminance = [] { return g_probe; };
    view.params = &params;
    view.post.params.exposure = Set(0.5f);
    view.post.params.darkDelay = Set(2.0f);
    view.post.params.brightDelay = Set(0.5f);
    // Scene luminances, frame by frame; the probe sees them times the factor.
    const std::vector<float> scene = {0.2f, 0.2f, 0.2f, 3.0f, 3.0f, 0.05f, 1e-5f, 1.0f};
    const double dt = 1.0 / 60.0;
    std::ostringstream got, input;
    for (float l : scene) {
        // Uses the factor the previous frame left, so it must be read before UpdateExposure
        // changes it. The update divides by the same factor and gets the scene luminance back.
        g_probe = l * params.exposureFactor;
        view.UpdateExposure(dt);
        char line[64];
        // Nine significant digits are enough to carry a float through text without loss.
        snprintf(line, sizeof line, "%.9g %.9g\n", params.adaptedLuminance, view.exposure[0]);
        got << line;
        input << l << ' ';
    }
    bool ok = false;
    // The reference moves by (l - adapted) * (1 - exp(-dt / delay)), with 0.5 as the delay towards
    // brighter and 2 towards darker. In the first frame 0.2 is below the starting 1, so the share
    // is about 0.0083 and adapted becomes about 0.9934. Luminance is held at 0.001 or more, which
    // the 1e-5 frame exercises. Rounding to float32 after each step matches a state kept as a
    // float.
    const std::string out = RunPython(R"PY(
import sys
import numpy as np
scene = np.array([float(x) for x in sys.argv[1].split()], dtype=np.float32)
dt = 1.0 / 60.0
adapted = np.float32(1.0)
for l in scene:
    l = max(np.float32(l), np.float32(0.001))
    delay = 0.5 if l > adapted else 2.0
    adapted = np.float32(adapted + (np.float64(l) - adapted) * (1.0 - np.exp(-dt / delay)))
    print("%.9g %.9g" % (adapted, np.float32(0.25) / adapted))
)PY",
                                      {input.str()}, &ok);
    ASSERT_TRUE(ok) << out;
    std::istringstream want(out), have(got.str());
    for (size_t i = 0; i < scene.size(); ++i) {
        double wa, we, ha, he;
        want >> wa >> we;
        have >> ha >> he;
        // The tolerance is relative, since the values differ in size from frame to frame and a
        // fixed one would be too loose for the small ones.
        EXPECT_NEAR(ha, wa, 1e-6 * wa) << "frame " << i;
        EXPECT_NEAR(he, we, 1e-6 * we) << "frame " << i;
    }
}

}  // namespace
