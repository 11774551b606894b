// Scripts compiled from text calling the character and effect natives on a
// character of the writer-built still body (two joints, clips "stand" and
// "walk") whose mode-form state table is compiled from text, standing in
// the fake scene with waypoints and areas; the game rules, the driver, the
// game state and the sound catalog are fakes that write down what reaches
// them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "character/character.h"
#include "character/character_package.h"
#include "character/inventory.h"
#include "character/rules_link.h"
#include "character/script_character.h"
#include "character/sound_link.h"
#include "character/weapon_state.h"
#include "character_path_fixture.h"
#include "effects/script_effect.h"
#include "model/script/model_script_types.h"
#include "script/vm/native_function.h"
#include "script/vm/script_context.h"
#include "script/vm/script_event.h"
#include "script/vm/script_module.h"
#include "script/vm/script_object_class.h"
#include "script/vm/script_value_node.h"
#include "state_records.h"
#include "support/script_compile.h"
#include "support/script_report_recorder.h"

namespace test_support {

// Keeps one character's health, items and settings in public fields so a test can read what a
// native wrote. The society begins at -7, a number FakeRules gives for no name (it answers 1, 2 or
// -1), so an unwritten society can be told from a written one.
class FakeGameState : public character::CharacterGameState {
public:
    void Regenerate(double) override {}
    // Takes every offer: its count joins the item of its name.
    bool TakeItem(const character::InventoryOffer& offer, uint32_t flags) override {
        // Each offer becomes one line of name, count and flags in decimal, so offering one rope
        // with flags 512 is kept as "rope 1 512".
        offers.push_back(Str(offer.name.View()) + " " + std::to_string(offer.count) + " " +
                         std::to_string(flags));
        // A negative index means the item is not held yet. The appended slot then gets only its
        // name here, and the count is added below for new and known items alike, so a second offer
        // of the same name raises the count instead of making a second item.
        int32_t at = items.Find(offer.name.View());
        if (at < 0) {
            at = items.Append();
            items[at].name = offer.name;
        }
        items[at].count += float(offer.count);
        return true;
    }
    character::ItemList* Items() override { return &items; }
    void AddBonus(int32_t bonus) override { bonuses.push_back(bonus); }
    void ClearItemFlags(uint32_t) override {}
    void EndAutomaticFire() override {}
    float Health() const override { return health; }
    void SetHealth(float value) override { health = value; }
    float MaxHealth() const override { return maxHealth; }
    void SetMaxHealth(float value) override { maxHealth = value; }
    void SetArmor(float value) override { armor = value; }
    void SetHealthRefill(float value) override { refill = value; }
    void SetDropLimit(int32_t limit) override { dropLimit = limit; }
    void SetSociety(int32_t value) override { society = value; }
    // Damage comes straight off health, with no share for armor and no floor at zero: 50 health
    // hit for 12 leaves 38. The maximum stays as it was.
    void TakeDamage(float damage) override { health -= damage; }

    float health = 1.0f;
    float maxHealth = 1.0f;
    float armor = 0.0f;
    float refill = 0.0f;
    int32_t dropLimit = 0;
    int32_t society = -7;
    character::ItemList items;
    std::vector<std::string> offers;
    std::vector<int32_t> bonuses;
};

// Every call a line in the shared log.
class FakeDriver : public character::AiDriver {
public:
    // The log is borrowed, not owned, and must outlive the driver. Several drivers may share one
    // log, which then shows the order of calls across them.
    explicit FakeDriver(std::vector<std::string>* log) : log_(log) {}
    void Detach() override { log_->push_back("detach"); }
    // A bool goes through std::to_string as 0 or 1, so switching flag 2 on reads "flag 2 1".
    void SetFlag(uint32_t flag, bool on) override {
        log_->push_back("flag " + std::to_string(flag) + " " + std::to_string(on));
    }
    void SetActive(bool) override {}
    void ForgetCharacter(character::Character*) override {}
    float MinimumWeight() const override { return 0.0f; }
    void SetFrozen(bool frozen) override { log_->push_back("frozen " + std::to_string(frozen)); }
    void Notify(runtime::TextRef text) override { log_->push_back("notify " + Str(text)); }
    void SetRelation(int32_t society, float value) override {
        log_->push_back("relation " + std::to_string(society) + " " + Num(value));
    }
    void SetGoTo(const geometry::Vector3f& at, int32_t mode, int32_t pace) override {
        log_->push_back("goto " + Num(at.x) + "," + Num(at.y) + "," + Num(at.z) + " " +
                        std::to_string(mode) + " " + std::to_string(pace));
    }
    // The three extra words are split by bars so that empty ones still show: one extra word "a"
    // ends the line as "a||".
    void SetConsole(runtime::TextRef console, float number, runtime::TextRef action,
                    const runtime::TextRef (&extra)[3]) override {
        log_->push_back("console " + Str(console) + " " + Num(number) + " " + Str(action) + " " +
                        Str(extra[0]) + "|" + Str(extra[1]) + "|" + Str(extra[2]));
    }
    void SetGoalPriority(runtime::TextRef entry, float priority) override {
        log_->push_back("priority " + Str(entry) + " " + Num(priority));
    }
    void AddFirePoint(const geometry::Vector3f& at) override {
        log_->push_back("firepoint " + Num(at.x) + "," + Num(at.y) + "," + Num(at.z));
    }
    void SetAttackMode(int32_t mode) override { log_->push_back("attack " + std::to_string(mode)); }
    void SetPerceptionRange(float x) override { log_->push_back("perception " + Num(x)); }
    void SetHearRadius(float x) override { log_->push_back("hear " + Num(x)); }
    void SetBackVision(float x) override { log_->push_back("back " + Num(x)); }
    // The question is logged before it is answered, so a refusal leaves a line too. The answer is
    // allowFire, which begins false: a new driver refuses until the test lets it fire.
    bool TryFire(bool commit) override {
        log_->push_back("may fire " + std::to_string(commit));
        return allowFire;
    }
    void CancelReload() override { log_->push_back("cancel reload"); }
    bool allowFire = false;
    // Answers -1 for an unknown goal, 0 for an unknown parameter of a known goal and 1 when the
    // value is taken. The goal is checked first, so a wrong goal hides a wrong parameter. The
    // scripts see the first two as "missing goal" and "bad parameter".
    int32_t SetGoalParameter(runtime::TextRef goal, runtime::TextRef parameter,
                             const void* value) override {
        if (Str(goal) != "guard") return -1;
        if (Str(parameter) != "radius") return 0;
        // The value arrives untyped and is read as a ScriptValue, so the caller must pass one or
        // null. Null is logged as type -1 with number 0; the number 9 is logged as "parameter 2
        // 9".
        const auto* v = static_cast<const script::ScriptValue*>(value);
        log_->push_back("parameter " + std::to_string(v != nullptr ? v->type : -1) + " " +
                        Num(v != nullptr ? v->number : 0.0f));
        return 1;
    }

    // The %g form drops trailing zeros, so 3.0 reads "3" and 0.5 reads "0.5", which keeps the
    // expected log lines short. It gives six significant digits, so the text fits the 32 bytes
    // with room to spare. FakeRules and the tests use it as well.
    static std::string Num(float x) {
        char text[32];
        snprintf(text, sizeof(text), "%g", double(x));
        return text;
    }

private:
    std::vector<std::string>* log_;
};

// Counts references and frees nothing, so a test can check that a native gave back the count it
// was handed. It says it is playing whenever asked.
class FakeSound : public character::SoundSource {
public:
    void SetParams(const float (&)[6]) override {}
    bool IsPlaying() const override { return true; }
    void StopAndRelease() override {}
    void AddReference() override { ++references; }
    void ReleaseReference() override { --references; }
    int32_t references = 0;
};

class FakeSoundCatalog : public character::SoundCatalogLink {
public:
    // Writes down the name even when there is no such sound, so a test can see which path was
    // asked for. A found sound is returned with one reference added for the caller, who has to
    // release it.
    character::SoundSource* PlayAt(runtime::TextRef name, const geometry::Vector3f&) override {
        played.push_back(Str(name));
        // The lookup by count comes first because operator[] on the next line would create the
        // missing sound and so make each name exist.
        if (sounds.count(Str(name)) == 0) return nullptr;
        FakeSound* sound = &sounds[Str(name)];
        sound->AddReference();
        return sound;
    }
    // Material 3 is the one with a folder; the others get an empty text. The sound's own name is
    // joined to the folder by the caller, as in "steps\\wood\\left".
    runtime::TextRef StepFolder(int32_t material) override {
        return material == 3 ? runtime::TextRef("steps\\wood") : runtime::TextRef();
    }
    std::vector<std::string> played;
    // A std::map keeps its elements in place when others are added, so the pointers PlayAt hands
    // out stay good while a test adds more sounds.
    std::map<std::string, FakeSound> sounds;
};

// Stands in for the game rules, with known names that differ by lookup: "harpoon" is found by
// LoadWeapon alone, "cutlass" and "musket" by FindWeapon alone. A native that used the wrong
// lookup would therefore report a missing weapon.
class FakeRules : public character::RulesLink {
public:
    const character::WeaponDefinition* LoadWeapon(runtime::TextRef name) override {
        return Str(name) == "harpoon" ? &harpoon : nullptr;
    }
    character::AiDriver* CreateDriver(runtime::TextRef name, character::Character&) override {
        if (Str(name) != "sentry") return nullptr;
        // The rules own the driver and the character gets a plain pointer, so a driver taken off a
        // character still exists and its last log line can be written. Holding it by unique_ptr
        // keeps its address fixed when the vector grows. It writes to the rules' own log.
        drivers.push_back(std::make_unique<FakeDriver>(&log));
        log.push_back("driver " + Str(name));
        return drivers.back().get();
    }
    int32_t FindSociety(runtime::TextRef name) override {
        const auto found = societies.find(Str(name));
        return found != societies.end() ? found->second : -1;
    }
    const character::WeaponDefinition* FindWeapon(runtime::TextRef name, uint32_t) override {
        if (Str(name) == "cutlass") return &cutlass;
        if (Str(name) == "musket") return &musket;
        return nullptr;
    }
    int32_t FindBonus(runtime::TextRef name) override { return Str(name) == "gold" ? 4 : -1; }
    bool TryFire(character::WeaponState& state, character::CharacterGameState*, double,
                 bool) override {
        // Logged before the weapon is looked at, so a log without this line proves that the rules
        // were not asked at all.
        log.push_back("try fire");
        // A weapon without a definition counts as empty, as does each weapon while emptyWeapons is
        // set. The empty flag is left on the state for the caller to act on and clear.
        if (state.definition == nullptr || emptyWeapons) {
            state.flags |= character::kWeaponEmpty;
            return false;
        }
        return true;
    }
    void FireProjectile(character::WeaponState*, character::Character&,
                        const geometry::Vector3f& muzzle, const geometry::Vector3f&, float,
                        uint32_t) override {
        log.push_back("shot from " + FakeDriver::Num(muzzle.x) + "," + FakeDriver::Num(muzzle.y) +
                      "," + FakeDriver::Num(muzzle.z));
    }
    void Reload(character::WeaponState& state, character::CharacterGameState*) override {
        // Definitions are compared by address, so "reload musket" appears only for a state that
        // points at this object's own musket and not at a copy of it.
        log.push_back(state.definition == &musket ? "reload musket" : "reload");
    }
    int32_t ActiveDriverCount() override { return int32_t(active.size()); }
    character::AiDriver* ActiveDriver(int32_t i) override { return active[size_t(i)].first; }
    // Searches the pairs the test put into active and answers null for a driver that is not among
    // them. The list is filled by hand; CreateDriver does not add to it.
    character::Character* DriverCharacter(character::AiDriver* driver) override {
        for (const auto& [d, c] : active)
            if (d == driver) return c;
        return nullptr;
    }
    // The slot indexes the array directly, so the caller must have checked that it lies below
    // kPlayerSlots. An unclaimed slot holds null.
    character::Character* PlayerCharacter(int32_t slot) override { return players[slot]; }
    void SetPlayerCharacter(int32_t slot, character::Character* c) override {
        players[slot] = c;
        log.push_back("player " + std::to_string(slot));
    }
    script::ScriptModule* PlayerModule(int32_t slot) override { return playerModules[slot]; }

    std::vector<std::string> log;
    // Equal minimum and maximum damage leave nothing to chance: a hit takes exactly 12.
    character::WeaponDefinition harpoon = [] {
        character::WeaponDefinition w;
        w.minimumDamage = 12.0f;
        w.maximumDamage = 12.0f;
        return w;
    }();
    character::WeaponDefinition cutlass = [] {
        character::WeaponDefinition w;
        w.kind = character::kWeaponMelee;
        w.minimumDamage = 30.0f;
        return w;
    }();
    character::WeaponDefinition musket = [] {
        character::WeaponDefinition w;
        w.kind = character::kWeaponShell;
        return w;
    }();
    bool emptyWeapons = false;
    std::vector<std::unique_ptr<FakeDriver>> drivers;
    std::map<std::string, int32_t> societies = {{"crew", 1}, {"pirates", 2}};
    std::vector<std::pair<character::AiDriver*, character::Character*>> active;
    character::Character* players[character::kPlayerSlots] = {};
    script::ScriptModule* playerModules[character::kPlayerSlots] = {};
};

// The still body's character on a package with the state text.
class ScriptCharacterRig {
public:
    // The clips play the tracks (the still body's by default).
    explicit ScriptCharacterRig(const std::vector<std::string>& stateLines,
                                script::ScriptContext* context,
                                const std::vector<TrackFunction>& tracks = StillTracks())
        : curves_(tracks, 9, 1.0), rig_(StillBody(), curves_) {
        // The package points at element_, whose block is the model inside rig_, so the three have
        // to stay at their addresses for as long as the package is used.
        element_.block = rig_.Model();
        package.model = &element_;
        package.name = String::FromCString("deckhand");
        // The place in this list is the clip number the tests compare with: 0 is "stand" and 1 is
        // "walk".
        static const char* const kNames[] = {"stand", "walk"};
        package.animations.Grow(2);
        for (int i = 0; i < 2; ++i) {
            // Placement new builds each animation in the slot that Grow made room for. The length
            // of 1.0 matches the length given to curves_, whose nine keys therefore lie an eighth
            // apart.
            auto* animation = new (&package.animations[i]) character::PackageAnimation();
            animation->name = TextRef(kNames[i]);
            animation->length = 1.0;
        }
        package.rootHeight = 1.0f;
        package.stateTableForm = character::kModeForm;
        // The state text is compiled once the animations and the table form are set. Without any
        // lines the package has no compiled state table, which is enough for tests that use no
        // modes, links or groups.
        if (!stateLines.empty()) CompileStateText(package, stateLines);
        scene.scriptContext = context;
        scene.useTree = true;
        floor_ = LevelSquare(false, 0.0f, 0.0f, 0, 50.0f);
        geometry::GeometryTree::Insert(*scene.GeometryGroup(model::kTreeParts),
                                       floor_->state.shape);
        // "dock" lies outside the area "deck" and "mast" inside it: x = 3 is past the box's limit
        // of 1, while (0, 0, -2) is within x -1 to 1, y -1 to 3 and z -3 to 1. The location tests
        // rely on this difference.
        scene.waypoints.push_back({String::FromCString("dock"), String(), {3, 0, 4}, {0, 0, 1}});
        scene.waypoints.push_back({String::FromCString("mast"), String(), {0, 0, -2}, {0, 0, 0}});
        scene.areas.push_back({"deck", {-1, -1, -3}, {1, 3, 1}});
        // The first character comes last because Add uses the finished package and the scene.
        c = Add();
    }
    ~ScriptCharacterRig() { TearDown(); }
    // A copy would hold pointers into the original, such as package.model and the scene pointer of
    // each body, so copying is ruled out.
    ScriptCharacterRig(const ScriptCharacterRig&) = delete;
    ScriptCharacterRig& operator=(const ScriptCharacterRig&) = delete;

    // Another character of the package in the scene, placed at the origin.
    character::Character* Add() {
        auto* body = new model::ModelInstance;
        body->scene = &scene;
        // The rig keeps each body in this list and deletes it in TearDown, after the characters
        // that stand on it have been torn down.
        bodies.push_back(body);
        auto* character = new character::Character(&package, body);
        // Each character gets its own game state of this exact type, which is what makes the cast
        // in State() valid. Putting another kind of game state here would break it.
        character->gameState = new FakeGameState;
        character->AddToScene();
        // The character begins on clip 0, "stand", at time 0 and at the origin, so the tests have
        // a known pose and place to start from.
        character->anim.baseSampler.SetClip(0);
        character->anim.baseSampler.Seek(0.0);
        character->PlaceAt({0, 0, 0});
        return character;
    }
    FakeGameState& State(character::Character* character = nullptr) {
        return *static_cast<FakeGameState*>((character != nullptr ? character : c)->gameState);
    }
    void TearDown() {
        // The order matters: the characters point at their bodies, so they go before the bodies
        // are deleted. The floor goes last, because its shape was put into the scene's tree for
        // them to stand on.
        character::TearDownCharacters(scene);
        for (model::ModelInstance* body : bodies) delete body;
        bodies.clear();
        floor_.reset();
    }

private:
    // Members are built in the order they are declared and destroyed in reverse. These three stand
    // ahead of package because it points into them, which is why the class switches between
    // private and public.
    PackedCurves curves_;
    ClipRig rig_;
    LoadedElement element_;

public:
    character::CharacterPackage package;
    FakeModelScene scene;

private:
    std::unique_ptr<LevelShape> floor_;

public:
    std::vector<model::ModelInstance*> bodies;
    character::Character* c = nullptr;
};

// One case of a family's table: the script's "run" program (the character
// in the global ch, a second one in other), the errors it reports in
// order, and what the test checks afterwards.
struct CharacterCase {
    const char* title;
    std::string source;
    // The whole list is compared, in order, so an empty list demands that the script report
    // nothing.
    std::vector<std::string> errors;
    // May be null when the errors are all there is to check; RunCases then skips it.
    std::function<void(script::ScriptModule*)> check;
};

// Holds what a script run needs: the native table, the error recorder, the events, the script
// context and the fake rules and sounds. A test calls Rig once for a character, then Run or
// RunCases for scripts on it, and reads globals back with Number, Text, Type or Global.
class ScriptCharacterFixture : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterCoreScriptClasses();
        InstallModuleServices();
        model::RegisterModelClasses();
        character::RegisterCharacterClasses();
        // The character table is in two parts with the effect natives between them, and the parts
        // are registered in that order. A failed ASSERT ends SetUp at once.
        ASSERT_TRUE(table_.RegisterFunctions(TextRef(""), character::kCharacterFunctionsHead,
                                             character::kCharacterFunctionsHeadCount));
        ASSERT_TRUE(table_.RegisterFunctions(TextRef(""), effects::kScriptEffectFunctions,
                                             effects::kScriptEffectFunctionCount));
        ASSERT_TRUE(table_.RegisterFunctions(TextRef(""), character::kCharacterFunctionsTail,
                                             character::kCharacterFunctionsTailCount));
        InstallScriptRunHooks(&hooks_);
        context_.events = &events_;
        // The links are global and point at members of this fixture, so TearDown sets them back to
        // null, after the characters are gone and before the members are destroyed.
        character::SetRulesLink(&rules_);
        character::SetSoundCatalog(&sounds_);
    }
    void TearDown() override {
        // The scripts' counts go first, then the characters (and the value
        // nodes they bound), then the nodes and events.
        context_.DropModules();
        rig_.reset();
        context_.CollectNodes();
        events_.ReleaseAll();
        character::SetSoundCatalog(nullptr);
        character::SetRulesLink(nullptr);
        InstallScriptRunHooks(nullptr);
        ClearScriptObjectClasses();
    }

    ScriptCharacterRig& Rig(const std::vector<std::string>& stateLines = {},
                            const std::vector<TrackFunction>& tracks = StillTracks()) {
        // A second call builds the new rig and then destroys the old one, so references taken from
        // the earlier rig are dead afterwards.
        rig_ = std::make_unique<ScriptCharacterRig>(stateLines, &context_, tracks);
        return *rig_;
    }

    // Loads the source with "var ch" and "var other" bound to the rig's
    // character and a second one, and runs its program "run".
    script::ScriptModule* Run(const std::string& body, character::Character* other = nullptr,
                              const std::string& programs = "") {
        // The body must be indented by two spaces because it becomes the inside of "run"; further
        // programs follow after its return. Each run gets a module of its own, so r, s and t start
        // at 0 again, while the character keeps what earlier runs did to it.
        const std::string source =
            "var ch = 0\nvar other = 0\nvar none = 0\nvar r = 0\nvar s = 0\nvar t = 0\nrun:\n" +
            body + "\n  return\n" + programs;
        script::ScriptModule* module =
            LoadTestModule(context_, source, "case.script", kModuleNamed);
        if (module == nullptr) return nullptr;
        // The top level has to run before anything is bound, because it carries out "var ch = 0"
        // and would write over the character.
        module->RunTopLevel();
        Bind(module, "ch", rig_->c);
        // "none" holds the empty value, which no literal writes.
        if (ScriptElementSlot* none = module->FindVariable(TextRef("none")))
            none->node->SetType(kScriptEmpty);
        if (other != nullptr) Bind(module, "other", other);
        // The last chance to change globals by hand: they exist and are bound, and "run" has not
        // started yet.
        if (beforeRun_) beforeRun_(module);
        if (script::ProgramInstance* program = module->StartProgram(TextRef("run")))
            program->Resume();
        return module;
    }
    // Expects a variable that still holds its plain starting number, since the old value is
    // overwritten without being released.
    static void Bind(script::ScriptModule* module, const char* name, character::Character* c) {
        ScriptElementSlot* slot = module->FindVariable(TextRef(name));
        ASSERT_NE(slot, nullptr);
        ASSERT_NE(slot->node, nullptr);
        slot->node->type = character::kScriptCharacterClass;
        slot->node->object = c;
        // Type and object are written straight into the node, so the count that the node gives
        // back when it is dropped has to be added by hand.
        c->AddReference();
    }
    static const ScriptValueNode* Global(script::ScriptModule* module, const char* name) {
        const ScriptElementSlot* slot = module->FindVariable(TextRef(name));
        return slot != nullptr ? slot->node : nullptr;
    }
    // The odd number marks a global that is missing or holds no number, so a comparison fails
    // visibly instead of matching a plausible 0.
    static float Number(script::ScriptModule* module, const char* name) {
        const ScriptValueNode* node = Global(module, name);
        return node != nullptr && node->type == kScriptNumber ? node->number : -12345.0f;
    }
    // What is not a string comes back in angle brackets, so the empty value ("<empty>") can be
    // told from a string of no characters ("").
    static std::string Text(script::ScriptModule* module, const char* name) {
        const ScriptValueNode* node = Global(module, name);
        if (node == nullptr) return "<none>";
        if (node->type == kScriptEmpty) return "<empty>";
        if (node->type != kScriptString) return "<type " + std::to_string(node->type) + ">";
        return std::string(node->text.Data(), size_t(node->text.Length()));
    }
    static int32_t Type(script::ScriptModule* module, const char* name) {
        const ScriptValueNode* node = Global(module, name);
        return node != nullptr ? node->type : -1;
    }

    // The cases share one character and run in order, so a case may build on what the one before
    // it left. The errors and the rules' log are cleared for each case; played sounds, offers and
    // drivers' own logs are not.
    void RunCases(const std::vector<CharacterCase>& cases, character::Character* other = nullptr) {
        for (const CharacterCase& c : cases) {
            SCOPED_TRACE(c.title);
            hooks_.errors.clear();
            rules_.log.clear();
            script::ScriptModule* module = Run(c.source, other);
            // A source that does not compile gives no module, and the ASSERT then ends the whole
            // table, not just this case.
            ASSERT_NE(module, nullptr);
            EXPECT_EQ(hooks_.errors, c.errors);
            if (c.check) c.check(module);
        }
    }

    script::NativeModuleTable table_;
    RecordingHooks<> hooks_{table_};
    script::ScriptEventList events_;
    script::ScriptContext context_;
    FakeRules rules_;
    FakeSoundCatalog sounds_;
    std::unique_ptr<ScriptCharacterRig> rig_;
    // Stays set for later runs until the test clears it, so a test that sets it for one run puts
    // it back to null.
    std::function<void(script::ScriptModule*)> beforeRun_;
};

}  // namespace test_support
