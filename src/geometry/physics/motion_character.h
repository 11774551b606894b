// What the motion world asks of a character: the package values that steer
// its spheres' probes and moves, the values the resolution reads and writes
// back, and the calls it makes. Characters live above the geometry library;
// the character library exposes its characters through this interface. A
// character's spheres are the bodies of its model (MotionWorldHost::Body),
// each with its sphere record.
#pragma once

#include <cstdint>

#include "geometry/geometry_namespace.h"
#include "geometry/transform3d.h"
#include "geometry/vector3.h"

namespace geometry {

struct ModelBody;

// Package flag: the character's probes ask tree group 2 only and its
// contacts carry kContactGroupTwo.
constexpr uint32_t kPackageGroupTwo = 4;

// Ground-state flag bits: 1, 2 and 4 are written by the resolution, 8 is
// read (the character may step up and down).
constexpr uint32_t kGroundStanding = 1;
constexpr uint32_t kGroundFree = 2;
constexpr uint32_t kGroundNoFloor = 4;
constexpr uint32_t kGroundMayStep = 8;

// Character flag: spheres whose record has kSphereReportsGround are off.
constexpr uint32_t kCharacterGroundSpheresOff = 0x10;

// Sphere record flags: reports the ground material (and is pushed by
// animated bodies); takes part in character-to-character probes.
constexpr uint32_t kSphereReportsGround = 1;
constexpr uint32_t kSphereProbesCharacters = 4;

// Instance flag bits besides those of motion_world_host.h.
constexpr uint32_t kInstanceHidden = 0x200;

class MotionCharacter {
public:
    virtual ~MotionCharacter() = default;

    // The character's model instance (the host's opaque pointer).
    virtual void* Model() = 0;
    // The object the character query filters carry (DistanceFilter_body's
    // object, DistanceFilter_body_ch's character and found character).
    virtual void* FilterObject() = 0;
    // The model is neither removed, hidden nor disabled.
    virtual bool IsUsable() = 0;

    // Package values.
    virtual uint32_t PackageFlags() = 0;
    // Sphere indices into the model's bodies, -1 for none.
    virtual int32_t GroundSphere() = 0;
    virtual int32_t RootSphere() = 0;
    virtual float StepUpHeight() = 0;
    virtual float StepDownDepth() = 0;

    // Values the resolution reads and writes.
    virtual float& ClimbBudget() = 0;
    // An index into the material table, -1 for none.
    virtual int32_t& GroundMaterial() = 0;
    virtual int32_t PushRank() = 0;
    virtual double OrderingValue() = 0;
    virtual Vector3f& MotionDelta() = 0;
    virtual Vector3f& PushDisplacement() = 0;
    virtual uint32_t& GroundFlags() = 0;
    virtual uint32_t CharacterFlags() = 0;
    virtual bool IsSameParty(void* model) = 0;

    // The skeleton's transform of the joint; false when there is none.
    virtual bool JointTransform(int32_t joint, Transform3d& out) = 0;
    // Refreshes the root-motion step after the resolution moved the
    // character.
    virtual void UpdateRootMotion() = 0;
    // Kills the character's model at the next safe point.
    virtual void KillDeferred() = 0;
};

// Poses the bodies that follow the animation (model code).
class KinematicPoser {
public:
    virtual ~KinematicPoser() = default;
    // Sets the body's local transform from its joint's animated pose and
    // its world matrix (worldTransform, partMatrix); false when it has no
    // pose.
    virtual bool PoseFromJoint(ModelBody& body) = 0;
};

}  // namespace geometry
