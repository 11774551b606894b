/*
 * Builds layered image documents in memory, writes them out, and checks the result three ways:
 * field by field at fixed byte offsets, by reading the bytes back, and by comparing with what
 * ImageMagick and psd-tools make of the same file. BuildDocument fills the document that the round
 * trip and the outside readers tests share. In-memory pixels are blue, green, red, alpha, while
 * the file and the outside readers go red first, so many comparisons swap indices. Writing can
 * also change the document: it may leave the composite matted with white, so a test copies the
 * composite beforehand or calls Unmatte before comparing.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "render/image_test_support.h"
#include "render/psd_bytes.h"
#include "render/psd_test_support.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"

using namespace render;

namespace {

// Copies n bytes starting at offset at. Nothing is checked here, so at + n must not pass the end
// of v.
std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, size_t at, size_t n) {
    return std::vector<uint8_t>(v.begin() + static_cast<ptrdiff_t>(at),
                                v.begin() + static_cast<ptrdiff_t>(at + n));
}

// Takes the composite's pixels as 8-bit samples, so it suits only a composite that has 8-bit
// pixels in memory.
std::vector<uint8_t> CompositeBytes(const PsdDocument& doc) {
    const ImageBuffer& c = doc.composite;
    return std::vector<uint8_t>(c.pixels8, c.pixels8 + c.StorageBytes());
}

TEST(PsdWriterTest, EmptySectionsAndPlanes) {
    PsdDocument doc;
    // Pixels are given blue first: (1, 2, 3) then (4, 5, 6). The red plane is therefore 3, 6 and
    // the blue one 1, 4.
    MakeImage(doc.composite, 2, 1, 3, false, {1, 2, 3, 4, 5, 6});
    const std::vector<uint8_t> bytes = WritePsd(doc);
    // 30 bytes of file header with an empty colour mode section, 4 for the empty resource section,
    // 4 for the empty layer section, 2 for the compression code, and 2 x 1 x 3 = 6 samples.
    ASSERT_EQ(bytes.size(), 30u + 4 + 4 + 2 + 6);
    BigEndian head = PsdHead(2, 1, 3);
    EXPECT_EQ(Slice(bytes, 0, 30), head.bytes);
    // Two zero section lengths and compression code 0, which means raw samples.
    EXPECT_EQ(Slice(bytes, 30, 10), std::vector<uint8_t>(10, 0));
    // Planes red, green, blue.
    EXPECT_EQ(Slice(bytes, 40, 6), (std::vector<uint8_t>{3, 6, 2, 5, 1, 4}));
}

TEST(PsdWriterTest, ResourceAndLayerRecordFields) {
    PsdDocument doc;
    MakeImage(doc.composite, 1, 1, 3, false, {0, 0, 0});
    // The vector is gone at the end of this statement, and the bytes are looked at only later, so
    // the expectation below holds only if the resource keeps its own copy.
    doc.AddResource(1005, TextRef(), std::vector<uint8_t>{1, 2, 3}.data(), 3);
    MemoryStream resources;
    ASSERT_TRUE(doc.WriteResources(resources));
    // 4 + 2 + 2 (empty name and its pad) + 4 + 3 + 1 (pad) = 16 bytes.
    ASSERT_EQ(resources.size, 20u);
    // The leading 16 counts what follows it, not itself. 1005 is 0x03ED. The resource's own size
    // field says 3, without the padding byte that makes the data even.
    EXPECT_EQ(std::vector<uint8_t>(resources.data, resources.data + 20),
              (std::vector<uint8_t>{0, 0, 0, 16, '8', 'B', 'I', 'M', 0x03, 0xED,
                                    0, 0, 0, 0,  0,   3,   1,   2,   3,    0}));

    // The length byte, the name and its padding together fill a multiple of four: "ab" takes 3
    // bytes and gets one zero, "abc" takes exactly 4, and "abcd" takes 5 and is padded to 8.
    for (const auto& [name, field] :
         {std::pair<std::string, std::vector<uint8_t>>{"ab", {2, 'a', 'b', 0}},
          {"abc", {3, 'a', 'b', 'c'}},
          {"abcd", {4, 'a', 'b', 'c', 'd', 0, 0, 0}}}) {
        PsdDocument d;
        ASSERT_GE(d.AddLayer(), 0);
        d.layers[0].name = String::FromCString(name.c_str());
        uint8_t* records = nullptr;
        // The records come back in an allocated buffer that the caller frees. They are copied to a
        // vector first, so the checks below need no cleanup.
        const size_t size = d.BuildLayerRecords(&records);
        ASSERT_TRUE(records != nullptr);
        const std::vector<uint8_t> b(records, records + size);
        MemFree(records);
        // Bounds, no channels, blend fields, then the extra data: empty mask
        // and ranges and the name.
        EXPECT_EQ(GetU32BE(&b[30]), 8 + field.size()) << name;
        // Bounds (16), channel count (2), blend signature (4) and blend key (4) put opacity at 26,
        // followed by clipping, flags and a filler byte. The extra data length then sits at 30.
        EXPECT_EQ(Slice(b, 26, 4), (std::vector<uint8_t>{255, 0, 8, 0})) << name;
        // The extra data starts at 34 with two zero 4-byte lengths, for the mask and the blending
        // ranges, which puts the name at 42. Those two lengths are the 8 added to the field size
        // above.
        EXPECT_EQ(Slice(b, 42, field.size()), field) << name;
        EXPECT_EQ(size % 2, 0u);
    }
}

// The layer count is a signed 16-bit field whose sign marks the merged
// alpha: the largest count is written as it is, one more is refused (it read
// back as 32768 layers with alpha, or 40000 as 25536).
TEST(PsdWriterTest, LayerCountPastTheSixteenBitFieldIsRefused) {
    for (const bool alpha : {false, true}) {
        PsdDocument doc;
        MakeImage(doc.composite, 1, 1, alpha ? 4 : 3, alpha, std::vector<uint8_t>(alpha ? 4 : 3));
        ASSERT_TRUE(doc.ResizeLayers(INT16_MAX));
        MemoryStream largest;
        ASSERT_TRUE(doc.WriteLayerSection(largest)) << alpha;
        ASSERT_GE(largest.size, 10u);
        // The count follows the section length and the layer info length, 4 bytes each, which is
        // why at least 10 bytes are asserted first. The cast brings the sign back: 0x8001 reads as
        // 32769 unsigned and as -32767 here.
        const int16_t count = static_cast<int16_t>(GetU16BE(largest.data + 8));
        EXPECT_EQ(count, alpha ? -INT16_MAX : INT16_MAX);

        // The same document grows past the limit, so the layer count is the only thing that
        // differs from the write that succeeded.
        for (const int layers : {INT16_MAX + 1, 40000}) {
            ASSERT_TRUE(doc.ResizeLayers(layers));
            MemoryStream stream;
            EXPECT_FALSE(doc.WriteLayerSection(stream)) << alpha << " " << layers;
            // The refusal has to come before the first byte goes out, so that no half-written
            // section is left in the stream.
            EXPECT_EQ(stream.size, 0u);
        }
    }
}

// A document with a composite with alpha, a new full-size layer, a smaller
// placed layer with a mask from its own alpha, an extra channel, the
// resolution, guides and a path.
void BuildDocument(PsdDocument& doc) {
    // The tests that use this document repeat these sizes as literals (7 * 5 * 4 bytes, 35 bytes,
    // a width of 7), so a change here has to be made there too.
    constexpr int w = 7, h = 5;
    std::vector<uint8_t> pixels = PatternBytes(w * h * 4, 5);
    // i is a byte offset, so every third pixel becomes opaque and pixels 1, 6, 11 and so on become
    // transparent. The order matters where both match: pixel 6 is at i = 24, gets 255 and then 0.
    // Both ends of the alpha range are thus covered.
    for (size_t i = 0; i < pixels.size(); i += 4) {
        if (i % 12 == 0) pixels[i + 3] = 255;
        if (i % 20 == 4) pixels[i + 3] = 0;
    }
    MakeImage(doc.composite, w, h, 4, true, pixels);
    // The composite is held premultiplied; the file has it matted with white.
    doc.composite.Premultiply();
    const int a = doc.AddLayer();
    // This reference is not used after the second AddLayer, so it does not matter whether adding a
    // layer moves the array.
    PsdLayer& full = doc.layers[a];
    MakeImage(full.image, w, h, 4, true, PatternBytes(w * h * 4, 6));
    full.image.Premultiply();
    full.name = String::FromCString("Background layer");
    const int b = doc.AddLayer();
    PsdLayer& small = doc.layers[b];
    MakeImage(small.image, 3, 2, 4, true, PatternBytes(3 * 2 * 4, 7));
    small.image.Premultiply();
    // The bounds must agree with the 3 x 2 image: right - left is 3 and bottom - top is 2. They
    // also stay inside the 7 x 5 composite.
    small.top = 2;
    small.left = 3;
    small.bottom = 4;
    small.right = 6;
    small.name = String::FromCString("top");
    small.opacity = 128;
    // The layer is its own source, so its image has to be set before this. A failed assertion
    // returns from BuildDocument only; the calling test carries on.
    ASSERT_TRUE(small.AddMaskFromAlpha(small));
    small.maskFlags = 1;  // relative to the layer
    // Comes after the image, name, bounds and mask of both new layers are filled in, and before
    // anything is written.
    doc.PrepareNewLayers();
    // An extra channel holds one byte per composite pixel, 35 here, and is written as a further
    // plane beyond the composite's own four.
    const int e = AppendDefault(doc.extraChannels);
    doc.extraChannels[e].bytes = CopyBytes(PatternBytes(w * h, 8).data(), w * h);
    // 72 pixels per inch both ways.
    BigEndian resolution;
    // Resolutions are 16.16 fixed point, so 72 << 16 is 72.0. The six fields add up to 4 + 2 + 2 +
    // 4 + 2 + 2 = 16 bytes, the size passed below.
    resolution.U32(72 << 16).U16(1).U16(1).U32(72 << 16).U16(1).U16(1);
    doc.AddResource(kPsdResourceResolution, "", resolution.bytes.data(), 16);
    doc.guides.Add({64, 0});
    doc.guides.Add({96, 1});
    ASSERT_TRUE(doc.BuildGuideResource());
    const int p = doc.AddPath("Path 1");
    // Anchor x and y come first, then the preceding and the leaving control points, then the
    // linked mark. The last two values mark the end of a closed subpath and are set on its final
    // knot only.
    doc.paths[p].knots.Add({0.25f, 0.5f, 0.2f, 0.5f, 0.3f, 0.5f, 1, 0, 0});
    doc.paths[p].knots.Add({0.75f, 0.5f, 0.7f, 0.5f, 0.8f, 0.5f, 1, 1, 1});
    ASSERT_TRUE(doc.BuildPathResources());
}

TEST(PsdWriterTest, RoundTripThroughTheReader) {
    PsdDocument doc;
    BuildDocument(doc);
    ScopedImage original;
    // Taken before the write, because writing leaves doc's own composite matted and it could no
    // longer serve as the premultiplied reference.
    original.CopyFrom(doc.composite);
    const std::vector<uint8_t> bytes = WritePsd(doc);
    ASSERT_FALSE(bytes.empty());
    EXPECT_TRUE(doc.matted);

    PsdDocument back;
    ASSERT_TRUE(ReadPsd(back, bytes));
    EXPECT_FALSE(back.noMergedAlpha);
    ASSERT_TRUE(back.matted);
    // The comparison below is exact, so matting and taking the matte off again must not lose
    // anything to rounding, even for partly transparent pixels.
    back.Unmatte();
    EXPECT_EQ(std::vector<uint8_t>(back.composite.pixels8, back.composite.pixels8 + 7 * 5 * 4),
              std::vector<uint8_t>(original.pixels8, original.pixels8 + 7 * 5 * 4));
    // The file has five planes. The fourth is recognised as the merged alpha, so only the fifth
    // may appear as an extra channel.
    ASSERT_EQ(back.extraChannels.count, 1);
    EXPECT_EQ(std::vector<uint8_t>(back.extraChannels[0].bytes, back.extraChannels[0].bytes + 35),
              PatternBytes(35, 8));
    ASSERT_EQ(back.layers.count, 2);
    for (int i = 0; i < 2; ++i) {
        const PsdLayer& a = doc.layers[i];
        const PsdLayer& b = back.layers[i];
        EXPECT_TRUE(b.name.Equals(a.name.View()));
        EXPECT_EQ(b.top, a.top);
        EXPECT_EQ(b.left, a.left);
        EXPECT_EQ(b.bottom, a.bottom);
        EXPECT_EQ(b.right, a.right);
        EXPECT_EQ(b.opacity, a.opacity);
        EXPECT_EQ(b.blendingRangesSize, a.blendingRangesSize);
        ASSERT_TRUE(b.image.pixels8 != nullptr);
        EXPECT_EQ(std::vector<uint8_t>(b.image.pixels8, b.image.pixels8 + b.image.StorageBytes()),
                  std::vector<uint8_t>(a.image.pixels8, a.image.pixels8 + a.image.StorageBytes()));
    }
    const PsdLayer& small = back.layers[1];
    ASSERT_TRUE(small.HasUserMask());
    EXPECT_EQ(small.maskWidth, 3);
    EXPECT_EQ(small.maskDefault, 255);
    size_t n = 0;
    // The mask was made from this layer's alpha, so the alpha plane is the expected mask.
    // ExtractChannel stores the plane's size in n and returns a buffer that is freed below.
    uint8_t* alpha = doc.layers[1].image.ExtractChannel(3, &n);
    EXPECT_EQ(std::vector<uint8_t>(small.channels[0].maskPlane, small.channels[0].maskPlane + n),
              std::vector<uint8_t>(alpha, alpha + n));
    MemFree(alpha);

    // Writing what was read gives the same bytes (stored channels kept).
    back.Matte();
    // This has to run before ReadPaths, which takes the path out of the resource list and so
    // changes what a write would produce.
    EXPECT_EQ(WritePsd(back), bytes);

    // Resources: resolution, guides, the path.
    ASSERT_EQ(back.resources.count, 3);
    const int guides = back.FindResource(kPsdResourceGuides);
    ASSERT_GE(guides, 0);
    // A 16-byte header, then 5 bytes for each of the two guides: a 4-byte position and a 1-byte
    // direction.
    EXPECT_EQ(back.resources[guides].size, 16 + 2 * 5);
    back.ReadPaths();
    ASSERT_EQ(back.paths.count, 1);
    EXPECT_EQ(back.resources.count, 2);
    EXPECT_TRUE(back.paths[0].name.Equals("Path 1"));
    ASSERT_EQ(back.paths[0].knots.count, 2);
    // 0.75 has an exact fixed-point form, so plain equality holds after the round trip.
    EXPECT_EQ(back.paths[0].knots[1].anchorX, 0.75f);
    EXPECT_EQ(back.paths[0].knots[1].closed, 1);
}

// Without layers a file has no merged alpha mark: the fourth plane comes
// back as an extra channel, and the colours must come back as they were.
TEST(PsdWriterTest, ACompositeWithAlphaAndNoLayersKeepsItsColours) {
    // A half transparent, an opaque and a fully transparent pixel. No colour exceeds its alpha, as
    // premultiplied pixels require.
    const std::vector<uint8_t> pixels = {50, 60, 70, 128, 10, 20, 30, 255, 0, 0, 0, 0};
    for (const bool mattedFirst : {false, true}) {
        PsdDocument doc;
        MakeImage(doc.composite, 3, 1, 4, true, pixels);
        // Matting adds 255 - alpha to each premultiplied colour, so the 50 in the first pixel
        // becomes 50 + 127 = 177. The writer has to undo that here, or the file would hold 177
        // with nothing to tell a reader about the matte.
        if (mattedFirst) doc.Matte();
        const std::vector<uint8_t> bytes = WritePsd(doc);
        ASSERT_FALSE(bytes.empty());
        EXPECT_FALSE(doc.matted);
        EXPECT_EQ(CompositeBytes(doc), pixels);

        PsdDocument back;
        ASSERT_TRUE(ReadPsd(back, bytes));
        // Turns the fourth plane, which was read as an extra channel, back into the composite's
        // alpha.
        back.PrepareComposite();
        ASSERT_TRUE(back.composite.hasAlpha) << mattedFirst;
        EXPECT_EQ(CompositeBytes(back), pixels) << mattedFirst;
    }
}

// A composite without pixels (read header only, or from a file whose image
// data is cut off) is not written as if its planes were blank, nor as large
// as a damaged header claims.
TEST(PsdWriterTest, ACompositeWithoutPixelsIsNotWritten) {
    struct Case {
        int32_t width, height;
        uint32_t flags;
        // The whole image data section, starting with its 2-byte compression code.
        std::vector<uint8_t> image;
    };
    // The first case is complete at 8 bits, 2 + 2 x 2 x 3 bytes, so there only the flag keeps the
    // pixels from being read. In the last, width times height is 2 to the 60th, which wraps to 0
    // in 32 bits, so a size check done in 32 bits would miss it.
    const Case cases[] = {
        {2, 2, kPsdHeaderOnly, std::vector<uint8_t>(2 + 12, 0)},
        {2, 2, 0, {0, 0, 1, 2}},  // raw, with 2 of 12 samples
        {2, 2, 0, {0, 7}},        // an unknown compression code
        {0x40000000, 0x40000000, 0, {0, 0, 1, 2}},
    };
    for (const Case& c : cases) {
        for (const int depth : {8, 16}) {
            SCOPED_TRACE(testing::Message() << c.width << " flags " << c.flags << " depth " << depth
                                            << " data " << c.image.size());
            BigEndian file = PsdHead(c.width, c.height, 3, depth);
            file.U32(0).U32(0).Bytes(c.image);
            PsdDocument doc;
            // Reading succeeds and keeps the claimed size even though there are no pixels, so the
            // refusal is left to Write.
            ASSERT_TRUE(ReadPsd(doc, file.bytes, true, c.flags));
            ASSERT_EQ(doc.composite.width, c.width);
            MemoryStream out;
            EXPECT_FALSE(doc.Write(out));
        }
    }
}

// Planes are written from 8- and 16-bit pixels only: a composite of floats
// or of run-length packets is not written as blank planes.
TEST(PsdWriterTest, ACompositeOfOtherPixelsIsNotWritten) {
    for (const int32_t type : {kPixelsFloat, kPixelsRle}) {
        PsdDocument doc;
        ASSERT_TRUE(doc.composite.Create(2, 2, false, type, 3));
        if (type == kPixelsFloat) doc.composite.FillChannelFloat(0, 1.0f);
        MemoryStream out;
        EXPECT_FALSE(doc.Write(out)) << type;
    }
}

TEST(PsdWriterTest, PathRecords) {
    PsdPath path;
    for (int i = 0; i < 3; ++i)
        path.knots.Add(
            {0.1f * i, 0.5f, 0.0f, -0.25f, 1.5f, 0.125f, 1, uint8_t(i == 2), uint8_t(i == 2)});
    uint8_t* records = nullptr;
    const size_t size = PsdPath::BuildRecords(&records, path);
    // One leading record, one subpath header and three knots, at 26 bytes each.
    ASSERT_EQ(size, 5u * 26);
    EXPECT_EQ(GetU16BE(records), 6);
    EXPECT_EQ(GetU16BE(records + 26), 0);  // closed subpath of 3 knots
    EXPECT_EQ(GetU16BE(records + 28), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(GetU16BE(records + 26 * (2 + i)), 4);
    // Values in record order: preceding y, x, anchor y, x, leaving y, x.
    EXPECT_EQ(GetU32BE(records + 52 + 2), static_cast<uint32_t>(-(1 << 22)));
    // Values are signed with 24 fraction bits, after a 2-byte selector. Leaving y is the fifth
    // value, at 2 + 4 x 4 = 18, and 0.125 becomes 1 << 21. In the same way the preceding y of
    // -0.25 is -(1 << 22).
    EXPECT_EQ(GetU32BE(records + 52 + 18), 1u << 21);
    PsdPath back;
    PsdPath::ParseRecords(&back, records, size);
    MemFree(records);
    ASSERT_EQ(back.knots.count, 3);
    for (int i = 0; i < 3; ++i) {
        // 0.1 and 0.2 do not fit 24 fraction bits exactly, so the anchor gets a tolerance, while
        // -0.25 and 1.5 must come back unchanged.
        EXPECT_NEAR(back.knots[i].anchorX, path.knots[i].anchorX, 1e-6);
        EXPECT_EQ(back.knots[i].precedingY, -0.25f);
        EXPECT_EQ(back.knots[i].leavingX, 1.5f);
        EXPECT_EQ(back.knots[i].linked, 1);
    }
    EXPECT_EQ(back.knots[2].lastInSubpath, 1);
    EXPECT_EQ(back.knots[2].closed, 1);
    EXPECT_EQ(back.knots[1].lastInSubpath, 0);

    // Path resources number on from the largest id in the path range.
    PsdDocument doc;
    doc.AddResource(2005, "old", nullptr, 0);
    doc.AddPath("a");
    doc.AddPath("b");
    ASSERT_TRUE(doc.BuildPathResources());
    ASSERT_EQ(doc.resources.count, 3);
    EXPECT_EQ(doc.resources[1].id, 2006);
    EXPECT_EQ(doc.resources[2].id, 2007);
    EXPECT_TRUE(doc.resources[2].name.Equals("b"));
    doc.AddResource(1234, "other", nullptr, 0);
    doc.AddResource(kPsdResourceSlices, "", nullptr, 0);
    // Five resources go in: three paths, the unknown 1234 and the slices. Only 1234 is dropped.
    doc.KeepKnownResources();
    EXPECT_EQ(doc.resources.count, 4);
    EXPECT_EQ(doc.FindResource(1234), -1);

    // A layer's vector mask is replaced, not added twice.
    PsdLayer layer;
    ASSERT_TRUE(layer.WriteVectorMask(path));
    ASSERT_TRUE(layer.WriteVectorMask(path));
    ASSERT_EQ(layer.blocks.count, 1);
    // Signature, key and length take 12 bytes, version and flags 8, then come the five path
    // records. The stored length leaves out the first 12, giving 8 + 130 = 138 of the 150 bytes.
    EXPECT_EQ(layer.blocks[0].size, 20 + 5 * 26);
    EXPECT_EQ(GetU32BE(layer.blocks[0].data + 8), static_cast<uint32_t>(8 + 5 * 26));
    PsdPath mask;
    ASSERT_TRUE(layer.ReadVectorMask(&mask));
    EXPECT_EQ(mask.knots.count, 3);
    // This layer belongs to no document, so the test releases what it holds.
    layer.Release();
}

// ImageMagick and psd-tools read what this code writes: the same layer
// names, bounds and pixels, and the same composite.
TEST(PsdWriterTest, OutsideReadersAgree) {
    if (!PythonAvailable() || !ConvertAvailable()) GTEST_SKIP() << "no reference readers";
    PsdDocument doc;
    BuildDocument(doc);
    // The outside readers see the first alpha channel only.
    doc.extraChannels.clear();
    TempFolder folder;
    ASSERT_TRUE(doc.Save(FilePath(folder / "doc.psd")));
    // Saving left the composite matted. The comparison at the end starts from premultiplied
    // colour, so the matte comes off first.
    doc.Unmatte();
    bool ok = false;
    const std::string out = RunPython(R"PY(
import sys
import numpy as np
from psd_tools import PSDImage
folder = sys.argv[1]
psd = PSDImage.open(folder + '/doc.psd')
print(psd.width, psd.height, len(psd))
for i, layer in enumerate(psd):
    print(layer.name.replace(' ', '_'), *layer.bbox, layer.opacity)
    open('%s/layer%d.raw' % (folder, i), 'wb').write(np.asarray(layer.topil().convert('RGBA')).tobytes())
    if layer.mask is not None:
        open('%s/mask%d.raw' % (folder, i), 'wb').write(np.asarray(layer.mask.topil()).tobytes())
open(folder + '/composite.raw', 'wb').write(np.asarray(psd.topil().convert('RGBA')).tobytes())
)PY",
                                      {folder.path()}, &ok);
    ASSERT_TRUE(ok) << out;
    std::istringstream lines(out);
    int w = 0, h = 0, count = 0;
    lines >> w >> h >> count;
    EXPECT_EQ(w, 7);
    EXPECT_EQ(h, 5);
    ASSERT_EQ(count, 2);
    // The script replaces spaces with underscores, because the stream extraction below would split
    // "Background layer" into two fields.
    const char* names[] = {"Background_layer", "top"};
    for (int i = 0; i < 2; ++i) {
        std::string name;
        int left, top, right, bottom, opacity;
        lines >> name >> left >> top >> right >> bottom >> opacity;
        const PsdLayer& layer = doc.layers[i];
        EXPECT_EQ(name, names[i]);
        EXPECT_EQ(left, layer.left);
        EXPECT_EQ(top, layer.top);
        EXPECT_EQ(right, layer.right);
        EXPECT_EQ(bottom, layer.bottom);
        EXPECT_EQ(opacity, layer.opacity);
        // psd-tools gives R, G, B, A.
        const std::vector<uint8_t> theirs =
            ReadBytes(folder / ("layer" + std::to_string(i) + ".raw"));
        ASSERT_EQ(theirs.size(), layer.image.StorageBytes()) << i;
        for (size_t p = 0; p < theirs.size(); p += 4) {
            // Layer pixels are compared without dividing by alpha, unlike the composite further
            // down. BuildDocument premultiplied these images, so they must hold straight colour
            // again by the time they are saved.
            const uint8_t* ours = layer.image.pixels8 + p;
            ASSERT_EQ(
                (std::vector<uint8_t>{theirs[p], theirs[p + 1], theirs[p + 2], theirs[p + 3]}),
                (std::vector<uint8_t>{ours[2], ours[1], ours[0], ours[3]}))
                << "layer " << i << " pixel " << p / 4;
        }
    }
    size_t n = 0;
    uint8_t* alpha = doc.layers[1].image.ExtractChannel(3, &n);
    EXPECT_EQ(ReadBytes(folder / "mask1.raw"), std::vector<uint8_t>(alpha, alpha + n));
    MemFree(alpha);

    // The composite as ImageMagick and psd-tools give it.
    ASSERT_TRUE(RunConvert(folder / "doc.psd[0] -depth 8 rgba:" + folder / "magick.raw"));
    const std::vector<uint8_t> magick = ReadBytes(folder / "magick.raw");
    const std::vector<uint8_t> tools = ReadBytes(folder / "composite.raw");
    ASSERT_EQ(magick.size(), doc.composite.StorageBytes());
    ASSERT_EQ(tools.size(), doc.composite.StorageBytes());
    // Both take the matte off and give straight colour (to within rounding);
    // the colour of a fully transparent pixel is not defined.
    for (size_t p = 0; p < magick.size(); p += 4) {
        const uint8_t* ours = doc.composite.pixels8 + p;
        const int a = ours[3];
        ASSERT_EQ(magick[p + 3], a) << p / 4;
        ASSERT_EQ(tools[p + 3], a) << p / 4;
        // Also keeps the division below from having a zero divisor.
        if (a == 0) continue;
        for (int k = 0; k < 3; ++k) {
            // Undoes the premultiplication: a stored 64 with alpha 128 gives 127.5. The index 2 -
            // k pairs their red with our third byte.
            const double straight = ours[2 - k] * 255.0 / a;
            EXPECT_NEAR(magick[p + k], straight, 1.0) << "ImageMagick, pixel " << p / 4;
            EXPECT_NEAR(tools[p + k], straight, 1.0) << "psd-tools, pixel " << p / 4;
        }
    }
}

// A 16-bit document: the composite (matted in 16 bits) and a layer whose
// planes are written as 16-bit samples, as both outside readers take them.
TEST(PsdWriterTest, SixteenBitDocuments) {
    if (!PythonAvailable() || !ConvertAvailable()) GTEST_SKIP() << "no reference readers";
    constexpr int w = 4, h = 3;
    PsdDocument doc;
    doc.composite.Create(w, h, true, kPixels16, 3);
    for (int i = 0; i < w * h; ++i) {
        // Pixel 5 alone is half transparent, so the matte changes something there. Its blue is 5 x
        // 1000 x 0.5, about 2500, and its red, a / 3, stays one third of full once divided by
        // alpha. Each colour stays at or below its alpha.
        const uint16_t a = static_cast<uint16_t>(i == 5 ? 0x8000 : 0xFFFF);
        // Premultiplied colour, blue, green, red, alpha.
        const uint16_t c[4] = {static_cast<uint16_t>(i * 1000 * (a / 65535.0)), 0x1234,
                               static_cast<uint16_t>(a / 3), a};
        std::memcpy(doc.composite.pixels16 + 4 * i, c, sizeof c);
    }
    const int l = doc.AddLayer();
    // The layer image has 8-bit samples although the document is 16-bit, so the writer has to
    // widen them and the reader has to narrow them again.
    MakeImage(doc.layers[l].image, 2, 2, 4, true, PatternBytes(16, 4));
    doc.layers[l].image.Premultiply();
    doc.layers[l].left = 1;
    doc.layers[l].top = 1;
    doc.layers[l].right = 3;
    doc.layers[l].bottom = 3;
    doc.layers[l].name = String::FromCString("deep");
    doc.PrepareNewLayers();
    TempFolder folder;
    ASSERT_TRUE(doc.Save(FilePath(folder / "deep.psd")));
    doc.Unmatte();

    // Read back by this reader: layer samples keep their high bytes.
    PsdDocument back;
    ASSERT_TRUE(back.Load(FilePath(folder / "deep.psd"), true, 0));
    ASSERT_EQ(back.layers.count, 1);
    EXPECT_EQ(std::vector<uint8_t>(back.layers[0].image.pixels8, back.layers[0].image.pixels8 + 16),
              std::vector<uint8_t>(doc.layers[0].image.pixels8, doc.layers[0].image.pixels8 + 16));
    back.Unmatte();
    // Four 16-bit samples make 8 bytes per pixel. The bytes must match exactly, so the 16-bit
    // matte must be reversible as well.
    EXPECT_EQ(std::memcmp(back.composite.pixels16, doc.composite.pixels16, w * h * 8), 0);

    bool ok = false;
    const std::string out = RunPython(R"PY(
import sys
import numpy as np
from psd_tools import PSDImage
folder = sys.argv[1]
psd = PSDImage.open(folder + '/deep.psd')
layer = psd[0]
print(psd.depth, layer.name, *layer.bbox)
pixels = np.rint(layer.numpy() * 255).astype(np.uint8)
open(folder + '/layer.raw', 'wb').write(pixels.tobytes())
)PY",
                                      {folder.path()}, &ok);
    ASSERT_TRUE(ok) << out;
    // Depth, name, then left, top, right and bottom.
    EXPECT_EQ(out, "16 deep 1 1 3 3\n");
    const std::vector<uint8_t> layer = ReadBytes(folder / "layer.raw");
    ASSERT_EQ(layer.size(), 16u);
    for (size_t p = 0; p < 16; p += 4) {
        const uint8_t* ours = doc.layers[0].image.pixels8 + p;
        EXPECT_EQ(Slice(layer, p, 4), (std::vector<uint8_t>{ours[2], ours[1], ours[0], ours[3]}))
            << p / 4;
    }

    ASSERT_TRUE(RunConvert(folder / "deep.psd[0] -depth 16 -endian LSB rgba:" + folder / "c.raw"));
    const std::vector<uint8_t> magick = ReadBytes(folder / "c.raw");
    ASSERT_EQ(magick.size(), size_t{w} * h * 8);
    for (int i = 0; i < w * h; ++i) {
        const uint16_t* ours = doc.composite.pixels16 + 4 * i;
        // Joins two bytes into a sample, low byte first as the -endian LSB option asks: 0x34, 0x12
        // gives 0x1234. k runs over red, green, blue, alpha.
        const auto at = [&](int k) {
            return magick[8 * i + 2 * k] | magick[8 * i + 2 * k + 1] << 8;
        };
        ASSERT_EQ(at(3), ours[3]) << i;
        // Alpha is 0x8000 or 0xFFFF throughout this image, so the division needs no check for
        // transparent pixels.
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(at(k), ours[2 - k] * 65535.0 / ours[3], 2.0) << "pixel " << i;
    }
}

// A greyscale document read from a file is written back as greyscale:
// ImageMagick reads the composite and every layer, the one added here too,
// as it read them from the first file.
TEST(PsdWriterTest, GreyDocumentsStayGrey) {
    if (!ConvertAvailable()) GTEST_SKIP() << "no ImageMagick";
    TempFolder folder;
    const std::string source = folder / "source.psd";
    const std::string saved = folder / "saved.psd";
    for (const char* depth : {"8", "16"}) {
        // The first image becomes the composite and the two in parentheses become layers: one the
        // full size, and one 4 x 3 at offset (2, 1) with varying alpha.
        ASSERT_TRUE(RunConvert(
            "-size 6x5 gradient:white-black \\( -size 6x5 plasma:fractal -seed 3 -set label bg \\)"
            " \\( -size 4x3 gradient:'rgba(200,200,200,0.9)'-'rgba(40,40,40,0.2)' -repage +2+1"
            " -set label top \\) -colorspace Gray -compress RLE -depth " +
            std::string(depth) + " " + source));
        PsdDocument doc;
        ASSERT_TRUE(doc.Load(FilePath(source), true, 0)) << depth;
        ASSERT_EQ(doc.layers.count, 2);
        const int added = doc.AddLayer();
        PsdLayer& layer = doc.layers[added];
        std::vector<uint8_t> pixels = PatternBytes(3 * 2 * 4, 9);
        // The three colours are made equal, so the pixel is already grey and storing a single grey
        // plane loses nothing.
        for (size_t i = 0; i < pixels.size(); i += 4) pixels[i + 1] = pixels[i + 2] = pixels[i];
        MakeImage(layer.image, 3, 2, 4, true, pixels);
        layer.image.Premultiply();
        layer.left = 1;
        layer.top = 2;
        layer.right = 4;
        layer.bottom = 4;
        layer.name = String::FromCString("added");
        doc.PrepareNewLayers();
        ASSERT_TRUE(doc.Save(FilePath(saved))) << depth;

        // Frame 0 is the composite, 1 and 2 are the layers from the source, and 3 is the added
        // one. The composite is expected to match the source too, since adding a layer does not
        // redraw it.
        for (int frame = 0; frame < 4; ++frame) {
            const std::string at = "[" + std::to_string(frame) + "] -depth 8 rgba:";
            ASSERT_TRUE(RunConvert(saved + at + folder / "ours.raw")) << depth << " " << frame;
            const std::vector<uint8_t> ours = ReadBytes(folder / "ours.raw");
            std::vector<uint8_t> expected;
            if (frame < 3) {
                ASSERT_TRUE(RunConvert(source + at + folder / "theirs.raw"));
                expected = ReadBytes(folder / "theirs.raw");
            } else {
                // The added layer as written: straight colour.
                const ImageBuffer& image = doc.layers[added].image;
                // The source has no fourth frame to compare with, so the expectation is built from
                // memory, reordered from blue first to red first.
                for (size_t i = 0; i < image.PixelCount(); ++i) {
                    const uint8_t* p = image.pixels8 + 4 * i;
                    expected.insert(expected.end(), {p[2], p[1], p[0], p[3]});
                }
            }
            EXPECT_EQ(ours, expected) << depth << " frame " << frame;
        }
        PsdDocument back;
        ASSERT_TRUE(back.Load(FilePath(saved), true, 0));
        // Equal pixels alone would not show this: a colour file with equal planes would look the
        // same to ImageMagick here.
        EXPECT_EQ(back.colourMode, kPsdColourModeGrey);
        ASSERT_EQ(back.layers.count, 3);
        EXPECT_EQ(back.layers[2].left, 1);
        EXPECT_EQ(back.layers[2].top, 2);
    }
}

}  // namespace
