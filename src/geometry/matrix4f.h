// Four-by-four float matrix stored row by row, m[row][column], used with row
// vectors on the left (v' = v M). An affine one holds the X, Y and Z axes in
// rows 0 to 2 (0 in column 3) and the translation in row 3 (1 in column 3).
//
// Products are formed in doubles and each element is rounded once when it is
// stored.
#pragma once

#include "geometry/geometry_namespace.h"
#include "geometry/vector4f.h"

namespace geometry {

struct Transform3d;
struct Transform34f;

struct Matrix4f {
    float m[4][4];

    void SetIdentity() {
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) m[r][c] = r == c ? 1.0f : 0.0f;
        }
    }

    void Transpose(Matrix4f& out) const;
    // out = S * this for the 4-by-4 block S whose rows are s[0..3]:
    // row i is s_i.x row0 + s_i.y row1 + s_i.z row2 + s_i.w row3.
    void MultiplyColumns(const Vector4f s[4], Matrix4f& out) const;

    // (x, y, z, w) * this, divided by its fourth component.
    void ProjectPoint(const Vector3d& point, double w, Vector3f& out) const;
    // out = T4 * this, where T4 has the rows (X, 0), (Y, 0), (Z, 0), (T, 1)
    // of t: the transform applied first, then this matrix.
    void MulTransform3d(const Transform3d& t, Matrix4f& out) const;
    void MulTransform34f(const Transform34f& t, Matrix4f& out) const;
    // Column i becomes (v.x, v.y, v.z, 1 for column 3 else 0).
    void SetColumn(int i, const Vector3d& v);
    void SetColumn(int i, const Vector3f& v);
    // row0 = c row0 + s row1, row1 = c row1 - s row0; the second form turns
    // the other way.
    void RotateRows(float c, float s);
    void RotateRowsBack(float c, float s);

    // this = the inverse of source (by cofactors, in doubles); returns the
    // determinant. A determinant of 0 (or not finite) leaves this as it
    // was: callers that need an inverse check the value they get.
    float Invert(const Matrix4f& source);
};

}  // namespace geometry
