// Growable byte storage on the thread heap for writers of packed data.
//
// `ByteBuffer` grows in whole steps of kByteBufferStep bytes so that a
// writer appending many small records reallocates rarely; `Detach` hands
// the finished block (shrunk to its size) to the caller, who frees it with
// MemFree. `ByteArray` is a plain {length, data} byte array that grows to
// exactly what it holds.
#pragma once

#include <cstdint>

#include "model/model_namespace.h"

namespace model {

constexpr int32_t kByteBufferStep = 0x40000;

class ByteBuffer {
public:
    ByteBuffer() = default;
    ~ByteBuffer();
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;

    // capacity += n, the data reallocated to the capacity (allocated on
    // first use). False when memory runs out (nothing changes).
    bool Extend(int32_t n);
    // n more bytes (not cleared); returns their offset, -1 for n = 0 or
    // when memory runs out. Grows by whole steps of kByteBufferStep.
    int32_t Append(int32_t n);
    // The same, with the new bytes zeroed; a pointer to them, null for 0.
    uint8_t* AppendZeroed(int32_t n);
    // n zeroed 32-bit words.
    uint32_t* AppendWords(int32_t n);
    // Reallocates to the used size when the capacity is larger.
    void ShrinkToFit();
    // The data, shrunk to fit; the buffer is left empty.
    uint8_t* Detach();

    int32_t size = 0;
    uint8_t* data = nullptr;
    int32_t capacity = 0;
};

struct ByteArray {
    int32_t length = 0;
    uint8_t* data = nullptr;

    ByteArray() = default;
    ~ByteArray();
    ByteArray(const ByteArray&) = delete;
    ByteArray& operator=(const ByteArray&) = delete;

    // Appends n copies of value; returns the old length, -1 for n = 0 or
    // when memory runs out.
    int32_t AppendFilled(int32_t n, uint8_t value);
};

}  // namespace model
