// The scene the geometry benchmarks share: closed, slightly noisy spheres of
// 1000 triangles each, placed and turned at random inside a cube, in one
// group of a geometry tree, each shape with the run-time ray index a loaded
// shape carries. Their world triangles let a peer build the same scene; with
// BENCH_EMBREE set, EmbreeField is that scene in Embree and EmbreeHits casts
// one ray through it.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "geometry/geometry_tree.h"
#include "geometry/shape_mesh_block.h"
#include "geometry/shape_ray_index.h"
#include "geometry/transform3d.h"
#include "geometry/tri_mesh.h"
#include "runtime/base/mspace.h"

#if BENCH_EMBREE
#include <embree3/rtcore.h>
#endif

namespace bench {

// Builds a random field of noisy spheres in a form that both the geometry tree and a peer can cast
// rays through. SphereField makes each mesh with NoisySphere, turns it into a mesh block and a ray
// index, places it, links its shape into the tree's first group, and also stores the triangles in
// world space. EmbreeField copies those world triangles into its own buffers. The random engine is
// passed by reference and drawn from in a fixed order, so adding or moving a draw changes the
// whole scene.
constexpr int kSphereRings = 21;
constexpr int kSphereSegments = 25;  // 2 x 25 + 2 x 25 x 19 = 1000 triangles

// A closed sphere with a little noise on the radius, faces outwards.
inline void NoisySphere(geometry::TriMesh& mesh, float r, std::mt19937& random) {
    using geometry::Vector3f;
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    const double pi = 3.14159265358979323846;
    const Vector3f top = {0, 0, r}, bottom = {0, 0, -r};
    // Vertex 0 is the top pole, then come 20 rings of 25 vertices, then the bottom pole: 502 in
    // all. The index code below relies on this order.
    mesh.vertices.AppendN(&top, 1);
    for (int i = 1; i < kSphereRings; ++i) {
        for (int j = 0; j < kSphereSegments; ++j) {
            // i runs from 1 to 20 out of 21, so no ring collapses onto a pole.
            const double theta = pi * i / kSphereRings, phi = 2 * pi * j / kSphereSegments;
            const float rr = r * (1.0f + noise(random));
            const Vector3f v = {float(rr * std::sin(theta) * std::cos(phi)),
                                float(rr * std::sin(theta) * std::sin(phi)),
                                float(rr * std::cos(theta))};
            mesh.vertices.AppendN(&v, 1);
        }
    }
    mesh.vertices.AppendN(&bottom, 1);
    // Index of vertex j on a ring, counted from ring 1. The modulo closes the seam: at(1, 25) is 1
    // again, the same vertex as at(1, 0), so the sphere has no gap despite the noise.
    const auto at = [](int ring, int j) {
        return uint32_t(1 + (ring - 1) * kSphereSegments + j % kSphereSegments);
    };
    for (int j = 0; j < kSphereSegments; ++j) {
        const uint32_t t[3] = {0, at(1, j), at(1, j + 1)};
        mesh.indices.AppendN(t, 3);
    }
    // Joins each ring to the next, 19 bands of 25 quads; the two pole fans add the remaining 50
    // triangles.
    for (int i = 1; i + 1 < kSphereRings; ++i) {
        for (int j = 0; j < kSphereSegments; ++j) {
            uint32_t q[6];
            geometry::WriteQuadIndices(q, at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1));
            mesh.indices.AppendN(q, 6);
        }
    }
    const uint32_t last = uint32_t(mesh.vertices.count - 1);
    // The ring vertices come in the opposite order to the top fan, which keeps these faces
    // pointing outwards too.
    for (int j = 0; j < kSphereSegments; ++j) {
        const uint32_t t[3] = {last, at(kSphereRings - 1, j + 1), at(kSphereRings - 1, j)};
        mesh.indices.AppendN(t, 3);
    }
}

struct SphereField {
    geometry::GeometryTree tree;
    std::vector<geometry::ShapeMeshBlock*> blocks;
    std::vector<geometry::ShapeRayIndex*> rayCopies;
    // Held by pointer because each shape keeps the address of its placement, which must not move
    // when the vector grows. The shapes are held the same way, as the tree links to them.
    std::vector<std::unique_ptr<geometry::Transform34f>> placements;
    std::vector<std::unique_ptr<geometry::GeometryShape>> shapes;
    std::vector<geometry::Vector3d> centres;
    std::vector<float> worldVertices;  // three floats per triangle corner
    int triangles = 0;
    double blockBytes = 0.0, copyBytes = 0.0;

    // count spheres of radius 1 to 3 with centres inside the cube of side
    // size around the origin, drawn from random. The tree is refreshed.
    SphereField(std::mt19937& random, int count, double size) {
        using namespace geometry;
        std::uniform_real_distribution<double> value(-1.0, 1.0);
        std::uniform_real_distribution<float> radius(1.0f, 3.0f);
        for (int s = 0; s < count; ++s) {
            TriMesh mesh;
            NoisySphere(mesh, radius(random), random);
            // The added 1.5 keeps z at 0.5 or more, so the length is never zero when the axis is
            // normalised.
            Vector3d axis = {value(random), value(random), value(random) + 1.5};
            axis.Scale(1.0 / std::sqrt(axis.LengthSquared()));
            Transform3d t;
            t.axes.SetAxisAngleVector(3.0 * value(random), axis);
            // value is in -1..1, so a size of 40 puts centres between -20 and 20 on each axis.
            t.translation = {0.5 * size * value(random), 0.5 * size * value(random),
                             0.5 * size * value(random)};
            centres.push_back(t.translation);
            auto placement = std::make_unique<Transform34f>();
            placement->FromDouble(t);
            ShapeMeshBlock* block = BuildShapeMeshBlock(mesh, true);
            auto shape = std::make_unique<GeometryShape>();
            shape->triangleMesh = &block->mesh;
            shape->meshIndex = &block->index;
            rayCopies.push_back(BuildShapeRayIndex(block->mesh, block->index));
            shape->rayIndex = rayCopies.back();
            blockBytes += double(runtime::MemBlockSize(block));
            // A null ray index is allowed here and adds no bytes.
            copyBytes += rayCopies.back() != nullptr ? double(rayCopies.back()->bytes) : 0.0;
            shape->transform = placement.get();
            // The bounds come from the mesh and the transform, so both are set before this, and
            // the shape enters the tree with its bounds ready.
            shape->UpdateWorldBounds();
            GeometryTree::Insert(tree.groups[0], *shape);
            // Writes every triangle corner out separately, with no sharing: 1000 triangles give
            // 3000 corners and 9000 floats. v is a copy, so transforming it in place leaves the
            // block's mesh in local space.
            for (uint32_t i = 0; i < block->mesh.indices.count; ++i) {
                Vector3f v = block->mesh.vertices[uint32_t(block->mesh.indices[i])];
                placement->TransformPoint(v);
                worldVertices.insert(worldVertices.end(), {v.x, v.y, v.z});
            }
            triangles += block->mesh.TriangleCount();
            blocks.push_back(block);
            placements.push_back(std::move(placement));
            shapes.push_back(std::move(shape));
        }
        GeometryTree::Refresh(tree.groups[0]);
    }
    // Shapes leave the tree before the ray indices and blocks they point to are freed.
    ~SphereField() {
        for (auto& s : shapes) s->Unlink();
        for (geometry::ShapeRayIndex* r : rayCopies) geometry::FreeShapeRayIndex(r);
        for (geometry::ShapeMeshBlock* b : blocks) runtime::MemFree(b);
    }
    // The blocks and ray indices are owned through raw pointers, so a copy would free them twice.
    SphereField(const SphereField&) = delete;
    SphereField& operator=(const SphereField&) = delete;
};

#if BENCH_EMBREE

// The same world triangles in an Embree scene on one thread.
struct EmbreeField {
    RTCDevice device = nullptr;
    RTCScene scene = nullptr;

    explicit EmbreeField(const SphereField& source) {
        device = rtcNewDevice("threads=1");
        scene = rtcNewScene(device);
        RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
        const size_t corners = source.worldVertices.size() / 3;
        auto* vertices = static_cast<float*>(rtcSetNewGeometryBuffer(
            geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), corners));
        auto* indices = static_cast<unsigned*>(
            rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                    3 * sizeof(unsigned), corners / 3));
        for (size_t i = 0; i < 3 * corners; ++i) vertices[i] = source.worldVertices[i];
        // Corners are not shared, so triangle k is simply corners 3k, 3k + 1 and 3k + 2.
        for (size_t i = 0; i < corners; ++i) indices[i] = unsigned(i);
        rtcCommitGeometry(geometry);
        rtcAttachGeometry(scene, geometry);
        // The scene holds its own reference after the attach, so ours can go.
        rtcReleaseGeometry(geometry);
        rtcCommitScene(scene);
    }
    ~EmbreeField() {
        rtcReleaseScene(scene);
        rtcReleaseDevice(device);
    }
    EmbreeField(const EmbreeField&) = delete;
    EmbreeField& operator=(const EmbreeField&) = delete;

    // One rtcIntersect1 from origin along direction; true when it hits.
    bool Hits(const float origin[3], const float direction[3]) const {
        RTCIntersectContext context;
        rtcInitIntersectContext(&context);
        RTCRayHit rh;
        rh.ray.org_x = origin[0];
        rh.ray.org_y = origin[1];
        rh.ray.org_z = origin[2];
        rh.ray.dir_x = direction[0];
        rh.ray.dir_y = direction[1];
        rh.ray.dir_z = direction[2];
        rh.ray.tnear = 0.0f;
        rh.ray.tfar = std::numeric_limits<float>::infinity();
        rh.ray.time = 0.0f;
        rh.ray.mask = 0xFFFFFFFFu;
        rh.ray.id = 0;
        rh.ray.flags = 0;
        // Embree writes geomID only on a hit, so this starting value is what tells a miss in the
        // return below.
        rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        rtcIntersect1(scene, &context, &rh);
        return rh.hit.geomID != RTC_INVALID_GEOMETRY_ID;
    }
};

#endif

}  // namespace bench
