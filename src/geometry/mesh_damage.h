// Hit decals on model meshes. A hit on a model part lays a small textured
// quad, chosen among the variants of the part's damage definition, onto the
// part's triangles around the hit point: the quad is oriented on the hit
// normal, projected onto each nearby triangle of the hit material and
// clipped to it, lit once by a light probe and stored in the part's decal
// set. Repeated hits on one spot escalate to the next damage level and
// replace the decals they cover.
//
// The model code owns what a decal needs of the model (its flags, the part's
// render record with its decal set slot and light groups, the material
// records) and the scene (its tree and light sampler): it installs a
// DecalHost at start-up.
#pragma once

#include <cstdint>

#include "geometry/decal_set.h"
#include "geometry/geometry_namespace.h"
#include "geometry/model_part_state.h"
#include "geometry/transform34f.h"

namespace runtime {
class MtRandom;
struct LoadedElement;
struct ModelMesh;
}  // namespace runtime

namespace geometry {

class GeometryTree;
class LightSampler;

// Model flag: no decals on this model.
constexpr uint32_t kModelNoDecals = 0x20;

// What the decal builder reads of a material record.
struct DecalMaterial {
    uint32_t flags = 0;              // 0x200 carries over to the decal record
    bool hasLightSampleSet = false;  // decals on it are lit by a probe
};

// A light group of a subset: a range of the subset's triangle id list.
struct DecalLightGroupRange {
    int32_t first;
    int32_t count;
};

// A subset of the part's render mesh with its light groups.
struct DecalSubset {
    int32_t material;
    const int32_t* ids;  // triangle ids in the subset's order
    int32_t idCount;
    const DecalLightGroupRange* groups;
    int32_t groupCount;
};

class DecalHost {
public:
    virtual ~DecalHost() = default;

    // The flag word of the part's model instance.
    virtual uint32_t ModelFlags(const ModelPartState& part) = 0;
    // The slot of the part's decal set in its render record; null when the
    // part has no render record or the instance no part records.
    virtual DecalSet** DecalSlot(const ModelPartState& part) = 0;
    // The model's material record; false for an index outside the records.
    virtual bool Material(const ModelPartState& part, int32_t material, DecalMaterial& out) = 0;
    // The part's render record has light groups (its flag 2).
    virtual bool HasLightGroups(const ModelPartState& part) = 0;
    virtual int32_t SubsetCount(const ModelPartState& part) = 0;
    virtual const DecalSubset* Subset(const ModelPartState& part, int32_t index) = 0;
    // The scene's tree and light sampler (either may be null).
    virtual GeometryTree* Tree() = 0;
    virtual LightSampler* Sampler() = 0;
    // The loaded model of a catalog entry; GetModelElement by default.
    virtual const LoadedElement* VariantModel(int32_t catalogIndex);
    // The game's generator by default.
    virtual MtRandom& Random();
    // The part's render mesh, which splats are cut from; none by default.
    virtual const ModelMesh* PartMesh(const ModelPartState& part);
};

// The first mesh of a loaded decal or splat model (null without one that
// has positions), or its last mesh.
const ModelMesh* DecalMesh(const LoadedElement* element, bool last = false);
// The radius value that bounds a decal mesh: its first attach point's (0
// without one).
float DecalMeshRadius(const ModelMesh& mesh);
// The material record that the renderer binds for decals of the mesh: the
// one named by its first subset (null without one).
const void* DecalMeshMaterial(const ModelMesh* mesh);

// Installs the host; returns the one it replaces.
DecalHost* SetDecalHost(DecalHost* host);
DecalHost* CurrentDecalHost();

// The caller's hit description.
struct DecalHitKind {
    int32_t damageLevel;
};

struct MeshDamage {
    // Filled by the caller.
    ModelPartState* shape = nullptr;
    Vector3f hitPoint = {};   // world
    Vector3f hitNormal = {};  // world, unit
    int32_t triangle = -1;
    uint8_t mirrored = 0;
    const void* definitions = nullptr;  // the model's damage definition block
    uint32_t definitionsSize = 0;
    int32_t definition = -1;
    uint8_t aimed = 0;  // 1: follows the aimed direction, sized by the variant model
    Vector3f aimedDirection = {};
    const DecalHitKind* hitKind = nullptr;

    // Filled by the builder.
    int32_t mode = 0;
    int32_t variant = -1;
    DecalRecord record = {};
    Vector3f centre = {};
    float size = 0.0f;
    Vector3f localNormal = {};
    Vector3f corners[4] = {};
    Transform34f inverseDecalFrame = {};
    float tangent[4] = {};
    DecalSet* decalSet = nullptr;

    // Lays one hit decal, or nothing.
    void Apply();
    // Finds or creates the part's decal set (with new; the render record
    // owns it from then on); false when the part has no render record.
    bool EnsureDecalSet();
    // The record's light values (a probe when the material asks for one),
    // subset and light group.
    void Light();
};

}  // namespace geometry
