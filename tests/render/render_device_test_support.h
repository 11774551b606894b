// A render device on the headless device layer with its log captured, and
// device-dependent objects that record the device's calls.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/desktop/desktop.h"
#include "platform/gpu/gpu.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/module_table.h"
#include "render/render_device.h"
#include "support/line_recorder.h"

using namespace render;

namespace render_test {

using LoggedLine = test_support::Line;

// What the device's calls to its objects and content looked like, in order.
inline std::vector<std::string>& Calls() {
    static std::vector<std::string> calls;
    return calls;
}

// An object holding one default-pool texture, as the renderer's objects do.
class RecordingObject : public render::AllocObject {
public:
    RecordingObject(const char* name, render::dx9::Device* device) : name_(name), device_(device) {}
    ~RecordingObject() override { ReleaseDeviceResources(); }

    void Create() override { Calls().push_back(name_ + ".Create"); }
    void ReleaseDeviceResources() override {
        if (texture_ != nullptr) {
            Calls().push_back(name_ + ".Release");
            texture_->Release();
            texture_ = nullptr;
        }
    }
    void RestoreDeviceResources() override {
        Calls().push_back(name_ + ".Restore");
        device_->GetDevice()->CreateTexture(16, 16, 1, platform::gpu::kUsageRenderTarget,
                                            platform::gpu::Format::A8R8G8B8,
                                            platform::gpu::Pool::Default, &texture_);
    }
    void OnDeviceRestored() override { Calls().push_back(name_ + ".Restored"); }

    platform::gpu::Texture* texture() const { return texture_; }

private:
    std::string name_;
    render::dx9::Device* device_;
    platform::gpu::Texture* texture_ = nullptr;
};

class RecordingContent : public render::DeviceContent {
public:
    void UploadPendingImages(render::dx9::Device&) override { Calls().push_back("images.Upload"); }
    void ReleaseImageTextures(render::dx9::Device&) override {
        Calls().push_back("images.Release");
    }
    void CreateLightmapTextures(render::dx9::Device&) override {
        Calls().push_back("lightmaps.Create");
    }
    void ReleaseLightmapTextures(render::dx9::Device&) override {
        Calls().push_back("lightmaps.Release");
    }
    bool ReloadTexturePackages(render::dx9::Device&) override {
        const bool ran = reloadRequested;
        reloadRequested = false;
        if (ran) Calls().push_back("packages.Reload");
        return ran;
    }
    bool reloadRequested = false;
};

inline int64_t& ClockOffset() {
    static int64_t offset = 0;
    return offset;
}

// Lets the performance counter run ahead by that many seconds.
inline void AdvanceClock(double seconds) {
    ClockOffset() += int64_t(seconds * double(platform::QueryPerformanceFrequency()));
    platform::SetPerformanceCounterOffset(ClockOffset());
}

// A device set up on the headless layer with a windowed 1280x720 desktop on
// one 1920x1080 monitor.
class DeviceFixture {
public:
    DeviceFixture() {
        setenv("LP_NUM_THREADS", "2", 0);
        platform::SelectDesktopBackend(platform::DesktopBackend::Headless);
        platform::MonitorInfo monitor;
        monitor.monitor = {0, 0, 1920, 1080};
        monitor.work = {0, 0, 1920, 1040};
        monitor.primary = true;
        platform::SetVirtualMonitors(&monitor, 1);
        platform::gpu::TestFaults().Reset();
        platform::gpu::TestFaults().desktopMode = {1280, 720, 60, platform::gpu::Format::X8R8G8B8};
        Calls().clear();
        setup.fullscreenOption = 0;
        record.setup = &setup;
    }
    ~DeviceFixture() {
        device.Close();
        device.Shutdown();
        platform::gpu::TestFaults().Reset();
        ClockOffset() = 0;
        platform::SetPerformanceCounterOffset(0);
        platform::SetModuleMissing(platform::gpu::kModuleName, false);
    }

    // Setup and ChooseMonitor, as start-up runs them.
    void Start() {
        device.window = &record;
        device.Setup();
        device.ChooseMonitor();
    }

    // The adapter lines InitDisplay writes for an adapter.
    std::vector<LoggedLine> AdapterLines(uint32_t adapter) {
        platform::gpu::AdapterIdentifier id;
        device.direct3D->GetAdapterIdentifier(adapter, 0, &id);
        const char* vendor = id.vendorId == 4318 ? "NVidia" : id.vendorId == 4098 ? "ATI" : "?";
        char line[1200];
        snprintf(line, sizeof(line), "  %s, vendor %u (%s), device %u", id.description, id.vendorId,
                 vendor, id.deviceId);
        char build[64];
        snprintf(build, sizeof(build), "  Driver build %u", id.driverVersionLow & 0xFFFF);
        return {{0x80, line}, {2, build}};
    }

    render::DisplaySetup setup;
    render::AppWindowRecord record;
    RecordingContent content;  // outlives the device's last release
    render::dx9::Device device;
    // Last, so that it keeps what the device logs until the fixture's end.
    test_support::LogRecorder log;
};

}  // namespace render_test
