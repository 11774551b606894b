// Changes the layout of a finished self-relative block without breaking it.
// The caller lists edits against the block as it is (byte ranges to remove,
// bytes to insert, padding to realign), marks in the type map the words
// that hold a RelOffset (5, as the image writer marks them), and the editor
// shifts every such offset so that it still reaches the same bytes in the
// new layout, then produces the edited block in a new buffer or writes it to
// a stream. Offsets are written in native or big-endian order.
//
// Edits must not overlap: an edit that starts inside the range an earlier
// one removes makes Build and WriteTo fail (reported) instead of producing
// a block with bytes missing or doubled.
#pragma once

#include <cstdint>

#include "runtime/base/base_array.h"

namespace runtime {

class DataStream;

// Type map mark of a word that holds a RelOffset.
constexpr uint8_t kImageMarkRelOffset = 5;
// Inserted zeros are written to streams in pieces of this many bytes.
constexpr int32_t kImageEditorZeroPiece = 16;

struct ImageEdit {
    int32_t position;     // byte offset in the block as it is
    int32_t removed;      // bytes dropped at position
    int32_t inserted;     // bytes put at position
    const uint8_t* data;  // the inserted bytes, null for zeros
    int32_t alignment;    // 0 = none
    bool owned;           // the editor copied data and frees it
};

class ImageEditor {
public:
    ImageEditor() = default;
    ~ImageEditor() { Destroy(); }
    ImageEditor(const ImageEditor&) = delete;
    ImageEditor& operator=(const ImageEditor&) = delete;

    // Copies the block and makes a zeroed type map; false when memory runs
    // out or size is negative. The block may be the editor's own (a second
    // round on what Build made): the editor then keeps it, as the block
    // that edit addresses point into, until the next Start or Destroy.
    bool Start(const void* block, int32_t size);
    // 1 = offsets are written big-endian, 0 = native.
    void SetBigEndian(bool bigEndian) { bigEndian_ = bigEndian; }
    // One byte per block byte; the caller marks RelOffset words with 5.
    uint8_t* TypeMap() { return typeMap_; }

    // An edit at address - block start (address in the caller's block):
    // removed bytes go, inserted bytes of data (not copied; null for zeros)
    // come. False (nothing added) for a range outside the block.
    bool AddEdit(const void* address, int32_t removed, const void* data, int32_t inserted);
    // The same with a private copy of size bytes of data.
    bool AddEditCopy(const void* address, int32_t removed, const void* data, int32_t size);
    // Drops the padding the block has at address ((-position) mod alignment
    // bytes) and inserts as many zeros as realign the new position;
    // alignment is a power of two.
    bool AddAlignment(const void* address, int32_t alignment);

    // Where a byte of the block as it is lands in the new layout.
    int32_t NewPosition(int32_t oldPosition) const;
    // Sorts the edits, sizes the alignment edits and rewrites every marked
    // RelOffset of the copy (once; later calls do nothing). When the edited
    // block would pass INT32_MAX bytes, NewSize becomes -1, no offset is
    // rewritten, and Build and WriteTo fail.
    void Relocate();
    // Relocate, then the edited block in a new buffer, which becomes the
    // editor's block (Block, NewSize); the copy, owned data and edits go.
    bool Build();
    // Relocate, then the pieces of the edited block written to stream;
    // false when an edit overlaps or a write failed.
    bool WriteTo(DataStream& stream);
    // Frees the copy, the map, owned data and the edit list.
    void Destroy();

    // Stores a word at the same offset of the copy, in the chosen order; an
    // address not on a word of the block is reported and ignored.
    void WriteWord(const void* address, uint32_t value);

    int32_t Size() const { return size_; }
    int32_t NewSize() const { return newSize_; }
    // The copy being edited, or after Build the new block (freed by
    // Destroy unless taken).
    const uint8_t* Block() const { return copy_; }
    // Hands the built block over (free it with MemFree).
    uint8_t* TakeBlock();
    int32_t EditCount() const { return edits_.count; }
    const ImageEdit& Edit(int32_t i) const { return edits_[i]; }

private:
    // Offset of address in the caller's block, -1 when outside.
    int32_t OffsetOf(const void* address, int32_t bytes) const;
    bool Add(const ImageEdit& edit);
    void StoreWord(int32_t offset, uint32_t value);
    // The edits sorted do not overlap.
    bool EditsFit() const;
    void FreeEdits();

    int32_t size_ = 0;
    int32_t newSize_ = 0;
    const uint8_t* source_ = nullptr;
    // The editor's former block, started from.
    uint8_t* ownSource_ = nullptr;
    int32_t ownSourceSize_ = 0;
    uint8_t* copy_ = nullptr;
    uint8_t* typeMap_ = nullptr;
    bool bigEndian_ = false;
    bool relocated_ = false;
    baseArray<ImageEdit> edits_;
};

}  // namespace runtime
