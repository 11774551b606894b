#include <gtest/gtest.h>

#include <cstring>

#include "render/image_test_support.h"
#include "render/psd_bytes.h"
#include "render/psd_test_support.h"

using namespace render;

namespace {

std::vector<uint8_t> Bytes(const ImageBuffer& image) {
    return std::vector<uint8_t>(image.pixels8, image.pixels8 + image.StorageBytes());
}

std::vector<uint8_t> Pixel(const ImageBuffer& image, int x, int y) {
    const uint8_t* p = image.Pixel(x, y);
    return std::vector<uint8_t>(p, p + image.pixelBytes);
}

int AddNamed(PsdDocument& doc, const char* name, int32_t sectionType = kPsdNormalLayer) {
    const int i = doc.AddLayer();
    doc.layers[i].name = String::FromCString(name);
    doc.layers[i].sectionType = sectionType;
    return i;
}

TEST(PsdRenderTest, GroupsAndNames) {
    PsdDocument doc;
    // Bottom first: bg, </grp>, inner, </sub>, sub, child, grp, top.
    AddNamed(doc, "bg");
    AddNamed(doc, "</grp>", kPsdSectionDivider);
    AddNamed(doc, "inner");
    AddNamed(doc, "</sub>", kPsdSectionDivider);
    AddNamed(doc, "sub", kPsdClosedFolder);
    AddNamed(doc, "child");
    AddNamed(doc, "grp", kPsdOpenFolder);
    AddNamed(doc, "top");
    EXPECT_EQ(doc.FindLayer("child"), 5);
    EXPECT_EQ(doc.FindLayer("none"), -1);
    int first = -1, count = -1;
    ASSERT_TRUE(doc.FindGroup("grp", &first, &count));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(count, 5);
    // A nested group ends at its own divider.
    ASSERT_TRUE(doc.FindGroup("sub", &first, &count));
    EXPECT_EQ(first, 3);
    EXPECT_EQ(count, 1);
    EXPECT_FALSE(doc.FindGroup("child", &first, &count));

    StringArray names;
    doc.ListTopNames(&names);
    ASSERT_EQ(names.count, 4);
    const char* expected[] = {"top", "grp", "sub", "bg"};
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(names[i].Equals(expected[i])) << i;

    // Units whose low bytes alone read "menu_1" (Cyrillic be, u breve,
    // s cedilla) are other characters; Latin-1 units match their bytes.
    const char16_t* sliceNames[] = {u"menu_12",     u"menu_",      u"~slice",      u"menu_a1",
                                    u"menu",        u"other_1",    u"menu_\u0431", u"\u016Denu_1",
                                    u"menu\u015F1", u"m\u00E9nu_7"};
    for (const char16_t* name : sliceNames) {
        const int s = doc.AddSlice();
        doc.slices[s].name = WString::FromCString(name);
    }
    doc.ClearAutoSliceNames("menu");
    doc.ClearAutoSliceNames("m\xE9nu");
    const bool cleared[] = {true, true, true, false, false, false, false, false, false, true};
    for (int s = 0; s < 10; ++s) EXPECT_EQ(doc.slices[s].name.IsEmpty(), cleared[s]) << s;
}

// A 6 x 4 document with one 3 x 2 layer at (2, 1) and a 2 x 1 user mask at
// layer position (1, 0).
class PsdRenderFixture : public ::testing::Test {
protected:
    void SetUp() override {
        MakeImage(doc.composite, 6, 4, 4, true, std::vector<uint8_t>(96, 255));
        const int i = doc.AddLayer();
        PsdLayer& layer = doc.layers[i];
        layer.left = 2;
        layer.top = 1;
        layer.right = 5;
        layer.bottom = 3;
        std::vector<uint8_t> pixels;
        for (int p = 0; p < 6; ++p) pixels.insert(pixels.end(), {uint8_t(10 * p), 100, 200, 255});
        pixels[4 * 5 + 3] = 51;  // pixel (2, 1) partly transparent
        MakeImage(layer.image, 3, 2, 4, true, pixels);
        const int m = layer.AddChannel(kPsdChannelUserMask);
        layer.maskLeft = 1;
        layer.maskTop = 0;
        layer.maskRight = 3;
        layer.maskBottom = 1;
        layer.maskWidth = 2;
        layer.maskHeight = 1;
        layer.maskFlags = 1;  // relative to the layer
        layer.maskDefault = 255;
        layer.channels[m].maskPlane = CopyBytes(std::vector<uint8_t>{0, 102}.data(), 2);
        const int s = doc.AddSlice();
        doc.slices[s].left = 1;
        doc.slices[s].top = 1;
        doc.slices[s].right = 4;
        doc.slices[s].bottom = 4;
    }

    PsdDocument doc;
};

TEST_F(PsdRenderFixture, Bounds) {
    PsdRect r;
    EXPECT_TRUE(doc.LayerBounds(0, &r));
    EXPECT_EQ((std::vector<int>{r.left, r.top, r.right, r.bottom}), (std::vector<int>{2, 1, 5, 3}));
    doc.layers[0].left = -2;
    doc.layers[0].right = 9;
    doc.layers[0].top = 0;
    doc.layers[0].bottom = 4;
    EXPECT_FALSE(doc.LayerBounds(0, &r));  // covers the whole document
    EXPECT_EQ((std::vector<int>{r.left, r.top, r.right, r.bottom}), (std::vector<int>{0, 0, 6, 4}));
    // Relative to the slice at (1, 1), clipped to its 3 x 3, which it covers.
    EXPECT_FALSE(doc.LayerSliceBounds(0, 0, &r));
    EXPECT_EQ((std::vector<int>{r.left, r.top, r.right, r.bottom}), (std::vector<int>{0, 0, 3, 3}));
    EXPECT_TRUE(doc.LayerMaskSliceBounds(0, 0, &r));
    EXPECT_EQ((std::vector<int>{r.left, r.top, r.right, r.bottom}), (std::vector<int>{0, 0, 2, 0}));
    EXPECT_FALSE(doc.LayerBounds(3, &r));
}

TEST_F(PsdRenderFixture, RenderingsWithTheMask) {
    ScopedImage plain, masked, coverage;
    doc.RenderLayer(0, plain, false);
    ASSERT_EQ(plain.width, 6);
    EXPECT_EQ(Pixel(plain, 0, 0), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(Pixel(plain, 3, 1), (std::vector<uint8_t>{10, 100, 200, 255}));
    doc.RenderLayer(0, masked, true);
    // Mask column 1 of the layer is 0, column 2 is 102; outside it the default 255.
    EXPECT_EQ(Pixel(masked, 2, 1)[3], 255);
    EXPECT_EQ(Pixel(masked, 3, 1)[3], 0);
    EXPECT_EQ(Pixel(masked, 4, 1)[3], 102);
    EXPECT_EQ(Pixel(masked, 4, 2)[3], 51);  // row 1 lies below the mask
    doc.LayerCoverage(0, coverage);
    ASSERT_EQ(coverage.pixelBytes, 1);
    EXPECT_EQ(*coverage.Pixel(1, 1), 0);
    EXPECT_EQ(*coverage.Pixel(2, 1), 255);
    EXPECT_EQ(*coverage.Pixel(3, 1), 0);
    EXPECT_EQ(*coverage.Pixel(4, 1), 102);
    EXPECT_EQ(*coverage.Pixel(4, 2), 255);

    // The same mask in document coordinates (flag clear).
    doc.layers[0].maskFlags = 0;
    doc.layers[0].maskLeft = 3;
    doc.layers[0].maskRight = 5;
    doc.layers[0].maskTop = 1;
    doc.layers[0].maskBottom = 2;
    ScopedImage again;
    doc.LayerCoverage(0, again);
    EXPECT_EQ(again.Bytes(), coverage.Bytes());

    // A rendering without alpha has no byte for the mask to scale.
    ScopedImage rgb;
    rgb.CopyFrom(doc.layers[0].image);
    rgb.SetAlpha(false, 255);
    const std::vector<uint8_t> colours = Bytes(rgb);
    doc.layers[0].ApplyMask(rgb, 0, 0);
    EXPECT_EQ(Bytes(rgb), colours);

    // A mask channel without a decoded plane masks nothing.
    MemFree(doc.layers[0].channels[0].maskPlane);
    doc.layers[0].channels[0].maskPlane = nullptr;
    ScopedImage unmasked;
    doc.RenderLayer(0, unmasked, true);
    EXPECT_EQ(unmasked.Bytes(), plain.Bytes());
    doc.layers[0].RemoveChannel(0);
    EXPECT_FALSE(doc.layers[0].HasUserMask());
}

// A layer has one set of mask bounds: a mask made from an alpha plane or
// copied from another layer takes the place of the one the layer had, in
// the renderings and in the file.
TEST_F(PsdRenderFixture, ANewUserMaskReplacesTheOld) {
    const auto maskChannels = [](const PsdLayer& layer) {
        int n = 0;
        for (const PsdChannel& channel : layer.channels) n += channel.id == kPsdChannelUserMask;
        return n;
    };
    const int source = doc.AddLayer();
    std::vector<uint8_t> pixels(3 * 2 * 4, 0);
    for (int p = 0; p < 6; ++p) pixels[4 * p + 3] = static_cast<uint8_t>(10 + 40 * p);
    MakeImage(doc.layers[source].image, 3, 2, 4, true, pixels);
    ASSERT_TRUE(doc.layers[0].AddMaskFromAlpha(doc.layers[source]));
    EXPECT_EQ(maskChannels(doc.layers[0]), 1);
    ScopedImage fromAlpha;
    doc.LayerCoverage(0, fromAlpha);
    // The layer lies at (2, 1); its mask (relative to it) is the alpha plane.
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(*fromAlpha.Pixel(2 + c, 1 + r), pixels[4 * (3 * r + c) + 3]) << c << r;

    const int other = doc.AddLayer();
    PsdLayer& o = doc.layers[other];
    o.maskRight = 1;
    o.maskBottom = 1;
    o.maskWidth = 1;
    o.maskHeight = 1;
    o.maskFlags = 1;
    o.channels[o.AddChannel(kPsdChannelUserMask)].maskPlane =
        CopyBytes(std::vector<uint8_t>{200}.data(), 1);
    ASSERT_TRUE(doc.layers[0].CopyMaskFrom(doc.layers[other]));
    ASSERT_TRUE(doc.layers[0].CopyMaskFrom(doc.layers[0]));
    EXPECT_EQ(maskChannels(doc.layers[0]), 1);
    ScopedImage copied;
    doc.LayerCoverage(0, copied);
    std::vector<uint8_t> expected(6 * 4, 0);
    expected[1 * 6 + 2] = 200;  // default 0 around the one mask pixel
    EXPECT_EQ(copied.Bytes(), expected);

    doc.PrepareNewLayers();
    PsdDocument back;
    ASSERT_TRUE(ReadPsd(back, WritePsd(doc)));
    ASSERT_EQ(back.layers.count, 3);
    ASSERT_EQ(maskChannels(back.layers[0]), 1);
    ScopedImage reread;
    back.LayerCoverage(0, reread);
    EXPECT_EQ(reread.Bytes(), expected);
}

// A mask copy that runs out of memory at any step reports it and leaves the
// layer with its own mask: its bounds, its plane and what it covers.
TEST_F(PsdRenderFixture, AMaskCopyThatFailsLeavesTheLayerAsItWas) {
    const int source = doc.AddLayer();
    std::vector<uint8_t> pixels(3 * 2 * 4, 0);
    for (int p = 0; p < 6; ++p) pixels[4 * p + 3] = static_cast<uint8_t>(10 + 40 * p);
    MakeImage(doc.layers[source].image, 3, 2, 4, true, pixels);
    ASSERT_TRUE(doc.layers[0].AddMaskFromAlpha(doc.layers[source]));
    ScopedImage before;
    doc.LayerCoverage(0, before);
    // A larger mask, kept both decoded and as stored bytes.
    const int other = doc.AddLayer();
    PsdLayer& o = doc.layers[other];
    o.maskRight = o.maskWidth = 6;
    o.maskBottom = o.maskHeight = 4;
    PsdChannel& mask = o.channels[o.AddChannel(kPsdChannelUserMask)];
    mask.maskPlane = CopyBytes(std::vector<uint8_t>(24, 99).data(), 24);
    mask.stored = CopyBytes(std::vector<uint8_t>(26, 0).data(), 26);
    mask.length = 26;

    bool copied = false;
    for (int64_t allowed = 0; !copied && allowed < 8; ++allowed) {
        SCOPED_TRACE(allowed);
        const int channels = doc.layers[0].channels.count;
        SetAllocFaultAfter(allowed);
        copied = doc.layers[0].CopyMaskFrom(doc.layers[other]);
        SetAllocFaultAfter(-1);
        if (copied) break;
        const PsdLayer& layer = doc.layers[0];
        EXPECT_EQ(layer.channels.count, channels);
        EXPECT_EQ(layer.maskWidth, 3);
        EXPECT_EQ(layer.maskHeight, 2);
        EXPECT_EQ(layer.maskRight, 3);
        ScopedImage after;
        doc.LayerCoverage(0, after);
        EXPECT_EQ(after.Bytes(), before.Bytes());
    }
    ASSERT_TRUE(copied);
    EXPECT_EQ(doc.layers[0].maskWidth, 6);
    const PsdChannel& copy = doc.layers[0].channels[doc.layers[0].channels.count - 1];
    ASSERT_NE(copy.maskPlane, nullptr);
    ASSERT_NE(copy.stored, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(copy.maskPlane, copy.maskPlane + 24),
              std::vector<uint8_t>(24, 99));
}

TEST_F(PsdRenderFixture, CompositesAndSlices) {
    ScopedImage target;
    MakeImage(target, 6, 4, 4, true, std::vector<uint8_t>(96, 0));
    for (int i = 0; i < 24; ++i) target.pixels8[4 * i] = 100;
    doc.CompositeLayer(0, target);
    EXPECT_EQ(Pixel(target, 0, 0), (std::vector<uint8_t>{100, 0, 0, 0}));
    EXPECT_EQ(Pixel(target, 2, 1), (std::vector<uint8_t>{0, 100, 200, 255}));
    EXPECT_EQ(Pixel(target, 3, 1), (std::vector<uint8_t>{100, 0, 0, 0}));  // masked out
    // Pixel (4, 1): layer alpha 255 x 102 / 255 = 102 over blue 100.
    EXPECT_EQ(Pixel(target, 4, 1), (std::vector<uint8_t>{(20 * 102 + 100 * 153) / 255,
                                                         100 * 102 / 255, 200 * 102 / 255, 102}));

    ScopedImage crop, sliceImage, sliceCoverage;
    doc.composite.Pixel(1, 1)[0] = 7;
    doc.CropToSlice(0, crop);
    ASSERT_EQ(crop.width, 3);
    ASSERT_EQ(crop.height, 3);
    EXPECT_EQ(Pixel(crop, 0, 0), (std::vector<uint8_t>{7, 255, 255, 255}));
    doc.LayerSliceImage(0, 0, sliceImage);
    // Not opaque: premultiplied; pixel (2, 1) of the layer has alpha 51.
    ASSERT_TRUE(sliceImage.hasAlpha);
    EXPECT_EQ(Pixel(sliceImage, 0, 0), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(Pixel(sliceImage, 1, 0), (std::vector<uint8_t>{0, 100, 200, 255}));
    EXPECT_EQ(Pixel(sliceImage, 3 - 1, 1), (std::vector<uint8_t>{40, 100, 200, 255}));
    doc.LayerSliceCoverage(0, 0, sliceCoverage);
    EXPECT_EQ(sliceCoverage.Bytes(), (std::vector<uint8_t>{0, 255, 0, 0, 255, 255, 0, 0, 0}));

    // A fully opaque slice image loses its alpha.
    doc.layers[0].image.Pixel(2, 1)[3] = 255;
    doc.slices[0].left = 2;
    doc.slices[0].right = 5;
    doc.slices[0].bottom = 3;
    ScopedImage opaque;
    doc.LayerSliceImage(0, 0, opaque);
    EXPECT_FALSE(opaque.hasAlpha);
    EXPECT_EQ(opaque.pixelBytes, 3);

    // A slice wider than any pitch can say gives no image, rather than one
    // whose storage is far smaller than its width.
    doc.slices[0].right = 0x40000001;
    ScopedImage wide, wideLayer;
    doc.CropToSlice(0, wide);
    EXPECT_EQ(wide.width, 0);
    EXPECT_EQ(wide.pixels8, nullptr);
    doc.LayerSliceImage(0, 0, wideLayer);
    EXPECT_EQ(wideLayer.width, 0);
    EXPECT_EQ(wideLayer.pixels8, nullptr);
}

TEST(PsdRenderTest, InformationBlocks) {
    BigEndian soco;
    soco.Text("8BIMSoCo").U32(124 - 12).U32(16).Zeros(68 - 16);
    const double values[3] = {255.0, 127.5, 0.0};
    const char* keys[3] = {"Rd  ", "Grn ", "Bl  "};
    for (int k = 0; k < 3; ++k) {
        uint64_t bits;
        std::memcpy(&bits, &values[k], 8);
        soco.Text(keys[k])
            .Text("doub")
            .U32(static_cast<uint32_t>(bits >> 32))
            .U32(static_cast<uint32_t>(bits));
        if (k < 2) soco.U32(0);
    }
    ASSERT_EQ(soco.size(), 124u);
    PsdLayer layer;
    float colour[4];
    EXPECT_FALSE(layer.SolidColour(colour));
    EXPECT_EQ(colour[0], 1.0f);
    EXPECT_FALSE(layer.HasEffects());
    layer.opacity = 51;
    layer.AddBlock(soco.bytes.data(), static_cast<int32_t>(soco.size()));
    ASSERT_TRUE(layer.SolidColour(colour));
    EXPECT_FLOAT_EQ(colour[0], 0.2f);
    EXPECT_FLOAT_EQ(colour[1], 0.1f);
    EXPECT_FLOAT_EQ(colour[2], 0.0f);
    EXPECT_FLOAT_EQ(colour[3], 0.2f);
    BigEndian effects;
    effects.Text("8BIMlfx2").U32(0);
    layer.AddBlock(effects.bytes.data(), 12);
    EXPECT_TRUE(layer.HasEffects());
    layer.Release();
}

TEST(PsdRenderTest, PrepareComposite) {
    // Matted pixels: opaque grey, and a transparent pixel (white after matting).
    PsdDocument doc;
    MakeImage(doc.composite, 2, 1, 4, true, {50, 60, 70, 255, 255, 255, 255, 0});
    doc.matted = true;
    doc.PrepareComposite();
    EXPECT_FALSE(doc.matted);
    EXPECT_FALSE(doc.composite.hasAlpha);
    // The transparent pixel takes its neighbour's colour instead of white.
    EXPECT_EQ(Bytes(doc.composite), (std::vector<uint8_t>{50, 60, 70, 50, 60, 70}));

    // An extra channel becomes the alpha; kept when it is not opaque.
    PsdDocument extra;
    MakeImage(extra.composite, 2, 1, 3, false, {1, 2, 3, 4, 5, 6});
    const int e = AppendDefault(extra.extraChannels);
    extra.extraChannels[e].bytes = CopyBytes(std::vector<uint8_t>{255, 9}.data(), 2);
    extra.PrepareComposite();
    ASSERT_TRUE(extra.composite.hasAlpha);
    EXPECT_EQ(Bytes(extra.composite), (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 9}));
}

}  // namespace
