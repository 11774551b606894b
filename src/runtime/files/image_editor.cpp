/*
 * Collects edits against a block and applies them in one pass, moving the marked offsets along.
 * Start copies the block; the caller then marks the type map and adds edits, and Build or WriteTo
 * runs Relocate before putting the pieces together. The caller's block serves only to turn
 * addresses into offsets, while bytes are read from and changed in the copy. Relocate closes the
 * edit list until the next Start or Destroy, because the offsets then already fit the new layout.
 */
#include "runtime/files/image_editor.h"

#include <cstdint>
#include <cstring>

#include "platform/kernel/kernel.h"
#include "runtime/base/mspace.h"
#include "runtime/files/data_stream.h"

namespace runtime {

namespace {

constexpr int32_t kWordBytes = 4;

// A count of 0 succeeds without touching the stream; a short write counts as a failure.
bool WriteAll(DataStream& stream, const void* data, int64_t count) {
    return count == 0 || stream.Write(data, count) == uint64_t(count);
}

// Whether p lies in the size bytes at block (its first byte for size 0).
bool IsInside(const void* p, const uint8_t* block, int32_t size) {
    const auto at = reinterpret_cast<uintptr_t>(p);
    const auto start = reinterpret_cast<uintptr_t>(block);
    return block != nullptr && at >= start && at - start < uintptr_t(size > 0 ? size : 1);
}

// n & (n - 1) clears the lowest set bit: 8 & 7 is 0, but 12 & 11 leaves 8. Relocate needs this
// because it uses alignment - 1 as a mask.
bool IsPowerOfTwo(int32_t n) {
    return n > 0 && (n & (n - 1)) == 0;
}

}  // namespace

bool ImageEditor::Start(const void* block, int32_t size) {
    // Started from its own block: that block is kept, not freed under the
    // copying (and it stays where the caller's addresses point).
    uint8_t* kept = nullptr;
    int32_t keptSize = 0;
    if (IsInside(block, copy_, size_)) {
        kept = copy_;
        keptSize = size_;
        copy_ = nullptr;
    } else if (IsInside(block, ownSource_, ownSourceSize_)) {
        kept = ownSource_;
        keptSize = ownSourceSize_;
        ownSource_ = nullptr;
    }
    // The block to keep was detached from its member above, so Destroy frees the rest of the old
    // round but not the bytes about to be copied.
    Destroy();
    ownSource_ = kept;
    ownSourceSize_ = keptSize;
    if (block == nullptr || size < 0) return false;
    // At least one byte is allocated, so that an empty block still has an address of its own.
    const size_t bytes = size_t(size > 0 ? size : 1);
    copy_ = static_cast<uint8_t*>(MemResize(nullptr, bytes));
    typeMap_ = static_cast<uint8_t*>(MemResize(nullptr, bytes));
    if (copy_ == nullptr || typeMap_ == nullptr) {
        Destroy();
        return false;
    }
    memcpy(copy_, block, size_t(size));
    memset(typeMap_, 0, bytes);
    source_ = static_cast<const uint8_t*>(block);
    size_ = size;
    newSize_ = size;
    return true;
}

void ImageEditor::FreeEdits() {
    for (ImageEdit& edit : edits_) {
        if (edit.owned) MemFree(const_cast<uint8_t*>(edit.data));
    }
    edits_.clear();
}

void ImageEditor::Destroy() {
    MemFree(ownSource_);
    ownSource_ = nullptr;
    ownSourceSize_ = 0;
    MemFree(copy_);
    MemFree(typeMap_);
    copy_ = nullptr;
    typeMap_ = nullptr;
    FreeEdits();
    source_ = nullptr;
    size_ = 0;
    newSize_ = 0;
    relocated_ = false;
}

// The caller owns the block from here on. With copy_ null, Build and WriteTo fail until the next
// Start.
uint8_t* ImageEditor::TakeBlock() {
    uint8_t* block = copy_;
    copy_ = nullptr;
    return block;
}

// The end of the block is a valid address for 0 bytes, which allows appending. The room left is
// compared by subtraction, so no sum can wrap: in a block of 100, 8 bytes at offset 96 give -1
// because only 4 remain.
int32_t ImageEditor::OffsetOf(const void* address, int32_t bytes) const {
    const auto p = reinterpret_cast<uintptr_t>(address);
    const auto start = reinterpret_cast<uintptr_t>(source_);
    if (source_ == nullptr || bytes < 0 || p < start || p - start > uintptr_t(size_) ||
        uintptr_t(size_) - (p - start) < uintptr_t(bytes)) {
        return -1;
    }
    return static_cast<int32_t>(p - start);
}

// Takes over owned data even when it refuses the edit, so callers must not free it after a
// failure.
bool ImageEditor::Add(const ImageEdit& edit) {
    if (relocated_ || edits_.Add(edit) < 0) {
        if (edit.owned) MemFree(const_cast<uint8_t*>(edit.data));
        return false;
    }
    return true;
}

// The data must stay valid until Build or WriteTo has used it.
bool ImageEditor::AddEdit(const void* address, int32_t removed, const void* data,
                          int32_t inserted) {
    const int32_t position = OffsetOf(address, removed);
    if (position < 0 || inserted < 0) return false;
    return Add(ImageEdit{position, removed, inserted, static_cast<const uint8_t*>(data), 0, false});
}

bool ImageEditor::AddEditCopy(const void* address, int32_t removed, const void* data,
                              int32_t size) {
    const int32_t position = OffsetOf(address, removed);
    if (position < 0 || size < 0) return false;
    uint8_t* copy = nullptr;
    if (size > 0) {
        copy = static_cast<uint8_t*>(MemResize(nullptr, size_t(size)));
        if (copy == nullptr) return false;
        if (data != nullptr) {
            memcpy(copy, data, size_t(size));
        } else {
            memset(copy, 0, size_t(size));
        }
    }
    return Add(ImageEdit{position, removed, size, copy, 0, copy != nullptr});
}

bool ImageEditor::AddAlignment(const void* address, int32_t alignment) {
    const int32_t position = OffsetOf(address, 0);
    if (position < 0 || !IsPowerOfTwo(alignment)) return false;
    // Position 10 with alignment 8 gives 6, the distance to 16; the outer modulo turns 8 into 0
    // for a position already aligned. The bytes to insert stay 0 until Relocate knows the shift.
    const int32_t padding = (alignment - position % alignment) % alignment;
    if (padding > size_ - position) return false;
    return Add(ImageEdit{position, padding, 0, nullptr, alignment, false});
}

// Adds up the edits that end at or before the position. With 4 bytes removed and 12 inserted at 8,
// old 12 becomes 20, while old 10, inside the removed range, stays 10. Alignment edits count
// correctly only after Relocate has sized them, and Build clears the list, so ask between the two.
int32_t ImageEditor::NewPosition(int32_t oldPosition) const {
    int64_t position = oldPosition;
    for (const ImageEdit& edit : edits_) {
        if (int64_t{oldPosition} >= int64_t{edit.position} + edit.removed) {
            position += int64_t{edit.inserted} - edit.removed;
        }
    }
    return static_cast<int32_t>(position);
}

void ImageEditor::StoreWord(int32_t offset, uint32_t value) {
    if (bigEndian_) value = __builtin_bswap32(value);
    memcpy(copy_ + offset, &value, sizeof(value));
}

void ImageEditor::Relocate() {
    if (relocated_ || copy_ == nullptr) return;
    // A second pass would read offsets that are already moved, and perhaps byte-swapped, as if
    // they were old ones.
    relocated_ = true;
    // Neighbours swap until a pass swaps none; equal positions keep their
    // order.
    for (bool swapped = true; swapped;) {
        swapped = false;
        for (int32_t i = 0; i + 1 < edits_.count; ++i) {
            if (edits_[i].position > edits_[i + 1].position) {
                const ImageEdit edit = edits_[i];
                edits_[i] = edits_[i + 1];
                edits_[i + 1] = edit;
                swapped = true;
            }
        }
    }
    int64_t shift = 0;
    int64_t newSize = size_;
    for (ImageEdit& edit : edits_) {
        if (edit.alignment != 0) {
            // Pads position + shift up to the alignment. Position 10 moved by 3 is 13, so
            // alignment 8 inserts 3 bytes and reaches 16. This needs the sorted order, since shift
            // must hold all edits before this one.
            edit.inserted = static_cast<int32_t>((edit.alignment - 1) & (-edit.position - shift));
        }
        shift += int64_t{edit.inserted} - edit.removed;
        newSize += int64_t{edit.inserted} - edit.removed;
    }
    // Sizes and offsets of a block are 32-bit: a layout past that range
    // cannot be built or written, and its offsets are left alone.
    if (newSize > INT32_MAX) {
        newSize_ = -1;
        return;
    }
    newSize_ = static_cast<int32_t>(newSize);
    for (int32_t j = 0; j < size_; ++j) {
        if (typeMap_[j] != kImageMarkRelOffset) continue;
        if (j % kWordBytes != 0 || j > size_ - kWordBytes) {
            platform::BreakOrReport("ImageEditor: offset mark off a word");
            continue;
        }
        int32_t value;
        memcpy(&value, copy_ + j, sizeof(value));
        // An offset counts from its own word, so both ends are mapped. A word at 4 holding 16
        // reaches 20; with 8 bytes inserted at 12 it becomes 28 - 4 = 24. An offset of 0 stays 0.
        const int32_t target = j + value;
        StoreWord(j, static_cast<uint32_t>(NewPosition(target) - NewPosition(j)));
    }
}

// Relies on the order Relocate made. After a removal of bytes 8 to 11, an edit at 12 fits and one
// at 8 or 10 does not, so an insertion at the start of a removed range must be added before the
// removal.
bool ImageEditor::EditsFit() const {
    int64_t end = 0;
    for (const ImageEdit& edit : edits_) {
        if (edit.position < end) {
            platform::BreakOrReport("ImageEditor: edits overlap");
            return false;
        }
        end = int64_t{edit.position} + edit.removed;
    }
    return end <= size_;
}

bool ImageEditor::Build() {
    Relocate();
    if (copy_ == nullptr || !EditsFit() || newSize_ < 0) return false;
    auto* block = static_cast<uint8_t*>(MemResize(nullptr, size_t(newSize_ > 0 ? newSize_ : 1)));
    if (block == nullptr) return false;
    int32_t from = 0;
    int32_t to = 0;
    for (const ImageEdit& edit : edits_) {
        memcpy(block + to, copy_ + from, size_t(edit.position - from));
        to += edit.position - from;
        if (edit.data != nullptr) {
            memcpy(block + to, edit.data, size_t(edit.inserted));
        } else {
            memset(block + to, 0, size_t(edit.inserted));
        }
        to += edit.inserted;
        from = edit.position + edit.removed;
    }
    // EditsFit has made sure that from never passes the next edit or the end, so no length here is
    // negative.
    memcpy(block + to, copy_ + from, size_t(size_ - from));
    MemFree(copy_);
    copy_ = block;
    FreeEdits();
    size_ = newSize_;
    return true;
}

// Keeps the copy and the edits, so Build can still follow. After a failed write nothing more is
// sent, but the earlier pieces are already in the stream.
bool ImageEditor::WriteTo(DataStream& stream) {
    Relocate();
    if (copy_ == nullptr || !EditsFit() || newSize_ < 0) return false;
    static const uint8_t kZeros[kImageEditorZeroPiece] = {};
    int32_t from = 0;
    bool ok = true;
    for (const ImageEdit& edit : edits_) {
        ok = ok && WriteAll(stream, copy_ + from, edit.position - from);
        if (edit.data != nullptr) {
            ok = ok && WriteAll(stream, edit.data, edit.inserted);
        } else {
            // 40 zeros go out as 16, 16 and 8.
            for (int32_t left = edit.inserted; ok && left > 0; left -= kImageEditorZeroPiece) {
                const int32_t piece = left < kImageEditorZeroPiece ? left : kImageEditorZeroPiece;
                ok = WriteAll(stream, kZeros, piece);
            }
        }
        from = edit.position + edit.removed;
    }
    return ok && WriteAll(stream, copy_ + from, size_ - from);
}

void ImageEditor::WriteWord(const void* address, uint32_t value) {
    const int32_t offset = OffsetOf(address, kWordBytes);
    if (offset < 0 || offset % kWordBytes != 0 || copy_ == nullptr) {
        platform::BreakOrReport("ImageEditor: word write off a word of the block");
        return;
    }
    StoreWord(offset, value);
}

}  // namespace runtime
