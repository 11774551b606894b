/*
 * Decides which candidates of a geometry query are kept and stores the best one in the filter
 * itself. A kept ray hit or distance candidate also becomes the new limit for those that follow.
 * DistanceFilter1 first moves a candidate lying behind its plane onto the plane and checks the
 * facing side, then hands it to DistanceFilter. DistanceFilter_t wraps that step, puts the limit
 * back and collects triangles instead.
 */
#include "geometry/geometry_filter.h"

#include <cmath>
#include <typeinfo>

#include "geometry/geometry_tree.h"
#include "geometry/model_part_state.h"

namespace geometry {

namespace {

// Each component scales one axis row, then the translation is added. The braces build the whole
// result before p is assigned, so all three sums read the untransformed p. Without a transform the
// vertex counts as already in world space.
Vector3d WorldVertex(const GeometryShape& shape, const Vector3f& v) {
    Vector3d p;
    p.SetFromFloat(v);
    if (shape.transform != nullptr) {
        const Matrix3f& a = shape.transform->axes;
        const Vector3f& t = shape.transform->translation;
        p = {p.x * a.axisX.x + p.y * a.axisY.x + p.z * a.axisZ.x + t.x,
             p.x * a.axisX.y + p.y * a.axisY.y + p.z * a.axisZ.y + t.y,
             p.x * a.axisX.z + p.y * a.axisY.z + p.z * a.axisZ.z + t.z};
    }
    return p;
}

}  // namespace

bool GeometryFilter::AcceptShape(GeometryShape&) {
    return true;
}

bool RayFilter::OnHit(GeometryShape& shape, int32_t element, double t, const Vector3d& normal) {
    const int side = HitSide(normal);
    // A rejected hit leaves the limit alone: with sideMask 2, a back hit gives 1 & 2 = 0. An
    // accepted t replaces maxDistance without being compared, so the caller must pass only hits
    // within the limit.
    if ((side & sideMask) == 0) return false;
    hitSide = side;
    maxDistance = t;
    hitNormal = normal;
    bestShape = &shape;
    bestElement = element;
    return true;
}

bool RayFilter::HitsInAnyOrder() const {
    // typeid gives the exact dynamic class, so other derived classes end at false instead of
    // passing as their base.
    const std::type_info& type = typeid(*this);
    if (type == typeid(RayFilter)) return true;
    using LightHooks = FilterHooks<RayFilter_light>;
    const bool lightHit = LightHooks::onHit == nullptr || LightHooks::anyOrder;
    if (type == typeid(RayFilter_light)) return lightHit;
    using Light2Hooks = FilterHooks<RayFilter_light2>;
    if (type == typeid(RayFilter_light2)) {
        // RayFilter_light2 inherits OnHit from RayFilter_light, so its hit rule is the light hook;
        // only the shape hook is its own.
        return lightHit && (Light2Hooks::acceptShape == nullptr || Light2Hooks::anyOrder);
    }
    return false;
}

void RayFilter::Reset() {
    maxDistance = kRayFilterMaxDistance;
    bestShape = nullptr;
    bestElement = -1;
    hitSide = 0;
}

// bestSquared, delta and normal stay as they were and do not describe this element.
bool DistanceFilter::OnInside(GeometryShape& shape, int32_t element) {
    bestShape = &shape;
    bestElement = element;
    return true;
}

bool DistanceFilter::OnCandidate(GeometryShape& shape, int32_t element, const Vector3d& d,
                                 const Vector3d& n) {
    const double d2 = d.LengthSquared();
    if (d2 > bestSquared) return false;
    bestSquared = d2;
    delta = d;
    normal = n;
    bestElement = element;
    bestShape = &shape;
    return true;
}

void DistanceFilter::Reset() {
    bestSquared = kDistanceFilterStart;
    bestShape = nullptr;
    bestElement = -1;
    delta = {0.0, 0.0, 0.0};
}

bool EdgeDistanceFilter::OnCandidate(GeometryShape& shape, int32_t triangle, int32_t edge,
                                     const Vector3d& point, const Vector3d& delta,
                                     const Vector3d& thirdVector) {
    const double d2 = delta.LengthSquared();
    if (d2 > bestSquared) return false;
    bestSquared = d2;
    pointOnSegment = point;
    deltaToEdge = delta;
    third = thirdVector;
    bestShape = &shape;
    bestElement = triangle;
    bestEdge = edge;
    return true;
}

DistanceFilter1::~DistanceFilter1() {
    MemFree(direction);
    direction = nullptr;
}

bool DistanceFilter1::SetDirection(const Vector3d& d) {
    if (direction == nullptr && ResizeGeometryBlock(&direction, sizeof(Vector3d)) == nullptr) {
        return false;
    }
    *direction = d;
    directionSet = 1;
    return true;
}

bool DistanceFilter1::OnCandidate(GeometryShape& shape, int32_t element, const Vector3d& d,
                                  const Vector3d& n) {
    Vector3d candidate = d;
    if (directionSet != 0 && direction != nullptr && direction->Dot(d) < 0.0 &&
        shape.triangleMesh != nullptr) {
        // The nearest point lies behind the plane through the query point:
        // what counts is the part of the triangle in front, whose nearest
        // point lies on the triangle's crossing with the plane.
        const ShapeTriangleMesh& mesh = *shape.triangleMesh;
        Vector3d v[3];
        double s[3];
        for (int k = 0; k < 3; ++k) {
            v[k] = WorldVertex(shape, mesh.Corner(element, k));
            Vector3d rel;
            v[k].Subtract(point, rel);
            s[k] = direction->Dot(rel);
        }
        Vector3d crossing[2];
        int found = 0;
        for (int k = 0; k < 3 && found < 2; ++k) {
            const int m = (k + 1) % 3;
            if ((s[k] > 0.0 && s[m] < 0.0) || (s[k] < 0.0 && s[m] > 0.0)) {
                // The signs differ strictly, so the divisor cannot be zero: s of 3 and -1 gives f
                // = 3 / 4, three quarters of the way from v[k] to v[m].
                const double f = s[k] / (s[k] - s[m]);
                crossing[found++] = {v[k].x + f * (v[m].x - v[k].x), v[k].y + f * (v[m].y - v[k].y),
                                     v[k].z + f * (v[m].z - v[k].z)};
            }
        }
        // A triangle that only touches the plane, as with s of 0, 0 and -1, is dropped here too.
        if (found == 0) return false;
        // A vertex on the plane closes a crossing that only one edge makes.
        for (int k = 0; k < 3 && found < 2; ++k) {
            if (s[k] == 0.0) crossing[found++] = v[k];
        }
        if (found < 2) crossing[1] = crossing[0];
        Vector3d run, toPoint;
        crossing[1].Subtract(crossing[0], run);
        point.Subtract(crossing[0], toPoint);
        const double length2 = run.LengthSquared();
        // A run of zero length gives f = 0, which keeps crossing[0] and avoids dividing by zero.
        const double f = length2 > 0.0 ? toPoint.Dot(run) / length2 : 0.0;
        Vector3d nearest = crossing[0];
        if (f >= 1.0) {
            nearest = crossing[1];
        } else if (f > 0.0) {
            nearest = {crossing[0].x + f * run.x, crossing[0].y + f * run.y,
                       crossing[0].z + f * run.z};
        }
        nearest.Subtract(point, candidate);
    }
    // A sideMask of 0 switches this test off, whereas in RayFilter::OnHit it rejects every hit.
    if (sideMask != 0 && (shape.FacingSide(candidate, n) & sideMask) == 0) return false;
    return DistanceFilter::OnCandidate(shape, element, candidate, n);
}

DistanceFilter_t::~DistanceFilter_t() {
    elements.SetCount(0);
}

bool DistanceFilter_t::OnCandidate(GeometryShape& shape, int32_t element, const Vector3d& d,
                                   const Vector3d& n) {
    if (&shape != targetShape) return false;
    // The limit is the search radius: it must not shrink to the nearest
    // triangle, or the farther ones within the radius would be pruned.
    const double limit = bestSquared;
    const bool kept = DistanceFilter1::OnCandidate(shape, element, d, n);
    // Only the limit is restored: bestElement, delta and normal describe the last triangle the
    // base kept, which need not be the nearest or of the wanted material.
    bestSquared = limit;
    if (!kept) return false;
    if (shape.triangleMesh == nullptr || shape.triangleMesh->MaterialOf(element) != material) {
        return false;
    }
    Vector3d unit = n;
    const double length = std::sqrt(unit.LengthSquared());
    // The negated test turns away a NaN length as well as zero.
    if (!(length > 0.0)) return false;
    unit.Scale(1.0 / length);
    // With a unit reference, 0.2 admits normals up to about 78 degrees away; reference is not
    // normalised here.
    if (unit.Dot(reference) < kFacingLimit) return false;
    return elements.AppendN(&element, 1) >= 0;
}

bool RayFilter_aim::AcceptShape(GeometryShape& shape) {
    // The part state is looked up only when an instance is to be ignored.
    if (ignoredInstance != nullptr && ModelPartState::FromShape(&shape)->owner == ignoredInstance)
        return false;
    return RayHookedFilter::AcceptShape(shape);
}

}  // namespace geometry
