// The GPU device layer: the program's substitute for Direct3D 9, shaped by
// what the renderer calls of it. Objects are reference counted as COM objects
// are (AddRef/Release; the last Release destroys); a device reports every
// object still alive when it is destroyed itself.
//
// Backend: OpenGL 3.3 core through libepoxy, headless through EGL on Mesa's
// surfaceless platform (no display, no GPU needed) or in an SDL2 window's GL
// context when the present parameters name one. Shader code is the token
// stream of shader_code.h, carrying GLSL.
//
// Conventions kept from the system this replaces: textures and render
// targets have their first row at the top, texture coordinate (0, 0) is the
// top-left corner, clip-space depth runs 0..1, pixel centres lie on integer
// screen coordinates, and a clockwise triangle on screen is front-facing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/gpu/gpu_types.h"

namespace platform::gpu {

class Unknown {
public:
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    virtual ~Unknown() = default;
};

class Surface : public Unknown {
public:
    virtual Result GetDesc(SurfaceDesc* desc) = 0;
    // Rows are `pitch` bytes apart (block rows for compressed formats).
    virtual Result LockRect(LockedRect* locked, const Rect* rect, uint32_t flags) = 0;
    virtual Result UnlockRect() = 0;
};

class BaseTexture : public Unknown {
public:
    virtual ResourceType GetType() = 0;
    virtual uint32_t GetLevelCount() = 0;
};

class Texture : public BaseTexture {
public:
    virtual Result GetLevelDesc(uint32_t level, SurfaceDesc* desc) = 0;
    virtual Result GetSurfaceLevel(uint32_t level, Surface** surface) = 0;
    virtual Result LockRect(uint32_t level, LockedRect* locked, const Rect* rect,
                            uint32_t flags) = 0;
    virtual Result UnlockRect(uint32_t level) = 0;
};

class CubeTexture : public BaseTexture {
public:
    virtual Result GetLevelDesc(uint32_t level, SurfaceDesc* desc) = 0;
    virtual Result GetCubeMapSurface(CubeFace face, uint32_t level, Surface** surface) = 0;
    virtual Result LockRect(CubeFace face, uint32_t level, LockedRect* locked, const Rect* rect,
                            uint32_t flags) = 0;
    virtual Result UnlockRect(CubeFace face, uint32_t level) = 0;
};

class VertexBuffer : public Unknown {
public:
    virtual Result Lock(uint32_t offset, uint32_t size, void** data, uint32_t flags) = 0;
    virtual Result Unlock() = 0;
    virtual Result GetDesc(VertexBufferDesc* desc) = 0;
};

class IndexBuffer : public Unknown {
public:
    virtual Result Lock(uint32_t offset, uint32_t size, void** data, uint32_t flags) = 0;
    virtual Result Unlock() = 0;
    virtual Result GetDesc(IndexBufferDesc* desc) = 0;
};

class VertexDeclaration : public Unknown {
public:
    // Copies the elements, end marker included; *count gets their number.
    virtual Result GetDeclaration(VertexElement* elements, uint32_t* count) = 0;
};

class VertexShader : public Unknown {};
class PixelShader : public Unknown {};

class Query : public Unknown {
public:
    virtual QueryType GetType() = 0;
    virtual uint32_t GetDataSize() = 0;
    virtual Result Issue(uint32_t flags) = 0;
    // kOk with the result, kFalse while it is not ready.
    virtual Result GetData(void* data, uint32_t size, uint32_t flags) = 0;
};

class Device : public Unknown {
public:
    // kOk, kErrDeviceLost or kErrDeviceNotReset.
    virtual Result TestCooperativeLevel() = 0;
    // Fails with kErrInvalidCall while default-pool objects are alive.
    virtual Result Reset(PresentParameters* parameters) = 0;
    virtual Result GetDeviceCaps(DeviceCaps* caps) = 0;
    virtual Result GetDisplayMode(uint32_t swapChain, DisplayMode* mode) = 0;
    virtual uint32_t GetAvailableTextureMem() = 0;
    virtual Result EvictManagedResources() = 0;

    virtual Result CreateTexture(uint32_t width, uint32_t height, uint32_t levels, uint32_t usage,
                                 Format format, Pool pool, Texture** texture) = 0;
    virtual Result CreateCubeTexture(uint32_t edge, uint32_t levels, uint32_t usage, Format format,
                                     Pool pool, CubeTexture** texture) = 0;
    virtual Result CreateVertexBuffer(uint32_t length, uint32_t usage, uint32_t fvf, Pool pool,
                                      VertexBuffer** buffer) = 0;
    virtual Result CreateIndexBuffer(uint32_t length, uint32_t usage, Format format, Pool pool,
                                     IndexBuffer** buffer) = 0;
    virtual Result CreateRenderTarget(uint32_t width, uint32_t height, Format format,
                                      MultisampleType multisample, uint32_t quality, bool lockable,
                                      Surface** surface) = 0;
    virtual Result CreateDepthStencilSurface(uint32_t width, uint32_t height, Format format,
                                             MultisampleType multisample, uint32_t quality,
                                             bool discard, Surface** surface) = 0;
    virtual Result CreateOffscreenPlainSurface(uint32_t width, uint32_t height, Format format,
                                               Pool pool, Surface** surface) = 0;
    virtual Result CreateVertexDeclaration(const VertexElement* elements,
                                           VertexDeclaration** declaration) = 0;
    virtual Result CreateVertexShader(const uint32_t* code, VertexShader** shader) = 0;
    virtual Result CreatePixelShader(const uint32_t* code, PixelShader** shader) = 0;
    virtual Result CreateQuery(QueryType type, Query** query) = 0;

    virtual Result GetBackBuffer(uint32_t swapChain, uint32_t index, Surface** surface) = 0;
    virtual Result SetRenderTarget(uint32_t index, Surface* surface) = 0;
    virtual Result GetRenderTarget(uint32_t index, Surface** surface) = 0;
    virtual Result SetDepthStencilSurface(Surface* surface) = 0;
    virtual Result GetDepthStencilSurface(Surface** surface) = 0;
    virtual Result StretchRect(Surface* source, const Rect* sourceRect, Surface* dest,
                               const Rect* destRect, TextureFilter filter) = 0;
    virtual Result ColorFill(Surface* surface, const Rect* rect, uint32_t argb) = 0;
    // Copies a render target into a system-memory surface of the same size.
    virtual Result GetRenderTargetData(Surface* renderTarget, Surface* dest) = 0;
    // The last presented picture (gamma applied) into an A8R8G8B8
    // system-memory surface of the back buffer's size.
    virtual Result GetFrontBufferData(uint32_t swapChain, Surface* dest) = 0;

    virtual Result BeginScene() = 0;
    virtual Result EndScene() = 0;
    virtual Result Clear(uint32_t count, const Rect* rects, uint32_t flags, uint32_t argb, float z,
                         uint32_t stencil) = 0;
    virtual Result Present(const Rect* sourceRect, const Rect* destRect, WindowHandle window,
                           const void* dirtyRegion) = 0;
    virtual void SetGammaRamp(uint32_t swapChain, uint32_t flags, const GammaRamp* ramp) = 0;
    virtual void GetGammaRamp(uint32_t swapChain, GammaRamp* ramp) = 0;

    virtual Result SetViewport(const Viewport* viewport) = 0;
    virtual Result GetViewport(Viewport* viewport) = 0;
    virtual Result SetScissorRect(const Rect* rect) = 0;
    virtual Result SetClipPlane(uint32_t index, const float* plane) = 0;
    virtual Result SetRenderState(RenderState state, uint32_t value) = 0;
    virtual Result GetRenderState(RenderState state, uint32_t* value) = 0;
    virtual Result SetSamplerState(uint32_t sampler, SamplerState state, uint32_t value) = 0;
    virtual Result GetSamplerState(uint32_t sampler, SamplerState state, uint32_t* value) = 0;
    virtual Result SetTextureStageState(uint32_t stage, TextureStageState state,
                                        uint32_t value) = 0;
    virtual Result SetTexture(uint32_t stage, BaseTexture* texture) = 0;
    virtual Result SetTransform(TransformState state, const Matrix* matrix) = 0;

    virtual Result SetVertexDeclaration(VertexDeclaration* declaration) = 0;
    virtual Result SetFVF(uint32_t fvf) = 0;
    virtual Result SetStreamSource(uint32_t stream, VertexBuffer* buffer, uint32_t offset,
                                   uint32_t stride) = 0;
    virtual Result SetIndices(IndexBuffer* buffer) = 0;
    virtual Result SetVertexShader(VertexShader* shader) = 0;
    virtual Result SetPixelShader(PixelShader* shader) = 0;
    virtual Result SetVertexShaderConstantF(uint32_t start, const float* data, uint32_t count) = 0;
    virtual Result SetPixelShaderConstantF(uint32_t start, const float* data, uint32_t count) = 0;
    virtual Result SetVertexShaderConstantI(uint32_t start, const int32_t* data,
                                            uint32_t count) = 0;
    virtual Result SetPixelShaderConstantI(uint32_t start, const int32_t* data, uint32_t count) = 0;
    virtual Result SetVertexShaderConstantB(uint32_t start, const int32_t* data,
                                            uint32_t count) = 0;
    virtual Result SetPixelShaderConstantB(uint32_t start, const int32_t* data, uint32_t count) = 0;

    virtual Result DrawPrimitive(PrimitiveType type, uint32_t startVertex,
                                 uint32_t primitiveCount) = 0;
    virtual Result DrawIndexedPrimitive(PrimitiveType type, int32_t baseVertex, uint32_t minIndex,
                                        uint32_t vertexCount, uint32_t startIndex,
                                        uint32_t primitiveCount) = 0;
    virtual Result DrawPrimitiveUP(PrimitiveType type, uint32_t primitiveCount,
                                   const void* vertices, uint32_t stride) = 0;
    virtual Result DrawIndexedPrimitiveUP(PrimitiveType type, uint32_t minIndex,
                                          uint32_t vertexCount, uint32_t primitiveCount,
                                          const void* indices, Format indexFormat,
                                          const void* vertices, uint32_t stride) = 0;
};

class Direct3D : public Unknown {
public:
    virtual uint32_t GetAdapterCount() = 0;
    virtual Result GetAdapterIdentifier(uint32_t adapter, uint32_t flags,
                                        AdapterIdentifier* identifier) = 0;
    virtual MonitorHandle GetAdapterMonitor(uint32_t adapter) = 0;
    virtual uint32_t GetAdapterModeCount(uint32_t adapter, Format format) = 0;
    virtual Result EnumAdapterModes(uint32_t adapter, Format format, uint32_t mode,
                                    DisplayMode* displayMode) = 0;
    virtual Result GetAdapterDisplayMode(uint32_t adapter, DisplayMode* mode) = 0;
    virtual Result CheckDeviceType(uint32_t adapter, DeviceType type, Format displayFormat,
                                   Format backBufferFormat, bool windowed) = 0;
    virtual Result CheckDeviceFormat(uint32_t adapter, DeviceType type, Format adapterFormat,
                                     uint32_t usage, ResourceType resourceType,
                                     Format checkFormat) = 0;
    virtual Result CheckDeviceMultiSampleType(uint32_t adapter, DeviceType type, Format format,
                                              bool windowed, MultisampleType multisample,
                                              uint32_t* qualityLevels) = 0;
    virtual Result CheckDepthStencilMatch(uint32_t adapter, DeviceType type, Format adapterFormat,
                                          Format renderTargetFormat, Format depthFormat) = 0;
    virtual Result GetDeviceCaps(uint32_t adapter, DeviceType type, DeviceCaps* caps) = 0;
    virtual Result CreateDevice(uint32_t adapter, DeviceType type, WindowHandle focusWindow,
                                uint32_t behaviorFlags, PresentParameters* parameters,
                                Device** device) = 0;
};

// The creation entry: null for an SDK version other than kSdkVersion.
Direct3D* Direct3DCreate9(uint32_t sdkVersion);

// Name of the module and export through which the renderer reaches the
// entry at run time (platform/kernel/module_table.h).
inline constexpr const char* kModuleName = "d3d9.dll";
inline constexpr const char* kCreateProcName = "Direct3DCreate9";
using Direct3DCreateProc = Direct3D* (*)(uint32_t sdkVersion);
// Registers kModuleName with its entry; idempotent.
void RegisterModule();

// The text of a failure code, or null for a code the table lacks.
const char* ResultText(Result code);

// Where the layer writes its diagnostics (shader compile logs, leak
// reports). Default: standard error.
using MessageHook = void (*)(const char* text);
MessageHook SetMessageHook(MessageHook hook);

// A failed shader creation says why through the message hook, once per
// call. A caller creating many shaders of one program (its variants) holds
// those messages on its thread while a ShaderErrorHold lives, and says the
// first once itself, naming the program.
class ShaderErrorHold {
public:
    ShaderErrorHold();
    // Lets go; what was held is dropped.
    ~ShaderErrorHold();
    ShaderErrorHold(const ShaderErrorHold&) = delete;
    ShaderErrorHold& operator=(const ShaderErrorHold&) = delete;

    // Shader creations on this thread that failed while it lived.
    int32_t Failures() const { return failures_; }
    // The first failure's text without the layer's prefix: "pixel program
    // does not compile:" and the compiler's log, or the code's fault; empty
    // when nothing failed.
    const char* FirstError() const { return first_ != nullptr ? first_ : ""; }

    // The layer's: keeps a failure's text.
    void Hold(const char* text);

private:
    ShaderErrorHold* outer_;
    int32_t failures_ = 0;
    char* first_ = nullptr;
};

// Test controls: faults the real system shows on some machines. All fields
// start neutral; Reset() brings them back.
struct Faults {
    Result createDeviceResult = kOk;   // CreateDevice fails with it when negative
    Result resetResult = kOk;          // Reset fails with it when negative
    bool deviceLost = false;           // devices report kErrDeviceLost while set
    bool noHardware = false;           // GetDeviceCaps fails
    uint32_t vertexShaderVersion = 0;  // when not 0, replaces the caps' versions
    uint32_t pixelShaderVersion = 0;
    uint32_t clearDevCaps = 0;  // bits removed from the caps
    uint32_t clearDevCaps2 = 0;
    uint32_t clearStretchRectFilterCaps = 0;
    uint32_t clearTextureCaps = 0;
    Format refusedFormats[8] = {};          // CheckDeviceFormat refuses these (Unknown = none)
    uint32_t videoMemoryBytes = 0;          // when not 0, the default pool holds no more
    uint32_t failLocks = 0;                 // the next N buffer locks fail
    uint32_t multisampleMax = 0xFFFFFFFFu;  // largest sample count accepted
    // A further adapter with this description and its own monitor, after
    // the real ones (empty: none).
    char extraAdapterDescription[64] = {};
    // Display modes offered instead of the built-in headless list.
    const DisplayMode* modes = nullptr;
    uint32_t modeCount = 0;
    DisplayMode desktopMode = {};  // when width is not 0, replaces the current mode
    // When not 0, a new device's constant-register stamps start here: the
    // count a long session reaches, at once.
    uint64_t constantStampStart = 0;
    // Event queries answer "not yet" to this many more polls (negative:
    // always, a device that never finishes).
    int32_t eventQueryNotReady = 0;
    // The same for occlusion queries.
    int32_t occlusionQueryNotReady = 0;
    // The next N CreateQuery calls fail (out of video memory, no query).
    uint32_t failQueryCreations = 0;

    void Reset() { *this = Faults(); }
};
Faults& TestFaults();

// Objects found alive at the last device destruction (the leak check).
uint32_t LastLeakCount();

}  // namespace platform::gpu
