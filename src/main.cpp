#include "platform/kernel/kernel.h"
#include "platform/kernel/os_text.h"
#include "render/low_address_reservation.h"
#include "shell/shell_main.h"

int main(int argc, char** argv) {
    platform::SetProcessArguments(argc, argv);
    // The entry point reserves the low address ranges through the renderer.
    SetLowAddressHooks({&render::ReserveLowAddressRanges, &render::ReleaseLowAddressRanges});
    return WinMain(platform::ProgramImageBase(), 0, platform::GetCommandLineW(), 1);
}
