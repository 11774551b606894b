// The program's one render device: it loads the device layer at run time,
// chooses the adapter of the chosen monitor, creates (or resets) the device
// for the display settings with capability checks and a detailed log, keeps
// every device-dependent object in one list and runs the lost-device cycle
// once per frame.
//
// States: not created (no device) -> ready (deviceReady) -> live
// (objectsLive: objects and default-pool resources exist). A lost device
// goes back to "not created"; the next frame creates a new one. A failed
// creation sets initFailing and is retried every frame; after more than
// kFallbackDelaySeconds of failing the fallback ladder changes the request.
#pragma once

#include <cstdint>

#include "platform/gpu/gpu.h"
#include "render/alloc_object.h"
#include "render/display_setup.h"
#include "render/draw_batch.h"
#include "render/mesh_drawing.h"
#include "render/render_namespace.h"
#include "render/render_shaders.h"
#include "render/vertex_layouts.h"
#include "runtime/base/base_array.h"
#include "runtime/base/perf_timer.h"

namespace runtime {
class Path;
struct Mspace;
}  // namespace runtime

namespace render {

namespace imagePackage {
struct ImageRecord;
}

namespace dx9 {
class Device;
}
struct Resolution;
struct ResolutionList;

// Resources of the content above the renderer that live and die with the
// device: the UI's image packages, the scene's lightmaps, the texture
// packages. Each default does nothing, for a device without such content.
class DeviceContent {
public:
    virtual ~DeviceContent() = default;
    // Every loaded image package uploads its pending textures.
    virtual void UploadPendingImages(dx9::Device& device) {}
    virtual void ReleaseImageTextures(dx9::Device& device) {}
    virtual void CreateLightmapTextures(dx9::Device& device) {}
    virtual void ReleaseLightmapTextures(dx9::Device& device) {}
    // Loads the texture packages whose reload was requested; true when any ran.
    virtual bool ReloadTexturePackages(dx9::Device& device) { return false; }
    // Appends the meshes and morphs of the models loaded since the list was
    // last gathered (or emptied).
    virtual void GatherMeshes(RenderMeshList& list) {}
};

// The render detail options, written by the shell from the settings.
struct RenderOptions {
    int32_t textures16Bit = 0;
    int32_t textureMipSkip = 0;
    int32_t filterMode = 1;
    int32_t particleStep = 1;
    int32_t shadowDetail = 2;
    // Depth of field allowed, film grain, simpler post filters, reflections.
    uint8_t shaderOptions[4] = {1, 1, 0, 1};
};

// A surface with its size and format, optionally the texture it belongs to.
struct ResourcePair {
    uint32_t width = 0;
    uint32_t height = 0;
    platform::gpu::Texture* texture = nullptr;
    platform::gpu::Surface* surface = nullptr;
    platform::gpu::Format format = platform::gpu::Format::Unknown;

    void Release();
    // Level 0 of the texture becomes the surface; its format is stored.
    bool AcquireSurface();
    // The format of a stand-alone surface.
    bool AcquireFormat();
    uint32_t MemorySize() const;
};

constexpr uint32_t kShadowMapCount = 6;
// The images every shader may sample (GlobalTextures).
constexpr uint32_t kGlobalImageCount = 15;

// The device's default-pool targets, in creation order.
struct DeviceTargets {
    ResourcePair multisampleColor;
    ResourcePair multisampleDepth;
    ResourcePair sceneColor;
    ResourcePair shadowMaps[kShadowMapCount];
    ResourcePair shadowDepth;
    ResourcePair sceneColor2;
    ResourcePair sceneColor3;
    ResourcePair half512A;
    ResourcePair half512B;
    ResourcePair small256;
    ResourcePair sceneDepth2;

    // The football renderer's target: the multisampled one when it exists.
    ResourcePair& FootballTarget() {
        return multisampleColor.surface != nullptr ? multisampleColor : sceneColor3;
    }
};

struct TriangleBatch {
    dx9::Device* device = nullptr;
    uint32_t capacity = 0;
    platform::gpu::VertexBuffer* vertexBuffer = nullptr;
    platform::gpu::VertexDeclaration* declaration = nullptr;
    uint8_t* locked = nullptr;  // the locked buffer, null while unlocked
    uint32_t first = 0;         // first vertex not yet drawn
    uint32_t pending = 0;

    // Unlocks and draws the pending triangles; 0 when nothing was locked.
    int32_t Flush();
};

namespace dx9 {

// InitDisplay's results.
constexpr int32_t kInitReady = 0;
constexpr int32_t kInitLost = 1;  // the device is lost or its reset failed
constexpr int32_t kInitStop = 2;  // the hardware cannot run the program
constexpr int32_t kInitFailed = 3;

// failureFlags values.
constexpr int32_t kFailureLadderExhausted = 1;
constexpr int32_t kFailureStop = 2;

constexpr uint32_t kBatchCapacity = 0x8000;
constexpr int32_t kFxBatchIndex = 1;
constexpr uint32_t kTriangleVertexSize = 28;
constexpr uint32_t kScratchSize = 0x8000;
// Less video memory than this cannot run the program.
constexpr uint64_t kMinimumVideoMemory = 0x1400000;
// The probe counts 1 MB textures up to this many.
constexpr uint32_t kVideoMemoryProbeLimit = 257;
constexpr double kFallbackDelaySeconds = 3.0;

// A description this exact selects the reference device on its adapter.
constexpr char kPerfHudAdapter[] = "NVIDIA NVPerfHUD";

class Device {
public:
    Device();
    ~Device() { Shutdown(); }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Start-up: the device layer, the scratch block and the batch records.
    void Setup();
    // Commits the scratch block and loads the device layer by name;
    // direct3D stays null when the module or its entry is missing.
    void CreateDirect3D();
    // The same load with another version; nothing calls it.
    static platform::gpu::Direct3D* CreateDirect3DVersion(uint32_t sdkVersion);

    int32_t InitDisplay();
    int32_t TryInitDisplay();
    // True when the frame can be drawn; runs the lost-device cycle.
    bool CheckAndRestore();

    void AddObject(AllocObject* object);
    void CreateDeviceObjects();
    void RestoreObjects();
    void ReleaseDefaultPool();
    void ReloadTexturePackages();
    void DestroyDevice();
    void Close() {
        ReleaseDefaultPool();
        DestroyDevice();
    }
    // Frees everything the device holds; the device itself was closed before.
    void Shutdown();
    void ReleaseDirect3D();

    // Display modes and monitors (display_modes.cpp).
    void ChooseMonitor();
    void ListResolutions(ResolutionList* out);
    // direction 0: the highest offered rate not above *frequency; +1: the
    // next higher; -1: the next lower. Unchanged when none qualifies.
    void ListRefreshRates(const Resolution& resolution, int32_t* frequency, int32_t direction);
    void ListMultisampleTypes(baseArray<int32_t>* out);
    // True when the requested settings were changed; false at the ladder's end.
    bool ApplyFallbackStep();
    // Appends the monitor to the list and remembers the primary one.
    static bool EnumMonitorsProc(platform::MonitorHandle monitor, const platform::MonitorInfo& info,
                                 void* list);

    platform::gpu::Device* GetDevice() const { return device; }

    // State and capabilities.
    uint8_t direct3DPresent = 1;
    int32_t failureFlags = 0;
    uint8_t canRenderToX8R8G8B8 = 0;
    uint8_t nonPow2Conditional = 0;
    uint8_t multisampleAvailable = 0;
    uint8_t twoSidedStencil = 0;
    uint8_t multipleRenderTargets = 0;
    uint8_t fullscreen = 0;
    uint64_t videoMemory = 0;
    uint32_t adapter = 0;
    platform::gpu::SwapEffect swapEffect = platform::gpu::SwapEffect::Discard;

    AppWindowRecord* window = nullptr;
    platform::gpu::AdapterIdentifier adapterIdentifier = {};
    int32_t fallbackStep = 0;
    platform::MonitorHandle monitor = 0;
    uint8_t monitorIsPrimary = 0;
    DisplaySetup currentMode;
    DetailsSetup details;

    platform::gpu::Direct3D* direct3D = nullptr;
    platform::gpu::Device* device = nullptr;
    ResourcePair backBuffer;
    ResourcePair depthStencil;
    platform::gpu::Format backBufferFormat = platform::gpu::Format::Unknown;
    uint8_t deviceReady = 0;
    uint8_t initFailing = 0;
    PerfTimer failTimer;
    PerfTimer initTimer;
    RenderOptions options;

    AllocObjectList objects;
    uint8_t objectsLive = 0;
    uint8_t loadingScreenShown = 0;

    DrawBatch batches[3];
    // The effect batch: the second one, 44-byte vertices of format 0x252.
    DrawBatch& FxBatch() { return batches[kFxBatchIndex]; }
    TriangleBatch triangleBatch;
    // The processor skinning and morphing results, kept between draws.
    MeshScratch meshScratch;

    // Reads the shader package once; a missing or damaged one is logged and
    // the device goes on without programs.
    void OpenShaderPackage(const char* path);
    void OpenShaderPackage(const Path& path);
    // The package block, read once for the process (null: none), and the
    // links it binds at every creation of the device objects.
    shaderPackage::Package* shaderPackage = nullptr;
    // Read (or tried) since the last shut-down: a missing or damaged package
    // is not read, and said, again by the next one who asks.
    bool shaderPackageRead = false;
    ShaderSet shaders;
    // The loaded models' meshes, and the shared buffers they are placed in.
    RenderMeshList meshList;
    SharedBuffers sharedBuffers;
    // While the device objects are live: gathers the meshes loaded since and
    // places them in new shared buffers (the UI, after loading models of its
    // own views).
    void UpdateSharedBuffers();
    // The scene's models are gone: the list starts empty again, and their
    // buffers go.
    void ForgetMeshes() {
        meshList = RenderMeshList();
        sharedBuffers.ReleaseSharedBuffers();
    }

    // The default-pool targets (render_targets.cpp).
    void CreateTargets();
    void ReleaseTargets();
    DeviceTargets targets;

    platform::gpu::Query* occlusionQuery = nullptr;
    platform::gpu::Query* eventQuery = nullptr;
    // Queries made for others (a light's own), released with these; the
    // generation counts the releases, so a holder knows its query is gone.
    baseArray<platform::gpu::Query*> queries;
    uint32_t queryGeneration = 0;

    void* scratch = nullptr;
    // The heap a pass's short-lived arrays live on within a frame (null:
    // the drawing thread's own).
    runtime::Mspace* frameHeap = nullptr;

    // Bound by GlobalTextures::Bind; null where the graphics package lacks
    // the image.
    imagePackage::ImageRecord* globalImages[kGlobalImageCount] = {};

    // Set by the shell: the settings whose TextureDetails the device copies
    // when it creates its objects (null: keep details as they are).
    const DetailsSetup* detailsSetting = nullptr;
    // Set by the content above the renderer (null: none).
    DeviceContent* content = nullptr;
    // The explosions' renderer, made by the effects on first use and
    // destroyed with the device (null: none yet).
    AllocObject* explosionRenderer = nullptr;

private:
    bool Logging() const { return initFailing == 0; }
    uint64_t ProbeVideoMemory();

    // The steps of InitDisplay, in order.
    // Logs a STOP line as an error and marks the failure; returns result.
    int32_t Stop(const char* line, int32_t result);
    void ChooseAdapter(uint32_t* chosen, platform::gpu::DeviceType* type) const;
    void LogAdapter(const DisplaySetup& request, const platform::gpu::DisplayMode& desktop) const;
    platform::gpu::PresentParameters PresentParametersFor(const DisplaySetup& request,
                                                          const platform::gpu::DisplayMode& desktop,
                                                          uint32_t chosen) const;
    uint8_t MultisampleAvailable(uint32_t chosen, platform::gpu::DeviceType type,
                                 platform::gpu::Format backBuffer) const;
    void CheckColorBits(DisplaySetup* request, const platform::gpu::DisplayMode& desktop,
                        uint32_t chosen, platform::gpu::DeviceType type,
                        const platform::gpu::PresentParameters& pp) const;
    void SetFullscreenMode(const DisplaySetup& request, uint32_t chosen,
                           platform::gpu::PresentParameters* pp) const;
    int32_t CheckCapabilities(uint32_t chosen, platform::gpu::DeviceType type,
                              platform::gpu::Format backBuffer, platform::gpu::DeviceCaps* caps);
    int32_t ResetOrCreateDevice(uint32_t chosen, platform::gpu::DeviceType type,
                                platform::gpu::PresentParameters* pp);
    void AcquireSwapChain(uint32_t chosen, platform::gpu::SwapEffect effect);
    void CompleteInit(const platform::gpu::DeviceCaps& caps, bool windowed,
                      const DisplaySetup& request);
    void ReleaseQueries();
};

// The device the program draws with.
Device& TheDevice();

}  // namespace dx9

// Clears the back buffer to colour and presents it, after the device check;
// false when the frame could not be drawn.
bool RenderClearFrame(dx9::Device& device, uint32_t argb);

}  // namespace render
