/*
 * Captures an evaluator's world pose as float transforms, mostly parent-relative, by composing
 * each joint with its parent's inverse.
 */
#include "model/skeleton/snapshot_pose.h"

#include "model/skeleton/skeleton_evaluator.h"

namespace model {

bool ConvertPoseToLocal(const SkeletonEvaluator& source, baseArray<Transform34f>& out) {
    const int count = source.JointCount();
    // An array that already has the right size is reused without allocating.
    if (out.count != count) {
        out.clear();
        if (count > 0 && out.Grow(count) < 0) return false;
    }
    const Transform3d* joints = source.Joints();
    for (int j = 0; j < count; ++j) {
        const int32_t parent = source.Parent(j);
        if (parent >= 0 && source.IsDetached(j)) {
            out[j].FromDouble(joints[j]);
            continue;
        }
        Transform3d toParent;
        // Inverted in doubles; only the finished product is rounded to float.
        toParent.SetInverse(parent >= 0 ? joints[parent] : source.RootTransform());
        toParent.ComposeToFloat(joints[j], out[j]);
    }
    return true;
}

}  // namespace model
