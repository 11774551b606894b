#include "render/image_buffer.h"

#include <cmath>

#include <gtest/gtest.h>

#include "render/image_test_support.h"
#include "render/tga_file.h"
#include "runtime/files/path.h"
#include "support/temp_folder.h"

using namespace runtime;
using namespace render;

namespace {

TEST(ImageBufferTest, CreateSizesTheStorageOfItsType) {
    const struct {
        bool alpha;
        int32_t type;
        int32_t channels;
        int32_t pixelBytes;
    } cases[] = {
        {true, kPixels8, 3, 4},   {false, kPixels8, 3, 3}, {true, kPixelsFloat, 3, 16},
        {false, kPixels16, 1, 2}, {true, kPixels16, 1, 4}, {false, kPixelsFloat, 1, 4},
    };
    for (const auto& c : cases) {
        ScopedImage image;
        ASSERT_TRUE(image.Create(5, 3, c.alpha, c.type, c.channels));
        EXPECT_EQ(image.pixelBytes, c.pixelBytes);
        EXPECT_EQ(image.pitch, 5 * c.pixelBytes);
        EXPECT_EQ(image.pixels8 != nullptr, c.type == kPixels8);
        EXPECT_EQ(image.pixels16 != nullptr, c.type == kPixels16);
        EXPECT_EQ(image.pixelsFloat != nullptr, c.type == kPixelsFloat);
        EXPECT_GE(MemBlockSize(c.type == kPixels8    ? static_cast<void*>(image.pixels8)
                               : c.type == kPixels16 ? static_cast<void*>(image.pixels16)
                                                     : static_cast<void*>(image.pixelsFloat)),
                  static_cast<size_t>(15 * c.pixelBytes));
    }
    // A new type releases the storage of the old one.
    ScopedImage image;
    image.Create(4, 4, true, kPixelsFloat, 3);
    image.Create(4, 4, false, kPixels8, 3);
    EXPECT_EQ(image.pixelsFloat, nullptr);
    EXPECT_NE(image.pixels8, nullptr);
    // Packets and unknown types only take the fields.
    uint8_t* kept = image.pixels8;
    image.Create(9, 9, false, kPixelsRle, 3);
    EXPECT_EQ(image.pixels8, kept);
    EXPECT_EQ(image.width, 9);
}

TEST(ImageBufferTest, RowsTooLongForThePitchLeaveAnEmptyImage) {
    const struct {
        int32_t width;
        bool alpha;
        int32_t type;
    } cases[] = {
        {0x40000001, false, kPixels8},     // 3-byte pixels: the pitch wraps negative
        {0x40000001, true, kPixels8},      // 4-byte pixels: it wraps to 4
        {0x20000000, true, kPixels16},     // exactly 2^31
        {INT32_MAX, false, kPixelsFloat},  // far past it
    };
    for (const auto& c : cases) {
        ScopedImage image;
        ASSERT_TRUE(image.Create(2, 2, true, kPixels8, 3));
        EXPECT_FALSE(image.Create(c.width, 2, c.alpha, c.type, 3)) << c.width;
        EXPECT_EQ(image.width, 0);
        EXPECT_EQ(image.height, 0);
        EXPECT_EQ(image.pitch, 0);
        EXPECT_EQ(image.StorageBytes(), 0u);
        EXPECT_EQ(image.pixels8, nullptr);
        EXPECT_EQ(image.pixels16, nullptr);
        EXPECT_EQ(image.pixelsFloat, nullptr);
    }
}

TEST(ImageBufferTest, CopiesAreDeepAndKeepTheirOwnPalette) {
    ScopedImage source, copy;
    MakeImage(source, 3, 2, 3, false, PatternBytes(18, 1));
    ASSERT_TRUE(source.AllocPalette());
    copy.CopyFrom(source);
    EXPECT_NE(copy.pixels8, source.pixels8);
    EXPECT_EQ(copy.Bytes(), source.Bytes());
    EXPECT_EQ(copy.palette, nullptr);
    ScopedImage empty;
    copy.CopyFrom(empty);  // an empty source changes nothing
    EXPECT_EQ(copy.width, 3);

    ScopedImage floats, floatCopy;
    floats.Create(2, 2, true, kPixelsFloat, 3);
    for (int i = 0; i < 16; ++i) floats.pixelsFloat[i] = i * 0.5f;
    floatCopy.CopyFrom(floats);
    ASSERT_NE(floatCopy.pixelsFloat, nullptr);
    EXPECT_EQ(std::memcmp(floatCopy.pixelsFloat, floats.pixelsFloat, 64), 0);

    ImageBuffer array[3];
    ImageBuffer::ConstructArray(array, 3);
    array[1].CopyFrom(source);
    ImageBuffer::DestroyArray(array, 3);
}

TEST(ImageBufferTest, ChannelsStayInsideTheirPixels) {
    ScopedImage image;
    MakeImage(image, 2, 2, 4, true, PatternBytes(16, 2));
    image.FillChannel(3, 0x1FF);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(image.pixels8[4 * i + 3], 0xFF);
    const std::vector<uint8_t> before = image.Bytes();
    image.FillChannel(4, 7);  // outside the pixel
    image.CopyChannel(5, 0);
    EXPECT_EQ(image.Bytes(), before);

    const uint8_t plane[4] = {1, 2, 3, 4};
    image.SetChannel(1, plane, 3);  // wrong length: unchanged
    EXPECT_EQ(image.Bytes(), before);
    image.SetChannel(1, plane, 4);
    size_t length = 0;
    uint8_t* out = image.ExtractChannel(1, &length);
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>(plane, plane + 4));
    MemFree(out);
    EXPECT_EQ(image.ExtractChannel(4, &length), nullptr);

    image.CopyChannel(0, 1);
    EXPECT_EQ(image.pixels8[4], 2);

    ScopedImage floats;
    floats.Create(2, 1, false, kPixelsFloat, 3);
    floats.FillChannel(2, 255);  // a byte value, not scaled to 1.0
    EXPECT_EQ(floats.pixelsFloat[2], 255.0f);
    const float values[2] = {0.25f, 0.75f};
    floats.SetChannelFloat(0, values, 8);
    float* extracted = floats.ExtractChannelFloat(0, &length);
    ASSERT_EQ(length, 8u);
    EXPECT_EQ(extracted[1], 0.75f);
    MemFree(extracted);

    ScopedImage other;
    MakeImage(other, 2, 2, 3, false, PatternBytes(12, 9));
    image.CopyChannelFrom(other, 3, 2);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(image.pixels8[4 * i + 3], other.pixels8[3 * i + 2]);
}

TEST(ImageBufferTest, RowHelpersTakeOnlyPixelRows) {
    ScopedImage image;
    MakeImage(image, 2, 2, 4, true, std::vector<uint8_t>(16, 9));
    const uint8_t rgb[6] = {1, 2, 3, 4, 5, 6};
    image.StoreRowFromRgb(1, rgb);
    EXPECT_EQ(image.Bytes(),
              (std::vector<uint8_t>{9, 9, 9, 9, 9, 9, 9, 9, 3, 2, 1, 9, 6, 5, 4, 9}));
    uint8_t back[6] = {};
    image.LoadRowToRgb(1, back);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 6), std::vector<uint8_t>(rgb, rgb + 6));

    // A top-left run-length TGA of 8 x 1 pixels loads as kept packets: one
    // run packet and the footer, 30 bytes. The stream is no row to write or
    // read; a row of 8 pixels would overwrite the packets.
    std::vector<uint8_t> tga = {0, 0,  kTgaTrueColourRle, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 1,
                                0, 24, kTgaTopLeft};
    for (uint8_t b : {uint8_t{kTgaRunBit | 7}, uint8_t{10}, uint8_t{20}, uint8_t{30}})
        tga.push_back(b);
    for (uint8_t b : kTgaFooter) tga.push_back(b);
    ScopedImage packets;
    ASSERT_TRUE(packets.LoadFromMemory(tga.data(), tga.size(), 0));
    ASSERT_EQ(packets.pixelType, kPixelsRle);
    const std::vector<uint8_t> stream = packets.Bytes();
    ASSERT_EQ(stream.size(), 30u);
    const std::vector<uint8_t> row(32, 7);
    packets.StoreRowFromRgb(0, row.data());
    packets.StoreRowFromRgbx(0, row.data());
    EXPECT_EQ(packets.Bytes(), stream);
    std::vector<uint8_t> read(24, 0xEE);
    packets.LoadRowToRgb(0, read.data());
    EXPECT_EQ(read, std::vector<uint8_t>(24, 0xEE));
    ASSERT_TRUE(packets.ExpandRle());
    for (int x = 0; x < 8; ++x)
        EXPECT_EQ(std::vector<uint8_t>(packets.Pixel(x, 0), packets.Pixel(x, 0) + 3),
                  (std::vector<uint8_t>{10, 20, 30}))
            << x;
}

TEST(ImageBufferTest, AlphaComesAndGoes) {
    ScopedImage image;
    MakeImage(image, 2, 1, 3, false, {1, 2, 3, 4, 5, 6});
    image.SetAlpha(true, 255);
    EXPECT_EQ(image.pixelBytes, 4);
    EXPECT_TRUE(image.hasAlpha);
    EXPECT_EQ(image.Bytes(), (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
    image.SetAlpha(true, 0);  // already there
    EXPECT_EQ(image.pixels8[3], 255);
    image.SetAlpha(false, 0);
    EXPECT_EQ(image.pixelBytes, 3);
    EXPECT_EQ(image.Bytes(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));

    ScopedImage floats;
    floats.Create(2, 1, false, kPixelsFloat, 3);
    for (int i = 0; i < 6; ++i) floats.pixelsFloat[i] = static_cast<float>(i);
    floats.SetAlpha(true, 1);
    ASSERT_EQ(floats.pixelBytes, 16);
    EXPECT_EQ(floats.pixelsFloat[4], 3.0f);
    EXPECT_EQ(floats.pixelsFloat[7], 1.0f);
    floats.SetAlphaFloat(false, 0.0f);
    EXPECT_EQ(floats.pixelBytes, 12);
    EXPECT_EQ(floats.pixelsFloat[5], 5.0f);
}

TEST(ImageBufferTest, ChannelReshaping) {
    ScopedImage colour, alpha, merged, rgb, grey;
    MakeImage(colour, 2, 1, 3, false, {1, 2, 3, 4, 5, 6});
    MakeImage(alpha, 2, 1, 1, false, {100, 200});
    merged.MergeAlpha(colour, alpha);
    EXPECT_EQ(merged.Bytes(), (std::vector<uint8_t>{1, 2, 3, 100, 4, 5, 6, 200}));
    rgb.ToRgb(merged, true);
    EXPECT_EQ(rgb.Bytes(), (std::vector<uint8_t>{100, 100, 100, 200, 200, 200}));
    rgb.ToRgb(merged, false);
    EXPECT_EQ(rgb.Bytes(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    rgb.ToRgb(alpha, true);  // no alpha to take: unchanged
    EXPECT_EQ(rgb.Bytes(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    // Merging into one of its own sources.
    colour.MergeAlpha(colour, alpha);
    EXPECT_EQ(colour.Bytes(), merged.Bytes());
    merged.ReduceChannels(2);
    EXPECT_EQ(merged.Bytes(), (std::vector<uint8_t>{1, 2, 4, 5}));
    EXPECT_FALSE(merged.hasAlpha);
}

TEST(ImageBufferTest, FloatConversionsClampAndOrder) {
    ScopedImage image;
    image.Create(3, 1, true, kPixelsFloat, 3);
    const float values[12] = {1.0f,          0.5f,  0.0f,   1.0f,   // red, half green, opaque
                              2.0f,          -1.0f, 0.999f, 0.25f,  // out of range both ways
                              std::nanf(""), 0.1f,  0.2f,   1.5f};
    std::memcpy(image.pixelsFloat, values, sizeof(values));
    image.FloatTo8Bit();
    EXPECT_EQ(image.pixelsFloat, nullptr);
    EXPECT_EQ(image.pixelType, kPixels8);
    EXPECT_EQ(image.Bytes(),
              (std::vector<uint8_t>{0, 127, 255, 255, 254, 0, 255, 63, 51, 25, 0, 255}));

    ScopedImage depth;
    depth.Create(3, 1, false, kPixelsFloat, 1);
    const float d[3] = {0.5f, 2.0f, -3.0f};
    std::memcpy(depth.pixelsFloat, d, sizeof(d));
    depth.FloatTo16Bit(1.0f);
    ASSERT_NE(depth.pixels16, nullptr);
    EXPECT_EQ(depth.pixelsFloat, nullptr);
    EXPECT_EQ(depth.pixels16[0], 32767);
    EXPECT_EQ(depth.pixels16[1], 65535);
    EXPECT_EQ(depth.pixels16[2], 0);

    ScopedImage hdr, intensity;
    hdr.Create(2, 1, true, kPixelsFloat, 3);
    const float h[8] = {2.0f, 1.0f, 0.5f, 0.25f, 0.0f, 0.0f, 0.0f, 1.0f};
    std::memcpy(hdr.pixelsFloat, h, sizeof(h));
    hdr.SplitIntensity(&intensity, true);
    ASSERT_EQ(intensity.pixelBytes, 8);
    EXPECT_EQ(intensity.pixelsFloat[0], 2.0f);
    EXPECT_EQ(intensity.pixelsFloat[1], 0.25f);
    EXPECT_EQ(hdr.pixelsFloat[0], 1.0f);
    EXPECT_EQ(hdr.pixelsFloat[2], 0.25f);
    EXPECT_EQ(hdr.pixelsFloat[4], 0.0f);  // black stays black
}

TEST(ImageBufferTest, FlipAndPalette) {
    ScopedImage image;
    MakeImage(image, 1, 3, 1, false, {1, 2, 3});
    image.FlipVertical();
    EXPECT_EQ(image.Bytes(), (std::vector<uint8_t>{3, 2, 1}));
    image.CompressRle();
    image.FlipVertical();  // packets are expanded first
    EXPECT_EQ(image.pixelType, kPixels8);
    EXPECT_EQ(image.Bytes(), (std::vector<uint8_t>{1, 2, 3}));

    for (const int colours : {256, 257}) {
        ScopedImage indexed;
        indexed.Create(colours, 2, true, kPixels8, 3);
        for (int i = 0; i < 2 * colours; ++i) {
            uint8_t* p = indexed.pixels8 + 4 * i;
            const int c = i % colours;
            p[0] = static_cast<uint8_t>(c);
            p[1] = static_cast<uint8_t>(c >> 8);
            p[2] = 7;
            p[3] = static_cast<uint8_t>(255 - c);
        }
        const bool converted = indexed.ToPalette();
        EXPECT_EQ(converted, colours == 256);
        if (!converted) {
            EXPECT_EQ(indexed.pixelBytes, 4);
            continue;
        }
        EXPECT_EQ(indexed.pixelBytes, 1);
        EXPECT_EQ(indexed.pitch, colours);
        EXPECT_EQ(indexed.pixels8[colours + 5], 5);
        // Entries are R, G, B, A.
        EXPECT_EQ(indexed.palette[4 * 5 + 0], 7);
        EXPECT_EQ(indexed.palette[4 * 5 + 2], 5);
        EXPECT_EQ(indexed.palette[4 * 5 + 3], 250);
    }
}

TEST(ImageBufferTest, FilesLoadAndSave) {
    TempFolder folder;
    ScopedImage image;
    MakeImage(image, 4, 3, 3, false, PatternBytes(36, 4));
    const std::string tga = folder / "a.tga";
    ASSERT_TRUE(image.WriteTgaFile(FilePath(tga)));
    ScopedImage back;
    ASSERT_TRUE(back.LoadFile(FilePath(tga), true));
    EXPECT_EQ(back.pixelBytes, 3);  // alpha is never added to TGA data
    EXPECT_EQ(back.Bytes(), image.Bytes());

    const std::string jpg = folder / "b.jpg";
    ASSERT_TRUE(image.SaveJpegFile(FilePath(jpg), 100));
    ScopedImage picture;
    ASSERT_TRUE(picture.LoadFile(FilePath(jpg), true));
    EXPECT_EQ(picture.pixelBytes, 4);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(picture.pixels8[4 * i + 3], 255);

    EXPECT_FALSE(back.LoadFile(FilePath(folder / "missing.tga"), false));
    ScopedImage empty;
    EXPECT_FALSE(empty.SaveJpegFile(FilePath(folder / "c.jpg"), 100));
    EXPECT_TRUE(ReadBytes(folder / "c.jpg").empty());
}

}  // namespace
