/*
 * Packs the state of a failing run into one zip archive. WriteCrashReport first gathers the
 * profile state and the script overview in memory through two replaceable sources, g_profileState
 * and g_sources, and only then opens the archive and adds the entries that have content. An entry
 * that fails is logged and skipped; only a failed create or close makes the report fail.
 * SystemCrash runs the same path and then ends the process whatever the result.
 */
#include "shell/reports/crash_report.h"

#include <cstring>

#include "platform/kernel/kernel.h"
#include "runtime/base/debug_log.h"
#include "runtime/base/text_builder.h"
#include "runtime/files/block_arena.h"
#include "runtime/files/file_system.h"
#include "runtime/files/memory_stream.h"
#include "runtime/files/path.h"
#include "runtime/files/project_folders.h"
#include "shell/zip/zip_writer.h"

namespace shell {

namespace {

constexpr uint32_t kSavedReportLineFlags = 0x80;
constexpr char kSavedReportFormat[] = "saved report: %s";
constexpr char kReportFailedFormat[] = "crash report not written: %s";
constexpr char kEntryLeftOutFormat[] = "crash report: %s left out: %s";

CrashReportSources g_sources;

class NoProfileState final : public ProfileStateLink {
public:
    bool WriteProfileState(DataStream&) override { return false; }
};

NoProfileState g_noProfileState;
ProfileStateLink* g_profileState = &g_noProfileState;

String ZipMessage(uint32_t code) {
    char text[kTextBuilderShort];
    ZipFormatMessage(code, text, sizeof text);
    return String(text, static_cast<int32_t>(std::strlen(text)));
}

// The placeholders are filled in order, so first goes in only for kEntryLeftOutFormat, which has
// two; kReportFailedFormat has one, and its callers pass an empty first.
void LogZipError(const char* format, TextRef first, uint32_t code) {
    TextBuilder line;
    line.Append(TextRef(format));
    if (first.length > 0) line.ArgText(first);
    line.ArgText(ZipMessage(code).View());
    g_debugLog.WriteError(line.Text());
}

void NoteEntry(const char* name, uint32_t result) {
    if (result != kZipOk) LogZipError(kEntryLeftOutFormat, TextRef(name), result);
}

// CreateParentFolders needs one existing folder above the file; a relative
// path (no user folder) may have none, so its first folder is made here.
bool MakeParentFolder(const Path& file) {
    // A bare file name has no parent to make.
    if (file.Count() < 2) return true;
    const Path parent = file.Head(file.Count() - 1);
    if (FolderExistsW(parent.ToWide().View())) return true;
    if (CreateParentFolders(file)) return true;
    return parent.Count() == 1 && platform::CreateDirectory(FileNameOf(parent.ToWide()));
}

}  // namespace

ProfileStateLink& ProfileState() {
    return *g_profileState;
}

ProfileStateLink* SetProfileStateLink(ProfileStateLink* link) {
    ProfileStateLink* previous = g_profileState == &g_noProfileState ? nullptr : g_profileState;
    g_profileState = link != nullptr ? link : &g_noProfileState;
    return previous;
}

void SetCrashReportSources(const CrashReportSources& sources) {
    g_sources = sources;
}

Path CrashReportPath() {
    return Path::CombineCStr(g_projectFolders.userFolder, kCrashReportName);
}

bool WriteCrashReport() {
    g_debugLog.Write(TextRef(kSystemCrashName));
    const Path archive = CrashReportPath();
    MakeParentFolder(archive);

    // The state is taken now, on this thread, into memory: writing it over
    // the profile's own files would replace the player's last good save
    // with the state that crashed.
    MemoryStream state;
    const bool haveState = ProfileState().WriteProfileState(state);

    BlockArena overviewArena;
    if (g_sources.writeOverview != nullptr) g_sources.writeOverview(overviewArena);
    MemoryStream overview;
    if (overviewArena.Size() > 0) {
        if (uint8_t* bytes = overview.Claim(overviewArena.Size())) {
            // Cleared first so that any byte CopyTo leaves unwritten is zero in the entry.
            std::memset(bytes, 0, overviewArena.Size());
            overviewArena.CopyTo(bytes);
        }
    }

    ZipHandle* zip = ZipCreate(archive, nullptr);
    if (zip == nullptr) {
        // ZipCreate gives only a null handle, so ZipLastResult stands where an error code would
        // go.
        LogZipError(kReportFailedFormat, TextRef(), ZipLastResult);
        return false;
    }
    // A link may return true and still write nothing, so the size is tested too.
    if (haveState && state.size > 0) {
        NoteEntry(kCrashEntryProfileState,
                  ZipAddBuffer(zip, Path(kCrashEntryProfileState), state.data,
                               static_cast<uint32_t>(state.size), 0));
    }
    const char16_t* logPath = g_debugLog.Path();
    if (logPath[0] != 0) {
        NoteEntry(kCrashEntryLog, ZipAddFile(zip, Path(kCrashEntryLog), Path(WTextRef(logPath))));
    }
    if (overview.size > 0) {
        NoteEntry(kCrashEntryDump, ZipAddBuffer(zip, Path(kCrashEntryDump), overview.data,
                                                static_cast<uint32_t>(overview.size), 0));
    }
    // Runs even when entries were left out; its result alone decides between the saved line and
    // the error line.
    const uint32_t closed = ZipClose(zip);
    if (closed != kZipOk) {
        LogZipError(kReportFailedFormat, TextRef(), closed);
        return false;
    }
    WTextBuilder line;
    line.SetFormatNarrow(TextRef(kSavedReportFormat));
    line.ArgText(archive.ToWide().View());
    g_debugLog.WriteWideWithFlags(kSavedReportLineFlags, line.Text());
    return true;
}

void SystemCrash() {
    WriteCrashReport();
    platform::ExitProcess(kCrashExitCode);
}

}  // namespace shell
