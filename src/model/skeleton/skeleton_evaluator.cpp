/*
 * Turns sampled joint transforms into world transforms and skinning matrices. Binding copies rest
 * transforms, parents and order out of the skeleton block and precomputes inverses; each pass then
 * calls the sampler's Begin, samples the joints, composes each with its parent and applies
 * overrides. The root transform links the passes: it goes into Begin, and the first pass without
 * one adopts joint 0. Parents have to be evaluated before their children, because composition
 * reads the parent's stored transform.
 */
#include "model/skeleton/skeleton_evaluator.h"

#include <cmath>

#include "model/data/skeleton_view.h"
#include "model/skeleton/joint_sampler.h"

namespace model {

namespace {

// Joint j's rest transform widened to doubles.
void ReadRest(const SkeletonView& skeleton, int j, Transform3d& out) {
    // Twelve floats: the three axes in turn, then the translation.
    const float* v = skeleton.Joint(j)->rest;
    out.axes.axisX.Set(v[0], v[1], v[2]);
    out.axes.axisY.Set(v[3], v[4], v[5]);
    out.axes.axisZ.Set(v[6], v[7], v[8]);
    out.translation.Set(v[9], v[10], v[11]);
}

Transform3d Identity() {
    Transform3d t;
    t.SetScaledIdentity(1.0);
    return t;
}

// Transposed axes, translation -R^T t.
Transform3d RigidInverse(const Transform3d& t) {
    const Basis3d& a = t.axes;
    Transform3d out;
    // Transposing inverts only orthonormal axes. An axis of length 2 stays 2 here where a true
    // inverse has 0.5, which is how binding tells rigid rest transforms from scaled ones.
    out.axes.axisX = {a.axisX.x, a.axisY.x, a.axisZ.x};
    out.axes.axisY = {a.axisX.y, a.axisY.y, a.axisZ.y};
    out.axes.axisZ = {a.axisX.z, a.axisY.z, a.axisZ.z};
    Vector3d r;
    out.axes.MultiplyVector(t.translation, r);
    out.translation = {-r.x, -r.y, -r.z};
    return out;
}

// Every component within 1e-6 relative (float rest transforms are rigid
// to about 1e-7, and the general inverse rounds its reciprocals to float).
bool NearlyEqual(const Transform3d& a, const Transform3d& b) {
    const Vector3d* va[4] = {&a.axes.axisX, &a.axes.axisY, &a.axes.axisZ, &a.translation};
    const Vector3d* vb[4] = {&b.axes.axisX, &b.axes.axisY, &b.axes.axisZ, &b.translation};
    const auto near = [](double x, double y) {
        // The tolerance is absolute up to magnitude 1 and relative above it: 1e-6 for y = 0.5,
        // 2e-4 for y = 200. A NaN fails the comparison, so it counts as different.
        return std::fabs(x - y) <= 1e-6 * std::fmax(1.0, std::fabs(y));
    };
    for (int k = 0; k < 4; ++k) {
        if (!near(va[k]->x, vb[k]->x) || !near(va[k]->y, vb[k]->y) || !near(va[k]->z, vb[k]->z))
            return false;
    }
    return true;
}

bool IsFinite(const Transform3d& t) {
    const Vector3d* v[4] = {&t.axes.axisX, &t.axes.axisY, &t.axes.axisZ, &t.translation};
    for (const Vector3d* p : v) {
        if (!std::isfinite(p->x) || !std::isfinite(p->y) || !std::isfinite(p->z)) return false;
    }
    return true;
}

// 1 / length in single precision (as `Vector3d::Normalize` scales), or 0 when
// the length is 0 or not finite.
double InverseLength(const Vector3d& v) {
    const float squared = RoundToFloat(v.LengthSquared());
    // The test is on the rounded square, so very short vectors count as having no length: 1e-30
    // squares to 1e-60, which is zero as a float. The negated comparison also catches NaN.
    if (!(squared > 0.0f) || !std::isfinite(squared)) return 0.0;
    return RoundToFloat(1.0 / RoundToFloat(std::sqrt(double(squared))));
}

// Normalised in place; false when it has no length.
bool NormalizeChecked(Vector3d& v) {
    const double k = InverseLength(v);
    if (k == 0.0) return false;
    v.Scale(k);
    return true;
}

// The three orthonormal axes from x and y (x keeps its direction, y stays
// in the plane of x and y), right-handed unless mirrored.
bool OrthonormalAxes(const Basis3d& in, bool mirrored, Basis3d& out) {
    // The input z axis is not read; mirrored stands in for it. With x = (1,0,0), y = (0,1,0) and
    // mirrored set, the cross product (0,0,1) is negated to (0,0,-1), z cross x then gives
    // (0,-1,0), and the second negation restores y to (0,1,0). out is written only on success, so
    // callers can keep their old axes.
    Vector3d x = in.axisX;
    if (!NormalizeChecked(x)) return false;
    Vector3d z;
    z.SetCross(x, in.axisY);
    if (!NormalizeChecked(z)) return false;
    if (mirrored) z.Negate();
    Vector3d y;
    y.SetCross(z, x);
    if (!NormalizeChecked(y)) return false;
    if (mirrored) y.Negate();
    out = {x, y, z};
    return true;
}

void ScaleAxes(const Basis3d& unit, double s, Basis3d& out) {
    out = unit;
    out.axisX.Scale(s);
    out.axisY.Scale(s);
    out.axisZ.Scale(s);
}

}  // namespace

bool OrthonormalizeScaled(Transform3d& t, double s, Basis3d& lastUnitAxes) {
    Basis3d unit;
    // Handedness has to be read before t's axes are overwritten below.
    const bool ok = OrthonormalAxes(t.axes, !t.IsRightHanded(), unit);
    if (ok) lastUnitAxes = unit;
    ScaleAxes(lastUnitAxes, s, t.axes);
    return ok;
}

bool Orthonormalize(Transform3d& t) {
    Basis3d unit;
    if (!OrthonormalAxes(t.axes, false, unit)) return false;
    t.axes = unit;
    return true;
}

double LongestAxisLength(const Basis3d& axes) {
    // Squared lengths are compared, so a single square root is enough.
    float longest = RoundToFloat(axes.axisX.LengthSquared());
    const float y = RoundToFloat(axes.axisY.LengthSquared());
    const float z = RoundToFloat(axes.axisZ.LengthSquared());
    if (y > longest) longest = y;
    if (z > longest) longest = z;
    return RoundToFloat(std::sqrt(double(longest)));
}

SkeletonEvaluator::SkeletonEvaluator() {
    // Identity gives lastRootAxes_ usable axes even if the first root to be made rigid is
    // degenerate.
    root_ = Identity();
    lastRootAxes_ = root_.axes;
}

SkeletonEvaluator::~SkeletonEvaluator() = default;

void SkeletonEvaluator::Release() {
    // The evaluator must have been created with new, and nothing may touch it after this call.
    delete this;
}

void SkeletonEvaluator::Step() {}
void SkeletonEvaluator::StepRoot() {}
void SkeletonEvaluator::StopClip() {}
JointSampler* SkeletonEvaluator::PlayClip(int, double) {
    return nullptr;
}
void SkeletonEvaluator::AdvancePhase(double) {}
void SkeletonEvaluator::AdvanceTime(double, double) {}

bool SkeletonEvaluator::SetSkeleton(const SkeletonData* data) {
    Unbind();
    if (data == nullptr) return true;
    if (!Bind(*data)) {
        // Bind can fail with some arrays already grown; unbinding again leaves no half-bound
        // skeleton behind.
        Unbind();
        return false;
    }
    return true;
}

bool SkeletonEvaluator::Bind(const SkeletonData& data) {
    const SkeletonView skeleton(&data);
    skeleton_ = &data;
    const int count = skeleton.JointCount();
    if (count > 0) {
        if (joints_.Grow(count) < 0 || skinMatrices_.Grow(count) < 0 || enabled_.Grow(count) < 0 ||
            overrides_.Grow(count) < 0 || evaluated_.Grow(count) < 0 || bound_.Grow(count) < 0)
            return false;
    }
    const Transform3d identity = Identity();
    for (int j = 0; j < count; ++j) {
        BoundJoint& b = bound_[j];
        ReadRest(skeleton, j, b.rest);
        b.inverseRest.SetInverse(b.rest);
        // A singular rest transform has no inverse; its skinning matrix is
        // then the joint transform itself rather than NaN.
        if (!IsFinite(b.inverseRest)) b.inverseRest = identity;
        // Kept next to the general inverse so that SetJointPose can use one product for both when
        // they agree.
        b.rigidInverse = RigidInverse(b.rest);
        b.rigid = NearlyEqual(b.rigidInverse, b.inverseRest);
        // The view answers a parent that is no joint as none; a joint that
        // names itself is a root too.
        const int32_t parent = skeleton.Parent(j);
        b.parent = parent != j ? parent : -1;
        b.flags = skeleton.JointFlags(j);
        joints_[j] = b.rest;
        // A joint at its rest transform has rest * rest^-1 as its skinning matrix, which is
        // identity.
        skinMatrices_[j].FromDouble(identity);
        enabled_[j] = 1;
        overrides_[j] = 0;
        evaluated_[j] = 1;
    }
    // A separate loop, because a parent may have a higher index than its child and its inverse
    // must exist first. A parent with a singular rest has identity as inverse, so its child's
    // local rest equals the child's model-space rest.
    for (int j = 0; j < count; ++j) {
        BoundJoint& b = bound_[j];
        b.localRest = b.rest;
        if (b.parent >= 0) bound_[b.parent].inverseRest.ApplyTo(b.localRest);
    }
    // Entries that name no joint are left out.
    int listed = 0;
    // Counted first so that order_ is grown once, to exactly the entries that are kept.
    for (int k = 0; k < skeleton.OrderCount(); ++k) listed += skeleton.OrderEntry(k) >= 0;
    if (listed > 0 && order_.Grow(listed) < 0) return false;
    for (int k = 0, n = 0; k < skeleton.OrderCount(); ++k) {
        const int32_t joint = skeleton.OrderEntry(k);
        if (joint >= 0) order_[n++] = joint;
    }
    return true;
}

void SkeletonEvaluator::Unbind() {
    skeleton_ = nullptr;
    joints_.clear();
    skinMatrices_.clear();
    enabled_.clear();
    overrides_.clear();
    evaluated_.clear();
    bound_.clear();
    order_.clear();
    ResetRoot();
}

void SkeletonEvaluator::ResetRoot() {
    root_ = Identity();
    rootSet_ = 0;
    lastRootAxes_ = root_.axes;
}

void SkeletonEvaluator::MakeRigidRoot(Transform3d& t) {
    OrthonormalizeScaled(t, rootScale_, lastRootAxes_);
}

void SkeletonEvaluator::AdoptRoot() {
    // A root that is already set wins; otherwise joint 0 supplies it. Callers have checked that
    // there is at least one joint.
    if (rootSet_) return;
    root_ = joints_[0];
    rootScale_ = LongestAxisLength(root_.axes);
    rootSet_ = 1;
}

void SkeletonEvaluator::SetRootTransform(const Transform3d& t) {
    root_ = t;
    rootScale_ = LongestAxisLength(t.axes);
    rootSet_ = 1;
    // Without a bound skeleton there is no joint 0 to pin, but the root itself is still stored.
    if (joints_.count > 0) {
        joints_[0] = t;
        overrides_[0] |= kOverrideTransform;
        evaluated_[0] = 1;
    }
    overridePresent_ = 1;
}

void SkeletonEvaluator::Translate(const Vector3d& v) {
    if (rootSet_) root_.translation.Add(v);
}

void SkeletonEvaluator::ApplyRootTransform(const Transform3d& t) {
    if (!rootSet_) return;
    // Only the axes turn; the root's position is not swung around the origin. A root at (1,0,0)
    // given a quarter turn and translation (0,2,0) ends at (1,2,0).
    RotateRoot(t.axes);
    root_.translation.Add(t.translation);
}

void SkeletonEvaluator::RotateRoot(const Basis3d& axes) {
    if (!rootSet_) return;
    axes.RotateVector(root_.axes.axisX);
    axes.RotateVector(root_.axes.axisY);
    axes.RotateVector(root_.axes.axisZ);
    // Rounding in repeated rotations would slowly skew and rescale the axes; this restores right
    // angles and the length rootScale_.
    MakeRigidRoot(root_);
}

void SkeletonEvaluator::SetJointTransform(int joint, const Transform3d& t) {
    if (!HasJoint(joint)) return;
    joints_[joint] = t;
    overrides_[joint] |= kOverrideTransform;
    evaluated_[joint] = 1;
    overridePresent_ = 1;
}

void SkeletonEvaluator::SetJointRotation(int joint, const Basis3d& axes) {
    if (!HasJoint(joint)) return;
    // evaluated_ is not set here, since the position still has to come from the next pass.
    joints_[joint].axes = axes;
    overrides_[joint] |= kOverrideRotation;
    overridePresent_ = 1;
}

void SkeletonEvaluator::ClearOverrides() {
    // Clears bits 1 and 2 only; any other bits in the byte survive.
    for (uint8_t& bits : overrides_) bits &= uint8_t(~kOverrideTransform);
    overridePresent_ = 0;
}

void SkeletonEvaluator::UpdateSkinMatrix(int joint) {
    if (HasJoint(joint))
        joints_[joint].ComposeToFloat(bound_[joint].inverseRest, skinMatrices_[joint]);
}

void SkeletonEvaluator::SetJointPose(int joint, const Transform3d& t, Transform34f& rigidProduct) {
    // For an index outside the joints, rigidProduct is left unwritten.
    if (!HasJoint(joint)) return;
    SetJointTransform(joint, t);
    const BoundJoint& b = bound_.data[joint];
    t.ComposeToFloat(b.rigidInverse, rigidProduct);
    if (b.rigid) {
        skinMatrices_.data[joint] = rigidProduct;
    } else {
        t.ComposeToFloat(b.inverseRest, skinMatrices_.data[joint]);
    }
}

void SkeletonEvaluator::ClearEvaluated() {
    for (uint8_t& byte : evaluated_) byte = 0;
}

inline void SkeletonEvaluator::EvaluateJoint(JointSampler& sampler, int joint) {
    evaluated_.data[joint] = 1;
    Transform3d* joints = joints_.data;
    const BoundJoint& b = bound_.data[joint];
    const uint8_t bits = overrides_.data[joint] & kOverrideTransform;
    // Sampling runs with no override or with rotation alone. Once the position bit is set, the
    // stored transform stands as a whole and only the skinning matrix below is refreshed.
    if (bits == 0 || bits == kOverrideRotation) {
        // Saved because the sampler writes over the same slot.
        const Basis3d kept = joints[joint].axes;
        sampler.SampleJoint(joint, joints, &joints[joint]);
        if (b.parent < 0) {
            MakeRigidRoot(joints[joint]);
        } else if ((b.flags & kJointDetached) == 0) {
            // Parent-relative to world. A detached joint skips this, so its sampler must deliver
            // the world transform itself.
            joints[b.parent].ApplyTo(joints[joint]);
        }
        sampler.AfterJoint(joint, joints);
        // Put back after composition, so the kept axes are world axes, and before any child is
        // evaluated, so children follow them. AfterJoint has seen the sampled rotation.
        if (bits == kOverrideRotation) joints[joint].axes = kept;
    }
    joints[joint].ComposeToFloat(b.inverseRest, skinMatrices_.data[joint]);
}

void SkeletonEvaluator::Evaluate(JointSampler& sampler) {
    // Returns before anything changes, so the previous pose and its evaluated marks stay valid.
    if (!sampler.IsReady() || joints_.count == 0) return;
    sampler.Begin(rootSet_ ? &root_ : nullptr);
    ClearEvaluated();
    // A joint missing from the order list keeps its old transform but stays marked as not
    // evaluated.
    for (const int32_t joint : order_) EvaluateJoint(sampler, joint);
    AdoptRoot();
}

void SkeletonEvaluator::EvaluateInIndexOrder(JointSampler& sampler) {
    if (!sampler.IsReady() || joints_.count == 0) return;
    sampler.Begin(rootSet_ ? &root_ : nullptr);
    ClearEvaluated();
    for (int joint = 0; joint < joints_.count; ++joint) EvaluateJoint(sampler, joint);
    AdoptRoot();
}

void SkeletonEvaluator::EvaluateFlat(JointSampler& sampler) {
    if (!sampler.IsReady() || joints_.count == 0) return;
    sampler.Begin(rootSet_ ? &root_ : nullptr);
    Transform3d* joints = joints_.data;
    for (int joint = 0; joint < joints_.count; ++joint) {
        // No clearing pass is needed, because this loop reaches every joint.
        evaluated_.data[joint] = 1;
        const BoundJoint& b = bound_.data[joint];
        sampler.SampleJoint(joint, joints, &joints[joint]);
        if (b.parent < 0) {
            MakeRigidRoot(joints[joint]);
        } else if ((b.flags & kJointDetached) == 0) {
            joints[b.parent].ApplyTo(joints[joint]);
        }
    }
    AdoptRoot();
}

void SkeletonEvaluator::EvaluateRoot(JointSampler& sampler) {
    if (!sampler.IsReady() || joints_.count == 0) return;
    sampler.Begin(rootSet_ ? &root_ : nullptr);
    Transform3d* joints = joints_.data;
    ClearEvaluated();
    evaluated_.data[0] = 1;
    sampler.SampleJoint(0, joints, &joints[0]);
    // Joint 0 is treated as a root whatever its parent, and its overrides are not consulted.
    MakeRigidRoot(joints[0]);
    sampler.AfterJoint(0, joints);
    sampler.End();
    // Unlike AdoptRoot, this replaces the root on each call, so the next Begin starts from where
    // this step ended. The scale is measured only when no root was set, which keeps it from
    // drifting.
    root_ = joints[0];
    if (!rootSet_) {
        rootScale_ = LongestAxisLength(root_.axes);
        rootSet_ = 1;
    }
}

}  // namespace model
