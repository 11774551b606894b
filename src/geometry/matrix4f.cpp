/*
 * Implements the matrix products, projection, row rotation and inverse for row vectors. The
 * transform products share one template over float and double axes, and the column setters and
 * rotations likewise go through common helpers. Results are built in locals before being stored,
 * or the old values are read first, so a matrix may be both input and output.
 */
#include "geometry/matrix4f.h"

#include <cmath>

#include "geometry/transform3d.h"

namespace geometry {

namespace {

// out = rows (X, 0), (Y, 0), (Z, 0), (T, 1) times m.
template <typename V>
void MulAffineRows(const Matrix4f& m, const V& x, const V& y, const V& z, const V& t,
                   Matrix4f& out) {
    const V* rows[4] = {&x, &y, &z, &t};
    // Built apart from out, since out may be m itself and its rows are read until the last element
    // is done.
    Matrix4f p;
    for (int i = 0; i < 4; ++i) {
        const double rx = rows[i]->x, ry = rows[i]->y, rz = rows[i]->z;
        // Only the translation row carries w = 1, so row 3 of m adds to that row alone; the axes
        // are directions and are not shifted.
        const double rw = i == 3 ? 1.0 : 0.0;
        for (int c = 0; c < 4; ++c) {
            p.m[i][c] =
                RoundToFloat(rx * m.m[0][c] + ry * m.m[1][c] + rz * m.m[2][c] + rw * m.m[3][c]);
        }
    }
    out = p;
}

template <typename V>
void StoreColumn(Matrix4f& m, int i, const V& v) {
    m.m[0][i] = RoundToFloat(v.x);
    m.m[1][i] = RoundToFloat(v.y);
    m.m[2][i] = RoundToFloat(v.z);
    // Column 3 gets its 1 in the bottom row, as an affine matrix needs.
    m.m[3][i] = i == 3 ? 1.0f : 0.0f;
}

void RotateFirstRows(float (&m)[4][4], double c, double s) {
    for (int k = 0; k < 4; ++k) {
        // Both old values are read before either is written, because the new row 1 needs the old
        // row 0. With c = 0 and s = 1, row 0 becomes the old row 1 and row 1 becomes minus the old
        // row 0.
        const double r0 = m[0][k], r1 = m[1][k];
        m[0][k] = RoundToFloat(c * r0 + s * r1);
        m[1][k] = RoundToFloat(c * r1 - s * r0);
    }
}

}  // namespace

void Matrix4f::Transpose(Matrix4f& out) const {
    Matrix4f t;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) t.m[c][r] = m[r][c];
    }
    out = t;
}

void Matrix4f::MultiplyColumns(const Vector4f s[4], Matrix4f& out) const {
    Matrix4f p;
    for (int i = 0; i < 4; ++i) {
        const double sx = s[i].x, sy = s[i].y, sz = s[i].z, sw = s[i].w;
        for (int c = 0; c < 4; ++c) {
            p.m[i][c] = RoundToFloat(sx * m[0][c] + sy * m[1][c] + sz * m[2][c] + sw * m[3][c]);
        }
    }
    out = p;
}

void Matrix4f::ProjectPoint(const Vector3d& point, double w, Vector3f& out) const {
    double r[4];
    for (int c = 0; c < 4; ++c) {
        r[c] = point.x * m[0][c] + point.y * m[1][c] + point.z * m[2][c] + w * m[3][c];
    }
    // The fourth component must not be 0, so callers pass points that do not project to infinity.
    out = {RoundToFloat(r[0] / r[3]), RoundToFloat(r[1] / r[3]), RoundToFloat(r[2] / r[3])};
}

void Matrix4f::MulTransform3d(const Transform3d& t, Matrix4f& out) const {
    MulAffineRows(*this, t.axes.axisX, t.axes.axisY, t.axes.axisZ, t.translation, out);
}

void Matrix4f::MulTransform34f(const Transform34f& t, Matrix4f& out) const {
    MulAffineRows(*this, t.axes.axisX, t.axes.axisY, t.axes.axisZ, t.translation, out);
}

void Matrix4f::SetColumn(int i, const Vector3d& v) {
    StoreColumn(*this, i, v);
}

void Matrix4f::SetColumn(int i, const Vector3f& v) {
    StoreColumn(*this, i, v);
}

void Matrix4f::RotateRows(float c, float s) {
    RotateFirstRows(m, c, s);
}

void Matrix4f::RotateRowsBack(float c, float s) {
    // Negating the sine reverses the turn, which undoes RotateRows with the same c and s up to
    // rounding.
    RotateFirstRows(m, c, -double(s));
}

float Matrix4f::Invert(const Matrix4f& source) {
    double a[16];
    // Copied to doubles first, so source may be this matrix.
    for (int i = 0; i < 16; ++i) a[i] = source.m[i / 4][i % 4];
    // The 2-by-2 minors of the top two rows and of the bottom two rows.
    const double s0 = a[0] * a[5] - a[4] * a[1];
    const double s1 = a[0] * a[6] - a[4] * a[2];
    const double s2 = a[0] * a[7] - a[4] * a[3];
    const double s3 = a[1] * a[6] - a[5] * a[2];
    const double s4 = a[1] * a[7] - a[5] * a[3];
    const double s5 = a[2] * a[7] - a[6] * a[3];
    const double c5 = a[10] * a[15] - a[14] * a[11];
    const double c4 = a[9] * a[15] - a[13] * a[11];
    const double c3 = a[9] * a[14] - a[13] * a[10];
    const double c2 = a[8] * a[15] - a[12] * a[11];
    const double c1 = a[8] * a[14] - a[12] * a[10];
    const double c0 = a[8] * a[13] - a[12] * a[9];
    // Pairs each minor of the top rows with the complementary one of the bottom rows. For the
    // identity only s0 and c5 are 1 and the others 0, giving 1.
    const double det = s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
    // Tested before the division, and before m is touched.
    if (det == 0.0 || !std::isfinite(det)) return float(det);
    const double k = 1.0 / det;
    const double inv[16] = {
        (a[5] * c5 - a[6] * c4 + a[7] * c3) * k,     (-a[1] * c5 + a[2] * c4 - a[3] * c3) * k,
        (a[13] * s5 - a[14] * s4 + a[15] * s3) * k,  (-a[9] * s5 + a[10] * s4 - a[11] * s3) * k,
        (-a[4] * c5 + a[6] * c2 - a[7] * c1) * k,    (a[0] * c5 - a[2] * c2 + a[3] * c1) * k,
        (-a[12] * s5 + a[14] * s2 - a[15] * s1) * k, (a[8] * s5 - a[10] * s2 + a[11] * s1) * k,
        (a[4] * c4 - a[5] * c2 + a[7] * c0) * k,     (-a[0] * c4 + a[1] * c2 - a[3] * c0) * k,
        (a[12] * s4 - a[13] * s2 + a[15] * s0) * k,  (-a[8] * s4 + a[9] * s2 - a[11] * s0) * k,
        (-a[4] * c3 + a[5] * c1 - a[6] * c0) * k,    (a[0] * c3 - a[1] * c1 + a[2] * c0) * k,
        (-a[12] * s3 + a[13] * s1 - a[14] * s0) * k, (a[8] * s3 - a[9] * s1 + a[10] * s0) * k,
    };
    for (int i = 0; i < 16; ++i) m[i / 4][i % 4] = RoundToFloat(inv[i]);
    return float(det);
}

}  // namespace geometry
