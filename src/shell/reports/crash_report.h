// The crash report archive: what a developer needs to replay a fatal script
// error or a script's SystemCrash, packed into "bugreport\crash1.zip" in the
// user data folder: the profile state as it is at that moment, the log of
// this run and the overview of every running script.
//
// The profile state belongs to the profiles, which live above the shell and
// answer through ProfileStateLink; until they install theirs a stand-in
// has no state. The script overview belongs to the script shell, which
// installs its writer when it starts. An entry with nothing to hold is left
// out.
#pragma once

#include "shell/shell_namespace.h"

#include <cstdint>

namespace runtime {
class BlockArena;
class DataStream;
class Path;
}  // namespace runtime

namespace shell {

constexpr char kCrashReportName[] = "bugreport\\crash1.zip";
constexpr char kCrashEntryProfileState[] = "profileState";
constexpr char kCrashEntryLog[] = "game.log";
constexpr char kCrashEntryDump[] = "dump.txt";
// The name scripts call WriteCrashReport by (set-up module natives).
constexpr char kSystemCrashName[] = "SystemCrash";
// The process ends with this code after a crash report.
constexpr uint32_t kCrashExitCode = 3;

// The current profile's state as the crash report takes it.
class ProfileStateLink {
public:
    virtual ~ProfileStateLink() = default;
    // The profile state table as it is now (the saved options with the
    // running state merged over it) in its stored form; false when there is
    // no profile state to write.
    virtual bool WriteProfileState(DataStream& out) = 0;
};

ProfileStateLink& ProfileState();
// Installs the profiles' link (null: back to the stand-in, which has no
// state). Returns the previous one.
ProfileStateLink* SetProfileStateLink(ProfileStateLink* link);

struct CrashReportSources {
    // The overview and details pages of every script context.
    void (*writeOverview)(BlockArena& arena) = nullptr;
};

// Replaces the installed writer (a default record removes it).
void SetCrashReportSources(const CrashReportSources& sources);

// userFolder + "bugreport\crash1.zip" (relative to the working folder when
// this instance has no user folder).
Path CrashReportPath();

// Writes the archive through an atomic replacement: a failed write leaves
// the previous archive as it was. Logs "saved report: " and the path when
// the archive was written, else an error line with the zip writer's
// message; returns whether it was written. The player's own profile files
// are never touched: the crash-time state goes into the archive only.
bool WriteCrashReport();

// The script function "SystemCrash" (no arguments) and the end of a fatal
// script error: writes the report, then ends the process with
// kCrashExitCode.
[[noreturn]] void SystemCrash();

}  // namespace shell
