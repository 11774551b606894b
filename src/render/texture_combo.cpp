/*
 * Keeps encoded image bytes in memory so that a texture can be made from them again after the
 * device's resources were released, and fills the references that UI drawing binds. New bytes
 * arrive by copy or by handover, and both ways end in TakeSource, which drops the old texture and
 * block first. A new source makes no texture by itself: that takes CreateTexture, called directly
 * or through RestoreDeviceResources.
 */
#include "render/texture_combo.h"

#include <cstring>

#include "render/image_buffer.h"
#include "render/image_package.h"
#include "render/render_device.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/mspace.h"

namespace render {

void TextureRef::FromCombo(TextureRef* reference, TextureCombo* combo) {
    *reference = TextureRef();
    if (combo == nullptr) return;
    // Plain pointers are copied and no reference is added, so the combo must outlive the
    // reference, which has to be filled again once the combo's texture is released or replaced.
    reference->texture = combo->handle.texture;
    reference->handle = &combo->handle;
    reference->textureWidth = combo->handle.width;
    reference->textureHeight = combo->handle.height;
    reference->offsetX = combo->offsetX;
    reference->offsetY = combo->offsetY;
    reference->imageWidth = combo->imageWidth;
    reference->imageHeight = combo->imageHeight;
}

void TextureRef::FromTexture(TextureRef* reference, const imagePackage::ImageRecord* image) {
    *reference = TextureRef();
    if (image == nullptr) return;
    if (image->handle != nullptr) {
        reference->texture = image->handle->texture;
        reference->handle = image->handle;
        reference->textureWidth = image->handle->width;
        reference->textureHeight = image->handle->height;
    }
    // Size, kind and wrap come from the record itself, so they are filled in even while the image
    // has no handle.
    reference->imageWidth = image->width;
    reference->imageHeight = image->height;
    reference->kind = (image->flags & kImageDds) != 0 ? kUploadDds : kUploadImage;
    reference->wrapX = (image->flags & kImageWrapX) != 0;
    reference->wrapY = (image->flags & kImageWrapY) != 0;
    if (image->atlasItem != nullptr) {
        reference->offsetX = image->atlasItem->x;
        reference->offsetY = image->atlasItem->y;
    } else {
        // The flags hold the one-texel border that TextureUpload::StoreFlags recorded when the
        // texture was made.
        reference->offsetX = (image->flags & kImageOffsetX) != 0 ? 1 : 0;
        reference->offsetY = (image->flags & kImageOffsetY) != 0 ? 1 : 0;
    }
}

void SetTextureRef(dx9::Device& device, uint32_t stage, const TextureRef& reference) {
    if (reference.handle != nullptr) reference.handle->lastUse = float(UseTime());
    // An empty reference binds null, which clears the stage instead of leaving the previous
    // texture on it.
    if (device.GetDevice() != nullptr) device.GetDevice()->SetTexture(stage, reference.texture);
}

TextureCombo::~TextureCombo() {
    handle.Release();
    FreeSource();
}

TextureCombo* TextureCombo::CreateFromData(dx9::Device& device, const uint8_t* data, size_t size) {
    auto* combo = new TextureCombo(device);
    // The source has to be in place before AddObject, which may create the texture at once.
    combo->SetSource(data, size);
    device.AddObject(combo);
    return combo;
}

void TextureCombo::SetSource(const uint8_t* data, size_t size) {
    uint8_t* copy = nullptr;
    if (data != nullptr && size != 0) {
        copy = static_cast<uint8_t*>(MemResize(nullptr, size));
        if (copy != nullptr) std::memcpy(copy, data, size);
    }
    // When the copy could not be allocated, the size passed is 0 too, so the combo ends up empty
    // and CreateTexture returns false.
    TakeSource(copy, copy != nullptr ? size : 0);
}

void TextureCombo::TakeSource(uint8_t* data, size_t size) {
    handle.Release();
    FreeSource();
    source = data;
    sourceSize = size;
    ownsSource = data != nullptr;
}

// Only an owned block is freed, and the fields are cleared so that a second call does nothing.
void TextureCombo::FreeSource() {
    if (ownsSource && source != nullptr) MemFree(source);
    source = nullptr;
    sourceSize = 0;
    ownsSource = 0;
}

bool TextureCombo::CreateTexture(dx9::Device& device) {
    if (source == nullptr) return false;
    ImageBuffer image;
    image.Init();
    if (!image.LoadFromMemory(source, sourceSize, kTextureDecodeFlags)) {
        LogLine(kLogError, "bad image format");
        image.Free();
        return false;
    }
    imageWidth = image.width;
    imageHeight = image.height;
    TextureUpload upload;
    upload.SetImageSize(image.width, image.height);
    const bool ok = CreateTextureFromImage(&handle, device, &image, upload);
    if (ok) handle.ready = 1;
    image.Free();
    return ok;
}

}  // namespace render
