/*
 * Resolves indices and names in a skeleton block, checking both the index a caller passes and, for
 * parents, order entries and clip tracks, the value found there. A null skeleton behaves as one
 * with no records, so a view can be built from a missing element and queried without a test. Name
 * lookups go through Names, and the index they find then selects a record.
 */
#include "model/data/skeleton_view.h"

#include <climits>

#include "runtime/content/model_catalog.h"

namespace model {

namespace {

// Names returns a reference, so it needs a table to bind to when there is no skeleton; static
// storage keeps that reference valid.
const ResourceNameTable kNoNames = {{0, {0}}};

}  // namespace

SkeletonView SkeletonView::Of(const LoadedElement* element) {
    return Of(element != nullptr ? element->block : nullptr);
}

SkeletonView SkeletonView::Of(const ModelData* block) {
    return SkeletonView(block != nullptr ? block->Skeleton() : nullptr);
}

const ResourceNameTable& SkeletonView::Names(ResourceNameTable SkeletonData::*member) const {
    return s_ != nullptr ? s_->*member : kNoNames;
}

int32_t SkeletonView::Parent(int32_t joint) const {
    const SkeletonJoint* record = Joint(joint);
    if (record == nullptr || record->parent < 0 || record->parent >= JointCount()) return -1;
    return record->parent;
}

uint32_t SkeletonView::JointFlags(int32_t joint) const {
    const SkeletonJoint* record = Joint(joint);
    return record != nullptr ? record->flags : 0;
}

int32_t SkeletonView::OrderEntry(int32_t k) const {
    const int32_t* entry = s_ != nullptr ? RecordAt(s_->order, k) : nullptr;
    return entry != nullptr && *entry >= 0 && *entry < JointCount() ? *entry : -1;
}

const BodyShape* SkeletonView::Shape(int32_t body, int32_t k) const {
    const BodyDefinition* definition = Body(body);
    return definition != nullptr ? RecordAt(definition->shapes, k) : nullptr;
}

int32_t SkeletonView::FindSlot(TextRef name) const {
    for (int32_t i = 0; i < SlotCount(); ++i)
        if (Slot(i)->name.Equals(name)) return i;
    return -1;
}

TextRef SkeletonView::SlotModelName(int32_t slot) const {
    const AttachmentSlot* record = Slot(slot);
    return record != nullptr ? SlotModelNames().Name(record->modelName) : TextRef();
}

const ReferencePoint* SkeletonView::Reference() const {
    return s_ != nullptr ? s_->referencePoint.Get<const ReferencePoint>() : nullptr;
}

// An empty map means tracks are numbered like joints. With the map {2, -1}, joint 0 uses track 2,
// while joint 1 has none, as has any joint past the map's end.
int32_t SkeletonView::ClipTrack(int32_t clip, int32_t joint) const {
    const ClipRecord* record = Clip(clip);
    if (record == nullptr || joint < 0 || joint >= JointCount()) return -1;
    if (record->jointMap.count == 0) return joint;
    const int32_t* track = RecordAt(record->jointMap, joint);
    return track != nullptr && *track >= 0 ? *track : -1;
}

const ActionTrack* SkeletonView::Track(int32_t action, int32_t k) const {
    const ActionRecord* record = Action(action);
    if (record == nullptr || k < 0 || k >= record->trackCount) return nullptr;
    // Added in 64 bits because a large first track plus k could overflow 32; the result is
    // narrowed only once it is known to fit.
    const int64_t track = int64_t{record->firstTrack} + k;
    return track <= INT32_MAX ? At(&SkeletonData::tracks, static_cast<int32_t>(track)) : nullptr;
}

// Name i belongs to record i, and a failed search gives an index that At turns into null.
const NamedSlotRecord* SkeletonView::FindNamedSlot(TextRef name) const {
    return At(&SkeletonData::namedSlots, NamedSlotNames().Find(name));
}

}  // namespace model
