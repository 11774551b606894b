#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "effects/editors/effect_editor_registry.h"
#include "effects/editors/effect_editors.h"
#include "effects/editors/effect_registries.h"
#include "effects/effect_tables.h"
#include "geometry/view_setup.h"
#include "render/view_effects.h"
#include "runtime/content/content_services.h"
#include "runtime/content/data_context.h"
#include "support/python_reference.h"
#include "support/text_string.h"

using namespace effects;
using Registry = effects::EffectEditorRegistry;
using test_support::Str;

namespace {

// The registry's editor list index of an editor; -1 for null or foreign.
int IndexOf(const Registry& registry, const EffectEditor* editor) {
    for (int i = 0; i < registry.editors.count; ++i)
        if (registry.editors[i] == editor) return i;
    return -1;
}

// A global registry in the data context's slot 1 made through the content
// services, as start-up makes it.
class GlobalRegistryTest : public ::testing::Test {
protected:
    void SetUp() override {
        savedServices_ = Content();
        ContentServices services = savedServices_;
        AddEffectsContentServices(&services);
        SetContentServices(services);
        savedSlot_ = g_dataContext.effectEditors;
        g_dataContext.effectEditors = InitEffectEditors();
    }
    void TearDown() override {
        delete g_dataContext.effectEditors;
        g_dataContext.effectEditors = savedSlot_;
        geometry::EffectEditorRegistry::SetViewSetupFinder(nullptr);
        SetContentServices(savedServices_);
    }

    Registry& Global() { return *GlobalEffectRegistry(); }

    test_support::EffectTableCache tables_;
    ContentServices savedServices_;
    ContextObject* savedSlot_ = nullptr;
};

}  // namespace

TEST(EffectEditorRegistryTest, KindsAreRegisteredInTableOrderWithTheirOwnTags) {
    Registry registry;
    RegisterEffectEditors(registry);
    const char* names[] = {"trail",     "explosion",    "warpFlash", "flare",        "water",
                           "areaLight", "lightSurface", "bloom",     "globalEffect", "viewSetup"};
    const effectEditor::TypeTag tags[] = {
        effectEditor::TagOf<TrailEditor>(),        effectEditor::TagOf<ExplosionEditor>(),
        effectEditor::TagOf<WarpFlashEditor>(),    effectEditor::TagOf<FlareEditor>(),
        effectEditor::TagOf<WaterEditor>(),        effectEditor::TagOf<AreaLightEditor>(),
        effectEditor::TagOf<LightSurfaceEditor>(), effectEditor::TagOf<BloomEditor>(),
        effectEditor::TagOf<GlobalEffectEditor>(), effectEditor::TagOf<ViewSetupEditor>(),
    };
    ASSERT_EQ(registry.handlers.count, 10);
    ASSERT_EQ(registry.kindNames.count, 10);
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(Str(registry.kindNames[i]), names[i]);
        EXPECT_EQ(registry.handlers[i]->typeTag, tags[i]) << names[i];
        EXPECT_EQ(registry.kindNames.Find(TextRef(names[i])), i);
        for (int j = 0; j < i; ++j) EXPECT_NE(tags[i], tags[j]);
    }
    // Construction values that no key gives.
    auto* bloom = static_cast<BloomEditor*>(registry.handlers[7]->Create());
    EXPECT_TRUE(bloom->params.dofBlurExtent.IsSet());
    EXPECT_EQ(bloom->params.dofBlurExtent.value, 5.0f);
    EXPECT_FALSE(bloom->params.exposure.IsSet());
    EXPECT_EQ(bloom->weight, 1.0f);
    auto* explosion = static_cast<ExplosionEditor*>(registry.handlers[1]->Create());
    EXPECT_EQ(explosion->scale, 1.0f);
    auto* water = static_cast<WaterEditor*>(registry.handlers[4]->Create());
    EXPECT_EQ(water->extraElevation, 0.0f);
    // Editors made by a handler alone are not the registry's: free them here.
    for (int i = 0; i < registry.handlers.count; ++i) {
        for (EffectEditor* e : registry.handlers[i]->instances) delete e;
        registry.handlers[i]->instances.clear();
    }
}

TEST_F(GlobalRegistryTest, LookupsFollowCreationOrderKindAndName) {
    tables_.Put("script\\effect.table",
                "\"trail\\a\": fade = 1\r\n"
                "\"trail\\a\": fade = 2\r\n"
                "\"bloom\\b\": exposure = 1\r\n"
                "foo: x = 1\r\n"
                "\"nokind\\x\": y = 2\r\n"
                "\"areaLight\\fog\": fogColor = 3 fogStart = 2\r\n"
                "\"viewSetup\\near\": aim = \"viewSetup\\far\" split = \"viewSetup\\none\"\r\n"
                "\"viewSetup\\far\": fov = 0.5\r\n");
    Registry& registry = Global();
    registry.LoadEffectTable(TextRef("script\\effect.table"));
    ASSERT_EQ(registry.editors.count, 8);

    const effectEditor::TypeTag trail = effectEditor::TagOf<TrailEditor>();
    const effectEditor::TypeTag bloom = effectEditor::TagOf<BloomEditor>();
    const effectEditor::TypeTag view = effectEditor::TagOf<ViewSetupEditor>();
    const effectEditor::TypeTag none = nullptr;  // FindEditor
    struct Case {
        const char* name;
        effectEditor::TypeTag tag;
        int expected;  // index in the editor list, -1 for none
    };
    const Case cases[] = {
        {"trail\\a", trail, 0},   // the first of two equal names
        {"trail\\a", none, 0},    //
        {"bloom\\b", bloom, 2},   //
        {"bloom\\b", trail, -1},  // another kind's tag
        {"foo", none, 3},         // no backslash: a base editor
        {"foo", trail, -1},       //
        {"foo", bloom, -1},       //
        {"nokind\\x", none, 4},   // unknown kind: a base editor
        {"nokind\\x", view, -1},  //
        {"Trail\\a", trail, -1},  // names are case-sensitive
        {"trail", trail, -1},     // the full name only
        {"viewSetup\\far", view, 7},
    };
    for (const Case& c : cases) {
        const EffectEditor* found = c.tag != nullptr ? registry.Find(TextRef(c.name), c.tag)
                                                     : registry.FindEditor(TextRef(c.name));
        EXPECT_EQ(IndexOf(registry, found), c.expected) << c.name;
        EXPECT_EQ(found == nullptr, c.expected < 0) << c.name;
    }
    // Every editor knows its table, its entry and its full name.
    EXPECT_EQ(registry.editors[1]->table, tables_.Get("script\\effect.table"));
    EXPECT_EQ(Str(registry.editors[1]->entryName), "trail\\a");
    EXPECT_EQ(static_cast<TrailEditor*>(registry.editors[1])->fade.Number(), 2.0f);
    // A number for a colour key clears the colour; the area light's type is 1
    // without its key.
    const auto* area = registry.Find<AreaLightEditor>(TextRef("areaLight\\fog"));
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->fogColor.type, kEffectParamUnset);
    EXPECT_EQ(area->fogStart.Number(), 2.0f);
    EXPECT_EQ(area->ambientType, 1);
    // "aim" names a set-up defined further down: all editors exist before
    // any is bound. A name no set-up has gives null.
    const auto* nearSetup = registry.Find<ViewSetupEditor>(TextRef("viewSetup\\near"));
    ASSERT_NE(nearSetup, nullptr);
    EXPECT_EQ(nearSetup->aim, registry.editors[7]);
    EXPECT_EQ(nearSetup->split, nullptr);

    // Loaded again: new editors, never merged; Find keeps the first.
    const int uses = tables_.Get("script\\effect.table")->useCount;
    registry.LoadEffectTable(TextRef("script\\effect.table"));
    EXPECT_EQ(registry.editors.count, 16);
    EXPECT_EQ(tables_.Get("script\\effect.table")->useCount, uses + 1);
    EXPECT_EQ(registry.Find(TextRef("bloom\\b"), bloom), registry.editors[2]);
    EXPECT_EQ(registry.FindEditor(TextRef("foo")), registry.editors[3]);
    EXPECT_EQ(registry.handlers[0]->instances.count, 4);

    // Cleared: no editors and no instances, the kinds stay and load again.
    registry.ClearEditors();
    EXPECT_EQ(registry.editors.count, 0);
    for (const effectEditor::Handler* h : registry.handlers) EXPECT_EQ(h->instances.count, 0);
    registry.LoadEffectTable(TextRef("script\\effect.table"));
    EXPECT_EQ(registry.editors.count, 8);
    // A missing table makes nothing.
    registry.LoadEffectTable(TextRef("script\\missing.table"));
    EXPECT_EQ(registry.editors.count, 8);
}

TEST_F(GlobalRegistryTest, SceneRegistriesAreReadOnceAndFallBackToTheGlobalOne) {
    tables_.Put("script\\effect.table",
                "\"flare\\sun\": noise = 1\r\n"
                "\"warpFlash\\flash\": fogAtt0 = 1\r\n"
                "\"viewSetup\\far\": fov = 0.5\r\n");
    tables_.Put("script\\scenes\\harbour\\effect.table",
                "\"flare\\sun\": noise = 2\r\n"
                "\"viewSetup\\near\": aim = \"viewSetup\\far\"\r\n"
                "\"viewSetup\\far\": fov = 0.25\r\n");
    SceneEffectRegistries scenes;
    Registry* first = LoadSceneEffects(scenes, TextRef("harbour"), true);
    ASSERT_NE(first, nullptr);
    DataTable* global = tables_.Get("script\\effect.table");
    DataTable* local = tables_.Get("script\\scenes\\harbour\\effect.table");
    const int globalUses = global->useCount;
    const int localUses = local->useCount;
    EXPECT_EQ(Global().editors.count, 3);
    EXPECT_EQ(first->editors.count, 3);
    // The scene's own editor first, the global one for what the scene lacks.
    EXPECT_EQ(FindEffect<FlareEditor>(first, TextRef("flare\\sun"))->noise.Number(), 2.0f);
    EXPECT_EQ(FindEffect<WarpFlashEditor>(first, TextRef("warpFlash\\flash")), Global().editors[1]);
    EXPECT_EQ(FindEffect<WarpFlashEditor>(nullptr, TextRef("warpFlash\\flash")),
              Global().editors[1]);
    EXPECT_EQ(FindEffect<FlareEditor>(first, TextRef("flare\\moon")), nullptr);
    // View set-ups come from the global registry even while a scene's loads.
    const auto* nearSetup = first->Find<ViewSetupEditor>(TextRef("viewSetup\\near"));
    ASSERT_NE(nearSetup, nullptr);
    EXPECT_EQ(nearSetup->aim, Global().editors[2]);
    EXPECT_EQ(geometry::EffectEditorRegistry::FindViewSetup(TextRef("viewSetup\\far")),
              Global().editors[2]);

    EndSceneEffects();
    EXPECT_EQ(Global().editors.count, 0);
    EXPECT_EQ(first->editors.count, 3);
    // Loaded again: the global table again, the scene's from its registry.
    Registry* second = LoadSceneEffects(scenes, TextRef("harbour"), true);
    EXPECT_EQ(second, first);
    EXPECT_EQ(global->useCount, globalUses + 1);
    EXPECT_EQ(local->useCount, localUses);
    EXPECT_EQ(Global().editors.count, 3);
    EndSceneEffects();
    EXPECT_EQ(Global().editors.count, 0);
    // A scene outside the scene table has no registry of its own.
    EXPECT_EQ(LoadSceneEffects(scenes, TextRef("sandbox"), false), nullptr);
    EXPECT_EQ(scenes.registries.count, 1);
}

namespace {

// A node holding a value of one type.
struct ValueNode {
    script::TableNode node;
    ValueNode& Number(float v) {
        node.value.SetNumber(v);
        return *this;
    }
    ValueNode& Text(const char* t) {
        node.value.SetString(TextRef(t));
        return *this;
    }
    ValueNode& Binary(const std::string& bytes) {
        node.value.Clear();
        node.value.type = kScriptBinary;
        node.value.text = String(bytes.data(), int32_t(bytes.size()));
        return *this;
    }
};

}  // namespace

TEST(EffectEditorBindTest, ColoursAreBytesOver255AsPythonRoundsThem) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    bool ok = false;
    const std::string out = RunPython(
        "import numpy as np\n"
        "print(' '.join(str(np.float32(b / 255).view(np.uint32)) for b in range(256)))\n",
        {}, &ok);
    ASSERT_TRUE(ok);
    std::istringstream words(out);
    for (int b = 0; b < 256; ++b) {
        uint32_t expected = 0;
        ASSERT_TRUE(words >> expected);
        EffectParam slot;
        ValueNode v;
        v.Binary(std::string{char(b), char(255 - b), char(b / 2)});
        BindColour(slot, v.node);
        ASSERT_EQ(slot.type, kEffectParamColour);
        uint32_t bits = 0;
        std::memcpy(&bits, &slot.value[0], 4);
        EXPECT_EQ(bits, expected) << b;
    }
}

TEST(EffectEditorBindTest, SlotsTakeOnlyTheirTypeAndClearOtherwise) {
    // {key, value kind, expected type, expected first float}
    struct Case {
        const char* key;
        int kind;  // 0 number 1.5, 1 text, 2 colour 0xFF0000, 3 binary of two bytes
        int32_t type;
        float first;
    };
    const Case cases[] = {
        {"baseOpacity", 0, kEffectParamNumber, 1.5f}, {"baseOpacity", 1, kEffectParamUnset, 0.0f},
        {"baseOpacity", 2, kEffectParamUnset, 0.0f},  {"baseColor", 2, kEffectParamColour, 1.0f},
        {"baseColor", 0, kEffectParamUnset, 0.0f},    {"baseColor", 1, kEffectParamUnset, 0.0f},
        {"baseColor", 3, kEffectParamColour, 0.25f},  // keeps the floats it had
    };
    for (const Case& c : cases) {
        TrailEditor trail;
        trail.baseOpacity = EffectParam::MakeNumber(0.25f);
        trail.baseColor = EffectParam::MakeColour({0.25f, 0.5f, 0.75f});
        ValueNode v;
        if (c.kind == 0) v.Number(1.5f);
        if (c.kind == 1) v.Text("red");
        if (c.kind == 2) v.Binary(std::string("\xFF\x00\x00", 3));
        if (c.kind == 3) v.Binary(std::string("\x10\x20", 2));
        trail.Bind(v.node, TextRef(c.key));
        const EffectParam& slot =
            Str(TextRef(c.key)) == "baseOpacity" ? trail.baseOpacity : trail.baseColor;
        EXPECT_EQ(slot.type, c.type) << c.key << " " << c.kind;
        EXPECT_EQ(slot.value[0], c.first) << c.key << " " << c.kind;
    }

    // Trail images copy the text whatever the value's type; flare images
    // take texts only.
    TrailEditor trail;
    FlareEditor flare;
    ValueNode text;
    text.Text("spark");
    trail.Bind(text.node, TextRef("image_rn"));
    flare.Bind(text.node, TextRef("image0"));
    EXPECT_EQ(Str(trail.imageRn), "spark");
    EXPECT_EQ(flare.image0.type, kEffectParamText);
    EXPECT_EQ(Str(flare.image0.text), "spark");
    ValueNode number;
    number.Number(3.0f);
    flare.Bind(number.node, TextRef("image0"));
    EXPECT_EQ(flare.image0.type, kEffectParamUnset);
    EXPECT_TRUE(flare.image0.text.IsEmpty());

    // "ambientType" and "flat_wave" read the number whatever the type.
    AreaLightEditor area;
    WaterEditor water;
    const struct {
        float number;
        int32_t ambientType;
        uint8_t flatWave;
    } numbers[] = {{2.9f, 2, 1}, {-2.9f, -2, 1}, {0.0f, 0, 0}, {3e10f, INT32_MAX, 1}};
    for (const auto& n : numbers) {
        ValueNode v;
        v.Number(n.number);
        area.Bind(v.node, TextRef("ambientType"));
        water.Bind(v.node, TextRef("flat_wave"));
        EXPECT_EQ(area.ambientType, n.ambientType) << n.number;
        EXPECT_EQ(water.flatWave, n.flatWave) << n.number;
    }
    water.Bind(text.node, TextRef("flat_wave"));
    EXPECT_EQ(water.flatWave, 0);

    // "top_down" only for exactly 1; "link" keeps the text.
    ViewSetupEditor setup;
    ValueNode one;
    one.Number(1.0f);
    setup.Bind(one.node, TextRef("top_down"));
    EXPECT_EQ(setup.topDown, 1);
    ValueNode near1;
    near1.Number(1.0001f);
    setup.Bind(near1.node, TextRef("top_down"));
    EXPECT_EQ(setup.topDown, 0);
    setup.Bind(text.node, TextRef("link"));
    EXPECT_EQ(Str(setup.link), "spark");
}
