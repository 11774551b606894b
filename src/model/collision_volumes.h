// Collision volumes: the spheres (attach points) and capsules of a model's
// meshes, each riding on one joint, which stand for the body of a character
// or an animated model in hit tests, aim rays, melee and explosions. The two
// tests against them are members of ModelInstance (IntersectRayWithVolumes,
// IntersectSphereWithVolumes); the reach tests the distance filters use are
// below.
//
// Volumes are placed by the instance's float joint copies (entry 0 the root,
// entry j + 1 joint j; a volume on joint -1 rides on the root). A volume whose
// joint lies outside them is never hit, and a part whose state flags are set
// (a hidden one) takes no hits. Arithmetic is single precision.
#pragma once

#include <cstdint>

#include "geometry/model_part_state.h"
#include "geometry/vector3.h"
#include "model/model_namespace.h"
#include "runtime/content/model_mesh.h"

namespace model {

class ModelInstance;

// The model a shape of the scene's tree belongs to, null for none. Part
// states and body shapes begin a record whose owner follows the shape, and a
// model's bounds shape is followed by its owner pointer the same way.
inline ModelInstance* ShapeOwner(GeometryShape& shape) {
    return static_cast<ModelInstance*>(ModelPartState::FromShape(&shape)->owner);
}

// A model moves when one of its physics bodies is faster than this (squared
// linear speed).
constexpr double kMovingSpeedSquared = 0.01;

// The capsule axis is sampled at 0, 1/4, 1/2, 3/4 and 1 wherever a sphere is
// tested against it.
constexpr int32_t kCapsuleSamples = 5;

// Sample k (0 to 4) of a capsule's axis between its placed ends.
inline Vector3f CapsuleSample(const Vector3f& a, const Vector3f& b, int32_t k) {
    const float f = float(k) * 0.25f;
    return {a.x + f * (b.x - a.x), a.y + f * (b.y - a.y), a.z + f * (b.z - a.z)};
}

// The ends of a capsule of the model placed by its joint; false when its
// joint lies outside the model's joints.
bool PlaceCapsule(const ModelInstance& model, const MeshCapsule& capsule, Vector3f& a, Vector3f& b);

// The entry distance of a ray (origin O, direction D, distances in units of
// |D|) into a capsule between a and b of radius r, when it is at least 0 and
// not above best. A ray starting inside the capsule counts at its closest
// approach to the axis, which must lie ahead. False for a miss, a zero or
// non-finite direction.
bool RayCapsuleDistance(const Vector3f& origin, const Vector3f& direction, const Vector3f& a,
                        const Vector3f& b, float r, double best, float& t);

// Sphere reach: some attach point of a shown part with render data lies
// closer to the centre than radius + skeleton scale x its radius.
bool SphereReach(const ModelInstance& model, const Vector3d& centre, double radius);

// Whether any physics body of the model is moving.
bool IsModelMoving(const ModelInstance& model);

}  // namespace model
