// Implementation classes of the device layer (OpenGL side). Not for use
// outside src/platform/gpu.
#pragma once

#include <epoxy/gl.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/gpu/gl_context.h"
#include "platform/gpu/gpu.h"
#include "platform/gpu/shader_code.h"

namespace platform::gpu {

void Message(const char* text);
// A shader's failure (text without the "gpu: " prefix): to the thread's
// ShaderErrorHold when one lives, else a message.
void ShaderError(const std::string& text);

// ---------------------------------------------------------------------------
// Formats

struct FormatInfo {
    Format format;
    GLenum internalFormat;
    GLenum glFormat;
    GLenum glType;
    uint8_t bytes;  // per pixel, or per 4x4 block when compressed
    bool compressed;
    bool depth;
    bool stencil;
    GLint swizzle[4];
    bool colorRenderable;
};

const FormatInfo* FindFormat(Format format);
uint32_t RowPitch(const FormatInfo& f, uint32_t width);
uint32_t RowCount(const FormatInfo& f, uint32_t height);
inline uint32_t LevelBytes(const FormatInfo& f, uint32_t w, uint32_t h) {
    return RowPitch(f, w) * RowCount(f, h);
}
inline uint32_t LevelSize(uint32_t size, uint32_t level) {
    const uint32_t s = size >> level;
    return s != 0 ? s : 1;
}

// Attribute locations by vertex usage; -1 for usages the layer drops.
int AttributeLocation(DeclUsage usage, uint32_t index);
constexpr int kColor0Location = 4;

// ---------------------------------------------------------------------------
// Object bookkeeping: every object the device hands out is on its list, so
// the device can count the default pool and report leaks.

class DeviceImpl;

class Tracked {
public:
    virtual ~Tracked() = default;
    // Frees GL objects while the context exists.
    virtual void ReleaseGl() {}
    virtual const char* KindName() const = 0;
    virtual uint64_t ByteSize() const { return 0; }

    DeviceImpl* device = nullptr;
    Tracked* prev = nullptr;
    Tracked* next = nullptr;
    Pool pool = Pool::Managed;
    uint32_t refs = 1;
    bool glReleased = false;
};

void TrackObject(DeviceImpl* device, Tracked* object, Pool pool);
void UntrackAndDelete(Tracked* object);

template <class Interface>
class Object : public Interface, public Tracked {
public:
    uint32_t AddRef() override { return ++refs; }
    uint32_t Release() override {
        const uint32_t left = --refs;
        if (left == 0) UntrackAndDelete(this);
        return left;
    }
};

// ---------------------------------------------------------------------------
// Surfaces and textures

enum class SurfaceStorage : uint8_t { TextureLevel, Renderbuffer, Memory };

class SurfaceImpl : public Object<Surface> {
public:
    uint32_t AddRef() override;
    uint32_t Release() override;
    Result GetDesc(SurfaceDesc* desc) override;
    Result LockRect(LockedRect* locked, const Rect* rect, uint32_t flags) override;
    Result UnlockRect() override;
    void ReleaseGl() override;
    const char* KindName() const override { return "surface"; }
    uint64_t ByteSize() const override;

    // Attaches this surface to the bound framebuffer of the target.
    void Attach(GLenum framebufferTarget, GLenum attachment) const;
    GLenum DepthAttachment() const;
    // Reads the whole surface, rows top first, tightly packed.
    bool ReadPixels(std::vector<uint8_t>* out);
    void WritePixels(const uint8_t* data);

    Unknown* owner = nullptr;  // the texture whose level this is (shares its count), or null
    const FormatInfo* format = nullptr;
    uint32_t width = 0, height = 0;
    uint32_t usage = 0;
    MultisampleType multisample = MultisampleType::None;
    bool lockable = true;
    SurfaceStorage storage = SurfaceStorage::Memory;
    GLuint texture = 0;
    GLenum target = 0;  // GL_TEXTURE_2D or a cube face
    GLuint level = 0;
    GLuint renderbuffer = 0;
    std::vector<uint8_t> memory;  // system memory surfaces
    bool defined = false;         // holds data written by a draw or an upload
    // Lock state.
    bool locked = false;
    uint32_t lockFlags = 0;
    std::vector<uint8_t> staging;
};

class TextureImpl : public Object<Texture> {
public:
    ~TextureImpl() override;
    ResourceType GetType() override { return ResourceType::Texture; }
    uint32_t GetLevelCount() override { return levels; }
    Result GetLevelDesc(uint32_t level, SurfaceDesc* desc) override;
    Result GetSurfaceLevel(uint32_t level, Surface** surface) override;
    Result LockRect(uint32_t level, LockedRect* locked, const Rect* rect, uint32_t flags) override;
    Result UnlockRect(uint32_t level) override;
    void ReleaseGl() override;
    const char* KindName() const override { return "texture"; }
    uint64_t ByteSize() const override { return bytes; }

    GLuint texture = 0;
    GLenum target = GL_TEXTURE_2D;
    uint32_t levels = 1;
    uint64_t bytes = 0;
    std::vector<SurfaceImpl*> surfaces;  // per face, per level
};

class CubeTextureImpl : public Object<CubeTexture> {
public:
    ~CubeTextureImpl() override;
    ResourceType GetType() override { return ResourceType::CubeTexture; }
    uint32_t GetLevelCount() override { return levels; }
    Result GetLevelDesc(uint32_t level, SurfaceDesc* desc) override;
    Result GetCubeMapSurface(CubeFace face, uint32_t level, Surface** surface) override;
    Result LockRect(CubeFace face, uint32_t level, LockedRect* locked, const Rect* rect,
                    uint32_t flags) override;
    Result UnlockRect(CubeFace face, uint32_t level) override;
    void ReleaseGl() override;
    const char* KindName() const override { return "cube texture"; }
    uint64_t ByteSize() const override { return bytes; }

    GLuint texture = 0;
    uint32_t levels = 1;
    uint64_t bytes = 0;
    std::vector<SurfaceImpl*> surfaces;  // face * levels + level
};

// The GL texture behind a bindable texture.
bool TextureBinding(BaseTexture* texture, GLuint* name, GLenum* target);

// ---------------------------------------------------------------------------
// Buffers, declarations, shaders, queries

class BufferCore {
public:
    Result Lock(DeviceImpl* device, uint32_t offset, uint32_t size, void** data, uint32_t flags);
    Result Unlock(DeviceImpl* device);

    GLuint buffer = 0;
    uint32_t size = 0;
    uint32_t usage = 0;
    bool mapped = false;
    std::vector<uint8_t> shadow;  // system-memory pool contents
};

class VertexBufferImpl : public Object<VertexBuffer> {
public:
    Result Lock(uint32_t offset, uint32_t size, void** data, uint32_t flags) override;
    Result Unlock() override;
    Result GetDesc(VertexBufferDesc* desc) override;
    void ReleaseGl() override;
    const char* KindName() const override { return "vertex buffer"; }
    uint64_t ByteSize() const override { return core.size; }

    BufferCore core;
    uint32_t fvf = 0;
};

class IndexBufferImpl : public Object<IndexBuffer> {
public:
    Result Lock(uint32_t offset, uint32_t size, void** data, uint32_t flags) override;
    Result Unlock() override;
    Result GetDesc(IndexBufferDesc* desc) override;
    void ReleaseGl() override;
    const char* KindName() const override { return "index buffer"; }
    uint64_t ByteSize() const override { return core.size; }

    BufferCore core;
    Format format = Format::Index16;
};

struct VertexAttribute {
    int location;
    uint16_t stream;
    uint16_t offset;
    GLint size;  // components, or GL_BGRA
    GLenum type;
    GLboolean normalized;
};

class VertexDeclarationImpl : public Object<VertexDeclaration> {
public:
    Result GetDeclaration(VertexElement* elements, uint32_t* count) override;
    const char* KindName() const override { return "vertex declaration"; }

    std::vector<VertexElement> elements;  // end marker included
    std::vector<VertexAttribute> attributes;
    uint32_t streamMask = 0;
    // What the fixed vertex stage needs to know.
    bool positionT = false;
    bool hasDiffuse = false;
    uint32_t texCoordSizes[8] = {};  // components per set, 0 when absent
};

// Builds the attribute list of a declaration; false for an element the
// layer cannot take.
bool BuildAttributes(VertexDeclarationImpl* declaration);

class ShaderObject {
public:
    GLuint shader = 0;
    ShaderKind kind = ShaderKind::Vertex;
    uint32_t id = 0;  // unique per device, names the program cache entries
    // Pixel programs: the alpha-tested variant, compiled from the kept
    // source when a draw first needs it, under an id of its own.
    std::string source;
    GLuint alphaTested = 0;
    uint32_t alphaTestedId = 0;
    bool alphaTestedFailed = false;
};

class VertexShaderImpl : public Object<VertexShader> {
public:
    void ReleaseGl() override;
    const char* KindName() const override { return "vertex shader"; }
    ShaderObject object;
};

class PixelShaderImpl : public Object<PixelShader> {
public:
    void ReleaseGl() override;
    const char* KindName() const override { return "pixel shader"; }
    ShaderObject object;
};

class QueryImpl : public Object<Query> {
public:
    QueryType GetType() override { return type; }
    uint32_t GetDataSize() override { return type == QueryType::Occlusion ? 4 : 4; }
    Result Issue(uint32_t flags) override;
    Result GetData(void* data, uint32_t size, uint32_t flags) override;
    void ReleaseGl() override;
    const char* KindName() const override { return "query"; }

    void Fence();
    bool Finished(uint32_t flags);

    QueryType type = QueryType::Event;
    GLuint query = 0;
    GLsync fence = nullptr;
    bool issued = false;
    bool active = false;
    bool flushed = false;
    int64_t lastPoll = 0;  // performance counter at the last unanswered poll
};

// ---------------------------------------------------------------------------
// Programs

// A linked vertex and pixel program pair with the locations the layer sets.
struct Program {
    GLuint program = 0;
    GLint vsConstants = -1, vsConstantCount = 0;
    GLint psConstants = -1, psConstantCount = 0;
    GLint vsIntegers = -1, psIntegers = -1, vsBools = -1, psBools = -1;
    GLint halfPixel = -1, clipPlanes = -1, alphaTest = -1;
    GLint ffMatrix = -1, ffViewport = -1, ffFactor = -1, ffFog = -1, ffFogColor = -1;
    // The device's counts at this program's last upload.
    uint64_t vsStamp = 0, psStamp = 0, intStamp = 0, layerStamp = 0;
};

// Compiles one stage (user code or generated) with the layer's frame
// around it, a pixel stage with or without the alpha test; 0 with the GL
// info log written out on failure.
GLuint CompileStage(ShaderKind kind, const char* source, size_t length, bool alphaTested);
// Links a pair and looks up what the layer sets; false with the log written.
bool LinkProgram(GLuint vs, GLuint ps, Program* program);
// Source of the fixed vertex and pixel stages for a state key.
std::string FixedVertexSource(uint32_t key);
std::string FixedPixelSource(uint64_t key);

// ---------------------------------------------------------------------------
// Direct3D object and device

class Direct3DImpl;

struct GlLimits {
    bool probed = false;
    bool available = false;
    GLint maxTextureSize = 4096;
    GLint maxSamples = 4;
    GLint maxDrawBuffers = 4;
    GLint maxAnisotropy = 16;
    bool s3tc = true;
    char renderer[128] = "Mesa llvmpipe";
    char vendor[64] = "Mesa";
    char version[128] = "";
};
const GlLimits& ProbeGlLimits();

class DeviceImpl : public Device {
public:
    DeviceImpl(Direct3DImpl* d3d, uint32_t adapter, GlContext* context);
    ~DeviceImpl() override;
    Result Initialise(const PresentParameters& parameters);
    // The parameters in effect: the asked ones with the back buffer's size
    // and format settled (a window's size, the default format).
    const PresentParameters& Parameters() const { return parameters_; }

    uint32_t AddRef() override { return ++refs_; }
    uint32_t Release() override;

    Result TestCooperativeLevel() override;
    Result Reset(PresentParameters* parameters) override;
    Result GetDeviceCaps(DeviceCaps* caps) override;
    Result GetDisplayMode(uint32_t swapChain, DisplayMode* mode) override;
    uint32_t GetAvailableTextureMem() override;
    Result EvictManagedResources() override { return kOk; }

    Result CreateTexture(uint32_t width, uint32_t height, uint32_t levels, uint32_t usage,
                         Format format, Pool pool, Texture** texture) override;
    Result CreateCubeTexture(uint32_t edge, uint32_t levels, uint32_t usage, Format format,
                             Pool pool, CubeTexture** texture) override;
    Result CreateVertexBuffer(uint32_t length, uint32_t usage, uint32_t fvf, Pool pool,
                              VertexBuffer** buffer) override;
    Result CreateIndexBuffer(uint32_t length, uint32_t usage, Format format, Pool pool,
                             IndexBuffer** buffer) override;
    Result CreateRenderTarget(uint32_t width, uint32_t height, Format format,
                              MultisampleType multisample, uint32_t quality, bool lockable,
                              Surface** surface) override;
    Result CreateDepthStencilSurface(uint32_t width, uint32_t height, Format format,
                                     MultisampleType multisample, uint32_t quality, bool discard,
                                     Surface** surface) override;
    Result CreateOffscreenPlainSurface(uint32_t width, uint32_t height, Format format, Pool pool,
                                       Surface** surface) override;
    Result CreateVertexDeclaration(const VertexElement* elements,
                                   VertexDeclaration** declaration) override;
    Result CreateVertexShader(const uint32_t* code, VertexShader** shader) override;
    Result CreatePixelShader(const uint32_t* code, PixelShader** shader) override;
    Result CreateQuery(QueryType type, Query** query) override;

    Result GetBackBuffer(uint32_t swapChain, uint32_t index, Surface** surface) override;
    Result SetRenderTarget(uint32_t index, Surface* surface) override;
    Result GetRenderTarget(uint32_t index, Surface** surface) override;
    Result SetDepthStencilSurface(Surface* surface) override;
    Result GetDepthStencilSurface(Surface** surface) override;
    Result StretchRect(Surface* source, const Rect* sourceRect, Surface* dest, const Rect* destRect,
                       TextureFilter filter) override;
    Result ColorFill(Surface* surface, const Rect* rect, uint32_t argb) override;
    Result GetRenderTargetData(Surface* renderTarget, Surface* dest) override;
    Result GetFrontBufferData(uint32_t swapChain, Surface* dest) override;

    Result BeginScene() override;
    Result EndScene() override;
    Result Clear(uint32_t count, const Rect* rects, uint32_t flags, uint32_t argb, float z,
                 uint32_t stencil) override;
    Result Present(const Rect* sourceRect, const Rect* destRect, WindowHandle window,
                   const void* dirtyRegion) override;
    void SetGammaRamp(uint32_t swapChain, uint32_t flags, const GammaRamp* ramp) override;
    void GetGammaRamp(uint32_t swapChain, GammaRamp* ramp) override;

    Result SetViewport(const Viewport* viewport) override;
    Result GetViewport(Viewport* viewport) override;
    Result SetScissorRect(const Rect* rect) override;
    Result SetClipPlane(uint32_t index, const float* plane) override;
    Result SetRenderState(RenderState state, uint32_t value) override;
    Result GetRenderState(RenderState state, uint32_t* value) override;
    Result SetSamplerState(uint32_t sampler, SamplerState state, uint32_t value) override;
    Result GetSamplerState(uint32_t sampler, SamplerState state, uint32_t* value) override;
    Result SetTextureStageState(uint32_t stage, TextureStageState state, uint32_t value) override;
    Result SetTexture(uint32_t stage, BaseTexture* texture) override;
    Result SetTransform(TransformState state, const Matrix* matrix) override;

    Result SetVertexDeclaration(VertexDeclaration* declaration) override;
    Result SetFVF(uint32_t fvf) override;
    Result SetStreamSource(uint32_t stream, VertexBuffer* buffer, uint32_t offset,
                           uint32_t stride) override;
    Result SetIndices(IndexBuffer* buffer) override;
    Result SetVertexShader(VertexShader* shader) override;
    Result SetPixelShader(PixelShader* shader) override;
    Result SetVertexShaderConstantF(uint32_t start, const float* data, uint32_t count) override;
    Result SetPixelShaderConstantF(uint32_t start, const float* data, uint32_t count) override;
    Result SetVertexShaderConstantI(uint32_t start, const int32_t* data, uint32_t count) override;
    Result SetPixelShaderConstantI(uint32_t start, const int32_t* data, uint32_t count) override;
    Result SetVertexShaderConstantB(uint32_t start, const int32_t* data, uint32_t count) override;
    Result SetPixelShaderConstantB(uint32_t start, const int32_t* data, uint32_t count) override;

    Result DrawPrimitive(PrimitiveType type, uint32_t startVertex,
                         uint32_t primitiveCount) override;
    Result DrawIndexedPrimitive(PrimitiveType type, int32_t baseVertex, uint32_t minIndex,
                                uint32_t vertexCount, uint32_t startIndex,
                                uint32_t primitiveCount) override;
    Result DrawPrimitiveUP(PrimitiveType type, uint32_t primitiveCount, const void* vertices,
                           uint32_t stride) override;
    Result DrawIndexedPrimitiveUP(PrimitiveType type, uint32_t minIndex, uint32_t vertexCount,
                                  uint32_t primitiveCount, const void* indices, Format indexFormat,
                                  const void* vertices, uint32_t stride) override;

    // Internal services.
    bool Current();  // makes the context current; false once destroyed
    bool alive() const { return alive_; }
    bool ReserveVideoMemory(uint64_t bytes);
    void FreeVideoMemory(uint64_t bytes);
    void OnChildDeleted();
    void ForgetShader(uint32_t id);
    uint32_t NextShaderId() { return ++shaderIds_; }
    // Binds a texture for an upload or a read on the unit kept for that.
    void ScratchBind(GLenum target, GLuint name);
    // The checks and the record a render target and a depth-stencil surface
    // share: a surface of f (found and fit for its use) with its video
    // memory reserved, multisampled when multisample asks more than one
    // sample; nothing made when a check fails.
    Result NewAttachment(const FormatInfo* f, uint32_t width, uint32_t height,
                         MultisampleType multisample, uint32_t usage, bool lockable,
                         SurfaceImpl** surface);
    // Attaches a surface to the read framebuffer and binds it.
    void BindForRead(SurfaceImpl* surface);

    Tracked* objects = nullptr;  // list head
    uint32_t objectCount = 0;

private:
    struct SamplerSlot {
        uint32_t states[kSamplerStateCount];
        GLuint sampler = 0;
        bool dirty = true;
        BaseTexture* texture = nullptr;
        bool textureDirty = true;
    };
    struct Stream {
        VertexBufferImpl* buffer = nullptr;
        uint32_t offset = 0;
        uint32_t stride = 0;
    };

    void SetDefaultStates();
    Result CreateSwapChain(const PresentParameters& parameters);
    void DestroySwapChain();
    void ReleaseBindings();
    void CheckLeaks();
    bool PrepareDraw(const void* userVertices, uint32_t userStride, uint32_t firstVertex,
                     uint32_t vertexCount);
    void ApplyFramebuffer();
    void ApplyRenderStates();
    void ApplyTextures();
    void ApplyVertexInput(const void* userVertices, uint32_t userStride);
    Program* CurrentProgram();
    void UploadConstants(Program* program);
    VertexDeclarationImpl* FvfDeclaration(uint32_t fvf);
    uint32_t FixedVertexKey() const;
    uint64_t FixedPixelKey() const;
    GLuint FixedStage(ShaderKind kind, uint64_t key);
    bool AlphaTested() const;
    GLuint PixelStage(ShaderObject* object, bool alphaTested, uint32_t* id);
    void BindSurfaceFramebuffer(GLenum target, GLuint framebuffer, SurfaceImpl* surface);
    void Render(GLenum mode, GLint first, GLsizei count, bool indexed, GLenum indexType,
                const void* indexOffset, GLint baseVertex);
    void PresentPass(GLuint destFramebuffer, int width, int height, bool flip,
                     const Rect* sourceRect);
    bool Lost();

    Direct3DImpl* d3d_;
    uint32_t adapter_;
    GlContext* context_;
    uint32_t refs_ = 1;
    bool alive_ = true;
    bool lost_ = false;
    bool inScene_ = false;
    PresentParameters parameters_ = {};
    uint32_t shaderIds_ = 0;
    uint64_t videoMemoryUsed_ = 0;

    // Swap chain.
    SurfaceImpl* backBuffer_ = nullptr;
    SurfaceImpl* autoDepth_ = nullptr;
    SurfaceImpl* resolve_ = nullptr;  // single-sample copy of a multisampled back buffer
    GLuint frontTexture_ = 0, frontFramebuffer_ = 0;
    bool frontDefined_ = false;
    GLuint presentProgram_ = 0, gammaTexture_ = 0;
    GLint presentFlip_ = -1, presentSource_ = -1;
    GammaRamp gamma_ = {};

    // GL objects of the device.
    GLuint vao_ = 0;
    GLuint drawFramebuffer_ = 0, readFramebuffer_ = 0, blitFramebuffer_ = 0;
    GLuint upVertexBuffer_ = 0, upIndexBuffer_ = 0;
    size_t upVertexCapacity_ = 0, upIndexCapacity_ = 0;

    // State.
    uint32_t renderStates_[kRenderStateCount] = {};
    uint64_t dirtyStates_ = ~0ull;
    SamplerSlot samplers_[kSamplerCount];
    uint32_t stageStates_[kTextureStageCount][kTextureStageStateCount] = {};
    SurfaceImpl* renderTargets_[4] = {};
    SurfaceImpl* depthStencil_ = nullptr;
    bool framebufferDirty_ = true;
    Viewport viewport_ = {};
    bool viewportDirty_ = true;
    Rect scissor_ = {};
    float clipPlanes_[6][4] = {};
    Matrix transforms_[3] = {};  // world, view, projection
    VertexDeclarationImpl* declaration_ = nullptr;
    std::unordered_map<uint32_t, VertexDeclarationImpl*> fvfDeclarations_;
    Stream streams_[kStreamCount];
    IndexBufferImpl* indices_ = nullptr;
    bool vertexInputDirty_ = true;
    uint32_t enabledAttributes_ = 0;
    VertexShaderImpl* vertexShader_ = nullptr;
    PixelShaderImpl* pixelShader_ = nullptr;
    Program* program_ = nullptr;
    bool programDirty_ = true;
    bool alphaTested_ = false;  // the pixel stage variant program_ was picked with
    std::unordered_map<uint64_t, Program> programs_;
    std::unordered_map<uint64_t, GLuint> fixedStages_;
    std::unordered_map<uint64_t, uint32_t> fixedStageIds_;
    float vsConstants_[kVertexConstantCount][4] = {};
    float psConstants_[kPixelConstantCount][4] = {};
    // The count of each register's last write. The counts are 64-bit: a
    // few thousand constant writes a frame take a 32-bit count past its end
    // within hours, and writes after that looked older than a program's
    // last upload.
    uint64_t vsConstantStamps_[kVertexConstantCount] = {};
    uint64_t psConstantStamps_[kPixelConstantCount] = {};
    int32_t integers_[2][kIntegerConstantCount][4] = {};
    int32_t bools_[2][kBoolConstantCount] = {};
    uint64_t vsStamp_ = 1, psStamp_ = 1, intStamp_ = 1, layerStamp_ = 1;
    GLuint boundProgram_ = 0;
};

class Direct3DImpl : public Direct3D {
public:
    uint32_t AddRef() override { return ++refs_; }
    uint32_t Release() override;
    uint32_t GetAdapterCount() override;
    Result GetAdapterIdentifier(uint32_t adapter, uint32_t flags,
                                AdapterIdentifier* identifier) override;
    MonitorHandle GetAdapterMonitor(uint32_t adapter) override;
    uint32_t GetAdapterModeCount(uint32_t adapter, Format format) override;
    Result EnumAdapterModes(uint32_t adapter, Format format, uint32_t mode,
                            DisplayMode* displayMode) override;
    Result GetAdapterDisplayMode(uint32_t adapter, DisplayMode* mode) override;
    Result CheckDeviceType(uint32_t adapter, DeviceType type, Format displayFormat,
                           Format backBufferFormat, bool windowed) override;
    Result CheckDeviceFormat(uint32_t adapter, DeviceType type, Format adapterFormat,
                             uint32_t usage, ResourceType resourceType,
                             Format checkFormat) override;
    Result CheckDeviceMultiSampleType(uint32_t adapter, DeviceType type, Format format,
                                      bool windowed, MultisampleType multisample,
                                      uint32_t* qualityLevels) override;
    Result CheckDepthStencilMatch(uint32_t adapter, DeviceType type, Format adapterFormat,
                                  Format renderTargetFormat, Format depthFormat) override;
    Result GetDeviceCaps(uint32_t adapter, DeviceType type, DeviceCaps* caps) override;
    Result CreateDevice(uint32_t adapter, DeviceType type, WindowHandle focusWindow,
                        uint32_t behaviorFlags, PresentParameters* parameters,
                        Device** device) override;

    bool FormatUsable(Format format, uint32_t usage, ResourceType type);
    uint32_t MaxSamples();

private:
    uint32_t refs_ = 1;
};

}  // namespace platform::gpu
