// The ray query against the plain traversal of ray_query_reference.h on
// random scenes: the same calls to the filter in the same order with the
// same values bit for bit, the same counters, trace and result.
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/geometry_filter.h"
#include "geometry/geometry_tree.h"
#include "geometry_scene.h"
#include "ray_query_reference.h"

using namespace geometry;

namespace {

struct HitCall {
    const GeometryShape* shape;
    int32_t element;
    double t;
    Vector3d normal;
    bool kept;
};

bool SameBits(const void* a, const void* b, size_t n) {
    return memcmp(a, b, n) == 0;
}

// Records every hit offered; keeps them by the filter's own rule, keeps
// none (so every hit along the ray is offered), or keeps every other one.
class RecordingFilter : public RayFilter {
public:
    std::vector<HitCall> calls;
    int keepRule = 0;
    uint32_t refusedMask = 0;  // shapes refused by their number's low bits
    const std::vector<std::unique_ptr<TestShape>>* shapes = nullptr;

    bool AcceptShape(GeometryShape& shape) override {
        for (size_t i = 0; i < shapes->size(); ++i) {
            if (&(*shapes)[i]->shape == &shape) return (refusedMask >> (i % 32) & 1) == 0;
        }
        return true;
    }
    bool OnHit(GeometryShape& shape, int32_t element, double t, const Vector3d& n) override {
        bool kept = false;
        if (keepRule == 0 || (keepRule == 2 && calls.size() % 2 == 1)) {
            kept = RayFilter::OnHit(shape, element, t, n);
        }
        calls.push_back({&shape, element, t, n, kept});
        return kept;
    }
};

struct Scene {
    GeometryTree tree;
    std::vector<std::unique_ptr<TestShape>> shapes;
    std::vector<std::vector<uint8_t>> pieceMasks;
    std::vector<std::vector<int32_t>> cellMasks;
    std::mt19937 random;

    explicit Scene(unsigned seed) : random(seed) {
        std::uniform_int_distribution<int> lattice(-4, 4);
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        const int count = 1 + int(random() % 24);
        pieceMasks.resize(size_t(count));
        cellMasks.resize(size_t(count));
        for (int i = 0; i < count; ++i) {
            TriMesh mesh;
            switch (random() % 5) {
                case 0:
                    RandomSoup(mesh, 20 + int(random() % 300), 6.0f, 1.5f, random);
                    break;
                case 1:
                    NoisySphere(mesh, 4 + int(random() % 8), 5 + int(random() % 10),
                                float(0.5 + 3.0 * unit(random)), random);
                    break;
                case 2: {
                    Transform3d t;
                    t.SetScaledIdentity(1.0);
                    const double x = lattice(random), y = lattice(random), z = lattice(random);
                    mesh.SetBox({{x, y, z}, {x + 1 + random() % 3, y + 1, z + 1 + random() % 2}},
                                t);
                    break;
                }
                case 3: {
                    // Squares on lattice planes: hits and box keys tie.
                    const float z = float(lattice(random));
                    for (int k = 0; k < 4; ++k) {
                        const float x = float(lattice(random)), y = float(lattice(random));
                        const Vector3f v[4] = {
                            {x, y, z}, {x + 2, y, z}, {x + 2, y + 2, z}, {x, y + 2, z}};
                        const uint32_t first = uint32_t(mesh.vertices.count);
                        mesh.vertices.AppendN(v, 4);
                        const uint32_t q[6] = {first, first + 1, first + 2,
                                               first, first + 2, first + 3};
                        mesh.indices.AppendN(q, 6);
                    }
                    break;
                }
                default:
                    RandomSoup(mesh, 400, 12.0f, 0.8f, random);
                    break;
            }
            const bool placed = random() % 3 != 0;
            const Transform34f placement = RandomPlacement(random, 6.0f);
            const int triangles = int(mesh.indices.count / 3);
            std::vector<int32_t> pieces(static_cast<size_t>(triangles));
            for (int t = 0; t < triangles; ++t) pieces[size_t(t)] = int32_t(random() % 4);
            const bool withPieces = random() % 4 == 0;
            shapes.push_back(MakeTestShape(mesh, placed ? &placement : nullptr,
                                           withPieces ? pieces.data() : nullptr));
            GeometryShape& s = shapes.back()->shape;
            if (withPieces) {
                pieceMasks[size_t(i)] = {1, 0, 1, 1};
                s.pieceMask = pieceMasks[size_t(i)].data();
                s.pieceMaskCount = 4;
            }
            if (random() % 5 == 0) {
                std::vector<int32_t>& mask = cellMasks[size_t(i)];
                mask.resize(s.meshIndex->cells.count);
                for (int32_t& m : mask) m = random() % 6 == 0 ? 0 : 1;
                s.cellMask = mask.data();
                s.cellMaskCount = int32_t(mask.size());
            }
            if (random() % 10 == 0) s.flags |= kShapeExcluded;
            GeometryTree::Insert(tree.groups[0], s);
        }
    }
    ~Scene() {
        for (auto& s : shapes) s->shape.Unlink();
    }

    // Random directions, directions along axes and in axis planes (zero
    // components), lattice origins, origins inside shape boxes, and
    // directions far from unit length.
    void RandomRay(Vector3d& origin, Vector3d& direction) {
        std::uniform_real_distribution<double> value(-1.0, 1.0);
        std::uniform_int_distribution<int> lattice(-6, 6);
        const int kind = int(random() % 4);
        if (kind == 0) {
            origin = {lattice(random) + 0.5, double(lattice(random)), double(lattice(random))};
        } else if (kind == 1 && !shapes.empty()) {
            const GeometryShape& s = shapes[random() % shapes.size()]->shape;
            const double a = 0.5 + 0.5 * value(random);
            origin = {s.worldMin.x + a * (s.worldMax.x - s.worldMin.x),
                      s.worldMin.y + a * (s.worldMax.y - s.worldMin.y),
                      s.worldMin.z + a * (s.worldMax.z - s.worldMin.z)};
        } else {
            origin = {12.0 * value(random), 12.0 * value(random), 12.0 * value(random)};
        }
        direction = {value(random), value(random), value(random)};
        if (random() % 4 != 0 && !shapes.empty()) {
            const GeometryShape& s = shapes[random() % shapes.size()]->shape;
            const double a = 0.5 + 0.5 * value(random), b = 0.5 + 0.5 * value(random);
            const Vector3d target = {s.worldMin.x + a * (s.worldMax.x - s.worldMin.x),
                                     s.worldMin.y + b * (s.worldMax.y - s.worldMin.y),
                                     s.worldMin.z + a * (s.worldMax.z - s.worldMin.z)};
            target.Subtract(origin, direction);
        }
        switch (random() % 8) {
            case 0:
                direction = {0.0, 0.0, 0.0};
                (&direction.x)[random() % 3] = random() % 2 == 0 ? 1.0 : -2.0;
                break;
            case 1:
                (&direction.x)[random() % 3] = 0.0;
                break;
            case 2:
                direction.Scale(random() % 2 == 0 ? 1e-3 : 1e4);
                break;
            default:
                break;
        }
    }
};

void ExpectSameQuery(const char* what, RecordingFilter& fast, RecordingFilter& plain,
                     bool fastResult, bool plainResult) {
    SCOPED_TRACE(what);
    EXPECT_EQ(fastResult, plainResult);
    EXPECT_EQ(fast.visits, plain.visits);
    EXPECT_EQ(fast.elementsTested, plain.elementsTested);
    EXPECT_EQ(fast.repeatsSkipped, plain.repeatsSkipped);
    ASSERT_EQ(fast.calls.size(), plain.calls.size());
    for (size_t i = 0; i < fast.calls.size(); ++i) {
        const HitCall &a = fast.calls[i], &b = plain.calls[i];
        EXPECT_EQ(a.shape, b.shape) << i;
        EXPECT_EQ(a.element, b.element) << i;
        EXPECT_TRUE(SameBits(&a.t, &b.t, sizeof(double))) << i << " " << a.t << " " << b.t;
        EXPECT_TRUE(SameBits(&a.normal, &b.normal, sizeof(Vector3d))) << i;
        EXPECT_EQ(a.kept, b.kept) << i;
    }
    EXPECT_TRUE(SameBits(&fast.maxDistance, &plain.maxDistance, sizeof(double)));
    EXPECT_EQ(fast.hitSide, plain.hitSide);
    EXPECT_EQ(fast.bestShape, plain.bestShape);
    EXPECT_EQ(fast.bestElement, plain.bestElement);
    EXPECT_TRUE(SameBits(&fast.unitDirection, &plain.unitDirection, sizeof(Vector3d)));
    if (fast.traceList != nullptr) {
        ASSERT_EQ(fast.traceList->count, plain.traceList->count);
        for (uint32_t i = 0; i < uint32_t(fast.traceList->count); ++i) {
            const QueryTraceRecord &a = (*fast.traceList)[i], &b = (*plain.traceList)[i];
            EXPECT_EQ(a.shape, b.shape) << i;
            EXPECT_EQ(a.cell, b.cell) << i;
            EXPECT_TRUE(SameBits(&a.boxMin, &b.boxMin, sizeof(Vector3f))) << i;
            EXPECT_TRUE(SameBits(&a.boxMax, &b.boxMax, sizeof(Vector3f))) << i;
        }
    }
}

TEST(RayQueryTest, MatchesThePlainTraversalOnRandomScenes) {
    int queries = 0, hitQueries = 0;
    for (unsigned seed = 1; seed <= 60 && !HasFailure(); ++seed) {
        Scene scene(seed);
        for (int r = 0; r < 150 && !HasFailure(); ++r) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " ray " + std::to_string(r));
            Vector3d origin, direction;
            scene.RandomRay(origin, direction);
            RecordingFilter filters[2];
            QueryTraceList traces[2];
            const bool traced = r % 7 == 0;
            const int keepRule = int(scene.random() % 3);
            const uint32_t refused = r % 5 == 0 ? uint32_t(scene.random()) : 0;
            const int32_t sides = r % 4 == 0 ? int32_t(1 + scene.random() % 2) : kAllSides;
            const double limit =
                r % 6 == 0 ? 20.0 * double(scene.random() % 100) / 100.0 : kRayFilterMaxDistance;
            for (int k = 0; k < 2; ++k) {
                RecordingFilter& f = filters[k];
                f.shapes = &scene.shapes;
                f.origin = origin;
                f.direction = direction;
                f.keepRule = keepRule;
                f.refusedMask = refused;
                f.sideMask = sides;
                f.maxDistance = limit;
                if (traced) f.traceList = &traces[k];
            }
            const bool fast = GeometryTree::RayQuery(scene.tree.groups[0], filters[0]);
            const bool plain =
                geometry_reference::RayQueryReference(scene.tree.groups[0], filters[1]);
            ExpectSameQuery("query", filters[0], filters[1], fast, plain);
            hitQueries += filters[1].calls.empty() ? 0 : 1;
            ++queries;
        }
    }
    // Enough rays are offered hits to mean something.
    EXPECT_GT(4 * hitQueries, queries);
}

}  // namespace
