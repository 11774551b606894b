/*
 * Brings up a Direct3D 9 device, rebuilds it after a loss and tears it down at exit, with the
 * state held in one shared Device object. Setup must come first, since it creates the Direct3D
 * interface that InitDisplay queries for adapters, formats and caps before it creates or resets
 * the device. A frame begins with CheckAndRestore, which drops everything on a loss and builds
 * resources once a device is ready. Two flags steer this: deviceReady marks a usable device,
 * objectsLive marks that the resources on it exist. Teardown runs in the reverse direction,
 * resources before the device and the device before the interface.
 */
#include "render/render_device.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/kernel/kernel.h"
#include "platform/kernel/module_table.h"
#include "render/check_result.h"
#include "render/texture_package.h"
#include "runtime/base/debug_log.h"
#include "runtime/base/log_hook.h"
#include "runtime/files/path.h"

namespace render {

namespace gpu = platform::gpu;
using gpu::Format;

namespace {

// Lines of the display summary in the log.
constexpr uint32_t kLogDisplay = 0x80;

constexpr uint32_t kVendorNvidia = 4318;
constexpr uint32_t kVendorAti = 4098;
// Unit of the video memory figure, 1 MiB: ProbeVideoMemory rounds down to a multiple of it.
constexpr uint32_t kProbeTextureBytes = 0x100000;
constexpr uint32_t kFullscreenBackBuffers = 2;

// vertexSize must equal the byte size that fvf describes, because the vertex buffers are sized
// from the one and created with the other. The third layout adds up as position 12, normal 12,
// diffuse 4, two coordinate pairs of 8 each and a four-float set of 16, which makes 60.
struct BatchLayout {
    uint32_t vertexSize;
    uint32_t fvf;
};
// The first two carry two coordinate pairs (the second one holds the trail
// edge values, flare image 1 and particle corners).
constexpr BatchLayout kBatchLayouts[3] = {
    {32, kBatchVertexFvf},
    {sizeof(FxVertex), kFxVertexFvf},
    {60, gpu::kFvfXyz | gpu::kFvfNormal | gpu::kFvfDiffuse | 3 << gpu::kFvfTexCountShift |
             gpu::FvfTexCoordSize4(2)},
};

// Formats into a fixed buffer, so a longer line is cut at 1199 characters plus the terminator. The
// format attribute lets the compiler check the arguments against the format string.
void Log(uint32_t flags, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(uint32_t flags, const char* format, ...) {
    char line[1200];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    LogLine(flags, line);
}

// R8G8B8 counts as well although it has 24 bits, because the callers use the answer to choose
// between kHighColorBits and kLowColorBits.
bool Is32BitFormat(Format f) {
    return f == Format::R8G8B8 || f == Format::A8R8G8B8 || f == Format::X8R8G8B8;
}

const char* VendorName(uint32_t vendor) {
    if (vendor == kVendorNvidia) return "NVidia";
    if (vendor == kVendorAti) return "ATI";
    return "?";
}

// Takes the pointer by reference and clears it, so releasing the same member again does nothing.
// The teardown paths overlap and depend on that.
template <typename T>
void ReleaseInterface(T*& p) {
    if (p != nullptr) p->Release();
    p = nullptr;
}

// The pair takes over the caller's reference to the surface and overwrites its old pointer without
// releasing it, so the caller releases the pair first. The surface is stored even when false is
// returned for a failed GetDesc, and the size and format then keep their former values.
bool AcquireSurface(ResourcePair* pair, gpu::Surface* surface) {
    pair->surface = surface;
    if (surface == nullptr) return false;
    gpu::SurfaceDesc desc = {};
    if (gpu::Failed(surface->GetDesc(&desc))) return false;
    pair->width = desc.width;
    pair->height = desc.height;
    pair->format = desc.format;
    return true;
}

}  // namespace

// Width, height and format are left as they were; the null pointers are what show that the pair is
// empty.
void ResourcePair::Release() {
    ReleaseInterface(surface);
    ReleaseInterface(texture);
}

namespace dx9 {

Device::Device() = default;

// The device is constructed at the first call and the same object is returned from then on.
Device& TheDevice() {
    static Device device;
    return device;
}

// ---------------------------------------------------------------------------
// Start-up

void Device::Setup() {
    // The library's stand-in makes itself known before it is looked up.
    gpu::RegisterModule();
    CreateDirect3D();
    // Only the sizes are set here, since there is no device yet. CreateDeviceObjects multiplies
    // capacity by vertexSize when it creates the buffers, and does so again for each new device.
    for (int i = 0; i < 3; ++i) {
        batches[i].device = this;
        batches[i].capacity = kBatchCapacity;
        batches[i].vertexSize = kBatchLayouts[i].vertexSize;
        batches[i].fvf = kBatchLayouts[i].fvf;
    }
    triangleBatch.device = this;
    triangleBatch.capacity = kBatchCapacity;
}

// Each half runs only while its pointer is null, so a repeated call fills in just what is absent,
// and a call after ReleaseDirect3D makes both again. If the pages cannot be committed the reserved
// range is given back, so a non-null scratch means usable memory.
void Device::CreateDirect3D() {
    if (scratch == nullptr) {
        scratch = platform::ReserveAddressRange(nullptr, kScratchSize);
        if (scratch != nullptr && !platform::CommitPages(scratch, kScratchSize)) {
            platform::ReleaseAddressRange(scratch, kScratchSize);
            scratch = nullptr;
        }
    }
    if (direct3D == nullptr) direct3D = CreateDirect3DVersion(gpu::kSdkVersion);
}

// The entry point is looked up at run time. Where it is absent the result is null, which
// InitDisplay reports as DirectX not being installed.
gpu::Direct3D* Device::CreateDirect3DVersion(uint32_t sdkVersion) {
    const platform::ModuleHandle module = platform::LoadModule(gpu::kModuleName);
    const platform::ModuleProc proc = platform::GetModuleProc(module, gpu::kCreateProcName);
    if (proc == nullptr) return nullptr;
    return reinterpret_cast<gpu::Direct3DCreateProc>(proc)(sdkVersion);
}

namespace {

// The reader says itself why there is none.
void LogShaderPackage(const shaderPackage::Package* package, const char* name) {
    if (package != nullptr) Log(kLogFileOnly, "shader package: %s", name);
}

}  // namespace

void Device::OpenShaderPackage(const char* path) {
    if (shaderPackageRead) return;
    // Set before the read, so a failed read is not tried again. Further calls to either overload
    // are ignored, even with another path, until Shutdown clears the flag.
    shaderPackageRead = true;
    shaderPackage = shaderPackage::ReadShaderPackage(path);
    LogShaderPackage(shaderPackage, path);
}

// The path's components are kept as they are: a narrow join would write a
// wide one (a folder named with characters outside ASCII) as "?".
void Device::OpenShaderPackage(const Path& path) {
    if (shaderPackageRead) return;
    shaderPackageRead = true;
    shaderPackage = shaderPackage::ReadShaderPackage(path);
    // The narrow form goes into the log line only; the file itself was opened through the Path.
    LogShaderPackage(shaderPackage, path.ToNarrow().Data());
}

// ---------------------------------------------------------------------------
// Creation

int32_t Device::InitDisplay() {
    // With a ready device this is just a status query. Every failure code counts as lost,
    // including the one that says the device could now be reset, so recovery goes through a new
    // device.
    if (deviceReady) return gpu::Failed(device->TestCooperativeLevel()) ? kInitLost : kInitReady;
    if (Logging()) Log(kLogStamp | kLogDisplay, "init display");

    direct3DPresent = direct3D != nullptr;
    if (direct3D == nullptr) return Stop("  STOP: DirectX9 not installed", kInitStop);
    // Nothing to create for until the shell attaches its window record.
    if (window == nullptr || window->setup == nullptr) return kInitFailed;
    // A reference to the shell's own record: when CheckColorBits lowers the color bits, the
    // shell's request changes too.
    DisplaySetup& request = *window->setup;

    // Adapter 0 and the hardware device are the defaults that stand when ChooseAdapter finds no
    // match.
    uint32_t chosen = 0;
    gpu::DeviceType type = gpu::DeviceType::Hal;
    ChooseAdapter(&chosen, &type);
    gpu::DisplayMode desktop = {};
    CheckResult(this, direct3D->GetAdapterDisplayMode(chosen, &desktop), "GetAdapterDisplayMode");
    CheckResult(this, direct3D->GetAdapterIdentifier(chosen, 0, &adapterIdentifier),
                "GetAdapterIdentifier");
    if (Logging()) LogAdapter(request, desktop);

    gpu::PresentParameters pp = PresentParametersFor(request, desktop, chosen);
    multisampleAvailable = MultisampleAvailable(chosen, type, pp.backBufferFormat);
    // Must run before SetFullscreenMode, which picks the back buffer format from the color bits
    // that this call may have lowered. In a window the desktop's format stays in use.
    CheckColorBits(&request, desktop, chosen, type, pp);
    canRenderToX8R8G8B8 = gpu::Succeeded(
        direct3D->CheckDeviceFormat(chosen, type, desktop.format, gpu::kUsageRenderTarget,
                                    gpu::ResourceType::Texture, Format::X8R8G8B8));
    if (!pp.windowed) SetFullscreenMode(request, chosen, &pp);
    backBufferFormat = pp.backBufferFormat;

    gpu::DeviceCaps caps;
    const int32_t capable = CheckCapabilities(chosen, type, pp.backBufferFormat, &caps);
    if (capable != kInitReady) return capable;
    const int32_t created = ResetOrCreateDevice(chosen, type, &pp);
    if (created != kInitReady) return created;
    AcquireSwapChain(chosen, pp.swapEffect);

    // Needs the created device. When there is too little memory the device is kept but deviceReady
    // stays 0, so the next InitDisplay goes through Reset instead of CreateDevice.
    videoMemory = ProbeVideoMemory();
    Log(kLogFileOnly, "  available memory: %5.1fM", double(videoMemory) / double(1 << 20));
    if (videoMemory < kMinimumVideoMemory) {
        Log(0, "  STOP: cannot initialize");
        Log(0, "    out of video memory");
        return kInitFailed;
    }

    CompleteInit(caps, pp.windowed != 0, request);
    return kInitReady;
}

// Hands the result back so that a caller can log, flag the failure and return in one statement.
// The line is passed as an argument, not as the format, so a percent sign in it is printed as it
// is.
int32_t Device::Stop(const char* line, int32_t result) {
    Log(kLogError, "%s", line);
    failureFlags = kFailureStop;
    return result;
}

// The adapter of the chosen monitor, unless an adapter is the performance
// tool's, which then runs the reference device.
void Device::ChooseAdapter(uint32_t* chosen, gpu::DeviceType* type) const {
    const uint32_t adapterCount = direct3D->GetAdapterCount();
    // The first adapter on the monitor wins. Without a match *chosen is not written and the
    // caller's default stands.
    for (uint32_t a = 0; a < adapterCount; ++a)
        if (direct3D->GetAdapterMonitor(a) == reinterpret_cast<gpu::MonitorHandle>(monitor)) {
            *chosen = a;
            break;
        }
    // Runs after the monitor search and without a break, so a matching description overrides the
    // monitor's adapter, and the last of several matches is taken.
    for (uint32_t a = 0; a < adapterCount; ++a) {
        gpu::AdapterIdentifier id;
        if (gpu::Succeeded(direct3D->GetAdapterIdentifier(a, 0, &id)) &&
            strcmp(id.description, kPerfHudAdapter) == 0) {
            *chosen = a;
            *type = gpu::DeviceType::Ref;
        }
    }
}

void Device::LogAdapter(const DisplaySetup& request, const gpu::DisplayMode& desktop) const {
    Log(kLogDisplay, "  %s, vendor %d (%s), device %d", adapterIdentifier.description,
        int(adapterIdentifier.vendorId), VendorName(adapterIdentifier.vendorId),
        int(adapterIdentifier.deviceId));
    // The build is the low 16 bits of the low version word.
    Log(kLogFileOnly, "  Driver build %d", int(adapterIdentifier.driverVersionLow & 0xFFFF));
    char screen[64] = "";
    if (window->screenWidth > 0.0f)
        snprintf(screen, sizeof(screen), "  Screen %dx%d, ", int(window->screenWidth),
                 int(window->screenHeight));
    // Full screen logs the requested mode. A window takes the desktop's size and depth, so those
    // are logged, with antialiasing as 0.
    if (request.fullscreen)
        Log(kLogDisplay, "%s%dx%d, %dbit, aa %d", screen, request.width, request.height,
            request.colorBits, request.antialiasing);
    else
        Log(kLogDisplay, "%s%dx%d, %dbit, aa %d", screen, int(desktop.width), int(desktop.height),
            Is32BitFormat(desktop.format) ? kHighColorBits : kLowColorBits, 0);
}

// The desktop's mode; in a window on the first adapter the back buffer is
// copied to the window at once.
gpu::PresentParameters Device::PresentParametersFor(const DisplaySetup& request,
                                                    const gpu::DisplayMode& desktop,
                                                    uint32_t chosen) const {
    gpu::PresentParameters pp = {};
    pp.backBufferWidth = desktop.width;
    pp.backBufferHeight = desktop.height;
    pp.backBufferFormat = desktop.format;
    pp.backBufferCount = kFullscreenBackBuffers;
    pp.swapEffect = gpu::SwapEffect::Discard;
    pp.presentationInterval = gpu::kPresentIntervalOne;
    pp.windowed = request.fullscreen ? 0 : 1;
    pp.enableAutoDepthStencil = 1;
    pp.autoDepthStencilFormat = Format::D24S8;
    // Direct3D 9 accepts the copy swap effect with a single back buffer only, so the count changes
    // together with the effect. A window on another adapter keeps discard, two back buffers and
    // the wait for vertical sync.
    if (pp.windowed && chosen == 0) {
        pp.swapEffect = gpu::SwapEffect::Copy;
        pp.backBufferCount = 1;
        pp.presentationInterval = gpu::kPresentIntervalImmediate;
    }
    return pp;
}

// Gives 1 as soon as one of 2, 3 or 4 samples works in full screen (the windowed argument is
// false); it does not tell which. InitDisplay calls it before SetFullscreenMode, so the format
// tested is the desktop's.
uint8_t Device::MultisampleAvailable(uint32_t chosen, gpu::DeviceType type,
                                     Format backBuffer) const {
    uint8_t available = 0;
    for (uint32_t samples = 2; samples <= 4; ++samples)
        if (gpu::Succeeded(direct3D->CheckDeviceMultiSampleType(
                chosen, type, backBuffer, false, gpu::MultisampleType(samples), nullptr)))
            available = 1;
    return available;
}

// A request for 32 bits that the adapter cannot give drops to 16.
void Device::CheckColorBits(DisplaySetup* request, const gpu::DisplayMode& desktop, uint32_t chosen,
                            gpu::DeviceType type, const gpu::PresentParameters& pp) const {
    // This function lowers the bits and does not raise them. The display test is skipped once the
    // depth test has lowered them, so at most one of the two reasons is logged.
    if (request->colorBits == kHighColorBits) {
        if (gpu::Failed(direct3D->CheckDeviceFormat(chosen, type, pp.backBufferFormat,
                                                    gpu::kUsageDepthStencil,
                                                    gpu::ResourceType::Surface, Format::D24S8))) {
            if (Logging()) Log(0, "  device does not support 32 bit depth buffer");
            request->colorBits = kLowColorBits;
        }
        if (request->colorBits == kHighColorBits &&
            gpu::Failed(direct3D->CheckDeviceType(chosen, type, Format::X8R8G8B8, Format::X8R8G8B8,
                                                  false))) {
            if (Logging()) Log(0, "  device does not support 32 bit display");
            request->colorBits = kLowColorBits;
        }
    }
    // A window's back buffer has the desktop's format, so a 16-bit desktop overrules a request for
    // 32.
    if (pp.windowed && !Is32BitFormat(desktop.format)) request->colorBits = kLowColorBits;
}

// Full screen: the requested size and bits, at the highest refresh rate of
// the adapter's modes that does not exceed the requested one.
void Device::SetFullscreenMode(const DisplaySetup& request, uint32_t chosen,
                               gpu::PresentParameters* pp) const {
    pp->backBufferFormat = request.colorBits == kLowColorBits ? Format::R5G6B5 : Format::X8R8G8B8;
    pp->backBufferWidth = uint32_t(request.width);
    pp->backBufferHeight = uint32_t(request.height);
    // Zero asks Direct3D for the default rate. It remains when no frequency is requested or no
    // listed mode fits, and it is also the starting value for the search below.
    pp->fullScreenRefreshRateInHz = 0;
    if (request.frequency == 0) return;
    const uint32_t modeCount = direct3D->GetAdapterModeCount(chosen, pp->backBufferFormat);
    for (uint32_t m = 0; m < modeCount; ++m) {
        gpu::DisplayMode mode;
        if (gpu::Failed(direct3D->EnumAdapterModes(chosen, pp->backBufferFormat, m, &mode)))
            continue;
        // Size must match exactly. With a request for 75 and modes of 60, 72 and 85 Hz, 60 is
        // taken first, 72 replaces it and 85 is refused, so the result is 72.
        if (mode.width == pp->backBufferWidth && mode.height == pp->backBufferHeight &&
            mode.refreshRate <= uint32_t(request.frequency) &&
            mode.refreshRate > pp->fullScreenRefreshRateInHz)
            pp->fullScreenRefreshRateInHz = mode.refreshRate;
    }
}

// Shader model 3.0 and the caps and formats the renderer cannot do without.
int32_t Device::CheckCapabilities(uint32_t chosen, gpu::DeviceType type, Format backBuffer,
                                  gpu::DeviceCaps* caps) {
    // Caps are read for the hardware device even when the reference device was chosen. They are
    // filled in for the caller, which passes them on to CompleteInit.
    if (gpu::Failed(direct3D->GetDeviceCaps(chosen, gpu::DeviceType::Hal, caps)))
        return Stop("  STOP: hardware acceleration not available: check your drivers", kInitStop);
    if (caps->pixelShaderVersion < gpu::kPixelShaderVersion30)
        return Stop("  STOP: pixel shader 3.0 is not supported", kInitStop);
    if (caps->vertexShaderVersion < gpu::kVertexShaderVersion30)
        return Stop("  STOP: vertex shader 3.0 is not supported", kInitStop);

    // The tests are gathered into one flag, so a single missing cap or format ends in the same
    // message. This case returns kInitFailed, whereas missing drivers or shader models return
    // kInitStop.
    bool features = (caps->devCaps & gpu::kDevCapsHwTransformAndLight) != 0 &&
                    (caps->devCaps2 & gpu::kDevCaps2StreamOffset) != 0 &&
                    (caps->stretchRectFilterCaps & gpu::kPtFilterMinLinear) != 0;
    features = features && gpu::Succeeded(direct3D->CheckDeviceFormat(
                               chosen, type, backBuffer, gpu::kUsageRenderTarget,
                               gpu::ResourceType::Texture, Format::R32F));
    // Usage 0 asks for plain textures to sample from; R32F above is asked for as a render target.
    for (Format f : {Format::L8, Format::A8, Format::A8L8, Format::L16, Format::A8R8G8B8})
        features = features && gpu::Succeeded(direct3D->CheckDeviceFormat(
                                   chosen, type, backBuffer, 0, gpu::ResourceType::Texture, f));
    if (!features) return Stop("  STOP: hardware does not support required features", kInitFailed);
    return kInitReady;
}

// A failed creation starts the fallback timer the first time.
int32_t Device::ResetOrCreateDevice(uint32_t chosen, gpu::DeviceType type,
                                    gpu::PresentParameters* pp) {
    // Reached when an earlier attempt left a device that did not become ready. A failed Reset is
    // reported as lost, which makes CheckAndRestore destroy the device so that a later attempt
    // creates a new one.
    if (device != nullptr) {
        // The swap chain is made anew: nothing may hold its old surfaces.
        backBuffer.Release();
        depthStencil.Release();
        const gpu::Result r = device->Reset(pp);
        if (gpu::Failed(r)) {
            Log(0, "  Reset returned %x", uint32_t(r));
            return kInitLost;
        }
        return kInitReady;
    }
    // Hardware vertex processing can be demanded here because CheckCapabilities has already
    // required hardware transform and light.
    const gpu::Result r =
        direct3D->CreateDevice(chosen, type, platform::NativeWindowOf(window->window),
                               gpu::kCreateHardwareVertexProcessing, pp, &device);
    if (!gpu::Failed(r)) return kInitReady;
    device = nullptr;
    Log(0, "  CreateDevice returned %x", uint32_t(r));
    if (r == gpu::kErrOutOfVideoMemory) {
        if (initFailing) return kInitFailed;
        Log(0, "    out of video memory");
    }
    // The timer starts at the first failure of a run and is left alone by the following ones, so
    // it measures from the beginning of the run. AcquireSwapChain clears initFailing, which ends
    // the run.
    if (!initFailing) {
        failTimer.Reset();
        failTimer.Start();
    }
    initFailing = 1;
    return kInitFailed;
}

// The new device's back buffer and depth-stencil surfaces.
void Device::AcquireSwapChain(uint32_t chosen, gpu::SwapEffect effect) {
    adapter = chosen;
    swapEffect = effect;
    backBuffer.Release();
    gpu::Surface* surface = nullptr;
    // The getter adds a reference, which the pair then owns and must release before the device can
    // be reset or freed.
    CheckResult(this, device->GetRenderTarget(0, &surface), "GetRenderTarget");
    AcquireSurface(&backBuffer, surface);
    depthStencil.Release();
    // Cleared so that a failed call stores null in depthStencil and not the back buffer's pointer
    // a second time.
    surface = nullptr;
    CheckResult(this, device->GetDepthStencilSurface(&surface), "GetDepthStencilSurface");
    AcquireSurface(&depthStencil, surface);
    initFailing = 0;
    initTimer.Reset();
    initTimer.Start();
}

// The device is ready: its caps are kept and the mode it really got is
// the current one.
void Device::CompleteInit(const gpu::DeviceCaps& caps, bool windowed, const DisplaySetup& request) {
    fullscreen = windowed ? 0 : 1;
    nonPow2Conditional = (caps.textureCaps & gpu::kTextureCapsNonPow2Conditional) != 0;
    twoSidedStencil = (caps.stencilCaps & gpu::kStencilCapsTwoSided) != 0;
    multipleRenderTargets = caps.numSimultaneousRts > 1;
    device->SetRenderState(gpu::RenderState::ZEnable, 1);
    // From here on InitDisplay takes its short path, until DestroyDevice clears the flag.
    deviceReady = 1;
    Log(kLogFileOnly, "  done");

    // The request is copied first so that fields the display mode does not report, such as
    // antialiasing, are kept, and so that the whole request stands if the query fails.
    currentMode = request;
    gpu::DisplayMode mode = {};
    if (gpu::Succeeded(device->GetDisplayMode(0, &mode))) {
        currentMode.width = int32_t(mode.width);
        currentMode.height = int32_t(mode.height);
        currentMode.frequency = int32_t(mode.refreshRate);
        currentMode.colorBits = Is32BitFormat(mode.format) ? kHighColorBits : kLowColorBits;
    }
}

// The layer reports its free texture memory, which stands in for counting
// 1 MB textures until creation fails; the count's upper bound is kept.
uint64_t Device::ProbeVideoMemory() {
    const uint64_t available = device->GetAvailableTextureMem();
    const uint64_t limit = uint64_t(kVideoMemoryProbeLimit) * kProbeTextureBytes;
    const uint64_t bytes = available < limit ? available : limit;
    // Integer division drops the partial megabyte: 5,500,000 bytes give 5 units, which is
    // 5,242,880 bytes.
    return bytes / kProbeTextureBytes * kProbeTextureBytes;
}

// ---------------------------------------------------------------------------
// The frame's check

bool Device::CheckAndRestore() {
    const int32_t r = TryInitDisplay();
    // Resources are released while the device still exists, then the device itself. This frame is
    // given up and a later call starts over. Other failures return without releasing anything.
    if (r == kInitLost) {
        ReleaseDefaultPool();
        DestroyDevice();
        return false;
    }
    if (r != kInitReady) return false;
    // ReleaseDefaultPool clears this flag, so the rebuild runs once per new device and not on each
    // frame. The uploads and package reloads below run on every successful check.
    if (!objectsLive) {
        CreateDeviceObjects();
        RestoreObjects();
        objectsLive = 1;
    }
    if (content != nullptr) content->UploadPendingImages(*this);
    ReloadTexturePackages();
    return true;
}

// An object added before the device resources exist waits for the next rebuild. One added later
// has missed that pass, so its two steps are run here in the same order.
void Device::AddObject(AllocObject* object) {
    objects.Append(object);
    if (objectsLive) {
        object->Create();
        object->RestoreDeviceResources();
    }
}

// Does nothing before the first build or after a loss; CreateDeviceObjects gathers the meshes and
// fills the buffers itself.
void Device::UpdateSharedBuffers() {
    if (!objectsLive || device == nullptr) return;
    if (content != nullptr) content->GatherMeshes(meshList);
    sharedBuffers.UpdateSharedBuffers(this, device, meshList);
}

void Device::CreateDeviceObjects() {
    // A 16-bit mode turns the option on; a 32-bit mode leaves it as it was.
    if (currentMode.colorBits == kLowColorBits) options.textures16Bit = 1;
    if (detailsSetting != nullptr) details.textureDetails = detailsSetting->textureDetails;
    loadingScreenShown = 0;
    if (device != nullptr) {
        BindShaderPackage(device, shaderPackage, &shaders);
        sharedBuffers.CreateVertexDeclarations(this, device);
        CreateTargets();
        CheckResult(this, device->CreateQuery(gpu::QueryType::Occlusion, &occlusionQuery),
                    "CreateQuery");
        CheckResult(this, device->CreateQuery(gpu::QueryType::Event, &eventQuery), "CreateQuery");
        // The content's meshes are placed anew in buffers of this device,
        // from the first.
        sharedBuffers.ReleaseSharedBuffers();
        if (content != nullptr) content->GatherMeshes(meshList);
        sharedBuffers.UpdateSharedBuffers(this, device, meshList);
        // Default pool buffers do not survive a device reset, so they are made here for each
        // device and released in ReleaseDefaultPool.
        for (DrawBatch& b : batches)
            CheckResult(this,
                        device->CreateVertexBuffer(b.capacity * b.vertexSize,
                                                   gpu::kUsageDynamic | gpu::kUsageWriteOnly, b.fvf,
                                                   gpu::Pool::Default, &b.vertexBuffer),
                        "CreateVertexBuffer");
        CreateTriangleBatch(this, device, &triangleBatch);
    }
    // Comes last so that Create finds the shaders, targets and shared buffers in place. The
    // objects' own device resources follow in RestoreObjects.
    objects.ForEach([](AllocObject* o) { o->Create(); });
}

// Uses separate passes: every object has restored its resources before the first OnDeviceRestored
// runs, so that hook can use what other objects hold.
void Device::RestoreObjects() {
    if (content != nullptr) content->CreateLightmapTextures(*this);
    objects.ForEach([](AllocObject* o) { o->RestoreDeviceResources(); });
    objects.ForEach([](AllocObject* o) { o->OnDeviceRestored(); });
}

void Device::ReloadTexturePackages() {
    bool ran = ReloadPackageObjects(*this);
    // The content's reload is called whatever the package objects returned. The two results are
    // merged so that the objects are notified once, and only if something was reloaded.
    if (content != nullptr && content->ReloadTexturePackages(*this)) ran = true;
    if (ran) objects.ForEach([](AllocObject* o) { o->OnDeviceRestored(); });
}

void Device::ReleaseQueries() {
    ReleaseInterface(occlusionQuery);
    ReleaseInterface(eventQuery);
    for (gpu::Query*& q : queries) ReleaseInterface(q);
    queries.clear();
    // A generation number noted before this call no longer matches, which tells its holder that
    // the query pointers are gone.
    ++queryGeneration;
}

// The counterpart of CreateDeviceObjects and RestoreObjects; a device resource added there needs
// its release here. Clearing objectsLive at the end makes the next successful CheckAndRestore
// build everything again.
void Device::ReleaseDefaultPool() {
    if (shaderPackage != nullptr) shaderPackage->ReleaseLinks();
    ReleaseTargets();
    ReleaseQueries();
    sharedBuffers.ReleaseVertexDeclarations();
    sharedBuffers.ReleaseSharedBuffers();
    if (content != nullptr) {
        content->ReleaseLightmapTextures(*this);
        content->ReleaseImageTextures(*this);
    }
    for (DrawBatch& b : batches) b.ReleaseBuffer();
    ReleaseInterface(triangleBatch.vertexBuffer);
    ReleaseInterface(triangleBatch.declaration);
    objects.ForEach([](AllocObject* o) { o->ReleaseDeviceResources(); });
    objectsLive = 0;
}

// The surfaces go first because each one holds a reference to the device, which is not destroyed
// while references remain.
void Device::DestroyDevice() {
    backBuffer.Release();
    depthStencil.Release();
    ReleaseInterface(device);
    deviceReady = 0;
}

// ---------------------------------------------------------------------------
// Exit

void Device::Shutdown() {
    // Normally closed before; a device still open would keep its context.
    if (device != nullptr) Close();
    ReleaseQueries();
    if (explosionRenderer != nullptr) {
        explosionRenderer->Destroy();
        explosionRenderer = nullptr;
    }
    // Follows the closing of the device, which was created from this interface.
    ReleaseDirect3D();
    backBuffer.Release();
    depthStencil.Release();
    FreeShaderPackage(shaderPackage);
    shaderPackage = nullptr;
    // Lets a later OpenShaderPackage read a package again.
    shaderPackageRead = false;
}

// Frees what CreateDirect3D made and nulls both pointers, the condition under which that method
// makes them again.
void Device::ReleaseDirect3D() {
    if (scratch != nullptr) platform::ReleaseAddressRange(scratch, kScratchSize);
    scratch = nullptr;
    ReleaseInterface(direct3D);
}

}  // namespace dx9

// Returns false without drawing when there is no usable device. True means that the frame was
// submitted, not that it reached the screen, since the result of Present is not looked at. Depth
// is cleared to 1.0, the far end; the final 0 is the stencil value, which has no effect without
// the stencil flag.
bool RenderClearFrame(dx9::Device& device, uint32_t argb) {
    if (!device.CheckAndRestore()) return false;
    gpu::Device* d = device.GetDevice();
    CheckResult(&device, d->BeginScene(), "BeginScene");
    CheckResult(&device,
                d->Clear(0, nullptr, gpu::kClearTarget | gpu::kClearZBuffer, argb, 1.0f, 0),
                "Clear");
    CheckResult(&device, d->EndScene(), "EndScene");
    // A lost device shows at the next frame's check.
    d->Present(nullptr, nullptr, nullptr, nullptr);
    return true;
}

}  // namespace render
