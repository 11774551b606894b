// The first table: making and finding models and characters, removal, the
// state value, appearance, damage zones and the health trigger, buttons and
// marks, each family a table of scripts run on writer-built models.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "model/instance/health_trigger.h"
#include "model/instance/model_flags.h"
#include "model_script_fixture.h"
#include "runtime/content/data_context.h"
#include "runtime/content/material_set.h"

using namespace model;
using test_support::ModelScriptFixture;
using test_support::ScriptCase;

namespace {

// A String without data may return a null pointer, which std::string must not be given, so an
// empty literal stands in for it. The bytes are copied, and the result stays valid after the
// String changes or goes away.
std::string Text(const String& s) {
    return std::string(s.Data() != nullptr ? s.Data() : "", size_t(s.Length()));
}

// Names are matched by length first and then by bytes, so "lid" does not match a longer name that
// starts with it, and memcmp reads no further than the part's own name.
bool PartHidden(const ModelInstance* m, const char* name) {
    for (const model::ModelPart* part : m->parts)
        if (part->name.length == int32_t(strlen(name)) &&
            memcmp(part->name.data, name, size_t(part->name.length)) == 0)
            return (part->stateFlags & kPartHidden) != 0;
    // ADD_FAILURE records a failure but does not stop the test. A misspelled part name therefore
    // fails even under EXPECT_FALSE, which the returned false alone would satisfy.
    ADD_FAILURE() << "no part " << name;
    return false;
}

// A handler whose model belongs to a character of the fake host.
class CharacterHandler : public ModelHandler {
public:
    // The character is borrowed, not owned: this class never deletes it, so it must live as long
    // as anything may still ask the handler for it.
    CharacterHandler(ModelInstance* model, test_support::FakeCharacter* character)
        : ModelHandler(model), character_(character) {}
    // The cast carries only the address. Whoever receives it has to treat it as the fake again,
    // since reading it through the real character type would assume another layout.
    character::Character* GetCharacter() const override {
        return reinterpret_cast<character::Character*>(character_);
    }

private:
    test_support::FakeCharacter* character_;
};

}  // namespace

// GoogleTest builds a new fixture object for each test, so changes to scene_, host_ and table_
// last through the cases of one test but not into the next. Globals get no such reset and must be
// restored by hand.
class ModelNativesTest : public ModelScriptFixture {};

TEST_F(ModelNativesTest, MakingAndFindingModels) {
    ModelInstance* placed = MakeModel("crate");
    ASSERT_NE(placed, nullptr);
    // This entry lets the third case find the model by its part "lid", as no model there has that
    // id.
    scene_.placed.Add(placed);
    test_support::FakeCharacter guard;
    // The map holds the address of a local, so lookups through it are good only until this test
    // body ends. "nobody" is deliberately left out, for the lookup that finds nothing.
    host_.byId["guard1"] = &guard;
    // Each case gives a title, the script, the messages it should produce and a check on the
    // finished module. A null check means that the messages are the whole expectation.
    const std::vector<ScriptCase> cases = {
        {"the caller's scene makes models and characters",
         "var s = Scene()\nvar m = CreateModel(s, \"crate\")\nvar c = CreateCharacter(s, "
         "\"hero\")\n"
         "var n = Model(\"lamp\")\nvar d = Character(\"guard\")\n",
         {},
         [&](ScriptModule* module) {
             EXPECT_EQ(Global(module, "s")->type, kScriptSceneType);
             EXPECT_EQ(Global(module, "s")->object, &scene_);
             ModelInstance* m = GlobalModel(module, "m");
             // A failed ASSERT returns only from the enclosing lambda. It guards the dereferences
             // below while the test function itself carries on after RunCases.
             ASSERT_NE(m, nullptr);
             EXPECT_EQ(m->scene, &scene_);
             EXPECT_EQ(Text(String::FromRef(m->handler->TypeEntry())), "crate");
             EXPECT_GE(scene_.models.IndexOf(m), 0);
             ASSERT_NE(GlobalModel(module, "n"), nullptr);
             EXPECT_EQ(GlobalModel(module, "n")->element->index, ElementIndex("lamp"));
             // Both ways of making a character end up in this list in script order: "hero" from
             // CreateCharacter, then "guard" from Character. The size is asserted before index 1
             // is read.
             ASSERT_EQ(host_.characters.size(), 2u);
             EXPECT_EQ(Global(module, "c")->type, kScriptCharacterType);
             EXPECT_EQ(Global(module, "c")->object, host_.characters[0].get());
             EXPECT_EQ(host_.characters[0]->package, "hero");
             EXPECT_EQ(host_.characters[1]->package, "guard");
         }},
        {"a symbol of the other kind is refused, one of nothing answers nothing",
         "var a = 1\nvar b = 1\nvar c = 1\na = Model(\"hero\")\nb = Character(\"crate\")\n"
         "c = Model(\"nothing\")\n",
         {"Model \"hero\" not allowed", "Character \"crate\" not allowed"},
         [&](ScriptModule* module) {
             // The three globals start as 1, so an empty type here shows that the failed call's
             // result was really assigned and that the variable was not just left unset.
             for (const char* name : {"a", "b", "c"})
                 EXPECT_EQ(Global(module, name)->type, kScriptEmpty) << name;
         }},
        {"models by id, else by a placed model's part; characters by model id",
         "var m = Model(\"lamp\")\nm.id = \"bulb1\"\nvar i = m.id\nvar a = GetModel(\"bulb1\")\n"
         "var b = GetModel(\"lid\")\nvar c = GetCharacter(\"guard1\")\nvar d = 1\n"
         "d = GetCharacter(\"nobody\")\nvar e = 1\ne = GetModel(\"ghost\")\n",
         {"missing: ghost"},
         [&](ScriptModule* module) {
             EXPECT_EQ(Text(Global(module, "i")->text), "bulb1");
             EXPECT_EQ(Text(GlobalModel(module, "m")->id), "bulb1");
             EXPECT_EQ(GlobalModel(module, "a"), GlobalModel(module, "m"));
             // No model has the id "lid", so the lookup falls through to the parts of placed
             // models.
             EXPECT_EQ(GlobalModel(module, "b"), placed);
             EXPECT_EQ(Global(module, "c")->object, &guard);
             // An unknown character id gives an empty value without a message, whereas the unknown
             // model "ghost" gives an empty value and is also reported.
             EXPECT_EQ(Global(module, "d")->type, kScriptEmpty);
             EXPECT_EQ(Global(module, "e")->type, kScriptEmpty);
         }},
        {"slot models: read, replaced, and a slot that is not there",
         "var m = Model(\"crate\")\nvar a = m.GetModel(\"bulb\")\n"
         "var b = m.ReplaceModel(\"bulb\", \"pole\")\nvar c = m.GetModel(\"bulb\")\n"
         "var d = 1\nd = m.GetModel(\"nothing\")\nm.ReplaceModel(\"nothing\", \"pole\")\n",
         {"mising: nothing"},
         [&](ScriptModule* module) {
             ModelInstance* m = GlobalModel(module, "m");
             ASSERT_NE(GlobalModel(module, "a"), nullptr);
             // The variable was read before the slot was replaced, and it must still refer to the
             // old lamp model afterwards.
             EXPECT_EQ(GlobalModel(module, "a")->element->index, ElementIndex("lamp"));
             ASSERT_NE(GlobalModel(module, "b"), nullptr);
             EXPECT_EQ(GlobalModel(module, "b")->element->index, ElementIndex("pole"));
             EXPECT_EQ(GlobalModel(module, "c"), GlobalModel(module, "b"));
             // The slot itself must hold the new model, not just the value handed back to the
             // script. "bulb" is slot 0 of the crate.
             EXPECT_EQ(m->slots[0], GlobalModel(module, "b"));
             EXPECT_EQ(Global(module, "d")->type, kScriptEmpty);
         }},
        {"a split model takes the part, its name as id, and joins the scene",
         "var m = Model(\"crate\")\nm.Position = (1, 2, 3)\nvar t = m.SplitModel(\"tag\")\n",
         {},
         [&](ScriptModule* module) {
             ModelInstance* m = GlobalModel(module, "m");
             ModelInstance* t = GlobalModel(module, "t");
             ASSERT_NE(t, nullptr);
             EXPECT_EQ(Text(t->id), "tag");
             ASSERT_EQ(t->parts.count, 1);
             // The part moves rather than being copied: the crate's three parts become two here
             // and one in the split model.
             EXPECT_EQ(m->parts.count, 2);
             EXPECT_GE(scene_.models.IndexOf(t), 0);
             // The crate was placed at (1, 2, 3) before the split, so a z of 3 shows that the new
             // model starts at its source's position and not at the origin.
             EXPECT_EQ(t->RootTransform()->translation.z, 3.0);
         }},
        {"clearing hides at once and removes at the end of the frame",
         "var m = Model(\"crate\")\nm.Position = (0, 0, 0)\nm.SetTimeContext()\nm.Clear()\n",
         {},
         [&](ScriptModule* module) {
             ModelInstance* m = GlobalModel(module, "m");
             EXPECT_NE(m->flags2 & kModelHidden, 0u);
             EXPECT_NE(m->flags & kModelRemovePending, 0u);
             // Clear only marks the model. It must not be in the removed list yet, because the
             // pending flag is acted on later.
             EXPECT_EQ(scene_.removed.Contains(m), false);
             // The check applies the pending flags itself, in place of the end of a frame, and
             // only then may the model appear among the removed.
             m->ApplyPendingFlags();
             EXPECT_TRUE(scene_.removed.Contains(m));
         }},
    };
    RunCases(cases);
}

// The state value starts empty, takes what is written with notification,
// and what a script read of it stays its own after the model is cleared.
TEST_F(ModelNativesTest, StateValue) {
    const std::vector<ScriptCase> cases = {
        {"empty on first use, then what was written",
         "var m = Model(\"crate\")\nvar a = 5\na = m.State\nm.State = {7, {8, 9}}\n"
         "var b = m.State\nvar n = b.count\nvar c = b[1][0]\nm.State = 4\nvar d = m.State\n",
         {},
         [&](ScriptModule* module) {
             EXPECT_EQ(Global(module, "a")->type, kScriptEmpty);
             // The written value {7, {8, 9}} has two top-level elements, and b[1][0] counts from
             // zero, giving 8. Both were taken from b before the state was overwritten with 4.
             EXPECT_EQ(module->GetGlobalNumber(TextRef("n")), 2.0f);
             EXPECT_EQ(module->GetGlobalNumber(TextRef("c")), 8.0f);
             EXPECT_EQ(module->GetGlobalNumber(TextRef("d")), 4.0f);
             ModelInstance* m = GlobalModel(module, "m");
             ASSERT_NE(m->handler->StateNode(), nullptr);
             EXPECT_EQ(m->handler->StateNode()->number, 4.0f);
         }},
        {"a read holds its elements past the model's clearing",
         "var m = Model(\"crate\")\nm.State = {{1, 2}, 3}\nvar s = m.State\n",
         {},
         [&](ScriptModule* module) {
             ModelInstance* m = GlobalModel(module, "m");
             ScriptValueNode* inner = Global(module, "s")->elements[0].node;
             ASSERT_NE(inner, nullptr);
             // The count is remembered instead of compared with a fixed number, so the check
             // depends only on the change that Clear makes and not on how many holders there are.
             const int32_t held = inner->referenceCount;
             m->handler->Clear();  // what removal runs: the state node goes
             EXPECT_EQ(m->handler->StateNode(), nullptr);
             // Exactly one reference goes, the one held through the model's state. The script's
             // own list still holds the node, so the pointer taken above stays valid.
             EXPECT_EQ(inner->referenceCount, held - 1);
             const ScriptValueNode* s = Global(module, "s");
             ASSERT_EQ(s->elements.count, 2);
             EXPECT_EQ(s->elements[1].node->number, 3.0f);
             EXPECT_EQ(s->elements[0].node->elements[1].node->number, 2.0f);
         }},
    };
    RunCases(cases);
}

TEST_F(ModelNativesTest, Appearance) {
    // Four bytes of image data.
    static const NativeFunctionRecord kBytes = {[](NativeCall* call) {
                                                    call->result->type = kScriptBinary;
                                                    // The hex escape ends at P, which is not a hex
                                                    // digit, so the literal is four bytes long. It has
                                                    // no zero byte inside that would cut a C string
                                                    // short.
                                                    call->result->text =
                                                        String::FromCString("\x89PNG");
                                                    return 0;
                                                },
                                                0,
                                                "TestBytes",
                                                {}};
    // Registration has to come before the cases run, because one of the scripts calls TestBytes.
    // The record is static, so its address stays valid after registration.
    ASSERT_TRUE(table_.RegisterFunctions(TextRef(""), &kBytes, 1));
    test_support::FakeCharacter steered{"hero", true};
    const std::vector<ScriptCase> cases = {
        {"texture choices and their misses",
         "var m = Model(\"crate\")\nm.Position = (0, 0, 0)\nm.SetTexture(\"skin\", \"blue\")\n"
         "m.SetTexture(\"fur\", \"blue\")\nm.SetTexture(\"skin\", \"green\")\n",
         {"mising: fur", "mising: green"},
         [&](ScriptModule* module) {
             // The two calls that miss, "fur" and "green", come after the good one and must leave
             // the earlier choice of "blue" in place.
             EXPECT_EQ(GlobalModel(module, "m")->block->textureSlots[0].textureEntry, 7);
         }},
        {"texture images name their switch",
         "var m = Model(\"crate\")\nvar image = TestBytes()\nm.SetTexture(\"fur\", image)\n"
         "m.SetTexture(\"skin\", image)\n",
         {"mising: fur"},
         nullptr},
        {"element groups and single elements",
         "var m = Model(\"crate\")\nm.Position = (0, 0, 0)\nm.SetModel(\"closed\")\n"
         "m.ShowElement(\"tag\", 0)\nm.SetModel(\"none\")\n",
         {},
         [&](ScriptModule* module) {
             ModelInstance* m = GlobalModel(module, "m");
             // The only ShowElement call names "tag", so the lid can be hidden only through the
             // element groups, while the tag is hidden on its own.
             EXPECT_TRUE(PartHidden(m, "lid"));
             EXPECT_TRUE(PartHidden(m, "tag"));
             EXPECT_FALSE(PartHidden(m, "body"));
         }},
        {"visibility",
         "var m = Model(\"crate\")\nm.Position = (0, 0, 0)\nm.Visible = 0\n",
         {},
         [&](ScriptModule* module) {
             ModelInstance* m = GlobalModel(module, "m");
             EXPECT_NE(m->flags2 & kModelHidden, 0u);
             EXPECT_TRUE(host_.calls.empty());  // not a character's model
         }},
    };
    RunCases(cases);
    // Showing the character's model runs its forced turn, hiding does not.
    ModelInstance* body = MakeModel("crate");
    ASSERT_NE(body, nullptr);
    body->id = String::FromCString("body");
    // The model's handler is a raw pointer, so the old one is deleted before it is replaced, or it
    // would leak. The new one comes from new, to match a later delete.
    delete body->handler;
    body->handler = new CharacterHandler(body, &steered);
    host_.calls.clear();
    ASSERT_NE(Run("var b = GetModel(\"body\")\nb.Visible = 0\nb.Visible = 1\n"), nullptr);
    // The script hides and then shows, yet just one call is expected. A second entry would mean
    // that hiding also turned the character.
    EXPECT_EQ(host_.calls, std::vector<std::string>{"forced turn"});
    EXPECT_EQ(body->flags2 & kModelHidden, 0u);
    // With the flag off, showing the same model must leave the host alone, so the forced turn
    // depends on the character and not just on the handler having one.
    steered.steered = false;
    host_.calls.clear();
    ASSERT_NE(Run("var b = GetModel(\"body\")\nb.Visible = 1\n"), nullptr);
    EXPECT_TRUE(host_.calls.empty());
}

TEST_F(ModelNativesTest, DamageZonesAndHealth) {
    // Two records in the global material table, named by the host.
    using CatalogEntry = runtime::MaterialEntry;
    // The buffer is the fixed header followed by two records, all zero. The vector owns the
    // storage, so the global table may point into it only while this function runs.
    std::vector<uint8_t> set(kEmptyMaterialSetSize + 2 * sizeof(CatalogEntry), 0);
    auto* materials = reinterpret_cast<MaterialSet*>(set.data());
    materials->size = uint32_t(set.size());
    auto* entries = reinterpret_cast<CatalogEntry*>(set.data() + kEmptyMaterialSetSize);
    // With two records, the valid catalog indexes are 0 and 1.
    materials->materials.Set(2, entries);
    MaterialSet* saved = g_dataContext.materials;
    g_dataContext.materials = materials;
    // "gone" is a known name whose index, 7, lies past the two records, while "paper" is not
    // listed at all. The two take different paths: the first gives no material silently, the
    // second is reported.
    host_.materials = {{"wood", 0}, {"steel", 1}, {"gone", 7}};
    const auto zone = [](ScriptModule* module, int32_t i) {
        return GlobalModel(module, "m")->handler->Zone(i);
    };
    // The handler's material type and the catalog's record type are different C++ types for the
    // same address, so the pointer is cast before it is compared with entries.
    const auto material = [&](const model::MaterialEntry* e) {
        return reinterpret_cast<const CatalogEntry*>(e);
    };
    const std::vector<ScriptCase> cases = {
        {"zone materials by name; a catalog index out of range gives none",
         "var m = Model(\"crate\")\nm.SetMaterial(\"body\", \"wood\", \"steel\")\n"
         "m.SetMaterial(\"head\", \"gone\")\nm.SetMaterial(\"tail\", \"wood\")\n"
         "m.SetMaterial(\"head\", \"paper\")\nm.SetMaterial(\"body\", \"steel\", \"paper\")\n",
         {"missing: tail", "missing material: paper", "missing material: paper"},
         [&](ScriptModule* module) {
             EXPECT_EQ(material(zone(module, 1)->material), &entries[1]);
             // The first call set wood and steel, the last one steel and "paper". The unknown name
             // is reported and leaves the second material as it was, so both now point at steel,
             // entry 1.
             EXPECT_EQ(material(zone(module, 1)->secondMaterial), &entries[1]);
             EXPECT_EQ(zone(module, 0)->material, nullptr);
         }},
        {"invulnerability (set without a number) and view blocking",
         "var m = Model(\"crate\")\nm.SetInvulnerability(\"head\")\n"
         "m.SetInvulnerability(\"body\", 1)\nm.SetInvulnerability(\"body\", 0)\n"
         "m.SetBlockView(\"body\", 1)\nm.SetBlockView(\"tail\", 1)\n",
         {"missing: tail"},
         [&](ScriptModule* module) {
             EXPECT_EQ(zone(module, 0)->flags, kZoneInvulnerable);
             // The body's invulnerability was switched on and then off again. Comparing the whole
             // flags word also proves that no such bit remains beside the view-blocking one.
             EXPECT_EQ(zone(module, 1)->flags, kZoneBlocksView);
         }},
        {"weapon filters of a zone: replaced by kind or appended",
         "var m = Model(\"crate\")\nm.WeaponFilter(\"head\", \"melee\", 0.5)\n"
         "m.WeaponFilter(\"head\", \"shell\", 2)\nm.WeaponFilter(\"head\", \"melee\", 0.25)\n"
         "m.WeaponFilter(\"tail\", \"melee\", 1)\n",
         {"missing: tail"},
         [&](ScriptModule* module) {
             const DamageZone* head = zone(module, 0);
             // Three calls leave two filters: the second "melee" overwrites the first in place,
             // changing 0.5 to 0.25, and "shell" keeps its position behind it.
             ASSERT_EQ(head->filterCount, 2);
             EXPECT_EQ(head->filters[0].weaponKind, 2);
             EXPECT_EQ(head->filters[0].damageFactor, 0.25f);
             EXPECT_EQ(head->filters[1].weaponKind, 1);
             EXPECT_EQ(head->filters[1].damageFactor, 2.0f);
         }},
        {"health reads without a trigger, the writes make one",
         "var m = Model(\"crate\")\nvar a = 1\na = m.Armor\nvar h = m.Health\n"
         "m.Weapon_type = \"sword\"\n",
         {},
         [&](ScriptModule* module) {
             EXPECT_EQ(Global(module, "a")->type, kScriptEmpty);
             EXPECT_EQ(module->GetGlobalNumber(TextRef("h")), 0.0f);
             // Neither the two reads nor the write of the unknown weapon type "sword" may create a
             // trigger, and "sword" is not reported either.
             EXPECT_EQ(GlobalModel(module, "m")->handler->Trigger(), nullptr);
         }},
        {"the trigger's fields",
         "var m = Model(\"crate\")\nm.Weapon_type = \"melee\"\nm.Weapon_type = \"volume\"\n"
         "m.AddWeaponFilter(\"axe\", 1)\nm.AddWeaponFilter(\"fist\", 0)\nm.Armor = 3\n"
         "m.Health = 40\nm.MaxHealth = 2\nm.HealthAction = \"on_death\"\nvar a = m.Armor\n"
         "var h = m.Health\n",
         {},
         [&](ScriptModule* module) {
             const HealthTrigger* t = GlobalModel(module, "m")->handler->Trigger();
             ASSERT_NE(t, nullptr);
             // Weapon types accumulate as bits instead of replacing each other: melee sets bit 2
             // and volume bit 3, which gives 4 | 8 = 12.
             EXPECT_EQ(t->weaponMask, (1u << 2) | (1u << 3));
             ASSERT_EQ(t->weapons.count, 2);
             EXPECT_EQ(t->weapons[0].answer, 1);
             EXPECT_EQ(Text(t->weapons[0].weapon), "axe");
             EXPECT_EQ(t->weapons[1].answer, 0);
             EXPECT_EQ(t->minimumBreakArmor, 3.0f);
             EXPECT_EQ(t->health, 40.0f);
             // MaxHealth is stored as the factor and does not touch the health written before it,
             // which stays 40.
             EXPECT_EQ(t->factor, 2.0f);
             EXPECT_EQ(Text(t->action), "on_death");
             EXPECT_EQ(module->GetGlobalNumber(TextRef("a")), 3.0f);
             EXPECT_EQ(module->GetGlobalNumber(TextRef("h")), 40.0f);
         }},
    };
    RunCases(cases);
    // The table must be put back before the vector is destroyed, or the global would point at
    // freed memory. Failed ASSERTs in the checks return only from their lambdas, so this line is
    // still reached.
    g_dataContext.materials = saved;
}

TEST_F(ModelNativesTest, ButtonsAndMarks) {
    ModelInstance* lever = MakeModel("crate");
    ASSERT_NE(lever, nullptr);
    lever->id = String::FromCString("lever");
    // The fake host decides which models have a button by this set. The crate made in the second
    // case is not in it, so both of its writes are reported as missing.
    host_.withButton.insert(lever);
    host_.materials = {{"flesh", 4}};
    ScriptModule* sceneScript = Run("var x = 0\npull:\n  x = 1\n  return\n");
    ASSERT_NE(sceneScript, nullptr);
    // Bonus actions name labels of the scene's script, so the module must be attached before the
    // cases run. It has "pull" but not "push".
    scene_.module = sceneScript;
    const std::vector<ScriptCase> cases = {
        {"buttons of a model with a button node",
         "var b = GetModel(\"lever\")\nb.CreateButton(program p {})\nb.CreateButton(0)\n"
         "b.BonusAction = \"pull\"\nb.BonusAction = \"push\"\nb.DeleteButton()\np:\n",
         {"missing: push"},
         [&](ScriptModule*) {
             // The unknown label "push" is reported and still reaches the host as "bonus none".
             // The full list is compared, so order counts and calls left from elsewhere would fail
             // it.
             EXPECT_EQ(host_.calls,
                       (std::vector<std::string>{"button program", "button none", "bonus 1",
                                                 "bonus none", "delete buttons"}));
         }},
        {"and of one without",
         "var m = Model(\"crate\")\nm.CreateButton(0)\nm.BonusAction = 0\n",
         {"missing button", "missing bonus"},
         nullptr},
        {"marks spray down from the link's world position",
         "var l = LinkSource((1, 2, 3))\nl.EmitMark(\"flesh\", \"blood\")\n"
         "l.EmitMark(\"stone\", \"chip\")\n",
         {"missing material: stone"},
         [&](ScriptModule*) {
             // Only "flesh" is known to the host, as material 4, so "stone" ends in a message and
             // adds no second spray. The last triple is the direction, straight down.
             EXPECT_EQ(host_.calls, std::vector<std::string>{"spray 4 blood (1 2 3) (0 -1 0)"});
         }},
    };
    RunCases(cases);
    // The scene belongs to the fixture and outlives this body, so it is detached from the script
    // module before teardown begins.
    scene_.module = nullptr;
}
