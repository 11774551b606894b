// Arbitrary bytes as a projection: random, degenerate, coincident and huge
// target and shape triangles projected with the splat builder's facing
// limits, twice on one record (its stores grow and are reused). The run must
// end, every output index must name an output vertex, and every output
// position and texture coordinate must be finite.
//
// Layout: target triangle count, shape triangle count (0 allowed), target
// and shape vertex counts (a nibble each), a scale exponent, a coincidence
// byte, the direction (3 x int16), then vertex coordinates (int16 each,
// times the scale), then index bytes (taken modulo the vertex counts).
// Missing bytes read as 0, which makes degenerate triangles.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "geometry/meshcut/mesh_projection.h"
#include "runtime/base/mspace.h"
#include "runtime/content/model_mesh.h"

using namespace geometry;

namespace {

void Check(bool ok) {
    if (!ok) __builtin_trap();
}

class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    int16_t Short() {
        const uint16_t low = Byte();
        return int16_t(low | uint16_t(Byte()) << 8);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

template <typename T>
void Fill(ProjectionList<T>& list, const std::vector<T>& items) {
    list.count = int32_t(items.size());
    if (items.empty()) return;
    runtime::ResizeBlock(&list.data, sizeof(T) * items.size());
    std::memcpy(static_cast<void*>(list.data), items.data(), sizeof(T) * items.size());
}

bool Finite(const Vector3f& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// A shape mesh record whose texture coordinates are the vertex numbers
// (beside it: its offsets are self-relative 32-bit words).
struct UvMesh {
    static constexpr int kMaxVertices = 3 + 15;
    runtime::ModelMesh mesh = {};
    runtime::Float2 uv[kMaxVertices];
    explicit UvMesh(int n) {
        for (int i = 0; i < n; ++i) uv[i] = {float(i), 1.0f - float(i)};
        mesh.uv0.Set(uint32_t(n), uv);
    }
};

void Verify(const mesh_projection& m, const ProjectionList<float>& pairs) {
    Check(m.output_indices.count >= 0 && m.output_indices.count % 3 == 0);
    Check(m.output_positions.count >= 0 && m.output_positions.count == m.weld_count);
    Check(pairs.count == m.output_positions.count);
    for (int32_t i = 0; i < m.output_indices.count; ++i) {
        const int32_t k = m.output_indices.data[i];
        Check(k >= 0 && k < m.output_positions.count);
    }
    for (int32_t i = 0; i < m.output_positions.count; ++i) {
        Check(Finite(m.output_positions.data[i]));
        Check(std::isfinite(pairs.data[2 * i]) && std::isfinite(pairs.data[2 * i + 1]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes in(data, size);
    const int targetTriangles = 1 + in.Byte() % 24;
    const int shapeTriangles = in.Byte() % 13;
    const uint8_t counts = in.Byte();
    const int targetVertices = 3 + counts % 16;
    const int shapeVertices = 3 + counts / 16;
    // 2^-10 (below float noise of unit coordinates) to 2^20 (huge).
    const double scale = std::ldexp(1.0, int(in.Byte() % 31) - 10) / 32768.0;
    const uint8_t coincide = in.Byte();
    Vector3f direction = {float(in.Short()), float(in.Short()), float(in.Short())};
    if (direction.LengthSquared() == 0.0f) direction = {0.0f, 0.0f, 1.0f};
    direction.Normalize();

    std::vector<Vector3f> target, shape;
    for (int i = 0; i < targetVertices; ++i) {
        target.push_back(
            {float(in.Short() * scale), float(in.Short() * scale), float(in.Short() * scale)});
    }
    for (int i = 0; i < shapeVertices; ++i) {
        // Coincident shapes copy target vertices, which share planes, edges
        // and corners with the target.
        if ((coincide >> (i % 8) & 1) != 0) {
            shape.push_back(target[size_t(i % targetVertices)]);
        } else {
            shape.push_back(
                {float(in.Short() * scale), float(in.Short() * scale), float(in.Short() * scale)});
        }
    }
    std::vector<int32_t> targetIndices, shapeIndices;
    for (int i = 0; i < 3 * targetTriangles; ++i)
        targetIndices.push_back(in.Byte() % targetVertices);
    for (int i = 0; i < 3 * shapeTriangles; ++i) shapeIndices.push_back(in.Byte() % shapeVertices);

    const UvMesh uv(shapeVertices);
    mesh_projection m = {};
    Fill(m.target_positions, target);
    Fill(m.shape_positions, shape);
    Fill(m.target_indices, targetIndices);
    Fill(m.shape_indices, shapeIndices);
    m.shape_mesh = &uv.mesh;
    m.direction = direction;
    m.target_facing_limit = 0.1f;
    m.shape_facing_limit = 0.258819f;
    for (int round = 0; round < 2; ++round) {
        m.project();
        ProjectionList<float> pairs = {};
        m.shape_tex_coords(pairs);
        Verify(m, pairs);
        runtime::MemFree(pairs.data);
    }
    m.free_arrays();
    return 0;
}
