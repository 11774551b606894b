/*
 * Builds a relocatable block in a growing buffer: a zeroed header first, then data appended behind
 * it, with header fields pointing to the data by self-relative offsets. Start comes first, the Put
 * calls follow, and TakeBlock hands over the result. Appending may move the buffer, so the code
 * turns field pointers into offsets before it grows and callers must fetch their own pointers
 * again after each call. A failed call can leave part of its data behind.
 */
#include "runtime/files/blob_builder.h"

#include <climits>
#include <cstring>

#include "platform/kernel/kernel.h"
#include "runtime/base/mspace.h"
#include "runtime/base/string_array.h"
#include "runtime/files/self_relative.h"

namespace runtime {

// A buffer left from an earlier build is reused when it is large enough. The header lands at
// offset 0 because used_ was reset just before.
bool BlobBuilder::Start(int32_t headerSize) {
    used_ = 0;
    if (capacity_ < kBlobGrowStep) {
        if (ResizeBlock(&buffer_, kBlobGrowStep) == nullptr) return false;
        capacity_ = kBlobGrowStep;
    }
    return Append(headerSize) >= 0;
}

void BlobBuilder::Reset() {
    MemFree(buffer_);
    buffer_ = nullptr;
    used_ = 0;
    capacity_ = 0;
}

bool BlobBuilder::Reserve(int32_t n) {
    if (n < 0) return false;
    if (n <= capacity_ - used_) return true;
    // Grows by whole steps and always by at least one. A request of exactly one step adds two,
    // since the division is rounded down and then 1 is added. The sum is 64-bit so that the limit
    // test below sees the true size.
    const int64_t grown = int64_t{capacity_} + (int64_t{n} / kBlobGrowStep + 1) * kBlobGrowStep;
    if (grown > INT32_MAX) return false;
    if (ResizeBlock(&buffer_, static_cast<size_t>(grown)) == nullptr) return false;
    capacity_ = static_cast<int32_t>(grown);
    return true;
}

// Returns the offset of the new bytes, or -1. They are always zeroed, because a reused or grown
// buffer may hold old data; PutZeros depends on this.
int32_t BlobBuilder::Append(int32_t n) {
    if (!Reserve(n)) return -1;
    const int32_t offset = used_;
    memset(buffer_ + offset, 0, static_cast<size_t>(n));
    used_ += n;
    return offset;
}

bool BlobBuilder::Align(int32_t n) {
    // With used_ at 10 and n at 4 this is (4 - 2) % 4 = 2; at 12 the outer remainder turns 4 into
    // 0. n must be positive.
    const int32_t pad = (n - used_ % n) % n;
    return pad == 0 || Append(pad) >= 0;
}

// Gives the field's offset if all its words lie in the used part, else reports and returns -1.
// With 64 bytes used, a two-word field at 60 needs 8 bytes but has 4, so it is refused.
int32_t BlobBuilder::FieldOffset(const void* field, int32_t words) const {
    const auto address = reinterpret_cast<uintptr_t>(field);
    const auto start = reinterpret_cast<uintptr_t>(buffer_);
    if (buffer_ == nullptr || address < start || address - start > uintptr_t(used_) ||
        uintptr_t(used_) - (address - start) < uintptr_t(4 * words)) {
        platform::BreakOrReport("BlobBuilder: field outside the block");
        return -1;
    }
    return static_cast<int32_t>(address - start);
}

void BlobBuilder::SetOffset(int32_t fieldOffset, int32_t targetOffset) {
    // The distance counts from the offset field itself, not from the block start: a field at 4 and
    // a target at 64 store 60. The block can therefore be moved as a whole.
    const int32_t value = targetOffset - fieldOffset;
    memcpy(buffer_ + fieldOffset, &value, sizeof(value));
}

void BlobBuilder::SetWord(int32_t fieldOffset, uint32_t value) {
    memcpy(buffer_ + fieldOffset, &value, sizeof(value));
}

int32_t BlobBuilder::AppendCopy(const void* source, int32_t n) {
    const auto address = reinterpret_cast<uintptr_t>(source);
    const auto start = reinterpret_cast<uintptr_t>(buffer_);
    // The source may be part of this very buffer, which Append can move. Its offset is noted
    // beforehand and used only when the source is inside.
    const bool inside =
        buffer_ != nullptr && address >= start && address < start + uintptr_t(used_);
    const auto sourceOffset = static_cast<int32_t>(address - start);
    const int32_t offset = Append(n);
    if (offset < 0) return -1;
    const void* from = inside ? buffer_ + sourceOffset : source;
    if (n > 0) memcpy(buffer_ + offset, from, static_cast<size_t>(n));
    return offset;
}

// With a count the field is two words, count then offset; without one it is the offset alone.
// Empty data is stored as zeros and appends nothing.
bool BlobBuilder::PutCopy(void* field, const void* bytes, int64_t n, uint32_t count,
                          bool withCount) {
    const int32_t at = FieldOffset(field, withCount ? 2 : 1);
    if (at < 0 || n < 0 || n > INT32_MAX) return false;
    const int32_t valueField = withCount ? at + 4 : at;
    if (n == 0) {
        if (withCount) SetWord(at, 0);
        SetWord(valueField, 0);
        return true;
    }
    // The field is written only after the append has succeeded, so on failure it keeps its old
    // contents.
    const int32_t target = AppendCopy(bytes, static_cast<int32_t>(n));
    if (target < 0) return false;
    if (withCount) SetWord(at, count);
    SetOffset(valueField, target);
    return true;
}

bool BlobBuilder::PutZeros(void* field, int64_t n, uint32_t count, bool withCount) {
    const int32_t at = FieldOffset(field, withCount ? 2 : 1);
    if (at < 0 || n < 0 || n > INT32_MAX) return false;
    const int32_t valueField = withCount ? at + 4 : at;
    if (n == 0) {
        if (withCount) SetWord(at, 0);
        SetWord(valueField, 0);
        return true;
    }
    const int32_t target = Append(static_cast<int32_t>(n));
    if (target < 0) return false;
    if (withCount) SetWord(at, count);
    SetOffset(valueField, target);
    return true;
}

bool BlobBuilder::PutBytes(void* field, const void* bytes, int32_t n) {
    return PutCopy(field, bytes, n, static_cast<uint32_t>(n), true);
}

bool BlobBuilder::PutArray(void* field, const int32_t* values, int32_t count) {
    if (count < 0) return false;
    // The product is 64-bit, so a large count reaches PutCopy's range test without overflowing.
    return PutCopy(field, values, int64_t{count} * 4, static_cast<uint32_t>(count), true);
}

bool BlobBuilder::PutZeroArray(void* field, int32_t count, int32_t size) {
    if (count < 0) return false;
    return PutZeros(field, int64_t{count} * size, static_cast<uint32_t>(count), true);
}

// No count is stored beside the offset, so a reader has to know it from elsewhere.
bool BlobBuilder::PutZeroRef(void* field, int32_t count) {
    if (count < 0) return false;
    return PutZeros(field, int64_t{count} * 4, 0, false);
}

bool BlobBuilder::PutRawRef(void* field, const void* bytes, int32_t n) {
    return PutCopy(field, bytes, n, 0, false);
}

// Takes an offset instead of a pointer because Align may already move the buffer. All the StrRefs
// are appended as one array first, and the characters of each string follow behind it.
bool BlobBuilder::PutStrings(int32_t field, const String* strings, int32_t count) {
    if (count < 0 || !Align(4)) return false;
    if (count == 0) {
        SetWord(field, 0);
        SetWord(field + 4, 0);
        return true;
    }
    const int64_t refBytes = int64_t{count} * int64_t{sizeof(StrRef)};
    if (refBytes > INT32_MAX) return false;
    const int32_t refs = Append(static_cast<int32_t>(refBytes));
    if (refs < 0) return false;
    SetWord(field, static_cast<uint32_t>(count));
    SetOffset(field + 4, refs);
    for (int32_t i = 0; i < count; ++i) {
        const int32_t ref = refs + i * static_cast<int32_t>(sizeof(StrRef));
        const int32_t n = strings[i].Length();
        // The address is worked out anew on each pass, since the previous string may have moved
        // the buffer.
        if (!PutCopy(buffer_ + ref, strings[i].Data(), n, static_cast<uint32_t>(n), true)) {
            return false;
        }
    }
    return true;
}

bool BlobBuilder::PutStringArray(void* field, const String* strings, int32_t count) {
    const int32_t at = FieldOffset(field, 2);
    return at >= 0 && PutStrings(at, strings, count);
}

bool BlobBuilder::PutHashedNames(void* field, const HashedStringArray& names) {
    const int32_t at = FieldOffset(field, 3);
    if (at < 0) return false;
    // Every name needs a hash by now, because the hash list is copied with names.count items.
    if (names.count > 0 && names.hashedCount < names.count) {
        platform::BreakOrReport("BlobBuilder: names without hashes");
        return false;
    }
    if (!Align(4)) return false;
    if (names.count == 0) {
        SetWord(at, 0);
        SetWord(at + 4, 0);
        SetWord(at + 8, 0);
        return true;
    }
    // The field's three words are count, names and hashes. The hashes are appended first, straight
    // after the alignment; PutStrings then fills the first two words and aligns again itself.
    if (!PutCopy(buffer_ + at + 8, names.hashes, int64_t{names.count} * 4, 0, false)) {
        return false;
    }
    return PutStrings(at, names.data, names.count);
}

// Writes the total byte count over the first word, so a block of 100 bytes starts with 100, and
// trims the buffer to that size. The caller owns the block afterwards, and the builder is left
// empty.
void* BlobBuilder::TakeBlock() {
    if (buffer_ == nullptr) return nullptr;
    if (used_ >= 4) SetWord(0, static_cast<uint32_t>(used_));
    // At least one byte is requested, so the resize is never asked for size 0.
    ResizeBlock(&buffer_, static_cast<size_t>(used_ > 0 ? used_ : 1));
    void* block = buffer_;
    buffer_ = nullptr;
    used_ = 0;
    capacity_ = 0;
    return block;
}

}  // namespace runtime
