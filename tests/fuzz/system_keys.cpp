// Takes arbitrary bytes as the text of "script\system.table", compiles it
// into a table image and runs the start-up steps that read it: the system
// keys from the image through the script language's own service, the
// shell handler the table names, the single-instance lock, the profile
// folder named under PROFILEKEY and the language under INSTKEY. Everything
// lives in a home folder of the target's: registry, lock folder, documents.
//
// What must hold: every key holds the text of its last entry; a handler is
// made for each entry naming one; a lock that is held is the one file of
// the lock folder and goes with its release; with a profile key the user
// folder is the profile folder; the language is the one stored under
// INSTKEY when that names a key.
#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"
#include "platform/registry/registry.h"
#include "runtime/base/debug_log.h"
#include "runtime/base/log_hook.h"
#include "runtime/files/memory_stream.h"
#include "runtime/files/path.h"
#include "runtime/files/project_folders.h"
#include "runtime/system/registry_key.h"
#include "script/shells/script_startup_services.h"
#include "script/table/table_cache.h"
#include "script/table/table_node.h"
#include "shell/app/app_startup.h"
#include "shell/app/handler_registry.h"
#include "shell/app/shell_handler.h"
#include "shell/app/startup_services.h"
#include "shell/app/system_keys.h"

using namespace runtime;
using namespace script;
using namespace shell;

namespace {

constexpr uint32_t kStoredLanguage = 0x0407;
constexpr char kStoredLanguageName[] = "german";
constexpr char kProfileName[] = "Profile";

// A failed check names its line before the crash libFuzzer reports.
void Check(bool ok, int line = __builtin_LINE()) {
    if (ok) return;
    fprintf(stderr, "check failed at line %d\n", line);
    __builtin_trap();
}

void Quiet(uint32_t, const char*) {}

int g_made = 0;

class CountedHandler : public ShellHandler {
public:
    CountedHandler() { ++g_made; }
};

ShellHandler* MakeCounted() {
    return new CountedHandler;
}

// Knows two languages; its setup path text names the profile folder.
class Master : public TextPackageMaster {
public:
    bool SelectLanguage(TextRef name) override {
        const std::string wanted(name.data != nullptr ? name.data : "", size_t(name.length));
        if (wanted != "english" && wanted != kStoredLanguageName) return false;
        selected = wanted;
        return true;
    }
    String FindLanguageById(uint32_t id) override {
        if (id == 0x0409) return String::FromCString("english");
        if (id == kStoredLanguage) return String::FromCString(kStoredLanguageName);
        return String();
    }
    WString GetSystemText(TextRef name) override {
        if (std::string(name.data, size_t(name.length)) != kSetupPathText) return WString();
        return WString::FromNarrow(TextRef(kProfileName));
    }

    std::string selected;
};

std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
}

struct Home {
    Home() {
        char path[] = "/tmp/system_keys_XXXXXX";
        if (mkdtemp(path) == nullptr) abort();
        root = path;
        home = root + "/home";
        lockFolder = home + "/share";
        table = root + "/system.table";
        registry = root + "/registry";
        const std::string logPath = root + "/keys.log";
        log.assign(logPath.begin(), logPath.end());
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
        setenv("XDG_DATA_HOME", lockFolder.c_str(), 1);
        setenv("LC_ALL", "en_US.UTF-8", 1);
    }
    ~Home() {
        platform::SetRegistryFile(nullptr);
        // Only what the runs made: the folders named here and their files.
        const std::string profile = home + "/Documents/" + kProfileName;
        for (const std::string& name : Entries(profile)) unlink((profile + "/" + name).c_str());
        for (const std::string& folder :
             {profile, home + "/Documents", lockFolder, home + "/config", home}) {
            rmdir(folder.c_str());
        }
        unlink(table.c_str());
        unlink((root + "/keys.log").c_str());
        unlink(registry.c_str());
        unlink((registry + ".lock").c_str());
        rmdir(root.c_str());
    }

    std::string root, home, lockFolder, table, registry;
    // The log before the user folder's (and of a run without one): not the
    // one beside the program.
    std::u16string log;
};

Home* g_home = nullptr;

// The real reader of the table image, on the target's file.
bool (*g_readEntries)(const Path&, TableEntryVisitor, void*) = nullptr;

bool ForEachEntry(const Path&, TableEntryVisitor visit, void* user) {
    // "C:" is the file system's root.
    return g_readEntries(Path(("C:" + g_home->table).c_str()), visit, user);
}

TextPackageMaster* NewMaster() {
    return new Master;
}

bool WriteTable(const TableNode& root) {
    MemoryStream image;
    if (!WriteTableImage(root, image)) return false;
    FILE* file = fopen(g_home->table.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = fwrite(image.data, 1, size_t(image.size), file) == size_t(image.size);
    return fclose(file) == 0 && written;
}

std::string Text(const String& text) {
    return std::string(text.Data() != nullptr ? text.Data() : "", size_t(text.Length()));
}

void Setup() {
    static Home home;
    g_home = &home;
    SetLogLineHook(Quiet);
    SetBuiltinShellHandler(TextRef(kDefaultShellHandlerName), &MakeCounted);
    StartupServices services = ScriptStartupServices();
    g_readEntries = services.forEachTableEntry;
    services.forEachTableEntry = &ForEachEntry;
    services.readSizedBlock = nullptr;
    services.createTextPackageMaster = &NewMaster;
    SetStartupServices(services);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = (Setup(), true);
    (void)ready;
    if (size > (1u << 16)) return 0;
    DataTable table;
    table.ParseText(String(reinterpret_cast<const char*>(data), int32_t(size)));
    if (!WriteTable(table.root)) return 0;

    // The keys as the entries leave them, and the handlers they make.
    std::map<std::string, std::string> expected;
    int handlers = 0;
    const TableNode& root = table.root;
    for (int32_t i = 0; i < root.Count(); ++i) {
        const ScriptValue& value = root.ChildAt(i).value;
        const std::string name = Text(root.NameAt(i));
        const std::string text = value.type == kScriptString ? Text(value.text) : "";
        if (name == kShellHandlerKey && text == kDefaultShellHandlerName) ++handlers;
        expected[name] = text;
    }

    unlink(g_home->registry.c_str());
    platform::SetRegistryFile(g_home->registry.c_str());
    const std::string instKey = expected["INSTKEY"];
    bool stored = false;
    if (!instKey.empty() && instKey.find('\0') == std::string::npos) {
        RegistryKey key;
        key.Create(platform::kHkeyLocalMachine, instKey.c_str());
        if (key.IsOpen()) key.WriteDword(kStoredLanguage, kLanguageValue);
        stored = key.IsOpen();
    }

    g_made = 0;
    g_debugLog.Open(WTextRef(g_home->log.c_str()), false, true);
    // Without a profile key the user folder would be the data root: only
    // the keys are read then.
    const bool profile = !expected["PROFILEKEY"].empty();
    if (profile) {
        Check(SetUpUserFolders());
    } else {
        InitShellHandlerRegistry();
        ReadSystemKeys();
    }

    SystemKeys& keys = g_systemKeys;
    const std::pair<const char*, String*> fields[] = {
        {"INSTKEY", &keys.INSTKEY},
        {"PROFILEKEY", &keys.PROFILEKEY},
        {"InstallGuid", &keys.InstallGuid},
        {"TavAPI_WIN32", &keys.TavAPI_WIN32},
        {"OnlineServer", &keys.OnlineServer},
        {"Parse_AppID", &keys.Parse_AppID},
        {"Parse_rest_key", &keys.Parse_rest_key},
    };
    for (const auto& [name, field] : fields) Check(Text(*field) == expected[name]);
    Check(g_made == handlers);

    if (profile) {
        const std::vector<std::string> locks = Entries(g_home->lockFolder);
        Check(locks.size() == (HoldsInstanceLock() ? 1u : 0u));
        const bool unlocked = keys.InstallGuid.IsEmpty() || HoldsInstanceLock();
        const WString wide = g_projectFolders.userFolder.ToWide();
        std::string folder;
        for (int32_t i = 0; i < wide.Length(); ++i) folder.push_back(char(wide[i]));
        const std::string wanted = std::string("\\Documents\\") + kProfileName;
        Check(unlocked ==
              (folder.size() > wanted.size() &&
               folder.compare(folder.size() - wanted.size(), wanted.size(), wanted) == 0));
        Check(unlocked == !folder.empty());
    }

    Master master;
    SelectUiLanguage(master);
    Check(master.selected ==
          (stored ? kStoredLanguageName
                  : Text(master.FindLanguageById(platform::GetUserDefaultUILanguage()))));

    ReleaseInstanceLock();
    Check(Entries(g_home->lockFolder).empty());
    g_debugLog.Reset();
    g_handlerRegistry.DestroyObjects();
    g_systemKeys.Clear();
    g_projectFolders.Clear();
    return 0;
}
