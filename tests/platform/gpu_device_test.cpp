// Headless rendering through the GPU layer: every case draws into targets
// and reads the pixels back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "gpu_test_support.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"

using namespace gpu_test;

namespace {

// Side in pixels of the fixture's back buffer. The tests index pixels with positions worked out
// for 16: clip x = 0 falls between columns 7 and 8, and pixels[4 * kSize + 12] is column 12 of row
// 4, in the right half. Another size would need those positions and the occlusion count of 32
// worked out again.
constexpr uint32_t kSize = 16;

// Passes positions through unchanged, so the quads are given directly in clip space. The output
// vUv is linked by name with the input of kTexturePs and has to keep the same spelling there.
// kConstantPs reads no varying, which lets this one vertex program serve both pixel programs.
constexpr const char* kPassVs =
    "layout(location = POSITION0) in vec4 position;\n"
    "layout(location = TEXCOORD0) in vec2 uv;\n"
    "out vec2 vUv;\n"
    "void main() { gl_Position = position; vUv = uv; }\n";

// Colour from constant register 0.
constexpr const char* kConstantPs = "void main() { oC0 = c[0]; }\n";

// Samples at the interpolated uv. DrawTexturedQuad supplies the texture for s0 through stage 0.
constexpr const char* kTexturePs =
    "uniform sampler2D s0;\nin vec2 vUv;\n"
    "void main() { oC0 = texture(s0, vUv); }\n";

// Gives each test a fresh 16 x 16 headless device with a position and uv declaration, a
// pass-through vertex program and two pixel programs. A test changes state and draws with the
// helpers, then reads the pixels back. State left by one test can't reach the next, because the
// device is built and torn down around each of them.
class GpuDevice : public ::testing::Test {
protected:
    // Builds the device from the bottom up: the Direct3D object, the device, then the objects made
    // from the device. A failed assertion here returns at once and the test body is skipped, but
    // TearDown still runs, so the members must stay null until they are filled.
    void SetUp() override {
        // The fault switches are reached through a global accessor rather than through the device,
        // so they are put back before anything is created. A creation failure or memory limit left
        // switched on would otherwise hit the calls below.
        TestFaults().Reset();
        d3d_ = Direct3DCreate9(kSdkVersion);
        ASSERT_NE(d3d_, nullptr);
        device_ = CreateHeadlessDevice(d3d_, kSize, kSize);
        ASSERT_NE(device_, nullptr) << "no headless OpenGL 3.3 context";
        declaration_ = PositionUvDeclaration(device_);
        vs_ = MakeVertexShader(device_, kPassVs);
        constantPs_ = MakePixelShader(device_, kConstantPs);
        texturePs_ = MakePixelShader(device_, kTexturePs);
        ASSERT_NE(vs_, nullptr);
        ASSERT_NE(constantPs_, nullptr);
        ASSERT_NE(texturePs_, nullptr);
        // The declaration and vertex program stay bound for the whole test; the draw helpers
        // choose only the pixel program. A test that wants the fixed-function stages has to bind a
        // null vertex program itself.
        device_->SetVertexDeclaration(declaration_);
        device_->SetVertexShader(vs_);
        // Most cases draw flat: depth testing is turned on where it is tested.
        device_->SetRenderState(RenderState::ZEnable, 0);
    }

    // Undoes SetUp in reverse and acts as a leak check for each test. Bindings are dropped first,
    // then the fixture's references, and only then the device, so a test that forgets to release
    // an object of its own fails here even when its pixels were right.
    void TearDown() override {
        if (device_ != nullptr) {
            device_->SetVertexDeclaration(nullptr);
            device_->SetVertexShader(nullptr);
            device_->SetPixelShader(nullptr);
            for (Unknown* o :
                 std::initializer_list<Unknown*>{declaration_, vs_, constantPs_, texturePs_})
                if (o != nullptr) o->Release();
            // Zero means that no other reference to the device is left. The leak count is read
            // after this call because it reports on the device that has just gone.
            EXPECT_EQ(device_->Release(), 0u);
            EXPECT_EQ(LastLeakCount(), 0u);
        }
        if (d3d_ != nullptr) d3d_->Release();
        // Faults switched on by the test body must not outlive it, as the next test may belong to
        // the other fixture or another suite.
        TestFaults().Reset();
    }

    // Draws two triangles in one colour between clip-space corners, with y pointing up, so y from
    // 0.5 to 1 is the top quarter of the target. It leaves constantPs_ bound and the colour in
    // pixel register 0. AlphaTestVariantsStayInStep relies on that when it draws again without
    // setting either. A failed assertion ends only this helper, not the calling test.
    void DrawColourQuad(float x0, float y0, float x1, float y1, float z, const float rgba[4]) {
        device_->SetPixelShader(constantPs_);
        device_->SetPixelShaderConstantF(0, rgba, 1);
        Vertex v[6];
        QuadVertices(x0, y0, x1, y1, z, v);
        ASSERT_EQ(device_->DrawPrimitiveUP(PrimitiveType::TriangleList, 2, v, sizeof(Vertex)), kOk);
    }

    // Covers the whole viewport with the texture, uv running over the full quad. Stage 0 is
    // emptied afterwards because a bound texture is kept alive by its binding, and callers expect
    // their final Release to return 0.
    void DrawTexturedQuad(BaseTexture* texture) {
        device_->SetPixelShader(texturePs_);
        device_->SetTexture(0, texture);
        Vertex v[6];
        QuadVertices(-1.0f, -1.0f, 1.0f, 1.0f, 0.5f, v);
        ASSERT_EQ(device_->DrawPrimitiveUP(PrimitiveType::TriangleList, 2, v, sizeof(Vertex)), kOk);
        device_->SetTexture(0, nullptr);
    }

    // Creates a managed texture with a single level and fills it from tightly described rows;
    // rowBytes is both the step through the source and the amount copied per row. The caller owns
    // the returned reference and gets null when creation fails. It suits formats with one stored
    // row per pixel row, so the block-compressed test fills its textures itself.
    Texture* MakeTexture(uint32_t w, uint32_t h, Format format, const void* bytes,
                         uint32_t rowBytes) {
        Texture* t = nullptr;
        EXPECT_EQ(device_->CreateTexture(w, h, 1, 0, format, Pool::Managed, &t), kOk);
        if (t == nullptr) return nullptr;
        LockedRect locked;
        EXPECT_EQ(t->LockRect(0, &locked, nullptr, 0), kOk);
        // Rows are copied one at a time because the locked pitch is the device's choice and may be
        // larger than rowBytes.
        for (uint32_t y = 0; y < h; ++y)
            memcpy(static_cast<uint8_t*>(locked.bits) + size_t(y) * locked.pitch,
                   static_cast<const uint8_t*>(bytes) + size_t(y) * rowBytes, rowBytes);
        EXPECT_EQ(t->UnlockRect(0), kOk);
        return t;
    }

    // Created first and released last, since the device is made from it.
    Direct3D* d3d_ = nullptr;
    // Null until creation succeeds. TearDown uses it to decide whether there is anything to
    // unbind, release and check for leaks.
    Device* device_ = nullptr;
    VertexDeclaration* declaration_ = nullptr;
    VertexShader* vs_ = nullptr;
    PixelShader* constantPs_ = nullptr;
    PixelShader* texturePs_ = nullptr;
};

// Clears the whole target, then two rectangles, then through a half-width viewport. Each step
// keeps the pixels of the one before, so a clear that spills over shows as a wrong colour outside
// its area.
TEST_F(GpuDevice, ClearsWholeTargetsAndRectangles) {
    ASSERT_EQ(device_->Clear(0, nullptr, kClearTarget | kClearZBuffer | kClearStencil, 0xFF336699u,
                             1.0f, 0),
              kOk);
    std::vector<uint32_t> pixels = ReadBackBuffer(device_);
    ASSERT_EQ(pixels.size(), kSize * kSize);
    for (uint32_t p : pixels) ASSERT_EQ(p, 0xFF336699u);

    // Right and bottom edges are exclusive: {2, 3, 5, 4} covers columns 2 to 4 of row 3 alone,
    // three pixels. The second rectangle is cut at 16 and covers 6 x 6 pixels.
    const Rect rects[2] = {{2, 3, 5, 4}, {10, 10, 40, 40}};  // the second is cut at the edge
    ASSERT_EQ(device_->Clear(2, rects, kClearTarget, 0x80FF0000u, 1.0f, 0), kOk);
    pixels = ReadBackBuffer(device_);
    for (uint32_t y = 0; y < kSize; ++y)
        for (uint32_t x = 0; x < kSize; ++x) {
            // The second term needs no upper bound, because the loops already stop at the edge
            // where the rectangle is cut.
            const bool in = (x >= 2 && x < 5 && y == 3) || (x >= 10 && y >= 10);
            ASSERT_EQ(pixels[y * kSize + x], in ? 0x80FF0000u : 0xFF336699u) << x << "," << y;
        }

    // The viewport bounds a clear; the colour write mask does not.
    const Viewport half = {0, 0, kSize / 2, kSize, 0.0f, 1.0f};
    device_->SetViewport(&half);
    // With all colour channels masked off a draw would leave the target as it is. Pixel 0 turning
    // green below shows that the clear doesn't look at this mask.
    device_->SetRenderState(RenderState::ColorWriteEnable, 0);
    ASSERT_EQ(device_->Clear(0, nullptr, kClearTarget, 0xFF00FF00u, 1.0f, 0), kOk);
    pixels = ReadBackBuffer(device_);
    EXPECT_EQ(pixels[0], 0xFF00FF00u);
    // Column 15 lies outside the 8-pixel viewport and outside both rectangles, so it still holds
    // the colour of the very first clear.
    EXPECT_EQ(pixels[kSize - 1], 0xFF336699u);
}

// Fills a render target level as a whole, then in part, and checks that a rectangle reaching past
// the surface is refused. That differs from Clear, which cuts such a rectangle at the edge.
TEST_F(GpuDevice, ColorFillFillsOnlyItsRectangle) {
    Texture* target = nullptr;
    ASSERT_EQ(device_->CreateTexture(8, 8, 1, kUsageRenderTarget, Format::A8R8G8B8, Pool::Default,
                                     &target),
              kOk);
    Surface* surface = nullptr;
    ASSERT_EQ(target->GetSurfaceLevel(0, &surface), kOk);
    ASSERT_EQ(device_->ColorFill(surface, nullptr, 0xFF808080u), kOk);
    const Rect r = {1, 2, 4, 3};
    ASSERT_EQ(device_->ColorFill(surface, &r, 0x12345678u), kOk);
    // The right edge 9 is past the width of 8. The refusal must also write nothing: columns 4 to 7
    // of row 4 are compared with the grey fill below and would be 0 after a partly clipped fill.
    const Rect outside = {4, 4, 9, 5};
    EXPECT_EQ(device_->ColorFill(surface, &outside, 0), kErrInvalidCall);
    const std::vector<uint32_t> pixels = ReadTarget(device_, surface);
    for (uint32_t y = 0; y < 8; ++y)
        for (uint32_t x = 0; x < 8; ++x)
            ASSERT_EQ(pixels[y * 8 + x], (y == 2 && x >= 1 && x < 4) ? 0x12345678u : 0xFF808080u);
    // The level surface goes first. It shares the texture's reference count, so the texture can
    // only report 0 once the surface has been let go.
    surface->Release();
    EXPECT_EQ(target->Release(), 0u);
}

// A pre-transformed quad from (-0.5, -0.5) to (w - 0.5, h - 0.5) covers every
// pixel once, and texel (x, y) lands on pixel (x, y): rows run top-down and
// pixel centres sit on integer coordinates. Drawn by the fixed-function
// stages (no programs bound).
// A fill stores the colour as the surface's format holds it: the alpha of
// an A8 texel, luminance and alpha of an A8L8 texel.
TEST_F(GpuDevice, ColorFillStoresTheColourInTheFormatsChannels) {
    // One format with the colour given to ColorFill, the size of a texel in bytes, and the value
    // those bytes must form as a little-endian number.
    struct Case {
        Format format;
        uint32_t argb;
        uint32_t bytes;
        uint32_t texel;
    };
    // The same colour goes into each format. A8 keeps only the alpha 0x80. A8L8 takes its
    // luminance from red, 0xFF, in the low byte and the alpha in the high byte, giving 0x80FF.
    // A8R8G8B8 keeps all four channels.
    const Case cases[] = {
        {Format::A8, 0x80FF4020u, 1, 0x80u},
        {Format::A8L8, 0x80FF4020u, 2, 0x80FFu},
        {Format::A8R8G8B8, 0x80FF4020u, 4, 0x80FF4020u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(uint32_t(c.format));
        Surface* s = nullptr;
        ASSERT_EQ(device_->CreateOffscreenPlainSurface(4, 4, c.format, Pool::Default, &s), kOk);
        ASSERT_EQ(device_->ColorFill(s, nullptr, c.argb), kOk);
        LockedRect locked;
        ASSERT_EQ(s->LockRect(&locked, nullptr, kLockReadOnly), kOk);
        // Starts at zero because the copy fills only the low one, two or four bytes, and the
        // comparison uses all 32 bits.
        uint32_t texel = 0;
        // Reads the last texel, column 3 of row 3, so a fill that stops short of the final row or
        // column is noticed. For A8L8 that is 6 bytes into the row found at three pitches.
        memcpy(&texel, static_cast<const uint8_t*>(locked.bits) + locked.pitch * 3 + c.bytes * 3,
               c.bytes);
        EXPECT_EQ(texel, c.texel);
        s->UnlockRect();
        s->Release();
    }
}

// Draws a texture one to one through the fixed-function stages and requires exact equality for all
// 256 pixels. A shift by one texel, a flipped row order or blending between neighbours would show.
// A second, untextured draw then checks how the vertex colour is applied.
TEST_F(GpuDevice, FixedFunctionMapsTexelsOntoPixelsExactly) {
    uint32_t texels[kSize * kSize];
    // Fills the texture with widely varying opaque colours: bits 8 to 31 of the product become the
    // colour and the top byte is forced to 0xFF. For k = 1 the product is 0x9E3779B1 and the texel
    // 0xFF9E3779. Neighbours differ clearly, so an offset can't pass unnoticed.
    for (uint32_t k = 0; k < kSize * kSize; ++k) texels[k] = 0xFF000000u | (k * 2654435761u >> 8);
    Texture* t = MakeTexture(kSize, kSize, Format::A8R8G8B8, texels, kSize * 4);
    ASSERT_NE(t, nullptr);
    // The member order has to follow the FVF codes given below: position with rhw, diffuse colour,
    // then one pair of texture coordinates. The size of the struct is passed as the stride.
    struct Tl {
        float x, y, z, rhw;
        uint32_t colour;
        float u, v;
    };
    // The far edge is 15.5, which makes the quad exactly 16 pixels wide from -0.5. At pixel x the
    // interpolated u is (x + 0.5) / 16, so pixel 3 samples at 3.5 / 16, the centre of texel 3.
    // Without the half-pixel shift the samples would fall on texel borders.
    const float e = float(kSize) - 0.5f;
    const Tl quad[4] = {{-0.5f, -0.5f, 0.5f, 1.0f, 0xFFFFFFFFu, 0.0f, 0.0f},
                        {e, -0.5f, 0.5f, 1.0f, 0xFFFFFFFFu, 1.0f, 0.0f},
                        {-0.5f, e, 0.5f, 1.0f, 0xFFFFFFFFu, 0.0f, 1.0f},
                        {e, e, 0.5f, 1.0f, 0xFFFFFFFFu, 1.0f, 1.0f}};
    // Both programs have to be unbound for the fixed-function stages to take over, since SetUp
    // bound a vertex program.
    device_->SetVertexShader(nullptr);
    device_->SetPixelShader(nullptr);
    ASSERT_EQ(device_->SetFVF(kFvfXyzRhw | kFvfDiffuse | kFvfTex1), kOk);
    device_->SetRenderState(RenderState::CullMode, uint32_t(Cull::None));
    device_->SetTexture(0, t);
    ASSERT_EQ(device_->DrawPrimitiveUP(PrimitiveType::TriangleStrip, 2, quad, sizeof(Tl)), kOk);
    std::vector<uint32_t> pixels = ReadBackBuffer(device_);
    for (uint32_t k = 0; k < kSize * kSize; ++k) ASSERT_EQ(pixels[k], texels[k]) << k;

    // Diffuse times texture, the default stage 0 operation; no texture reads white.
    Tl tinted[4];
    memcpy(tinted, quad, sizeof(quad));
    // White times 0x80 grey gives 0x80 in each colour channel. The comparison allows one step for
    // rounding in the multiplication.
    for (Tl& v : tinted) v.colour = 0xFF808080u;
    device_->SetTexture(0, nullptr);
    ASSERT_EQ(device_->DrawPrimitiveUP(PrimitiveType::TriangleStrip, 2, tinted, sizeof(Tl)), kOk);
    pixels = ReadBackBuffer(device_);
    EXPECT_TRUE(Near(pixels[5], 0xFF808080u, 1)) << std::hex << pixels[5];
    device_->SetTexture(0, nullptr);
    EXPECT_EQ(t->Release(), 0u);
}

// Checks source-alpha blending first and the alpha test after it, with the same quarter-opaque red
// in both parts. Blending is switched off in between so that a pixel that passes the alpha test is
// written unmixed.
TEST_F(GpuDevice, BlendsAndAlphaTests) {
    device_->Clear(0, nullptr, kClearTarget, 0xFF0000FFu, 1.0f, 0);
    device_->SetRenderState(RenderState::AlphaBlendEnable, 1);
    device_->SetRenderState(RenderState::SrcBlend, uint32_t(Blend::SrcAlpha));
    device_->SetRenderState(RenderState::DestBlend, uint32_t(Blend::InvSrcAlpha));
    // At alpha 0.25 the blend gives red 0.25 * 255 = 63.75, which rounds to 0x40, and leaves 0.75
    // * 255 = 191.25 of the blue, 0xBF. The alpha byte is masked out below because it is blended
    // as well and isn't what is being tested.
    const float red[4] = {1.0f, 0.0f, 0.0f, 0.25f};
    DrawColourQuad(-1.0f, -1.0f, 1.0f, 1.0f, 0.5f, red);
    std::vector<uint32_t> pixels = ReadBackBuffer(device_);
    // 0.25 red over blue.
    EXPECT_TRUE(Near(pixels[0] & 0x00FFFFFFu, 0x004000BFu, 1)) << std::hex << pixels[0];
    device_->SetRenderState(RenderState::AlphaBlendEnable, 0);

    // Alpha 0.25 is 64 at 8 bits: "greater than 100" rejects, "greater than 32" passes.
    device_->Clear(0, nullptr, kClearTarget, 0xFF000000u, 1.0f, 0);
    device_->SetRenderState(RenderState::AlphaTestEnable, 1);
    device_->SetRenderState(RenderState::AlphaFunc, uint32_t(Cmp::Greater));
    device_->SetRenderState(RenderState::AlphaRef, 100);
    // Each half gets the same colour and a different reference, so one read-back shows both
    // outcomes: column 2 must still be the black of the clear and column 12 must be red.
    DrawColourQuad(-1.0f, -1.0f, 0.0f, 1.0f, 0.5f, red);
    device_->SetRenderState(RenderState::AlphaRef, 32);
    DrawColourQuad(0.0f, -1.0f, 1.0f, 1.0f, 0.5f, red);
    pixels = ReadBackBuffer(device_);
    EXPECT_EQ(pixels[4 * kSize + 2], 0xFF000000u);
    EXPECT_EQ(pixels[4 * kSize + 12] & 0x00FFFFFFu, 0x00FF0000u);
    // Equal compares at 8 bits too.
    device_->SetRenderState(RenderState::AlphaFunc, uint32_t(Cmp::Equal));
    device_->SetRenderState(RenderState::AlphaRef, 64);
    // 0.25 * 255 is 63.75, which equals the reference 64 only after rounding to 8 bits. A
    // comparison on the unrounded value would reject the quad and leave column 2 black.
    const float green[4] = {0.0f, 1.0f, 0.0f, 0.25f};
    DrawColourQuad(-1.0f, -1.0f, 1.0f, 1.0f, 0.5f, green);
    pixels = ReadBackBuffer(device_);
    EXPECT_EQ(pixels[4 * kSize + 2] & 0x00FFFFFFu, 0x0000FF00u);
}

// Alpha-tested draws use a program variant of their own: registers and the
// reference set while the other variant is in use must reach it, and the
// fixed stages get the test too.
TEST_F(GpuDevice, AlphaTestVariantsStayInStep) {
    // Blue, faint red and green tell the stages apart: blue is what an outdated register would
    // still show, faint red has alpha 64 for the reference tests, and green is the value that has
    // to reach both variants.
    const float blue[4] = {0.0f, 0.0f, 1.0f, 1.0f}, faint[4] = {1.0f, 0.0f, 0.0f, 0.25f},
                green[4] = {0.0f, 1.0f, 0.0f, 1.0f};
    // Prepared for a draw without the helper. DrawColourQuad would write register 0 again and hide
    // a variant that had missed the earlier write.
    Vertex right[6];
    QuadVertices(0.0f, -1.0f, 1.0f, 1.0f, 0.5f, right);
    device_->Clear(0, nullptr, kClearTarget, 0xFF000000u, 1.0f, 0);
    DrawColourQuad(-1.0f, -1.0f, 1.0f, 1.0f, 0.5f, blue);
    device_->SetRenderState(RenderState::AlphaTestEnable, 1);
    device_->SetRenderState(RenderState::AlphaFunc, uint32_t(Cmp::Greater));
    device_->SetRenderState(RenderState::AlphaRef, 100);
    // Rejected everywhere, as 64 isn't greater than 100. It still writes register 0 while the
    // alpha-tested variant is in use; the green draw after it writes the register again and passes
    // with alpha 255.
    DrawColourQuad(-1.0f, -1.0f, 1.0f, 1.0f, 0.5f, faint);
    DrawColourQuad(-1.0f, -1.0f, 0.0f, 1.0f, 0.5f, green);
    device_->SetRenderState(RenderState::AlphaTestEnable, 0);
    // Draws the right half with the plain variant, which last drew with blue in register 0. Green
    // has been set since then, under the other variant, so blue in column 12 would mean the write
    // never arrived here.
    ASSERT_EQ(device_->DrawPrimitiveUP(PrimitiveType::TriangleList, 2, right, sizeof(Vertex)), kOk);
    std::vector<uint32_t> pixels = ReadBackBuffer(device_);
    EXPECT_EQ(pixels[4 * kSize + 2], 0xFF00FF00u);
    EXPECT_EQ(pixels[4 * kSize + 12], 0xFF00FF00u) << "the plain program kept an old register";

    // A reference changed while the test is off holds when it comes back on.
    device_->SetRenderState(RenderState::AlphaRef, 32);
    device_->SetRenderState(RenderState::AlphaTestEnable, 1);
    // Alpha 64 passes against the new reference of 32 and would fail against the old 100, so red
    // at pixel 0 shows that the new value is in use.
    DrawColourQuad(-1.0f, -1.0f, 1.0f, 1.0f, 0.5f, faint);
    EXPECT_EQ(ReadBackBuffer(device_)[0] & 0x00FFFFFFu, 0x00FF0000u);

    struct Case {
        Cmp func;
        uint32_t expected;
    };
    // Never must keep the cleared black and Always must let even alpha 0 through. The value 0 is
    // also passed as a function and is expected to act like Always rather than reject the draw.
    for (const Case c : {Case{Cmp::Never, 0xFF000000u}, Case{Cmp::Always, 0x0000FF00u},
                         Case{Cmp(0), 0x0000FF00u}}) {
        device_->Clear(0, nullptr, kClearTarget, 0xFF000000u, 1.0f, 0);
        device_->SetRenderState(RenderState::AlphaFunc, uint32_t(c.func));
        // Alpha 0 is below the reference of 32 still in force, so only the function decides
        // whether the green appears. Only colour bits are compared, because the drawn pixel stores
        // its alpha of 0.
        const float clear[4] = {0.0f, 1.0f, 0.0f, 0.0f};
        DrawColourQuad(-1.0f, -1.0f, 1.0f, 1.0f, 0.5f, clear);
        EXPECT_EQ(ReadBackBuffer(device_)[0] & 0x00FFFFFFu, c.expected & 0x00FFFFFFu)
            << "function " << uint32_t(c.func);
    }

    // The fixed stages: diffuse alpha 0x40 (stage 0 takes its alpha from the
    // diffuse colour) against references either side.
    struct Tl {
        // No texture coordinates here, so the layout matches the shorter FVF code below.
        float x, y, z, rhw;
        uint32_t colour;
    };
    const float e = float(kSize);
    const Tl quad[4] = {{0.0f, 0.0f, 0.5f, 1.0f, 0x40FFFFFFu},
                        {e, 0.0f, 0.5f, 1.0f, 0x40FFFFFFu},
                        {0.0f, e, 0.5f, 1.0f, 0x40FFFFFFu},
                        {e, e, 0.5f, 1.0f, 0x40FFFFFFu}};
    device_->SetVertexShader(nullptr);
    device_->SetPixelShader(nullptr);
    ASSERT_EQ(device_->SetFVF(kFvfXyzRhw | kFvfDiffuse), kOk);
    device_->SetRenderState(RenderState::CullMode, uint32_t(Cull::None));
    device_->SetTextureStageState(0, TextureStageState::AlphaArg1, kTaDiffuse);
    device_->SetRenderState(RenderState::AlphaFunc, uint32_t(Cmp::Greater));
    // Diffuse alpha 0x40 is 64: against 100 the white quad is rejected and black remains, against
    // 32 it is drawn. The target is cleared on each pass so that one result can't stand in for the
    // other.
    for (const uint32_t ref : {100u, 32u}) {
        device_->Clear(0, nullptr, kClearTarget, 0xFF000000u, 1.0f, 0);
        device_->SetRenderState(RenderState::AlphaRef, ref);
        ASSERT_EQ(device_->DrawPrimitiveUP(PrimitiveType::TriangleStrip, 2, quad, sizeof(Tl)), kOk);
        EXPECT_EQ(ReadBackBuffer(device_)[5] & 0x00FFFFFFu, ref == 100u ? 0u : 0x00FFFFFFu)
            << "reference " << ref;
    }
    device_->SetFVF(0);
    device_->SetVertexDeclaration(declaration_);
}

// Runs the depth comparison in both directions and then with the test switched off, and finishes
// with culling. The steps build on one depth buffer: the first quad leaves 0.2 in it, and the
// draws that follow are judged against that.
TEST_F(GpuDevice, DepthTestAndCulling) {
    device_->SetRenderState(RenderState::ZEnable, 1);
    // Depth is cleared to 1.0, the far end, so the first quad passes under the default comparison.
    // Without this clear the result would depend on what the depth buffer held.
    device_->Clear(0, nullptr, kClearTarget | kClearZBuffer, 0xFF000000u, 1.0f, 0);
    const float red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0, 1}, blue[4] = {0, 0, 1, 1};
    DrawColourQuad(-1, -1, 1, 1, 0.2f, red);
    DrawColourQuad(-1, -1, 1, 1, 0.8f, green);  // behind: rejected
    EXPECT_EQ(ReadBackBuffer(device_)[0], 0xFFFF0000u);
    // With the comparison reversed, the green quad at 0.8 that was rejected a moment ago now
    // passes against the stored 0.2. It covers the left half only, which leaves the right half for
    // the draw without a depth test.
    device_->SetRenderState(RenderState::ZFunc, uint32_t(Cmp::Greater));
    DrawColourQuad(-1, -1, 0, 1, 0.8f, green);
    device_->SetRenderState(RenderState::ZEnable, 0);
    DrawColourQuad(0, -1, 1, 1, 0.9f, blue);
    std::vector<uint32_t> pixels = ReadBackBuffer(device_);
    EXPECT_EQ(pixels[0], 0xFF00FF00u);
    EXPECT_EQ(pixels[kSize - 1], 0xFF0000FFu);

    // Quads are clockwise on screen: culled by CW, kept by the default CCW.
    device_->Clear(0, nullptr, kClearTarget, 0xFF000000u, 1.0f, 0);
    device_->SetRenderState(RenderState::CullMode, uint32_t(Cull::Cw));
    DrawColourQuad(-1, -1, 1, 1, 0.5f, red);
    EXPECT_EQ(ReadBackBuffer(device_)[0], 0xFF000000u);
    device_->SetRenderState(RenderState::CullMode, uint32_t(Cull::Ccw));
    DrawColourQuad(-1, -1, 1, 1, 0.5f, red);
    EXPECT_EQ(ReadBackBuffer(device_)[0], 0xFFFF0000u);
}

// Marks the left half in the stencil buffer, uses the mark to limit a full-size draw, then limits
// another draw by the scissor rectangle. The second part reads the red left by the first as its
// background.
TEST_F(GpuDevice, StencilAndScissor) {
    device_->Clear(0, nullptr, kClearTarget | kClearStencil, 0xFF000000u, 1.0f, 0);
    device_->SetRenderState(RenderState::StencilEnable, 1);
    device_->SetRenderState(RenderState::StencilFunc, uint32_t(Cmp::Always));
    device_->SetRenderState(RenderState::StencilPass, uint32_t(StencilOp::Replace));
    device_->SetRenderState(RenderState::StencilRef, 5);
    // The marking pass must not touch the colours. Otherwise the left half would already be red
    // and the masked draw below would prove nothing.
    device_->SetRenderState(RenderState::ColorWriteEnable, 0);
    const float red[4] = {1, 0, 0, 1};
    DrawColourQuad(-1, -1, 0, 1, 0.5f, red);  // left half gets 5
    device_->SetRenderState(RenderState::ColorWriteEnable, 0xF);
    // The reference is still 5, so the left half passes and the right half, where the stencil
    // holds the cleared 0, is rejected. Keep leaves the marks unchanged.
    device_->SetRenderState(RenderState::StencilFunc, uint32_t(Cmp::Equal));
    device_->SetRenderState(RenderState::StencilPass, uint32_t(StencilOp::Keep));
    DrawColourQuad(-1, -1, 1, 1, 0.5f, red);
    std::vector<uint32_t> pixels = ReadBackBuffer(device_);
    EXPECT_EQ(pixels[3], 0xFFFF0000u);
    EXPECT_EQ(pixels[12], 0xFF000000u);
    device_->SetRenderState(RenderState::StencilEnable, 0);

    // Right and bottom are exclusive, so just the four pixels in columns 4 and 5 of rows 4 and 5
    // turn blue. The checks take one pixel inside, the first column past the right edge and the
    // first row above the top.
    const Rect scissor = {4, 4, 6, 6};
    device_->SetScissorRect(&scissor);
    device_->SetRenderState(RenderState::ScissorTestEnable, 1);
    const float blue[4] = {0, 0, 1, 1};
    DrawColourQuad(-1, -1, 1, 1, 0.5f, blue);
    pixels = ReadBackBuffer(device_);
    EXPECT_EQ(pixels[4 * kSize + 4], 0xFF0000FFu);
    EXPECT_EQ(pixels[4 * kSize + 6], 0xFFFF0000u);
    EXPECT_EQ(pixels[3 * kSize + 4], 0xFFFF0000u);
}

// Renders into an 8 x 8 texture, switches back to the back buffer and draws the texture there. It
// covers two things that go wrong easily: the viewport has to follow the target's size, and a
// rendered texture must not come out upside down.
TEST_F(GpuDevice, RenderTargetSwitchingAndSamplingATarget) {
    Texture* target = nullptr;
    ASSERT_EQ(device_->CreateTexture(8, 8, 1, kUsageRenderTarget, Format::A8R8G8B8, Pool::Default,
                                     &target),
              kOk);
    Surface* surface = nullptr;
    target->GetSurfaceLevel(0, &surface);
    Surface* back = nullptr;
    // The call hands out a reference as well as the surface, and it is needed to put the back
    // buffer back later. It is released at the end; otherwise the device couldn't go cleanly in
    // TearDown.
    device_->GetRenderTarget(0, &back);
    ASSERT_EQ(device_->SetRenderTarget(0, surface), kOk);
    Viewport vp;
    device_->GetViewport(&vp);
    EXPECT_EQ(vp.width, 8u);  // reset to the new target
    device_->Clear(0, nullptr, kClearTarget, 0xFF000000u, 1.0f, 0);
    const float yellow[4] = {1, 1, 0, 1};
    DrawColourQuad(-1, 0, 1, 1, 0.5f, yellow);  // top half of the target
    // The texture has to stop being the render target before it is sampled, because reading a
    // texture while drawing into it is undefined in OpenGL.
    ASSERT_EQ(device_->SetRenderTarget(0, back), kOk);
    device_->GetViewport(&vp);
    EXPECT_EQ(vp.width, kSize);
    device_->Clear(0, nullptr, kClearTarget, 0xFF0000FFu, 1.0f, 0);
    DrawTexturedQuad(target);
    const std::vector<uint32_t> pixels = ReadBackBuffer(device_);
    EXPECT_EQ(pixels[1 * kSize + 5], 0xFFFFFF00u);   // top stays top
    EXPECT_EQ(pixels[14 * kSize + 5], 0xFF000000u);  // bottom
    // Target 0 can't be left empty, so null is refused here.
    EXPECT_EQ(device_->SetRenderTarget(0, nullptr), kErrInvalidCall);
    back->Release();
    surface->Release();
    EXPECT_EQ(target->Release(), 0u);
}

// Constant ranges past the register arrays are refused, also where start
// + count would wrap around 32 bits.
TEST_F(GpuDevice, ConstantRangesOutsideTheRegistersAreRefused) {
    // Enough data for four registers of four values, the longest range used. For the boolean calls
    // the same integers serve with one value per register.
    const float f[4 * 4] = {};
    const int32_t i[4 * 4] = {};
    // The first two pairs wrap: 0xFFFFFFFE + 4 is 2 and 0xFFFFFFFF + 1 is 0, which a plain test of
    // the sum against the register count would accept. The other two are ordinary overruns, both
    // ending at 257, one starting just past register 255 and one starting on it.
    for (const auto& [start, count] : std::initializer_list<std::pair<uint32_t, uint32_t>>{
             {0xFFFFFFFEu, 4}, {0xFFFFFFFFu, 1}, {256, 1}, {255, 2}}) {
        EXPECT_EQ(device_->SetVertexShaderConstantF(start, f, count), kErrInvalidCall) << start;
        EXPECT_EQ(device_->SetPixelShaderConstantF(start, f, count), kErrInvalidCall) << start;
        EXPECT_EQ(device_->SetVertexShaderConstantI(start, i, count), kErrInvalidCall) << start;
        EXPECT_EQ(device_->SetPixelShaderConstantI(start, i, count), kErrInvalidCall) << start;
        EXPECT_EQ(device_->SetVertexShaderConstantB(start, i, count), kErrInvalidCall) << start;
        EXPECT_EQ(device_->SetPixelShaderConstantB(start, i, count), kErrInvalidCall) << start;
    }
    // Ranges that end exactly on a limit must still be accepted: 252 + 4 = 256 vertex floats, 220
    // + 4 = 224 pixel floats, and 16 for the integers and booleans. A check that is off by one
    // would refuse them.
    EXPECT_EQ(device_->SetVertexShaderConstantF(252, f, 4), kOk);
    EXPECT_EQ(device_->SetPixelShaderConstantF(220, f, 4), kOk);
    EXPECT_EQ(device_->SetVertexShaderConstantI(12, i, 4), kOk);
    EXPECT_EQ(device_->SetPixelShaderConstantB(15, i, 1), kOk);
}

// Gives each of the six faces its own colour by rendering to it, then looks along each axis and
// expects that face's colour. A white corner texel on each face lets one more lookup test how the
// +X face is turned.
TEST_F(GpuDevice, CubeFacesRenderAndSampleByDirection) {
    CubeTexture* cube = nullptr;
    ASSERT_EQ(device_->CreateCubeTexture(4, 1, kUsageRenderTarget, Format::A8R8G8B8, Pool::Default,
                                         &cube),
              kOk);
    // Indexed by face number, in the order +X, -X, +Y, -Y, +Z, -Z. The directions table further
    // down has to use the same order.
    const uint32_t colours[6] = {0xFFFF0000u, 0xFF00FF00u, 0xFF0000FFu,
                                 0xFFFFFF00u, 0xFFFF00FFu, 0xFF00FFFFu};
    Surface* back = nullptr;
    device_->GetRenderTarget(0, &back);
    for (uint32_t face = 0; face < 6; ++face) {
        Surface* s = nullptr;
        ASSERT_EQ(cube->GetCubeMapSurface(CubeFace(face), 0, &s), kOk);
        device_->SetRenderTarget(0, s);
        device_->Clear(0, nullptr, kClearTarget, colours[face], 1.0f, 0);
        // Mark the top-left texel of the face to check its orientation.
        const Rect corner = {0, 0, 1, 1};
        device_->ColorFill(s, &corner, 0xFFFFFFFFu);
        s->Release();
    }
    // The last face is still the render target at this point. The back buffer has to return before
    // the cube is sampled, and because the results are read from it.
    device_->SetRenderTarget(0, back);
    back->Release();
    // Constant register 0 holds the direction to look up.
    PixelShader* ps = MakePixelShader(
        device_, "uniform samplerCube s0;\nvoid main() { oC0 = texture(s0, c[0].xyz); }\n");
    ASSERT_NE(ps, nullptr);
    device_->SetPixelShader(ps);
    device_->SetTexture(0, cube);
    // Each direction points along an axis and so at the centre of a face, well away from the white
    // corner texel. The fourth value only fills the register; the program reads xyz.
    const float directions[6][4] = {{1, 0, 0, 0},  {-1, 0, 0, 0}, {0, 1, 0, 0},
                                    {0, -1, 0, 0}, {0, 0, 1, 0},  {0, 0, -1, 0}};
    for (uint32_t face = 0; face < 6; ++face) {
        // The direction is a constant, so the whole quad has one colour and reading pixel 0 is
        // enough.
        device_->SetPixelShaderConstantF(0, directions[face], 1);
        Vertex v[6];
        QuadVertices(-1, -1, 1, 1, 0.5f, v);
        device_->DrawPrimitiveUP(PrimitiveType::TriangleList, 2, v, sizeof(Vertex));
        EXPECT_EQ(ReadBackBuffer(device_)[0], colours[face]) << "face " << face;
    }
    // +X face: its top-left texel is where y and z are both largest
    // (s = -z, t = -y); the same convention the system's cube maps use.
    const float topLeftOfPositiveX[4] = {1.0f, 0.99f, 0.99f, 0.0f};
    // With s = -0.99 the face coordinate is (1 - 0.99) / 2 = 0.005, and t gives the same. On a
    // face 4 texels wide that is 0.02, inside the first texel both ways, so white is expected.
    device_->SetPixelShaderConstantF(0, topLeftOfPositiveX, 1);
    Vertex v[6];
    QuadVertices(-1, -1, 1, 1, 0.5f, v);
    device_->DrawPrimitiveUP(PrimitiveType::TriangleList, 2, v, sizeof(Vertex));
    EXPECT_EQ(ReadBackBuffer(device_)[0], 0xFFFFFFFFu);
    // The cube and the program are both still bound. They are unbound first so that the cube's
    // Release can report 0.
    device_->SetTexture(0, nullptr);
    device_->SetPixelShader(nullptr);
    ps->Release();
    EXPECT_EQ(cube->Release(), 0u);
}

// Each format's texel reads back through a program as the system defines it.
TEST_F(GpuDevice, FormatsSampleAsTheSystemDefinesThem) {
    // The bytes are listed in memory order, lowest address first, and size says how many of them
    // form one texel.
    struct Case {
        Format format;
        uint8_t bytes[8];
        uint32_t size;
        uint32_t expected;  // ARGB of the sampled value
    };
    // Channels the format lacks have fixed values: alpha reads 1 for X8R8G8B8 and the luminance
    // formats, colours read 0 for A8, and luminance is repeated in red, green and blue. Short
    // channels are widened: the bytes 0x21, 0x43 form 0x4321, and each 4-bit digit is doubled to
    // give 0x44332211.
    const Case cases[] = {
        {Format::A8R8G8B8, {0x10, 0x20, 0x30, 0x40}, 4, 0x40302010u},
        {Format::X8R8G8B8, {0x10, 0x20, 0x30, 0x00}, 4, 0xFF302010u},
        {Format::L8, {0x80}, 1, 0xFF808080u},
        {Format::A8, {0x80}, 1, 0x80000000u},
        {Format::A8L8, {0x40, 0xC0}, 2, 0xC0404040u},
        {Format::L16, {0x00, 0x80}, 2, 0xFF808080u},
        {Format::A4R4G4B4, {0x21, 0x43}, 2, 0x44332211u},
        {Format::R5G6B5, {0x00, 0xF8}, 2, 0xFFFF0000u},
    };
    for (const Case& k : cases) {
        uint8_t texels[4 * 8];
        // All four texels are alike, so neither the filter nor the position of a sample can affect
        // the result.
        for (uint32_t i = 0; i < 4; ++i) memcpy(texels + i * k.size, k.bytes, k.size);
        Texture* t = MakeTexture(2, 2, k.format, texels, 2 * k.size);
        ASSERT_NE(t, nullptr);
        DrawTexturedQuad(t);
        EXPECT_TRUE(Near(ReadBackBuffer(device_)[0], k.expected, 1))
            << "format " << uint32_t(k.format) << ": " << std::hex << ReadBackBuffer(device_)[0];
        t->Release();
    }
    // R32F keeps its float and reads 1 in the missing channels: written to
    // an R32F target and read back as float.
    Surface* target = nullptr;
    ASSERT_EQ(
        device_->CreateRenderTarget(4, 4, Format::R32F, MultisampleType::None, 0, true, &target),
        kOk);
    // Negative and large values are included on purpose. A path that clamps to 0..1 or passes
    // through 8 bits would change them, and the checks ask for exact equality.
    const float values[4] = {0.123456f, 2.5f, -7.0f, 1e6f};
    Texture* source = MakeTexture(2, 2, Format::R32F, values, 8);
    Surface* back = nullptr;
    device_->GetRenderTarget(0, &back);
    device_->SetRenderTarget(0, target);
    DrawTexturedQuad(source);
    device_->SetRenderTarget(0, back);
    back->Release();
    LockedRect locked;
    ASSERT_EQ(target->LockRect(&locked, nullptr, kLockReadOnly), kOk);
    const float* row0 = static_cast<const float*>(locked.bits);
    // The last row is found through the pitch, since rows of the locked surface may be padded.
    const float* row3 =
        reinterpret_cast<const float*>(static_cast<uint8_t*>(locked.bits) + 3 * locked.pitch);
    // The 2 x 2 texture is stretched over 4 x 4 pixels, so each corner pixel falls in a different
    // texel. Pixel (0, 0) samples at 0.125, a quarter of the way into the first texel. Together
    // the four corners cover all the values.
    EXPECT_EQ(row0[0], values[0]);
    EXPECT_EQ(row0[3], values[1]);
    EXPECT_EQ(row3[0], values[2]);
    EXPECT_EQ(row3[3], values[3]);
    target->UnlockRect();
    target->Release();
    source->Release();
}

// DXT blocks of random bytes (every block is valid data) decoded by the
// device and by Pillow from the same DDS file.
TEST_F(GpuDevice, DxtTexturesDecodeAsPillowDecodesThem) {
    // The reference decoder runs in Python, so without an interpreter there is nothing to compare
    // with and the test is skipped rather than failed.
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    TempFolder folder;
    // The fixed seed gives the same blocks on each run, which keeps a failure repeatable.
    std::mt19937 random(21);
    // Both sides are multiples of 4, so the picture divides into whole blocks: 4 across and 2
    // down. That is 64 bytes for DXT1 and 128 for the other two.
    const uint32_t w = 16, h = 8;
    struct Kind {
        Format format;
        const char* fourCc;
        uint32_t blockBytes;
    };
    for (const Kind& kind : {Kind{Format::Dxt1, "DXT1", 8}, Kind{Format::Dxt3, "DXT3", 16},
                             Kind{Format::Dxt5, "DXT5", 16}}) {
        std::vector<uint8_t> blocks((w / 4) * (h / 4) * kind.blockBytes);
        for (auto& b : blocks) b = uint8_t(random());
        // The DDS header Pillow reads: magic, 124-byte header with the
        // pixel format's four-character code.
        uint32_t header[32] = {};
        memcpy(header, "DDS ", 4);
        header[1] = 124;
        header[2] = 0x1 | 0x2 | 0x4 | 0x1000 | 0x80000;
        // Height comes before width in this header, followed by the byte count of the compressed
        // data.
        header[3] = h;
        header[4] = w;
        header[5] = uint32_t(blocks.size());
        header[19] = 32;
        header[20] = 0x4;
        memcpy(&header[21], kind.fourCc, 4);
        header[27] = 0x1000;
        const std::string path = folder.path() + "/t.dds";
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(header, 1, sizeof(header), f);
        fwrite(blocks.data(), 1, blocks.size(), f);
        fclose(f);
        bool ok = false;
        // The script prints the decoded picture as one line of hex digits, eight to a pixel in the
        // order red, green, blue, alpha. When the script fails, the same string is shown in the
        // assertion message.
        const std::string hex = RunPython(
            "import sys\nfrom PIL import Image\n"
            "im = Image.open(sys.argv[1]).convert('RGBA')\n"
            "print(im.tobytes().hex())\n",
            {path}, &ok);
        ASSERT_TRUE(ok) << hex;

        Texture* t = nullptr;
        ASSERT_EQ(device_->CreateTexture(w, h, 1, 0, kind.format, Pool::Managed, &t), kOk);
        LockedRect locked;
        ASSERT_EQ(t->LockRect(0, &locked, nullptr, 0), kOk);
        // For compressed formats the pitch is the length of a row of blocks, not of pixels: 4 * 8
        // = 32 bytes for DXT1 and 64 for the others. The single copy below depends on it, because
        // the rows have to follow each other without padding.
        EXPECT_EQ(locked.pitch, int32_t((w / 4) * kind.blockBytes));
        memcpy(locked.bits, blocks.data(), blocks.size());
        t->UnlockRect(0);
        Surface* target = nullptr;
        // The target has the texture's size, so each texel is drawn to exactly one pixel and can
        // be compared by index.
        ASSERT_EQ(device_->CreateRenderTarget(w, h, Format::A8R8G8B8, MultisampleType::None, 0,
                                              true, &target),
                  kOk);
        Surface* back = nullptr;
        device_->GetRenderTarget(0, &back);
        device_->SetRenderTarget(0, target);
        DrawTexturedQuad(t);
        device_->SetRenderTarget(0, back);
        back->Release();
        const std::vector<uint32_t> pixels = ReadTarget(device_, target);
        int worst = 0;
        // Pixel k starts at digit k * 8. The four channels are put together as ARGB to match the
        // layout that is read back.
        for (uint32_t k = 0; k < w * h; ++k) {
            const uint32_t r = std::stoul(hex.substr(k * 8, 2), nullptr, 16);
            const uint32_t g = std::stoul(hex.substr(k * 8 + 2, 2), nullptr, 16);
            const uint32_t b = std::stoul(hex.substr(k * 8 + 4, 2), nullptr, 16);
            const uint32_t a = std::stoul(hex.substr(k * 8 + 6, 2), nullptr, 16);
            const uint32_t expected = a << 24 | r << 16 | g << 8 | b;
            // Channels are compared one at a time and the largest difference is kept. Comparing
            // whole pixels would turn a single step in red into a huge number.
            for (int shift = 0; shift < 32; shift += 8)
                worst = std::max(worst, std::abs(int((pixels[k] >> shift) & 0xFF) -
                                                 int((expected >> shift) & 0xFF)));
        }
        // Interpolated colours may round differently by a step or two.
        EXPECT_LE(worst, 3) << kind.fourCc;
        // A lock reads the blocks back as they were written.
        ASSERT_EQ(t->LockRect(0, &locked, nullptr, kLockReadOnly), kOk);
        EXPECT_EQ(memcmp(locked.bits, blocks.data(), blocks.size()), 0);
        t->UnlockRect(0);
        target->Release();
        t->Release();
    }
}

// Stretches a row of four greys to twice its width with each filter, then copies between partial
// rectangles. A height of one pixel keeps the expected values to one dimension.
TEST_F(GpuDevice, StretchRectWithPointAndLinearFilters) {
    Surface* source = nullptr;
    ASSERT_EQ(device_->CreateRenderTarget(4, 1, Format::A8R8G8B8, MultisampleType::None, 0, true,
                                          &source),
              kOk);
    // Equal steps of 0x40 make the linear results easy to predict, since a quarter of the way
    // between neighbours is 0x10.
    const uint32_t row[4] = {0xFF000000u, 0xFF404040u, 0xFF808080u, 0xFFC0C0C0u};
    LockedRect locked;
    ASSERT_EQ(source->LockRect(&locked, nullptr, 0), kOk);
    memcpy(locked.bits, row, sizeof(row));
    source->UnlockRect();
    Surface* dest = nullptr;
    ASSERT_EQ(
        device_->CreateRenderTarget(8, 1, Format::A8R8G8B8, MultisampleType::None, 0, true, &dest),
        kOk);
    ASSERT_EQ(device_->StretchRect(source, nullptr, dest, nullptr, TextureFilter::Point), kOk);
    std::vector<uint32_t> pixels = ReadTarget(device_, dest);
    // Each source texel fills two destination pixels, so pixel 5 must equal texel 2.
    for (uint32_t x = 0; x < 8; ++x) EXPECT_EQ(pixels[x], row[x / 2]) << x;

    ASSERT_EQ(device_->StretchRect(source, nullptr, dest, nullptr, TextureFilter::Linear), kOk);
    pixels = ReadTarget(device_, dest);
    // Destination centre 1.5 samples the source at 0.75: a quarter of the way to texel 1.
    EXPECT_TRUE(Near(pixels[1], 0xFF101010u, 1)) << std::hex << pixels[1];
    // Destination centre 2.5 maps to 1.25 in the source, three quarters of the way from the centre
    // of texel 0 at 0.5 to that of texel 1 at 1.5. Three quarters of 0x40 is 0x30.
    EXPECT_TRUE(Near(pixels[2], 0xFF303030u, 1)) << std::hex << pixels[2];

    // A part of the source into a part of the destination.
    const Rect from = {2, 0, 4, 1}, to = {0, 0, 2, 1};
    // Both rectangles are two pixels wide, so nothing is scaled and the last two texels must
    // arrive unchanged in the first two columns.
    ASSERT_EQ(device_->StretchRect(source, &from, dest, &to, TextureFilter::Point), kOk);
    pixels = ReadTarget(device_, dest);
    EXPECT_EQ(pixels[0], row[2]);
    EXPECT_EQ(pixels[1], row[3]);
    // The right edge 5 is past the source's width of 4. The copy is refused instead of being cut
    // at the edge.
    const Rect bad = {3, 0, 5, 1};
    EXPECT_EQ(device_->StretchRect(source, &bad, dest, nullptr, TextureFilter::Point),
              kErrInvalidCall);
    source->Release();
    dest->Release();
}

// A multisampled surface can't be locked, so its content is reached by copying it to the back
// buffer. The test clears such a target, checks that the lock is refused, and then resolves it
// with and without a rectangle.
TEST_F(GpuDevice, MultisampledTargetsResolveThroughStretchRect) {
    Surface* ms = nullptr;
    const Result r =
        device_->CreateRenderTarget(8, 8, Format::A8R8G8B8, MultisampleType(4), 0, false, &ms);
    // Support for four samples depends on the machine, so a refusal skips the test. Another error
    // still fails at the assertion below.
    if (r == kErrInvalidCall) GTEST_SKIP() << "no 4-sample targets here";
    ASSERT_EQ(r, kOk);
    Surface* depth = nullptr;
    // Uses the same size and sample count as the colour target, because the two are bound
    // together.
    ASSERT_EQ(device_->CreateDepthStencilSurface(8, 8, Format::D24S8, MultisampleType(4), 0, false,
                                                 &depth),
              kOk);
    Surface* back = nullptr;
    Surface* backDepth = nullptr;
    // The current target and depth surface are saved so that both can be put back before the copy.
    // Each call hands out a reference that is released at the end.
    device_->GetRenderTarget(0, &back);
    device_->GetDepthStencilSurface(&backDepth);
    device_->SetRenderTarget(0, ms);
    device_->SetDepthStencilSurface(depth);
    device_->Clear(0, nullptr, kClearTarget | kClearZBuffer, 0xFF00FF00u, 1.0f, 0);
    LockedRect locked;
    EXPECT_EQ(ms->LockRect(&locked, nullptr, kLockReadOnly), kErrInvalidCall);
    device_->SetRenderTarget(0, back);
    device_->SetDepthStencilSurface(backDepth);
    ASSERT_EQ(device_->StretchRect(ms, nullptr, back, nullptr, TextureFilter::None), kOk);
    EXPECT_EQ(ReadBackBuffer(device_)[0], 0xFF00FF00u);
    // A scaled copy resolves first.
    const Rect half = {0, 0, 4, 4};
    ASSERT_EQ(device_->StretchRect(ms, nullptr, back, &half, TextureFilter::Linear), kOk);
    back->Release();
    backDepth->Release();
    depth->Release();
    ms->Release();
}

// Depth copies run between surfaces of one format only.
TEST_F(GpuDevice, StretchRectCopiesDepthOnlyWithinOneFormat) {
    // All three surfaces have the same size, which leaves the format as the only reason for a
    // refusal.
    Surface* depth24 = nullptr;
    Surface* depth16 = nullptr;
    ASSERT_EQ(device_->CreateDepthStencilSurface(8, 8, Format::D24S8, MultisampleType::None, 0,
                                                 false, &depth24),
              kOk);
    ASSERT_EQ(device_->CreateDepthStencilSurface(8, 8, Format::D16, MultisampleType::None, 0, false,
                                                 &depth16),
              kOk);
    // A second D24S8 surface is needed so that the permitted copy runs between two separate
    // surfaces.
    Surface* other24 = nullptr;
    ASSERT_EQ(device_->CreateDepthStencilSurface(8, 8, Format::D24S8, MultisampleType::None, 0,
                                                 false, &other24),
              kOk);
    EXPECT_EQ(device_->StretchRect(depth24, nullptr, other24, nullptr, TextureFilter::None), kOk);
    // Refused in both directions, so neither narrowing to 16 bits nor widening to 24 is offered.
    EXPECT_EQ(device_->StretchRect(depth24, nullptr, depth16, nullptr, TextureFilter::None),
              kErrInvalidCall);
    EXPECT_EQ(device_->StretchRect(depth16, nullptr, depth24, nullptr, TextureFilter::None),
              kErrInvalidCall);
    other24->Release();
    depth16->Release();
    depth24->Release();
}

// Counts the pixels that pass the depth test for a visible and a hidden quad, then waits for an
// event query. It ends by asking which query kinds exist, without creating any.
TEST_F(GpuDevice, OcclusionAndEventQueries) {
    device_->SetRenderState(RenderState::ZEnable, 1);
    Query* query = nullptr;
    ASSERT_EQ(device_->CreateQuery(QueryType::Occlusion, &query), kOk);
    device_->Clear(0, nullptr, kClearTarget | kClearZBuffer, 0xFF000000u, 1.0f, 0);
    const float red[4] = {1, 0, 0, 1};
    // Wraps one draw in a begin and an end and polls until the result is there. The lambda is used
    // twice at different depths, and the second call relies on the depth values the first one
    // wrote.
    auto count = [&](float z) {
        query->Issue(kIssueBegin);
        // 8 x 4 pixels of the 16 x 16 target.
        DrawColourQuad(-1.0f, 0.5f, 0.0f, 1.0f, z, red);
        query->Issue(kIssueEnd);
        // Starts at a value no draw on this target can give, so a result that was never written
        // can't be mistaken for 0 or 32.
        uint32_t pixels = 0xFFFFFFFFu;
        Result r;
        int spins = 0;
        while ((r = query->GetData(&pixels, sizeof(pixels), kGetDataFlush)) == kFalse) ++spins;
        EXPECT_EQ(r, kOk);
        return pixels;
    };
    EXPECT_EQ(count(0.5f), 32u);
    EXPECT_EQ(count(0.7f), 0u);  // behind what the first draw left
    Query* event = nullptr;
    ASSERT_EQ(device_->CreateQuery(QueryType::Event, &event), kOk);
    // An event query marks a single point in the command stream, so it is issued with an end only.
    event->Issue(kIssueEnd);
    uint32_t done = 0;
    while (event->GetData(&done, sizeof(done), kGetDataFlush) == kFalse) {
    }
    EXPECT_EQ(done, 1u);
    // A null output pointer turns creation into a question about support: an unsupported type
    // answers kErrNotAvailable, a supported one kOk.
    EXPECT_EQ(device_->CreateQuery(QueryType(7), nullptr), kErrNotAvailable);
    EXPECT_EQ(device_->CreateQuery(QueryType::Occlusion, nullptr), kOk);
    event->Release();
    query->Release();
}

// The test controls: a creation that fails leaves no query, and either
// kind answers "not yet" as many polls as asked, then its result.
TEST_F(GpuDevice, QueryFaultsFailCreationAndHoldBackResults) {
    // One creation is to fail. The counter goes down as the fault is used and must be back at 0
    // after the call.
    TestFaults().failQueryCreations = 1;
    // A non-null starting value shows whether the failed call clears the pointer. It is only
    // compared and never followed.
    Query* failed = reinterpret_cast<Query*>(this);
    EXPECT_EQ(device_->CreateQuery(QueryType::Occlusion, &failed), kErrOutOfVideoMemory);
    EXPECT_EQ(failed, nullptr);
    EXPECT_EQ(TestFaults().failQueryCreations, 0u);
    for (const QueryType type : {QueryType::Event, QueryType::Occlusion}) {
        SCOPED_TRACE(int(type));
        // Each query kind has its own counter. The reference lets the same steps set and check the
        // right one.
        int32_t& notReady = type == QueryType::Event ? TestFaults().eventQueryNotReady
                                                     : TestFaults().occlusionQueryNotReady;
        Query* query = nullptr;
        ASSERT_EQ(device_->CreateQuery(type, &query), kOk);
        ASSERT_NE(query, nullptr);
        query->Issue(kIssueBegin);
        query->Issue(kIssueEnd);
        // Set after the query has been issued, so the next three polls answer kFalse whether or
        // not the real result is ready.
        notReady = 3;
        uint32_t value = 0;
        int polls = 0;
        Result r;
        // The limit of 100 polls ends the loop if the result never comes. The check below asks for
        // at least three polls rather than exactly three, because the real result may take longer
        // than the held-back answers.
        while ((r = query->GetData(&value, sizeof(value), kGetDataFlush)) == kFalse && polls < 100)
            ++polls;
        EXPECT_EQ(r, kOk);
        EXPECT_GE(polls, 3);
        EXPECT_EQ(notReady, 0);
        // Unlike a positive number, -1 isn't counted down. Five polls in a row are held back and
        // the value is still -1 afterwards.
        notReady = -1;
        for (int i = 0; i < 5; ++i) EXPECT_EQ(query->GetData(&value, sizeof(value), 0), kFalse);
        EXPECT_EQ(notReady, -1);
        // Lifts the hold again, so that no further polls are held back.
        notReady = 0;
        query->Release();
    }
}

// Draws two quads from one dynamic vertex buffer, appending the second while the first may still
// be in use, and then goes through the cases in which a lock must fail.
TEST_F(GpuDevice, BuffersLockWithDiscardAndNoOverwriteAndInjectedFailures) {
    VertexBuffer* vb = nullptr;
    ASSERT_EQ(device_->CreateVertexBuffer(12 * sizeof(Vertex), kUsageDynamic | kUsageWriteOnly, 0,
                                          Pool::Default, &vb),
              kOk);
    IndexBuffer* ib = nullptr;
    ASSERT_EQ(device_->CreateIndexBuffer(6 * 2, 0, Format::Index16, Pool::Managed, &ib), kOk);
    void* p = nullptr;
    ASSERT_EQ(ib->Lock(0, 0, &p, 0), kOk);
    // Joins four corners into two triangles that share the edge from corner 0 to corner 2.
    const uint16_t indices[6] = {0, 1, 2, 0, 2, 3};
    memcpy(p, indices, sizeof(indices));
    ib->Unlock();

    const float red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0, 1};
    Vertex quad[6];
    QuadVertices(-1, -1, 0, 1, 0.5f, quad);
    // The six-vertex list repeats two corners. Taking entries 0, 1, 2 and 5 leaves the four
    // distinct ones in the order the indices expect.
    const Vertex left[4] = {quad[0], quad[1], quad[2], quad[5]};
    QuadVertices(0, -1, 1, 1, 0.5f, quad);
    const Vertex right[4] = {quad[0], quad[1], quad[2], quad[5]};
    // Discard gives up the old contents, so the device needn't wait for earlier draws. Only the
    // first four of the twelve vertices are filled here.
    ASSERT_EQ(vb->Lock(0, sizeof(left), &p, kLockDiscard), kOk);
    memcpy(p, left, sizeof(left));
    vb->Unlock();
    device_->SetStreamSource(0, vb, 0, sizeof(Vertex));
    device_->SetIndices(ib);
    device_->Clear(0, nullptr, kClearTarget, 0xFF000000u, 1.0f, 0);
    device_->SetPixelShader(constantPs_);
    device_->SetPixelShaderConstantF(0, red, 1);
    ASSERT_EQ(device_->DrawIndexedPrimitive(PrimitiveType::TriangleList, 0, 0, 4, 0, 2), kOk);
    // The second quad goes after the first without disturbing it.
    ASSERT_EQ(vb->Lock(sizeof(left), sizeof(right), &p, kLockNoOverwrite), kOk);
    memcpy(p, right, sizeof(right));
    vb->Unlock();
    device_->SetPixelShaderConstantF(0, green, 1);
    // The base vertex 4 is added to each index, so indices 0 to 3 now reach vertices 4 to 7 and
    // one index buffer serves both quads.
    ASSERT_EQ(device_->DrawIndexedPrimitive(PrimitiveType::TriangleList, 4, 0, 4, 0, 2), kOk);
    const std::vector<uint32_t> pixels = ReadBackBuffer(device_);
    EXPECT_EQ(pixels[2], 0xFFFF0000u);
    EXPECT_EQ(pixels[12], 0xFF00FF00u);

    // Exactly one lock is to fail. The pointer has to be null after it, and the identical call
    // that follows must work.
    TestFaults().failLocks = 1;
    EXPECT_EQ(vb->Lock(0, 0, &p, kLockDiscard), kErrInvalidCall);
    EXPECT_EQ(p, nullptr);
    ASSERT_EQ(vb->Lock(0, 0, &p, kLockDiscard), kOk);
    // The lock taken on the line above is still open, and a buffer can't be locked twice.
    EXPECT_EQ(vb->Lock(0, 0, &p, 0), kErrInvalidCall);  // already locked
    vb->Unlock();
    // Starts at vertex 8 and asks for 8 more, ending at 16 in a buffer of 12.
    EXPECT_EQ(vb->Lock(8 * sizeof(Vertex), 8 * sizeof(Vertex), &p, 0), kErrInvalidCall);
    device_->SetStreamSource(0, nullptr, 0, 0);
    device_->SetIndices(nullptr);
    vb->Release();
    ib->Release();
}

// Sends untransformed vertices through the fixed-function pipeline: first the world matrix alone,
// then the same quad with linear fog.
TEST_F(GpuDevice, FixedFunctionFvfVerticesWithTransformsAndFog) {
    struct V {
        float x, y, z;
        uint32_t colour;
    };
    // A triangle strip in world space moved into view by the world transform.
    const V quad[4] = {{-1, 1, 0, 0xFF00FF00u},
                       {1, 1, 0, 0xFF00FF00u},
                       {-1, -1, 0, 0xFF00FF00u},
                       {1, -1, 0, 0xFF00FF00u}};
    device_->SetVertexShader(nullptr);
    device_->SetPixelShader(nullptr);
    device_->SetFVF(kFvfXyz | kFvfDiffuse);
    device_->SetRenderState(RenderState::CullMode, uint32_t(Cull::None));
    // With lighting off the diffuse colour of the vertex is used directly. The vertices carry no
    // normals for lighting to work with.
    device_->SetRenderState(RenderState::Lighting, 0);
    // Vectors multiply from the left, so the translation sits in row 3. The loop scales by a half,
    // which turns x from -1..1 into 0..1 after the shift of 0.5 and y into -0.5..0.5. The loop
    // also puts 0.5 into m[3][3], which has to be set back to 1 or the whole position would be
    // divided by a half.
    Matrix world = {};
    for (int k = 0; k < 4; ++k) world.m[k][k] = 0.5f;
    world.m[3][0] = 0.5f;  // right half of the screen, x 0..1
    world.m[3][2] = 0.5f;
    world.m[3][3] = 1.0f;
    device_->SetTransform(TransformState::World, &world);
    device_->SetRenderState(RenderState::ZEnable, 1);
    device_->Clear(0, nullptr, kClearTarget | kClearZBuffer, 0xFF000000u, 1.0f, 0);
    ASSERT_EQ(device_->DrawPrimitiveUP(PrimitiveType::TriangleStrip, 2, quad, sizeof(V)), kOk);
    std::vector<uint32_t> pixels = ReadBackBuffer(device_);
    // Column 12 lies in the right half and row 8 within the middle rows the quad covers. Column 3
    // is left of the quad and keeps the clear colour.
    EXPECT_EQ(pixels[8 * kSize + 12], 0xFF00FF00u);
    EXPECT_EQ(pixels[8 * kSize + 3], 0xFF000000u);

    // Linear fog from 0 to 2 at w = 1: halfway to the fog colour.
    device_->SetRenderState(RenderState::FogEnable, 1);
    device_->SetRenderState(RenderState::FogTableMode, uint32_t(FogMode::Linear));
    device_->SetRenderState(RenderState::FogColor, 0xFFFF0000u);
    const float start = 0.0f, end = 2.0f;
    uint32_t bits;
    // Render states are 32-bit integers, so floats are passed by their bit pattern. A cast would
    // convert the number instead and send 2 rather than the bits of 2.0f.
    memcpy(&bits, &start, 4);
    device_->SetRenderState(RenderState::FogStart, bits);
    memcpy(&bits, &end, 4);
    device_->SetRenderState(RenderState::FogEnd, bits);
    // The quad is drawn again at the depth it already wrote. Always accepts it whatever the stored
    // depth is, so only the fog decides the colour.
    device_->SetRenderState(RenderState::ZFunc, uint32_t(Cmp::Always));
    ASSERT_EQ(device_->DrawPrimitiveUP(PrimitiveType::TriangleStrip, 2, quad, sizeof(V)), kOk);
    pixels = ReadBackBuffer(device_);
    // The fog factor is (2 - 1) / (2 - 0) = 0.5, which mixes green and the red fog in equal parts:
    // 0x80 in each.
    EXPECT_TRUE(Near(pixels[8 * kSize + 12], 0xFF808000u, 1)) << std::hex << pixels[8 * kSize + 12];
    device_->SetFVF(0);
}

// A caller binding the variants of one program holds their failures and
// says the first once; outside the hold each failure is a message again.
TEST_F(GpuDevice, AHoldKeepsShaderFailuresForItsCaller) {
    // Collects the messages so their text can be compared. Declared before the hold, it also
    // catches what is reported after the hold has ended.
    MessageCapture messages;
    const std::vector<uint32_t> code =
        BuildShaderCode(ShaderKind::Pixel, "void main() { oC0 = undefined_name; }\n");
    PixelShader* ps = nullptr;
    {
        // Failures are held for as long as this object lives, which is what the inner braces are
        // for. Both failures are counted, though only the text of the first is available.
        const ShaderErrorHold hold;
        EXPECT_EQ(device_->CreatePixelShader(code.data(), &ps), kErrInvalidCall);
        EXPECT_EQ(device_->CreatePixelShader(code.data(), &ps), kErrInvalidCall);
        EXPECT_EQ(messages.text(), "");
        EXPECT_EQ(hold.Failures(), 2);
        const std::string first = hold.FirstError();
        // Finding the text at position 0 means that the string begins with it. The compiler's own
        // log follows and differs between drivers, so beyond this only the unknown name is looked
        // for.
        EXPECT_EQ(first.rfind("pixel program does not compile:\n", 0), 0u) << first;
        EXPECT_NE(first.find("undefined_name"), std::string::npos) << first;
    }
    EXPECT_EQ(device_->CreatePixelShader(code.data(), &ps), kErrInvalidCall);
    EXPECT_EQ(messages.text().rfind("gpu: pixel program does not compile:", 0), 0u);
}

// Checks the refusal of code that can't be used, then that the constants of the two stages are
// kept apart. The same broken program is used as in the hold test, but here the message comes out
// at once.
TEST_F(GpuDevice, ProgramsThatDoNotCompileAreRefusedWithTheLog) {
    MessageCapture messages;
    const std::vector<uint32_t> code =
        BuildShaderCode(ShaderKind::Pixel, "void main() { oC0 = undefined_name; }\n");
    PixelShader* ps = nullptr;
    EXPECT_EQ(device_->CreatePixelShader(code.data(), &ps), kErrInvalidCall);
    EXPECT_EQ(ps, nullptr);
    EXPECT_NE(messages.text().find("does not compile"), std::string::npos);
    EXPECT_NE(messages.text().find("undefined_name"), std::string::npos) << messages.text();
    // A vertex stream handed to the pixel entry.
    const std::vector<uint32_t> vertex = BuildShaderCode(ShaderKind::Vertex, kPassVs);
    EXPECT_EQ(device_->CreatePixelShader(vertex.data(), &ps), kErrInvalidCall);
    // Constants, integers and booleans of both stages are separate files.
    PixelShader* mix = MakePixelShader(
        device_, "void main() { oC0 = pb[1] ? c[2] : vec4(float(i[0].x) / 255.0); }\n");
    ASSERT_NE(mix, nullptr);
    device_->SetPixelShader(mix);
    const float blue[4] = {0, 0, 1, 1};
    // Pixel register 2 gets blue and vertex register 2 gets white. If the stages shared storage,
    // the later white would replace the blue and show in the picture.
    device_->SetPixelShaderConstantF(2, blue, 1);
    const float never[4] = {1, 1, 1, 1};
    device_->SetVertexShaderConstantF(2, never, 1);
    // One integer stands for one boolean. The program tests the second, so setting only that one
    // also checks that the values land in the right slots.
    const int32_t yes[2] = {0, 1};
    device_->SetPixelShaderConstantB(0, yes, 2);
    Vertex v[6];
    QuadVertices(-1, -1, 1, 1, 0.5f, v);
    device_->DrawPrimitiveUP(PrimitiveType::TriangleList, 2, v, sizeof(Vertex));
    EXPECT_EQ(ReadBackBuffer(device_)[0], 0xFF0000FFu);
    const int32_t no[2] = {0, 0};
    device_->SetPixelShaderConstantB(0, no, 2);
    // 128 divided by 255 gives 0x80. The program spreads that single number over all four
    // channels, alpha included, hence 0x80808080.
    const int32_t grey[4] = {128, 0, 0, 0};
    device_->SetPixelShaderConstantI(0, grey, 1);
    device_->DrawPrimitiveUP(PrimitiveType::TriangleList, 2, v, sizeof(Vertex));
    EXPECT_EQ(ReadBackBuffer(device_)[0], 0x80808080u);
    device_->SetPixelShader(nullptr);
    mix->Release();
}

// Sets a different curve for each channel, presents, and reads the picture as shown. A mix-up
// between channels can't cancel out, because one curve is reversed, one straight and one constant.
TEST_F(GpuDevice, GammaRampAppliesInThePresentedPicture) {
    device_->Clear(0, nullptr, kClearTarget, 0xFF804020u, 1.0f, 0);
    GammaRamp ramp;
    // Multiplying by 257 stretches 0..255 to the full 16 bits, since 255 * 257 = 65535. Red runs
    // backwards, so the cleared 0x80 becomes 255 - 128 = 127, or 0x7F. Green keeps 0x40, and blue
    // is full whatever goes in.
    for (int k = 0; k < 256; ++k) {
        ramp.red[k] = uint16_t((255 - k) * 257);
        ramp.green[k] = uint16_t(k * 257);
        ramp.blue[k] = 0xFFFF;
    }
    device_->SetGammaRamp(0, 0, &ramp);
    ASSERT_EQ(device_->Present(nullptr, nullptr, nullptr, nullptr), kOk);
    Surface* front = nullptr;
    // The copy of the front buffer goes into a system-memory surface of the screen's size, which
    // can then be locked and read.
    ASSERT_EQ(device_->CreateOffscreenPlainSurface(kSize, kSize, Format::A8R8G8B8, Pool::SystemMem,
                                                   &front),
              kOk);
    ASSERT_EQ(device_->GetFrontBufferData(0, front), kOk);
    LockedRect locked;
    front->LockRect(&locked, nullptr, kLockReadOnly);
    EXPECT_EQ(static_cast<uint32_t*>(locked.bits)[0], 0xFF7F40FFu);
    front->UnlockRect();
    // The back buffer itself is untouched by the ramp.
    EXPECT_EQ(ReadBackBuffer(device_)[0], 0xFF804020u);
    GammaRamp read;
    device_->GetGammaRamp(0, &read);
    // The ramp has to come back with all 16 bits of each entry, not reduced to the 8 bits the
    // picture shows.
    EXPECT_EQ(memcmp(&read, &ramp, sizeof(ramp)), 0);
    front->Release();
}

// Render targets and depth surfaces, the swap chain's among them, live in
// the default pool.
TEST_F(GpuDevice, TargetAndDepthSurfacesReportTheDefaultPool) {
    Surface* back = nullptr;
    ASSERT_EQ(device_->GetBackBuffer(0, 0, &back), kOk);
    Surface* depth = nullptr;
    ASSERT_EQ(device_->GetDepthStencilSurface(&depth), kOk);
    Surface* target = nullptr;
    ASSERT_EQ(device_->CreateRenderTarget(4, 4, Format::A8R8G8B8, MultisampleType::None, 0, false,
                                          &target),
              kOk);
    // The back buffer and its depth surface were made with the device and the third by an explicit
    // call, yet the description has to agree for all of them. Each must also carry one of the two
    // usage flags.
    for (Surface* s : {back, depth, target}) {
        SurfaceDesc desc = {};
        ASSERT_EQ(s->GetDesc(&desc), kOk);
        EXPECT_EQ(desc.pool, Pool::Default) << uint32_t(desc.format);
        EXPECT_NE(desc.usage & (kUsageRenderTarget | kUsageDepthStencil), 0u);
    }
    target->Release();
    depth->Release();
    back->Release();
}

// Covers the level chain, whole and partial locks, shared reference counts, and the combinations
// of usage, pool and format that creation or locking refuses.
TEST_F(GpuDevice, TexturesLockByLevelAndRectangle) {
    Texture* t = nullptr;
    // A level count of 0 asks for the full chain down to one texel: 8 x 4, 4 x 2, 2 x 1 and 1 x 1,
    // four levels. Level 2 is therefore 2 x 1 and level 4 doesn't exist.
    ASSERT_EQ(device_->CreateTexture(8, 4, 0, 0, Format::A8R8G8B8, Pool::Managed, &t), kOk);
    EXPECT_EQ(t->GetLevelCount(), 4u);
    SurfaceDesc desc;
    ASSERT_EQ(t->GetLevelDesc(2, &desc), kOk);
    EXPECT_EQ(desc.width, 2u);
    EXPECT_EQ(desc.height, 1u);
    EXPECT_EQ(t->GetLevelDesc(4, &desc), kErrInvalidCall);
    LockedRect locked;
    ASSERT_EQ(t->LockRect(0, &locked, nullptr, 0), kOk);
    EXPECT_EQ(locked.pitch, 32);
    // Each texel holds its own index, y * 8 + x, so a value read later tells which texel it came
    // from.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(locked.bits) + y * locked.pitch)[x] =
                uint32_t(y * 8 + x);
    t->UnlockRect(0);
    // With a rectangle the returned pointer starts at its top-left texel, here column 2 of row 1.
    // That texel holds 1 * 8 + 2 = 10.
    const Rect r = {2, 1, 4, 3};
    ASSERT_EQ(t->LockRect(0, &locked, &r, 0), kOk);
    EXPECT_EQ(*static_cast<uint32_t*>(locked.bits), 10u);
    *static_cast<uint32_t*>(locked.bits) = 0xABCDEFu;
    t->UnlockRect(0);
    ASSERT_EQ(t->LockRect(0, &locked, nullptr, kLockReadOnly), kOk);
    // Indexing straight on from the first row works because the pitch of 32 bytes is exactly eight
    // texels. Texel 11 was inside the locked rectangle but not written, so it must keep its old
    // value.
    EXPECT_EQ(static_cast<uint32_t*>(locked.bits)[10], 0xABCDEFu);
    EXPECT_EQ(static_cast<uint32_t*>(locked.bits)[11], 11u);
    t->UnlockRect(0);
    // Surface levels share the texture's count.
    Surface* level = nullptr;
    ASSERT_EQ(t->GetSurfaceLevel(1, &level), kOk);
    // The level surface keeps the texture alive, so one reference is left here. The last one goes
    // with the surface.
    EXPECT_EQ(t->Release(), 1u);
    EXPECT_EQ(level->Release(), 0u);

    // A default-pool texture that is not dynamic cannot be locked.
    Texture* target = nullptr;
    ASSERT_EQ(device_->CreateTexture(4, 4, 1, kUsageRenderTarget, Format::A8R8G8B8, Pool::Default,
                                     &target),
              kOk);
    EXPECT_EQ(target->LockRect(0, &locked, nullptr, 0), kErrInvalidCall);
    target->Release();
    Texture* dynamic = nullptr;
    // A dynamic texture in the default pool can be locked, unlike the render target above. Four
    // texels of two bytes each give the pitch of 8.
    ASSERT_EQ(device_->CreateTexture(4, 4, 1, kUsageDynamic, Format::L16, Pool::Default, &dynamic),
              kOk);
    EXPECT_EQ(dynamic->LockRect(0, &locked, nullptr, kLockDiscard), kOk);
    EXPECT_EQ(locked.pitch, 8);
    dynamic->UnlockRect(0);
    dynamic->Release();
    // Dynamic usage doesn't go with the managed pool, and L8 isn't accepted as a render target
    // format below. Both must fail at creation.
    EXPECT_EQ(device_->CreateTexture(4, 4, 1, kUsageDynamic, Format::L8, Pool::Managed, &t),
              kErrInvalidCall);
    EXPECT_EQ(device_->CreateTexture(4, 4, 1, kUsageRenderTarget, Format::L8, Pool::Default, &t),
              kErrInvalidCall);
}

// Asks for the real capabilities first, then switches faults on and repeats some of the questions.
// An answer that changes between the two halves shows that the fault took effect.
TEST_F(GpuDevice, ReportsAdaptersModesFormatsAndCaps) {
    EXPECT_GE(d3d_->GetAdapterCount(), 1u);
    AdapterIdentifier id;
    ASSERT_EQ(d3d_->GetAdapterIdentifier(0, 0, &id), kOk);
    EXPECT_NE(id.description[0], 0);
    EXPECT_NE(d3d_->GetAdapterMonitor(0), nullptr);
    DeviceCaps caps;
    ASSERT_EQ(d3d_->GetDeviceCaps(0, DeviceType::Hal, &caps), kOk);
    EXPECT_EQ(caps.vertexShaderVersion, kVertexShaderVersion30);
    EXPECT_EQ(caps.pixelShaderVersion, kPixelShaderVersion30);
    EXPECT_NE(caps.devCaps & kDevCapsHwTransformAndLight, 0u);
    EXPECT_NE(caps.devCaps2 & kDevCaps2StreamOffset, 0u);
    EXPECT_NE(caps.stretchRectFilterCaps & kPtFilterMinLinear, 0u);
    EXPECT_GT(caps.numSimultaneousRts, 1u);
    for (Format f : {Format::L8, Format::A8, Format::A8L8, Format::L16, Format::A8R8G8B8,
                     Format::Dxt1, Format::Dxt3, Format::Dxt5})
        EXPECT_EQ(d3d_->CheckDeviceFormat(0, DeviceType::Hal, Format::X8R8G8B8, 0,
                                          ResourceType::Texture, f),
                  kOk)
            << uint32_t(f);
    for (Format f : {Format::R32F, Format::X8R8G8B8, Format::A8R8G8B8})
        EXPECT_EQ(d3d_->CheckDeviceFormat(0, DeviceType::Hal, Format::X8R8G8B8, kUsageRenderTarget,
                                          ResourceType::Texture, f),
                  kOk);
    EXPECT_EQ(d3d_->CheckDeviceFormat(0, DeviceType::Hal, Format::X8R8G8B8, kUsageDepthStencil,
                                      ResourceType::Surface, Format::D24S8),
              kOk);
    // A compressed format can be sampled but not drawn into, so the format accepted as a plain
    // texture above is refused here.
    EXPECT_EQ(d3d_->CheckDeviceFormat(0, DeviceType::Hal, Format::X8R8G8B8, kUsageRenderTarget,
                                      ResourceType::Texture, Format::Dxt1),
              kErrNotAvailable);
    EXPECT_EQ(d3d_->CheckDeviceMultiSampleType(0, DeviceType::Hal, Format::X8R8G8B8, false,
                                               MultisampleType::None, nullptr),
              kOk);
    EXPECT_EQ(d3d_->CheckDeviceMultiSampleType(0, DeviceType::Hal, Format::X8R8G8B8, false,
                                               MultisampleType(15), nullptr),
              kErrNotAvailable);
    EXPECT_EQ(d3d_->CheckDeviceType(0, DeviceType::Hal, Format::X8R8G8B8, Format::X8R8G8B8, false),
              kOk);

    // Injected: a further adapter, a refused depth format, fewer samples,
    // a mode list and a desktop mode.
    strcpy(TestFaults().extraAdapterDescription, "NVIDIA NVPerfHUD");
    TestFaults().refusedFormats[0] = Format::D24S8;
    TestFaults().multisampleMax = 2;
    // Three modes, of which two have the format asked for below. The one in another format has to
    // be left out of both the count and the numbering.
    const DisplayMode modes[] = {{640, 480, 60, Format::X8R8G8B8},
                                 {1280, 1024, 75, Format::X8R8G8B8},
                                 {1024, 768, 60, Format::R5G6B5}};
    TestFaults().modes = modes;
    TestFaults().modeCount = 3;
    TestFaults().desktopMode = {1920, 1080, 60, Format::X8R8G8B8};
    // The injected adapter comes after the real ones, so it is found at the last index whatever
    // the machine has.
    const uint32_t count = d3d_->GetAdapterCount();
    ASSERT_EQ(d3d_->GetAdapterIdentifier(count - 1, 0, &id), kOk);
    EXPECT_STREQ(id.description, "NVIDIA NVPerfHUD");
    EXPECT_NE(d3d_->GetAdapterMonitor(count - 1), d3d_->GetAdapterMonitor(0));
    // The same question was answered with kOk before the format was put on the refused list.
    EXPECT_EQ(d3d_->CheckDeviceFormat(0, DeviceType::Hal, Format::X8R8G8B8, kUsageDepthStencil,
                                      ResourceType::Surface, Format::D24S8),
              kErrNotAvailable);
    // Four samples are more than the injected limit of 2.
    EXPECT_EQ(d3d_->CheckDeviceMultiSampleType(0, DeviceType::Hal, Format::X8R8G8B8, false,
                                               MultisampleType(4), nullptr),
              kErrNotAvailable);
    ASSERT_EQ(d3d_->GetAdapterModeCount(0, Format::X8R8G8B8), 2u);
    DisplayMode mode;
    // The index counts only modes of the given format, so 1 is the 1280 x 1024 mode and 2 is
    // already past the end.
    ASSERT_EQ(d3d_->EnumAdapterModes(0, Format::X8R8G8B8, 1, &mode), kOk);
    EXPECT_EQ(mode.width, 1280u);
    EXPECT_EQ(mode.refreshRate, 75u);
    EXPECT_EQ(d3d_->EnumAdapterModes(0, Format::X8R8G8B8, 2, &mode), kErrInvalidCall);
    ASSERT_EQ(d3d_->GetAdapterDisplayMode(0, &mode), kOk);
    EXPECT_EQ(mode.width, 1920u);
    TestFaults().vertexShaderVersion = 0xFFFE0200u;
    TestFaults().clearDevCaps2 = kDevCaps2StreamOffset;
    // The device was created before these faults were set, so its capabilities must be worked out
    // or adjusted on each call instead of being kept from creation.
    ASSERT_EQ(device_->GetDeviceCaps(&caps), kOk);
    EXPECT_EQ(caps.vertexShaderVersion, 0xFFFE0200u);
    EXPECT_EQ(caps.devCaps2 & kDevCaps2StreamOffset, 0u);
    TestFaults().noHardware = true;
    EXPECT_EQ(d3d_->GetDeviceCaps(0, DeviceType::Hal, &caps), kErrNotAvailable);
}

}  // namespace

// Device loss, reset and the leak check need devices of their own.
class GpuDeviceLife : public ::testing::Test {
protected:
    // Makes only the Direct3D object. Tests here create their own device, because they set faults
    // before creation or look at what its release reports.
    void SetUp() override {
        TestFaults().Reset();
        d3d_ = Direct3DCreate9(kSdkVersion);
    }
    // A test has to release its device itself before this point, as nothing here does it.
    void TearDown() override {
        d3d_->Release();
        TestFaults().Reset();
    }
    Direct3D* d3d_ = nullptr;
};

// Walks a device through the full sequence of lost, not reset and working again, and checks at
// each stage which calls are refused. The managed texture is kept through all of it, while the
// default-pool target has to be released and created again.
TEST_F(GpuDeviceLife, LossAndResetReleaseAndRestoreTheDefaultPool) {
    Device* device = CreateHeadlessDevice(d3d_, 8, 8);
    ASSERT_NE(device, nullptr);
    Texture* managed = nullptr;
    ASSERT_EQ(device->CreateTexture(2, 2, 1, 0, Format::A8R8G8B8, Pool::Managed, &managed), kOk);
    LockedRect locked;
    managed->LockRect(0, &locked, nullptr, 0);
    // A marker in the last of the four texels, looked for again after the reset.
    static_cast<uint32_t*>(locked.bits)[3] = 0x11223344u;
    managed->UnlockRect(0);
    Texture* target = nullptr;
    ASSERT_EQ(device->CreateTexture(8, 8, 1, kUsageRenderTarget, Format::A8R8G8B8, Pool::Default,
                                    &target),
              kOk);
    EXPECT_EQ(device->TestCooperativeLevel(), kOk);

    // While the device is lost, presenting and resetting both answer kErrDeviceLost, so a program
    // has to keep asking TestCooperativeLevel.
    TestFaults().deviceLost = true;
    EXPECT_EQ(device->TestCooperativeLevel(), kErrDeviceLost);
    EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), kErrDeviceLost);
    // Size and depth format differ from what a plain repeat would give, so the later checks can
    // tell a real reset from one that kept the old 8 x 8 buffer.
    PresentParameters p = {};
    p.backBufferWidth = 12;
    p.backBufferHeight = 10;
    p.backBufferFormat = Format::X8R8G8B8;
    p.windowed = 1;
    p.enableAutoDepthStencil = 1;
    p.autoDepthStencilFormat = Format::D24X8;
    EXPECT_EQ(device->Reset(&p), kErrDeviceLost);
    // The device is available again but stays unusable until a reset succeeds, which is what the
    // separate code kErrDeviceNotReset says.
    TestFaults().deviceLost = false;
    EXPECT_EQ(device->TestCooperativeLevel(), kErrDeviceNotReset);
    // A reset is refused while default-pool objects live.
    EXPECT_EQ(device->Reset(&p), kErrInvalidCall);
    EXPECT_EQ(target->Release(), 0u);
    // The injected result makes a reset fail that nothing else stands in the way of. Once it is
    // lifted, the same parameters must work, so the failure can't have left the device stuck.
    TestFaults().resetResult = kErrOutOfVideoMemory;
    EXPECT_EQ(device->Reset(&p), kErrOutOfVideoMemory);
    TestFaults().resetResult = kOk;
    ASSERT_EQ(device->Reset(&p), kOk);
    EXPECT_EQ(device->TestCooperativeLevel(), kOk);

    // The new back buffer has the new size; states are back to their defaults.
    Surface* back = nullptr;
    device->GetBackBuffer(0, 0, &back);
    SurfaceDesc desc;
    back->GetDesc(&desc);
    EXPECT_EQ(desc.width, 12u);
    EXPECT_EQ(desc.format, Format::X8R8G8B8);
    back->Release();
    uint32_t cull = 0;
    device->GetRenderState(RenderState::CullMode, &cull);
    EXPECT_EQ(cull, uint32_t(Cull::Ccw));
    // Managed contents survive; default-pool objects are made anew.
    managed->LockRect(0, &locked, nullptr, kLockReadOnly);
    EXPECT_EQ(static_cast<uint32_t*>(locked.bits)[3], 0x11223344u);
    managed->UnlockRect(0);
    ASSERT_EQ(device->CreateTexture(8, 8, 1, kUsageRenderTarget, Format::A8R8G8B8, Pool::Default,
                                    &target),
              kOk);
    // Clearing depth along with colour shows that the automatic depth surface was made again as
    // well.
    EXPECT_EQ(device->Clear(0, nullptr, kClearTarget | kClearZBuffer, 0xFF102030u, 1.0f, 0), kOk);
    EXPECT_EQ(ReadBackBuffer(device)[0], 0xFF102030u);
    EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), kOk);
    target->Release();

    // A reset whose depth buffer does not fit fails; the back buffer it made
    // before that is the device's own and keeps no later reset from working.
    PresentParameters large = p;
    large.backBufferWidth = large.backBufferHeight = 64;
    TestFaults().videoMemoryBytes = 20000;  // the back buffer's 16 KB, not the depth buffer's
    EXPECT_EQ(device->Reset(&large), kErrOutOfVideoMemory);
    // Zero means no limit, so this reset can only fail through something the failed one left
    // behind.
    TestFaults().videoMemoryBytes = 0;
    EXPECT_EQ(device->Reset(&large), kOk);
    EXPECT_EQ(device->TestCooperativeLevel(), kOk);
    managed->Release();
    EXPECT_EQ(device->Release(), 0u);
    EXPECT_EQ(LastLeakCount(), 0u);
}

// Creation and reset write back what the swap chain settled on: a back
// buffer asked for in no format gets the default one.
TEST_F(GpuDeviceLife, CreateAndResetHandBackTheSettledParameters) {
    LimitRendererThreads();
    PresentParameters p = {};
    p.backBufferWidth = 8;
    p.backBufferHeight = 6;
    p.backBufferFormat = Format::Unknown;
    p.windowed = 1;
    Device* device = nullptr;
    // Calls CreateDevice directly, because the helper used elsewhere returns only the device and
    // the point here is what is written back into the parameters.
    ASSERT_EQ(d3d_->CreateDevice(0, DeviceType::Hal, nullptr, kCreateHardwareVertexProcessing, &p,
                                 &device),
              kOk);
    EXPECT_EQ(p.backBufferFormat, Format::X8R8G8B8);
    EXPECT_EQ(p.backBufferWidth, 8u);

    // A fresh structure, so the format checked after the reset can't be left over from the
    // creation.
    PresentParameters q = {};
    q.backBufferWidth = 4;
    q.backBufferHeight = 2;
    q.backBufferFormat = Format::Unknown;
    q.windowed = 1;
    ASSERT_EQ(device->Reset(&q), kOk);
    EXPECT_EQ(q.backBufferFormat, Format::X8R8G8B8);
    EXPECT_EQ(q.backBufferWidth, 4u);
    EXPECT_EQ(q.backBufferHeight, 2u);
    EXPECT_EQ(device->Release(), 0u);
}

// Leaves one object unreleased on purpose and a second held only by its binding. Only the first
// counts as a leak, because the device drops its own bindings when it goes.
TEST_F(GpuDeviceLife, LeakCheckReportsObjectsAliveAtDeviceRelease) {
    Device* device = CreateHeadlessDevice(d3d_, 8, 8);
    ASSERT_NE(device, nullptr);
    VertexBuffer* forgotten = nullptr;
    ASSERT_EQ(device->CreateVertexBuffer(256, 0, 0, Pool::Managed, &forgotten), kOk);
    Texture* bound = nullptr;
    ASSERT_EQ(device->CreateTexture(4, 4, 1, 0, Format::A8R8G8B8, Pool::Managed, &bound), kOk);
    device->SetTexture(0, bound);
    EXPECT_EQ(bound->Release(), 1u);  // the binding keeps it alive
    // Capture starts just before the release, so the text holds the leak report and not the
    // messages of earlier calls.
    MessageCapture messages;
    EXPECT_EQ(device->Release(), 0u);
    // One and not two: the texture was freed with its binding. The report has to name the kind and
    // size of what is left, so that the forgotten object can be found.
    EXPECT_EQ(LastLeakCount(), 1u);
    EXPECT_NE(messages.text().find("vertex buffer of 256 bytes"), std::string::npos)
        << messages.text();
    // The leaked object can still be released without its device.
    void* p = nullptr;
    // The buffer outlives its device as an empty shell. Locking it has to fail with an error
    // instead of reaching for the device that is gone.
    EXPECT_EQ(forgotten->Lock(0, 0, &p, 0), kErrDeviceLost);
    EXPECT_EQ(forgotten->Release(), 0u);
}

// The back buffer and the automatic depth surface are default-pool
// surfaces: the program must let go of them before a reset, as of every
// other default-pool object.
TEST_F(GpuDeviceLife, ResetIsRefusedWhileTheProgramHoldsSwapChainSurfaces) {
    // The device has made both surfaces itself and its own references don't count against a reset.
    // Only those fetched through the two calls below do.
    Device* device = CreateHeadlessDevice(d3d_, 8, 8);
    ASSERT_NE(device, nullptr);
    PresentParameters p = {};
    p.backBufferWidth = 12;
    p.backBufferHeight = 10;
    p.backBufferFormat = Format::X8R8G8B8;
    p.windowed = 1;
    p.enableAutoDepthStencil = 1;
    p.autoDepthStencilFormat = Format::D24S8;
    Surface* back = nullptr;
    ASSERT_EQ(device->GetBackBuffer(0, 0, &back), kOk);
    Surface* depth = nullptr;
    ASSERT_EQ(device->GetDepthStencilSurface(&depth), kOk);
    {
        MessageCapture messages;
        EXPECT_EQ(device->Reset(&p), kErrInvalidCall);
        // The message gives the number of objects in the way: the back buffer and the depth
        // surface.
        EXPECT_NE(messages.text().find("reset refused: 2 default-pool objects"), std::string::npos)
            << messages.text();
    }
    // A refused reset still leaves the device in need of one, although it was working before the
    // attempt.
    EXPECT_EQ(device->TestCooperativeLevel(), kErrDeviceNotReset);
    back->Release();
    // One remaining surface is enough for a refusal, so both have to be released before the reset
    // can pass.
    EXPECT_EQ(device->Reset(&p), kErrInvalidCall);
    depth->Release();
    ASSERT_EQ(device->Reset(&p), kOk);
    EXPECT_EQ(device->TestCooperativeLevel(), kOk);
    EXPECT_EQ(device->Release(), 0u);
    EXPECT_EQ(LastLeakCount(), 0u);
}

// Goes through the ways creation can fail: an injected error for the device, a video memory limit,
// textures too large to count in 32 bits, and sides past the limit. The order of the last two
// matters, since each has its own error code.
TEST_F(GpuDeviceLife, CreationFailuresVideoMemoryAndReducedCaps) {
    TestFaults().createDeviceResult = kErrOutOfVideoMemory;
    Device* device = CreateHeadlessDevice(d3d_, 8, 8);
    EXPECT_EQ(device, nullptr);
    TestFaults().createDeviceResult = kErrNotAvailable;
    EXPECT_EQ(CreateHeadlessDevice(d3d_, 8, 8), nullptr);
    TestFaults().createDeviceResult = kOk;
    device = CreateHeadlessDevice(d3d_, 8, 8);
    ASSERT_NE(device, nullptr);

    // The probe the device start-up runs: 512 x 512 textures until none fits.
    TestFaults().videoMemoryBytes = 3 * 0x100000 + 0x10000;
    std::vector<Texture*> probe;
    Result r = kOk;
    // The bound of 257 ends the loop if the limit isn't applied; the checks below then fail
    // instead of the test running on.
    while (probe.size() < 257) {
        Texture* t = nullptr;
        r = device->CreateTexture(512, 512, 1, 0, Format::A8R8G8B8, Pool::Default, &t);
        if (Failed(r)) break;
        probe.push_back(t);
    }
    EXPECT_EQ(r, kErrOutOfVideoMemory);
    // The back buffer and its depth (8 x 8 each) take a little of it.
    EXPECT_EQ(probe.size(), 3u);
    for (Texture* t : probe) t->Release();
    // Releasing the textures has to give their memory back to the count, so room for three is
    // reported again.
    EXPECT_GE(device->GetAvailableTextureMem(), 3u * 0x100000);
    // Managed textures are not limited by it.
    Texture* managed = nullptr;
    EXPECT_EQ(device->CreateTexture(1024, 1024, 1, 0, Format::A8R8G8B8, Pool::Managed, &managed),
              kOk);
    managed->Release();

    // Sizes whose level has more bytes than the counts hold (2^32 here) are refused,
    // whatever the kind; sides past the GL's limit are invalid.
    TestFaults().videoMemoryBytes = 0;
    // The limit has just been lifted, so the refusals below come from the sizes themselves.
    DeviceCaps caps;
    ASSERT_EQ(device->GetDeviceCaps(&caps), kOk);
    const uint32_t side = caps.maxTextureWidth;
    Surface* surface = nullptr;
    Texture* texture = nullptr;
    CubeTexture* cube = nullptr;
    // 16384 * 16384 texels at 16 bytes each are exactly 2^32 bytes, which a 32-bit count would
    // hold as 0. Where the driver's side limit is smaller these calls would be refused for their
    // sides instead, so they are left out there.
    if (side >= 16384) {
        EXPECT_EQ(device->CreateOffscreenPlainSurface(16384, 16384, Format::A32B32G32R32F,
                                                      Pool::SystemMem, &surface),
                  kErrOutOfVideoMemory);
        EXPECT_EQ(device->CreateTexture(16384, 16384, 1, 0, Format::A32B32G32R32F, Pool::Managed,
                                        &texture),
                  kErrOutOfVideoMemory);
        EXPECT_EQ(
            device->CreateCubeTexture(16384, 1, 0, Format::A32B32G32R32F, Pool::Managed, &cube),
            kErrOutOfVideoMemory);
        EXPECT_EQ(device->CreateRenderTarget(16384, 16384, Format::A32B32G32R32F,
                                             MultisampleType::None, 0, true, &surface),
                  kErrOutOfVideoMemory);
    }
    EXPECT_EQ(device->CreateOffscreenPlainSurface(side + 1, 4, Format::A8R8G8B8, Pool::SystemMem,
                                                  &surface),
              kErrInvalidCall);
    EXPECT_EQ(device->CreateRenderTarget(4, side + 1, Format::A8R8G8B8, MultisampleType::None, 0,
                                         true, &surface),
              kErrInvalidCall);
    // The width alone is past the limit. It has to be caught before sizes are multiplied, as
    // 0x40000000 * 4 * 4 bytes is 2^34 and would wrap to 0 in 32 bits.
    EXPECT_EQ(device->CreateDepthStencilSurface(0x40000000, 4, Format::D24S8, MultisampleType::None,
                                                0, false, &surface),
              kErrInvalidCall);
    // One pointer was passed to several failing calls, and none of them may leave an object in it.
    EXPECT_EQ(surface, nullptr);
    EXPECT_EQ(device->Release(), 0u);
}

// The device counts constant writes to upload only what changed since a
// program last drew; a long session's count passes 2^32 (a few thousand
// writes a frame for a few hours), and writes after that still reach every
// program.
TEST_F(GpuDeviceLife, ConstantsReachProgramsAfterBillionsOfWrites) {
    // Starts the count 16 below 2^32, so a few dozen writes pass the point that would otherwise
    // take hours. It has to be set before the device is created.
    TestFaults().constantStampStart = 0xFFFFFFF0u;
    Device* device = CreateHeadlessDevice(d3d_, 4, 4);
    ASSERT_NE(device, nullptr);
    VertexDeclaration* declaration = PositionUvDeclaration(device);
    VertexShader* passVs = MakeVertexShader(device, kPassVs);
    PixelShader* constantPs = MakePixelShader(device, kConstantPs);
    // Colour from vertex constant register 0.
    VertexShader* colourVs = MakeVertexShader(device,
                                              "layout(location = POSITION0) in vec4 position;\n"
                                              "out vec4 vColour;\n"
                                              "void main() { gl_Position = position; "
                                              "vColour = c[0]; }\n");
    PixelShader* varyingPs =
        MakePixelShader(device, "in vec4 vColour;\nvoid main() { oC0 = vColour; }\n");
    ASSERT_NE(passVs, nullptr);
    ASSERT_NE(constantPs, nullptr);
    ASSERT_NE(colourVs, nullptr);
    ASSERT_NE(varyingPs, nullptr);
    device->SetVertexDeclaration(declaration);
    device->SetRenderState(RenderState::ZEnable, 0);
    Vertex quad[6];
    QuadVertices(-1.0f, -1.0f, 1.0f, 1.0f, 0.5f, quad);
    // Draws with a pixel program's or a vertex program's register 0.
    auto draw = [&](bool vertexConstant) {
        device->SetVertexShader(vertexConstant ? colourVs : passVs);
        device->SetPixelShader(vertexConstant ? varyingPs : constantPs);
        EXPECT_EQ(device->DrawPrimitiveUP(PrimitiveType::TriangleList, 2, quad, sizeof(Vertex)),
                  kOk);
        return ReadBackBuffer(device)[5];
    };
    const float red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0, 1}, other[4] = {0, 0, 1, 1};
    // Both stages get red, and the two draws after it make each program record that it is up to
    // date at a count still below 2^32.
    device->SetPixelShaderConstantF(0, red, 1);
    device->SetVertexShaderConstantF(0, red, 1);
    EXPECT_EQ(draw(false), 0xFFFF0000u);
    EXPECT_EQ(draw(true), 0xFFFF0000u);
    // Eighty writes carry the count past 2^32. They go to register 1, which none of these programs
    // reads, so red would stay on screen if the next writes were missed.
    for (int i = 0; i < 40; ++i) {
        device->SetPixelShaderConstantF(1, other, 1);
        device->SetVertexShaderConstantF(1, other, 1);
    }
    // Written after the count has passed 2^32. If it wrapped to a small number, these writes would
    // look older than the last draws and the programs would go on drawing red.
    device->SetPixelShaderConstantF(0, green, 1);
    device->SetVertexShaderConstantF(0, green, 1);
    EXPECT_EQ(draw(false), 0xFF00FF00u);
    EXPECT_EQ(draw(true), 0xFF00FF00u);

    // This fixture has no cleanup for bound objects, so the test unbinds the programs and the
    // declaration itself before releasing them. The leak count at the end confirms that nothing
    // was missed.
    device->SetVertexShader(nullptr);
    device->SetPixelShader(nullptr);
    device->SetVertexDeclaration(nullptr);
    for (Unknown* o :
         std::initializer_list<Unknown*>{declaration, passVs, constantPs, colourVs, varyingPs})
        o->Release();
    EXPECT_EQ(device->Release(), 0u);
    EXPECT_EQ(LastLeakCount(), 0u);
}
