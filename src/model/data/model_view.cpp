/*
 * Answers lookups into a model block and its type record, turning a bad index or a missing record
 * into null, -1, an empty name or the keep state. Lookups chain: a null from Mesh or Capsule
 * passes through the later steps to the final answer, so callers need only test the result. A
 * stored index that names a mesh, fragment group or switch slot is checked against that array's
 * count as well; fragment groups are counted in the skeleton, not in the model block.
 */
#include "model/data/model_view.h"

#include <cstddef>

namespace model {

namespace {

bool Inside(int32_t i, int32_t count) {
    return i >= 0 && i < count;
}

}  // namespace

TextRef ModelView::PartName(int32_t i) const {
    const PartRecord* part = Part(i);
    return part != nullptr ? part->name.View() : TextRef();
}

// The size is cleared before the first test, so each null answer leaves it at 0.
const void* ModelView::BreakableDescription(uint64_t* size) const {
    *size = 0;
    if (b_ == nullptr) return nullptr;
    // The word is a RelOffset from its own place in the header.
    const auto* field = reinterpret_cast<const RelOffset*>(&b_->words[0]);
    // The sum is signed and 64 bits wide, so a negative offset shows as a position before the
    // header's end instead of wrapping. With the field at byte 8 and a value of 1000, the position
    // is 1008, and a block of 5000 bytes leaves a size of 3992.
    const int64_t at = int64_t(offsetof(ModelData, words)) + field->value;
    if (field->IsNull() || at < int64_t(kModelDataHeaderSize) || at >= int64_t(b_->size)) {
        return nullptr;
    }
    *size = uint64_t(int64_t(b_->size) - at);
    return reinterpret_cast<const uint8_t*>(b_) + at;
}

int32_t ModelView::PartMesh(int32_t i) const {
    const PartRecord* part = Part(i);
    return part != nullptr && Inside(part->mesh, MeshCount()) ? part->mesh : -1;
}

int32_t ModelView::PartLowMesh(int32_t i) const {
    const PartRecord* part = Part(i);
    return part != nullptr && Inside(part->lowMesh, MeshCount()) ? part->lowMesh : -1;
}

// Indexing steps by the element type that ModelData declares; only the resulting pointer is then
// viewed as a ModelMesh.
const ModelMesh* ModelView::Mesh(int32_t i) const {
    return reinterpret_cast<const ModelMesh*>(At(&ModelData::meshes, i));
}

const MeshAttachPoint* ModelView::AttachPoint(int32_t mesh, int32_t k) const {
    const ModelMesh* record = Mesh(mesh);
    return record != nullptr ? RecordAt(record->attachPoints, k) : nullptr;
}

const MeshCapsule* ModelView::Capsule(int32_t mesh, int32_t k) const {
    const ModelMesh* record = Mesh(mesh);
    return record != nullptr ? RecordAt(record->capsules, k) : nullptr;
}

// The result points into the block and is valid only as long as the block is. A damage record
// whose list is empty gives a non-null array of count 0, so callers must handle both cases.
const RelArray<int32_t>* ModelView::CapsuleDamageParts(int32_t mesh, int32_t k) const {
    const MeshCapsule* capsule = Capsule(mesh, k);
    const auto* damage = capsule != nullptr ? capsule->damage.Get<const CapsuleDamage>() : nullptr;
    return damage != nullptr ? &damage->materials : nullptr;
}

int32_t ModelView::CapsuleFragmentGroup(int32_t mesh, int32_t k) const {
    return FragmentGroupOf(Capsule(mesh, k));
}

// The capsule refers to its group number by offset, which keeps group 0 distinct from no group.
// Without a skeleton the group count is 0, so any number answers -1.
int32_t ModelView::FragmentGroupOf(const MeshCapsule* capsule) const {
    const auto* group = capsule != nullptr ? capsule->fragment.Get<const int32_t>() : nullptr;
    return group != nullptr && Inside(*group, Skeleton().FragmentGroupCount()) ? *group : -1;
}

int32_t ModelView::SubsetCount(int32_t mesh) const {
    const ModelMesh* record = Mesh(mesh);
    return record != nullptr ? static_cast<int32_t>(record->subsets.count) : 0;
}

// Only the sign is tested: every negative entry becomes -1, and other values pass through
// unchanged.
int32_t ModelView::SlotTexture(int32_t i) const {
    const TextureSlot* slot = Slot(i);
    return slot != nullptr && slot->textureEntry >= 0 ? slot->textureEntry : -1;
}

int32_t ModelView::MeshEffectMaterial(int32_t i) const {
    const MeshEffectRecord* effect = MeshEffect(i);
    return effect != nullptr && Inside(effect->material, Skeleton().MaterialNames().Count())
               ? effect->material
               : -1;
}

TextRef ModelView::MaterialName(int32_t i) const {
    const MaterialRecord* material = Material(i);
    return material != nullptr ? Skeleton().MaterialNames().Name(material->name) : TextRef();
}

int32_t FindElementGroup(const ModelTypeRecord* type, TextRef name) {
    if (type == nullptr) return -1;
    for (uint32_t i = 0; i < type->groups.count; ++i)
        if (type->groups[i].name.Equals(name)) return static_cast<int32_t>(i);
    return -1;
}

// States run parallel to the group's parts, so the parts' count bounds k for both arrays.
uint8_t GroupState(const ModelTypeRecord* type, int32_t group, int32_t k) {
    const ElementGroup* record = type != nullptr ? RecordAt(type->groups, group) : nullptr;
    if (record == nullptr || !Inside(k, record->parts.Count())) return kGroupKeep;
    return record->states.Get<const uint8_t>()[k];
}

int32_t StartGroup(const ModelTypeRecord* type) {
    if (type == nullptr) return -1;
    return Inside(type->elementGroup, static_cast<int32_t>(type->groups.count)) ? type->elementGroup
                                                                                : -1;
}

int32_t FindTextureSwitch(const ModelTypeRecord* type, TextRef name) {
    if (type == nullptr) return -1;
    for (uint32_t i = 0; i < type->textureSwitches.count; ++i)
        if (type->textureSwitches[i].name.Equals(name)) return static_cast<int32_t>(i);
    return -1;
}

int32_t FindTextureSwitch(const LoadedElement* element, TextRef name) {
    return FindTextureSwitch(element != nullptr ? element->type : nullptr, name);
}

// The caller passes the slot count of the block it will index. Slot 5 in a block of 5 slots
// answers -1.
int32_t SwitchSlot(const ModelTypeRecord* type, int32_t index, int32_t slots) {
    const TextureSwitch* record =
        type != nullptr ? RecordAt(type->textureSwitches, index) : nullptr;
    return record != nullptr && Inside(record->slot, slots) ? record->slot : -1;
}

// Two checks are needed: the choice must exist, and the slot it stores must fit the block it is
// taken from. With stored slots 4 and 9 and a count of 6, choice 0 gives 4 and choice 1 gives -1.
int32_t ChoiceSlot(const ModelTypeRecord* type, int32_t index, int32_t choice, int32_t slots) {
    const TextureSwitch* record =
        type != nullptr ? RecordAt(type->textureSwitches, index) : nullptr;
    if (record == nullptr || !Inside(choice, record->choices.Count())) return -1;
    const int32_t slot = record->choiceSlots.Get<const int32_t>()[choice];
    return Inside(slot, slots) ? slot : -1;
}

int32_t FindAttachmentSlot(const LoadedElement* element, TextRef name) {
    return SkeletonView::Of(element).FindSlot(name);
}

}  // namespace model
