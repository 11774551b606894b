/*
 * Turns debug shapes into coloured vertices in a DrawBatch. Round shapes take their in-plane axes
 * from CircleBasis and their points from RimPoint; the sphere and capsule outlines first work out
 * in double precision what the eye sees as the edge. Ring, Disc, the square and the box reserve
 * their whole vertex count before writing, so no half-written shape is left when a reservation
 * fails. The mesh functions work differently: they check the indices, set device state through
 * BeginMesh, fill the device's first batch piece by piece and flush it themselves.
 */
#include "render/debug_draw.h"

#include <algorithm>

#include <cmath>
#include <initializer_list>
#include <numbers>

#include "platform/gpu/gpu.h"
#include "render/render_device.h"
#include "render/render_flags.h"

namespace render::DebugDraw {

namespace {

// Normals with a larger x than this build their basis from the y axis.
constexpr float kBasisSwitch = 0.7f;
constexpr int kBoxEdges = 12;
// Corner numbers are bit patterns, as AxisBox builds them: bit 0 picks x, bit 1 y, bit 2 z. The
// two corners of an edge differ in exactly one bit, so {1, 3} runs along y and {2, 6} along z.
constexpr int kBoxEdgeCorners[kBoxEdges][2] = {{0, 1}, {1, 3}, {3, 2}, {2, 0}, {4, 5}, {5, 7},
                                               {7, 6}, {6, 4}, {0, 4}, {1, 5}, {2, 6}, {3, 7}};

void Put(BatchVertex& v, const Vector3f& p, uint32_t colour) {
    // Resets the fields not set below, so nothing stale stays in the reserved vertex.
    v = {};
    v.x = p.x;
    v.y = p.y;
    v.z = p.z;
    v.colour = colour;
}

Vector3f RimPoint(const Vector3f& centre, const Vector3f& u, const Vector3f& v, float radius, int i,
                  int segments) {
    // The halving is an integer division, so segments must be even and at least 2 for the ring to
    // close. With 20 segments the step is pi / 10: i = 5 lands on v, i = 20 is back at the start.
    const double angle = i * std::numbers::pi / (segments / 2);
    const double c = std::cos(angle) * radius, s = std::sin(angle) * radius;
    return {RoundToFloat(centre.x + c * u.x + s * v.x), RoundToFloat(centre.y + c * u.y + s * v.y),
            RoundToFloat(centre.z + c * u.z + s * v.z)};
}

void Ring(DrawBatch& batch, const Vector3f& centre, const Vector3f& normal, float radius,
          uint32_t colour, int segments) {
    // A line list shares no vertices, so each segment takes two and each rim point is written
    // twice, as the end of one segment and the start of the next.
    BatchVertex* out = batch.ReserveVertices(2 * segments);
    if (out == nullptr) return;
    Vector3f u, v;
    CircleBasis(normal, u, v);
    Vector3f previous = RimPoint(centre, u, v, radius, 0, segments);
    for (int i = 1; i <= segments; ++i) {
        const Vector3f next = RimPoint(centre, u, v, radius, i, segments);
        Put(*out++, previous, colour);
        Put(*out++, next, colour);
        previous = next;
    }
}

Vector3f ToFloat(const Vector3d& v) {
    Vector3f f;
    v.ToFloat(f);
    return f;
}

Vector3f ViewAxis(const Camera& camera) {
    return ToFloat(camera.pose.base.axes.axisZ);
}

// Centre and radius of the sphere's silhouette circle seen from the eye, and
// the direction from the eye; false when the eye is inside the sphere.
bool Silhouette(const Camera& camera, const Vector3f& centre, float radius, Vector3d& circleCentre,
                double& circleRadius, Vector3d& d) {
    const Vector3d& eye = camera.pose.base.translation;
    // The direction keeps its full length; CircleBasis normalizes what it derives from it.
    d = {centre.x - eye.x, centre.y - eye.y, centre.z - eye.z};
    const double length = std::sqrt(d.LengthSquared());
    // Written as a negation so that a NaN length is refused too. An eye exactly on the surface
    // also fails, and circleCentre and circleRadius are then left unset.
    if (!(length > radius)) return false;
    const double r2 = double(radius) * radius;
    // The silhouette circle lies nearer to the eye than the sphere's centre, by g along the sight
    // line. For radius 3 seen from distance 5, g = 9 / 5 = 1.8, the circle's radius is sqrt(9 -
    // 3.24) = 2.4 and its centre is 3.2 from the eye.
    const double g = r2 / length;
    circleRadius = std::sqrt(r2 - g * g);
    circleCentre = d;
    circleCentre.Scale((length - g) / length).Add(eye);
    return true;
}

namespace gpu = platform::gpu;

// Must pass before a mesh is drawn, since the drawing code casts the indices to unsigned and uses
// them without another check. One bad index or edge end rejects the whole mesh; a mesh without
// indices and edges passes.
bool MeshIndicesValid(const ShapeTriangleMesh& mesh) {
    for (const int32_t i : mesh.indices) {
        if (i < 0 || uint32_t(i) >= mesh.vertices.count) return false;
    }
    for (const MeshEdge& e : mesh.edges) {
        if (e.start < 0 || uint32_t(e.start) >= mesh.vertices.count || e.end < 0 ||
            uint32_t(e.end) >= mesh.vertices.count) {
            return false;
        }
    }
    return true;
}

// No texture, no blending, the mesh's transform through the camera, culling
// by handedness; null without a device.
gpu::Device* BeginMesh(dx9::Device& device, Camera& camera, const Transform34f& transform) {
    gpu::Device* d = device.GetDevice();
    if (d == nullptr) return nullptr;
    d->SetTexture(0, nullptr);
    d->SetRenderState(gpu::RenderState::AlphaBlendEnable, 0);
    // Overwrites the camera's world matrix and leaves it that way, so a caller that still needs
    // the old one must set it again. It has to be set before ApplyTransforms, or the mesh would be
    // drawn with the previous placement.
    camera.world.FromFloat(transform);
    camera.ApplyTransforms(*d);
    const gpu::Cull cull = transform.Determinant() ? gpu::Cull::Cw : gpu::Cull::Ccw;
    d->SetRenderState(gpu::RenderState::CullMode, uint32_t(cull));
    return d;
}

void PutTriangleRuns(DrawBatch& batch, const ShapeTriangleMesh& mesh, uint32_t colour) {
    // Drops a trailing incomplete triangle: 7 indices give 6 vertices.
    const uint32_t total = mesh.indices.count - mesh.indices.count % 3;
    // The run length must stay a multiple of 3, or a triangle would be split between two
    // reservations. 750 vertices go out as 300, 300 and 150.
    for (uint32_t start = 0; start < total; start += kMeshRunVertices) {
        const uint32_t n = std::min(kMeshRunVertices, total - start);
        BatchVertex* out = batch.ReserveVertices(n);
        // A failed reservation loses only this run; the following ones are still tried.
        if (out == nullptr) continue;
        for (uint32_t i = 0; i < n; ++i) {
            Put(out[i], mesh.vertices[uint32_t(mesh.indices[start + i])], colour);
        }
    }
}

}  // namespace

void MeshWire(dx9::Device& device, Camera& camera, const ShapeTriangleMesh& mesh,
              const uint8_t* triangleFilter, const Transform34f& transform, uint32_t colour) {
    // Checked before BeginMesh so that a rejected mesh leaves the device and the camera untouched.
    if (!MeshIndicesValid(mesh)) return;
    gpu::Device* d = BeginMesh(device, camera, transform);
    if (d == nullptr) return;
    DrawBatch& batch = device.batches[0];
    // The edges carry no triangle numbers, so a filter can't be applied to them; a filtered mesh
    // takes the triangle path even when it has edges.
    if (mesh.edges.count > 0 && triangleFilter == nullptr) {
        batch.primitiveType = gpu::PrimitiveType::LineList;
        for (const MeshEdge& e : mesh.edges) {
            BatchVertex* out = batch.ReserveVertices(2);
            if (out == nullptr) continue;
            Put(out[0], mesh.vertices[uint32_t(e.start)], colour);
            Put(out[1], mesh.vertices[uint32_t(e.end)], colour);
        }
        // The flush has to come before the type is set back, or the vertex pairs would be drawn as
        // triangles.
        batch.Flush();
        batch.primitiveType = gpu::PrimitiveType::TriangleList;
        return;
    }
    // Leaves before the fill mode changes, so there is nothing to restore.
    if (mesh.indices.count < 3) return;
    batch.primitiveType = gpu::PrimitiveType::TriangleList;
    d->SetRenderState(gpu::RenderState::FillMode, uint32_t(gpu::Fill::Wireframe));
    if (triangleFilter == nullptr) {
        PutTriangleRuns(batch, mesh, colour);
    } else {
        for (int t = 0; t < mesh.TriangleCount(); ++t) {
            // The filter is indexed by triangle number and must hold at least TriangleCount()
            // bytes.
            if (triangleFilter[t] == 0) continue;
            BatchVertex* out = batch.ReserveVertices(3);
            if (out == nullptr) continue;
            for (int k = 0; k < 3; ++k) Put(out[k], mesh.Corner(t, k), colour);
        }
    }
    // The fill mode applies when the batch is drawn, not when vertices are written, so the flush
    // must come before the return to solid.
    batch.Flush();
    d->SetRenderState(gpu::RenderState::FillMode, uint32_t(gpu::Fill::Solid));
}

void MeshSolid(dx9::Device& device, Camera& camera, const ShapeTriangleMesh& mesh,
               const Transform34f& transform, uint32_t colour) {
    if (!MeshIndicesValid(mesh)) return;
    // The device is needed here only for the null test. The fill mode isn't set, so this relies on
    // solid being in force, which MeshWire and FlushWireframe restore after their wireframe
    // passes.
    if (BeginMesh(device, camera, transform) == nullptr) return;
    DrawBatch& batch = device.batches[0];
    batch.primitiveType = gpu::PrimitiveType::TriangleList;
    PutTriangleRuns(batch, mesh, colour);
    batch.Flush();
}

void FlushWireframe(dx9::Device& device, bool wanted) {
    gpu::Device* d = device.GetDevice();
    // When this returns early nothing is flushed, and the vertices stay in the batch for whoever
    // flushes it next.
    if (!wanted || !DebugOverlaysShown() || d == nullptr) return;
    d->SetRenderState(gpu::RenderState::FillMode, uint32_t(gpu::Fill::Wireframe));
    device.batches[0].Flush();
    d->SetRenderState(gpu::RenderState::FillMode, uint32_t(gpu::Fill::Solid));
}

void CircleBasis(const Vector3f& normal, Vector3f& u, Vector3f& v) {
    const Vector3f x = {1.0f, 0.0f, 0.0f}, y = {0.0f, 1.0f, 0.0f};
    // Crossing with an axis far from the normal keeps the product well away from zero: for a unit
    // normal with x at most 0.7, its length is at least sqrt(1 - 0.49), about 0.71. The normal
    // must not be the same object as u or v, as it is read again after v is written.
    v.Cross(std::fabs(normal.x) > kBasisSwitch ? y : x, normal);
    // A normal shorter than one (a sphere outline's sight line) can lie
    // along the x axis and still pass the switch; the y axis spans the
    // circle's plane then.
    if (!(v.LengthSquared() > 0.0f)) v.Cross(y, normal);
    // Both axes are normalized, so the normal may have any length but zero; a zero normal gives no
    // plane at all.
    v.Normalize();
    u.Cross(v, normal).Normalize();
}

void Circle(DrawBatch& batch, const Vector3f& centre, const Vector3f& normal, float radius,
            uint32_t colour) {
    Ring(batch, centre, normal, radius, colour, kCircleSegments);
}

void CircleCoarse(DrawBatch& batch, const Vector3f& centre, const Vector3f& normal, float radius,
                  uint32_t colour) {
    Ring(batch, centre, normal, radius, colour, kCoarseCircleSegments);
}

void Disc(DrawBatch& batch, const Vector3f& centre, const Vector3f& normal, float radius,
          uint32_t colour) {
    // One triangle per segment, 60 vertices in all, with the centre repeated in each because a
    // triangle list shares none.
    BatchVertex* out = batch.ReserveVertices(3 * kCircleSegments);
    if (out == nullptr) return;
    Vector3f u, v;
    CircleBasis(normal, u, v);
    Vector3f previous = RimPoint(centre, u, v, radius, 0, kCircleSegments);
    for (int i = 1; i <= kCircleSegments; ++i) {
        const Vector3f next = RimPoint(centre, u, v, radius, i, kCircleSegments);
        Put(*out++, centre, colour);
        Put(*out++, previous, colour);
        Put(*out++, next, colour);
        previous = next;
    }
}

void SphereOutline(DrawBatch& batch, const Camera& camera, const Vector3f& centre, float radius,
                   uint32_t colour) {
    Vector3d circleCentre, d;
    double circleRadius;
    if (!Silhouette(camera, centre, radius, circleCentre, circleRadius, d)) return;
    // The sight line serves as the normal because the silhouette circle lies square to it.
    Circle(batch, ToFloat(circleCentre), ToFloat(d), RoundToFloat(circleRadius), colour);
}

void CapsuleOutline(DrawBatch& batch, const Camera& camera, const Vector3f& a, const Vector3f& b,
                    float radius, uint32_t colour) {
    SphereOutline(batch, camera, a, radius, colour);
    SphereOutline(batch, camera, b, radius, colour);
    // The side lines are the silhouette of the capsule's cylinder: a + r n
    // and b + r n for the unit n across the axis whose tangent plane holds
    // the eye, n.(eye - a) = r. That plane touches both end spheres too, so
    // on screen each line touches both end outlines.
    const Vector3d& eye = camera.pose.base.translation;
    Vector3d axis = {double(b.x) - a.x, double(b.y) - a.y, double(b.z) - a.z};
    const double axisLength = std::sqrt(axis.LengthSquared());
    // With both ends at the same point there is no axis to divide by, and the end circles alone
    // make the outline.
    if (!(axisLength > 0.0)) return;
    axis.Scale(1.0 / axisLength);
    Vector3d across = {eye.x - a.x, eye.y - a.y, eye.z - a.z};
    // Scale works in place, so the projection is made on a copy; axis must stay a unit vector for
    // the cross product below.
    Vector3d along = axis;
    // Removes the part of the eye's offset that runs along the axis, leaving the perpendicular
    // from the axis line to the eye.
    across.Subtract(along.Scale(across.Dot(axis)));
    const double r2 = double(radius) * radius;
    const double e2 = across.LengthSquared();
    // An eye within the radius of the axis line sees the capsule end on: its
    // ends hide the sides.
    if (!(e2 > r2)) return;
    Vector3d sideways;
    // The axis is a unit vector square to across, so the product is as long as across and dividing
    // by sqrt(e2) makes it a unit. With the eye 5 from the axis and radius 3, sideways gets length
    // 3 * sqrt(16 / 25) = 2.4.
    sideways.SetCross(axis, across).Scale(std::sqrt((e2 - r2) / e2) * radius / std::sqrt(e2));
    // Done after sideways, which needs the unscaled vector. In the same example across shrinks
    // from 5 to 1.8, and 1.8 and 2.4 at right angles give an offset of 3, exactly the radius.
    across.Scale(r2 / e2);
    BatchVertex* out = batch.ReserveVertices(4);
    if (out == nullptr) return;
    // The eye sees two tangent planes, mirrored about the plane through the eye and the axis, so
    // only the sideways part changes sign.
    for (double side : {1.0, -1.0}) {
        Vector3d offset = sideways;
        offset.Scale(side).Add(across);
        const Vector3d pa = {a.x + offset.x, a.y + offset.y, a.z + offset.z};
        const Vector3d pb = {b.x + offset.x, b.y + offset.y, b.z + offset.z};
        Put(*out++, ToFloat(pa), colour);
        Put(*out++, ToFloat(pb), colour);
    }
}

void BillboardSquare(DrawBatch& batch, const Camera& camera, const Vector3f& centre, float halfSize,
                     uint32_t colour) {
    BatchVertex* out = batch.ReserveVertices(8);
    if (out == nullptr) return;
    const Vector3d& right = camera.pose.base.axes.axisX;
    const Vector3d& up = camera.pose.base.axes.axisY;
    // The signs go round the square, so neighbouring entries share a side; in crossing order the
    // loop below would draw the diagonals.
    const double signs[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    Vector3f corners[4];
    for (int i = 0; i < 4; ++i) {
        const double sx = signs[i][0] * halfSize, sy = signs[i][1] * halfSize;
        corners[i] = {RoundToFloat(centre.x + sx * right.x + sy * up.x),
                      RoundToFloat(centre.y + sx * right.y + sy * up.y),
                      RoundToFloat(centre.z + sx * right.z + sy * up.z)};
    }
    for (int i = 0; i < 4; ++i) {
        Put(*out++, corners[i], colour);
        // The modulo joins corner 3 back to corner 0.
        Put(*out++, corners[(i + 1) % 4], colour);
    }
}

void BoxCorners(DrawBatch& batch, const Vector3f corners[8], uint32_t colour) {
    BatchVertex* out = batch.ReserveVertices(2 * kBoxEdges);
    if (out == nullptr) return;
    for (const auto& edge : kBoxEdgeCorners) {
        Put(*out++, corners[edge[0]], colour);
        Put(*out++, corners[edge[1]], colour);
    }
}

void AxisBox(DrawBatch& batch, const Vector3f& minimum, const Vector3f& maximum, uint32_t colour) {
    Vector3f corners[8];
    for (int i = 0; i < 8; ++i) {
        // Corner 5, binary 101, gets the maximum x, the minimum y and the maximum z. Swapping
        // minimum and maximum only renumbers the corners and draws the same box.
        corners[i] = {(i & 1) ? maximum.x : minimum.x, (i & 2) ? maximum.y : minimum.y,
                      (i & 4) ? maximum.z : minimum.z};
    }
    BoxCorners(batch, corners, colour);
}

void CameraCircle(DrawBatch& batch, const Camera& camera, const Vector3f& centre, float radius,
                  uint32_t colour) {
    // Uses the camera's own axis, not the line to the centre, so circles across the view are all
    // parallel.
    Circle(batch, centre, ViewAxis(camera), radius, colour);
}

void CameraCircleCoarse(DrawBatch& batch, const Camera& camera, const Vector3f& centre,
                        float radius, uint32_t colour) {
    CircleCoarse(batch, centre, ViewAxis(camera), radius, colour);
}

void CameraDisc(DrawBatch& batch, const Camera& camera, const Vector3f& centre, float radius,
                uint32_t colour) {
    Disc(batch, centre, ViewAxis(camera), radius, colour);
}

void SegmentEnds(DrawBatch& batch, const Camera& camera, const Transform34f& transform,
                 const Vector3f& p0, const Vector3f& p1, float radius, uint32_t colour) {
    // TransformPoint changes its argument, hence the copies. The radius doesn't go through the
    // transform, so a scaling transform moves the circles without resizing them.
    Vector3f a = p0, b = p1;
    transform.TransformPoint(a);
    transform.TransformPoint(b);
    CameraCircle(batch, camera, a, radius, colour);
    CameraCircle(batch, camera, b, radius, colour);
}

}  // namespace render::DebugDraw
