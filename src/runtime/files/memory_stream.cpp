#include "runtime/files/memory_stream.h"

#include <cstdint>
#include <cstring>

#include "runtime/base/mspace.h"

namespace runtime {

namespace {

uint64_t RoundUpToStep(uint64_t n) {
    return (n + kMemoryStreamStep - 1) / kMemoryStreamStep * kMemoryStreamStep;
}

}  // namespace

MemoryStream::~MemoryStream() {
    if (growable) MemFree(data);
}

bool MemoryStream::Extend(uint64_t count) {
    const uint64_t start = position > size ? position : size;
    // A position sought before the start lies near 2^64: its end, rounded
    // up to a step, would wrap to a small capacity.
    if (start > UINT64_MAX - kMemoryStreamStep || count > UINT64_MAX - kMemoryStreamStep - start) {
        return false;
    }
    if (start + count > capacity) {
        uint64_t wanted = RoundUpToStep(start + count);
        // Growing by at least half keeps a stream written piece by piece
        // from copying its whole content again every 4 KB.
        const uint64_t grown = RoundUpToStep(capacity + capacity / 2);
        if (grown > wanted) wanted = grown;
        if (ResizeBlock(&data, wanted) == nullptr) return false;
        capacity = wanted;
    }
    if (position > size) memset(data + size, 0, position - size);
    if (position + count > size) size = position + count;
    return true;
}

uint64_t MemoryStream::Write(const void* source, int64_t count) {
    if (source == nullptr || count <= 0) return 0;
    uint64_t n = static_cast<uint64_t>(count);
    if (growable) {
        // Bytes of this stream's own block move with it when it grows.
        const auto at = reinterpret_cast<uintptr_t>(source);
        const auto begin = reinterpret_cast<uintptr_t>(data);
        const bool inside = data != nullptr && at >= begin && at - begin < capacity;
        if (!Extend(n)) return 0;
        if (inside) source = data + (at - begin);
    } else {
        if (position >= size) return 0;
        if (n > size - position) n = size - position;
    }
    memmove(data + position, source, n);
    position += n;
    return n;
}

uint64_t MemoryStream::Read(void* destination, int64_t count) {
    if (destination == nullptr || count <= 0 || position >= size) return 0;
    uint64_t n = static_cast<uint64_t>(count);
    if (n > size - position) n = size - position;
    memmove(destination, data + position, n);
    position += n;
    return n;
}

uint8_t* MemoryStream::Claim(uint64_t count) {
    if (growable) {
        if (!Extend(count)) return nullptr;
    } else if (position > size || size - position < count) {
        return nullptr;
    }
    uint8_t* claimed = data + position;
    position += count;
    return claimed;
}

}  // namespace runtime
