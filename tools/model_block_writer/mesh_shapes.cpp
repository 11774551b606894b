/*
 * Appends simple shapes to a mesh that may already hold others. A shape adds its vertices through
 * one helper, gathers triangle indices that count from the start of the whole mesh, and hands them
 * to a second helper that extends the last subset or opens a new one. The position, normal and
 * texture coordinate arrays must have equal lengths on entry, since one index addresses all three.
 */
#include "model_block_writer/mesh_shapes.h"

#include <cmath>

namespace tools {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Appends the triangles to the subset of the material (made at the end when
// the mesh has none); subsets keep their indices together, so a new subset
// may only be added after the last.
void AddTriangles(MeshGeometryDesc& mesh, const std::vector<uint32_t>& indices, int32_t material) {
    // Only the last subset is compared: adding materials 0, 0, 1 gives two subsets, while 0, 1, 0
    // gives three.
    SubsetDesc* subset = mesh.subsets.empty() ? nullptr : &mesh.subsets.back();
    if (subset == nullptr || subset->material != material) {
        // The start is the index count before the new indices go in, so the subset has to be
        // opened before the insertion below.
        mesh.subsets.push_back({int32_t(mesh.indices.size()), 0, material});
        // The pointer is taken again because the push may have moved the subsets.
        subset = &mesh.subsets.back();
    }
    mesh.indices.insert(mesh.indices.end(), indices.begin(), indices.end());
    subset->indexCount += int32_t(indices.size());
}

// One entry goes into each of the three arrays, which keeps them parallel.
uint32_t AddVertex(MeshGeometryDesc& mesh, const Point& p, const Point& n, float u, float v) {
    mesh.positions.push_back(p);
    mesh.normals.push_back(n);
    mesh.uv0.push_back({u, v});
    return uint32_t(mesh.positions.size() - 1);
}

}  // namespace

// Faces don't share vertices, because their normals and texture coordinates differ: a box adds 24
// vertices and 36 indices. low must not exceed high on any axis, or faces would point inwards.
void AddBox(MeshGeometryDesc& mesh, const Point& low, const Point& high, int32_t material) {
    // Normal axis, its sign, then the u and v axes with u x v = normal.
    const int faces[6][4] = {{2, 1, 0, 1},  {2, -1, 1, 0}, {0, 1, 1, 2},
                             {0, -1, 2, 1}, {1, 1, 2, 0},  {1, -1, 0, 2}};
    std::vector<uint32_t> indices;
    for (const auto& f : faces) {
        uint32_t corner[4];
        for (int c = 0; c < 4; ++c) {
            Point p;
            // The sign picks the side of the box; bit 0 of c then moves along u and bit 1 along v.
            p[size_t(f[0])] = f[1] > 0 ? high[size_t(f[0])] : low[size_t(f[0])];
            p[size_t(f[2])] = (c & 1) != 0 ? high[size_t(f[2])] : low[size_t(f[2])];
            p[size_t(f[3])] = (c & 2) != 0 ? high[size_t(f[3])] : low[size_t(f[3])];
            Point n = {0, 0, 0};
            n[size_t(f[0])] = float(f[1]);
            corner[c] = AddVertex(mesh, p, n, float(c & 1), float(c >> 1));
        }
        // The two triangles share the diagonal from corner 1 to corner 2 and both turn from u
        // towards v, so they face along the normal.
        for (int i : {0, 1, 2, 1, 3, 2}) indices.push_back(corner[i]);
    }
    AddTriangles(mesh, indices, material);
}

// cells must be at least 1, as the step divides by it. With half 2 and 4 cells the step is 1 and
// the grid lines run from -2 to 2.
void AddChecker(MeshGeometryDesc& mesh, float half, int32_t cells, int32_t first, int32_t second) {
    const float step = 2.0f * half / float(cells);
    // One pass per colour keeps a material's indices together; going square by square would open a
    // new subset at nearly every cell.
    for (int32_t pass = 0; pass < 2; ++pass) {
        std::vector<uint32_t> indices;
        for (int32_t j = 0; j < cells; ++j) {
            for (int32_t i = 0; i < cells; ++i) {
                if (((i + j) & 1) != pass) continue;
                uint32_t corner[4];
                for (int c = 0; c < 4; ++c) {
                    const float x = -half + step * float(i + (c & 1));
                    const float y = -half + step * float(j + (c >> 1));
                    corner[c] =
                        AddVertex(mesh, {x, y, 0.0f}, {0, 0, 1}, float(c & 1), float(c >> 1));
                }
                for (int k : {0, 1, 2, 1, 3, 2}) indices.push_back(corner[k]);
            }
        }
        // A single cell leaves the second pass without indices, and a differing second material
        // then still gets a subset of count 0.
        AddTriangles(mesh, indices, pass == 0 ? first : second);
    }
}

void AddPanel(MeshGeometryDesc& mesh, const Point& centre, float width, float height,
              int32_t material) {
    uint32_t corner[4];
    for (int c = 0; c < 4; ++c) {
        // The bit less one half puts the corners half a width to either side of the centre.
        const float x = centre[0] + width * (float(c & 1) - 0.5f);
        const float z = centre[2] + height * (float(c >> 1) - 0.5f);
        corner[c] =
            AddVertex(mesh, {x, centre[1], z}, {0, -1, 0}, float(c & 1), 1.0f - float(c >> 1));
    }
    AddTriangles(mesh, {corner[0], corner[1], corner[2], corner[1], corner[3], corner[2]},
                 material);
}

void AddDome(MeshGeometryDesc& mesh, float radius, int32_t rings, int32_t segments,
             int32_t material) {
    // Indices start from the vertices already present, so the dome can follow other shapes.
    const uint32_t base = uint32_t(mesh.positions.size());
    for (int32_t r = 0; r <= rings; ++r) {
        // Ring 0 is the +z pole and the last ring the -z pole. A pole's vertices coincide, so one
        // triangle of each quad touching it has practically no area.
        const double polar = kPi * double(r) / double(rings);
        // The first column is repeated at the end so that u reaches 1 at the seam. Rings 4 and
        // segments 8 make 5 x 9 = 45 vertices.
        for (int32_t s = 0; s <= segments; ++s) {
            const double azimuth = 2.0 * kPi * double(s) / double(segments);
            const Point d = {float(std::sin(polar) * std::cos(azimuth)),
                             float(std::sin(polar) * std::sin(azimuth)), float(std::cos(polar))};
            AddVertex(mesh, {d[0] * radius, d[1] * radius, d[2] * radius}, {-d[0], -d[1], -d[2]},
                      float(s) / float(segments), float(r) / float(rings));
        }
    }
    std::vector<uint32_t> indices;
    const uint32_t row = uint32_t(segments + 1);
    for (int32_t r = 0; r < rings; ++r) {
        for (int32_t s = 0; s < segments; ++s) {
            const uint32_t a = base + uint32_t(r) * row + uint32_t(s);
            const uint32_t b = a + row;
            // Seen from inside: clockwise from outside.
            for (uint32_t i : {a, a + 1, b, a + 1, b + 1, b}) indices.push_back(i);
        }
    }
    AddTriangles(mesh, indices, material);
}

void AddSplat(MeshGeometryDesc& mesh, float radius, int32_t lobes, int32_t material) {
    // x from -radius to radius maps to u from 0 to 1, and y = radius maps to v = 0.
    const auto uv = [radius](float x, float y, float& u, float& v) {
        u = 0.5f + x / (2.0f * radius);
        v = 0.5f - y / (2.0f * radius);
    };
    float u = 0.0f, v = 0.0f;
    uv(0.0f, 0.0f, u, v);
    const uint32_t centre = AddVertex(mesh, {0, 0, 0}, {0, 0, 1}, u, v);
    const int32_t rim = 2 * lobes;
    // Even k are tips and odd k notches; the first three tips lie at 1, 0.88 and 0.76 of the
    // radius, then the lengths repeat.
    for (int32_t k = 0; k < rim; ++k) {
        // Every third tip is the longest; the others fall short of it.
        const double r = (k % 2) != 0 ? 0.5 * radius : radius * (1.0 - 0.12 * ((k / 2) % 3));
        const double a = 2.0 * kPi * double(k) / double(rim);
        const float x = float(r * std::cos(a)), y = float(r * std::sin(a));
        uv(x, y, u, v);
        AddVertex(mesh, {x, y, 0}, {0, 0, 1}, u, v);
    }
    std::vector<uint32_t> indices;
    for (int32_t k = 0; k < rim; ++k) {
        indices.push_back(centre);
        indices.push_back(centre + 1 + uint32_t(k));
        // The modulo closes the fan: the last triangle returns to the first rim vertex.
        indices.push_back(centre + 1 + uint32_t((k + 1) % rim));
    }
    AddTriangles(mesh, indices, material);
}

}  // namespace tools
