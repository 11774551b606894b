// Blood splats and hit decals on the stand-in scene's floor and wall. The
// scene's decal host (DemoDecals) makes parts of the scene's instances decal
// targets: each gets a part state (its render mesh as a collision shape in
// the host's own geometry tree, placed by the instance's root joint, one
// material record per triangle from its subsets) and keeps its decal set in
// the part's render record, which the decal pass draws. The host's damage
// definition names the splat variants (models\blood_a .. _c) and the hit
// mark variants (models\scorch_a, _b).
//
// At start the demo lays three splats and two hit decals (AddDemoDecals);
// later hits go through Splat and Hit.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "demo/demo_namespace.h"
#include "demo/stand_in_scene.h"
#include "geometry/damage_definition.h"
#include "geometry/geometry_tree.h"
#include "geometry/mesh_damage.h"
#include "geometry/model_part_state.h"
#include "geometry/shape_mesh_block.h"
#include "runtime/base/mt_random.h"

namespace demo {

// The demo's variant models: splats, then hit marks.
constexpr const char* kSplatModels[] = {"models\\blood_a", "models\\blood_b", "models\\blood_c"};
constexpr const char* kHitMarkModels[] = {"models\\scorch_a", "models\\scorch_b"};
constexpr int32_t kSplatVariants = 3;
constexpr int32_t kHitMarkVariants = 2;
// The random numbers' seed: the variants and rolls repeat run after run.
constexpr uint32_t kDecalSeed = 31;

// The demo's start: splats and hit decals at world points, along the
// surface's outward normal. Part 0 of the named instance, or of the wall's
// brick (piece) when the model is the brick's.
struct DemoDecalSpot {
    bool splat;  // else a hit decal
    const char* model;
    int32_t piece;  // the wall's brick; -1 for other models
    Vector3f point;
    Vector3f normal;
};
constexpr DemoDecalSpot kDemoDecalSpots[] = {
    {true, "models\\floor", -1, {0.9f, -1.15f, 0.0f}, {0.0f, 0.0f, 1.0f}},
    {true, "models\\floor", -1, {-0.85f, 1.1f, 0.0f}, {0.0f, 0.0f, 1.0f}},
    {true, "models\\brick", 12, {-0.75f, 2.85f, 1.75f}, {0.0f, -1.0f, 0.0f}},
    {false, "models\\floor", -1, {0.5f, -1.6f, 0.0f}, {0.0f, 0.0f, 1.0f}},
    {false, "models\\brick", 15, {0.75f, 2.85f, 1.75f}, {0.0f, -1.0f, 0.0f}},
};

// A part that takes decals.
struct DemoDecalTarget {
    ModelPartState state;
    PartRenderData* part = nullptr;
    const ModelMesh* mesh = nullptr;  // the part's render mesh
    ShapeMeshBlock* block = nullptr;
    std::vector<int32_t> materials;  // per triangle: the model's material record
    std::vector<int32_t> ids;
    int32_t materialCount = 0;
};

class DemoDecals : public DemoPiece, public DecalHost {
public:
    DemoDecals();
    ~DemoDecals() override;
    DemoDecals(const DemoDecals&) = delete;
    DemoDecals& operator=(const DemoDecals&) = delete;

    // False when a variant model is missing (logged): no decal is laid.
    bool Ready() const { return ready_; }

    // Part p of the instance as a decal target (once per part); null when
    // the part has no mesh or its indices leave its positions (logged).
    DemoDecalTarget* AddTarget(DemoInstance& instance, int32_t p);
    int32_t TargetCount() const { return int32_t(targets_.size()); }
    DemoDecalTarget& TargetAt(int32_t i) { return *targets_[size_t(i)]; }

    // A splat or a hit decal (of the damage level) at a world point of the
    // target, along the surface's outward normal there (unit). False when
    // nothing was laid: no triangle of the part lies at the point, the spot
    // is covered, or the projection is empty.
    bool Splat(DemoDecalTarget& target, const Vector3f& point, const Vector3f& normal);
    bool Hit(DemoDecalTarget& target, const Vector3f& point, const Vector3f& normal, int32_t level);

    // DecalHost.
    uint32_t ModelFlags(const ModelPartState&) override { return 0; }
    DecalSet** DecalSlot(const ModelPartState& part) override;
    bool Material(const ModelPartState& part, int32_t material, DecalMaterial& out) override;
    bool HasLightGroups(const ModelPartState&) override { return false; }
    int32_t SubsetCount(const ModelPartState&) override { return 0; }
    const DecalSubset* Subset(const ModelPartState&, int32_t) override { return nullptr; }
    GeometryTree* Tree() override { return &tree_; }
    LightSampler* Sampler() override { return nullptr; }
    MtRandom& Random() override { return random_; }
    const ModelMesh* PartMesh(const ModelPartState& part) override;

private:
    // The damage definition block: one entry naming every variant.
    struct Definitions {
        DamageDefinitionTable table;
        DamageDefinitionEntry entry;
        int32_t variants[kHitMarkVariants + kSplatVariants];
    };

    DemoDecalTarget* Of(const ModelPartState& part);
    // The work record of a hit at the point: the target's shape moved to
    // where its instance now stands, the triangle nearest the point.
    bool Prepare(DemoDecalTarget& target, const Vector3f& point, const Vector3f& normal,
                 MeshDamage& work);
    // The work record's decal was stored.
    static bool Laid(const MeshDamage& work);

    bool ready_ = false;
    GeometryTree tree_;
    MtRandom random_;
    std::unique_ptr<Definitions> definitions_;
    std::vector<std::unique_ptr<DemoDecalTarget>> targets_;
    DecalHost* previous_ = nullptr;
};

// The scene's decal host, installed, with the demo's start spots laid;
// null when it cannot be made (logged).
DemoDecals* AddDemoDecals(StandInScene& scene);

}  // namespace demo
