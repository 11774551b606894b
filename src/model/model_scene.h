// The scene as the model, effect and character code reach it: the model
// array with its iteration flag, the removal list, the placed-model list,
// the geometry tree, the scene's script module, the model catalog and the
// action players. The scene library implements it; until it exists this
// base is the stand-in, answering "nothing there" for every service.
#pragma once

#include <cstdint>

#include "geometry/geometry_tree.h"
#include "geometry/transform3d.h"
#include "model/model_namespace.h"
#include "runtime/base/base_array.h"

namespace geometry {
class MotionWorld;
}  // namespace geometry
namespace runtime {
class ModelCatalog;
}  // namespace runtime
namespace script {
struct ScriptModule;
}  // namespace script

namespace model {

class ModelInstance;

// A model's link in the scene's removal list.
struct RemovalNode {
    ModelInstance* model = nullptr;
    RemovalNode* previous = nullptr;
    RemovalNode* next = nullptr;
};

// Removed models wait here until the scene deletes them.
struct RemovalList {
    RemovalNode* first = nullptr;
    RemovalNode* last = nullptr;

    void Append(RemovalNode& node);
    // Takes the node out; a node on no list is left alone.
    void Unlink(RemovalNode& node);
    bool Contains(const ModelInstance* model) const;
};

// The scene's models. Grows in steps of 32; while the scene walks it the
// iteration flag is set and a removed model leaves a null entry, so the
// walk's indices stay valid.
struct ModelArray {
    static constexpr int32_t kGrowStep = 32;

    int32_t count = 0;
    int32_t capacity = 0;
    ModelInstance** items = nullptr;
    bool iterating = false;

    ModelArray() = default;
    ~ModelArray();
    ModelArray(const ModelArray&) = delete;
    ModelArray& operator=(const ModelArray&) = delete;

    // False when the storage could not grow.
    bool Add(ModelInstance* model);
    // Closes the gap, or nulls the entry while iterating; false when absent.
    bool Remove(const ModelInstance* model);
    int32_t IndexOf(const ModelInstance* model) const;
    // Drops the null entries iteration left behind.
    void Compact();
};

// An action player (scene side). Mode flags: the first is what a restored
// action asks for, the second the player's own.
class ActionInstance {
public:
    virtual ~ActionInstance() = default;
    virtual void Clear() = 0;
    virtual bool StartOnModel(ModelInstance* model) = 0;
    virtual void Advance(double dt) = 0;
    virtual void Apply() = 0;
    virtual bool HasEnded() const = 0;
    // Whether the action poses a joint (its per-joint mask); a model that
    // copies its joints from this one copies only those while it runs.
    virtual bool DrivesJoint(int32_t /*joint*/) const { return false; }
    // Gives the player back to the scene (it frees it).
    virtual void Release() = 0;

    int32_t modeFlags[2] = {0, 0};
};

class ModelScene {
public:
    virtual ~ModelScene() = default;

    ModelArray models;
    RemovalList removed;
    // Models placed from the scene data, which attachment slots with flag 8
    // bind to.
    baseArray<ModelInstance*> placed;

    // The clock the models read: this frame's step, the physics step, the
    // physics world's time scale and the two time scales a model's time
    // weight blends between (0 and 1).
    float frameStep = 0.0f;
    double sceneStep = 0.0;
    double physicsTimeScale = 1.0;
    double timeScales[2] = {1.0, 1.0};

    // The group of the geometry tree the model shapes live in; null: none.
    virtual GeometryTree::Group* GeometryGroup() { return nullptr; }
    // The scene's physics world (made with `ModelHost()`); null: none.
    virtual MotionWorld* Physics() { return nullptr; }
    virtual script::ScriptModule* ScriptModule() { return nullptr; }
    virtual runtime::ModelCatalog* Catalog() { return nullptr; }
    // A new action player bound to this scene; null when actions cannot play.
    virtual ActionInstance* CreateAction() { return nullptr; }
    // The first value of the zone activity at a point of a visibility cell;
    // below 0.5 the zone sleeps. Fully active without visibility sets.
    virtual float ZoneActivity(int32_t /*cell*/, const Vector3d& /*point*/) { return 1.0f; }
};

}  // namespace model
