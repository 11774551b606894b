// Builds one self-relative block by appending arrays and byte strings to a
// growing buffer and linking each to its header field with a RelOffset.
//
// Fields are passed as pointers into the buffer. Because the buffer moves
// when it grows, every operation turns its field (and a source that lies in
// the buffer) into an offset first and re-bases it afterwards: pointers the
// caller took before a call are stale after it; take them again with At.
//
// Every "array at field" operation appends count x element-size bytes at
// the end, stores count at the field and the RelOffset of the new bytes in
// the next word. With count 0 both words are 0 and nothing is appended.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"

namespace runtime {

struct HashedStringArray;

// The buffer grows in whole multiples of this.
constexpr int32_t kBlobGrowStep = 0x40000;
// Start reserves room for the header of a script image, zeroed.
constexpr int32_t kScriptImageHeaderSize = 136;

class BlobBuilder {
public:
    BlobBuilder() = default;
    ~BlobBuilder() { Reset(); }
    BlobBuilder(const BlobBuilder&) = delete;
    BlobBuilder& operator=(const BlobBuilder&) = delete;

    // Empties the builder, reserves one step and appends the zeroed header.
    bool Start(int32_t headerSize = kScriptImageHeaderSize);
    // Frees the buffer.
    void Reset();

    // Appends n zero bytes; their offset, or -1 when memory runs out.
    int32_t Append(int32_t n);
    // Zero bytes up to the next multiple of n (a power of two).
    bool Align(int32_t n);

    // A string reference {length, RelOffset} at field; 1-byte elements.
    bool PutBytes(void* field, const void* bytes, int32_t n);
    // Aligns to 4; count string references, then each text linked to its
    // reference (an empty text's reference is 0, 0).
    bool PutStringArray(void* field, const String* strings, int32_t count);
    // A name map {count; RelOffset names; RelOffset hashes}: aligns to 4,
    // appends the hash array linked from field + 8, then the names as
    // PutStringArray at field. Names without their hashes are a fault.
    bool PutHashedNames(void* field, const HashedStringArray& names);
    bool PutArray(void* field, const int32_t* values, int32_t count);
    // count zeroed elements of size bytes (4, 8, 12, 24, 32 or 40).
    bool PutZeroArray(void* field, int32_t count, int32_t size);
    // count zeroed words; only the RelOffset is stored at field (no count).
    bool PutZeroRef(void* field, int32_t count);
    // A copy of n bytes; only the RelOffset is stored at field.
    bool PutRawRef(void* field, const void* bytes, int32_t n);

    uint8_t* At(int32_t offset) const { return buffer_ + offset; }
    int32_t Used() const { return used_; }
    int32_t Capacity() const { return capacity_; }
    uint8_t* Data() const { return buffer_; }

    // The block, shrunk to its size, with the size in its first word; the
    // builder is empty afterwards. Free it with MemFree.
    void* TakeBlock();

private:
    // Room for n more bytes, growing by whole steps.
    bool Reserve(int32_t n);
    // Offset of a field inside the buffer (4 bytes of room for each word),
    // -1 when it lies elsewhere (a fault).
    int32_t FieldOffset(const void* field, int32_t words) const;
    void SetOffset(int32_t fieldOffset, int32_t targetOffset);
    void SetWord(int32_t fieldOffset, uint32_t value);
    // Appends n bytes copied from source (which may lie in the buffer).
    int32_t AppendCopy(const void* source, int32_t n);
    bool PutCopy(void* field, const void* bytes, int64_t n, uint32_t count, bool withCount);
    bool PutZeros(void* field, int64_t n, uint32_t count, bool withCount);
    bool PutStrings(int32_t field, const String* strings, int32_t count);

    int32_t used_ = 0;
    uint8_t* buffer_ = nullptr;
    int32_t capacity_ = 0;
};

}  // namespace runtime
