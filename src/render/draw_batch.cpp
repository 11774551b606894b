/*
 * Hands out vertex room in one dynamic buffer and turns what was filled into list draws. Reserve
 * locks on demand and moves pending forward; Flush unlocks, draws from first and moves first past
 * those vertices, so that the next lock can append behind them.
 */
#include "render/draw_batch.h"

#include "platform/gpu/gpu.h"
#include "render/render_device.h"

namespace render {

namespace gpu = platform::gpu;

uint32_t VerticesPerPrimitive(gpu::PrimitiveType type) {
    switch (type) {
        case gpu::PrimitiveType::PointList:
            return 1;
        case gpu::PrimitiveType::LineList:
            return 2;
        case gpu::PrimitiveType::TriangleList:
            return 3;
        default:
            return 0;
    }
}

gpu::Result DrawBatch::Lock() {
    if (vertexBuffer == nullptr) {
        locked = nullptr;
        return gpu::kErrInvalidCall;
    }
    void* data = nullptr;
    // Discard gives up the old contents, so it fits only a fill that starts at 0; no-overwrite
    // promises that vertices before first, which the GPU may still be reading, stay untouched.
    const uint32_t flags = first == 0 ? gpu::kLockDiscard : gpu::kLockNoOverwrite;
    const gpu::Result result = vertexBuffer->Lock(0, 0, &data, flags);
    locked = gpu::Succeeded(result) ? static_cast<uint8_t*>(data) : nullptr;
    return result;
}

void* DrawBatch::Reserve(uint32_t n) {
    // Such a request could only be met by writing past the buffer.
    if (n > capacity) return nullptr;
    // With capacity 100, first 60 and pending 30, a request for 10 reaches 100 and starts over at
    // 0; zeroing first makes the next Lock discard.
    if (first + pending + n >= capacity) {
        Flush();
        first = 0;
        pending = 0;
    }
    if (locked == nullptr) Lock();
    if (locked == nullptr) {
        const bool fits = uint64_t(n) * vertexSize <= dx9::kScratchSize;
        return device != nullptr && fits ? device->scratch : nullptr;
    }
    uint8_t* room = locked + size_t(first + pending) * vertexSize;
    pending += n;
    return room;
}

void* DrawBatch::ReserveRun(uint32_t n, uint32_t most, uint32_t& granted) {
    granted = 0;
    void* room = Reserve(n);
    if (room == nullptr) return nullptr;
    granted = 1;
    if (locked == nullptr || n == 0 || most <= 1) return room;
    // Reserve(n) flushes first when the request reaches the capacity: the
    // k-th further one fits while first + pending + k n stays below it.
    const uint32_t used = first + pending;
    // With capacity 100, n 4 and 4 used, (100 - 4 - 1) / 4 gives 23 more, ending at 96; a 24th
    // would reach 100. The test on used keeps the unsigned subtraction from wrapping when n equals
    // the capacity.
    const uint32_t more = used < capacity ? (capacity - used - 1) / n : 0;
    const uint32_t extra = more < most - 1 ? more : most - 1;
    pending += extra * n;
    granted += extra;
    return room;
}

void DrawBatch::Flush() {
    if (locked == nullptr) return;
    vertexBuffer->Unlock();
    locked = nullptr;
    const uint32_t perPrimitive = VerticesPerPrimitive(primitiveType);
    const uint32_t count = perPrimitive == 0 ? 0 : pending / perPrimitive;
    gpu::Device* d = device != nullptr ? device->GetDevice() : nullptr;
    if (d != nullptr && count > 0) {
        d->SetStreamSource(0, vertexBuffer, 0, vertexSize);
        d->SetFVF(fvf);
        d->DrawPrimitive(primitiveType, first, count);
    }
    // Moves on even when nothing was drawn, as without a device or with too few vertices for one
    // primitive.
    first += pending;
    pending = 0;
}

void DrawBatch::ReleaseBuffer() {
    if (vertexBuffer != nullptr) {
        if (locked != nullptr) vertexBuffer->Unlock();
        vertexBuffer->Release();
        vertexBuffer = nullptr;
    }
    locked = nullptr;
    first = 0;
    pending = 0;
}

}  // namespace render
