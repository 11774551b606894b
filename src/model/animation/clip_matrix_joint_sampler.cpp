#include "model/animation/clip_matrix_joint_sampler.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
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

// One axis of the blend, lane by lane: the way opposite axes take.
void BlendAxis(float t, float ax, float ay, float az, float bx, float by, float bz, float& ox,
               float& oy, float& oz) {
    const float s = 1.0f - t;
    const float dx = s * ax + t * bx, dy = s * ay + t * by, dz = s * az + t * bz;
    const float length = s * Length(ax, ay, az) + t * Length(bx, by, bz);
    const float d = Length(dx, dy, dz);
    // Opposite axes have no direction between them: a's is kept.
    if (d > 0.0f) {
        const float k = length / d;
        ox = dx * k;
        oy = dy * k;
        oz = dz * k;
    } else {
        const float la = Length(ax, ay, az);
        const float k = la > 0.0f ? length / la : 0.0f;
        ox = ax * k;
        oy = ay * k;
        oz = az * k;
    }
}

// The transform's axes' x, y and z (one axis per lane) and its
// translation in single precision, converted two doubles at a time. The
// fourth lane repeats the third, so it holds no value the others lack.
void Columns(const Transform3d& m, __m128& x, __m128& y, __m128& z, __m128& at) {
    const double* v = &m.axes.axisX.x;
    const __m128 f0 = _mm_movelh_ps(_mm_cvtpd_ps(_mm_loadu_pd(v)),
                                    _mm_cvtpd_ps(_mm_loadu_pd(v + 2)));  // Xx Xy Xz Yx
    const __m128 f1 = _mm_movelh_ps(_mm_cvtpd_ps(_mm_loadu_pd(v + 4)),
                                    _mm_cvtpd_ps(_mm_loadu_pd(v + 6)));  // Yy Yz Zx Zy
    const __m128 f2 = _mm_movelh_ps(_mm_cvtpd_ps(_mm_loadu_pd(v + 8)),
                                    _mm_cvtpd_ps(_mm_loadu_pd(v + 10)));  // Zz Tx Ty Tz
    x = _mm_shuffle_ps(f0, f1, _MM_SHUFFLE(2, 2, 3, 0));                  // Xx Yx Zx Zx
    const __m128 xy = _mm_shuffle_ps(f0, f1, _MM_SHUFFLE(3, 0, 1, 1));    // Xy Xy Yy Zy
    y = _mm_shuffle_ps(xy, xy, _MM_SHUFFLE(3, 3, 2, 0));                  // Xy Yy Zy Zy
    const __m128 xz = _mm_shuffle_ps(f0, f1, _MM_SHUFFLE(1, 1, 2, 2));    // Xz Xz Yz Yz
    z = _mm_shuffle_ps(xz, f2, _MM_SHUFFLE(0, 0, 2, 0));                  // Xz Yz Zz Zz
    at = _mm_shuffle_ps(f2, f2, _MM_SHUFFLE(3, 3, 2, 1));                 // Tx Ty Tz Tz
}

// Twice the signed area of the triangle p, q, r.
double Cross(double px, double py, double qx, double qy, double rx, double ry) {
    return (qx - px) * (ry - py) - (qy - py) * (rx - px);
}

}  // namespace

// The chain reads and writes a transform as its twelve doubles in a row.
static_assert(sizeof(Transform3d) == 12 * sizeof(double));
static_assert(offsetof(Transform3d, translation) == 9 * sizeof(double));

namespace {

// A transform in single precision as the blend works on it: the axes' x,
// y and z (one axis per lane, the fourth idle) and the translation.
struct Lanes {
    __m128 x, y, z, translation;
};

Lanes LanesOf(const Transform3d& m) {
    Lanes r;
    Columns(m, r.x, r.y, r.z, r.translation);
    return r;
}

// The lanes of opposite axes (no direction between them) one by one.
[[gnu::noinline]] Lanes BlendOppositeAxes(float t, __m128 ax, __m128 ay, __m128 az, Lanes r) {
    alignas(16) float a3[3][4];
    alignas(16) float b3[3][4];
    _mm_store_ps(a3[0], ax);
    _mm_store_ps(a3[1], ay);
    _mm_store_ps(a3[2], az);
    _mm_store_ps(b3[0], r.x);
    _mm_store_ps(b3[1], r.y);
    _mm_store_ps(b3[2], r.z);
    for (int i = 0; i < 3; ++i)
        BlendAxis(t, a3[0][i], a3[1][i], a3[2][i], b3[0][i], b3[1][i], b3[2][i], b3[0][i], b3[1][i],
                  b3[2][i]);
    r.x = _mm_load_ps(b3[0]);
    r.y = _mm_load_ps(b3[1]);
    r.z = _mm_load_ps(b3[2]);
    return r;
}

// r = BlendTransforms(t, a, r). The three axes side by side: the nine
// lengths take three square roots and the scales one division. Every lane
// does the operations of BlendAxis in its order, so the results are the
// same to the bit.
[[gnu::always_inline]] inline void BlendLanes(float t, const Transform3d& a, Lanes& r) {
    __m128 ax, ay, az, at;
    Columns(a, ax, ay, az, at);
    const float s = 1.0f - t;
    const __m128 vs = _mm_set1_ps(s);
    const __m128 vt = _mm_set1_ps(t);
    r.translation = _mm_add_ps(_mm_mul_ps(vs, at), _mm_mul_ps(vt, r.translation));
    const __m128 dx = _mm_add_ps(_mm_mul_ps(vs, ax), _mm_mul_ps(vt, r.x));
    const __m128 dy = _mm_add_ps(_mm_mul_ps(vs, ay), _mm_mul_ps(vt, r.y));
    const __m128 dz = _mm_add_ps(_mm_mul_ps(vs, az), _mm_mul_ps(vt, r.z));
    const auto length = [](__m128 x, __m128 y, __m128 z) {
        return _mm_sqrt_ps(
            _mm_add_ps(_mm_add_ps(_mm_mul_ps(x, x), _mm_mul_ps(y, y)), _mm_mul_ps(z, z)));
    };
    const __m128 blended =
        _mm_add_ps(_mm_mul_ps(vs, length(ax, ay, az)), _mm_mul_ps(vt, length(r.x, r.y, r.z)));
    const __m128 d = length(dx, dy, dz);
    // Opposite axes (d = 0 or not a number) take BlendAxis's other way.
    if ((_mm_movemask_ps(_mm_cmpgt_ps(d, _mm_setzero_ps())) & 7) != 7) [[unlikely]] {
        // By value: r keeps to registers on the common path.
        r = BlendOppositeAxes(t, ax, ay, az, r);
        return;
    }
    const __m128 k = _mm_div_ps(blended, d);
    r.x = _mm_mul_ps(dx, k);
    r.y = _mm_mul_ps(dy, k);
    r.z = _mm_mul_ps(dz, k);
}

// Two values at a time in their order, in 16-byte stores, which the
// callers' 16-byte copies of out read without waiting.
inline void StoreLanes(const Lanes& r, Transform3d& out) {
    const __m128 x = r.x, y = r.y, z = r.z, at = r.translation;
    const __m128 yz = _mm_unpacklo_ps(y, z);                          // Xy Xz Yy Yz
    const __m128 yx = _mm_shuffle_ps(x, x, _MM_SHUFFLE(0, 0, 0, 1));  // Yx first
    double* o = &out.axes.axisX.x;
    _mm_storeu_pd(o, _mm_cvtps_pd(_mm_unpacklo_ps(x, y)));                                 // Xx Xy
    _mm_storeu_pd(o + 2, _mm_cvtps_pd(_mm_unpacklo_ps(z, yx)));                            // Xz Yx
    _mm_storeu_pd(o + 4, _mm_cvtps_pd(_mm_movehl_ps(yz, yz)));                             // Yy Yz
    _mm_storeu_pd(o + 6, _mm_cvtps_pd(_mm_unpackhi_ps(x, y)));                             // Zx Zy
    _mm_storeu_pd(o + 8, _mm_cvtps_pd(_mm_unpackhi_ps(z, _mm_movelh_ps(at, at))));         // Zz Tx
    _mm_storeu_pd(o + 10, _mm_cvtps_pd(_mm_shuffle_ps(at, at, _MM_SHUFFLE(0, 0, 2, 1))));  // Ty Tz
}

}  // namespace

void BlendTransforms(float t, const Transform3d& a, const Transform3d& b, Transform3d& out) {
    Lanes r = LanesOf(b);
    BlendLanes(t, a, r);
    StoreLanes(r, out);
}

void BlendTransformSeries(const Transform3d* samples, const float* factors, int count,
                          Transform3d& out) {
    Lanes r = LanesOf(samples[0]);
    for (int i = 1; i < count; ++i) BlendLanes(factors[i], samples[i], r);
    StoreLanes(r, out);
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
