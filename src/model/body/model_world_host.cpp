#include "model/body/model_world_host.h"

#include "model/instance/model_instance.h"

namespace model {

namespace {

ModelInstance& Of(void* instance) {
    return *static_cast<ModelInstance*>(instance);
}

}  // namespace

static_assert(kInstancePhysicsDriven == kModelPhysicsActive);
static_assert(kInstanceMoved == kModelBodiesUnsynced);

void ModelWorldHost::SetPhysicsActive(void* instance, bool on) {
    Of(instance).SetPhysicsActive(on);
}

void ModelWorldHost::SyncFromPhysics(void* instance) {
    Of(instance).SyncFromPhysics();
}

uint32_t& ModelWorldHost::InstanceFlags(void* instance) {
    return Of(instance).flags;
}

int32_t ModelWorldHost::BodyCount(void* instance) {
    return Of(instance).bodies.count;
}

ModelBody* ModelWorldHost::Body(void* instance, int32_t index) {
    ModelInstance& model = Of(instance);
    return index >= 0 && index < model.bodies.count ? model.bodies[index] : nullptr;
}

bool ModelWorldHost::HoldsRagdollJoints(void*) {
    return false;
}

bool ModelWorldHost::DriverOrder(void*, double&) {
    return false;
}

ModelWorldHost& ModelHost() {
    static ModelWorldHost host;
    return host;
}

}  // namespace model
