// Turns a finished little-endian block into the byte order of a big-endian
// target. Every 32-bit word the walk names is copied reversed into an output
// of the block's size (bytes it does not name, the text of strings, stay as
// they are), and a type mark per block byte records what was done, so that
// no word is converted twice and every word holding a RelOffset is known
// (the marks are what ImageEditor relocates by).
//
// The walks only follow blocks that passed their checks. A misaligned word
// or a word named twice means the walk and the layout disagree: the writer
// reports it, fails, and ignores the rest of the walk.
#pragma once

#include "script/script_namespace.h"

#include <cstdint>

namespace script {

struct ScriptImage;
struct TableImageNode;

// Type marks; only a word's first byte carries its mark.
constexpr uint8_t kMarkUntouched = 0;
constexpr uint8_t kMarkWord = 4;
constexpr uint8_t kMarkRelOffset = 5;

// Mode of Start: reverse the bytes of each word; any other mode only checks
// and marks.
constexpr int32_t kImageWriterReverse = 1;
constexpr int32_t kImageWriterMarkOnly = 0;

class ImageWriter {
public:
    ImageWriter() = default;
    ~ImageWriter() { Reset(); }
    ImageWriter(const ImageWriter&) = delete;
    ImageWriter& operator=(const ImageWriter&) = delete;

    // The output starts as a copy of the image, the marks all 0; false when
    // memory runs out.
    bool Start(const void* image, int32_t size, int32_t mode);
    void Reset();

    // By offset from the image start: the mark must be 0; marks 4 and
    // writes the word reversed.
    void ConvertWord(int32_t offset);
    // By address inside the image.
    void Word(const void* address);
    // Word, then mark 5.
    void Ref(const void* address);
    // Word and Ref: an array header or a string reference.
    void Pair(const void* address);
    // Pair, then Pair on each string reference of the array.
    void StringArray(const void* address);
    // Count, names and hashes; each name's reference and each hash.
    void NameMap(const void* address);
    // Pair, then Word on each element.
    void WordArray(const void* address);

    bool Failed() const { return failed_; }
    int32_t Size() const { return size_; }
    const uint8_t* Output() const { return output_; }
    const uint8_t* Marks() const { return marks_; }
    uint8_t* TakeOutput();

private:
    // Offset of a word at address, -1 (failed) when it is not a whole,
    // aligned word of the image.
    int32_t OffsetOf(const void* address);
    void Fail(const char* text);
    int32_t ReadWord(const void* address) const;

    const uint8_t* image_ = nullptr;
    int32_t size_ = 0;
    uint8_t* output_ = nullptr;
    uint8_t* marks_ = nullptr;
    int32_t mode_ = kImageWriterReverse;
    bool failed_ = false;
};

// The table part of the walk: type and number words, the text reference,
// the name array and the child array of the node, then each child.
void SwapTableImage(ImageWriter& writer, const TableImageNode& node);
// The whole walk of a script image that passed CheckScriptImage (it checks
// first and fails otherwise); false when the writer failed.
bool SwapScriptImage(ImageWriter& writer, const ScriptImage& image);

}  // namespace script
