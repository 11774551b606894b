// The render device as the shell drives it: the shell opens it on its window
// with its own display and detail records, runs one frame of it per frame
// and closes it at display shut-down. The shell keeps its own copies of the
// settings records, so they are converted here in both directions.
#pragma once

#include "render/display_setup.h"
#include "render/render_device.h"
#include "render/render_namespace.h"
#include "shell/app/display_start.h"

namespace render {

// The background every frame clears to.
constexpr uint32_t kClearColor = 0xFF000000u;

class RenderDeviceLinkImpl final : public RenderDeviceLink {
public:
    explicit RenderDeviceLinkImpl(dx9::Device& device) : device_(device) {}

    void Open(platform::WindowHandle window, DisplaySettings* display,
              const DetailSettings* details) override;
    void ApplyDetails(const DetailSettings& details) override;
    // The device's check creates or restores it; then the installed frame
    // scene steps and RenderFrame draws it (a cleared picture without one).
    void Frame() override;
    void Close() override;
    void ReleaseDefaultPool() override;
    int32_t ListResolutions(shell::Resolution* out, int32_t capacity) override;
    void ListRefreshRates(const shell::Resolution& resolution, uint32_t* frequency) override;

    uint32_t clearColor = kClearColor;

private:
    // The device's state into the fields the shell reads, the fallback
    // ladder's changes into the shell's settings.
    void Publish();

    dx9::Device& device_;
    DisplaySetup setup_;
    DetailsSetup details_;
    AppWindowRecord record_;
    DisplaySettings* display_ = nullptr;
    const DetailSettings* detailSettings_ = nullptr;
};

// The render options the detail settings choose: the defaults, film grain
// from "FilmGrain", the texture reductions from "TextureDetails" and the
// filter, particle, shadow and shader switches from "Details".
void ApplyDetailOptions(const DetailsSetup& details, RenderOptions* options);

// The program's link over its one device, installed by the entry point.
RenderDeviceLinkImpl& TheDeviceLink();

}  // namespace render
