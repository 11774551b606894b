// The ray and sphere tests against a model's collision volumes and the reach
// tests of the motion filters. Everything runs per candidate shape inside
// tree queries: nothing is allocated and only the two ends of a capsule are
// transformed.
#include "model/collision_volumes.h"

#include <cmath>

#include "geometry/physics/model_body.h"
#include "geometry/physics/ode_world.h"
#include "model/instance/model_instance.h"
#include "model/skeleton/skeleton_evaluator.h"

namespace model {

namespace {

// Below this share of |D|^2 |s|^2, |D x s|^2 counts as a ray parallel to the
// axis: the side of the capsule then has no entry of its own and the end
// spheres give the exact one.
constexpr float kParallel = 1e-10f;

struct V {
    float x, y, z;
};

inline V Sub(const Vector3f& p, const Vector3f& q) {
    return {p.x - q.x, p.y - q.y, p.z - q.z};
}
inline V Of(const Vector3f& p) {
    return {p.x, p.y, p.z};
}
inline float Dot(const V& p, const V& q) {
    return p.x * q.x + p.y * q.y + p.z * q.z;
}
inline V Cross(const V& p, const V& q) {
    return {p.y * q.z - p.z * q.y, p.z * q.x - p.x * q.z, p.x * q.y - p.y * q.x};
}

// The entry of the ray into the sphere around c (relative to the origin),
// for an origin outside it; false when the ray passes by.
inline bool SphereEntry(const V& c, const V& d, float dd, float r2, float& t) {
    const V cross = Cross(c, d);
    const float h = r2 * dd - Dot(cross, cross);
    if (!(h >= 0.0f)) return false;
    t = (Dot(c, d) - std::sqrt(h)) / dd;
    return true;
}

// A point of joint space in the world, in floats.
inline Vector3f Place(const Transform34f& t, const float (&p)[3]) {
    const Vector3f &x = t.axes.axisX, &y = t.axes.axisY, &z = t.axes.axisZ;
    return {x.x * p[0] + y.x * p[1] + z.x * p[2] + t.translation.x,
            x.y * p[0] + y.y * p[1] + z.y * p[2] + t.translation.y,
            x.z * p[0] + y.z * p[1] + z.z * p[2] + t.translation.z};
}

}  // namespace

bool PlaceCapsule(const ModelInstance& model, const MeshCapsule& capsule, Vector3f& a,
                  Vector3f& b) {
    const int32_t at = capsule.joint + 1;
    if (at < 0 || at >= model.floatJoints.count) return false;
    const Transform34f& joint = model.floatJoints[at];
    a = Place(joint, capsule.a);
    b = Place(joint, capsule.b);
    return true;
}

bool RayCapsuleDistance(const Vector3f& origin, const Vector3f& direction, const Vector3f& ea,
                        const Vector3f& eb, float r, double best, float& t) {
    const V d = Of(direction);
    const float dd = Dot(d, d);
    if (!(dd > 0.0f) || !std::isfinite(dd)) return false;
    const V a = Sub(ea, origin);
    const V b = Sub(eb, origin);
    const V s = Sub(eb, ea);
    const float ss = Dot(s, s);
    const float r2 = r * r;
    const V n = Cross(d, s);
    const float nn = Dot(n, n);
    const bool parallel = !(nn > kParallel * dd * ss);
    const float na = Dot(n, a);
    // The ray's line passes farther than r from the axis's line.
    if (!parallel && na * na > r2 * nn) return false;

    // An origin inside the capsule: the closest approach to the axis counts,
    // and it must lie ahead.
    const float as = Dot(a, s);
    float u0 = ss > 0.0f ? -as / ss : 0.0f;
    u0 = u0 < 0.0f ? 0.0f : (u0 > 1.0f ? 1.0f : u0);
    const V q = {a.x + u0 * s.x, a.y + u0 * s.y, a.z + u0 * s.z};
    const float pa = Dot(d, a);
    const float pb = Dot(d, b);
    if (Dot(q, q) < r2) {
        float tc;
        if (parallel) {
            // Every point beside the axis is as close: the first one ahead.
            const float low = pa < pb ? pa : pb;
            const float high = pa < pb ? pb : pa;
            if (high < 0.0f) return false;
            tc = (low > 0.0f ? low : 0.0f) / dd;
        } else {
            const V m = Cross(d, n);
            const float ta = Dot(m, a);
            const float tb = Dot(m, b);
            if (ta < 0.0f)
                tc = pa / dd;
            else if (tb > 0.0f)
                tc = pb / dd;
            else
                tc = (pa + ta * (pb - pa) / (ta - tb)) / dd;
        }
        if (!(tc >= 0.0f) || double(tc) > best) return false;
        t = tc;
        return true;
    }

    // From outside: the first entry into the side or either end sphere.
    float nearest = INFINITY;
    float e;
    if (SphereEntry(a, d, dd, r2, e) && e >= 0.0f && e < nearest) nearest = e;
    if (SphereEntry(b, d, dd, r2, e) && e >= 0.0f && e < nearest) nearest = e;
    if (!parallel) {
        const V w = Cross(a, s);
        const float disc = ss * (r2 * nn - na * na);
        e = (Dot(n, w) - std::sqrt(disc > 0.0f ? disc : 0.0f)) / nn;
        const float u = (e * Dot(d, s) - as) / ss;
        if (e >= 0.0f && u >= 0.0f && u <= 1.0f && e < nearest) nearest = e;
    }
    if (!(nearest < INFINITY) || double(nearest) > best) return false;
    t = nearest;
    return true;
}

bool ModelInstance::IntersectRayWithVolumes(double& best, const Vector3d& origin,
                                            const Vector3d& direction, float& radius,
                                            const MeshCapsule*& capsule) const {
    if (flags2 != 0) return false;
    Vector3f o, d;
    origin.ToFloat(o);
    direction.ToFloat(d);
    bool found = false;
    for (const ModelPart* part : parts) {
        if (part == nullptr || part->stateFlags != 0 || part->mesh == nullptr) continue;
        for (const MeshCapsule& c : part->mesh->capsules) {
            Vector3f a, b;
            float t;
            if (!PlaceCapsule(*this, c, a, b) || !RayCapsuleDistance(o, d, a, b, c.radius, best, t))
                continue;
            best = t;
            radius = c.radius;
            capsule = &c;
            found = true;
        }
    }
    return found;
}

bool ModelInstance::IntersectSphereWithVolumes(double& radius, const Vector3d& centre,
                                               int32_t& partCode) const {
    if (flags2 != 0) return false;
    Vector3f c;
    centre.ToFloat(c);
    float reach = float(radius);
    bool found = false;
    for (const ModelPart* part : parts) {
        if (part == nullptr || part->stateFlags != 0 || part->mesh == nullptr) continue;
        for (const MeshCapsule& capsule : part->mesh->capsules) {
            Vector3f a, b;
            if (!PlaceCapsule(*this, capsule, a, b)) continue;
            for (int32_t k = 0; k < kCapsuleSamples; ++k) {
                const V p = Sub(CapsuleSample(a, b, k), c);
                const float limit = reach + capsule.radius;
                if (!(Dot(p, p) < limit * limit)) continue;
                reach = capsule.radius;
                partCode = capsule.partCode;
                found = true;
            }
        }
    }
    if (found) radius = reach;
    return found;
}

bool SphereReach(const ModelInstance& model, const Vector3d& centre, double radius) {
    const double scale = model.evaluator != nullptr ? model.evaluator->RootScale() : 1.0;
    for (const ModelPart* part : model.parts) {
        if (part == nullptr || part->stateFlags != 0 || part->renderData == nullptr ||
            part->mesh == nullptr)
            continue;
        for (const MeshAttachPoint& point : part->mesh->attachPoints) {
            const int32_t at = point.joint + 1;
            if (at < 0 || at >= model.floatJoints.count) continue;
            const Vector3f p = Place(model.floatJoints[at], point.position);
            const double dx = p.x - centre.x, dy = p.y - centre.y, dz = p.z - centre.z;
            const double limit = radius + scale * point.radius;
            if (limit > 0.0 && dx * dx + dy * dy + dz * dz < limit * limit) return true;
        }
    }
    return false;
}

bool IsModelMoving(const ModelInstance& model) {
    for (const ModelBody* body : model.bodies) {
        if (body == nullptr || body->odeBody == nullptr) continue;
        if (BodyLinearVelocity(*body->odeBody).LengthSquared() > kMovingSpeedSquared) return true;
    }
    return false;
}

}  // namespace model
