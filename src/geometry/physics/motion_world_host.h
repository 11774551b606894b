// What the motion world asks of model instances. The model library
// implements it; the world sees an instance only as an opaque pointer.
#pragma once

#include <cstdint>

#include "geometry/geometry_namespace.h"
#include "geometry/transform3d.h"
#include "geometry/vector3.h"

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

    // The root transform of the instance's skeleton evaluator.
    virtual bool RootTransform(void* /*instance*/, Transform3d& /*out*/) { return false; }
    virtual float ModelScale(void* /*instance*/) { return 1.0f; }
    virtual void RemoveModel(void* /*instance*/) {}
    // The draw parameters of the first render part that has them; null:
    // the defaults.
    virtual void* DrawParameters(void* /*instance*/) { return nullptr; }
    // Replaces the instance's render data by one mesh built from its
    // breakable state.
    virtual bool RebuildBreakableRenderPart(void* /*instance*/, void* /*drawParameters*/) {
        return false;
    }
    // A new model of the source's resource and model data in its scene,
    // with a simple skeleton, its part states and an empty render part,
    // placed where the source is; null when none can be made.
    virtual void* CreateDebrisModel(void* /*source*/) { return nullptr; }
    virtual void ApplyImpulse(void* /*instance*/, const Vector3d& /*point*/,
                              const Vector3d& /*direction*/, float /*push*/, float /*spin*/) {}
    virtual void RemoveBodies(void* /*instance*/) {}
    // Gives the instance one body made from a body block (its hull mesh and
    // index first, the body fields of a body definition behind), makes it
    // the main body and starts its dynamics. The block stays the caller's.
    virtual bool AddFragmentBody(void* /*instance*/, const void* /*block*/) { return false; }
    // Path-finder obstacles of the instance.
    virtual bool HasObstacles(void* /*instance*/) { return false; }
    virtual void RemoveObstacle(void* /*instance*/, int32_t /*id*/) {}
    // The "bullet" effect of the material of the first triangle of the
    // instance's first part shape; -1 when none.
    virtual int32_t BulletEffect(void* /*instance*/) { return -1; }
    virtual void SpawnSurfaceMark(void* /*instance*/, int32_t /*effect*/,
                                  const Vector3d& /*position*/, const Vector3d& /*direction*/,
                                  float /*scale*/) {}
};

}  // namespace geometry
