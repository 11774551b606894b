// Blend matrices read from the matrix table: one- and two-dimensional
// layouts, the fixed triangle lists, discarded rows and their messages
// (0-based lines, no file name), and the 3 x 3 and centre layouts tiling
// their samples' convex hull as scipy and shapely measure it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "character/character_package.h"
#include "package_table_text.h"
#include "support/line_recorder.h"

using namespace character;

namespace {

// Copies the index list into a vector so that gtest can compare it whole and print it on a
// mismatch. A null matrix and a matrix without a triangle list both come back empty, so a caller
// that must tell them apart checks the pointer first, as the loop over the cases does.
std::vector<int32_t> Triangles(const BlendMatrix* matrix) {
    if (matrix == nullptr || matrix->triangles == nullptr) return {};
    return std::vector<int32_t>(matrix->triangles, matrix->triangles + matrix->triangleIndexCount);
}

}  // namespace

// Good and bad rows share one table and are read in one pass, so the test also shows that a
// rejected row does not stop the reading: r6 to r9 and nosuch leave nothing, and the second r1 row
// behind them is still applied.
TEST(MatrixTable, LayoutsTrianglesAndMessages) {
    // a..i are aim clips of R's length; "short" has another length.
    test_support::TestPackage clips({{"r1", 30},
                                     {"r2", 30},
                                     {"r3", 30},
                                     {"r4", 30},
                                     {"r5", 30},
                                     {"r6", 30},
                                     {"r7", 30},
                                     {"r8", 30},
                                     {"r9", 30},
                                     {"a", 30},
                                     {"b", 30},
                                     {"c", 30},
                                     {"d", 30},
                                     {"e", 30},
                                     {"f", 30},
                                     {"g", 30},
                                     {"h", 30},
                                     {"short", 12}});
    test_support::TextTable text({
        "[r1]",  // one line: one-dimensional
        "controller: 2.9",
        "r1 0 0 a 1 0 b 2 0 c",
        "[r2]",  // one sample per line: one-dimensional
        "r2 0 0",
        "a 1 0",
        "b 2 0",
        "[r3]",  // 3 x 3
        "a -1 -1 b 0 -1 c 1 -1",
        "d -1 0 r3 0 0 e 1 0",
        "f -1 1 g 0 1 h 1 1",
        "[r4]",  // two lines of three, R fourth
        "a 0 0 b 1 0 c 2 0",
        "r4 0 1 d 1 1 e 2 1",
        "[r5]",  // two lines of three, R third
        "a 0 0 b 1 0 r5 2 0",
        "c 0 1 d 1 1 e 2 1",
        "[r6]",  // two lines of three, R elsewhere
        "r6 0 0 b 1 0 c 2 0",
        "d 0 1 e 1 1 f 2 1",
        "[r7]",
        "a 0 0 short 1 0 b 2 0",
        "[r8]",
        "r8 0 0",
        "[r9]",
        "a 0 0 missing 1 0",
        "[nosuch]",
        "a 0 0 b 1 0",
        "[r1]",  // centre layout of five replaces r1's matrix
        "a -1 1 b 1 1",
        "r1 0 0",
        "c -1 -1 d 1 -1",
    });
    test_support::LogRecorder log(test_support::LogRecorder::kErrorLines);
    CharacterPackage& p = clips.package;
    p.ReadMatrixTable(text.table);
    // Looks the clip up by name on each call; null means that the table left no matrix on that
    // clip.
    auto matrix = [&](const char* name) { return p.animations[clips.Find(name)].blendMatrix; };

    // The numbers are sample positions in reading order, three to a triangle. For r3 the first
    // triple 0, 1, 3 joins a, b and d, and 24 indices make eight triangles. In the second r1 row R
    // is sample 2, and all four triangles share it. r2 is one-dimensional and expects no
    // triangles.
    const struct {
        const char* row;
        int32_t points;
        std::vector<int32_t> triangles;
    } cases[] = {
        {"r2", 3, {}},
        {"r3", 9, {0, 1, 3, 1, 3, 4, 1, 4, 5, 1, 5, 2, 3, 6, 7, 3, 7, 4, 4, 7, 5, 5, 7, 8}},
        {"r4", 6, {0, 1, 2, 1, 2, 3, 2, 4, 5, 2, 5, 3}},
        {"r5", 6, {0, 2, 3, 0, 3, 1, 2, 4, 3, 3, 4, 5}},
        {"r1", 5, {0, 1, 2, 0, 2, 3, 1, 4, 2, 2, 4, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        const BlendMatrix* m = matrix(c.row);
        // Must stop the test on null, because the next lines read through the pointer.
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->pointCount, c.points);
        EXPECT_EQ(Triangles(m), c.triangles);
    }
    for (const char* none : {"r6", "r7", "r8", "r9"}) EXPECT_EQ(matrix(none), nullptr) << none;
    const BlendMatrix* grid = matrix("r3");
    // Sample 4 is the middle of the 3 x 3 layout, where the row's own clip stands at (0, 0).
    EXPECT_EQ(grid->points[4].clip, clips.Find("r3"));
    EXPECT_EQ(grid->minX, -1.0f);
    EXPECT_EQ(grid->maxX, 1.0f);
    EXPECT_EQ(grid->minY, -1.0f);
    EXPECT_EQ(grid->maxY, 1.0f);
    // The first r1 row gave a controller and the second gives none, so 0 shows that the whole
    // matrix was replaced and no field of the earlier one survived.
    EXPECT_EQ(matrix("r1")->controller, 0);  // the later row's

    // Messages print the line counted from 0.
    const auto line = [&](const char* t) { return std::to_string(text.LineOf(t) - 1); };
    // Each entry is a Python expression that PythonTexts evaluates, so the expected wording comes
    // from Python's own % formatting. The entries stand in the order of the rows in the table.
    const std::vector<std::string> expected = test_support::PythonTexts({
        "'%d: bad matrix format' % " + line("[r6]"),
        "'%d: matrix: bad sample count \"%s\"' % (" + line("a 0 0 short 1 0 b 2 0") + ", 'short')",
        "'%d: matrix: missing animation \"%s\"' % (" + line("a 0 0 missing 1 0") + ", 'missing')",
        "'%d: matrix missing' % " + line("[nosuch]"),
    });
    // The lists are compared whole: r8, a row of a single sample, gives no matrix and must leave
    // no message either.
    EXPECT_EQ(log.Texts(), expected);
}

// Both rows use uneven spacing, and row a puts its centre sample off the middle, so the fixed
// triangle lists are tried on shapes other than a regular grid.
TEST(MatrixTable, ControllerSaturatesAndTrianglesTileTheHull) {
    test_support::TestPackage clips({{"r", 30},
                                     {"a", 30},
                                     {"b", 30},
                                     {"c", 30},
                                     {"d", 30},
                                     {"e", 30},
                                     {"f", 30},
                                     {"g", 30},
                                     {"h", 30}});
    test_support::TextTable text({
        "[r]",
        "controller: 5000000000",
        "a -1 -0.5 b 0 -0.5 c 2 -0.5",
        "d -1 0 r 0 0 e 2 0",
        "f -1 1.5 g 0 1.5 h 2 1.5",
        "[a]",
        "controller: -5000000000",
        "b -1 1 c 1.5 1",
        "a 0.2 0.1",
        "d -1 -1 e 1.5 -1",
    });
    CharacterPackage& p = clips.package;
    p.ReadMatrixTable(text.table);
    for (const char* row : {"r", "a"}) {
        SCOPED_TRACE(row);
        const BlendMatrix* m = p.animations[clips.Find(row)].blendMatrix;
        ASSERT_NE(m, nullptr);
        // 5000000000 lies above the 32-bit range and -5000000000 below it; each must stop at the
        // nearer limit instead of wrapping round.
        EXPECT_EQ(m->controller, row[0] == 'r' ? INT32_MAX : INT32_MIN);
        std::string points;
        for (int32_t i = 0; i < m->pointCount; ++i)
            points +=
                "(" + std::to_string(m->points[i].x) + "," + std::to_string(m->points[i].y) + "),";
        std::string triangles;
        // Steps by whole triples; the i + 2 bound keeps the reads inside the list for a count that
        // is no multiple of three.
        for (int32_t i = 0; i + 2 < m->triangleIndexCount; i += 3)
            triangles += "(" + std::to_string(m->triangles[i]) + "," +
                         std::to_string(m->triangles[i + 1]) + "," +
                         std::to_string(m->triangles[i + 2]) + "),";
        // Sum of the triangles' areas, hull area, and the largest overlap
        // of two triangles.
        const std::string python =
            "'%.9f %.9f %.9f' % ((lambda P, T: (lambda polys: ("
            "sum(q.area for q in polys), "
            "__import__('scipy.spatial', fromlist=['x']).ConvexHull(P).volume, "
            "max(a.intersection(b).area for i, a in enumerate(polys) for b in polys[i+1:])))"
            "([__import__('shapely.geometry', fromlist=['x']).Polygon([P[k] for k in t]) "
            "for t in T]))([" +
            points + "], [" + triangles + "]))";
        const std::vector<std::string> measured = test_support::PythonTexts({python});
        ASSERT_EQ(measured.size(), 1u);
        double sum = 0, hull = 0, overlap = 1;
        ASSERT_EQ(std::sscanf(measured[0].c_str(), "%lf %lf %lf", &sum, &hull, &overlap), 3);
        // Equal areas alone could hide a gap made up by an overlap, so the two checks only prove a
        // tiling together. Row r spans 3 by 2 and its hull measures 6. Row a spans 2.5 by 2, and
        // its four triangles of 1.125, 1.2, 1.3 and 1.375 add up to 5.
        EXPECT_NEAR(sum, hull, 1e-6);
        EXPECT_NEAR(overlap, 0.0, 1e-9);
        // Keeps the comparison from passing on a collapsed layout, where the sum and the hull
        // would both be near 0.
        EXPECT_GT(hull, 3.0);
    }
}
