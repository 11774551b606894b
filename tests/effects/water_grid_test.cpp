/*
 * Checks the water grid's geometry without drawing anything, by recomputing it independently in
 * Python and comparing. LookAt supplies a camera, ProjectWaterGrid turns it and a WaterGridShape
 * into corners, and BuildWaterVertices combines those corners with wave heights, so each step
 * needs the one before it to have succeeded. Results travel to the scripts as comma-separated text
 * in argument order, and come back as a verdict or as error figures held to a tolerance. The tests
 * that use a script skip when Python is absent, while the last two check return values and
 * vertices directly.
 */
#include "effects/water_grid.h"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/python_reference.h"

using namespace effects;

namespace {

// Seventeen significant digits let a double survive the trip through text exactly, so the
// comparison sees no error from printing. The longest such number has 24 characters, which with
// the comma and the terminator fits in the 40-byte buffer.
std::string Join(const std::vector<double>& values) {
    std::string text;
    char number[40];
    for (size_t i = 0; i < values.size(); ++i) {
        std::snprintf(number, sizeof number, "%s%.17g", i == 0 ? "" : ",", values[i]);
        text += number;
    }
    return text;
}

// A camera at eye looking at target (up +Y), with a perspective of the
// given vertical field of view that maps view depth 0..1, as the
// renderer's: it looks down its own -Z.
WaterViewInput LookAt(const double (&eye)[3], const double (&target)[3], double fovY = 1.0,
                      double aspect = 4.0 / 3.0, double nearZ = 0.5, double farZ = 400.0) {
    // Points from the target to the eye, because the camera looks down its own -Z and this is its
    // +Z axis.
    double back[3] = {eye[0] - target[0], eye[1] - target[1], eye[2] - target[2]};
    const auto normalise = [](double(&v)[3]) {
        const double l = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        for (double& c : v) c /= l;
    };
    normalise(back);
    // With up = (0, 1, 0) the cross product reduces to these terms. A view along the exact
    // vertical would give a zero vector here and NaN after normalising, so callers that look
    // straight up or down shift the target sideways by 0.01.
    double right[3] = {back[2], 0.0, -back[0]};  // up x back
    normalise(right);
    // This is back x right. Both are unit length and perpendicular, so the result needs no
    // normalising.
    const double up[3] = {back[1] * right[2] - back[2] * right[1],
                          back[2] * right[0] - back[0] * right[2],
                          back[0] * right[1] - back[1] * right[0]};
    // The rows are the camera axes, for use with column vectors. The last column is minus each
    // axis dotted with the eye, which moves the eye to the origin.
    const double view[4][4] = {
        {right[0], right[1], right[2],
         -(right[0] * eye[0] + right[1] * eye[1] + right[2] * eye[2])},
        {up[0], up[1], up[2], -(up[0] * eye[0] + up[1] * eye[1] + up[2] * eye[2])},
        {back[0], back[1], back[2], -(back[0] * eye[0] + back[1] * eye[1] + back[2] * eye[2])},
        {0, 0, 0, 1}};
    // The field of view is in radians: the default 1.0 gives sy = 1 / tan(0.5), about 1.83, and an
    // aspect of 4/3 gives sx of about 1.37.
    const double sy = 1.0 / std::tan(fovY / 2.0), sx = sy / aspect;
    // Depth comes out as 0 at the near plane and 1 at the far plane. At z = -nearZ the two terms
    // of the third row cancel; at z = -farZ they sum to farZ, which the divide by w = farZ turns
    // into 1.
    const double q = farZ / (nearZ - farZ);
    const double projection[4][4] = {
        {sx, 0, 0, 0}, {0, sy, 0, 0}, {0, 0, q, q * nearZ}, {0, 0, -1, 0}};
    WaterViewInput in{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            in.projection[r][c] = projection[r][c];
            // Projection times view, in that order, so a world point is first taken to camera
            // space and then to clip space.
            double sum = 0.0;
            for (int k = 0; k < 4; ++k) sum += projection[r][k] * view[k][c];
            in.viewProjection[r][c] = sum;
        }
    for (int c = 0; c < 3; ++c) {
        in.eye[c] = eye[c];
        in.axisX[c] = right[c];
        in.forward[c] = -back[c];
    }
    return in;
}

// Over every grid quad: two strip triangles with three different indices
// each, together covering the quad's four vertices. Prints "ok" or the
// first quad that fails.
constexpr const char* kStripScript = R"(
import sys
idx = [int(x) for x in sys.argv[1].split(',')]
cols, rows = 48, 64
assert len(idx) == rows * 97 + 1, len(idx)
tris = {}
for k in range(len(idx) - 2):
    t = idx[k:k + 3]
    if len(set(t)) == 3:
        tris.setdefault(frozenset(t), 0)
        tris[frozenset(t)] += 1
bad = None
for r in range(rows):
    for c in range(cols):
        quad = {r * 49 + c, r * 49 + c + 1, (r + 1) * 49 + c, (r + 1) * 49 + c + 1}
        inside = [t for t in tris if t <= quad]
        if len(inside) != 2 or set().union(*inside) != quad:
            bad = bad or (r, c, inside)
# No triangle reaches outside one quad unless its vertices share a row or
# column (a zero-area turn).
for t in tris:
    rs = sorted(v // 49 for v in t); cs = sorted(v % 49 for v in t)
    if rs[2] - rs[0] > 1 or cs[2] - cs[0] > 1:
        if len(set(rs)) > 1 and len(set(cs)) > 1:
            bad = bad or ('wide', sorted(t))
print('ok' if bad is None else bad)
)";

// The script expects 64 rows of 97 indices plus one, 6209 in all, into a grid of 49 by 65
// vertices. Triangles with a repeated index are ignored as degenerate, so the turns between rows
// do not count as coverage.
TEST(WaterGrid, IndexStripCoversEveryQuadWithTwoTriangles) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    static uint16_t strip[kWaterIndexCount];
    BuildWaterIndexStrip(strip);
    EXPECT_EQ(strip[0], 0);
    std::vector<double> values(strip, strip + kWaterIndexCount);
    std::string text;
    // The whole strip fits in one argument: the highest vertex index is 3184, so each entry takes
    // at most four digits and a comma, about 31 KB together.
    for (uint16_t i : strip) text += (text.empty() ? "" : ",") + std::to_string(i);
    bool ok = false;
    const std::string output = RunPython(kStripScript, {text}, &ok);
    ASSERT_TRUE(ok) << output;
    // The newline belongs to the expected text because Python's print appends it.
    EXPECT_EQ(output, "ok\n");
}

// The two fields and their bilinear samples at arbitrary points, negative
// ones included, by numpy; prints the largest differences.
constexpr const char* kFieldScript = R"(
import sys
import numpy as np
h, t = float(sys.argv[1]), float(sys.argv[2])
got_a = np.array([float(x) for x in sys.argv[3].split(',')]).reshape(32, 32)
got_b = np.array([float(x) for x in sys.argv[4].split(',')]).reshape(32, 32)
pts = np.array([float(x) for x in sys.argv[5].split(',')]).reshape(-1, 3)
i = np.arange(32); e = np.abs(i - 16) / 16.0
g = (np.abs(i - 16) / 16.0)[:, None]
k = g ** 3 * (3 - 2 * g)
A = 0.3 * h * (np.sin(t + e[None, :] + 0.27 * g) + k * np.sin(t))
B = 0.1 * h * (np.sin(3 * t + e[None, :] + 0.27 * g) + k * np.sin(3 * t))
def bil(F, u, w):
    c, r = int(np.floor(u)), int(np.floor(w)); fu, fw = u - c, w - r
    at = lambda rr, cc: F[rr % 32, cc % 32]
    return (1 - fu) * ((1 - fw) * at(r, c) + fw * at(r + 1, c)) + \
        fu * ((1 - fw) * at(r, c + 1) + fw * at(r + 1, c + 1))
err = max(abs(bil(A, u, w) - v) for u, w, v in pts)
print('%.3g %.3g %.3g' % (np.abs(A - got_a).max(), np.abs(B - got_b).max(), err))
)";

TEST(WaterGrid, WaveFieldsAndSamplesMatchNumpy) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    static WaveField a, b;
    const float h = 0.8f;
    const double t = 2.3;
    BuildWaveFields(h, t, a, b);
    // A field is 32 by 32 contiguous values, hence 1024, laid out row by row as the script's
    // reshape reads them.
    std::vector<double> fa(&a[0][0], &a[0][0] + 1024), fb(&b[0][0], &b[0][0] + 1024);
    std::vector<double> samples;
    // These points exercise wrapping at 32 and rounding towards minus infinity. For instance -0.25
    // must blend cell 31 with cell 0 at fraction 0.75, and -33.7 starts at cell 30 with fraction
    // 0.3; truncating towards zero would pick other cells. Whole numbers such as 5 and -32 must
    // return the stored value itself.
    const double points[][2] = {{0.25, 0.5},  {31.5, 31.75},  {-0.25, -0.5}, {-33.7, 12.2},
                                {64.1, -1.9}, {-100.5, -0.0}, {5.0, 7.0},    {-32.0, -64.0}};
    for (const auto& p : points) {
        samples.push_back(p[0]);
        samples.push_back(p[1]);
        // The first coordinate runs along columns and the second along rows. The script reads the
        // list back as triples of u, w and sampled value.
        samples.push_back(SampleWaveField(a, p[0], p[1]));
    }
    char ht[2][40];
    // Nine digits reproduce the float exactly, so numpy works with the value of 0.8f and not with
    // the decimal 0.8.
    std::snprintf(ht[0], 40, "%.9g", double(h));
    std::snprintf(ht[1], 40, "%.17g", t);
    bool ok = false;
    const std::string output =
        RunPython(kFieldScript, {ht[0], ht[1], Join(fa), Join(fb), Join(samples)}, &ok);
    ASSERT_TRUE(ok) << output;
    std::istringstream values(output);
    // Starting above the limits makes the checks fail if the output ends before a number is read.
    // The limit of 1e-6 is small against the fields, which reach at most 0.3 * 0.8 * 2 = 0.48.
    double errA = 1, errB = 1, errSample = 1;
    values >> errA >> errB >> errSample;
    EXPECT_LT(errA, 1e-6) << output;
    EXPECT_LT(errB, 1e-6) << output;
    EXPECT_LT(errSample, 1e-6) << output;
}

// The grid of one view checked by numpy: every vertex's height is the
// fields' height at its (x, z) plus the level (or the level when flat),
// every normal the normalised cross of its neighbours' differences, and
// every point where the frustum meets the plane lies inside the grid's
// outline. Prints the three errors.
constexpr const char* kGridScript = R"(
import sys
import numpy as np
h, t, s, level, flat = [float(x) for x in sys.argv[1:6]]
# One argument a row: a single one would pass the system's argument limit.
V = np.array([[float(x) for x in row.split(',')] for row in sys.argv[6:71]]).reshape(65, 49, 8)
VP = np.array([float(x) for x in sys.argv[71].split(',')]).reshape(4, 4)
i = np.arange(32); e = np.abs(i - 16) / 16.0
g = (np.abs(i - 16) / 16.0)[:, None]
k = g ** 3 * (3 - 2 * g)
A = 0.3 * h * (np.sin(t + e[None, :] + 0.27 * g) + k * np.sin(t))
B = 0.1 * h * (np.sin(3 * t + e[None, :] + 0.27 * g) + k * np.sin(3 * t))
def bil(F, u, w):
    c, r = np.floor(u).astype(int), np.floor(w).astype(int); fu, fw = u - c, w - r
    at = lambda rr, cc: F[rr % 32, cc % 32]
    return (1 - fu) * ((1 - fw) * at(r, c) + fw * at(r + 1, c)) + \
        fu * ((1 - fw) * at(r, c + 1) + fw * at(r + 1, c + 1))
x, z = V[:, :, 0], V[:, :, 2]
wave = bil(A, s * x, s * z) + bil(B, 7 * s * x, 7 * s * z) + level
y = np.full_like(wave, level) if flat else wave
height_err = np.abs(V[:, :, 1] - y).max()
P = np.stack([x, wave, z], axis=2)
H = np.empty_like(P); D = np.empty_like(P)
H[:, 1:-1] = P[:, 2:] - P[:, :-2]; H[:, 0] = P[:, 1] - P[:, 0]; H[:, -1] = P[:, -1] - P[:, -2]
D[1:-1] = P[2:] - P[:-2]; D[0] = P[1] - P[0]; D[-1] = P[-1] - P[-2]
N = np.cross(H, D); N /= np.linalg.norm(N, axis=2, keepdims=True)
normal_err = np.abs(V[:, :, 3:6] - N).max()
# The frustum's corners and where its edges cross the plane.
inv = np.linalg.inv(VP)
C = []
for kk in range(8):
    p = inv @ np.array([1 if kk & 1 else -1, 1 if kk & 2 else -1, 1 if kk & 4 else -1, 1.0])
    C.append(p[:3] / p[3])
pts = []
for a, b in [(0,1),(0,2),(2,3),(1,3),(0,4),(2,6),(3,7),(1,5),(4,6),(4,5),(5,7),(6,7)]:
    da, db = C[a][1] - level, C[b][1] - level
    if da * db < 0:
        q = C[a] + da / (da - db) * (C[b] - C[a]); pts.append((q[0], q[2]))
# The outline: the grid's border vertices in order.
ring = [(V[0, j, 0], V[0, j, 2]) for j in range(49)] + \
       [(V[r, 48, 0], V[r, 48, 2]) for r in range(65)] + \
       [(V[64, j, 0], V[64, j, 2]) for j in range(48, -1, -1)] + \
       [(V[r, 0, 0], V[r, 0, 2]) for r in range(64, -1, -1)]
R = np.array(ring)
size = np.ptp(R, axis=0).max()
def inside(p):
    # Winding number, or within a small distance of the outline.
    a, b = R - p, np.roll(R, -1, axis=0) - p
    ang = np.arctan2(a[:, 0] * b[:, 1] - a[:, 1] * b[:, 0], (a * b).sum(axis=1))
    if abs(ang.sum()) > np.pi:
        return True
    d = b - a
    t = np.clip(-(a * d).sum(axis=1) / np.maximum((d * d).sum(axis=1), 1e-300), 0, 1)
    return np.min(np.linalg.norm(a + t[:, None] * d, axis=1)) < 1e-4 * size
outside = [p for p in pts if not inside(np.array(p))]
print('%.3g %.3g %d %d' % (height_err, normal_err, len(outside), len(pts)))
)";

// One camera and water level to check. The flat flag sets both the slab passed to the projection
// and the mode of the vertex builder, which have to agree.
struct GridCase {
    const char* what;
    double eye[3];
    double target[3];
    float level;
    bool flat;
};

TEST(WaterGrid, ProjectedGridMatchesNumpy) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    // The cases put the eye on both sides of the plane and cover waves as well as flat water. The
    // straight-down target is 0.01 off the vertical because LookAt cannot build axes for an
    // exactly vertical view.
    const GridCase cases[] = {
        {"above, looking down ahead", {3, 12, -4}, {10, 0, 30}, 1.5f, false},
        {"above, flat", {-20, 6, 5}, {0, 1, 8}, 0.5f, true},
        {"above, looking straight down", {0, 30, 0}, {0.01, 0, 0}, 0.0f, false},
        {"below, looking up", {2, -5, 2}, {10, 3, 25}, 0.0f, false},
    };
    for (const GridCase& c : cases) {
        const WaterViewInput view = LookAt(c.eye, c.target);
        WaterGridShape shape;
        shape.level = c.level;
        // With a wave height of 0.6 the two fields add up to at most 0.36 + 0.12 = 0.48, so a slab
        // of 0.6 leaves room for the highest wave.
        shape.slab = c.flat ? 0.0f : 0.6f;
        double corners[4][4];
        // Stops the test on failure, since the corners are not initialised here and the vertex
        // builder reads them next.
        ASSERT_TRUE(ProjectWaterGrid(view, shape, corners)) << c.what;
        static WaveHeights heights;
        // Converts world units to field cells. The script samples the first field at scale * x and
        // the second at seven times that, so x = 10 lands at 3.7 and 25.9.
        heights.scale = 0.37f;
        // The height and time must stay equal to the "0.6" and "1.7" passed to the script below.
        BuildWaveFields(0.6f, 1.7, heights.a, heights.b);
        static WaterVertex vertices[kWaterVertexCount];
        // In the flat case the heights stay at the level, but the script still derives the
        // expected normals from the waves, so flat water is shaded as if it moved.
        BuildWaterVertices(corners, c.level, heights, c.flat, vertices);
        // The script picks arguments by position: five numbers, then 65 vertex rows, then the
        // matrix. Adding or moving one means changing the slices in the script too.
        std::vector<std::string> arguments;
        char number[5][40];
        std::snprintf(number[0], 40, "0.6");
        std::snprintf(number[1], 40, "1.7");
        std::snprintf(number[2], 40, "%.9g", double(heights.scale));
        std::snprintf(number[3], 40, "%.9g", double(c.level));
        std::snprintf(number[4], 40, "%d", c.flat ? 1 : 0);
        for (const char* n : number) arguments.push_back(n);
        // Both loops include their upper bound because a grid of 64 by 48 quads has 65 by 49
        // vertices.
        for (int32_t row = 0; row <= kWaterRows; ++row) {
            std::vector<double> v;
            for (int32_t k = 0; k <= kWaterColumns; ++k) {
                const WaterVertex& w = vertices[row * (kWaterColumns + 1) + k];
                // Eight numbers per vertex in the order the script indexes: position at 0 to 2 and
                // normal at 3 to 5. The texture coordinates fill the last two places and are not
                // compared.
                for (float f : {w.x, w.y, w.z, w.nx, w.ny, w.nz, w.u, w.v}) v.push_back(f);
            }
            arguments.push_back(Join(v));
        }
        arguments.push_back(
            Join(std::vector<double>(&view.viewProjection[0][0], &view.viewProjection[0][0] + 16)));
        bool ok = false;
        const std::string output = RunPython(kGridScript, arguments, &ok);
        ASSERT_TRUE(ok) << output;
        std::istringstream values(output);
        double heightErr = 1, normalErr = 1;
        int outside = -1, crossings = 0;
        values >> heightErr >> normalErr >> outside >> crossings;
        EXPECT_LT(heightErr, 1e-4) << c.what << ": " << output;
        EXPECT_LT(normalErr, 1e-3) << c.what << ": " << output;
        EXPECT_EQ(outside, 0) << c.what << ": " << output;
        // Without a crossing there would be no points to test, and a count of zero outside would
        // prove nothing.
        EXPECT_GT(crossings, 0) << c.what;
        for (const WaterVertex& w : vertices) {
            ASSERT_TRUE(std::isfinite(w.x) && std::isfinite(w.z) && std::isfinite(w.ny)) << c.what;
        }
    }
}

TEST(WaterGrid, ViewsThatMissThePlaneOrCannotBeSolvedBuildNothing) {
    WaterGridShape shape;
    shape.level = 0.0f;
    shape.slab = 0.5f;
    double corners[4][4];
    // High above, looking up: no frustum edge reaches the slab.
    const double eye[3] = {0, 50, 0}, up[3] = {0.01, 100, 0};
    // The eye is at y = 50 and the far distance 20, so the view ends near y = 70 and never comes
    // down to the water at 0.
    EXPECT_FALSE(ProjectWaterGrid(LookAt(eye, up, 0.5, 1.0, 0.5, 20.0), shape, corners));
    // A singular view-projection.
    WaterViewInput flat = LookAt(eye, up);
    // A row of zeros makes the determinant zero, so the matrix has no inverse to take clip-space
    // corners back to the world.
    for (double& x : flat.viewProjection[2]) x = 0.0;
    EXPECT_FALSE(ProjectWaterGrid(flat, shape, corners));
}

// The eye lies exactly in the water plane and the slab has no thickness, the degenerate case in
// which the projection must still succeed and give finite vertices.
TEST(WaterGrid, CameraAtTheLevelWithoutWavesStillBuildsAGrid) {
    const double eye[3] = {0, 2, 0}, ahead[3] = {0, 1, 20};
    WaterGridShape shape;
    shape.level = 2.0f;
    shape.slab = 0.0f;
    double corners[4][4];
    ASSERT_TRUE(ProjectWaterGrid(LookAt(eye, ahead), shape, corners));
    // Static storage that is never filled leaves the wave fields at zero, which is why the normals
    // below can be expected to be vertical.
    static WaveHeights heights;
    static WaterVertex vertices[kWaterVertexCount];
    BuildWaterVertices(corners, 2.0f, heights, true, vertices);
    for (const WaterVertex& w : vertices) {
        ASSERT_TRUE(std::isfinite(w.x) && std::isfinite(w.z));
        // Exact equality is intended: a flat grid takes the level itself, and 2 is representable
        // as a float.
        EXPECT_EQ(w.y, 2.0f);
        // A flat grid's normals: straight up or down, never NaN.
        EXPECT_NEAR(std::fabs(w.ny), 1.0f, 1e-5f);
    }
}

}  // namespace
