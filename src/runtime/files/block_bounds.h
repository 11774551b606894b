// Checks of a loaded block's self-relative fields against the bytes the
// block really has, made before anything follows them. A loader describes
// its layout with these calls (header fields first, then what they point
// at); after they pass, the unchecked accessors of self_relative.h are safe.
//
// Every check is done in 64-bit offsets from the block's start, so no value
// stored in a file can make it overflow or point outside.
#pragma once

#include <cstdint>

#include "runtime/files/name_index.h"
#include "runtime/files/self_relative.h"

namespace runtime {

// Offsets of records inside blocks are multiples of this.
constexpr uint32_t kBlockFieldAlignment = 4;

// A byte range of a block, [begin, end). Loaders that write run-time words
// into a block after its check use these to keep the written records apart
// from what the check read.
struct ByteSpan {
    uintptr_t begin = 0;
    uintptr_t end = 0;

    bool Overlaps(const ByteSpan& other) const { return begin < other.end && other.begin < end; }
};

inline ByteSpan SpanAt(const void* items, uint64_t bytes) {
    const auto at = reinterpret_cast<uintptr_t>(items);
    return bytes == 0 ? ByteSpan{} : ByteSpan{at, at + bytes};
}

// The items of an array (empty when it has none).
template <typename T>
ByteSpan SpanOf(const RelArray<T>& array) {
    return SpanAt(array.Items(), uint64_t{sizeof(T)} * array.count);
}

// Whether count items at items lie past the first header bytes of block
// (none always do).
inline bool PastHeader(const void* block, uint32_t header, const void* items, uint32_t count) {
    return count == 0 ||
           static_cast<const uint8_t*>(items) >= static_cast<const uint8_t*>(block) + header;
}

class BlockBounds {
public:
    BlockBounds(const void* block, uint64_t size)
        : start_(reinterpret_cast<uintptr_t>(block)), size_(size) {}

    uint64_t size() const { return size_; }

    // bytes bytes at p lie inside the block.
    bool Contains(const void* p, uint64_t bytes) const;
    // The same, and p is at a 4-byte offset from the block's start.
    bool ContainsAligned(const void* p, uint64_t bytes) const;
    // A record of T inside the block, aligned.
    template <typename T>
    bool HasRecord(const T* record) const {
        return ContainsAligned(record, sizeof(T));
    }

    // The field lies in the block, and its target (when not null) has room
    // for bytes bytes; aligned asks for a 4-byte aligned target.
    bool CheckOffset(const RelOffset& field, uint64_t bytes, bool aligned) const;
    // The header lies in the block; count elements of elementSize fit at
    // items (nothing is followed when count is 0). Arrays of words and
    // records (elementSize a multiple of 4) must be aligned.
    bool CheckArray(const void* arrayField, uint64_t elementSize) const;
    template <typename T>
    bool CheckArray(const RelArray<T>& array) const {
        return CheckArray(&array, sizeof(T));
    }
    bool CheckText(const StrRef& text) const;
    // The array and every text it refers to.
    bool CheckTexts(const RelArray<StrRef>& texts) const;
    // Both arrays and every name's text.
    bool CheckNameIndex(const NameIndex& index) const;

private:
    // Offset of p from the start; false when p lies before it or past the end.
    bool OffsetOf(const void* p, uint64_t* offset) const;
    bool RangeInside(int64_t offset, uint64_t bytes, bool aligned) const;

    uintptr_t start_;
    uint64_t size_;
};

}  // namespace runtime
