#include "geometry/mesh_splat.h"

#include <climits>
#include <cmath>
#include <numbers>
#include <utility>

#include "geometry/damage_definition.h"
#include "geometry/mesh_damage.h"
#include "geometry/meshcut/mesh_projection.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/mspace.h"
#include "runtime/base/mt_random.h"
#include "runtime/content/model_mesh.h"

namespace geometry {

namespace {

constexpr double kDrawScale = 1.0 / 4294967296.0;  // a 32-bit draw to [0, 1)
// A spot whose coverage by earlier decals passes this many squared splat
// radii takes no more splats.
constexpr double kCoverageLimit = 4.0;
// Target triangles must face the hit normal by more than this (cosine);
// splat triangles by more than cos 75 degrees.
constexpr float kTargetFacing = 0.1f;
constexpr float kShapeFacing = 0.258819f;

Vector3f Cross(const Vector3f& a, const Vector3f& b) {
    Vector3f c;
    c.Cross(a, b);
    return c;
}

// x a + y b + z c + t.
Vector3f Combine(const Vector3f& a, const Vector3f& b, const Vector3f& c, const Float3& p,
                 const Vector3f& t) {
    return {RoundToFloat(double(a.x) * p.x + double(b.x) * p.y + double(c.x) * p.z + t.x),
            RoundToFloat(double(a.y) * p.x + double(b.y) * p.y + double(c.y) * p.z + t.y),
            RoundToFloat(double(a.z) * p.x + double(b.z) * p.y + double(c.z) * p.z + t.z)};
}

// A caller-filled projection array of n items from the calling thread's heap.
template <typename T>
bool Allocate(ProjectionList<T>& list, uint32_t n) {
    list.count = 0;
    if (n == 0) return true;
    if (n > uint32_t(INT32_MAX) / sizeof(T)) return false;
    if (ResizeBlock(&list.data, sizeof(T) * n) == nullptr) return false;
    list.count = int32_t(n);
    return true;
}

// Every index of the range names a position of the mesh.
bool IndicesFit(const ModelMesh& mesh, uint32_t first, uint32_t count) {
    if (first > mesh.indices.count || count > mesh.indices.count - first) return false;
    for (uint32_t i = first; i < first + count; ++i) {
        if (mesh.indices[i] >= mesh.positions.count) return false;
    }
    return true;
}

// The projection record's arrays and the texture pairs go when Build ends.
struct ProjectionScope {
    mesh_projection m = {};
    ProjectionList<float> pairs = {};
    ~ProjectionScope() {
        m.free_arrays();
        MemFree(pairs.data);
    }
};

// The part's decals within reach of a splat of radius g at point cover more
// than the limit.
bool SpotCovered(const DecalSet& set, const Vector3f& point, float g) {
    const double limit = kCoverageLimit * g * g;
    double sum = 0.0;
    for (int32_t i = 0; i < set.records.count; ++i) {
        const DecalRecord& other = set.records[i];
        const double r = other.radius;
        const double d = other.hitPoint.Distance(point);
        if (d * d > (g + r) * (g + r)) continue;
        double o;
        if (g > d + r) {
            o = r;  // the record lies inside the new splat
        } else if (r > d + g) {
            o = g;  // the new splat lies inside the record
        } else {
            o = (g + r - d) / 2;
        }
        sum += o * o;
        if (sum > limit) return true;
    }
    return false;
}

}  // namespace

void MeshSplat::Build(MeshDamage& work) {
    DecalHost* host = CurrentDecalHost();
    if (host == nullptr || work.shape == nullptr) return;
    const DamageDefinitionView definitions(work.definitions, work.definitionsSize);
    const DamageDefinitionEntry* entry = definitions.Entry(work.definition);
    if (entry == nullptr) {
        LogLine(kLogError, "MeshSplat::Build: damage definition outside its table");
        return;
    }
    if (entry->splatCount <= 0 || !work.EnsureDecalSet()) return;
    DecalSet& set = *work.decalSet;

    MtRandom& random = host->Random();
    work.variant =
        entry->firstSplat + int32_t(std::floor(entry->splatCount * (random.Next() * kDrawScale)));
    int32_t catalogIndex = -1;
    if (!definitions.Variant(work.variant, catalogIndex)) {
        LogLine(kLogError, "MeshSplat::Build: splat variant outside the variant list");
        return;
    }
    const LoadedElement* element = host->VariantModel(catalogIndex);
    const ModelMesh* splat = DecalMesh(element);
    if (splat == nullptr) {
        LogLine(kLogError, "MeshSplat::Build: splat variant model cannot be had");
        return;
    }
    const float g = DecalMeshRadius(*splat);
    const Transform34f* partTransform = work.shape->shape.transform;

    DecalRecord& record = work.record;
    record = {};
    record.model = element;
    record.material = DecalMeshMaterial(DecalMesh(element, true));
    record.partTransform = partTransform;
    record.subset = -1;
    record.lightGroup = -1;
    record.firstVertex = set.vertexCount;
    record.vertexCount = 0;
    record.radius = g;
    record.hitPoint = work.hitPoint;
    record.mode = 2;
    work.mode = 2;

    if (SpotCovered(set, work.hitPoint, g)) return;

    // The splat frame: N on the hit normal, X across it turned by a random
    // roll, Y = N x X. X is normalised, so the splat keeps its size and its
    // tangent is a unit vector whatever the normal.
    Vector3f n = work.hitNormal;
    n.Normalize();
    const Vector3f h =
        std::fabs(n.x) > 0.5f ? Vector3f{0.0f, 0.0f, 1.0f} : Vector3f{1.0f, 0.0f, 0.0f};
    Vector3f x = Cross(h, n);
    x.Normalize();
    const float angle = RoundToFloat(2 * std::numbers::pi * (random.Next() * kDrawScale));
    Transform34f roll = {};
    Matrix3::FromAxisAngle(roll.axes, angle, n.x, n.y, n.z);
    roll.RotateVector(x);
    Vector3f y = Cross(n, x);
    Vector3f point = work.hitPoint;
    bool mirroring = false;
    if (partTransform != nullptr) {
        Transform34f inverse;
        inverse.SetRigidInverse(*partTransform);
        inverse.TransformPoint(point);
        inverse.RotateVector(n);
        inverse.RotateVector(x);
        inverse.RotateVector(y);
        mirroring = !partTransform->Determinant();
    }
    Vector3f direction = n;
    direction.Normalize();

    const ModelMesh* target = host->PartMesh(*work.shape);
    if (target == nullptr) return;
    const MeshSubset* subset = splat->subsets.count != 0 ? &splat->subsets[0] : nullptr;
    if (!IndicesFit(*target, 0, target->indices.count) || subset == nullptr ||
        subset->firstIndex < 0 || subset->indexCount < 0 ||
        !IndicesFit(*splat, uint32_t(subset->firstIndex), uint32_t(subset->indexCount))) {
        LogLine(kLogError, "MeshSplat::Build: mesh index outside its positions");
        return;
    }

    ProjectionScope scope;
    mesh_projection& m = scope.m;
    if (!Allocate(m.target_indices, target->indices.count) ||
        !Allocate(m.target_positions, target->positions.count) ||
        !Allocate(m.shape_indices, uint32_t(subset->indexCount)) ||
        !Allocate(m.shape_positions, splat->positions.count)) {
        LogLine(kLogError, "MeshSplat::Build: projection arrays cannot be had");
        return;
    }
    m.target_mesh = target;
    m.shape_mesh = splat;
    // A mirrored part's triangles wind the other way round.
    const bool mirrored = work.mirrored != 0;
    for (int32_t i = 0; i < m.target_indices.count; ++i) {
        m.target_indices.data[i] = int32_t(target->indices[uint32_t(i)]);
    }
    for (int32_t i = 0; i < m.target_positions.count; ++i) {
        const Float3& p = target->positions[uint32_t(i)];
        m.target_positions.data[i] = {p.x, p.y, p.z};
    }
    for (int32_t i = 0; i < m.shape_indices.count; ++i) {
        m.shape_indices.data[i] = int32_t(splat->indices[uint32_t(subset->firstIndex + i)]);
    }
    const auto reverse = [](ProjectionList<int32_t>& indices) {
        for (int32_t i = 0; i + 2 < indices.count; i += 3) {
            std::swap(indices.data[i + 1], indices.data[i + 2]);
        }
    };
    if (mirrored) reverse(m.target_indices);
    // The frame itself turns the splat's windings when the part transform
    // mirrors; a mirrored part turns them once more.
    if (mirrored != mirroring) reverse(m.shape_indices);
    for (int32_t i = 0; i < m.shape_positions.count; ++i) {
        m.shape_positions.data[i] = Combine(x, y, n, splat->positions[uint32_t(i)], point);
    }
    m.origin = point;
    m.direction = mirrored ? Vector3f{-direction.x, -direction.y, -direction.z} : direction;
    m.target_facing_limit = kTargetFacing;
    m.shape_facing_limit = kShapeFacing;

    m.project();
    m.shape_tex_coords(scope.pairs);
    const int32_t count = m.output_indices.count;
    if (count == 0 || scope.pairs.count != m.output_positions.count) return;
    if (!set.Reserve(count)) {
        LogLine(kLogError, "MeshSplat::Build: decal vertices cannot grow");
        return;
    }
    DecalVertex* out = set.AppendVertices(count);
    for (int32_t i = 0; i < count; ++i) {
        const int32_t k = m.output_indices.data[i];
        DecalVertex& v = out[i];
        v.position = m.output_positions.data[k];
        v.normal = n;
        v.zero = 0.0f;
        v.u = scope.pairs.data[2 * k];
        v.v = scope.pairs.data[2 * k + 1];
        v.uv1[0] = 0.0f;
        v.uv1[1] = 0.0f;
        v.tangent[0] = x.x;
        v.tangent[1] = x.y;
        v.tangent[2] = x.z;
        v.tangent[3] = 1.0f;
    }
    record.vertexCount = count;
    work.Light();
    if (!set.Append(record)) {
        // The vertices would belong to no record.
        set.vertexCount = record.firstVertex;
        LogLine(kLogError, "MeshSplat::Build: splat record cannot be stored");
    }
}

}  // namespace geometry
