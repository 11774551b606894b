#include "model/instance/model_handler.h"

#include <new>

#include "model/data/skeleton_view.h"
#include "model/instance/model_instance.h"
#include "runtime/content/model_catalog.h"

namespace model {

ModelHandler::ModelHandler(ModelInstance* model) : model_(model) {}

ModelHandler::~ModelHandler() {
    // The trigger's record arrives with the damage operations.
    trigger_ = nullptr;
    FreeZones();
}

void ModelHandler::FreeZones() {
    for (int32_t i = 0; i < zoneCount_; ++i) delete[] zones_[i].filters;
    delete[] zones_;
    zones_ = nullptr;
    zoneCount_ = 0;
}

void ModelHandler::Init() {
    InitPartTable();
    CreateHealthTrigger();
}

void ModelHandler::Clear() {
    if (stateNode_ == nullptr) return;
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
    if ((model_->flags2 & kModelNotPlacedMirror) != 0) return false;
    out = model_->RootTransform()->translation;
    return true;
}

float ModelHandler::GetBaseHeight() const {
    return 0.0f;
}

void ModelHandler::SizeAttachmentSlots() {}

void ModelHandler::AfterBodiesPlaced() {}
void ModelHandler::UpdatePartMatrices() {}
void ModelHandler::OnHit(DamageInfo&) {}
void ModelHandler::OnDamage(DamageInfo&) {}
void ModelHandler::OnPhysicsToggle(int32_t) {}
const void* ModelHandler::StaticDescriptor() const {
    return nullptr;
}
void ModelHandler::BeforeObstacles() {}
void ModelHandler::OnStep(double) {}

void ModelHandler::InitPartTable() {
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
        zones_[i].name = name.data;
    }
}

void ModelHandler::CreateHealthTrigger() {}

ModelHandler* CreateBaseHandler(ModelInstance* model) {
    return new (std::nothrow) ModelHandler(model);
}

}  // namespace model
