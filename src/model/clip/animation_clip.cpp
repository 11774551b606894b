/*
 * Finds one clip's record in a skeleton and answers questions about it. Both constructors leave
 * the record null when a step on the way to it is missing, and JointTrack and Curves test that
 * pointer first. Curves follows the links to the shared data afresh at each call, so its answer
 * can change as that data is loaded or bound.
 */
#include "model/clip/animation_clip.h"

#include "model/data/skeleton_view.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/text_builder.h"
#include "runtime/content/model_catalog.h"

namespace model {

AnimationClip::AnimationClip(const ModelData* block, int32_t clip) {
    if (block == nullptr) return;
    skeleton_ = block->Skeleton();
    if (skeleton_ == nullptr) return;
    record_ = RecordAt(skeleton_->clips, clip);
    if (record_ == nullptr) return;
    // The table has no count: it runs to the end of the block at most.
    const auto* table = record_->referenceTable.Get<const uint8_t>();
    const auto* start = reinterpret_cast<const uint8_t*>(block);
    if (table != nullptr && table >= start && table < start + block->size) {
        references_ = reinterpret_cast<const int16_t*>(table);
        // The division drops an incomplete tail: 10 bytes left in the block give 2 pairs of 4
        // bytes.
        referencePairs_ = uint32_t(start + block->size - table) / (2 * sizeof(int16_t));
    }
}

AnimationClip::AnimationClip(const SkeletonData* skeleton, int32_t clip) : skeleton_(skeleton) {
    if (skeleton_ != nullptr) record_ = RecordAt(skeleton_->clips, clip);
}

int32_t AnimationClip::JointTrack(int32_t joint) const {
    if (record_ == nullptr || joint < 0) return -1;
    if (record_->jointMap.count == 0) return joint;
    const int32_t* track = RecordAt(record_->jointMap, joint);
    return track != nullptr ? *track : -1;
}

const CurveBlock* AnimationClip::Curves() const {
    if (record_ == nullptr) return nullptr;
    const CurveBlock* curves = record_->bound.Get();
    // skeleton_ needs no test of its own here, because record_ is set only after the skeleton was
    // found.
    const SubElementRef* source = RecordAt(skeleton_->subElements, record_->source);
    const SharedEntry* entry = source != nullptr ? source->owner.Get() : nullptr;
    if (curves == nullptr || entry == nullptr || entry->data == nullptr) return nullptr;
    if (CheckCurveBlock(*curves, BlockBounds(entry->data, entry->data->size))) return curves;
    TextBuilder line;
    line.SetFormat("bad curves: clip %d");
    line.ArgInt(int32_t(record_ - skeleton_->clips.Items()));
    LogLine(kLogError, line.Data());
    return nullptr;
}

}  // namespace model
