// The skeleton evaluator: one world transform per joint each frame, composed
// from what a joint sampler delivers, and from it one skinning matrix per
// joint for the renderer.
//
// Everything per joint is sized when a skeleton is bound; evaluation
// allocates nothing. Composition and inversion run on `Transform3d` in
// doubles; skinning matrices are stored as floats.
//
// The skeleton block is read once, at binding, and only what its load check
// accepted is used afterwards: a joint whose parent is not a joint evaluates
// as a root, and the order list keeps only joint indices, so no loop reads
// outside its arrays.
#pragma once

#include <cstdint>

#include "geometry/transform3d.h"
#include "model/model_namespace.h"
#include "runtime/base/base_array.h"
#include "runtime/content/model_data.h"

namespace model {

class JointSampler;

// Override bits of a joint: 1 keeps the stored position, 2 the stored
// rotation; 3 keeps the whole stored transform.
constexpr uint8_t kOverridePosition = 1;
constexpr uint8_t kOverrideRotation = 2;
constexpr uint8_t kOverrideTransform = 3;

// Makes the axes orthonormal with length s, keeping their handedness; the
// translation is unchanged. Lengths are inverted in single precision. The
// unit axes are kept in lastUnitAxes; when an axis or a cross product has no
// length (or a non-finite one) the axes become lastUnitAxes times s instead,
// so a degenerate input never yields NaN, and the result is false.
bool OrthonormalizeScaled(Transform3d& t, double s, Basis3d& lastUnitAxes);
// The unscaled form without the handedness test (pose capture): always
// right-handed; a degenerate input is left unchanged and the result is false.
bool Orthonormalize(Transform3d& t);
// Square root of the largest squared axis length, in single precision.
double LongestAxisLength(const Basis3d& axes);

// Operations in slot order after the destructor; the base ones do nothing.
class SkeletonEvaluator {
public:
    SkeletonEvaluator();
    virtual ~SkeletonEvaluator();
    SkeletonEvaluator(const SkeletonEvaluator&) = delete;
    SkeletonEvaluator& operator=(const SkeletonEvaluator&) = delete;

    // Deletes the evaluator.
    virtual void Release();
    // Evaluates this frame's pose.
    virtual void Step();
    // Evaluates the root joint only, with the sampler's end-of-frame work.
    virtual void StepRoot();
    virtual void StopClip();
    // The clip player that took the request, or null.
    virtual JointSampler* PlayClip(int clip, double phase);
    virtual void AdvancePhase(double delta);
    virtual void AdvanceTime(double time, double speed);

    // Binds a skeleton (unbinding first when bound) or, with null, unbinds.
    // Joints start at their rest transforms, skinning matrices at identity,
    // the root unset; the root scale is kept. False (and unbound) when memory
    // runs out.
    bool SetSkeleton(const SkeletonData* data);

    // Root and joint 0 become t; joint 0 keeps it until the overrides clear.
    void SetRootTransform(const Transform3d& t);
    // The root moves by v once it is set.
    void Translate(const Vector3d& v);
    // Once the root is set: its axes turn by t's axes, it moves by t's
    // translation and it is made rigid again with the root scale.
    void ApplyRootTransform(const Transform3d& t);
    void RotateRoot(const Basis3d& axes);
    // Keeps the whole transform of a joint over evaluations.
    void SetJointTransform(int joint, const Transform3d& t);
    // Keeps only the rotation; the position still comes from the sampler.
    void SetJointRotation(int joint, const Basis3d& axes);
    void ClearOverrides();

    // The joints in the skeleton's order list.
    void Evaluate(JointSampler& sampler);
    void EvaluateInIndexOrder(JointSampler& sampler);
    // Sampling and composition only: no overrides, AfterJoint, skinning or End.
    void EvaluateFlat(JointSampler& sampler);
    // Joint 0 only, then the sampler's End.
    void EvaluateRoot(JointSampler& sampler);
    // Skinning matrix = joint transform after the inverse rest transform.
    void UpdateSkinMatrix(int joint);
    // SetJointTransform and the skinning matrix in one: rigidProduct gets t
    // after the rigid inverse of the rest transform; for a rest transform
    // that is rigid to float precision that product is the skinning matrix
    // too, so the joint is composed once (physics poses arrive every step).
    void SetJointPose(int joint, const Transform3d& t, Transform34f& rigidProduct);

    const SkeletonData* Skeleton() const { return skeleton_; }
    int JointCount() const { return joints_.count; }
    Transform3d* Joints() { return joints_.data; }
    const Transform3d* Joints() const { return joints_.data; }
    const Transform34f* SkinMatrices() const { return skinMatrices_.data; }
    uint8_t* EnableBytes() { return enabled_.data; }
    // Whether the joint's transform is current: each evaluation pass clears
    // every joint's byte and sets those it composes (a root-only pass sets
    // joint 0 alone); a stored transform sets it too. All set at binding,
    // so a pose that is never evaluated stands. False outside the joints.
    bool IsJointEvaluated(int joint) const {
        return joint >= 0 && joint < evaluated_.count && evaluated_.data[joint] != 0;
    }
    // The model code may set override bits of its own (position only, 1).
    uint8_t* OverrideBytes() { return overrides_.data; }
    const uint8_t* OverrideBytes() const { return overrides_.data; }
    const Transform3d& RootTransform() const { return root_; }
    double RootScale() const { return rootScale_; }
    bool IsRootSet() const { return rootSet_ != 0; }
    // Cleared before a new placement, so the next root evaluation starts
    // from the pose rather than the old root; set when a replacement
    // evaluator takes over a valid root.
    void SetRootSet(bool set) { rootSet_ = set ? 1 : 0; }
    // A replacement evaluator takes over the root transform, the root-set
    // flag and the root scale of the one it replaces.
    void TakeRootState(const SkeletonEvaluator& from) {
        root_ = from.root_;
        rootSet_ = from.rootSet_;
        rootScale_ = from.rootScale_;
    }
    bool HasOverrides() const { return overridePresent_ != 0; }
    int32_t DetailLevel() const { return detailLevel_; }
    void SetDetailLevel(int32_t level) { detailLevel_ = level; }

    // What binding took from the skeleton, for samplers (joint in range).
    // Parent: -1 for a root joint.
    int32_t Parent(int joint) const { return bound_[joint].parent; }
    bool IsDetached(int joint) const { return (bound_[joint].flags & kJointDetached) != 0; }
    // In model space, widened to doubles.
    const Transform3d& RestTransform(int joint) const { return bound_[joint].rest; }
    const Transform3d& InverseRest(int joint) const { return bound_[joint].inverseRest; }
    // Transposed rest axes, translation -R^T t.
    const Transform3d& RigidInverseRest(int joint) const { return bound_[joint].rigidInverse; }
    // The rest transform relative to the parent's (the rest transform itself
    // for a root joint).
    const Transform3d& LocalRest(int joint) const { return bound_[joint].localRest; }

protected:
    bool HasJoint(int joint) const { return joint >= 0 && joint < joints_.count; }

private:
    struct BoundJoint {
        Transform3d rest;
        Transform3d inverseRest;
        Transform3d localRest;
        Transform3d rigidInverse;
        int32_t parent;
        uint32_t flags;
        // The inverse and the rigid inverse agree to float precision.
        bool rigid;
    };

    bool Bind(const SkeletonData& data);
    void Unbind();
    void ResetRoot();
    void AdoptRoot();
    void MakeRigidRoot(Transform3d& t);
    void EvaluateJoint(JointSampler& sampler, int joint);
    void ClearEvaluated();

    const SkeletonData* skeleton_ = nullptr;
    baseArray<Transform3d> joints_;
    baseArray<Transform34f> skinMatrices_;
    baseArray<uint8_t> enabled_;
    baseArray<uint8_t> overrides_;
    baseArray<uint8_t> evaluated_;
    Transform3d root_;
    double rootScale_ = 1.0;
    uint8_t rootSet_ = 0;
    uint8_t overridePresent_ = 0;
    int32_t detailLevel_ = 0;

    // Read once at binding.
    baseArray<BoundJoint> bound_;
    baseArray<int32_t> order_;
    // Unit axes of the last root made rigid: what a degenerate root keeps.
    Basis3d lastRootAxes_;
};

}  // namespace model
