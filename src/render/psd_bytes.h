// Byte-level helpers shared by the PSD reader and writer: a bounded
// big-endian cursor, a growing big-endian output buffer, PackBits, and the
// element operations of the document's arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "render/render_namespace.h"
#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "runtime/base/mspace.h"

namespace render {

// A copy of size bytes on the calling thread's heap; null for size 0 or when
// memory runs out.
uint8_t* CopyBytes(const uint8_t* data, size_t size);

// Reads big-endian values from a block; a read past the end fails, yields
// zero and marks the cursor as failed, so a parse can check once at the end.
class PsdReadCursor {
public:
    PsdReadCursor(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t Position() const { return position_; }
    size_t Remaining() const { return size_ - position_; }
    bool Failed() const { return failed_; }
    bool AtEnd() const { return position_ >= size_; }

    uint8_t U8();
    uint16_t U16();
    int16_t I16() { return static_cast<int16_t>(U16()); }
    uint32_t U32();
    int32_t I32() { return static_cast<int32_t>(U32()); }
    double F64();
    // The next n bytes, or null (and failed) when fewer remain.
    const uint8_t* Bytes(size_t n);
    bool Skip(size_t n) { return Bytes(n) != nullptr || n == 0; }
    void Seek(size_t position) {
        if (position > size_) {
            failed_ = true;
            position = size_;
        }
        position_ = position;
    }
    // A count of 16-bit units and the units; a count of 0 or with its top
    // bit set reads no units.
    bool UnicodeString(WString* text);
    // A length byte and that many characters.
    bool PascalString(String* text);

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
    bool failed_ = false;
};

// A byte buffer on the thread's heap that big-endian values are appended to.
class PsdWriteBuffer {
public:
    PsdWriteBuffer() = default;
    ~PsdWriteBuffer() { MemFree(data_); }
    PsdWriteBuffer(const PsdWriteBuffer&) = delete;
    PsdWriteBuffer& operator=(const PsdWriteBuffer&) = delete;

    void U8(uint8_t v) { Append(&v, 1); }
    void U16(uint16_t v);
    void U32(uint32_t v);
    void Zeros(size_t n);
    void Append(const void* bytes, size_t n);
    void PutU32At(size_t position, uint32_t v);

    size_t Size() const { return size_; }
    bool Failed() const { return failed_; }
    const uint8_t* Data() const { return data_; }
    // Hands the bytes over (MemFree); the buffer is empty afterwards.
    uint8_t* Take(size_t* size);

private:
    bool Reserve(size_t more);

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    bool failed_ = false;
};

void PutU16BE(uint8_t* out, uint16_t v);
void PutU32BE(uint8_t* out, uint32_t v);
uint16_t GetU16BE(const uint8_t* in);
uint32_t GetU32BE(const uint8_t* in);

// Decodes PackBits packets from in until outSize bytes were produced or the
// input ends; a packet that would run past outSize is cut there. Returns the
// input bytes consumed; *produced (when given) the output bytes written.
size_t DecodePackBits(const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize,
                      size_t* produced = nullptr);
// The most bytes that PackBits can produce from n input bytes (a two-byte
// run packet gives 128).
constexpr uint64_t kPackBitsMaxExpansion = 64;

// Inflates the zlib stream in into out; true when it fills all outSize
// bytes (what follows them is not read).
bool InflatePlane(const uint8_t* in, size_t inSize, uint8_t* out, size_t outSize);
// Undoes the row prediction of ZIP-with-prediction planes: each sample of a
// row of width samples (sampleBytes 1 or 2, 16-bit samples big-endian) was
// stored as its difference to the sample before it.
void UndoRowPrediction(uint8_t* plane, size_t width, size_t rows, size_t sampleBytes);
// The most bytes that deflate data can produce from n bytes.
constexpr uint64_t kDeflateMaxExpansion = 1032;

// ---------------------------------------------------------------------------
// Element operations of baseArray values whose items own buffers (released
// through baseArrayItem<T>::Release).

// Appends a value-initialised item; its index, or -1 when memory runs out.
template <typename T>
int AppendDefault(baseArray<T>& array) {
    const int index = array.Grow(1);
    if (index >= 0) new (&array.data[index]) T();
    return index;
}

template <typename T>
void RemoveItem(baseArray<T>& array, int index) {
    if (index < 0 || index >= array.count) return;
    baseArrayItem<T>::Release(array.data[index]);
    std::memmove(static_cast<void*>(array.data + index), array.data + index + 1,
                 sizeof(T) * static_cast<size_t>(array.count - index - 1));
    if (--array.count == 0) {
        MemFree(array.data);
        array.data = nullptr;
    } else {
        ResizeBlock(&array.data, sizeof(T) * static_cast<size_t>(array.count));
    }
}

// Adds value-initialised items or releases the surplus; false when memory
// runs out (the array then keeps its old count).
template <typename T>
bool ResizeItems(baseArray<T>& array, int count) {
    if (count < 0) return false;
    if (count > array.count) {
        const int old = array.count;
        if (array.Grow(count - old) < 0) return false;
        for (int i = old; i < count; ++i) new (&array.data[i]) T();
        return true;
    }
    while (array.count > count) RemoveItem(array, array.count - 1);
    return true;
}

}  // namespace render
