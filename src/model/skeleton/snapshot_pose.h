// The pose a snapshot skeleton keeps of another evaluator, so that it can
// recompose the same world transforms under a moved root.
#pragma once

#include "geometry/transform34f.h"
#include "model/model_namespace.h"
#include "runtime/base/base_array.h"

namespace model {

class SkeletonEvaluator;

// One single-precision transform per joint of the source: a detached joint
// with a parent keeps its world transform; any other joint its world
// transform relative to its parent's, a root joint relative to the source's
// root transform. out is sized to the joint count; false (out empty) when
// memory runs out.
bool ConvertPoseToLocal(const SkeletonEvaluator& source, baseArray<Transform34f>& out);

}  // namespace model
