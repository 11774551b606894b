/*
 * Makes GPU textures from decoded images and from DDS data, and keeps them in a TextureHandle. For
 * an image, a TextureUpload is built from the image flags, given its size by SetImageSize and
 * passed to CreateTextureFromImage, where CopyRows places the texels and their wrap border. DDS
 * data bypasses this and is copied level by level into a plain or cube texture. Both creators fill
 * in the handle's sizes and swap in the new texture, but setting ready is left to their callers.
 * Handle use is timed by one clock shared through g_useClock.
 */
#include "render/texture_handle.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "render/check_result.h"
#include "render/dds_header.h"
#include "render/image_buffer.h"
#include "render/image_package.h"
#include "render/render_device.h"
#include "render/texture_decode_command.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/mspace.h"

namespace render {

namespace gpu = platform::gpu;
using gpu::Format;

namespace {

// Until SetUseClock installs a clock, UseTime returns 0.
UseClock g_useClock = nullptr;

constexpr uint32_t kCubeFaceCount = 6;

// The texel of the image that lands at texture column x, border included.
int32_t SourceColumn(const TextureUpload& u, int32_t x) {
    // With an image 5 wide, column -1 reads texel 4 and column 5 reads texel 0 when wrapping.
    // Without wrapping they read the nearest edge, 0 and 4.
    const int32_t last = u.imageWidth - 1;
    if (x < 0) return u.wrapX ? last : 0;
    if (x > last) return u.wrapX ? 0 : last;
    return x;
}

int32_t SourceRow(const TextureUpload& u, int32_t y) {
    const int32_t last = u.imageHeight - 1;
    if (y < 0) return u.wrapY ? last : 0;
    if (y > last) return u.wrapY ? 0 : last;
    return y;
}

}  // namespace

// Width, height and memorySize keep their last values. Calling it again is harmless, because the
// pointer is cleared.
void TextureHandle::Release() {
    if (texture != nullptr) texture->Release();
    texture = nullptr;
    ready = 0;
}

TextureHandle* TextureHandle::CreateFor(imagePackage::ImageRecord* image) {
    // The pointer is overwritten, so the record must not hold a handle yet. A failed allocation
    // leaves it null, and the caller gets null back.
    image->handle = new (std::nothrow) TextureHandle;
    return image->handle;
}

TextureHandle* TextureHandle::CreateForPage(imagePackage::AtlasPage* page) {
    page->handle = new (std::nothrow) TextureHandle;
    return page->handle;
}

void TextureHandle::Destroy(TextureHandle* handle) {
    if (handle == nullptr) return;
    handle->Release();
    delete handle;
}

bool TextureHandle::LoadImage(TextureHandle* handle, dx9::Device& device,
                              imagePackage::ImageRecord* record) {
    // The flags decide the path: DDS data goes to the GPU in its stored format, anything else is
    // decoded to pixels first.
    TextureUpload upload = TextureUpload::FromImageFlags(record->flags);
    if (record->data == nullptr) return false;
    if (upload.kind == kUploadDds) {
        if (!CreateTextureFromDds(handle, device, record->data, record->dataSize)) return false;
        handle->ready = 1;
        return true;
    }
    ImageBuffer image;
    image.Init();
    if (!image.LoadFromMemory(record->data, record->dataSize, kTextureDecodeFlags)) {
        LogLine(kLogError, "bad image format");
        image.Free();
        return false;
    }
    upload.SetImageSize(image.width, image.height);
    const bool ok = CreateTextureFromImage(handle, device, &image, upload);
    if (ok) {
        // Writes the border offsets back to the record, where TextureRef::FromTexture reads them
        // to find the image inside its texture.
        upload.StoreFlags(&record->flags);
        handle->ready = 1;
    }
    image.Free();
    return ok;
}

bool IsPowerOfTwo(uint32_t n) {
    // Clearing the lowest set bit leaves 0 only for a power of two: 8 & 7 is 0, while 6 & 5 is 4.
    // Zero is excluded separately, as it would pass the bit test.
    return n > 0 && (n & (n - 1)) == 0;
}

void SetUseClock(UseClock clock) {
    g_useClock = clock;
}

double UseTime() {
    return g_useClock != nullptr ? g_useClock() : 0.0;
}

void SetTexture(dx9::Device& device, uint32_t stage, TextureHandle* handle) {
    SetTexture(device.GetDevice(), stage, handle);
}

void SetImageTexture(dx9::Device& device, uint32_t stage, const imagePackage::ImageRecord* image) {
    // A missing image or handle leaves the stage's current binding in place, unlike SetTextureRef,
    // which binds null.
    if (image != nullptr && image->handle != nullptr) SetTexture(device, stage, image->handle);
}

// ---------------------------------------------------------------------------
// Upload description

TextureUpload TextureUpload::FromImageFlags(uint32_t flags) {
    TextureUpload u;
    u.kind = (flags & kImageDds) != 0 ? kUploadDds : kUploadImage;
    u.wrapX = (flags & kImageWrapX) != 0;
    u.wrapY = (flags & kImageWrapY) != 0;
    return u;
}

// Reads kind, wrapX and wrapY, so these must be set before the call. Negative sizes give a texture
// size of 0.
void TextureUpload::SetImageSize(int32_t w, int32_t h) {
    offsetX = offsetY = 0;
    imageWidth = w;
    imageHeight = h;
    textureWidth = uint32_t(std::max(w, 0));
    textureHeight = uint32_t(std::max(h, 0));
    if (kind == kUploadDds) return;
    // The border repeats the opposite edge, so filtering across a seam blends as if the image were
    // tiled. An image 100 wide gets a texture 102 wide with the image starting at column 1, while
    // one 128 wide stays at 128 without a border.
    if (wrapX && !IsPowerOfTwo(textureWidth)) {
        offsetX = 1;
        textureWidth += 2;
    }
    if (wrapY && !IsPowerOfTwo(textureHeight)) {
        offsetY = 1;
        textureHeight += 2;
    }
}

// Writes only the image and its border. Other texels of the destination keep their contents, so a
// caller that needs them defined must clear the block first. The destination must use the image's
// own bytes per pixel.
void TextureUpload::CopyRows(const ImageBuffer& image, uint8_t* destination, int32_t pitch) const {
    if (image.pixels8 == nullptr || imageWidth <= 0 || imageHeight <= 0) return;
    const int32_t bytes = image.pixelBytes;
    // The smaller of the described and the actual size is used, so a mismatch cannot read beyond
    // the image.
    const int32_t w = std::min(imageWidth, image.width);
    const int32_t h = std::min(imageHeight, image.height);
    const int32_t texW = int32_t(textureWidth), texH = int32_t(textureHeight);
    // The border texels exist on an axis with an offset.
    const int32_t x0 = offsetX != 0 ? offsetX - 1 : offsetX;
    // The range end is exclusive. With offset 1 and width 100, x0 is 0 and x1 is 102, so the
    // border columns are 0 and 101.
    const int32_t x1 = offsetX != 0 ? offsetX + w + 1 : offsetX + w;
    const int32_t y0 = offsetY != 0 ? offsetY - 1 : offsetY;
    const int32_t y1 = offsetY != 0 ? offsetY + h + 1 : offsetY + h;
    // The border has to repeat the edges of the area really copied, so the source lookups use the
    // clipped size.
    TextureUpload clipped = *this;
    clipped.imageWidth = w;
    clipped.imageHeight = h;
    for (int32_t ty = std::max(y0, 0); ty < std::min(y1, texH); ++ty) {
        // Border rows pass through the same code as image rows and differ only in their source
        // row. The corner texels therefore come out right without a case of their own.
        const uint8_t* row = image.Pixel(0, SourceRow(clipped, ty - offsetY));
        uint8_t* out = destination + ptrdiff_t(ty) * pitch;
        const int32_t inside0 = std::max(offsetX, 0), inside1 = std::min(offsetX + w, texW);
        if (inside1 > inside0)
            std::memcpy(out + ptrdiff_t(inside0) * bytes,
                        row + ptrdiff_t(inside0 - offsetX) * bytes,
                        size_t(inside1 - inside0) * size_t(bytes));
        // Visits the two border columns. On an axis without a border, both candidates fall inside
        // the image and are skipped, because memcpy has already written them.
        for (const int32_t tx : {x0, x1 - 1}) {
            if (tx < 0 || tx >= texW || (tx >= offsetX && tx < offsetX + w)) continue;
            std::memcpy(out + ptrdiff_t(tx) * bytes,
                        row + ptrdiff_t(SourceColumn(clipped, tx - offsetX)) * bytes,
                        size_t(bytes));
        }
    }
}

void TextureUpload::StoreFlags(uint32_t* flags) const {
    *flags = (*flags & ~(kImageOffsetX | kImageOffsetY)) | (offsetX != 0 ? kImageOffsetX : 0) |
             (offsetY != 0 ? kImageOffsetY : 0);
}

// ---------------------------------------------------------------------------
// Creation

bool CreateTextureFromImage(TextureHandle* handle, dx9::Device& device, ImageBuffer* image,
                            const TextureUpload& upload) {
    gpu::Device* d = device.GetDevice();
    // The sizes are stored before the checks, so they describe the requested texture even when
    // creation fails.
    handle->width = upload.textureWidth;
    handle->height = upload.textureHeight;
    if (d == nullptr || image->pixels8 == nullptr || image->pixelType != kPixels8) return false;
    const uint64_t texels = uint64_t(upload.textureWidth) * upload.textureHeight;
    Format format = Format::A8R8G8B8;
    bool convert = false;
    uint64_t bytes = texels * 4;
    if (image->pixelBytes == 1) {
        format = Format::A8;
        bytes = texels;
    } else if (image->pixelBytes == 2) {
        format = Format::A8L8;
        bytes = texels * 2;
    } else if (upload.kind == kUploadImage && device.options.textures16Bit == 1) {
        format = Format::A4R4G4B4;
        convert = true;
        bytes = texels * 2;
    }
    handle->memorySize = uint32_t(bytes);
    // Must come before the size check below, because adding alpha can change the bytes per pixel.
    if (image->pixelBytes > 1 && !image->hasAlpha) image->SetAlpha(true, 255);
    // A 3-byte image without room for alpha cannot be uploaded as 4 bytes.
    if (image->pixelBytes != 1 && image->pixelBytes != 2 && image->pixelBytes != 4) return false;

    gpu::Texture* texture = nullptr;
    // One level only, in the managed pool: the runtime keeps a system memory copy, so the texture
    // survives a device reset.
    const gpu::Result r = d->CreateTexture(upload.textureWidth, upload.textureHeight, 1, 0, format,
                                           gpu::Pool::Managed, &texture);
    CheckResult(&device, r, "CreateTexture");
    if (gpu::Failed(r)) return false;
    gpu::LockedRect locked = {};
    if (gpu::Failed(texture->LockRect(0, &locked, nullptr, 0))) {
        texture->Release();
        return false;
    }
    auto* bits = static_cast<uint8_t*>(locked.bits);
    if (!convert) {
        upload.CopyRows(*image, bits, locked.pitch);
    } else {
        // The texels in 32 bits first, placed and bordered as CopyRows
        // places them, then four bits a channel.
        const uint32_t width = upload.textureWidth;
        auto* staged = static_cast<uint8_t*>(MemResize(nullptr, size_t(texels) * 4));
        if (staged == nullptr) {
            texture->UnlockRect(0);
            texture->Release();
            return false;
        }
        // CopyRows may leave texels untouched, and the conversion below reads every one of them.
        std::memset(staged, 0, size_t(texels) * 4);
        upload.CopyRows(*image, staged, int32_t(width * 4));
        for (uint32_t y = 0; y < upload.textureHeight; ++y) {
            const uint8_t* p = staged + size_t(y) * width * 4;
            auto* out = reinterpret_cast<uint16_t*>(bits + ptrdiff_t(y) * locked.pitch);
            // Keeps the top four bits of each channel. The bytes lie in the order blue, green,
            // red, alpha, so 10 20 80 FF in hex becomes F821.
            for (uint32_t x = 0; x < width; ++x, p += 4)
                out[x] =
                    uint16_t((p[3] >> 4) << 12 | (p[2] >> 4) << 8 | (p[1] >> 4) << 4 | p[0] >> 4);
        }
        MemFree(staged);
    }
    texture->UnlockRect(0);
    // The old texture goes only after the new one is complete, so a failed creation, lock or
    // allocation leaves the handle with the one it had.
    if (handle->texture != nullptr) handle->texture->Release();
    handle->texture = texture;
    return true;
}

void CopyLevel(const uint8_t* source, uint64_t bytes, uint32_t rows,
               const gpu::LockedRect& locked) {
    if (rows == 0) return;
    // For block-compressed data a row is a row of blocks. A 64 by 64 level at 8 bytes per 4 by 4
    // block has 2048 bytes in 16 rows, which gives 128 bytes per row.
    const uint64_t rowBytes = bytes / rows;
    auto* out = static_cast<uint8_t*>(locked.bits);
    // With equal strides the level is one contiguous block. Otherwise each row is copied alone,
    // because the driver may pad its rows, and the smaller stride limits the copy.
    if (rowBytes == uint64_t(locked.pitch)) {
        std::memcpy(out, source, bytes);
        return;
    }
    const uint64_t n = std::min<uint64_t>(rowBytes, uint64_t(locked.pitch));
    for (uint32_t y = 0; y < rows; ++y)
        std::memcpy(out + size_t(y) * size_t(locked.pitch), source + y * rowBytes, n);
}

namespace {

uint32_t LevelRows(const DdsInfo& info, int32_t level) {
    // Blocks are four texels high and a partial block still takes a full row: height 10 gives 3
    // rows, and height 2 gives 1.
    const uint32_t h = info.LevelHeight(level);
    return (info.flags & kDdsBlockCompressed) != 0 ? (h + 3) / 4 : h;
}

}  // namespace

bool CreateTextureFromDds(TextureHandle* handle, dx9::Device& device, const uint8_t* data,
                          size_t size) {
    DdsInfo info;
    gpu::Device* d = device.GetDevice();
    if (data == nullptr || !info.Parse(data, size)) {
        LogLine(kLogError, "bad texture format");
        return false;
    }
    handle->width = uint32_t(info.width);
    handle->height = uint32_t(info.height);
    // A header that gives no mip count still has its base level, so at least one level is made.
    const int32_t levels = std::clamp(info.mipCount, 1, kDdsMaxMipCount);
    const bool cube = (info.flags & kDdsCubeMap) != 0;
    const uint8_t* pixels = DdsHeader::Data(data);
    const uint64_t available = size - kDdsHeaderBytes;
    // The header's chain is checked with MipSize; the levels the GPU holds
    // are at least one texel wide, so the whole copy is checked again.
    const uint64_t faceBytes = info.LevelOffset(levels);
    if (faceBytes * (cube ? kCubeFaceCount : 1) > available || d == nullptr) {
        // A missing device returns false as well, but says nothing about the data and is not
        // logged as a bad format.
        if (d != nullptr) LogLine(kLogError, "bad texture format");
        return false;
    }
    const Format format = Format(info.format);
    if (cube) {
        gpu::CubeTexture* texture = nullptr;
        // Cube faces are square, so a single edge length is passed.
        const gpu::Result r = d->CreateCubeTexture(uint32_t(info.height), uint32_t(levels), 0,
                                                   format, gpu::Pool::Managed, &texture);
        CheckResult(&device, r, "CreateCubeTexture");
        if (gpu::Failed(r)) return false;
        for (uint32_t face = 0; face < kCubeFaceCount; ++face) {
            for (int32_t level = 0; level < levels; ++level) {
                gpu::LockedRect locked = {};
                // A level that cannot be locked is skipped without failing the load. The other
                // levels are still filled and the texture is kept.
                if (gpu::Failed(texture->LockRect(gpu::CubeFace(face), uint32_t(level), &locked,
                                                  nullptr, 0)))
                    continue;
                CopyLevel(pixels + info.FaceLevelOffset(int32_t(face), level),
                          info.LevelBytes(level), LevelRows(info, level), locked);
                texture->UnlockRect(gpu::CubeFace(face), uint32_t(level));
            }
        }
        if (handle->texture != nullptr) handle->texture->Release();
        handle->texture = texture;
    } else {
        gpu::Texture* texture = nullptr;
        const gpu::Result r =
            d->CreateTexture(uint32_t(info.width), uint32_t(info.height), uint32_t(levels), 0,
                             format, gpu::Pool::Managed, &texture);
        CheckResult(&device, r, "CreateTexture");
        if (gpu::Failed(r)) return false;
        for (int32_t level = 0; level < levels; ++level) {
            gpu::LockedRect locked = {};
            if (gpu::Failed(texture->LockRect(uint32_t(level), &locked, nullptr, 0))) continue;
            CopyLevel(pixels + info.LevelOffset(level), info.LevelBytes(level),
                      LevelRows(info, level), locked);
            texture->UnlockRect(uint32_t(level));
        }
        // As for images, the previous texture is released only once its replacement has been
        // created.
        if (handle->texture != nullptr) handle->texture->Release();
        handle->texture = texture;
    }
    // Counts the whole DDS data including its header, whereas CreateTextureFromImage counts texels
    // times bytes per texel.
    handle->memorySize = uint32_t(size);
    return true;
}

}  // namespace render
