// Textures made from encoded image data in memory, kept across lost devices.
#include "render/texture_combo.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "render/image_buffer.h"
#include "render/render_device_test_support.h"
#include "render/texture_test_support.h"
#include "runtime/base/mspace.h"

using namespace runtime;
using namespace render;

namespace {

namespace gpu = platform::gpu;

// SetUp stops after InitDisplay, so the test starts with a device that isn't live yet and calls
// CheckAndRestore itself.
class ComboDevice : public ::testing::Test, public render_test::DeviceFixture {
protected:
    void SetUp() override {
        Start();
        ASSERT_EQ(device.InitDisplay(), render::dx9::kInitReady);
    }
};

TEST_F(ComboDevice, TextureFollowsTheSourceAndComesBackAfterALostDevice) {
    ImageBuffer image;
    image.Init();
    ASSERT_TRUE(image.Create(3, 2, false, kPixels8, 3));
    for (size_t i = 0; i < image.StorageBytes(); ++i) image.pixels8[i] = uint8_t(i * 11 + 3);
    std::vector<uint8_t> expected;
    // The source has three bytes per pixel and the texture four, so each pixel gains an alpha of
    // 255: the first becomes 3, 14, 25, 255.
    for (size_t i = 0; i < 6; ++i) {
        expected.insert(expected.end(), image.pixels8 + i * 3, image.pixels8 + i * 3 + 3);
        expected.push_back(255);
    }
    uint8_t* tga = nullptr;
    size_t size = 0;
    ASSERT_TRUE(image.EncodeTgaToMemory(&tga, &size));
    image.Free();

    // Made before the device is live: the texture follows at the restore.
    render::TextureCombo* combo = render::TextureCombo::CreateFromData(device, tga, size);
    // The encoded bytes are freed before any texture exists, so both restores below must work from
    // what the combo holds itself.
    MemFree(tga);
    EXPECT_EQ(combo->handle.texture, nullptr);
    ASSERT_TRUE(device.CheckAndRestore());
    ASSERT_NE(combo->handle.texture, nullptr);
    EXPECT_TRUE(combo->handle.ready);
    EXPECT_EQ(combo->imageWidth, 3);
    EXPECT_EQ(render_test::LevelBytes(combo->handle.texture, 0), expected);

    render::TextureRef reference;
    render::TextureRef::FromCombo(&reference, combo);
    EXPECT_EQ(reference.texture, combo->handle.texture);
    EXPECT_EQ(reference.textureWidth, 3u);
    EXPECT_EQ(reference.imageHeight, 2);
    // A fixed clock makes the use time predictable; 12.5 is exact in a float, so it can be
    // compared for equality.
    render::SetUseClock([] { return 12.5; });
    render::SetTextureRef(device, 0, reference);
    render::SetUseClock(nullptr);
    EXPECT_EQ(combo->handle.lastUse, 12.5f);
    // The device holds a reference to a bound texture, so it is unbound before the loss is
    // simulated.
    device.GetDevice()->SetTexture(0, nullptr);

    gpu::TestFaults().deviceLost = true;
    EXPECT_FALSE(device.CheckAndRestore());
    EXPECT_EQ(combo->handle.texture, nullptr);
    gpu::TestFaults().deviceLost = false;
    ASSERT_TRUE(device.CheckAndRestore());
    EXPECT_EQ(render_test::LevelBytes(combo->handle.texture, 0), expected);

    // Undecodable data: no texture, one error line.
    const uint8_t junk[5] = {1, 2, 3, 4, 5};
    // A new source drops the old texture at once, before CreateTexture is called.
    combo->SetSource(junk, sizeof(junk));
    EXPECT_EQ(combo->handle.texture, nullptr);
    // Earlier log lines are cleared so that the exact comparison sees just what the failed
    // creation writes.
    log.lines.clear();
    EXPECT_FALSE(combo->CreateTexture(device));
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{"bad image format"}));
    EXPECT_FALSE(combo->handle.ready);
    combo->Destroy();
    // Destroy must also take the combo off the device's list of objects.
    EXPECT_EQ(device.objects.count, 0);
}

}  // namespace
