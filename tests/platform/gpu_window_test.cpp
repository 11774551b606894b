// The GPU layer in a real SDL2 window. Needs a display: CTest runs this
// case under xvfb-run; without one it is skipped.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "gpu_test_support.h"

using namespace gpu_test;

TEST(GpuWindow, DrawsIntoAnSdlWindowAndReadsWhatItShows) {
    const char* display = getenv("DISPLAY");
    if (display == nullptr || display[0] == 0) GTEST_SKIP() << "no display (run under xvfb-run)";
    // CreateHeadlessDevice does this itself, but this test builds its own device, so the limit
    // must be set here before any renderer starts. A value already in the environment is kept.
    LimitRendererThreads();
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    constexpr int kWidth = 64, kHeight = 48;
    SDL_Window* window = SDL_CreateWindow("gpu", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                                          kWidth, kHeight, SDL_WINDOW_OPENGL);
    ASSERT_NE(window, nullptr) << SDL_GetError();

    Direct3D* d3d = Direct3DCreate9(kSdkVersion);
    // With SDL's video up, the adapter reports the display's own mode.
    DisplayMode desktop;
    ASSERT_EQ(d3d->GetAdapterDisplayMode(0, &desktop), kOk);
    EXPECT_GE(desktop.width, uint32_t(kWidth));
    EXPECT_GT(d3d->GetAdapterModeCount(0, Format::X8R8G8B8), 0u);

    PresentParameters p = {};
    p.backBufferFormat = Format::X8R8G8B8;  // a window's size is taken when none is given
    p.backBufferCount = 1;
    p.swapEffect = SwapEffect::Copy;
    p.deviceWindow = window;
    p.windowed = 1;
    p.presentationInterval = kPresentIntervalImmediate;
    Device* device = nullptr;
    ASSERT_EQ(
        d3d->CreateDevice(0, DeviceType::Hal, window, kCreateHardwareVertexProcessing, &p, &device),
        kOk);
    Surface* back = nullptr;
    device->GetBackBuffer(0, 0, &back);
    SurfaceDesc desc;
    back->GetDesc(&desc);
    // GetBackBuffer hands out a reference; keeping it would upset the release and leak counts
    // checked at the end.
    back->Release();
    EXPECT_EQ(desc.width, uint32_t(kWidth));
    EXPECT_EQ(desc.height, uint32_t(kHeight));

    // A pre-transformed quad over the top-left quarter.
    struct Tl {
        float x, y, z, rhw;
        uint32_t colour;
    };
    // Direct3D 9 puts pixel centres on whole coordinates, so edges are moved by half a pixel: from
    // -0.5 to 31.5 and 23.5 the quad covers columns 0 to 31 and rows 0 to 23.
    const float w = kWidth / 2 - 0.5f, h = kHeight / 2 - 0.5f;
    const Tl quad[4] = {{-0.5f, -0.5f, 0.5f, 1.0f, 0xFFFF8000u},
                        {w, -0.5f, 0.5f, 1.0f, 0xFFFF8000u},
                        {-0.5f, h, 0.5f, 1.0f, 0xFFFF8000u},
                        {w, h, 0.5f, 1.0f, 0xFFFF8000u}};
    Surface* front = nullptr;
    ASSERT_EQ(device->CreateOffscreenPlainSurface(kWidth, kHeight, Format::A8R8G8B8,
                                                  Pool::SystemMem, &front),
              kOk);
    // Reads the copy made by the latest GetFrontBufferData, not the live window. The pitch is in
    // bytes, hence the division by 4 to step in pixels.
    auto shown = [&](int x, int y) {
        LockedRect locked;
        front->LockRect(&locked, nullptr, kLockReadOnly);
        const uint32_t p = static_cast<uint32_t*>(locked.bits)[y * (locked.pitch / 4) + x];
        front->UnlockRect();
        return p;
    };
    for (int frame = 0; frame < 3; ++frame) {
        ASSERT_EQ(device->BeginScene(), kOk);
        device->Clear(0, nullptr, kClearTarget, 0xFF2040C0u, 1.0f, 0);
        device->SetFVF(kFvfXyzRhw | kFvfDiffuse);
        device->SetRenderState(RenderState::CullMode, uint32_t(Cull::None));
        device->SetTexture(0, nullptr);
        ASSERT_EQ(device->DrawPrimitiveUP(PrimitiveType::TriangleStrip, 2, quad, sizeof(Tl)), kOk);
        ASSERT_EQ(device->EndScene(), kOk);
        ASSERT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), kOk);
    }
    ASSERT_EQ(device->GetFrontBufferData(0, front), kOk);
    EXPECT_EQ(shown(2, 2), 0xFFFF8000u);  // top left stays top left in the window
    // The other three quarters must keep the clear colour; an upside-down picture would show
    // orange at (2, 26).
    EXPECT_EQ(shown(kWidth - 3, kHeight - 3), 0xFF2040C0u);
    EXPECT_EQ(shown(kWidth / 2 + 2, 2), 0xFF2040C0u);
    EXPECT_EQ(shown(2, kHeight / 2 + 2), 0xFF2040C0u);

    // The gamma ramp applies to what the window shows.
    GammaRamp ramp;
    // Multiplying by 257 spreads a byte over 16 bits. Red 255 becomes 127 * 257 = 0x7F7F and shows
    // as 0x7F, green 0x80 becomes 0x4040 and shows as 0x40.
    for (int k = 0; k < 256; ++k)
        ramp.red[k] = ramp.green[k] = ramp.blue[k] = uint16_t((k / 2) * 257);
    device->SetGammaRamp(0, 0, &ramp);
    // Nothing is drawn again: the copy swap effect leaves the back buffer's contents in place.
    ASSERT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), kOk);
    ASSERT_EQ(device->GetFrontBufferData(0, front), kOk);
    EXPECT_EQ(shown(2, 2), 0xFF7F4000u);
    // The ramp must not alter the back buffer itself. The mask drops the top byte, which X8R8G8B8
    // leaves unused.
    EXPECT_EQ(ReadBackBuffer(device)[0] & 0x00FFFFFFu, 0x00FF8000u);

    // The surface goes before the device so that the device's last reference can reach zero, and
    // the window outlives the device that presents to it.
    front->Release();
    EXPECT_EQ(device->Release(), 0u);
    EXPECT_EQ(LastLeakCount(), 0u);
    d3d->Release();
    SDL_DestroyWindow(window);
    SDL_Quit();
}
