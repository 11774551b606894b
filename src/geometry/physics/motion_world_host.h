// What the motion world asks of model instances. The model library
// implements it; the world sees an instance only as an opaque pointer.
#pragma once

#include <cstdint>

#include "geometry/geometry_namespace.h"

namespace geometry {

struct ModelBody;

// Instance flag bits the world reads and writes.
constexpr uint32_t kInstancePhysicsDriven = 0x100;
constexpr uint32_t kInstanceMoved = 0x400;

class MotionWorldHost {
public:
    virtual ~MotionWorldHost() = default;

    // Switches between animated and physics-driven (flag 0x100).
    virtual void SetPhysicsActive(void* instance, bool on) = 0;
    // Reads the poses of the instance's ODE bodies back into its bodies and
    // shapes; clears the moved flag.
    virtual void SyncFromPhysics(void* instance) = 0;
    virtual uint32_t& InstanceFlags(void* instance) = 0;
    virtual int32_t BodyCount(void* instance) = 0;
    virtual ModelBody* Body(void* instance, int32_t index) = 0;
    // True while the instance holds its set of ragdoll joints.
    virtual bool HoldsRagdollJoints(void* instance) = 0;
    // The ordering value of the character that drives the instance; false
    // when no character drives it.
    virtual bool DriverOrder(void* instance, double& value) = 0;
};

}  // namespace geometry
