// What start-up asks of the script language: the system table's entries
// and sized block, the native module registration on the global shell, the
// shell and class resets of shut-down, and the settings file read as table
// text. The program installs them with SetStartupServices.
#pragma once

#include "script/script_namespace.h"
#include "shell/app/startup_services.h"

namespace script {

StartupServices ScriptStartupServices();

// The settings the shell keeps, from the table text of "setup.ini": the
// top-level "Locale", the rows of [performance] by switch name (its "Sound"
// row may name "dsound" or "xaudio" instead of a number) and "RandBase" of
// [builder]. The builder's other switches do not survive a read.
void ReadSetupText(const String& text, SetupRecord* record);

}  // namespace script
