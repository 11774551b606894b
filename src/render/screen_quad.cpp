/*
 * Expands four screen corners into the six vertices of a triangle list, written straight into
 * space reserved in the device's first batch. The caller picks the batch's primitive type and
 * flushes it to get the quad drawn.
 */
#include "render/screen_quad.h"

#include "render/render_device.h"

namespace render {

namespace {

constexpr int kQuadVertexCount = 6;
constexpr int kQuadCorners[kQuadVertexCount] = {0, 1, 2, 2, 3, 0};
constexpr float kQuadUv[kQuadVertexCount][2] = {{0, 0}, {0, 1}, {1, 1}, {1, 1}, {1, 0}, {0, 0}};

BatchVertex* WriteQuad(dx9::Device& owner, const float xs[4], const float ys[4], uint32_t colour,
                       const float* us, const float* vs) {
    BatchVertex* v = owner.batches[0].ReserveVertices(kQuadVertexCount);
    if (v == nullptr) return nullptr;
    for (int i = 0; i < kQuadVertexCount; ++i) {
        const int c = kQuadCorners[i];
        v[i] = {};
        v[i].x = xs[c];
        v[i].y = ys[c];
        v[i].z = 0.0f;
        v[i].colour = colour;
        // Positions and offsets are looked up by corner, base coordinates by vertex: vertex 4
        // takes corner 3 and starts from (1, 0). Null offsets add nothing.
        v[i].u = kQuadUv[i][0] + (us != nullptr ? us[c] : 0.0f);
        v[i].v = kQuadUv[i][1] + (vs != nullptr ? vs[c] : 0.0f);
    }
    return v;
}

}  // namespace

BatchVertex* ScreenQuad::Add(dx9::Device& owner, const float xs[4], const float ys[4],
                             uint32_t colour) {
    return WriteQuad(owner, xs, ys, colour, nullptr, nullptr);
}

BatchVertex* ScreenQuad::AddOffset(dx9::Device& owner, const float xs[4], const float ys[4],
                                   uint32_t colour, const float us[4], const float vs[4]) {
    return WriteQuad(owner, xs, ys, colour, us, vs);
}

}  // namespace render
