// StepPhysics in its twelve stages, and the scene lists it walks.
#include "geometry/physics/scene_physics_step.h"

#include <cstring>

#include "geometry/geometry_tree.h"
#include "geometry/physics/character_contacts.h"
#include "geometry/physics/motion_character.h"
#include "geometry/physics/motion_world.h"
#include "geometry/physics/motion_world_host.h"
#include "runtime/base/mspace.h"
#include "shell/reports/frame_stats.h"

namespace geometry {

namespace {

// The update counters that time each scope.
constexpr int32_t kScopeCounters[] = {3, 2, 4, 5, 1, 16, 18, 13};
// Indexed by the StepScope value, like kScopeCounters above, so both tables must follow the enum's
// order: kTriggers is 6, which gives counter 18 and "triggers". Neither lookup checks its range.
constexpr const char* kScopeNames[] = {"model",     "character", "dynamics1", "dynamics2",
                                       "animation", "logic",     "triggers",  "blood"};

// Opens a scope for the rest of the block.
class Scope {
public:
    Scope(PhysicsScene& scene, StepScope which) : scene_(scene), which_(which) {
        scene_.BeginScope(which_);
    }
    // Closes the scope on every way out of the block, so each BeginScope is paired with its
    // EndScope.
    ~Scope() { scene_.EndScope(which_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    PhysicsScene& scene_;
    StepScope which_;
};

}  // namespace

const char* StepScopeName(StepScope scope) {
    return kScopeNames[int32_t(scope)];
}

void PhysicsScene::BeginScope(StepScope scope) {
    shell::g_updateCounters[kScopeCounters[int32_t(scope)]].Begin();
}

void PhysicsScene::EndScope(StepScope scope) {
    shell::g_updateCounters[kScopeCounters[int32_t(scope)]].End();
}

// Compacts in place: {a, null, b, null} without null becomes {a, b} with count 2, and the capacity
// stays. It moves entries whatever iterationDepth says, so a walk by index must be over before it
// runs.
void PointerList::RemoveAll(const void* value) {
    int32_t kept = 0;
    for (int32_t i = 0; i < count; ++i)
        if (items[i] != value) items[kept++] = items[i];
    count = kept;
}

bool PointerList::Append(void* value) {
    if (count == capacity) {
        // Keeps the doubling inside int32_t: capacity goes 16, 32 and so on, 2^28 may still double
        // to 2^29, and a full list of 2^29 is refused.
        if (capacity > (1 << 28)) return false;
        const int32_t grown = capacity == 0 ? 16 : 2 * capacity;
        void* block = MemResize(items, sizeof(void*) * size_t(grown));
        if (block == nullptr) return false;
        // Stored only after the resize succeeded, so a failed Append leaves the list as it was.
        items = static_cast<void**>(block);
        capacity = grown;
    }
    items[count++] = value;
    return true;
}

// Frees the array of pointers only, not what they point to.
void PointerList::Free() {
    MemFree(items);
    items = nullptr;
    count = capacity = 0;
}

bool ActionLinkArray::Append(const ActionLink& link) {
    if (count >= (1 << 28)) return false;
    // There is no spare capacity: every Append resizes to exactly count + 1, so the block may move
    // and pointers to entries do not outlive the call.
    void* block = MemResize(entries, sizeof(ActionLink) * size_t(count + 1));
    if (block == nullptr) return false;
    entries = static_cast<ActionLink*>(block);
    entries[count++] = link;
    return true;
}

void ActionLinkArray::RemoveAt(int32_t index, PhysicsScene& scene) {
    if (index < 0 || index >= count) return;
    // The release comes first because the move below overwrites this entry.
    scene.ReleaseAction(entries[index]);
    // Moves the entries after the index: removing index 1 of 4 moves 4 - 1 - 1 = 2, removing the
    // last moves none.
    std::memmove(static_cast<void*>(entries + index), entries + index + 1,
                 sizeof(ActionLink) * size_t(count - index - 1));
    --count;
    // An empty array owns no block, so no resize to zero bytes is requested and the next Append
    // starts from null.
    if (count == 0) {
        MemFree(entries);
        entries = nullptr;
        return;
    }
    // Shrinking cannot fail to keep the entries; a refused resize keeps the
    // larger block.
    if (void* block = MemResize(entries, sizeof(ActionLink) * size_t(count)))
        entries = static_cast<ActionLink*>(block);
}

// Drops the block without calling ReleaseAction on the entries; only RemoveAt does that.
void ActionLinkArray::Free() {
    MemFree(entries);
    entries = nullptr;
    count = 0;
}

void StepPhysics(PhysicsScene& scene) {
    const double dt = scene.FrameTime();
    GeometryTree& tree = scene.Tree();
    MotionWorld& world = scene.World();

    // 1. The tree's solid, body and envelope groups.
    GeometryTree::Refresh(tree.groups[0]);
    // Index 2 is passed over: only groups 0, 1 and 3 are refreshed here.
    GeometryTree::Refresh(tree.groups[1]);
    GeometryTree::Refresh(tree.groups[3]);

    // 2. Models; those removed meanwhile leave null entries, dropped after
    // the walk.
    {
        Scope scope(scene, StepScope::kModel);
        PointerList& models = scene.Models();
        ++models.iterationDepth;
        // Count and items are read afresh on each turn, so a model appended by one of the calls is
        // visited in this same walk.
        for (int32_t i = 0; i < models.count; ++i) {
            void* model = models.items[i];
            if (model == nullptr) continue;
            scene.ApplyPendingFlags(model);
            scene.PurgeDetached(model);
            scene.ModelFrameHook(model);
            // The calls above may have removed the model, which nulls its slot; the pointer must
            // not be used after that.
            if (models.items[i] != model) continue;
            if (!scene.IsRemoved(model) && !scene.HasDrivingCharacter(model))
                scene.UpdateActivity(model);
        }
        // The depth is lowered before the nulls are dropped, since shifting entries is only right
        // once this walk has ended.
        --models.iterationDepth;
        models.RemoveAll(nullptr);
    }

    // 3. Characters.
    {
        Scope scope(scene, StepScope::kCharacter);
        // Two passes, so every character's visibility is updated before the first UpdateCharacter
        // runs.
        for (int32_t i = 0; i < scene.CharacterCount(); ++i)
            if (MotionCharacter* ch = scene.CharacterAt(i)) scene.UpdateVisibility(*ch);
        for (int32_t i = 0; i < scene.CharacterCount(); ++i)
            if (MotionCharacter* ch = scene.CharacterAt(i)) scene.UpdateCharacter(*ch);
    }

    // 4. The bodies.
    {
        Scope scope(scene, StepScope::kDynamics1);
        // Only this stage depends on the dynamics switch. A zero dt is still passed on, while the
        // next stage is skipped for it.
        if (scene.DynamicsOn()) world.Update(dt);
    }

    // 5. The characters' movement.
    {
        Scope scope(scene, StepScope::kDynamics2);
        if (dt != 0.0) world.ResolveCharacters();
    }

    // 6. Poses and body transforms.
    {
        Scope scope(scene, StepScope::kAnimation);
        for (int32_t i = 0; i < scene.CharacterCount(); ++i) {
            MotionCharacter* ch = scene.CharacterAt(i);
            if (ch == nullptr) continue;
            void* model = ch->Model();
            MotionWorldHost* host = world.host;
            const int32_t g = ch->GroundSphere();
            // The ground is probed only while the character's ground material is negative, and
            // only when its ground sphere is a valid body index of its model. The body must also
            // have a contact, checked below.
            if (host != nullptr && model != nullptr && g >= 0 && g < host->BodyCount(model) &&
                ch->GroundMaterial() < 0) {
                ModelBody* ground = host->Body(model, g);
                if (ground != nullptr && ground->contactHead != nullptr)
                    world.ProbeGroundMaterial(*ch, *ground);
            }
            // Order matters: the probe comes before the pose, the body transforms are refreshed
            // after it, and the frame vector is cleared last.
            scene.EvaluatePose(*ch);
            if (model != nullptr) scene.RefreshBodyTransforms(model);
            scene.ClearFrameVector(*ch);
        }
        // Covers the models without a character too. The depth is not raised here, so the walk
        // counts on RefreshBodyTransforms leaving the list alone.
        PointerList& models = scene.Models();
        for (int32_t i = 0; i < models.count; ++i)
            if (models.items[i] != nullptr) scene.RefreshBodyTransforms(models.items[i]);
    }

    // 7. Game rules.
    {
        Scope scope(scene, StepScope::kLogic);
        scene.UpdateBossDisplay();
    }

    // 8. Scene-wide effects.
    if (scene.HasWarpFlash()) scene.UpdateWarpFlash(dt);
    if (scene.HasSceneEffect()) scene.UpdateSceneEffect(dt);

    // 9. Actions; a finished one is removed and its index looked at again.
    ActionLinkArray& actions = scene.Actions();
    // Read once, so all actions of this step advance to the same time.
    const double now = scene.GameTime();
    for (int32_t i = 0; i < actions.count;) {
        scene.AdvanceAction(actions.entries[i], now);
        if (scene.FinishIfDone(actions.entries[i])) {
            // The next action slides into slot i, so i stays: with 3 actions and i = 1 finished,
            // the old entry 2 is now at 1 and count is 2. Advancing i here would skip it.
            actions.RemoveAt(i, scene);
        } else {
            ++i;
        }
    }

    // 10. Triggers.
    {
        Scope scope(scene, StepScope::kTriggers);
        // Runs after the actions, so triggers see what those changed in this step.
        scene.UpdateTriggers(dt);
    }

    // 11. Blood.
    {
        Scope scope(scene, StepScope::kBlood);
        scene.ProcessBloodSpray();
    }

    // 12. Lights and water.
    scene.UpdateLightEffects(dt);
    scene.UpdateWater(dt);
}

}  // namespace geometry
