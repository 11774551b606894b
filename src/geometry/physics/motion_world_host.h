// What the motion world asks of model instances. The model library
// implements it; the world sees an instance only as an opaque pointer.
#pragma once

#include <cstdint>

#include "geometry/geometry_namespace.h"

namespace geometry {

struct BreakableMeshState;
struct ModelBody;
struct ModelPartState;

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

    // Breakable models. An instance without them answers "none" (the
    // defaults), so hosts of plain bodies need not say more.
    // The breakable mesh description of the instance's model and the bytes
    // from it to the end of its block; null when the model has none.
    virtual const void* BreakableDescription(void* /*instance*/, uint64_t* size) {
        *size = 0;
        return nullptr;
    }
    virtual BreakableMeshState* BreakableState(void* /*instance*/) { return nullptr; }
    // Hands the instance its state (owned from then on; null releases none).
    virtual void SetBreakableState(void* /*instance*/, BreakableMeshState* /*state*/) {}
    virtual int32_t PartStateCount(void* /*instance*/) { return 0; }
    virtual ModelPartState* PartState(void* /*instance*/, int32_t /*index*/) { return nullptr; }
};

}  // namespace geometry
