// Model data blocks: the compiled block of a model element (".0000"), shared
// by every instance of the element, and the three things done to one: a
// per-instance copy that duplicates only what an instance changes (part
// states, the 24- and 84-byte records, meshes and their surface records)
// and keeps reaching the shared block for the rest; the texture links of
// the parts; and the surfaces' lightmap arrays. Everything else in the
// block belongs to the model system.
//
// Words that hold run-time references (texture packages, shared entries,
// texture handles) hold run-time handles (run_time_handle.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/content/model_mesh.h"
#include "runtime/content/shape_mesh_layout.h"
#include "runtime/files/run_time_handle.h"
#include "runtime/files/self_relative.h"

namespace runtime {

class TextureCatalog;
struct SharedEntry;
struct TexturePackageRecord;

constexpr uint32_t kModelDataHeaderSize = 88;
constexpr int32_t kNoTextureLink = -1;
// CloneForInstance flag: copy the meshes' 44-byte records too.
constexpr uint32_t kCloneMeshHeaders = 1;
// Private arrays of a copy start at this alignment.
constexpr uint32_t kCloneArrayAlignment = 8;

// A texture slot of the block: the texture a mesh subset draws with.
struct TextureSlot {
    RelArray<uint8_t> array;  // 0
    uint32_t index;           // 8: its own index
    int32_t textureRef;       // 12: texture package reference, -1 for none
    int32_t textureEntry;     // 16: entry of that package (the texture index), -1 for none
    uint32_t flags;           // 20: 0x100 shows the package's texture
    uint32_t words[2];        // 24
    uint32_t texture;         // 32: run-time texture handle
    uint32_t linkedTexture;   // 36: run-time texture handle
    uint32_t words2[2];       // 40
};
static_assert(sizeof(TextureSlot) == 48);

struct Record24 {
    uint32_t words[2];
    RelArray<uint8_t> array;  // 8
    uint32_t index;           // 16
    uint32_t word;            // 20
};
static_assert(sizeof(Record24) == 24);

// Material flag: the material's subsets are not drawn.
constexpr uint32_t kMaterialHidden = 0x2000;

struct MaterialRecord {
    uint32_t index;           // 0: its own index
    RelOffset slots[4];       // 4: texture slots
    RelOffset record24;       // 20
    uint32_t words[2];        // 24
    uint32_t flags;           // 32
    uint32_t word36;          // 36
    RelArray<uint8_t> array;  // 40
    float colour[3];          // 48
    uint32_t words2[4];       // 60
    int32_t name;             // 76: index of the skeleton's material names, -1 none
    uint32_t word80;          // 80
};
static_assert(sizeof(MaterialRecord) == 84);

// Part flag: the part is tested against the view by its own attach points.
constexpr uint32_t kPartOwnBounds = 1;

struct PartRecord {
    StrRef name;
    uint32_t words[2];  // 8
    int32_t mesh;       // 16: -1 none
    int32_t lowMesh;    // 20: low-detail mesh, -1 none
    uint32_t flags;     // 24
};
static_assert(sizeof(PartRecord) == 28);

// The records at 40 of a model block: one per float parameter of an
// instance (their count is the parameter count); the render list takes
// those that reach a target.
struct ParameterRecord {
    uint32_t words[3];
    RelOffset target;  // 12
    uint32_t words2[4];
};
static_assert(sizeof(ParameterRecord) == 32);

struct MeshEffectRecord {
    uint32_t words[6];
    float period;      // 24
    uint32_t loop;     // 28
    int32_t material;  // 32: index of the skeleton's material names and the instance's states
    uint32_t words2[11];
};
static_assert(sizeof(MeshEffectRecord) == 80);

struct TexturePackageRef {
    RunTimeRef<TexturePackageRecord> package;
    uint32_t word;
    StrRef name;
};
static_assert(sizeof(TexturePackageRef) == 16);

// A reference of a block to a shared sub-element (".s000"): the skeleton's
// 32-byte sub-element entry.
struct SubElementRef {
    RunTimeRef<SharedEntry> owner;
    RunTimeRef<SubElementRef> next;
    uint32_t words[2];
    StrRef name;    // 16
    uint8_t flags;  // 24: bit 0 load now
    uint8_t pad[3];
    RelOffset block;  // 28: the block that holds the reference
};
static_assert(sizeof(SubElementRef) == 32);
constexpr uint8_t kSubElementLoadNow = 1;

// A 20-byte record of a shared sub-element block: the header of one clip's
// compressed curves. The parameters (two floats per axis and track) and the
// command stream after them are read by model/clip/.
struct CurveBlock {
    int32_t trackCount;    // 0
    float tickLength;      // 4
    float clipLength;      // 8
    uint32_t byteLength;   // 12: the parameters and the stream
    RelOffset parameters;  // 16: 4 when they follow this header
};
static_assert(sizeof(CurveBlock) == 20);

// A table of names: count entries of {length, text}. Lookups are linear from
// the start index; the first entry of equal length and bytes wins.
struct ResourceNameTable {
    RelArray<StrRef> names;

    int32_t Count() const { return static_cast<int32_t>(names.count); }
    // Entry i, empty when i is outside the table.
    TextRef Name(int32_t i) const;
    // -1 when no entry at or after start matches.
    int32_t Find(TextRef name, int32_t start = 0) const;
    int32_t FindText(int32_t length, const char* text, int32_t start = 0) const;
};
static_assert(sizeof(ResourceNameTable) == 8);

// Joint flag: the joint is never composed with its parent.
constexpr uint32_t kJointDetached = 0x20;

struct SkeletonJoint {
    float rest[12];  // three axis rows, then the translation
    int32_t parent;  // 48: -1 for a root
    uint32_t flags;  // 52
};
static_assert(sizeof(SkeletonJoint) == 56);

struct BodyShape {
    int32_t kind;         // 0 box, 1 sphere
    float transform[12];  // 4
    float edges[3];       // 52: box edge lengths
    float radius;         // 64
    float mass;           // 68
};
static_assert(sizeof(BodyShape) == 72);
constexpr int32_t kBodyShapeBox = 0;
constexpr int32_t kBodyShapeSphere = 1;

// A shape's geometry: the ShapeMeshBlock of the geometry library (its
// triangle mesh and index records), followed by its arrays
// (shape_mesh_layout.h).
constexpr uint32_t kShapeMeshBlockSize = 124;
static_assert(sizeof(StoredShapeMesh) == kShapeMeshBlockSize);

// Shape flag of body and part-state definitions: kept in the static list.
constexpr uint32_t kShapeStatic = 1;

struct BodyDefinition {
    int32_t motionCount;        // 0
    uint32_t words0[7];         // 4
    int32_t secondMotionCount;  // 32
    uint32_t word36;
    RelOffset shapeMesh;  // 40: the shape's ShapeMeshBlock (geometry), 0 for none
    uint32_t words1[34];  // 44
    uint32_t shapeFlags;  // 180
    int32_t part;         // 184
    int32_t joint;        // 188
    uint32_t word192;
    RelArray<BodyShape> shapes;  // 196
};
static_assert(sizeof(BodyDefinition) == 204);

struct BodyJoint {
    int32_t firstBody;
    int32_t secondBody;
    float direction[3];  // 8
    float axis[3];       // 20
    float anchor[3];     // 32
    uint32_t words[2];   // 44
    float lowStop;       // 52
    float highStop;      // 56
    float secondLowStop;
    float secondHighStop;
};
static_assert(sizeof(BodyJoint) == 68);

// Sphere flags.
constexpr uint32_t kSphereEye = 1;
constexpr uint32_t kSphereSecond = 2;
constexpr uint32_t kSphereBounds = 4;

struct SphereRecord {
    uint32_t flags;
    int32_t number;
    int32_t joint;
    float radius;
};
static_assert(sizeof(SphereRecord) == 16);

// Attachment slot flags.
constexpr uint32_t kSlotDrivesJoints = 2;
constexpr uint32_t kSlotStartsHidden = 4;
constexpr uint32_t kSlotSceneModel = 8;

struct AttachmentSlot {
    int32_t modelName;    // index of the slot model names
    float transform[12];  // 4: relative to the owner's root
    int32_t joint;        // 52: -1 none
    int32_t firstJoint;   // 56
    int32_t jointCount;   // 60
    uint32_t words[2];
    StrRef name;     // 72
    uint32_t flags;  // 80
    uint32_t word84;
};
static_assert(sizeof(AttachmentSlot) == 88);

constexpr int32_t kLinkWithPoints = 2;
constexpr int32_t kLinkTwoValues = 2;

struct LinkDefinition {
    StrRef name;
    int32_t joint;     // 8: -1 none
    int32_t kind;      // 12
    RelOffset points;  // 16: two points, six floats
    uint32_t word20;
    RelOffset third;    // 24: three floats
    int32_t valueKind;  // 28
    RelOffset values;   // 32: two floats
};
static_assert(sizeof(LinkDefinition) == 36);

struct ReferencePoint {
    int32_t joint;  // -1 the root
    float position[3];
    float radius;
};
static_assert(sizeof(ReferencePoint) == 20);

// A damage zone's fragment group: the lists are indices of material
// records, of other groups and of physics bodies.
struct FragmentGroup {
    uint32_t words[2];
    RelArray<int32_t> materials;   // 8
    RelArray<int32_t> neighbours;  // 16
    RelArray<int32_t> bodies;      // 24
};
static_assert(sizeof(FragmentGroup) == 32);

// A named slot record: the action table takes its last two words (the
// second and the first slot index); as a link record of a held model it
// lists the owner's attachment slots to empty and carries the link's
// transform (three axis rows, then the translation).
struct NamedSlotRecord {
    RelArray<int32_t> clearSlots;  // 0: not checked by the load check
    float transform[12];           // 8
    int32_t secondSlot;            // 56
    int32_t firstSlot;             // 60
};
static_assert(sizeof(NamedSlotRecord) == 64);

// A clip of the skeleton: its curves come from a sub-element (source, with
// the slot and record of that sub-element's shared block).
struct ClipRecord {
    int32_t source;  // 0: sub-element entry
    int32_t slot;    // 4: slot of the shared block
    int32_t record;  // 8: record of that slot's table
    float length;    // 12
    uint8_t loop;    // 16
    uint8_t mask;    // 17
    uint8_t pad[2];
    uint32_t word20;
    RelArray<int32_t> jointMap;  // 24: per joint its track, -1 none; empty: track i is joint i
    uint32_t word32;
    RelOffset referenceTable;      // 36: pairs of 16-bit values
    RunTimeRef<CurveBlock> bound;  // 40: the loaded curves
    uint32_t word44;
};
static_assert(sizeof(ClipRecord) == 48);

struct RenderPartSubset {
    int32_t material;
    int32_t lightmapSlot;  // -1 none
    uint32_t words[22];
};
static_assert(sizeof(RenderPartSubset) == 96);

// Emitter flags.
constexpr uint32_t kEmitterStreak = 1;
constexpr uint32_t kEmitterOriented = 2;
constexpr uint32_t kEmitterSizePerParticle = 4;

struct ParticleEmitterDef {
    uint32_t flags;
    float extentA;
    float extentB;
    float accelerationScale;
    float keyDuration;
    int32_t material;             // 20
    int32_t frameList;            // 24: -1 none
    int32_t mesh;                 // 28: -1 a sprite emitter
    RelArray<int32_t> particles;  // 32: {first key, key count} pairs
    RelArray<int32_t> keyBase;    // 40
    RelArray<float> positions;    // 48: three floats a key
    RelArray<float> directions;   // 56
    RelArray<float> ups;          // 64
    RelArray<float> sizes;        // 72
    RelArray<float> rotations;    // 80
    RelArray<float> life;         // 88
};
static_assert(sizeof(ParticleEmitterDef) == 96);

struct RenderPartDefinition {
    float period;
    uint8_t loop;  // 4
    uint8_t pad[3];
    float centre[3];                         // 8
    float radius;                            // 20
    int32_t joint;                           // 24
    float lightPoint[3];                     // 28
    RelArray<RenderPartSubset> subsets;      // 40
    RelArray<ParticleEmitterDef> particles;  // 48: the particle set
    float rise;                              // 56: reach above the centre
};
static_assert(sizeof(RenderPartDefinition) == 60);

// A key of a light track: three floats.
struct LightKeyVector {
    float v[3];
};
static_assert(sizeof(LightKeyVector) == 12);

// A light of the model, read by the scene lights and the light tracks.
struct LightDefinition {
    int32_t kind;                           // 0: 1, 4 fill lights, 2 directional, 3 point
    float colour[3];                        // 4
    float position[3];                      // 16
    float direction[3];                     // 28
    float up[3];                            // 40
    uint32_t unused52[3];                   // 52
    float extents[3];                       // 64
    float nearRange;                        // 76
    float farRange;                         // 80
    float fogOpacity;                       // 84: copied to the light, not read by the lights
    float flareSize;                        // 88
    float coneAngle;                        // 92
    int32_t enabled;                        // 96: copied to the light
    uint32_t flags;                         // 100
    StrRef name;                            // 104
    uint32_t unused112[2];                  // 112
    StrRef flare;                           // 120: the flare editor's name; length 0 for none
    RelArray<float> keyTimes;               // 128: ascending, 0 .. 1
    RelArray<LightKeyVector> keyPositions;  // 136
    RelArray<LightKeyVector> keyColours;    // 144
    float trackLength;                      // 152: one run, in animation time
};
static_assert(sizeof(LightDefinition) == 156);
static_assert(offsetof(LightDefinition, flags) == 100);
static_assert(offsetof(LightDefinition, name) == 104);
static_assert(offsetof(LightDefinition, flare) == 120);
static_assert(offsetof(LightDefinition, keyTimes) == 128);
static_assert(offsetof(LightDefinition, trackLength) == 152);

constexpr uint32_t kActionRandomStart = 2;

struct ActionRecord {
    uint32_t flags;
    float duration;
    int32_t firstTrack;
    int32_t trackCount;
};
static_assert(sizeof(ActionRecord) == 16);

// Action track kinds and flags.
constexpr int32_t kTrackClip = 0;
constexpr int32_t kTrackEffect = 4;
constexpr int32_t kTrackMeshEffect = 5;
constexpr int32_t kTrackSlotModel = 6;
constexpr int32_t kTrackEffectEvent = 11;
constexpr uint32_t kTrackDrawSlotModel = 8;
constexpr uint32_t kTrackRandomTime = 0x200;

struct ActionTrack {
    uint32_t words[2];
    float time;      // 8
    float duration;  // 12
    int32_t kind;    // 16
    int32_t index;   // 20
    uint32_t flags;  // 24
    uint32_t words2[13];
};
static_assert(sizeof(ActionTrack) == 80);

struct PartStateDefinition {
    uint32_t words0[6];
    RelArray<int32_t> indices;  // 24
    uint32_t words1[2];
    RelOffset shapeMesh;  // 40: ShapeMeshBlock, 0 for none
    uint32_t words2[24];
    RelArray<int32_t> copied;  // 140
    uint32_t words3[4];
    RelArray<int32_t> rebased[2];  // 164, 172: per triangle material, id
    uint32_t shapeFlags;           // 180
    int32_t part;                  // 184
    int32_t joint;                 // 188: -1 the root
    uint32_t copiedWord;           // 192
};
static_assert(sizeof(PartStateDefinition) == 196);

// The skeleton block of a model element, shared by every instance.
struct SkeletonData {
    RelArray<SubElementRef> subElements;  // 0
    RelArray<SkeletonJoint> joints;       // 8
    RelArray<int32_t> order;              // 16: evaluation order, parents first
    ResourceNameTable jointNames;         // 24
    uint32_t word32;
    RelOffset jointIndices;                      // 36: per joint name, its joint
    RelArray<BodyDefinition> bodies;             // 40
    RelArray<BodyJoint> bodyJoints;              // 48
    RelArray<SphereRecord> spheres;              // 56
    RelArray<AttachmentSlot> slots;              // 64
    uint32_t words72[2];                         //
    RelArray<LinkDefinition> links;              // 80
    uint32_t words88[2];                         //
    RelArray<FragmentGroup> fragmentGroups;      // 96
    RelOffset referencePoint;                    // 104
    ResourceNameTable materialNames;             // 108
    ResourceNameTable slotModelNames;            // 116
    ResourceNameTable clipNames;                 // 124
    uint32_t words132[2];                        //
    ResourceNameTable effectNames;               // 140
    ResourceNameTable namedSlotNames;            // 148
    RelArray<NamedSlotRecord> namedSlots;        // 156
    uint32_t words164[2];                        //
    ResourceNameTable actionNames;               // 172
    ResourceNameTable meshEffectNames;           // 180
    uint32_t words188[4];                        //
    RelArray<ClipRecord> clips;                  // 204
    uint32_t words212[2];                        //
    RelArray<RenderPartDefinition> renderParts;  // 220
    uint32_t words228[2];                        //
    RelArray<LightDefinition> lights;            // 236
    uint32_t words244[2];                        //
    RelArray<ActionRecord> actions;              // 252
    RelArray<ActionTrack> tracks;                // 260
    ResourceNameTable partGroupNames;            // 268
    RelArray<PartStateDefinition> partStates;    // 276

    int32_t JointCount() const { return static_cast<int32_t>(joints.count); }
    // The joint of a name; "root" gives 0 when no joint has that name; -1
    // otherwise.
    int32_t FindJoint(TextRef name) const;
    // The same over an element's shared block (-1 without one).
    static int32_t FindJoint(const struct LoadedElement* element, TextRef name);
    // Checks the skeleton of a block read whole: every array, text and
    // offset the model system follows lies inside the block, and every
    // index it uses names a record that exists (joint parents without
    // cycles, an order list with every joint at most once, parents first,
    // shape geometry whose numbers name its own vertices, triangles and
    // edges and whose index walks end).
    static bool Check(const SkeletonData* skeleton, const void* block, uint32_t size);
};
static_assert(sizeof(SkeletonData) == 284);
constexpr uint32_t kSkeletonDataSize = sizeof(SkeletonData);

struct ModelData {
    uint32_t size;
    uint32_t word;  // 0 in an instance copy
    uint32_t words[2];
    RelOffset skeleton;                      // 16: SkeletonData
    RelOffset offset20;                      // 20
    RelArray<PartRecord> parts;              // 24
    RelArray<ModelMesh> meshes;              // 32
    RelArray<ParameterRecord> parameters;    // 40
    RelArray<TextureSlot> textureSlots;      // 48
    RelArray<Record24> records24;            // 56
    RelArray<MeshEffectRecord> meshEffects;  // 64
    RelArray<MaterialRecord> materials;      // 72
    RelArray<TexturePackageRef> textures;    // 80

    SkeletonData* Skeleton() const { return skeleton.Get<SkeletonData>(); }

    // The instance copy, from the current heap (free with MemFree); null
    // when memory runs out. The source must outlive it.
    static ModelData* CloneForInstance(const ModelData* source, uint32_t flags);
    // Stores the texture handles of every linked part state (the entries
    // made resident); the number of part states.
    static int32_t ResolveLinks(ModelData* block);
    // Points the surfaces' light groups (32) and id lists (40) at a lightmap
    // record's per-surface records (one 8-byte {count; RelOffset} entry per
    // mesh).
    static void LinkMeshData(ModelData* block, const void* record);
    struct Totals {
        int64_t textureBytes = 0;
        int64_t meshWord24 = 0;
        int64_t surfaces = 0;
        int64_t surfaceWord4 = 0;
        uint32_t surfaceWord24Max = 0;
    };
    static void Statistics(const ModelData* block, Totals* totals);
    // Checks a model data block read whole: the header's arrays, the
    // sub-element table, the texture references and the records the copy
    // and the links follow lie inside it, and the indices they use too.
    static bool Check(const void* block, uint32_t size);
};
static_assert(sizeof(ModelData) == kModelDataHeaderSize);

// An instance copy of a model block is shared by its holders and counted in
// its word at 4; the last release frees it and nulls the holder's pointer.
inline void RetainModelData(ModelData* block) {
    if (block != nullptr) ++block->word;
}
void ReleaseModelData(ModelData*& block);

namespace model_block {
// Finds each named texture package in the current texture catalog and
// stores it in the reference; false at the first name not found.
bool BindTextures(ModelData* block, const TextureCatalog* catalog);
// Zeroes the run-time words of a block just read (a damaged file may hold
// anything there).
void ClearRunTime(ModelData* block);
// Frees the run-time handles a block holds, before it is freed.
void ReleaseRunTime(ModelData* block);
}  // namespace model_block

}  // namespace runtime
