// Everything the renderer needs to look through one eye: the pose and its
// inverse in doubles, the object transform of the current draw, the
// projection (perspective or orthographic, with an off-centre sub-view and a
// screen rotation by quarter turns), the derived matrices in shader layout
// and the pixel rectangle it draws into.
//
// The camera looks down its own -Z axis, +X right and +Y up (right-handed);
// projections map view depth to 0..1. Matrices are row-vector `Matrix4f`s;
// "shader layout" is their transpose, one constant register per column.
#pragma once

#include <cstdint>

#include "geometry/matrix4f.h"
#include "geometry/transform3d.h"
#include "render/float_rect.h"
#include "render/frustum.h"
#include "render/render_namespace.h"

namespace platform::gpu {
class Device;
}

namespace render {

// What the pixel measures return for a point they cannot measure.
constexpr float kNoScreenDistance = 2e20f;

struct CameraPose {
    Transform3d base;     // camera to world, as set
    Transform3d current;  // the pose viewed through: base, or a cube face of it
    Transform3d inverse;  // world to camera: the inverse of current

    void Set(const Transform3d& transform);
};

struct Camera {
    CameraPose pose;
    Transform3d world;  // object transform of the current draw
    Matrix4f projection;
    // Size of the view volume at distance 1 (perspective) or its size
    // (orthographic).
    float unitWidth = 2.0f;
    float unitHeight = 2.0f;
    float nearDistance = 1.0f;
    float farDistance = 1000.0f;
    // Pixel-aspect factors of the game's view step (x is 1).
    float aspectX = 1.0f;
    float aspectY = 1.0f;
    FloatRect screenRect = {0.0f, 0.0f, 1.0f, 1.0f};  // pixels drawn into
    FloatRect viewRect = {0.0f, 0.0f, 1.0f, 1.0f};    // part of the full view, unit square
    float rotationCos = 1.0f;
    float rotationSin = 0.0f;
    Matrix4f worldMatrix;                             // shader layout
    Matrix4f worldViewProjection;                     // shader layout
    Matrix4f viewProjection;                          // shader layout
    Matrix4f screenProjection;                        // shader layout, pixels to clip space
    Vector4f eyePosition = {0.0f, 0.0f, 0.0f, 0.0f};  // position of base, 0
    uint8_t orthographic = 0;

    Camera();

    // The whole record: poses, matrices and screen settings.
    void CopyFrom(const Camera& source) { *this = source; }

    // Quarter turns; the index wraps, so 5 is 1 and -1 is 3.
    void SetScreenRotation(int32_t index);
    // Current becomes face 0..5 of a cube around base (axes turned by base's,
    // same position); inverse follows. Other indices change nothing.
    void SetCubeFace(int32_t index);

    void UpdateProjection();
    // Pixels relative to the top-left of screenRect (y down) to clip space,
    // with the half-pixel offset of pixel centres.
    void BuildScreenProjection();
    // World, then view, then projection. The view-projection is made again
    // only when the pose, the projection or the matrix itself changed since
    // it was last made: the passes update the matrices for every part. An
    // identity world gives the view-projection and an identity worldMatrix.
    void UpdateMatrices();
    // The same with the view-projection always made anew: for a camera that
    // is placed afresh each time it is used (a light's).
    void RebuildMatrices();
    // A draw's own object transform, or null for world coordinates.
    void SetWorldTransform(const Transform34f* transform);
    // UpdateMatrices, then the fixed-function transforms.
    void ApplyTransforms(platform::gpu::Device& device);
    void ApplyScreenTransforms(platform::gpu::Device& device);

    // (u, v) in -0.5..0.5 across the view rectangle, v down.
    FloatPoint ProjectPoint(const Vector3d& point) const;
    // Pixel position in screenRect.
    FloatPoint ProjectToScreen(const Vector3d& point) const;
    // Clip coordinates after the division.
    void WorldToScreen(const Vector3d& point, Vector3f& out) const;
    // Depth-buffer value of a camera-space z (negative in front).
    float ViewZToDepth(float z) const;
    Vector3d ScreenToViewDirection(const FloatPoint& point) const;
    Vector3d ScreenToWorldDirection(const FloatPoint& point) const;

    // The ray through a pixel, from base's position, or in an orthographic
    // view from the pixel's place on the eye's plane; not normalised (its
    // camera-space z is -1).
    void ScreenRay(const FloatPoint& pixel, Vector3d& origin, Vector3d& direction) const;
    // Through the vertical centre line of the full view: camera-space
    // direction (0, -2 (h - 0.5) unitHeight, -1), so h = 0.5 looks ahead and
    // h = 0.25 meets the top edge.
    void ScreenRayAtHeight(float h, Vector3d& origin, Vector3d& direction) const;
    // Distance, in the plane through the point across the view axis, between
    // the point and the ray's crossing; kNoScreenDistance for a point less
    // than one unit in front of the origin.
    float RayPlaneDistance(const Vector3d& origin, const Vector3d& direction,
                           const Vector3d& point) const;
    // Depth in front of base.
    float ViewDepth(const Vector3d& point) const;
    // A world size at the point as a fraction of the full view's width.
    float ProjectedSize(const Vector3d& point, float size) const;
    // The same in pixels.
    float ScreenScale(const Vector3d& point, float size) const;

    float RayPointDistance(const FloatPoint& pixel, const Vector3d& point) const;
    // Pixels between the pixel and the point's projection.
    float PixelDistanceToPoint(const FloatPoint& pixel, const Vector3d& point) const;
    // Signed distance of the point from the plane holding the pixel's ray and
    // the axis.
    float RayAxisPlaneDistance(const FloatPoint& pixel, const Vector3d& point,
                               const Vector3d& axis) const;
    // Parameter t of the point P + t L closest to the pixel's ray.
    float RayLineClosest(const FloatPoint& pixel, const Vector3d& linePoint,
                         const Vector3d& lineDirection) const;
    float PixelDistanceToLine(const FloatPoint& pixel, const Vector3d& linePoint,
                              const Vector3d& lineDirection) const;
    // Pixel length of the part of b - a across the line of sight to a.
    float PerpendicularScreenSize(const Vector3d& a, const Vector3d& b) const;

    // The view volume as planes through the eye. An orthographic view's
    // volume is a box those planes cannot hold: its frustum is left
    // disabled, and keeps everything.
    void BuildFrustum(Frustum& out) const;
    // Side planes from a row-vector projection (light and shadow views); one
    // without the division by depth gives a disabled frustum as well.
    void BuildFrustumForProjection(Frustum& out, const Matrix4f& m) const;

private:
    // Screen pixels per unit of ProjectedSize.
    double PixelScale() const;
    void MakeViewProjection();
    void UpdateWorldMatrices();

    // What viewProjection was last made from, and what it was.
    struct ViewProjectionInputs {
        Matrix4f projection;
        Transform3d inverse;
        Matrix4f result;
    };
    ViewProjectionInputs made_ = {};
    bool madeValid_ = false;
};

// Vectors from mixed integer and float coordinates.
inline Vector3d Vector3dFromIntsAndFloat(int32_t x, int32_t y, float z) {
    return {double(x), double(y), double(z)};
}
inline Vector3d Vector3dFromFloatsAndInt(float x, float y, int32_t z) {
    return {double(x), double(y), double(z)};
}

}  // namespace render
