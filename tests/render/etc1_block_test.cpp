/*
 * Checks the ETC1 block decoder first on a block whose result is known by hand, then on a 64x64
 * picture compared byte for byte with etc1tool's output. Both tests pass a block as two 32-bit
 * words and rely on the decoder returning the column where the next block starts.
 */
#include "render/etc1_block.h"

#include <gtest/gtest.h>

#include "render/image_test_support.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"

using namespace render;

namespace {

// Blocks are stored high byte first. The casts come before the shifts because a byte of 0x80 or
// more shifted by 24 would not fit a signed int.
uint32_t BigEndian(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

TEST(Etc1BlockTest, ZeroBlockIsBaseBlackPlusTwo) {
    uint8_t rgb[8 * 4 * 3] = {};
    EXPECT_EQ(Etc1::DecodeBlock(0, 0, rgb, 8, 4, 0), 8);
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 8; ++x) {
            const uint8_t expected = x >= 4 ? 2 : 0;  // only the block's columns
            for (int c = 0; c < 3; ++c) EXPECT_EQ(rgb[(y * 8 + x) * 3 + c], expected);
        }
    }
}

// Random blocks of every mode, decoded here and by etc1tool (Android's
// reference codec) from a PKM file.
TEST(Etc1BlockTest, MatchesEtc1tool) {
    if (std::system("command -v etc1tool >/dev/null 2>&1") != 0 || !PythonAvailable())
        GTEST_SKIP() << "no etc1tool";
    constexpr int kBlocksX = 16, kBlocksY = 16;
    constexpr int kWidth = kBlocksX * 4, kHeight = kBlocksY * 4;
    std::vector<uint8_t> blocks = PatternBytes(kBlocksX * kBlocksY * 8, 11);
    // Saturating bases and the largest tables in differential mode.
    for (int i = 0; i < 16; ++i) {
        // 0xFC holds red base 31 and difference -4, so the second half's red base is 27. 0xE2
        // picks table 7 for the first half, table 0 for the second and sets the differential bit;
        // the lowest bit alternates the split direction.
        blocks[i * 8 + 0] = 0xFC;
        blocks[i * 8 + 3] = static_cast<uint8_t>(0xE2 | (i & 1));
    }
    // Sizes are 16-bit big-endian with the high byte written as 0, so both sides must stay below
    // 256.
    const uint8_t pkm[16] = {'P', 'K',    'M', ' ',     '1', '0',    0, 0,
                             0,   kWidth, 0,   kHeight, 0,   kWidth, 0, kHeight};
    std::vector<uint8_t> file(pkm, pkm + 16);
    file.insert(file.end(), blocks.begin(), blocks.end());
    TempFolder folder;
    ASSERT_TRUE(WriteBytes(folder / "blocks.pkm", file));
    const std::string command = "etc1tool " + (folder / "blocks.pkm") + " --decode -o " +
                                (folder / "blocks.png") + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    bool ok = false;
    RunPython(
        "import sys\nfrom PIL import Image\n"
        "open(sys.argv[2], 'wb').write(Image.open(sys.argv[1]).convert('RGB').tobytes())\n",
        {folder / "blocks.png", folder / "blocks.rgb"}, &ok);
    ASSERT_TRUE(ok);
    const std::vector<uint8_t> reference = ReadBytes(folder / "blocks.rgb");
    // The decode buffer takes its size from the reference, so a short one must stop the test
    // before decoding.
    ASSERT_EQ(reference.size(), size_t{kWidth * kHeight * 3});

    std::vector<uint8_t> rgb(reference.size());
    for (int by = 0; by < kBlocksY; ++by) {
        int x = 0;
        for (int bx = 0; bx < kBlocksX; ++bx) {
            const uint8_t* b = blocks.data() + (by * kBlocksX + bx) * 8;
            x = Etc1::DecodeBlock(BigEndian(b), BigEndian(b + 4), rgb.data(), kWidth, x, by * 4);
        }
        EXPECT_EQ(x, kWidth);
    }
    EXPECT_EQ(rgb, reference);
}

}  // namespace
