#include "geometry/plane_list.h"

#include <gtest/gtest.h>

using namespace geometry;

namespace {

// The unit cube [0, 1]^3 as six inward planes.
const Plane kCube[6] = {
    {{0, 0, 0}, {1, 0, 0}},  {{1, 1, 1}, {-1, 0, 0}}, {{0, 0, 0}, {0, 1, 0}},
    {{1, 1, 1}, {0, -1, 0}}, {{0, 0, 0}, {0, 0, 1}},  {{1, 1, 1}, {0, 0, -1}},
};

TEST(PlaneList, ContainsPointsInsideEveryPlane) {
    const PlaneList cube = {6, kCube};
    struct Case {
        Vector3f p;
        bool inside;
    };
    const Case cases[] = {
        {{0.5f, 0.5f, 0.5f}, true},    {{0.0f, 0.0f, 0.0f}, true},  // a corner is on the planes
        {{1.0f, 0.3f, 1.0f}, true},    {{-0.001f, 0.5f, 0.5f}, false}, {{0.5f, 1.01f, 0.5f}, false},
        {{0.5f, 0.5f, -1e-7f}, false}, {{2.0f, 2.0f, 2.0f}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cube.Contains(c.p), c.inside) << c.p.x << " " << c.p.y << " " << c.p.z;
    }
    const PlaneList empty = {0, nullptr};
    EXPECT_TRUE(empty.Contains({1e30f, -1e30f, 0.0f}));
}

TEST(Plane, CoincidesWithinTolerances) {
    const Plane a = {{0, 0, 0}, {0, 0, 1}};
    struct Case {
        Plane b;
        bool same;
    };
    const Case cases[] = {
        {{{5, -3, 0}, {0, 0, 1}}, true},         // same plane, another point on it
        {{{0, 0, 0.01f}, {0, 0, 1}}, true},      // a hundredth away
        {{{0, 0, 0.0102f}, {0, 0, 1}}, false},   // just beyond
        {{{0, 0, -0.005f}, {0, 0, 1}}, true},    // on the other side
        {{{0, 0, 0}, {0, 0, -1}}, false},        // opposite orientation
        {{{0, 0, 0}, {0.14f, 0, 0.99f}}, true},  // dot 0.99
        {{{0, 0, 0}, {0.2f, 0, 0.98f}}, false},  // dot 0.98
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Plane::Coincides(a, c.b), c.same)
            << c.b.point.z << " " << c.b.normal.x << " " << c.b.normal.z;
    }
}

}  // namespace
