// The scene physics step against a recording scene: the order of its
// stages and scopes, the dynamics switch, paused frames, models removed
// during the model walk and actions finishing together.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "geometry/physics/character_scene.h"
#include "geometry/physics/scene_physics_step.h"

namespace {

// A scene whose hooks append a line to log instead of doing work, so the order in which
// StepPhysics calls them can be compared as text. The queries answer from plain fields that a test
// sets before stepping. The tree, the world and the characters are the real ones from
// CharacterScene, so motion is really computed.
struct RecordingScene : PhysicsScene {
    CharacterScene physics;
    PointerList models;
    ActionLinkArray actions;
    std::vector<std::string> log;
    double frameTime = 1.0 / 30.0;
    bool dynamicsOn = true;
    bool warpFlash = false;
    bool sceneEffect = true;
    // Models whose hook removes them (their entries become null), actions
    // that are done.
    std::vector<void*> removing;
    std::vector<uint32_t> finishing;
    // Counts null entries of models seen from UpdateVisibility, summed over the characters and
    // frames.
    size_t nullsSeenByCharacters = 0;

    // The two lists are released by an explicit Free. The models they point to belong to physics,
    // which is destroyed after this body has run.
    ~RecordingScene() override {
        models.Free();
        actions.Free();
    }

    // Names a model by its place in physics.instances, not in models, so the name survives
    // removals from the list. A character's instance is counted too: after one AddCharacter, the
    // next AddInstance is m1.
    std::string Name(void* model) {
        for (size_t i = 0; i < physics.instances.size(); ++i)
            if (physics.instances[i].get() == model) return "m" + std::to_string(i);
        return "?";
    }
    void Note(const std::string& s) { log.push_back(s); }

    GeometryTree& Tree() override { return physics.tree; }
    MotionWorld& World() override { return physics.world; }
    double FrameTime() override { return frameTime; }
    bool DynamicsOn() override { return dynamicsOn; }
    PointerList& Models() override { return models; }
    int32_t CharacterCount() override { return int32_t(physics.characters.size()); }
    MotionCharacter* CharacterAt(int32_t i) override { return physics.characters[size_t(i)].get(); }
    ActionLinkArray& Actions() override { return actions; }
    double GameTime() override { return 12.5; }

    void ApplyPendingFlags(void* m) override { Note("flags " + Name(m)); }
    void PurgeDetached(void* m) override { Note("purge " + Name(m)); }
    // Clears the entries of a removed model but leaves count alone, because the step is walking
    // the list at this moment and shifting entries would make it skip one. The step closes the
    // gaps afterwards.
    void ModelFrameHook(void* m) override {
        Note("hook " + Name(m));
        for (void* r : removing)
            if (r == m)
                for (int32_t i = 0; i < models.count; ++i)
                    if (models.items[i] == m) models.items[i] = nullptr;
    }
    bool IsRemoved(void*) override { return false; }
    // True for a model moved by a character. Such a model gets no activity line, which is why the
    // expected log has one for m1 and none for m0.
    bool HasDrivingCharacter(void* m) override { return physics.world.CharacterOfModel(m); }
    void UpdateActivity(void* m) override { Note("activity " + Name(m)); }
    void RefreshBodyTransforms(void* m) override { Note("bodies " + Name(m)); }
    // The first character hook after the model walk, so a null entry still present here was not
    // cleaned up in time. A scene without characters never gets here and leaves the count at 0.
    void UpdateVisibility(MotionCharacter&) override {
        Note("visibility");
        for (int32_t i = 0; i < models.count; ++i)
            nullsSeenByCharacters += models.items[i] == nullptr;
    }
    void UpdateCharacter(MotionCharacter&) override { Note("update"); }
    void EvaluatePose(MotionCharacter&) override { Note("pose"); }
    void ClearFrameVector(MotionCharacter&) override { Note("frame vector"); }
    void UpdateBossDisplay() override { Note("boss"); }
    bool HasWarpFlash() override { return warpFlash; }
    void UpdateWarpFlash(double) override { Note("warp"); }
    bool HasSceneEffect() override { return sceneEffect; }
    void UpdateSceneEffect(double) override { Note("effect"); }
    void UpdateTriggers(double) override { Note("triggers"); }
    void ProcessBloodSpray() override { Note("blood spray"); }
    void UpdateLightEffects(double) override { Note("lights"); }
    void UpdateWater(double) override { Note("water"); }
    // The first word serves as the action's number in the log. std::to_string prints a double with
    // six decimals, so the game time 12.5 appears as 12.500000.
    void AdvanceAction(ActionLink& link, double time) override {
        Note("advance a" + std::to_string(link.words[0]) + " at " + std::to_string(time));
    }
    // Only answers and logs nothing; a finished action shows in the log through ReleaseAction.
    bool FinishIfDone(ActionLink& link) override {
        for (uint32_t f : finishing)
            if (f == link.words[0]) return true;
        return false;
    }
    void ReleaseAction(ActionLink& link) override {
        Note("release a" + std::to_string(link.words[0]));
    }
    // An opening bracket before the name marks the start of a scope and a closing one after it
    // marks the end, so nesting and empty scopes can be read from the log.
    void BeginScope(StepScope s) override { Note(std::string("[") + StepScopeName(s)); }
    void EndScope(StepScope s) override { Note(std::string(StepScopeName(s)) + "]"); }
};

constexpr uint32_t kProbing = kSphereReportsGround | kSphereProbesCharacters;

}  // namespace

// One character, one plain model and one action pass through a whole frame, and the complete log
// is compared, so an extra, missing or moved call fails. The character's model m0 has its bodies
// refreshed twice, before and after the frame vector, and m1 once. The dynamics scopes are empty
// because no hook of the recorder is called within them.
TEST(ScenePhysicsStepTest, StagesAndScopesRunInOrder) {
    RecordingScene scene;
    TestCharacter& ch = scene.physics.AddCharacter({{{0.0, 1.0, 0.0}, 0.3f, kProbing, 0}});
    TestInstance& crate = scene.physics.AddInstance();
    scene.models.Append(ch.instance);
    scene.models.Append(&crate);
    scene.actions.Append({{1, 0, 0}, nullptr});
    // Off by default, unlike sceneEffect; without it the line "warp" would be absent.
    scene.warpFlash = true;
    StepPhysics(scene);
    const std::vector<std::string> expected = {
        "[model",       "flags m0",   "purge m0",    "hook m0",    "flags m1",
        "purge m1",     "hook m1",    "activity m1", "model]",     "[character",
        "visibility",   "update",     "character]",  "[dynamics1", "dynamics1]",
        "[dynamics2",   "dynamics2]", "[animation",  "pose",       "bodies m0",
        "frame vector", "bodies m0",  "bodies m1",   "animation]", "[logic",
        "boss",         "logic]",     "warp",        "effect",     "advance a1 at 12.500000",
        "[triggers",    "triggers",   "triggers]",   "[blood",     "blood spray",
        "blood]",       "lights",     "water"};
    EXPECT_EQ(scene.log, expected);
}

// Removes two neighbouring models during the walk, the case where closing one gap could skip the
// next. The list goes from m[0], m[1], m[2], m[3] through two nulls in the middle to m[0], m[3].
TEST(ScenePhysicsStepTest, RemovedModelsAreGoneBeforeTheCharacters) {
    RecordingScene scene;
    // Needed for the null count, which is taken in a character hook. It also takes the name m0, so
    // m[1] is logged as m2.
    scene.physics.AddCharacter({{{0.0, 1.0, 0.0}, 0.3f, kProbing, 0}});
    void* m[4];
    for (void*& p : m) {
        p = &scene.physics.AddInstance();
        scene.models.Append(p);
    }
    scene.removing = {m[1], m[2]};
    StepPhysics(scene);
    EXPECT_EQ(scene.nullsSeenByCharacters, 0u);
    ASSERT_EQ(scene.models.count, 2);
    EXPECT_EQ(scene.models.items[0], m[0]);
    EXPECT_EQ(scene.models.items[1], m[3]);
    // The walk must leave the depth at 0 again once it is over.
    EXPECT_EQ(scene.models.iterationDepth, 0);
    // A removed model gets no activity update.
    for (const std::string& line : scene.log) EXPECT_NE(line, "activity m2");
}

// Actions 2 and 3 finish in the same frame. Removing 2 at index 1 moves 3 to index 1, so a loop
// that went on to index 2 would miss it; the log must show 3 advanced and released, then 4.
TEST(ScenePhysicsStepTest, ActionsFinishingTogetherAreAllRemoved) {
    RecordingScene scene;
    for (uint32_t a = 1; a <= 4; ++a) scene.actions.Append({{a, 0, 0}, nullptr});
    scene.finishing = {2, 3};
    StepPhysics(scene);
    ASSERT_EQ(scene.actions.count, 2);
    EXPECT_EQ(scene.actions.entries[0].words[0], 1u);
    EXPECT_EQ(scene.actions.entries[1].words[0], 4u);
    std::vector<std::string> actions;
    // rfind with position 0 tests for a prefix. Cutting at " at" drops the time from the advance
    // lines; a release line has no such text, so find returns npos and the whole line is kept.
    for (const std::string& line : scene.log)
        if (line.rfind("advance", 0) == 0 || line.rfind("release", 0) == 0)
            actions.push_back(line.substr(0, line.find(" at")));
    const std::vector<std::string> expected = {"advance a1", "advance a2", "release a2",
                                               "advance a3", "release a3", "advance a4"};
    EXPECT_EQ(actions, expected);
    // An index outside the array releases nothing.
    scene.actions.RemoveAt(5, scene);
    scene.actions.RemoveAt(-1, scene);
    EXPECT_EQ(scene.actions.count, 2);
}

// The dynamics switch stops the bodies but not the resolution; a paused
// frame (time 0) stops the resolution but not the updates.
TEST(ScenePhysicsStepTest, DynamicsSwitchAndPausedFrames) {
    // The inputs of one run and what must have happened after five frames.
    struct Case {
        bool dynamics;
        double frameTime;
        bool boxFalls;
        bool characterResolved;
    };
    const Case cases[] = {{true, 1.0 / 30.0, true, true},
                          {false, 1.0 / 30.0, false, true},
                          {true, 0.0, false, false}};
    for (const Case& c : cases) {
        RecordingScene scene;
        scene.dynamicsOn = c.dynamics;
        scene.frameTime = c.frameTime;
        TriMesh floor;
        FloorMesh(floor, 0.0f, 10.0f);
        scene.physics.AddStatic(floor);
        TestInstance& crate = scene.physics.AddInstance();
        // Placed at x = 3, z = 2, away from the character at the origin, so the two results do not
        // affect each other.
        TestPart& box =
            scene.physics.AddBox(crate, {0.25f, 0.25f, 0.25f}, {3.0, 2.0, 0.0}, 1.0, 0.05f);
        // Only the crate joins models; the character is reached through CharacterCount and
        // CharacterAt.
        scene.models.Append(&crate);
        // A character sunk 0.05 into the floor.
        TestCharacter& ch = scene.physics.AddCharacter({{{0.0, 0.25, 0.0}, 0.3f, kProbing, 0}});
        for (int f = 0; f < 5; ++f) StepPhysics(scene);
        // The box starts at 2.0. Five frames of 1/30 make a sixth of a second, ample for a fall of
        // more than 0.01.
        EXPECT_EQ(box.placement.translation.y < 1.99f, c.boxFalls) << c.dynamics << c.frameTime;
        // A sphere of radius 0.3 rests on the floor at height 0.3. It starts at 0.25, so passing
        // 0.299 means it was pushed out.
        EXPECT_EQ(ch.Position(0).y > 0.299, c.characterResolved) << c.dynamics << c.frameTime;
        int triggers = 0;
        for (const std::string& line : scene.log) triggers += line == "triggers";
        // One trigger update per frame in all three cases, the paused one included.
        EXPECT_EQ(triggers, 5);
    }
}

// Without a dynamics world animated bodies go straight to their pose.
TEST(ScenePhysicsStepTest, WithoutDynamicsAnimatedBodiesTakeTheirPose) {
    // Calls ResolveCharacters directly rather than a whole scene step, with the dynamics world
    // destroyed after the box was made in it.
    CharacterScene scene;
    TestPart& box = scene.AddAnimatedBox({0.25f, 0.25f, 0.25f}, {0.0f, 1.0f, 0.0f});
    scene.AddCharacter({{{0.0, 0.3, 0.0}, 0.3f, kProbing, 0}});
    scene.poser.Set(box.body, {0.0f, 0.5f, 0.0f});  // into the character
    scene.world.dynamics.Destroy();
    scene.world.ResolveCharacters();
    // Exact, because 0.5 has no rounding in a float. The sphere reaches up to 0.6, so the pose
    // overlaps it and the body must still arrive there.
    EXPECT_EQ(box.body.partMatrix.translation.y, 0.5f);
    // With a half height of 0.25 the lower side moves from 0.75 to 0.25. A stale world box would
    // fail this.
    EXPECT_LT(box.part.shape.worldMin.y, 0.3f);  // its world box moved along
}

// Removes a pointer that occurs three times, at the front and between others; the rest close up in
// their old order. The integers are never read, only their addresses matter.
TEST(ScenePhysicsStepTest, RemoveAllKeepsTheOrder) {
    PointerList list;
    int v[5];
    for (int* p : {&v[0], &v[1], &v[0], &v[2], &v[0], &v[3]}) list.Append(p);
    list.RemoveAll(&v[0]);
    ASSERT_EQ(list.count, 3);
    EXPECT_EQ(list.items[0], &v[1]);
    EXPECT_EQ(list.items[1], &v[2]);
    EXPECT_EQ(list.items[2], &v[3]);
    // v[4] was never appended, so the list stays as it is.
    list.RemoveAll(&v[4]);
    EXPECT_EQ(list.count, 3);
    list.Free();
}
