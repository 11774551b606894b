// The steps of the start-up sequence that AppStartup (app_lifecycle.h) runs
// in its fixed order, and the records they fill.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"
#include "shell/shell_namespace.h"

namespace shell {

class TextPackageMaster;

// The dashes that close the start-up header in the log.
constexpr char kStartupRule[] = "------------------------------------";
constexpr char kCommandLinePrefix[] = "shell command: ";
constexpr char kSettingsFileName[] = "setup.ini";
// Begins the line that ends start-up when the lock file cannot be made; the
// file's path in double quotes and the system's reason follow.
constexpr char kLockFailedPrefix[] = "error: cannot create the lock file \"";
// Registry values: the language id under INSTKEY, the profile folder under
// PROFILEKEY.
constexpr char kLanguageValue[] = "Language";
constexpr char kProfileValue[] = "profile";
// System texts start-up takes from the text package master.
constexpr char kSetupPathText[] = "setup_path";
constexpr char kShortTitleText[] = "short_title";
constexpr char kComponentMissingText[] = "sys_component_missing";
// The system components checked at start-up.
constexpr char kSoundComponent[] = "dsound.dll";
constexpr char kDirect3DComponent[] = "d3d9.dll";
constexpr char kVideoComponent[] = "wmvcore.dll";
// Modules below this address may stand in the way of large allocations.
constexpr uintptr_t kLowModuleLimit = 0x70000000u;

// The program's folder, the data root, the single-instance lock, the user
// data folder and the log on it. False when there is no data folder or the
// lock file cannot be made (another instance holding it is no failure).
bool SetUpUserFolders();
// Language of the registry's "Language" value under INSTKEY, else the
// user's interface language, selected in the master.
void SelectUiLanguage(TextPackageMaster& master);
// The master scans its languages from "script\system.table".
void LoadLanguageList(TextPackageMaster& master);
// Logs the failure and its system text and shows the "sys_component_missing"
// box.
void ReportMissingComponent(TextPackageMaster& master, const char* component, uint32_t code);
void LogBuildText();
void LogOsVersion();
void LogCommandLine(const char* prefix);
void ReportLowModules();

// True while this process holds the single-instance lock.
bool HoldsInstanceLock();
// Closes the lock file, which goes with it (shut-down, when the process ends).
void ReleaseInstanceLock();
// The text package master start-up made (null outside start-up and play).
TextPackageMaster* StartupTextMaster();

}  // namespace shell
