// Scripts compiled from text calling the model and link natives on models
// the block writer built, in the fake scene: a host whose scene is the
// fake, whose symbols are catalog names (and a few character names), and
// which writes down what reaches characters, lights, marks, buttons and
// fragment dynamics.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "model/data/model_fixture.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "model/link/object_link.h"
#include "model/script/model_script_host.h"
#include "model/script/model_script_types.h"
#include "script/vm/native_function.h"
#include "script/vm/script_context.h"
#include "script/vm/script_module.h"
#include "script/vm/script_object_class.h"
#include "script/vm/script_value_node.h"
#include "support/model_scene_fake.h"
#include "support/script_compile.h"
#include "support/script_report_recorder.h"

using namespace model;

namespace test_support {

struct FakeCharacter {
    std::string package;
    bool steered = false;
};

class FakeScriptHost : public ModelScriptHost {
public:
    ModelScene* CallerScene(ProgramInstance&) override { return scene; }
    ModelScene* SceneOfObject(void* object) override { return static_cast<ModelScene*>(object); }
    void* SceneObject(ModelScene* s) override { return s; }
    bool ResolveSymbol(ModelScene*, const ScriptValue& symbol, SymbolTarget& out) override {
        if (symbol.type != kScriptString) return false;
        const std::string name(symbol.text.Data(), size_t(symbol.text.Length()));
        out.name = String::FromRef(symbol.text.View());
        if (packages.count(name) != 0) {
            out.kind = SymbolTarget::kCharacter;
            out.package = &packages[name];
            return true;
        }
        out.element = -1;
        ModelCatalog* catalog = g_dataContext.models;
        for (int32_t i = 0; catalog != nullptr && i < catalog->ElementCount(); ++i) {
            const TextRef n = catalog->ElementName(i);
            if (std::string(n.data, size_t(n.length)) == name) out.element = i;
        }
        out.kind = out.element >= 0 ? SymbolTarget::kModel : SymbolTarget::kNone;
        return out.element >= 0;
    }
    void SelectActionSection(ActionInstance*, int32_t index) override {
        calls.push_back("section " + std::to_string(index));
    }
    character::Character* CreateCharacter(ModelScene*, const SymbolTarget& symbol) override {
        characters.push_back(std::make_unique<FakeCharacter>());
        characters.back()->package = *static_cast<std::string*>(symbol.package);
        return reinterpret_cast<character::Character*>(characters.back().get());
    }
    character::Character* FindCharacter(ModelScene*, TextRef id) override {
        const auto found = byId.find(std::string(id.data, size_t(id.length)));
        return found != byId.end() ? reinterpret_cast<character::Character*>(found->second)
                                   : nullptr;
    }
    bool IsPlayerSteered(character::Character* c) override {
        return reinterpret_cast<FakeCharacter*>(c)->steered;
    }
    void OnForcedTurn(character::Character*) override { calls.push_back("forced turn"); }
    int32_t SetLightVisible(ModelScene*, TextRef name, bool visible) override {
        const auto found = lights.find(std::string(name.data, size_t(name.length)));
        if (found == lights.end()) return kNoLight;
        calls.push_back("light " + found->first + " " + std::to_string(visible));
        return found->second;
    }
    int32_t FindMaterial(TextRef name) override {
        const auto found = materials.find(std::string(name.data, size_t(name.length)));
        return found != materials.end() ? found->second : -1;
    }
    void SprayBlood(ModelScene*, int32_t material, TextRef mark, const Vector3d& from,
                    const Vector3d& direction) override {
        char text[160];
        snprintf(text, sizeof(text), "spray %d %.*s (%g %g %g) (%g %g %g)", material,
                 int(mark.length), mark.data, from.x, from.y, from.z, direction.x, direction.y,
                 direction.z);
        calls.push_back(text);
    }
    bool CreateButton(ModelInstance& m, ScriptHandlerRef& handler) override {
        if (withButton.count(&m) == 0) return false;
        calls.push_back(std::string("button ") + (handler.IsEmpty() ? "none" : "program"));
        return true;
    }
    void DeleteButtons(ModelInstance&) override { calls.push_back("delete buttons"); }
    bool SetBonusAction(ModelInstance& m, ScriptHandlerRef& handler) override {
        if (withButton.count(&m) == 0) return false;
        calls.push_back("bonus " + (handler.IsEmpty() ? std::string("none")
                                                      : std::to_string(handler.programIndex)));
        return true;
    }
    bool StartFragmentDynamics(ModelInstance&, int32_t clip) override {
        calls.push_back("fragments " + std::to_string(clip));
        return true;
    }

    ModelScene* scene = nullptr;
    std::vector<std::string> calls;
    std::map<std::string, std::string> packages = {{"hero", "hero"}, {"guard", "guard"}};
    std::vector<std::unique_ptr<FakeCharacter>> characters;
    std::map<std::string, FakeCharacter*> byId;
    std::map<std::string, int32_t> lights;
    std::map<std::string, int32_t> materials;
    std::set<const ModelInstance*> withButton;
};

// The crate: three joints (shoulder, elbow, hand), three parts, two part
// groups, two clips, two actions, two effects with render parts, two
// materials with three mesh effects, a slot holding a lamp, and a type
// record with element groups and a texture switch.
inline tools::ModelDesc CrateModel() {
    tools::ModelDesc m = ArmModel();
    m.parts = {{"body", 0, 1, 0}, {"lid", 0, -1, 0}, {"tag", 1, -1, 0}};
    m.meshes = {{{{0, {0, 0, 0}, 1.0f}}, {{1, {0, 0, 0}, {0, 1, 0}, 0.25f, 0, {}, -1}}, 1},
                {{{-1, {0, 0, 0}, 0.5f}}, {}, 1}};
    m.effectNames = {"sparks", "smoke"};
    m.renderParts = {{2, true, {0, 1, 0}, 1.5f, 1, {0, 0, 0}, {}},
                     {1, false, {0, 0, 0}, 0.5f, -1, {0, 0, 0}, {}}};
    m.materialNames = {"metal", "glass"};
    m.materials = {{0, {1, 1, 1}, 0}, {0, {1, 1, 1}, 1}};
    m.meshEffectNames = {"glow", "fade", "still"};
    m.meshEffects = {{0.5f, 1, 0}, {2, 0, 1}, {0, 1, 0}};
    m.textureSlots = {{-1, -1}, {-1, 5}, {-1, 7}};
    m.partGroupNames = {"head", "body"};
    m.subElements = {"shared\\crate_clips"};
    m.clips = {{"swing", 0, 0, 0, 2.0f, true, 0, {}}, {"rest", 0, 0, 0, 1.0f, false, 0, {}}};
    m.actions = {{"open", 0, 1.5f, {}}, {"shut", 0, 2.5f, {}}};
    m.slotModelNames = {"lamp"};
    m.slots = {{"bulb", 0, tools::kIdentity, 2}};
    return m;
}

// Four joints in a chain, each turned and moved from its parent (the rows
// are those of a rotation about a tilted axis, rounded to floats).
inline tools::ModelDesc ChainModel() {
    tools::ModelDesc m;
    const char* names[4] = {"base", "lower", "upper", "tip"};
    const double turns[4][4] = {
        {0.4, 0, 0, 1}, {-1.1, 1, 2, 0.5}, {2.3, -0.3, 1, 0.2}, {0.9, 0.6, -0.8, 1}};
    for (int j = 0; j < 4; ++j) {
        Basis3d axes;
        const double* t = turns[j];
        const double length = std::sqrt(t[1] * t[1] + t[2] * t[2] + t[3] * t[3]);
        axes.SetAxisAngle(t[0], t[1] / length, t[2] / length, t[3] / length);
        const Vector3d* rows[3] = {&axes.axisX, &axes.axisY, &axes.axisZ};
        tools::Transform rest;
        for (int r = 0; r < 3; ++r) {
            rest[size_t(3 * r)] = float(rows[r]->x);
            rest[size_t(3 * r + 1)] = float(rows[r]->y);
            rest[size_t(3 * r + 2)] = float(rows[r]->z);
        }
        rest[9] = 0.5f * float(j);
        rest[10] = 1.0f + 0.25f * float(j);
        rest[11] = -0.75f;
        m.joints.push_back({names[j], j - 1, rest, 0});
    }
    return m;
}

inline tools::CatalogDesc CrateCatalog() {
    tools::CatalogDesc catalog;
    tools::TypeRecordDesc type;
    type.name = "crate";
    type.groups = {{"open", {"lid"}, {3}}, {"closed", {"lid"}, {1}}};
    type.switches = {{"skin", 0, {"red", "blue"}, {1, 2}}};
    catalog.types = {type};
    catalog.elements = {"crate", "lamp", "pole", "chain"};
    catalog.elementTypes = {0};
    return catalog;
}

// The fake scene with the loaded catalog (the type names come from it).
class CatalogScene : public FakeModelScene {
public:
    runtime::ModelCatalog* Catalog() override { return g_dataContext.models; }
};

class ModelScriptFixture : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        LoadModels();
        RegisterCoreScriptClasses();
        InstallModuleServices();
        RegisterModelClasses();
        ASSERT_TRUE(table_.RegisterFunctions(TextRef(""), kModelFunctions, kModelFunctionCount));
        ASSERT_TRUE(table_.RegisterFunctions(TextRef(""), kLinkFunctions, kLinkFunctionCount));
        ASSERT_TRUE(
            table_.RegisterFunctions(TextRef(""), kPlaybackFunctions, kPlaybackFunctionCount));
        InstallScriptRunHooks(&hooks_);
        host_.scene = &scene_;
        SetModelScriptHost(&host_);
        context_ = std::make_unique<ScriptContext>();
    }
    // The crate, a lamp, a pole and the chain.
    virtual void LoadModels() {
        tools::ModelDesc lamp;
        lamp.joints = {{"socket", -1, tools::kIdentity, 0}};
        lamp.parts = {{"shade", 0}};
        lamp.meshes = {{{{-1, {0, 0, 0}, 0.375f}}, {}, 0}};
        Install({{"crate", CrateModel()},
                 {"lamp", lamp},
                 {"pole", tools::ModelDesc{}},
                 {"chain", ChainModel()}},
                CrateCatalog());
    }
    void TearDown() override {
        // The scene's teardown first, while the scripts' nodes are alive (a
        // removed model lets its state node go); the models the scripts
        // still hold go with their last release.
        scene_.DestroyModels();
        context_.reset();
        SetModelScriptHost(nullptr);
        InstallScriptRunHooks(nullptr);
        ClearScriptObjectClasses();
        ModelFixture::TearDown();
    }

    // Compiles the source as a module and runs its top level.
    ScriptModule* Run(const std::string& source) {
        ScriptModule* module =
            test_support::LoadTestModule(*context_, source, "case.script", kModuleNamed);
        if (module != nullptr) module->RunTopLevel();
        return module;
    }
    static const ScriptValueNode* Global(ScriptModule* module, const char* name) {
        const ScriptElementSlot* slot = module->FindVariable(TextRef(name));
        return slot != nullptr ? slot->node : nullptr;
    }
    static ModelInstance* GlobalModel(ScriptModule* module, const char* name) {
        const ScriptValueNode* node = Global(module, name);
        return node != nullptr && node->type == kScriptModelType
                   ? static_cast<ModelInstance*>(node->object)
                   : nullptr;
    }
    static ObjectLink* GlobalLink(ScriptModule* module, const char* name) {
        const ScriptValueNode* node = Global(module, name);
        return node != nullptr && node->type == kScriptLinkType
                   ? static_cast<ObjectLink*>(node->object)
                   : nullptr;
    }
    static std::vector<float> GlobalVector(ScriptModule* module, const char* name) {
        const ScriptValueNode* node = Global(module, name);
        if (node == nullptr || node->type != kScriptVector) return {};
        const auto* v = reinterpret_cast<const float*>(node->text.Data());
        return {v, v + node->text.Length() / 4};
    }
    // A crate placed at the origin, held by the test's fake scene only.
    ModelInstance* MakeModel(const std::string& name) {
        ModelInstance* m = ModelInstance::Create(&scene_, ElementIndex(name));
        if (m == nullptr) return nullptr;
        Transform3d at;
        at.SetScaledIdentity(1.0);
        m->handler->SetTransform(at, false);
        return m;
    }

    // Each case in a module of its own; the models and links it made stay
    // in the scene and the context until the test ends.
    void RunCases(const std::vector<struct ScriptCase>& cases);

    NativeModuleTable table_;
    test_support::RecordingHooks<> hooks_{table_};
    std::unique_ptr<ScriptContext> context_;
    CatalogScene scene_;
    FakeScriptHost host_;
};

// One case of a family's table: the script, the errors it reports in order,
// and what the test checks afterwards (the script's module and the host's
// calls at hand).
struct ScriptCase {
    const char* title;
    std::string source;
    std::vector<std::string> errors;
    std::function<void(ScriptModule*)> check;
};

inline void ModelScriptFixture::RunCases(const std::vector<ScriptCase>& cases) {
    for (const ScriptCase& c : cases) {
        SCOPED_TRACE(c.title);
        hooks_.errors.clear();
        host_.calls.clear();
        ScriptModule* module = Run(c.source);
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(hooks_.errors, c.errors);
        if (c.check) c.check(module);
    }
}

}  // namespace test_support
