// A model type's script entries, compiled from text as the type record's
// script: "init" when the handler starts, "clear" when the model is removed
// while it holds a state value, "set_texture" on request, each with "m" set
// to the model and "ch" to the handler's character.
#include <gtest/gtest.h>

#include <string>

#include "model/data/model_fixture.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "script/vm/script_context.h"
#include "script/vm/script_module.h"
#include "script/vm/script_value_node.h"
#include "shell/app/handler_registry.h"
#include "support/model_scene_fake.h"
#include "support/script_compile.h"

using namespace model;

namespace {

int g_character = 0;

// A handler whose model belongs to a character (any address serves: the
// script only carries it).
class CharacterBodyHandler : public ModelHandler {
public:
    using ModelHandler::ModelHandler;
    character::Character* GetCharacter() const override {
        return reinterpret_cast<character::Character*>(&g_character);
    }
};

void* MakeCharacterBody(void* owner) {
    return new CharacterBodyHandler(static_cast<ModelInstance*>(owner));
}

}  // namespace

class ModelScriptTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        Install({{"crate", ArmModel()}});
        element_ = Element("crate");
        ASSERT_NE(element_, nullptr);
        module_ =
            test_support::LoadTestModule(context_,
                                         "var inits = 0\nvar seen\nvar seenCh = 5\n"
                                         "var clears = 0\nvar textured\nvar state = 1\n"
                                         "init: { var m = 0\n var ch = 0 }\n  inits = inits + 1\n"
                                         "  seen = m\n  seenCh = ch\n  return\n"
                                         "clear:\n  clears = clears + 1\n  return\n"
                                         "set_texture: { var m = 0 }\n  textured = m\n  return\n",
                                         "elements\\crate.script");
        ASSERT_NE(module_, nullptr);
        module_->RunTopLevel();
        record_.module = module_;
        ASSERT_TRUE(element_->type->script.Set(&record_));
    }
    void TearDown() override {
        for (ModelInstance* m : scene_.Models()) ModelInstance::Destroy(m);
        for (ModelInstance* m : scene_.Removed()) {
            scene_.removed.Unlink(m->removal);
            ModelInstance::Destroy(m);
        }
        if (element_ != nullptr) element_->type->script.Clear();
        record_.module = nullptr;
        ModelFixture::TearDown();
    }
    const ScriptValueNode* Global(const char* name) const {
        return module_->FindVariable(TextRef(name))->node;
    }

    LoadedElement* element_ = nullptr;
    ScriptContext context_;
    ScriptModule* module_ = nullptr;
    ScriptRecord record_;
    test_support::FakeModelScene scene_;
};

TEST_F(ModelScriptTest, EntriesSeeTheModelAndItsCharacter) {
    ModelInstance* m = ModelInstance::Create(&scene_, element_->index);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(module_->GetGlobalNumber(TextRef("inits")), 1.0f);
    EXPECT_EQ(Global("seen")->type, kScriptModelType);
    EXPECT_EQ(Global("seen")->object, m);
    EXPECT_EQ(Global("seenCh")->object, nullptr);  // a plain handler has no character

    // A handler of a character's body hands its character to "ch".
    const shell::ModelHandlerType row = {"body", &MakeCharacterBody, nullptr, nullptr};
    ASSERT_TRUE(element_->type->elementClass.Set(
        reinterpret_cast<ElementClass*>(const_cast<shell::ModelHandlerType*>(&row))));
    ModelInstance* body = ModelInstance::Create(&scene_, element_->index);
    element_->type->elementClass.Clear();
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(module_->GetGlobalNumber(TextRef("inits")), 2.0f);
    EXPECT_EQ(Global("seen")->object, body);
    EXPECT_EQ(Global("seenCh")->type, kScriptCharacterType);
    EXPECT_EQ(Global("seenCh")->object, &g_character);

    EXPECT_EQ(m->CallScript(TextRef("set_texture")), 1);
    EXPECT_EQ(Global("textured")->object, m);
    EXPECT_EQ(m->CallScript(TextRef("missing")), 0);
    EXPECT_EQ(m->CallScript(TextRef("")), 0);

    // Without a state value removal runs no "clear"; with one it does and
    // lets the value go.
    ScriptValueNode* state = module_->FindVariable(TextRef("state"))->node;
    const int32_t count = state->referenceCount;
    ++state->referenceCount;
    m->handler->SetStateNode(state);
    m->Remove();
    EXPECT_EQ(module_->GetGlobalNumber(TextRef("clears")), 1.0f);
    EXPECT_EQ(state->referenceCount, count);
    EXPECT_EQ(m->handler->StateNode(), nullptr);
    // The scene's script: none, then the same module as the scene's.
    EXPECT_EQ(m->CallSceneScript(TextRef("set_texture")), 0);
    scene_.module = module_;
    EXPECT_EQ(body->CallSceneScript(TextRef("set_texture")), 1);
    EXPECT_EQ(Global("textured")->object, body);
}
