// A character's life in a scene, with the scene fake, fake rules (driver
// and game state that record what they are told) and a character that
// records its hooks: construction, AddToScene, Tick (culling and the
// time-scale weight), Remove, the deferred-delete list and teardown.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "character/appear_action.h"
#include "character/character.h"
#include "character/character_package.h"
#include "character/rules_link.h"
#include "model/instance/model_instance.h"
#include "script/shells/script_game_links.h"
#include "script/vm/script_context.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"
#include "shell/app/handler_registry.h"
#include "support/model_scene_fake.h"
#include "support/script_compile.h"

using namespace character;

namespace {

// Where Record appends. It is null outside a LifecycleTest, and Record then does nothing; the
// fixture points it at its own list.
std::vector<std::string>* g_calls = nullptr;

void Record(const std::string& call) {
    if (g_calls != nullptr) g_calls->push_back(call);
}

// Turns the calls it gets into short texts in the shared list, so a test can compare their order
// as well as their number.
class FakeDriver : public AiDriver {
public:
    void Detach() override { Record("detach"); }
    void SetFlag(uint32_t flag, bool on) override {
        Record("flag " + std::to_string(flag) + (on ? " on" : " off"));
    }
    // The argument is true for frozen, the reverse of what the method's name suggests.
    void SetActive(bool frozen) override { Record(frozen ? "frozen" : "active"); }
    void ForgetCharacter(Character*) override { Record("driver forgets"); }
    // Not recorded; it hands back the value the test has set. The default of 0 adds nothing to a
    // character's weight.
    float MinimumWeight() const override { return minimum; }

    float minimum = 0.0f;
};

class FakeGameState : public CharacterGameState {
public:
    void Regenerate(double) override { Record("regenerate"); }
    bool TakeItem(const InventoryOffer& item, uint32_t flags) override {
        Record("take " + std::string(item.name.Data()) + " " + std::to_string(flags));
        return item.count > 0;
    }
    void ClearItemFlags(uint32_t bits) override { Record("clear " + std::to_string(bits)); }
    void EndAutomaticFire() override { Record("end fire"); }
};

class FakeRules : public RulesLink {
public:
    const WeaponDefinition* LoadWeapon(TextRef) override { return nullptr; }
    void ForgetCharacter(Character*) override { Record("rules forget"); }
    // Makes a new object per call and keeps no pointer to it, so freeing it is left to the
    // receiving side.
    CharacterGameState* CreateGameState(const CharacterPackage&) override {
        Record("game state");
        return new FakeGameState;
    }
};

// Records the hooks the lifecycle calls.
class RecordingCharacter : public Character {
public:
    RecordingCharacter(CharacterPackage* package, ModelInstance* model)
        : Character(package, model) {}
    // These overrides replace Character's versions without calling them, so tests see that a hook
    // was reached, not what Character does in it.
    void RefreshPlayer() override { Record("refresh player"); }
    void RefreshAi() override { Record("refresh ai"); }
    void OnModeChanged(int32_t mode) override { Record("mode " + std::to_string(mode)); }
    void OnModeRestarted() override { Record("restarted"); }
    void UpdateInventory() override { Record("inventory"); }
};

class DrainingScene : public test_support::FakeModelScene {
public:
    void DrainPathFinder() override {
        Record("drain");
        // Calling an empty std::function throws, and the fixture's teardown can drain with no
        // callback set.
        if (onDrain) onDrain();
    }
    std::function<void()> onDrain;
};

class LifecycleTest : public ::testing::Test {
protected:
    LifecycleTest() {
        g_calls = &calls;
        previousRules_ = SetRulesLink(&rules_);
        // Grow(1) gives the index of a new slot and placement new builds the String there. Three
        // names here mean three flag bytes in each character made from the package.
        for (const char* name : {"a", "b", "c"})
            new (&package.flagNames[package.flagNames.Grow(1)]) String(String::FromCString(name));
    }
    ~LifecycleTest() override {
        // Characters go first, while their bodies, the fake rules and the call list still exist,
        // because letting them go still calls into all of these. The bodies are deleted here,
        // after the characters that refer to them.
        TearDownCharacters(scene);
        for (ModelInstance* m : bodies) delete m;
        SetRulesLink(previousRules_);
        g_calls = nullptr;
    }

    // The fixture owns the body, but the character is not in the scene until AddToScene. Tests
    // that skip that step delete the character themselves.
    RecordingCharacter* Make() {
        auto* body = new ModelInstance;
        body->scene = &scene;
        bodies.push_back(body);
        return new RecordingCharacter(&package, body);
    }
    bool Listed(const Character* c) const {
        for (const Character* in : scene.characters)
            if (in == c) return true;
        return false;
    }
    // Counts entries instead of answering yes or no, so a character queued twice shows as 2.
    int Deferred(const Character* c) const {
        int n = 0;
        for (const DeferredNode* node = scene.deferredDeletes.first; node != nullptr;
             node = node->next)
            n += node->object == c ? 1 : 0;
        return n;
    }

    std::vector<std::string> calls;
    CharacterPackage package;
    DrainingScene scene;
    std::vector<ModelInstance*> bodies;

private:
    FakeRules rules_;
    RulesLink* previousRules_ = nullptr;
};

TEST_F(LifecycleTest, ConstructionAndAddToScene) {
    RecordingCharacter* c = Make();
    ModelInstance* body = bodies[0];
    // Flag 8 set, 0x80 cleared; one reference; the handler serves c.
    EXPECT_EQ(body->flags, (kModelInitialFlags | 0x8u) & ~0x80u);
    // This is the character's own hold on its body; the removal test below sees it drop to 0.
    EXPECT_EQ(body->references, 1);
    ASSERT_NE(body->handler, nullptr);
    EXPECT_EQ(body->handler->GetCharacter(), c);
    EXPECT_EQ(body->handler->StaticDescriptor(), CharacterDescriptor());
    // A plain handler on the same body gives another descriptor, so the descriptor tells the kind
    // of handler, not the model it serves.
    ModelHandler plain(body);
    EXPECT_NE(plain.StaticDescriptor(), CharacterDescriptor());
    EXPECT_EQ(body->owner, body);
    EXPECT_EQ(c->state.autoFire.owner, c);
    EXPECT_EQ(c->scene, &scene);
    EXPECT_EQ(std::string(c->modeText.Data()), "quiet");
    EXPECT_EQ(c->currentMode, 0);
    EXPECT_EQ(c->unknownIndex, -1);
    // One byte per name in package.flagNames, which the fixture fills with three.
    EXPECT_EQ(c->flagStorage.count, 3);
    for (const uint8_t flag : c->flagStorage) EXPECT_EQ(flag, 0);
    EXPECT_EQ(c->anim.layer2Ease.rate, 0.5);
    EXPECT_EQ(c->anim.currentMoveLayer, 1);
    EXPECT_EQ(c->animState.rootMotionMode, 1);
    // Construction calls the hook of Character itself; later mode changes
    // reach the subclass.
    EXPECT_TRUE(calls.empty());
    // Three calls, two records: the first enters mode 2, the second asks for the mode already
    // current and does nothing, and the third enters it again because its last argument is true.
    c->EnterMode(2, false);
    c->EnterMode(2, false);
    c->EnterMode(2, true);
    EXPECT_EQ(calls, (std::vector<std::string>{"mode 2", "mode 2"}));
    calls.clear();

    EXPECT_EQ(c->AddToScene(), 0);
    EXPECT_EQ(body->evaluator, &c->anim);
    EXPECT_NE(body->flags & kModelHideAttached, 0u);
    EXPECT_EQ(c->anim.actionPlayer != nullptr, true);
    EXPECT_NE(c->gameState, nullptr);
    // The order matters: the game state exists before the inventory is updated.
    EXPECT_EQ(calls, (std::vector<std::string>{"game state", "inventory"}));
    // Running ids count up; the model array grows by 32.
    for (int i = 1; i < 40; ++i) {
        Character* next = Make();
        EXPECT_EQ(next->AddToScene(), i);
        // Character i brings the model number i + 1. At i = 31 the 32nd model still fits; at i =
        // 32 the 33rd makes the array grow to 64.
        EXPECT_EQ(scene.models.capacity, i < 32 ? 32 : 64) << i;
    }
    EXPECT_EQ(scene.characterCounter, 40);
    ASSERT_EQ(scene.characters.count, 40);
    EXPECT_EQ(scene.characters[0], c);
}

TEST_F(LifecycleTest, TickCullingAndTimeWeight) {
    struct Row {
        const char* name;
        uint32_t debug, flags, flags2;
        bool culled;
    } rows[] = {
        {"in play", 0, 0, 0, false},
        {"debug switch 8", kDebugCullCharacters, 0, 0, true},
        {"not placed", 0, kModelNotPlaced, 0, true},
        {"hidden", 0, 0, 0x1, true},
        {"hidden by others", 0, 0, 0x100, true},
        {"hidden by others 2", 0, 0, 0x200, true},
        {"other hiding bit", 0, 0, 0x40, false},
    };
    for (const Row& row : rows) {
        RecordingCharacter* c = Make();
        c->AddToScene();
        auto* driver = new FakeDriver;
        c->driver = driver;
        ModelInstance* body = c->model;
        // Clears the not-placed bit first, so that only the row that sets it is culled for it.
        // flags2 is replaced as a whole.
        body->flags = (body->flags & ~kModelNotPlaced) | row.flags;
        body->flags2 = row.flags2;
        scene.debugSwitches = row.debug;
        // Drops what AddToScene recorded, so that calls[0] below is the first call made by Tick.
        calls.clear();
        c->Tick();
        EXPECT_EQ((body->flags & kModelCulledCharacter) != 0, row.culled) << row.name;
        // Looks for single calls instead of comparing the whole list, which leaves the other calls
        // of a tick open. A culled character skips the AI refresh and regeneration, but its
        // automatic fire is ended.
        const bool refreshed = std::find(calls.begin(), calls.end(), "refresh ai") != calls.end();
        const bool ended = std::find(calls.begin(), calls.end(), "end fire") != calls.end();
        const bool regenerated = std::find(calls.begin(), calls.end(), "regenerate") != calls.end();
        EXPECT_EQ(refreshed, !row.culled) << row.name;
        EXPECT_EQ(regenerated, !row.culled) << row.name;
        EXPECT_EQ(ended, row.culled) << row.name;
        // Flag 8 goes off in more cases than culling does: the row with 0x40 is not culled, yet it
        // expects "flag 8 off". It has to be the first call of the tick.
        EXPECT_EQ(calls[0], row.culled || row.flags2 != 0 ? "flag 8 off" : "flag 8 on") << row.name;
        scene.debugSwitches = 0;
        // The character stays in the scene until the fixture's teardown, so it must let go of the
        // driver before the driver is deleted.
        c->SetDriver(nullptr);
        delete driver;
    }

    // The time-scale weight: 0 with nothing, else the focus, the driver's
    // minimum and the appear action's subject.
    RecordingCharacter* c = Make();
    RecordingCharacter* subject = Make();
    c->AddToScene();
    subject->AddToScene();
    c->model->flags &= ~kModelNotPlaced;
    const auto weightAfterTick = [&] {
        // Starts from 0, so a weight left by an earlier case cannot pass for the result of this
        // tick.
        c->model->timeWeight = 0.0f;
        c->Tick();
        return c->model->timeWeight;
    };
    EXPECT_EQ(weightAfterTick(), 0.0f);
    TimeFocus focus;
    focus.character = c;
    focus.ease.time = 0.25;  // linear from 0 to 1: 0.25
    scene.timeFocus = &focus;
    // The focused character gets what the ease has not yet covered: 1 - 0.25 = 0.75.
    EXPECT_FLOAT_EQ(weightAfterTick(), 0.75f);
    // The focus counts only for the character it names; with it on subject, c falls back to 0.
    focus.character = subject;
    EXPECT_EQ(weightAfterTick(), 0.0f);
    FakeDriver driver;
    driver.minimum = 0.4f;
    c->driver = &driver;
    // The focus still names subject and gives c nothing, so the driver's minimum of 0.4 is what
    // remains.
    EXPECT_FLOAT_EQ(weightAfterTick(), 0.4f);
    c->driver = nullptr;
    AppearAction action;
    action.subject = subject;
    action.target = c;
    // While c is the action's target it takes over the subject's weight, here 0.6. Once the target
    // is changed below, c gets 0 although it still holds the action.
    subject->model->timeWeight = 0.6f;
    c->appearAction = &action;
    EXPECT_FLOAT_EQ(weightAfterTick(), 0.6f);
    action.target = subject;
    EXPECT_EQ(weightAfterTick(), 0.0f);
    // The action and the focus are locals of this test, and the fixture's teardown runs after they
    // are gone. No pointer to them may stay in the character or the scene.
    c->appearAction = nullptr;
    scene.timeFocus = nullptr;
}

TEST_F(LifecycleTest, RemoveOnceAndTheDeferredDeleteList) {
    RecordingCharacter* a = Make();
    RecordingCharacter* b = Make();
    a->AddToScene();
    b->AddToScene();
    FakeDriver driver;
    a->driver = &driver;
    a->MergeGroup(b);
    calls.clear();
    a->Remove();
    EXPECT_TRUE(a->IsRemoved());
    EXPECT_FALSE(Listed(a));
    EXPECT_EQ(Deferred(a), 1);
    EXPECT_EQ(a->Group(), nullptr);
    // The group had two members, so removing a dissolves it and b loses its group too.
    EXPECT_EQ(b->Group(), nullptr);
    EXPECT_NE(a->model->flags & kModelRemoved, 0u);
    // Exactly these two calls, in this order: the rules forget the character before its driver is
    // detached.
    EXPECT_EQ(calls, (std::vector<std::string>{"rules forget", "detach"}));
    calls.clear();
    // A repeated Remove must change nothing. A second entry in the deferred list would stand for a
    // second delete of the same character.
    a->Remove();
    EXPECT_EQ(Deferred(a), 1);
    EXPECT_TRUE(calls.empty());

    // Held by a counted reference, by a user of its model, by the path
    // finder: it waits; each hold let go, it is freed.
    a->AddReference();
    // The result is the number of characters still waiting: 1 while something holds a, 0 once it
    // has been freed.
    EXPECT_EQ(CollectRemovedCharacters(scene), 1);
    a->ReleaseReference();
    // Kept in a local because collecting clears a->model below, while the body's count still has
    // to be read. The fixture owns the body, so it outlives a.
    ModelInstance* body = a->model;
    body->scriptReferences = 1;
    EXPECT_EQ(CollectRemovedCharacters(scene), 1);
    body->scriptReferences = 0;
    for (const int32_t word : {kCommandQueued, kCommandRunning, kCommandCancelled}) {
        a->path.command.state = word;
        EXPECT_EQ(CollectRemovedCharacters(scene), 1) << word;
        // With only the path finder left, the character already gives up its model but is not
        // freed itself, since its path command may still be in use. A cancelled command holds it
        // just as a running one does.
        EXPECT_EQ(a->model, nullptr);
    }
    EXPECT_EQ(body->references, 0);
    a->path.command.state = kCommandDone;
    // This call frees a, so it must not be touched from here on.
    EXPECT_EQ(CollectRemovedCharacters(scene), 0);
    EXPECT_EQ(scene.deferredDeletes.first, nullptr);

    // The destructor of a character never removed unlinks it, without the
    // deferred-delete list.
    calls.clear();
    // b is still in the scene here; its destructor takes it out of the list, so the fixture's
    // teardown does not meet it again.
    delete b;
    EXPECT_EQ(scene.characters.count, 0);
    EXPECT_EQ(scene.deferredDeletes.first, nullptr);
    EXPECT_EQ(calls.front(), "rules forget");
}

TEST_F(LifecycleTest, TeardownCancelsAndDrainsBeforeCollecting) {
    RecordingCharacter* a = Make();
    RecordingCharacter* b = Make();
    a->AddToScene();
    b->AddToScene();
    // Sets the states by hand, as no path finder runs here: one command looks under way and the
    // other still waiting.
    a->path.command.state = kCommandRunning;
    b->path.command.state = kCommandQueued;
    // The path finder gives back what was cancelled while it drains.
    scene.onDrain = [&] {
        EXPECT_EQ(a->path.command.State(), kCommandCancelled);
        EXPECT_EQ(b->path.command.State(), kCommandCancelled);
        a->path.command.TryFinish();
        b->path.command.TryFinish();
    };
    calls.clear();
    EXPECT_EQ(TearDownCharacters(scene), 0);
    EXPECT_EQ(scene.characters.count, 0);
    EXPECT_EQ(scene.deferredDeletes.first, nullptr);
    EXPECT_NE(std::find(calls.begin(), calls.end(), "drain"), calls.end());
    // The callback refers to a and b, which are now freed, and the fixture's destructor calls
    // TearDownCharacters once more.
    scene.onDrain = nullptr;
}

TEST_F(LifecycleTest, StaticKindOnlySetsTheStaticFlag) {
    // The registry has to be filled before FindModelType can find a type in it. It is global, so
    // the test clears it at the end.
    shell::InitShellHandlerRegistry();
    package.characterClass = shell::g_handlerRegistry.FindModelType(TextRef("static"));
    ASSERT_NE(package.characterClass, nullptr);
    // The package's characterClass decides which create function is used; the call below goes
    // through that function instead of Make.
    ASSERT_EQ(KindFactory(package), &CreateStaticCharacter);
    auto* body = new ModelInstance;
    body->scene = &scene;
    bodies.push_back(body);
    Character* c = KindFactory(package)(&package, body);
    EXPECT_NE(dynamic_cast<Character_static*>(c), nullptr);
    // Bit 0x80 keeps the value it has in kModelInitialFlags, whereas the constructor in the first
    // test clears it.
    EXPECT_EQ(body->flags, kModelInitialFlags | 0x8u);
    EXPECT_EQ(c->AddToScene(), 0);
    package.characterClass = shell::g_handlerRegistry.FindModelType(TextRef());
    EXPECT_EQ(KindFactory(package), &CreateDefaultCharacter);
    shell::g_handlerRegistry.Clear();
}

TEST_F(LifecycleTest, ScriptModulesPerPackageScript) {
    script::ScriptContext context;
    scene.scriptContext = &context;
    // The first script starts under the package's name; the second has no
    // such program. The package's own imports are left to the package.
    script::ScriptImage* own = test_support::CompileTestImage(
        "import w events(\"walking\")\nimport p weapon(\"pistol\")\n"
        "import r weaponry(\"rack\")\nimport s sounds(\"steps\")\n"
        "var starts = 0\ndeckhand:\n  starts = starts + 1\n  return\n",
        "characters\\deckhand.script");
    script::ScriptImage* extra =
        test_support::CompileTestImage("var starts = 0\n", "characters\\extra.script");
    ASSERT_NE(own, nullptr);
    ASSERT_NE(extra, nullptr);
    package.name = String::FromCString("deckhand");
    package.scriptImages.Add(own);
    package.scriptImages.Add(nullptr);  // a script that did not load
    package.scriptImages.Add(extra);

    RecordingCharacter* c = Make();
    c->AddToScene();
    // The list has three entries, but the null one is skipped and makes no module, so the indexes
    // close up: 0 is own and 1 is extra.
    ASSERT_EQ(c->modules.count, 2);
    ASSERT_EQ(c->mainModule, c->modules[0]);
    const std::vector<int32_t> holds = {2, 1};  // the main module is held twice
    for (int32_t i = 0; i < 2; ++i) {
        script::ScriptModule* module = c->modules[i];
        EXPECT_EQ(module->image, i == 0 ? own : extra);
        EXPECT_EQ(module->referenceCount, holds[size_t(i)]) << i;
        EXPECT_NE(module->flags & script::kModuleTemporary, 0u);
        // The module holds the address of its model's time, not a copy, so it follows that model's
        // clock as it moves.
        EXPECT_EQ(module->clock, &c->model->time.time);
        EXPECT_EQ(module->ownValue.type, kScriptCharacterType);
        EXPECT_EQ(module->ownValue.object, c);
        // By the time AddToScene returns, the program deckhand has run once and raised its
        // variable from 0 to 1. The second module has no program to start, and its variable stays
        // 0.
        EXPECT_EQ(module->GetGlobalNumber(TextRef("starts")), i == 0 ? 1.0f : 0.0f) << i;
    }
    // "events..." and "weapon..." imports hold -1; the others resolve as
    // the shell decides (nothing here).
    const std::vector<intptr_t> slots = {-1, -1, -1, 0};
    ASSERT_EQ(c->modules[0]->importedObjects.count, 4);
    for (int32_t i = 0; i < 4; ++i)
        EXPECT_EQ(reinterpret_cast<intptr_t>(c->modules[0]->importedObjects[i]), slots[size_t(i)])
            << i;

    // Removal lets every module go; nothing is left in the context.
    c->Remove();
    EXPECT_EQ(c->modules.count, 0);
    EXPECT_EQ(c->mainModule, nullptr);
    EXPECT_EQ(context.released.count, 0);
    EXPECT_EQ(context.modules.count, 0);
    package.scriptImages.clear();
    // The context is a local of this test and is gone when the fixture tears down the scene, so
    // the scene must not keep its address.
    scene.scriptContext = nullptr;
}

// The main scene's clock as the game flow gives it.
class SceneClock : public script::ScriptGameLinks {
public:
    // Returns the array itself, so a time that a test writes into times[0] is what the next query
    // sees.
    const double* SceneTime() override { return times; }
    double times[2] = {12.5, 0.1};
};

TEST_F(LifecycleTest, QueriesAreKeptOnlyUnderDebugSwitch0x10) {
    SceneClock clock;
    // The links are global. The previous ones are kept to be put back while clock still exists.
    script::ScriptGameLinks* previous = script::SetScriptGameLinks(&clock);
    // The records are global too and outlast a test, so the counts below need an empty start.
    ClearDebugQueries();
    RecordingCharacter* c = Make();
    DistanceFilter filter;
    filter.point = {1.0, 2.0, 3.0};
    filter.bestSquared = 4.0;
    filter.delta = {0.0, -2.0, 0.0};
    filter.bestElement = 7;
    struct Row {
        uint32_t switches;
        double time;
        int32_t kept;  // after this row
    } rows[] = {
        {0, 1.0, 0},
        {kDebugCullCharacters, 2.0, 0},
        {kDebugRecordQueries, 3.0, 1},
        {kDebugRecordQueries | kDebugCullCharacters, 4.0, 2},
        {0, 5.0, 2},
    };
    // The rows build on each other: kept is the running total. The switch adds a record alone or
    // together with another switch, and turning it off in the last row stops recording without
    // dropping the two already kept.
    for (const Row& row : rows) {
        scene.debugSwitches = row.switches;
        clock.times[0] = row.time;
        c->RecordQueryForDebug(filter);
        EXPECT_EQ(DebugQueries().count, row.kept) << row.switches;
        EXPECT_EQ(DebugQueryTimes().count, row.kept) << row.switches;
    }
    // Only the times of the two recording rows are there, 3 and 4. Records and times share an
    // index, so entry 1 of each belongs to the fourth row.
    EXPECT_EQ(DebugQueryTimes()[0], 3.0);
    EXPECT_EQ(DebugQueryTimes()[1], 4.0);
    const QueryDebugRecord& kept = DebugQueries()[1];
    EXPECT_EQ(kept.point.z, 3.0);
    EXPECT_EQ(kept.bestSquared, 4.0);
    EXPECT_EQ(kept.delta.y, -2.0);
    EXPECT_EQ(kept.bestElement, 7);
    // Before the game flow has a scene the time is 0.
    script::SetScriptGameLinks(previous);
    scene.debugSwitches = kDebugRecordQueries;
    c->RecordQueryForDebug(filter);
    EXPECT_EQ(DebugQueryTimes()[2], 0.0);
    scene.debugSwitches = 0;
    ClearDebugQueries();
    EXPECT_EQ(DebugQueries().count, 0);
    delete c;
}

TEST_F(LifecycleTest, IdleActionsDrawOverPositiveWeights) {
    RecordingCharacter* c = Make();
    EXPECT_TRUE(c->PickIdleAction().IsEmpty());
    // A negative weight still stores the name, at index 0, but it can never be drawn. With no
    // other name the pick stays empty.
    c->SetIdleAction(TextRef("never"), -2.0f);
    EXPECT_TRUE(c->PickIdleAction().IsEmpty());
    c->SetIdleAction(TextRef("stretch"), 1.0f);
    c->SetIdleAction(TextRef("yawn"), 3.0f);
    int yawns = 0;
    for (int i = 0; i < 400; ++i) {
        const String pick = c->PickIdleAction();
        EXPECT_NE(std::string(pick.Data()), "never");
        yawns += std::string(pick.Data()) == "yawn" ? 1 : 0;
    }
    // Weights 1 and 3 give yawn three picks in four, about 300 of 400. The bounds leave 60 on
    // either side for chance.
    EXPECT_GT(yawns, 240);
    EXPECT_LT(yawns, 360);
    // "never" holds index 0, so stretch and yawn are 1 and 2. Each of the 400 picks is counted
    // once, and the empty picks made earlier left nothing in these counters.
    EXPECT_EQ(c->idleUses[1] + c->idleUses[2], 400.0f);
    // A new weight resets the counters; 0 removes the name.
    c->SetIdleAction(TextRef("yawn"), 0.0f);
    // Two names remain, "never" and "stretch": a weight of 0 takes the name out, while a negative
    // one keeps it.
    EXPECT_EQ(c->idleNames.count, 2);
    EXPECT_EQ(c->idleUses[0] + c->idleUses[1], 0.0f);
    // Never added to the scene, so the test deletes it itself; the body is left to the fixture.
    delete c;
}

}  // namespace
