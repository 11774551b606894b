/*
 * Makes a copy of a script image in which the 32-bit words the walk visits are byte-reversed if
 * the mode asks for it. Start copies the image and clears a map of marks, SwapScriptImage walks
 * the records, and TakeOutput hands over the result. Counts and offsets are read from the source
 * image, which is never modified, so the walk can go on through words already converted in the
 * copy. The first failure turns all later conversions into no-ops until Reset.
 */
#include "script/compiler/image_writer.h"

#include <cstring>

#include "platform/kernel/kernel.h"
#include "runtime/base/mspace.h"
#include "runtime/files/self_relative.h"
#include "script/table/table_node.h"
#include "script/vm/script_image.h"

namespace script {

namespace {

// Field offsets inside the records the walk visits.
constexpr int32_t kWordSize = 4;
constexpr int32_t kPairSize = 8;
// A name map is three words: the count at 0, then the offsets of the names and of their hashes.
constexpr int32_t kNameMapNames = 4;
constexpr int32_t kNameMapHashes = 8;

const uint8_t* At(const void* base, int32_t offset) {
    return static_cast<const uint8_t*>(base) + offset;
}

}  // namespace

bool ImageWriter::Start(const void* image, int32_t size, int32_t mode) {
    Reset();
    if (image == nullptr || size < 0) return false;
    // At least one byte is requested, so a null result can only mean that the allocation failed.
    const size_t bytes = size_t(size > 0 ? size : 1);
    output_ = static_cast<uint8_t*>(MemResize(nullptr, bytes));
    marks_ = static_cast<uint8_t*>(MemResize(nullptr, bytes));
    if (output_ == nullptr || marks_ == nullptr) {
        Reset();
        return false;
    }
    // Only the pointer is kept, so the source image must outlive the walk.
    image_ = static_cast<const uint8_t*>(image);
    size_ = size;
    mode_ = mode;
    // Copying everything first means that bytes the walk does not visit, such as string
    // characters, come out unchanged.
    memcpy(output_, image, size_t(size));
    memset(marks_, kMarkUntouched, bytes);
    return true;
}

void ImageWriter::Reset() {
    MemFree(output_);
    MemFree(marks_);
    output_ = nullptr;
    marks_ = nullptr;
    image_ = nullptr;
    size_ = 0;
    failed_ = false;
}

uint8_t* ImageWriter::TakeOutput() {
    // Ownership passes to the caller, and the null keeps Reset from freeing the buffer. The buffer
    // is handed out even after a failure, so Failed has to be asked first, and no conversion may
    // follow.
    uint8_t* output = output_;
    output_ = nullptr;
    return output;
}

void ImageWriter::Fail(const char* text) {
    // Only the first failure is reported; what comes after it is usually a consequence.
    if (!failed_) platform::BreakOrReport(text);
    failed_ = true;
}

void ImageWriter::ConvertWord(int32_t offset) {
    if (failed_) return;
    if (offset < 0 || offset > size_ - kWordSize || offset % kWordSize != 0) {
        Fail("ImageWriter: word outside the image");
        return;
    }
    // The bytes come from the source, so a second conversion would give the same result. What this
    // catches is overlapping records or a walk that visits one twice.
    if (marks_[offset] != kMarkUntouched) {
        Fail("ImageWriter: word converted twice");
        return;
    }
    // Marked in every mode, so the layout is checked even when nothing is reversed.
    marks_[offset] = kMarkWord;
    if (mode_ != kImageWriterReverse) return;
    // At offset 8, source bytes 11 22 33 44 become 44 33 22 11: output 8 takes source byte 11, and
    // so on.
    for (int32_t i = 0; i < kWordSize; ++i) output_[offset + i] = image_[offset + 3 - i];
}

int32_t ImageWriter::OffsetOf(const void* address) {
    const auto p = reinterpret_cast<uintptr_t>(address);
    const auto start = reinterpret_cast<uintptr_t>(image_);
    // The address must lie in the source image, not in the copy. p < start is tested first because
    // the subtraction is unsigned and would wrap.
    if (failed_ || image_ == nullptr || p < start || p - start > uintptr_t(size_ - kWordSize) ||
        (p - start) % kWordSize != 0) {
        Fail("ImageWriter: misaligned word");
        return -1;
    }
    return static_cast<int32_t>(p - start);
}

int32_t ImageWriter::ReadWord(const void* address) const {
    int32_t value;
    memcpy(&value, address, sizeof(value));
    return value;
}

void ImageWriter::Word(const void* address) {
    const int32_t offset = OffsetOf(address);
    if (offset >= 0) ConvertWord(offset);
}

void ImageWriter::Ref(const void* address) {
    const int32_t offset = OffsetOf(address);
    if (offset < 0) return;
    ConvertWord(offset);
    // The bytes are treated like any other word's; only the mark records that this one is an
    // offset. No word changes place, so the distance it holds stays right.
    if (!failed_) marks_[offset] = kMarkRelOffset;
}

void ImageWriter::Pair(const void* address) {
    // Converts a count or length and the offset after it, but not what the offset leads to;
    // callers walk that themselves where it contains words.
    Word(address);
    Ref(At(address, kWordSize));
}

void ImageWriter::StringArray(const void* address) {
    Pair(address);
    if (failed_) return;
    const auto& texts = *static_cast<const RelArray<StrRef>*>(address);
    for (const StrRef& text : texts) {
        Pair(&text);
        if (failed_) return;
    }
}

void ImageWriter::NameMap(const void* address) {
    Word(address);
    Ref(At(address, kNameMapNames));
    Ref(At(address, kNameMapHashes));
    if (failed_) return;
    const uint32_t count = static_cast<uint32_t>(ReadWord(address));
    // With no entries the offsets are converted but not followed.
    if (count == 0) return;
    const auto* names = reinterpret_cast<const RelOffset*>(At(address, kNameMapNames));
    const auto* hashes = reinterpret_cast<const RelOffset*>(At(address, kNameMapHashes));
    for (uint32_t i = 0; i < count && !failed_; ++i) {
        Pair(names->GetUnchecked<const StrRef>() + i);
    }
    for (uint32_t i = 0; i < count && !failed_; ++i) {
        Word(hashes->GetUnchecked<const uint32_t>() + i);
    }
}

void ImageWriter::WordArray(const void* address) {
    Pair(address);
    const auto& words = *static_cast<const RelArray<uint32_t>*>(address);
    for (const uint32_t& word : words) {
        if (failed_) return;
        Word(&word);
    }
}

void SwapTableImage(ImageWriter& writer, const TableImageNode& node) {
    writer.Word(&node.type);
    writer.Word(&node.number);
    writer.Pair(&node.text);
    // Only group nodes have names and children; the words stay 0 elsewhere
    // and are not followed (the image check did not look behind them).
    if (node.type != kScriptEmpty) {
        writer.Pair(&node.names);
        writer.Pair(&node.children);
        return;
    }
    writer.StringArray(&node.names);
    writer.Pair(&node.children);
    if (writer.Failed()) return;
    // Recurses as deep as the tables nest. Each child's own words are converted by its call, since
    // the Pair above covers only the reference to the array.
    for (const TableImageNode& child : node.children) {
        SwapTableImage(writer, child);
        if (writer.Failed()) return;
    }
}

bool SwapScriptImage(ImageWriter& writer, const ScriptImage& image) {
    // The walk follows the counts and offsets it finds, so they have to be checked before the
    // first one is used.
    if (!CheckScriptImage(&image, image.size)) {
        platform::BreakOrReport("ImageWriter: the script image does not pass its checks");
        return false;
    }
    // The reference count (word 4) stays as it is: 0 in a stored image.
    writer.Word(&image.size);
    writer.Pair(&image.path);
    writer.Pair(&image.folder);
    writer.Pair(&image.imports);
    writer.StringArray(&image.strings);
    writer.NameMap(&image.natives);
    writer.NameMap(&image.programNames);
    writer.NameMap(&image.globals);
    writer.Pair(&image.programs);
    writer.WordArray(&image.code);
    writer.Word(&image.importSymbolCount);
    // The run-time slots are all 0 and stay so.
    writer.Pair(&image.tableSlots);
    SwapTableImage(writer, image.table);
    // The references to the import and program arrays were converted above; these loops do the
    // records behind them.
    for (const ScriptImport& record : image.imports) {
        writer.Word(&record.line);
        writer.Pair(&record.module);
        writer.Pair(&record.importer);
        writer.Word(&record.tableEntry);
        writer.Word(&record.one);
        writer.Pair(&record.symbols);
        writer.Word(&record.firstSymbol);
        for (const ScriptImportSymbol& symbol : record.symbols) {
            writer.Pair(&symbol.name);
            writer.Word(&symbol.value);
        }
    }
    for (const ScriptProgram& program : image.programs) {
        // Only the reference is converted: the words of image.code are already done, and visiting
        // one again would fail as converted twice.
        writer.Ref(&program.code);
        writer.NameMap(&program.variables);
        writer.Word(&program.publicCount);
        writer.Word(&program.bufferSize);
    }
    // Pair must cover a StrRef exactly, or the string loops would skip or repeat words.
    static_assert(sizeof(StrRef) == kPairSize);
    // The loops above need no checks of their own, because a failure anywhere sticks and shows up
    // here.
    return !writer.Failed();
}

}  // namespace script
