// A clip sampler whose joints blend up to three clips chosen by a
// two-parameter blend matrix, and the transform blend the players share.
#pragma once

#include <cstdint>

#include "model/animation/clip_joint_sampler.h"
#include "model/model_namespace.h"

namespace model {

// out = a and b blended by t: each axis turns along the normalised linear
// blend of the two and takes the linear blend of their lengths; the
// translation is the linear blend. In single precision; out may be a or b.
void BlendTransforms(float t, const Transform3d& a, const Transform3d& b, Transform3d& out);

// out = samples[0] with each later sample i blended onto it in turn, as
// BlendTransforms(factors[i], samples[i], out, out) would (factors[0] is
// not read; count >= 1): layers stacked on a joint. The running result
// stays in the blend's single precision, in registers, between the steps.
void BlendTransformSeries(const Transform3d* samples, const float* factors, int count,
                          Transform3d& out);

struct BlendPoint {
    int32_t clip;
    float x;
    float y;
};

// Filled by the character package reader; not owned by the samplers.
struct BlendMatrix {
    int32_t pointCount = 0;
    const BlendPoint* points = nullptr;
    int32_t controller = 0;
    // Three point indices per triangle; none: the points form a polyline.
    int32_t triangleIndexCount = 0;
    const int32_t* triangles = nullptr;
    // The extremes over the points.
    float minX = 0, maxX = 0, minY = 0, maxY = 0;
};

class ClipMatrixJointSampler : public ClipJointSampler {
public:
    explicit ClipMatrixJointSampler(SkeletonEvaluator* owner);
    // Takes over a plain sampler's time, root state and clip.
    ClipMatrixJointSampler(SkeletonEvaluator* owner, const ClipJointSampler& source);
    ~ClipMatrixJointSampler() override;

    void SetClip(int clip) override;
    void Clear() override;
    // With a matrix: the three clips at the sampler's time blended by their
    // weights; a joint none of them animates takes the rest pose.
    void SampleTrack(int joint, Transform3d& out, int& parentOverride) override;
    void Refresh() override;

    // False (and no matrix) for a triangle index that is no point, a clip
    // that is not in the skeleton, or no memory for the cursors. The inputs
    // are read at every Refresh.
    bool SetBlendMatrix(const BlendMatrix* matrix, const float* x, const float* y);
    void ClearBlendMatrix();
    const BlendMatrix* Matrix() const { return matrix_; }
    // The last blend: three clips and their weights.
    int32_t BlendClip(int k) const { return blendClips_[k]; }
    float BlendWeight(int k) const { return weights_[k]; }
    // The matrix point behind each blend clip.
    int32_t BlendPointIndex(int k) const { return blendPoints_[k]; }
    // Chooses the clips and weights from the inputs now.
    void Blend();

private:
    struct PointClip {
        CurveCursor cursor;
        const ClipRecord* record = nullptr;
    };
    bool SampleBlendClip(int k, int joint, Transform3d& out) const;

    const BlendMatrix* matrix_ = nullptr;
    const float* inputX_ = nullptr;
    const float* inputY_ = nullptr;
    int32_t blendClips_[3] = {-1, -1, -1};
    float weights_[3] = {0, 0, 0};
    int32_t blendPoints_[3] = {-1, -1, -1};
    PointClip* pointClips_ = nullptr;
};

}  // namespace model
