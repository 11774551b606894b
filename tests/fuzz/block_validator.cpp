// Feeds arbitrary bytes to the versioned block reader and the block checks,
// then uses whatever passed the checks the way a catalog would: every field
// the checks accepted must be safe to follow.
//
// The input is a sized block file of a small catalog-like layout:
//   0 size | 4 name index | 16 texts (RelArray<StrRef>) | 24 words (RelArray<u32>)
//   | 32 links (RelArray<RelOffset>, each to one word)
#include <cstdint>
#include <cstring>
#include <memory>

#include "runtime/base/log_hook.h"
#include "runtime/base/mspace.h"
#include "runtime/base/name_hash.h"
#include "runtime/base/string_array.h"
#include "runtime/files/blob_builder.h"
#include "runtime/files/block_bounds.h"
#include "runtime/files/memory_stream.h"
#include "runtime/files/name_index.h"
#include "runtime/files/versioned_block.h"

using namespace runtime;

namespace {

constexpr uint32_t kHeaderSize = 40;

struct Header {
    uint32_t size;
    NameIndex names;
    RelArray<StrRef> texts;
    RelArray<uint32_t> words;
    RelArray<RelOffset> links;
};
static_assert(sizeof(Header) == kHeaderSize);

bool CheckLayout(const void* block, uint32_t size) {
    const BlockBounds bounds(block, size);
    if (size < kHeaderSize) return false;
    const auto* header = static_cast<const Header*>(block);
    if (!bounds.CheckNameIndex(header->names) || !bounds.CheckTexts(header->texts) ||
        !bounds.CheckArray(header->words) || !bounds.CheckArray(header->links)) {
        return false;
    }
    for (const RelOffset& link : header->links) {
        if (!bounds.CheckOffset(link, sizeof(uint32_t), true)) return false;
    }
    return true;
}

volatile uint32_t g_sink;

void Use(const Header& header) {
    uint32_t sum = 0;
    const StrRef* names = header.names.Names();
    for (uint32_t i = 0; i < header.names.count; ++i) {
        const int32_t found = header.names.Find(names[i].View());
        if (found >= static_cast<int32_t>(header.names.count) ||
            (found >= 0 && !names[found].Equals(names[i].View()))) {
            __builtin_trap();
        }
        sum += static_cast<uint32_t>(found);
    }
    HashedStringArray list;
    for (const StrRef& text : header.texts) {
        list.Add(String(text.Data(), static_cast<int32_t>(text.length)));
        sum += NameHash(text.View());
        sum += static_cast<uint32_t>(header.names.Find(text.View()));
    }
    list.UpdateHashes();
    for (int i = 0; i < list.count; ++i) {
        if (list.Find(list[i].View()) > i) __builtin_trap();
    }
    for (uint32_t word : header.words) sum += word;
    for (const RelOffset& link : header.links) {
        if (const auto* word = link.Get<const uint32_t>()) sum += *word;
    }

    // Rebuilt with the builder, the texts are found again by name.
    BlobBuilder blob;
    if (blob.Start(16) && blob.PutHashedNames(blob.At(4), list)) {
        const auto* rebuilt = reinterpret_cast<const NameIndex*>(blob.At(4));
        for (int i = 0; i < list.count; ++i) {
            if (rebuilt->Find(list[i].View()) != list.Find(list[i].View())) __builtin_trap();
        }
    }
    g_sink = sum;
}

void Quiet(uint32_t, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const LogLineHook saved = SetLogLineHook(Quiet);
    (void)saved;
    MemoryStream stream(const_cast<uint8_t*>(data), size);
    if (size >= 4 && data[0] == kSoundBankBlockVersion) {
        // The tagged shape: only its reader.
        void* tagged = ReadTaggedBlockFrom(stream, kSoundBankBlockVersion, nullptr, "fuzz");
        if (tagged != nullptr && TaggedBlockSize(tagged) < kTaggedBlockHeader) __builtin_trap();
        MemFree(tagged);
        return 0;
    }
    void* block = ReadVersionedBlockFrom(stream, kModelElementBlockVersion, nullptr, "fuzz");
    if (block == nullptr) return 0;
    // An exact-size copy from the C library, so the address sanitizer sees
    // every read past the block's end.
    const uint32_t blockSize = SizedBlockSize(block);
    std::unique_ptr<uint8_t[]> copy(new uint8_t[blockSize]);
    memcpy(copy.get(), block, blockSize);
    MemFree(block);
    if (CheckLayout(copy.get(), blockSize)) Use(*reinterpret_cast<const Header*>(copy.get()));
    return 0;
}
