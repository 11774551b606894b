/*
 * Carries a model's health and break-body threshold through a save. Capture copies both from the
 * handler's trigger and Write stores them; on restore, Read fills the data and Apply puts them
 * back on the trigger.
 */
#include "model/instance/model_game_data.h"

#include <cstring>
#include <new>

#include "model/instance/health_trigger.h"
#include "model/instance/model_instance.h"

namespace model {

bool WriteFloat(DataStream& stream, float value) {
    uint32_t word = 0;
    // Copying the bits keeps the exact value: 1.0 travels as 0x3F800000.
    memcpy(&word, &value, sizeof(word));
    return stream.WriteU32(word);
}

bool ReadFloat(DataStream& stream, float* value) {
    uint32_t word = 0;
    if (!stream.ReadU32(&word)) return false;
    memcpy(value, &word, sizeof(word));
    return true;
}

bool ModelGameData::Write(DataStream& /*stream*/) {
    return true;
}

bool ModelGameData::Read(DataStream& /*stream*/) {
    return true;
}

void ModelGameData::Capture(ModelInstance* /*model*/) {}

ModelInstance* ModelGameData::Apply(ModelInstance* model) {
    return model;
}

bool ModelHandler::GameData::Write(DataStream& stream) {
    // Health goes first and Read expects that order; a failed first write skips the second.
    return WriteFloat(stream, health) && WriteFloat(stream, threshold);
}

bool ModelHandler::GameData::Read(DataStream& stream) {
    float words[2] = {0.0f, 0.0f};
    // Both words must arrive before either field changes, so a short record leaves no half-read
    // state.
    if (!ReadFloat(stream, &words[0]) || !ReadFloat(stream, &words[1])) return false;
    health = words[0];
    threshold = words[1];
    return true;
}

void ModelHandler::GameData::Capture(ModelInstance* model) {
    const HealthTrigger* trigger =
        model != nullptr && model->handler != nullptr ? model->handler->Trigger() : nullptr;
    health = trigger != nullptr ? trigger->health : 0.0f;
    threshold = trigger != nullptr ? trigger->minimumBreakBody : 0.0f;
}

ModelInstance* ModelHandler::GameData::Apply(ModelInstance* model) {
    HealthTrigger* trigger =
        model != nullptr && model->handler != nullptr ? model->handler->Trigger() : nullptr;
    if (trigger != nullptr) {
        // Written straight to the trigger rather than through SetHealth, so restoring a negative
        // health does not run Die again.
        trigger->health = health;
        trigger->minimumBreakBody = threshold;
    }
    return model;
}

ModelGameData* CreateModelHandlerGameData(ModelInstance* model) {
    if (model != nullptr) {
        if (model->handler == nullptr || model->handler->Trigger() == nullptr) return nullptr;
        // One word other than -1 is enough to count as a key.
        if (model->saveWords[0] == -1 && model->saveWords[1] == -1) return nullptr;
    }
    return new (std::nothrow) ModelHandler::GameData;
}

}  // namespace model
