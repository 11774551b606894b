/*
 * Turns the entries of a lightmap package into intensity, mask and colour textures, read from the
 * package's file mapping. The textures belong to a record hung on the package, made on first use,
 * with one set of slots per entry. Creating again refills the textures that exist; releasing
 * empties the slots but keeps the record, so a later create makes new ones.
 */
#include "render/lightmap_textures.h"

#include <cstring>

#include "render/check_result.h"
#include "render/render_device.h"
#include "runtime/base/log_hook.h"

namespace render {

namespace gpu = platform::gpu;

LightmapTextures::~LightmapTextures() {
    for (Slots& s : entries) Release(s);
}

// Clears the pointers as it goes, so a second call on the same slots, such as the destructor's,
// does nothing.
void LightmapTextures::Release(Slots& slots) {
    for (gpu::Texture** t : {&slots.color, &slots.intensity, &slots.mask, &slots.fourth}) {
        if (*t != nullptr) (*t)->Release();
        *t = nullptr;
    }
}

LightmapTextures* LightmapTexturesOf(LightmapPackage& package) {
    auto* record = dynamic_cast<LightmapTextures*>(package.rendererData);
    if (record == nullptr) {
        // The package holds a single renderer record. One of another type is deleted to make room;
        // deleting null has no effect.
        delete package.rendererData;
        record = new LightmapTextures;
        package.rendererData = record;
    }
    record->entries.resize(size_t(package.entries.count));
    return record;
}

void CreateLightmapTextures(dx9::Device& device, LightmapPackage& package) {
    gpu::Device* d = device.GetDevice();
    if (d == nullptr) return;
    LightmapTextures* record = LightmapTexturesOf(package);
    for (int i = 0; i < package.entries.count; ++i) {
        LightmapTextures::Slots& slots = record->entries[size_t(i)];
        const LightmapEntry& e = package.entries[i];
        const bool hasData = i < package.count && package[i].elementSize != 0;
        // The texels the size asks for must lie in the entry's data, before
        // any texture of that size is made.
        const uint64_t texels = uint64_t(e.width) * e.height;
        // The product is taken in 64 bits, because in 32 bits a size such as 65536 x 65536 would
        // wrap to 0 and pass the test.
        if (!hasData || texels * kLightmapTexelBytes > package[i].elementSize) {
            if (hasData) {
                if (i < package.names.count) LogLine(0, package.names[i].Data());
                LogLine(kLogError, "  larger than its data");
            }
            // Drops textures left by an earlier call, so the entry does not go on showing old
            // data.
            record->Release(slots);
            continue;
        }
        if (slots.color == nullptr) {
            // Textures in the default pool can be locked only when they are dynamic.
            const uint32_t usage = gpu::kUsageDynamic;
            CheckResult(&device,
                        d->CreateTexture(e.width, e.height, 1, usage, gpu::Format::L16,
                                         gpu::Pool::Default, &slots.intensity),
                        "CreateTexture");
            CheckResult(&device,
                        d->CreateTexture(e.width, e.height, 1, usage, gpu::Format::A8L8,
                                         gpu::Pool::Default, &slots.mask),
                        "CreateTexture");
            CheckResult(&device,
                        d->CreateTexture(e.width, e.height, 1, usage, gpu::Format::A8R8G8B8,
                                         gpu::Pool::Default, &slots.color),
                        "CreateTexture");
        }
        if (slots.color == nullptr || slots.intensity == nullptr || slots.mask == nullptr) continue;
        const uint64_t size = package[i].elementSize;
        if (package.mapping.mapping == nullptr) continue;
        const uint64_t position = package[i].offset;
        // A view must start on a multiple of the granularity, so it begins earlier and the data
        // lies further in. With 65536, position 70000 and size 100 give start 65536, length 4564
        // and data 4464 bytes into the view.
        const uint64_t start =
            position / platform::kMappingGranularity * platform::kMappingGranularity;
        const uint64_t length = position + size - start;
        const void* view = platform::MapViewOfFileRange(package.mapping.mapping, start, length);
        if (view == nullptr) continue;
        const uint8_t* data = static_cast<const uint8_t*>(view) + (position - start);
        gpu::LockedRect li = {}, lm = {}, lc = {};
        const bool locked = gpu::Succeeded(slots.intensity->LockRect(0, &li, nullptr, 0)) &&
                            gpu::Succeeded(slots.mask->LockRect(0, &lm, nullptr, 0)) &&
                            gpu::Succeeded(slots.color->LockRect(0, &lc, nullptr, 0));
        if (locked) {
            for (uint32_t y = 0; y < e.height; ++y) {
                // Rows are stepped by the pitch, which may be larger than the texels of a row
                // need.
                auto* intensity = static_cast<uint8_t*>(li.bits) + size_t(y) * li.pitch;
                auto* mask = static_cast<uint8_t*>(lm.bits) + size_t(y) * lm.pitch;
                auto* color = static_cast<uint8_t*>(lc.bits) + size_t(y) * lc.pitch;
                for (uint32_t x = 0; x < e.width; ++x) {
                    const uint8_t* t = data + (size_t(y) * e.width + x) * kLightmapTexelBytes;
                    std::memcpy(intensity + x * 2, t, 2);
                    std::memcpy(mask + x * 2, t + 2, 2);
                    // A8R8G8B8 lies in memory as B, G, R, A, so bytes 5 to 7 of the texel go in
                    // first and byte 4, the alpha, goes last.
                    color[x * 4 + 0] = t[5];
                    color[x * 4 + 1] = t[6];
                    color[x * 4 + 2] = t[7];
                    color[x * 4 + 3] = t[4];
                }
            }
        }
        // Unlocking one that was not locked fails harmlessly.
        slots.intensity->UnlockRect(0);
        slots.mask->UnlockRect(0);
        slots.color->UnlockRect(0);
        // Takes the view's own start, not data, which points further into it.
        platform::UnmapViewOfFileRange(view, length);
    }
}

void ReleaseLightmapTextures(LightmapPackage& package) {
    auto* record = dynamic_cast<LightmapTextures*>(package.rendererData);
    if (record == nullptr) return;
    for (LightmapTextures::Slots& s : record->entries) record->Release(s);
}

}  // namespace render
