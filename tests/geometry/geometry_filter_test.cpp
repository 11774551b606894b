/*
 * Checks the filters that judge what the GeometryTree queries find, first by calling their
 * callbacks by hand and then by running whole queries on small scenes. A filter carries the
 * query's input and its best result so far, and the kept distance is also the limit that later
 * candidates must meet. Reset restores the result and leaves the input, so a filter can be reused
 * with the same ray or mask. The hooks in FilterHooks are static per filter class and stay set
 * until they are cleared.
 */
#include "geometry/geometry_filter.h"

#include <gtest/gtest.h>

#include "geometry/geometry_tree.h"
#include "geometry_scene.h"

using namespace geometry;

namespace {

TEST(GeometryFilterTest, FreshFiltersAndResets) {
    RayFilter ray;
    EXPECT_EQ(ray.maxDistance, 2e32);
    EXPECT_EQ(ray.hitSide, 0);
    EXPECT_EQ(ray.sideMask, 3);
    EXPECT_EQ(ray.bestShape, nullptr);
    EXPECT_EQ(ray.bestElement, -1);
    EXPECT_EQ(ray.traceList, nullptr);

    GeometryShape shape;
    ray.direction = {0, 0, 1};
    // The normal points against the ray, so the dot product is negative and the hit counts as side
    // 2.
    EXPECT_TRUE(ray.OnHit(shape, 4, 3.0, {0, 0, -1}));
    EXPECT_EQ(ray.hitSide, 2);
    EXPECT_EQ(ray.maxDistance, 3.0);
    EXPECT_EQ(ray.bestElement, 4);
    ray.sideMask = 2;
    // This normal runs along the ray, which is side 1. Mask 2 admits side 2 only, so the hit is
    // refused although 1.0 is nearer than 3.0.
    EXPECT_FALSE(ray.OnHit(shape, 5, 1.0, {0, 0, 1}));  // a back face
    EXPECT_EQ(ray.bestElement, 4);
    ray.Reset();
    EXPECT_EQ(ray.maxDistance, 2e32);
    EXPECT_EQ(ray.hitSide, 0);
    EXPECT_EQ(ray.bestShape, nullptr);
    EXPECT_EQ(ray.sideMask, 2);  // the input stays

    DistanceFilter distance;
    // The start value is a float widened to double, so it differs from the double literal 2e20.
    EXPECT_EQ(distance.bestSquared, double(2e20f));
    EXPECT_TRUE(distance.OnCandidate(shape, 1, {3, 4, 0}, {0, 0, 1}));
    EXPECT_EQ(distance.bestSquared, 25.0);
    // A tie replaces the kept candidate; a farther one does not.
    EXPECT_TRUE(distance.OnCandidate(shape, 2, {0, 5, 0}, {0, 0, 1}));
    EXPECT_EQ(distance.bestElement, 2);
    EXPECT_FALSE(distance.OnCandidate(shape, 3, {0, 5.0001, 0}, {0, 0, 1}));
    EXPECT_EQ(distance.bestElement, 2);
    distance.Reset();
    EXPECT_EQ(distance.bestSquared, double(2e20f));
    EXPECT_EQ(distance.delta.y, 0.0);
    EXPECT_EQ(distance.bestElement, -1);

    EdgeDistanceFilter edge;
    EXPECT_EQ(edge.bestEdge, -1);
    // The fifth argument is the delta that is measured: {0, 0, 2} gives 4. The next candidate
    // gives 9 and is refused.
    EXPECT_TRUE(edge.OnCandidate(shape, 7, 9, {1, 1, 1}, {0, 0, 2}, {0, 0, 0}));
    EXPECT_EQ(edge.bestSquared, 4.0);
    EXPECT_EQ(edge.bestEdge, 9);
    EXPECT_EQ(edge.bestElement, 7);
    EXPECT_FALSE(edge.OnCandidate(shape, 8, 10, {1, 1, 1}, {0, 0, 3}, {0, 0, 0}));
}

TEST(GeometryFilterTest, FacingSides) {
    GeometryShape shape;
    EXPECT_EQ(shape.FacingSide({0, 0, 1}, {0, 0, -1}), 2);
    EXPECT_EQ(shape.FacingSide({0, 0, 1}, {0, 0, 1}), 1);
    shape.flags |= kShapeFacesInverted;
    EXPECT_EQ(shape.FacingSide({0, 0, 1}, {0, 0, -1}), 1);
    EXPECT_EQ(shape.FacingSide({0, 0, 1}, {0, 0, 1}), 2);
}

// A triangle in the plane z = 0 and one in z = -2 below the point.
struct TwoLayers {
    std::unique_ptr<TestShape> s;
    GeometryTree tree;

    TwoLayers() {
        TriMesh mesh;
        // Triangle 0 is flat at z = -2. Triangle 1 runs from z = 1 down to z = -1, so a plane at z
        // = -0.5 cuts through it.
        const Vector3f v[6] = {{-1, -1, -2}, {1, -1, -2}, {0, 1, -2},
                               {2, -1, 1},   {4, -1, -1}, {3, 1, 0}};
        mesh.vertices.AppendN(v, 6);
        const uint32_t idx[6] = {0, 1, 2, 3, 4, 5};
        mesh.indices.AppendN(idx, 6);
        const int32_t materials[2] = {7, 8};
        s = MakeTestShape(mesh, nullptr, nullptr, materials);
        GeometryTree::Insert(tree.groups[0], s->shape);
    }
    // A destructor body runs before the members are destroyed, so the shape leaves the group while
    // both it and the tree still exist.
    ~TwoLayers() { s->shape.Unlink(); }
};

TEST(GeometryFilterTest, DirectionalDistanceFilterIgnoresWhatLiesBehind) {
    TwoLayers scene;
    DistanceFilter1 plain;
    plain.point = {0, 0, -0.5};
    ASSERT_TRUE(GeometryTree::DistanceQuery(scene.tree.groups[0], plain));
    EXPECT_EQ(plain.bestElement, 0);  // 1.5 below

    // Looking up: the lower triangle lies wholly behind the plane z = -0.5;
    // the tilted one crosses it and counts from its crossing.
    DistanceFilter1 up;
    up.point = {0, 0, -0.5};
    ASSERT_TRUE(up.SetDirection({0, 0, 1}));
    // With mask 0 the facing side plays no part, so the result rests on the direction alone.
    up.sideMask = 0;
    ASSERT_TRUE(GeometryTree::DistanceQuery(scene.tree.groups[0], up));
    EXPECT_EQ(up.bestElement, 1);
    EXPECT_GE(up.delta.z, -1e-9);  // the kept point is not behind the plane

    // With a side mask the facing side decides too.
    DistanceFilter1 sided;
    sided.point = {0, 0, -0.5};
    sided.sideMask = 1;  // the normal of triangle 0 points up, towards the point
    // Triangle 1 lies in the plane x + z = 3 with its normal towards larger x + z. The point has x
    // + z = -0.5 and so lies behind it, which is what mask 1 asks for; triangle 0 is nearer but
    // faces the point.
    ASSERT_TRUE(GeometryTree::DistanceQuery(scene.tree.groups[0], sided));
    EXPECT_EQ(sided.bestElement, 1);
}

TEST(GeometryFilterTest, CollectingFilterKeepsItsRadius) {
    TwoLayers scene;
    DistanceFilter_t collect;
    collect.point = {0, 0, -1.5};
    // The squared radius is an input here: both triangles lie within 10 of the point, and only the
    // material 7 of triangle 0 tells them apart.
    collect.bestSquared = 100.0;
    collect.targetShape = &scene.s->shape;
    collect.material = 7;
    collect.reference = {0, 0, 1};
    collect.sideMask = 0;
    ASSERT_TRUE(GeometryTree::DistanceQuery(scene.tree.groups[0], collect));
    ASSERT_EQ(collect.elements.count, 1);
    EXPECT_EQ(collect.elements[0], 0);
    EXPECT_EQ(collect.bestSquared, 100.0);

    // Another material or another shape collects nothing.
    DistanceFilter_t other;
    other.point = {0, 0, -1.5};
    other.bestSquared = 100.0;
    other.targetShape = &scene.s->shape;
    other.material = 9;
    other.reference = {0, 0, 1};
    GeometryTree::DistanceQuery(scene.tree.groups[0], other);
    EXPECT_EQ(other.elements.count, 0);
    ASSERT_TRUE(other.SetDirection({0, 0, 1}));
    // Destruction frees the element list and the direction block (checked
    // by the sanitizer builds).
    auto* heap = new DistanceFilter_t;
    heap->SetDirection({1, 0, 0});
    heap->elements.AppendRepeated(3, 4);
    delete heap;
}

bool RejectEverything(RayFilter_view&, GeometryShape&) {
    return false;
}
bool KeepOnlyFarHits(RayFilter_view& f, GeometryShape& s, int32_t e, double t, const Vector3d& n) {
    // The qualified call bypasses virtual dispatch, so the base rule runs and this hook is not
    // entered again.
    return t > 2.5 && f.RayFilter::OnHit(s, e, t, n);
}

TEST(GeometryFilterTest, OwnersSupplyTheirRules) {
    TriMesh mesh;
    for (int i = 0; i < 4; ++i) {
        const uint32_t first = uint32_t(mesh.vertices.count);
        const Vector3f v[3] = {{float(i), -1, -1}, {float(i), 1, -1}, {float(i), 0, 1}};
        mesh.vertices.AppendN(v, 3);
        const uint32_t idx[3] = {first, first + 1, first + 2};
        mesh.indices.AppendN(idx, 3);
    }
    auto s = MakeTestShape(mesh, nullptr);
    GeometryTree tree;
    GeometryTree::Insert(tree.groups[0], s->shape);

    RayFilter_view view;
    view.origin = {-1, 0, 0};
    view.direction = {1, 0, 0};
    ASSERT_TRUE(GeometryTree::RayQuery(tree.groups[0], view));
    EXPECT_EQ(view.bestElement, 0);

    // From x = -1 the four triangles are hit at t = 1, 2, 3 and 4. The first t above 2.5 is 3,
    // which is element 2.
    FilterHooks<RayFilter_view>::onHit = KeepOnlyFarHits;
    // Without the reset the kept distance of 1 would shut out the hit at 3.
    view.Reset();
    ASSERT_TRUE(GeometryTree::RayQuery(tree.groups[0], view));
    EXPECT_EQ(view.bestElement, 2);
    FilterHooks<RayFilter_view>::acceptShape = RejectEverything;
    view.Reset();
    EXPECT_FALSE(GeometryTree::RayQuery(tree.groups[0], view));
    // The hooks outlive this test, so a later RayFilter_view in the same process would still use
    // them if they were not cleared.
    FilterHooks<RayFilter_view>::acceptShape = nullptr;
    FilterHooks<RayFilter_view>::onHit = nullptr;

    // Other classes keep the base rules.
    RayFilter_bullet bullet;
    bullet.origin = {-1, 0, 0};
    bullet.direction = {1, 0, 0};
    ASSERT_TRUE(GeometryTree::RayQuery(tree.groups[0], bullet));
    EXPECT_EQ(bullet.bestElement, 0);

    // One filter over two queries keeps the better result.
    RayFilter twice;
    twice.origin = {5, 0, 0};
    twice.direction = {-1, 0, 0};
    ASSERT_TRUE(GeometryTree::RayQuery(tree.groups[0], twice));
    EXPECT_EQ(twice.bestElement, 3);
    // The return value speaks for this query only: group 1 is empty, so it is false, while the hit
    // from group 0 stays in the filter.
    EXPECT_FALSE(GeometryTree::RayQuery(tree.groups[1], twice));
    EXPECT_EQ(twice.bestElement, 3);
    s->shape.Unlink();
}

}  // namespace
