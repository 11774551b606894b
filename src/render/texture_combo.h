// A texture made from encoded image data held in memory (model texture
// switches, UI elements showing pictures made at run time), and the small
// reference through which UI drawing keeps any texture with its placement.
#pragma once

#include <cstddef>
#include <cstdint>

#include "render/alloc_object.h"
#include "render/render_namespace.h"
#include "render/texture_handle.h"

namespace render {

namespace imagePackage {
struct ImageRecord;
}

namespace dx9 {
class Device;
}
class TextureCombo;

// What UI drawing keeps; laid out as the upload description.
struct TextureRef {
    platform::gpu::BaseTexture* texture = nullptr;
    TextureHandle* handle = nullptr;
    int32_t kind = kUploadImage;
    uint32_t textureWidth = 0;
    uint32_t textureHeight = 0;
    int32_t offsetX = 0;
    int32_t offsetY = 0;
    int32_t imageWidth = 0;
    int32_t imageHeight = 0;
    uint8_t wrapX = 0;
    uint8_t wrapY = 0;

    static void FromCombo(TextureRef* reference, TextureCombo* combo);
    // From an image of an image package: its handle's texture, placed by
    // its wrap border or its spot on an atlas page.
    static void FromTexture(TextureRef* reference, const imagePackage::ImageRecord* image);
};

// Stamps the referenced handle (when there is one) and binds the texture.
void SetTextureRef(dx9::Device& device, uint32_t stage, const TextureRef& reference);

class TextureCombo : public AllocObject {
public:
    explicit TextureCombo(dx9::Device& device) : device_(device) {}
    ~TextureCombo() override;

    // A combo owning a copy of the data, added to the device (its texture
    // follows at once when the device is live, else at the next restore).
    static TextureCombo* CreateFromData(dx9::Device& device, const uint8_t* data, size_t size);
    // Releases the texture and keeps a private copy of the new data.
    void SetSource(const uint8_t* data, size_t size);
    // The same, taking the block itself (from MemResize; freed with MemFree).
    void TakeSource(uint8_t* data, size_t size);
    void FreeSource();
    // Decodes the source and makes the texture; false (with "bad image
    // format" logged for undecodable data) when there is none.
    bool CreateTexture(dx9::Device& device);

    void ReleaseDeviceResources() override { handle.Release(); }
    void RestoreDeviceResources() override { CreateTexture(device_); }

    TextureHandle handle;
    size_t sourceSize = 0;
    uint8_t* source = nullptr;
    uint8_t ownsSource = 0;
    int32_t offsetX = 0;
    int32_t offsetY = 0;
    int32_t imageWidth = 0;
    int32_t imageHeight = 0;

private:
    dx9::Device& device_;
};

}  // namespace render
