// Read-only views of a range of a mapped file.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/files/files.h"
#include "support/temp_folder.h"

namespace {

using namespace platform;

TEST(FileMappingRange, ViewsStayInsideTheFile) {
    TempFolder folder;
    // One whole granule plus 100 bytes, so the second granule is a partial one and the last valid
    // offset in it is 99.
    std::string content(kMappingGranularity + 100, 'a');
    for (size_t i = 0; i < content.size(); ++i) content[i] = char('a' + i % 26);
    ASSERT_TRUE(folder.Write("f.bin", content));
    FileHandle file =
        CreateFile(Wide(folder / "f.bin").c_str(), kGenericRead, kShareRead, kOpenExisting, 0);
    ASSERT_NE(file, nullptr);
    MappingHandle mapping = CreateFileMapping(file, false);
    // The mapping has to keep the file by itself from here on: the views below are taken after
    // this handle is gone.
    CloseHandle(file);
    ASSERT_NE(mapping, nullptr);

    // The second granule up to the last byte.
    const void* view = MapViewOfFileRange(mapping, kMappingGranularity, 100);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::memcmp(view, content.data() + kMappingGranularity, 100), 0);
    EXPECT_TRUE(UnmapViewOfFileRange(view, 100));

    // In order: one byte too long in the second granule, one too long from the start, an offset
    // off the granule boundary (100 + 10 would fit in the file), an empty range, and an aligned
    // offset past the end.
    const struct {
        uint64_t offset, length;
    } refused[] = {{kMappingGranularity, 101},
                   {0, content.size() + 1},
                   {100, 10},
                   {0, 0},
                   {2 * kMappingGranularity, 1}};
    for (const auto& r : refused) {
        EXPECT_EQ(MapViewOfFileRange(mapping, r.offset, r.length), nullptr) << r.offset;
        EXPECT_EQ(GetLastError(), kErrorInvalidParameter);
    }
    EXPECT_TRUE(CloseMapping(mapping));
}

}  // namespace
