// Facing regions and strip coordinates: the regions against networkx's
// connected components over the twin edges, the along and across
// coordinates against numpy, and the choice and dropping of regions.
#include "geometry/meshcut/mesh_strip_region.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/meshcut/meshcut_meshes.h"
#include "support/python_reference.h"

using namespace geometry;
using namespace meshcut_test;

namespace {

// A strip region over a test mesh, freed at the end of the test.
struct Strip {
    TestMesh mesh;
    Vector3fArray positions{};
    BorderList<int32_t> indices{};
    mesh_strip_region m{};

    Strip(TestMesh source, Vector3f direction, Transform34f frame) : mesh(std::move(source)) {
        positions.SetCount(int(mesh.points.size()));
        std::memcpy(static_cast<void*>(positions.data), mesh.points.data(),
                    sizeof(Vector3f) * mesh.points.size());
        indices = {int32_t(mesh.indices.size()), mesh.indices.data()};
        m.direction = direction;
        m.frame = frame;
        m.indices = &indices;
        m.positions = &positions;
    }
    ~Strip() {
        m.free_arrays();
        positions.SetCount(0);
    }
    // The region's mesh vertices.
    std::set<int32_t> RegionVertices() const {
        return std::set<int32_t>(m.region_vertices.data,
                                 m.region_vertices.data + m.region_vertices.count);
    }
};

Transform34f Identity() {
    Transform34f t{};
    t.axes.axisX = {1, 0, 0};
    t.axes.axisY = {0, 1, 0};
    t.axes.axisZ = {0, 0, 1};
    return t;
}

// A grid in the x-z plane facing -y, nx by nz cells from origin, with a
// small height field and a z jitter per column so no two vertices share z.
TestMesh Grid(int nx, int nz, float dx, float dz, Vector3f origin, int32_t first_vertex = 0) {
    TestMesh m;
    for (int j = 0; j <= nz; ++j) {
        for (int i = 0; i <= nx; ++i) {
            m.points.push_back({origin.x + dx * i, origin.y + 0.05f * std::sin(0.7f * i + 0.3f * j),
                                origin.z + dz * j + 0.013f * i});
        }
    }
    const auto at = [&](int i, int j) { return first_vertex + j * (nx + 1) + i; };
    for (int j = 0; j < nz; ++j) {
        for (int i = 0; i < nx; ++i) {
            m.indices.insert(m.indices.end(), {at(i, j), at(i + 1, j), at(i, j + 1)});
            m.indices.insert(m.indices.end(), {at(i + 1, j), at(i + 1, j + 1), at(i, j + 1)});
        }
    }
    return m;
}

void Append(TestMesh& to, const TestMesh& from) {
    to.points.insert(to.points.end(), from.points.begin(), from.points.end());
    to.indices.insert(to.indices.end(), from.indices.begin(), from.indices.end());
}

std::string Numbers(const std::vector<double>& values) {
    std::string s;
    char buffer[32];
    for (double v : values) {
        snprintf(buffer, sizeof(buffer), "%.9g ", v);
        s += buffer;
    }
    return s;
}

// Prints the connected components (sorted triangle lists, ordered by their
// first triangle) of the triangles that have area and do not face away
// from the direction, joined across edges that two triangles run in
// opposite directions.
const char kComponentsScript[] = R"(
import sys
import numpy as np
import networkx as nx
d = np.array([float(t) for t in sys.argv[1].split()])
idx = np.array([int(t) for t in sys.argv[2].split()]).reshape(-1, 3)
pts = np.array([float(t) for t in sys.argv[3].split()]).reshape(-1, 3)
n = np.cross(pts[idx[:, 1]] - pts[idx[:, 0]], pts[idx[:, 2]] - pts[idx[:, 0]])
length = np.linalg.norm(n, axis=1)
g = nx.Graph()
facing = [t for t in range(len(idx)) if length[t] > 0 and n[t] @ d >= 0]
g.add_nodes_from(facing)
half = {}
for t in facing:
    for k in range(3):
        half[(idx[t][k], idx[t][(k + 1) % 3])] = t
for (a, b), t in half.items():
    if (b, a) in half:
        g.add_edge(t, half[(b, a)])
for c in sorted(sorted(c) for c in nx.connected_components(g)):
    print(' '.join(str(t) for t in c))
)";

TEST(MeshStripRegion, ComponentsMatchNetworkx) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    // A grid with holes, some triangles turned to face away and some
    // squashed to no area, and a second grid apart from it.
    std::mt19937 random(7);
    TestMesh mesh = Grid(9, 7, 0.3f, 0.4f, {0, 0, 0});
    std::vector<int32_t> kept;
    for (size_t t = 0; t < mesh.indices.size(); t += 3) {
        const int roll = int(random() % 10);
        int32_t* c = mesh.indices.data() + t;
        if (roll == 0) continue;
        if (roll == 1) std::swap(c[1], c[2]);
        if (roll == 2) c[2] = c[1];
        kept.insert(kept.end(), c, c + 3);
    }
    mesh.indices = kept;
    Append(mesh, Grid(3, 3, 0.2f, 0.2f, {5, 0, 0}, int32_t(mesh.points.size())));

    const Vector3f direction = {0.1f, -1.0f, 0.05f};
    Strip strip(mesh, direction, Identity());
    strip.m.compute_normals();
    strip.m.build_twins();
    ASSERT_TRUE(strip.m.find_components());
    std::vector<std::vector<int32_t>> ours;
    for (int32_t i = 0; i < strip.m.components.count; ++i) {
        const mesh_strip_region::component& c = strip.m.components.data[i];
        std::vector<int32_t> triangles(strip.m.triangle_order.data + c.first,
                                       strip.m.triangle_order.data + c.first + c.count);
        std::sort(triangles.begin(), triangles.end());
        ours.push_back(triangles);
    }
    std::sort(ours.begin(), ours.end());

    std::vector<double> points;
    for (const Vector3f& p : mesh.points) points.insert(points.end(), {p.x, p.y, p.z});
    std::string indices;
    for (int32_t i : mesh.indices) indices += std::to_string(i) + " ";
    bool ok = false;
    const std::string output = RunPython(
        kComponentsScript,
        {Numbers({direction.x, direction.y, direction.z}), indices, Numbers(points)}, &ok);
    ASSERT_TRUE(ok) << output;
    std::vector<std::vector<int32_t>> expected;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream items(line);
        expected.emplace_back();
        for (int32_t t; items >> t;) expected.back().push_back(t);
    }
    EXPECT_GT(expected.size(), 2u);
    EXPECT_EQ(ours, expected);
}

// Prints along, across and the strip frame point per listed vertex: the strip frame from the
// direction and the frame's Z, the vertices moved into it, sorted by z,
// their accumulated y-z distance over its total, and x over the width.
const char kStripScript[] = R"(
import sys
import numpy as np
d, z_axis, t = (np.array([float(v) for v in a.split()]) for a in sys.argv[1:4])
pts = np.array([float(v) for v in sys.argv[4].split()]).reshape(-1, 3)
region = [int(v) for v in sys.argv[5].split()]
y = -d
x = np.cross(y, z_axis)
z = np.cross(x, y)
axes = np.column_stack([x, y, z])
local = np.linalg.solve(axes, (pts - t).T).T
order = sorted(region, key=lambda v: local[v][2])
steps = [np.hypot(*(local[b][1:] - local[a][1:])) for a, b in zip(order, order[1:])]
s = np.concatenate([[0.0], np.cumsum(steps)])
lo = local[region][:, 0].min()
width = local[region][:, 0].max() - lo
along = dict(zip(order, s / s[-1]))
for v in region:
    print(repr(along[v]), repr((local[v][0] - lo) / width), *(repr(c) for c in local[v]))
)";

TEST(MeshStripRegion, CoordinatesMatchNumpy) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    // A long strip and a smaller patch; the strip is the region.
    TestMesh mesh = Grid(3, 30, 0.25f, 0.2f, {0.1f, 0.2f, -0.3f});
    Append(mesh, Grid(2, 2, 0.2f, 0.2f, {4, 0, 0}, int32_t(mesh.points.size())));
    const Vector3f direction = {0.1f, -0.98f, 0.17f};
    Transform34f frame = Identity();
    frame.axes.axisZ = {0.05f, 0.1f, 0.99f};
    frame.translation = {0.3f, -0.2f, 0.5f};
    Strip strip(mesh, direction, frame);
    ASSERT_TRUE(strip.m.build());
    const int32_t strip_vertices = 4 * 31;
    ASSERT_EQ(strip.m.region_vertices.count, strip_vertices);
    ASSERT_EQ(strip.m.out_indices.count, 3 * 2 * 3 * 30);
    ASSERT_EQ(*strip.RegionVertices().rbegin(), strip_vertices - 1);

    std::vector<double> points;
    for (const Vector3f& p : mesh.points) points.insert(points.end(), {p.x, p.y, p.z});
    std::string region;
    for (int32_t v = 0; v < strip_vertices; ++v) region += std::to_string(v) + " ";
    const Vector3f& z = frame.axes.axisZ;
    const Vector3f& t = frame.translation;
    bool ok = false;
    const std::string output =
        RunPython(kStripScript,
                  {Numbers({direction.x, direction.y, direction.z}), Numbers({z.x, z.y, z.z}),
                   Numbers({t.x, t.y, t.z}), Numbers(points), region},
                  &ok);
    ASSERT_TRUE(ok) << output;
    std::istringstream lines(output);
    for (int32_t v = 0; v < strip_vertices; ++v) {
        double along = 0, across = 0, x = 0, y = 0, z = 0;
        ASSERT_TRUE(lines >> along >> across >> x >> y >> z) << output;
        const int32_t r = strip.m.new_index[v];
        ASSERT_GE(r, 0);
        EXPECT_NEAR(strip.m.along.data[r], along, 1e-5) << v;
        EXPECT_NEAR(strip.m.across.data[r], across, 1e-5) << v;
        const Vector3f& p = strip.m.out_positions.data[r];
        EXPECT_NEAR(p.x, x, 1e-5) << v;
        EXPECT_NEAR(p.y, y, 1e-5) << v;
        EXPECT_NEAR(p.z, z, 1e-5) << v;
    }
}

TEST(MeshStripRegion, RegionChoice) {
    const Vector3f down = {0, -1, 0};
    struct Case {
        const char* name;
        TestMesh mesh;
        bool built;
        int32_t triangles;    // in the region
        int32_t first, last;  // range of its mesh vertices
    };
    TestMesh twins = Grid(2, 6, 0.2f, 0.2f, {0, 0, 0});
    Append(twins, Grid(2, 6, 0.2f, 0.2f, {0, 3, 0}, int32_t(twins.points.size())));
    TestMesh away = Grid(2, 6, 0.2f, 0.2f, {0, 0, 0});
    for (size_t t = 0; t < away.indices.size(); t += 3)
        std::swap(away.indices[t + 1], away.indices[t + 2]);
    // A diagonal line: extents in x and z, but no area.
    TestMesh flat = {{{0, 0, 0}, {1, 0, 1}, {2, 0, 2}}, {0, 1, 2}};
    TestMesh wide_and_flat = Grid(2, 6, 0.2f, 0.2f, {0, 0, 0});
    Append(wide_and_flat, flat);
    for (size_t i = wide_and_flat.indices.size() - 3; i < wide_and_flat.indices.size(); ++i) {
        wide_and_flat.indices[i] += int32_t(wide_and_flat.points.size() - 3);
    }
    Case cases[] = {
        // Equal extents: the first region in triangle order.
        {"equal regions", twins, true, 24, 0, 20},
        {"all facing away", away, false, 0, 0, 0},
        {"no area", flat, false, 0, 0, 0},
        // The zero-area triangle joins nothing and is not copied.
        {"strip with a zero-area triangle", wide_and_flat, true, 24, 0, 20},
        // As long as it is wide: dropped, with zero counts.
        {"short and wide", Grid(6, 1, 0.5f, 0.2f, {0, 0, 0}), true, 0, 0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Strip strip(c.mesh, down, Identity());
        EXPECT_EQ(strip.m.build(), c.built);
        if (!c.built) continue;
        EXPECT_EQ(strip.m.out_indices.count, 3 * c.triangles);
        EXPECT_EQ(strip.m.out_normals.count, c.triangles);
        EXPECT_EQ(strip.m.out_positions.count, c.last - c.first + 1);
        EXPECT_EQ(strip.m.along.count, c.last - c.first + 1);
        EXPECT_EQ(strip.m.across.count, c.last - c.first + 1);
        if (c.triangles == 0) continue;
        EXPECT_EQ(*strip.RegionVertices().begin(), c.first);
        EXPECT_EQ(*strip.RegionVertices().rbegin(), c.last);
        EXPECT_FLOAT_EQ(
            *std::max_element(strip.m.along.data, strip.m.along.data + strip.m.along.count), 1.0f);
        EXPECT_FLOAT_EQ(
            *std::min_element(strip.m.across.data, strip.m.across.data + strip.m.across.count),
            0.0f);
    }
}

TEST(MeshStripRegion, SortByAxis) {
    const std::vector<Vector3f> points = {{3, 9, 1}, {1, 7, 2}, {2, 8, 0}, {0, 6, 3}};
    const std::vector<std::vector<int32_t>> expected = {{3, 1, 2, 0}, {3, 1, 2, 0}, {2, 0, 1, 3}};
    for (int32_t axis = 0; axis < 3; ++axis) {
        std::vector<int32_t> order = {0, 1, 2, 3};
        sort_by_axis(order.data(), 4, axis, points.data());
        EXPECT_EQ(order, expected[axis]) << axis;
    }
}

}  // namespace
