/*
 * Exercises files that hold a version word followed by a sized or tagged block. The tests either
 * write a block through the library and read it back, or lay out raw words by hand in a temporary
 * folder, which pins both the byte layout and the refusals. The fixture's log recorder tells the
 * silent refusals (no file, another version) from the logged ones (damaged content). Blocks that
 * come from a read or from the catalog builder belong to the test, which frees them with MemFree.
 */
#include "runtime/files/versioned_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/base/mspace.h"
#include "runtime/base/string_array.h"
#include "runtime/files/blob_builder.h"
#include "runtime/files/block_bounds.h"
#include "runtime/files/memory_stream.h"
#include "runtime/files/name_index.h"
#include "runtime/files/path.h"
#include "support/line_recorder.h"
#include "support/temp_folder.h"

using namespace runtime;

namespace {

class VersionedBlockTest : public ::testing::Test {
protected:
    // The division binds tighter than the addition, so the folder path is joined first and the
    // drive prefix goes in front of the result.
    Path PathOf(const std::string& name) const { return Path(("C:" + folder_ / name).c_str()); }
    // A failed ASSERT leaves only this helper: the calling test is marked as failed but carries on
    // with the file unwritten.
    void WriteRaw(const std::string& name, const std::string& bytes) const {
        ASSERT_TRUE(folder_.Write(name, bytes));
    }

    TempFolder folder_;
    test_support::LogRecorder log_{test_support::LogRecorder::kErrorLines};
};

// Appends each word in the machine's own byte order, so the text matches the words as they lie in
// memory; three words give 12 bytes.
std::string Words(std::initializer_list<uint32_t> words) {
    std::string bytes;
    for (uint32_t w : words) bytes.append(reinterpret_cast<const char*>(&w), 4);
    return bytes;
}

// A catalog-like block: size, a name index at 4, a spare run-time word at 16.
constexpr int32_t kHeader = 20;

// Handed to the read as its content check. The size is tested first, so the index at byte 4 is
// examined only when the block holds its whole 20-byte header.
bool CheckCatalog(const void* block, uint32_t size) {
    const BlockBounds bounds(block, size);
    const auto* index = reinterpret_cast<const NameIndex*>(static_cast<const char*>(block) + 4);
    return size >= kHeader && bounds.CheckNameIndex(*index);
}

// Names keep the order of the call, so an index found later is the position in the list: "lamp" in
// door, lamp, crate is 1. Returns null when the header or the names cannot be placed; otherwise
// the caller owns the block.
void* BuildCatalog(std::initializer_list<const char*> names) {
    BlobBuilder blob;
    if (!blob.Start(kHeader)) return nullptr;
    HashedStringArray list;
    for (const char* name : names) list.Add(String::FromCString(name));
    list.UpdateHashes();
    if (!blob.PutHashedNames(blob.At(4), list)) return nullptr;
    return blob.TakeBlock();
}

}  // namespace

TEST_F(VersionedBlockTest, BuiltBlockRoundTripsAndIsLookedUpInPlace) {
    void* built = BuildCatalog({"door", "lamp", "crate"});
    ASSERT_NE(built, nullptr);
    ASSERT_TRUE(WriteVersionedBlock(PathOf("props.m000"), kModelCatalogBlockVersion, built));
    const uint32_t size = SizedBlockSize(built);

    void* block = ReadVersionedBlock(PathOf("props.m000"), kModelCatalogBlockVersion, CheckCatalog);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(SizedBlockSize(block), size);
    EXPECT_EQ(memcmp(block, built, size), 0);
    const auto* index = reinterpret_cast<const NameIndex*>(static_cast<char*>(block) + 4);
    EXPECT_EQ(index->Find(TextRef("lamp")), 1);
    EXPECT_EQ(index->Find(TextRef("crate")), 2);
    EXPECT_EQ(index->Find(TextRef("chair")), -1);
    // The file is the version word and then the block, byte for byte.
    const std::string file = folder_.Read("props.m000");
    EXPECT_EQ(file.size(), size + 4u);
    EXPECT_EQ(file.substr(0, 4), Words({kModelCatalogBlockVersion}));
    EXPECT_EQ(memcmp(file.data() + 4, built, size), 0);
    MemFree(block);
    MemFree(built);
    EXPECT_EQ(log_.Text(), "");
}

TEST_F(VersionedBlockTest, MissingFileOrOtherVersionIsSilent) {
    EXPECT_EQ(ReadVersionedBlock(PathOf("absent.0000"), kModelElementBlockVersion), nullptr);
    // A complete 8-byte block, since the size word counts itself plus one payload word. The
    // version is then the only thing that can cause the refusal.
    WriteRaw("old.0000", Words({kModelElementBlockVersion - 1, 8, 0}));
    EXPECT_EQ(ReadVersionedBlock(PathOf("old.0000"), kModelElementBlockVersion), nullptr);
    EXPECT_EQ(log_.Text(), "");
}

TEST_F(VersionedBlockTest, DamagedFilesAreLoggedAndNotUsed) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // 200 has to equal kModelElementBlockVersion, because another version is refused without a log
    // line. The cases are: no size word, size 0, size 3 (less than the size word itself), size 16
    // with only 8 bytes present, and a size far beyond the file.
    const Case cases[] = {
        {"empty.0000", Words({200})},
        {"zero.0000", Words({200, 0})},
        {"tiny.0000", Words({200, 3})},
        {"short.0000", Words({200, 16, 1})},
        {"huge.0000", Words({200, 0xFFFFFFFFu})},
    };
    for (const Case& c : cases) {
        log_.lines.clear();
        WriteRaw(c.name, c.bytes);
        EXPECT_EQ(ReadVersionedBlock(PathOf(c.name), kModelElementBlockVersion), nullptr) << c.name;
        EXPECT_NE(log_.Text().find(std::string("missing: ")), std::string::npos) << c.name;
        EXPECT_NE(log_.Text().find(c.name), std::string::npos) << c.name;
    }
    // A block whose inner offsets point outside is refused by its check.
    void* built = BuildCatalog({"one"});
    ASSERT_NE(built, nullptr);
    // The write succeeds with the bad offset in place, so it is CheckCatalog, called during the
    // read, that turns the block down.
    reinterpret_cast<NameIndex*>(static_cast<char*>(built) + 4)->names.value = 4000;
    ASSERT_TRUE(WriteVersionedBlock(PathOf("bad.m000"), kModelCatalogBlockVersion, built));
    MemFree(built);
    log_.lines.clear();
    EXPECT_EQ(ReadVersionedBlock(PathOf("bad.m000"), kModelCatalogBlockVersion, CheckCatalog),
              nullptr);
    EXPECT_NE(log_.Text().find("missing: "), std::string::npos);
}

TEST_F(VersionedBlockTest, TaggedBlocksKeepTagAndSize) {
    // The size 16 covers the tag, the size word itself and the two payload words, but not the
    // version. In the returned block the tag is therefore word 0 and the payload starts at word 2.
    const std::string bytes = Words({kSoundBankBlockVersion, 0xCAFE, 16, 11, 22});
    WriteRaw("bank.v000", bytes);
    auto* block =
        static_cast<uint32_t*>(ReadTaggedBlock(PathOf("bank.v000"), kSoundBankBlockVersion));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[0], 0xCAFEu);
    EXPECT_EQ(TaggedBlockSize(block), 16u);
    EXPECT_EQ(block[3], 22u);
    ASSERT_TRUE(WriteTaggedBlock(PathOf("copy.v000"), kSoundBankBlockVersion, block));
    EXPECT_EQ(folder_.Read("copy.v000"), bytes);
    MemFree(block);

    // Size 7 is less than the 8 bytes that the tag and the size word take on their own.
    WriteRaw("cut.t000", Words({kTexturePackageBlockVersion, 1, 7}));
    EXPECT_EQ(ReadTaggedBlock(PathOf("cut.t000"), kTexturePackageBlockVersion), nullptr);
    EXPECT_NE(log_.Text().find("missing: "), std::string::npos);
}

TEST_F(VersionedBlockTest, StreamFormReadsFromMemory) {
    // Size 12 covers the size word, 5 and 6. With the version in front the read ends at byte 16,
    // just before 99.
    std::string bytes = Words({kMaterialBlockVersion, 12, 5, 6, 99});
    MemoryStream stream(bytes.data(), bytes.size());
    auto* block = static_cast<uint32_t*>(
        ReadVersionedBlockFrom(stream, kMaterialBlockVersion, nullptr, "memory"));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[0], 12u);
    EXPECT_EQ(block[2], 6u);
    EXPECT_EQ(stream.Tell(), 16u);  // the trailing word is not read
    MemFree(block);
}
