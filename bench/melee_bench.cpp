// One blade sweep (Character::Melee) of a 1-unit blade moving one unit
// through 20 characters and a wall of 50,000 triangles: two swept
// triangles against every capsule sample of the characters, and 20 rays
// from the old to the new edge through the scene's geometry tree. The
// peer does the same work plainly: the same rays as RayFilter queries
// through the same tree, and ClosestPointOnTriangle on the same capsule
// samples against the same two triangles. Target: a ratio of 1.5 or less.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "character/character.h"
#include "character/character_package.h"
#include "character/melee.h"
#include "character/query_filters.h"
#include "geometry/closest_point.h"
#include "geometry/geometry_tree.h"
#include "geometry/shape_mesh_block.h"
#include "geometry/shape_ray_index.h"
#include "geometry/tri_mesh.h"
#include "model/collision_volumes.h"
#include "model/instance/model_instance.h"
#include "model_block_writer/model_block_writer.h"
#include "peer_ratio.h"
#include "runtime/content/data_context.h"
#include "runtime/content/material_set.h"
#include "support/model_scene_fake.h"

using namespace character;

namespace {

constexpr int kCharacters = 20;

// The attacker: a character whose current weapon the sweep chooses.
class ArmedCharacter : public Character {
public:
    using Character::Character;
    // Returns whatever the sweep has assigned, which is null until the Sweep constructor sets it.
    const WeaponDefinition* GetCurrentWeapon() override { return weapon; }
    const WeaponDefinition* weapon = nullptr;
};
constexpr int kGridSide = 158;  // 158 x 158 quads: 49,928 triangles
constexpr float kWallX = 20.0f;
constexpr double kAttackerX = -50.0;

tools::ModelDesc CrewModel() {
    tools::ModelDesc m;
    // The spine hangs off joint 0 and sits 0.8 above it. Each joint carries an upright capsule 0.8
    // long, so together the capsule axes run from 0 to 1.6 in height, and the blade's span of 0.2
    // to 1.2 meets both.
    m.joints = {{"hips", -1, tools::kIdentity, 0},
                {"spine", 0, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0.8f, 0}, 0}};
    tools::MeshDesc mesh;
    mesh.capsules = {{0, {0, 0, 0}, {0, 0.8f, 0}, 0.3f, 0, {}, -1},
                     {1, {0, 0, 0}, {0, 0.8f, 0}, 0.25f, 1, {}, -1}};
    mesh.subsetCount = 1;
    m.meshes = {mesh};
    m.parts = {{"body", 0, -1, 0}};
    return m;
}

// One material without effect entries.
struct Materials {
    std::vector<uint32_t> words;
    Materials() {
        // The block is the set's header with one entry directly behind it, measured in 32-bit
        // words. The rest stays zero, and the set's list then refers to that entry inside the same
        // storage, so words must not be resized afterwards.
        const size_t header = sizeof(MaterialSet) / 4;
        words.assign(header + sizeof(runtime::MaterialEntry) / 4, 0);
        auto* set = reinterpret_cast<MaterialSet*>(words.data());
        set->size = uint32_t(4 * words.size());
        auto* entry = reinterpret_cast<runtime::MaterialEntry*>(words.data() + header);
        entry->opacity = 1.0f;
        set->materials.Set(1, entry);
    }
};

// A wall across x = kWallX from y -1 to 3 and z -2 to 2, in a grid of quads.
struct Wall {
    ModelPartState state;
    ShapeMeshBlock* block = nullptr;
    ShapeRayIndex* rays = nullptr;

    Wall() {
        TriMesh mesh;
        // 158 quads need 159 vertices a side. Neighbouring quads share them, 25,281 in all, with
        // vertex (i, j) at i * n + j, where i climbs in y and j runs along z.
        const int n = kGridSide + 1;
        mesh.vertices.SetCount(n * n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                mesh.vertices[i * n + j] = {kWallX, -1.0f + 4.0f * float(i) / float(kGridSide),
                                            -2.0f + 4.0f * float(j) / float(kGridSide)};
        mesh.indices.SetCount(6 * kGridSide * kGridSide);
        // Quad (i, j) owns six indices from 6 * (i * 158 + j), and its corners are passed in order
        // around the quad. Quad (1, 0) writes from index 948 with corners 159, 160, 319 and 318.
        for (int i = 0; i < kGridSide; ++i)
            for (int j = 0; j < kGridSide; ++j)
                WriteQuadIndices(&mesh.indices[6 * (i * kGridSide + j)], uint32_t(i * n + j),
                                 uint32_t(i * n + j + 1), uint32_t((i + 1) * n + j + 1),
                                 uint32_t((i + 1) * n + j));
        mesh.BuildEdges();
        std::vector<int32_t> materials(size_t(2 * kGridSide * kGridSide), 0);
        block = BuildShapeMeshBlock(mesh, false, materials.data());
        state.shape.triangleMesh = &block->mesh;
        state.shape.meshIndex = &block->index;
        // The ray index is built from the mesh and index inside the block, so the block has to
        // exist first.
        rays = BuildShapeRayIndex(block->mesh, block->index);
        state.shape.rayIndex = rays;
        state.collisionFlags = kPartCollidesWithBodies;
        state.shape.UpdateWorldBounds();
    }
    ~Wall() {
        // Taken down in reverse: the shape leaves its tree, then the ray index goes, then the
        // block it was built from.
        state.shape.Unlink();
        FreeShapeRayIndex(rays);
        MemFree(block);
    }
};

// Owns all that one sweep needs. Members are destroyed in reverse order, so the wall, declared
// after the scene, unlinks its shape while the scene's tree still exists.
struct Sweep {
    std::vector<uint8_t> bytes;
    ModelTypeRecord type = {};
    LoadedElement element;
    test_support::FakeModelScene scene;
    Materials materials;
    MaterialSet* savedMaterials = nullptr;
    Wall wall;
    CharacterPackage package;
    std::vector<Character*> crowd;
    Character* attacker = nullptr;
    WeaponDefinition weapon;
    Vector3f base0, tip0;  // the blade's place before the swing

    Sweep() {
        // The material set is global, so the old one is kept here and restored by the destructor
        // before this object's own materials go away.
        savedMaterials = g_dataContext.materials;
        g_dataContext.materials = reinterpret_cast<MaterialSet*>(materials.words.data());
        InstallQueryFilters();
        scene.useTree = true;
        bytes = tools::ModelBlockBytes(CrewModel());
        type.elementGroup = -1;
        type.scriptTable = -1;
        element.index = -1;
        element.type = &type;
        element.block = reinterpret_cast<ModelData*>(bytes.data());
        // The wall is inserted and its group refreshed before anything queries the tree.
        GeometryTree::Insert(scene.tree.groups[kTreeParts], wall.state.shape);
        GeometryTree::Refresh(scene.tree.groups[kTreeParts]);
        // The crowd stands along the swing, just before the wall.
        for (int i = 0; i <= kCharacters; ++i) {
            // Index 0 is the attacker, far off at x = -50. The other twenty run from x = 19.55, z
            // = -0.36 to x = 20.5, z = 0.4, so they stand on both sides of the wall's plane at x =
            // 20.
            const double x = i == 0 ? kAttackerX : kWallX - 0.5 + 0.05 * i;
            const double z = i == 0 ? 0.0 : -0.4 + 0.04 * i;
            Character* c = Make(x, z, i == 0);
            if (i == 0)
                attacker = c;
            else
                crowd.push_back(c);
        }
        weapon.kind = kWeaponMelee;
        weapon.minimumDamage = weapon.maximumDamage = 1.0f;
        weapon.bladeName = String::FromCString("sword");
        weapon.markType = kMarkSword;
        // The cast is valid because Make built index 0 with armed set, as an ArmedCharacter.
        static_cast<ArmedCharacter*>(attacker)->weapon = &weapon;
        const int32_t at = attacker->bladeLinks.Grow(1);
        BladeLink* blade = new (&attacker->bladeLinks[at]) BladeLink();
        blade->name = String::FromCString("sword");
        // The blade is given relative to joint 0, which stands 70 units from the wall. An offset
        // of 69.5 puts the blade at x = 19.5 before the swing and at 20.5 after it, so it crosses
        // the wall halfway.
        const float x = float(kWallX - 0.5 - kAttackerX);
        blade->position = {x, 0.2f, 0.0f};
        blade->secondPoint = {x, 1.2f, 0.0f};
        blade->thirdPoint = {0.0f, 0.0f, 1.0f};
        blade->joint = 0;
        blade->blade = 1;
        // StartBlades records where the blade is now. Those points are saved for Rewind, and only
        // then does the attacker move one unit along x; moving first would leave no distance to
        // sweep.
        attacker->StartBlades();
        base0 = blade->previousBase;
        tip0 = blade->previousTip;
        Place(attacker, kAttackerX + 1.0, 0.0);
    }
    // This body runs before the members are destroyed, so the scene, package and model block still
    // exist while the characters and their models are released.
    ~Sweep() {
        for (Character* c : crowd) Free(c);
        Free(attacker);
        g_dataContext.materials = savedMaterials;
    }
    Character* Make(double x, double z, bool armed) {
        auto* model = new ModelInstance;
        // The model gets its scene before it is set up from the shared element, and the character
        // is built on the finished model.
        model->scene = &scene;
        model->InitFromResource(&element);
        Character* c = armed ? new ArmedCharacter(&package, model) : new Character(&package, model);
        scene.characters.Add(c);
        Place(c, x, z);
        return c;
    }
    static void Place(Character* c, double x, double z) {
        Transform3d at;
        at.SetScaledIdentity(1.0);
        at.translation.Set(x, 0.0, z);
        c->model->SetTransform(at, false);
    }
    void Free(Character* c) {
        // The model pointer is read first because the character is gone after the delete. The
        // model is destroyed separately, once it has been detached from the scene.
        ModelInstance* model = c->model;
        delete c;
        model->scene = nullptr;
        ModelInstance::Destroy(model);
    }
    // Back to the blade's place before the swing, with an empty hit list.
    void Rewind() {
        // Only the old edge is put back. The attacker stays at the end of the swing, so each pass
        // sweeps the same unit of distance, and the emptied list lets the same victims count
        // again.
        BladeLink& blade = attacker->bladeLinks[0];
        blade.previousBase = base0;
        blade.previousTip = tip0;
        blade.flag = 1;
        attacker->attackHits.count = 0;
    }
};

void BM_Melee(benchmark::State& state) {
    Sweep sweep;
    int64_t hits = 0;
    for (auto _ : state) {
        // The rewind is part of the measured time, but it only assigns a few fields.
        sweep.Rewind();
        hits += sweep.attacker->Melee();
    }
    state.counters["ray hits"] = double(hits) / double(state.iterations());
    // The list is emptied before each pass, so this is the number of victims of the last sweep,
    // while the ray hits above are an average over all of them.
    state.counters["victims"] = double(sweep.attacker->attackHits.count);
}
BENCHMARK(BM_Melee);

void BM_PlainRaysAndSamples(benchmark::State& state) {
    Sweep sweep;
    const BladeLink& blade = sweep.attacker->bladeLinks[0];
    const Transform3d& joint = *sweep.attacker->model->JointTransform(0);
    Vector3f a = blade.position, b = blade.secondPoint;
    // The points are changed in place, from the joint's space into the one where p0 and p1 were
    // recorded; a and b are then the blade after the swing.
    joint.TransformPoint(a);
    joint.TransformPoint(b);
    const Vector3f p0 = sweep.base0, p1 = sweep.tip0;
    int64_t hits = 0;
    double nearest = 0.0;
    for (auto _ : state) {
        for (Character* c : sweep.crowd)
            for (const model::ModelPart* part : c->model->parts)
                for (const MeshCapsule& capsule : part->mesh->capsules) {
                    Vector3f ca, cb;
                    // Capsules are placed anew in each pass, so the peer's time includes moving
                    // them with their joints.
                    PlaceCapsule(*c->model, capsule, ca, cb);
                    for (int k = 0; k < kCapsuleSamples; ++k) {
                        Vector3d p, delta, normal;
                        p.SetFromFloat(CapsuleSample(ca, cb, k));
                        // The blade sweeps the quad p0, p1, b, a. It is split along the diagonal
                        // from p0 to b into the two triangles tested here.
                        ClosestPointOnTriangle(p, p0, p1, b, delta, normal);
                        nearest += delta.LengthSquared();
                        ClosestPointOnTriangle(p, p0, b, a, delta, normal);
                        nearest += delta.LengthSquared();
                    }
                }
        for (int k = 0; k < 20; ++k) {
            // Rays start at the middle of twenty equal parts of the blade, from 0.025 for k = 0 to
            // 0.975 for k = 19, so none lies on an end point.
            const float f = (float(k) + 0.5f) / 20.0f;
            RayFilter ray;
            ray.origin = {p0.x + f * (p1.x - p0.x), p0.y + f * (p1.y - p0.y),
                          p0.z + f * (p1.z - p0.z)};
            const Vector3d end = {a.x + f * (b.x - a.x), a.y + f * (b.y - a.y),
                                  a.z + f * (b.z - a.z)};
            // The direction is the end point minus the origin. The swing is one unit long, so this
            // vector already has length 1 and a maxDistance of 1 reaches just to the new edge.
            ray.direction = end;
            ray.direction.Subtract(ray.origin);
            ray.maxDistance = 1.0;
            GeometryTree::RayQuery(sweep.scene.tree.groups[kTreeParts], ray);
            hits += ray.bestShape != nullptr;
        }
        // The summed squared distances are used here so that the closest-point work cannot be
        // dropped as unused.
        benchmark::DoNotOptimize(nearest);
    }
    state.counters["ray hits"] = double(hits) / double(state.iterations());
}
BENCHMARK(BM_PlainRaysAndSamples);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The sweep is named first and its plain peer second, and PrintRatios compares the two after
    // the run.
    PeerRatioReporter reporter(std::vector<PeerPair>{{"BM_Melee", "BM_PlainRaysAndSamples"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
