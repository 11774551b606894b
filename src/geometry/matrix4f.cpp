#include "geometry/matrix4f.h"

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
