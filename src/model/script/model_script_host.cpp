#include "model/script/model_script_host.h"

#include <new>

#include "model/instance/health_trigger.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"

namespace model {

namespace {

ModelScriptHost g_standIn;
ModelScriptHost* g_host = nullptr;

}  // namespace

void ModelScriptHost::SetHealth(ModelHandler& handler, float value) {
    // The type table's trigger when the model has one; below 0 the model dies.
    EnsureHealthTrigger(handler);
    handler.SetHealth(value);
}

ModelScriptHost& TheModelScriptHost() {
    return g_host != nullptr ? *g_host : g_standIn;
}

void SetModelScriptHost(ModelScriptHost* host) {
    g_host = host;
}

HealthTrigger* EnsureHealthTrigger(ModelHandler& handler) {
    if (handler.Trigger() == nullptr) handler.CreateHealthTrigger();
    // Tested again because the type's table may have given no trigger; a failed allocation here
    // leaves null.
    if (handler.Trigger() == nullptr) handler.SetTrigger(new (std::nothrow) HealthTrigger);
    return handler.Trigger();
}

bool ModelScriptHost::StartFragmentDynamics(ModelInstance& model, int32_t clip) {
    return model.StartFragmentDynamics(clip);
}

}  // namespace model
