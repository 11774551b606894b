// Read-only access to a model element's model block (ModelData: parts,
// meshes with their attach points and capsules, the parameter count,
// texture slots, mesh effects, materials) and to its type record (element
// groups and texture switches). As with SkeletonView, an index outside its
// array answers none (null or -1) and is never used to index.
#pragma once

#include <cstdint>

#include "model/data/skeleton_view.h"
#include "model/model_namespace.h"
#include "runtime/content/model_catalog.h"
#include "runtime/content/model_data.h"
#include "runtime/content/model_mesh.h"

namespace model {

class ModelView {
public:
    explicit ModelView(const ModelData* block) : b_(block) {}
    static ModelView Of(const LoadedElement* element) {
        return ModelView(element != nullptr ? element->block : nullptr);
    }

    const ModelData* Data() const { return b_; }
    SkeletonView Skeleton() const { return SkeletonView::Of(b_); }
    // Header word 12: below 2, the model always counts as near.
    uint32_t Detail() const { return b_ != nullptr ? b_->words[1] : 0; }

    int32_t PartCount() const { return Count(&ModelData::parts); }
    const PartRecord* Part(int32_t i) const { return At(&ModelData::parts, i); }
    TextRef PartName(int32_t i) const;
    // The mesh of a part (or its low-detail mesh); -1 when none.
    int32_t PartMesh(int32_t i) const;
    int32_t PartLowMesh(int32_t i) const;

    int32_t MeshCount() const { return Count(&ModelData::meshes); }
    const ModelMesh* Mesh(int32_t i) const;
    const MeshAttachPoint* AttachPoint(int32_t mesh, int32_t k) const;
    const MeshCapsule* Capsule(int32_t mesh, int32_t k) const;
    // The material records a struck capsule shows; null without a list.
    const RelArray<int32_t>* CapsuleDamageParts(int32_t mesh, int32_t k) const;
    // The fragment group of a capsule, -1 when none.
    int32_t CapsuleFragmentGroup(int32_t mesh, int32_t k) const;
    // The fragment group a capsule record names, -1 when none or when it
    // names no group of this model.
    int32_t FragmentGroupOf(const MeshCapsule* capsule) const;
    // The draw subsets of a mesh (0: it draws nothing).
    int32_t SubsetCount(int32_t mesh) const;

    // The float parameters an instance adds.
    int32_t ParameterCount() const { return Count(&ModelData::parameters); }

    int32_t TextureSlotCount() const { return Count(&ModelData::textureSlots); }
    const TextureSlot* Slot(int32_t i) const { return At(&ModelData::textureSlots, i); }
    // The texture index a slot uses, -1 when none.
    int32_t SlotTexture(int32_t i) const;

    int32_t MeshEffectCount() const { return Count(&ModelData::meshEffects); }
    const MeshEffectRecord* MeshEffect(int32_t i) const { return At(&ModelData::meshEffects, i); }
    // The material name index of a mesh effect, -1 when it names none.
    int32_t MeshEffectMaterial(int32_t i) const;

    int32_t MaterialCount() const { return Count(&ModelData::materials); }
    const MaterialRecord* Material(int32_t i) const { return At(&ModelData::materials, i); }
    // The skeleton's name of a material record; empty when it has none.
    TextRef MaterialName(int32_t i) const;

    // Header word 8: the breakable mesh description and the bytes from it
    // to the block's end; null when there is none or it points outside.
    const void* BreakableDescription(uint64_t* size) const;

private:
    template <typename T>
    int32_t Count(RelArray<T> ModelData::*member) const {
        return b_ != nullptr ? static_cast<int32_t>((b_->*member).count) : 0;
    }
    template <typename T>
    const T* At(RelArray<T> ModelData::*member, int32_t i) const {
        return b_ != nullptr ? RecordAt(b_->*member, i) : nullptr;
    }

    const ModelData* b_;
};

// The element group of a name, -1 when none (or no record).
int32_t FindElementGroup(const ModelTypeRecord* type, TextRef name);
// The state a group gives its k-th part; keep when there is none.
uint8_t GroupState(const ModelTypeRecord* type, int32_t group, int32_t k);
// The group applied when an instance starts, -1 when none.
int32_t StartGroup(const ModelTypeRecord* type);
// The texture switch of a name in an element's type record, -1 when none.
int32_t FindTextureSwitch(const LoadedElement* element, TextRef name);
int32_t FindTextureSwitch(const ModelTypeRecord* type, TextRef name);
// The texture slot a switch changes in a block of slots texture slots, and
// the slot of the element's shared block its choice takes; -1 when either
// lies outside.
int32_t SwitchSlot(const ModelTypeRecord* type, int32_t index, int32_t slots);
int32_t ChoiceSlot(const ModelTypeRecord* type, int32_t index, int32_t choice, int32_t slots);
// The first attachment slot of an element's skeleton with that own name,
// -1 when none.
int32_t FindAttachmentSlot(const LoadedElement* element, TextRef name);

}  // namespace model
