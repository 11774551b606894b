// Layer operations that build a picture on an 8-bit B, G, R, A target: an
// image placed at a position, or a colour painted through a mask. Each takes
// a rectangle of a source image; the source pixel at column c and row r of the
// rectangle lands on target pixel ((dstX + c) mod width, (dstY + r) mod
// height), so layers wrap around the target's edges. Parts of the rectangle
// outside the source are skipped.
//
// Sources are read by layout: 4 bytes with alpha, 3 bytes, or one coverage
// byte; any other layout (or a target without 4-byte pixels) leaves the
// target unchanged. Colour is taken as premultiplied: it enters scaled by the
// style factor only, never by its alpha or the opacity.
#pragma once

#include "render/render_namespace.h"

#include <cstdint>

namespace render {

struct ImageBuffer;

// Factors for bytes 0 (blue), 1 (green) and 2 (red), and the opacity; 0-255
// unless an operation says otherwise.
struct CompositeStyle {
    int32_t blue = 255;
    int32_t green = 255;
    int32_t red = 255;
    int32_t opacity = 255;
};

namespace ImageCompositor {

// Weights are in 1/65025 units (alpha x opacity). Returns srcY - dstY.
int32_t BlendLayer(ImageBuffer& target, const ImageBuffer& source, int32_t srcX, int32_t srcY,
                   int32_t width, int32_t height, int32_t dstX, int32_t dstY,
                   const CompositeStyle& style);
// The source term is scaled by the weight as well; factors are plain
// multipliers (1 keeps the source colour).
void BlendLayerScaled(ImageBuffer& target, const ImageBuffer& source, int32_t srcX, int32_t srcY,
                      int32_t width, int32_t height, int32_t dstX, int32_t dstY,
                      const CompositeStyle& style);
// Adds source x factor; alpha and opacity are not used.
void AddLayer(ImageBuffer& target, const ImageBuffer& source, int32_t srcX, int32_t srcY,
              int32_t width, int32_t height, int32_t dstX, int32_t dstY,
              const CompositeStyle& style);
void MultiplyLayer(ImageBuffer& target, const ImageBuffer& source, int32_t srcX, int32_t srcY,
                   int32_t width, int32_t height, int32_t dstX, int32_t dstY);
// Paints the style's factors as a colour through the mask (byte 3 of a
// 4-byte mask, else byte 0); covered pixels become opaque. Returns dstY - srcY.
int32_t MaskLayer(ImageBuffer& target, const CompositeStyle& style, const ImageBuffer& mask,
                  int32_t srcX, int32_t srcY, int32_t width, int32_t height, int32_t dstX,
                  int32_t dstY);

}  // namespace ImageCompositor

}  // namespace render
