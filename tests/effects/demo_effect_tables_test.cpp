/*
 * Loads the demo's real effect and light tables from disk and checks what the editors and lights
 * receive from them. The fixture points the global data folder, table cache, content services and
 * editor slot at its own objects, and puts the old ones back afterwards. Loading the harbour scene
 * fills the global registry as well as the scene's own, and lookups try the scene's first. The
 * light test then hands that registry to a light state with three lights built by hand. The tests
 * exist only when DEMO_DATA_FOLDER is defined.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "effects/editors/effect_editor_registry.h"
#include "effects/editors/effect_editors.h"
#include "effects/editors/effect_registries.h"
#include "effects/lights/light_flare.h"
#include "effects/lights/light_table.h"
#include "effects/lights/scene_light_state.h"
#include "effects/lights/scene_lights.h"
#include "geometry/view_setup.h"
#include "model/instance/model_instance.h"
#include "render/view_effects.h"
#include "runtime/base/heap_regions.h"
#include "runtime/content/data_context.h"
#include "runtime/content/model_data.h"
#include "runtime/files/path.h"
#include "runtime/files/project_folders.h"
#include "script/table/table_cache.h"
#include "support/model_scene_fake.h"
#include "support/text_string.h"

using namespace effects;
using Registry = effects::EffectEditorRegistry;

#ifdef DEMO_DATA_FOLDER

namespace {

class DemoEffectTablesTest : public ::testing::Test {
protected:
    void SetUp() override {
        ReserveHeapRegions();
        savedFolder_ = g_projectFolders.dataFolder;
        // The drive is put in front of the configured folder, so /work/data is passed on as
        // C:/work/data.
        g_projectFolders.dataFolder = Path(("C:" + std::string(DEMO_DATA_FOLDER)).c_str());
        savedCache_ = g_dataContext.tableCache;
        g_dataContext.tableCache = &cache_;
        savedServices_ = Content();
        // The effects' entries are added to a copy, which leaves savedServices_ as it was for
        // TearDown.
        ContentServices services = savedServices_;
        AddEffectsContentServices(&services);
        SetContentServices(services);
        savedSlot_ = g_dataContext.effectEditors;
        g_dataContext.effectEditors = InitEffectEditors();
    }
    // Editors point at the table they came from, so both kinds of registry are emptied or deleted
    // before the cache is destroyed. The view set-up finder searches the global registry and is
    // cleared once that is gone.
    void TearDown() override {
        scenes_.Clear();
        delete g_dataContext.effectEditors;
        g_dataContext.effectEditors = savedSlot_;
        geometry::EffectEditorRegistry::SetViewSetupFinder(nullptr);
        SetContentServices(savedServices_);
        g_dataContext.tableCache = savedCache_;
        cache_.Destroy();
        g_projectFolders.dataFolder = savedFolder_;
    }

    SceneEffectRegistries scenes_;
    script::TableCache cache_;
    script::TableCache* savedCache_ = nullptr;
    Path savedFolder_;
    ContentServices savedServices_;
    ContextObject* savedSlot_ = nullptr;
};

}  // namespace

// The demo's global table has an entry of every kind, every one bound to its
// kind; the harbour's own table overrides the lamp flare.
TEST_F(DemoEffectTablesTest, GlobalAndHarbourTablesLoad) {
    Registry* harbour = LoadSceneEffects(scenes_, TextRef("harbour"), true);
    ASSERT_NE(harbour, nullptr);
    const Registry& global = *GlobalEffectRegistry();
    ASSERT_EQ(global.editors.count, 11);
    for (int h = 0; h < global.handlers.count; ++h) {
        // Ten kinds make the eleven editors: nine with one instance each, and the last, viewSetup,
        // with two, follow and aim.
        EXPECT_EQ(global.handlers[h]->instances.count, h == 9 ? 2 : 1)
            << test_support::Str(global.kindNames[h]);
    }
    const auto* follow = global.Find<ViewSetupEditor>(TextRef("viewSetup\\follow"));
    ASSERT_NE(follow, nullptr);
    // The table gives the aim as a name; binding has turned it into a pointer to the other editor
    // in the same registry.
    EXPECT_EQ(follow->aim, global.Find<ViewSetupEditor>(TextRef("viewSetup\\aim")));
    EXPECT_EQ(test_support::Str(follow->link), "camera");
    const auto* area = global.Find<AreaLightEditor>(TextRef("areaLight\\quay"));
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->ambientType, 2);
    EXPECT_TRUE(area->fogColor.IsColour());
    const auto* water = global.Find<WaterEditor>(TextRef("water\\harbour"));
    ASSERT_NE(water, nullptr);
    EXPECT_EQ(test_support::Str(water->skyImage.text), "sky\\harbour");
    EXPECT_EQ(water->sunSpecularPower.Number(), 64.0f);

    ASSERT_EQ(harbour->editors.count, 3);
    const FlareEditor* lamp = FindEffect<FlareEditor>(harbour, TextRef("flare\\lamp"));
    // Comparing the pointer shows that the scene's own lamp was found, not the global entry of the
    // same name.
    EXPECT_EQ(lamp, harbour->editors[0]);
    EXPECT_EQ(lamp->blend0.Number(), 0.6f);
    EXPECT_NE(FindEffect<WarpFlashEditor>(harbour, TextRef("warpFlash\\flash")), nullptr);
}

// The harbour's light table applies to the lights of those definition names,
// with the harbour's own beacon flare.
TEST_F(DemoEffectTablesTest, HarbourLightTableApplies) {
    Registry* harbour = LoadSceneEffects(scenes_, TextRef("harbour"), true);
    ASSERT_NE(harbour, nullptr);
    test_support::FakeModelScene scene;
    scene.folder = "harbour";
    SceneLightState state;
    state.scene = &scene;
    state.registry = harbour;
    struct Named {
        LightDefinition def = {};
        char name[16] = {};
    };
    Named named[3];
    const char* names[3] = {"quay_lamp", "beacon", "crane_spot"};
    // Grow returns the index of the first new slot. The lights are then constructed in place in
    // those slots.
    const int at = state.lights.Grow(3);
    for (int i = 0; i < 3; ++i) {
        std::memset(&named[i].def, 0, sizeof named[i].def);
        named[i].def.kind = 1;
        named[i].def.colour[0] = named[i].def.colour[1] = named[i].def.colour[2] = 0.5f;
        // The longest name has 10 characters and the 16 bytes start as zeros, so the text stays
        // terminated.
        std::memcpy(named[i].name, names[i], std::strlen(names[i]));
        named[i].def.name.length = uint32_t(std::strlen(names[i]));
        named[i].def.name.text.Set(named[i].name);
        SceneLight* light = new (&state.lights[at + i]) SceneLight();
        light->definition = &named[i].def;
        light->kind = 1;
    }
    LoadLightTable(state);
    const SceneLight& lamp = state.lights[0];
    EXPECT_TRUE(lamp.colorParam.IsColour());
    EXPECT_EQ(lamp.shadowRanges, 2);
    EXPECT_EQ(lamp.x64Filter, 1);
    EXPECT_EQ(lamp.borderLight, 0.4f);
    const SceneLight& beacon = state.lights[1];
    ASSERT_NE(FlareOf(beacon), nullptr);
    EXPECT_EQ(FlareOf(beacon)->definition,
              FindEffect<FlareEditor>(harbour, TextRef("flare\\beacon")));
    // Comparing with the whole mask requires every bit of it to be set; a test for non-zero would
    // pass with just one.
    EXPECT_EQ(beacon.flags & kLightSurfaceCombined, kLightSurfaceCombined);
    EXPECT_EQ(beacon.flareScaleParam.Number(), 2.0f);
    EXPECT_EQ(state.lights[2].specularFactor, 0.5f);
    EXPECT_EQ(state.lights[2].maskFilterType, 1);
    // The lights point at definitions in named, which is destroyed before state, so they are
    // cleared while those still exist.
    state.Clear();
}

#endif
