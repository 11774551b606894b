// A water surface's grid for one view (wave fields, projected corners,
// vertices and normals) against a plain loop taking the same height
// samples at the same points.
#include <cmath>

#include "effects/water_grid.h"
#include "peer_ratio.h"

namespace {

// Builds the camera from its axes, with matrices that multiply column vectors. The same axes serve
// for the view matrix and for the directions given on their own, so the two cannot disagree.
effects::WaterViewInput View() {
    // A camera 8 above the plane looking ahead and down, depth 0..1.
    const double eye[3] = {3.0, 8.0, -4.0};
    const double pitch = 0.35;
    // The camera looks along the negative of this axis: about (0, -0.34, 0.94), ahead along z and
    // down.
    const double back[3] = {0.0, std::sin(pitch), -std::cos(pitch)};
    const double right[3] = {-1.0, 0.0, 0.0};
    const double up[3] = {0.0, std::cos(pitch), std::sin(pitch)};
    // Half the vertical angle is 0.5 radians and the width is 4/3 of the height. With near 0.5 and
    // far 400, q maps a point at z = -0.5 to depth 0 and one at z = -400 to 400 / 400 = 1.
    const double sy = 1.0 / std::tan(0.5), sx = sy * 0.75, q = 400.0 / (0.5 - 400.0);
    const double p[4][4] = {{sx, 0, 0, 0}, {0, sy, 0, 0}, {0, 0, q, q * 0.5}, {0, 0, -1, 0}};
    const double* axes[3] = {right, up, back};
    double view[4][4] = {};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) view[r][c] = axes[r][c];
        // Moves the eye to the origin of view space, by the negative dot product of each axis with
        // the eye position.
        view[r][3] = -(axes[r][0] * eye[0] + axes[r][1] * eye[1] + axes[r][2] * eye[2]);
    }
    view[3][3] = 1.0;
    // The braces zero the matrices, which the product below relies on because it adds into
    // viewProjection.
    effects::WaterViewInput in{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            in.projection[r][c] = p[r][c];
            for (int k = 0; k < 4; ++k) in.viewProjection[r][c] += p[r][k] * view[k][c];
        }
    for (int c = 0; c < 3; ++c) {
        in.eye[c] = eye[c];
        in.axisX[c] = right[c];
        in.forward[c] = -back[c];
    }
    return in;
}

void BM_WaterUpdate(benchmark::State& state) {
    const effects::WaterViewInput view = View();
    effects::WaterGridShape shape;
    shape.slab = 0.4f;
    // Static storage keeps these large arrays off the stack.
    static effects::WaveHeights heights;
    heights.scale = 0.3f;
    static effects::WaterVertex vertices[effects::kWaterVertexCount];
    double t = 0.0;
    for (auto _ : state) {
        // Time moves on with each iteration, so the wave fields are built for a new moment and
        // never twice for the same one in a run.
        t += 0.01;
        effects::BuildWaveFields(0.4f, t, heights.a, heights.b);
        double corners[4][4];
        // The corners are only used when the projection reports success.
        if (effects::ProjectWaterGrid(view, shape, corners))
            effects::BuildWaterVertices(corners, 0.0f, heights, false, vertices);
        benchmark::DoNotOptimize(vertices);
        // Makes the compiler treat memory as read here, so the vertex writes have to be carried
        // out.
        benchmark::ClobberMemory();
    }
}

// The same height samples at the grid's points, written to a plain array.
void BM_HeightSamples(benchmark::State& state) {
    const effects::WaterViewInput view = View();
    effects::WaterGridShape shape;
    shape.slab = 0.4f;
    static effects::WaveHeights heights;
    heights.scale = 0.3f;
    static effects::WaterVertex vertices[effects::kWaterVertexCount];
    double corners[4][4];
    effects::ProjectWaterGrid(view, shape, corners);
    effects::BuildWaterVertices(corners, 0.0f, heights, false, vertices);
    // The points are copied out of the vertices beforehand, so the timed loop reads nothing but
    // tightly packed coordinates.
    static float xz[effects::kWaterVertexCount][2];
    for (int32_t i = 0; i < effects::kWaterVertexCount; ++i) {
        xz[i][0] = vertices[i].x;
        xz[i][1] = vertices[i].z;
    }
    static float y[effects::kWaterVertexCount];
    for (auto _ : state) {
        // One height per vertex, with no projection and no normals: the least work a grid of this
        // size could take.
        for (int32_t i = 0; i < effects::kWaterVertexCount; ++i)
            y[i] = heights.Height(xz[i][0], xz[i][1]);
        benchmark::DoNotOptimize(y);
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_WaterUpdate);
BENCHMARK(BM_HeightSamples);

}  // namespace

int main(int argc, char** argv) {
    return RunWithPeerRatios(argc, argv, {{"BM_WaterUpdate", "BM_HeightSamples"}});
}
