// The geometry of a water surface: a 48 x 64 cell grid spanning the part of
// the water plane a camera sees, rebuilt every view on the processor (a
// projected grid: the grid is laid out evenly in the screen of a projector
// placed above the camera and dropped onto the plane), displaced by two
// small animated height fields and given per-vertex normals; and the index
// strip that draws it.
#pragma once

#include <cstdint>

#include "effects/effects_namespace.h"

namespace effects {

constexpr int32_t kWaterColumns = 48;  // cells across
constexpr int32_t kWaterRows = 64;     // cells deep
constexpr int32_t kWaterVertexCount = (kWaterColumns + 1) * (kWaterRows + 1);
constexpr int32_t kWaterIndexCount = kWaterRows * (2 * kWaterColumns + 1) + 1;
constexpr int32_t kWaterPrimitiveCount = kWaterRows * (2 * kWaterColumns + 1) - 1;
constexpr int32_t kWaveFieldSize = 32;

// Position, normal, texture coordinate (x / 1024, z / 1024): format 0x112.
struct WaterVertex {
    float x, y, z;
    float nx, ny, nz;
    float u, v;
};
static_assert(sizeof(WaterVertex) == 32);
constexpr uint32_t kWaterVertexFvf = 0x112;

using WaveField = float[kWaveFieldSize][kWaveFieldSize];  // [row = z][column = x]

// The two fields at time t (the wave speed times the scene time) for the
// wave height h.
void BuildWaveFields(float h, double t, WaveField& a, WaveField& b);
// Bilinear sample at (u, w) in cells; the field repeats every 32 cells in
// both directions, negative coordinates included.
float SampleWaveField(const WaveField& f, double u, double w);

struct WaveHeights {
    WaveField a = {};
    WaveField b = {};
    float scale = 0.0f;  // "waveScale"

    // Field A at scale s plus field B at 7 s.
    float Height(double x, double z) const {
        return SampleWaveField(a, scale * x, scale * z) +
               SampleWaveField(b, 7.0 * scale * x, 7.0 * scale * z);
    }
};

// The triangle strip over the grid's vertices (row-major, 49 a row).
void BuildWaterIndexStrip(uint16_t (&out)[kWaterIndexCount]);

// What the projected grid needs of the view. Matrices are column-vector
// (clip = M p), row-major m[row][column], in doubles.
struct WaterViewInput {
    double viewProjection[4][4];  // the camera's projection x view
    double projection[4][4];
    double eye[3];
    double axisX[3];    // the camera's right
    double forward[3];  // where it looks
};

struct WaterGridShape {
    float level = 0.0f;
    float slab = 0.0f;            // "waveHeight", 0 for a flat wave
    float extraElevation = 0.0f;  // of the projector
};

// The four homogeneous corners of the grid, (u, v) = (0,0), (1,0), (0,1),
// (1,1). False when the water is not in view: no point of the slab in the
// frustum, or a matrix or corner that cannot be solved (a determinant or a
// denominator too near zero).
bool ProjectWaterGrid(const WaterViewInput& view, const WaterGridShape& shape,
                      double (&corners)[4][4]);

// The grid's vertices from its corners: heights from the fields (all at the
// level with flat set, the normals still following the waves), normals from
// the neighbours.
void BuildWaterVertices(const double (&corners)[4][4], float level, const WaveHeights& heights,
                        bool flat, WaterVertex (&out)[kWaterVertexCount]);

}  // namespace effects
