// An image package as the UI would hand it to the renderer: records over
// vectors, the encoded images both in memory and in a package file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "render/image_buffer.h"
#include "render/image_package.h"
#include "render/texture_handle.h"
#include "runtime/base/mspace.h"
#include "support/temp_folder.h"

using namespace runtime;
using namespace render;

namespace render_test {

// A w x h TGA (3 bytes per pixel, or 4 with alpha) whose pixel (x, y) has
// the bytes seed + x, seed + 2y, seed + x + y (and 255 - seed).
inline std::string PatternTga(int32_t w, int32_t h, uint8_t seed, bool alpha = false) {
    ImageBuffer image;
    image.Init();
    image.Create(w, h, alpha, kPixels8, 3);
    for (int32_t y = 0; y < h; ++y) {
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* p = image.Pixel(x, y);
            p[0] = uint8_t(seed + x);
            p[1] = uint8_t(seed + 2 * y);
            p[2] = uint8_t(seed + x + y);
            if (alpha) p[3] = uint8_t(255 - seed);
        }
    }
    uint8_t* tga = nullptr;
    size_t size = 0;
    image.EncodeTgaToMemory(&tga, &size);
    image.Free();
    std::string bytes(reinterpret_cast<char*>(tga), size);
    MemFree(tga);
    return bytes;
}

// The BGRA texel the pattern gives at (x, y) once alpha is added.
inline uint32_t PatternTexel(int32_t x, int32_t y, uint8_t seed) {
    return uint32_t(uint8_t(seed + x)) | uint32_t(uint8_t(seed + 2 * y)) << 8 |
           uint32_t(uint8_t(seed + x + y)) << 16 | 0xFF000000u;
}

class FakeImagePackage : public imagePackage::Package {
public:
    struct ImageSource {
        std::string name;
        std::string data;
        uint32_t flags = 0;
    };
    struct PageSource {
        int32_t width, height, pixelType;
        std::vector<imagePackage::AtlasItem> items;
    };

    // The package file holds a 16-byte header, then every image's data.
    FakeImagePackage(const TempFolder& folder, std::vector<ImageSource> sourceImages,
                     std::vector<PageSource> sourcePages, bool async)
        : sources(std::move(sourceImages)), pageSources(std::move(sourcePages)) {
        std::string file(16, 'h');
        images.resize(sources.size());
        for (size_t i = 0; i < sources.size(); ++i) {
            imagePackage::ImageRecord& r = images[i];
            r.flags = sources[i].flags;
            r.dataSize = uint32_t(sources[i].data.size());
            r.data = reinterpret_cast<const uint8_t*>(sources[i].data.data());
            r.dataPosition = file.size();
            file += sources[i].data;
        }
        for (PageSource& s : pageSources) {
            imagePackage::AtlasPage page;
            page.width = s.width;
            page.height = s.height;
            page.pixelType = s.pixelType;
            page.itemCount = uint32_t(s.items.size());
            page.items = s.items.data();
            pages.push_back(page);
        }
        const std::string name = "package" + std::to_string(serial()++) + ".i000";
        folder.Write(name, file);
        path = Path(("C:" + (folder / name)).c_str());
        if (async) flags.fetch_or(imagePackage::kPackageAsync);
    }

    uint32_t ImageCount() const override { return uint32_t(images.size()); }
    imagePackage::ImageRecord* Image(uint32_t i) override { return &images[i]; }
    uint32_t PageCount() const override { return uint32_t(pages.size()); }
    imagePackage::AtlasPage* Page(uint32_t i) override { return &pages[i]; }
    imagePackage::ImageRecord* FindImage(TextRef name) override {
        for (size_t i = 0; i < sources.size(); ++i) {
            if (sources[i].name == std::string(name.data, size_t(name.length))) {
                images[i].flags |= imagePackage::kImageUsed;
                return &images[i];
            }
        }
        return nullptr;
    }

    std::vector<ImageSource> sources;
    std::vector<PageSource> pageSources;
    std::vector<imagePackage::ImageRecord> images;
    std::vector<imagePackage::AtlasPage> pages;

protected:
    ~FakeImagePackage() override {
        flags.fetch_and(~imagePackage::kPackageTexturesReleased);
        ReleaseTextures();
    }

private:
    static int& serial() {
        static int n = 0;
        return n;
    }
};

}  // namespace render_test
