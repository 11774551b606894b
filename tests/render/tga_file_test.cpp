/*
 * Checks reading and writing of TGA files by building them byte by byte, loading them into a
 * ScopedImage and comparing fields and pixels. Header, Concat and Encode assemble the input, so a
 * test can set one header bit or cut a file at a chosen byte. Later tests exchange files with
 * Pillow and ImageMagick through Python scripts, and skip themselves when the tools are absent. An
 * image may hold raw rows or run-length packets, so tests expand packets before comparing pixels.
 */
#include "render/tga_file.h"

#include <gtest/gtest.h>

#include <sstream>
#include <utility>

#include "render/image_test_support.h"
#include "runtime/files/memory_stream.h"
#include "runtime/files/path.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"

using namespace runtime;
using namespace render;

namespace {

// Builds a header with the fields the tests vary and zero for the rest, so there is no image id
// and no colour map. Sizes go low byte first: a width of 300 becomes 0x2C, 0x01.
std::vector<uint8_t> Header(uint8_t type, int w, int h, uint8_t depth, uint8_t descriptor) {
    std::vector<uint8_t> b(kTgaHeaderBytes, 0);
    b[2] = type;
    b[12] = static_cast<uint8_t>(w);
    b[13] = static_cast<uint8_t>(w >> 8);
    b[14] = static_cast<uint8_t>(h);
    b[15] = static_cast<uint8_t>(h >> 8);
    b[16] = depth;
    b[17] = descriptor;
    return b;
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Turns raw pixels into run-length packets with the encoder for that pixel size; pixelBytes is 1
// to 3, and anything else is taken as 4.
std::vector<uint8_t> Encode(size_t pixelBytes, const std::vector<uint8_t>& pixels) {
    // Leaves room for a header byte before every pixel, which at one byte a pixel doubles the
    // data; the encoder's returned length then trims the buffer.
    std::vector<uint8_t> out(2 * pixels.size() + 8);
    const size_t count = pixels.size() / pixelBytes;
    size_t n = 0;
    switch (pixelBytes) {
        case 1:
            n = EncodeRle8(pixels.data(), count, out.data());
            break;
        case 2:
            n = EncodeRle16(pixels.data(), count, out.data());
            break;
        case 3:
            n = EncodeRle24(pixels.data(), count, out.data());
            break;
        default:
            n = EncodeRle32(pixels.data(), count, out.data());
            break;
    }
    out.resize(n);
    return out;
}

TEST(TgaFileTest, HeaderAcceptance) {
    struct Case {
        std::vector<uint8_t> header;
        bool accepted;
        bool alpha;
        int pixelBytes;
    };
    std::vector<uint8_t> colourMapped = Header(1, 2, 2, 8, 0);
    std::vector<uint8_t> withId = Header(2, 2, 2, 24, 0);
    // Byte 0 is the length of an image id that would stand between header and pixels. The loader
    // takes no such files.
    withId[0] = 4;
    std::vector<uint8_t> mapLength = Header(2, 2, 2, 24, 0);
    // Byte 5 is the low byte of the colour map length. It is refused even though the image type is
    // true colour.
    mapLength[5] = 1;
    const Case cases[] = {
        {Header(2, 2, 2, 32, 0x00), true, true, 4},  // depth 32 has alpha
        {Header(2, 2, 2, 16, 0x08), true, true, 2},  // 8 attribute bits
        {Header(3, 2, 2, 8, 0x08), true, false, 1},  // one byte never has alpha
        {Header(10, 2, 2, 24, 0x20), true, false, 3},
        {Header(11, 2, 2, 16, 0x28), true, true, 2},
        {Header(2, 2, 2, 24, 0x28), true, false, 3},   // three bytes have no place for it
        {Header(2, 2, 2, 15, 0x00), false, false, 0},  // 15 bits in 2 bytes
        // 16-bit colour is 5 bits a channel and at most one attribute bit.
        {Header(2, 2, 2, 16, 0x00), false, false, 0},
        {Header(10, 2, 2, 16, 0x21), false, false, 0},
        {colourMapped, false, false, 0},
        {withId, false, false, 0},
        {mapLength, false, false, 0},
        {Header(2, 2, 2, 0, 0), false, false, 0},   // no bytes per pixel
        {Header(2, 2, 2, 40, 0), false, false, 0},  // wider than any image here
    };
    for (const Case& c : cases) {
        TgaImageInfo info;
        EXPECT_EQ(ImageBuffer::ReadTgaHeader(c.header.data(), c.header.size(), &info), c.accepted);
        // For refused headers the remaining fields of the case mean nothing, and the loader's info
        // is not looked at.
        if (!c.accepted) continue;
        EXPECT_EQ(info.hasAlpha, c.alpha);
        EXPECT_EQ(info.pixelBytes, c.pixelBytes);
        EXPECT_EQ(info.width, 2);
        // Descriptor bit 5 (0x20) says the first stored row is the top one; when it is clear the
        // rows run from the bottom up.
        EXPECT_EQ(info.bottomUp, (c.header[17] & 0x20) == 0);
        // Types 10 and 11 are the packet forms of 2 (true colour) and 3 (grey), so comparing with
        // 10 tells the two codings apart.
        EXPECT_EQ(info.runLength, c.header[2] >= 10);
    }
    TgaImageInfo info;
    // The header itself would be accepted, but 17 bytes are one short of the 18 a TGA header
    // takes.
    EXPECT_FALSE(ImageBuffer::ReadTgaHeader(Header(2, 1, 1, 24, 0).data(), 17, &info));
    // Rejected headers go on to the other decoders, which refuse them too.
    ScopedImage image;
    EXPECT_FALSE(image.LoadFromMemory(colourMapped.data(), colourMapped.size(), 0));
}

// A packet starts with a byte whose top bit marks a run and whose low seven bits hold the pixel
// count less one. So 0x82, 5 is three fives, and 0x02, 1, 2, 3 is three pixels as they stand. The
// expected bytes also pin where packets split: in 1, 2, 3, 3 the first 3 ends the literal packet
// and the second becomes a run of one, 0x80, 3.
TEST(TgaFileTest, PacketEncodingKeepsTheRememberedPixel) {
    const struct {
        std::vector<uint8_t> pixels;
        std::vector<uint8_t> packets;
    } cases[] = {
        {{5, 5, 5, 7}, {0x82, 5, 0x00, 7}},
        {{5, 5, 7, 7, 7}, {0x81, 5, 0x00, 7, 0x81, 7}},
        {{1, 2, 3, 3}, {0x02, 1, 2, 3, 0x80, 3}},
        {{1, 2, 2, 2}, {0x01, 1, 2, 0x81, 2}},
        {{9}, {0x80, 9}},
    };
    for (const auto& c : cases) EXPECT_EQ(Encode(1, c.pixels), c.packets);
    // One packet holds at most 128 pixels, so 200 equal ones split into 0xFF (128) and 0xC7 (0x47
    // + 1 = 72).
    EXPECT_EQ(Encode(1, std::vector<uint8_t>(200, 4)), (std::vector<uint8_t>{0xFF, 4, 0xC7, 4}));
    // Whole pixels are compared, not single bytes.
    EXPECT_EQ(Encode(2, {1, 2, 1, 2, 1, 3}), (std::vector<uint8_t>{0x81, 1, 2, 0x00, 1, 3}));
}

TEST(TgaFileTest, CompressAndExpandRoundTripEveryPixelSize) {
    for (int bytes = 1; bytes <= 4; ++bytes) {
        // Runs, literals and 128-pixel limits mixed.
        std::vector<uint8_t> pixels = PatternBytes(37 * 29 * bytes, bytes);
        // Writes one value over each stretch of 7 * bytes bytes, which is seven whole pixels, so
        // this part compresses as runs while the rest keeps the pattern. The second bound keeps
        // the index inside the 1073-pixel image.
        for (size_t i = 100; i < 500 * static_cast<size_t>(bytes) && i < pixels.size(); ++i)
            pixels[i] = static_cast<uint8_t>(i / (7 * bytes) * 13);
        ScopedImage image;
        MakeImage(image, 37, 29, bytes, bytes == 4, pixels);
        image.CompressRle();
        ASSERT_EQ(image.pixelType, kPixelsRle);
        // While an image holds packets, its pitch is the byte length of the whole stream, not of a
        // row. After ExpandRle it is the row size again, 37 * bytes.
        EXPECT_LT(image.pitch, 2 * 37 * 29 * bytes);
        ASSERT_TRUE(image.ExpandRle());
        EXPECT_EQ(image.pixelType, kPixels8);
        EXPECT_EQ(image.pitch, 37 * bytes);
        EXPECT_EQ(image.Bytes(), pixels) << bytes;
    }
}

TEST(TgaFileTest, OriginDecidesTheRowOrder) {
    const std::vector<uint8_t> rows = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // 2x2, 3 bytes
    // The same two rows of six bytes in the other order. Bytes inside a row keep their places, so
    // a loader that reversed the whole buffer would fail here.
    const std::vector<uint8_t> swapped = {7, 8, 9, 10, 11, 12, 1, 2, 3, 4, 5, 6};
    ScopedImage bottomUp, topDown;
    const std::vector<uint8_t> a = Concat(Header(2, 2, 2, 24, 0x00), rows);
    const std::vector<uint8_t> b = Concat(Header(2, 2, 2, 24, 0x20), rows);
    ASSERT_TRUE(bottomUp.LoadFromMemory(a.data(), a.size(), 0));
    ASSERT_TRUE(topDown.LoadFromMemory(b.data(), b.size(), 0));
    EXPECT_EQ(bottomUp.Bytes(), swapped);
    EXPECT_EQ(topDown.Bytes(), rows);

    // Packets: a lower-left file is always expanded and flipped; a top-left
    // one stays packets (footer included) unless flag 2 asks otherwise.
    const std::vector<uint8_t> packets = Encode(3, rows);
    // The footer goes after the packets of the top-left file only, to show that it is carried
    // along as part of the kept data.
    const std::vector<uint8_t> footer(kTgaFooter, kTgaFooter + kTgaFooterBytes);
    const std::vector<uint8_t> rleBottom = Concat(Header(10, 2, 2, 24, 0x00), packets);
    const std::vector<uint8_t> rleTop = Concat(Concat(Header(10, 2, 2, 24, 0x20), packets), footer);
    ScopedImage rb, kept, expanded;
    ASSERT_TRUE(rb.LoadFromMemory(rleBottom.data(), rleBottom.size(), 0));
    EXPECT_EQ(rb.pixelType, kPixels8);
    EXPECT_EQ(rb.Bytes(), swapped);
    ASSERT_TRUE(kept.LoadFromMemory(rleTop.data(), rleTop.size(), 0));
    EXPECT_EQ(kept.pixelType, kPixelsRle);
    // The kept stream is everything after the header, footer included. WriteTga therefore must not
    // add another one, which the size and byte comparison with rleTop below checks.
    EXPECT_EQ(kept.pitch, static_cast<int32_t>(rleTop.size() - kTgaHeaderBytes));
    ASSERT_TRUE(expanded.LoadFromMemory(rleTop.data(), rleTop.size(), kLoadExpandRle));
    EXPECT_EQ(expanded.pixelType, kPixels8);
    EXPECT_EQ(expanded.Bytes(), rows);

    // The kept packets write back with the file's footer once.
    MemoryStream out;
    ASSERT_TRUE(kept.WriteTga(out));
    // Stops the test on a wrong size, since the next line reads that many bytes from the stream.
    ASSERT_EQ(out.Size(), rleTop.size());
    EXPECT_EQ(std::vector<uint8_t>(out.data, out.data + out.Size()), rleTop);

    ScopedImage headerOnly;
    headerOnly.pixelBytes = 3;
    // The data ends with the header although 300 x 200 pixels are promised. Only kLoadHeaderOnly
    // lets this load succeed, and it sets the size and alpha without giving the image any pixel
    // storage.
    const std::vector<uint8_t> h = Header(2, 300, 200, 32, 0x28);
    ASSERT_TRUE(headerOnly.LoadFromMemory(h.data(), h.size(), kLoadHeaderOnly));
    EXPECT_EQ(headerOnly.width, 300);
    EXPECT_EQ(headerOnly.height, 200);
    EXPECT_TRUE(headerOnly.hasAlpha);
    EXPECT_EQ(headerOnly.pixels8, nullptr);
}

// Descriptor bit 4 stores each row from its right end: the image gets the
// rows turned round, whatever the vertical origin and coding.
TEST(TgaFileTest, RowsStoredFromTheRightAreTurnedRound) {
    const std::vector<uint8_t> file = {1, 2, 3, 4, 5, 6};  // 3x2, one byte a pixel
    struct Case {
        uint8_t descriptor;
        std::vector<uint8_t> image;
    };
    // Bit 4 (0x10) turns each row round and bit 5 (0x20) marks the top row as first. With 0x10
    // alone the rows are both swapped and turned, so the six bytes come out fully reversed.
    const Case cases[] = {
        {0x30, {3, 2, 1, 6, 5, 4}},  // top-right
        {0x10, {6, 5, 4, 3, 2, 1}},  // bottom-right
    };
    for (const Case& c : cases) {
        for (const uint8_t type : {3, 11}) {
            for (const uint32_t flags : {0u, kLoadExpandRle}) {
                SCOPED_TRACE(testing::Message() << "descriptor " << int(c.descriptor) << " type "
                                                << int(type) << " flags " << flags);
                const std::vector<uint8_t> body = type == 3 ? file : Encode(1, file);
                const std::vector<uint8_t> tga = Concat(Header(type, 3, 2, 8, c.descriptor), body);
                ScopedImage image;
                ASSERT_TRUE(image.LoadFromMemory(tga.data(), tga.size(), flags));
                // Packets with a right-hand origin are expanded even when flags is 0, unlike the
                // top-left file kept as packets in OriginDecidesTheRowOrder, because the image
                // must hold the rows already turned.
                EXPECT_EQ(image.pixelType, kPixels8);
                EXPECT_EQ(image.Bytes(), c.image);
            }
        }
    }
    // Whole pixels move, not bytes.
    const std::vector<uint8_t> wide = Concat(Header(2, 2, 1, 24, 0x30), {1, 2, 3, 4, 5, 6});
    ScopedImage colour;
    ASSERT_TRUE(colour.LoadFromMemory(wide.data(), wide.size(), 0));
    // Two pixels of three bytes change places while the byte order inside each stays, so the
    // colours are not swapped.
    EXPECT_EQ(colour.Bytes(), (std::vector<uint8_t>{4, 5, 6, 1, 2, 3}));
}

TEST(TgaFileTest, ReadsStayInsideTheData) {
    // Every prefix of a file: the pixels or packets it promises must be there.
    std::vector<uint8_t> pixels = PatternBytes(16 * 8 * 4, 3);
    // The first 64 bytes are 16 equal pixels, so the packet form of the file has a run as well as
    // packets from the pattern, and the cuts below fall inside both.
    for (size_t i = 0; i < 64; ++i) pixels[i] = 7;
    for (const uint8_t type : {2, 10}) {
        for (const uint8_t descriptor : {0x08, 0x28}) {
            const std::vector<uint8_t> body = type == 2 ? pixels : Encode(4, pixels);
            const std::vector<uint8_t> file = Concat(Header(type, 16, 8, 32, descriptor), body);
            // Tries every length from the bare header to the whole file. Only the last may load:
            // with a single byte missing, the pixels or the final packet are incomplete.
            for (size_t n = kTgaHeaderBytes; n <= file.size(); ++n) {
                // Copies exactly the first n bytes into a buffer of their own, so the loader is
                // not handed the rest of the file behind them.
                GuardedBytes data(std::vector<uint8_t>(file.begin(), file.begin() + n));
                ScopedImage image;
                const bool loaded = image.LoadFromMemory(data.data(), data.size(), kLoadExpandRle);
                EXPECT_EQ(loaded, n == file.size()) << int(type) << " " << n;
            }
        }
    }
    // A packet that runs past the last pixel is cut there.
    const std::vector<uint8_t> longRun = Concat(Header(11, 2, 2, 8, 0x20), {0xFF, 9});
    ScopedImage cut;
    ASSERT_TRUE(cut.LoadFromMemory(longRun.data(), longRun.size(), kLoadExpandRle));
    EXPECT_EQ(cut.Bytes(), (std::vector<uint8_t>{9, 9, 9, 9}));
    // A literal packet of four pixels for a 1 x 2 image: 1 and 2 are kept, and the lower-left
    // origin then flips them to 2, 1.
    const std::vector<uint8_t> longRaw = Concat(Header(11, 1, 2, 8, 0x00), {0x03, 1, 2, 3, 4});
    ScopedImage cutRaw;
    ASSERT_TRUE(cutRaw.LoadFromMemory(longRaw.data(), longRaw.size(), 0));
    EXPECT_EQ(cutRaw.Bytes(), (std::vector<uint8_t>{2, 1}));
    // A large image promised by a few bytes is refused before allocating.
    const std::vector<uint8_t> huge = Concat(Header(10, 65535, 65535, 32, 0), {0xFF, 1, 2, 3, 4});
    ScopedImage refused;
    EXPECT_FALSE(refused.LoadFromMemory(huge.data(), huge.size(), kLoadExpandRle));
    EXPECT_EQ(refused.pixels8, nullptr);
    // Packets kept from a file expand only when they cover the image.
    ScopedImage shortStream;
    MakeImage(shortStream, 4, 4, 1, false, {});
    shortStream.CompressRle();
    // The packets were made for 4 x 4 = 16 pixels, and raising the height afterwards makes the
    // image ask for 20. ExpandRle must fail and leave the packets in place, not return an image
    // with an unfilled row.
    shortStream.height = 5;
    EXPECT_FALSE(shortStream.ExpandRle());
    EXPECT_EQ(shortStream.pixelType, kPixelsRle);
}

// A header with no width or no height loads as an image without pixels,
// whatever the row order: nothing is copied into the storage it lacks.
TEST(TgaFileTest, AnImageWithoutPixelsLoadsEmpty) {
    for (const uint8_t type : {2, 3, 10, 11}) {
        for (const uint8_t descriptor : {0x00, 0x20, 0x30}) {
            for (const auto& [w, h] : {std::pair{0, 3}, std::pair{4, 0}, std::pair{0, 0}}) {
                SCOPED_TRACE(testing::Message() << "type " << int(type) << " descriptor "
                                                << int(descriptor) << " " << w << "x" << h);
                // Grey types are given one byte a pixel and the colour types three, so that each
                // header passes the checks on depth and the zero size is what decides the result.
                const uint8_t depth = type == 3 || type == 11 ? 8 : 24;
                // No body follows the header: an image of no pixels needs no data, so this is a
                // complete file even for the packet types.
                const std::vector<uint8_t> file = Header(type, w, h, depth, descriptor);
                ScopedImage image;
                ASSERT_TRUE(image.LoadFromMemory(file.data(), file.size(), kLoadExpandRle));
                EXPECT_EQ(image.width, w);
                EXPECT_EQ(image.height, h);
                EXPECT_EQ(image.pixels8, nullptr);
            }
        }
    }
}

// A TGA whose data is shorter than its header promises is refused with the
// image as it was: the new size never stands over the old storage.
TEST(TgaFileTest, ARefusedFileLeavesTheImageAsItWas) {
    // The header promises 300 * 200 * 4 = 240000 bytes and four follow. The four files cover raw
    // and packet data in both row orders.
    const std::vector<uint8_t> shortRaw = Concat(Header(2, 300, 200, 32, 0x28), {1, 2, 3, 4});
    const std::vector<uint8_t> shortRawBottomUp = Concat(Header(2, 300, 200, 24, 0x00), {1, 2});
    const std::vector<uint8_t> shortPackets =
        Concat(Header(10, 300, 200, 32, 0x28), {0xFF, 1, 2, 3, 4});
    // The packet 0x85, 9 gives six pixels of the 60000 the header promises.
    const std::vector<uint8_t> shortPacketsBottomUp =
        Concat(Header(11, 300, 200, 8, 0x00), {0x85, 9});
    for (const std::vector<uint8_t>* file :
         {&shortRaw, &shortRawBottomUp, &shortPackets, &shortPacketsBottomUp}) {
        // Flags 0 matters for the packet files too: even where packets could be kept unexpanded,
        // the loader must first find that they cover the whole image.
        for (const uint32_t flags : {0u, kLoadExpandRle}) {
            ScopedImage image;
            const std::vector<uint8_t> rows = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
            const std::vector<uint8_t> tga = Concat(Header(2, 2, 2, 24, 0x20), rows);
            ASSERT_TRUE(image.LoadFromMemory(tga.data(), tga.size(), 0));
            // The second load goes into the same image and must fail before it changes anything.
            // The checks below therefore expect the values of the first file, such as a pitch of 2
            // * 3 = 6.
            EXPECT_FALSE(image.LoadFromMemory(file->data(), file->size(), flags));
            EXPECT_EQ(image.width, 2);
            EXPECT_EQ(image.height, 2);
            EXPECT_EQ(image.pixelBytes, 3);
            EXPECT_EQ(image.pitch, 6);
            EXPECT_EQ(image.pixelType, kPixels8);
            EXPECT_FALSE(image.hasAlpha);
            EXPECT_EQ(image.Bytes(), rows);
        }
    }
}

// A loaded TGA is the image's one storage: 16-bit or float storage of what
// the image held before goes, rather than standing beside the new size for
// the operations of its kind to run past.
TEST(TgaFileTest, ALoadReleasesStoragesOfOtherKinds) {
    const std::vector<uint8_t> pixels = PatternBytes(64 * 64 * 4, 3);
    const std::vector<uint8_t> rawTop = Concat(Header(2, 64, 64, 32, 0x28), pixels);
    const std::vector<uint8_t> rawBottom = Concat(Header(2, 64, 64, 32, 0x08), pixels);
    const std::vector<uint8_t> packets = Concat(Header(10, 64, 64, 32, 0x28), Encode(4, pixels));
    // The three files differ in how their pixels reach the image: copied straight, flipped, or
    // kept as packets unless the flag expands them. The old storage has to go in each case.
    for (const std::vector<uint8_t>* file : {&rawTop, &rawBottom, &packets}) {
        for (const uint32_t flags : {0u, kLoadExpandRle}) {
            for (const int32_t type : {kPixels16, kPixelsFloat}) {
                SCOPED_TRACE(testing::Message()
                             << "type " << int((*file)[2]) << " descriptor " << int((*file)[17])
                             << " flags " << flags << " held " << type);
                ScopedImage image;
                // Gives the image a small 2 x 2 storage of 16-bit or float samples. If it survived
                // the load it would stand under a size of 64 x 64.
                ASSERT_TRUE(image.Create(2, 2, false, type, 1));
                ASSERT_TRUE(image.LoadFromMemory(file->data(), file->size(), flags));
                EXPECT_EQ(image.width, 64);
                EXPECT_EQ(image.pixels16, nullptr);
                EXPECT_EQ(image.pixelsFloat, nullptr);
                // The 8-bit storage also holds packets, so it is set even when the packet file is
                // loaded with flags 0.
                EXPECT_NE(image.pixels8, nullptr);
            }
        }
    }
}

TEST(TgaFileTest, WritersLayOutHeaderPixelsAndFooter) {
    ScopedImage image;
    MakeImage(image, 3, 2, 4, true, PatternBytes(24, 5));
    MemoryStream stream;
    ASSERT_TRUE(image.WriteTga(stream));
    // Three by two pixels of four bytes make 24 bytes between header and footer.
    ASSERT_EQ(stream.Size(), kTgaHeaderBytes + 24 + kTgaFooterBytes);
    EXPECT_EQ(stream.data[2], kTgaTrueColour);
    EXPECT_EQ(stream.data[16], 32);
    // 0x28 joins 0x20, rows from the top, with 8 in the low bits, the number of alpha bits in a
    // pixel.
    EXPECT_EQ(stream.data[17], 0x28);
    EXPECT_EQ(std::memcmp(stream.data + kTgaHeaderBytes, image.pixels8, 24), 0);
    EXPECT_EQ(std::memcmp(stream.data + kTgaHeaderBytes + 24, kTgaFooter, kTgaFooterBytes), 0);

    uint8_t* first = nullptr;
    uint8_t* second = nullptr;
    size_t firstSize = 0, secondSize = 0;
    ASSERT_TRUE(image.EncodeTgaToMemory(&first, &firstSize));
    // Encoding twice and comparing shows that the first call left the image unchanged and that the
    // output does not vary.
    ASSERT_TRUE(image.EncodeTgaToMemory(&second, &secondSize));
    // The memory form has no footer. Up to that point it is the same as the stream form, so the
    // two are compared over firstSize bytes only.
    EXPECT_EQ(firstSize, kTgaHeaderBytes + 24);
    ASSERT_EQ(firstSize, secondSize);
    EXPECT_EQ(std::memcmp(first, second, firstSize), 0);
    EXPECT_EQ(std::memcmp(first, stream.data, firstSize), 0);
    // Each call hands out a new buffer that the caller owns and must release with MemFree.
    MemFree(first);
    MemFree(second);

    MemoryStream bottomUp;
    ASSERT_TRUE(image.WriteTgaBottomUp(bottomUp));
    ASSERT_EQ(bottomUp.Size(), kTgaHeaderBytes + 24);
    EXPECT_EQ(bottomUp.data[17] & 0x20, 0);
    // A row is 3 * 4 = 12 bytes, so the file's first row has to be the image's second, found at
    // pixels8 + 12.
    EXPECT_EQ(std::memcmp(bottomUp.data + kTgaHeaderBytes, image.pixels8 + 12, 12), 0);
    ScopedImage back;
    ASSERT_TRUE(back.LoadFromMemory(bottomUp.data, bottomUp.Size(), 0));
    EXPECT_EQ(back.Bytes(), image.Bytes());
}

// Our layout (B, G, R, A rows top-down) of files read by Pillow or ImageMagick;
// each job is tool, file, pixel bytes, output file.
const char kReadScript[] = R"PY(
import subprocess, sys
from PIL import Image
args = sys.argv[1:]
for k in range(0, len(args), 4):
    tool, path, pixel_bytes, out = args[k], args[k + 1], int(args[k + 2]), args[k + 3]
    if tool == 'magick':
        png = out + '.png'
        subprocess.run(['/usr/bin/convert', path, '-auto-orient', png], check=True)
        path = png
    im = Image.open(path).convert({1: 'L', 2: 'LA', 3: 'RGB', 4: 'RGBA'}[pixel_bytes])
    open(out, 'wb').write(im.tobytes('raw', {1: 'L', 2: 'LA', 3: 'BGR', 4: 'BGRA'}[pixel_bytes]))
    print(im.size[0], im.size[1])
)PY";

// TGA files written by Pillow or ImageMagick from raw pixels in our layout;
// each job is tool, raw file, width, height, pixel bytes, output, rle, top.
const char kWriteScript[] = R"PY(
import subprocess, sys
from PIL import Image
args = sys.argv[1:]
for k in range(0, len(args), 8):
    tool, raw, w, h, pixel_bytes, out, rle, top = args[k:k + 8]
    w, h, pixel_bytes = int(w), int(h), int(pixel_bytes)
    im = Image.frombytes({1: 'L', 2: 'LA', 3: 'RGB', 4: 'RGBA'}[pixel_bytes], (w, h),
                         open(raw, 'rb').read(), 'raw',
                         {1: 'L', 2: 'LA', 3: 'BGR', 4: 'BGRA'}[pixel_bytes])
    if tool == 'pil':
        im.save(out, rle=rle == '1', orientation=1 if top == '1' else -1)
        continue
    png = out + '.png'
    im.save(png)
    # Its default lower-left header comes with rows still top-down; top-left
    # files are laid out as they say.
    command = ['/usr/bin/convert', png, '-orient', 'TopLeft']
    if rle == '1':
        command += ['-compress', 'RLE']
    subprocess.run(command + [out], check=True)
)PY";

// Writes images of each pixel size, then has Pillow and, where it can, ImageMagick read them back.
// All reads are gathered as arguments for a single Python run, and each tool's output file is
// compared with the source pixels afterwards.
TEST(TgaFileTest, OutsideReadersTakeWhatIsWritten) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    TempFolder folder;
    const bool magick = ConvertAvailable();
    struct Job {
        std::string name;
        std::vector<uint8_t> pixels;
    };
    std::vector<Job> jobs;
    std::vector<std::string> arguments;
    for (int bytes = 1; bytes <= 4; ++bytes) {
        for (const bool rle : {false, true}) {
            for (const bool bottomUp : {false, true}) {
                if (bottomUp && (bytes < 3 || rle)) continue;  // the bottom-up writer's layouts
                std::vector<uint8_t> pixels = PatternBytes(23 * 17 * bytes, bytes * 10 + rle);
                // Equal bytes at the start give the encoder a run. At four bytes a pixel it is 30
                // pixels long, more than the 23 of a row, so it goes on past the row's end.
                for (size_t i = 0; i < 120; ++i) pixels[i] = 200;
                ScopedImage image;
                MakeImage(image, 23, 17, bytes, bytes == 2 || bytes == 4, pixels);
                // The number of jobs serves as a file number. It grows with every image because
                // the Pillow job is always added, so no name comes up twice.
                const std::string name = "ours" + std::to_string(jobs.size());
                const std::string file = folder / (name + ".tga");
                if (bottomUp) {
                    MemoryStream stream;
                    ASSERT_TRUE(image.WriteTgaBottomUp(stream));
                    ASSERT_TRUE(WriteBytes(file, stream.data, stream.Size()));
                } else {
                    if (rle) image.CompressRle();
                    ASSERT_TRUE(image.WriteTgaFile(FilePath(file)));
                }
                for (const std::string tool : {"pil", "magick"}) {
                    // Two-byte grey with alpha is checked with Pillow only, as is everything when
                    // ImageMagick is not installed.
                    if (tool == "magick" && (!magick || bytes == 2)) continue;
                    const std::string out = folder / (name + tool + ".raw");
                    arguments.insert(arguments.end(), {tool, file, std::to_string(bytes), out});
                    jobs.push_back({tool + " bytes " + std::to_string(bytes) + " rle " +
                                        std::to_string(rle) + " bottomUp " +
                                        std::to_string(bottomUp),
                                    pixels});
                    // The output path is stored behind a bar in the job's name. The check loop
                    // splits there, using the front part as a label; the label itself must
                    // therefore hold no bar.
                    jobs.back().name += "|" + out;
                }
            }
        }
    }
    bool ok = false;
    const std::string sizes = RunPython(kReadScript, arguments, &ok);
    ASSERT_TRUE(ok);
    std::string expectedSizes;
    // The script prints one line of width and height for each job, so the expected text is the
    // same line repeated, and a missing job shows as a difference.
    for (size_t i = 0; i < jobs.size(); ++i) expectedSizes += "23 17\n";
    EXPECT_EQ(sizes, expectedSizes);
    for (const Job& job : jobs) {
        const size_t bar = job.name.find('|');
        EXPECT_EQ(ReadBytes(job.name.substr(bar + 1)), job.pixels) << job.name.substr(0, bar);
    }
}

TEST(TgaFileTest, ReadsWhatOutsideWritersWrite) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    TempFolder folder;
    const bool magick = ConvertAvailable();
    struct Job {
        std::string file;
        std::string what;
        int bytes;
    };
    std::vector<Job> jobs;
    std::vector<std::string> arguments;
    // Indexed by bytes per pixel, 1 to 4; element 0 stays empty.
    std::vector<uint8_t> pixels[5];
    for (int bytes = 1; bytes <= 4; ++bytes) {
        pixels[bytes] = PatternBytes(19 * 11 * bytes, bytes + 40);
        for (size_t i = 30; i < 90; ++i) pixels[bytes][i] = 17;
        const std::string raw = folder / ("in" + std::to_string(bytes) + ".raw");
        ASSERT_TRUE(WriteBytes(raw, pixels[bytes]));
        for (const std::string tool : {"pil", "magick"}) {
            if (tool == "magick" && (!magick || bytes < 3)) continue;
            for (const std::string rle : {"0", "1"}) {
                for (const std::string top : {"0", "1"}) {
                    // The script always asks ImageMagick for a top-left file, so a job with top 0
                    // would only repeat the other one.
                    if (tool == "magick" && top == "0") continue;
                    const std::string file =
                        folder / ("theirs" + std::to_string(jobs.size()) + ".tga");
                    arguments.insert(arguments.end(), {tool, raw, "19", "11", std::to_string(bytes),
                                                       file, rle, top});
                    jobs.push_back(
                        {file,
                         tool + " bytes " + std::to_string(bytes) + " rle " + rle + " top " + top,
                         bytes});
                }
            }
        }
    }
    bool ok = false;
    RunPython(kWriteScript, arguments, &ok);
    ASSERT_TRUE(ok);
    for (const Job& job : jobs) {
        ScopedImage image;
        ASSERT_TRUE(image.LoadFile(FilePath(job.file), false)) << job.what;
        // A top-left packet file may stay as packets after loading, and those cannot be compared
        // with raw pixels until they are expanded.
        if (image.pixelType == kPixelsRle) {
            ASSERT_TRUE(image.ExpandRle());
        }
        EXPECT_EQ(image.width, 19);
        EXPECT_EQ(image.pixelBytes, job.bytes);
        EXPECT_EQ(image.Bytes(), pixels[job.bytes]) << job.what;
    }
}

// TGA files of every true-colour and grey kind ImageMagick writes (raw and
// packets; 8, 24 and 32 bits; all four origins), each with ImageMagick's own
// reading of it as B, G, R, A rows top-down; prints file, width and height.
const char kMagickKindsScript[] = R"PY(
import subprocess, sys
import numpy as np
from PIL import Image
folder = sys.argv[1]
rng = np.random.default_rng(5)
pixels = rng.integers(0, 256, (9, 14, 4), dtype=np.uint8)
pixels[0, :6] = (250, 10, 10, 180)
pixels[3:5, 2:9] = (7, 8, 9, 10)
png = folder + '/source.png'
Image.fromarray(pixels, 'RGBA').save(png)
kinds = [[], ['-type', 'TrueColor'], ['-type', 'Grayscale'], ['-type', 'GrayscaleAlpha']]
k = 0
for kind in kinds:
    for compress in ['None', 'RLE']:
        for orient in ['TopLeft', 'BottomLeft', 'TopRight', 'BottomRight']:
            tga = '%s/magick%d.tga' % (folder, k)
            k += 1
            subprocess.run(['/usr/bin/convert', png] + kind +
                           ['-orient', orient, '-compress', compress, tga], check=True)
            rgba = subprocess.run(['/usr/bin/convert', tga, '-auto-orient', 'rgba:-'],
                                  check=True, capture_output=True).stdout
            bgra = np.frombuffer(rgba, np.uint8).reshape(-1, 4)[:, [2, 1, 0, 3]]
            open(tga + '.bgra', 'wb').write(bgra.tobytes())
            print(tga, 14, 9)
)PY";

TEST(TgaFileTest, ReadsEveryKindImageMagickWrites) {
    if (!PythonAvailable() || !ConvertAvailable()) GTEST_SKIP() << "no Python or ImageMagick";
    TempFolder folder;
    bool ok = false;
    const std::string listing = RunPython(kMagickKindsScript, {folder.path()}, &ok);
    ASSERT_TRUE(ok);
    std::istringstream lines(listing);
    std::string file;
    int32_t w = 0, h = 0;
    int files = 0;
    // The script prints a path, width and height for each file. Reading by whitespace relies on
    // the folder's path having no spaces.
    while (lines >> file >> w >> h) {
        ++files;
        const std::vector<uint8_t> bytes = ReadBytes(file);
        SCOPED_TRACE(testing::Message() << "type " << int(bytes[2]) << " depth " << int(bytes[16])
                                        << " descriptor " << int(bytes[17]));
        // With flags 0 some packet files stay packed and are expanded by the separate call below;
        // with kLoadExpandRle the load does it. Both ways have to give the same pixels.
        for (const uint32_t flags : {0u, kLoadExpandRle}) {
            ScopedImage image;
            ASSERT_TRUE(image.LoadFromMemory(bytes.data(), bytes.size(), flags));
            if (image.pixelType == kPixelsRle) {
                ASSERT_TRUE(image.ExpandRle());
            }
            ASSERT_EQ(image.width, w);
            ASSERT_EQ(image.height, h);
            std::vector<uint8_t> bgra;
            // Brings each pixel to the four bytes the script saved. Grey is repeated for blue,
            // green and red, and a pixel without alpha counts as opaque, 255.
            for (size_t i = 0; i < size_t(w) * h; ++i) {
                const uint8_t* p = image.pixels8 + i * image.pixelBytes;
                if (image.pixelBytes == 1) {
                    bgra.insert(bgra.end(), {p[0], p[0], p[0], 255});
                } else {
                    bgra.insert(bgra.end(),
                                {p[0], p[1], p[2], image.pixelBytes == 4 ? p[3] : uint8_t{255}});
                }
            }
            EXPECT_EQ(bgra, ReadBytes(file + ".bgra"));
        }
    }
    // Four kinds, two codings and four origins make 4 * 2 * 4 = 32 files. Without this count a
    // listing that ended early would pass unnoticed.
    EXPECT_EQ(files, 32);
}

}  // namespace

// Width and height are 16-bit header fields: an image past them has no TGA,
// and a header with the low bits would read back as another image.
// The header's depth follows the bytes each pixel holds, whatever the alpha
// flag says, so the pixels read back as they were written.
TEST(TgaFileTest, DepthFollowsThePixelSize) {
    struct Case {
        int32_t bytes;
        bool alpha;
        uint8_t depth;
        uint8_t descriptor;
    };
    const Case cases[] = {
        {4, true, 32, 0x28},
        {4, false, 32, 0x20},  // e.g. after ReduceChannels(4)
        {3, false, 24, 0x20},
        {3, true, 24, 0x20},  // three bytes have no place for alpha
    };
    for (const Case& c : cases) {
        for (const bool rle : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << c.bytes << " bytes, alpha " << c.alpha << ", rle " << rle);
            ScopedImage image;
            // Create takes the channel count without alpha and adds the alpha itself, so a
            // four-byte pixel is asked for as 3 plus alpha or as 4 without. The assertion below
            // confirms the result.
            image.Create(5, 3, c.alpha, kPixels8, c.bytes - (c.alpha ? 1 : 0));
            ASSERT_EQ(image.pixelBytes, c.bytes);
            const std::vector<uint8_t> pixels = PatternBytes(5 * 3 * size_t(c.bytes), 40 + rle);
            // The pixels have to be in place before CompressRle, which replaces the raw rows with
            // packets.
            std::memcpy(image.pixels8, pixels.data(), pixels.size());
            if (rle) image.CompressRle();
            uint8_t* data = nullptr;
            size_t size = 0;
            ASSERT_TRUE(image.EncodeTgaToMemory(&data, &size));
            EXPECT_EQ(data[2], rle ? kTgaTrueColourRle : kTgaTrueColour);
            EXPECT_EQ(data[16], c.depth);
            EXPECT_EQ(data[17], c.descriptor);
            ScopedImage back;
            // The flag makes the packet variant come back as raw rows too, so one comparison with
            // pixels serves both codings.
            EXPECT_TRUE(back.LoadFromMemory(data, size, kLoadExpandRle));
            EXPECT_EQ(back.pixelBytes, c.bytes);
            EXPECT_EQ(back.Bytes(), pixels);
            MemFree(data);

            MemoryStream stream;
            ASSERT_TRUE(image.WriteTga(stream));
            EXPECT_EQ(stream.data[16], c.depth);
            ScopedImage file;
            EXPECT_TRUE(file.LoadFromMemory(stream.data, stream.Size(), kLoadExpandRle));
            EXPECT_EQ(file.Bytes(), pixels);
        }
    }
}

TEST(TgaFileTest, SizesPastTheHeaderFieldsAreNotWritten) {
    // In 16 bits 65536 would be stored as 0 and 65537 as 1, so all three writers must refuse them.
    // 65535 is the largest value that fits and has to survive the round trip.
    for (const auto& [w, h] : {std::pair{65536, 1}, std::pair{1, 65537}, std::pair{65535, 1}}) {
        ScopedImage image;
        MakeImage(image, w, h, 3, false, PatternBytes(size_t(w) * h * 3, 7));
        const bool fits = w <= 0xFFFF && h <= 0xFFFF;
        MemoryStream stream;
        EXPECT_EQ(image.WriteTga(stream), fits) << w << "x" << h;
        MemoryStream bottomUp;
        EXPECT_EQ(image.WriteTgaBottomUp(bottomUp), fits) << w << "x" << h;
        // MemFree below runs for refused sizes as well, so the pointer starts as null instead of
        // holding an undefined value.
        uint8_t* data = nullptr;
        size_t size = 0;
        EXPECT_EQ(image.EncodeTgaToMemory(&data, &size), fits) << w << "x" << h;
        if (fits) {
            ScopedImage back;
            ASSERT_TRUE(back.LoadFromMemory(data, size, 0));
            EXPECT_EQ(back.width, w);
            EXPECT_EQ(back.Bytes(), image.Bytes());
        }
        MemFree(data);
    }
}
