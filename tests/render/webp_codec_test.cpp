#include <cstdlib>

#include <gtest/gtest.h>

#include "render/image_test_support.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"

namespace {

int MaxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return 256;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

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
        EXPECT_LE(MaxDifference(decoded, image.Bytes()), 24) << bytes;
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
    EXPECT_FALSE(grey.EncodeWebp(&data, &size, 80));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    MakeImage(wide, 20000, 1, 3, false, PatternBytes(60000, 3));  // beyond WebP's 16383
    EXPECT_FALSE(wide.EncodeWebp(&data, &size, 80));
    EXPECT_EQ(size, 0u);
}

}  // namespace
