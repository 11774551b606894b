/*
 * Checks the tree that merges many boxes into fewer, and the mesh built from a list of boxes. One
 * test fills a single node by hand to compare its measured octants with numpy samples; others run
 * the full build and look at coverage, box counts and the room for nodes. Cases are gathered into
 * one JSON argument and sent to Python together, so the output lines must be read back in the
 * order the cases were added. The mesh test needs CGAL and is compiled only when that is enabled.
 */
#include "geometry/physics/box_tree.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "geometry/tri_mesh.h"
#include "support/python_reference.h"

#if GEOMETRY_TESTS_CGAL
#include <CGAL/Polygon_mesh_processing/measure.h>
#include <CGAL/Polygon_mesh_processing/orientation.h>
#include <CGAL/Simple_cartesian.h>
#include <CGAL/Surface_mesh.h>
#include <CGAL/boost/graph/helpers.h>
#endif

using namespace geometry;

namespace {

std::string BoxesJson(const BoxF* boxes, int32_t count) {
    std::ostringstream s;
    // Nine significant digits are enough to bring a float back unchanged, so Python sees the same
    // box faces.
    s.precision(9);
    s << "[";
    for (int32_t i = 0; i < count; ++i) {
        const BoxF& b = boxes[i];
        s << (i > 0 ? "," : "") << "[" << b.min.x << "," << b.min.y << "," << b.min.z << ","
          << b.max.x << "," << b.max.y << "," << b.max.z << "]";
    }
    s << "]";
    return s.str();
}

// A wall of unit boxes with random holes, over x and y.
std::vector<BoxF> HoledWall(std::mt19937& random, int columns, int rows, double keep) {
    // With keep at 1 no cell is left out and the wall is one solid slab, 0.5 thick. Neighbouring
    // boxes share their faces exactly because the corners are whole numbers.
    std::bernoulli_distribution present(keep);
    std::vector<BoxF> boxes;
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c)
            if (present(random))
                boxes.push_back(
                    {{float(c), float(r), -0.25f}, {float(c + 1), float(r + 1), 0.25f}});
    return boxes;
}

// The octant fractions of a node, sampled at the 8 x 8 x 8 cell centres.
TEST(BoxTreeTest, FillMatchesNumpySamples) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    std::mt19937 random(4);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    std::uniform_real_distribution<float> size(0.1f, 2.0f);
    std::ostringstream all;
    std::vector<std::vector<float>> measured;
    all << "[";
    for (int c = 0; c < 12; ++c) {
        std::vector<BoxF> boxes;
        for (int i = 0; i < 1 + c % 5; ++i) {
            const Vector3f lo = {value(random), value(random), value(random)};
            boxes.push_back({lo, {lo.x + size(random), lo.y + size(random), lo.z + size(random)}});
        }
        BoxTree tree;
        // The node is set up directly instead of through Build, so a wrong fraction can only come
        // from MeasureFill or from this set-up. The pool lists the boxes in their own order, and
        // the node's box grows to their union.
        ASSERT_TRUE(tree.nodes.SetCount(1));
        ASSERT_TRUE(tree.boxes.SetCount(int32_t(boxes.size())));
        ASSERT_TRUE(tree.indexPool.SetCount(int32_t(boxes.size())));
        BoxTree::Node& node = tree.nodes[0];
        node = BoxTree::Node{};
        node.box = boxes[0];
        for (size_t i = 0; i < boxes.size(); ++i) {
            tree.boxes[int32_t(i)] = boxes[i];
            tree.indexPool[int32_t(i)] = int32_t(i);
            node.box.min = {std::min(node.box.min.x, boxes[i].min.x),
                            std::min(node.box.min.y, boxes[i].min.y),
                            std::min(node.box.min.z, boxes[i].min.z)};
            node.box.max = {std::max(node.box.max.x, boxes[i].max.x),
                            std::max(node.box.max.y, boxes[i].max.y),
                            std::max(node.box.max.z, boxes[i].max.z)};
        }
        // Sample a part of the union too: the node's box is cut in half.
        if (c % 2 == 1) node.box.max.x = (node.box.min.x + node.box.max.x) / 2;
        // The count stays at the full number even when the node was halved, so boxes reaching
        // beyond the node, or lying outside it, are still offered to the measurement.
        node.boxCount = int32_t(boxes.size());
        tree.nodeCount = 1;
        tree.MeasureFill(0);
        // The eight octant fractions take places 0 to 7 and the total fill takes place 8.
        measured.emplace_back(node.octants, node.octants + 8);
        measured.back().push_back(node.fill);
        all << (c > 0 ? "," : "") << "[" << BoxesJson(&node.box, 1) << ","
            << BoxesJson(boxes.data(), int32_t(boxes.size())) << "]";
    }
    all << "]";
    // The script samples cell centres at (i + 0.5) / 8 of each side, so the first lies at 0.0625.
    // It works in float32 so that points near a box face round as in the C++ code. An octant
    // number adds 1 for the upper half in x, 2 in y and 4 in z: cell (5, 2, 7) falls in octant 1 +
    // 4 = 5.
    const std::string script = R"(
import json, sys
import numpy as np
for (node,), boxes in json.loads(sys.argv[1]):
    lo = np.array(node[:3], dtype=np.float32); hi = np.array(node[3:], dtype=np.float32)
    t = (np.arange(8, dtype=np.float32) + np.float32(0.5)) / np.float32(8)
    g = np.stack(np.meshgrid(t, t, t, indexing='ij'), -1).reshape(-1, 3)
    p = lo + (hi - lo) * g
    inside = np.zeros(len(p), bool)
    for b in boxes:
        b = np.array(b, dtype=np.float32)
        inside |= np.all((p >= b[:3]) & (p <= b[3:]), axis=1)
    idx = np.stack(np.meshgrid(np.arange(8), np.arange(8), np.arange(8), indexing='ij'), -1).reshape(-1, 3)
    octant = (idx[:, 0] >= 4) + 2 * (idx[:, 1] >= 4) + 4 * (idx[:, 2] >= 4)
    counts = [int(np.sum(inside & (octant == o))) for o in range(8)]
    print(' '.join(str(c) for c in counts))
)";
    bool ok = false;
    const std::string out = RunPython(script, {all.str()}, &ok);
    ASSERT_TRUE(ok) << out;
    std::istringstream lines(out);
    for (size_t c = 0; c < measured.size(); ++c) {
        float total = 0.0f;
        for (int o = 0; o < 8; ++o) {
            // If the output runs out, the count keeps its -1, which no measured fraction can
            // match.
            int count = -1;
            lines >> count;
            // An octant has 64 cells but is divided by the 512 of the whole node, so a full one
            // reads 0.125 and eight full ones add up to 1. Division by a power of two is exact
            // here, which permits the equality.
            EXPECT_EQ(measured[c][size_t(o)], float(count) / 512.0f) << c << " octant " << o;
            total += float(count) / 512.0f;
        }
        EXPECT_FLOAT_EQ(measured[c][8], total) << c;
    }
}

// The simplified boxes cover every point of the pieces and add less than
// the pieces fill (sparse nodes become whole boxes); the tree stays inside
// its room.
TEST(BoxTreeTest, SimplifiedBoxesKeepTheFill) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    std::mt19937 random(8);
    std::ostringstream all;
    all << "[";
    int cases = 0;
    // The solid walls come first and fill cases 0 to 2; the check on c < 3 further down depends on
    // that order.
    for (const double keep : {1.0, 0.9, 0.7, 0.5}) {
        for (int k = 0; k < 3; ++k) {
            const std::vector<BoxF> input = HoledWall(random, 8 + 2 * k, 5, keep);
            BoxTree tree;
            GeometryArray<BoxF> out;
            ASSERT_TRUE(tree.Build(input.data(), int32_t(input.size()), 0.027f, 0.8f, 0.2f, 0.333f,
                                   0.1f, out));
            // The limits follow the number of pieces: a solid wall of 8 by 5 gives 40 pieces, so
            // at most 50 nodes, 400 boxes in the tree and 40 boxes in the result.
            EXPECT_LE(tree.nodeCount, int32_t(input.size() * 1.25));
            EXPECT_LE(tree.boxCount, int32_t(input.size()) * 10);
            EXPECT_LE(out.count, int32_t(input.size()));
            if (keep == 1.0) {
                EXPECT_EQ(out.count, 1);
            }
            all << (cases++ > 0 ? "," : "") << "[" << BoxesJson(input.data(), int32_t(input.size()))
                << "," << BoxesJson(out.data, out.count) << "]";
        }
    }
    all << "]";
    // The sampled block reaches past the largest wall, 12 by 5 by 0.5, on each side, so boxes that
    // grew outwards are noticed too. The three numbers printed are points lost, points added and
    // points covered by the result.
    const std::string script = R"(
import json, sys
import numpy as np
rng = np.random.default_rng(1)
def inside(p, boxes):
    hit = np.zeros(len(p), bool)
    for b in boxes:
        b = np.array(b)
        hit |= np.all((p >= b[:3]) & (p <= b[3:]), axis=1)
    return hit
for pieces, simple in json.loads(sys.argv[1]):
    p = rng.uniform([-1, -1, -1], [13, 6, 1], size=(40000, 3))
    a = inside(p, pieces); b = inside(p, simple)
    print(int(np.sum(a & ~b)), int(np.sum(b & ~a)), int(np.sum(b)))
)";
    bool ok = false;
    const std::string out = RunPython(script, {all.str()}, &ok);
    ASSERT_TRUE(ok) << out;
    std::istringstream lines(out);
    for (int c = 0; c < cases; ++c) {
        long missed = -1, extra = -1, covered = -1;
        lines >> missed >> extra >> covered;
        EXPECT_EQ(missed, 0) << c;
        // Whole walls are kept exactly; holed ones mostly filled.
        if (c < 3) {
            EXPECT_EQ(extra, 0) << c;
        }
        // When nothing is missed, covered is the filled part plus the extra, so twice the extra
        // staying below it means that less was added than the pieces fill.
        EXPECT_LT(2 * extra, covered) << c;
    }
}

// With room for no split the coarse box stays; with room the L is found.
TEST(BoxTreeTest, ExhaustedRoomKeepsCoarserBoxes) {
    const std::vector<BoxF> ell = {{{0, 0, 0}, {4, 1, 1}}, {{0, 1, 0}, {1, 4, 1}}};
    BoxTree tree;
    GeometryArray<BoxF> out;
    ASSERT_TRUE(tree.Build(ell.data(), 2, 0.027f, 0.8f, 0.2f, 0.333f, 0.1f, out));
    // The one remaining box is the bound of the whole L, 4 by 4 by 1, including its empty corner.
    ASSERT_EQ(out.count, 1);
    EXPECT_EQ(out[0].min.x, 0.0f);
    EXPECT_EQ(out[0].max.x, 4.0f);
    EXPECT_EQ(out[0].max.y, 4.0f);
    // The same L in four boxes has room for splits and keeps its shape.
    const std::vector<BoxF> four = {{{0, 0, 0}, {2, 1, 1}},
                                    {{2, 0, 0}, {4, 1, 1}},
                                    {{0, 1, 0}, {1, 2.5f, 1}},
                                    {{0, 2.5f, 0}, {1, 4, 1}}};
    // The tree and the output list are used a second time, so Build must not carry over results
    // from the first call.
    ASSERT_TRUE(tree.Build(four.data(), 4, 0.027f, 0.8f, 0.2f, 0.333f, 0.1f, out));
    EXPECT_GE(out.count, 2);
    double volume = 0;
    for (const BoxF& b : out)
        volume += double(b.max.x - b.min.x) * (b.max.y - b.min.y) * (b.max.z - b.min.z);
    // The L fills 4 + 3 = 7 of the 16 units of its bound. A limit of 8 leaves little room for
    // excess and rules out the single coarse box.
    EXPECT_LT(volume, 16.0 * 0.5);
    // Four pieces allow 4 * 1.25 = 5 nodes.
    EXPECT_LE(tree.nodeCount, 5);
}

#if GEOMETRY_TESTS_CGAL
// Each box's hull less the margin: closed, outward, and as large as the
// shrunk boxes together; thin boxes are left out.
TEST(BoxTreeTest, BoxesToMeshIsClosedAndHoldsTheShrunkBoxes) {
    using Kernel = CGAL::Simple_cartesian<double>;
    using Mesh = CGAL::Surface_mesh<Kernel::Point_3>;
    const std::vector<BoxF> boxes = {
        {{0, 0, 0}, {1, 2, 3}},
        {{2, 0, 0}, {2.5f, 0.5f, 0.5f}},
        {{5, 5, 5}, {6, 6, 5.15f}},  // 0.15 thick: left out
        {{-3, -3, -3}, {-2.7f, -2, -2}},
    };
    TriMesh mesh;
    BoxesToMesh(mesh, boxes.data(), int32_t(boxes.size()));
    // Three of the four boxes remain, each with 8 corners and 12 triangles, which is 36 indices.
    EXPECT_EQ(mesh.vertices.count, 3 * 8);
    EXPECT_EQ(mesh.indices.count, 3 * 36);
    Mesh m;
    std::vector<Mesh::Vertex_index> v;
    for (const Vector3f& p : mesh.vertices) v.push_back(m.add_vertex({p.x, p.y, p.z}));
    // CGAL returns the null face when a triangle would break the surface, for instance by using an
    // edge twice in the same direction, so this already tests the winding between neighbours.
    for (int t = 0; t < mesh.TriangleCount(); ++t)
        ASSERT_NE(m.add_face(v[mesh.indices[3 * t]], v[mesh.indices[3 * t + 1]],
                             v[mesh.indices[3 * t + 2]]),
                  Mesh::null_face());
    EXPECT_TRUE(CGAL::is_closed(m));
    EXPECT_TRUE(CGAL::Polygon_mesh_processing::is_outward_oriented(m));
    double expected = 0;
    for (const BoxF& b : boxes) {
        double box = 1;
        for (const double h :
             {(b.max.x - b.min.x) / 2.0, (b.max.y - b.min.y) / 2.0, (b.max.z - b.min.z) / 2.0}) {
            // The margin of 0.1 comes off each half side. The first box has halves 0.5, 1 and 1.5,
            // which shrink to 0.4, 0.9 and 1.4 and give 0.8 * 1.8 * 2.8 = 4.032. The thin box has
            // a half of 0.075, falls to the 0.01 floor and so adds nothing.
            const double shrunk = h > 0.1 ? h - 0.1 : 0.01;
            box *= shrunk > 0.01 + 1e-6 ? 2 * shrunk : 0.0;
        }
        expected += box;
    }
    // The volume is signed and sums over the separate hulls, so a hull turned inside out would
    // lower it.
    EXPECT_NEAR(CGAL::Polygon_mesh_processing::volume(m), expected, 1e-5);
}
#endif

}  // namespace
