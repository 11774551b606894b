/*
 * Loads script modules from the table cache and binds their imports to other scripts, tables,
 * object lists and native classes. Cache hooks this file's image services into the table cache on
 * first use, so that cached blobs serve as ScriptImage objects; LoadModule and the import code
 * then turn them into modules of a context. ResolveImport picks the way to bind by the import's
 * kind, but leaves scene imports to BindSceneImports. LoadDebugScript ties a companion script to a
 * running screen. The single global shell lives in static storage and can be rebuilt in place.
 */
#include "script/shells/script_shell2.h"

#include <cstring>
#include <new>

#include "runtime/base/log_hook.h"
#include "runtime/base/text_builder.h"
#include "script/shells/script_game_links.h"
#include "script/table/resource_manifest.h"
#include "script/table/table_node.h"
#include "script/vm/script_context.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"
#include "script/vm/script_value_services.h"

namespace script {

namespace {

// Modules store the address of this clock, not a copy of its value, so it has to stay in place as
// long as any module may read it.
double g_screenClock[2] = {0.0, 0.0};

constexpr char kScriptFolder[] = "script\\";
constexpr char kScriptExtension[] = ".script";
constexpr char kTableExtension[] = ".table";
constexpr char kDebugScriptExtension[] = ".debug.script";
// The name of a base import that binds to whatever the screen runs.
constexpr char kAnyBase[] = "*";
constexpr char kModeTable[] = "mode";
constexpr char kModeTimer[] = "timer";
constexpr char kTimerScreen[] = "screen";
constexpr char kTimerScene[] = "scene";

bool SameBytes(TextRef a, TextRef b) {
    // Two empty texts are equal without a memcmp call, so their data pointers are not looked at
    // and may be null.
    return a.length == b.length &&
           (a.length == 0 || memcmp(a.data, b.data, static_cast<size_t>(a.length)) == 0);
}

bool KindIs(TextRef kind, const char* text) {
    return SameBytes(kind, TextRef(text));
}

String Joined(TextRef a, TextRef b) {
    TextBuilder out;
    out.Append(a);
    out.Append(b);
    return String::FromRef(out.Text());
}

void ReportUndefined(ScriptModule& module, int32_t line, TextRef name) {
    // The message goes through whichever run hooks are installed at the moment, not through a
    // particular shell.
    const String text = Joined(TextRef("undefined symbol: "), name);
    RunHooks().ReportModuleError(module, line, text.View());
}

// Script image services of the table cache.
int32_t ImportTableEntry(ScriptModule* module, int32_t importIndex) {
    // A module without an image and an index out of range both give -1.
    const ScriptImage* image = module->image;
    if (image == nullptr || importIndex < 0 || importIndex >= image->ImportCount()) return -1;
    return image->Import(importIndex).tableEntry;
}

DataTable* ProgramTableSlot(ScriptModule* module, int32_t entry) {
    const ScriptImage* image = module->image;
    if (image == nullptr || entry < 0 || entry >= image->TableSlotCount()) return nullptr;
    return image->TableSlot(entry);
}

// Takes over the caller's reference to the table. On success the slot keeps it; on false it has
// been released here, so the caller must not use the table on the strength of that reference.
bool SetProgramTableSlot(ScriptModule* module, int32_t entry, DataTable* table) {
    ScriptImage* image = module->image;
    if (image == nullptr || entry < 0 || entry >= image->TableSlotCount() ||
        !image->SetTableSlot(entry, table)) {
        // No slot to keep it in: the key goes now.
        table->Release();
        return false;
    }
    return true;
}

// The result points into the image itself and is good only as long as the image lives.
const TableImageNode* EmbeddedTable(ScriptModule* module) {
    const ScriptImage* image = module->image;
    return image != nullptr && image->HasTable() ? &image->table : nullptr;
}

String ImageSourcePath(ScriptModule* module) {
    return module->image != nullptr ? String::FromRef(module->image->path.View()) : String();
}

bool TakeImageBlob(void* blob, uint32_t size) {
    // Only success or failure is passed on. The image lies at the blob's own address, which is why
    // the code below can cast a blob straight to ScriptImage.
    return ScriptImage::FromBlock(blob, size) != nullptr;
}

void ReleaseImageBlob(void* blob) {
    static_cast<ScriptImage*>(blob)->Release();
}

// Counts only filled slots. Two tables whose roots report 300 and 500 bytes give 800 plus twice
// the size of DataTable.
int64_t ImageTablesSize(const void* blob) {
    const auto* image = static_cast<const ScriptImage*>(blob);
    int64_t size = 0;
    for (int32_t i = 0; i < image->TableSlotCount(); ++i) {
        if (const DataTable* table = image->TableSlot(i)) {
            size += table->root.MemorySize() + int64_t(sizeof(DataTable));
        }
    }
    return size;
}

TableCacheServices ImageServices() {
    TableCacheServices services;
    services.importTableEntry = ImportTableEntry;
    services.programTableSlot = ProgramTableSlot;
    services.setProgramTableSlot = SetProgramTableSlot;
    services.embeddedTable = EmbeddedTable;
    services.sourcePath = ImageSourcePath;
    services.takeBlob = TakeImageBlob;
    services.releaseBlob = ReleaseImageBlob;
    services.blobTablesSize = ImageTablesSize;
    return services;
}

// The child of a checked image node by name; null when absent. Only a table
// node has children: the image check leaves the child fields of a value
// node alone, so they may hold anything.
const TableImageNode* ImageChild(const TableImageNode& node, TextRef name) {
    if (node.type != kScriptEmpty) return nullptr;
    // Names and children are paired by index, so the shorter of the two arrays sets the limit.
    // With equal names the first one wins.
    const uint32_t n =
        node.names.count < node.children.count ? node.names.count : node.children.count;
    for (uint32_t i = 0; i < n; ++i) {
        if (SameBytes(node.names[i].View(), name)) return &node.children[i];
    }
    return nullptr;
}

// path with its extension (from the last '.' after the last '\') replaced.
String WithExtension(TextRef path, const char* extension) {
    // The search stops at the last backslash, so a dot in a folder name is not taken for an
    // extension. With ".debug.script", script\menu.script becomes script\menu.debug.script, and
    // script\a.b\menu, which has no extension, becomes script\a.b\menu.debug.script.
    int32_t end = path.length;
    for (int32_t i = path.length - 1; i >= 0 && path.data[i] != '\\'; --i) {
        if (path.data[i] == '.') {
            end = i;
            break;
        }
    }
    return Joined(TextRef(path.data, end), TextRef(extension));
}

}  // namespace

const double* ScreenClock() {
    return g_screenClock;
}

// ---------------------------------------------------------------------------
// Messages

void ScriptShell2::MessageSink2::Report(const ReportInfo& info, TextRef text) {
    // A report with neither flag is logged as it came: it gets no source position and does not
    // raise errorCount.
    if ((info.flags & (kScriptReportError | kScriptReportPosition)) == 0) {
        const String line = String::FromRef(text);
        LogLine(kScriptLogPlainLine, line.Data());
        return;
    }
    const bool error = (info.flags & kScriptReportError) != 0;
    if (error) ++errorCount;
    char buffer[kTextBuilderLong];
    TextBuilder builder = TextBuilder::OnEmptyBuffer1024(buffer);
    source.Format(builder, text);
    const TextRef placed = builder.Text();
    const String line = String::FromRef(placed);
    // A report that has a position but no error flag arrives here too, and is logged as an
    // ordinary line without being counted.
    LogLine(error ? kScriptLogErrorLine : kScriptLogLine, line.Data());
}

// ---------------------------------------------------------------------------

ScriptShell2::ScriptShell2() : Shell(&sink_) {
    InstallModuleServices();
    InstallTableValueServices();
}

ScriptShell2::~ScriptShell2() {
    // The flag is set only once Cache has found a table cache; before that there are no services
    // to take back and no blobs to purge.
    if (!servicesInstalled_) return;
    // The cache's blobs came in as script images through these services and
    // go out through them too, with the tables their slots hold: a restart
    // ends the shell before the data context's cache.
    if (TableCache* cache = tableCache_ != nullptr ? tableCache_() : nullptr) cache->Purge();
    // This must follow the purge, because the purge releases the blobs through the services that
    // are installed at that time.
    SetTableCacheServices(previousServices_);
}

TableCache* ScriptShell2::Cache() {
    TableCache* cache = tableCache_ != nullptr ? tableCache_() : nullptr;
    // The exchange happens once per shell. A second one would store our own services in
    // previousServices_, and the destructor could no longer restore the earlier ones.
    if (cache != nullptr && !servicesInstalled_) {
        previousServices_ = SetTableCacheServices(ImageServices());
        servicesInstalled_ = true;
    }
    return cache;
}

String ScriptShell2::ImportPath(const ScriptModule& module, int32_t importIndex,
                                const char* extension) {
    const ScriptImport& record = module.image->Import(importIndex);
    TextBuilder out;
    if ((record.one & kImportRelative) != 0) {
        out.Append(module.image->folder.View());
    } else {
        out.Append(TextRef(kScriptFolder));
    }
    out.Append(record.module.View());
    out.Append(TextRef(extension));
    return String::FromRef(out.Text());
}

// Chooses the clock of a new module from its embedded table: the string "timer" inside the table
// "mode" may be "screen" or "scene". With any other text, or without the entry, the module keeps
// the clock it has.
void ScriptShell2::ApplyModeEntry(ScriptModule& module) {
    const ScriptImage* image = module.image;
    if (image == nullptr || !image->HasTable()) return;
    const TableImageNode* mode = ImageChild(image->table, TextRef(kModeTable));
    if (mode == nullptr || mode->type != kScriptEmpty) return;
    const uint32_t n =
        mode->names.count < mode->children.count ? mode->names.count : mode->children.count;
    for (uint32_t i = 0; i < n; ++i) {
        if (!SameBytes(mode->names[i].View(), TextRef(kModeTimer))) continue;
        const TableImageNode& timer = mode->children[i];
        // A timer that is not a string is passed over and the search goes on. The loop does not
        // stop at a match either, so with several valid entries the last one decides.
        if (timer.type != kScriptString) continue;
        const TextRef kind = timer.text.View();
        if (SameBytes(kind, TextRef(kTimerScreen))) {
            module.clock = ScreenClock();
        } else if (SameBytes(kind, TextRef(kTimerScene))) {
            // Before the main scene exists there is no time to take.
            if (const double* time = ScriptGame().SceneTime()) module.clock = time;
        }
    }
}

// Fetches the image from the cache and makes a module of it in the given context. Null means the
// name is not in the cache or the module could not be created; kLoadQuiet silences only the
// message for the first case.
ScriptModule* ScriptShell2::LoadModule(ScriptContext& context, TextRef name, uint32_t flags) {
    TableCache* cache = Cache();
    void* blob = cache != nullptr ? cache->GetBlob(name) : nullptr;
    if (blob == nullptr) {
        if ((flags & kLoadQuiet) == 0) {
            const String line = Joined(TextRef("missing: "), name);
            LogLine(kLogError, line.Data());
        }
        return nullptr;
    }
    // Reuse is tried after the cache lookup, so a name the cache cannot deliver gives null even if
    // the context has such a module. A reused module is returned as it is, without another look at
    // its mode entry.
    if ((flags & kLoadReuse) != 0) {
        if (ScriptModule* loaded = context.FindModule(name)) return loaded;
    }
    ScriptModule* module = context.CreateModule(static_cast<ScriptImage*>(blob), flags);
    if (module != nullptr) ApplyModeEntry(*module);
    return module;
}

// ---------------------------------------------------------------------------
// Imports

void ScriptShell2::LoadScriptImport(ScriptModule& module, int32_t importIndex) {
    const ScriptImport& record = module.image->Import(importIndex);
    const String path = ImportPath(module, importIndex, kScriptExtension);
    TableCache* cache = Cache();
    void* blob = cache != nullptr ? cache->GetBlob(path.View()) : nullptr;
    if (blob == nullptr) {
        ScriptGame().ReportMissingScriptItem(module, record.line, path.View());
        return;
    }
    ScriptContext* context = module.context;
    // The module is looked up by its full path, so two scripts of one context that import the same
    // file share a single module and its state.
    ScriptModule* imported = context->FindModule(path.View());
    if (imported == nullptr) {
        imported = context->CreateModule(static_cast<ScriptImage*>(blob), kModuleNamed);
        if (imported == nullptr) return;
        ApplyModeEntry(*imported);
    }
    // The importing module releases a script import itself, so its slot needs a reference of its
    // own. The slot must be filled before BindImport, which expects the imported module to be
    // there.
    imported->AddRef();
    module.importedObjects[importIndex] = imported;
    module.BindImport(importIndex);
}

void ScriptShell2::BindObjectSymbols(ScriptModule& module, int32_t importIndex,
                                     const ResourceManifest* list) {
    // Without a list the symbols stay unbound and no message is given here; ResolveImport has
    // already reported a missing file.
    if (list == nullptr) return;
    const ScriptImport& record = module.image->Import(importIndex);
    for (uint32_t j = 0; j < record.symbols.count; ++j) {
        const TextRef name = record.symbols[j].name.View();
        const ManifestGroup* found = nullptr;
        for (const ManifestGroup& group : list->groups) {
            if (SameBytes(group.name.View(), name)) {
                found = &group;
                break;
            }
        }
        if (found == nullptr) {
            ReportUndefined(module, record.line, name);
            // One unknown name does not stop the others from being bound.
            continue;
        }
        // An import's symbols occupy consecutive places from firstSymbol: with firstSymbol 4, the
        // symbol at j = 2 goes to importValues[6]. The value points at the group inside the list,
        // so the list has to outlive the module's use of it.
        ScriptValue& value = module.importValues[record.firstSymbol + static_cast<int32_t>(j)];
        value.SetObject(kObjectSymbolType, const_cast<ManifestGroup*>(found));
    }
}

// Goes through the kinds from top to bottom, and the first match returns. A table entry in the
// import record means that the data is embedded in the script's own image and no file path is
// built.
void ScriptShell2::ResolveImport(ScriptModule& module, int32_t importIndex) {
    const ScriptImport& record = module.image->Import(importIndex);
    const TextRef kind = record.importer.View();
    const bool embedded = record.tableEntry != kNoTableEntry;
    if (kind.IsEmpty()) {
        LoadScriptImport(module, importIndex);
        CheckImports(module, importIndex);
        return;
    }
    if (KindIs(kind, kImportClasses)) {
        ImportClasses(module, importIndex);
        CheckImports(module, importIndex);
        return;
    }
    TableCache* cache = Cache();
    if (KindIs(kind, kImportTable)) {
        if (embedded) {
            module.LoadTableImport(importIndex);
            return;
        }
        const String path = ImportPath(module, importIndex, kTableExtension);
        DataTable* table = cache != nullptr ? cache->GetTable(path.View(), false, false) : nullptr;
        if (table == nullptr) {
            ScriptGame().ReportMissingScriptItem(module, record.line, path.View());
            return;
        }
        // The module also releases a table import itself, hence the extra reference. The slot
        // holds the address of the root node, not that of the DataTable around it.
        ScriptServices().addRefTable(&table->root);
        module.importedObjects[importIndex] = &table->root;
        module.BindTableImport(importIndex);
        return;
    }
    // An object list may be embedded or come from a file. An action import is handled here only
    // when it comes from a file; an embedded one runs on to the message at the end.
    if (KindIs(kind, kImportObjects) || (KindIs(kind, kImportAction) && !embedded)) {
        ResourceManifest* list = nullptr;
        if (embedded) {
            list = cache != nullptr ? cache->GetProgramTable(&module, importIndex) : nullptr;
        } else {
            const String path = ImportPath(module, importIndex, kTableExtension);
            if (cache != nullptr) {
                list = KindIs(kind, kImportObjects) ? cache->GetResourceManifest(path.View())
                                                    : cache->GetActionSet(path.View());
            }
            if (list == nullptr) {
                ScriptGame().ReportMissingScriptItem(module, record.line, path.View());
            }
        }
        // The list is borrowed from the cache and no reference is taken, which is why
        // ReleaseImport only clears the slot for this kind.
        module.importedObjects[importIndex] = list;
        BindObjectSymbols(module, importIndex, list);
        return;
    }
    // Scene imports are the scene loader's to bind (BindSceneImports); one
    // still open here has no scene list and is left empty.
    if (KindIs(kind, kImportScene)) return;
    // These two kinds are accepted but left unbound, so they do not reach the message for an
    // invalid type.
    if (KindIs(kind, kImportWeapon) || KindIs(kind, kImportEvents)) return;
    ReportMessage(module.Name(), record.line, TextRef("invalid import type"));
}

void ScriptShell2::ReleaseImport(ScriptModule& module, int32_t importIndex, void*) {
    const TextRef kind = module.image->Import(importIndex).importer.View();
    // These slots hold borrowed lists, so they are emptied and nothing is released.
    if (KindIs(kind, kImportObjects) || KindIs(kind, kImportAction) || KindIs(kind, kImportScene)) {
        module.importedObjects[importIndex] = nullptr;
    }
}

// A separate pass over the scene imports, which ResolveImport skips. It has to run before the
// script reads those symbols.
void ScriptShell2::BindSceneImports(ScriptModule& module) {
    const ScriptImage* image = module.image;
    if (image == nullptr) return;
    for (int32_t i = 0; i < image->ImportCount(); ++i) {
        const ScriptImport& record = image->Import(i);
        if (!KindIs(record.importer.View(), kImportScene)) continue;
        const SceneObjectList* list = ScriptGame().LoadSceneModule(record.module.View());
        for (uint32_t j = 0; j < record.symbols.count; ++j) {
            const TextRef name = record.symbols[j].name.View();
            const int found = list != nullptr ? list->names.Find(name) : -1;
            // A missing list has already made found -1, so the first test keeps the null pointer
            // from being followed. In that case every symbol of the import is reported as
            // undefined.
            if (found < 0 || list->values == nullptr) {
                ReportUndefined(module, record.line, name);
                continue;
            }
            ScriptValue& value = module.importValues[record.firstSymbol + static_cast<int32_t>(j)];
            // Scene symbols can hold any kind of script value, so the value is assigned whole
            // instead of being set as an object of one fixed type.
            value.Assign(list->values[found]);
        }
        module.importedObjects[i] = const_cast<SceneObjectList*>(list);
    }
}

// ---------------------------------------------------------------------------
// Companion scripts of screens

ScriptModule* ScriptShell2::LoadDebugScript(DebugScriptScreen& screen, TextRef path) {
    ScriptModule* screenModule = screen.Module();
    if (screenModule == nullptr) return nullptr;
    const String debugPath = WithExtension(path, kDebugScriptExtension);
    // Most screens can do without a companion, so the load is quiet and a missing file just gives
    // null.
    ScriptModule* companion = ScriptGame().LoadScript(debugPath.View(), kLoadQuiet);
    if (companion == nullptr) return nullptr;
    const ScriptImage* image = companion->image;
    for (int32_t i = 0; i < image->ImportCount(); ++i) {
        const ScriptImport& record = image->Import(i);
        if (!KindIs(record.importer.View(), kImportBase)) continue;
        // An import that is already bound keeps its module.
        if (companion->importedObjects[i] != nullptr) continue;
        if (!KindIs(record.module.View(), kAnyBase)) {
            const String base = ImportPath(*companion, i, kScriptExtension);
            // Modules are named by their full path, so the import's path is built the same way
            // before comparing: base import menu matches only a screen module named
            // script\menu.script. The comparison is by bytes, so upper and lower case differ.
            if (!SameBytes(base.View(), screenModule->Name())) {
                ReportModule(*companion, record.line, TextRef("base script mismatch"));
                continue;
            }
        }
        // A module releases its base import itself, so the companion needs its own reference to
        // the screen's module.
        screenModule->AddRef();
        companion->importedObjects[i] = screenModule;
        companion->BindImport(i);
        CheckImports(*companion, i);
    }
    uint32_t& flags = screen.Flags();
    // Only this one bit is remembered. If it was set on entry it is still set afterwards, and if
    // it was clear it is cleared again.
    const uint32_t before = flags & kScreenDebugStart;
    flags |= kScreenDebugStart;
    // The screen object and the clock are set before the top level runs, because the script's
    // first statements may already use them.
    companion->SetObject(kScreenObjectType, screen.ScriptObject());
    companion->clock = screenModule->clock;
    companion->RunTopLevel();
    companion->RunReady();
    // The flags are read afresh, so changes the script made to other bits are kept.
    screen.Flags() = (screen.Flags() & ~kScreenDebugStart) | before;
    return companion;
}

// ---------------------------------------------------------------------------
// The global shell

namespace {

// Raw storage delays construction until the first call of GlobalScriptShell and gives a rebuilt
// shell the same address. Since the compiler does not destroy an object placed here,
// GlobalShellEnd does it.
alignas(ScriptShell2) unsigned char g_shellStorage[sizeof(ScriptShell2)];
ScriptShell2* g_shell = nullptr;

// Destroys the global shell at exit.
struct GlobalShellEnd {
    ~GlobalShellEnd() {
        if (g_shell != nullptr) g_shell->~ScriptShell2();
        g_shell = nullptr;
    }
};

}  // namespace

ScriptShell2& GlobalScriptShell() {
    if (g_shell == nullptr) {
        // Created with the first shell, this object ends it at exit. Statics are destroyed in
        // reverse order of construction, so those completed before this point are still alive when
        // the shell goes.
        static GlobalShellEnd end;
        g_shell = new (g_shellStorage) ScriptShell2();
    }
    return *g_shell;
}

// Destroys the shell and builds a new one at the same address, so references to it still lead to
// the current shell. Its contents do not carry over: attached contexts are let go, and native
// functions have to be registered again.
void ResetGlobalScriptShell() {
    ScriptShell2& shell = GlobalScriptShell();
    // This has to be asked before the destructor runs, because the destructor takes the hooks out.
    const bool installed = shell.HooksInstalled();
    shell.~ScriptShell2();
    g_shell = new (g_shellStorage) ScriptShell2();
    if (installed) g_shell->InstallHooks();
}

}  // namespace script
