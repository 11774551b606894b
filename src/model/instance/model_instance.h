// A model placed in a scene: one model element bound to a skeleton
// evaluator, a behaviour hook (ModelHandler), the scene and the per-instance
// arrays the render parts, physics bodies, links and attachment slots fill.
//
// Lifecycle: constructed (not placed) -> InitFromResource -> placed by the
// first SetTransform (usable) -> Remove (on the scene's removal list) ->
// Delete once nothing holds it. Main thread only; counts are plain integers.
#pragma once

#include <cstdint>

#include "geometry/geometry_tree.h"
#include "geometry/physics/model_body.h"
#include "geometry/transform3d.h"
#include "model/instance/model_flags.h"
#include "model/link/object_link.h"
#include "model/model_namespace.h"
#include "model/model_scene.h"
#include "render/model_part.h"
#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "runtime/content/model_catalog.h"
#include "runtime/content/model_data.h"
#include "runtime/content/model_mesh.h"

namespace geometry {
struct PhysicsJointSet;
struct BreakableMeshState;
}  // namespace geometry
namespace script {
struct ProgramInstance;
}  // namespace script

namespace model {

// A transform stored in a block as twelve floats: three axis rows, then the
// translation (joint rests, slot and shape transforms).
Transform3d TransformFromRows(const float (&rows)[12]);

// Type codes of script values holding a model and a character.
constexpr int32_t kScriptModelType = 0x110000;
constexpr int32_t kScriptCharacterType = 0xf0000;

class ModelHandler;
class SkeletonEvaluator;

// Records other parts of the model system fill; declared here so the
// instance can hold them.
struct ObstacleRecord;
struct ImpulseRecord;
struct FragmentDynamics;
class ModelEffect;
struct ModelEffectEntry;

// ModelPart state flag: the part is hidden.
constexpr uint32_t kPartHidden = 1;

struct ModelPart {
    const PartRecord* definition = nullptr;
    uint32_t flags = 0;
    TextRef name;
    ViewMask* viewMask = nullptr;
    uint32_t stateFlags = 0;                       // bit 0: hidden
    render::PartRenderData* renderData = nullptr;  // null when the mesh draws nothing
    // Where renderData lives: read with the part in the culling pass.
    render::PartRenderData renderStorage;
    const ModelMesh* mesh = nullptr;
    const ModelMesh* lowMesh = nullptr;  // null when none
    baseArray<GeometryShape*> states;
};

struct LinkedModel {
    int32_t firstJoint = 0;
    int32_t count = 0;
    ModelInstance* model = nullptr;  // counted
    uint32_t flags = 0;
};

struct MaterialState {
    const MeshEffectRecord* effect = nullptr;
    double time = 0.0;
    uint8_t active = 0;
};

using TextureOverride = render::TextureBinding;

// A clock advanced by scaled steps: {time, step, raw step, scale, control}.
// Control bit 0 stops it.
// What AddSlotRenderPart draws: the slot, flags (kSlotPartNoLink), a
// transform (three axis rows and the translation) and a joint (-1 none).
constexpr uint32_t kSlotPartNoLink = 0x400;
struct SlotRenderRecord {
    int32_t slot = 0;
    uint32_t flags = 0;
    float transform[12] = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    int32_t joint = -1;
};

struct LinearMotion {
    static constexpr uint32_t kStopped = 1;

    double time = 0.0;
    double step = 0.0;
    double sceneStep = 0.0;  // the raw step
    double scale = 0.0;
    uint32_t control = 0;

    // Stopped: step and raw step become 0, the time stays. Else step =
    // scale x raw step and the time grows by it.
    void Step();
};

class ModelInstance {
public:
    ModelInstance();
    ~ModelInstance();
    ModelInstance(const ModelInstance&) = delete;
    ModelInstance& operator=(const ModelInstance&) = delete;

    // A new instance of a catalog element in the scene, initialised and
    // appended to the scene's model array; null for index -1 or a missing
    // element.
    static ModelInstance* Create(ModelScene* scene, int32_t catalogIndex);
    void InitFromResource(LoadedElement* element);
    bool IsUsable() const;
    // Takes the model out of play; the second call does nothing.
    void Remove();
    void DetachFromScene();
    // The scene's teardown: frees everything but the record itself.
    void Delete();
    void RemoveIfEmpty();
    void ApplyPendingFlags();
    // Deferred: only marks the model for the end-of-frame pass. Otherwise a
    // model without a health trigger is removed, one with a trigger runs its
    // "kill" entry.
    void Kill(bool deferred = false);
    // Below value the impact level becomes a random level between it and
    // value; then it is raised to min(value, floor) when that is larger.
    void RaiseImpact(float value, float floor);

    // Counted uses. A model deleted while still held is only removed; its
    // last release deletes and frees it (see Destroy).
    void AddReference() { ++references; }
    void ReleaseReference();
    void AddScriptReference() { ++scriptReferences; }
    void ReleaseScriptReference();
    // Delete, then free; when something still holds the model the deletion
    // is logged and waits for the last release.
    static void Destroy(ModelInstance* model);

    // Attachment slots. Each filled slot holds one reference.
    void SetAttachment(int32_t slot, ModelInstance* model);
    ModelInstance* CreateFromSlot(int32_t slot, uint32_t extraFlags);
    ModelInstance* ReplaceSlotModel(int32_t slot, int32_t catalogIndex);
    ModelInstance* DetachSlot(int32_t slot);
    void SizeAttachmentSlots();
    void BindSceneAttachments();
    // A model of a sub-block of one of this model's shared sub-elements,
    // made on a private element it owns.
    ModelInstance* CreateAttachment(int32_t subElement, int32_t subBlock);
    // Called on a new model: takes the source's part of that name, with
    // its bodies.
    void SplitModel(ModelInstance* source, TextRef partName);

    // Script entries of the type record's script module: the named program
    // started, or null without a script or such a program.
    ProgramInstance* FindScriptEntry(TextRef name) const;
    // Sets the program's "m" (this model) and "ch" (the handler's
    // character) when it has them and resumes it; 1 when it ran, 0 for no
    // program.
    int32_t BindScriptSelf(ProgramInstance* program);
    int32_t CallScript(TextRef name);
    // The same with a program of the scene's script module.
    int32_t CallSceneScript(TextRef name);

    // The model's action player, cleared when it has one, else made by the
    // scene; the flags are its two mode flags. Null when the scene plays no
    // actions.
    ActionInstance* PlayAction(int32_t firstFlag, int32_t secondFlag);

    // Placement. The transform places the model origin when relative.
    bool SetTransform(const Transform3d& t, bool relative);
    void GetReferencePoint(Vector3d& out) const;
    // The height of the model's base: through what it follows, the lowest
    // body sphere while physics holds it, else the root less joint 0's rest
    // height.
    float GetBaseHeight() const;
    const Transform3d* RootTransform() const;

    // Time (model_step.cpp). The scene's per-physics-step decision whether
    // to step the model, and stepping it.
    void UpdateActivity();
    // Blends the scene's two time scales by the decaying time weight (kept
    // at least minWeight), advances the model clock; answers its step.
    double UpdateTimeScale(float minWeight);
    void Step(double dt);
    // Starts a clip on the evaluator; false when no clip player took it.
    bool PlayClip(int32_t clip);
    // Fragment dynamics (fragment_dynamics.cpp). The model breaks up: a
    // FragmentDynamics evaluator playing the clip replaces the evaluator,
    // with one fragment per attach point of every part's mesh. False (the
    // model unchanged) when memory runs out.
    bool StartFragmentDynamics(int32_t clip);
    // The clip advances; every active fragment flies under gravity, is
    // pushed out of the scene's geometry it reaches, and stops when it hits
    // it steeply or else slides along it.
    void StepFragments(double dt);
    // What the physics bodies' clocks run at relative to the physics world.
    double BodyTimeFactor() const;
    // The radius of the only attach point of a one-part model; 1 otherwise.
    float SinglePartOpacity() const;

    const SkeletonData* Skeleton() const;
    ModelData* Block() const { return block; }
    // The current transform of a joint (joint 0 of a model without joints:
    // the root); null for anything else.
    const Transform3d* JointTransform(int32_t joint) const;

    // Links (link/model_links.cpp). A new link source on a joint, counted
    // once for this model; null for a joint the model does not have.
    ModelBase::LinkSource* NewLinkSource(int32_t joint);
    // A new source on every call; null when the name gives no joint.
    ModelBase::LinkSource* LinkSourceByName(TextRef name);
    // Every source's parent frame becomes inverse(local) followed by its
    // joint's current transform; the slot models are marked moved.
    void UpdateLinkSources();
    // The joint follows the link from now on (replacing what it followed).
    // Applied at once when asked or while the model is unplaced; joint 0
    // then places the model.
    bool InsertLink(int32_t joint, ObjectLink* link, bool applyNow);
    bool InsertLinkAt(TextRef jointName, ObjectLink* link, bool applyNow);
    void RemoveInsertedLinks(int32_t joint);
    // The sources on the joint are broken and dropped by this model.
    void RemoveLinkSources(int32_t joint);
    void BreakLinkSource(TextRef jointName);
    void BreakLinkTarget(TextRef jointName);
    // Drops inserted links whose link broke and sources only this model
    // holds; once per physics step.
    void PurgeDetached();
    // Poses the joints from the inserted links and linked models, then
    // steps the evaluator; nothing while physics drives the model.
    void FollowLinks();
    // Any bit of the mask on this model or on what it follows.
    bool TestFlags(uint32_t mask) const;
    bool IsSelfOrLinked(const ModelInstance* model) const;

    // Physics bodies (body/model_bodies.cpp). One record per body of the
    // skeleton block: the first ones take its sphere records, the others
    // its body definitions with a shape for the geometry tree.
    void BindBodyRecords();
    // A rigid body in the scene's motion world for every body with a valid
    // shape; false when none was made.
    bool CreateRigidBodies();
    // CreateRigidBodies (the model then has bodies and no fixed root), then
    // ResetBodiesToPose.
    void StartPhysicsBodies();
    // Part matrices from the pose; while physics is active and the model is
    // placed, the rigid bodies and their joints are made anew at the pose.
    bool ResetBodiesToPose();
    // The body nearest the root carries the model's root.
    void ChooseMainBody();
    void UpdatePartMatrices();
    void RefreshPartMatrices();
    void ToScaledTransform(ModelBody& body, const Transform3d& joint);
    void ComputePartMatrix(ModelBody& body);
    // Physics off (false) hands the joints back to the animation; refused
    // without bodies and while links or linked models drive the model.
    void SetPhysicsActive(bool active);
    // The rigid bodies' poses become the joints' (after a physics step).
    void SyncFromPhysics();
    // Switches physics on and pushes every body by its share of the mass,
    // spinning those within two body joints of the one hit.
    void ApplyImpulse(const ImpulseRecord& impulse);
    void RemoveBodies();

    // Render parts, effects and texture switches (render/render_parts.cpp,
    // render/model_effects.cpp, render/texture_switches.cpp).
    //
    // The collision shape of a part-state definition, appended to the part
    // states and its part's list, and put in the scene's tree when placed.
    GeometryShape* AddPartState(int32_t definition);
    // Flags 0x80: the render part of that key when there is one, made to
    // play out and finish; 0x40: its wrapped flag cleared.
    render::ModelPart* AddRenderPart(int32_t key, uint32_t addFlags);
    // The model of an attachment slot drawn as a render part of this one;
    // null for an empty slot or a slot model without render parts.
    render::ModelPart* AddSlotRenderPart(const SlotRenderRecord& held);
    void UpdateRenderParts(double dt);
    void ClearRenderParts();
    bool PlayMeshEffect(TextRef material, TextRef effect);
    // Null for a record the block does not have.
    MaterialState* StartMeshEffect(int32_t record);
    void ShowMaterial(TextRef material, bool show);
    void SetMaterialColour(TextRef material, const float (&colour)[3]);
    void InsertEffect(ModelEffect* effect, ObjectLink* link);
    void UpdateEffects(double dt);
    void SetVisible(bool show);
    void ShowElementAt(int32_t part, bool show);
    void ShowElement(TextRef name, bool show);
    // -1 when the type record has no group of that name, else 0.
    int32_t SetModelGroup(TextRef name);
    bool SetTextureChoice(int32_t textureSwitch, TextRef choice);
    bool SetTextureImage(int32_t textureSwitch, const uint8_t* data, size_t size);
    void SetOpacity(float opacity);
    void SetGlow(float glow);
    void GlowOff();

    // Visibility, detail and query shapes (render/model_visibility.cpp).
    void CullParts(const SceneView& view);
    // 0 full, 1 low detail, 2 culled.
    int32_t DetailLevel(const SceneView& view);
    int32_t PartDetailLevel(int32_t part, const SceneView& view) const;
    bool IsPartVisible(int32_t part, const SceneView& view, uint32_t viewBit) const;
    bool IsRenderPartVisible(const render::ModelPart& part, const SceneView& view) const;
    void UpdateVisibilityCell();
    void UpdateQueryParts();
    void ComputeBounds();
    bool IsHiddenFromAllViews() const;
    void SetShapeFlags(uint32_t mask, bool set);
    // What the render parts read of this model to place themselves.
    render::PartOwnerFrames OwnerFrames() const;
    // The same with the world frame of the link the part follows, kept in
    // linkFrame.
    render::PartOwnerFrames RenderPartFrames(const render::ModelPart& part,
                                             Transform3d& linkFrame) const;

    // Collision volumes (collision_volumes.cpp). The capsule of a shown part
    // the ray enters first, from 0 to best: best, the radius and the capsule
    // are updated. False for a hidden model or when nothing is nearer.
    bool IntersectRayWithVolumes(double& best, const Vector3d& origin, const Vector3d& direction,
                                 float& radius, const MeshCapsule*& capsule) const;
    // The five axis samples of each capsule of a shown part, in order: one
    // within radius + capsule radius of the centre is a hit, and the radius
    // becomes that capsule's (the next samples meet the shrunk radius).
    bool IntersectSphereWithVolumes(double& radius, const Vector3d& centre,
                                    int32_t& partCode) const;

    // Operations of the render parts, links, bodies and step, in the order
    // initialisation, removal and deletion need them; they do nothing until
    // those arrive.
    void BindPartRender(int32_t part, render::PartRenderData* previous);
    void ReapplyTextures();
    void ShowElementGroup(int32_t group);
    void CreatePartStates();
    void RemoveObstacles();
    void ReleaseLinkSources();
    void ReleaseInsertedLinks();
    void ReleasePartRenderData();
    void ReleaseRenderParts();
    void ReleaseEffects();
    void ReleaseTextureOverrides();
    bool QueryInsertedBaseHeight(float& height) const;
    void RefreshPartGeometry();
    void RefreshQueryParts() { UpdateQueryParts(); }
    void StartIdle();
    void InsertSlotLink(ModelInstance* held, int32_t joint);
    void RefreshRenderState();
    // Moves the source's bodies of a part here, lowering the part index of
    // the bodies of later parts.
    void MoveBodiesOfPart(ModelInstance* source, int32_t part);

    int32_t references = 0;
    int32_t scriptReferences = 0;
    RemovalNode removal;
    LoadedElement* element = nullptr;
    decltype(LoadedElement::type) type = nullptr;  // the element's type record
    ModelHandler* handler = nullptr;
    // The instance's copy of the model block; its word at 4 counts the
    // models sharing it (a split model shares its source's).
    ModelData* block = nullptr;
    BreakableMeshState* breakable = nullptr;  // owned; made at the first hit
    ObstacleRecord* obstacles = nullptr;
    int32_t saveWords[2] = {-1, -1};
    ModelScene* scene = nullptr;
    String id;
    uint32_t flags = kModelInitialFlags;
    uint32_t flags2 = 0;
    baseArray<ModelPart*> parts;
    // Float copies of the root (entry 0) and the joints (entry j + 1), which
    // the part states' shapes are placed by; sized once when the parts bind.
    baseArray<Transform34f> floatJoints;
    baseArray<GeometryShape*> partStates;
    baseArray<ModelBody*> bodies;  // owned
    ModelBody* mainBody = nullptr;
    Transform34f rootOffset = {};  // the root relative to the main body's joint
    PhysicsJointSet* jointGroup = nullptr;
    GeometryShape boundsShape;
    // Follows the bounds shape as a part state's owner follows its shape, so
    // queries find the model of either (ShapeOwner).
    ModelInstance* owner = nullptr;
    SkeletonEvaluator* evaluator = nullptr;
    ActionInstance* action = nullptr;
    FragmentDynamics* fragments = nullptr;
    baseArray<float> parameters;
    int32_t visibilityCell = -1;
    CellTracking cellTracking;
    ViewMask* viewMask = nullptr;
    // Shared by the parts; a part owns its own only while the model has none.
    render::DrawParams* renderState = nullptr;
    baseArray<ModelBase::LinkSource*> linkSources;
    baseArray<InsertedLink> insertedLinks;
    baseArray<LinkedModel> linkedModels;
    baseArray<render::ModelPart*> renderParts;  // owned
    baseArray<MaterialState> materialStates;
    baseArray<ModelEffectEntry*> effects;
    baseArray<TextureOverride> textureOverrides;
    LinearMotion time;
    float timeWeight = 1.0f;
    baseArray<ModelInstance*> slots;
    float impactLevel = 0.0f;  // how hard the model was last shaken
    float life = 0.0f;         // a surface mark's life value

private:
    ModelInstance* MakeSlotModel(int32_t slot, LoadedElement* resource, uint32_t extraFlags,
                                 bool fromSlotName);
    void MakeHandler();
    void FreeAll();
    // Poses a joint a link or linked model drives (joint 0: the root).
    void SetFollowedJoint(int32_t joint, const Transform3d& t);
    // Logs a body joint left out, on the first reset of the model only.
    void ReportBodyJoint(int32_t index, const char* why);

    Transform3d placedRoot_;
    bool ownsElement_ = false;  // a private element made by CreateAttachment
    bool deletePending_ = false;
    bool deleted_ = false;
    bool bodyJointsReported_ = false;
};

}  // namespace model
