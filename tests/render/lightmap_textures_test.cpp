// Lightmap textures filled from a saved lightmap package's texels, made
// again after a lost device; texel counts beyond an entry's data are refused.
#include "render/lightmap_textures.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/render_device_test_support.h"
#include "render/texture_test_support.h"
#include "support/temp_folder.h"

using namespace render;

namespace {

namespace gpu = platform::gpu;

class LightmapDevice : public ::testing::Test, public render_test::DeviceFixture {
protected:
    void SetUp() override {
        Start();
        ASSERT_EQ(device.InitDisplay(), render::dx9::kInitReady);
        ASSERT_TRUE(device.CheckAndRestore());
    }
    TempFolder folder;
};

TEST_F(LightmapDevice, TexelsSplitIntoIntensityMaskAndColour) {
    const Path path(("C:" + (folder / "scene.l000")).c_str());
    std::vector<uint8_t> texels(2 * 2 * 8);
    for (size_t i = 0; i < texels.size(); ++i) texels[i] = uint8_t(i * 9 + 1);
    {
        LightmapPackage out;
        auto* a = static_cast<uint8_t*>(std::malloc(texels.size()));
        std::memcpy(a, texels.data(), texels.size());
        out.AddElement(String::FromCString("lm0"), a, uint32_t(texels.size()));
        out.entries.Add(LightmapEntry{0, 2, 2, {}, 0, 0.0});
        // Says 3 x 2 texels but holds 40 bytes, not 48.
        auto* b = static_cast<uint8_t*>(std::malloc(40));
        std::memset(b, 0x77, 40);
        out.AddElement(String::FromCString("lm1"), b, 40);
        out.entries.Add(LightmapEntry{1, 3, 2, {}, 0, 0.0});
        out.slotCount = 2;
        ASSERT_TRUE(out.Save(path, 1));
    }
    LightmapPackage package;
    ASSERT_TRUE(package.Open(path, 0));
    // A third entry without an element has no data.
    package.entries.Add(LightmapEntry{2, 4, 4, {}, 0, 0.0});

    render::CreateLightmapTextures(device, package);
    render::LightmapTextures* record = render::LightmapTexturesOf(package);
    ASSERT_EQ(record->entries.size(), 3u);
    auto check = [&] {
        const render::LightmapTextures::Slots& s = record->entries[0];
        std::vector<uint8_t> intensity, mask, color;
        for (size_t p = 0; p < 4; ++p) {
            const uint8_t* t = &texels[p * 8];
            intensity.insert(intensity.end(), {t[0], t[1]});
            mask.insert(mask.end(), {t[2], t[3]});
            color.insert(color.end(), {t[5], t[6], t[7], t[4]});
        }
        EXPECT_EQ(render_test::LevelBytes(s.intensity, 0), intensity);
        EXPECT_EQ(render_test::LevelBytes(s.mask, 0), mask);
        EXPECT_EQ(render_test::LevelBytes(s.color, 0), color);
        // No textures for what the data cannot fill: a size taken on trust
        // could ask for any amount of texture memory.
        for (size_t i : {1, 2}) {
            EXPECT_EQ(record->entries[i].color, nullptr) << i;
            EXPECT_EQ(record->entries[i].intensity, nullptr) << i;
            EXPECT_EQ(record->entries[i].mask, nullptr) << i;
        }
    };
    check();
    const std::vector<std::string> logged = log.Texts();
    const auto named = std::find(logged.begin(), logged.end(), "lm1");
    ASSERT_LT(named + 1, logged.end());
    EXPECT_EQ(named[1], "  larger than its data");

    // Released with the default pool, made and filled again.
    render::ReleaseLightmapTextures(package);
    EXPECT_EQ(record->entries[0].color, nullptr);
    EXPECT_EQ(record->entries[1].mask, nullptr);
    render::CreateLightmapTextures(device, package);
    check();
    render::ReleaseLightmapTextures(package);
}

// The file may name an element with the empty text: the report of its short
// data logs an empty line for the name.
TEST_F(LightmapDevice, ShortDataOfAnUnnamedElementIsReported) {
    const Path path(("C:" + (folder / "scene.l000")).c_str());
    {
        LightmapPackage out;
        auto* data = static_cast<uint8_t*>(std::malloc(40));
        std::memset(data, 0x77, 40);
        out.AddElement(String(), data, 40);
        out.entries.Add(LightmapEntry{0, 3, 2, {}, 0, 0.0});
        out.slotCount = 1;
        ASSERT_TRUE(out.Save(path, 1));
    }
    LightmapPackage package;
    ASSERT_TRUE(package.Open(path, 0));
    ASSERT_EQ(package.names.count, 1);
    ASSERT_TRUE(package.names[0].IsEmpty());

    render::CreateLightmapTextures(device, package);
    EXPECT_EQ(render::LightmapTexturesOf(package)->entries[0].color, nullptr);
    const std::vector<std::string> logged = log.Texts();
    const auto report = std::find(logged.begin(), logged.end(), "  larger than its data");
    ASSERT_NE(report, logged.end());
    ASSERT_NE(report, logged.begin());
    EXPECT_EQ(report[-1], "");
    render::ReleaseLightmapTextures(package);
}

}  // namespace
