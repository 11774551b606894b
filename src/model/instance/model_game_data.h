// The save data of a level object: what the save system writes for a model
// and gives back to it on restore. Each handler kind makes its own kind of
// data (the kind table's second factory); the plain kind keeps the health
// trigger's two words.
//
// Stored form: little-endian 32-bit words, written one after the other with
// no header; the save system frames each record.
#pragma once

#include <cstdint>

#include "geometry/transform3d.h"
#include "model/instance/model_handler.h"
#include "model/model_namespace.h"
#include "runtime/files/data_stream.h"

namespace model {

class ModelInstance;
class ModelScene;

// Operations in slot order after the destructor; the base ones do nothing
// (Apply answers its model). Write and Read answer false when the stream
// failed or the record was cut short; a failed Read leaves the data as it
// was, so the model keeps what Init made.
class ModelGameData {
public:
    ModelGameData() { transform.SetScaledIdentity(1.0); }
    virtual ~ModelGameData() = default;
    ModelGameData(const ModelGameData&) = delete;
    ModelGameData& operator=(const ModelGameData&) = delete;

    virtual bool Write(DataStream& stream);
    virtual bool Read(DataStream& stream);
    virtual void Capture(ModelInstance* model);
    // The model the data now belongs to: the given one, or one made anew
    // (a bonus whose model is gone); null when none could be had.
    virtual ModelInstance* Apply(ModelInstance* model);

    // The save system's own fields: the scene being restored, the model's
    // key (its save words) and where it stood.
    ModelScene* scene = nullptr;
    int32_t saveWords[2] = {-1, -1};
    Transform3d transform;
};

// The plain kind's data: the health trigger's health and its break-body
// threshold (0 and 0 without a trigger).
class ModelHandler::GameData : public ModelGameData {
public:
    bool Write(DataStream& stream) override;
    bool Read(DataStream& stream) override;
    void Capture(ModelInstance* model) override;
    ModelInstance* Apply(ModelInstance* model) override;

    float health = 0.0f;
    float threshold = 0.0f;
};

// The plain kind's factory: data only for a model whose handler has a
// health trigger and that the scene data placed (save words not both -1);
// always without a model (a save being read).
ModelGameData* CreateModelHandlerGameData(ModelInstance* model);

// A float moved as its 32-bit pattern.
bool WriteFloat(DataStream& stream, float value);
bool ReadFloat(DataStream& stream, float* value);

}  // namespace model
