#include "platform/kernel/kernel.h"
#include "platform/kernel/os_text.h"
#include "render/low_address_reservation.h"
#include "render/render_device_link.h"
#include "shell/display_start.h"
#include "shell/shell_main.h"

int main(int argc, char** argv) {
    platform::SetProcessArguments(argc, argv);
    // The entry point reserves the low address ranges through the renderer.
    SetLowAddressHooks({&render::ReserveLowAddressRanges, &render::ReleaseLowAddressRanges});
    // The shell draws through the renderer's device from here on.
    SetRenderDeviceLink(&render::TheDeviceLink());
    const int result = WinMain(platform::ProgramImageBase(), 0, platform::GetCommandLineW(), 1);
    SetRenderDeviceLink(nullptr);
    return result;
}
