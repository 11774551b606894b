/*
 * Turns a copied pose into local matrices and composes it again on demand. CopyPose fills the
 * matrices from another evaluator, and Step runs them back down the hierarchy and refreshes the
 * skin matrices. Until CopyPose has succeeded for the bound joint count, Step changes nothing.
 */
#include "character/snapshot_skeleton.h"

#include "model/data/skeleton_view.h"

namespace character {

SnapshotSkeleton::~SnapshotSkeleton() {
    locals_.clear();
}

void SnapshotSkeleton::Step() {
    const int n = JointCount();
    if (locals_.count != n) return;
    const SkeletonView skeleton(Skeleton());
    Transform3d* joints = Joints();
    const uint8_t* fixed = OverrideBytes();
    const auto compose = [&](int j) {
        // A held joint is not recomputed, but its children still compose from its current
        // transform and so follow it.
        if (fixed != nullptr && (fixed[j] & kOverrideTransform) != 0) return;
        Transform3d local;
        local.FromFloat(locals_[j]);
        const int parent = Parent(j);
        if (IsDetached(j) && parent >= 0) {
            joints[j] = local;
        } else {
            (parent >= 0 ? joints[parent] : RootTransform()).ApplyTo(local);
            joints[j] = local;
        }
        UpdateSkinMatrix(j);
    };
    if (skeleton.OrderCount() == 0) {
        // Without an order list the block check keeps parents before
        // their children in index order.
        for (int j = 0; j < n; ++j) compose(j);
        return;
    }
    for (int k = 0; k < skeleton.OrderCount(); ++k) {
        const int j = skeleton.OrderEntry(k);
        if (j >= 0 && j < n) compose(j);
    }
}

bool SnapshotSkeleton::CopyPose(const SkeletonEvaluator& other) {
    const int n = JointCount();
    if (other.JointCount() != n || n == 0) return false;
    if (locals_.count != n) {
        locals_.clear();
        if (locals_.Grow(n) < 0) return false;
    }
    // The root is taken without the hold SetRootTransform puts on joint 0.
    SetRootTransform(other.RootTransform());
    // Old overrides must go, since a transform bit left set would make Step skip that joint.
    ClearOverrides();
    Transform3d* joints = Joints();
    for (int j = 0; j < n; ++j) {
        joints[j] = other.Joints()[j];
        UpdateSkinMatrix(j);
        const int parent = Parent(j);
        if (IsDetached(j) && parent >= 0) {
            locals_[j].FromDouble(joints[j]);
            continue;
        }
        Transform3d inverse;
        // Undoing the parent's transform gives the local one: with an unrotated parent at x = 5, a
        // joint at x = 7 keeps 2.
        inverse.SetInverse(parent >= 0 ? joints[parent] : other.RootTransform());
        Transform3d local = joints[j];
        inverse.ApplyTo(local);
        locals_[j].FromDouble(local);
    }
    return true;
}

}  // namespace character
