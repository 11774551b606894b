#include "platform/kernel/kernel.h"
#include "platform/kernel/os_text.h"
#include "shell/shell_main.h"

int main(int argc, char** argv) {
    platform::SetProcessArguments(argc, argv);
    return WinMain(platform::ProgramImageBase(), 0, platform::GetCommandLineW(), 1);
}
