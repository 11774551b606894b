// What the model and link script functions reach outside the model library:
// the scene a calling script runs in, object symbols, characters, scene
// lights, blood marks, the damage operations of the health trigger, button
// records and fragment dynamics. The libraries above the model library
// install their host at start-up; until then the stand-in answers "nothing
// there" for every service (the trigger stand-in keeps the health number).
#pragma once

#include <cstdint>

#include "geometry/transform3d.h"
#include "model/model_namespace.h"
#include "runtime/base/counted_string.h"

namespace character {
class Character;
}  // namespace character
namespace script {
struct ProgramInstance;
struct ScriptHandlerRef;
struct ScriptValue;
}  // namespace script

namespace model {

class ActionInstance;
class HealthTrigger;
class ModelHandler;
class ModelInstance;
class ModelScene;

// What an object symbol argument stands for.
struct SymbolTarget {
    enum Kind { kNone, kModel, kCharacter, kOther };
    Kind kind = kNone;
    int32_t element = -1;     // a model element's catalog index
    void* package = nullptr;  // a character package
    String name;              // the symbol's name, for messages
};

class ModelScriptHost {
public:
    virtual ~ModelScriptHost() = default;

    // The scene whose script the program belongs to; null: none.
    virtual ModelScene* CallerScene(ProgramInstance& /*caller*/) { return nullptr; }
    // A scene value's object and the object a scene is answered as.
    virtual ModelScene* SceneOfObject(void* /*object*/) { return nullptr; }
    virtual void* SceneObject(ModelScene* /*scene*/) { return nullptr; }
    // An object symbol, or a string naming one, through the scene's
    // argument resolution; false when it names nothing.
    virtual bool ResolveSymbol(ModelScene* /*scene*/, const ScriptValue& /*symbol*/,
                               SymbolTarget& /*out*/) {
        return false;
    }
    // Selects the action's section of that index.
    virtual void SelectActionSection(ActionInstance* /*action*/, int32_t /*index*/) {}

    // Characters.
    virtual character::Character* CreateCharacter(ModelScene* /*scene*/,
                                                  const SymbolTarget& /*symbol*/) {
        return nullptr;
    }
    // The character whose model has that id.
    virtual character::Character* FindCharacter(ModelScene* /*scene*/, TextRef /*modelId*/) {
        return nullptr;
    }
    virtual bool IsPlayerSteered(character::Character* /*character*/) { return false; }
    virtual void OnForcedTurn(character::Character* /*character*/) {}

    // Scene lights: the first light of that name gets its object's
    // visibility; kNoLight when the scene has none of that name.
    static constexpr int32_t kNoLight = -1;
    static constexpr int32_t kLightWithoutObject = 0;
    static constexpr int32_t kLightSet = 1;
    virtual int32_t SetLightVisible(ModelScene* /*scene*/, TextRef /*name*/, bool /*visible*/) {
        return kNoLight;
    }

    // The global material catalog: the index of a material name, -1 none.
    virtual int32_t FindMaterial(TextRef /*name*/) { return -1; }
    // Blood and marks of the material's mark set of that name sprayed from
    // a point in a direction; nothing when the material has no such mark.
    virtual void SprayBlood(ModelScene* /*scene*/, int32_t /*material*/, TextRef /*mark*/,
                            const Vector3d& /*from*/, const Vector3d& /*direction*/) {}

    // The damage operation: the trigger made when missing, its health set;
    // below 0 the model dies.
    virtual void SetHealth(ModelHandler& handler, float value);

    // Button records: false when the model has no button node.
    virtual bool CreateButton(ModelInstance& /*model*/, ScriptHandlerRef& /*handler*/) {
        return false;
    }
    virtual void DeleteButtons(ModelInstance& /*model*/) {}
    // The record found or made takes the handler; false without a button
    // node.
    virtual bool SetBonusAction(ModelInstance& /*model*/, ScriptHandlerRef& /*handler*/) {
        return false;
    }

    // Fragment dynamics started with a clip (the model's own by default);
    // false when nothing started.
    virtual bool StartFragmentDynamics(ModelInstance& model, int32_t clip);
};

// The installed host, else the stand-in.
ModelScriptHost& TheModelScriptHost();
// Null puts the stand-in back.
void SetModelScriptHost(ModelScriptHost* host);

// The handler's health trigger, made when missing (from the type's table
// when it names one, else with the defaults); null when memory ran out.
HealthTrigger* EnsureHealthTrigger(ModelHandler& handler);

}  // namespace model
