/*
 * Builds a water surface as a grid that is even on a projector's screen rather than in the world,
 * so its detail follows the camera. ProjectWaterGrid finds the part of the water plane the view
 * covers and gives it as four homogeneous corners. Only when it returns true may they go to
 * BuildWaterVertices, which spreads vertices between them, lifts them by the wave heights and
 * derives normals. BuildWaterIndexStrip joins those vertices and depends only on the grid's size.
 * BuildWaveFields and SampleWaveField make and read repeating height tables.
 */
#include "effects/water_grid.h"

#include <algorithm>
#include <cmath>

#include "geometry/matrix4f.h"

namespace effects {

namespace {

using Mat = double[4][4];
// Two doubles in one register: the same operations, two at a time.
using Double2 = double __attribute__((vector_size(16)));

// A determinant below this fraction of its largest possible value (the
// product of the rows' lengths) counts as zero.
constexpr double kSingular = 1e-9;
// A projector closer to the plane than this sees the plane edge-on: every
// point it projects lands on one line and the grid has no depth.
constexpr double kMinProjectorHeight = 0.01;
// How far ahead the camera's second aim point lies.
constexpr double kAimAhead = 10.0;

// Vectors are columns, so the product applies b first, then a. The result is built in p, so out
// may be a or b.
void Multiply(const Mat& a, const Mat& b, Mat& out) {
    Mat p;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            p[r][c] = a[r][0] * b[0][c] + a[r][1] * b[1][c] + a[r][2] * b[2][c] + a[r][3] * b[3][c];
    std::copy(&p[0][0], &p[0][0] + 16, &out[0][0]);
}

void Apply(const Mat& m, const double (&v)[4], double (&out)[4]) {
    double p[4];
    for (int r = 0; r < 4; ++r)
        p[r] = m[r][0] * v[0] + m[r][1] * v[1] + m[r][2] * v[2] + m[r][3] * v[3];
    std::copy(p, p + 4, out);
}

// The inverse through Matrix4f::Invert; false when it is (nearly) singular.
bool Invert(const Mat& m, Mat& out) {
    Matrix4f source, inverse;
    double bound = 1.0;
    for (int r = 0; r < 4; ++r) {
        double row = 0.0;
        for (int c = 0; c < 4; ++c) {
            source.m[r][c] = float(m[r][c]);
            row += m[r][c] * m[r][c];
        }
        // A determinant cannot exceed the product of its row lengths, so comparing the two ignores
        // scale. The identity times 0.001 has a determinant of only 1e-12, but its bound is 1e-12
        // as well and it passes.
        bound *= std::sqrt(row);
    }
    inverse.SetIdentity();
    const double det = inverse.Invert(source);
    // The negated comparison also refuses a NaN determinant and an all-zero matrix, whose bound is
    // 0.
    if (!(std::fabs(det) > kSingular * bound) || !std::isfinite(det)) return false;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out[r][c] = inverse.m[r][c];
    return true;
}

bool Normalise(double (&v)[3]) {
    const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (!(len > 0.0) || !std::isfinite(len)) return false;
    for (double& c : v) c /= len;
    return true;
}

void Cross(const double (&a)[3], const double (&b)[3], double (&out)[3]) {
    const double x = a[1] * b[2] - a[2] * b[1];
    const double y = a[2] * b[0] - a[0] * b[2];
    const double z = a[0] * b[1] - a[1] * b[0];
    out[0] = x;
    out[1] = y;
    out[2] = z;
}

// The remainder is taken while still a double, as a distant cell would overflow int32_t. fmod
// keeps the sign: with a size of 32, -1 stays -1 and is moved to 31, while 33 gives 1.
int32_t Wrap(double cell) {
    const double m = std::fmod(cell, double(kWaveFieldSize));
    int32_t i = int32_t(m);
    if (i < 0) i += kWaveFieldSize;
    return i >= kWaveFieldSize ? 0 : i;
}

}  // namespace

// Rows 31 and 1 are equal and both neighbour row 0, and the columns likewise, so the tables repeat
// without a seam when read through Wrap.
void BuildWaveFields(float h, double t, WaveField& a, WaveField& b) {
    // A cell's value depends only on its distances from row 16 and column
    // 16: the 17 x 17 distinct ones are computed and mirrored.
    constexpr int32_t kHalf = kWaveFieldSize / 2;
    const double sinT = std::sin(t), sin3T = std::sin(3.0 * t);
    for (int32_t dj = 0; dj <= kHalf; ++dj) {
        const double g = dj / 16.0;
        const double k = g * g * g * (3.0 - 2.0 * g);
        float rowA[kHalf + 1], rowB[kHalf + 1];
        for (int32_t di = 0; di <= kHalf; ++di) {
            const double e = di / 16.0;
            rowA[di] = float(0.3 * h * (std::sin(t + e + 0.27 * g) + k * sinT));
            rowB[di] = float(0.1 * h * (std::sin(3.0 * t + e + 0.27 * g) + k * sin3T));
        }
        for (const int32_t j : {kHalf - dj, kHalf + dj}) {
            // A distance of 16 gives rows 0 and 32, and 32 lies outside the table.
            if (j >= kWaveFieldSize) continue;
            for (int32_t i = 0; i < kWaveFieldSize; ++i) {
                const int32_t di = i < kHalf ? kHalf - i : i - kHalf;
                a[j][i] = rowA[di];
                b[j][i] = rowB[di];
            }
        }
    }
}

float SampleWaveField(const WaveField& f, double u, double w) {
    if (!std::isfinite(u) || !std::isfinite(w)) return 0.0f;
    // Unlike truncation, floor keeps the fractions in 0..1 for negatives: u = -0.25 gives cell -1,
    // wrapped to 31, with fraction 0.75, so the result leans toward column 0.
    const double cu = std::floor(u), rw = std::floor(w);
    const double fu = u - cu, fw = w - rw;
    const int32_t c0 = Wrap(cu), r0 = Wrap(rw);
    const int32_t c1 = (c0 + 1) % kWaveFieldSize, r1 = (r0 + 1) % kWaveFieldSize;
    return float((1.0 - fu) * ((1.0 - fw) * f[r0][c0] + fw * f[r1][c0]) +
                 fu * ((1.0 - fw) * f[r0][c1] + fw * f[r1][c1]));
}

void BuildWaterIndexStrip(uint16_t (&out)[kWaterIndexCount]) {
    constexpr int32_t kStride = kWaterColumns + 1;
    int32_t n = 0;
    // One strip snakes over all rows, columns rising on even rows and falling on odd ones. With S
    // = kStride it starts 0, S, 1, S + 1, 2. Each row adds 2 * kWaterColumns + 1 indices, so
    // kWaterIndexCount must be one more than kWaterRows times that.
    out[n++] = 0;
    for (int32_t j = 0; j < kWaterRows; ++j) {
        const bool forward = j % 2 == 0;
        for (int32_t step = 0; step <= kWaterColumns; ++step) {
            const int32_t k = forward ? step : kWaterColumns - step;
            out[n++] = uint16_t((j + 1) * kStride + k);
            if (step < kWaterColumns) out[n++] = uint16_t(j * kStride + (forward ? k + 1 : k - 1));
        }
    }
}

// Returns false when the frustum misses the water or a step has no usable answer; corners may then
// be partly written.
bool ProjectWaterGrid(const WaterViewInput& view, const WaterGridShape& shape,
                      double (&corners)[4][4]) {
    const double level = shape.level;
    const double a = shape.slab;
    // 1. The frustum's corners in the world.
    Mat inverseViewProjection;
    if (!Invert(view.viewProjection, inverseViewProjection)) return false;
    double frustum[8][3];
    for (int32_t k = 0; k < 8; ++k) {
        // The bits of k pick the signs of x, y and z: corner 5 is (1, -1, 1), and each edge below
        // joins two corners that differ in one bit.
        const double clip[4] = {(k & 1) != 0 ? 1.0 : -1.0, (k & 2) != 0 ? 1.0 : -1.0,
                                (k & 4) != 0 ? 1.0 : -1.0, 1.0};
        double world[4];
        Apply(inverseViewProjection, clip, world);
        if (!(std::fabs(world[3]) > 0.0)) return false;
        for (int c = 0; c < 3; ++c) frustum[k][c] = world[c] / world[3];
    }
    // 2. Where the frustum meets the slab.
    static constexpr int32_t kEdges[12][2] = {{0, 1}, {0, 2}, {2, 3}, {1, 3}, {0, 4}, {2, 6},
                                              {3, 7}, {1, 5}, {4, 6}, {4, 5}, {5, 7}, {6, 7}};
    double points[8 + 24][3];
    int32_t count = 0;
    for (const auto& edge : kEdges) {
        const double* p = frustum[edge[0]];
        const double* q = frustum[edge[1]];
        for (const double plane : {level + a, level - a}) {
            const double dp = p[1] - plane, dq = q[1] - plane;
            if ((dp < 0.0) == (dq < 0.0) || dp == dq) continue;
            const double t = dp / (dp - dq);
            for (int c = 0; c < 3; ++c) points[count][c] = p[c] + t * (q[c] - p[c]);
            ++count;
        }
    }
    // Corners within the slab count as well: a frustum wholly inside it crosses neither plane and
    // would otherwise look empty.
    for (const auto& corner : frustum) {
        if (corner[1] <= level + a && corner[1] >= level - a) {
            std::copy(corner, corner + 3, points[count]);
            ++count;
        }
    }
    if (count == 0) return false;

    // 3. The projector: the camera, raised to at least m above the plane.
    double projector[3] = {view.eye[0], view.eye[1], view.eye[2]};
    const double height = view.eye[1] - level;
    const double m = std::max(double(shape.extraElevation) + a, kMinProjectorHeight);
    // With the plane at 0 and m = 1, an eye at 0.5 is raised to 1, and one at -3 goes to 4:
    // mirrored to 3, then lifted by m.
    if (height < m) projector[1] += height < 0.0 ? m - 2.0 * height : m - height;

    // 4. The aim point on the plane.
    const double f = view.forward[1];
    double aim[3] = {view.eye[0] + kAimAhead * view.forward[0], level,
                     view.eye[2] + kAimAhead * view.forward[2]};
    if (f != 0.0) {
        // The viewing ray mirrored in the plane when it points away from it.
        const double dy = (f > 0.0) == (height > 0.0) ? -f : f;
        const double t = (level - view.eye[1]) / dy;
        const double hit[3] = {view.eye[0] + t * view.forward[0], level,
                               view.eye[2] + t * view.forward[2]};
        // The hit runs off into the distance as the view levels out, so it counts only by its
        // steepness: 0.8 at f = -0.8, the point ahead making up the rest. This needs a forward of
        // unit length, or w could exceed 1.
        const double w = std::fabs(f);
        for (int c = 0; c < 3; ++c) aim[c] = hit[c] * w + aim[c] * (1.0 - w);
    }

    // 5. The projector's view: looking from its position at the aim point.
    double z[3] = {projector[0] - aim[0], projector[1] - aim[1], projector[2] - aim[2]};
    double x[3], y[3];
    if (!Normalise(z)) return false;
    // When axisX is parallel to z the product is zero and there is no grid. y needs no Normalise,
    // being the product of two perpendicular unit vectors.
    Cross(view.axisX, z, x);
    if (!Normalise(x)) return false;
    Cross(z, x, y);
    Mat projectorView = {
        {x[0], x[1], x[2], -(x[0] * projector[0] + x[1] * projector[1] + x[2] * projector[2])},
        {y[0], y[1], y[2], -(y[0] * projector[0] + y[1] * projector[1] + y[2] * projector[2])},
        {z[0], z[1], z[2], -(z[0] * projector[0] + z[1] * projector[1] + z[2] * projector[2])},
        {0.0, 0.0, 0.0, 1.0}};
    Mat projectorViewProjection, inverseProjector;
    Multiply(view.projection, projectorView, projectorViewProjection);
    if (!Invert(projectorViewProjection, inverseProjector)) return false;

    // 6. The range the points cover in the projector's screen.
    double minX = HUGE_VAL, maxX = -HUGE_VAL, minY = HUGE_VAL, maxY = -HUGE_VAL;
    for (int32_t i = 0; i < count; ++i) {
        // The point's own height is replaced by the plane's, because the grid's range is measured
        // on the plane and not in the slab.
        const double p[4] = {points[i][0], level, points[i][2], 1.0};
        double s[4];
        Apply(projectorViewProjection, p, s);
        if (!(std::fabs(s[3]) > 0.0)) return false;
        minX = std::min(minX, s[0] / s[3]);
        maxX = std::max(maxX, s[0] / s[3]);
        minY = std::min(minY, s[1] / s[3]);
        maxY = std::max(maxY, s[1] / s[3]);
    }
    if (!std::isfinite(minX + maxX + minY + maxY)) return false;
    const Mat range = {{maxX - minX, 0.0, 0.0, minX},
                       {0.0, maxY - minY, 0.0, minY},
                       {0.0, 0.0, 1.0, 0.0},
                       {0.0, 0.0, 0.0, 1.0}};
    Mat grid;
    // The result takes u and v in 0..1 through the covered range and back into the world. With x
    // covering -0.5 to 0.7, u = 0 lands on -0.5 and u = 1 on 0.7.
    Multiply(inverseProjector, range, grid);

    // 7. The corners: each screen corner's ray met with the plane.
    for (int32_t k = 0; k < 4; ++k) {
        const double u = k & 1, v = (k >> 1) & 1;
        const double near[4] = {u, v, -1.0, 1.0}, far[4] = {u, v, 1.0, 1.0};
        double pa[4], pb[4];
        Apply(grid, near, pa);
        Apply(grid, far, pb);
        // Solves y = level * w along the segment from pa to pb. With both w at 1, level 0 and
        // heights 10 and -30, r = -10 / -40 = 0.25.
        const double numerator = pa[3] * level - pa[1];
        const double denominator = (pb[1] - pa[1]) - level * (pb[3] - pa[3]);
        const double scale = std::fabs(pb[1]) + std::fabs(pa[1]) +
                             std::fabs(level) * (std::fabs(pb[3]) + std::fabs(pa[3]));
        if (!(std::fabs(denominator) > kSingular * scale)) return false;
        // A ray that would meet the plane past its far point stops there. The corners stay
        // undivided because BuildWaterVertices needs their w.
        const double r = std::min(numerator / denominator, 1.0);
        for (int c = 0; c < 4; ++c) corners[k][c] = pa[c] + r * (pb[c] - pa[c]);
    }
    return true;
}

void BuildWaterVertices(const double (&corners)[4][4], float level, const WaveHeights& heights,
                        bool flat, WaterVertex (&out)[kWaterVertexCount]) {
    constexpr int32_t kStride = kWaterColumns + 1;
    for (int32_t i = 0; i <= kWaterRows; ++i) {
        const double v = double(i) / kWaterRows;
        double left[4], right[4];
        for (int c = 0; c < 4; ++c) {
            left[c] = corners[0][c] + v * (corners[2][c] - corners[0][c]);
            right[c] = corners[1][c] + v * (corners[3][c] - corners[1][c]);
        }
        for (int32_t j = 0; j <= kWaterColumns; ++j) {
            const double u = double(j) / kWaterColumns;
            double p[4];
            // Interpolating before the division gives even steps on the projector's screen:
            // halfway between x = 0, w = 1 and x = 12, w = 3 lies 6 / 2 = 3, not the world
            // midpoint 2.
            for (int c = 0; c < 4; ++c) p[c] = left[c] + u * (right[c] - left[c]);
            // Both quotients in one vector division.
            const Double2 xz = Double2{p[0], p[2]} / Double2{p[3], p[3]};
            const double x = xz[0], z = xz[1];
            WaterVertex& o = out[i * kStride + j];
            o.x = float(x);
            o.z = float(z);
            o.y = float(double(heights.Height(x, z)) + level);
            // Taken from the world position, so the texture does not slide as the grid follows the
            // camera; x = 2560 gives u = 2.5.
            o.u = float(x / 1024.0);
            o.v = float(z / 1024.0);
        }
    }
    // This is a second pass because a normal needs the neighbours after it in place. At the
    // borders the index is clamped, so the difference spans one cell instead of two.
    for (int32_t i = 0; i <= kWaterRows; ++i) {
        for (int32_t j = 0; j <= kWaterColumns; ++j) {
            const WaterVertex& l = out[i * kStride + std::max(j - 1, 0)];
            const WaterVertex& r = out[i * kStride + std::min(j + 1, kWaterColumns)];
            const WaterVertex& p = out[std::max(i - 1, 0) * kStride + j];
            const WaterVertex& n = out[std::min(i + 1, kWaterRows) * kStride + j];
            const double h[3] = {double(r.x) - l.x, double(r.y) - l.y, double(r.z) - l.z};
            const double d[3] = {double(n.x) - p.x, double(n.y) - p.y, double(n.z) - p.z};
            double normal[3];
            Cross(h, d, normal);
            const double len =
                std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
            WaterVertex& o = out[i * kStride + j];
            // Coinciding neighbours give no direction, so the normal points straight up instead of
            // becoming NaN.
            if (!(len > 0.0) || !std::isfinite(len)) {
                o.nx = 0.0f;
                o.ny = 1.0f;
                o.nz = 0.0f;
                continue;
            }
            // Normalise's divisions, the first two in one vector division.
            const Double2 xy = Double2{normal[0], normal[1]} / Double2{len, len};
            o.nx = float(xy[0]);
            o.ny = float(xy[1]);
            o.nz = float(normal[2] / len);
        }
    }
    // Flattening has to come last: the normals above were taken from the waves, so a flat surface
    // still carries their shading.
    if (flat)
        for (WaterVertex& o : out) o.y = level;
}

}  // namespace effects
