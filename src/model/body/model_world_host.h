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
    bool RootTransform(void* instance, Transform3d& out) override;
    float ModelScale(void* instance) override;
    void RemoveModel(void* instance) override;
    void* DrawParameters(void* instance) override;
    bool RebuildBreakableRenderPart(void* instance, void* drawParameters) override;
    void* CreateDebrisModel(void* source) override;
    void ApplyImpulse(void* instance, const Vector3d& point, const Vector3d& direction, float push,
                      float spin) override;
    void RemoveBodies(void* instance) override;
    bool AddFragmentBody(void* instance, const void* block) override;
    bool HasObstacles(void* instance) override;
    void RemoveObstacle(void* instance, int32_t id) override;
    int32_t BulletEffect(void* instance) override;
    void SpawnSurfaceMark(void* instance, int32_t effect, const Vector3d& position,
                          const Vector3d& direction, float scale) override;
};

// A broken model's fragment body: its collision level, and the hit kind
// of the marks its pieces leave.
constexpr int32_t kFragmentBodyLevel = 3;
constexpr int32_t kBreakMarkHitKind = 3;

// The one host every scene's motion world shares.
ModelWorldHost& ModelHost();

}  // namespace model
