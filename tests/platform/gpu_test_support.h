// Shared pieces of the GPU layer tests: a headless device, program
// building and pixel read-back.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/gpu/gpu.h"
#include "platform/gpu/shader_code.h"

namespace gpu_test {

using namespace platform::gpu;

// Fewer llvmpipe threads start faster and leave cores to parallel tests.
void LimitRendererThreads();

// A device on a headless back buffer of the given size (A8R8G8B8, D24S8).
Device* CreateHeadlessDevice(Direct3D* d3d, uint32_t width, uint32_t height);

VertexShader* MakeVertexShader(Device* device, const char* glsl);
PixelShader* MakePixelShader(Device* device, const char* glsl);
// A pixel program that shows the vertex colour the engine's vertex programs
// pass on (their "vColor"): for tests that look at what a vertex program
// computes.
PixelShader* MakeVertexColourPixelShader(Device* device);

// A managed A8R8G8B8 texture of one level holding the texels (0xAARRGGBB,
// rows top first); every texel the same colour when one is given. Null
// when the device refuses it.
Texture* MakeTexture(Device* device, uint32_t width, uint32_t height, const uint32_t* texels);
Texture* MakeSolidTexture(Device* device, uint32_t width, uint32_t height, uint32_t argb);

// The pixels of a render target as 0xAARRGGBB values, rows top first.
std::vector<uint32_t> ReadTarget(Device* device, Surface* target);
std::vector<uint32_t> ReadBackBuffer(Device* device);

// Position (clip space, depth 0..1) and one texture coordinate set.
struct Vertex {
    float x, y, z, u, v;
};
VertexDeclaration* PositionUvDeclaration(Device* device);
// Two triangles covering [x0, x1] x [y0, y1] of clip space at depth z.
void QuadVertices(float x0, float y0, float x1, float y1, float z, Vertex out[6]);

// Messages the layer wrote while a capture lives.
class MessageCapture {
public:
    MessageCapture();
    ~MessageCapture();
    const std::string& text() const;
};

// ---------------------------------------------------------------------------
inline std::string& CapturedMessages() {
    static std::string text;
    return text;
}
inline void CaptureMessage(const char* text) {
    CapturedMessages() += text;
    CapturedMessages() += "\n";
}

inline void LimitRendererThreads() {
    setenv("LP_NUM_THREADS", "2", 0);
}

inline Device* CreateHeadlessDevice(Direct3D* d3d, uint32_t width, uint32_t height) {
    LimitRendererThreads();
    PresentParameters p = {};
    p.backBufferWidth = width;
    p.backBufferHeight = height;
    p.backBufferFormat = Format::A8R8G8B8;
    p.backBufferCount = 1;
    p.swapEffect = SwapEffect::Discard;
    p.windowed = 1;
    p.enableAutoDepthStencil = 1;
    p.autoDepthStencilFormat = Format::D24S8;
    Device* device = nullptr;
    if (Failed(d3d->CreateDevice(0, DeviceType::Hal, nullptr, kCreateHardwareVertexProcessing, &p,
                                 &device)))
        return nullptr;
    return device;
}

inline VertexShader* MakeVertexShader(Device* device, const char* glsl) {
    const std::vector<uint32_t> code = BuildShaderCode(ShaderKind::Vertex, glsl);
    VertexShader* shader = nullptr;
    device->CreateVertexShader(code.data(), &shader);
    return shader;
}

inline PixelShader* MakePixelShader(Device* device, const char* glsl) {
    const std::vector<uint32_t> code = BuildShaderCode(ShaderKind::Pixel, glsl);
    PixelShader* shader = nullptr;
    device->CreatePixelShader(code.data(), &shader);
    return shader;
}

inline PixelShader* MakeVertexColourPixelShader(Device* device) {
    return MakePixelShader(device, "in vec4 vColor;\nvoid main() { oC0 = vColor; }\n");
}

inline Texture* MakeTexture(Device* device, uint32_t width, uint32_t height,
                            const uint32_t* texels) {
    Texture* texture = nullptr;
    if (device->CreateTexture(width, height, 1, 0, Format::A8R8G8B8, Pool::Managed, &texture) !=
        kOk)
        return nullptr;
    LockedRect locked;
    if (texture->LockRect(0, &locked, nullptr, 0) != kOk) {
        texture->Release();
        return nullptr;
    }
    for (uint32_t row = 0; row < height; ++row)
        std::memcpy(static_cast<uint8_t*>(locked.bits) + size_t(row) * size_t(locked.pitch),
                    texels + size_t(row) * width, 4 * size_t(width));
    texture->UnlockRect(0);
    return texture;
}

inline Texture* MakeSolidTexture(Device* device, uint32_t width, uint32_t height, uint32_t argb) {
    const std::vector<uint32_t> texels(size_t(width) * height, argb);
    return MakeTexture(device, width, height, texels.data());
}

inline std::vector<uint32_t> ReadTarget(Device* device, Surface* target) {
    SurfaceDesc desc;
    target->GetDesc(&desc);
    Surface* copy = nullptr;
    std::vector<uint32_t> pixels;
    if (Failed(device->CreateOffscreenPlainSurface(desc.width, desc.height, desc.format,
                                                   Pool::SystemMem, &copy)))
        return pixels;
    if (Succeeded(device->GetRenderTargetData(target, copy))) {
        LockedRect locked;
        copy->LockRect(&locked, nullptr, kLockReadOnly);
        pixels.resize(size_t(desc.width) * desc.height);
        for (uint32_t y = 0; y < desc.height; ++y)
            memcpy(&pixels[size_t(y) * desc.width],
                   static_cast<uint8_t*>(locked.bits) + size_t(y) * locked.pitch, desc.width * 4);
        copy->UnlockRect();
    }
    copy->Release();
    return pixels;
}

inline std::vector<uint32_t> ReadBackBuffer(Device* device) {
    Surface* back = nullptr;
    device->GetBackBuffer(0, 0, &back);
    std::vector<uint32_t> pixels = ReadTarget(device, back);
    back->Release();
    return pixels;
}

inline VertexDeclaration* PositionUvDeclaration(Device* device) {
    const VertexElement elements[] = {
        {0, 0, DeclType::Float3, 0, DeclUsage::Position, 0},
        {0, 12, DeclType::Float2, 0, DeclUsage::TexCoord, 0},
        kDeclEnd,
    };
    VertexDeclaration* declaration = nullptr;
    device->CreateVertexDeclaration(elements, &declaration);
    return declaration;
}

inline void QuadVertices(float x0, float y0, float x1, float y1, float z, Vertex out[6]) {
    // Clockwise on screen (y up in clip space): front-facing by default.
    const Vertex a = {x0, y1, z, 0.0f, 0.0f}, b = {x1, y1, z, 1.0f, 0.0f},
                 c = {x1, y0, z, 1.0f, 1.0f}, d = {x0, y0, z, 0.0f, 1.0f};
    out[0] = a, out[1] = b, out[2] = c;
    out[3] = a, out[4] = c, out[5] = d;
}

inline MessageCapture::MessageCapture() {
    CapturedMessages().clear();
    SetMessageHook(&CaptureMessage);
}

inline MessageCapture::~MessageCapture() {
    SetMessageHook(nullptr);
}

inline const std::string& MessageCapture::text() const {
    return CapturedMessages();
}

inline bool Near(uint32_t a, uint32_t b, int tolerance) {
    for (int shift = 0; shift < 32; shift += 8) {
        const int x = int((a >> shift) & 0xFF), y = int((b >> shift) & 0xFF);
        if (x - y > tolerance || y - x > tolerance) return false;
    }
    return true;
}

}  // namespace gpu_test
