// Debug shapes for debugging and editing: circles, discs, sphere and capsule
// outlines, squares and boxes, written into a batch as line lists (discs as
// triangle lists) of one colour. The caller sets the batch's primitive type
// and flushes. A shape the batch has no room for is left out.
#pragma once

#include <cstdint>

#include "geometry/shape_triangle_mesh.h"
#include "geometry/transform34f.h"
#include "render/camera.h"
#include "render/draw_batch.h"
#include "render/render_namespace.h"

namespace render {
namespace dx9 {
class Device;
}
}  // namespace render

namespace render::DebugDraw {

// Segments of the fine and the coarse circle.
constexpr int kCircleSegments = 20;
constexpr int kCoarseCircleSegments = 10;

void Circle(DrawBatch& batch, const Vector3f& centre, const Vector3f& normal, float radius,
            uint32_t colour);
void CircleCoarse(DrawBatch& batch, const Vector3f& centre, const Vector3f& normal, float radius,
                  uint32_t colour);
// Triangles from the centre to consecutive rim points of the fine circle.
void Disc(DrawBatch& batch, const Vector3f& centre, const Vector3f& normal, float radius,
          uint32_t colour);
// The silhouette of the sphere seen from the camera's eye; nothing when the
// eye is inside the sphere.
void SphereOutline(DrawBatch& batch, const Camera& camera, const Vector3f& centre, float radius,
                   uint32_t colour);
// Both end silhouettes and the two lines along the sides joining them (the
// cylinder's silhouette); no side lines when the eye lies within the radius
// of the axis line.
void CapsuleOutline(DrawBatch& batch, const Camera& camera, const Vector3f& a, const Vector3f& b,
                    float radius, uint32_t colour);
// A square of half size h spanned by the camera's right and up axes.
void BillboardSquare(DrawBatch& batch, const Camera& camera, const Vector3f& centre, float halfSize,
                     uint32_t colour);
// The 12 edges of eight corners: rings 0-1-3-2 and 4-5-7-6, and i to i + 4.
void BoxCorners(DrawBatch& batch, const Vector3f corners[8], uint32_t colour);
void AxisBox(DrawBatch& batch, const Vector3f& minimum, const Vector3f& maximum, uint32_t colour);
// Circles and discs facing the camera (its view axis as normal).
void CameraCircle(DrawBatch& batch, const Camera& camera, const Vector3f& centre, float radius,
                  uint32_t colour);
void CameraCircleCoarse(DrawBatch& batch, const Camera& camera, const Vector3f& centre,
                        float radius, uint32_t colour);
void CameraDisc(DrawBatch& batch, const Camera& camera, const Vector3f& centre, float radius,
                uint32_t colour);
// Both points carried by the transform, a camera-facing circle at each.
void SegmentEnds(DrawBatch& batch, const Camera& camera, const Transform34f& transform,
                 const Vector3f& p0, const Vector3f& p1, float radius, uint32_t colour);

// A mesh in shape coordinates placed by the transform, drawn through the
// camera into the device's first batch with the culling of the transform's
// handedness. Without a filter and with edges: the edges as lines. Otherwise
// the triangles in wireframe, with a filter (one byte per triangle) only
// those whose byte is not 0. A mesh whose indices leave its vertex array is
// not drawn.
void MeshWire(dx9::Device& device, Camera& camera, const ShapeTriangleMesh& mesh,
              const uint8_t* triangleFilter, const Transform34f& transform, uint32_t colour);
// The triangles filled.
void MeshSolid(dx9::Device& device, Camera& camera, const ShapeTriangleMesh& mesh,
               const Transform34f& transform, uint32_t colour);
// Vertices one reservation of a mesh takes at most.
constexpr uint32_t kMeshRunVertices = 300;

// Flushes the device's first batch in wireframe, then fills solid again;
// only when the debug overlays are shown and the caller asks for it.
void FlushWireframe(dx9::Device& device, bool wanted);

// The in-plane axes (u, v) of a circle around the normal.
void CircleBasis(const Vector3f& normal, Vector3f& u, Vector3f& v);

}  // namespace render::DebugDraw
