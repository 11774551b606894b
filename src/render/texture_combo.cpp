#include "render/texture_combo.h"

#include <cstring>

#include "render/image_buffer.h"
#include "render/render_device.h"
#include "runtime/log_hook.h"
#include "runtime/mspace.h"

namespace render {

constexpr uint32_t kDecodeFlags = kLoadAddAlpha | kLoadExpandRle;

void TextureRef::FromCombo(TextureRef* reference, TextureCombo* combo) {
    *reference = TextureRef();
    if (combo == nullptr) return;
    reference->texture = combo->handle.texture;
    reference->handle = &combo->handle;
    reference->textureWidth = combo->handle.width;
    reference->textureHeight = combo->handle.height;
    reference->offsetX = combo->offsetX;
    reference->offsetY = combo->offsetY;
    reference->imageWidth = combo->imageWidth;
    reference->imageHeight = combo->imageHeight;
}

void SetTextureRef(dx9::Device& device, uint32_t stage, const TextureRef& reference) {
    if (reference.handle != nullptr) reference.handle->lastUse = float(UseTime());
    if (device.GetDevice() != nullptr) device.GetDevice()->SetTexture(stage, reference.texture);
}

TextureCombo::~TextureCombo() {
    handle.Release();
    FreeSource();
}

TextureCombo* TextureCombo::CreateFromData(dx9::Device& device, const uint8_t* data, size_t size) {
    auto* combo = new TextureCombo(device);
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
    TakeSource(copy, copy != nullptr ? size : 0);
}

void TextureCombo::TakeSource(uint8_t* data, size_t size) {
    handle.Release();
    FreeSource();
    source = data;
    sourceSize = size;
    ownsSource = data != nullptr;
}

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
    if (!image.LoadFromMemory(source, sourceSize, kDecodeFlags)) {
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
