/*
 * Turns pointers into 64-bit offsets from the block's start and tests every range through
 * RangeInside. The field or header itself is checked before its value is read, and only then the
 * target it leads to. The composite checks for texts and name indexes build on CheckOffset and
 * CheckArray in that same order.
 */
#include "runtime/files/block_bounds.h"

#include <cstring>

namespace runtime {

bool BlockBounds::OffsetOf(const void* p, uint64_t* offset) const {
    const auto address = reinterpret_cast<uintptr_t>(p);
    // An address one past the last byte passes, so an empty range at the very end is accepted;
    // RangeInside rejects anything longer there.
    if (address < start_ || address - start_ > size_) return false;
    *offset = address - start_;
    return true;
}

bool BlockBounds::RangeInside(int64_t offset, uint64_t bytes, bool aligned) const {
    if (offset < 0 || static_cast<uint64_t>(offset) > size_) return false;
    // Compares with the bytes left instead of adding, which a huge count could wrap. With size 100
    // and offset 96, 8 bytes fail because only 4 are left.
    if (bytes > size_ - static_cast<uint64_t>(offset)) return false;
    return !aligned || offset % kBlockFieldAlignment == 0;
}

bool BlockBounds::Contains(const void* p, uint64_t bytes) const {
    uint64_t offset = 0;
    return OffsetOf(p, &offset) && RangeInside(static_cast<int64_t>(offset), bytes, false);
}

bool BlockBounds::ContainsAligned(const void* p, uint64_t bytes) const {
    uint64_t offset = 0;
    return OffsetOf(p, &offset) && RangeInside(static_cast<int64_t>(offset), bytes, true);
}

bool BlockBounds::CheckOffset(const RelOffset& field, uint64_t bytes, bool aligned) const {
    uint64_t offset = 0;
    if (!OffsetOf(&field, &offset) || !RangeInside(static_cast<int64_t>(offset), 4, true)) {
        return false;
    }
    // A null offset passes, so a caller that needs a target must test for 0 itself, as
    // CheckNameIndex does.
    if (field.value == 0) return true;
    // The value counts from the field itself and may be negative: a field at 16 holding -8 leads
    // to 8.
    return RangeInside(static_cast<int64_t>(offset) + field.value, bytes, aligned);
}

bool BlockBounds::CheckArray(const void* arrayField, uint64_t elementSize) const {
    uint64_t offset = 0;
    if (!OffsetOf(arrayField, &offset) || !RangeInside(static_cast<int64_t>(offset), 8, true)) {
        return false;
    }
    // Read as words: the header may be a RelArray of any type or a StrRef.
    uint32_t count = 0;
    int32_t items = 0;
    memcpy(&count, arrayField, sizeof(count));
    memcpy(&items, static_cast<const char*>(arrayField) + 4, sizeof(items));
    if (count == 0) return true;
    if (items == 0) return false;
    // The item offset counts from its own word, 4 bytes into the header: a header at 8 with items
    // 12 leads to 24.
    return RangeInside(static_cast<int64_t>(offset) + 4 + items, uint64_t{count} * elementSize,
                       elementSize % kBlockFieldAlignment == 0);
}

bool BlockBounds::CheckText(const StrRef& text) const {
    return CheckArray(&text, 1);
}

bool BlockBounds::CheckTexts(const RelArray<StrRef>& texts) const {
    // The loop reads the references themselves, so the array has to be inside the block first.
    if (!CheckArray(texts)) return false;
    for (const StrRef& text : texts) {
        if (!CheckText(text)) return false;
    }
    return true;
}

bool BlockBounds::CheckNameIndex(const NameIndex& index) const {
    if (!ContainsAligned(&index, sizeof(NameIndex))) return false;
    if (index.count == 0) return true;
    const uint64_t count = index.count;
    if (index.names.value == 0 || index.hashes.value == 0) return false;
    if (!CheckOffset(index.names, count * sizeof(StrRef), true) ||
        !CheckOffset(index.hashes, count * sizeof(uint32_t), true)) {
        return false;
    }
    const StrRef* names = index.Names();
    for (uint64_t i = 0; i < count; ++i) {
        if (!CheckText(names[i])) return false;
    }
    return true;
}

}  // namespace runtime
