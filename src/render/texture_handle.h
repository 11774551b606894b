// Textures made from decoded images and from DDS data, the record through
// which the renderer keeps and binds them, and the upload description that
// places an image inside its texture (a wrap border, or a spot on an atlas
// page).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/gpu/gpu.h"
#include "render/render_namespace.h"

namespace render {

struct ImageBuffer;
struct DdsInfo;

namespace imagePackage {
struct AtlasPage;
struct ImageRecord;
}  // namespace imagePackage

namespace dx9 {
class Device;
}

// A handle that was never bound counts as used this long ago.
constexpr float kTextureNeverUsed = -2e20f;
// TextureUpload kinds.
constexpr int32_t kUploadImage = 0;
constexpr int32_t kUploadDds = 2;
// Image record flags the upload reads and writes.
constexpr uint32_t kImageDds = 0x4;
constexpr uint32_t kImageWrapX = 0x40;
constexpr uint32_t kImageWrapY = 0x80;
constexpr uint32_t kImageOffsetX = 0x100;
constexpr uint32_t kImageOffsetY = 0x200;

struct TextureHandle {
    platform::gpu::BaseTexture* texture = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    float lastUse = kTextureNeverUsed;
    uint32_t memorySize = 0;
    uint8_t ready = 0;

    void Release();

    // A cleared handle stored in the record (null when memory runs out).
    static TextureHandle* CreateFor(imagePackage::ImageRecord* image);
    static TextureHandle* CreateForPage(imagePackage::AtlasPage* page);
    // Releases the texture and frees the handle.
    static void Destroy(TextureHandle* handle);
    // The synchronous path of one image: DDS data as it is, other data
    // decoded ("bad image format" logged when it cannot be).
    static bool LoadImage(TextureHandle* handle, dx9::Device& device,
                          imagePackage::ImageRecord* image);
};

struct TextureUpload {
    int32_t kind = kUploadImage;
    uint32_t textureWidth = 0;
    uint32_t textureHeight = 0;
    int32_t offsetX = 0;
    int32_t offsetY = 0;
    int32_t imageWidth = 0;
    int32_t imageHeight = 0;
    uint8_t wrapX = 0;
    uint8_t wrapY = 0;

    // Kind and wrap flags from an image record's flags.
    static TextureUpload FromImageFlags(uint32_t flags);
    // No offsets, texture = image size; an image (not DDS) that wraps on an
    // axis whose size is not a power of two gets a one-texel border there.
    void SetImageSize(int32_t w, int32_t h);
    // Writes the image (with its border texels) into a texture whose rows
    // are pitch bytes apart; whatever would land outside the texture is
    // clipped. The image's bytes per pixel are the texture's.
    void CopyRows(const ImageBuffer& image, uint8_t* destination, int32_t pitch) const;
    void StoreFlags(uint32_t* flags) const;
};

bool IsPowerOfTwo(uint32_t n);

// The clock that use stamps take (seconds of the application's clock); none
// set stamps 0.
using UseClock = double (*)();
void SetUseClock(UseClock clock);
double UseTime();

// Stamps the handle's use and binds its texture (nothing for a null handle).
void SetTexture(dx9::Device& device, uint32_t stage, TextureHandle* handle);
// The same on the device itself (nothing bound without one), inline for a
// pass that binds once per draw.
inline void SetTexture(platform::gpu::Device* device, uint32_t stage, TextureHandle* handle) {
    if (handle != nullptr) handle->lastUse = float(UseTime());
    if (device != nullptr) device->SetTexture(stage, handle != nullptr ? handle->texture : nullptr);
}

// Stamps and binds the texture of an image of an image package; nothing
// when the image has no handle.
void SetImageTexture(dx9::Device& device, uint32_t stage, const imagePackage::ImageRecord* image);

// A one-level managed texture of upload's texture size from an 8-bit image
// (1 byte: A8, 2: A8L8, else A8R8G8B8, or A4R4G4B4 under the 16-bit option).
bool CreateTextureFromImage(TextureHandle* handle, dx9::Device& device, ImageBuffer* image,
                            const TextureUpload& upload);
// A managed 2D or cube texture with every level of DDS data.
bool CreateTextureFromDds(TextureHandle* handle, dx9::Device& device, const uint8_t* data,
                          size_t size);

// Copies bytes of packed level data into a locked level, row by row.
void CopyLevel(const uint8_t* source, uint64_t bytes, uint32_t rows,
               const platform::gpu::LockedRect& locked);

}  // namespace render
