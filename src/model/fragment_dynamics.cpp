// Fragment dynamics: the break-up evaluator and the fragments' flight.
#include "model/fragment_dynamics.h"

#include <cmath>
#include <new>

#include "geometry/geometry_filter.h"
#include "geometry/transform34f.h"
#include "model/data/skeleton_view.h"
#include "model/instance/model_instance.h"

namespace model {

FragmentDynamics::FragmentDynamics() : sampler_(this) {}

FragmentDynamics::~FragmentDynamics() = default;

// Returns the first match, so when several attach points share a joint, only the earliest
// fragment's offset moves that joint in Step.
const Fragment* FragmentDynamics::FragmentOf(int32_t joint) const {
    for (const Fragment& fragment : fragments)
        if (fragment.joint == joint) return &fragment;
    return nullptr;
}

// Leaves the joints in the plain clip pose, without fragment offsets or new skin matrices.
// Composition happens in place and in index order, so a parent must have a lower index than its
// child to be current when it is applied. A detached joint keeps its sampled transform uncombined.
void FragmentDynamics::EvaluateClip() {
    if (JointCount() == 0) return;
    sampler_.Begin(IsRootSet() ? &RootTransform() : nullptr);
    Transform3d* joints = Joints();
    for (int joint = 0; joint < JointCount(); ++joint) {
        sampler_.SampleJoint(joint, joints, &joints[joint]);
        const int32_t parent = Parent(joint);
        if (parent >= 0 && !IsDetached(joint)) joints[parent].ApplyTo(joints[joint]);
    }
}

void FragmentDynamics::Step() {
    if (JointCount() == 0) return;
    sampler_.Begin(IsRootSet() ? &RootTransform() : nullptr);
    Transform3d* joints = Joints();
    for (int joint = 0; joint < JointCount(); ++joint) {
        sampler_.SampleJoint(joint, joints, &joints[joint]);
        const int32_t parent = Parent(joint);
        if (parent >= 0 && !IsDetached(joint)) joints[parent].ApplyTo(joints[joint]);
        // The offset is added after the parent has been applied, so it is not turned by the
        // parent's rotation. Attached children come later in the loop and inherit the shift, and
        // the skin matrix must follow to include it.
        if (const Fragment* fragment = FragmentOf(joint)) {
            joints[joint].translation.x += fragment->offset.x;
            joints[joint].translation.y += fragment->offset.y;
            joints[joint].translation.z += fragment->offset.z;
        }
        UpdateSkinMatrix(joint);
    }
}

// A NaN or infinite product also falls back to the floor, so the collision test is given a finite
// radius.
float FragmentRadius(float attachRadius, double rootScale) {
    const float radius = kFragmentRadiusShare * attachRadius * float(rootScale);
    return std::isfinite(radius) && radius >= kFragmentRadiusFloor ? radius : kFragmentRadiusFloor;
}

// Everything that can fail happens before the instance is touched, so false leaves the old
// evaluator in place. That evaluator is released last, after its root state has been taken over
// and the parts have been bound again.
bool ModelInstance::StartFragmentDynamics(int32_t clip) {
    auto* dynamics = new (std::nothrow) FragmentDynamics;
    if (dynamics == nullptr) return false;
    if (!dynamics->SetSkeleton(SkeletonView::Of(element).Data())) {
        delete dynamics;
        return false;
    }
    SkeletonEvaluator* old = evaluator;
    if (old != nullptr) dynamics->TakeRootState(*old);
    evaluator = dynamics;
    fragments = dynamics;
    for (int32_t i = 0; i < parts.count; ++i)
        if (parts[i] != nullptr) BindPartRender(i, parts[i]->renderData);
    dynamics->Sampler().SetClip(clip);
    dynamics->Sampler().Seek(0.0);
    // Fills the joints with the clip's starting pose, which the loop below reads. No fragment
    // exists yet, so no offset is added.
    dynamics->Step();

    const Transform3d* joints = dynamics->Joints();
    const int32_t jointCount = dynamics->JointCount();
    for (const ModelPart* part : parts) {
        if (part == nullptr || part->mesh == nullptr) continue;
        for (const MeshAttachPoint& point : part->mesh->attachPoints) {
            // A point on no joint of the skeleton rides on the root.
            const Transform3d& frame = point.joint >= 0 && point.joint < jointCount
                                           ? joints[point.joint]
                                           : dynamics->RootTransform();
            Transform34f floatFrame;
            floatFrame.FromDouble(frame);
            Fragment fragment;
            // The index is stored even when it names no joint. StepFragments then falls back to
            // the root again, and Step finds no joint to shift for this fragment.
            fragment.joint = point.joint;
            fragment.lastCentre = {point.position[0], point.position[1], point.position[2]};
            floatFrame.TransformPoint(fragment.lastCentre);
            fragment.radius = FragmentRadius(point.radius, dynamics->RootScale());
            fragment.active = 1;
            // A refused add ends only this mesh's points; the loop goes on to the next part, and
            // the start still succeeds.
            if (dynamics->fragments.Add(fragment) < 0) break;
        }
    }
    if (old != nullptr) old->Release();
    return true;
}

// Moves the fragments but leaves the joints at the clip pose; Step must run afterwards for the new
// offsets to reach the joints and skin matrices.
void ModelInstance::StepFragments(double dt) {
    FragmentDynamics* dynamics = fragments;
    if (dynamics == nullptr) return;
    dynamics->Sampler().AdvanceTime(dt, 1.0);
    // Step would add the offsets to the joints, and the centre computed below would then count
    // them twice.
    dynamics->EvaluateClip();
    const float step = float(dt);
    // Without a scene there is nothing to hit, and fragments just fly and fall.
    GeometryTree::Group* tree = scene != nullptr ? scene->GeometryGroup(kTreeParts) : nullptr;
    const Transform3d* joints = dynamics->Joints();
    const int32_t jointCount = dynamics->JointCount();
    for (Fragment& fragment : dynamics->fragments) {
        if (fragment.active == 0) continue;
        Vector3f& v = fragment.velocity;
        // Position advances with the velocity from before this step's gravity: at 2 units per
        // second upwards and a step of 0.1, the offset rises by 0.2, and only then does the speed
        // drop.
        fragment.offset.Add(Vector3f{v.x * step, v.y * step, v.z * step});
        v.y -= kFragmentGravity * step;

        const Vector3d& at = fragment.joint >= 0 && fragment.joint < jointCount
                                 ? joints[fragment.joint].translation
                                 : dynamics->RootTransform().translation;
        const Vector3f centre = {float(at.x) + fragment.offset.x, float(at.y) + fragment.offset.y,
                                 float(at.z) + fragment.offset.z};
        Vector3f push = {0.0f, 0.0f, 0.0f};
        DistanceFilter filter;
        filter.point = {centre.x, centre.y, centre.z};
        // The search starts from the squared radius, and the same field is read back below as the
        // squared distance of the hit.
        filter.bestSquared = double(fragment.radius) * double(fragment.radius);
        if (tree != nullptr && GeometryTree::DistanceQuery(*tree, filter)) {
            const Vector3f toward = {float(filter.delta.x), float(filter.delta.y),
                                     float(filter.delta.z)};
            const Vector3f moved = {centre.x - fragment.lastCentre.x,
                                    centre.y - fragment.lastCentre.y,
                                    centre.z - fragment.lastCentre.z};
            const float dist = std::sqrt(float(filter.bestSquared));
            // A centre on the surface gives no direction to push along.
            if (moved.Dot(toward) > 0.0f && dist < fragment.radius && dist > 0.0f) {
                // k is negative, so the push points away from the surface. With radius 0.5 and
                // distance 0.3, k is -2/3, and a vector of length 0.3 gives a push of 0.2, which
                // restores the full radius.
                const float k = (dist - fragment.radius) / dist;
                push = {toward.x * k, toward.y * k, toward.z * k};
                const float length = std::sqrt(push.Dot(push));
                if (length > 0.0f && std::isfinite(length)) {
                    const Vector3f n = {push.x / length, push.y / length, push.z / length};
                    const float vn = v.Dot(n);
                    // True when the velocity lies within 60 degrees of straight into the surface.
                    // For an upward normal, (0, -4, 0) compares -2 with -4 and stops; (4, -1, 0)
                    // compares about -2.06 with -1 and slides on as (4, 0, 0).
                    if (std::sqrt(v.Dot(v)) * -0.5f > vn) {
                        v = {0.0f, 0.0f, 0.0f};
                        // Later calls skip the fragment, but its offset remains, so Step goes on
                        // placing its joint with it.
                        fragment.active = 0;
                    } else {
                        v.Sub(Vector3f{n.x * vn, n.y * vn, n.z * vn});
                    }
                    fragment.offset.Add(push);
                } else {
                    // Clearing the push keeps an unusable value out of lastCentre below.
                    push = {0.0f, 0.0f, 0.0f};
                }
            }
        }
        // The push is included so that the next step measures its movement from the corrected
        // position.
        fragment.lastCentre = {centre.x + push.x, centre.y + push.y, centre.z + push.z};
    }
}

}  // namespace model
