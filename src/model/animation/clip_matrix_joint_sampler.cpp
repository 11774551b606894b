#include "model/animation/clip_matrix_joint_sampler.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "geometry/closest_point.h"
#include "model/clip/animation_clip.h"
#include "model/data/skeleton_view.h"
#include "model/skeleton/skeleton_evaluator.h"

namespace model {

namespace {

float Length(float x, float y, float z) {
    return std::sqrt(x * x + y * y + z * z);
}

void BlendAxis(float t, const Vector3d& a, const Vector3d& b, Vector3d& out) {
    const float ax = float(a.x), ay = float(a.y), az = float(a.z);
    const float bx = float(b.x), by = float(b.y), bz = float(b.z);
    const float s = 1.0f - t;
    const float dx = s * ax + t * bx, dy = s * ay + t * by, dz = s * az + t * bz;
    const float length = s * Length(ax, ay, az) + t * Length(bx, by, bz);
    const float d = Length(dx, dy, dz);
    // Opposite axes have no direction between them: a's is kept.
    if (d > 0.0f) {
        const float k = length / d;
        out = {dx * k, dy * k, dz * k};
    } else {
        const float la = Length(ax, ay, az);
        const float k = la > 0.0f ? length / la : 0.0f;
        out = {ax * k, ay * k, az * k};
    }
}

// Twice the signed area of the triangle p, q, r.
double Cross(double px, double py, double qx, double qy, double rx, double ry) {
    return (qx - px) * (ry - py) - (qy - py) * (rx - px);
}

}  // namespace

void BlendTransforms(float t, const Transform3d& a, const Transform3d& b, Transform3d& out) {
    Transform3d r;
    BlendAxis(t, a.axes.axisX, b.axes.axisX, r.axes.axisX);
    BlendAxis(t, a.axes.axisY, b.axes.axisY, r.axes.axisY);
    BlendAxis(t, a.axes.axisZ, b.axes.axisZ, r.axes.axisZ);
    const float s = 1.0f - t;
    r.translation = {s * float(a.translation.x) + t * float(b.translation.x),
                     s * float(a.translation.y) + t * float(b.translation.y),
                     s * float(a.translation.z) + t * float(b.translation.z)};
    out = r;
}

ClipMatrixJointSampler::ClipMatrixJointSampler(SkeletonEvaluator* owner)
    : ClipJointSampler(owner) {}

ClipMatrixJointSampler::ClipMatrixJointSampler(SkeletonEvaluator* owner,
                                               const ClipJointSampler& source)
    : ClipJointSampler(owner) {
    flags = source.flags;
    length_ = source.Length();
    time_ = source.Time();
    reference_ = source.Reference();
    placement_ = source.Placement();
    rootOffset_ = source.RootOffset();
    adjust_ = source.Adjust();
    if (source.Clip() >= 0) {
        ClipJointSampler::SetClip(source.Clip());
        ClearBlendMatrix();
        Refresh();
    }
}

ClipMatrixJointSampler::~ClipMatrixJointSampler() {
    ClearBlendMatrix();
}

void ClipMatrixJointSampler::SetClip(int clip) {
    ClipJointSampler::SetClip(clip);
    ClearBlendMatrix();
}

void ClipMatrixJointSampler::Clear() {
    ClipJointSampler::Clear();
    ClearBlendMatrix();
}

bool ClipMatrixJointSampler::SetBlendMatrix(const BlendMatrix* matrix, const float* x,
                                            const float* y) {
    ClearBlendMatrix();
    if (matrix == nullptr || x == nullptr || y == nullptr || matrix->pointCount <= 0 ||
        matrix->points == nullptr || matrix->triangleIndexCount < 0 ||
        matrix->triangleIndexCount % 3 != 0 ||
        (matrix->triangleIndexCount > 0 && matrix->triangles == nullptr))
        return false;
    const SkeletonData* skeleton = owner != nullptr ? owner->Skeleton() : nullptr;
    for (int32_t i = 0; i < matrix->triangleIndexCount; ++i)
        if (matrix->triangles[i] < 0 || matrix->triangles[i] >= matrix->pointCount) return false;
    for (int32_t i = 0; i < matrix->pointCount; ++i)
        if (!AnimationClip(skeleton, matrix->points[i].clip).IsValid()) return false;
    // One cursor per point, made now so that blending allocates nothing.
    pointClips_ = new (std::nothrow) PointClip[size_t(matrix->pointCount)];
    if (pointClips_ == nullptr) return false;
    for (int32_t i = 0; i < matrix->pointCount; ++i) {
        const AnimationClip clip(skeleton, matrix->points[i].clip);
        if (pointClips_[i].cursor.Init(clip.Curves(), clip.ReferenceTable(), clip.ReferencePairs()))
            pointClips_[i].record = clip.Record();
    }
    matrix_ = matrix;
    inputX_ = x;
    inputY_ = y;
    return true;
}

void ClipMatrixJointSampler::ClearBlendMatrix() {
    delete[] pointClips_;
    pointClips_ = nullptr;
    matrix_ = nullptr;
    for (int k = 0; k < 3; ++k) {
        blendClips_[k] = -1;
        blendPoints_[k] = -1;
        weights_[k] = 0.0f;
    }
}

void ClipMatrixJointSampler::Blend() {
    if (matrix_ == nullptr) return;
    const BlendMatrix& m = *matrix_;
    const BlendPoint* p = m.points;
    double x = *inputX_, y = *inputY_;
    if (!std::isfinite(x) || !std::isfinite(y)) return;
    if (m.triangleIndexCount == 0) {
        x = std::clamp(x, double(m.minX), double(m.maxX));
        y = std::clamp(y, double(m.minY), double(m.maxY));
        for (int32_t i = 0; i + 1 < m.pointCount; ++i) {
            const BlendPoint& a = p[i];
            const BlendPoint& b = p[i + 1];
            if (!(a.x <= x && x <= b.x && a.y <= y && y <= b.y)) continue;
            const double length = std::hypot(double(b.x) - a.x, double(b.y) - a.y);
            // Two equal points make no segment.
            if (!(length > 0.0)) continue;
            const float w = float(((x - a.x) + (y - a.y)) / length);
            blendPoints_[0] = i;
            blendPoints_[1] = blendPoints_[2] = i + 1;
            weights_[0] = 1.0f - w;
            weights_[1] = w;
            weights_[2] = 0.0f;
            break;
        }
    } else {
        const Vector3d q = {x, y, 0.0};
        int32_t best = -1;
        double bestDistance = 0.0;
        Vector3d nearest = q;
        for (int32_t t = 0; t + 2 < m.triangleIndexCount; t += 3) {
            const BlendPoint &a = p[m.triangles[t]], &b = p[m.triangles[t + 1]],
                             &c = p[m.triangles[t + 2]];
            Vector3d delta, normal;
            ClosestPointOnTriangle(q, {a.x, a.y, 0.0f}, {b.x, b.y, 0.0f}, {c.x, c.y, 0.0f}, delta,
                                   normal);
            const double distance = delta.x * delta.x + delta.y * delta.y;
            if (best < 0 || distance < bestDistance) {
                best = t;
                bestDistance = distance;
                nearest = {q.x + delta.x, q.y + delta.y, 0.0};
            }
        }
        const int32_t ia = m.triangles[best], ib = m.triangles[best + 1],
                      ic = m.triangles[best + 2];
        const BlendPoint &a = p[ia], &b = p[ib], &c = p[ic];
        const double area = Cross(a.x, a.y, b.x, b.y, c.x, c.y);
        blendPoints_[0] = ia;
        blendPoints_[1] = ib;
        blendPoints_[2] = ic;
        if (area != 0.0) {
            weights_[0] = float(Cross(nearest.x, nearest.y, b.x, b.y, c.x, c.y) / area);
            weights_[1] = float(Cross(nearest.x, nearest.y, c.x, c.y, a.x, a.y) / area);
            weights_[2] = float(Cross(nearest.x, nearest.y, a.x, a.y, b.x, b.y) / area);
        } else {
            weights_[0] = 1.0f;
            weights_[1] = weights_[2] = 0.0f;
        }
    }
    for (int k = 0; k < 3; ++k)
        blendClips_[k] = blendPoints_[k] >= 0 ? p[blendPoints_[k]].clip : -1;
}

void ClipMatrixJointSampler::Refresh() {
    ClipJointSampler::Refresh();
    if (matrix_ == nullptr) return;
    Blend();
    for (int k = 0; k < 3; ++k) {
        const int32_t point = blendPoints_[k];
        if (point < 0 || (k > 0 && point == blendPoints_[k - 1])) continue;
        pointClips_[point].cursor.time = time_;
        pointClips_[point].cursor.Update();
    }
}

bool ClipMatrixJointSampler::SampleBlendClip(int k, int joint, Transform3d& out) const {
    const int32_t point = blendPoints_[k];
    if (point < 0) return false;
    const PointClip& clip = pointClips_[point];
    if (clip.record == nullptr) return false;
    int32_t track = joint;
    if (clip.record->jointMap.count > 0) {
        const int32_t* entry = RecordAt(clip.record->jointMap, joint);
        track = entry != nullptr ? *entry : -1;
    }
    if (track < 0 || track >= clip.cursor.TrackCount()) return false;
    Vector3f position = {0.0f, 0.0f, 0.0f};
    Quaternion rotation = {0.0f, 0.0f, 0.0f, 1.0f};
    clip.cursor.GetPosition(track, position);
    clip.cursor.GetRotation(track, rotation);
    rotation.ToMatrix(out.axes);
    out.translation.SetFromFloat(position);
    return true;
}

void ClipMatrixJointSampler::SampleTrack(int joint, Transform3d& out, int& parentOverride) {
    if (matrix_ == nullptr || blendPoints_[0] < 0) {
        ClipJointSampler::SampleTrack(joint, out, parentOverride);
        return;
    }
    parentOverride = -1;
    bool have = false;
    float weightSoFar = 0.0f;
    for (int k = 0; k < 3; ++k) {
        if (k > 0 && blendPoints_[k] == blendPoints_[k - 1]) continue;
        Transform3d sample;
        if (!SampleBlendClip(k, joint, sample)) continue;
        const float w = weights_[k];
        if (!have) {
            out = sample;
            weightSoFar = w;
            have = true;
            continue;
        }
        // A then B at wB / (wA + wB) (A alone when both are 0), then C.
        const float total = weightSoFar + w;
        BlendTransforms(total > 0.0f ? w / total : 0.0f, out, sample, out);
        weightSoFar = total;
    }
    if (!have) {
        RestPose(joint, out, parentOverride);
        return;
    }
    if (owner->IsDetached(joint)) parentOverride = owner->Parent(joint);
}

}  // namespace model
