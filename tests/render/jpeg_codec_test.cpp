// JPEG through libjpeg, checked against Pillow (which decodes with the same
// library family but its own settings, so pixel comparisons allow a little).
#include <cstdlib>

#include <gtest/gtest.h>

#include "render/image_test_support.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"

using namespace render;

namespace {

int MaxDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return 256;
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}

double MeanDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 256.0;
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::abs(a[i] - b[i]);
    return sum / static_cast<double>(a.size());
}

// A smooth picture (JPEG's easy case) with a little texture.
std::vector<uint8_t> Smooth(int w, int h, int bytes) {
    std::vector<uint8_t> p(static_cast<size_t>(w) * h * bytes);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < bytes; ++c)
                p[(y * w + x) * bytes + c] =
                    static_cast<uint8_t>(c == 3 ? 255 : (x * 3 + y * 2 + c * 60 + (x ^ y) % 5));
    return p;
}

// Pillow writes JPEG variants of one picture; each job is a name and options.
const char kPillowJpegs[] = R"PY(
import sys
from PIL import Image
folder = sys.argv[1]
w, h = 48, 32
src = Image.frombytes('RGB', (w, h), open(folder + '/src.rgb', 'rb').read())
src.save(folder + '/baseline.jpg', quality=95, subsampling=0)
src.save(folder + '/subsampled.jpg', quality=90, subsampling=2)
src.save(folder + '/progressive.jpg', quality=90, progressive=True)
src.convert('L').save(folder + '/grey.jpg', quality=95)
src.convert('CMYK').save(folder + '/cmyk.jpg', quality=95)
for name in ['baseline', 'subsampled', 'progressive', 'grey']:
    im = Image.open(folder + '/' + name + '.jpg').convert('RGB')
    open(folder + '/' + name + '.ref', 'wb').write(im.tobytes('raw', 'BGR'))
)PY";

TEST(JpegCodecTest, RefusesWhatIsNoJpeg) {
    ScopedImage image;
    const uint8_t one[1] = {0xFF};
    const uint8_t end[4] = {0xFF, 0xD9, 0, 0};
    const uint8_t startOnly[2] = {0xFF, 0xD8};
    EXPECT_FALSE(image.DecodeJpeg(one, 1, 0));
    EXPECT_FALSE(image.DecodeJpeg(end, 4, 0));
    EXPECT_FALSE(image.DecodeJpeg(startOnly, 2, 0));
    EXPECT_FALSE(image.LoadFromMemory(end, 4, 0));
    EXPECT_EQ(image.pixels8, nullptr);
}

TEST(JpegCodecTest, ColoursKeepTheirPlace) {
    ScopedImage red, back;
    MakeImage(red, 16, 16, 3, false, {});
    for (int i = 0; i < 256; ++i) {
        red.pixels8[3 * i] = 0;
        red.pixels8[3 * i + 1] = 0;
        red.pixels8[3 * i + 2] = 255;
    }
    uint8_t* data = nullptr;
    size_t size = 0;
    ASSERT_TRUE(red.EncodeJpeg(&data, &size, 100, 1));
    ASSERT_TRUE(back.LoadFromMemory(data, size, kLoadAddAlpha));
    MemFree(data);
    EXPECT_EQ(back.pixelBytes, 4);
    EXPECT_TRUE(back.hasAlpha);
    for (int i = 0; i < 256; ++i) {
        const uint8_t* p = back.pixels8 + 4 * i;
        EXPECT_LE(p[0], 3);
        EXPECT_LE(p[1], 3);
        EXPECT_GE(p[2], 252);
        EXPECT_EQ(p[3], 255);
    }

    ScopedImage header;
    ASSERT_TRUE(red.EncodeJpeg(&data, &size, 50, 2));
    ASSERT_TRUE(header.LoadFromMemory(data, size, kLoadHeaderOnly));
    MemFree(data);
    EXPECT_EQ(header.width, 16);
    EXPECT_EQ(header.pixelBytes, 3);
    EXPECT_EQ(header.pixels8, nullptr);
}

TEST(JpegCodecTest, EncoderGrowsItsBufferAndReportsFailure) {
    // Noise at full quality does not fit the first buffer of a tiny image.
    ScopedImage noise, back;
    MakeImage(noise, 16, 16, 3, false, PatternBytes(16 * 16 * 3, 5));
    uint8_t* data = nullptr;
    size_t size = 0;
    ASSERT_TRUE(noise.EncodeJpeg(&data, &size, 100, 1));
    EXPECT_GT(size, 1024u);
    EXPECT_EQ(data[size - 2], 0xFF);
    EXPECT_EQ(data[size - 1], 0xD9);
    ASSERT_TRUE(back.DecodeJpeg(data, size, 0));
    MemFree(data);
    EXPECT_EQ(back.width, 16);
    EXPECT_EQ(back.height, 16);

    // A sampling factor libjpeg refuses, and layouts it cannot take.
    EXPECT_FALSE(noise.EncodeJpeg(&data, &size, 100, 9));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
    ScopedImage greyAlpha, empty;
    MakeImage(greyAlpha, 4, 4, 2, true, PatternBytes(32, 1));
    EXPECT_FALSE(greyAlpha.EncodeJpeg(&data, &size, 100, 1));
    EXPECT_FALSE(empty.EncodeJpeg(&data, &size, 100, 1));
}

TEST(JpegCodecTest, ReadsStayInsideTheData) {
    ScopedImage source;
    MakeImage(source, 40, 24, 3, false, Smooth(40, 24, 3));
    uint8_t* data = nullptr;
    size_t size = 0;
    ASSERT_TRUE(source.EncodeJpeg(&data, &size, 90, 2));
    const std::vector<uint8_t> file(data, data + size);
    MemFree(data);
    // Every cut: the decoder never reads past the end, and data that ends
    // before the picture does gives no image; only the end marker may be
    // missing.
    std::vector<size_t> cuts = {file.size() - 3, file.size() - 2, file.size() - 1, file.size()};
    for (size_t n = 0; n + 3 < file.size(); n += 7) cuts.push_back(n);
    for (const size_t n : cuts) {
        GuardedBytes cut(std::vector<uint8_t>(file.begin(), file.begin() + n));
        ScopedImage image;
        EXPECT_EQ(image.DecodeJpeg(cut.data(), cut.size(), 0), n >= file.size() - 2) << n;
    }

    // A cut file whose frame claims a huge picture fails before the picture
    // is made (it would take 2.7 GB).
    std::vector<uint8_t> huge = file;
    size_t frame = 2;
    while (frame + 9 < huge.size() && !(huge[frame] == 0xFF && huge[frame + 1] == 0xC0)) ++frame;
    ASSERT_LT(frame + 9, huge.size());
    huge[frame + 5] = huge[frame + 7] = 30000 >> 8;
    huge[frame + 6] = huge[frame + 8] = 30000 & 0xFF;
    ScopedImage claimed;
    EXPECT_FALSE(claimed.DecodeJpeg(huge.data(), huge.size(), 0));
    EXPECT_EQ(claimed.pixels8, nullptr);

    // A segment whose length runs past the end is skipped only up to the end.
    std::vector<uint8_t> skip = {0xFF, 0xD8, 0xFF, 0xE1, 0x7F, 0xFF, 'E', 'x', 'i', 'f'};
    GuardedBytes guarded(skip);
    ScopedImage image;
    EXPECT_FALSE(image.DecodeJpeg(guarded.data(), guarded.size(), 0));
}

TEST(JpegCodecTest, PillowAgrees) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    TempFolder folder;
    // Pillow takes R, G, B.
    std::vector<uint8_t> rgb = Smooth(48, 32, 3);
    ASSERT_TRUE(WriteBytes(folder / "src.rgb", rgb));
    bool ok = false;
    const std::string made = RunPython(kPillowJpegs, {folder.path()}, &ok);
    ASSERT_TRUE(ok) << made;
    for (const char* name : {"baseline", "subsampled", "progressive", "grey"}) {
        const std::vector<uint8_t> file = ReadBytes(folder / (std::string(name) + ".jpg"));
        // Cut anywhere in its scans, or between two of them, no file gives
        // a picture.
        size_t lastScan = 0;
        for (size_t i = 0; i + 1 < file.size(); ++i) {
            if (file[i] == 0xFF && file[i + 1] == 0xDA) lastScan = i;
        }
        for (const size_t n : {file.size() / 2, file.size() * 3 / 4, file.size() - 3, lastScan}) {
            ScopedImage cut;
            EXPECT_FALSE(cut.LoadFromMemory(file.data(), n, 0)) << name << " " << n;
        }
        // Nor does one whose frame claims a picture too large to decode.
        std::vector<uint8_t> huge = file;
        size_t frame = 2;
        while (frame + 9 < huge.size() &&
               !(huge[frame] == 0xFF && (huge[frame + 1] == 0xC0 || huge[frame + 1] == 0xC2))) {
            ++frame;
        }
        ASSERT_LT(frame + 9, huge.size()) << name;
        huge[frame + 5] = huge[frame + 7] = 30000 >> 8;
        huge[frame + 6] = huge[frame + 8] = 30000 & 0xFF;
        ScopedImage claimed;
        EXPECT_FALSE(claimed.LoadFromMemory(huge.data(), huge.size(), 0)) << name;
        ScopedImage image;
        ASSERT_TRUE(image.LoadFromMemory(file.data(), file.size(), 0)) << name;
        EXPECT_EQ(image.width, 48);
        EXPECT_EQ(image.pixelBytes, 3);
        // The fast integer transform against Pillow's accurate one.
        const std::vector<uint8_t> reference = ReadBytes(folder / (std::string(name) + ".ref"));
        EXPECT_LE(MaxDifference(image.Bytes(), reference), 12) << name;
        EXPECT_LE(MeanDifference(image.Bytes(), reference), 1.0) << name;
    }
    const std::vector<uint8_t> cmyk = ReadBytes(folder / "cmyk.jpg");
    ScopedImage refused;
    EXPECT_FALSE(refused.LoadFromMemory(cmyk.data(), cmyk.size(), 0));

    // What we write, Pillow reads: colour (3 and 4 bytes) and grey.
    for (const int bytes : {1, 3, 4}) {
        ScopedImage image;
        MakeImage(image, 48, 32, bytes, false, Smooth(48, 32, bytes));
        uint8_t* data = nullptr;
        size_t size = 0;
        ASSERT_TRUE(image.EncodeJpeg(&data, &size, 100, 1));
        ASSERT_TRUE(WriteBytes(folder / "ours.jpg", data, size));
        MemFree(data);
        const std::string raw = folder / "ours.raw";
        RunPython(R"PY(
import sys
from PIL import Image
im = Image.open(sys.argv[1])
grey = int(sys.argv[3]) == 1
print(im.mode, im.size)
open(sys.argv[2], 'wb').write(im.convert('L').tobytes() if grey else im.tobytes('raw', 'BGR'))
)PY",
                  {folder / "ours.jpg", raw, std::to_string(bytes)}, &ok);
        ASSERT_TRUE(ok);
        std::vector<uint8_t> expected;
        for (size_t i = 0; i < image.PixelCount(); ++i)
            for (int c = 0; c < std::min(bytes, 3); ++c)
                expected.push_back(image.pixels8[i * bytes + c]);
        EXPECT_LE(MaxDifference(ReadBytes(raw), expected), 3) << bytes;
    }
}

}  // namespace
