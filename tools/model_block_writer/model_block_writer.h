// Writes model element blocks (".0000"), shared sub-element blocks (".s000")
// and model catalogs ("model.m000") from a plain description, for tests and
// for the demo's models. The blocks are laid out as the engine reads them:
// a header, then every record and text behind it, self-relative.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model_block_writer/breakable_writer.h"

namespace tools {

using Transform = std::array<float, 12>;  // three axis rows, then the translation
using Point = std::array<float, 3>;

constexpr Transform kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0};

struct JointDesc {
    std::string name;
    int32_t parent = -1;
    Transform rest = kIdentity;
    uint32_t flags = 0;
};

struct SphereDesc {
    uint32_t flags = 0;
    int32_t number = 0;
    int32_t joint = -1;
    float radius = 0;
};

struct BodyShapeDesc {
    int32_t kind = 0;  // 0 box, 1 sphere
    Transform transform = kIdentity;
    Point edges = {0, 0, 0};
    float radius = 0;
    float mass = 0;
};

struct BodyDesc {
    int32_t motionCount = 0;
    int32_t secondMotionCount = 0;
    uint32_t shapeFlags = 0;
    int32_t part = -1;
    int32_t joint = -1;
    std::vector<BodyShapeDesc> shapes;
};

struct BodyJointDesc {
    int32_t firstBody = -1;
    int32_t secondBody = -1;
    Point direction = {1, 0, 0};
    Point axis = {0, 0, 1};
    Point anchor = {0, 0, 0};
    float lowStop = 0;
    float highStop = 0;
    float secondLowStop = 0;
    float secondHighStop = 0;
};

struct SlotDesc {
    std::string name;
    int32_t modelName = -1;  // index of ModelDesc::slotModelNames
    Transform transform = kIdentity;
    int32_t joint = -1;
    int32_t firstJoint = 0;
    int32_t jointCount = 0;
    uint32_t flags = 0;
    // +64: how far the slot's joint may move from its rest (a burning
    // barrel's fire source goes out beyond it).
    float reach = 0;
};

struct LinkDesc {
    std::string name;
    int32_t joint = -1;
    int32_t kind = 0;           // 2: with points
    std::vector<float> points;  // six floats, or none
    std::vector<float> third;   // three floats, or none
    int32_t valueKind = 0;      // 2: two values
    std::vector<float> values;  // two floats, or none
};

struct ReferencePointDesc {
    int32_t joint = -1;
    Point position = {0, 0, 0};
    float radius = 0;
};

struct FragmentGroupDesc {
    std::vector<int32_t> materials;
    std::vector<int32_t> neighbours;
    std::vector<int32_t> bodies;
};

// A named slot record; as a held model's link record it also lists the
// owner's attachment slots to empty (+0) and carries the link's transform
// (+8).
struct NamedSlotDesc {
    std::string name;
    int32_t firstSlot = -1;
    int32_t secondSlot = -1;
    std::vector<int32_t> clearSlots;
    Transform transform = {};
};

struct ClipDesc {
    std::string name;
    int32_t source = 0;  // sub-element entry
    int32_t slot = 0;
    int32_t record = 0;
    float length = 0;
    bool loop = false;
    uint8_t mask = 0;
    std::vector<int32_t> jointMap;
    std::vector<int16_t> references;  // the reference table's pairs, two values each
};

// A baked particle emitter of a render part.
struct ParticleEmitterDesc {
    uint32_t flags = 0;  // 1 streak quads, 2 world-oriented quads, 4 one size a particle
    float extentA = 1.0f;
    float extentB = 1.0f;
    float accelerationScale = 0.0f;
    float keyDuration = 0.1f;
    int32_t material = 0;
    int32_t frameList = -1;
    int32_t mesh = -1;
    std::vector<std::pair<int32_t, int32_t>> particles;  // first key number, key count
    std::vector<int32_t> keyBase;
    std::vector<Point> positions;
    std::vector<Point> directions;
    std::vector<Point> ups;
    std::vector<float> sizes;
    std::vector<float> rotations;
    std::vector<float> life;
};

struct RenderPartDesc {
    float period = 0;
    bool loop = false;
    Point centre = {0, 0, 0};
    float radius = 0;
    int32_t joint = -1;
    Point lightPoint = {0, 0, 0};
    std::vector<std::pair<int32_t, int32_t>> subsets;  // material, lightmap slot
    float rise = 0;
    std::vector<ParticleEmitterDesc> emitters;  // the particle set
};

struct ActionTrackDesc {
    float time = 0;
    float duration = 0;
    int32_t kind = 0;
    int32_t index = 0;
    uint32_t flags = 0;
};

struct ActionDesc {
    std::string name;
    uint32_t flags = 0;
    float duration = 0;
    std::vector<ActionTrackDesc> tracks;
};

struct PartStateDesc {
    std::vector<int32_t> indices;
    uint32_t shapeFlags = 0;
    int32_t part = -1;
    int32_t joint = -1;
    std::vector<int32_t> triangleMaterials;  // per triangle: material record, -1 none
    std::vector<int32_t> triangleIds;
};

struct PartDesc {
    std::string name;
    int32_t mesh = -1;
    int32_t lowMesh = -1;
    uint32_t flags = 0;
};

// A box around an attach point, in its joint's frame.
struct AttachFrameDesc {
    Point halfLengths = {0, 0, 0};
    std::array<Point, 3> axes = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
};

struct AttachPointDesc {
    int32_t joint = -1;
    Point position = {0, 0, 0};
    float radius = 0;
    std::optional<AttachFrameDesc> frame;  // none: the sphere alone
};

struct CapsuleDesc {
    int32_t joint = -1;
    Point a = {0, 0, 0};
    Point b = {0, 0, 0};
    float radius = 0;
    int32_t partCode = 0;
    std::vector<int32_t> damageParts;  // material records
    int32_t fragmentGroup = -1;        // -1: none
};

// A draw subset of a mesh's indices.
struct SubsetDesc {
    int32_t firstIndex = 0;
    int32_t indexCount = 0;
    int32_t material = -1;         // material record, -1 none
    std::vector<int32_t> palette;  // per skin slot, a joint of the part; empty: none
};

// A mesh's vertex arrays (empty ones are left out) and triangles.
struct MeshGeometryDesc {
    std::vector<Point> positions;
    std::vector<Point> normals;
    std::vector<std::array<float, 4>> tangents;
    std::vector<uint32_t> colours;
    std::vector<std::array<float, 2>> uv0;
    std::vector<std::array<float, 2>> uv1;
    std::vector<std::array<uint8_t, 8>> skin;  // four bone slots, four weights
    std::vector<uint32_t> indices;
    uint32_t boneCount = 0;
    std::vector<SubsetDesc> subsets;
};

struct MeshDesc {
    std::vector<AttachPointDesc> attachPoints;
    std::vector<CapsuleDesc> capsules;
    uint32_t subsetCount = 0;  // empty subsets (the mesh has no geometry here)
    // With positions: the arrays, the subsets (instead of the empty ones)
    // and a placement record {-1, -1, 0} for the renderer.
    MeshGeometryDesc geometry;
};

struct MaterialDesc {
    uint32_t flags = 0;
    Point colour = {1, 1, 1};
    int32_t name = -1;  // index of ModelDesc::materialNames
    // The renderer's words: the material table entry (-1 none), the kind
    // (0 lit) and the opacity.
    int32_t table = 0;
    int32_t kind = 0;
    float opacity = 0.0f;
    // Texture slots (indices of ModelDesc::textureSlots, -1 none): the
    // first is the diffuse texture.
    std::array<int32_t, 4> textures = {-1, -1, -1, -1};
};

struct MeshEffectDesc {
    float period = 0;
    uint32_t loop = 0;
    int32_t material = -1;
};

struct TextureSlotDesc {
    int32_t textureRef = -1;  // texture package, -1 none
    int32_t textureEntry = -1;
};

// A key of a light track: its time, position and colour.
struct LightKeyDesc {
    float time = 0.0f;
    Point position = {0, 0, 0};
    Point colour = {0, 0, 0};
};

// A light definition (156 bytes).
struct LightDesc {
    int32_t kind = 3;
    Point colour = {1, 1, 1};
    Point position = {0, 0, 0};
    Point direction = {0, 0, -1};
    Point up = {0, 1, 0};
    Point extents = {1, 1, 1};
    float nearRange = 1.0f;
    float farRange = 2.0f;
    float fogOpacity = 0.0f;  // word 21
    float flareSize = 1.0f;
    float coneAngle = 180.0f;
    int32_t enabled = 1;  // word 24
    uint32_t flags = 2;
    std::string name;
    std::string flare;
    std::vector<LightKeyDesc> keys;
    float trackLength = 0.0f;
};

struct ModelDesc {
    uint32_t detail = 2;  // header word 12
    // Skeleton.
    std::vector<JointDesc> joints;
    // Evaluation order; by default every joint, parents first.
    std::optional<std::vector<int32_t>> order;
    std::vector<std::string> subElements;  // shared blocks the clips come from
    // Sub-elements whose shared block loads with the element (their
    // reference's "load now" flag); missing entries load on demand.
    std::vector<bool> subElementsLoadNow;
    std::vector<BodyDesc> bodies;
    std::vector<BodyJointDesc> bodyJoints;
    std::vector<SphereDesc> spheres;
    std::vector<SlotDesc> slots;
    std::vector<LinkDesc> links;
    std::vector<FragmentGroupDesc> fragmentGroups;
    std::optional<ReferencePointDesc> referencePoint;
    std::vector<std::string> materialNames;
    std::vector<std::string> slotModelNames;
    std::vector<std::string> effectNames;
    std::vector<NamedSlotDesc> namedSlots;
    std::vector<std::string> meshEffectNames;
    std::vector<std::string> partGroupNames;
    std::vector<ClipDesc> clips;
    std::vector<RenderPartDesc> renderParts;
    uint32_t lightCount = 0;  // at least this many lights; those past `lights` are zero
    std::vector<LightDesc> lights;
    std::vector<ActionDesc> actions;
    std::vector<PartStateDesc> partStates;
    // Model block.
    std::vector<PartDesc> parts;
    std::vector<MeshDesc> meshes;
    uint32_t parameterCount = 0;
    std::vector<TextureSlotDesc> textureSlots;
    std::vector<std::string> texturePackages;
    std::vector<MeshEffectDesc> meshEffects;
    std::vector<MaterialDesc> materials;
    // Linked from header word 8.
    std::optional<BreakableDesc> breakable;
};

// The model data block (size at 0).
std::vector<uint8_t> ModelBlockBytes(const ModelDesc& model);
// The ".0000" file: the version, then the block.
std::string ModelElementFile(const ModelDesc& model);

// A sampled animation for a clip's curves: per track one transform per
// sample (rows as in Transform), and optional per-track segment labels.
struct SampledClipDesc {
    double length = 1;
    std::vector<float> times;  // ascending, 0 at the first sample and 1 at the last
    std::vector<std::vector<Transform>> tracks;
    std::vector<std::vector<int32_t>> labels;  // per track; empty: none
};
// The clip's packed curve block (header, parameters, stream), packed by the
// engine's curve packer; empty when the animation cannot be packed.
std::vector<uint8_t> PackedCurves(const SampledClipDesc& clip);

// A ".s000" file: its own model blocks, and slots of 20-byte records (the
// clips' curves), given as the records' first words. Slots of packed curve
// blocks (PackedCurves) follow those: each block's header becomes a record
// and its parameters and stream are placed elsewhere in the block.
struct SharedDesc {
    std::vector<ModelDesc> blocks;
    std::vector<std::vector<uint32_t>> slots;
    std::vector<std::vector<std::vector<uint8_t>>> curveSlots;
};
std::string SharedElementFile(const SharedDesc& shared);

struct ElementGroupDesc {
    std::string name;
    std::vector<std::string> parts;
    std::vector<uint8_t> states;  // one per part: 0 keep, 1 hide, 2 show, 3 only these
};

struct TextureSwitchDesc {
    std::string name;
    int32_t slot = 0;
    std::vector<std::string> choices;
    std::vector<int32_t> choiceSlots;  // one per choice
};

struct TypeRecordDesc {
    std::string name;
    uint32_t flags = 0;
    std::vector<ElementGroupDesc> groups;
    std::vector<TextureSwitchDesc> switches;
    int32_t elementGroup = -1;
    int32_t scriptTable = -1;  // index of CatalogDesc::scriptTables
};

struct CatalogDesc {
    std::vector<TypeRecordDesc> types;
    std::vector<std::string> elements;
    // Per element its type record (index of types), -1 none; missing
    // entries are none. Elements past the list have no type slot.
    std::vector<int32_t> elementTypes;
    std::vector<std::string> scriptTables;
};
// The "model.m000" file.
std::string ModelCatalogFile(const CatalogDesc& catalog);

}  // namespace tools
