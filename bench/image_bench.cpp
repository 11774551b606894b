// Image decoding in Mpixel/s: TGA loads (raw and run-length, both origins),
// and JPEG and WebP decodes through the image buffer, each next to its
// library used plainly (libjpeg-turbo as djpeg decodes, and WebPDecodeBGR
// into the library's own buffer) as the ceiling in the same run.
#include <cstdio>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <webp/decode.h>

#include "render/image_buffer.h"
#include "render/tga_file.h"
#include "runtime/base/mspace.h"

using namespace runtime;
using namespace render;

namespace {

constexpr int kWidth = 1024;
constexpr int kHeight = 768;

// A photo-like picture: smooth gradients, a few edges and some grain.
void FillPicture(ImageBuffer& image, int bytes) {
    // Only the four-byte picture is created with alpha, and the write to p[3] below is guarded by
    // the same test.
    image.Create(kWidth, kHeight, bytes == 4, kPixels8, 3);
    // The fixed seed makes each call paint the same picture, so a decoder and its plain peer get
    // the same input.
    uint32_t seed = 12345;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            // Unsigned arithmetic wraps modulo 2^32, which this generator relies on. The grain is
            // taken from bits 16 to 18, because the low bits of such a sequence repeat after few
            // steps; it lies in 0 to 7.
            seed = seed * 1103515245u + 12345u;
            const int grain = static_cast<int>((seed >> 16) & 7);
            uint8_t* p = image.Pixel(x, y);
            // Cells of 97 x 61 pixels, bright where column plus row divides by 3: x = 0 and x =
            // 291 start bright cells in the top row, x = 97 a plain one. Their borders are the
            // picture's edges.
            const bool band = ((x / 97) + (y / 61)) % 3 == 0;
            // The sum can pass 255 and wraps: at x = 1023 with grain 7 in a bright cell, 255 + 7 +
            // 60 = 322 is stored as 66.
            p[0] = static_cast<uint8_t>((x / 4 + grain + (band ? 60 : 0)) & 255);
            p[1] = static_cast<uint8_t>((y / 3 + grain) & 255);
            p[2] = static_cast<uint8_t>(((x + y) / 7 + grain) & 255);
            if (bytes == 4) p[3] = static_cast<uint8_t>(band ? 255 : 128 + (x & 127));
        }
    }
}

std::vector<uint8_t> TgaFile(bool rle, bool bottomUp) {
    ImageBuffer image;
    FillPicture(image, 4);
    // Runs as UI art has them: flat areas of one colour.
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            if (((x / 64) + (y / 64)) % 2 == 0) std::memset(image.Pixel(x, y), 40, 4);
    // The flat squares must be painted before this step to become runs. They cover 96 of the 192
    // squares of 64 x 64, so half of the picture is flat and half keeps its grain.
    if (rle) image.CompressRle();
    uint8_t* data = nullptr;
    size_t size = 0;
    // The encoder hands over a buffer that is released with MemFree, so the bytes are copied into
    // the vector first.
    image.EncodeTgaToMemory(&data, &size);
    std::vector<uint8_t> file(data, data + size);
    // Byte 17 of a TGA header is the image descriptor, which holds the origin bit. Only that bit
    // changes: the rows stay where they are, so both origins have files of equal size and content.
    if (bottomUp) file[17] &= static_cast<uint8_t>(~kTgaTopLeft);
    MemFree(data);
    image.Free();
    return file;
}

std::vector<uint8_t> JpegFile() {
    ImageBuffer image;
    FillPicture(image, 3);
    uint8_t* data = nullptr;
    size_t size = 0;
    image.EncodeJpeg(&data, &size, 90, 2);
    std::vector<uint8_t> file(data, data + size);
    MemFree(data);
    image.Free();
    return file;
}

std::vector<uint8_t> WebpFile(bool alpha) {
    ImageBuffer image;
    FillPicture(image, alpha ? 4 : 3);
    uint8_t* data = nullptr;
    size_t size = 0;
    image.EncodeWebp(&data, &size, 80);
    std::vector<uint8_t> file(data, data + size);
    MemFree(data);
    image.Free();
    return file;
}

void CountPixels(benchmark::State& state) {
    // Each iteration decodes 1024 x 768 = 786,432 pixels, about 0.786 Mpixel, and kIsRate divides
    // the total by the measured time. Call this after the loop, when the iteration count is
    // complete.
    state.counters["Mpixel"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kWidth * kHeight / 1e6,
                           benchmark::Counter::kIsRate);
}

void LoadLoop(benchmark::State& state, const std::vector<uint8_t>& file, uint32_t flags) {
    for (auto _ : state) {
        // A new buffer for each pass puts the allocation and release of the pixels inside the
        // measured time.
        ImageBuffer image;
        if (!image.LoadFromMemory(file.data(), file.size(), flags)) state.SkipWithError("load");
        benchmark::DoNotOptimize(image.pixels8);
        image.Free();
    }
    CountPixels(state);
}

void BM_TgaLoadRaw(benchmark::State& state) {
    // The file is built as an argument, before the timed loop starts, and the temporary lives
    // until LoadLoop returns.
    LoadLoop(state, TgaFile(false, state.range(0) != 0), 0);
}
BENCHMARK(BM_TgaLoadRaw)->ArgName("bottomUp")->Arg(0)->Arg(1);

void BM_TgaLoadRle(benchmark::State& state) {
    LoadLoop(state, TgaFile(true, state.range(0) != 0), kLoadExpandRle);
}
BENCHMARK(BM_TgaLoadRle)->ArgName("bottomUp")->Arg(0)->Arg(1);

// The peer of a raw load: one copy of the pixels.
void BM_TgaCopyCeiling(benchmark::State& state) {
    const std::vector<uint8_t> file = TgaFile(false, false);
    std::vector<uint8_t> out(file.size());
    for (auto _ : state) {
        std::memcpy(out.data(), file.data() + kTgaHeaderBytes, file.size() - kTgaHeaderBytes);
        benchmark::DoNotOptimize(out.data());
    }
    CountPixels(state);
}
BENCHMARK(BM_TgaCopyCeiling);

void BM_JpegDecode(benchmark::State& state) {
    LoadLoop(state, JpegFile(), 0);
}
BENCHMARK(BM_JpegDecode);

// libjpeg-turbo's plain API as djpeg uses it (memory source, RGB rows),
// with the accurate transform (djpeg's default) and the fast one ours uses.
void BM_JpegDecodePlain(benchmark::State& state) {
    const std::vector<uint8_t> file = JpegFile();
    std::vector<uint8_t> out(static_cast<size_t>(kWidth) * kHeight * 3);
    for (auto _ : state) {
        jpeg_decompress_struct cinfo;
        jpeg_error_mgr errors;
        // The error manager has to be in place before jpeg_create_decompress, which already
        // reports through it.
        cinfo.err = jpeg_std_error(&errors);
        jpeg_create_decompress(&cinfo);
        jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
        jpeg_read_header(&cinfo, TRUE);
        // Reading the header resets the decoding parameters to their defaults, so the transform is
        // chosen after it and before the decompressor starts.
        cinfo.dct_method = state.range(0) != 0 ? JDCT_IFAST : JDCT_ISLOW;
        jpeg_start_decompress(&cinfo);
        while (cinfo.output_scanline < cinfo.output_height) {
            // jpeg_read_scanlines advances output_scanline, which both moves this row pointer and
            // ends the loop. Row 2 starts at byte 2 x 1024 x 3 = 6144.
            JSAMPROW row = out.data() + static_cast<size_t>(cinfo.output_scanline) * kWidth * 3;
            jpeg_read_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_decompress(&cinfo);
        jpeg_destroy_decompress(&cinfo);
        benchmark::DoNotOptimize(out.data());
    }
    CountPixels(state);
}
BENCHMARK(BM_JpegDecodePlain)->ArgName("fast")->Arg(0)->Arg(1);

void BM_WebpDecode(benchmark::State& state) {
    LoadLoop(state, WebpFile(state.range(0) != 0), 0);
}
BENCHMARK(BM_WebpDecode)->ArgName("alpha")->Arg(0)->Arg(1);

void BM_WebpDecodePlain(benchmark::State& state) {
    const std::vector<uint8_t> file = WebpFile(state.range(0) != 0);
    for (auto _ : state) {
        int w = 0, h = 0;
        // The library allocates the result on each call, so the allocation and WebPFree are timed
        // here as they are in LoadLoop.
        uint8_t* pixels = state.range(0) != 0 ? WebPDecodeBGRA(file.data(), file.size(), &w, &h)
                                              : WebPDecodeBGR(file.data(), file.size(), &w, &h);
        benchmark::DoNotOptimize(pixels);
        WebPFree(pixels);
    }
    CountPixels(state);
}
BENCHMARK(BM_WebpDecodePlain)->ArgName("alpha")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
