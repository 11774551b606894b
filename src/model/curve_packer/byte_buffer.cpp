/*
 * Both containers own one block, which Resized allocates or reallocates and their destructors
 * free. ByteBuffer keeps used size and capacity apart, so an append that fits only advances size,
 * while ByteArray reallocates on each append. Growth can move the block, so a pointer from an
 * earlier append must not be used after a later one; offsets stay valid.
 */
#include "model/curve_packer/byte_buffer.h"

#include <cstring>

#include "runtime/base/mspace.h"
#include "runtime/base/thread_memory.h"

namespace model {

namespace {

// The block in *slot resized to n bytes, on the thread heap when new.
uint8_t* Resized(uint8_t* block, int32_t n) {
    if (block == nullptr) return static_cast<uint8_t*>(MspaceAlloc(ThreadOwnHeap(), size_t(n)));
    return static_cast<uint8_t*>(MemRealloc(block, size_t(n)));
}

}  // namespace

ByteBuffer::~ByteBuffer() {
    MemFree(data);
}

bool ByteBuffer::Extend(int32_t n) {
    // Comparing against INT32_MAX - capacity keeps capacity + n from overflowing.
    if (n <= 0 || n > INT32_MAX - capacity) return false;
    uint8_t* grown = Resized(data, capacity + n);
    if (grown == nullptr) return false;
    data = grown;
    capacity += n;
    return true;
}

int32_t ByteBuffer::Append(int32_t n) {
    if (n <= 0 || n > INT32_MAX - size) return -1;
    if (capacity < size + n) {
        // One step more than n / kByteBufferStep, so the added room exceeds n even with no slack
        // left: n = 0x40000 gives 0x80000.
        const int64_t step = (int64_t{n} / kByteBufferStep + 1) * kByteBufferStep;
        if (step > INT32_MAX - capacity || !Extend(int32_t(step))) return -1;
    }
    const int32_t at = size;
    size += n;
    return at;
}

uint8_t* ByteBuffer::AppendZeroed(int32_t n) {
    const int32_t at = Append(n);
    if (at < 0) return nullptr;
    memset(data + at, 0, size_t(n));
    return data + at;
}

uint32_t* ByteBuffer::AppendWords(int32_t n) {
    if (n <= 0 || n > INT32_MAX / 4) return nullptr;
    return reinterpret_cast<uint32_t*>(AppendZeroed(4 * n));
}

void ByteBuffer::ShrinkToFit() {
    if (capacity <= size || data == nullptr) return;
    if (size == 0) {
        MemFree(data);
        data = nullptr;
        capacity = 0;
        return;
    }
    // If the reallocation gives null, the larger block stays in use and capacity still describes
    // it.
    if (uint8_t* shrunk = Resized(data, size)) {
        data = shrunk;
        capacity = size;
    }
}

uint8_t* ByteBuffer::Detach() {
    ShrinkToFit();
    uint8_t* block = data;
    data = nullptr;
    size = 0;
    capacity = 0;
    return block;
}

ByteArray::~ByteArray() {
    MemFree(data);
}

int32_t ByteArray::AppendFilled(int32_t n, uint8_t value) {
    if (n <= 0 || n > INT32_MAX - length) return -1;
    uint8_t* grown = Resized(data, length + n);
    if (grown == nullptr) return -1;
    data = grown;
    memset(data + length, value, size_t(n));
    const int32_t at = length;
    length += n;
    return at;
}

}  // namespace model
