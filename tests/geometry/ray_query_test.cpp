// The ray query against the plain traversal of ray_query_reference.h on
// random scenes and on scenes made to stress the shapes' run-time copies
// (shape_ray_index.h): the same calls to the filter in the same order with
// the same values bit for bit, the same counters, trace and result, both
// through the copies and through the stored indexes. Filters that take hits
// in any order walk the copies' box trees (shape_ray_tree.h) and must come
// to the same result bit for bit.
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/geometry_filter.h"
#include "geometry/geometry_tree.h"
#include "geometry/shape_ray_index.h"
#include "geometry_scene.h"
#include "ray_query_reference.h"
#include "runtime/base/log_hook.h"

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

// What a query is asked beyond its ray.
struct RayOptions {
    bool traced = false;
    int keepRule = 0;
    uint32_t refused = 0;
    int32_t sides = kAllSides;
    double limit = kRayFilterMaxDistance;
};

// How many rays a filter that takes hits in any order walked differently
// from the stored walk (its counters differ), and how many it was asked.
struct AnyOrderCounts {
    int asked = 0;
    int walkedOtherwise = 0;
};
AnyOrderCounts g_anyOrder;

// A plain filter of type F (taking hits in any order) against the same
// filter counting the stored walk and against the plain traversal: the
// same result, limit, side, normal, shape and triangle, bit for bit.
template <class F>
void ExpectAnyOrderSame(GeometryTree::Group& group, const Vector3d& origin,
                        const Vector3d& direction, const RayOptions& options) {
    F filters[3];
    for (F& f : filters) {
        f.origin = origin;
        f.direction = direction;
        f.sideMask = options.sides;
        f.maxDistance = options.limit;
    }
    filters[1].countWalk = true;
    ASSERT_TRUE(filters[0].HitsInAnyOrder());
    const bool found = GeometryTree::RayQuery(group, filters[0]);
    const bool counted = GeometryTree::RayQuery(group, filters[1]);
    const bool plain = geometry_reference::RayQueryReference(group, filters[2]);
    for (int k = 1; k < 3; ++k) {
        SCOPED_TRACE(k == 1 ? "any order against the counted walk"
                            : "any order against the plain traversal");
        const F& a = filters[0];
        const F& b = filters[k];
        EXPECT_EQ(found, k == 1 ? counted : plain);
        EXPECT_TRUE(SameBits(&a.maxDistance, &b.maxDistance, sizeof(double)))
            << a.maxDistance << " " << b.maxDistance;
        EXPECT_EQ(a.hitSide, b.hitSide);
        EXPECT_TRUE(SameBits(&a.hitNormal, &b.hitNormal, sizeof(Vector3d)));
        EXPECT_EQ(a.bestShape, b.bestShape);
        EXPECT_EQ(a.bestElement, b.bestElement);
    }
    EXPECT_EQ(filters[1].visits, filters[2].visits);
    EXPECT_EQ(filters[1].elementsTested, filters[2].elementsTested);
    ++g_anyOrder.asked;
    if (filters[0].visits != filters[1].visits ||
        filters[0].elementsTested != filters[1].elementsTested) {
        ++g_anyOrder.walkedOtherwise;
    }
}

// Runs the ray through the shapes' copies, through their stored indexes
// (copies set aside) and through the plain traversal, and expects the same
// from all three; and the same result from plain filters that take hits in
// any order. True when the plain traversal was offered a hit.
bool ExpectSameOnAllPaths(GeometryTree::Group& group,
                          const std::vector<std::unique_ptr<TestShape>>& shapes,
                          const Vector3d& origin, const Vector3d& direction,
                          const RayOptions& options) {
    ExpectAnyOrderSame<RayFilter>(group, origin, direction, options);
    RayOptions front = options;
    front.sides = kFrontSide;
    ExpectAnyOrderSame<RayFilter_light2>(group, origin, direction, front);
    RecordingFilter filters[3];
    QueryTraceList traces[3];
    for (int k = 0; k < 3; ++k) {
        RecordingFilter& f = filters[k];
        f.shapes = &shapes;
        f.origin = origin;
        f.direction = direction;
        f.keepRule = options.keepRule;
        f.refusedMask = options.refused;
        f.sideMask = options.sides;
        f.maxDistance = options.limit;
        if (options.traced) f.traceList = &traces[k];
    }
    const bool copied = GeometryTree::RayQuery(group, filters[0]);
    for (auto& s : shapes) s->shape.rayIndex = nullptr;
    const bool stored = GeometryTree::RayQuery(group, filters[1]);
    for (auto& s : shapes) s->shape.rayIndex = s->rays;
    const bool plain = geometry_reference::RayQueryReference(group, filters[2]);
    ExpectSameQuery("through the copies", filters[0], filters[2], copied, plain);
    ExpectSameQuery("through the stored indexes", filters[1], filters[2], stored, plain);
    return !filters[2].calls.empty();
}

TEST(RayQueryTest, MatchesThePlainTraversalOnRandomScenes) {
    int queries = 0, hitQueries = 0;
    for (unsigned seed = 1; seed <= 60 && !HasFailure(); ++seed) {
        Scene scene(seed);
        for (int r = 0; r < 150 && !HasFailure(); ++r) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " ray " + std::to_string(r));
            Vector3d origin, direction;
            scene.RandomRay(origin, direction);
            RayOptions options;
            options.traced = r % 7 == 0;
            options.keepRule = int(scene.random() % 3);
            options.refused = r % 5 == 0 ? uint32_t(scene.random()) : 0;
            options.sides = r % 4 == 0 ? int32_t(1 + scene.random() % 2) : kAllSides;
            options.limit =
                r % 6 == 0 ? 20.0 * double(scene.random() % 100) / 100.0 : kRayFilterMaxDistance;
            hitQueries +=
                ExpectSameOnAllPaths(scene.tree.groups[0], scene.shapes, origin, direction, options)
                    ? 1
                    : 0;
            ++queries;
        }
    }
    // Enough rays are offered hits to mean something, and the filters that
    // take hits in any order mostly walked the box trees.
    EXPECT_GT(4 * hitQueries, queries);
    EXPECT_GT(2 * g_anyOrder.walkedOtherwise, g_anyOrder.asked);
}

}  // namespace

namespace {

// A group over shapes made from the given meshes (placed or not).
struct ShapeSet {
    GeometryTree tree;
    std::vector<std::unique_ptr<TestShape>> shapes;
    std::mt19937 random{5};

    void Add(TriMesh& mesh, bool placed) {
        const Transform34f placement = RandomPlacement(random, 3.0f);
        shapes.push_back(MakeTestShape(mesh, placed ? &placement : nullptr));
        GeometryTree::Insert(tree.groups[0], shapes.back()->shape);
    }
    ~ShapeSet() {
        for (auto& s : shapes) s->shape.Unlink();
    }

    // A point of a shape's world box, a = 0..1 along each axis.
    Vector3d InBox(const GeometryShape& s, double ax, double ay, double az) const {
        return {s.worldMin.x + ax * (s.worldMax.x - s.worldMin.x),
                s.worldMin.y + ay * (s.worldMax.y - s.worldMin.y),
                s.worldMin.z + az * (s.worldMax.z - s.worldMin.z)};
    }

    // Rays from around the shapes towards points inside them, some with
    // zero components, traced and untraced, keeping every hit or none.
    void ExpectSameOnRandomRays(int count) {
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        int hits = 0;
        for (int r = 0; r < count && !::testing::Test::HasFailure(); ++r) {
            SCOPED_TRACE("ray " + std::to_string(r));
            const GeometryShape& s = shapes[random() % shapes.size()]->shape;
            Vector3d origin =
                InBox(s, 3 * unit(random) - 1, 3 * unit(random) - 1, 3 * unit(random) - 1);
            Vector3d direction;
            InBox(s, unit(random), unit(random), unit(random)).Subtract(origin, direction);
            if (r % 5 == 1) (&direction.x)[random() % 3] = 0.0;
            RayOptions options;
            options.traced = r % 3 == 0;
            options.keepRule = r % 2;
            hits += ExpectSameOnAllPaths(tree.groups[0], shapes, origin, direction, options);
        }
        // Enough rays are offered hits to mean something.
        EXPECT_GT(10 * hits, count);
    }
};

void AddTriangle(TriMesh& mesh, const Vector3f& a, const Vector3f& b, const Vector3f& c) {
    const uint32_t first = uint32_t(mesh.vertices.count);
    const Vector3f v[3] = {a, b, c};
    mesh.vertices.AppendN(v, 3);
    const uint32_t t[3] = {first, first + 1, first + 2};
    mesh.indices.AppendN(t, 3);
}

TEST(RayQueryTest, CopiesMatchOnShapesBuiltToStressThem) {
    struct Case {
        const char* name;
        void (*make)(ShapeSet& set);
    };
    const Case cases[] = {
        {"an empty shape beside a sphere",
         [](ShapeSet& set) {
             TriMesh empty, sphere;
             set.Add(empty, false);
             set.Add(empty, true);
             NoisySphere(sphere, 8, 12, 2.0f, set.random);
             set.Add(sphere, false);
         }},
        {"one triangle",
         [](ShapeSet& set) {
             TriMesh one;
             AddTriangle(one, {0, 0, 0}, {2, 0, 0}, {0, 2, 1});
             set.Add(one, false);
             set.Add(one, true);
         }},
        {"deep trees over dense clusters",
         [](ShapeSet& set) {
             TriMesh dense, clustered;
             RandomSoup(dense, 4000, 4.0f, 0.15f, set.random);
             set.Add(dense, false);
             RandomSoup(clustered, 2000, 0.5f, 0.02f, set.random);
             AddTriangle(clustered, {-6, -6, -6}, {-5, -6, -6}, {-6, -5, -6});
             AddTriangle(clustered, {6, 6, 6}, {5, 6, 6}, {6, 5, 6});
             set.Add(clustered, true);
         }},
        {"degenerate triangles",
         [](ShapeSet& set) {
             TriMesh mesh;
             RandomSoup(mesh, 200, 3.0f, 1.5f, set.random);
             AddTriangle(mesh, {0, 0, 0}, {1, 1, 1}, {2, 2, 2});  // collinear
             AddTriangle(mesh, {1, 0, 0}, {1, 0, 0}, {0, 1, 0});  // two corners alike
             AddTriangle(mesh, {0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f},
                         {0.5f, 0.5f, 0.5f});                           // a point
             AddTriangle(mesh, {-1, 0, 0}, {1, 0, 0}, {0, 1e-30f, 0});  // a sliver
             set.Add(mesh, false);
             set.Add(mesh, true);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShapeSet set;
        c.make(set);
        for (const auto& s : set.shapes) ASSERT_NE(s->rays, nullptr);
        set.ExpectSameOnRandomRays(300);
    }
}

// Rays inside the split planes of the cells (boxes and squares on lattice
// planes, so splits and faces coincide): box tests there meet both
// children's boxes on their shared face.
TEST(RayQueryTest, CopiesMatchOnRaysAlongCellBoundaries) {
    ShapeSet set;
    for (int k = 0; k < 4; ++k) {
        TriMesh box;
        Transform3d t;
        t.SetScaledIdentity(1.0);
        const double x = 2 * k - 4;
        box.SetBox({{x, -1, -1}, {x + 1 + k % 2, 1, 1.0 + k}}, t);
        set.Add(box, false);
    }
    TriMesh squares;
    for (int k = 0; k < 108; ++k) {
        const float x = float(k % 6 - 3), y = float(k / 6 % 6 - 3), z = float(k / 36);
        const Vector3f v[4] = {{x, y, z}, {x + 1, y, z}, {x + 1, y + 1, z}, {x, y + 1, z}};
        AddTriangle(squares, v[0], v[1], v[2]);
        AddTriangle(squares, v[0], v[2], v[3]);
    }
    set.Add(squares, false);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int rays = 0;
    for (const auto& shape : set.shapes) {
        const GeometryShape& s = shape->shape;
        const ShapeMeshIndex& index = *s.meshIndex;
        for (uint32_t c = 0; c < index.cells.count && !HasFailure(); ++c) {
            // Unplaced shapes index in their own axes, so a split is a
            // world plane.
            const MeshIndexCell& cell = index.cells[c];
            for (int r = 0; r < 4; ++r) {
                SCOPED_TRACE("cell " + std::to_string(c) + " ray " + std::to_string(r));
                Vector3d origin = set.InBox(s, 2 * unit(set.random) - 0.5,
                                            2 * unit(set.random) - 0.5, 2 * unit(set.random) - 0.5);
                Vector3d direction;
                set.InBox(s, unit(set.random), unit(set.random), unit(set.random))
                    .Subtract(origin, direction);
                (&origin.x)[cell.axis] = cell.split;
                (&direction.x)[cell.axis] = 0.0;
                if (r == 3) (&direction.x)[(cell.axis + 1) % 3] = 0.0;
                RayOptions options;
                options.traced = r % 2 == 0;
                options.keepRule = 1;
                ExpectSameOnAllPaths(set.tree.groups[0], set.shapes, origin, direction, options);
                ++rays;
            }
        }
    }
    EXPECT_GT(rays, 100);
}

// A cell that names a leaf the stored index lacks: the stored walk counts
// and traces the visit and tests nothing; the copy does the same.
TEST(RayQueryTest, CopiesVisitLeafCodesWithoutALeafAlike) {
    ShapeSet set;
    TriMesh sphere;
    NoisySphere(sphere, 10, 16, 2.0f, set.random);
    set.Add(sphere, false);
    TestShape& shape = *set.shapes[0];
    const ShapeMeshIndex& index = shape.block->index;
    int changed = 0;
    for (uint32_t c = 0; c < index.cells.count; c += 3) {
        MeshIndexCell& cell = index.cells[c];
        if (IsIndexLeaf(cell.low)) {
            cell.low = kIndexLeafBit | int32_t(index.leaves.count + c);
            ++changed;
        }
    }
    ASSERT_GT(changed, 0);
    FreeShapeRayIndex(shape.rays);
    shape.rays = BuildShapeRayIndex(shape.block->mesh, index);
    shape.shape.rayIndex = shape.rays;
    ASSERT_NE(shape.rays, nullptr);
    set.ExpectSameOnRandomRays(300);
}

// Stored indexes whose cells are shared by two parents or name cells the
// index lacks, under cell masks: the copy gives such a cell one set of
// child slots whichever parent reaches it, keeps the stored numbers for
// the masks, and drops a missing cell after counting its visit.
TEST(RayQueryTest, CopiesMatchOnSharedAndMissingCellsUnderMasks) {
    ShapeSet set;
    TriMesh sphere, soup;
    NoisySphere(sphere, 12, 18, 2.0f, set.random);
    set.Add(sphere, false);
    RandomSoup(soup, 600, 4.0f, 0.4f, set.random);
    set.Add(soup, true);
    std::vector<std::vector<int32_t>> masks(set.shapes.size());
    int shared = 0, missing = 0;
    for (size_t i = 0; i < set.shapes.size(); ++i) {
        TestShape& shape = *set.shapes[i];
        const ShapeMeshIndex& index = shape.block->index;
        for (uint32_t c = 0; c < index.cells.count; ++c) {
            MeshIndexCell& cell = index.cells[c];
            if (!IsIndexLeaf(cell.high)) continue;
            // A high leaf gives way to a later cell (cells are numbered
            // parents first, so no cycle: that cell gets a second parent), to
            // a cell number the index lacks, or to a negative code that is no
            // leaf (no mask entry may be read for it).
            const uint32_t later = c + 1 + c % 5;
            if (c % 3 == 0 && later < index.cells.count) {
                cell.high = int32_t(later);
                ++shared;
            } else if (c % 3 == 1) {
                cell.high = c % 2 == 0 ? INT32_MIN : int32_t(index.cells.count + c);
                ++missing;
            }
        }
        masks[i].resize(index.cells.count);
        for (int32_t& m : masks[i]) m = set.random() % 24 == 0 ? 0 : 1;
        shape.shape.cellMask = masks[i].data();
        shape.shape.cellMaskCount = int32_t(masks[i].size());
        FreeShapeRayIndex(shape.rays);
        shape.rays = BuildShapeRayIndex(shape.block->mesh, index);
        shape.shape.rayIndex = shape.rays;
        ASSERT_NE(shape.rays, nullptr);
    }
    ASSERT_GT(shared, 10);
    ASSERT_GT(missing, 10);
    set.ExpectSameOnRandomRays(400);
}

std::vector<std::string>* g_loggedLines = nullptr;
void RecordLogLine(uint32_t, const char* text) {
    if (g_loggedLines != nullptr) g_loggedLines->push_back(text);
}

// A reference to a triangle the mesh lacks is left out of the copy, with a
// logged line, and the copy's leaf keeps its other triangles in order.
TEST(RayQueryTest, CopiesLeaveOutReferencesOutsideTheMesh) {
    ShapeSet set;
    TriMesh soup;
    RandomSoup(soup, 60, 3.0f, 1.0f, set.random);
    set.Add(soup, false);
    TestShape& shape = *set.shapes[0];
    const ShapeMeshIndex& index = shape.block->index;
    const MeshIndexLeaf& leaf = index.leaves[0];
    ASSERT_GE(leaf.triangleCount, 2);
    std::vector<int32_t> kept;
    for (int r = 1; r < leaf.triangleCount; ++r) {
        kept.push_back(index.references[uint32_t(leaf.firstReference + r)]);
    }
    index.references[uint32_t(leaf.firstReference)] = 1 << 20;

    std::vector<std::string> lines;
    g_loggedLines = &lines;
    const LogLineHook previous = SetLogLineHook(RecordLogLine);
    ShapeRayIndex* rays = BuildShapeRayIndex(shape.block->mesh, index);
    SetLogLineHook(previous);
    g_loggedLines = nullptr;
    ASSERT_NE(rays, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("BuildShapeRayIndex"), std::string::npos);

    // The slots naming leaf 0 now name its record in the copy.
    const RayLeaf* copied = nullptr;
    for (int32_t slot = 0; slot < rays->slotCount; ++slot) {
        const RayCell& cell = rays->cells[slot];
        if (cell.IsLeaf() && rays->LeafAt(cell.link).number == 0) copied = &rays->LeafAt(cell.link);
    }
    ASSERT_NE(copied, nullptr);
    ASSERT_EQ(copied->triangleCount, int32_t(kept.size()));
    for (size_t i = 0; i < kept.size(); ++i) {
        const RayTriangle& t = copied->Triangles()[i];
        EXPECT_EQ(t.triangle, kept[i]);
        for (int k = 0; k < 3; ++k) {
            EXPECT_TRUE(SameBits(&copied->Corner(int(i), k), &shape.block->mesh.Corner(kept[i], k),
                                 sizeof(Vector3f)));
        }
    }
    FreeShapeRayIndex(shape.rays);
    shape.rays = rays;
    shape.shape.rayIndex = rays;
    RayFilter filter;
    filter.origin = {-5.0, 0.1, 0.2};
    filter.direction = {1.0, 0.0, 0.0};
    GeometryTree::RayQuery(set.tree.groups[0], filter);
    EXPECT_GT(filter.visits, 0);
}

}  // namespace

namespace {

// A shape whose mesh and index are replaced while its copy still names the
// old index walks the new index as stored.
TEST(RayQueryTest, ACopyOfAnotherIndexIsNotWalked) {
    ShapeSet set;
    TriMesh before, after;
    NoisySphere(before, 8, 12, 2.0f, set.random);
    set.Add(before, false);
    RandomSoup(after, 150, 3.0f, 1.5f, set.random);
    after.BuildEdges();
    ShapeMeshBlock* replacement = BuildShapeMeshBlock(after, false);
    ASSERT_NE(replacement, nullptr);
    TestShape& shape = *set.shapes[0];
    shape.shape.triangleMesh = &replacement->mesh;
    shape.shape.meshIndex = &replacement->index;
    shape.shape.UpdateWorldBounds();
    ASSERT_EQ(CurrentRayIndex(shape.shape.rayIndex, shape.shape.meshIndex), nullptr);
    set.ExpectSameOnRandomRays(200);
    shape.shape.Unlink();
    MemFree(replacement);
}

}  // namespace

namespace {

// Which filters take hits in any order: the plain one and the light
// variants, until an owner installs rules without saying they judge their
// arguments alone; never a class with rules of its own.
TEST(RayQueryTest, FiltersThatTakeHitsInAnyOrder) {
    const auto keepAll = [](RayFilter_light& f, GeometryShape& s, int32_t e, double t,
                            const Vector3d& n) { return f.RayFilter::OnHit(s, e, t, n); };
    const auto acceptAll = [](RayFilter_light2&, GeometryShape&) { return true; };
    struct Case {
        const char* name;
        bool lightHit, light2Shape, declared;
        bool plain, light, light2;
    };
    const Case cases[] = {
        {"no rules installed", false, false, false, true, true, true},
        {"a hit rule", true, false, false, true, false, false},
        {"a shape rule", false, true, false, true, true, false},
        {"both rules, declared", true, true, true, true, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilterHooks<RayFilter_light>::onHit = c.lightHit ? +keepAll : nullptr;
        FilterHooks<RayFilter_light2>::acceptShape = c.light2Shape ? +acceptAll : nullptr;
        FilterHooks<RayFilter_light>::anyOrder = c.declared;
        FilterHooks<RayFilter_light2>::anyOrder = c.declared;
        EXPECT_EQ(RayFilter().HitsInAnyOrder(), c.plain);
        EXPECT_EQ(RayFilter_light().HitsInAnyOrder(), c.light);
        EXPECT_EQ(RayFilter_light2().HitsInAnyOrder(), c.light2);
        EXPECT_FALSE(RecordingFilter().HitsInAnyOrder());
        EXPECT_FALSE(RayFilter_view().HitsInAnyOrder());
        EXPECT_FALSE(RayFilter_bullet().HitsInAnyOrder());
    }
    FilterHooks<RayFilter_light>::onHit = nullptr;
    FilterHooks<RayFilter_light2>::acceptShape = nullptr;
    FilterHooks<RayFilter_light>::anyOrder = false;
    FilterHooks<RayFilter_light2>::anyOrder = false;
}

// Hits at one distance: coincident triangles, and squares whose diagonal
// edge the rays cross. The stored walk keeps the first it offers; the walk
// in any order finds the tie and gives the same.
TEST(RayQueryTest, TiesKeepTheStoredWalksFirstHit) {
    ShapeSet set;
    TriMesh twice, squares;
    AddTriangle(twice, {0, 0, 0}, {0, 2, 0}, {0, 0, 2});
    AddTriangle(twice, {0, 0, 0}, {0, 2, 0}, {0, 0, 2});
    AddTriangle(twice, {0, 2, 0}, {0, 0, 2}, {0, 0, 0});
    set.Add(twice, false);
    for (int k = 0; k < 16; ++k) {
        const float x = float(k % 4 * 2 - 4), y = float(k / 4 * 2 - 4);
        const Vector3f v[4] = {{x, y, 3}, {x + 2, y, 3}, {x + 2, y + 2, 3}, {x, y + 2, 3}};
        AddTriangle(squares, v[0], v[1], v[2]);
        AddTriangle(squares, v[0], v[2], v[3]);
    }
    set.Add(squares, false);
    int ties = 0;
    for (int r = 0; r < 64 && !HasFailure(); ++r) {
        SCOPED_TRACE("ray " + std::to_string(r));
        RayOptions options;
        // Across the coincident triangles, then down through the squares'
        // diagonals and corners.
        const double a = 0.1 + 0.025 * (r % 32);
        Vector3d origin = {-1.0, a, 0.5 * a}, direction = {1.0, 0.0, 0.0};
        if (r >= 32) {
            const double x = (r % 8) * 0.5 - 2.0;
            origin = {x, x + (r % 2 == 0 ? 0.0 : 2.0), 6.0};
            direction = {0.0, 0.0, -1.0};
        }
        ExpectAnyOrderSame<RayFilter>(set.tree.groups[0], origin, direction, options);
        RayFilter plain;
        plain.origin = origin;
        plain.direction = direction;
        GeometryTree::RayQuery(set.tree.groups[0], plain);
        ties += plain.bestShape != nullptr ? 1 : 0;
    }
    EXPECT_GT(ties, 48);
}

// A stored cell whose axis is none of 0, 1 and 2: the ray copy refuses
// it, and the stored walk drops the cell after counting its visit.
TEST(RayQueryTest, CellsWithoutAnAxisAreDropped) {
    for (const int32_t axis : {3, -1, 1 << 30}) {
        SCOPED_TRACE(axis);
        ShapeSet set;
        TriMesh sphere;
        NoisySphere(sphere, 8, 12, 2.0f, set.random);
        set.Add(sphere, false);
        TestShape& shape = *set.shapes[0];
        const ShapeMeshIndex& index = shape.block->index;
        index.cells[0].axis = axis;
        EXPECT_EQ(BuildShapeRayIndex(shape.block->mesh, index), nullptr);
        FreeShapeRayIndex(shape.rays);
        shape.rays = nullptr;
        shape.shape.rayIndex = nullptr;
        for (const bool counted : {false, true}) {
            RayFilter filter;
            filter.countWalk = counted;
            filter.origin = {-6.0, 0.1, 0.2};
            filter.direction = {1.0, 0.0, 0.0};
            EXPECT_FALSE(GeometryTree::RayQuery(set.tree.groups[0], filter));
            EXPECT_EQ(filter.visits, 2);  // the tree's root node and the cell
        }
    }
}

}  // namespace
