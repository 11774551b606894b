// Two triangles over four screen corners in the device's first batch: the
// quad every full-screen pass draws.
#pragma once

#include <cstdint>

#include "render/draw_batch.h"
#include "render/render_namespace.h"

namespace render {

namespace ScreenQuad {

// Corners 0, 1, 2 and 2, 3, 0 at z = 0 with texture coordinates (0, 0),
// (0, 1), (1, 1), (1, 1), (1, 0), (0, 0). Returns the six vertices written,
// or null when the batch had no room (nothing is drawn).
BatchVertex* Add(dx9::Device& owner, const float xs[4], const float ys[4], uint32_t colour);
// The same with each corner's texture coordinate moved by its own (u, v).
BatchVertex* AddOffset(dx9::Device& owner, const float xs[4], const float ys[4], uint32_t colour,
                       const float us[4], const float vs[4]);

}  // namespace ScreenQuad

}  // namespace render
