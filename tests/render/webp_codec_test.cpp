/*
 * Checks WebP decoding and encoding through ScopedImage, using Pillow as an independent reference
 * and hand-built files for damaged input. The first test sends a synthetic gradient through Pillow
 * into our decoder, then through our encoder back into Pillow, exchanging files in a temporary
 * folder. The second cuts a valid file at many lengths and tries pixel formats and sizes the
 * encoder must refuse. The last builds RIFF containers byte by byte and decodes them inside a
 * private heap, so that the memory taken can be measured. Encoded buffers belong to the caller and
 * go back through MemFree.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "render/image_test_support.h"
#include "runtime/base/heap_scope.h"
#include "runtime/base/mspace.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"

using namespace runtime;
using namespace render;

namespace {

// Gives 256 when the lengths differ, one more than two bytes can ever differ by, so a size
// mismatch fails whatever tolerance the caller allows.
int MaxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return 256;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

// For the sizes used here no value wraps: at 40 x 20 the last pixel has 78 + 38 + 80 = 196 in its
// third byte and 60 + 156 = 216 as alpha. Alpha starts at 60, so no pixel is fully transparent.
std::vector<uint8_t> Gradient(int w, int h, int bytes) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * bytes);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < bytes; ++c)
                p[(y * w + x) * bytes + c] =
                    static_cast<uint8_t>(c == 3 ? 60 + x * 4 : x * 2 + y * 2 + c * 40);
    return p;
}

TEST(WebpCodecTest, PillowAgreesBothWays) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    TempFolder folder;
    const std::vector<uint8_t> bgra = Gradient(40, 20, 4);
    ASSERT_TRUE(WriteBytes(folder / "src.bgra", bgra));
    bool ok = false;
    const std::string made = RunPython(R"PY(
import sys
from PIL import Image
folder = sys.argv[1]
im = Image.frombytes('RGBA', (40, 20), open(folder + '/src.bgra', 'rb').read(), 'raw', 'BGRA')
im.save(folder + '/alpha.webp', lossless=True, exact=True)
im.convert('RGB').save(folder + '/opaque.webp', lossless=True)
)PY",
                                       {folder.path()}, &ok);
    ASSERT_TRUE(ok) << made;

    // Lossless files decode exactly, with alpha only when the file has it
    // or flag 1 asks for it.
    std::vector<uint8_t> bgr;
    // The end of the range is exclusive: bytes i to i + 2 are copied and the alpha at i + 3 is
    // dropped.
    for (size_t i = 0; i < bgra.size(); i += 4) bgr.insert(bgr.end(), &bgra[i], &bgra[i + 3]);
    const std::vector<uint8_t> alphaFile = ReadBytes(folder / "alpha.webp");
    const std::vector<uint8_t> opaqueFile = ReadBytes(folder / "opaque.webp");
    ScopedImage alpha, opaque, widened;
    ASSERT_TRUE(alpha.LoadFromMemory(alphaFile.data(), alphaFile.size(), 0));
    EXPECT_TRUE(alpha.hasAlpha);
    EXPECT_EQ(alpha.Bytes(), bgra);
    ASSERT_TRUE(opaque.LoadFromMemory(opaqueFile.data(), opaqueFile.size(), 0));
    EXPECT_FALSE(opaque.hasAlpha);
    EXPECT_EQ(opaque.pixelBytes, 3);
    EXPECT_EQ(opaque.Bytes(), bgr);
    // The same opaque file as above, so the fourth byte can only come from the flag, and it must
    // be fully opaque.
    ASSERT_TRUE(widened.DecodeWebp(opaqueFile.data(), opaqueFile.size(), kLoadAddAlpha));
    EXPECT_EQ(widened.pixelBytes, 4);
    EXPECT_TRUE(widened.hasAlpha);
    for (size_t i = 0; i < widened.PixelCount(); ++i) EXPECT_EQ(widened.pixels8[4 * i + 3], 255);

    // What we encode, Pillow decodes close to the source (alpha exactly).
    for (const int bytes : {3, 4}) {
        ScopedImage image;
        MakeImage(image, 40, 20, bytes, bytes == 4, bytes == 4 ? bgra : bgr);
        uint8_t* data = nullptr;
        size_t size = 0;
        ASSERT_TRUE(image.EncodeWebp(&data, &size, 100));
        ASSERT_TRUE(WriteBytes(folder / "ours.webp", data, size));
        MemFree(data);
        const std::string out = RunPython(R"PY(
import sys
from PIL import Image
im = Image.open(sys.argv[1])
print(im.mode)
mode = 'BGRA' if im.mode == 'RGBA' else 'BGR'
open(sys.argv[2], 'wb').write(im.tobytes('raw', mode))
)PY",
                                          {folder / "ours.webp", folder / "ours.raw"}, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(out, bytes == 4 ? "RGBA\n" : "RGB\n");
        const std::vector<uint8_t> decoded = ReadBytes(folder / "ours.raw");
        // The encoding is lossy, so each byte may be off by up to 24.
        EXPECT_LE(MaxDifference(decoded, image.Bytes()), 24) << bytes;
        // The tolerance above also covers the alpha bytes, so they are compared again here without
        // any.
        if (bytes == 4) {
            for (size_t i = 0; i < image.PixelCount(); ++i)
                ASSERT_EQ(decoded[4 * i + 3], bgra[4 * i + 3]);
        }
    }
}

TEST(WebpCodecTest, ReadsStayInsideTheDataAndFailuresShow) {
    ScopedImage source;
    MakeImage(source, 32, 16, 4, true, Gradient(32, 16, 4));
    uint8_t* data = nullptr;
    size_t size = 0;
    ASSERT_TRUE(source.EncodeWebp(&data, &size, 80));
    const std::vector<uint8_t> file(data, data + size);
    MemFree(data);
    // Starts with empty input and stops short of the full length, so every cut lacks at least the
    // last byte. Each cut is copied into a buffer of exactly n bytes.
    for (size_t n = 0; n < file.size(); n += 5) {
        GuardedBytes cut(std::vector<uint8_t>(file.begin(), file.begin() + n));
        ScopedImage image;
        EXPECT_FALSE(image.DecodeWebp(cut.data(), cut.size(), 0)) << n;
    }
    ScopedImage header;
    ASSERT_TRUE(header.LoadFromMemory(file.data(), file.size(), kLoadHeaderOnly));
    EXPECT_EQ(header.width, 32);
    EXPECT_TRUE(header.hasAlpha);
    EXPECT_EQ(header.pixels8, nullptr);

    ScopedImage grey, wide;
    MakeImage(grey, 4, 4, 1, false, PatternBytes(16, 2));
    // data and size still hold the values of the earlier successful encode, whose buffer has been
    // freed. The checks below therefore show that a refused encode resets both, leaving no stale
    // pointer to free again.
    EXPECT_FALSE(grey.EncodeWebp(&data, &size, 80));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    MakeImage(wide, 20000, 1, 3, false, PatternBytes(60000, 3));  // beyond WebP's 16383
    EXPECT_FALSE(wide.EncodeWebp(&data, &size, 80));
    EXPECT_EQ(size, 0u);
}

// A VP8X chunk names the canvas size, which the library reports even when
// the image data behind it is missing: such a file is refused before storage
// of the canvas size is made (21 x 1,000,000 pixels would take 84 MB). The
// files are cut behind the VP8X chunk, behind an empty alpha chunk, and in
// the frame header.
TEST(WebpCodecTest, ACanvasWithoutItsImageTakesNoStorage) {
    // Appends x with its lowest byte first, as RIFF stores sizes: 10 becomes 10, 0, 0, 0.
    auto u32 = [](std::vector<uint8_t>& v, uint32_t x) {
        for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    };
    // Writes the tag, the payload size and the payload. RIFF pads odd payloads to an even length,
    // which is not done here; the payloads passed in have 10 and 0 bytes.
    auto chunk = [&](std::vector<uint8_t>& v, const char* tag, std::vector<uint8_t> payload) {
        v.insert(v.end(), tag, tag + 4);
        u32(v, static_cast<uint32_t>(payload.size()));
        v.insert(v.end(), payload.begin(), payload.end());
    };
    // Flags (alpha), 3 reserved bytes, width - 1 and height - 1 in 24 bits.
    const std::vector<uint8_t> vp8x = {0x10, 0, 0, 0, 20, 0, 0, 0x3F, 0x42, 0x0F};
    std::vector<std::vector<uint8_t>> files(3);
    chunk(files[0], "VP8X", vp8x);
    chunk(files[1], "VP8X", vp8x);
    chunk(files[1], "ALPH", {});
    chunk(files[2], "VP8X", vp8x);
    // The chunk announces 200 bytes but only four follow, so the data ends early in the frame.
    files[2].insert(files[2].end(), {'V', 'P', '8', ' ', 200, 0, 0, 0, 0x30, 0x08, 0x00, 0x9D});
    for (std::vector<uint8_t>& body : files) {
        // The RIFF size of the whole file, which was cut.
        std::vector<uint8_t> file = {'R', 'I', 'F', 'F'};
        // The size counts the four bytes of the WEBP tag, the body and 1000 bytes that never come:
        // the 18-byte body of the first file gives 1022.
        u32(file, static_cast<uint32_t>(body.size() + 4 + 1000));
        file.insert(file.end(), {'W', 'E', 'B', 'P'});
        file.insert(file.end(), body.begin(), body.end());

        // A new heap for each file keeps the peak of one decode out of the next one's figure.
        Mspace* heap = CreateMspace(nullptr, 0, false);
        ASSERT_NE(heap, nullptr);
        {
            // Declared before the images, so it is destroyed after them. The block ends before the
            // heap is destroyed, as nothing may still use it then.
            HeapScope scope(heap);
            ScopedImage header, image;
            ASSERT_TRUE(header.DecodeWebp(file.data(), file.size(), kLoadHeaderOnly));
            EXPECT_EQ(header.width, 21);
            EXPECT_EQ(header.height, 1000000);
            EXPECT_FALSE(image.DecodeWebp(file.data(), file.size(), 0)) << file.size();
            EXPECT_EQ(image.pixels8, nullptr);
        }
        HeapStats stats;
        MspaceStats(&stats, heap);
        // The peak is checked, so storage that was taken and given back within the failed decode
        // would count too. The limit of 8 MiB lies far below the 84 MB of the full canvas.
        EXPECT_LT(stats.maxFootprint, size_t{8} << 20) << file.size();
        DestroyMspace(heap);
    }
}

}  // namespace
