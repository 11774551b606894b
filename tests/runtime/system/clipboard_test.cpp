#include "runtime/system/clipboard.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/desktop/desktop.h"
#include "runtime/base/mspace.h"
#include "runtime/files/shared_block.h"

using namespace runtime;

namespace {

class ClipboardTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(platform::SelectDesktopBackend(platform::DesktopBackend::Headless));
    }
};

TEST_F(ClipboardTest, TextRoundTripsWithItsTerminator) {
    Clipboard::SetText("copied text");
    String out;
    ASSERT_TRUE(Clipboard::GetText(out));
    EXPECT_TRUE(out.Equals("copied text"));
    Clipboard::SetText(TextRef());
    ASSERT_TRUE(Clipboard::GetText(out));
    EXPECT_TRUE(out.IsEmpty());
    // A caller that holds the clipboard open manages it itself.
    ASSERT_TRUE(platform::OpenClipboard(nullptr));
    Clipboard::SetText("held", false);
    size_t size = 0;
    EXPECT_STREQ(static_cast<const char*>(platform::GetClipboardData(platform::kCfText, &size)),
                 "held");
    EXPECT_EQ(size, 5u);
    platform::CloseClipboard();
}

TEST_F(ClipboardTest, ImagesBecomeBottomUpBitmaps) {
    // 2 x 3 pixels, rows padded to 12 bytes.
    uint8_t pixels[3][12] = {};
    for (int y = 0; y < 3; ++y) pixels[y][0] = static_cast<uint8_t>(10 + y);
    Clipboard::SetImage(pixels, 2, 3, 3, 12);  // not 4 bytes per pixel: nothing
    EXPECT_FALSE(Clipboard::HasImage());
    Clipboard::SetImage(pixels, 2, 3, 4, 12);
    ASSERT_TRUE(Clipboard::HasImage());
    ASSERT_TRUE(platform::OpenClipboard(nullptr));
    size_t size = 0;
    const auto* dib =
        static_cast<const uint8_t*>(platform::GetClipboardData(platform::kCfDib, &size));
    ASSERT_NE(dib, nullptr);
    ASSERT_EQ(size, 40u + 36u);
    uint32_t word;
    memcpy(&word, dib, 4);
    EXPECT_EQ(word, 40u);
    int32_t width, height;
    memcpy(&width, dib + 4, 4);
    memcpy(&height, dib + 8, 4);
    EXPECT_EQ(width, 2);
    EXPECT_EQ(height, 3);
    uint16_t planes, bits;
    memcpy(&planes, dib + 12, 2);
    memcpy(&bits, dib + 14, 2);
    EXPECT_EQ(planes, 1);
    EXPECT_EQ(bits, 32);
    memcpy(&word, dib + 20, 4);
    EXPECT_EQ(word, 36u);
    // The last row comes first.
    EXPECT_EQ(dib[40], 12);
    EXPECT_EQ(dib[40 + 12], 11);
    EXPECT_EQ(dib[40 + 24], 10);
    platform::CloseClipboard();
}

// A bitmap's size is a 32-bit field: an image of 4 GiB or more, or one
// whose rows alone pass what an int holds, is not put on the clipboard (its
// pixels are not read).
TEST_F(ClipboardTest, ImagesTooLargeForABitmapAreRefused) {
    Clipboard::SetText("kept");
    const uint8_t pixel[4] = {};
    const struct {
        int32_t width, height, pitch;
    } kCases[] = {
        {1024, 1 << 20, 4096},        // exactly 4 GiB
        {1, 0x7FFFFFFF, 0x7FFFFFFF},  // far past it
        {0x40000000, 1, 64},          // width * 4 wraps to 0
    };
    for (const auto& c : kCases) {
        Clipboard::SetImage(pixel, c.width, c.height, 4, c.pitch);
        EXPECT_FALSE(Clipboard::HasImage()) << c.width << " x " << c.height;
        String out;
        ASSERT_TRUE(Clipboard::GetText(out));
        EXPECT_TRUE(out.Equals("kept"));
    }
}

TEST_F(ClipboardTest, JpegBytesComeBackInABlockOfTheirOwn) {
    const uint8_t jpeg[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0xFF, 0xD9};
    ASSERT_TRUE(Clipboard::SetJpeg(jpeg, sizeof(jpeg)));
    void* block = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(Clipboard::GetJpeg(&block, &size));
    ASSERT_EQ(size, sizeof(jpeg));
    EXPECT_EQ(memcmp(block, jpeg, size), 0);
    MemFree(block);
    Clipboard::SetText("text replaces it");
    EXPECT_FALSE(Clipboard::GetJpeg(&block, &size));
    EXPECT_EQ(block, nullptr);
}

TEST(SharedBlock, RoundTripAndTheLargestBlock) {
    std::vector<uint8_t> bytes(kSharedBlockLargest);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(ShareBlock(bytes.data(), kSharedBlockLargest + 1), nullptr);
    platform::SharedMemoryHandle handle = ShareBlock(bytes.data(), kSharedBlockLargest);
    ASSERT_NE(handle, nullptr);
    void* block = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(ReadMappedBlock(handle, &block, &size));
    ASSERT_EQ(size, kSharedBlockLargest);
    EXPECT_EQ(memcmp(block, bytes.data(), size), 0);
    MemFree(block);
    // The handle was closed by the read; sharing again must not close it twice.
    handle = ShareBlock(nullptr, 0);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(ReadMappedBlock(handle, &block, &size));
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(block, nullptr);
    EXPECT_NE(ShareBlock("x", 1), nullptr);
}

}  // namespace
