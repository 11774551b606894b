#include "render/render_device_link.h"

#include <algorithm>
#include <cstdio>

#include "platform/gpu/gpu.h"
#include "platform/kernel/program_image.h"
#include "render/display_modes.h"
#include "render/frame_flow.h"
#include "render/view.h"
#include "runtime/base/log_hook.h"
#include "runtime/files/project_folders.h"

namespace render {

namespace {

constexpr char kShaderPackageName[] = "shader.x000";

// The GPU layer's diagnostics (a program of the shader package that does not
// compile, with the driver's reasons) belong in the log, not on a standard
// error that a windowed game has nobody reading.
void LogGpuMessage(const char* text) {
    LogLine(kLogError, text);
}

// The data folder start-up recorded, else the one found from the program's
// own folder as start-up would find it.
Path ShaderPackagePath() {
    if (!g_projectFolders.dataFolder.IsEmpty())
        return Path::CombineCStr(g_projectFolders.dataFolder, kShaderPackageName);
    char program[1024];
    char rooted[sizeof(program) + 2];
    const size_t length = platform::ProgramFilePath(program, sizeof(program));
    ProjectFolders folders;
    if (length > 0 && length < sizeof(program)) {
        snprintf(rooted, sizeof(rooted), "C:%s", program);
        Path folder(rooted);
        if (folder.Count() > 0) folder.RemoveComponent(folder.Count() - 1);
        folders.LocateDataRoot(folder);
    }
    return Path::CombineCStr(folders.dataFolder, kShaderPackageName);
}

DisplaySetup ToDisplaySetup(const DisplaySettings& s) {
    DisplaySetup setup;
    setup.fullscreenOption = s.fullScreen;
    setup.fullscreen = s.fullScreen;
    setup.width = int32_t(s.width);
    setup.height = int32_t(s.height);
    setup.antialiasing = int32_t(s.antialiasing);
    setup.frequency = int32_t(s.frequency);
    setup.colorBits = int32_t(s.colourBits);
    setup.monitorIndex = s.monitor;
    return setup;
}

DetailsSetup ToDetailsSetup(const DetailSettings& s) {
    DetailsSetup setup;
    setup.details = s.details;
    setup.textureDetails = s.textureDetails;
    setup.filmGrain = s.filmGrain;
    return setup;
}

}  // namespace

void ApplyDetailOptions(const DetailsSetup& details, RenderOptions* options) {
    *options = RenderOptions();
    options->shaderOptions[1] = details.filmGrain;
    if (details.textureDetails <= 0) {
        options->textures16Bit = 1;
        options->textureMipSkip = 1;
    } else if (details.textureDetails == 1) {
        options->textureMipSkip = 1;
    }
    if (details.details <= 0) {
        options->filterMode = 0;
        options->particleStep = 3;
        options->shadowDetail = 0;
        const uint8_t lowest[4] = {0, 0, 1, 0};
        for (int32_t i = 0; i < 4; ++i) options->shaderOptions[i] = lowest[i];
        return;
    }
    if (details.details == 1) {
        options->particleStep = 2;
        options->shadowDetail = 1;
    }
    if (details.anisotropicAllowed == 0) options->filterMode = 0;
}

RenderDeviceLinkImpl& TheDeviceLink() {
    static RenderDeviceLinkImpl link(dx9::TheDevice());
    return link;
}

void RenderDeviceLinkImpl::Open(platform::WindowHandle window, DisplaySettings* display,
                                const DetailSettings* details) {
    display_ = display;
    detailSettings_ = details;
    if (display != nullptr) setup_ = ToDisplaySetup(*display);
    if (details != nullptr) details_ = ToDetailsSetup(*details);
    ApplyDetailOptions(details_, &device_.options);
    platform::gpu::SetMessageHook(&LogGpuMessage);
    record_.setup = &setup_;
    record_.window = window;
    device_.window = &record_;
    device_.detailsSetting = &details_;
    if (device_.direct3D == nullptr) device_.Setup();
    device_.ChooseMonitor();
    monitor = device_.monitor;
    primaryMonitor = device_.monitorIsPrimary;
    device_.TryInitDisplay();
    // Bound when the first frame creates the device objects.
    if (device_.shaderPackage == nullptr) device_.OpenShaderPackage(ShaderPackagePath());
    Publish();
}

void RenderDeviceLinkImpl::ApplyDetails(const DetailSettings& details) {
    ApplyDetailOptions(ToDetailsSetup(details), &device_.options);
    // A display that stays at 16 bits keeps its 16-bit textures: the device
    // sets the switch only when it makes its objects.
    if (device_.currentMode.colorBits == kLowColorBits) device_.options.textures16Bit = 1;
}

void RenderDeviceLinkImpl::Frame() {
    if (device_.window != &record_) return;  // not opened
    // A device made anew takes the settings as they are now (the options
    // may have changed them since the last one).
    if (!device_.deviceReady && display_ != nullptr) setup_ = ToDisplaySetup(*display_);
    if (device_.CheckAndRestore()) {
        // The game step's part until the game flow sets them: the view
        // covers the back buffer, the background is the link's colour.
        screenSize[0] = float(device_.backBuffer.width);
        screenSize[1] = float(device_.backBuffer.height);
        float* rect = MainViewParams.screenRect;
        rect[0] = rect[1] = 0.0f;
        rect[2] = screenSize[0];
        rect[3] = screenSize[1];
        // Half a step up, so that the frame's truncation gives the byte back.
        for (int k = 0; k < 3; ++k)
            backgroundColour[k] = (float(clearColor >> (16 - 8 * k) & 0xFF) + 0.5f) / 255.0f;
        TheFrameScene().Step();
        RenderFrame(device_);
    }
    Publish();
}

void RenderDeviceLinkImpl::Close() {
    device_.Close();
    created = 0;
}

void RenderDeviceLinkImpl::ReleaseDefaultPool() {
    if (detailSettings_ != nullptr) details_ = ToDetailsSetup(*detailSettings_);
    device_.ReleaseDefaultPool();
    textureDetail = details_.textureDetails;
}

int32_t RenderDeviceLinkImpl::ListResolutions(shell::Resolution* out, int32_t capacity) {
    ResolutionList list;
    device_.ListResolutions(&list);
    int32_t n = 0;
    for (int32_t i = 0; i < list.Count() && n < capacity; ++i)
        out[n++] = shell::Resolution{uint32_t(list.items[i].width), uint32_t(list.items[i].height)};
    const auto less = [](const shell::Resolution& a, const shell::Resolution& b) {
        return a.width != b.width ? a.width < b.width : a.height < b.height;
    };
    const auto same = [](const shell::Resolution& a, const shell::Resolution& b) {
        return a.width == b.width && a.height == b.height;
    };
    std::sort(out, out + n, less);
    return int32_t(std::unique(out, out + n, same) - out);
}

void RenderDeviceLinkImpl::ListRefreshRates(const shell::Resolution& resolution,
                                            uint32_t* frequency) {
    int32_t f = int32_t(*frequency);
    device_.ListRefreshRates({int32_t(resolution.width), int32_t(resolution.height)}, &f, 0);
    *frequency = uint32_t(f);
}

void RenderDeviceLinkImpl::Publish() {
    creationFailed = device_.failureFlags != 0 ? 1 : 0;
    created = device_.deviceReady;
    textureDetail = details_.textureDetails;
    if (device_.deviceReady) {
        fullScreen = device_.fullscreen;
        width = uint32_t(device_.currentMode.width);
        height = uint32_t(device_.currentMode.height);
        frequency = uint32_t(device_.currentMode.frequency);
        colourBits = uint32_t(device_.currentMode.colorBits);
        antialiasing = uint32_t(device_.currentMode.antialiasing);
    }
    if (display_ != nullptr) {
        // The fallback ladder and the colour-depth checks change the request.
        display_->fullScreen = setup_.fullscreen;
        display_->width = uint32_t(setup_.width);
        display_->height = uint32_t(setup_.height);
        display_->frequency = uint32_t(setup_.frequency);
        display_->colourBits = uint32_t(setup_.colorBits);
        display_->antialiasing = uint32_t(setup_.antialiasing);
    }
}

}  // namespace render
