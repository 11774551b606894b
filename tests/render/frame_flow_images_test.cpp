// The frame's pictures on the headless device: screenshots (the next free
// name, quality 100 by ImageMagick, pixels by Pillow, failures logged),
// a UI screen rendered into an image, and the mip test texture.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/gpu/gpu.h"
#include "render/frame_flow.h"
#include "render/image_buffer.h"
#include "render/render_device_test_support.h"
#include "render/render_targets.h"
#include "render/ui_layer.h"
#include "render/view.h"
#include "runtime/files/project_folders.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"

using namespace render;

namespace {

namespace gpu = platform::gpu;

// Quality as ImageMagick reads it, then the largest and the mean channel
// difference between the JPEG (Pillow) and the raw BGRA pixels.
constexpr const char* kCompare = R"PY(
import subprocess, sys
import numpy as np
from PIL import Image
path, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
quality = subprocess.run(['identify', '-format', '%Q', path], capture_output=True, text=True).stdout
want = np.frombuffer(open(sys.argv[4], 'rb').read(), np.uint8).reshape(h, w, 4)[..., 2::-1]
got = np.asarray(Image.open(path).convert('RGB'), dtype=np.int16)
diff = np.abs(got - want.astype(np.int16))
print(quality.strip(), int(diff.max()), float(diff.mean()))
)PY";

// Gives each test a started device and a temporary user folder, so screenshots land where the test
// can read them. The user folder, MainViewParams and the UI layer are process-wide, which is why
// TearDown puts them back for the next test.
class FrameImages : public ::testing::Test, public render_test::DeviceFixture {
protected:
    void SetUp() override {
        Start();
        ASSERT_TRUE(device.CheckAndRestore());
        d = device.GetDevice();
        MainViewParams.Init();
        savedUser_ = runtime::g_projectFolders.userFolder;
        // The path given to the renderer carries a drive prefix, while TempFolder reads and writes
        // by the plain path. The tests rely on both naming the same folder.
        runtime::g_projectFolders.userFolder = runtime::Path(("C:" + folder.path()).c_str());
    }
    void TearDown() override {
        runtime::g_projectFolders.userFolder = savedUser_;
        MainViewParams.Init();
        // A layer set by a test is a local of the test body and is already gone here, so its
        // pointer must not stay registered.
        SetUiLayer(nullptr);
    }
    // Colour bars and a gradient square, so the JPEG has edges and slopes.
    void FillBackBuffer() {
        const int32_t w = int32_t(device.backBuffer.width), h = int32_t(device.backBuffer.height);
        const uint32_t bars[6] = {0xFFE03020u, 0xFF20C040u, 0xFF3050D0u,
                                  0xFFF0F0F0u, 0xFF101010u, 0xFF808040u};
        // Multiplying before dividing makes neighbouring bars share an edge and the last one end
        // exactly at w. With w = 640, bar 1 runs from 106 to 213 and bar 5 ends at 640.
        for (int32_t k = 0; k < 6; ++k) {
            const gpu::Rect r = {k * w / 6, 0, (k + 1) * w / 6, h};
            d->ColorFill(device.backBuffer.surface, &r, bars[k]);
        }
        // 64 strips, each 128 wide and 2 high, stack into a 128 x 128 square. Green rises by 4 per
        // strip, from 0 to 252, so it stays within its byte.
        for (int32_t y = 0; y < 64; ++y) {
            const gpu::Rect r = {w / 3, h / 3 + y * 2, w / 3 + 128, h / 3 + y * 2 + 2};
            d->ColorFill(device.backBuffer.surface, &r, 0xFF000000u | uint32_t(y * 4) << 8);
        }
    }

    gpu::Device* d = nullptr;
    TempFolder folder;

private:
    runtime::Path savedUser_;
};

TEST_F(FrameImages, ScreenshotTakesTheNextFreeNameAtQuality100) {
    ASSERT_TRUE(folder.Write("screenshots/0000.jpg", "older"));
    ASSERT_TRUE(folder.Write("screenshots/0001.jpg", "old"));
    FillBackBuffer();
    ImageBuffer back;
    // The raw pixels are taken before the save, so the JPEG is compared with what the back buffer
    // held at that moment.
    ASSERT_TRUE(ReadBackBuffer(device, &back));
    ASSERT_TRUE(SaveScreenshot(device));
    // The counter ends one past the name used: 0000 and 0001 are taken, 0002 is written, so 3 is
    // next.
    EXPECT_EQ(MainViewParams.screenshotCounter, 3);
    EXPECT_EQ(folder.Read("screenshots/0000.jpg"), "older");
    EXPECT_EQ(folder.Read("screenshots/0001.jpg"), "old");
    const std::string saved = folder / "screenshots/0002.jpg";
    ASSERT_FALSE(folder.Read("screenshots/0002.jpg").empty());

    // The naming checks above need no Python; only the picture comparison is skipped without it.
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    std::string raw;
    // Rows are appended one at a time through Pixel, so padding between rows cannot get into the
    // file. The script reshapes the bytes to height x width x 4 and needs them tightly packed.
    for (int32_t y = 0; y < back.height; ++y)
        raw.append(reinterpret_cast<const char*>(back.Pixel(0, y)), size_t(back.width) * 4);
    ASSERT_TRUE(folder.Write("back.raw", raw));
    bool ok = false;
    const std::string out = RunPython(
        kCompare,
        {saved, std::to_string(back.width), std::to_string(back.height), folder / "back.raw"}, &ok);
    back.Free();
    ASSERT_TRUE(ok) << out;
    int quality = 0, worst = 0;
    double mean = 0.0;
    ASSERT_EQ(sscanf(out.c_str(), "%d %d %lf", &quality, &worst, &mean), 3) << out;
    EXPECT_EQ(quality, 100);
    // Quality 100 with 4:2:0 chroma: small on flat bars, larger at the
    // coloured edges.
    EXPECT_LT(mean, 1.5) << out;
    EXPECT_LE(worst, 48) << out;
}

TEST_F(FrameImages, ScreenshotFailuresAreLoggedAndKeepOldFiles) {
    // The counter is part of the contract on failure too. A folder that cannot be made still moves
    // it from 0 to 1, while 10000, one past the last four-digit name, stays where it is.
    const struct {
        const char* name;
        int32_t counter;
        bool folderIsAFile;
        const char* logged;
        int32_t counterAfter;
    } cases[] = {
        // A file named like the folder is no folder.
        {"the folder cannot be made", 0, true, "screenshot: the folder could not be made", 1},
        {"no name is left after 9999", 10000, false, "screenshot: no free name in", 10000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder per case keeps the plain file named "screenshots" from the first case out
        // of the second.
        TempFolder user;
        runtime::g_projectFolders.userFolder = runtime::Path(("C:" + user.path()).c_str());
        if (c.folderIsAFile) {
            ASSERT_TRUE(user.Write("screenshots", "a file"));
        }
        MainViewParams.screenshotCounter = c.counter;
        log.lines.clear();
        EXPECT_FALSE(SaveScreenshot(device));
        EXPECT_EQ(MainViewParams.screenshotCounter, c.counterAfter);
        EXPECT_NE(log.Text().find(c.logged), std::string::npos) << log.Text();
        if (c.folderIsAFile) {
            // The file standing in the folder's place must survive the failed save with its
            // content unchanged.
            EXPECT_EQ(user.Read("screenshots"), "a file");
        }
    }
}

// A UI layer whose one screen lays out as a rectangle and draws by
// clearing a part of it.
class SquareUi : public UiLayer {
public:
    bool ComputeLayout(UiScreen*, float (&rect)[4]) override {
        const float r[4] = {10.0f, 20.0f, 42.0f, 36.0f};  // 32 x 16
        for (int k = 0; k < 4; ++k) rect[k] = r[k];
        return true;
    }
    void DrawScreen(dx9::Device& device, UiScreen*) override {
        // These are coordinates in the render target, not on the screen. The layout starts at (10,
        // 20), yet the clear at (0, 0) is expected in the image's first pixel, so the image's
        // origin is the layout's corner.
        const gpu::Rect r = {0, 0, 8, 4};
        device.GetDevice()->Clear(1, &r, gpu::kClearTarget, 0xFF336699u, 1.0f, 0);
    }
};

TEST_F(FrameImages, RenderToImageCopiesTheScreenRowByRow) {
    SquareUi ui;
    SetUiLayer(&ui);
    // A made-up handle: SquareUi ignores the screen it is given, so the address is only passed
    // along and must not be dereferenced.
    UiScreen* screen = reinterpret_cast<UiScreen*>(uintptr_t(0x100));
    ImageBuffer image;
    // With no screens there is nothing to lay out, so the call fails and leaves the caller's image
    // alone.
    EXPECT_FALSE(RenderToImage(device, nullptr, 0, &image));
    EXPECT_EQ(image.pixels8, nullptr);  // untouched
    ASSERT_TRUE(RenderToImage(device, &screen, 1, &image));
    ASSERT_EQ(image.width, 32);
    ASSERT_EQ(image.height, 16);
    // The probes sit on both sides of the 8 x 4 patch's edges: (7, 3) is its last pixel, (8, 3)
    // and (0, 4) are just outside. A wrong row step or a shift by one pixel would change one of
    // them; (31, 15) checks the far corner.
    for (const auto& p :
         {std::pair{0, 0}, std::pair{7, 3}, std::pair{8, 3}, std::pair{0, 4}, std::pair{31, 15}}) {
        const uint8_t* px = image.Pixel(p.first, p.second);
        // Bytes lie in memory as blue, green, red, alpha, so px[2] is the red one. Alpha is left
        // out, which turns the cleared 0xFF336699 into 0x336699.
        const uint32_t bgr = uint32_t(px[2]) << 16 | uint32_t(px[1]) << 8 | px[0];
        const bool inside = p.first < 8 && p.second < 4;
        EXPECT_EQ(bgr, inside ? 0x336699u : 0u) << p.first << "," << p.second;
    }
    image.Free();
}

TEST_F(FrameImages, MipTestTextureHasAFullChainOfCheckers) {
    gpu::Texture* texture = nullptr;
    ASSERT_TRUE(CreateMipTestTexture(device, &texture, 64, 32));
    ASSERT_NE(texture, nullptr);
    // The longer side sets the number of levels. The height of 32 reaches 1 a level earlier and
    // stays there while the width goes from 2 to 1.
    EXPECT_EQ(texture->GetLevelCount(), 7u);  // 64, 32, ..., 1
    // The squares stay 8 texels wide at each level probed, and one of the two colours changes with
    // the level: at level 0, x = 0 and x = 8 differ, and (8, 8) is back to the first colour. Level
    // 3 is only 8 x 4 texels, so a single square fills it.
    const struct {
        uint32_t level, x, y;
        uint16_t want;
    } cases[] = {{0, 0, 0, 0x8410}, {0, 8, 0, 0xFFFF}, {0, 8, 8, 0x8410}, {1, 8, 0, 0x07FF},
                 {1, 0, 8, 0x07FF}, {2, 9, 0, 0x001F}, {2, 0, 0, 0x8410}, {3, 0, 0, 0x8410}};
    for (const auto& c : cases) {
        gpu::LockedRect locked;
        ASSERT_EQ(texture->LockRect(c.level, &locked, nullptr, gpu::kLockReadOnly), gpu::kOk);
        // The pitch counts bytes, so the step to row y is made on a byte pointer and only then
        // cast to 16-bit texels.
        const auto* row = reinterpret_cast<const uint16_t*>(
            static_cast<const uint8_t*>(locked.bits) + size_t(c.y) * locked.pitch);
        EXPECT_EQ(row[c.x], c.want) << "level " << c.level << " at " << c.x << "," << c.y;
        texture->UnlockRect(c.level);
    }
    texture->Release();
    // The pointer still holds the released texture here. A failing call must overwrite it with
    // null, so that the caller is not left with a dangling pointer.
    EXPECT_FALSE(CreateMipTestTexture(device, &texture, 0, 32));
    EXPECT_EQ(texture, nullptr);
}

}  // namespace
