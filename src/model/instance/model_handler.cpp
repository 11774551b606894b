/*
 * Implements the plain handler, which answers a model's events and owns its damage zones and
 * health trigger. Init builds the zones from the skeleton's part-group names and the trigger from
 * the type's table row before the "init" script entry runs, so the script finds both. A hit passes
 * through OnHit, which adjusts the record, and then OnDamage, which takes the health and calls Die
 * once it falls below 0. Clear releases the state node, which the destructor leaves alone. The end
 * of the code picks the handler a model gets from its type record.
 */
#include "model/instance/model_handler.h"

#include <cstring>
#include <new>

#include "model/data/skeleton_view.h"
#include "model/instance/damage_info.h"
#include "model/instance/health_trigger.h"
#include "model/instance/model_instance.h"
#include "runtime/content/model_catalog.h"
#include "script/table/table_node.h"
#include "script/vm/script_value_node.h"
#include "shell/app/handler_registry.h"

namespace model {

namespace {

// Break body of hits closer together than this adds up.
constexpr double kBreakBodyWindow = 1.0;

}  // namespace

ModelHandler::ModelHandler(ModelInstance* model) : model_(model) {}

ModelHandler::~ModelHandler() {
    delete trigger_;
    trigger_ = nullptr;
    FreeZones();
}

void ModelHandler::FreeZones() {
    // The filter arrays belong to the zones and must go before the array that holds their
    // pointers.
    for (int32_t i = 0; i < zoneCount_; ++i) delete[] zones_[i].filters;
    delete[] zones_;
    zones_ = nullptr;
    zoneCount_ = 0;
}

void ModelHandler::Init() {
    InitPartTable();
    CreateHealthTrigger();
    model_->CallScript(TextRef("init"));
}

void ModelHandler::Clear() {
    // Without a state node the "clear" entry is not run either, so a second Clear does nothing.
    if (stateNode_ == nullptr) return;
    model_->CallScript(TextRef("clear"));
    // Read again because the script entry just run may have changed the member.
    if (stateNode_ != nullptr) stateNode_->Release();
    stateNode_ = nullptr;
}

void ModelHandler::RemoveIfEmpty() {
    model_->RemoveIfEmpty();
}

void ModelHandler::SetFrozen(bool frozen) {
    if (frozen)
        model_->flags |= kModelFrozen;
    else
        model_->flags &= ~kModelFrozen;
    // Slot models stay frozen either way.
    for (ModelInstance* held : model_->slots)
        if (held != nullptr) held->flags |= kModelFrozen;
}

TextRef ModelHandler::TypeEntry() const {
    const LoadedElement* element = model_->element;
    ModelCatalog* catalog = model_->scene != nullptr ? model_->scene->Catalog() : nullptr;
    if (element == nullptr || catalog == nullptr) return {};
    return catalog->ElementName(element->index);
}

character::Character* ModelHandler::GetCharacter() const {
    return nullptr;
}

bool ModelHandler::SetTransform(const Transform3d& t, bool relative) {
    return model_->SetTransform(t, relative);
}

bool ModelHandler::GetPosition(Vector3d& out) const {
    // On false, out keeps whatever the caller had in it.
    if ((model_->flags2 & kModelNotPlacedMirror) != 0) return false;
    out = model_->RootTransform()->translation;
    return true;
}

float ModelHandler::GetBaseHeight() const {
    return model_->GetBaseHeight();
}

void ModelHandler::SizeAttachmentSlots() {
    model_->SizeAttachmentSlots();
}

void ModelHandler::AfterBodiesPlaced() {}
void ModelHandler::UpdatePartMatrices() {
    model_->UpdatePartMatrices();
}

void ModelHandler::OnHit(DamageInfo& damage) {
    const int32_t kind = damage.weapon != nullptr ? damage.weapon->kind : kWeaponNone;
    // A code outside the part table names no zone: no block, no factor.
    if (damage.volumeCode != -1) {
        if (const DamageZone* zone = Zone(damage.volumeCode)) {
            // Blocking only sets the outcome; the filters below still scale the damage.
            if ((zone->flags & kZoneInvulnerable) != 0) damage.outcome = kHitBlocked;
            // The loop does not stop at a match, so filters of the same kind multiply: two factors
            // of 0.5 turn 40 damage into 10.
            for (int32_t i = 0; i < zone->filterCount; ++i)
                if (zone->filters[i].weaponKind == kind) {
                    damage.damage.type = kScriptNumber;
                    damage.damage.value *= zone->filters[i].damageFactor;
                }
        }
    }
    if (trigger_ == nullptr) return;
    // Runs after the zone test, so a refusal by the trigger replaces a blocked outcome.
    if (!trigger_->Accepts(damage.weapon)) damage.outcome = kHitImmune;
    // With break body 3 and then 2 half a second later, the second hit counts as 5. OnDamage
    // stores that sum, so a run of quick hits keeps growing and can pass a minimum that no single
    // hit reaches. A hit without break body of its own gains nothing.
    if (damage.breakBody.value > 0.0f &&
        model_->time.time - trigger_->lastHitTime < kBreakBodyWindow)
        damage.breakBody.value += trigger_->lastBreakBody;
}

void ModelHandler::OnDamage(DamageInfo& damage) {
    // A model already below 0 takes no more hits, so Die does not run from here a second time.
    if (trigger_ == nullptr || trigger_->health < 0.0f) return;
    trigger_->ApplyDamage(damage);
    // Remembered even when ApplyDamage refused the hit as too weak; otherwise weak hits could
    // never add up to the minimum.
    if (damage.breakBody.value > 0.0f) {
        trigger_->lastHitTime = model_->time.time;
        trigger_->lastBreakBody = damage.breakBody.value;
    }
    if (trigger_->health < 0.0f) Die();
}

void ModelHandler::OnPhysicsToggle(int32_t change) {
    // Only a change of 0 empties the slots; other values leave them as they are.
    if (change != 0 || model_->slots.count == 0) return;
    for (int32_t slot = 0; slot < model_->slots.count; ++slot) {
        // Each model is detached before its fate is decided, and an empty slot gives null.
        ModelInstance* held = model_->DetachSlot(slot);
        if (held == nullptr) continue;
        if (held->bodies.count > 0)
            held->SetPhysicsActive(true);
        else
            held->Remove();
    }
}

void ModelHandler::Die() {
    // Set before any script runs, so the "kill" entry and the action already see a dead model.
    model_->flags |= kModelDead;
    OnPhysicsToggle(0);
    if (trigger_ != nullptr) {
        model_->CallScript(TextRef("kill"));
        // The kill entry may have replaced the trigger.
        if (trigger_ != nullptr) model_->CallSceneScript(trigger_->action.View());
    }
    if (model_->obstacles != nullptr) model_->RemoveObstacles();
}

void ModelHandler::SetHealth(float value) {
    // A trigger made here has default limits: no minimums, and a mask of 0 that accepts every
    // weapon kind.
    if (trigger_ == nullptr) {
        trigger_ = new (std::nothrow) HealthTrigger;
        if (trigger_ == nullptr) return;
    }
    trigger_->health = value;
    if (value < 0.0f) Die();
}

void ModelHandler::BeforeObstacles() {}
void ModelHandler::OnStep(double) {}

void ModelHandler::InitPartTable() {
    // The old zones go first, so a repeated call neither leaks them nor leaves them behind when
    // the skeleton names no groups.
    FreeZones();
    const ResourceNameTable& names = SkeletonView::Of(model_->element).PartGroupNames();
    const int32_t count = names.Count();
    if (count <= 0) return;
    zones_ = new (std::nothrow) DamageZone[size_t(count)];
    if (zones_ == nullptr) return;
    zoneCount_ = count;
    for (int32_t i = 0; i < count; ++i) {
        const TextRef name = names.Name(i);
        zones_[i].nameLength = name.length;
        // The zone borrows the text from the skeleton block, so that block must outlive the table.
        zones_[i].name = name.data;
    }
}

bool ModelHandler::CopyPartTable(const ModelHandler& other) {
    if (&other == this) return true;
    FreeZones();
    if (other.zoneCount_ <= 0 || other.zones_ == nullptr) return true;
    zones_ = new (std::nothrow) DamageZone[size_t(other.zoneCount_)];
    if (zones_ == nullptr) return false;
    zoneCount_ = other.zoneCount_;
    for (int32_t i = 0; i < zoneCount_; ++i) {
        zones_[i] = other.zones_[i];
        // The assignment above also copied the other table's filter pointer. It is cleared at
        // once, because FreeZones on a failed allocation would otherwise delete filters that the
        // other handler owns.
        zones_[i].filters = nullptr;
        zones_[i].filterCount = 0;
        const DamageZone& from = other.zones_[i];
        if (from.filterCount <= 0 || from.filters == nullptr) continue;
        zones_[i].filters = new (std::nothrow) WeaponFilter[size_t(from.filterCount)];
        if (zones_[i].filters == nullptr) {
            FreeZones();
            return false;
        }
        // The count is set only once the array exists, so a zone without filters has a count of 0
        // and OnHit never reads a null array.
        zones_[i].filterCount = from.filterCount;
        for (int32_t k = 0; k < from.filterCount; ++k) zones_[i].filters[k] = from.filters[k];
    }
    return true;
}

namespace {

bool SameText(TextRef a, const char* b) {
    const TextRef other(b);
    return a.length == other.length && memcmp(a.data, other.data, size_t(a.length)) == 0;
}

}  // namespace

void ModelHandler::CreateHealthTrigger() {
    const auto* type = model_->type;
    // The type's table row is its node of the model type table.
    const auto* node =
        type != nullptr ? reinterpret_cast<const TableNode*>(type->row.Get()) : nullptr;
    if (node == nullptr) return;
    const TableNode* damage = nullptr;
    const TableNode* breakBody = nullptr;
    for (int32_t i = 0; i < node->Count(); ++i) {
        const TextRef name = node->NameAt(i).View();
        if (SameText(name, "damage")) damage = &node->ChildAt(i);
        if (SameText(name, "break_body")) breakBody = &node->ChildAt(i);
    }
    // A type with neither cell gets no trigger, and its model then ignores damage. With only
    // "break_body" the health starts at 0, which is still alive: the first damage above 0 that
    // passes the minimums kills it.
    if (damage == nullptr && breakBody == nullptr) return;
    auto* trigger = new (std::nothrow) HealthTrigger;
    if (trigger == nullptr) return;
    // A cell holds its number itself ("damage = 30" in a row), or as the
    // first unnamed value of its row ("damage: 30" in a section).
    const auto number = [](const TableNode* n) {
        if (n == nullptr) return 0.0f;
        if (n->Type() == kScriptNumber) return n->value.number;
        for (int32_t i = 0; i < n->Count(); ++i)
            if (n->NameAt(i).IsEmpty())
                return n->ChildAt(i).Type() == kScriptNumber ? n->ChildAt(i).value.number : 0.0f;
        return 0.0f;
    };
    trigger->health = number(damage);
    trigger->minimumBreakBody = number(breakBody);
    // The old trigger is deleted only after the new one is ready, so a failed allocation keeps it.
    delete trigger_;
    trigger_ = trigger;
}

void ModelHandler::SetTrigger(HealthTrigger* trigger) {
    // Setting the trigger already held must do nothing, or the delete below would free the one
    // being kept.
    if (trigger == trigger_) return;
    delete trigger_;
    trigger_ = trigger;
}

const void* ModelHandler::StaticDescriptor() const {
    return g_handlerRegistry.FindModelType(TextRef("base"));
}

ModelHandler* CreateBaseHandler(ModelInstance* model) {
    return new (std::nothrow) ModelHandler(model);
}

namespace {

void* BaseHandlerFactory(void* owner) {
    return CreateBaseHandler(static_cast<ModelInstance*>(owner));
}

}  // namespace

void RegisterBaseHandlerKind() {
    SetBuiltinModelHandlerType({"base", &BaseHandlerFactory, nullptr, nullptr});
}

ModelHandler* MakeModelHandler(ModelInstance* model) {
    const auto* type = model->type;
    const auto* row =
        type != nullptr ? reinterpret_cast<const shell::ModelHandlerType*>(type->elementClass.Get())
                        : nullptr;
    // The result comes back as void* and is cast without adjustment, so a factory must return the
    // address of the ModelHandler part, as CreateBaseHandler's result does. A factory that answers
    // null leaves the model without a handler; the plain one steps in only when there is no row or
    // no factory.
    if (row != nullptr && row->create != nullptr)
        return static_cast<ModelHandler*>(row->create(model));
    return CreateBaseHandler(model);
}

}  // namespace model
