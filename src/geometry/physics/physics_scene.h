// What the scene physics step (StepPhysics) asks of a scene: its tree, its
// motion world, its lists, the frame time and the dynamics switch, and the
// per-frame calls of the models, characters, game rules, effects and
// actions that the step runs in its fixed order. The scene graph implements
// it; tests use a recording fake.
#pragma once

#include <cstdint>

#include "geometry/geometry_namespace.h"

namespace geometry {

class GeometryTree;
class MotionWorld;
class MotionCharacter;
class PhysicsScene;

// A list of pointers that tolerates removals while it is walked: with the
// iteration depth raised, a removal only nulls its entry.
struct PointerList {
    int32_t count = 0;
    void** items = nullptr;
    int32_t capacity = 0;
    int32_t iterationDepth = 0;

    // Removes every entry equal to the value, keeping the order of the rest.
    void RemoveAll(const void* value);
    // False when the list cannot grow.
    bool Append(void* value);
    void Free();
};

// A running action: three words of its own and the action instance.
struct ActionLink {
    uint32_t words[3] = {0, 0, 0};
    void* instance = nullptr;
};

struct ActionLinkArray {
    int32_t count = 0;
    ActionLink* entries = nullptr;

    // False when the array cannot grow.
    bool Append(const ActionLink& link);
    // Releases the entry at the index (through the scene), moves the later
    // ones down and shrinks the block to the new count. An index outside
    // does nothing.
    void RemoveAt(int32_t index, PhysicsScene& scene);
    void Free();
};

// The step's profiler scopes, in the order the step opens them.
enum class StepScope : int32_t {
    kModel,
    kCharacter,
    kDynamics1,
    kDynamics2,
    kAnimation,
    kLogic,
    kTriggers,
    kBlood,
};
// "model", "character", ... as the debug pages show them.
const char* StepScopeName(StepScope scope);

class PhysicsScene {
public:
    virtual ~PhysicsScene() = default;

    virtual GeometryTree& Tree() = 0;
    virtual MotionWorld& World() = 0;
    virtual double FrameTime() = 0;
    // The system settings' dynamics switch.
    virtual bool DynamicsOn() = 0;
    // Model instances (opaque); removals while the depth is raised null
    // their entries.
    virtual PointerList& Models() = 0;
    virtual int32_t CharacterCount() = 0;
    virtual MotionCharacter* CharacterAt(int32_t index) = 0;
    virtual ActionLinkArray& Actions() = 0;
    virtual double GameTime() = 0;

    // Model upkeep, in the order the step calls it.
    virtual void ApplyPendingFlags(void* model) = 0;
    virtual void PurgeDetached(void* model) = 0;
    // The handler's per-frame hook (a plain model's removes it when empty).
    virtual void ModelFrameHook(void* model) = 0;
    // Flag bit 31.
    virtual bool IsRemoved(void* model) = 0;
    virtual bool HasDrivingCharacter(void* model) = 0;
    virtual void UpdateActivity(void* model) = 0;
    virtual void RefreshBodyTransforms(void* model) = 0;

    // Characters.
    virtual void UpdateVisibility(MotionCharacter& character) = 0;
    virtual void UpdateCharacter(MotionCharacter& character) = 0;
    virtual void EvaluatePose(MotionCharacter& character) = 0;
    virtual void ClearFrameVector(MotionCharacter& character) = 0;

    // Game rules and effects.
    virtual void UpdateBossDisplay() = 0;
    virtual bool HasWarpFlash() = 0;
    virtual void UpdateWarpFlash(double dt) = 0;
    virtual bool HasSceneEffect() = 0;
    virtual void UpdateSceneEffect(double dt) = 0;
    virtual void UpdateTriggers(double dt) = 0;
    virtual void ProcessBloodSpray() = 0;
    virtual void UpdateLightEffects(double dt) = 0;
    virtual void UpdateWater(double dt) = 0;

    // Actions.
    virtual void AdvanceAction(ActionLink& link, double gameTime) = 0;
    virtual bool FinishIfDone(ActionLink& link) = 0;
    virtual void ReleaseAction(ActionLink& link) = 0;

    // The profiler scopes; by default the update counters time them.
    virtual void BeginScope(StepScope scope);
    virtual void EndScope(StepScope scope);
};

}  // namespace geometry
