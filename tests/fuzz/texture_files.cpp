// Reads arbitrary bytes as the files whose texels the renderer copies into
// textures, and makes those textures on a headless device as the renderer
// does: every entry of a texture package used and loaded, every lightmap
// of a lightmap package made and filled.
//
// The first input byte picks the file kind (even: texture package, odd:
// lightmap package) and, for texture packages, the level skip option
// (byte / 2 % 4); the rest is the file.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "headless_device.h"
#include "render/lightmap_textures.h"
#include "render/texture_package.h"
#include "runtime/base/log_hook.h"
#include "runtime/content/lightmap_package.h"
#include "runtime/files/path.h"

using namespace runtime;
using namespace render;

namespace {

volatile uint32_t g_sink;

void Quiet(uint32_t, const char*) {}

// The file every input is written to, in a folder of its own.
const std::string& InputFile() {
    static const std::string file = [] {
        std::string folder = (std::filesystem::temp_directory_path() / "fuzz-texture-XXXXXX");
        if (mkdtemp(folder.data()) == nullptr) std::abort();
        static std::string removed;
        removed = folder;
        std::atexit([] { std::filesystem::remove_all(removed); });
        return folder + "/input";
    }();
    return file;
}

void UseTexturePackage(render::dx9::Device& device, const Path& path, int32_t mipSkip) {
    render::TexturePackage* package = render::TexturePackage::Load(path);
    if (package == nullptr) return;
    uint64_t sum = 0;
    for (uint32_t i = 0; i < package->EntryCount(); ++i) {
        sum += uint64_t(package->Find(package->Name(i)));
        sum += uint64_t(render::LevelSkip(package->Entry(i), mipSkip));
        if (package->Entry(i).dataSize != 0) sum += package->DataPosition(i);
    }
    device.options.textureMipSkip = mipSkip;
    auto* object = render::dx9::TexturePackageObject::Create(device, package, 1);
    if (object != nullptr) {
        for (uint32_t i = 0; i < package->EntryCount(); ++i)
            render::dx9::TexturePackageObject::UseEntry(package, i);
        object->LoadPending();
        for (uint32_t i = 0; i < package->EntryCount(); ++i)
            if (object->Texture(i) != nullptr) sum += object->Texture(i)->GetLevelCount();
    }
    g_sink = uint32_t(sum);
    delete package;
}

void UseLightmapPackage(render::dx9::Device& device, const Path& path) {
    LightmapPackage package;
    if (!package.Open(path, 0)) return;
    render::CreateLightmapTextures(device, package);
    uint32_t sum = 0;
    for (const render::LightmapTextures::Slots& slots :
         render::LightmapTexturesOf(package)->entries)
        sum += slots.color != nullptr ? 1 : 0;
    g_sink = sum;
    render::ReleaseLightmapTextures(package);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const LogLineHook saved = SetLogLineHook(Quiet);
    (void)saved;
    if (size < 1 || size > (1u << 20)) return 0;
    render::dx9::Device& device = *fuzz::HeadlessDevice();
    const std::string& file = InputFile();
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), std::streamsize(size - 1));
        if (!out) return 0;
    }
    // Engine paths name a drive; "C:" is the root.
    const Path path(("C:" + file).c_str());
    if (data[0] % 2 == 0)
        UseTexturePackage(device, path, data[0] / 2 % 4);
    else
        UseLightmapPackage(device, path);
    return 0;
}
