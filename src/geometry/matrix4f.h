// Four-by-four float matrix stored row by row, m[row][column], used with row
// vectors on the left (v' = v M). An affine one holds the X, Y and Z axes in
// rows 0 to 2 (0 in column 3) and the translation in row 3 (1 in column 3).
#pragma once

#include "geometry/vector4f.h"

struct Matrix4f {
    float m[4][4];

    void Transpose(Matrix4f& out) const;
    // out = S * this for the 4-by-4 block S whose rows are s[0..3]:
    // row i is s_i.x row0 + s_i.y row1 + s_i.z row2 + s_i.w row3.
    void MultiplyColumns(const Vector4f s[4], Matrix4f& out) const;
};
