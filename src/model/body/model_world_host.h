// The instance side of the motion world: what the world asks of the model
// instances whose bodies it moves. The scene creates its motion world with
// this host.
#pragma once

#include "geometry/physics/motion_world_host.h"
#include "model/model_namespace.h"

namespace model {

class ModelWorldHost : public MotionWorldHost {
public:
    void SetPhysicsActive(void* instance, bool on) override;
    void SyncFromPhysics(void* instance) override;
    uint32_t& InstanceFlags(void* instance) override;
    int32_t BodyCount(void* instance) override;
    ModelBody* Body(void* instance, int32_t index) override;
    // Ragdoll joints and character drivers come with the character code.
    bool HoldsRagdollJoints(void* instance) override;
    bool DriverOrder(void* instance, double& value) override;

    const void* BreakableDescription(void* instance, uint64_t* size) override;
    BreakableMeshState* BreakableState(void* instance) override;
    void SetBreakableState(void* instance, BreakableMeshState* state) override;
    int32_t PartStateCount(void* instance) override;
    ModelPartState* PartState(void* instance, int32_t index) override;
};

// The one host every scene's motion world shares.
ModelWorldHost& ModelHost();

}  // namespace model
