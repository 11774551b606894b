#include "model/body/model_world_host.h"

#include "geometry/model_part_state.h"
#include "geometry/physics/breakable_mesh.h"
#include "model/data/model_view.h"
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

const void* ModelWorldHost::BreakableDescription(void* instance, uint64_t* size) {
    // From the shared block: an instance copy does not re-base the word.
    return ModelView::Of(Of(instance).element).BreakableDescription(size);
}

BreakableMeshState* ModelWorldHost::BreakableState(void* instance) {
    return Of(instance).breakable;
}

void ModelWorldHost::SetBreakableState(void* instance, BreakableMeshState* state) {
    ModelInstance& model = Of(instance);
    if (model.breakable != state) delete model.breakable;
    model.breakable = state;
}

int32_t ModelWorldHost::PartStateCount(void* instance) {
    return Of(instance).partStates.count;
}

ModelPartState* ModelWorldHost::PartState(void* instance, int32_t index) {
    ModelInstance& model = Of(instance);
    if (index < 0 || index >= model.partStates.count || model.partStates[index] == nullptr) {
        return nullptr;
    }
    return ModelPartState::FromShape(model.partStates[index]);
}

ModelWorldHost& ModelHost() {
    static ModelWorldHost host;
    return host;
}

}  // namespace model
