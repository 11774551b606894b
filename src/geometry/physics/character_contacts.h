// The contacts of characters' collision spheres with the level, the physics
// bodies and each other (MotionWorld::ProbeBodyContacts and the rest, defined
// in character_contacts.cpp), and the helpers the movement resolution shares
// with them.
//
// Each probe hit becomes a MotionWorld::Contact linked into the sphere's and
// the hit body's contact lists and listed in the world's body-contact list;
// a rebuild returns every contact to the world's free list and probes anew.
#pragma once

#include <cstdint>

#include "geometry/geometry_namespace.h"
#include "geometry/physics/model_body.h"
#include "geometry/physics/motion_character.h"
#include "geometry/physics/motion_world.h"
#include "geometry/vector3.h"
#include "runtime/content/model_data.h"

namespace geometry {

// Contact flag bits.
constexpr uint32_t kContactGroupTwo = 1;  // made by a probe in group-2 mode
constexpr uint32_t kContactOneSided = 2;

// Probes reach this far beyond a sphere's radius.
constexpr double kProbeReach = 0.5;
// The second probe starts this far out along the first contact's normal
// and reaches this much beyond the first distance.
constexpr double kSecondProbeOffset = 0.1;
constexpr double kSecondProbeReach = 0.099;
// Character probes keep spheres within this clearance.
constexpr double kCharacterProbeClearance = 0.2;
// The ground material is read from triangles this close to the surface.
constexpr double kGroundMaterialReach = 0.02;

// Material flag bits the character probes read: one of the first two makes
// a one-sided surface; the third kills what touches it.
constexpr uint32_t kMaterialOneSidedBits = 3;
constexpr uint32_t kMaterialDeadly = 4;

// A sphere's record values; a body without a record counts as radius 0,
// no flags and no priority.
inline float SphereRadius(const ModelBody& body) {
    return body.sphere != nullptr ? body.sphere->radius : 0.0f;
}
inline uint32_t SphereFlags(const ModelBody& body) {
    return body.sphere != nullptr ? body.sphere->flags : 0u;
}
inline int32_t SpherePriority(const ModelBody& body) {
    return body.sphere != nullptr ? body.sphere->number : -1;
}
inline Vector3d SphereCentre(const ModelBody& body) {
    const Vector3f& p = body.worldTransform.translation;
    return {p.x, p.y, p.z};
}
// Moves the sphere (both transforms) by d.
void MoveSphere(ModelBody& body, const Vector3d& d);

// The contact's normal as seen from the body (negated on B's side).
inline Vector3d NormalSeenFrom(const MotionContact& c, const ModelBody* body) {
    const double s = c.bodyA == body ? 1.0 : -1.0;
    return {s * c.normal.x, s * c.normal.y, s * c.normal.z};
}
// The contact's other body, seen from the node's owner; null for the
// level. A contact whose body went away is skipped: Live is false.
inline bool Live(const MotionContactNode& node) {
    const MotionContact& c = *node.contact;
    return c.bodyA != nullptr && (c.bodyB != nullptr || node.other == nullptr);
}

}  // namespace geometry
