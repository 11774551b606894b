// The one in-memory raster image: screenshots, textures before upload, UI
// images, save-game pictures and PSD layers all hold their pixels here.
//
// Rows run top-down and are packed (pitch = width x pixelBytes). Pixel types:
// 0 = 8 bits per channel, bytes B, G, R(, A) (a 4-byte pixel read as a
// little-endian word is 0xAARRGGBB); 1 = TGA run-length packets as loaded
// (pitch is then the packet stream's length); 2 = 16 bits per channel in the
// order of type 0; 3 = float per channel R, G, B(, A), 1.0 full intensity.
// 1-byte pixels are grey, luminance or mask values; 2-byte pixels grey then
// alpha.
//
// An image is a plain record that owns its storages: every storage and the
// palette come from the calling thread's heap and go back with MemFree.
// Nothing copies implicitly; Free releases and Init resets. Operations that
// find no storage of the kind they need, a zero size or a mismatched partner
// do nothing; loaders return false.
#pragma once

#include "render/render_namespace.h"

#include <cstddef>
#include <cstdint>

namespace geometry {
struct Vector3f;
}  // namespace geometry
namespace runtime {
class DataStream;
class Path;
}  // namespace runtime

namespace render {

struct TgaImageInfo;

// Pixel types.
constexpr int32_t kPixels8 = 0;
constexpr int32_t kPixelsRle = 1;
constexpr int32_t kPixels16 = 2;
constexpr int32_t kPixelsFloat = 3;

// 256 entries of 4 bytes (R, G, B, A).
constexpr int32_t kPaletteBytes = 1024;

// LoadFromMemory flags.
constexpr uint32_t kLoadAddAlpha = 1;    // JPEG gets an alpha byte of 255; WebP decodes with alpha
constexpr uint32_t kLoadExpandRle = 2;   // top-left TGA packets are expanded
constexpr uint32_t kLoadHeaderOnly = 4;  // size and layout only, no pixels

// A component below 0 leaves its channel unchanged.
struct ImageColour {
    int32_t b = 0;
    int32_t g = 0;
    int32_t r = 0;
    int32_t a = -1;
};

// Each operation says whether right and bottom are inclusive.
struct ImageRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
};

// A point of the drawing operations (image units or pixels, as each says).
struct ImagePoint {
    float x = 0.0f;
    float y = 0.0f;
};

struct ImageBuffer {
    int32_t width = 0;
    int32_t height = 0;
    uint8_t* pixels8 = nullptr;
    uint16_t* pixels16 = nullptr;
    float* pixelsFloat = nullptr;
    uint8_t* palette = nullptr;
    bool hasAlpha = false;
    int32_t pixelType = kPixels8;
    int32_t pixelBytes = 0;
    int32_t pitch = 0;

    // ---- life cycle and storage
    void Init();
    // Releases the storages and the palette; the fields are left as they were.
    void Free();
    // Sizes the type's storage (contents undefined) and releases the other
    // two; types other than 0, 2 and 3 only take the fields. False when the
    // storage could not be had (a size of zero is not a failure).
    bool Create(int32_t w, int32_t h, bool alpha, int32_t type, int32_t colourChannels);
    void Clear();
    void CopyFrom(const ImageBuffer& source);
    void Copy(const ImageBuffer& source) { CopyFrom(source); }
    static void ConstructArray(ImageBuffer* images, int32_t n);
    static void DestroyArray(ImageBuffer* images, int32_t n);
    bool AllocPalette();
    // Bytes of the storage of the current type (pitch for packets).
    size_t StorageBytes() const;

    // ---- channel access (position counts bytes, 16-bit units or floats)
    void FillChannel(int32_t position, int32_t value);
    void FillChannelFloat(int32_t position, float value);
    void SetChannel(int32_t position, const uint8_t* plane, size_t length);
    void SetChannel16(int32_t position, const uint16_t* plane, size_t length);
    void SetChannelFloat(int32_t position, const float* plane, size_t length);
    // A new plane from the thread's heap (free it with MemFree); null when the
    // storage is missing or the position lies outside the pixel.
    uint8_t* ExtractChannel(int32_t position, size_t* length) const;
    uint16_t* ExtractChannel16(int32_t position, size_t* length) const;
    float* ExtractChannelFloat(int32_t position, size_t* length) const;
    void CopyChannel(int32_t to, int32_t from);
    void CopyChannelFrom(const ImageBuffer& source, int32_t to, int32_t from);
    // Row helpers of the codecs (rgb holds width triples R, G, B).
    void StoreRowFromRgb(int32_t row, const uint8_t* rgb);
    void LoadRowToRgb(int32_t row, uint8_t* rgb) const;
    void StoreRowFromRgbx(int32_t row, const uint8_t* source);

    // ---- conversions
    void SetAlpha(bool add, int32_t value);
    void SetAlphaFloat(bool add, float value);
    void ReduceChannels(int32_t n);
    void MergeAlpha(const ImageBuffer& colour, const ImageBuffer& alpha);
    void ToRgb(const ImageBuffer& source, bool fromAlpha);
    // Channels are clamped to 0..1 before scaling to bytes.
    void FloatTo8Bit();
    // One 16-bit value per pixel in pixels16 (type 2); the floats are released.
    void FloatTo16Bit(float scale);
    void SplitIntensity(ImageBuffer* target, bool keepAlpha);
    void FlipVertical();
    // False (unchanged) when the image has more than 256 colours or not
    // 4-byte pixels.
    bool ToPalette();

    // ---- loading and saving
    bool LoadFromMemory(const uint8_t* data, size_t size, uint32_t flags);
    bool LoadFile(const Path& path, bool addAlpha);
    // False when the file cannot be created or the encoding fails; the old
    // file then stays as it was.
    bool SaveJpegFile(const Path& path, int32_t quality);

    // ---- TGA (tga_file.cpp)
    // False when the data is not a TGA this reader takes (see tga_file.h).
    static bool ReadTgaHeader(const uint8_t* data, size_t size, TgaImageInfo* info);
    bool WriteTga(DataStream& stream) const;
    bool WriteTgaFile(const Path& path) const;
    // Header and pixels, no footer; data from the thread's heap (MemFree).
    bool EncodeTgaToMemory(uint8_t** data, size_t* size) const;
    bool WriteTgaBottomUp(DataStream& stream) const;
    // Packets from source (sourceSize bytes), or from the image's own stream
    // when source is null. False, with the image unchanged, when the stream
    // ends before width x height pixels; a packet that runs past the last
    // pixel is cut there.
    bool ExpandRle(const uint8_t* source = nullptr, size_t sourceSize = 0);
    void CompressRle();

    // ---- JPEG (jpeg_codec.cpp) and WebP (webp_codec.cpp)
    // Grey, YCbCr and RGB files load as B, G, R; CMYK and other colour
    // spaces are refused.
    bool DecodeJpeg(const uint8_t* data, size_t size, uint32_t flags);
    // 1-, 3- and 4-byte 8-bit images. On failure *data is null and *size 0.
    bool EncodeJpeg(uint8_t** data, size_t* size, int32_t quality, int32_t sampling) const;
    bool DecodeWebp(const uint8_t* data, size_t size, uint32_t flags);
    // 3- and 4-byte 8-bit images. On failure *data is null and *size 0.
    bool EncodeWebp(uint8_t** data, size_t* size, int32_t quality) const;

    // ---- tests and bounds (image_operations.cpp)
    bool IsFullyTransparent() const;
    bool IsOpaque() const;
    bool IsUniform() const;
    bool IsPremultiplied() const;
    ImageRect OpaqueBounds() const;
    bool ShrinkToOpaque(ImageRect* rect) const;

    // ---- value operations
    void MarkPartialAlpha();
    void AlphaToGrey();
    void FillColour(uint8_t c0, uint8_t c1, uint8_t c2);
    void GreenToAlpha(bool addAlpha);
    void SwapRedBlue();
    void MatteWhite();
    void UnmatteWhite();
    void Premultiply();
    // Quotients above 255 (a colour above its alpha) are clamped to 255.
    void Unpremultiply();
    void UnpremultiplyCutout();
    void AddSaturate(const ImageBuffer& other);

    // ---- rectangle copies (clipped to the source)
    void CopyRectOut(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* dst,
                     ptrdiff_t dstStep) const;
    void CopyRectOut16(int32_t x, int32_t y, int32_t w, int32_t h, uint8_t* dst,
                       ptrdiff_t dstStep) const;
    void CropFrom(const ImageBuffer& source, ImageRect rect);
    void CopyMasked(const ImageBuffer& source, const ImageBuffer& mask, ImageRect rect);

    // ---- reduced depth, colour spaces, normal map
    void DitherTo4444();
    void DitherTo1555();
    void RgbToYCbCr();
    void YCbCrToRgb();
    void NormalMapFromHeight(const ImageBuffer& heightField);

    // ---- drawing (image_drawing.cpp)
    void DrawSpan(int32_t x0, int32_t y0, int32_t x1, int32_t y1, ImageColour colour);
    void DrawLine(ImagePoint p0, ImagePoint p1, ImageColour colour);
    void DrawThickLine(ImagePoint p0, ImagePoint p1, ImageColour colour);
    void FillTriangle(const Vector3f& p0, const Vector3f& p1, const Vector3f& p2,
                      ImageColour colour);
    void AddQuadCoverage(ImagePoint a, ImagePoint b, ImagePoint c, ImagePoint d,
                         ImageColour selector);
    void FilterWithKernel(const ImageBuffer& source, const ImageBuffer* mask,
                          const ImageBuffer& kernel, bool normalise, ImageRect rect);

    // ---- scaling and transparent-area filling (image_scaling.cpp)
    // This image is the destination and already has its size and layout.
    void DownsampleBox(const ImageBuffer& source);
    void DownsampleAlphaWeighted(const ImageBuffer& source);
    void HalveBox(const ImageBuffer& source);
    // Mean of the pixels with non-zero alpha within radius r of (x, y),
    // four zeros when there is none (8-bit values 0-255 or floats).
    void AverageDisc(int32_t x, int32_t y, int32_t r, float out[4]) const;
    void FillTransparent(int32_t radius, bool useMips);
    void FillTransparentFloat(int32_t radius, bool useMips);
    void FillTransparentFromMips();
    void UpsampleIntoTransparent(ImageBuffer& target) const;
    void UpsampleIntoTransparentDiagonal(ImageBuffer& target) const;

    // Address of pixel (x, y) of 8-bit storage.
    uint8_t* Pixel(int32_t x, int32_t y) {
        return pixels8 + static_cast<ptrdiff_t>(y) * pitch + static_cast<ptrdiff_t>(x) * pixelBytes;
    }
    const uint8_t* Pixel(int32_t x, int32_t y) const {
        return pixels8 + static_cast<ptrdiff_t>(y) * pitch + static_cast<ptrdiff_t>(x) * pixelBytes;
    }
    size_t PixelCount() const {
        return width > 0 && height > 0 ? static_cast<size_t>(width) * static_cast<size_t>(height)
                                       : 0;
    }
    // 8-bit storage with 4-byte pixels, the layout of the alpha operations.
    bool HasPixels32() const {
        return pixels8 != nullptr && pixelType == kPixels8 && pixelBytes == 4;
    }
};

}  // namespace render
