// Expected coverage from numpy: screen-space triangles rasterised at pixel
// centres into a w x h mask, and the comparison with a picture's mask that
// leaves out the one-pixel band along the expected mask's edges, where
// rasterisation rules and rounding may differ.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/python_reference.h"

namespace effects_test {

constexpr const char* kCoverageScript = R"PY(
import sys, json
import numpy as np
w, h = int(sys.argv[1]), int(sys.argv[2])
tris = np.array(json.loads(sys.argv[3]), float).reshape(-1, 3, 2)
mask = np.zeros((h, w), bool)
for t in tris:
    x0, y0 = np.floor(t.min(axis=0)).astype(int)
    x1, y1 = np.ceil(t.max(axis=0)).astype(int)
    x0, y0, x1, y1 = max(x0, 0), max(y0, 0), min(x1 + 1, w), min(y1 + 1, h)
    if x0 >= x1 or y0 >= y1:
        continue
    py, px = np.mgrid[y0:y1, x0:x1] + 0.5
    def edge(a, b):
        return (b[0] - a[0]) * (py - a[1]) - (b[1] - a[1]) * (px - a[0])
    e = [edge(t[0], t[1]), edge(t[1], t[2]), edge(t[2], t[0])]
    inside = ((e[0] >= 0) & (e[1] >= 0) & (e[2] >= 0)) | ((e[0] <= 0) & (e[1] <= 0) & (e[2] <= 0))
    mask[y0:y1, x0:x1] |= inside
sys.stdout.write(np.packbits(mask.reshape(-1)).tobytes().hex())
)PY";

// A mask of count pixels (one byte, 0 or 1, each) from numpy's packed bits
// in hex; empty when the text is short.
inline std::vector<uint8_t> UnpackMask(const std::string& hex, size_t count) {
    std::vector<uint8_t> mask;
    if (hex.size() < count / 4) return mask;
    mask.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const int byte = std::stoi(hex.substr(i / 8 * 2, 2), nullptr, 16);
        mask[i] = uint8_t(byte >> (7 - i % 8) & 1);
    }
    return mask;
}

// 1 where a pixel's colour (alpha aside) differs from the background's.
inline std::vector<uint8_t> DrawnMask(const std::vector<uint32_t>& pixels, uint32_t background) {
    std::vector<uint8_t> mask(pixels.size());
    for (size_t i = 0; i < pixels.size(); ++i)
        mask[i] = (pixels[i] & 0xFFFFFFu) != (background & 0xFFFFFFu);
    return mask;
}

// One byte (0 or 1) per pixel, rows top first; empty when Python failed.
// triangles: x, y pixel pairs, three per triangle.
inline std::vector<uint8_t> NumpyCoverage(const std::vector<float>& triangles, uint32_t w,
                                          uint32_t h) {
    std::string json = "[";
    for (size_t i = 0; i < triangles.size(); ++i) {
        char number[32];
        snprintf(number, sizeof number, "%s%.7g", i ? "," : "", triangles[i]);
        json += number;
    }
    json += "]";
    bool ok = false;
    const std::string hex =
        RunPython(kCoverageScript, {std::to_string(w), std::to_string(h), json}, &ok);
    if (!ok) return {};
    return UnpackMask(hex, size_t(w) * h);
}

struct CoverageComparison {
    size_t compared = 0;    // pixels outside the edge band
    size_t mismatched = 0;  // of those, covered in one mask only
    size_t covered = 0;     // of those, covered in the expected mask
};

// Pixels within one pixel (eight neighbours) of a change in the expected
// mask are not compared.
inline CoverageComparison CompareCoverage(const std::vector<uint8_t>& expected,
                                          const std::vector<uint8_t>& actual, uint32_t w,
                                          uint32_t h) {
    CoverageComparison c;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t want = expected[size_t(y) * w + x];
            bool band = false;
            for (int dy = -1; dy <= 1 && !band; ++dy) {
                for (int dx = -1; dx <= 1 && !band; ++dx) {
                    const int nx = int(x) + dx, ny = int(y) + dy;
                    if (nx < 0 || ny < 0 || nx >= int(w) || ny >= int(h)) continue;
                    band = expected[size_t(ny) * w + size_t(nx)] != want;
                }
            }
            if (band) continue;
            ++c.compared;
            c.covered += want;
            c.mismatched += want != actual[size_t(y) * w + x];
        }
    }
    return c;
}

}  // namespace effects_test
