#include "render/content_links.h"

#include "render/render_device.h"
#include "render/shader_package.h"
#include "render/texture_package.h"
#include "runtime/content/content_services.h"
#include "runtime/files/path.h"

namespace render {

namespace {

// The device reads the package when it opens; whoever asks first reads it,
// and both hold the same block, which the device frees at its shut-down.
void* ReadShaderPackage(const Path& path) {
    dx9::Device& device = dx9::TheDevice();
    device.OpenShaderPackage(path);
    return device.shaderPackage;
}

void FreeShaderPackage(void*) {}

void* LoadTexturePackage(const Path& path, void** block) {
    TexturePackage* package = TexturePackage::Load(path);
    if (package == nullptr) return nullptr;
    dx9::TexturePackageObject::Create(dx9::TheDevice(), package, 0);
    *block = package->block;
    return package;
}

void DestroyTexturePackage(void* package) {
    delete static_cast<TexturePackage*>(package);
}

void UseTextureEntry(void* package, uint32_t entry) {
    dx9::TexturePackageObject::UseEntry(static_cast<TexturePackage*>(package), entry);
}

}  // namespace

void AddRenderContentServices(ContentServices* services) {
    services->readShaderPackage = &ReadShaderPackage;
    services->freeShaderPackage = &FreeShaderPackage;
    services->loadTexturePackage = &LoadTexturePackage;
    services->destroyTexturePackage = &DestroyTexturePackage;
    services->useTextureEntry = &UseTextureEntry;
}

}  // namespace render
