/*
 * Turns parts of scene instances into decal targets and lays decals on them. The constructor fills
 * one definition block and installs the object as the current decal host. AddTarget builds a
 * collision shape from a part's render mesh and links it into the host's own tree. Splat and Hit
 * both go through Prepare, which finds the struck triangle and fills a work record, then run the
 * geometry code with this host current and let Laid judge the result. The host callbacks find
 * their target by the address of its part state, so a target must stay where it was created.
 */
#include "demo/demo_decals.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "demo/demo_wall.h"
#include "geometry/closest_point.h"
#include "geometry/mesh_splat.h"
#include "geometry/tri_mesh.h"
#include "render/model_part.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/mspace.h"
#include "runtime/content/model_catalog.h"
#include "runtime/content/model_data.h"
#include "runtime/content/model_mesh.h"

namespace demo {

namespace {

// A point farther than this from every triangle of the part is not on it.
constexpr double kOnPartDistance = 0.01;

void LogMissing(const char* what, const char* name) {
    // A longer message is cut at 299 characters and still ends in a zero.
    char line[300];
    snprintf(line, sizeof(line), "demo scene: %s %s", what, name);
    LogLine(kLogError, line);
}

}  // namespace

// The variants array holds the hit marks first and the splats after them: slots 0 and 1, then 2 to
// 4. The entry's first and count fields describe those two runs, so they must change together with
// the order in which the loops below fill the slots.
DemoDecals::DemoDecals() {
    random_.Seed(kDecalSeed);
    definitions_ = std::make_unique<Definitions>();
    Definitions& d = *definitions_;
    std::memset(&d, 0, sizeof(d));
    d.table.entries.Set(1, &d.entry);
    d.table.variants.Set(kHitMarkVariants + kSplatVariants, d.variants);
    d.entry.firstHitDecal = 0;
    d.entry.hitDecalCount = kHitMarkVariants;
    d.entry.rollStep = 0.0f;
    d.entry.firstSplat = kHitMarkVariants;
    d.entry.splatCount = kSplatVariants;
    ready_ = true;
    // A missing model clears ready_ but does not stop the loops, so one run logs each variant that
    // is missing.
    const auto variant = [&](const char* name, int32_t slot) {
        const LoadedElement* e = FindOrAddModelName(TextRef(name));
        if (e == nullptr || e->block == nullptr || DecalMesh(e) == nullptr) {
            LogMissing("no decal model", name);
            ready_ = false;
            return;
        }
        d.variants[slot] = e->index;
    };
    for (int32_t i = 0; i < kHitMarkVariants; ++i) variant(kHitMarkModels[i], i);
    for (int32_t i = 0; i < kSplatVariants; ++i) variant(kSplatModels[i], kHitMarkVariants + i);
    previous_ = SetDecalHost(this);
}

DemoDecals::~DemoDecals() {
    // Another host may have been installed since; it is left in place.
    if (CurrentDecalHost() == this) SetDecalHost(previous_);
    // The decal sets stay with the parts' render records, which free them.
    for (auto& t : targets_) {
        // The shape leaves the tree before its block is freed, because it points at the mesh and
        // the index inside that block.
        t->state.shape.Unlink();
        MemFree(t->block);
    }
}

DemoDecalTarget* DemoDecals::AddTarget(DemoInstance& instance, int32_t p) {
    if (p < 0 || p >= instance.instance.partCount) return nullptr;
    PartRenderData* part = instance.instance.parts[p].part;
    // The render record is the key: asking again for the same part returns the existing target
    // instead of linking a second shape.
    for (auto& t : targets_)
        if (t->part == part) return t.get();
    const ModelMesh* mesh = part != nullptr ? part->mesh : nullptr;
    const ModelData* block = part != nullptr ? part->resource : nullptr;
    if (mesh == nullptr || block == nullptr || mesh->indices.count < 3 ||
        mesh->indices.count % 3 != 0) {
        LogMissing("no decal mesh on", instance.name);
        return nullptr;
    }
    auto target = std::make_unique<DemoDecalTarget>();
    DemoDecalTarget& t = *target;
    t.part = part;
    t.mesh = mesh;
    const int32_t triangles = int32_t(mesh->indices.count / 3);
    // Triangles that no valid subset covers keep -1, which Material refuses.
    t.materials.assign(size_t(triangles), -1);
    t.ids.resize(size_t(triangles));
    for (int32_t i = 0; i < triangles; ++i) t.ids[size_t(i)] = i;
    // Each subset's triangles take its material record.
    const MaterialRecord* records = block->materials.Items();
    t.materialCount = int32_t(block->materials.count);
    for (const MeshSubset& s : mesh->subsets) {
        const MaterialRecord* m = s.material.Get<const MaterialRecord>();
        // The record's position in the model's material array is its number; a subset without a
        // material gets -1 and is skipped.
        const int64_t index = m != nullptr && records != nullptr ? m - records : -1;
        if (index < 0 || index >= t.materialCount || s.firstIndex < 0 || s.indexCount < 0) continue;
        // Index positions become triangle numbers, three to one: a subset with firstIndex 6 and
        // indexCount 9 covers triangles 2 to 4, end being 5. The clamp keeps a subset that runs
        // past the index list from writing outside materials.
        const int64_t end =
            std::min<int64_t>((int64_t(s.firstIndex) + s.indexCount) / 3, triangles);
        for (int64_t i = s.firstIndex / 3; i < end; ++i) t.materials[size_t(i)] = int32_t(index);
    }
    TriMesh shape;
    for (const Float3& v : mesh->positions) {
        const Vector3f p3 = {v.x, v.y, v.z};
        shape.vertices.AppendN(&p3, 1);
    }
    for (const uint32_t i : mesh->indices) {
        // Checked before the edges and the block are built from these indices. The target is not
        // in the tree yet, so returning here simply drops it.
        if (i >= mesh->positions.count) {
            LogMissing("a mesh index outside its positions on", instance.name);
            return nullptr;
        }
        shape.indices.AppendN(&i, 1);
    }
    shape.BuildEdges();
    t.block = BuildShapeMeshBlock(shape, true, t.materials.data());
    if (t.block == nullptr) {
        LogMissing("no decal shape for", instance.name);
        return nullptr;
    }
    t.state.shape.triangleMesh = &t.block->mesh;
    t.state.shape.meshIndex = &t.block->index;
    // The instance's root joint places the part, now and when it moves.
    t.state.shape.transform = part->bones;
    t.state.owner = &instance;
    t.state.part = p;
    // The state borrows the target's own vectors, so materials and ids must not be resized from
    // here on.
    t.state.triangleMaterials = t.materials.data();
    t.state.triangleMaterialCount = triangles;
    t.state.triangleIds = t.ids.data();
    t.state.triangleIdCount = triangles;
    t.state.shape.UpdateWorldBounds();
    // The tree links the shape by address. The target lives on the heap, so moving its pointer
    // into targets_, or that vector growing later, does not move the shape.
    GeometryTree::Insert(tree_.groups[0], t.state.shape);
    targets_.push_back(std::move(target));
    return targets_.back().get();
}

DemoDecalTarget* DemoDecals::Of(const ModelPartState& part) {
    for (auto& t : targets_)
        if (&t->state == &part) return t.get();
    return nullptr;
}

// Hands out the address of the render record's pointer, not the set itself, so a set stored
// through it stays with the part. Null for a part that is not a target.
DecalSet** DemoDecals::DecalSlot(const ModelPartState& part) {
    DemoDecalTarget* t = Of(part);
    return t != nullptr ? &t->part->decals : nullptr;
}

bool DemoDecals::Material(const ModelPartState& part, int32_t material, DecalMaterial& out) {
    const DemoDecalTarget* t = Of(part);
    if (t == nullptr || material < 0 || material >= t->materialCount) return false;
    // The demo's materials have no light sample sets: the decals take the
    // part's own light.
    out = {};
    return true;
}

const ModelMesh* DemoDecals::PartMesh(const ModelPartState& part) {
    const DemoDecalTarget* t = Of(part);
    return t != nullptr ? t->mesh : nullptr;
}

bool DemoDecals::Prepare(DemoDecalTarget& target, const Vector3f& point, const Vector3f& normal,
                         MeshDamage& work) {
    if (!ready_) return false;
    // The instance may have moved since: the tree places it anew.
    target.state.shape.UpdateWorldBounds();
    // The triangles are in the part's own space, so the world point goes through the inverse of
    // the joint's transform; without a transform the two spaces are the same.
    Vector3f local = point;
    if (target.state.shape.transform != nullptr) {
        Transform34f inverse;
        inverse.SetRigidInverse(*target.state.shape.transform);
        inverse.TransformPoint(local);
    }
    const ShapeTriangleMesh& mesh = *target.state.shape.triangleMesh;
    const Vector3d at = {local.x, local.y, local.z};
    int32_t best = -1;
    // Starting at the squared limit makes one test serve for both nearest and near enough: a point
    // 0.005 away gives 0.000025, below 0.0001, while one 0.02 away gives 0.0004 and leaves best at
    // -1. Of equally near triangles the first wins.
    double bestSquared = kOnPartDistance * kOnPartDistance;
    for (int32_t i = 0; i < mesh.TriangleCount(); ++i) {
        Vector3d delta, n;
        ClosestPointOnTriangle(at, mesh.Corner(i, 0), mesh.Corner(i, 1), mesh.Corner(i, 2), delta,
                               n);
        const double d = delta.x * delta.x + delta.y * delta.y + delta.z * delta.z;
        if (d < bestSquared) {
            bestSquared = d;
            best = i;
        }
    }
    if (best < 0) {
        LogLine(kLogError, "demo scene: a decal spot off its part");
        return false;
    }
    work.shape = &target.state;
    // The record takes the world point and normal; the local point served only the search.
    work.hitPoint = point;
    work.hitNormal = normal;
    work.triangle = best;
    work.definitions = definitions_.get();
    work.definitionsSize = uint32_t(sizeof(Definitions));
    work.definition = 0;
    return true;
}

bool DemoDecals::Splat(DemoDecalTarget& target, const Vector3f& point, const Vector3f& normal) {
    MeshDamage work;
    if (!Prepare(target, point, normal, work)) return false;
    // This host is current for the build even if another was installed since, and that one is put
    // back afterwards.
    DecalHost* previous = SetDecalHost(this);
    MeshSplat::Build(work);
    SetDecalHost(previous);
    return Laid(work);
}

bool DemoDecals::Hit(DemoDecalTarget& target, const Vector3f& point, const Vector3f& normal,
                     int32_t level) {
    MeshDamage work;
    if (!Prepare(target, point, normal, work)) return false;
    // The work record keeps only a pointer to kind, so kind has to live until Apply returns.
    const DecalHitKind kind = {level};
    work.hitKind = &kind;
    DecalHost* previous = SetDecalHost(this);
    work.Apply();
    SetDecalHost(previous);
    return Laid(work);
}

bool DemoDecals::Laid(const MeshDamage& work) {
    // A new decal is the set's last record, with the vertices it wrote.
    const DecalSet* set = work.decalSet;
    // A record without vertices laid nothing, even if the set holds decals from earlier hits; the
    // range comparison below tells those from the new one.
    if (set == nullptr || set->records.count == 0 || work.record.vertexCount == 0) return false;
    const DecalRecord& last = set->records[set->records.count - 1];
    return last.firstVertex == work.record.firstVertex &&
           last.vertexCount == work.record.vertexCount;
}

DemoDecals* AddDemoDecals(StandInScene& scene) {
    // The scene owns the host from here on, even when null is returned because a variant is
    // missing.
    DemoDecals* decals = scene.Keep(std::make_unique<DemoDecals>());
    if (!decals->Ready()) return nullptr;
    for (const DemoDecalSpot& spot : kDemoDecalSpots) {
        // A piece number picks a brick of the wall, such as 12; with -1 the instance is found by
        // its model name.
        DemoInstance* instance =
            spot.piece >= 0 ? DemoWallBrick(scene, spot.piece) : scene.FindInstance(spot.model);
        if (instance == nullptr) {
            LogMissing("no instance for a decal:", spot.model);
            // A spot that fails is passed over and the rest are still laid; the results of Splat
            // and Hit are not checked either.
            continue;
        }
        DemoDecalTarget* target = decals->AddTarget(*instance, 0);
        if (target == nullptr) continue;
        if (spot.splat) {
            decals->Splat(*target, spot.point, spot.normal);
        } else {
            decals->Hit(*target, spot.point, spot.normal, 0);
        }
    }
    return decals;
}

}  // namespace demo
