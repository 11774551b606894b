// Builds compiled data blocks for tests: a growing byte buffer with its
// fields addressed by offset, so self-relative fields are written as the
// difference of two offsets and stay valid while the buffer grows.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class BlockWriter {
public:
    // A block whose header takes headerSize zero bytes.
    explicit BlockWriter(uint32_t headerSize) : bytes_(headerSize, 0) {}

    // n zero bytes appended at a 4-byte boundary; their offset.
    uint32_t Reserve(uint32_t n);
    uint32_t Size() const { return static_cast<uint32_t>(bytes_.size()); }

    void U32(uint32_t at, uint32_t value) { Put(at, value); }
    void I32(uint32_t at, int32_t value) { Put(at, value); }
    void F32(uint32_t at, float value) { Put(at, value); }
    uint32_t GetU32(uint32_t at) const {
        uint32_t value;
        memcpy(&value, bytes_.data() + at, 4);
        return value;
    }
    // A RelOffset at field to target (0: none).
    void Rel(uint32_t field, uint32_t target);
    // A RelArray at field: count and items (items 0 when count is 0).
    void Array(uint32_t field, uint32_t count, uint32_t items);
    // A StrRef at field to a copy of text appended to the block.
    void Text(uint32_t field, const std::string& text);
    // A NameIndex at field: names and their NameHash values appended.
    void Names(uint32_t field, const std::vector<std::string>& names);
    // Writes the block's size into the word at offset.
    void StoreSize(uint32_t offset = 0) { U32(offset, Size()); }

    const std::vector<uint8_t>& Bytes() const { return bytes_; }
    // The file of a sized block: version, then the block (size at 0).
    std::string SizedFile(uint32_t version);
    // The file of a tagged block: version, then the block (tag at 0, size at 4).
    std::string TaggedFile(uint32_t version);

private:
    template <typename T>
    void Put(uint32_t at, T value) {
        memcpy(bytes_.data() + at, &value, sizeof(value));
    }
    std::vector<uint8_t> bytes_;
};

// A compiled table image file whose root has these child names (each child
// an empty group): {u32 size; image}.
std::string TableImageWithNames(const std::vector<std::string>& names);
