// The evaluator of a kill copy: a pose taken once from a character's
// evaluator, kept as one local matrix per joint, and composed again from
// the root whenever the copy is stepped (a ragdoll's bodies move the joints
// they hold through the override bytes, which Step leaves alone).
#pragma once

#include "character/character_namespace.h"
#include "geometry/transform34f.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "runtime/base/base_array.h"

namespace character {

class SnapshotSkeleton : public SkeletonEvaluator {
public:
    SnapshotSkeleton() = default;
    ~SnapshotSkeleton() override;

    // Every joint without override bits is composed from its parent's world
    // transform (the root transform for a root joint) and its local matrix;
    // a detached joint takes its local matrix as it stands. Joints the
    // skeleton's order list leaves out keep their transforms.
    void Step() override;

    // Takes other's joint transforms (this evaluator must be bound to a
    // skeleton of the same joint count, else nothing is copied and the
    // answer is false) and keeps each joint relative to its parent: a
    // detached joint with a parent keeps its world transform, a root joint
    // is expressed relative to other's root transform.
    bool CopyPose(const SkeletonEvaluator& other);

    const baseArray<Transform34f>& LocalMatrices() const { return locals_; }

private:
    baseArray<Transform34f> locals_;
};

}  // namespace character
