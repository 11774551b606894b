#include "effects/water_renderer.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "effects/editors/effect_editor_registry.h"
#include "effects/effect_tables.h"
#include "effects/lights/scene_light_state.h"
#include "effects/support/recording_effect_device.h"
#include "platform/gpu/gpu.h"
#include "render/camera.h"
#include "render/model_part.h"
#include "render/view.h"

using namespace effects;
namespace gpu = platform::gpu;
using RS = gpu::RenderState;

namespace {

// Three water parts, the second hidden from the view: the visible ones are
// numbered 1 and 2 in order, write their numbers into the stencil buffer
// (REPLACE, always) without colour or depth, then each surface is drawn
// where the stencil equals its own number only.
TEST(WaterRenderer, VisibleSurfacesAreNumberedAndDrawnInsideTheirOwnOutlines) {
    effects_test::RecordingEffectDevice recording;
    render::Camera camera;
    geometry::Transform3d pose;
    pose.SetScaledIdentity(1.0);
    pose.translation = {0.0, 5.0, 10.0};
    camera.pose.Set(pose);
    camera.UpdateProjection();
    camera.UpdateMatrices();
    render::View view;
    view.camera = &camera;

    WaterEditor editor;
    render::PartRenderData parts[3];
    const uint32_t masks[3] = {1, 0, 1};
    SceneWater water;
    for (int i = 0; i < 3; ++i) {
        parts[i].mask = masks[i];
        WaterPart entry;
        entry.part = &parts[i];
        entry.surface = new WaterSurface(&editor);
        entry.world.SetScaledIdentity(1.0);
        ASSERT_GE(water.parts.Add(entry), 0);
    }
    WaterRenderer renderer;
    EXPECT_EQ(renderer.Prepare(recording.owner, view, water), 2);
    EXPECT_EQ(water.parts[0].surface->stencil, 1);
    EXPECT_EQ(water.parts[1].surface->stencil, 0);
    EXPECT_EQ(water.parts[2].surface->stencil, 2);

    renderer.Draw(recording.owner, view, water);
    const auto& calls = recording.recorder.renderStates;
    // The outline pass: stencil on, always, pass replaces, nothing else
    // written; a reference per visible surface.
    std::vector<uint32_t> outlineRefs, drawRefs;
    size_t restored = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].first == RS::StencilWriteMask && calls[i].second == 0) restored = i;
        if (calls[i].first != RS::StencilRef) continue;
        (restored == 0 ? outlineRefs : drawRefs).push_back(calls[i].second);
        if (restored == 0) {
            EXPECT_EQ(recording.recorder.RenderStateValue(RS::StencilPass, i),
                      int64_t(gpu::StencilOp::Replace));
            EXPECT_EQ(recording.recorder.RenderStateValue(RS::StencilFunc, i),
                      int64_t(gpu::Cmp::Always));
            EXPECT_EQ(recording.recorder.RenderStateValue(RS::ColorWriteEnable, i), 0);
            EXPECT_EQ(recording.recorder.RenderStateValue(RS::ZWriteEnable, i), 0);
            EXPECT_EQ(recording.recorder.RenderStateValue(RS::StencilEnable, i), 1);
        } else {
            EXPECT_EQ(recording.recorder.RenderStateValue(RS::StencilFunc, i),
                      int64_t(gpu::Cmp::Equal));
            EXPECT_EQ(recording.recorder.RenderStateValue(RS::StencilPass, i),
                      int64_t(gpu::StencilOp::Keep));
            EXPECT_EQ(recording.recorder.RenderStateValue(RS::StencilWriteMask, i), 0);
            EXPECT_EQ(recording.recorder.RenderStateValue(RS::ColorWriteEnable, i), 15);
        }
    }
    EXPECT_EQ(outlineRefs, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(drawRefs, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(recording.recorder.RenderStateValue(RS::StencilEnable), 0);

    // Nothing visible: nothing set.
    parts[0].mask = parts[2].mask = 0;
    EXPECT_EQ(renderer.Prepare(recording.owner, view, water), 0);
    recording.recorder.renderStates.clear();
    renderer.Draw(recording.owner, view, water);
    EXPECT_TRUE(recording.recorder.renderStates.empty());
}

// The editor is found by name in the scene's registry; the part joins the
// scene's water with its reference point placed by its world transform; a
// name that finds no water editor changes nothing. The scene step scrolls
// the normal map along the normalised direction.
TEST(WaterRenderer, AttachWaterFindsTheEditorAndTheStepScrollsIt) {
    test_support::EffectTableCache tables;
    EffectEditorRegistry registry;
    RegisterEffectEditors(registry);
    tables.Put("script\\scenes\\harbour\\effect.table",
               "\"water\\pool\": bumpSpeed = 1000 bumpDirX = 3 bumpDirY = 4\r\n"
               "\"flare\\lamp\": noise = 1\r\n");
    registry.LoadEffectTable(TextRef("script\\scenes\\harbour\\effect.table"));
    SceneLightState state;
    state.registry = &registry;

    render::PartRenderData part;
    geometry::Transform3d world;
    world.SetScaledIdentity(1.0);
    world.translation = {1.0, 2.5, 3.0};
    EXPECT_FALSE(AttachWater(state, state.water, part, world, TextRef("water\\none")));
    EXPECT_FALSE(AttachWater(state, state.water, part, world, TextRef("flare\\lamp")));
    EXPECT_EQ(state.water.parts.count, 0);
    ASSERT_TRUE(AttachWater(state, state.water, part, world, TextRef("water\\pool")));
    ASSERT_EQ(state.water.parts.count, 1);
    const WaterSurface& surface = *state.water.parts[0].surface;
    EXPECT_EQ(surface.editor, registry.Find<WaterEditor>(TextRef("water\\pool")));
    EXPECT_EQ(surface.Level(), 2.5f);
    EXPECT_EQ(surface.reference.x, 1.0);
    EXPECT_EQ(surface.reference.z, 3.0);

    UpdateWater(state.water, 0.5);
    EXPECT_DOUBLE_EQ(state.water.time, 0.5);
    EXPECT_NEAR(surface.scroll[0], 0.3f, 1e-6f);
    EXPECT_NEAR(surface.scroll[1], 0.4f, 1e-6f);
}

}  // namespace
