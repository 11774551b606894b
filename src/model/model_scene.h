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
#include "runtime/base/command.h"
#include "runtime/base/counted_string.h"
#include "runtime/base/ease_value.h"

namespace character {
class Character;
struct AppearAction;
}  // namespace character
namespace effects {
class EffectEditorRegistry;
struct SceneLightState;
}  // namespace effects
namespace geometry {
class LightSampler;
class MotionWorld;
struct SceneLight;
}  // namespace geometry
namespace render {
struct Camera;
struct PartRenderData;
namespace dx9 {
class Device;
}  // namespace dx9
}  // namespace render
namespace runtime {
class ModelCatalog;
}  // namespace runtime
namespace script {
struct ProgramInstance;
struct ScriptContext;
struct ScriptModule;
}  // namespace script

namespace model {

class ModelEffect;
class ModelInstance;
struct DamageInfo;

// The groups of the scene's geometry tree the model shapes live in: the
// parts' collision shapes (or the alternate set for parts in the static
// list), the physics bodies' shapes, and the models' bounds.
constexpr int32_t kTreeParts = 0;
constexpr int32_t kTreeBodies = 1;
constexpr int32_t kTreeStaticParts = 2;
constexpr int32_t kTreeBounds = 3;

// A view the culling pass decides for: its bit (one per view), its camera
// (null: none, so sizes are not measured) and the camera position.
struct SceneView {
    uint32_t bit = 0;
    const render::Camera* camera = nullptr;
    Vector3d position = {0.0, 0.0, 0.0};
};

using ZoneList = baseArray<int32_t>;

// The views that may show a model or a part, and the zones it is seen
// through there.
struct ViewMask {
    uint32_t views = 0;
    ZoneList zones;
};

// Where a model's reference point was when its zone was last looked up.
struct CellTracking {
    float lastPoint[3] = {0, 0, 0};
    double lastTime = -1.0;  // never queried
};

// A model's link in the scene's removal list.
struct RemovalNode {
    ModelInstance* model = nullptr;
    RemovalNode* previous = nullptr;
    RemovalNode* next = nullptr;
};

// A doubly linked list of nodes that carry their own links.
template <typename Node>
struct NodeList {
    Node* first = nullptr;
    Node* last = nullptr;

    void Append(Node& node) {
        node.previous = last;
        node.next = nullptr;
        if (last != nullptr)
            last->next = &node;
        else
            first = &node;
        last = &node;
    }

    // Takes the node out; a node on no list is left alone.
    void Unlink(Node& node) {
        if (node.previous == nullptr && first != &node) return;
        if (node.previous != nullptr)
            node.previous->next = node.next;
        else
            first = node.next;
        if (node.next != nullptr)
            node.next->previous = node.previous;
        else
            last = node.previous;
        node.previous = node.next = nullptr;
    }
};

// Removed models wait here until the scene deletes them.
struct RemovalList : NodeList<RemovalNode> {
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
// An effect the action player starts and carries along: the scene effect
// a model's effect entry names, at a position, living for a duration.
struct ActionEffectEvent {
    String effect;
    Vector3d position = {0.0, 0.0, 0.0};
    float duration = 0.0f;
};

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
    // Appends an effect event to the player's list; false when the player
    // carries none (the event is dropped).
    virtual bool AppendEffectEvent(const ActionEffectEvent& /*event*/) { return false; }
    // Gives the player back to the scene (it frees it).
    virtual void Release() = 0;

    int32_t modeFlags[2] = {0, 0};
};

// A waypoint of the scene: a named point with a direction, a second name,
// the channel it belongs to and the zone that holds it.
struct SceneWaypoint {
    String name;
    String secondName;
    Vector3f position = {0.0f, 0.0f, 0.0f};
    Vector3f direction = {0.0f, 1.0f, 0.0f};
    int32_t channel = -1;
    int32_t zone = -1;
};

// A removed character's link in the scene's deferred-delete list; the
// character library frees it from there once it is releasable.
struct DeferredNode {
    character::Character* object = nullptr;
    DeferredNode* previous = nullptr;
    DeferredNode* next = nullptr;
};

using DeferredDeleteList = NodeList<DeferredNode>;

// The character the scene's time runs around (slow motion on a kill): while
// it names a character, that character's time weight is 1 minus the eased
// value.
struct TimeFocus {
    character::Character* character = nullptr;
    EaseValue ease;
};

// Global debug switches the character code reads.
constexpr uint32_t kDebugCullCharacters = 0x8;  // every character culled
constexpr uint32_t kDebugRecordQueries = 0x10;  // keep a copy of each character query

// A weapon's trace streak (its "trace" block): the effect whose image is
// drawn, "r" (half width), "d" (length) and "delay".
struct ShotTrace {
    ModelEffect* effect = nullptr;  // null: the weapon draws no trace
    float r = 0.0f;
    float d = 0.0f;
    float delay = 0.0f;
};

// A shot in flight as its trace streak is drawn: its weapon's trace, where
// it started and where it ends, when it was fired and the time now.
struct ShotInFlight {
    const ShotTrace* trace = nullptr;  // null: the weapon has no trace block
    Vector3f start = {0.0f, 0.0f, 0.0f};
    Vector3f end = {0.0f, 0.0f, 0.0f};
    double fireTime = 0.0;
    double time = 0.0;
};

class ModelScene {
public:
    // Deletes the blood commands still queued.
    virtual ~ModelScene();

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

    // A group of the geometry tree the model shapes live in (kTree...);
    // null: none.
    virtual GeometryTree::Group* GeometryGroup(int32_t /*group*/) { return nullptr; }
    // The scene's physics world (made with `ModelHost()`); null: none.
    virtual MotionWorld* Physics() { return nullptr; }
    virtual script::ScriptModule* ScriptModule() { return nullptr; }
    // The context the scene's characters make their script modules in;
    // null: they run none.
    virtual script::ScriptContext* ScriptContext() { return nullptr; }
    virtual runtime::ModelCatalog* Catalog() { return nullptr; }
    // A new action player bound to this scene; null when actions cannot play.
    virtual ActionInstance* CreateAction() { return nullptr; }
    // The first value of the zone activity at a point of a visibility cell;
    // below 0.5 the zone sleeps. Fully active without visibility sets.
    virtual float ZoneActivity(int32_t /*cell*/, const Vector3d& /*point*/) { return 1.0f; }
    // Takes a path-finder obstacle out of the scene's navigation.
    virtual void RemoveObstacle(int32_t /*id*/) {}
    // Makes the model's path-finder obstacle anew with that radius (only
    // scenes with navigation have them).
    virtual void RebuildObstacle(ModelInstance* /*model*/, float /*radius*/) {}
    // A restored model leaves the save system's list of models still to
    // restore and joins the scene's list of restored ones.
    virtual void MarkRestored(ModelInstance* /*model*/) {}
    // Places a material effect on a surface (hit kind 3: a breaking piece).
    virtual void SpawnSurfaceMark(int32_t /*effect*/, int32_t /*hitKind*/,
                                  const Vector3d& /*position*/, const Vector3d& /*direction*/,
                                  float /*scale*/) {}

    // The scene keeps the render data of the parts it draws; a part bound
    // anew hands its registration on.
    virtual void MovePartRegistration(render::PartRenderData* /*from*/,
                                      render::PartRenderData* /*to*/) {}
    // The device the models' run-time textures are made on; null: none.
    virtual render::dx9::Device* RenderDevice() { return nullptr; }

    // The visibility sets. Zones are indices, -1 for none; the list forms
    // test through the zones of a mask or a render part. Without sets
    // everything is visible from everywhere.
    virtual bool IsZoneVisible(const SceneView& /*view*/, int32_t /*zone*/) { return true; }
    virtual bool IsSphereVisibleFrom(const SceneView& /*view*/, int32_t /*zone*/,
                                     const Vector3d& /*centre*/, double /*radius*/) {
        return true;
    }
    virtual bool IsSphereVisible(const SceneView& /*view*/, const ZoneList& /*zones*/,
                                 const Vector3d& /*centre*/, double /*radius*/) {
        return true;
    }
    virtual bool ArePointsVisibleFrom(const SceneView& /*view*/, int32_t /*zone*/,
                                      const Vector3d* /*points*/, int32_t /*count*/) {
        return true;
    }
    virtual bool ArePointsVisible(const SceneView& /*view*/, const ZoneList& /*zones*/,
                                  const Vector3d* /*points*/, int32_t /*count*/) {
        return true;
    }
    // Keeps zone the zone of point, looking again only once the point moved
    // more than the square root of maxDistanceSquared or maxAge seconds
    // passed since the last look; true when the zone changed.
    virtual bool TrackEyeZone(const Vector3d& /*point*/, int32_t& /*zone*/, CellTracking& /*cell*/,
                              double /*maxAge*/, double /*maxDistanceSquared*/) {
        return false;
    }
    // The zone that holds the point, -1 when none.
    virtual int32_t FindZone(const Vector3d& /*point*/) { return -1; }

    // The waypoints; null for an index out of range.
    virtual int32_t WaypointCount() { return 0; }
    virtual const SceneWaypoint* Waypoint(int32_t /*index*/) { return nullptr; }
    // Appends a waypoint; its index, -1 when it cannot be added.
    virtual int32_t AddWaypoint(const SceneWaypoint& /*waypoint*/) { return -1; }
    // A waypoint index held elsewhere, kept valid when the waypoints move.
    virtual void RegisterWaypointIndex(int32_t* /*index*/) {}
    // The channel names: the index of a name (-1 when missing), and the
    // index of a name appended.
    virtual int32_t FindChannel(TextRef /*name*/) { return -1; }
    virtual int32_t AddChannel(TextRef /*name*/) { return -1; }
    // The scene's folder under "script\scenes"; empty without one.
    virtual TextRef DataFolder() { return TextRef(); }
    // The effect editors of the scene's own effect table; null: none.
    virtual effects::EffectEditorRegistry* EffectEditors() { return nullptr; }
    // The scene's light state (its lights, effects and motion trails) in the
    // scene's own world frame; null: the scene keeps none, and what would
    // live there (a blade's trail) is not made.
    virtual effects::SceneLightState* LightState() { return nullptr; }
    // The name of the scene area that holds the point; empty outside every
    // area.
    virtual TextRef AreaAt(const Vector3d& /*point*/) { return TextRef(); }

    // The characters in play, in the order the frame drives them, and the
    // count that gives each added character its running id.
    baseArray<character::Character*> characters;
    int32_t characterCounter = 0;
    // Appear actions waiting to start, in the order they were made; the
    // character library starts and drops them once per frame.
    baseArray<character::AppearAction*> appearActions;
    // The physics copies that took over killed characters' bodies, in the
    // order they were made (each is in the model array too); a copy leaves
    // it when it leaves the scene.
    ModelArray copies;
    // Removed characters wait here until nothing holds them.
    DeferredDeleteList deferredDeletes;
    // Null: no character has the time focus.
    const TimeFocus* timeFocus = nullptr;
    uint32_t debugSwitches = 0;

    // Blocks until the path finder holds no command any more: the ones it
    // took are finished and the cancelled ones given back.
    virtual void DrainPathFinder() {}

    // The lights' side of the visibility sets. Binding gives each light its
    // zone record (without sets every light is in every zone, so the
    // default sets every bit); the sphere test looks from the light's zones.
    virtual void BindLights(SceneLight* lights, int32_t count);
    virtual bool IsLightSphereVisible(const SceneView& /*view*/, const SceneLight& /*light*/,
                                      const Vector3d& /*centre*/, double /*radius*/) {
        return true;
    }
    // The existing views take the main sets' zones; a new view copy takes
    // the next free mask bit (null: no sets).
    virtual void SyncViews() {}
    virtual void* CreateView(uint32_t& /*bit*/) { return nullptr; }

    // Points a light sampler at the scene's geometry and light zones (the
    // default leaves it without: every probe sees the open sky of no zone).
    virtual void PrepareLightSampler(LightSampler& /*sampler*/) {}
    // The per-instance light blocks of the scene data, one per entry of the
    // model array in order (null: none).
    virtual int32_t InstanceLightBlockCount() { return 0; }
    virtual const void* InstanceLightBlock(int32_t /*index*/) { return nullptr; }

    // The game around the scene: its clock in seconds, the player's eye
    // while play steers the player (false otherwise: the view's position
    // counts), whether an object is the player's character, the game's
    // global script module, the effects sound at the listener, and the
    // camera the scene was last viewed through (null: none yet).
    virtual double SceneTime() { return 0.0; }
    virtual bool PlayerEye(Vector3d& /*eye*/) { return false; }
    virtual bool IsPlayerObject(const void* /*object*/) { return false; }
    virtual script::ScriptModule* GlobalModule() { return nullptr; }
    virtual void PlayEffectSound(TextRef /*name*/, uint32_t /*flags*/) {}
    virtual const render::Camera* SceneCamera() { return nullptr; }
    // The scene's camera transform (axes and translation; it looks down its
    // negated third axis): by default the pose of the camera the scene was
    // last viewed through; false when there is none.
    virtual bool CameraTransform(Transform3d& out);
    // The first of the scene's two effect lights, which a shot's muzzle
    // flash binds and switches on; null when the scene keeps none.
    virtual SceneLight* MuzzleLight() { return nullptr; }

    // The game flow's event of that name, started and waiting to run; null
    // when the flow has none.
    virtual script::ProgramInstance* StartFlowEvent(TextRef /*name*/) { return nullptr; }
    // The game rules' shots in flight, in their order (none without rules).
    virtual int32_t ShotCount() { return 0; }
    virtual const ShotInFlight* ShotAt(int32_t /*index*/) { return nullptr; }

    // Blood splats waiting to be cut into the meshes they hit, a few per
    // scene step (effects' BloodSprayQueue).
    runtime::CommandQueue bloodQueue;

    // The timed list: the model is ended once duration seconds have passed.
    virtual void AddTimedInstance(ModelInstance* /*model*/, float /*duration*/) {}
    // A script module nothing lists any more, released once its programs
    // let go of it.
    virtual void ReleaseModule(script::ScriptModule* /*module*/) {}
    // Whether a model has a scene trigger record.
    virtual bool HasSceneTrigger(const ModelInstance* /*model*/) { return false; }
    // A player-steered character was damaged.
    virtual void OnPlayerDamaged(character::Character* /*character*/,
                                 const DamageInfo& /*damage*/) {}

    // The renderer's detail factors: the type records' detail distances and
    // sizes are scaled by them.
    float detailDistanceFactor = 1.0f;
    float detailSizeFactor = 1.0f;
};

}  // namespace model
