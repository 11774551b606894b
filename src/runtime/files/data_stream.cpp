/*
 * Builds the record formats on top of the virtual Read, Write, Tell and SetPosition, and
 * implements one stream that keeps its bytes as hexadecimal text. Writers go through WriteAll and
 * readers through ReadAll, which turn a short transfer into false. Array and string readers bound
 * their count by Remaining before they allocate. A failed record does not move the position back,
 * so a caller that wants to retry has to seek.
 */
#include "runtime/files/data_stream.h"

#include <cstring>

#include "runtime/base/hex_text.h"

namespace runtime {

uint64_t DataStream::Seek(int64_t offset, int origin) {
    switch (origin) {
        case kSeekBegin:
            // A negative offset becomes a position near 2^64; nothing is clamped here.
            SetPosition(static_cast<uint64_t>(offset));
            break;
        case kSeekCurrent:
            SetPosition(Tell() + static_cast<uint64_t>(offset));
            break;
        case kSeekEnd:
            // The offset is subtracted: with 100 bytes, offset 10 gives position 90.
            SetPosition(Size() - static_cast<uint64_t>(offset));
            break;
        default:
            break;
    }
    return 0;
}

uint64_t DataStream::WriteAt(uint64_t position, const void* data, int64_t count) {
    const uint64_t saved = Tell();
    SetPosition(position);
    const uint64_t written = Write(data, count);
    // Restored after a short transfer too; only the returned count tells of it.
    SetPosition(saved);
    return written;
}

uint64_t DataStream::ReadAt(uint64_t position, void* data, int64_t count) {
    const uint64_t saved = Tell();
    SetPosition(position);
    const uint64_t read = Read(data, count);
    SetPosition(saved);
    return read;
}

uint64_t DataStream::Remaining() {
    const uint64_t size = Size();
    const uint64_t position = Tell();
    return position < size ? size - position : 0;
}

bool DataStream::ReadAll(void* data, uint64_t count) {
    unsigned char scratch[16];
    // Larger reads go straight into the target and may leave it partly filled, so ReadString and
    // ReadU32Array discard their buffers on failure.
    if (count > sizeof(scratch)) return Read(data, static_cast<int64_t>(count)) == count;
    if (Read(scratch, static_cast<int64_t>(count)) != count) return false;
    memcpy(data, scratch, count);
    return true;
}

uint32_t DataStream::ReadU32Value(bool* ok) {
    uint32_t value = 0;
    const bool read = ReadU32(&value);
    if (ok != nullptr) *ok = read;
    return read ? value : 0;
}

bool DataStream::WriteWords3(const uint32_t* record) {
    bool ok = WriteU32(record[0]);
    // The call stands before the && so that the later words are still written after a failure, and
    // the result remembers it.
    ok = WriteU32(record[1]) && ok;
    return WriteU32(record[2]) && ok;
}

bool DataStream::WriteCounted(const void* data, uint32_t count) {
    const bool ok = WriteU32(count);
    return WriteAll(data, count) && ok;
}

bool DataStream::WriteString(TextRef text) {
    return WriteCounted(text.data, static_cast<uint32_t>(text.length));
}

bool DataStream::ReadString(String* text) {
    text->Release();
    uint32_t length = 0;
    // Checked before allocating, so a damaged length cannot ask for more memory than the stream
    // has bytes.
    if (!ReadU32(&length) || length > Remaining() || length > INT32_MAX) return false;
    if (length == 0) return true;
    // Filled apart from the target, which stays empty if the bytes cannot be read.
    String read;
    char* chars = read.Allocate(static_cast<int32_t>(length));
    if (chars == nullptr || !ReadAll(chars, length)) return false;
    *text = static_cast<String&&>(read);
    return true;
}

bool DataStream::WriteU32Array(const baseArray<uint32_t>& words) {
    const bool ok = WriteU32(static_cast<uint32_t>(words.count));
    return WriteAll(words.data, sizeof(uint32_t) * static_cast<uint64_t>(words.count)) && ok;
}

bool DataStream::ReadU32Array(baseArray<uint32_t>* words) {
    words->clear();
    uint32_t count = 0;
    // Dividing the bytes left avoids overflow in count x 4: with 10 bytes left, a count of 2
    // passes and 3 fails.
    if (!ReadU32(&count) || count > Remaining() / sizeof(uint32_t) || count > INT32_MAX) {
        return false;
    }
    if (count == 0) return true;
    if (words->Grow(static_cast<int>(count)) < 0) return false;
    if (!ReadAll(words->data, sizeof(uint32_t) * uint64_t{count})) {
        words->clear();
        return false;
    }
    return true;
}

bool DataStream::WriteStringArray(const StringArray& texts) {
    bool ok = WriteU32(static_cast<uint32_t>(texts.count));
    for (const String& text : texts) ok = WriteString(text) && ok;
    return ok;
}

bool DataStream::ReadStringArray(StringArray* texts) {
    texts->clear();
    uint32_t count = 0;
    // Every text takes at least its length word.
    if (!ReadU32(&count) || count > Remaining() / sizeof(uint32_t) || count > INT32_MAX) {
        return false;
    }
    if (count == 0) return true;
    // The new texts are empty strings already.
    if (texts->Grow(static_cast<int>(count)) < 0) return false;
    for (String& text : *texts) {
        if (!ReadString(&text)) {
            // One bad text drops those already read, so the caller gets the whole array or an
            // empty one.
            texts->clear();
            return false;
        }
    }
    return true;
}

bool DataStream::WriteAlign(uint32_t value) {
    const auto position = static_cast<int64_t>(Tell());
    // Taken before the pad word is written, which is 4 bytes and leaves the remainder unchanged.
    // At position 10 the pad is 2 and the record ends at 16; at 8 the pad is 4 and it also ends at
    // 16. The pad is never above 4, so it fits in the bytes of value.
    const auto pad = static_cast<uint32_t>(kStreamAlignment - position % kStreamAlignment);
    const bool ok = WriteU32(pad);
    return WriteAll(&value, pad) && ok;
}

bool DataStream::SkipAlign() {
    uint32_t pad = 0;
    if (!ReadU32(&pad) || pad < 1 || pad > kStreamAlignment || pad > Remaining()) return false;
    SetPosition(Tell() + pad);
    return true;
}

uint32_t ByteSwap32(uint32_t value) {
    return __builtin_bswap32(value);
}
uint64_t ByteSwap64(uint64_t value) {
    return __builtin_bswap64(value);
}

// ---------------------------------------------------------------------------

uint64_t HexTextStream::Write(const void* data, int64_t count) {
    if (data == nullptr || count <= 0) return 0;
    // The text holds at most INT32_MAX / 2 bytes; a position past that (one
    // sought before the start lies near 2^64) takes no bytes, and the end is
    // formed only when it cannot wrap.
    if (position_ > INT32_MAX / 2 || static_cast<uint64_t>(count) > INT32_MAX / 2 - position_)
        return 0;
    const uint64_t end = position_ + static_cast<uint64_t>(count);
    // Two digits per byte; the bound on end keeps this within int32_t.
    const auto digits = static_cast<int32_t>(2 * end);
    const int32_t had = text_.Length();
    // Bytes of this stream's own text: growing or unsharing it replaces the
    // buffer they lie in, which this reference keeps until they are read.
    String source;
    // Compared as integers, since data usually belongs to an unrelated buffer.
    const auto at = reinterpret_cast<uintptr_t>(data);
    const auto start = reinterpret_cast<uintptr_t>(text_.Data());
    if (text_.Data() != nullptr && at >= start && at - start < static_cast<uint64_t>(had))
        source = text_;
    // Only grows: writing inside the existing text replaces digits and keeps the length.
    if (had < digits) text_.Resize(digits);
    char* chars = text_.MakeWritable();
    // Covers a failed Resize as well as a failed unsharing; the position has not moved yet.
    if (chars == nullptr || text_.Length() < digits) return 0;
    // A gap left by a position past the end reads as zero bytes.
    for (int32_t i = had; i < static_cast<int32_t>(2 * position_); ++i) chars[i] = '0';
    // For text "AB", position 3 and one byte, digits 2 to 5 were just filled with '0' and the byte
    // lands in digits 6 and 7.
    HexEncodeInto(chars + 2 * position_, data, static_cast<int32_t>(count), true);
    position_ = end;
    return static_cast<uint64_t>(count);
}

uint64_t HexTextStream::Read(void* data, int64_t count) {
    if (data == nullptr || count <= 0) return 0;
    const uint64_t size = Size();
    if (position_ >= size) return 0;
    uint64_t n = static_cast<uint64_t>(count);
    // A read across the end is cut to what is left and returns the smaller count.
    if (n > size - position_) n = size - position_;
    HexDecodeInto(data, text_.Data() + 2 * position_, static_cast<int32_t>(n));
    position_ += n;
    return n;
}

}  // namespace runtime
