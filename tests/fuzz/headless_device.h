// The render device of the fuzz targets that make textures: set up once on
// the headless layer (a windowed 1280x720 desktop on one monitor), its
// objects live, and kept for the whole run.
#pragma once

#include <cstdlib>

#include "platform/desktop/desktop.h"
#include "platform/gpu/gpu.h"
#include "render/render_device.h"

using namespace render;

namespace fuzz {

inline render::dx9::Device* HeadlessDevice() {
    static render::dx9::Device* const device = [] {
        setenv("LP_NUM_THREADS", "1", 0);
        platform::SelectDesktopBackend(platform::DesktopBackend::Headless);
        platform::MonitorInfo monitor;
        monitor.monitor = {0, 0, 1920, 1080};
        monitor.work = {0, 0, 1920, 1040};
        monitor.primary = true;
        platform::SetVirtualMonitors(&monitor, 1);
        platform::gpu::TestFaults().desktopMode = {1280, 720, 60, platform::gpu::Format::X8R8G8B8};
        static render::DisplaySetup setup;
        static render::AppWindowRecord record;
        setup.fullscreenOption = 0;
        record.setup = &setup;
        // Kept to the end of the process: the device's objects are the
        // targets' own and go before it.
        auto* d = new render::dx9::Device;
        d->window = &record;
        d->Setup();
        d->ChooseMonitor();
        if (d->InitDisplay() != render::dx9::kInitReady || !d->CheckAndRestore()) std::abort();
        return d;
    }();
    return device;
}

}  // namespace fuzz
