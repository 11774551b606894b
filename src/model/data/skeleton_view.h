// Read-only access to the skeleton block of a model element (SkeletonData):
// its joints and evaluation order, bodies, spheres, attachment slots, links,
// clips, actions, light and part-state definitions, fragment groups and name
// tables. The element's load check has already bounded every array, text and
// offset and validated the indices the block stores; these accessors still
// answer an index outside its array as none (null or -1) and never index
// with it, so callers may pass what a script or a table gave them.
#pragma once

#include <cstdint>

#include "model/model_namespace.h"
#include "runtime/content/model_data.h"

namespace model {

// Record i of an array, null when i lies outside it.
template <typename T>
const T* RecordAt(const RelArray<T>& array, int32_t i) {
    return i >= 0 && static_cast<uint32_t>(i) < array.count ? &array[static_cast<uint32_t>(i)]
                                                            : nullptr;
}

// A skeleton, or none: a null skeleton has no records.
class SkeletonView {
public:
    explicit SkeletonView(const SkeletonData* skeleton) : s_(skeleton) {}
    // The skeleton of an element's shared block.
    static SkeletonView Of(const LoadedElement* element);
    static SkeletonView Of(const ModelData* block);

    const SkeletonData* Data() const { return s_; }
    bool IsEmpty() const { return s_ == nullptr; }

    int32_t JointCount() const { return s_ != nullptr ? s_->JointCount() : 0; }
    const SkeletonJoint* Joint(int32_t i) const { return s_ ? RecordAt(s_->joints, i) : nullptr; }
    // -1 for a root and for an index that is no joint.
    int32_t Parent(int32_t joint) const;
    uint32_t JointFlags(int32_t joint) const;
    // The evaluation order: every listed joint comes after its listed parent.
    int32_t OrderCount() const { return s_ != nullptr ? static_cast<int32_t>(s_->order.count) : 0; }
    int32_t OrderEntry(int32_t k) const;
    int32_t FindJoint(TextRef name) const { return s_ != nullptr ? s_->FindJoint(name) : -1; }
    TextRef JointName(int32_t nameIndex) const {
        return Names(&SkeletonData::jointNames).Name(nameIndex);
    }

    int32_t SubElementCount() const { return Count(&SkeletonData::subElements); }
    const SubElementRef* SubElement(int32_t i) const { return At(&SkeletonData::subElements, i); }
    int32_t BodyCount() const { return Count(&SkeletonData::bodies); }
    const BodyDefinition* Body(int32_t i) const { return At(&SkeletonData::bodies, i); }
    const BodyShape* Shape(int32_t body, int32_t k) const;
    int32_t BodyJointCount() const { return Count(&SkeletonData::bodyJoints); }
    const runtime::BodyJoint* BodyJointAt(int32_t i) const {
        return At(&SkeletonData::bodyJoints, i);
    }
    int32_t SphereCount() const { return Count(&SkeletonData::spheres); }
    const SphereRecord* Sphere(int32_t i) const { return At(&SkeletonData::spheres, i); }
    int32_t SlotCount() const { return Count(&SkeletonData::slots); }
    const AttachmentSlot* Slot(int32_t i) const { return At(&SkeletonData::slots, i); }
    // The first slot whose own name is name; -1 when none.
    int32_t FindSlot(TextRef name) const;
    // The name of the model a slot holds; empty when it names none.
    TextRef SlotModelName(int32_t slot) const;
    int32_t LinkCount() const { return Count(&SkeletonData::links); }
    const LinkDefinition* Link(int32_t i) const { return At(&SkeletonData::links, i); }
    int32_t FragmentGroupCount() const { return Count(&SkeletonData::fragmentGroups); }
    const FragmentGroup* Group(int32_t i) const { return At(&SkeletonData::fragmentGroups, i); }
    const ReferencePoint* Reference() const;
    int32_t ClipCount() const { return Count(&SkeletonData::clips); }
    const ClipRecord* Clip(int32_t i) const { return At(&SkeletonData::clips, i); }
    // The clip of a name, -1 when none.
    int32_t FindClip(TextRef name) const { return Names(&SkeletonData::clipNames).Find(name); }
    // The track that animates a joint in a clip: the joint map's entry, or
    // the joint itself without a map; -1 when none.
    int32_t ClipTrack(int32_t clip, int32_t joint) const;
    int32_t RenderPartCount() const { return Count(&SkeletonData::renderParts); }
    const RenderPartDefinition* RenderPart(int32_t i) const {
        return At(&SkeletonData::renderParts, i);
    }
    int32_t LightCount() const { return Count(&SkeletonData::lights); }
    const LightDefinition* Light(int32_t i) const { return At(&SkeletonData::lights, i); }
    int32_t ActionCount() const { return Count(&SkeletonData::actions); }
    const ActionRecord* Action(int32_t i) const { return At(&SkeletonData::actions, i); }
    int32_t FindAction(TextRef name) const { return Names(&SkeletonData::actionNames).Find(name); }
    // Track k of an action, null outside the action's tracks.
    const ActionTrack* Track(int32_t action, int32_t k) const;
    int32_t PartStateCount() const { return Count(&SkeletonData::partStates); }
    const PartStateDefinition* PartState(int32_t i) const {
        return At(&SkeletonData::partStates, i);
    }
    // The named slot record of a name, null when none.
    const NamedSlotRecord* FindNamedSlot(TextRef name) const;

    const ResourceNameTable& JointNames() const { return Names(&SkeletonData::jointNames); }
    const ResourceNameTable& MaterialNames() const { return Names(&SkeletonData::materialNames); }
    const ResourceNameTable& SlotModelNames() const { return Names(&SkeletonData::slotModelNames); }
    const ResourceNameTable& ClipNames() const { return Names(&SkeletonData::clipNames); }
    const ResourceNameTable& EffectNames() const { return Names(&SkeletonData::effectNames); }
    const ResourceNameTable& ActionNames() const { return Names(&SkeletonData::actionNames); }
    const ResourceNameTable& MeshEffectNames() const {
        return Names(&SkeletonData::meshEffectNames);
    }
    const ResourceNameTable& PartGroupNames() const { return Names(&SkeletonData::partGroupNames); }
    const ResourceNameTable& NamedSlotNames() const { return Names(&SkeletonData::namedSlotNames); }

private:
    template <typename T>
    int32_t Count(RelArray<T> SkeletonData::*member) const {
        return s_ != nullptr ? static_cast<int32_t>((s_->*member).count) : 0;
    }
    template <typename T>
    const T* At(RelArray<T> SkeletonData::*member, int32_t i) const {
        return s_ != nullptr ? RecordAt(s_->*member, i) : nullptr;
    }
    const ResourceNameTable& Names(ResourceNameTable SkeletonData::*member) const;

    const SkeletonData* s_;
};

}  // namespace model
