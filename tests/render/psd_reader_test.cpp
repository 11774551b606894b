#include <gtest/gtest.h>

#include "platform/files/files.h"
#include "render/image_test_support.h"
#include "render/psd_bytes.h"
#include "render/psd_test_support.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"

using namespace render;

namespace {

struct ChannelPlan {
    int16_t id;
    std::vector<uint8_t> data;  // compression code included
};

struct LayerPlan {
    int32_t top, left, bottom, right;
    std::vector<ChannelPlan> channels;
    std::vector<uint8_t> mask;  // the mask record after its length
    std::vector<uint8_t> ranges;
    std::string name;
    std::vector<uint8_t> blocks;
};

// The layer section: count, records, then channel data.
std::vector<uint8_t> LayerSection(int16_t count, const std::vector<LayerPlan>& layers) {
    BigEndian info;
    info.U16(static_cast<uint16_t>(count));
    for (const LayerPlan& l : layers) {
        info.U32(l.top).U32(l.left).U32(l.bottom).U32(l.right).U16(l.channels.size());
        for (const ChannelPlan& c : l.channels)
            info.U16(static_cast<uint16_t>(c.id)).U32(static_cast<uint32_t>(c.data.size()));
        info.Text("8BIMnorm").U8(200).U8(0).U8(8).U8(0);
        BigEndian extra;
        extra.Section(l.mask).Section(l.ranges).U8(l.name.size()).Text(l.name);
        extra.Zeros((4 - (1 + l.name.size()) % 4) % 4).Bytes(l.blocks);
        info.Section(extra.bytes);
    }
    for (const LayerPlan& l : layers)
        for (const ChannelPlan& c : l.channels) info.Bytes(c.data);
    BigEndian section;
    section.U32(static_cast<uint32_t>(info.size())).Bytes(info.bytes);
    return section.bytes;
}

std::vector<uint8_t> Raw(std::vector<uint8_t> plane) {
    plane.insert(plane.begin(), {0, 0});
    return plane;
}

// A 4 x 3 document of three layers (count -3, so its fourth plane is alpha).
std::vector<uint8_t> LayeredDocument() {
    BigEndian mask36;
    mask36.U32(50).U32(50).U32(60).U32(60).U8(9).U8(9);  // the first, replaced rectangle
    mask36.U8(1).U8(77);                                 // real flags and background
    mask36.U32(0).U32(0).U32(1).U32(2);                  // real rectangle: 2 x 1 in the layer
    BigEndian section4;
    section4.Text("8BIMlsct").U32(4).U32(kPsdOpenFolder);
    // Red of layer 1 in PackBits: two rows of 2 bytes (row counts, then a run and a literal).
    const std::vector<uint8_t> red1 = {0, 1, 0, 2, 0, 3, 0xFF, 70, 1, 80, 90};
    const std::vector<LayerPlan> layers = {
        {0,
         0,
         3,
         4,
         {{-1, Raw(std::vector<uint8_t>(12, 128))},
          {0, Raw(PatternBytes(12, 1))},
          {1, Raw(PatternBytes(12, 2))},
          {2, Raw(PatternBytes(12, 3))}},
         {},
         {0, 0, 255, 255, 0, 0, 255, 255},
         "ab",
         {}},
        {1,
         1,
         3,
         3,
         {{0, red1}, {1, {0, 13, 1, 2, 3, 4}}, {2, Raw({5, 6, 7, 8})}, {-2, Raw({11, 22})}},
         mask36.bytes,
         {},
         "abc",
         {}},
        {0, 0, 0, 0, {}, {}, {}, "abcd", section4.bytes},
    };
    BigEndian doc = PsdHead(4, 3, 4);
    doc.Section(PsdResourceBytes(1005, "", {1, 2, 3}));
    doc.Section(LayerSection(-3, layers));
    doc.U16(0);
    for (uint32_t p = 0; p < 4; ++p) doc.Bytes(PatternBytes(12, 10 + p));
    return doc.bytes;
}

TEST(PsdReaderTest, LayersChannelsMasksAndBlocks) {
    PsdDocument doc;
    ASSERT_TRUE(ReadPsd(doc, LayeredDocument()));
    EXPECT_EQ(doc.channels, 4);
    EXPECT_FALSE(doc.noMergedAlpha);
    EXPECT_TRUE(doc.matted);
    ASSERT_EQ(doc.layers.count, 3);

    const PsdLayer& l0 = doc.layers[0];
    EXPECT_TRUE(l0.fromFile);
    EXPECT_TRUE(l0.name.Equals("ab"));
    EXPECT_EQ(l0.opacity, 200);
    EXPECT_EQ(std::string(l0.blendMode, 4), "norm");
    ASSERT_EQ(l0.blendingRangesSize, 8);
    EXPECT_EQ(l0.blendingRanges[2], 255);
    ASSERT_TRUE(l0.image.pixels8 != nullptr);
    EXPECT_EQ(l0.image.width, 4);
    EXPECT_TRUE(l0.image.hasAlpha);
    const std::vector<uint8_t> red = PatternBytes(12, 1), blue = PatternBytes(12, 3);
    EXPECT_EQ(l0.image.Pixel(3, 2)[2], red[11]);
    EXPECT_EQ(l0.image.Pixel(1, 0)[0], blue[1]);
    EXPECT_EQ(l0.image.Pixel(1, 0)[3], 128);

    // A 36-byte mask record takes the real values that follow the first 18 bytes.
    const PsdLayer& l1 = doc.layers[1];
    EXPECT_TRUE(l1.name.Equals("abc"));
    EXPECT_EQ(l1.maskFlags, 1);
    EXPECT_EQ(l1.maskDefault, 77);
    EXPECT_EQ(l1.maskRight, 2);
    EXPECT_EQ(l1.maskWidth, 2);
    EXPECT_EQ(l1.maskHeight, 1);
    ASSERT_TRUE(l1.HasUserMask());
    ASSERT_TRUE(l1.channels[3].maskPlane != nullptr);
    EXPECT_EQ(l1.channels[3].maskPlane[1], 22);
    // Red from PackBits, green stored with code 13 (raw), blue raw; no
    // transparency channel: the layer is opaque.
    EXPECT_EQ(std::vector<uint8_t>(l1.image.Pixel(0, 0), l1.image.Pixel(0, 0) + 4),
              (std::vector<uint8_t>{5, 1, 70, 255}));
    EXPECT_EQ(std::vector<uint8_t>(l1.image.Pixel(1, 1), l1.image.Pixel(1, 1) + 4),
              (std::vector<uint8_t>{8, 4, 90, 255}));

    const PsdLayer& l2 = doc.layers[2];
    EXPECT_TRUE(l2.name.Equals("abcd"));
    EXPECT_EQ(l2.sectionType, kPsdOpenFolder);
    ASSERT_EQ(l2.blocks.count, 1);
    EXPECT_EQ(l2.blocks[0].size, 16);
    EXPECT_TRUE(l2.image.pixels8 == nullptr);

    // The composite keeps its fourth plane as alpha.
    ASSERT_TRUE(doc.composite.hasAlpha);
    EXPECT_EQ(doc.composite.pixelBytes, 4);
    EXPECT_EQ(doc.composite.Pixel(2, 1)[2], PatternBytes(12, 10)[6]);
    EXPECT_EQ(doc.composite.Pixel(2, 1)[0], PatternBytes(12, 12)[6]);
    EXPECT_EQ(doc.composite.Pixel(2, 1)[3], PatternBytes(12, 13)[6]);
    EXPECT_EQ(doc.extraChannels.count, 0);

    // Resource with an empty name and 3 bytes of data (then one pad byte).
    ASSERT_EQ(doc.resources.count, 1);
    EXPECT_EQ(doc.FindResource(1005), 0);
    EXPECT_EQ(doc.FindResource(1006), -1);
    EXPECT_EQ(doc.resources[0].size, 3);
    EXPECT_EQ(doc.resources[0].data[2], 3);

    // Stored channel bytes stay until released.
    EXPECT_EQ(l1.channels[0].length, 11);
    doc.ReleaseLayerData(1);
    EXPECT_TRUE(doc.layers[1].image.pixels8 == nullptr);
    EXPECT_TRUE(doc.layers[1].channels[0].stored == nullptr);
    EXPECT_TRUE(doc.layers[1].channels[3].maskPlane != nullptr);
    // Without its stored bytes the layer cannot be decoded again.
    EXPECT_FALSE(doc.DecodeLayer(1));
    EXPECT_TRUE(doc.layers[1].image.pixels8 == nullptr);
}

// Mask sides are taken as the layer's, cut to 32 bits: a rectangle that
// spans the whole 32-bit range is as large as can be said, not negative.
TEST(PsdReaderTest, MaskRectangleWiderThan32Bits) {
    BigEndian mask;
    mask.U32(0x80000000u).U32(0x80000000u).U32(0x7FFFFFFF).U32(0x7FFFFFFF);
    mask.U8(0).U8(0).U16(0);
    const std::vector<LayerPlan> layers = {
        {0, 0, 1, 1, {{0, Raw({9})}, {-2, Raw({5})}}, mask.bytes, {}, "m", {}}};
    BigEndian file = PsdHead(1, 1, 3);
    file.U32(0).Section(LayerSection(1, layers)).U16(0).Zeros(3);
    PsdDocument doc;
    ASSERT_TRUE(ReadPsd(doc, file.bytes));
    ASSERT_EQ(doc.layers.count, 1);
    EXPECT_EQ(doc.layers[0].maskWidth, INT32_MAX);
    EXPECT_EQ(doc.layers[0].maskHeight, INT32_MAX);
    EXPECT_EQ(doc.layers[0].image.Pixel(0, 0)[2], 9);
}

TEST(PsdReaderTest, LoadFlags) {
    // Undecoded channels stay as stored and decode on request.
    PsdDocument raw;
    ASSERT_TRUE(ReadPsd(raw, LayeredDocument(), true, kPsdKeepStoredOnly));
    ASSERT_EQ(raw.layers.count, 3);
    EXPECT_TRUE(raw.layers[0].image.pixels8 == nullptr);
    EXPECT_TRUE(raw.DecodeLayer(0));
    EXPECT_EQ(raw.layers[0].image.Pixel(1, 0)[3], 128);

    // Header only: no composite pixels, the rest is read.
    PsdDocument head;
    ASSERT_TRUE(ReadPsd(head, LayeredDocument(), true, kPsdHeaderOnly));
    EXPECT_EQ(head.composite.width, 4);
    EXPECT_EQ(head.composite.height, 3);
    EXPECT_TRUE(head.composite.hasAlpha);
    EXPECT_TRUE(head.composite.pixels8 == nullptr);
    EXPECT_EQ(head.layers.count, 3);
    EXPECT_EQ(head.resources.count, 1);

    // Layers skipped.
    PsdDocument flat;
    ASSERT_TRUE(ReadPsd(flat, LayeredDocument(), false));
    EXPECT_EQ(flat.layers.count, 0);
    EXPECT_TRUE(flat.composite.hasAlpha);
    EXPECT_EQ(flat.composite.Pixel(3, 2)[1], PatternBytes(12, 11)[11]);

    // Only "8BPS" is required of the header.
    std::vector<uint8_t> bad = LayeredDocument();
    bad[3] = 'X';
    PsdDocument refused;
    EXPECT_FALSE(ReadPsd(refused, bad));
}

// A document read again holds what the second file holds: nothing of the
// first stays (its composite's storage under the new header's size, its
// extra channels, its missing merged alpha, its layers).
TEST(PsdReaderTest, ReadingAgainReplacesTheDocument) {
    // 2 x 1 with an empty layer section: no merged alpha, one extra channel.
    BigEndian first = PsdHead(2, 1, 4);
    first.U32(0).U32(0).U16(0);
    for (uint32_t p = 0; p < 4; ++p) first.Bytes(PatternBytes(2, p));
    PsdDocument doc;
    ASSERT_TRUE(ReadPsd(doc, first.bytes));
    ASSERT_TRUE(doc.noMergedAlpha);
    ASSERT_EQ(doc.extraChannels.count, 1);

    // The 4 x 3 layered document, header only: no pixels to write.
    ASSERT_TRUE(ReadPsd(doc, LayeredDocument(), true, kPsdHeaderOnly));
    EXPECT_EQ(doc.composite.width, 4);
    EXPECT_TRUE(doc.composite.pixels8 == nullptr);
    EXPECT_FALSE(doc.noMergedAlpha);
    EXPECT_TRUE(doc.composite.hasAlpha);
    EXPECT_EQ(doc.extraChannels.count, 0);
    EXPECT_EQ(doc.layers.count, 3);
    MemoryStream out;
    EXPECT_FALSE(doc.Write(out));

    // Read whole, it is the document a fresh read gives.
    ASSERT_TRUE(ReadPsd(doc, LayeredDocument()));
    PsdDocument fresh;
    ASSERT_TRUE(ReadPsd(fresh, LayeredDocument()));
    EXPECT_EQ(doc.layers.count, 3);
    EXPECT_EQ(doc.resources.count, 1);
    EXPECT_EQ(WritePsd(doc), WritePsd(fresh));
}

TEST(PsdReaderTest, CompositeLayouts) {
    // An empty layer section: the 4-channel composite has no alpha and its
    // fourth plane becomes an extra channel.
    {
        BigEndian doc = PsdHead(3, 2, 4);
        doc.U32(0).U32(0).U16(0);
        for (uint32_t p = 0; p < 4; ++p) doc.Bytes(PatternBytes(6, 20 + p));
        PsdDocument d;
        ASSERT_TRUE(ReadPsd(d, doc.bytes));
        EXPECT_TRUE(d.noMergedAlpha);
        EXPECT_FALSE(d.composite.hasAlpha);
        EXPECT_EQ(d.composite.pixelBytes, 3);
        ASSERT_EQ(d.extraChannels.count, 1);
        EXPECT_EQ(std::vector<uint8_t>(d.extraChannels[0].bytes, d.extraChannels[0].bytes + 6),
                  PatternBytes(6, 23));
    }
    // PackBits composite of 3 channels: row counts, then each plane's rows.
    {
        BigEndian doc = PsdHead(3, 2, 3);
        doc.U32(0).U32(0).U16(1).Zeros(2 * 3 * 2);
        for (uint32_t p = 0; p < 3; ++p) doc.U8(0xFE).U8(10 * p + 1).U8(2).U8(1).U8(2).U8(3);
        PsdDocument d;
        ASSERT_TRUE(ReadPsd(d, doc.bytes));
        EXPECT_EQ(std::vector<uint8_t>(d.composite.Pixel(0, 0), d.composite.Pixel(0, 0) + 3),
                  (std::vector<uint8_t>{21, 11, 1}));
        EXPECT_EQ(std::vector<uint8_t>(d.composite.Pixel(2, 1), d.composite.Pixel(2, 1) + 3),
                  (std::vector<uint8_t>{3, 3, 3}));
    }
    // Grey with alpha (2 channels) and a layer count of -1.
    {
        BigEndian doc = PsdHead(2, 1, 2);
        doc.U32(0).Section(LayerSection(-1, {{0, 0, 1, 2, {{0, Raw({4, 5})}}, {}, {}, "g", {}}}));
        doc.U16(0).Bytes({60, 70, 200, 100});
        PsdDocument d;
        ASSERT_TRUE(ReadPsd(d, doc.bytes));
        ASSERT_TRUE(d.composite.hasAlpha);
        EXPECT_EQ(std::vector<uint8_t>(d.composite.Pixel(1, 0), d.composite.Pixel(1, 0) + 4),
                  (std::vector<uint8_t>{70, 70, 70, 100}));
    }
    // Colour mode data (indexed and duotone documents) is passed over.
    {
        BigEndian doc = PsdHead(1, 1, 3);
        doc.bytes.resize(doc.bytes.size() - 4);
        doc.U32(4).U32(0xDEADBEEF).U32(0).U32(0).U16(0).Bytes({9, 8, 7});
        PsdDocument d;
        ASSERT_TRUE(ReadPsd(d, doc.bytes));
        EXPECT_EQ(std::vector<uint8_t>(d.composite.pixels8, d.composite.pixels8 + 3),
                  (std::vector<uint8_t>{7, 8, 9}));
    }
    // 16 bits: samples in native order.
    {
        BigEndian doc = PsdHead(2, 1, 3, 16);
        doc.U32(0).U32(0).U16(0);
        doc.U16(0x1234).U16(0xFFFF).U16(0x0001).U16(0x0203).U16(0xA0B0).U16(0x0C0D);
        PsdDocument d;
        ASSERT_TRUE(ReadPsd(d, doc.bytes));
        ASSERT_TRUE(d.composite.pixels16 != nullptr);
        EXPECT_EQ(d.composite.pixelType, kPixels16);
        EXPECT_EQ(d.composite.pixels16[0], 0xA0B0);  // blue first
        EXPECT_EQ(d.composite.pixels16[2], 0x1234);
        EXPECT_EQ(d.composite.pixels16[4], 0x0203);
    }
}

// A greyscale composite has one colour plane whatever its channel count: the
// second plane is its alpha when the file marks a merged alpha, and every
// other plane an extra channel, raw or PackBits, as the writer stores them.
TEST(PsdReaderTest, GreyCompositesWithExtraChannels) {
    const auto greyHead = [](int channels, int depth) {
        BigEndian head = PsdHead(3, 2, channels, depth);
        head.bytes[25] = kPsdColourModeGrey;
        return head;
    };
    const auto planes = [](uint8_t* pixel, int bytes) {
        return std::vector<uint8_t>(pixel, pixel + bytes);
    };
    const std::vector<uint8_t> g = PatternBytes(6, 30), e1 = PatternBytes(6, 31),
                               e2 = PatternBytes(6, 32);
    for (const bool rle : {false, true}) {
        for (const bool mergedAlpha : {false, true}) {
            BigEndian doc = greyHead(3, 8);
            doc.U32(0);
            if (mergedAlpha) {
                doc.Section(LayerSection(-1, {{0, 0, 2, 3, {{0, Raw(g)}}, {}, {}, "g", {}}}));
            } else {
                doc.U32(0);
            }
            doc.U16(rle ? 1 : 0);
            if (rle) doc.Zeros(2 * 2 * 3);
            for (const auto* plane : {&g, &e1, &e2}) {
                if (rle) {
                    doc.U8(2).Bytes({plane->begin(), plane->begin() + 3});
                    doc.U8(2).Bytes({plane->begin() + 3, plane->end()});
                } else {
                    doc.Bytes(*plane);
                }
            }
            PsdDocument d;
            ASSERT_TRUE(ReadPsd(d, doc.bytes)) << rle << mergedAlpha;
            const int bytes = mergedAlpha ? 4 : 3;
            ASSERT_EQ(d.composite.hasAlpha, mergedAlpha) << rle;
            ASSERT_EQ(d.composite.pixelBytes, bytes) << rle << mergedAlpha;
            for (int i = 0; i < 6; ++i) {
                std::vector<uint8_t> expected(3, g[i]);
                if (mergedAlpha) expected.push_back(e1[i]);
                EXPECT_EQ(planes(d.composite.pixels8 + bytes * i, bytes), expected)
                    << rle << mergedAlpha << " pixel " << i;
            }
            ASSERT_EQ(d.extraChannels.count, mergedAlpha ? 1 : 2) << rle;
            EXPECT_EQ(planes(d.extraChannels[d.extraChannels.count - 1].bytes, 6), e2) << rle;
            if (!mergedAlpha) {
                EXPECT_EQ(planes(d.extraChannels[0].bytes, 6), e1) << rle;
            }
        }
    }
    // 16 bits: the grey plane in all three colours, native order.
    {
        BigEndian doc = greyHead(3, 16);
        doc.U32(0).U32(0).U16(0);
        for (int p = 0; p < 3; ++p)
            for (int i = 0; i < 6; ++i) doc.U16(0x1000 * (p + 1) + i);
        PsdDocument d;
        ASSERT_TRUE(ReadPsd(d, doc.bytes));
        ASSERT_TRUE(d.composite.pixels16 != nullptr);
        ASSERT_EQ(d.composite.pixelBytes, 6);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(d.composite.pixels16[3 * 5 + k], 0x1005) << k;
    }
    // What the writer stores for a greyscale document with extra channels.
    {
        PsdDocument doc;
        doc.colourMode = kPsdColourModeGrey;
        std::vector<uint8_t> pixels;
        for (uint8_t v : g) pixels.insert(pixels.end(), {v, v, v});
        MakeImage(doc.composite, 3, 2, 3, false, pixels);
        for (const auto* extra : {&e1, &e2}) {
            const int index = AppendDefault(doc.extraChannels);
            ASSERT_GE(index, 0);
            doc.extraChannels[index].bytes = CopyBytes(extra->data(), 6);
        }
        PsdDocument back;
        ASSERT_TRUE(ReadPsd(back, WritePsd(doc)));
        EXPECT_EQ(back.colourMode, kPsdColourModeGrey);
        ASSERT_EQ(back.composite.pixelBytes, 3);
        EXPECT_EQ(planes(back.composite.pixels8, 18), pixels);
        ASSERT_EQ(back.extraChannels.count, 2);
        EXPECT_EQ(planes(back.extraChannels[0].bytes, 6), e1);
        EXPECT_EQ(planes(back.extraChannels[1].bytes, 6), e2);
    }
}

TEST(PsdReaderTest, ResourcesAndSlices) {
    BigEndian slices;
    slices.U32(6).U32(0).U32(0).U32(40).U32(80).Unicode(u"group").U32(2);
    // Slice 1: a plain one; slice 2: with an associated layer id after its origin.
    slices.U32(1).U32(0).U32(0).Unicode(u"menu_12").U32(1).U32(1).U32(2).U32(3).U32(30);
    slices.Unicode(u"http://x").Unicode(u"").Unicode(u"msg").Unicode(u"alt").U8(0);
    slices.Unicode(u"cell").Zeros(12);
    slices.U32(2).U32(0).U32(1).U32(77).Unicode(u"~slice").U32(1).U32(0).U32(0).U32(5).U32(6);
    slices.Unicode(u"").Unicode(u"").Unicode(u"").Unicode(u"").U8(0).Unicode(u"").Zeros(12);
    BigEndian resources;
    resources.Bytes(PsdResourceBytes(1050, "", slices.bytes));
    resources.Bytes(PsdResourceBytes(2001, "Path 1", {1, 2, 3, 4}));
    resources.Bytes(PsdResourceBytes(1000, "odd", {9}));
    BigEndian doc = PsdHead(1, 1, 3);
    doc.Section(resources.bytes).U32(0).U16(0).Bytes({1, 2, 3});
    PsdDocument d;
    ASSERT_TRUE(ReadPsd(d, doc.bytes));
    ASSERT_EQ(d.resources.count, 3);
    EXPECT_TRUE(d.resources[1].name.Equals("Path 1"));
    EXPECT_EQ(d.resources[2].id, 1000);
    EXPECT_EQ(d.resources[2].data[0], 9);
    ASSERT_EQ(d.slices.count, 2);
    const PsdSlice& s = d.slices[0];
    EXPECT_TRUE(s.name.Equals(WString(u"menu_12", 7)));
    EXPECT_EQ(s.left, 1);
    EXPECT_EQ(s.top, 2);
    EXPECT_EQ(s.right, 3);
    EXPECT_EQ(s.bottom, 30);
    EXPECT_TRUE(s.url.Equals(WString(u"http://x", 8)));
    EXPECT_TRUE(s.message.Equals(WString(u"msg", 3)));
    EXPECT_TRUE(s.cellText.Equals(WString(u"cell", 4)));
    EXPECT_TRUE(d.slices[1].name.Equals(WString(u"~slice", 6)));
    EXPECT_EQ(d.slices[1].bottom, 6);

    // Reading the slices again gives the resource's list, not a second copy
    // behind the first; edited slices take their stored values back.
    d.slices[0].name.Release();
    d.slices[0].left = 99;
    d.AddSlice();
    d.ReadSlices();
    ASSERT_EQ(d.slices.count, 2);
    EXPECT_TRUE(d.slices[0].name.Equals(WString(u"menu_12", 7)));
    EXPECT_EQ(d.slices[0].left, 1);
    EXPECT_TRUE(d.slices[1].name.Equals(WString(u"~slice", 6)));
}

// Every cut of a document and every length field set to huge values loads
// without reading past the data (the bytes end at an inaccessible page).
TEST(PsdReaderTest, DamagedFilesStayInsideTheirBytes) {
    const std::vector<uint8_t> whole = LayeredDocument();
    for (size_t n = 0; n <= whole.size(); ++n) {
        GuardedBytes bytes(std::vector<uint8_t>(whole.begin(), whole.begin() + n));
        MemoryStream stream(const_cast<uint8_t*>(bytes.data()), bytes.size());
        PsdDocument doc;
        if (doc.Read(stream, true, 0)) doc.ReadSlices();
    }
    for (size_t at = 0; at + 4 <= whole.size(); ++at) {
        for (uint32_t value : {0xFFFFFFFFu, 0x7FFFFFFFu, 0x00010000u}) {
            std::vector<uint8_t> damaged = whole;
            damaged[at] = static_cast<uint8_t>(value >> 24);
            damaged[at + 1] = static_cast<uint8_t>(value >> 16);
            damaged[at + 2] = static_cast<uint8_t>(value >> 8);
            damaged[at + 3] = static_cast<uint8_t>(value);
            GuardedBytes bytes(damaged);
            MemoryStream stream(const_cast<uint8_t*>(bytes.data()), bytes.size());
            PsdDocument doc;
            if (doc.Read(stream, true, 0)) doc.ReadSlices();
            // Storages are no larger than the bytes could fill.
            EXPECT_LE(doc.composite.StorageBytes(), damaged.size() * 64 * 4) << at;
        }
    }
}

// A read that fails part-way (the file holds the bytes, the disk does not
// deliver them) fails the load and leaves the document empty, wherever it
// stops: in the header, the resources, the layers or the composite. A tool
// that saved such a document would replace the file with what was read.
TEST(PsdReaderTest, ReadFaultFailsTheLoad) {
    TempFolder folder;
    const std::string file = folder / "layered.psd";
    const std::vector<uint8_t> whole = LayeredDocument();
    ASSERT_TRUE(WriteBytes(file, whole));
    for (const int64_t after : {int64_t{0}, int64_t{10}, int64_t{kPsdHeadBytes + 6},
                                int64_t(whole.size() / 2), int64_t(whole.size() - 1)}) {
        PsdDocument doc;
        platform::SetReadFaultAfter(after);
        const bool loaded = doc.Load(FilePath(file), true, 0);
        platform::SetReadFaultAfter(-1);
        EXPECT_FALSE(loaded) << after;
        EXPECT_EQ(doc.layers.count, 0) << after;
        EXPECT_EQ(doc.resources.count, 0) << after;
        EXPECT_TRUE(doc.composite.pixels8 == nullptr) << after;
    }
    PsdDocument doc;
    ASSERT_TRUE(doc.Load(FilePath(file), true, 0));
    EXPECT_EQ(doc.layers.count, 3);
    EXPECT_EQ(doc.composite.Pixel(3, 2)[1], PatternBytes(12, 11)[11]);
}

// Documents that ImageMagick writes (raw, PackBits and ZIP, 8 and 16 bits):
// the composite, the layers' names, bounds and pixels as ImageMagick reads
// them back.
TEST(PsdReaderTest, ReadsImageMagickDocuments) {
    if (!ConvertAvailable()) GTEST_SKIP() << "no ImageMagick";
    TempFolder folder;
    const std::string layers =
        " -size 6x5 gradient:red-blue \\( -size 6x5 plasma:fractal -seed 3 -set label bg_layer \\)"
        " \\( -size 4x3 'xc:rgba(0,255,0,0.5)' -repage +2+1 -set label top \\) ";
    struct Case {
        const char* name;
        const char* options;
        int depth;
    };
    const Case cases[] = {{"raw", "-depth 8 -compress None", 8},
                          {"rle", "-depth 8 -compress RLE", 8},
                          {"deep", "-depth 16 -compress RLE", 16},
                          {"zip", "-depth 8 -compress Zip", 8},
                          {"deepzip", "-depth 16 -compress Zip", 16}};
    for (const Case& c : cases) {
        const std::string file = folder / (std::string(c.name) + ".psd");
        ASSERT_TRUE(RunConvert(layers + c.options + " " + file)) << c.name;
        PsdDocument doc;
        ASSERT_TRUE(doc.Load(FilePath(file), true, 0)) << c.name;
        ASSERT_EQ(doc.composite.width, 6);
        ASSERT_EQ(doc.composite.height, 5);
        ASSERT_EQ(doc.layers.count, 2) << c.name;

        ASSERT_TRUE(RunConvert(file + "[0] -depth 16 -endian LSB rgb:" + folder / "composite.raw"));
        const std::vector<uint8_t> composite = ReadBytes(folder / "composite.raw");
        ASSERT_EQ(composite.size(), 6u * 5 * 3 * 2);
        for (size_t i = 0; i < 30; ++i) {
            for (int k = 0; k < 3; ++k) {
                const int theirs = composite[(3 * i + k) * 2] | composite[(3 * i + k) * 2 + 1] << 8;
                const int ours =
                    c.depth == 16
                        ? doc.composite.pixels16[i * doc.composite.pixelBytes / 2 + 2 - k]
                        : doc.composite.pixels8[i * doc.composite.pixelBytes + 2 - k] * 257;
                ASSERT_EQ(ours, theirs) << c.name << " pixel " << i;
            }
        }

        const struct {
            const char* name;
            int left, top, width, height;
        } expected[] = {{"bg_layer", 0, 0, 6, 5}, {"top", 2, 1, 4, 3}};
        for (int i = 0; i < 2; ++i) {
            const PsdLayer& layer = doc.layers[i];
            EXPECT_TRUE(layer.name.Equals(expected[i].name)) << c.name;
            EXPECT_EQ(layer.left, expected[i].left);
            EXPECT_EQ(layer.top, expected[i].top);
            EXPECT_EQ(layer.Width(), expected[i].width);
            EXPECT_EQ(layer.Height(), expected[i].height);
            const std::string raw = folder / "layer.raw";
            ASSERT_TRUE(RunConvert(file + "[" + std::to_string(i + 1) + "] -depth 8 rgba:" + raw));
            const std::vector<uint8_t> theirs = ReadBytes(raw);
            ASSERT_EQ(theirs.size(), layer.image.PixelCount() * 4);
            for (size_t p = 0; p < layer.image.PixelCount(); ++p) {
                const uint8_t* ours = layer.image.pixels8 + p * layer.image.pixelBytes;
                for (int k = 0; k < 4; ++k) {
                    const int value = k < 3 ? ours[2 - k] : (layer.image.hasAlpha ? ours[3] : 255);
                    // 16-bit layers keep their high bytes, ImageMagick rounds.
                    ASSERT_NEAR(value, theirs[4 * p + k], c.depth == 16 ? 1 : 0)
                        << c.name << " layer " << i << " pixel " << p;
                }
            }
        }
    }
}

// Greyscale documents: a layer's one colour channel is its grey, and its
// transparency channel its alpha, as ImageMagick reads them.
TEST(PsdReaderTest, ReadsImageMagickGreyLayers) {
    if (!ConvertAvailable()) GTEST_SKIP() << "no ImageMagick";
    TempFolder folder;
    const std::string layers =
        " -size 6x5 gradient:white-black \\( -size 6x5 plasma:fractal -seed 3 -set label bg \\)"
        " \\( -size 4x3 gradient:'rgba(200,200,200,0.9)'-'rgba(40,40,40,0.2)' -repage +2+1"
        " -set label top \\) -colorspace Gray ";
    const char* cases[] = {"-depth 8 -compress None", "-depth 8 -compress RLE",
                           "-depth 16 -compress RLE"};
    for (const char* options : cases) {
        const std::string file = folder / "grey.psd";
        ASSERT_TRUE(RunConvert(layers + options + " " + file)) << options;
        PsdDocument doc;
        ASSERT_TRUE(doc.Load(FilePath(file), true, 0)) << options;
        ASSERT_EQ(doc.layers.count, 2) << options;
        for (int i = 0; i < 2; ++i) {
            const ImageBuffer& image = doc.layers[i].image;
            EXPECT_EQ(image.hasAlpha, i == 1) << options << " layer " << i;
            const std::string raw = folder / "layer.raw";
            ASSERT_TRUE(RunConvert(file + "[" + std::to_string(i + 1) + "] -depth 8 rgba:" + raw));
            const std::vector<uint8_t> theirs = ReadBytes(raw);
            ASSERT_EQ(theirs.size(), image.PixelCount() * 4) << options;
            for (size_t p = 0; p < image.PixelCount(); ++p) {
                const uint8_t* ours = image.pixels8 + p * image.pixelBytes;
                for (int k = 0; k < 4; ++k) {
                    const int value = k < 3 ? ours[2 - k] : (image.hasAlpha ? ours[3] : 255);
                    ASSERT_NEAR(value, theirs[4 * p + k], 1)
                        << options << " layer " << i << " pixel " << p << " byte " << k;
                }
            }
        }
    }
}

// Layer channels that psd-tools compresses as ZIP with row prediction, in 8
// and 16 bits: the layer holds the planes (16-bit samples by their high bytes).
TEST(PsdReaderTest, ZipPlanesWithPrediction) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    constexpr int w = 5, h = 3;
    const int16_t ids[4] = {-1, 0, 1, 2};
    const int positions[4] = {3, 2, 1, 0};
    TempFolder folder;
    for (const int depth : {8, 16}) {
        const size_t planeBytes = size_t{w} * h * depth / 8;
        std::vector<std::vector<uint8_t>> planes;
        for (int c = 0; c < 4; ++c) {
            planes.push_back(PatternBytes(planeBytes, 20 + c));
            ASSERT_TRUE(WriteBytes(folder / ("plane" + std::to_string(c)), planes.back()));
        }
        bool ok = false;
        RunPython(R"PY(
import sys
from psd_tools.compression import compress
from psd_tools.constants import Compression
for c in range(4):
    name = '%s/plane%d' % (sys.argv[1], c)
    data = compress(open(name, 'rb').read(), Compression.ZIP_WITH_PREDICTION, 5, 3,
                    int(sys.argv[2]))
    open(name, 'wb').write(b'\x00\x03' + data)
)PY",
                  {folder.path(), std::to_string(depth)}, &ok);
        ASSERT_TRUE(ok);
        std::vector<ChannelPlan> channels;
        for (int c = 0; c < 4; ++c)
            channels.push_back({ids[c], ReadBytes(folder / ("plane" + std::to_string(c)))});
        BigEndian doc = PsdHead(w, h, 3, depth);
        doc.U32(0);
        doc.Section(LayerSection(1, {{0, 0, h, w, channels, {}, {}, "zip", {}}}));
        doc.U16(0).Zeros(3 * planeBytes);
        PsdDocument psd;
        ASSERT_TRUE(ReadPsd(psd, doc.bytes)) << depth;
        ASSERT_EQ(psd.layers.count, 1);
        const ImageBuffer& image = psd.layers[0].image;
        ASSERT_TRUE(image.hasAlpha);
        for (int c = 0; c < 4; ++c) {
            for (size_t i = 0; i < size_t{w} * h; ++i) {
                ASSERT_EQ(image.pixels8[4 * i + positions[c]], planes[c][i * depth / 8])
                    << depth << " channel " << ids[c] << " sample " << i;
            }
        }
    }
}

// Composites that psd-tools stores as one ZIP stream of all planes, with
// and without row prediction, read as the picture it was given.
TEST(PsdReaderTest, ZipComposites) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    constexpr int w = 7, h = 5;
    TempFolder folder;
    const std::vector<uint8_t> rgb = PatternBytes(w * h * 3, 30);
    ASSERT_TRUE(WriteBytes(folder / "src.rgb", rgb));
    bool ok = false;
    const std::string out = RunPython(R"PY(
import sys
from PIL import Image
from psd_tools import PSDImage
from psd_tools.constants import Compression
folder = sys.argv[1]
im = Image.frombytes('RGB', (7, 5), open(folder + '/src.rgb', 'rb').read())
for code in (Compression.ZIP, Compression.ZIP_WITH_PREDICTION):
    PSDImage.frompil(im, compression=code).save('%s/zip%d.psd' % (folder, code.value))
)PY",
                                      {folder.path()}, &ok);
    ASSERT_TRUE(ok) << out;
    for (const char* name : {"zip2.psd", "zip3.psd"}) {
        PsdDocument doc;
        ASSERT_TRUE(doc.Load(FilePath(folder / name), false, 0)) << name;
        ASSERT_TRUE(doc.composite.pixels8 != nullptr) << name;
        ASSERT_EQ(doc.composite.pixelBytes, 3);
        for (size_t i = 0; i < size_t{w} * h; ++i) {
            const uint8_t* p = doc.composite.pixels8 + 3 * i;
            ASSERT_EQ((std::vector<uint8_t>{p[2], p[1], p[0]}),
                      std::vector<uint8_t>(rgb.begin() + 3 * i, rgb.begin() + 3 * i + 3))
                << name << " pixel " << i;
        }
    }
}

TEST(PsdReaderTest, PackBitsRuns) {
    // Literal, run, no-op (-128) and a run cut at the plane's end.
    const uint8_t in[] = {0x01, 7, 8, 0xFE, 9, 0x80, 0xFD, 4};
    uint8_t out[8] = {};
    size_t produced = 0;
    const size_t used = DecodePackBits(in, sizeof in, out, 7, &produced);
    EXPECT_EQ(produced, 7u);
    EXPECT_EQ(used, sizeof in);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), (std::vector<uint8_t>{7, 8, 9, 9, 9, 4, 4, 0}));
    // A literal that claims more bytes than the input has stops at its end.
    const uint8_t cut[] = {0x05, 1, 2};
    uint8_t out2[8] = {};
    EXPECT_EQ(DecodePackBits(cut, sizeof cut, out2, 8, &produced), 3u);
    EXPECT_EQ(produced, 2u);
}

}  // namespace
