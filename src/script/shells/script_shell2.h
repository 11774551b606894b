// The game's script shell: loads compiled modules, tables and object lists
// by name through the table cache, binds scene objects, and writes every
// script message to the debug log. Script errors never stop the game: they
// are logged and the program goes on; the crash report archive belongs to
// SystemCrash and to fatal errors alone.
//
// The program has one global shell, made before start-up; a restart
// destroys it and makes it again in place (ResetGlobalScriptShell), so that
// every native module is registered anew.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"
#include "script/compiler/source_message.h"
#include "script/script_namespace.h"
#include "script/shells/script_shell.h"
#include "script/table/table_cache.h"
#include "script/vm/script_image.h"

namespace script {

struct ResourceManifest;
struct ScriptContext;
struct ScriptModule;

// Object classes of values the shell makes.
constexpr int32_t kObjectSymbolType = 0xE0000;   // "objectSymbol": an entry of an object list
constexpr int32_t kScreenObjectType = 0x140000;  // "screen"

// Flags of LoadModule (the module flags CreateModule takes, plus two of
// the loader's own).
constexpr uint32_t kLoadReuse = 0x4;  // a module of that name already in the context answers
constexpr uint32_t kLoadQuiet = 0x8;  // a missing image is no message

// Log line flags of script messages.
constexpr uint32_t kScriptLogLine = 0x100;
constexpr uint32_t kScriptLogErrorLine = 0x140;
constexpr uint32_t kScriptLogPlainLine = 0x5;

// Kind texts of import records.
inline constexpr const char* kImportClasses = "classes";
inline constexpr const char* kImportTable = "table";
inline constexpr const char* kImportObjects = "objects";
inline constexpr const char* kImportAction = "action";
inline constexpr const char* kImportScene = "scene";
inline constexpr const char* kImportBase = "base";
// Members a character package reads from its images; nothing is bound.
inline constexpr const char* kImportWeapon = "weapon";
inline constexpr const char* kImportEvents = "events";

// Set on a screen while its companion debug script starts.
constexpr uint32_t kScreenDebugStart = 0x10;

// The screen clock: time and last step; nothing advances it.
const double* ScreenClock();

// What LoadDebugScript needs of a user-interface screen.
class DebugScriptScreen {
public:
    virtual ~DebugScriptScreen() = default;
    // Null when the screen has no script.
    virtual ScriptModule* Module() = 0;
    virtual uint32_t& Flags() = 0;
    // What the companion's own "screen" value refers to.
    virtual void* ScriptObject() = 0;
};

class ScriptShell2 : public Shell {
public:
    // Errors and debugger positions become script lines of the debug log,
    // everything else a plain line. Nothing here writes a crash report.
    class MessageSink2 : public MessageSink_script {
    public:
        void Report(const ReportInfo& info, TextRef text) override;
    };

    // Installs the value services of modules and tables. The run hooks stay
    // as they are until InstallHooks.
    ScriptShell2();
    ~ScriptShell2() override;

    void ResolveImport(ScriptModule& module, int32_t importIndex) override;
    // "objects", "action" and "scene" imports hold no reference.
    void ReleaseImport(ScriptModule& module, int32_t importIndex, void* object) override;

    // The module of a compiled image under name: with kLoadReuse a module
    // of that name already in the context; else a new one made with flags
    // (the mode entry applied). A missing image is an error line of the
    // log ("missing: " + name) unless kLoadQuiet is set; null then.
    ScriptModule* LoadModule(ScriptContext& context, TextRef name, uint32_t flags);
    // Binds every "scene" import of the module to the current scene's
    // named objects.
    void BindSceneImports(ScriptModule& module);
    // Loads and starts the companion ".debug.script" of a screen's script;
    // null when the screen has no script or there is no companion.
    ScriptModule* LoadDebugScript(DebugScriptScreen& screen, TextRef path);

    // Where the table cache comes from (the data context's current one);
    // without a source every file reads as missing.
    using TableCacheSource = TableCache* (*)();
    void SetTableCacheSource(TableCacheSource source) { tableCache_ = source; }
    // The cache, with the shell's image services installed on first use:
    // blobs are checked once as script images and released through them,
    // and program tables come from module images. The destructor purges
    // the cache (its images leave through these services) and gives it its
    // previous services back.
    TableCache* Cache();

    MessageSink2& Sink2() { return sink_; }

private:
    // The mode entry of a freshly made module: its clock by mode.timer.
    void ApplyModeEntry(ScriptModule& module);
    // "script\" (or the importing image's folder) + name + extension.
    static String ImportPath(const ScriptModule& module, int32_t importIndex,
                             const char* extension);
    void LoadScriptImport(ScriptModule& module, int32_t importIndex);
    // Each symbol looked up among the named entries of the list.
    void BindObjectSymbols(ScriptModule& module, int32_t importIndex, const ResourceManifest* list);

    MessageSink2 sink_;
    TableCacheSource tableCache_ = nullptr;
    TableCacheServices previousServices_;
    bool servicesInstalled_ = false;
};

// The program's one shell. It starts with no native module: start-up's
// module registration fills its Natives(), the core library
// (RegisterBuiltinFunctions) first, and installs its hooks.
ScriptShell2& GlobalScriptShell();
// Restart: destroys the global shell and makes it again in place.
void ResetGlobalScriptShell();

}  // namespace script
