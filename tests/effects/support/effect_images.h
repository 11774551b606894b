// Images of one named image package as the effect passes find them: flat
// colour images made through the image-package fake and handed out by the
// image-package hooks while the set lives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "render/image_buffer.h"
#include "render/image_package_fake.h"
#include "runtime/base/mspace.h"
#include "runtime/content/content_services.h"
#include "runtime/content/data_context.h"
#include "support/temp_folder.h"

namespace effects_test {

// A w x h TGA with alpha, pixel (x, y) of colour argb(x, y) (0xAARRGGBB).
template <class Colour>
inline std::string ImageTga(int32_t w, int32_t h, Colour argbAt) {
    render::ImageBuffer image;
    image.Init();
    image.Create(w, h, true, render::kPixels8, 3);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* p = image.Pixel(x, y);
            const uint32_t argb = argbAt(x, y);
            p[0] = uint8_t(argb);
            p[1] = uint8_t(argb >> 8);
            p[2] = uint8_t(argb >> 16);
            p[3] = uint8_t(argb >> 24);
        }
    }
    uint8_t* tga = nullptr;
    size_t size = 0;
    image.EncodeTgaToMemory(&tga, &size);
    image.Free();
    std::string bytes(reinterpret_cast<char*>(tga), size);
    runtime::MemFree(tga);
    return bytes;
}

// Its left half of one colour, its right half of another.
inline std::string FlatTga(int32_t w, int32_t h, uint32_t left, uint32_t right) {
    return ImageTga(w, h, [&](int32_t x, int32_t) { return x < w / 2 ? left : right; });
}

class EffectImages {
public:
    struct Image {
        std::string name;
        uint32_t argb;
        int64_t right = -1;  // the right half's colour; -1: argb too
        std::string tga;     // not empty: the image's own file instead
    };

    // The package answers the hooks' lookups of packageName.
    EffectImages(std::string packageName, const std::vector<Image>& images)
        : name_(std::move(packageName)) {
        std::vector<render_test::FakeImagePackage::ImageSource> sources;
        for (const Image& image : images) {
            const uint32_t right = image.right < 0 ? image.argb : uint32_t(image.right);
            sources.push_back(
                {image.name, image.tga.empty() ? FlatTga(4, 4, image.argb, right) : image.tga});
        }
        package = new render_test::FakeImagePackage(folder_, std::move(sources), {}, false);
        previous_ = Current();
        Current() = this;
        savedSet_ = runtime::g_dataContext.imagePackages;
        if (savedSet_ == nullptr)
            runtime::g_dataContext.imagePackages =
                reinterpret_cast<runtime::ImagePackageSet*>(this);
        runtime::ContentServices services = runtime::Content();
        services.getImagePackage = [](runtime::ImagePackageSet*,
                                      TextRef name) -> runtime::ImagePackage* {
            EffectImages* self = Current();
            if (self == nullptr || std::string(name.data, size_t(name.length)) != self->name_)
                return nullptr;
            return reinterpret_cast<runtime::ImagePackage*>(
                static_cast<render::imagePackage::Package*>(self->package));
        };
        saved_ = runtime::SetContentServices(services);
    }
    ~EffectImages() {
        runtime::SetContentServices(saved_);
        runtime::g_dataContext.imagePackages = savedSet_;
        Current() = previous_;
        package->Release();
    }
    EffectImages(const EffectImages&) = delete;
    EffectImages& operator=(const EffectImages&) = delete;

    // Textures for the images in use, made at once.
    void Upload(render::dx9::Device& device) { package->UploadPending(device); }
    // The image's record, by name (null when missing).
    render::imagePackage::ImageRecord* Find(const std::string& image) {
        for (size_t i = 0; i < package->sources.size(); ++i)
            if (package->sources[i].name == image) return &package->images[i];
        return nullptr;
    }

    render_test::FakeImagePackage* package = nullptr;

private:
    static EffectImages*& Current() {
        static EffectImages* current = nullptr;
        return current;
    }

    std::string name_;
    EffectImages* previous_ = nullptr;
    TempFolder folder_;
    runtime::ImagePackageSet* savedSet_ = nullptr;
    runtime::ContentServices saved_;
};

}  // namespace effects_test
