// The one byte stream through which the engine reads and writes files and
// memory blocks, with the record members of its binary files. Data is
// little-endian and written as it lies in memory; nothing converts byte order.
//
// Records: counts and lengths are unsigned 32-bit words, texts carry no
// terminator, and the alignment block is a 32-bit pad of 1 to 4 followed by
// that many bytes. The readers bound every count by the bytes left in the
// stream and report a record that is cut short as a failure, leaving the
// target as it was (strings and arrays empty).
#pragma once

#include <cstdint>

#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "runtime/base/string_array.h"

namespace runtime {

// Seek origins.
constexpr int kSeekBegin = 0;
constexpr int kSeekCurrent = 1;
constexpr int kSeekEnd = 2;

// The alignment block pads to this boundary.
constexpr uint64_t kStreamAlignment = 4;

class DataStream {
public:
    virtual ~DataStream() = default;

    // The bytes actually moved (0 for a null buffer or a count below 1).
    virtual uint64_t Write(const void* data, int64_t count) = 0;
    virtual uint64_t Read(void* data, int64_t count) = 0;
    virtual uint64_t Tell() = 0;
    // Origin kSeekEnd counts offset back from the end; an unknown origin does
    // nothing. Always returns 0.
    virtual uint64_t Seek(int64_t offset, int origin);
    // Returns a value of the stream kind's own; no caller relies on it.
    virtual uint64_t SetPosition(uint64_t position) = 0;
    virtual uint64_t Size() = 0;
    // Transfer at a position, leaving the stream's position as it was.
    virtual uint64_t WriteAt(uint64_t position, const void* data, int64_t count);
    virtual uint64_t ReadAt(uint64_t position, void* data, int64_t count);
    virtual void Hook(uintptr_t argument) {}

    // Bytes between the position and the end (0 when past the end).
    uint64_t Remaining();

    // Each writer returns true when every byte went through; each reader
    // true when the whole record was there.
    bool WriteU32(uint32_t value) { return WriteAll(&value, sizeof(value)); }
    bool ReadU32(uint32_t* value) { return ReadAll(value, sizeof(*value)); }
    // The word read, 0 when the stream ended first (*ok tells which).
    uint32_t ReadU32Value(bool* ok = nullptr);
    bool WriteU64(uint64_t value) { return WriteAll(&value, sizeof(value)); }
    bool ReadU64(uint64_t* value) { return ReadAll(value, sizeof(*value)); }
    bool WriteBytes12(const void* record) { return WriteAll(record, 12); }
    bool ReadBytes12(void* record) { return ReadAll(record, 12); }
    // A 12-byte record of three words, one word at a time.
    bool WriteWords3(const uint32_t* record);
    // u32 count, then the bytes.
    bool WriteCounted(const void* data, uint32_t count);
    bool WriteString(TextRef text);
    bool ReadString(String* text);
    bool WriteU32Array(const baseArray<uint32_t>& words);
    bool ReadU32Array(baseArray<uint32_t>* words);
    bool WriteStringArray(const StringArray& texts);
    bool ReadStringArray(StringArray* texts);
    // pad = 4 - (Tell() mod 4), written as a word, then pad bytes of value.
    bool WriteAlign(uint32_t value = 0);
    // Reads the pad word and steps over the pad; false when it is not 1 to
    // 4 or the stream ends first.
    bool SkipAlign();

private:
    bool WriteAll(const void* data, uint64_t count) {
        return Write(data, static_cast<int64_t>(count)) == count;
    }
    // Reads into a scratch copy so that a short read leaves *data alone.
    bool ReadAll(void* data, uint64_t count);
};

uint32_t ByteSwap32(uint32_t value);
uint64_t ByteSwap64(uint64_t value);

// A stream kept as text, two upper-case hexadecimal digits per byte.
class HexTextStream : public DataStream {
public:
    HexTextStream() = default;
    explicit HexTextStream(const String& text) : text_(text) {}

    uint64_t Write(const void* data, int64_t count) override;
    uint64_t Read(void* data, int64_t count) override;
    uint64_t Tell() override { return position_; }
    uint64_t SetPosition(uint64_t position) override { return position_ = position; }
    uint64_t Size() override { return static_cast<uint64_t>(text_.Length()) / 2; }

    const String& Text() const { return text_; }

private:
    String text_;
    uint64_t position_ = 0;
};

}  // namespace runtime
