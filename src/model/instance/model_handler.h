// The behaviour hook every model instance owns: the model asks its kind
// through it what to do. The plain handler below serves ordinary models;
// the character and level-object kinds derive from it and replace single
// operations.
#pragma once

#include <cstdint>

#include "geometry/transform3d.h"
#include "model/model_namespace.h"
#include "runtime/base/counted_string.h"
#include "runtime/files/self_relative.h"

namespace character {
class Character;
}  // namespace character
namespace script {
struct ScriptValueNode;
}  // namespace script

namespace model {

class ModelInstance;
struct DamageInfo;
struct WeaponDefinition;
class HealthTrigger;
struct MaterialEntry;

struct WeaponFilter {
    int32_t weaponKind = 0;
    float damageFactor = 0.0f;
};

// One per part-group name of the skeleton block.
struct DamageZone {
    int32_t nameLength = 0;
    const char* name = nullptr;  // in the skeleton block
    const MaterialEntry* material = nullptr;
    const MaterialEntry* secondMaterial = nullptr;
    uint32_t flags = 0;  // 1 blocks the view, 4 invulnerable
    int32_t filterCount = 0;
    WeaponFilter* filters = nullptr;  // owned
};
constexpr uint32_t kZoneBlocksView = 1;
constexpr uint32_t kZoneInvulnerable = 4;

class ModelHandler {
public:
    // The plain kind's save data (model_game_data.h).
    class GameData;

    explicit ModelHandler(ModelInstance* model);
    ModelHandler(const ModelHandler&) = delete;
    ModelHandler& operator=(const ModelHandler&) = delete;

    // Operations in slot order.
    virtual ~ModelHandler();
    virtual void Init();
    virtual void Clear();
    virtual void RemoveIfEmpty();
    virtual void SetFrozen(bool frozen);
    virtual TextRef TypeEntry() const;
    virtual character::Character* GetCharacter() const;
    virtual bool SetTransform(const Transform3d& t, bool relative);
    virtual bool GetPosition(Vector3d& out) const;
    virtual float GetBaseHeight() const;
    virtual void SizeAttachmentSlots();
    virtual void AfterBodiesPlaced();
    virtual void UpdatePartMatrices();
    // Decides how a hit counts: the struck zone may block it or scale its
    // damage, the trigger may refuse the weapon, and break body adds up over
    // hits less than a second apart.
    virtual void OnHit(DamageInfo& damage);
    // Applies a counted hit to the trigger; the model dies below 0 health.
    virtual void OnDamage(DamageInfo& damage);
    // Flag 0 empties the attachment slots: a detached model with bodies
    // falls on physics, one without is removed.
    virtual void OnPhysicsToggle(int32_t change);
    virtual const void* StaticDescriptor() const;
    virtual void BeforeObstacles();
    virtual void OnStep(double dt);

    void InitPartTable();
    // The part table becomes a copy of other's, each zone's weapon filters
    // its own; false (the table then empty) when memory runs out.
    bool CopyPartTable(const ModelHandler& other);
    void CreateHealthTrigger();

    // Marks the model dead, lets its slot models fall, runs the "kill"
    // entry and the trigger's action, and takes its obstacles out of the
    // navigation.
    void Die();
    // Makes the trigger on first use; a value below 0 kills the model.
    void SetHealth(float value);

    ModelInstance* Model() const { return model_; }
    int32_t ZoneCount() const { return zoneCount_; }
    const DamageZone* Zone(int32_t i) const {
        return i >= 0 && i < zoneCount_ ? &zones_[i] : nullptr;
    }
    DamageZone* MutableZone(int32_t i) { return i >= 0 && i < zoneCount_ ? &zones_[i] : nullptr; }
    HealthTrigger* Trigger() const { return trigger_; }
    // Takes the trigger, replacing the one it had.
    void SetTrigger(HealthTrigger* trigger);
    // Gives the trigger up to the caller; the handler then has none.
    HealthTrigger* TakeTrigger() {
        HealthTrigger* trigger = trigger_;
        trigger_ = nullptr;
        return trigger;
    }
    script::ScriptValueNode* StateNode() const { return stateNode_; }
    void SetStateNode(script::ScriptValueNode* node) { stateNode_ = node; }

protected:
    void FreeZones();

    ModelInstance* model_;
    int32_t zoneCount_ = 0;
    DamageZone* zones_ = nullptr;
    HealthTrigger* trigger_ = nullptr;
    String stateText_;
    script::ScriptValueNode* stateNode_ = nullptr;
};

// The "base" kind's factory: a plain handler.
ModelHandler* CreateBaseHandler(ModelInstance* model);

// A model type's handler kind is a row of the shell's handler-kind table,
// named by the type record's class word; a row's factory makes the
// handler for a model instance. Installs the "base" row's factory.
void RegisterBaseHandlerKind();
// The handler the type record's row makes for the model; without a row or
// a factory, the plain handler.
ModelHandler* MakeModelHandler(ModelInstance* model);

}  // namespace model
