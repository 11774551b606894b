// The frame's pictures: screenshots of the back buffer, UI screens rendered
// into images, and the mip test texture.
#include <cstdio>
#include <cstring>

#include "platform/gpu/gpu.h"
#include "render/camera.h"
#include "render/frame_flow.h"
#include "render/image_buffer.h"
#include "render/render_device.h"
#include "render/render_targets.h"
#include "render/ui_layer.h"
#include "render/view.h"
#include "runtime/base/log_hook.h"
#include "runtime/files/file_system.h"
#include "runtime/files/path.h"
#include "runtime/files/project_folders.h"

namespace render {

namespace gpu = platform::gpu;

namespace {

// Relative to the user folder; SaveScreenshot makes it only once it has found a free name to
// write.
constexpr char kScreenshotFolder[] = "screenshots";
constexpr int32_t kScreenshotQuality = 100;
// "%04d" names run out here; a folder that full is not searched further.
constexpr int32_t kScreenshotNames = 10000;
constexpr uint16_t kMipGrey = 0x8410;
constexpr uint16_t kMipLevelColours[3] = {0xFFFF, 0x07FF, 0x001F};
constexpr uint32_t kMipCell = 8;

// A message longer than the buffer is cut by snprintf, which still ends it with a zero, so a long
// path only loses its tail.
void LogScreenshot(const char* what, const Path* path) {
    char line[600];
    if (path != nullptr) {
        snprintf(line, sizeof(line), "screenshot: %s %s", what, path->ToNarrow().Data());
    } else {
        snprintf(line, sizeof(line), "screenshot: %s", what);
    }
    LogLine(kLogError, line);
}

}  // namespace

// The pixels are read before a name is looked for, so a failed read-back uses up no number. After
// that the result is gathered in ok, which lets one Free serve every outcome.
bool SaveScreenshot(dx9::Device& device) {
    ImageBuffer image;
    if (!ReadBackBuffer(device, &image)) {
        image.Free();
        LogScreenshot("the back buffer could not be read", nullptr);
        return false;
    }
    ViewParams& params = MainViewParams;
    const Path folder = Path::CombineCStr(g_projectFolders.userFolder, kScreenshotFolder);
    Path path;
    bool found = false;
    // The counter lives in MainViewParams, so the next call goes on from where this one stopped.
    // With 0000.jpg to 0002.jpg on disk and the counter at 0, four names are tried, 0003.jpg is
    // taken and the counter is left at 4.
    while (params.screenshotCounter >= 0 && params.screenshotCounter < kScreenshotNames) {
        char name[16];
        // A number counts as used once it is tried, even if the write fails later.
        snprintf(name, sizeof(name), "%04d.jpg", params.screenshotCounter++);
        path = Path::CombineCStr(folder, name);
        if (!PathExists(path)) {
            found = true;
            break;
        }
    }
    bool ok = false;
    if (!found) {
        LogScreenshot("no free name in", &folder);
    } else if (!CreateFolderPath(folder)) {
        LogScreenshot("the folder could not be made:", &folder);
    } else if (!image.SaveJpegFile(path, kScreenshotQuality)) {
        LogScreenshot("could not be written:", &path);
    } else {
        ok = true;
    }
    image.Free();
    return ok;
}

// Draws into a temporary target of the layout's size and copies that into the image. It opens a
// scene of its own, so it must not run between another BeginScene and EndScene.
bool RenderToImage(dx9::Device& device, UiScreen* const* screens, int32_t screenCount,
                   ImageBuffer* image) {
    if (!device.CheckAndRestore()) return false;
    if (screens == nullptr || screenCount <= 0 || screens[0] == nullptr) return false;
    UiLayer& ui = TheUiLayer();
    UiScreen* screen = screens[0];
    float rect[4];
    if (!ui.ComputeLayout(screen, rect)) return false;
    // Fractions are dropped: edges at 10.0 and 110.75 give a width of 100.
    const int32_t width = int32_t(rect[2] - rect[0]);
    const int32_t height = int32_t(rect[3] - rect[1]);
    if (width <= 0 || height <= 0) return false;
    gpu::Device* d = device.GetDevice();
    gpu::Surface* target = nullptr;
    // The true argument asks for a lockable target, without which the LockRect below could not
    // read it.
    if (gpu::Failed(d->CreateRenderTarget(uint32_t(width), uint32_t(height), gpu::Format::A8R8G8B8,
                                          gpu::MultisampleType::None, 0, true, &target)) ||
        target == nullptr) {
        return false;
    }
    // Done before the scene opens, so a failure here has only the target to release.
    if (!image->Create(width, height, true, 0, 3)) {
        target->Release();
        return false;
    }
    d->BeginScene();
    d->SetRenderTarget(0, target);
    // No depth surface: the frame's own may be smaller than this target, which Direct3D 9 does not
    // allow.
    d->SetDepthStencilSurface(nullptr);
    // Colour 0 includes alpha, so pixels the screen leaves untouched stay transparent.
    d->Clear(0, nullptr, gpu::kClearTarget, 0, 1.0f, 0);
    const gpu::Viewport viewport = {0, 0, uint32_t(width), uint32_t(height), 0.0f, 1.0f};
    d->SetViewport(&viewport);
    SetDefaultStates(d);
    Camera camera;
    camera.screenRect = {0.0f, 0.0f, float(width), float(height)};
    camera.SetScreenRotation(0);
    camera.ApplyScreenTransforms(*d);
    ui.BeginRenderer(camera, false);
    ui.UploadScreenTextures(device, screen);
    ui.DrawScreen(device, screen);
    d->EndScene();
    gpu::LockedRect locked;
    if (gpu::Succeeded(target->LockRect(&locked, nullptr, gpu::kLockReadOnly))) {
        // Copied row by row since the surface's pitch may exceed width * 4. A8R8G8B8 lies in
        // memory as B, G, R, A, the image's own byte order.
        for (int32_t row = 0; row < height; ++row) {
            std::memcpy(image->pixels8 + size_t(row) * size_t(image->pitch),
                        static_cast<const uint8_t*>(locked.bits) + size_t(row) * locked.pitch,
                        size_t(width) * 4);
        }
        target->UnlockRect();
    }
    target->Release();
    ui.ResetPacker();
    // The device's own targets come back for the next frame.
    d->SetRenderTarget(0, device.backBuffer.surface);
    d->SetDepthStencilSurface(device.depthStencil.surface);
    return true;
}

bool CreateMipTestTexture(dx9::Device& device, gpu::Texture** out, uint32_t width,
                          uint32_t height) {
    gpu::Device* d = device.GetDevice();
    *out = nullptr;
    if (d == nullptr || width == 0 || height == 0) return false;
    uint32_t levels = 0;
    // One level for each halving of the width until it reaches 0: a width of 256 gives 9 levels.
    for (uint32_t w = width; w > 0; w >>= 1) ++levels;
    if (gpu::Failed(d->CreateTexture(width, height, levels, 0, gpu::Format::R5G6B5,
                                     gpu::Pool::Managed, out)) ||
        *out == nullptr) {
        *out = nullptr;
        return false;
    }
    for (uint32_t level = 0; level < levels; ++level) {
        // The shorter side runs out first and is held at 1: 64 x 16 has a level 5 of 2 x 1.
        const uint32_t w = width >> level > 0 ? width >> level : 1;
        const uint32_t h = height >> level > 0 ? height >> level : 1;
        const uint16_t colour = kMipLevelColours[level < 2 ? level : 2];
        gpu::LockedRect locked;
        if (gpu::Failed((*out)->LockRect(level, &locked, nullptr, 0))) continue;
        for (uint32_t y = 0; y < h; ++y) {
            auto* row = reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(locked.bits) +
                                                    size_t(y) * locked.pitch);
            for (uint32_t x = 0; x < w; ++x) {
                // Neighbouring cells differ in parity: (9, 3) gives 1 + 0, the level's colour; (9,
                // 9) gives 1 + 1, grey.
                row[x] = ((x / kMipCell + y / kMipCell) & 1) != 0 ? colour : kMipGrey;
            }
        }
        (*out)->UnlockRect(level);
    }
    return true;
}

}  // namespace render
