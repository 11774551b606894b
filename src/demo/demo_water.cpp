#include "demo/demo_water.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>

#include "demo/demo_look.h"
#include "demo/stand_in_scene.h"
#include "effects/editors/effect_editor_registry.h"
#include "effects/passes/effect_passes.h"
#include "effects/water_renderer.h"
#include "platform/gpu/gpu.h"
#include "render/alloc_object.h"
#include "render/image_package.h"
#include "render/render_device.h"
#include "render/texture_handle.h"
#include "runtime/base/log_hook.h"

namespace demo {

namespace {

namespace gpu = platform::gpu;

constexpr double kPi = 3.14159265358979323846;
// The normal map's texels a side, and how steep its ripples are.
constexpr uint32_t kNormalMapSize = 64;
constexpr double kRippleSlope = 0.6;
// The sky image: the dome's colour (0x87A8CC) at the exposure the lit
// scene settles at (0.15), opaque: the reflection adds it as it is.
constexpr uint32_t kSkyColour = 0xFF141A20u;
constexpr uint32_t kSkySize = 4;

enum WaterImage : uint32_t { kWavesImage, kSkyImage, kWaterImageCount };
constexpr const char* kImageNames[kWaterImageCount] = {effects::kWaterNormalMap, "sky"};

// The water's image package: two images whose textures the scene makes.
class WaterImages : public imagePackage::Package {
public:
    uint32_t ImageCount() const override { return kWaterImageCount; }
    imagePackage::ImageRecord* Image(uint32_t index) override { return &images[index]; }
    uint32_t PageCount() const override { return 0; }
    imagePackage::AtlasPage* Page(uint32_t) override { return nullptr; }
    imagePackage::ImageRecord* FindImage(TextRef name) override {
        for (uint32_t i = 0; i < kWaterImageCount; ++i) {
            if (std::strlen(kImageNames[i]) == size_t(name.length) &&
                std::memcmp(kImageNames[i], name.data, size_t(name.length)) == 0) {
                images[i].flags |= imagePackage::kImageUsed;
                return &images[i];
            }
        }
        return nullptr;
    }

    imagePackage::ImageRecord images[kWaterImageCount];

protected:
    // The handles are the scene's.
    ~WaterImages() override {
        for (imagePackage::ImageRecord& image : images) image.handle = nullptr;
    }
};

// Ripples of two crossing waves, tiling the map, as normals (x right, y
// down the map, z out) in the colour channels.
uint32_t WaveNormal(uint32_t x, uint32_t y) {
    const double u = 2.0 * kPi * double(x) / kNormalMapSize;
    const double v = 2.0 * kPi * double(y) / kNormalMapSize;
    const double dx =
        kRippleSlope * (2.0 * std::cos(2.0 * u) * std::sin(3.0 * v) + std::cos(u + 2.0 * v));
    const double dy =
        kRippleSlope * (3.0 * std::sin(2.0 * u) * std::cos(3.0 * v) + 2.0 * std::cos(u + 2.0 * v));
    const double length = std::sqrt(dx * dx + dy * dy + 1.0);
    const auto channel = [](double c) { return uint32_t(std::lround((c * 0.5 + 0.5) * 255.0)); };
    return 0xFF000000u | channel(-dx / length) << 16 | channel(-dy / length) << 8 |
           channel(1.0 / length);
}

gpu::Texture* MakeTexture(gpu::Device& d, uint32_t size, uint32_t (*texel)(uint32_t, uint32_t)) {
    gpu::Texture* texture = nullptr;
    if (gpu::Failed(d.CreateTexture(size, size, 1, 0, gpu::Format::A8R8G8B8, gpu::Pool::Managed,
                                    &texture)) ||
        texture == nullptr)
        return nullptr;
    gpu::LockedRect locked;
    if (gpu::Succeeded(texture->LockRect(0, &locked, nullptr, 0))) {
        for (uint32_t y = 0; y < size; ++y) {
            auto* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(locked.bits) +
                                                    size_t(y) * size_t(locked.pitch));
            for (uint32_t x = 0; x < size; ++x) row[x] = texel(x, y);
        }
        texture->UnlockRect(0);
    }
    return texture;
}

// The editors, the images and their textures, for as long as the scene.
class DemoWater : public DemoPiece, public AllocObject {
public:
    explicit DemoWater(dx9::Device& device) : device_(device) {
        for (uint32_t i = 0; i < kWaterImageCount; ++i) package->images[i].handle = &handles_[i];
    }
    ~DemoWater() override {
        // The surfaces go before their editors.
        if (surfaces != nullptr) surfaces->Clear();
        effects::WaterRenderer& renderer = effects::TheEffectPasses().water;
        if (renderer.package == package) {
            renderer.package = nullptr;
            renderer.normalMap = nullptr;
        }
        ReleaseDeviceResources();
        package->Release();
    }

    void ReleaseDeviceResources() override {
        for (TextureHandle& h : handles_) {
            if (h.texture != nullptr) h.texture->Release();
            h.texture = nullptr;
            h.ready = 0;
        }
    }
    void RestoreDeviceResources() override {
        gpu::Device* d = device_.GetDevice();
        if (d == nullptr || handles_[kWavesImage].texture != nullptr) return;
        const uint32_t sizes[kWaterImageCount] = {kNormalMapSize, kSkySize};
        uint32_t (*const texels[kWaterImageCount])(uint32_t, uint32_t) = {
            WaveNormal, [](uint32_t, uint32_t) { return kSkyColour; }};
        for (uint32_t i = 0; i < kWaterImageCount; ++i) {
            TextureHandle& h = handles_[i];
            h.texture = MakeTexture(*d, sizes[i], texels[i]);
            h.width = h.height = sizes[i];
            h.ready = h.texture != nullptr ? 1 : 0;
            package->images[i].width = package->images[i].height = int32_t(sizes[i]);
        }
    }

    // The water renderer draws with these images from now on.
    void Hand() {
        effects::WaterRenderer& renderer = effects::TheEffectPasses().water;
        renderer.package = package;
        renderer.normalMap = package->FindImage(TextRef(effects::kWaterNormalMap));
    }

    EffectEditorRegistry registry;
    WaterImages* package = new WaterImages;
    effects::SceneWater* surfaces = nullptr;

private:
    dx9::Device& device_;
    TextureHandle handles_[kWaterImageCount];
};

}  // namespace

void AddWater(StandInScene& scene) {
    Transform3d pose;
    pose.SetScaledIdentity(1.0);
    pose.translation = {kWaterX, kWaterLevel, 0.0};
    DemoInstance* wall = scene.AddInstance(kWaterModel, pose);
    if (wall == nullptr) return;
    // Its panel only cuts the grid to its outline: it casts nothing.
    wall->SetCasting(false);
    if (wall->instance.partCount < 1 || wall->instance.parts[0].part == nullptr) return;

    DemoWater* water = scene.Keep(std::make_unique<DemoWater>(scene.RenderDevice()));
    RegisterEffectEditors(water->registry);
    water->registry.LoadEffectTable(TextRef(kDemoEffectTable));
    // The editor is the scene's: the light state looks in its registry.
    EffectEditorRegistry* const saved = scene.lightState.registry;
    scene.lightState.registry = &water->registry;
    const bool attached = AttachWater(scene.lightState, scene.lightState.water,
                                      *wall->instance.parts[0].part, pose, TextRef(kWaterEditor));
    scene.lightState.registry = saved;
    if (!attached) {
        LogLine(kLogError, "demo scene: no water editor water\\demo");
        return;
    }
    water->surfaces = &scene.lightState.water;
    scene.RenderDevice().AddObject(water);
    water->Hand();
}

}  // namespace demo
