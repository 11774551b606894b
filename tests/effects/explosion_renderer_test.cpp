// Explosions' program constants and the bloom weights of the scene's effect
// items as tables, and the explosion editor's assign, blend and preset.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "effects/editors/effect_editors.h"
#include "effects/explosion_renderer.h"
#include "effects/lights/scene_light_state.h"
#include "effects/scene_effect.h"
#include "render/camera.h"
#include "render/view.h"
#include "render/view_effects.h"

using namespace effects;

namespace {

// A camera at the origin looking down -Z, two units wide and high at
// distance 1.
render::Camera OriginCamera() {
    render::Camera camera;
    Transform3d pose;
    pose.SetScaledIdentity(1.0);
    camera.pose.Set(pose);
    camera.unitWidth = 2.0f;
    camera.unitHeight = 2.0f;
    camera.UpdateProjection();
    camera.UpdateMatrices();
    return camera;
}

TEST(ExplosionConstantsTable, WorldAndScreenItems) {
    const render::Camera camera = OriginCamera();
    const float aspect = 0.75f;
    struct Case {
        const char* name;
        Vector3f position;
        bool screen;
        float screenX, screenY, weight;
        float extent;  // < 0: unset
        float distance;
        float noise;
        float c0[4];
        float c1[4];
    };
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
            EXPECT_NEAR(k.c0[j], c.c0[j], 1e-5) << "c0 " << j;
            EXPECT_NEAR(k.c1[j], c.c1[j], 1e-7) << "c1 " << j;
        }
    }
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
        scene.effectBlocks.clear();
    }
}

TEST(ExplosionEditorOperations, AssignSetBlendAndPreset) {
    ExplosionEditor a, b;
    a.extent = EffectParam::MakeNumber(1.0f);
    a.noise = EffectParam::MakeNumber(0.5f);
    b.distance = EffectParam::MakeNumber(4.0f);
    b.noise = EffectParam::MakeNumber(0.25f);
    ExplosionEditor assigned;
    assigned.extent = EffectParam::MakeNumber(9.0f);
    assigned.AssignSet(b);  // only b's set slots
    EXPECT_EQ(assigned.extent.Number(), 9.0f);
    EXPECT_EQ(assigned.distance.Number(), 4.0f);
    EXPECT_EQ(assigned.noise.Number(), 0.25f);
    // Blend: extent and distance only, where the other's slot is set.
    ExplosionEditor blended;
    blended.extent = EffectParam::MakeNumber(2.0f);
    blended.Blend(a, 0.25f);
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
    EXPECT_EQ(preset.distance.Number(), FLT_MAX);
}

}  // namespace
