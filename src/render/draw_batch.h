// Dynamic vertex batches: callers ask for room for n vertices, fill it, and
// the batch draws everything pending in one call when it is full or when a
// caller flushes it. The buffer is locked once per fill: DISCARD when the fill
// starts at the beginning, NOOVERWRITE while it appends.
#pragma once

#include <cstdint>

#include "platform/gpu/gpu_types.h"
#include "render/render_namespace.h"

namespace platform::gpu {
class VertexBuffer;
}

namespace render {

namespace dx9 {
class Device;
}

// Vertex of the device's first batch: position, ARGB colour and two texture
// coordinate pairs. Screen quads and debug shapes leave the second pair 0;
// effects put a second image's coordinates there.
struct BatchVertex {
    float x, y, z;
    uint32_t colour;
    float u, v;
    float u2, v2;
};
static_assert(sizeof(BatchVertex) == 32);
constexpr uint32_t kBatchVertexFvf =
    platform::gpu::kFvfXyz | platform::gpu::kFvfDiffuse | 2 << platform::gpu::kFvfTexCountShift;

// Vertex of the effect batch (the device's second): position, normal, ARGB
// colour and two texture coordinate pairs.
struct FxVertex {
    float x, y, z;
    float nx, ny, nz;
    uint32_t colour;
    float u, v;
    float u2, v2;
};
static_assert(sizeof(FxVertex) == 44);
constexpr uint32_t kFxVertexFvf = platform::gpu::kFvfXyz | platform::gpu::kFvfNormal |
                                  platform::gpu::kFvfDiffuse |
                                  2 << platform::gpu::kFvfTexCountShift;
static_assert(kFxVertexFvf == 0x252);

struct DrawBatch {
    dx9::Device* device = nullptr;
    uint32_t capacity = 0;  // vertices
    uint32_t vertexSize = 0;
    uint32_t fvf = 0;
    platform::gpu::VertexBuffer* vertexBuffer = nullptr;
    uint8_t* locked = nullptr;  // the locked buffer, null while unlocked
    uint32_t first = 0;         // first pending vertex
    uint32_t pending = 0;
    // Point, line or triangle list; strips and fans are not batched.
    platform::gpu::PrimitiveType primitiveType = platform::gpu::PrimitiveType::TriangleList;

    // Room for n vertices, or null when there is none to give: a request
    // larger than the buffer, or one larger than the device's scratch block
    // while the buffer cannot be locked. Callers skip their drawing on null.
    // A failed lock hands out the scratch block: what is written there is
    // dropped.
    void* Reserve(uint32_t n);
    BatchVertex* ReserveVertices(uint32_t n) { return static_cast<BatchVertex*>(Reserve(n)); }
    FxVertex* ReserveFxVertices(uint32_t n) { return static_cast<FxVertex*>(Reserve(n)); }
    // Room for up to most primitives of n vertices each, one after the
    // other: as many as successive Reserve(n) calls would hand out before
    // the next flush (at least one; one only when the room is the scratch
    // block), so a caller filling runs makes the same draws as one asking
    // per primitive. granted says how many; null as Reserve gives it.
    void* ReserveRun(uint32_t n, uint32_t most, uint32_t& granted);
    // Draws the pending vertices; nothing when the buffer is not locked.
    void Flush();
    // Locks the whole buffer for the next fill; locked stays null on failure.
    platform::gpu::Result Lock();
    // With the default pool: unlocks and releases the buffer, and the next
    // fill starts at the beginning of the new one. Pending vertices are lost.
    void ReleaseBuffer();
};

// Vertices of one primitive of a batched type (0 for the unbatched types).
uint32_t VerticesPerPrimitive(platform::gpu::PrimitiveType type);

}  // namespace render
