/*
 * Places a hit decal on a part: picks a variant, builds a frame around the hit normal, clips the
 * part's nearby triangles to the decal's square and stores the result in the shape's decal set.
 * Apply drives it all and needs a decal host installed through SetDecalHost, which supplies
 * materials, models, random draws and the geometry tree. EnsureDecalSet must succeed before
 * records are read, and Light runs last, on a record Apply has already filled, just before that
 * record is appended. Geometry is worked out in the part's space, while the hit point kept in the
 * record stays as it was given.
 */
#include "geometry/mesh_damage.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <numbers>

#include "geometry/clip_convex_polygons.h"
#include "geometry/damage_definition.h"
#include "geometry/geometry_filter.h"
#include "geometry/geometry_tree.h"
#include "geometry/light_sampler.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/mt_random.h"
#include "runtime/content/model_catalog.h"
#include "runtime/content/model_data.h"
#include "runtime/content/model_mesh.h"

namespace geometry {

namespace {

// One host for the whole module, held as a plain pointer and never deleted here; while it is null,
// no decals are made.
DecalHost* g_decalHost = nullptr;

constexpr double kPi = std::numbers::pi;
constexpr double kDrawScale = 1.0 / 4294967296.0;  // a 32-bit draw to [0, 1)
// Below this |n . N| a triangle stands edge-on to the decal: the corners
// cannot be projected onto it.
constexpr double kEdgeOnLimit = 1e-6;

Vector3f Cross(const Vector3f& a, const Vector3f& b) {
    Vector3f c;
    c.Cross(a, b);
    return c;
}

Vector3f Times(const Vector3f& v, double s) {
    return {RoundToFloat(v.x * s), RoundToFloat(v.y * s), RoundToFloat(v.z * s)};
}

Vector3f Plus(const Vector3f& a, const Vector3f& b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}

Vector3f Minus(const Vector3f& a, const Vector3f& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

// m times v (the axes are the columns).
Vector3f Rotate(const Matrix3f& m, const Vector3f& v) {
    return {
        RoundToFloat(double(m.axisX.x) * v.x + double(m.axisY.x) * v.y + double(m.axisZ.x) * v.z),
        RoundToFloat(double(m.axisX.y) * v.x + double(m.axisY.y) * v.y + double(m.axisZ.y) * v.z),
        RoundToFloat(double(m.axisX.z) * v.x + double(m.axisY.z) * v.y + double(m.axisZ.z) * v.z)};
}

}  // namespace

const LoadedElement* DecalHost::VariantModel(int32_t catalogIndex) {
    return GetModelElement(catalogIndex);
}

MtRandom& DecalHost::Random() {
    return g_random;
}

const ModelMesh* DecalHost::PartMesh(const ModelPartState&) {
    return nullptr;
}

// The meshes of a model data block are 124-byte mesh records at byte 32.
const ModelMesh* DecalMesh(const LoadedElement* element, bool last) {
    if (element == nullptr || element->block == nullptr) return nullptr;
    const auto& meshes = reinterpret_cast<const RelArray<ModelMesh>&>(element->block->meshes);
    if (meshes.count == 0) return nullptr;
    const ModelMesh& mesh = meshes[last ? meshes.count - 1 : 0];
    // The empty check covers the first mesh only; a caller asking for the last one must be ready
    // for a mesh without positions.
    if (!last && mesh.positions.count == 0) return nullptr;
    return &mesh;
}

float DecalMeshRadius(const ModelMesh& mesh) {
    // A mesh without attach points has no radius to read.
    if (mesh.attachPoints.count == 0) return 0.0f;
    return mesh.attachPoints[0].radius;
}

const void* DecalMeshMaterial(const ModelMesh* mesh) {
    if (mesh == nullptr || mesh->subsets.count == 0) return nullptr;
    return mesh->subsets[0].material.Get<const void>();
}

// Returns the former host so that a caller can put it back afterwards.
DecalHost* SetDecalHost(DecalHost* host) {
    DecalHost* previous = g_decalHost;
    g_decalHost = host;
    return previous;
}

DecalHost* CurrentDecalHost() {
    return g_decalHost;
}

bool MeshDamage::EnsureDecalSet() {
    DecalHost* host = g_decalHost;
    if (host == nullptr || shape == nullptr) return false;
    DecalSet** slot = host->DecalSlot(*shape);
    if (slot == nullptr) return false;
    // The set is created on first need and kept in the host's slot; decalSet only points at it.
    // After a failed allocation the slot is still null, so a later hit can try again.
    if (*slot == nullptr) {
        *slot = new (std::nothrow) DecalSet;
        if (*slot == nullptr) return false;
    }
    decalSet = *slot;
    return true;
}

// Fills the light fields of record: front and back colours from a probe, then the subset and light
// group of the hit triangle. Either half may be skipped, leaving the values Apply set.
void MeshDamage::Light() {
    DecalHost* host = g_decalHost;
    if (host == nullptr || shape == nullptr) return;
    const int32_t material = shape->MaterialOf(triangle);
    DecalMaterial info;
    if (material >= 0 && host->Material(*shape, material, info) && info.hasLightSampleSet) {
        LightSampler* sampler = host->Sampler();
        if (sampler != nullptr) {
            LightProbeQuery query;
            query.point.SetFromFloat(hitPoint);
            // Zeroed because SampleSceneLight can return without writing valid; the record then
            // stays unlit.
            LightProbe probe = {};
            // The probe reads only the first list, so the decal directions are swapped in for one
            // call and swapped back whatever its outcome.
            sampler->SwapDirections();
            SampleSceneLight(*sampler, query, probe);
            sampler->SwapDirections();
            if (probe.valid != 0) {
                record.front = probe.front;
                record.back = probe.back;
                record.lightDirection = probe.direction;
                record.lit = 1;
            }
        }
    }
    // Without light groups the subset and group keep the -1 given by Apply.
    if (!host->HasLightGroups(*shape)) return;
    record.subset = -1;
    const int32_t subsets = host->SubsetCount(*shape);
    const DecalSubset* subset = nullptr;
    for (int32_t i = 0; i < subsets; ++i) {
        const DecalSubset* s = host->Subset(*shape, i);
        if (s != nullptr && s->material == material) {
            record.subset = i;
            subset = s;
            break;
        }
    }
    // Group 0 is the fallback when no subset, id or range matches below.
    record.lightGroup = 0;
    if (subset == nullptr) return;
    const int32_t id = shape->IdOf(triangle);
    int32_t position = -1;
    for (int32_t i = 0; i < subset->idCount; ++i) {
        if (subset->ids[i] == id) {
            position = i;
            break;
        }
    }
    if (position < 0) return;
    for (int32_t g = 0; g < subset->groupCount; ++g) {
        const DecalLightGroupRange& range = subset->groups[g];
        // A range with first 10 and count 5 holds positions 10 to 14. Subtracting after the first
        // test avoids an overflow in first + count.
        if (position >= range.first && position - range.first < range.count) {
            record.lightGroup = g;
            return;
        }
    }
}

void MeshDamage::Apply() {
    DecalHost* host = g_decalHost;
    if (host == nullptr || shape == nullptr) return;
    if ((host->ModelFlags(*shape) & kModelNoDecals) != 0) return;
    const DamageDefinitionView definitionsView(definitions, definitionsSize);
    const DamageDefinitionEntry* entry = definitionsView.Entry(definition);
    if (entry == nullptr) {
        LogLine(kLogError, "MeshDamage::Apply: damage definition outside its table");
        return;
    }
    // A definition without hit decals is a normal case, so it ends quietly, unlike the bad indices
    // that are logged.
    if (entry->hitDecalCount <= 0) return;
    const int32_t material = shape->MaterialOf(triangle);
    DecalMaterial materialInfo;
    if (material < 0 || !host->Material(*shape, material, materialInfo)) {
        LogLine(kLogError, "MeshDamage::Apply: hit material outside the material records");
        return;
    }
    if (!EnsureDecalSet()) return;
    DecalSet& set = *decalSet;

    // Damage level, escalated by the decals already on this spot.
    const int32_t level = hitKind != nullptr ? hitKind->damageLevel : 0;
    // Levels are folded to 0, 1 or 2, so a level of 5 starts as mode 2 and skips the escalation.
    mode = level <= 0 ? 0 : (level == 1 ? 1 : 2);
    for (int32_t i = 0; i < set.records.count && mode < 2; ++i) {
        const DecalRecord& r = set.records[i];
        // An earlier decal of at least this mode whose radius covers the hit raises it: a mode 0
        // decal there lifts 0 to 1, and a later mode 1 record lifts that to 2, which ends the
        // loop.
        if (r.mode >= mode && Square(r.radius) >= r.hitPoint.DistanceSquared(hitPoint)) {
            mode = r.mode + 1;
        }
    }

    MtRandom& random = host->Random();
    variant = entry->firstHitDecal;
    // Mode 0 uses the first variant and higher modes draw from the rest. With 4 variants and a
    // draw halfway, floor(0.5 * 3) + 1 = 2, the third one; a lone variant serves all modes.
    if (mode != 0 && entry->hitDecalCount >= 2) {
        variant +=
            1 + int32_t(std::floor(random.Next() * double(entry->hitDecalCount - 1) * kDrawScale));
    }
    double s = mode == 1 ? 0.66 : 1.0;
    // Varies the size between 0.95 and 1.05 times. The draw is taken even for aimed decals, whose
    // size ignores s, so it advances the generator either way.
    s *= 0.95 + 0.1 * random.Next() * kDrawScale;

    int32_t catalogIndex = -1;
    if (!definitionsView.Variant(variant, catalogIndex)) {
        LogLine(kLogError, "MeshDamage::Apply: decal variant outside the variant list");
        return;
    }
    const LoadedElement* element = host->VariantModel(catalogIndex);
    const ModelMesh* decalMesh = DecalMesh(element);
    if (decalMesh == nullptr) {
        LogLine(kLogError, "MeshDamage::Apply: decal variant model cannot be had");
        return;
    }
    // Starts inside out so that the first position sets both ends; DecalMesh has refused a mesh
    // with no positions.
    Vector3d boxMin = {2e20, 2e20, 2e20}, boxMax = {-2e20, -2e20, -2e20};
    for (const Float3& p : decalMesh->positions) {
        const Vector3f v = {p.x, p.y, p.z};
        boxMin.MinOf(v);
        boxMax.MaxOf(v);
    }
    const double ex = boxMax.x - boxMin.x, ey = boxMax.y - boxMin.y, ez = boxMax.z - boxMin.z;
    // An aimed decal takes the model box's diagonal, so a box of 3 by 4 by 12 gives 13; others
    // take the scaled attach point radius.
    size = aimed != 0 ? RoundToFloat(std::sqrt(ex * ex + ey * ey + ez * ez))
                      : RoundToFloat(s * DecalMeshRadius(*decalMesh));

    // The decal's frame in the part's space.
    Vector3f point = hitPoint, normal = hitNormal, aim = aimedDirection;
    // Without a transform the hit values are used as they are.
    const Transform34f* partTransform = shape->shape.transform;
    if (partTransform != nullptr) {
        Transform34f inverse;
        inverse.SetRigidInverse(*partTransform);
        inverse.TransformPoint(point);
        inverse.RotateVector(normal);
        inverse.RotateVector(aim);
    }
    localNormal = normal;
    Vector3f y = {0.0f, 1.0f, 0.0f};
    const Vector3f z = normal;
    // A normal within about 37 degrees of vertical would make the cross product with the Y axis
    // short and unsteady, so the X axis is used there.
    if (std::fabs(z.y) > 0.8f) y = {1.0f, 0.0f, 0.0f};
    Vector3f x = Cross(y, z).Normalize();
    y = Cross(z, x).Normalize();

    double angle;
    const Vector3f across = Cross(aim, z);
    // An aim along the normal gives no direction across it: roll freely.
    if (aimed != 0 && across.LengthSquared() > 0.0f) {
        Vector3f w = across;
        w.Normalize();
        // The angle is 0 when the direction across the aim lies along x and a quarter turn when it
        // lies along y; the draw adds up to 0.1 radian either way.
        angle = kPi / 2 - std::atan2(double(w.Dot(x)), double(w.Dot(y))) +
                (0.2 * random.Next() * kDrawScale - 0.1);
    } else {
        angle = 2 * kPi * random.Next() * kDrawScale;
        const double k = entry->rollStep;
        // On steep walls the roll snaps down to a multiple of rollStep, a fraction of a full turn.
        // With 0.25 the step is about 1.571, so an angle of 2.0 becomes 1.571.
        if (k > 0.0 && std::fabs(z.y) < 0.5f) {
            const double step = 2 * kPi * k;
            angle = std::floor(angle / step) * step;
        }
    }
    Matrix3f turn;
    Matrix3::FromAxisAngle(turn, RoundToFloat(angle), z.x, z.y, z.z);
    x = Rotate(turn, x);
    y = Rotate(turn, y);
    // Taken before x is scaled below, so the tangent keeps unit length.
    tangent[0] = x.x;
    tangent[1] = x.y;
    tangent[2] = x.z;
    tangent[3] = 1.0f;

    // Half the side of a square whose corners lie at distance size from its centre: a size of 10
    // gives about 7.07.
    const double depth = size / std::sqrt(2.0);
    Vector3f zs;
    if (aimed != 0) {
        x = Times(x, ex);
        y = Times(y, ez);
    } else {
        x = Times(x, depth);
        y = Times(y, depth);
    }
    zs = Times(z, depth);
    Transform34f frame;
    frame.axes = {x, y, zs};
    frame.translation = point;
    inverseDecalFrame.SetRigidInverse(frame);
    // The corners run round the outline in order, as the clipping polygon and the side lengths
    // below rely on.
    corners[0] = Minus(Minus(point, x), y);
    corners[1] = Minus(Plus(point, x), y);
    corners[2] = Plus(Plus(point, x), y);
    corners[3] = Plus(Minus(point, x), y);
    // Half the shorter side, so a long aimed decal counts as small when later hits compare radii.
    const float radius =
        std::min(corners[1].Distance(corners[0]), corners[2].Distance(corners[1])) * 0.5f;
    centre = hitPoint;

    // Clears the flags, colours and lit mark of any earlier use before Light adds to them; -1
    // marks the subset and group as not looked up.
    record = {};
    record.model = element;
    record.material = DecalMeshMaterial(decalMesh);
    record.partTransform = partTransform;
    record.subset = -1;
    record.lightGroup = -1;
    record.radius = radius;
    record.hitPoint = hitPoint;
    record.mode = mode;

    // Decals this one encloses go.
    const double reach = 1.2 * radius;
    for (int32_t i = 0; i < set.records.count;) {
        const DecalRecord& r = set.records[i];
        const double d = std::sqrt(double(r.hitPoint.DistanceSquared(hitPoint)));
        // With radius 10 the reach is 12: a decal of radius 4 at distance 7 ends at 11 and goes,
        // while one at distance 9 ends at 13 and stays.
        if (reach * reach >= double(r.radius) * r.radius + d * d && reach >= d + r.radius) {
            // The index is not advanced, so the record now at i is tested too; r must not be used
            // after this call.
            set.Remove(nullptr, i);
        } else {
            ++i;
        }
    }
    // Read after the removals, since these may change the set's vertex count.
    record.firstVertex = set.vertexCount;
    record.vertexCount = 0;

    // The part's triangles of the hit material around the hit point.
    GeometryTree* tree = host->Tree();
    if (tree == nullptr || shape->shape.triangleMesh == nullptr) return;
    DistanceFilter_t filter;
    filter.point.SetFromFloat(hitPoint);
    filter.bestSquared = size;
    filter.targetShape = &shape->shape;
    filter.material = material;
    filter.reference.SetFromFloat(hitNormal);
    GeometryTree::DistanceQuery(tree->groups[0], filter);

    const ShapeTriangleMesh& mesh = *shape->shape.triangleMesh;
    const Vector3f& n = localNormal;
    // The clipped polygon of collected triangle e, or 0 points.
    const auto clip = [&](int32_t e, ClipPoint* points) {
        const int32_t t = filter.elements[e];
        if (t < 0 || t >= mesh.TriangleCount()) return 0;
        const Vector3f v[3] = {mesh.Corner(t, 0), mesh.Corner(t, 1), mesh.Corner(t, 2)};
        Vector3f plane = Cross(Minus(v[1], v[0]), Minus(v[2], v[0]));
        // A triangle without area has no plane to project onto.
        if (!(plane.LengthSquared() > 0.0f)) return 0;
        plane.Normalize();
        const double facing = plane.Dot(n);
        if (std::fabs(facing) < kEdgeOnLimit) return 0;
        Vector3f quad[4];
        for (int c = 0; c < 4; ++c) {
            // Slides each corner along the decal's normal, not the triangle's, until it meets the
            // triangle's plane. A corner 2 above a plane with facing 0.5 moves 2 / 0.5 = 4.
            const double along = plane.Dot(Minus(corners[c], v[0])) / facing;
            quad[c] = Minus(corners[c], Times(n, along));
        }
        const int k = ClipConvexPolygons(points, kClipMaxPoints, n, v, 3, quad, 4);
        // Fewer than three points enclose no area.
        return k >= 3 ? k : 0;
    };
    // Counted first, so the set grows once per decal, not once per triangle.
    int64_t total = 0;
    ClipPoint points[kClipMaxPoints];
    for (int32_t e = 0; e < filter.elements.count; ++e) {
        const int k = clip(e, points);
        // A polygon of k points becomes a fan of k - 2 triangles: 5 points give 3 triangles, or 9
        // vertices.
        if (k > 0) total += 3 * (k - 2);
    }
    // A hit that covers no triangle stores no record.
    if (total == 0) return;
    // The total is 64-bit and checked before it is narrowed to the set's 32-bit count.
    if (total > INT32_MAX || !set.Reserve(int32_t(total))) {
        LogLine(kLogError, "MeshDamage::Apply: decal vertices cannot grow");
        return;
    }
    const auto write = [&](const Vector3f& p, DecalVertex& dv) {
        Vector3f uv = p;
        inverseDecalFrame.TransformPoint(uv);
        dv.position = p;
        // All vertices share the decal's normal, so it shades as one surface across the triangles
        // beneath it.
        dv.normal = n;
        dv.zero = 0.0f;
        // Maps -1 to 0 and 1 to 1, the centre falling on 0.5.
        dv.u = uv.x * 0.5f + 0.5f;
        dv.v = uv.y * 0.5f + 0.5f;
        dv.uv1[0] = 0.0f;
        dv.uv1[1] = 0.0f;
        for (int c = 0; c < 4; ++c) dv.tangent[c] = tangent[c];
    };
    // The second clipping pass has the same inputs as the counting pass, so it writes exactly this
    // many vertices. Changing the clip inputs between the two would overrun or leave gaps.
    DecalVertex* out = set.AppendVertices(int32_t(total));
    for (int32_t e = 0; e < filter.elements.count; ++e) {
        const int k = clip(e, points);
        // Each triangle starts at the polygon's first point, which covers the whole polygon
        // because it is convex.
        for (int j = 1; j + 1 < k; ++j) {
            write(points[0].position, *out++);
            write(points[j].position, *out++);
            write(points[j + 1].position, *out++);
        }
    }
    record.vertexCount = int32_t(total);
    if (record.vertexCount == 0) return;

    if ((materialInfo.flags & kDecalMaterialFlag) != 0) record.flags |= kDecalMaterialFlag;
    // Must come before Append, which takes the record with its light values filled in.
    Light();
    if (!set.Append(record)) {
        // The vertices would belong to no record.
        set.vertexCount = record.firstVertex;
        LogLine(kLogError, "MeshDamage::Apply: decal record cannot be stored");
    }
}

}  // namespace geometry
