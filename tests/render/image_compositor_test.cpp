#include "render/image_compositor.h"

#include <gtest/gtest.h>

#include "render/image_test_support.h"

using namespace render;

namespace {

std::vector<uint8_t> Pixel4(const ImageBuffer& image, int x, int y) {
    const uint8_t* p = image.Pixel(x, y);
    return {p[0], p[1], p[2], p[3]};
}

constexpr CompositeStyle kWhole{255, 255, 255, 255};

TEST(ImageCompositorTest, PlacementWrapsAndClips) {
    ScopedImage target, source;
    MakeImage(target, 3, 2, 4, true, std::vector<uint8_t>(24, 0));
    MakeImage(source, 2, 1, 4, true, {10, 20, 30, 255, 40, 50, 60, 255});
    // Placed at the last column, the second column wraps to column 0.
    EXPECT_EQ(ImageCompositor::BlendLayer(target, source, 0, 0, 2, 1, 2, 1, kWhole), -1);
    EXPECT_EQ(Pixel4(target, 2, 1), (std::vector<uint8_t>{10, 20, 30, 255}));
    EXPECT_EQ(Pixel4(target, 0, 1), (std::vector<uint8_t>{40, 50, 60, 255}));

    // Negative positions wrap the same way, never to a negative index.
    ScopedImage wrapped;
    MakeImage(wrapped, 3, 2, 4, true, std::vector<uint8_t>(24, 0));
    ImageCompositor::BlendLayer(wrapped, source, 0, 0, 2, 1, -4, -3, kWhole);
    EXPECT_EQ(Pixel4(wrapped, 2, 1), (std::vector<uint8_t>{10, 20, 30, 255}));
    EXPECT_EQ(Pixel4(wrapped, 0, 1), (std::vector<uint8_t>{40, 50, 60, 255}));

    // A rectangle reaching past the source takes only the pixels it has.
    ScopedImage clipped;
    MakeImage(clipped, 3, 2, 4, true, std::vector<uint8_t>(24, 0));
    ImageCompositor::BlendLayer(clipped, source, -1, 0, 5, 3, 0, 0, kWhole);
    EXPECT_EQ(Pixel4(clipped, 0, 0), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(Pixel4(clipped, 1, 0), (std::vector<uint8_t>{10, 20, 30, 255}));
    EXPECT_EQ(Pixel4(clipped, 2, 0), (std::vector<uint8_t>{40, 50, 60, 255}));
    EXPECT_EQ(Pixel4(clipped, 1, 1), (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(ImageCompositorTest, BlendFormulas) {
    struct Case {
        const char* what;
        std::vector<uint8_t> source;  // one pixel: 4, 3 or 1 bytes
        bool alpha;
        CompositeStyle style;
        std::vector<uint8_t> before, after;
    };
    const Case cases[] = {
        {"transparent source", {90, 90, 90, 0}, true, kWhole, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {"opaque source copies", {90, 80, 70, 255}, true, kWhole, {1, 2, 3, 4}, {90, 80, 70, 255}},
        // min(255, (200 x 32385 + 200 x 65025) / 65025): premultiplied treatment.
        {"half alpha",
         {200, 200, 200, 128},
         true,
         kWhole,
         {200, 200, 200, 0},
         {255, 255, 255, 128}},
        {"factors", {100, 100, 100, 255}, true, {255, 0, 51, 255}, {9, 9, 9, 9}, {100, 0, 20, 255}},
        {"zero opacity",
         {100, 100, 100, 255},
         true,
         {255, 255, 255, 0},
         {9, 9, 9, 9},
         {9, 9, 9, 9}},
        {"three bytes", {10, 20, 30}, false, kWhole, {100, 100, 100, 0}, {10, 20, 30, 255}},
        // Coverage 51 at opacity 255: w = 13005; 100 x 52020 / 65025 + 51 x 255 x 255 / 65025.
        {"coverage byte", {51}, false, kWhole, {100, 100, 100, 0}, {131, 131, 131, 51}},
    };
    for (const Case& c : cases) {
        ScopedImage target, source;
        MakeImage(target, 1, 1, 4, true, c.before);
        MakeImage(source, 1, 1, static_cast<int>(c.source.size()), c.alpha, c.source);
        ImageCompositor::BlendLayer(target, source, 0, 0, 1, 1, 0, 0, c.style);
        EXPECT_EQ(target.Bytes(), c.after) << c.what;
    }

    // A 4-byte source without alpha or a 2-byte source is no layer.
    ScopedImage target, odd;
    MakeImage(target, 1, 1, 4, true, {1, 2, 3, 4});
    MakeImage(odd, 1, 1, 4, false, {50, 50, 50, 50});
    ImageCompositor::BlendLayer(target, odd, 0, 0, 1, 1, 0, 0, kWhole);
    EXPECT_EQ(target.Bytes(), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(ImageCompositorTest, OtherLayerKinds) {
    ScopedImage target, white, grey, mask4, mask1, scaled;
    MakeImage(target, 2, 1, 4, true, {10, 20, 30, 40, 50, 60, 70, 80});
    MakeImage(white, 2, 1, 4, true, std::vector<uint8_t>(8, 255));
    ImageCompositor::MultiplyLayer(target, white, 0, 0, 2, 1, 0, 0);
    EXPECT_EQ(target.Bytes(), (std::vector<uint8_t>{10, 20, 30, 40, 50, 60, 70, 80}));
    MakeImage(grey, 1, 1, 1, false, {128});
    ImageCompositor::MultiplyLayer(target, grey, 0, 0, 1, 1, 1, 0);
    EXPECT_EQ(Pixel4(target, 1, 0), (std::vector<uint8_t>{25, 30, 35, 40}));

    ImageCompositor::AddLayer(target, white, 0, 0, 1, 1, 0, 0, {255, 10, 0, 0});
    EXPECT_EQ(Pixel4(target, 0, 0), (std::vector<uint8_t>{255, 30, 30, 40}));

    // Mask 0 leaves the pixel (alpha included); 255 paints the style colour.
    MakeImage(mask4, 2, 1, 4, true, {9, 9, 9, 0, 9, 9, 9, 255});
    EXPECT_EQ(ImageCompositor::MaskLayer(target, {1, 2, 3, 0}, mask4, 0, 0, 2, 1, 0, 0), 0);
    EXPECT_EQ(Pixel4(target, 0, 0), (std::vector<uint8_t>{255, 30, 30, 40}));
    EXPECT_EQ(Pixel4(target, 1, 0), (std::vector<uint8_t>{1, 2, 3, 255}));
    MakeImage(mask1, 1, 1, 1, false, {51});
    ImageCompositor::MaskLayer(target, {255, 255, 255, 0}, mask1, 0, 0, 1, 1, 1, 0);
    // (255 x 51 + 1 x 204) / 255 = 51.
    EXPECT_EQ(Pixel4(target, 1, 0), (std::vector<uint8_t>{51, 52, 53, 255}));

    // Scaled blend with factor 1 at full weight copies the source colour.
    MakeImage(scaled, 1, 1, 4, true, {0, 0, 0, 0});
    ScopedImage src;
    MakeImage(src, 1, 1, 4, true, {40, 50, 60, 255});
    ImageCompositor::BlendLayerScaled(scaled, src, 0, 0, 1, 1, 0, 0, {1, 1, 0, 255});
    EXPECT_EQ(scaled.Bytes(), (std::vector<uint8_t>{40, 50, 0, 255}));
}

}  // namespace
