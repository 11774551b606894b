// The Direct3D object: adapters, monitors, display modes, format and
// multisample checks, caps and device creation; the creation entry, its
// module registration, the test faults and the message hook.
#include <SDL2/SDL.h>

#include <cstdio>
#include <cstring>

#include "platform/gpu/gpu_internal.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/module_table.h"

namespace platform::gpu {

namespace {

// Answers adapter and device questions by layering three sources: overrides in g_faults come
// first, then SDL when its video part is running, then fixed headless values. Capability answers
// start from ProbeGlLimits and are narrowed by the same overrides. CreateDevice turns a window, or
// none, into a GL context, wraps it in a DeviceImpl and writes the settled parameters back to the
// caller. The overrides and the message hook are shared by the whole process, while held shader
// errors are kept per thread.
Faults g_faults;
// Null means that Message writes to stderr.
MessageHook g_messageHook = nullptr;

// What a headless machine offers: common modes at 60 Hz.
constexpr DisplayMode kHeadlessModes[] = {
    {640, 480, 60, Format::X8R8G8B8},   {800, 600, 60, Format::X8R8G8B8},
    {1024, 768, 60, Format::X8R8G8B8},  {1280, 720, 60, Format::X8R8G8B8},
    {1280, 1024, 60, Format::X8R8G8B8}, {1920, 1080, 60, Format::X8R8G8B8},
};
// Matches an entry of kHeadlessModes, so code that looks up the desktop mode in the built-in list
// finds it.
constexpr DisplayMode kHeadlessDesktop = {1280, 720, 60, Format::X8R8G8B8};

bool SdlVideo() {
    return SDL_WasInit(SDL_INIT_VIDEO) != 0;
}

// Never returns zero: SDL reports a failure as a negative count, and that becomes 1 too, so
// adapter 0 is valid even with no display.
uint32_t RealAdapterCount() {
    if (SdlVideo()) {
        const int n = SDL_GetNumVideoDisplays();
        return n > 0 ? uint32_t(n) : 1;
    }
    return 1;
}

// Sorts by colour depth alone. A 15-bit or 16-bit SDL format gives R5G6B5 and a 24-bit or 32-bit
// one X8R8G8B8, so X1R5G5B5 never comes from SDL.
Format SdlFormat(uint32_t sdlFormat) {
    if (SDL_BITSPERPIXEL(sdlFormat) <= 16) return Format::R5G6B5;
    return Format::X8R8G8B8;
}

bool IsDisplayFormat(Format f) {
    return f == Format::X8R8G8B8 || f == Format::R5G6B5 || f == Format::X1R5G5B5;
}

// The adapter's modes of one format, from the faults, SDL or the built-in list.
uint32_t Modes(uint32_t adapter, Format format, DisplayMode* out, uint32_t capacity) {
    // Counts every match, even past capacity or with a null out, so callers can call once for the
    // size and again to fill.
    uint32_t n = 0;
    auto add = [&](const DisplayMode& m) {
        if (m.format != format) return;
        if (out != nullptr && n < capacity) out[n] = m;
        ++n;
    };
    // An override list replaces the other sources completely: if none of its entries has the
    // format, the result is 0 with no fallback. It applies to every adapter alike.
    if (g_faults.modes != nullptr) {
        for (uint32_t k = 0; k < g_faults.modeCount; ++k) add(g_faults.modes[k]);
        return n;
    }
    // The extra test adapter has an index past SDL's displays, so it skips this block and gets the
    // built-in list.
    if (SdlVideo() && adapter < RealAdapterCount()) {
        // A negative count on failure makes the loop below run zero times.
        const int count = SDL_GetNumDisplayModes(int(adapter));
        // SDL lists the largest first; the system lists the smallest first.
        for (int k = count - 1; k >= 0; --k) {
            SDL_DisplayMode m;
            if (SDL_GetDisplayMode(int(adapter), k, &m) != 0) continue;
            add({uint32_t(m.w), uint32_t(m.h), uint32_t(m.refresh_rate), SdlFormat(m.format)});
        }
        // With no match, the built-in list answers instead. A display with only 32-bit modes,
        // asked for R5G6B5, still gets the six headless sizes.
        if (n != 0) return n;
    }
    for (const DisplayMode& m : kHeadlessModes) add(m);
    // The table holds only X8R8G8B8 entries, so the loop above adds nothing for R5G6B5; relabelled
    // copies supply the 16-bit modes.
    if (format == Format::R5G6B5)
        for (DisplayMode m : kHeadlessModes) {
            m.format = Format::R5G6B5;
            add(m);
        }
    return n;
}

}  // namespace

// Hands out the live object, so a change takes effect at the next query.
Faults& TestFaults() {
    return g_faults;
}

// Returns the previous hook so that a caller can put it back afterwards.
MessageHook SetMessageHook(MessageHook hook) {
    MessageHook old = g_messageHook;
    g_messageHook = hook;
    return old;
}

// A hook replaces stderr rather than adding to it, and gets the text without the trailing newline.
void Message(const char* text) {
    if (g_messageHook != nullptr) {
        g_messageHook(text);
        return;
    }
    WriteStderr(text);
    WriteStderr("\n");
}

namespace {
// The innermost active hold of this thread; outer_ links it to the ones around it, forming a
// stack.
thread_local ShaderErrorHold* t_shaderErrorHold = nullptr;
}  // namespace

// Holds must end in the reverse order of their creation and on the same thread, because the
// destructor simply restores outer_.
ShaderErrorHold::ShaderErrorHold() : outer_(t_shaderErrorHold) {
    t_shaderErrorHold = this;
}

ShaderErrorHold::~ShaderErrorHold() {
    t_shaderErrorHold = outer_;
    delete[] first_;
}

// Keeps only the first failure's text but counts them all. The text is copied because the caller's
// string may be gone once this returns.
void ShaderErrorHold::Hold(const char* text) {
    if (failures_++ > 0) return;
    const size_t length = strlen(text);
    first_ = new char[length + 1];
    memcpy(first_, text, length + 1);
}

// A hold receives the bare text; the "gpu: " prefix is added only when the message goes out
// directly.
void ShaderError(const std::string& text) {
    if (t_shaderErrorHold != nullptr) {
        t_shaderErrorHold->Hold(text.c_str());
        return;
    }
    Message(("gpu: " + text).c_str());
}

Direct3D* Direct3DCreate9(uint32_t sdkVersion) {
    if (sdkVersion != kSdkVersion) return nullptr;
    return new Direct3DImpl;
}

namespace {
// The cast drops the function's type, so whoever looks it up must cast back to the exact signature
// before calling.
const ModuleExport kExports[] = {
    {kCreateProcName, reinterpret_cast<ModuleProc>(&Direct3DCreate9)},
};
}  // namespace

void RegisterModule() {
    // The count must match the number of entries in kExports.
    platform::RegisterModule(kModuleName, kExports, 1);
}

uint32_t Direct3DImpl::Release() {
    // The count is kept in a local because refs_ can't be read after the delete.
    const uint32_t left = --refs_;
    if (left == 0) delete this;
    return left;
}

uint32_t Direct3DImpl::GetAdapterCount() {
    // The extra adapter comes after the real ones: with two displays it has index 2. An empty
    // description means there is none.
    return RealAdapterCount() + (g_faults.extraAdapterDescription[0] != 0 ? 1 : 0);
}

Result Direct3DImpl::GetAdapterIdentifier(uint32_t adapter, uint32_t flags, AdapterIdentifier* id) {
    if (id == nullptr || adapter >= GetAdapterCount()) return kErrInvalidCall;
    // Zeroing first also ends the strings: strncpy stops one short of the buffer, leaving a zero
    // in the last byte.
    memset(id, 0, sizeof(*id));
    const GlLimits& limits = ProbeGlLimits();
    if (adapter >= RealAdapterCount()) {
        strncpy(id->description, g_faults.extraAdapterDescription, sizeof(id->description) - 1);
        strcpy(id->driver, "extra");
        id->vendorId = 4318;
    } else {
        strncpy(id->description, limits.renderer, sizeof(id->description) - 1);
        snprintf(id->driver, sizeof(id->driver), "%s OpenGL %s", limits.vendor, limits.version);
    }
    // Names count from 1, so adapter 0 becomes \\.\DISPLAY1.
    snprintf(id->deviceName, sizeof(id->deviceName), "\\\\.\\DISPLAY%u", adapter + 1);
    // The driver's version: "... Mesa 22.3.6" gives 22.3 and build 6.
    unsigned major = 0, minor = 0, build = 0;
    const char* mesa = strstr(limits.version, "Mesa ");
    // Numbers that don't parse stay 0, as do all three when the version has no "Mesa " in it. For
    // 22.3.6 the high part is 22 * 65536 + 3 = 1441795.
    if (mesa != nullptr) sscanf(mesa + 5, "%u.%u.%u", &major, &minor, &build);
    id->driverVersionHigh = major << 16 | minor;
    id->driverVersionLow = build;
    return kOk;
}

MonitorHandle Direct3DImpl::GetAdapterMonitor(uint32_t adapter) {
    if (adapter >= GetAdapterCount()) return nullptr;
    // The handle is just the index plus one, so that adapter 0 doesn't look like the null returned
    // for a bad index.
    return reinterpret_cast<MonitorHandle>(uintptr_t(adapter) + 1);
}

uint32_t Direct3DImpl::GetAdapterModeCount(uint32_t adapter, Format format) {
    if (adapter >= GetAdapterCount() || !IsDisplayFormat(format)) return 0;
    return Modes(adapter, format, nullptr, 0);
}

Result Direct3DImpl::EnumAdapterModes(uint32_t adapter, Format format, uint32_t mode,
                                      DisplayMode* displayMode) {
    if (displayMode == nullptr || adapter >= GetAdapterCount() || !IsDisplayFormat(format))
        return kErrInvalidCall;
    // The list is rebuilt on each call: one pass counts and checks the index, the second fills.
    const uint32_t n = Modes(adapter, format, nullptr, 0);
    if (mode >= n) return kErrInvalidCall;
    std::vector<DisplayMode> modes(n);
    Modes(adapter, format, modes.data(), n);
    *displayMode = modes[mode];
    return kOk;
}

Result Direct3DImpl::GetAdapterDisplayMode(uint32_t adapter, DisplayMode* mode) {
    if (mode == nullptr || adapter >= GetAdapterCount()) return kErrInvalidCall;
    // A nonzero width switches the override on, for every adapter.
    if (g_faults.desktopMode.width != 0) {
        *mode = g_faults.desktopMode;
        return kOk;
    }
    SDL_DisplayMode m;
    // The extra adapter, or a failing SDL call, falls through to the headless desktop and still
    // succeeds.
    if (SdlVideo() && adapter < RealAdapterCount() &&
        SDL_GetDesktopDisplayMode(int(adapter), &m) == 0) {
        *mode = {uint32_t(m.w), uint32_t(m.h), uint32_t(m.refresh_rate), SdlFormat(m.format)};
        return kOk;
    }
    *mode = kHeadlessDesktop;
    return kOk;
}

Result Direct3DImpl::CheckDeviceType(uint32_t adapter, DeviceType type, Format displayFormat,
                                     Format backBufferFormat, bool windowed) {
    if (adapter >= GetAdapterCount()) return kErrInvalidCall;
    // Unknown marks an empty slot in the list, so it must not count as a match.
    for (Format refused : g_faults.refusedFormats)
        if (refused != Format::Unknown && (refused == displayFormat || refused == backBufferFormat))
            return kErrNotAvailable;
    if (!IsDisplayFormat(displayFormat)) return kErrNotAvailable;
    // Unlike a display format, a back buffer may also carry alpha.
    if (backBufferFormat != Format::X8R8G8B8 && backBufferFormat != Format::A8R8G8B8 &&
        backBufferFormat != Format::R5G6B5 && backBufferFormat != Format::X1R5G5B5)
        return kErrNotAvailable;
    return kOk;
}

bool Direct3DImpl::FormatUsable(Format format, uint32_t usage, ResourceType type) {
    const FormatInfo* f = FindFormat(format);
    if (f == nullptr) return false;
    for (Format refused : g_faults.refusedFormats)
        if (refused != Format::Unknown && refused == format) return false;
    if (f->compressed && !ProbeGlLimits().s3tc) return false;
    // Depth usage decides on its own, before render target usage is looked at: the format must be
    // a depth format and the resource a plain surface.
    if (usage & kUsageDepthStencil) return f->depth && type == ResourceType::Surface;
    // Without depth usage, a depth format is refused for every resource type, textures included.
    if (f->depth) return false;
    if (usage & kUsageRenderTarget) return f->colorRenderable && !f->compressed;
    return true;
}

Result Direct3DImpl::CheckDeviceFormat(uint32_t adapter, DeviceType type, Format adapterFormat,
                                       uint32_t usage, ResourceType resourceType,
                                       Format checkFormat) {
    if (adapter >= GetAdapterCount()) return kErrInvalidCall;
    return FormatUsable(checkFormat, usage, resourceType) ? kOk : kErrNotAvailable;
}

uint32_t Direct3DImpl::MaxSamples() {
    const uint32_t gl = uint32_t(ProbeGlLimits().maxSamples);
    // The override can only lower the limit, never raise it above what GL reports.
    return gl < g_faults.multisampleMax ? gl : g_faults.multisampleMax;
}

Result Direct3DImpl::CheckDeviceMultiSampleType(uint32_t adapter, DeviceType type, Format format,
                                                bool windowed, MultisampleType multisample,
                                                uint32_t* qualityLevels) {
    if (adapter >= GetAdapterCount()) return kErrInvalidCall;
    // Cleared early so that a refused format or sample count leaves 0 levels behind.
    if (qualityLevels != nullptr) *qualityLevels = 0;
    const FormatInfo* f = FindFormat(format);
    if (f == nullptr || (!f->colorRenderable && !f->depth)) return kErrNotAvailable;
    const uint32_t samples = uint32_t(multisample);
    // Both values mean no multisampling, so they pass whatever MaxSamples says.
    if (samples == 0 || samples == 1) {
        if (qualityLevels != nullptr) *qualityLevels = 1;
        return kOk;
    }
    // GL offers sample counts up to its maximum; in between it may round up,
    // which the system's callers never notice.
    if (samples > 16 || samples > MaxSamples()) return kErrNotAvailable;
    if (qualityLevels != nullptr) *qualityLevels = 1;
    return kOk;
}

Result Direct3DImpl::CheckDepthStencilMatch(uint32_t adapter, DeviceType type, Format adapterFormat,
                                            Format renderTargetFormat, Format depthFormat) {
    const FormatInfo* d = FindFormat(depthFormat);
    const FormatInfo* r = FindFormat(renderTargetFormat);
    // Each format is judged alone, so any depth format goes with any colour-renderable target.
    return d != nullptr && d->depth && r != nullptr && r->colorRenderable ? kOk : kErrNotAvailable;
}

Result Direct3DImpl::GetDeviceCaps(uint32_t adapter, DeviceType type, DeviceCaps* caps) {
    if (caps == nullptr || adapter >= GetAdapterCount()) return kErrInvalidCall;
    if (g_faults.noHardware) return kErrNotAvailable;
    const GlLimits& limits = ProbeGlLimits();
    if (!limits.available) return kErrNotAvailable;
    // Whatever isn't set below reads as zero, meaning unsupported.
    memset(caps, 0, sizeof(*caps));
    caps->deviceType = type;
    caps->adapterOrdinal = adapter;
    // Bits set in a clear mask are taken out of the reported caps; a zero mask changes nothing.
    caps->devCaps = kDevCapsHwTransformAndLight & ~g_faults.clearDevCaps;
    caps->devCaps2 = kDevCaps2StreamOffset & ~g_faults.clearDevCaps2;
    caps->primitiveMiscCaps =
        kPrimitiveMiscColorWriteEnable | kPrimitiveMiscBlendOp | kPrimitiveMiscSeparateAlphaBlend;
    caps->rasterCaps =
        kRasterCapsScissorTest | (limits.maxAnisotropy > 1 ? kRasterCapsAnisotropy : 0);
    // Any size is allowed (GL 3.3 has full non-power-of-two textures); the
    // conditional bit is what the renderer looks for.
    caps->textureCaps = (kTextureCapsAlpha | kTextureCapsNonPow2Conditional | kTextureCapsCubeMap |
                         kTextureCapsMipMap) &
                        ~g_faults.clearTextureCaps;
    caps->textureFilterCaps =
        kPtFilterMinPoint | kPtFilterMinLinear | kPtFilterMagPoint | kPtFilterMagLinear;
    caps->stretchRectFilterCaps =
        (kPtFilterMinPoint | kPtFilterMinLinear | kPtFilterMagPoint | kPtFilterMagLinear) &
        ~g_faults.clearStretchRectFilterCaps;
    caps->stencilCaps = kStencilCapsTwoSided;
    caps->maxTextureWidth = caps->maxTextureHeight = uint32_t(limits.maxTextureSize);
    caps->maxAnisotropy = uint32_t(limits.maxAnisotropy);
    caps->maxPrimitiveCount = 0xFFFFFF;
    caps->maxVertexIndex = 0xFFFFFF;
    caps->maxStreams = kStreamCount;
    caps->maxStreamStride = 255;
    caps->maxUserClipPlanes = 6;
    // Capped at four: 8 GL draw buffers report 4, while 2 report 2.
    caps->numSimultaneousRts = uint32_t(limits.maxDrawBuffers < 4 ? limits.maxDrawBuffers : 4);
    caps->vertexShaderVersion =
        g_faults.vertexShaderVersion != 0 ? g_faults.vertexShaderVersion : kVertexShaderVersion30;
    caps->maxVertexShaderConst = kVertexConstantCount;
    caps->pixelShaderVersion =
        g_faults.pixelShaderVersion != 0 ? g_faults.pixelShaderVersion : kPixelShaderVersion30;
    caps->maxPixelShaderConst = kPixelConstantCount;
    return kOk;
}

Result Direct3DImpl::CreateDevice(uint32_t adapter, DeviceType type, WindowHandle focusWindow,
                                  uint32_t behaviorFlags, PresentParameters* parameters,
                                  Device** device) {
    if (device == nullptr || parameters == nullptr || adapter >= GetAdapterCount())
        return kErrInvalidCall;
    *device = nullptr;
    // Checked after *device is cleared, so a forced failure still leaves the caller a null device.
    if (Failed(g_faults.createDeviceResult)) return g_faults.createDeviceResult;
    if (parameters->backBufferCount > 3) return kErrInvalidCall;
    ProbeGlLimits();  // before the device's context exists
    // The window in the parameters wins over the focus window; if both are null, the device gets a
    // headless context.
    const WindowHandle window =
        parameters->deviceWindow != nullptr ? parameters->deviceWindow : focusWindow;
    const char* error = nullptr;
    GlContext* context =
        window != nullptr ? CreateWindowContext(window, &error) : CreateHeadlessContext(&error);
    if (context == nullptr) {
        // Both context functions must set error when they fail, since a null pointer can't be
        // appended to a string.
        Message((std::string("gpu: no OpenGL 3.3 context: ") + error).c_str());
        return kErrNotAvailable;
    }
    // The context belongs to the device from here on: the failure path below releases only the
    // device.
    auto* d = new DeviceImpl(this, adapter, context);
    const Result r = d->Initialise(*parameters);
    if (Failed(r)) {
        d->Release();
        return r;
    }
    // The caller sees the size and format the device settled on (a
    // window's size, the default format).
    *parameters = d->Parameters();
    *device = d;
    return kOk;
}

}  // namespace platform::gpu
