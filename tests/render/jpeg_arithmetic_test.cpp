// Arithmetic-coded JPEG files, written here with libjpeg itself (Pillow and
// ImageMagick write only Huffman-coded ones). Kept apart from the other
// tests because jmorecfg.h defines boolean and INT32.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

#include <gtest/gtest.h>

#include "render/image_test_support.h"

using namespace render;

namespace {

constexpr int kSide = 48;

// R, G, B rows of a smooth picture.
std::vector<uint8_t> Picture() {
    std::vector<uint8_t> rgb(size_t{kSide} * kSide * 3);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            for (int c = 0; c < 3; ++c)
                rgb[(size_t(y) * kSide + x) * 3 + c] = static_cast<uint8_t>(x * 2 + y + c * 40);
    return rgb;
}

std::vector<uint8_t> ArithmeticJpeg(const std::vector<uint8_t>& rgb, bool progressive) {
    jpeg_compress_struct cinfo;
    jpeg_error_mgr errors;
    cinfo.err = jpeg_std_error(&errors);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = kSide;
    cinfo.image_height = kSide;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 90, TRUE);
    cinfo.arith_code = TRUE;
    if (progressive) jpeg_simple_progression(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(rgb.data()) + size_t(cinfo.next_scanline) * kSide * 3;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::vector<uint8_t> file(buffer, buffer + size);
    std::free(buffer);
    return file;
}

// An arithmetic-coded scan goes on past the end of its data with zero bits
// and no warning: a file cut anywhere in its scans gives no picture, as a
// Huffman-coded one does.
TEST(JpegArithmeticTest, CutFilesGiveNoPicture) {
    const std::vector<uint8_t> rgb = Picture();
    for (const bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "progressive" : "sequential");
        const std::vector<uint8_t> file = ArithmeticJpeg(rgb, progressive);
        size_t firstScan = 0;
        while (firstScan + 1 < file.size() &&
               !(file[firstScan] == 0xFF && file[firstScan + 1] == 0xDA))
            ++firstScan;
        ASSERT_LT(firstScan + 1, file.size());

        ScopedImage whole;
        ASSERT_TRUE(whole.LoadFromMemory(file.data(), file.size(), 0));
        ASSERT_EQ(whole.width, kSide);
        ASSERT_EQ(whole.height, kSide);
        int worst = 0;
        for (size_t i = 0; i < whole.PixelCount(); ++i)
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs(whole.pixels8[i * 3 + c] - rgb[i * 3 + 2 - c]));
        EXPECT_LE(worst, 16);

        std::vector<size_t> cuts = {file.size() - 3};
        for (size_t n = firstScan + 20; n + 3 < file.size(); n += 23) cuts.push_back(n);
        for (const size_t n : cuts) {
            GuardedBytes cut(std::vector<uint8_t>(file.begin(), file.begin() + n));
            ScopedImage image;
            EXPECT_FALSE(image.LoadFromMemory(cut.data(), cut.size(), 0))
                << n << " of " << file.size();
        }
    }
}

}  // namespace
