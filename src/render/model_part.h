// What the renderer reads of a model: the draw and lighting block shared by
// a model's parts (DrawParams), the render data of one mesh part
// (PartRenderData), and the drawable parts a model plays besides its meshes
// (ModelPart: effects, particle emitters, held models, surface marks), which
// begin with render data of their own.
//
// The model library fills these records; this library never sees a model
// instance. What the operations need of the owner (its joint transforms, its
// skeleton scale, the frame of the link a part follows, the zone of a point)
// is handed to them by the caller.
#pragma once

#include <cstdint>

#include "geometry/transform34f.h"
#include "geometry/transform3d.h"
#include "render/render_namespace.h"
#include "runtime/base/base_array.h"
#include "runtime/content/model_data.h"
#include "runtime/content/model_mesh.h"
#include "runtime/files/run_time_handle.h"

namespace geometry {
struct DecalSet;
struct SceneLight;
}  // namespace geometry

namespace render {

class TextureCombo;
struct TextureHandle;
struct MeshResource;
struct MorphList;

// DrawParams flags.
constexpr uint32_t kDrawSampleValid = 0x1;
constexpr uint32_t kDrawDynamicLightsOnly = 0x2;
constexpr uint32_t kDrawStatic = 0x4;  // a model whose root stays where it was placed
constexpr uint32_t kDrawTranslucent = 0x8;
constexpr uint32_t kDrawTint = 0x10;  // the model's glow
constexpr int32_t kDrawMaxLights = 4;

struct DrawParams {
    uint32_t flags = 0;
    int32_t lightCount = 0;
    const SceneLight* lights[kDrawMaxLights] = {};
    float sampleColour0[3] = {};
    float sampleColour1[3] = {};
    float sampleDirection[3] = {};
    float samplePosition[3] = {};
    const void* zone = nullptr;
    const void* fogOverride = nullptr;
    void* customDrawer = nullptr;
    float opacity = 1.0f;
    float tint = 0.0f;

    void Init() { *this = DrawParams(); }
    // Translucent exactly while x < 1 (a NaN is not).
    void SetOpacity(float x);
    void SetTint(float x);
    void ClearTint() { flags &= ~kDrawTint; }
    // The ambient sample and its valid flag.
    void CopyColour(const DrawParams& source);
};

// PartRenderData flags.
constexpr uint32_t kPartLit = 0x2;  // a mesh part: samples the shadow mask
constexpr uint32_t kPartSpecialMaterials = 0x20;
constexpr uint32_t kPartUnscaledGlow = 0x40;
constexpr uint32_t kPartOwnsDrawParams = 0x80;
// Material record flag: drawn in the special-material stage.
constexpr uint32_t kMaterialSpecial = 0x100;
// Texture slot flag: the slot shows its package's texture, not one bound
// at run time.
constexpr uint32_t kTextureSlotPackaged = 0x100;

// A part's link in one of a view's part lists.
struct PartListNode {
    struct PartRenderData* part = nullptr;
    PartListNode* previous = nullptr;
    PartListNode* next = nullptr;
};

struct PartRenderData {
    // 0 a mesh part, 1 a particle part (placed by its bounding sphere).
    int32_t kind = 0;
    void* instance = nullptr;  // the owning model instance
    const ModelMesh* mesh = nullptr;
    ModelData* resource = nullptr;        // the block that holds the mesh
    const Transform34f* bones = nullptr;  // skinning matrices, one per joint
    MorphList* morphList = nullptr;       // null when the mesh has no morph targets
    DrawParams* drawParams = nullptr;
    DecalSet* decals = nullptr;
    // Buffers of the part's own (a breakable or rebuilt mesh): the scene
    // passes leave such a part to whoever made them.
    MeshResource* meshBuffers = nullptr;
    PartListNode blendedNode;
    PartListNode flaggedNode;
    float sortKey = 0.0f;
    uint32_t mask = 0;  // one bit per view that shows the part this frame
    int32_t firstFlagged = -1;
    int32_t firstBlended = -1;
    uint32_t flags = 0;
    // The owner's joints in world space, which place the attach points;
    // jointCount also counts the bones.
    const Transform3d* joints = nullptr;
    int32_t jointCount = 0;
    double scale = 1.0;  // the model's scale, for the attach point radii

    // Zeroes everything but the first subsets of the two stages.
    void Clear();
    // After binding to a mesh: flag 0x20 when a subset's material is
    // special; an empty morph list with room for each of the mesh's morph
    // targets (none when it has none, or memory runs out).
    void Setup();
    // Attach point i in the world: its joint's transform (joint -1: joint
    // 0, the root of a model without joints) applied to its offset. False
    // for a point the mesh does not have.
    bool GetPointPosition(int32_t i, Vector3d& out) const;
    // The same with the radius times the model's scale.
    bool GetAttachPoint(int32_t i, double scale, Vector3d& position, double& radius) const;
    // With the scale the record holds.
    bool GetAttachPoint(int32_t i, Vector3d& position, double& radius) const {
        return GetAttachPoint(i, scale, position, radius);
    }
    // The eight corners of point i's box: corner k takes +A for bit 2, +B
    // for bit 1 and +C for bit 0 of k (minus otherwise), A, B and C being
    // the box axes turned by the joint and scaled by the half-lengths.
    // False when the point has no box.
    bool GetAttachFrame(int32_t i, Vector3d (&corners)[8]) const;
    // Frees what the part owns and has: its decal set, its own mesh
    // buffers (released first), its own draw parameters (flag 0x80) and its
    // morph list.
    void Release();
};

// The box record an attach point may name (48 bytes).
struct AttachFrame {
    float halfLengths[3];
    float axes[3][3];
};
static_assert(sizeof(AttachFrame) == kAttachFrameSize);

// What a render part reads of its owner to place itself.
struct PartOwnerFrames {
    const Transform3d* joints = nullptr;  // world transforms, jointCount of them
    int32_t jointCount = 0;
    const Transform3d* root = nullptr;  // joint -1, and joints the owner lacks
    double scale = 1.0;                 // the skeleton's scale
    const Transform3d* link = nullptr;  // the followed link's world frame, null: none
};

// One drawable part a model plays besides its meshes. Reset -> Bind -> every
// frame AdvanceTime (and the lighting) -> finished (the owner removes it) ->
// ReleaseAll. The link is the owner's: it comes with the function that
// drops the owner's count on it.
struct ModelPart : PartRenderData {
    using LinkRelease = void (*)(void* link);

    DrawParams ownParams;
    uint8_t visible = 1;
    const SkeletonData* definitionOwner = nullptr;
    const RenderPartDefinition* definition = nullptr;
    void* link = nullptr;
    LinkRelease releaseLink = nullptr;
    double time = 0.0;
    double endTime = 0.0;  // runs down from 0 once the part stops repeating
    uint8_t finished = 0;
    uint8_t lingers = 0;
    uint8_t cycling = 1;  // loops when its definition does
    uint8_t wrapped = 1;
    uint8_t repeats = 1;  // holds its end time: loops without end
    uint8_t followsBone = 1;
    uint8_t litOnce = 0;
    // The colour its particles take: while colourSet, the tint and the
    // additive colour of ordinary materials; while valueSet, the emission
    // of self-lit ones (1 otherwise).
    uint8_t colourSet = 0;
    uint8_t valueSet = 0;
    float tint[3] = {1.0f, 1.0f, 1.0f};
    float additive[3] = {0.0f, 0.0f, 0.0f};
    float value = 1.0f;
    Transform3d local;
    int32_t index = -1;  // the render-part definition (the effect key)
    baseArray<const SceneLight*> lights;
    uint32_t sampledLight[3] = {};
    float totalColour[3] = {};
    float staticColour[3] = {};
    baseArray<int32_t>* zones = nullptr;

    ModelPart() { Reset(); }
    ~ModelPart() { ReleaseAll(); }
    ModelPart(const ModelPart&) = delete;
    ModelPart& operator=(const ModelPart&) = delete;

    void Reset();
    // Takes a counted reference to the block and the definition of index;
    // false (and no definition) for an index the skeleton does not have.
    bool Bind(const SkeletonData* owner, ModelData* block, int32_t definitionIndex);
    // A period of 0 (or below) would divide by zero: a looping part stays
    // at time 0 and a non-looping one that does not linger finishes at once.
    void AdvanceTime(double dt);
    // Centre and radius in the world.
    void GetBoundingSphere(const PartOwnerFrames& owner, Vector3d& centre, double& radius) const;
    // The model's reference point, else the definition's fallback light
    // point, placed as the centre.
    Vector3d GetLightPoint(const PartOwnerFrames& owner) const;
    // A new zone list holding the zone of the centre, when there is one (-1:
    // none).
    void AssignZone(int32_t zone);
    void ReleaseAll();

private:
    Vector3d Place(const float (&point)[3], const PartOwnerFrames& owner) const;
};

// A texture of a model replaced by a texture made at run time.
struct TextureBinding {
    TextureCombo* combo = nullptr;  // owned
    int32_t slot = 0;               // the block's texture slot
    uint8_t applied = 0;
    RunTimeRef<TextureHandle> handle = {0};  // what the slot's texture word names
};

// Binds the combo's texture to the slot of the block: a combo whose
// texture is not made yet makes it now; the slot's texture word then names
// the combo's texture and its linked texture is none. False for a slot the
// block does not have or a combo without a texture.
bool SetSubsetTexture(ModelData* block, TextureBinding& binding);
// Frees the combo and the handle word.
void ReleaseTextureBinding(TextureBinding& binding);

}  // namespace render
