// A frozen pose that glides: the joints of a blend captured once, at the
// start and at the end of a short stretch of time. The limbs keep the start
// pose while the root (and any detached joint) moves from the start to the
// end capture, so a new animation can take over from a blend without a jump.
#pragma once

#include <cstdint>

#include "geometry/transform34f.h"
#include "model/model_namespace.h"
#include "model/skeleton/joint_sampler.h"
#include "runtime/base/base_array.h"

namespace model {

// Joint states at the capture.
constexpr int32_t kPoseJointActive = -1;
constexpr int32_t kPoseJointInactive = -2;

struct PoseEntry {
    Transform34f from;
    Transform34f to;
    int32_t state = kPoseJointInactive;
};

// Sampled like a clip sampler (root offset, reference, placement), with the
// factor between the two captures in place of a clip phase.
class PoseTransition : public JointSampler {
public:
    explicit PoseTransition(SkeletonEvaluator* owner = nullptr);

    bool IsReady() override { return true; }
    // Root offset and the factor at the pose time.
    void Begin(const Transform3d* root) override;
    // The root's motion to the blended joint 0.
    void End() override;
    void SampleJoint(int joint, Transform3d* joints, Transform3d* out) override;

    // Sized to the joint count; false when memory runs out.
    bool Resize(int joints);
    // Takes other's entries and state; this transition's entries are freed.
    void TakeFrom(PoseTransition& other);

    baseArray<PoseEntry> entries;
    float start = 0.0f;
    float end = 0.0f;
    double poseTime = 0.0;
    double factor = 0.0;
    Transform3d reference;
    Transform3d placement;
    Transform3d rootOffset;

private:
    void Blended(int joint, Transform3d& out) const;
};

Transform34f ToFloat(const Transform3d& t);

}  // namespace model
