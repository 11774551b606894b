// One clip of a skeleton (`ClipRecord`): its length, loop and mask bytes,
// the track that animates each joint, the reference table its stream's mode
// commands address, and its compressed curves. The curves come from a
// shared sub-element; the clip is usable only while that sub-element's data
// is loaded and bound, and its curve header passes CheckCurveBlock against
// the shared block that holds it.
#pragma once

#include <cstdint>

#include "model/clip/curve_block.h"
#include "model/model_namespace.h"
#include "runtime/content/model_data.h"

namespace model {

class AnimationClip {
public:
    // Clip i of the block's skeleton; an index outside the table gives a
    // clip that is not valid.
    AnimationClip(const ModelData* block, int32_t clip);
    // The same from a bound skeleton alone: without the block the reference
    // table has no bound, so it is left out (sampling does not read it).
    AnimationClip(const SkeletonData* skeleton, int32_t clip);

    bool IsValid() const { return record_ != nullptr; }
    const ClipRecord* Record() const { return record_; }
    float Length() const { return record_ != nullptr ? record_->length : 0.0f; }
    bool Loops() const { return record_ != nullptr && record_->loop != 0; }
    uint8_t Mask() const { return record_ != nullptr ? record_->mask : 0; }
    // The track that animates a joint, -1 none: the joint map's entry, or
    // the joint itself when the clip has no map.
    int32_t JointTrack(int32_t joint) const;
    // The reference table: pairs of 16-bit values, as many as lie inside
    // the block from the table's start.
    const int16_t* ReferenceTable() const { return references_; }
    uint32_t ReferencePairs() const { return referencePairs_; }
    // The checked curves; null while the sub-element's data is not loaded,
    // and for a header that fails the check (logged).
    const CurveBlock* Curves() const;

private:
    const ClipRecord* record_ = nullptr;
    const SkeletonData* skeleton_ = nullptr;
    const int16_t* references_ = nullptr;
    uint32_t referencePairs_ = 0;
};

}  // namespace model
