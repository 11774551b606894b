#include "shell/app/app_startup.h"

#include <new>

#include "platform/desktop/desktop.h"
#include "platform/files/files.h"
#include "platform/kernel/close_signals.h"
#include "platform/kernel/fault_signals.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/module_table.h"
#include "platform/kernel/program_image.h"
#include "platform/net/net.h"
#include "platform/registry/registry.h"
#include "platform/shell/shell.h"
#include "runtime/base/command_list.h"
#include "runtime/base/command_thread.h"
#include "runtime/base/core_scheduler.h"
#include "runtime/base/debug_log.h"
#include "runtime/base/heap_regions.h"
#include "runtime/base/heap_scope.h"
#include "runtime/base/mspace.h"
#include "runtime/base/mt_random.h"
#include "runtime/base/path_finder_switch.h"
#include "runtime/base/text_builder.h"
#include "runtime/base/text_convert.h"
#include "runtime/base/thread_memory.h"
#include "runtime/content/data_context.h"
#include "runtime/files/file_system.h"
#include "runtime/files/path.h"
#include "runtime/files/project_folders.h"
#include "runtime/system/command_line.h"
#include "runtime/system/message_box.h"
#include "runtime/system/registry_key.h"
#include "shell/app/app_input.h"
#include "shell/app/app_lifecycle.h"
#include "shell/app/app_state.h"
#include "shell/app/app_window.h"
#include "shell/app/display_start.h"
#include "shell/app/global_objects.h"
#include "shell/app/handler_registry.h"
#include "shell/app/main_loop.h"
#include "shell/app/setup_record.h"
#include "shell/app/shell_handler.h"
#include "shell/app/shell_main.h"
#include "shell/app/startup_services.h"
#include "shell/app/system_keys.h"
#include "shell/input/input_system.h"
#include "shell/reports/build_line.h"
#include "shell/reports/frame_stats.h"

namespace shell {

namespace {

// Held for the life of the process: the file vanishes with the last handle.
platform::FileHandle g_instanceLock = nullptr;
// The data context's; kept for choosing the language again.
TextPackageMaster* g_textMaster = nullptr;

// Room for the system text of an error code and for the component box.
constexpr size_t kSystemMessageCapacity = 2048;

// Paths of the system come in wide; the engine's own are narrow where no
// character is lost, as the loaders build theirs.
Path PathFromUnits(const char16_t* units, size_t count) {
    Path path{WTextRef(units, int32_t(count))};
    for (int32_t i = 0; i < path.Count(); ++i) path[i].NarrowIfLossless();
    return path;
}

// A folder of the user's as a path, made when missing; empty when the
// system cannot tell it.
Path UserFolderPath(platform::UserFolder which) {
    char system[platform::kMaxSystemPath];
    const size_t length = platform::GetUserFolder(which, system, sizeof(system));
    if (length == 0 || length >= sizeof(system)) return Path();
    char16_t name[platform::kMaxSystemPath];
    const size_t units = platform::NameFromSystemPath(system, name, platform::kMaxSystemPath);
    if (units >= platform::kMaxSystemPath) return Path();
    Path folder = PathFromUnits(name, units);
    CreateFolderPath(folder);
    return folder;
}

Path ProgramFile() {
    char system[platform::kMaxSystemPath];
    const size_t length = platform::ProgramFilePath(system, sizeof(system));
    if (length == 0 || length >= sizeof(system)) return Path();
    char16_t name[platform::kMaxSystemPath];
    const size_t units = platform::NameFromSystemPath(system, name, platform::kMaxSystemPath);
    if (units >= platform::kMaxSystemPath) return Path();
    return PathFromUnits(name, units);
}

bool SameWideText(const char16_t* a, const WString& b) {
    if (a == nullptr) return b.IsEmpty();
    int32_t i = 0;
    for (; a[i] != 0; ++i)
        if (i >= b.Length() || a[i] != b[i]) return false;
    return i == b.Length();
}

void LogWide(const WString& text) {
    g_debugLog.WriteWideWithFlags(0, text.View());
}

// "source "<root>"" and the like: the folder stands in double quotes.
void LogQuotedFolder(const char* prefix, const Path& folder) {
    WString line = WString::FromNarrow(TextRef(prefix));
    line.AppendChar(u'"');
    line.Append(folder.ToWide());
    line.AppendChar(u'"');
    LogWide(line);
}

// A start-up that cannot go on says why in the log and on the terminal:
// nobody may look in the log of a run that never started.
void ReportStartupError(WString line) {
    g_debugLog.WriteWideError(line.View());
    line.AppendChar(u'\n');
    platform::WriteStderr(WideToUtf8(line.View()).Data());
}

constexpr char kLockNameRefused[] = "error: InstallGuid is not a file name; no instance lock taken";

enum class InstanceLock {
    Held,      // this process holds it, or no lock is asked for
    NotTaken,  // another instance holds it (or its name is no file name)
    Failed,    // the file cannot be made (a full disk, no right to write)
};

// Takes the lock named by InstallGuid. Only a sharing violation means
// another instance runs; any other failure would let two instances share
// one user folder, so it ends start-up.
InstanceLock TakeInstanceLock() {
    if (g_systemKeys.InstallGuid.IsEmpty() || g_instanceLock != nullptr) return InstanceLock::Held;
    const Path folder = UserFolderPath(platform::UserFolder::LocalAppData);
    if (folder.IsEmpty()) return InstanceLock::Held;
    // The lock is a file of that folder: a name that climbs out of it or
    // names a root would replace, and at the end delete, another file; "."
    // names the folder itself.
    const Path lock = Path::CombineString(folder, g_systemKeys.InstallGuid);
    if (lock.Count() != folder.Count() + 1 || !lock.Head(folder.Count()).Equals(folder) ||
        lock.Last().EqualsText(TextRef(".")) || lock.Last().EqualsText(TextRef(".."))) {
        g_debugLog.WriteError(kLockNameRefused);
        return InstanceLock::NotTaken;
    }
    const WString name = lock.ToWide();
    g_instanceLock = platform::CreateFile(
        platform::FileName(name.Data(), size_t(name.Length())),
        platform::kGenericRead | platform::kGenericWrite, 0, platform::kCreateAlways,
        platform::kAttributeTemporary | platform::kFlagDeleteOnClose);
    if (g_instanceLock != nullptr) return InstanceLock::Held;
    const uint32_t error = platform::GetLastError();
    if (error == platform::kErrorSharingViolation) return InstanceLock::NotTaken;
    // A name the system cannot hold is the table's fault, not the disk's.
    if (error == platform::kErrorInvalidName || error == platform::kErrorFilenameTooLong) {
        g_debugLog.WriteError(kLockNameRefused);
        return InstanceLock::NotTaken;
    }
    char reason[kSystemMessageCapacity];
    const size_t length = platform::FormatSystemReason(error, reason, sizeof(reason));
    WString line = WString::FromNarrow(TextRef(kLockFailedPrefix));
    line.Append(name);
    line.AppendText(WTextRef(u"\": "));
    line.Append(WString::FromNarrow(TextRef(reason, int32_t(length))));
    ReportStartupError(line);
    return InstanceLock::Failed;
}

// The registry takes key paths zero-terminated: a path holding a zero byte
// would stand for the key its first part names, so it names no key.
bool NamesAKey(const String& path) {
    return path.FindChar(0) < 0;
}

// The profile folder's name under the documents folder: the registry's
// "profile" value, composed from the "setup_path" text the first time.
WString ProfileFolderName() {
    RegistryKey key;
    WString text;
    const bool named = NamesAKey(g_systemKeys.PROFILEKEY);
    if (named && key.Open(platform::kHkeyCurrentUser, g_systemKeys.PROFILEKEY.Data()) &&
        key.ReadString(text, kProfileValue))
        return text;
    TextPackageMaster* master = Startup().createTextPackageMaster != nullptr
                                    ? Startup().createTextPackageMaster()
                                    : new (std::nothrow) TextPackageMaster;
    if (master == nullptr) return WString();
    LoadLanguageList(*master);
    SelectUiLanguage(*master);
    text = master->GetSystemText(TextRef(kSetupPathText));
    delete master;
    if (named && !key.IsOpen())
        key.Create(platform::kHkeyCurrentUser, g_systemKeys.PROFILEKEY.Data());
    if (key.IsOpen()) key.WriteValue(text.View(), kProfileValue);
    return text;
}

void OpenLogInUserFolder(const Path& programFile) {
    Path logPath = Path::CombinePath(g_projectFolders.userFolder, programFile.Tail(1));
    logPath.RemoveExtension();
    if (logPath.IsEmpty()) return;
    logPath.Last().AppendText(TextRef(".log"));
    const WString path = logPath.ToWide();
    // Lines logged before (beside the program) stay when that is this file.
    const bool fresh = !SameWideText(g_debugLog.Path(), path);
    g_debugLog.Open(path.View(), true, fresh);
}

// The defaults stay where the file says nothing (or is missing).
void ReadSettings() {
    g_setupRecord.Defaults();
    Path path = g_projectFolders.userFolder.IsEmpty()
                    ? Path(kSettingsFileName)
                    : Path::CombineCStr(g_projectFolders.userFolder, kSettingsFileName);
    if (Startup().readSetup != nullptr) Startup().readSetup(path, &g_setupRecord);
    // What the display start and the renderer read.
    g_displaySettings = g_setupRecord.display;
    g_detailSettings = g_setupRecord.details;
}

void ShowComponentBox(TextPackageMaster& master, const char* component) {
    const WString format = master.GetSystemText(TextRef(kComponentMissingText));
    char16_t text[kTextBuilderLong];
    auto builder = WTextBuilder::OnBuffer1024(text, format.View());
    builder.ArgNarrowText(TextRef(component));
    const WString caption = master.GetSystemText(TextRef(kShortTitleText));
    const char16_t empty[] = u"";
    MessageBoxW(nullptr, builder.Data() != nullptr ? builder.Data() : empty,
                caption.Data() != nullptr ? caption.Data() : empty, platform::kMbIconError);
}

// A component the program needs; false (reported) when it cannot be loaded.
bool CheckComponent(TextPackageMaster& master, const char* component) {
    if (platform::LoadModule(component) != nullptr) return true;
    ReportMissingComponent(master, component, platform::kErrorModuleNotFound);
    return false;
}

void PlaceThreads() {
    CoreScheduler& scheduler = g_coreScheduler;
    scheduler.ListCores();
    platform::ThreadHandle main = platform::OpenCurrentThread();
    scheduler.AddThread(main, kMainThreadLoad, TextRef(kMainThreadName));
    platform::CloseThread(main);
    // The "sound" (0.1) and "pathfinding" (0.33) threads are placed here by
    // their subsystems' start; the path finder runs without its thread on a
    // single core.
    scheduler.AddThread(g_storageThread.Handle(), kCommandThreadLoad, TextRef(kStorageThreadName));
    scheduler.AddThread(g_genericThread.Handle(), kCommandThreadLoad, TextRef(kGenericThreadName));
    // One core leaves no room for the path finder's thread: it then runs its
    // commands from the end-of-frame step.
    if (scheduler.cores.count < 2) g_pathFinderOwnThread = 0;
}

}  // namespace

bool HoldsInstanceLock() {
    return g_instanceLock != nullptr;
}
void ReleaseInstanceLock() {
    platform::CloseHandle(g_instanceLock);
    g_instanceLock = nullptr;
}
TextPackageMaster* StartupTextMaster() {
    return g_textMaster;
}

bool SetUpUserFolders() {
    const Path programFile = ProgramFile();
    g_projectFolders.programFolder = programFile.Head(programFile.Count() - 1);
    if (!g_projectFolders.LocateDataRoot(g_projectFolders.programFolder)) return false;
    // Nothing can be loaded without the folder itself: say so instead of
    // starting on nothing.
    if (!FolderExistsW(g_projectFolders.dataFolder.ToWide().View())) {
        WString line = WString::FromNarrow(TextRef("error: no data folder \""));
        line.Append(g_projectFolders.dataFolder.ToWide());
        line.AppendChar(u'"');
        ReportStartupError(line);
        g_projectFolders.dataFolder.Release();
        return false;
    }

    InitShellHandlerRegistry();
    ReadSystemKeys();
    if (g_handlerRegistry.CurrentShellHandler() == nullptr) {
        if (ShellHandler* handler = new (std::nothrow) ShellHandler)
            g_handlerRegistry.AdoptShellHandler(handler);
    }

    // A second instance runs on without a user folder of its own: its log
    // stays beside the program and its settings come from the working folder.
    const InstanceLock lock = TakeInstanceLock();
    if (lock == InstanceLock::Failed) return false;
    if (lock == InstanceLock::NotTaken) return true;

    if (g_projectFolders.userFolder.IsEmpty() && !g_systemKeys.PROFILEKEY.IsEmpty()) {
        const WString name = ProfileFolderName();
        if (!name.IsEmpty()) {
            const Path documents = UserFolderPath(platform::UserFolder::Documents);
            if (!documents.IsEmpty()) {
                g_projectFolders.userFolder = Path::CombineWideRef(documents, name);
                CreateFolderPath(g_projectFolders.userFolder);
            }
        }
    }
    if (g_projectFolders.userFolder.IsEmpty())
        g_projectFolders.userFolder = g_projectFolders.dataRoot;
    OpenLogInUserFolder(programFile);
    return true;
}

void SelectUiLanguage(TextPackageMaster& master) {
    if (!g_systemKeys.INSTKEY.IsEmpty() && NamesAKey(g_systemKeys.INSTKEY)) {
        RegistryKey key;
        uint32_t id = 0;
        String candidate;
        if (key.Open(platform::kHkeyLocalMachine, g_systemKeys.INSTKEY.Data()) &&
            key.ReadDword(id, kLanguageValue))
            candidate = master.FindLanguageById(id);
        key.Close();
        if (!candidate.IsEmpty()) {
            master.SelectLanguage(candidate.View());
            return;
        }
    }
    const String name = master.FindLanguageById(platform::GetUserDefaultUILanguage());
    master.SelectLanguage(name.View());
}

void LoadLanguageList(TextPackageMaster& master) {
    if (Startup().readSizedBlock == nullptr) return;
    const Path path = Path::Combine(g_projectFolders.dataFolder, TextRef(kSystemTableName));
    void* block = Startup().readSizedBlock(path);
    if (block == nullptr) return;
    master.ScanLanguages(block);
    if (Startup().freeBlock != nullptr) Startup().freeBlock(block);
}

void ReportMissingComponent(TextPackageMaster& master, const char* component, uint32_t code) {
    char line[kTextBuilderLong];
    auto builder = TextBuilder::OnBuffer1024(line, "error: %08X loading %s");
    builder.ArgInt(code).ArgText(TextRef(component));
    g_debugLog.WriteError(builder.Text());
    char message[kSystemMessageCapacity];
    const size_t length = platform::FormatSystemMessage(code, message, sizeof(message));
    g_debugLog.Write(TextRef(message, int32_t(length)));
    ShowComponentBox(master, component);
}

void LogBuildText() {
    g_debugLog.Write(TextRef(BuildLine()));
}

void LogOsVersion() {
    uint32_t major = 0;
    uint32_t minor = 0;
    platform::GetOsVersion(&major, &minor);
    char line[kTextBuilderShort];
    auto builder = TextBuilder::OnBuffer80(line, "OS version %d.%d");
    builder.ArgInt(major).ArgInt(minor);
    g_debugLog.Write(builder.Text());
}

void LogCommandLine(const char* prefix) {
    WString line = WString::FromNarrow(TextRef(prefix));
    for (int32_t i = 1; i < g_commandLine.count; ++i) {
        line.AppendText(WTextRef(g_commandLine.args[i]));
        line.AppendChar(u' ');
    }
    LogWide(line);
}

void ReportLowModules() {
    constexpr int32_t kMaxModules = 1024;
    auto* modules = new (std::nothrow) platform::ModuleEntry[kMaxModules];
    if (modules == nullptr) return;
    const int32_t count = platform::ListModules(modules, kMaxModules);
    const uintptr_t own = platform::ProgramImageBase();
    bool reported = false;
    for (int32_t i = 0; i < count; ++i) {
        const platform::ModuleEntry& module = modules[i];
        if (module.base <= own || module.base >= kLowModuleLimit) continue;
        if (!reported) g_debugLog.Write("These modules may cause memory allocation problems:");
        reported = true;
        char line[kTextBuilderLong];
        auto builder = TextBuilder::OnBuffer1024(line, "  %08X: %s");
        builder.ArgInt(module.base).ArgText(TextRef(module.path));
        g_debugLog.Write(builder.Text());
        // Shared objects carry no version resources to name their makers.
    }
    if (reported) g_debugLog.Write("");
    delete[] modules;
}

bool AppStartup() {
    // First, so that Ctrl+C or kill at any later point still ends the
    // process through shut-down: the main window's pump takes the request.
    const bool signalsHandled = platform::InstallCloseSignalHandlers();
    // The peer link first: the online client's sockets depend on it.
    platform::InitializePeerLink();
    // So that everything after may hand work to them.
    g_storageThread.Start();
    g_genericThread.Start();
    // (No apartment to enter: nothing here uses COM.)
    if (!SetUpUserFolders()) return false;
    LogBuildText();
    if (!signalsHandled) g_debugLog.WriteError("error: close signals end the process at once");
    LogOsVersion();
    LogCommandLine(kCommandLinePrefix);
    ReadSettings();
    SeedGlobalRandom(g_setupRecord.randBase);
    // The publisher interface and the online client's server take
    // TavAPI_WIN32 and OnlineServer from the system keys when the online
    // services are built.
    {
        HeapScope scope(ThreadOwnHeap());
        if (!g_projectFolders.sourceFolder.IsEmpty())
            LogQuotedFolder("source ", g_projectFolders.projectRoot);
        if (!g_projectFolders.dataFolder.IsEmpty())
            LogQuotedFolder("target ", g_projectFolders.dataRoot);
        ReportLowModules();
    }
    g_debugLog.Write(kStartupRule);

    g_textMaster = Startup().createTextPackageMaster != nullptr
                       ? Startup().createTextPackageMaster()
                       : new (std::nothrow) TextPackageMaster;
    if (g_textMaster == nullptr) return false;
    TextPackageMaster& master = *g_textMaster;
    LoadLanguageList(master);
    if (g_setupRecord.locale.IsEmpty() || !master.SelectLanguage(g_setupRecord.locale.View()))
        SelectUiLanguage(master);
    // The data context owns it from here on and releases it with the
    // system set.
    SetTextPackageMaster(&master);

    if (Startup().registerScriptModules != nullptr)
        Startup().registerScriptModules(g_setupRecord.builderEnabled);

    if (!CheckComponent(master, kSoundComponent)) return false;
    if (!CheckComponent(master, kDirect3DComponent)) return false;
    // Without it there is only no video.
    CheckComponent(master, kVideoComponent);

    StartAppInput();
    g_inputSystem.Start();
    // The sound system takes the "Sound", "dsound" and "xaudio" switches and
    // starts its thread here once it is built; the silent stand-in needs
    // nothing.
    if (ShellHandler* handler = g_handlerRegistry.CurrentShellHandler()) handler->OnStartup();
    EnsurePlayerMode();
    {
        // Makes the thread's message queue, which PostQuitToMainThread uses.
        platform::Message m;
        platform::PeekMessage(&m, nullptr, 0, 0, platform::kPeekNoRemove);
    }
    PlaceThreads();

    // Without a display the window closes itself, through the close command
    // a person would give, after the frames the environment asks for.
    platform::SetHeadlessAutoClose(platform::HeadlessFramesSetting());
    StartDisplay();
    OpenAppWindow(false, MainWindowHandlers());
    RenderDevice().Open(MainWindowHandle(), &g_displaySettings, &g_detailSettings);
    g_frameStats.SetSwitches(g_setupRecord.performance);
    return true;
}

// Whether the process ends is the restart flag's to say, not the argument's.
void AppShutdown(int /*exiting*/) {
    platform::ShutdownPeerLink();
    // The "storage" thread lives on, but what it was given (a save) is
    // finished first; queued video work on "generic" is cancelled.
    g_storageThread.WaitQueued();
    g_genericThread.Stop();
    g_commandList.Clear();
    const bool restarting = g_appState.restart != 0;
    DisplayShutdown();
    CloseAppWindow();
    g_appState.Reset();
    g_handlerRegistry.DestroyObjects();
    g_systemKeys.Clear();
    ResetGlobalObjects();
    g_textMaster = nullptr;  // released with the data context
    if (Startup().clearScriptClasses != nullptr) Startup().clearScriptClasses();
    g_random.Reset();
    g_frameStats.Clear();
    g_coreScheduler.Clear();
    g_debugLog.Reset();
    g_projectFolders.Clear();
    if (!restarting) {
        g_commandLine.Clear();
        // The process ends: the lock file goes with it.
        ReleaseInstanceLock();
    }
    if (SharedHeap != nullptr) MspaceDump(SharedHeap);
    if (LoadHeap != nullptr) MspaceDump(LoadHeap);
    if (restarting) {
        ResetGlobalHeaps();
        ReserveLowAddressRanges();
    } else {
        // A restart keeps them: a close signal during it still ends the game.
        platform::RemoveCloseSignalHandlers();
    }
}

}  // namespace shell
