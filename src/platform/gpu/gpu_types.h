// Values and records of the GPU device layer. The numbers are Direct3D 9's,
// so that formats, states and vertex codes written as numbers in the
// renderer keep their meaning.
#pragma once

#include <cstdint>

namespace platform::gpu {

using Result = int32_t;

constexpr Result kOk = 0;
// Positive, so Succeeded accepts it; a caller that needs a definite yes compares with kOk instead.
constexpr Result kFalse = 1;  // success with "not yet" / "no" meaning
// The failure codes have the top bit set, and the cast to the signed Result turns that into a
// negative number, which is what Failed tests. 0x80004005 becomes -2147467259.
constexpr Result kErrFail = static_cast<Result>(0x80004005u);
constexpr Result kErrNotImplemented = static_cast<Result>(0x80004001u);
constexpr Result kErrOutOfMemory = static_cast<Result>(0x8007000Eu);
constexpr Result kErrInvalidArg = static_cast<Result>(0x80070057u);
constexpr Result kErrOutOfVideoMemory = static_cast<Result>(0x8876017Cu);
constexpr Result kErrWrongTextureFormat = static_cast<Result>(0x88760818u);
constexpr Result kErrUnsupportedColorOperation = static_cast<Result>(0x88760819u);
constexpr Result kErrUnsupportedColorArg = static_cast<Result>(0x8876081Au);
constexpr Result kErrUnsupportedAlphaOperation = static_cast<Result>(0x8876081Bu);
constexpr Result kErrUnsupportedAlphaArg = static_cast<Result>(0x8876081Cu);
constexpr Result kErrTooManyOperations = static_cast<Result>(0x8876081Du);
constexpr Result kErrConflictingTextureFilter = static_cast<Result>(0x8876081Eu);
constexpr Result kErrUnsupportedFactorValue = static_cast<Result>(0x8876081Fu);
constexpr Result kErrConflictingRenderState = static_cast<Result>(0x88760821u);
constexpr Result kErrUnsupportedTextureFilter = static_cast<Result>(0x88760822u);
constexpr Result kErrConflictingTexturePalette = static_cast<Result>(0x88760826u);
constexpr Result kErrDriverInternalError = static_cast<Result>(0x88760827u);
constexpr Result kErrNotFound = static_cast<Result>(0x88760866u);
constexpr Result kErrMoreData = static_cast<Result>(0x88760867u);
constexpr Result kErrDeviceLost = static_cast<Result>(0x88760868u);
constexpr Result kErrDeviceNotReset = static_cast<Result>(0x88760869u);
constexpr Result kErrNotAvailable = static_cast<Result>(0x8876086Au);
constexpr Result kErrInvalidDevice = static_cast<Result>(0x8876086Bu);
constexpr Result kErrInvalidCall = static_cast<Result>(0x8876086Cu);
// Direct3D's answer to a lock with kLockDoNotWait that would have to block. It is negative, so
// Failed reports it although the call may simply be tried again.
constexpr Result kErrWasStillDrawing = static_cast<Result>(0x8876021Cu);

// Looks at the sign alone, so a failure code missing from the list above is still recognised.
inline bool Failed(Result r) {
    return r < 0;
}
inline bool Succeeded(Result r) {
    return r >= 0;
}

// The SDK version the device Part passes to the creation entry.
constexpr uint32_t kSdkVersion = 31;

// Shader model 3.0 version tokens (also the caps' shader versions).
constexpr uint32_t kVertexShaderVersion30 = 0xFFFE0300u;
constexpr uint32_t kPixelShaderVersion30 = 0xFFFF0300u;

// The first character lands in the lowest byte: 'D','X','T','1' (0x44, 0x58, 0x54, 0x31) gives
// 0x31545844. The inner cast to uint8_t keeps a negative char from spreading its sign over the
// higher bytes, and the outer one makes the shift by 24 unsigned.
constexpr uint32_t MakeFourCc(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 |
           uint32_t(uint8_t(d)) << 24;
}

// Direct3D names the channels from the highest bit down, so A8R8G8B8 lies in little-endian memory
// as B, G, R, A, and A8B8G8R8 as R, G, B, A. The values are sparse and the Dxt ones are huge, so
// the enum cannot index an array; look a format up instead.
enum class Format : uint32_t {
    Unknown = 0,
    R8G8B8 = 20,
    A8R8G8B8 = 21,
    X8R8G8B8 = 22,
    R5G6B5 = 23,
    X1R5G5B5 = 24,
    A1R5G5B5 = 25,
    A4R4G4B4 = 26,
    A8 = 28,
    A8B8G8R8 = 32,
    X8B8G8R8 = 33,
    G16R16 = 34,
    A16B16G16R16 = 36,
    L8 = 50,
    A8L8 = 51,
    D16Lockable = 70,
    D32 = 71,
    D24S8 = 75,
    D24X8 = 77,
    D16 = 80,
    L16 = 81,
    VertexData = 100,
    Index16 = 101,
    Index32 = 102,
    R16F = 111,
    G16R16F = 112,
    A16B16G16R16F = 113,
    R32F = 114,
    G32R32F = 115,
    A32B32G32R32F = 116,
    Dxt1 = MakeFourCc('D', 'X', 'T', '1'),
    Dxt3 = MakeFourCc('D', 'X', 'T', '3'),
    Dxt5 = MakeFourCc('D', 'X', 'T', '5'),
};

// In Direct3D 9, objects of the Default pool have to be released before a device Reset, while the
// other pools survive it.
enum class Pool : uint32_t { Default = 0, Managed = 1, SystemMem = 2, Scratch = 3 };

// Usage bits.
constexpr uint32_t kUsageRenderTarget = 0x1;
constexpr uint32_t kUsageDepthStencil = 0x2;
constexpr uint32_t kUsageWriteOnly = 0x8;
constexpr uint32_t kUsageDynamic = 0x200;
constexpr uint32_t kUsageAutoGenMipMap = 0x400;

// Lock bits.
constexpr uint32_t kLockReadOnly = 0x10;
constexpr uint32_t kLockNoSysLock = 0x800;
// A promise not to touch data that earlier draws still read, which lets the lock skip waiting. The
// usual streaming pattern appends with this flag and switches to kLockDiscard when the buffer is
// full.
constexpr uint32_t kLockNoOverwrite = 0x1000;
// The old contents are given up, so the caller must rewrite whatever it will draw from; bytes left
// unwritten are undefined.
constexpr uint32_t kLockDiscard = 0x2000;
constexpr uint32_t kLockDoNotWait = 0x4000;
constexpr uint32_t kLockNoDirtyUpdate = 0x8000;

enum class ResourceType : uint32_t {
    Surface = 1,
    Texture = 3,
    CubeTexture = 5,
    VertexBuffer = 6,
    IndexBuffer = 7,
};

enum class DeviceType : uint32_t { Hal = 1, Ref = 2, Sw = 3 };

// The fixed underlying type makes a cast such as static_cast<MultisampleType>(4) valid without a
// named enumerator. The value 1 is not a sample count: with NonMaskable the quality level selects
// the mode.
enum class MultisampleType : uint32_t { None = 0, NonMaskable = 1 };  // 2..16: that many samples

enum class SwapEffect : uint32_t { Discard = 1, Flip = 2, Copy = 3 };

constexpr uint32_t kPresentIntervalDefault = 0;
constexpr uint32_t kPresentIntervalOne = 1;
// The top bit, not a number of refreshes; test for it before reading an interval as a count.
constexpr uint32_t kPresentIntervalImmediate = 0x80000000u;

// Device creation flags.
constexpr uint32_t kCreateFpuPreserve = 0x2;
constexpr uint32_t kCreateMultithreaded = 0x4;
constexpr uint32_t kCreateSoftwareVertexProcessing = 0x20;
constexpr uint32_t kCreateHardwareVertexProcessing = 0x40;

// Counts from 0 in the order of OpenGL's cube face targets, so a face can be added to
// GL_TEXTURE_CUBE_MAP_POSITIVE_X. It also orders the surfaces of a cube texture: with 10 levels,
// NegativeY (3) at level 2 is entry 32.
enum class CubeFace : uint32_t { PositiveX, NegativeX, PositiveY, NegativeY, PositiveZ, NegativeZ };

// Draw calls count primitives, not vertices. For n primitives a point list reads n vertices, a
// line list 2n, a line strip n + 1, a triangle list 3n, and a triangle strip or fan n + 2.
enum class PrimitiveType : uint32_t {
    PointList = 1,
    LineList = 2,
    LineStrip = 3,
    TriangleList = 4,
    TriangleStrip = 5,
    TriangleFan = 6,
};

// Clear flags.
constexpr uint32_t kClearTarget = 0x1;
constexpr uint32_t kClearZBuffer = 0x2;
constexpr uint32_t kClearStencil = 0x4;

// The numbers index the device's state array directly, holes included. Every value travels as a
// uint32_t; Direct3D defines FogStart, FogEnd, FogDensity, PointSize, SlopeScaleDepthBias and
// DepthBias as floats, whose bits must be copied rather than converted: 1.0f is passed as
// 0x3F800000, not 1.
enum class RenderState : uint32_t {
    ZEnable = 7,
    FillMode = 8,
    ShadeMode = 9,
    ZWriteEnable = 14,
    AlphaTestEnable = 15,
    LastPixel = 16,
    SrcBlend = 19,
    DestBlend = 20,
    CullMode = 22,
    ZFunc = 23,
    AlphaRef = 24,
    AlphaFunc = 25,
    DitherEnable = 26,
    AlphaBlendEnable = 27,
    FogEnable = 28,
    SpecularEnable = 29,
    FogColor = 34,
    FogTableMode = 35,
    FogStart = 36,
    FogEnd = 37,
    FogDensity = 38,
    RangeFogEnable = 48,
    StencilEnable = 52,
    StencilFail = 53,
    StencilZFail = 54,
    StencilPass = 55,
    StencilFunc = 56,
    StencilRef = 57,
    StencilMask = 58,
    StencilWriteMask = 59,
    TextureFactor = 60,
    Wrap0 = 128,
    Clipping = 136,
    Lighting = 137,
    Ambient = 139,
    FogVertexMode = 140,
    ColorVertex = 141,
    NormalizeNormals = 143,
    // A mask with one bit per clip plane, so 0x5 turns on planes 0 and 2.
    ClipPlaneEnable = 152,
    PointSize = 154,
    PointSpriteEnable = 156,
    MultisampleAntialias = 161,
    MultisampleMask = 162,
    // Write mask of render target 0. The masks of targets 1 to 3 start at 190, so adding a target
    // index to this value hits the wrong state.
    ColorWriteEnable = 168,
    BlendOp = 171,
    ScissorTestEnable = 174,
    SlopeScaleDepthBias = 175,
    // While this is off, the four Ccw states below have no effect and the plain stencil states
    // serve both windings.
    TwoSidedStencilMode = 185,
    CcwStencilFail = 186,
    CcwStencilZFail = 187,
    CcwStencilPass = 188,
    CcwStencilFunc = 189,
    ColorWriteEnable1 = 190,
    ColorWriteEnable2 = 191,
    ColorWriteEnable3 = 192,
    BlendFactor = 193,
    SrgbWriteEnable = 194,
    DepthBias = 195,
    // Only when this is on do the three alpha states below count; otherwise SrcBlend, DestBlend
    // and BlendOp govern alpha too.
    SeparateAlphaBlendEnable = 206,
    SrcBlendAlpha = 207,
    DestBlendAlpha = 208,
    BlendOpAlpha = 209,
};
// One more than the highest state, BlendOpAlpha (209). Raise it with any higher state, or the
// device's array is indexed past its end.
constexpr uint32_t kRenderStateCount = 210;

// 0, 12 and 13 have no enumerator, so a translation table indexed by value needs to allow for the
// holes.
enum class Blend : uint32_t {
    Zero = 1,
    One = 2,
    SrcColor = 3,
    InvSrcColor = 4,
    SrcAlpha = 5,
    InvSrcAlpha = 6,
    DestAlpha = 7,
    InvDestAlpha = 8,
    DestColor = 9,
    InvDestColor = 10,
    SrcAlphaSat = 11,
    BlendFactor = 14,
    InvBlendFactor = 15,
};
// Subtract is source minus destination and RevSubtract the reverse. Min and Max ignore the blend
// factors.
enum class BlendOp : uint32_t { Add = 1, Subtract = 2, RevSubtract = 3, Min = 4, Max = 5 };
// The value minus 1 is a mask of less (1), equal (2) and greater (4): LessEqual is 4 - 1 = 3, less
// or equal. OpenGL's comparison constants run in the same order from GL_NEVER.
enum class Cmp : uint32_t {
    Never = 1,
    Less = 2,
    Equal = 3,
    LessEqual = 4,
    Greater = 5,
    NotEqual = 6,
    GreaterEqual = 7,
    Always = 8,
};
// Names the winding that is thrown away, not the front face.
enum class Cull : uint32_t { None = 1, Cw = 2, Ccw = 3 };
enum class Fill : uint32_t { Point = 1, Wireframe = 2, Solid = 3 };
// IncrSat and DecrSat stop at the ends of the range, while Incr and Decr wrap: in 8 bits, Incr
// takes 255 to 0.
enum class StencilOp : uint32_t {
    Keep = 1,
    Zero = 2,
    Replace = 3,
    IncrSat = 4,
    DecrSat = 5,
    Invert = 6,
    Incr = 7,
    Decr = 8,
};
enum class FogMode : uint32_t { None = 0, Exp = 1, Exp2 = 2, Linear = 3 };

// Colour write bits.
constexpr uint32_t kColorWriteRed = 1, kColorWriteGreen = 2, kColorWriteBlue = 4,
                   kColorWriteAlpha = 8;

enum class SamplerState : uint32_t {
    AddressU = 1,
    AddressV = 2,
    AddressW = 3,
    BorderColor = 4,
    MagFilter = 5,
    MinFilter = 6,
    MipFilter = 7,
    // Holds the bits of a float, like the float render states.
    MipMapLodBias = 8,
    // Index of the most detailed level that may be sampled, so 0 allows the full size and 2 skips
    // the two largest levels.
    MaxMipLevel = 9,
    MaxAnisotropy = 10,
    SrgbTexture = 11,
};
// Array size, larger than the 11 named states need; entries 0, 12 and 13 have no enumerator.
constexpr uint32_t kSamplerStateCount = 14;
constexpr uint32_t kSamplerCount = 16;

enum class TextureAddress : uint32_t {
    Wrap = 1,
    Mirror = 2,
    Clamp = 3,
    Border = 4,
    MirrorOnce = 5
};
// None is meant for the mip filter, where it turns mip mapping off.
enum class TextureFilter : uint32_t { None = 0, Point = 1, Linear = 2, Anisotropic = 3 };

enum class TextureStageState : uint32_t {
    ColorOp = 1,
    ColorArg1 = 2,
    ColorArg2 = 3,
    AlphaOp = 4,
    AlphaArg1 = 5,
    AlphaArg2 = 6,
    TexCoordIndex = 11,
    TextureTransformFlags = 24,
    ColorArg0 = 26,
    AlphaArg0 = 27,
    ResultArg = 28,
    Constant = 32,
};
// One more than the highest stage state, Constant (32), since the states index an array per stage.
constexpr uint32_t kTextureStageStateCount = 33;
constexpr uint32_t kTextureStageCount = 8;

// Modulate2x and Modulate4x scale the product by 2 and 4, AddSigned is a + b - 0.5, and Subtract
// is argument 1 minus argument 2.
enum class TextureOp : uint32_t {
    Disable = 1,
    SelectArg1 = 2,
    SelectArg2 = 3,
    Modulate = 4,
    Modulate2x = 5,
    Modulate4x = 6,
    Add = 7,
    AddSigned = 8,
    Subtract = 10,
};
// Texture-stage arguments and their modifier bits.
constexpr uint32_t kTaDiffuse = 0, kTaCurrent = 1, kTaTexture = 2, kTaTFactor = 3;
// Modifiers are OR-ed onto a source, so mask them off before comparing: kTaTexture | kTaComplement
// is 0x12 and reads as one minus the texture.
constexpr uint32_t kTaComplement = 0x10, kTaAlphaReplicate = 0x20;

// World is 256, so these values cannot index the device's three matrices and have to be mapped
// first.
enum class TransformState : uint32_t { View = 2, Projection = 3, World = 256 };

// Vertex declarations.
enum class DeclType : uint8_t {
    Float1 = 0,
    Float2 = 1,
    Float3 = 2,
    Float4 = 3,
    // Four bytes stored as B, G, R, A and delivered to the shader as R, G, B, A in 0 to 1.
    D3dColor = 4,
    // Delivered as whole numbers 0 to 255, as blend indices need; UByte4N is the same layout
    // divided by 255.
    UByte4 = 5,
    Short2 = 6,
    Short4 = 7,
    UByte4N = 8,
    Short2N = 9,
    Short4N = 10,
    UShort2N = 11,
    UShort4N = 12,
    Float16x2 = 15,
    Float16x4 = 16,
    Unused = 17,
};
enum class DeclUsage : uint8_t {
    Position = 0,
    BlendWeight = 1,
    BlendIndices = 2,
    Normal = 3,
    PSize = 4,
    TexCoord = 5,
    Tangent = 6,
    Binormal = 7,
    // A position already in screen space, which bypasses the vertex transform.
    PositionT = 9,
    Color = 10,
    Fog = 11,
};

// Eight bytes without padding, the layout of Direct3D's own element. The offset counts bytes from
// the start of the vertex within its stream, and usageIndex tells apart elements of one usage,
// such as texture coordinate sets.
struct VertexElement {
    uint16_t stream;  // 0xFF ends the list
    uint16_t offset;
    DeclType type;
    uint8_t method;
    DeclUsage usage;
    uint8_t usageIndex;
};
// A list without this marker has no end a reader could find. Its stream, 0xFF, cannot clash with a
// real one because those stay below kStreamCount.
constexpr VertexElement kDeclEnd = {0xFF, 0, DeclType::Unused, 0, DeclUsage::Position, 0};
constexpr uint32_t kStreamCount = 16;

// Flexible vertex format bits.
constexpr uint32_t kFvfXyz = 0x002;
constexpr uint32_t kFvfXyzRhw = 0x004;
// The position is a code of several bits, so compare the masked value as a whole: 0x006 would pass
// a bit test for both kFvfXyz and kFvfXyzRhw yet is neither.
constexpr uint32_t kFvfPositionMask = 0x400E;
constexpr uint32_t kFvfNormal = 0x010;
constexpr uint32_t kFvfPSize = 0x020;
constexpr uint32_t kFvfDiffuse = 0x040;
constexpr uint32_t kFvfSpecular = 0x080;
constexpr uint32_t kFvfTexCountMask = 0xF00;
constexpr uint32_t kFvfTexCountShift = 8;
// A count of one in the field above, not a flag; two sets are 0x200. For example, 0x142 is
// kFvfXyz, kFvfDiffuse and one set of two floats: 12 + 4 + 8 = 24 bytes a vertex.
constexpr uint32_t kFvfTex1 = 0x100;
// Texture coordinate set i has 2 floats unless its two bits at 16 + 2i say
// otherwise: 1 = three, 2 = four, 3 = one.
constexpr uint32_t FvfTexCoordSize3(uint32_t i) {
    // Set 1 gives 1 << 18 = 0x40000. The set must be 0 to 7, as set 8 would shift by 32, which is
    // undefined.
    return 1u << (16 + 2 * i);
}
constexpr uint32_t FvfTexCoordSize4(uint32_t i) {
    return 2u << (16 + 2 * i);
}
constexpr uint32_t FvfTexCoordSize1(uint32_t i) {
    // Unsigned because set 7 reaches the top bit: 3 << 30 = 0xC0000000.
    return 3u << (16 + 2 * i);
}

// In Direct3D an event query is issued with kIssueEnd alone, while an occlusion query brackets its
// draws with kIssueBegin and kIssueEnd.
enum class QueryType : uint32_t { Event = 8, Occlusion = 9 };
constexpr uint32_t kIssueEnd = 1;
constexpr uint32_t kIssueBegin = 2;
constexpr uint32_t kGetDataFlush = 1;

// Caps bits the renderer checks.
constexpr uint32_t kDevCapsHwTransformAndLight = 0x10000;
constexpr uint32_t kDevCaps2StreamOffset = 0x1;
constexpr uint32_t kPtFilterMinPoint = 0x100;
constexpr uint32_t kPtFilterMinLinear = 0x200;
constexpr uint32_t kPtFilterMagPoint = 0x1000000;
constexpr uint32_t kPtFilterMagLinear = 0x2000000;
constexpr uint32_t kTextureCapsPow2 = 0x2;
constexpr uint32_t kTextureCapsAlpha = 0x4;
// Together with kTextureCapsPow2 it permits other sizes under limits, chiefly clamped addressing
// and no mip levels; kTextureCapsPow2 alone demands powers of two.
constexpr uint32_t kTextureCapsNonPow2Conditional = 0x100;
constexpr uint32_t kTextureCapsCubeMap = 0x800;
constexpr uint32_t kTextureCapsMipMap = 0x4000;
constexpr uint32_t kStencilCapsTwoSided = 0x100;
constexpr uint32_t kPrimitiveMiscColorWriteEnable = 0x80;
constexpr uint32_t kPrimitiveMiscBlendOp = 0x800;
constexpr uint32_t kPrimitiveMiscSeparateAlphaBlend = 0x20000;
constexpr uint32_t kRasterCapsAnisotropy = 0x20000;
constexpr uint32_t kRasterCapsScissorTest = 0x1000000;

struct DeviceCaps {
    DeviceType deviceType;
    uint32_t adapterOrdinal;
    uint32_t devCaps;
    uint32_t devCaps2;
    uint32_t primitiveMiscCaps;
    uint32_t rasterCaps;
    uint32_t textureCaps;
    uint32_t textureFilterCaps;
    uint32_t stretchRectFilterCaps;
    uint32_t stencilCaps;
    uint32_t maxTextureWidth;
    uint32_t maxTextureHeight;
    uint32_t maxAnisotropy;
    uint32_t maxPrimitiveCount;
    uint32_t maxVertexIndex;
    uint32_t maxStreams;
    uint32_t maxStreamStride;
    uint32_t maxUserClipPlanes;
    uint32_t numSimultaneousRts;
    uint32_t vertexShaderVersion;
    uint32_t maxVertexShaderConst;
    uint32_t pixelShaderVersion;
    uint32_t maxPixelShaderConst;  // not a Direct3D field: 224 in shader model 3.0
};

// The adapter identifier record: 1100 bytes, field order as the system's.
struct AdapterIdentifier {
    char driver[512];
    char description[512];
    char deviceName[32];
    uint32_t driverVersionLow;  // low word: build number
    uint32_t driverVersionHigh;
    uint32_t vendorId;
    uint32_t deviceId;
    uint32_t subSysId;
    uint32_t revision;
    uint8_t deviceIdentifier[16];
    uint32_t whqlLevel;
};
// 512 + 512 + 32 bytes of text, six words (24), the 16-byte identifier and a last word (4) make
// 1100. Adding or resizing a field stops the build here.
static_assert(sizeof(AdapterIdentifier) == 1100);

struct DisplayMode {
    uint32_t width;
    uint32_t height;
    uint32_t refreshRate;
    Format format;
};

// The window a device presents into: null for the headless back buffer, else
// an SDL_Window* made with the OpenGL flag (the desktop layer's window).
using WindowHandle = void*;
// A monitor, as the adapter reports it: an opaque non-null value.
using MonitorHandle = void*;

// An Unknown format or a zero size asks the device to settle the value itself. The windowed and
// enableAutoDepthStencil fields are 32-bit booleans, and autoDepthStencilFormat matters only when
// the latter is nonzero.
struct PresentParameters {
    uint32_t backBufferWidth;
    uint32_t backBufferHeight;
    Format backBufferFormat;
    uint32_t backBufferCount;
    MultisampleType multiSampleType;
    uint32_t multiSampleQuality;
    SwapEffect swapEffect;
    WindowHandle deviceWindow;
    uint32_t windowed;
    uint32_t enableAutoDepthStencil;
    Format autoDepthStencilFormat;
    uint32_t flags;
    uint32_t fullScreenRefreshRateInHz;
    uint32_t presentationInterval;
};

struct SurfaceDesc {
    Format format;
    ResourceType type;
    uint32_t usage;
    Pool pool;
    MultisampleType multiSampleType;
    uint32_t multiSampleQuality;
    uint32_t width;
    uint32_t height;
};

struct VertexBufferDesc {
    Format format;
    ResourceType type;
    uint32_t usage;
    Pool pool;
    uint32_t size;
    uint32_t fvf;
};

struct IndexBufferDesc {
    Format format;
    ResourceType type;
    uint32_t usage;
    Pool pool;
    uint32_t size;
};

// Step from row to row by pitch, in bytes, as rows may be padded. In the Dxt formats a row is a
// line of 4x4 blocks: a Dxt1 level 256 pixels wide has 64 blocks of 8 bytes, 512 bytes a row.
struct LockedRect {
    int32_t pitch;
    void* bits;
};

// The right and bottom edges are exclusive, so the width is right - left and equal edges make an
// empty rectangle.
struct Rect {
    int32_t left, top, right, bottom;
};

struct Viewport {
    uint32_t x, y, width, height;
    float minZ, maxZ;
};

// One 16-bit output per 8-bit input level. The ramp that changes nothing is i * 257, which takes
// 255 to 65535.
struct GammaRamp {
    uint16_t red[256];
    uint16_t green[256];
    uint16_t blue[256];
};

// Translation sits in m[3][0] to m[3][2], and products read left to right: world * view *
// projection. The same 16 floats read as column-major by OpenGL are the transpose, which suits m *
// v in a shader without a swap.
struct Matrix {
    float m[4][4];  // row-vector convention: v' = v * m
};

}  // namespace platform::gpu
