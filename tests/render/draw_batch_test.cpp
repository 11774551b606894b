/*
 * Checks how the vertex batch hands out room and draws it, and the vertices that the screen quads
 * and debug shapes write into it, using a recording device instead of rendered pixels. A
 * reservation locks the buffer when needed and adds to pending; a flush unlocks it, draws the
 * pending vertices from first and moves first past them. The shape tests read the buffer before a
 * flush, and set pending to 0 between shapes so that the next one is written from the start again.
 * The mesh tests look at recorded draws and render states, because the mesh functions flush by
 * themselves.
 */
#include "render/draw_batch.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/shape_mesh_block.h"
#include "render/batch_fixture.h"
#include "render/debug_draw.h"
#include "render/render_device.h"
#include "render/screen_quad.h"
#include "runtime/base/mspace.h"
#include "support/recording_device.h"

using namespace runtime;
using namespace geometry;
using namespace render;

namespace {

using platform::gpu::kLockDiscard;
using platform::gpu::kLockNoOverwrite;
using platform::gpu::PrimitiveType;
using render::BatchVertex;
using render::DrawBatch;

using render_test::BatchFixture;

// Six vertices make two triangles, so draw i starts at vertex 6 * i. The stride of 32 bytes is
// three position floats, a colour and two coordinate pairs, at four bytes each.
TEST_F(BatchFixture, FlushesDrawWhatIsPendingAndMoveOn) {
    for (int i = 0; i < 4; ++i) {
        BatchVertex* v = batch().ReserveVertices(6);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v, Vertices() + 6 * i);
        batch().Flush();
    }
    ASSERT_EQ(recorder.draws.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(recorder.draws[i].type, PrimitiveType::TriangleList);
        EXPECT_EQ(recorder.draws[i].start, 6u * i);
        EXPECT_EQ(recorder.draws[i].count, 2u);
        EXPECT_EQ(recorder.draws[i].stride, 32u);
        EXPECT_EQ(recorder.draws[i].fvf, render::kBatchVertexFvf);
    }
    // One lock per fill: discard at the start, then appending.
    EXPECT_EQ(buffer.lockFlags, (std::vector<uint32_t>{kLockDiscard, kLockNoOverwrite,
                                                       kLockNoOverwrite, kLockNoOverwrite}));
    // The buffer has to be unlocked before it is drawn from, so each flush ends the lock and the
    // next reservation takes a new one. NoOverwrite promises not to touch the vertices of earlier
    // draws, which the device may still be reading.
    EXPECT_FALSE(buffer.isLocked);

    // Nothing locked: nothing drawn, first unchanged.
    batch().Flush();
    EXPECT_EQ(recorder.draws.size(), 4u);
    EXPECT_EQ(batch().first, 24u);
}

// The two first requests leave exactly 4 free vertices, and a request for 4 still wraps: a fill
// that would end at the capacity counts as full. The pending kCapacity - 4 vertices go out as one
// line draw first, so nothing is lost.
TEST_F(BatchFixture, ARequestReachingTheEndStartsAgain) {
    batch().primitiveType = PrimitiveType::LineList;
    ASSERT_NE(batch().Reserve(kCapacity - 24), nullptr);
    ASSERT_NE(batch().Reserve(20), nullptr);  // 4 short of the end
    // Reaching the capacity exactly: the pending lines are drawn and the fill
    // restarts at the beginning.
    EXPECT_EQ(batch().ReserveVertices(4), Vertices());
    ASSERT_EQ(recorder.draws.size(), 1u);
    EXPECT_EQ(recorder.draws[0].count, (kCapacity - 4) / 2);
    EXPECT_EQ(recorder.draws[0].type, PrimitiveType::LineList);
    EXPECT_EQ(batch().first, 0u);
    EXPECT_EQ(batch().pending, 4u);
    EXPECT_EQ(buffer.lockFlags.back(), kLockDiscard);
    // A whole buffer is handed out; more than that never is.
    EXPECT_EQ(batch().ReserveVertices(kCapacity), Vertices());
    // At the start of the buffer a request may use the full capacity, but one vertex more gets
    // null. The refusal leaves the pending vertices as they were.
    EXPECT_EQ(batch().Reserve(kCapacity + 1), nullptr);
    EXPECT_EQ(batch().pending, kCapacity);
}

// Callers still get writable memory when the lock fails, but pending stays 0 and locked stays
// null, so what they write there is not drawn.
TEST_F(BatchFixture, AFailedLockHandsOutTheScratchBlock) {
    buffer.failLocks = 1;
    EXPECT_EQ(batch().Reserve(6), scratch.data());
    EXPECT_EQ(batch().pending, 0u);
    EXPECT_EQ(batch().locked, nullptr);
    // The scratch block holds 1024 vertices; a larger request gets nothing
    // rather than room that ends early.
    batch().capacity = 4096;
    // The capacity is raised so that the size of the scratch block, not the capacity, is what
    // refuses 1025 vertices. One failure is arranged for each of the two requests.
    buffer.failLocks = 2;
    EXPECT_EQ(batch().Reserve(1024), scratch.data());
    EXPECT_EQ(batch().Reserve(1025), nullptr);
    // The real buffer holds kCapacity vertices, so the old limit must be back before a lock
    // succeeds again.
    batch().capacity = kCapacity;
    batch().Flush();
    EXPECT_TRUE(recorder.draws.empty());
    // The next request locks again.
    EXPECT_EQ(batch().ReserveVertices(3), Vertices());
}

TEST_F(BatchFixture, ReleasingTheBufferForgetsTheFill) {
    ASSERT_NE(batch().Reserve(6), nullptr);
    batch().Flush();
    ASSERT_NE(batch().Reserve(9), nullptr);
    ASSERT_TRUE(buffer.isLocked);
    // At this point first is 6 and 9 vertices are pending under a lock. The release unlocks the
    // buffer and clears both counts; a first left at 6 would make the next buffer be appended to
    // instead of discarded and filled from 0.
    batch().ReleaseBuffer();
    EXPECT_FALSE(buffer.isLocked);
    EXPECT_EQ(batch().vertexBuffer, nullptr);
    EXPECT_EQ(batch().locked, nullptr);
    EXPECT_EQ(batch().first, 0u);
    EXPECT_EQ(batch().pending, 0u);
    // Without a buffer nothing is locked: the scratch block takes the writes.
    EXPECT_EQ(batch().Reserve(3), scratch.data());
    // A new buffer (after a reset) is filled from its beginning.
    batch().vertexBuffer = &buffer;
    EXPECT_EQ(batch().ReserveVertices(3), Vertices());
    EXPECT_EQ(buffer.lockFlags.back(), kLockDiscard);
}

TEST_F(BatchFixture, ScreenQuadCorners) {
    const float xs[4] = {0, 0, 1, 1}, ys[4] = {0, 1, 1, 0};
    const BatchVertex* v = render::ScreenQuad::Add(owner, xs, ys, 0x80FF0000u);
    ASSERT_EQ(v, Vertices());
    // Corners 0 to 3 become the triangles 0, 1, 2 and 2, 3, 0. As the quad is the unit square,
    // each corner's texture coordinates equal its position.
    const float expected[6][4] = {{0, 0, 0, 0}, {0, 1, 0, 1}, {1, 1, 1, 1},
                                  {1, 1, 1, 1}, {1, 0, 1, 0}, {0, 0, 0, 0}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(v[i].x, expected[i][0]) << i;
        EXPECT_EQ(v[i].y, expected[i][1]) << i;
        EXPECT_EQ(v[i].u, expected[i][2]) << i;
        EXPECT_EQ(v[i].v, expected[i][3]) << i;
        EXPECT_EQ(v[i].z, 0.0f);
        EXPECT_EQ(v[i].colour, 0x80FF0000u);
    }
    // The offsets are added per corner to the plain 0 or 1 coordinates: corner 2 gets v = 1 +
    // 0.125 and corner 3 gets u = 1 + 0.25.
    const float us[4] = {0.5f, 0, 0, 0.25f}, vs[4] = {0, 0, 0.125f, 0};
    const BatchVertex* w = render::ScreenQuad::AddOffset(owner, xs, ys, 0, us, vs);
    // The second quad follows the first without a flush, so both would go out in one draw of 12
    // vertices.
    ASSERT_EQ(w, Vertices() + 6);
    EXPECT_EQ(w[0].u, 0.5f);    // corner 0
    EXPECT_EQ(w[2].v, 1.125f);  // corner 2
    EXPECT_EQ(w[4].u, 1.25f);   // corner 3
    EXPECT_EQ(w[5].u, 0.5f);    // corner 0 again
    EXPECT_EQ(batch().pending, 12u);
}

// Determinant answers whether the value is positive, not what it is. One flipped axis gives false,
// two cancel out and give true, and two equal axes give zero, which counts as false.
TEST(Transform34fDeterminant, PositiveUnlessMirrored) {
    Transform34f t;
    t.axes.SetScaledIdentity(1.0f);
    t.translation = {0, 0, 0};
    EXPECT_TRUE(t.Determinant());
    t.axes.axisY = {0.0f, -1.0f, 0.0f};
    EXPECT_FALSE(t.Determinant());
    t.axes.axisX = {-1.0f, 0.0f, 0.0f};
    EXPECT_TRUE(t.Determinant());
    t.axes.axisZ = {-1.0f, 0.0f, 0.0f};  // singular
    EXPECT_FALSE(t.Determinant());
}

// ---------------------------------------------------------------------------
// Debug shapes

class DebugDrawTest : public BatchFixture {
protected:
    // The rotation axis has unit length (0.36 + 0.64 = 1). With the camera tilted away from the
    // world axes, a shape that used world axes in place of the camera's would fail the facing
    // checks.
    DebugDrawTest() {
        Transform3d pose;
        pose.axes.SetAxisAngle(0.6, 0.0, 0.8, 0.6);
        pose.translation = {1.0, 2.0, 3.0};
        camera.pose.Set(pose);
    }
    // Reads pending vertices from the start of the buffer, so it is meaningful only while first is
    // 0, before a flush has moved it.
    std::vector<Vector3f> Written() const {
        std::vector<Vector3f> points;
        for (uint32_t i = 0; i < owner.batches[0].pending; ++i) {
            points.push_back({Vertices()[i].x, Vertices()[i].y, Vertices()[i].z});
        }
        return points;
    }
    render::Camera camera;
};

// The subtraction is done in double, so the tolerances measure the float points themselves and not
// extra rounding in the check.
double Distance(const Vector3f& a, const Vector3d& b) {
    return std::sqrt(Square(a.x - b.x) + Square(a.y - b.y) + Square(a.z - b.z));
}

TEST_F(DebugDrawTest, CirclesLieOnTheirCircle) {
    const Vector3f centre = {1.0f, -2.0f, 0.5f};
    for (const Vector3f& normal : {Vector3f{0, 0, 1}, Vector3f{0.8f, 0.6f, 0}, Vector3f{1, 0, 0}}) {
        // Rewinds the fill without drawing: the next reservation returns the same vertices again.
        owner.batches[0].pending = 0;
        render::DebugDraw::Circle(batch(), centre, normal, 2.0f, 0xFF00FF00u);
        const std::vector<Vector3f> points = Written();
        // 40 vertices are 20 separate line segments, each with both its ends.
        ASSERT_EQ(points.size(), 40u);
        for (size_t i = 0; i < points.size(); ++i) {
            const Vector3f& p = points[i];
            EXPECT_NEAR(Distance(p, {centre.x, centre.y, centre.z}), 2.0, 1e-5);
            Vector3f d = p;
            d.Sub(centre);
            EXPECT_NEAR(d.Dot(normal), 0.0, 1e-5);
            EXPECT_EQ(Vertices()[i].colour, 0xFF00FF00u);
        }
        // Consecutive segments join and the last closes the ring.
        for (size_t i = 1; i + 1 < points.size(); i += 2) EXPECT_EQ(points[i], points[i + 1]);
        // The comparison is exact, so the closing point has to equal the first one bit for bit; an
        // angle recomputed after a full turn could differ slightly.
        EXPECT_EQ(points.back(), points.front());
        // 18 degrees between neighbours.
        EXPECT_NEAR(std::sqrt(points[0].DistanceSquared(points[1])), 4.0 * std::sin(M_PI / 20),
                    1e-5);
    }
    owner.batches[0].pending = 0;
    render::DebugDraw::CircleCoarse(batch(), centre, {0, 1, 0}, 1.0f, 0);
    // The coarse circle has 10 segments. The disc below has 20 triangles, each beginning at the
    // centre.
    EXPECT_EQ(Written().size(), 20u);
    owner.batches[0].pending = 0;
    render::DebugDraw::Disc(batch(), centre, {0, 1, 0}, 1.0f, 0);
    const std::vector<Vector3f> disc = Written();
    ASSERT_EQ(disc.size(), 60u);
    for (size_t i = 0; i < disc.size(); i += 3) EXPECT_EQ(disc[i], centre);
}

TEST_F(DebugDrawTest, SphereOutlineTouchesTheSphereAlongTheSightLines) {
    const Vector3f centre = {4.0f, -1.0f, -6.0f};
    // The outline is not a circle around the centre but the ring where sight lines graze the
    // sphere, shifted towards the eye. Here the squared distance is 9 + 9 + 81 = 99, so the ring
    // is moved by 2.25 / 9.95, about 0.23, and its radius shrinks from 1.5 to about 1.48.
    render::DebugDraw::SphereOutline(batch(), camera, centre, 1.5f, 0);
    const std::vector<Vector3f> points = Written();
    ASSERT_EQ(points.size(), 40u);
    const Vector3d& eye = camera.pose.base.translation;
    for (const Vector3f& p : points) {
        EXPECT_NEAR(Distance(p, {centre.x, centre.y, centre.z}), 1.5, 1e-4);
        // The sight line to p is tangent: perpendicular to the radius at p.
        const Vector3d sight = {p.x - eye.x, p.y - eye.y, p.z - eye.z};
        const Vector3d radius = {double(p.x) - centre.x, double(p.y) - centre.y,
                                 double(p.z) - centre.z};
        EXPECT_NEAR(sight.Dot(radius), 0.0, 1e-4);
    }
    owner.batches[0].pending = 0;
    // The eye is 0.5 from the centre of a sphere of radius 1, so no sight line can be tangent to
    // it and nothing is reserved.
    render::DebugDraw::SphereOutline(batch(), camera, {1.0f, 2.0f, 3.5f}, 1.0f, 0);
    EXPECT_TRUE(Written().empty());  // the eye is inside

    // A near sphere straight along the x axis from the eye: the sight line,
    // shorter than one, is the circle's normal.
    for (const float dx : {0.5f, -0.6f}) {
        owner.batches[0].pending = 0;
        // The sight line has length 0.5 or 0.6 and must be normalised before use. At 0.5 the ring
        // lies 0.125 nearer to the eye with a radius of about 0.217.
        const Vector3f near = {float(eye.x) + dx, float(eye.y), float(eye.z)};
        render::DebugDraw::SphereOutline(batch(), camera, near, 0.25f, 0);
        const std::vector<Vector3f> ring = Written();
        ASSERT_EQ(ring.size(), 40u);
        for (const Vector3f& p : ring) {
            ASSERT_NEAR(Distance(p, {near.x, near.y, near.z}), 0.25, 1e-5) << dx;
            const Vector3d sight = {p.x - eye.x, p.y - eye.y, p.z - eye.z};
            const Vector3d radius = {double(p.x) - near.x, double(p.y) - near.y,
                                     double(p.z) - near.z};
            EXPECT_NEAR(sight.Dot(radius), 0.0, 1e-5) << dx;
        }
    }
}

TEST_F(DebugDrawTest, CapsuleSidesAreTangentToBothEnds) {
    const Vector3f a = {4.0f, -1.0f, -6.0f}, b = {-2.0f, 0.5f, -8.0f};
    render::DebugDraw::CapsuleOutline(batch(), camera, a, b, 0.75f, 0);
    const std::vector<Vector3f> points = Written();
    ASSERT_EQ(points.size(), 84u);
    const Vector3d& eye = camera.pose.base.translation;
    // The first 80 vertices are the two end outlines of 40 each. The last 4 are the two side
    // lines, with the even index at a and the odd one at b.
    for (int i = 80; i < 84; ++i) {
        const Vector3f& end = i % 2 == 0 ? a : b;
        const Vector3f& p = points[i];
        EXPECT_NEAR(Distance(p, {end.x, end.y, end.z}), 0.75, 1e-4);
        const Vector3d sight = {p.x - eye.x, p.y - eye.y, p.z - eye.z};
        const Vector3d radius = {double(p.x) - end.x, double(p.y) - end.y, double(p.z) - end.z};
        EXPECT_NEAR(sight.Dot(radius), 0.0, 1e-4);
    }
}

// On screen each side line touches both end outlines: the plane through the
// eye and the line is tangent to both end spheres. A capsule seen end on
// (the eye within the radius of its axis line) has no side lines.
TEST_F(DebugDrawTest, CapsuleSidesTouchBothOutlinesOnScreen) {
    const Vector3d& eye = camera.pose.base.translation;
    struct Case {
        Vector3f a, b;
        float radius;
    };
    const Case cases[] = {
        {{4.0f, -1.0f, -6.0f}, {-2.0f, 0.5f, -8.0f}, 0.75f},
        // The axis runs mostly along the line of sight.
        {{1.5f, 2.0f, -2.0f}, {2.5f, 1.5f, -7.0f}, 0.5f},
        {{0.0f, 0.0f, 0.0f}, {-3.0f, -4.0f, -6.0f}, 0.3f},
    };
    for (const Case& c : cases) {
        owner.batches[0].pending = 0;
        render::DebugDraw::CapsuleOutline(batch(), camera, c.a, c.b, c.radius, 0);
        const std::vector<Vector3f> points = Written();
        ASSERT_EQ(points.size(), 84u);
        for (int i = 80; i < 84; i += 2) {
            const Vector3d pa = {points[i].x - eye.x, points[i].y - eye.y, points[i].z - eye.z};
            const Vector3d pb = {points[i + 1].x - eye.x, points[i + 1].y - eye.y,
                                 points[i + 1].z - eye.z};
            Vector3d n;
            // n is the normal of the plane through the eye and the side line. Dividing its product
            // with d by its length gives the distance from an end's centre to that plane, which
            // equals the radius when the plane is tangent.
            n.SetCross(pa, pb);
            const double length = std::sqrt(n.LengthSquared());
            for (const Vector3f& end : {c.a, c.b}) {
                const Vector3d d = {end.x - eye.x, end.y - eye.y, end.z - eye.z};
                EXPECT_NEAR(std::fabs(n.Dot(d)) / length, c.radius, 1e-4) << i;
            }
        }
    }
    // Eye on the axis line, and just off it.
    for (const float offset : {0.0f, 0.2f}) {
        owner.batches[0].pending = 0;
        // Both ends are at least 4 away with a radius of 0.5, so their outlines are still drawn.
        // The eye, however, lies inside the endless cylinder around the axis, and no tangent plane
        // passes through it; that leaves 80 vertices.
        const Vector3f a = {float(eye.x) + offset, float(eye.y), float(eye.z) - 4.0f};
        const Vector3f b = {float(eye.x) + offset, float(eye.y), float(eye.z) - 9.0f};
        render::DebugDraw::CapsuleOutline(batch(), camera, a, b, 0.5f, 0);
        EXPECT_EQ(Written().size(), 80u) << offset;
    }
}

TEST_F(DebugDrawTest, BoxesAndSquares) {
    render::DebugDraw::AxisBox(batch(), {-1, -2, -3}, {1, 2, 3}, 0);
    const std::vector<Vector3f> box = Written();
    // 12 edges with two ends each.
    ASSERT_EQ(box.size(), 24u);
    // Every edge runs along one axis with its full length.
    for (size_t i = 0; i < box.size(); i += 2) {
        // Counts the coordinates in which the two ends differ. One difference means an edge; a
        // face diagonal would give two and a diagonal through the box three.
        int changed = 0;
        changed += box[i].x != box[i + 1].x;
        changed += box[i].y != box[i + 1].y;
        changed += box[i].z != box[i + 1].z;
        EXPECT_EQ(changed, 1) << i;
    }
    owner.batches[0].pending = 0;
    // The size is half a side, so 0.5 gives sides of length 1, drawn as four lines.
    render::DebugDraw::BillboardSquare(batch(), camera, {0, 0, -5}, 0.5f, 0);
    const std::vector<Vector3f> square = Written();
    ASSERT_EQ(square.size(), 8u);
    Vector3f z;
    camera.pose.base.axes.axisZ.ToFloat(z);
    for (size_t i = 0; i < square.size(); i += 2) {
        EXPECT_NEAR(std::sqrt(square[i].DistanceSquared(square[i + 1])), 1.0, 1e-5);
        Vector3f d = square[i];
        d.Sub({0, 0, -5});
        EXPECT_NEAR(d.Dot(z), 0.0, 1e-5);  // faces the camera
    }
    // Camera circles face the camera too.
    owner.batches[0].pending = 0;
    // The transform is applied to the end points before the circles are built, so the centres move
    // from y = 0 to y = 10 while the circles still face the camera.
    Transform34f move;
    move.axes.SetScaledIdentity(1.0f);
    move.translation = {0.0f, 10.0f, 0.0f};
    render::DebugDraw::SegmentEnds(batch(), camera, move, {0, 0, 0}, {1, 0, 0}, 0.2f, 0);
    const std::vector<Vector3f> ends = Written();
    ASSERT_EQ(ends.size(), 80u);
    for (size_t i = 0; i < ends.size(); ++i) {
        // Each end is a full circle of 40 vertices, the first end written first.
        const Vector3f centre = i < 40 ? Vector3f{0, 10, 0} : Vector3f{1, 10, 0};
        Vector3f d = ends[i];
        d.Sub(centre);
        EXPECT_NEAR(d.Dot(z), 0.0, 1e-5);
        EXPECT_NEAR(d.Length(), 0.2, 1e-5);
    }
}

TEST_F(DebugDrawTest, AShapeWithoutRoomIsLeftOut) {
    // A circle needs 40 vertices, more than this capacity, so the reservation returns null and the
    // shape is dropped whole instead of being cut short.
    batch().capacity = 30;
    render::DebugDraw::Circle(batch(), {0, 0, 0}, {0, 0, 1}, 1.0f, 0);
    EXPECT_EQ(batch().pending, 0u);
    EXPECT_FALSE(buffer.isLocked);
}

// A 3 x 1 x 1 box: 8 vertices, 12 triangles, 18 edges when built with them.
class MeshDrawTest : public DebugDrawTest {
protected:
    // The block is used after the mesh has been released, so it must not refer to the mesh's
    // memory. The fixture keeps each block and frees it in its destructor; tests must not free one
    // themselves.
    ShapeMeshBlock* Box(bool withEdges) {
        TriMesh mesh;
        Transform3d identity;
        identity.SetScaledIdentity(1.0);
        mesh.SetBox({{0, 0, 0}, {3, 1, 1}}, identity);
        if (withEdges) mesh.BuildEdges();
        ShapeMeshBlock* block = BuildShapeMeshBlock(mesh, false);
        mesh.Release();
        blocks.push_back(block);
        return block;
    }
    ~MeshDrawTest() override {
        for (ShapeMeshBlock* b : blocks) MemFree(b);
    }
    std::vector<ShapeMeshBlock*> blocks;
    // Moves the mesh by 5 along x without mirroring it, which makes the culling direction Cw.
    Transform34f placement = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {5, 0, 0}};
};

TEST_F(MeshDrawTest, WireEdgesAsLines) {
    ShapeMeshBlock* box = Box(true);
    ASSERT_NE(box, nullptr);
    // A box has 12 edges, and splitting its 6 faces into triangles adds one diagonal each.
    ASSERT_EQ(box->mesh.edges.count, 18u);
    render::DebugDraw::MeshWire(owner, camera, box->mesh, nullptr, placement, 0xFFFFFFFFu);
    ASSERT_EQ(recorder.draws.size(), 1u);
    EXPECT_EQ(recorder.draws[0].type, PrimitiveType::LineList);
    EXPECT_EQ(recorder.draws[0].count, 18u);
    // Line drawing changes the batch's primitive type, and it has to be back on triangles
    // afterwards for callers that rely on it.
    EXPECT_EQ(batch().primitiveType, PrimitiveType::TriangleList);
    EXPECT_EQ(recorder.RenderStateValue(platform::gpu::RenderState::CullMode),
              int64_t(platform::gpu::Cull::Cw));
    EXPECT_EQ(recorder.RenderStateValue(platform::gpu::RenderState::AlphaBlendEnable), 0);
    // The camera draws the mesh where the placement puts it.
    EXPECT_EQ(recorder.transforms[platform::gpu::TransformState::World].m[3][0], 5.0f);
    EXPECT_EQ(camera.world.translation.x, 5.0);
    // Every line joins two corners of the box.
    for (uint32_t i = 0; i < 36; ++i) {
        // The vertices stay in the mesh's own space: x is 0 or 3, not 5 or 8. The placement
        // reaches the device through the world transform, so applying it to the vertices too would
        // move the mesh twice.
        const BatchVertex& v = Vertices()[i];
        EXPECT_TRUE((v.x == 0 || v.x == 3) && (v.y == 0 || v.y == 1) && (v.z == 0 || v.z == 1));
    }
}

TEST_F(MeshDrawTest, WireTrianglesWithAndWithoutFilter) {
    ShapeMeshBlock* box = Box(false);
    ASSERT_NE(box, nullptr);
    Transform34f mirrored = placement;
    // Turning one axis round makes the determinant negative, which reverses the winding on screen
    // and so needs the opposite culling direction.
    mirrored.axes.axisX = {-1, 0, 0};
    render::DebugDraw::MeshWire(owner, camera, box->mesh, nullptr, mirrored, 0);
    // One byte per triangle, and a value other than 0 keeps it. Triangles 0, 2, 6 and 11 remain,
    // so 4 are drawn; the 7 counts just like a 1.
    const uint8_t filter[12] = {1, 0, 1, 0, 0, 0, 7, 0, 0, 0, 0, 1};
    render::DebugDraw::MeshWire(owner, camera, box->mesh, filter, placement, 0);
    ASSERT_EQ(recorder.draws.size(), 2u);
    EXPECT_EQ(recorder.draws[0].type, PrimitiveType::TriangleList);
    EXPECT_EQ(recorder.draws[0].count, 12u);
    EXPECT_EQ(recorder.draws[1].count, 4u);
    // Wireframe around each draw, culling by handedness.
    std::vector<std::pair<platform::gpu::RenderState, uint32_t>> fillAndCull;
    // Keeps only these two states, in the order they were set, so other state changes do not
    // affect the comparison. The order matters because the fill mode must return to solid after
    // each draw.
    for (const auto& state : recorder.renderStates) {
        if (state.first == platform::gpu::RenderState::FillMode ||
            state.first == platform::gpu::RenderState::CullMode) {
            fillAndCull.push_back(state);
        }
    }
    using platform::gpu::Cull;
    using platform::gpu::Fill;
    using platform::gpu::RenderState;
    const std::vector<std::pair<RenderState, uint32_t>> expected = {
        {RenderState::CullMode, uint32_t(Cull::Ccw)},
        {RenderState::FillMode, uint32_t(Fill::Wireframe)},
        {RenderState::FillMode, uint32_t(Fill::Solid)},
        {RenderState::CullMode, uint32_t(Cull::Cw)},
        {RenderState::FillMode, uint32_t(Fill::Wireframe)},
        {RenderState::FillMode, uint32_t(Fill::Solid)}};
    EXPECT_EQ(fillAndCull, expected);
}

TEST_F(MeshDrawTest, SolidInRunsAndBadIndicesDrawNothing) {
    ShapeMeshBlock* box = Box(true);
    ASSERT_NE(box, nullptr);
    render::DebugDraw::MeshSolid(owner, camera, box->mesh, placement, 0);
    ASSERT_EQ(recorder.draws.size(), 1u);
    EXPECT_EQ(recorder.draws[0].count, 12u);
    // -1 means the state was not set: solid drawing leaves the fill mode alone and relies on it
    // being solid already.
    EXPECT_EQ(recorder.RenderStateValue(platform::gpu::RenderState::FillMode), -1);

    // The box has 8 vertices, so the valid indices are 0 to 7. One bad index rejects the whole
    // mesh, and for the wire version too, although this mesh has edges and would be drawn as
    // lines.
    box->mesh.indices[7] = 8;  // one past the vertices
    render::DebugDraw::MeshSolid(owner, camera, box->mesh, placement, 0);
    render::DebugDraw::MeshWire(owner, camera, box->mesh, nullptr, placement, 0);
    EXPECT_EQ(recorder.draws.size(), 1u);
    EXPECT_EQ(batch().pending, 0u);
}

}  // namespace
