/*
 * Keeps the block in one byte vector and works with offsets, because growing may move the storage.
 * Space is appended first, and the fields that refer to it are written afterwards as distances
 * from their own position, with 0 for no target. The finished bytes leave as a string with one
 * 32-bit word in front, either the caller's version or the image's size.
 */
#include "support/block_writer.h"

#include "runtime/base/name_hash.h"

using namespace runtime;

uint32_t BlockWriter::Reserve(uint32_t n) {
    while (bytes_.size() % 4 != 0) bytes_.push_back(0);
    // Taken after the padding: with 5 bytes present, Reserve(6) returns 8 and leaves 14 bytes.
    const auto at = static_cast<uint32_t>(bytes_.size());
    bytes_.resize(bytes_.size() + n, 0);
    return at;
}

void BlockWriter::Rel(uint32_t field, uint32_t target) {
    // Field 20 and target 52 store 32; a target before the field gives a negative value.
    I32(field, target == 0 ? 0 : static_cast<int32_t>(target) - static_cast<int32_t>(field));
}

void BlockWriter::Array(uint32_t field, uint32_t count, uint32_t items) {
    U32(field, count);
    Rel(field + 4, count == 0 ? 0 : items);
}

void BlockWriter::Text(uint32_t field, const std::string& text) {
    const uint32_t at = Reserve(static_cast<uint32_t>(text.size()));
    memcpy(bytes_.data() + at, text.data(), text.size());
    U32(field, static_cast<uint32_t>(text.size()));
    Rel(field + 4, text.empty() ? 0 : at);
}

void BlockWriter::Names(uint32_t field, const std::vector<std::string>& names) {
    const auto n = static_cast<uint32_t>(names.size());
    // Both tables are reserved before any text, so each stays contiguous while Text appends the
    // strings behind them.
    const uint32_t refs = Reserve(8 * n);
    const uint32_t hashes = Reserve(4 * n);
    for (uint32_t i = 0; i < n; ++i) {
        Text(refs + 8 * i, names[i]);
        U32(hashes + 4 * i, NameHash(names[i].data(), static_cast<int32_t>(names[i].size())));
    }
    U32(field, n);
    Rel(field + 4, n == 0 ? 0 : refs);
    Rel(field + 8, n == 0 ? 0 : hashes);
}

std::string BlockWriter::SizedFile(uint32_t version) {
    std::string file(reinterpret_cast<const char*>(&version), 4);
    file.append(reinterpret_cast<const char*>(bytes_.data()), bytes_.size());
    return file;
}

std::string BlockWriter::TaggedFile(uint32_t version) {
    return SizedFile(version);
}

std::string TableImageWithNames(const std::vector<std::string>& names) {
    // Root node, the child name array, the child nodes (empty groups).
    BlockWriter image(32);
    const auto n = static_cast<uint32_t>(names.size());
    const uint32_t refs = image.Reserve(8 * n);
    // With two names the refs start at 32, the nodes at 48 and the texts at 112.
    const uint32_t nodes = image.Reserve(32 * n);
    for (uint32_t i = 0; i < n; ++i) image.Text(refs + 8 * i, names[i]);
    image.Array(16, n, refs);
    image.Array(24, n, nodes);
    const uint32_t size = image.Size();
    std::string file(reinterpret_cast<const char*>(&size), 4);
    file.append(reinterpret_cast<const char*>(image.Bytes().data()), size);
    return file;
}
