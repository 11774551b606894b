/*
 * Checks the DDS header writer and parser: sizes of levels and chains, round trips through both,
 * damaged or oversized headers, and agreement with Pillow and ImageMagick. DdsFile builds a header
 * from a DdsInfo and appends pixel data; Parse then reads the bytes into a fresh DdsInfo for
 * comparison. Parse checks the data length as well as the header, so a test expecting success must
 * supply the whole mip chain. Build can change the info it is given, which is why the helper works
 * on a copy.
 */
#include "render/dds_header.h"

#include <gtest/gtest.h>

#include "render/image_test_support.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"

using namespace render;

namespace {

// Offsets count from the start of the file, with the four magic bytes included. Copying the bytes
// avoids an unaligned read.
uint32_t WordAt(const uint8_t* p, size_t offset) {
    uint32_t v;
    std::memcpy(&v, p + offset, 4);
    return v;
}

// The info is taken by value because Build turns a mipCount of 1 into 0; the caller's info keeps
// its 1.
std::vector<uint8_t> DdsFile(DdsInfo info, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> file(kDdsHeaderBytes);
    DdsHeader::Build(info, file.data());
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

TEST(DdsHeaderTest, LevelAndChainSizes) {
    DdsInfo dxt;
    dxt.width = 256;
    dxt.height = 128;
    dxt.mipCount = 9;
    dxt.pixelBytes = 8;
    dxt.flags = kDdsBlockCompressed;
    // Level 0 is 64 by 32 blocks of 8 bytes, 16384 in all. Level 5, 8 by 4 pixels, is two blocks;
    // from level 6 on the size stays at one block, even at level 8 where the height has shifted to
    // 0.
    const uint64_t expected[9] = {16384, 4096, 1024, 256, 64, 16, 8, 8, 8};
    for (int level = 0; level < 9; ++level) EXPECT_EQ(dxt.MipSize(level), expected[level]);
    // A level beyond the bits of a dimension must give 0; a plain 32-bit shift by 40 would be
    // undefined.
    EXPECT_EQ(dxt.MipSize(40), 0u);

    DdsInfo cube;
    cube.width = cube.height = 4;
    cube.mipCount = 3;
    cube.pixelBytes = 4;
    cube.flags = kDdsCubeMap;
    // Six faces of 84 bytes make 504.
    EXPECT_EQ(DdsHeader::MipChainSize(cube), 6u * (64 + 16 + 4));
    cube.flags |= kDdsPalette;
    // The palette's 1024 bytes are added once for the file, not per face, giving 1528.
    EXPECT_EQ(DdsHeader::MipChainSize(cube), 6u * (64 + 16 + 4) + 1024);

    // A dimension that shifts to zero gives an empty level.
    DdsInfo strip;
    strip.width = 8;
    strip.height = 1;
    strip.pixelBytes = 1;
    EXPECT_EQ(strip.MipSize(1), 0u);
}

TEST(DdsHeaderTest, EveryFormatRoundTrips) {
    // For block formats pixelBytes is the size of a 4 by 4 block, not of a pixel: 8 for DXT1 and
    // ETC1, 16 for DXT3 and DXT5.
    const struct {
        uint32_t format;
        int32_t pixelBytes;
        int32_t flags;
        uint32_t formatFlags;
        uint32_t bitCount;
    } cases[] = {
        {kD3dR8G8B8, 3, 0, 0x40, 24},
        {kD3dA8R8G8B8, 4, kDdsAlpha, 0x41, 32},
        {kD3dL8, 1, 0, 0x20000, 8},
        {kD3dA8L8, 2, kDdsAlpha, 0x20001, 8},
        {kD3dL16, 2, 0, 0x20000, 16},
        {kD3dP8, 1, kDdsPalette, 0x20, 8},
        {kFourCcDxt1, 8, kDdsBlockCompressed, 4, 0},
        {kFourCcDxt3, 16, kDdsBlockCompressed | kDdsAlpha, 4, 0},
        {kFourCcDxt5, 16, kDdsBlockCompressed | kDdsAlpha, 4, 0},
        {kFourCcEtc1, 8, kDdsBlockCompressed, 4, 0},
    };
    for (const auto& c : cases) {
        for (const bool cube : {false, true}) {
            DdsInfo info;
            info.width = 16;
            info.height = 16;
            info.mipCount = 5;
            info.pixelBytes = c.pixelBytes;
            info.format = c.format;
            info.flags = c.flags | (cube ? kDdsCubeMap : 0);
            uint8_t header[kDdsHeaderBytes];
            // Build returns true here with five levels and false for the single level below.
            EXPECT_TRUE(DdsHeader::Build(info, header));
            // The 0x20000 bit marks the mip count as present; the single-level header below has
            // 0x1007 without it.
            EXPECT_EQ(WordAt(header, 8), 0x21007u);
            EXPECT_EQ(WordAt(header, 28), 5u);
            EXPECT_EQ(WordAt(header, 80), c.formatFlags);
            EXPECT_EQ(WordAt(header, 88), c.bitCount);
            EXPECT_EQ(WordAt(header, 108), cube ? 0x1008u : 0x1000u);
            // The cube bit 0x200 together with the six face bits, 0xFC00.
            EXPECT_EQ(WordAt(header, 112), cube ? 0xFE00u : 0u);

            // The data may be zeros, since Parse is tested on the header and the length, but it
            // has to cover the whole chain.
            const std::vector<uint8_t> file =
                DdsFile(info, std::vector<uint8_t>(DdsHeader::MipChainSize(info)));
            DdsInfo parsed;
            ASSERT_TRUE(parsed.Parse(file.data(), file.size())) << c.format;
            EXPECT_EQ(parsed.format, c.format);
            EXPECT_EQ(parsed.pixelBytes, c.pixelBytes);
            EXPECT_EQ(parsed.flags, info.flags);
            EXPECT_EQ(parsed.mipCount, 5);
            EXPECT_EQ(DdsHeader::Data(file.data()), file.data() + 128);
        }
    }

    // One level is written as 0 and left so in the info.
    DdsInfo single;
    single.width = single.height = 2;
    single.mipCount = 1;
    single.format = kD3dA8R8G8B8;
    single.pixelBytes = 4;
    uint8_t header[kDdsHeaderBytes];
    EXPECT_FALSE(DdsHeader::Build(single, header));
    EXPECT_EQ(single.mipCount, 0);
    EXPECT_EQ(WordAt(header, 28), 0u);
    EXPECT_EQ(WordAt(header, 8), 0x1007u);
}

TEST(DdsHeaderTest, ParseRefusesWhatItCannotUse) {
    DdsInfo info;
    info.width = 8;
    info.height = 8;
    info.mipCount = 4;
    info.pixelBytes = 4;
    info.format = kD3dA8R8G8B8;
    const std::vector<uint8_t> file = DdsFile(info, PatternBytes(DdsHeader::MipChainSize(info), 1));
    // Every cut of the file: the header and the whole chain must be there.
    for (size_t n = 0; n <= file.size(); ++n) {
        GuardedBytes data(std::vector<uint8_t>(file.begin(), file.begin() + n));
        DdsInfo parsed;
        EXPECT_EQ(parsed.Parse(data.data(), data.size()), n == file.size()) << n;
    }

    // Replaces one 32-bit word in a copy of a file that parses, so a refusal is due to that word
    // alone.
    auto patched = [&](size_t offset, uint32_t value) {
        std::vector<uint8_t> copy = file;
        std::memcpy(copy.data() + offset, &value, 4);
        DdsInfo parsed;
        return parsed.Parse(copy.data(), copy.size());
    };
    EXPECT_FALSE(patched(0, FourCC('D', 'D', 'S', 'X')));
    EXPECT_FALSE(patched(84, FourCC('A', 'T', 'I', '2')));  // unknown block format
    EXPECT_FALSE(patched(80, 0x40));                        // X8R8G8B8 is written only
    EXPECT_FALSE(patched(28, 1000));                        // more levels than any chain
    EXPECT_FALSE(patched(16, 0x80000000u));                 // a negative width
    EXPECT_FALSE(patched(12, 0));                           // no rows
    // The base level alone would be 65536 * 8 * 4 bytes, 2 MiB, against 340 bytes of data.
    EXPECT_FALSE(patched(16, 0x10000));                     // a chain far beyond the data
    // Read as one level, the chain needs 256 bytes, which the data covers.
    EXPECT_TRUE(patched(28, 0));                            // 0 levels read as 1
}

// Headers whose levels need more bytes than 64 bits count: the sizes stay
// at their largest instead of wrapping round to one the data holds.
TEST(DdsHeaderTest, SizesPast64BitsDoNotWrap) {
    // The DXT1 base level is 2^56 blocks of 8 bytes, 2^59, which sets the lower bound used below.
    // The INT32_MAX base level is 2^64 - 2^34 + 4 bytes and still fits, but adding level 1, about
    // 2^62, passes 64 bits.
    const struct {
        int32_t side;
        int32_t mipCount;
        uint32_t format;
        int32_t pixelBytes;
        int32_t flags;
    } cases[] = {
        {1 << 30, 1, kFourCcDxt5, 16, kDdsBlockCompressed | kDdsAlpha},  // 2^60 bytes, once 0
        {1 << 30, 3, kFourCcDxt1, 8, kDdsBlockCompressed},
        {INT32_MAX, 32, kD3dA8R8G8B8, 4, kDdsAlpha},
        {INT32_MAX, 32, kD3dA8R8G8B8, 4, kDdsAlpha | kDdsCubeMap},
    };
    for (const auto& c : cases) {
        DdsInfo info;
        info.width = info.height = c.side;
        info.mipCount = c.mipCount;
        info.pixelBytes = c.pixelBytes;
        info.format = c.format;
        info.flags = c.flags;
        SCOPED_TRACE(::testing::Message() << c.side << " " << c.mipCount << " " << c.format);
        EXPECT_GE(info.MipSize(0), uint64_t{1} << 59);
        EXPECT_GE(info.LevelBytes(0), uint64_t{1} << 59);
        for (int32_t level = 0; level < c.mipCount; ++level) {
            // A sum that wrapped would make a later level start before an earlier one; equal
            // offsets are accepted because sizes stay at the maximum once reached.
            EXPECT_GE(info.LevelOffset(level + 1), info.LevelOffset(level)) << level;
            // Face 5 lies behind five whole faces, so its levels cannot start before the end of
            // one face's chain.
            EXPECT_GE(info.FaceLevelOffset(5, level), info.LevelOffset(c.mipCount)) << level;
        }
        EXPECT_GE(DdsHeader::MipChainSize(info), info.MipSize(0));
        // Only 4096 bytes follow the header, so Parse would accept this file only if the needed
        // size had wrapped to something small.
        const std::vector<uint8_t> file = DdsFile(info, PatternBytes(4096, 3));
        DdsInfo parsed;
        EXPECT_FALSE(parsed.Parse(file.data(), file.size()));
    }
}

// Pillow decodes our headers over data, and our parser reads ImageMagick's
// DDS files (uncompressed with mips, and DXT1/DXT5).
TEST(DdsHeaderTest, OutsideToolsAgree) {
    if (!PythonAvailable() || !ConvertAvailable()) GTEST_SKIP() << "no Pillow or ImageMagick";
    TempFolder folder;
    const std::vector<uint8_t> pixels = PatternBytes(16 * 8 * 4, 7);
    ASSERT_TRUE(WriteBytes(folder / "in.raw", pixels));
    DdsInfo ours;
    ours.width = 16;
    ours.height = 8;
    ours.mipCount = 1;
    ours.pixelBytes = 4;
    ours.format = kD3dA8R8G8B8;
    ASSERT_TRUE(WriteBytes(folder / "ours.dds", DdsFile(ours, pixels)));

    bool ok = false;
    // Pillow first compares our file with the raw bytes in BGRA order, the memory order of
    // A8R8G8B8. The same pixels then go through ImageMagick in three encodings, and Pillow's
    // decoding of each is kept as a PNG for the last comparison.
    const std::string out = RunPython(R"PY(
import subprocess, sys
from PIL import Image
folder = sys.argv[1]
raw = open(folder + '/in.raw', 'rb').read()
im = Image.open(folder + '/ours.dds')
print(im.size, im.mode, im.tobytes('raw', 'BGRA') == raw)
src = Image.frombytes('RGBA', (16, 8), raw, 'raw', 'BGRA')
src.save(folder + '/in.png')
for name, options in [('plain', ['-define', 'dds:compression=none', '-define', 'dds:mipmaps=4']),
                      ('dxt1', ['-alpha', 'off', '-define', 'dds:compression=dxt1']),
                      ('dxt5', ['-define', 'dds:compression=dxt5'])]:
    subprocess.run(['/usr/bin/convert', folder + '/in.png'] + options +
                   [folder + '/' + name + '.dds'], check=True)
    Image.open(folder + '/' + name + '.dds').convert('RGBA').save(folder + '/' + name + '.png')
)PY",
                                      {folder.path()}, &ok);
    ASSERT_TRUE(ok) << out;
    EXPECT_EQ(out, "(16, 8) RGBA True\n");

    const struct {
        const char* name;
        uint32_t format;
        int32_t flags;
    } theirs[] = {
        {"plain", kD3dA8R8G8B8, kDdsAlpha},
        {"dxt1", kFourCcDxt1, kDdsBlockCompressed},
        {"dxt5", kFourCcDxt5, kDdsBlockCompressed | kDdsAlpha},
    };
    for (const auto& t : theirs) {
        const std::vector<uint8_t> file = ReadBytes(folder / (std::string(t.name) + ".dds"));
        DdsInfo parsed;
        ASSERT_TRUE(parsed.Parse(file.data(), file.size())) << t.name;
        EXPECT_EQ(parsed.format, t.format) << t.name;
        EXPECT_EQ(parsed.flags, t.flags) << t.name;
        EXPECT_EQ(parsed.width, 16);
        EXPECT_EQ(parsed.height, 8);
        // Less is allowed because our chain can be shorter than the file: in the plain one, level
        // 4 has a height of 8 >> 4 = 0 and counts no bytes, so the sum is 512 + 128 + 32 + 8 =
        // 680.
        EXPECT_LE(kDdsHeaderBytes + DdsHeader::MipChainSize(parsed), file.size());
        if (t.format == kD3dA8R8G8B8) {
            EXPECT_EQ(parsed.mipCount, 5);  // the base level and four more
            // Without compression the base level, 16 * 8 * 4 = 512 bytes behind the header, must
            // equal the source pixels.
            EXPECT_EQ(std::vector<uint8_t>(file.begin() + 128, file.begin() + 128 + 512), pixels);
        }
        // Our header over their levels decodes to the same picture.
        DdsInfo rebuilt = parsed;
        std::vector<uint8_t> copy = file;
        // Overwrites just the 128 header bytes in the copy and leaves their level data as it was,
        // so a different picture can only come from our header.
        DdsHeader::Build(rebuilt, copy.data());
        ASSERT_TRUE(WriteBytes(folder / (std::string(t.name) + "_ours.dds"), copy));
    }
    const std::string same = RunPython(R"PY(
import sys
from PIL import Image
folder = sys.argv[1]
for name in ['plain', 'dxt1', 'dxt5']:
    a = Image.open(folder + '/' + name + '.png').tobytes()
    b = Image.open(folder + '/' + name + '_ours.dds').convert('RGBA').tobytes()
    print(name, a == b)
)PY",
                                       {folder.path()}, &ok);
    ASSERT_TRUE(ok) << same;
    EXPECT_EQ(same, "plain True\ndxt1 True\ndxt5 True\n");
}

}  // namespace
