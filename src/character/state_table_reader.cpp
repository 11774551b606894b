/*
 * Turns a state table into the modes, groups, attributes, links and appear entries of a character
 * package. The table is loaded as an image or as text, its first entry decides between the two
 * table forms, and then the root entries are handled in file order, the kind in an entry's name
 * choosing the compile step. One StateCompileContext travels through that walk and holds the
 * current mode, the bit counters, the current range and the place errors are reported at, so the
 * order of entries matters. An import entry runs a narrower walk over a second table with the same
 * context, adding to the mode that is current at that point.
 */
#include "character/state_table_reader.h"

#include <new>

#include "character/character_package.h"
#include "character/mode_keys.h"
#include "character/package_table_values.h"
#include "character/state_compiler.h"
#include "runtime/files/memory_stream.h"
#include "runtime/files/path.h"
#include "runtime/files/project_folders.h"
#include "runtime/files/versioned_block.h"
#include "runtime/files/win_file_stream.h"
#include "script/compiler/expression_compiler.h"
#include "script/compiler/module_compile.h"
#include "script/table/table_cache.h"
#include "script/table/table_node.h"

namespace character {

namespace {

constexpr const char* kIdle = "idle";
constexpr const char* kBuffer = "buffer";
constexpr const char* kSource = "source";
// Import sources are written without this ending; LoadStateTable appends it to both paths it
// tries.
constexpr const char* kTableExtension = ".state.table";
constexpr const char* kScriptFolder = "script\\";

// Grows the array by one and constructs the item in place, or gives null when Grow fails. The
// pointer refers to the array's own storage, so do not keep it across another append to the same
// array.
template <typename T>
T* AppendItem(baseArray<T>& array) {
    const int at = array.Grow(1);
    return at < 0 ? nullptr : new (&array.data[at]) T();
}

// The table at name under the data folder: a compiled image as the build
// writes it, or table text (whose nodes then know their lines). A missing
// or unreadable file leaves the table empty.
void ReadStateTableFile(TextRef name, DataTable& table) {
    if (!StaysInDataFolder(name)) return;
    const Path path = Path::Combine(g_projectFolders.dataFolder, name);
    WinFileStream* stream = OpenFileRead(path);
    if (stream == nullptr) return;
    const uint64_t size = stream->Size();
    String bytes;
    char* chars = nullptr;
    // Allocate takes a 32-bit length, so an empty file or one of INT32_MAX bytes or more is not
    // read. A short read counts as a failure too, which keeps half a table from being parsed.
    if (size > 0 && size < uint64_t(INT32_MAX)) {
        chars = bytes.Allocate(int32_t(size));
        if (chars != nullptr && stream->Read(chars, int64_t(size)) != size) chars = nullptr;
    }
    delete stream;
    if (chars == nullptr) return;
    // The stream reads from the buffer that bytes owns, so bytes has to outlive it. The same
    // buffer is parsed as text when it turns out not to be an image.
    MemoryStream image(chars, size);
    if (ReadTableImage(table.root, image)) {
        table.root.SetOwner(&table);
        return;
    }
    // A failed image read may already have added nodes, so the root is emptied before the text
    // parse fills it.
    table.root.Release();
    table.ParseText(bytes);
}

// The part of name before its first "." and the part after it; false when
// it has none.
bool SplitAtDot(TextRef name, TextRef& before, TextRef& after) {
    // Splits at the first dot only: "run.link.range" gives "run" and "link.range". Both parts
    // point into name's characters, so they are valid only as long as those are.
    const int32_t dot = name.FindChar('.');
    if (dot < 0) return false;
    before = TextRef(name.data, dot);
    after = TextRef(name.data + dot + 1, name.length - dot - 1);
    return true;
}

Path FolderOf(TextRef fileName) {
    Path folder(fileName);
    if (folder.Count() > 0) folder.SetCount(folder.Count() - 1);
    return folder;
}

// The position of the file's folder among folders, -1 when none holds it.
int32_t FolderIndex(TextRef fileName, const baseArray<Path>& folders) {
    const Path folder = FolderOf(fileName);
    // With duplicate folders the first match wins. The position found becomes the script index
    // that LoadStateTable puts in the context.
    for (int32_t k = 0; k < folders.count; ++k)
        if (folders[k].Equals(folder)) return k;
    return -1;
}

void ReadAppearEntry(StateCompileContext& context, TextRef name, const TableNode& node,
                     int32_t key) {
    CharacterPackage& package = *context.package;
    AppearEntry* entry = AppendItem(package.appearEntries);
    if (entry == nullptr) return;
    entry->name.AssignRef(name);
    // Only the script's group key is switched for the entry; context.mode stays as it was. The old
    // key is put back below, so later entries do not compile under this one's.
    const int32_t saved = context.script.groupKey;
    context.script.groupKey = key;
    // The entry is reached by position from here on, so nothing depends on the earlier pointer
    // while the instructions compile.
    const int32_t at = package.appearEntries.count - 1;
    package.appearEntries[at].link.line = node.SourceLine();
    package.appearEntries[at].link.script = context.scriptIndex;
    for (int32_t c = 0; c < PairCount(node); ++c) {
        CompileLinkInstruction(context, package.appearEntries[at].link, node.NameAt(c).View(),
                               node.ChildAt(c), key);
    }
    context.script.groupKey = saved;
    // A mode-form entry must say which state it enters.
    if (package.stateTableForm == kModeForm &&
        package.appearEntries[at].link.replaceGroup == nullptr) {
        context.Report(node, TextRef(kMessageExitStateMissing));
    }
}

bool IsAttributeKind(TextRef kind) {
    return SameText(kind, "attr_link") || SameText(kind, "attr");
}

}  // namespace

// ---------------------------------------------------------------------------
// Context

void LogErrorSink::Report(const ReportInfo& info, TextRef text) {
    const String line = String::FromRef(text);
    LogLine((info.flags & kReportError) != 0 ? kLogError : 0,
            line.Data() != nullptr ? line.Data() : "");
}

// The script part reports through this object's own sink member, so the pointer is good only while
// this context exists at this address.
StateCompileContext::StateCompileContext(CharacterPackage* owner) : package(owner), script(owner) {
    script.sink = &sink;
}

// Keeps the mode and the script's group key in step. Counter is called for its side effect: it
// makes sure the mode has a bit counter before anything asks for one.
void StateCompileContext::EnterMode(int32_t index) {
    mode = index;
    script.groupKey = index;
    Counter(index);
}

int32_t& StateCompileContext::Counter(int32_t index) {
    // A key without a counter of its own has no free bit.
    noCounter = kStateBitCount;
    // The fallback is set afresh on each call, so a caller that changes it through the reference
    // leaves nothing behind for the next.
    if (index < 0) return noCounter;
    // Fills the gap up to index, each new counter starting at kFirstNamedState: with no counters
    // yet, index 2 adds three. The returned reference points into the array, so a later call that
    // grows it can leave the reference dangling.
    while (counters.count <= index)
        if (counters.Add(kFirstNamedState) < 0) return noCounter;
    return counters[index];
}

// Fills in only the line; the source name must already be in the sink, set by ReadStateTable or,
// during an import, by LoadStateTable.
void StateCompileContext::Report(const TableNode& node, TextRef text) {
    sink.source.line = node.SourceLine();
    ReportInfo info;
    info.flags = kReportError;
    sink.Report(info, text);
}

// ---------------------------------------------------------------------------
// Source lists and groups

void ReadGroupDefinition(StateCompileContext& context, const TableNode& definition) {
    // Each child defines one group named after it, and the number of state sets its unnamed values
    // compile to decides what it becomes. None makes a new named state that draws on the mode's
    // bit counter, one makes a group for that set, and several make a group over all of them.
    CharacterPackage& package = *context.package;
    const int32_t key = context.mode;
    for (int32_t c = 0; c < PairCount(definition); ++c) {
        const TextRef name = definition.NameAt(c).View();
        const TableNode& child = definition.ChildAt(c);
        baseArray<StateBits> sets;
        float buffer = 0.0f;
        bool failed = false;
        // A child written "name = value" is its own one value.
        const int32_t count = child.Count() > 0 ? PairCount(child) : (child.Type() != kScriptEmpty);
        for (int32_t v = 0; v < count && !failed; ++v) {
            const TableNode& value = child.Count() > 0 ? child.ChildAt(v) : child;
            const TextRef valueName = child.Count() > 0 ? child.NameAt(v).View() : TextRef();
            // Named values other than the buffer are ignored. A child holding only "buffer = 0.2"
            // therefore compiles no sets and becomes a new named state with a buffer of 0.2.
            if (SameText(valueName, kBuffer)) {
                buffer = ValueNumberOf(value);
            } else if (valueName.IsEmpty()) {
                failed = !CompileSourceList(context, value, sets);
            }
        }
        // A source list that fails drops only this group; the remaining children are still read.
        // Running out of group storage below ends the whole definition.
        if (failed) continue;
        StateGroup* group = nullptr;
        if (sets.count == 0) {
            group = NewNamedState(package.stateGroups, key, name, context.Counter(key));
            if (group != nullptr) group->buffer = buffer;
        } else if (sets.count == 1) {
            group = GroupForSet(package.stateGroups, key, name, sets[0]);
        } else {
            group = GroupForSets(package.stateGroups, key, name, sets.data, sets.count);
        }
        if (group == nullptr) {
            context.Report(child, TextRef("out of group storage"));
            return;
        }
    }
}

// Gives the position of name, adding it at the end when it is new, so positions handed out earlier
// do not shift. The result is -1 when the array cannot grow.
int32_t LinkIdIndex(CharacterPackage& package, TextRef name) {
    for (int32_t i = 0; i < package.linkNames.count; ++i)
        if (package.linkNames[i].Equals(name)) return i;
    String* added = AppendItem(package.linkNames);
    if (added == nullptr) return -1;
    added->AssignRef(name);
    return package.linkNames.count - 1;
}

// ---------------------------------------------------------------------------
// The package's lookups

int32_t CharacterPackage::FindOrAddMode(TextRef modeName) {
    const int32_t found = FindModeIndex(modeName);
    if (found >= 0) return found;
    StateMode* mode = AppendItem(modes);
    if (mode == nullptr) return -1;
    // A mode's stored index is its position in modes, which is what the context and the group keys
    // use to refer to it.
    mode->index = modes.count - 1;
    mode->name.AssignRef(modeName);
    return mode->index;
}

StateGroup* CharacterPackage::FindGroup(int32_t key, TextRef groupName) const {
    // The namespace has to be spelled out, since inside the class the plain name finds this member
    // instead of the free function.
    return character::FindGroup(stateGroups, key, groupName);
}

int32_t CharacterPackage::FlagIndex(TextRef flagName) {
    for (int32_t i = 0; i < flagNames.count; ++i)
        if (flagNames[i].Equals(flagName)) return i;
    // The limit is checked after the search, so names already known still resolve when the storage
    // is full.
    if (flagNames.count >= kMaxFlagNames) {
        TextBuilder line;
        line.SetFormat(TextRef("out of flag storage: %s"));
        line.ArgText(flagName);
        LogErrorLine(line);
        return -1;
    }
    String* added = AppendItem(flagNames);
    if (added == nullptr) return -1;
    added->AssignRef(flagName);
    return flagNames.count - 1;
}

// ---------------------------------------------------------------------------
// Reading

void CharacterPackage::ReadDefinitions(TextRef path, const baseArray<Path>& folders) {
    // A table that could not be read is still passed on as an empty one, so the package gets its
    // nameless mode and idle group either way.
    DataTable table;
    ReadStateTableFile(path, table);
    ReadStateTable(*this, table, path, folders);
}

void ReadStateTable(CharacterPackage& package, const DataTable& table, TextRef path,
                    const baseArray<Path>& folders) {
    StateCompileContext context(&package);
    context.sink.source.sourceName.AssignRef(path);
    const TableNode& root = table.root;
    // Only the first entry is looked at: a table that opens with "mode" is in the mode form, while
    // any other, including an empty one, is in the state form.
    const int32_t entryCount = PairCount(root);
    package.stateTableForm =
        entryCount > 0 && root.NameAt(0).Equals(TextRef("mode")) ? kModeForm : kStateForm;
    // The nameless mode is entered before any entry is read. In the mode form it takes every
    // definition; in the state form the prefix of an entry's name picks the mode.
    const int32_t first = package.FindOrAddMode(TextRef());
    if (first < 0) return;
    context.EnterMode(first);
    context.idle = GroupForNumber(package.stateGroups, first, TextRef(kIdle), 0);

    for (int32_t e = 0; e < entryCount; ++e) {
        const TextRef name = root.NameAt(e).View();
        const TableNode& node = root.ChildAt(e);
        TextRef modeName;
        TextRef kind = name;
        if (package.stateTableForm == kStateForm) {
            // A state form name has to carry its mode, so "run.link" compiles a link for mode
            // "run" and a name without a dot is skipped without a report.
            if (!SplitAtDot(name, modeName, kind)) continue;
            if (SameText(kind, "appear")) {
                // The prefix here names the appear entry and not a mode, so no mode is created for
                // it and the key is -1.
                ReadAppearEntry(context, modeName, node, -1);
                continue;
            }
        } else {
            TextRef before;
            TextRef after;
            // Kinds such as "link.range" contain a dot as well, so the split counts only when
            // "appear" follows it; otherwise kind keeps the whole name.
            if (SplitAtDot(name, before, after) && SameText(after, "appear")) {
                ReadAppearEntry(context, before, node, 0);
                continue;
            }
        }
        const int32_t mode =
            package.stateTableForm == kModeForm ? first : package.FindOrAddMode(modeName);
        if (mode < 0) continue;
        context.EnterMode(mode);
        if (SameText(kind, "mode")) {
            ReadModeKeys(package, node, context);
        } else if (SameText(kind, "group")) {
            ReadGroupDefinition(context, node);
        } else if (IsAttributeKind(kind)) {
            CompileAttribute(context, node);
        } else if (SameText(kind, "link.range")) {
            // The range stays in the context for the entries after it. When CompileRange gives
            // null, the previous range remains in force.
            if (StateGroup* range = CompileRange(context, node)) context.range = range;
        } else if (SameText(kind, "link")) {
            CompileLink(context, node);
        } else if (SameText(kind, "link.import") || SameText(kind, "merge")) {
            package.LoadStateTable(path, folders, node, context);
        } else {
            context.Report(node, String::Concat(TextRef("unknown definition: "), name).View());
        }
    }
}

// Adds the groups, attributes and links of another table to the context's current mode. Import,
// mode and appear entries in that table are passed over, so imports do not nest.
void CharacterPackage::LoadStateTable(TextRef path, const baseArray<Path>& folders,
                                      const TableNode& definition, StateCompileContext& context) {
    TextRef source;
    for (int32_t c = 0; c < PairCount(definition); ++c) {
        if (!definition.NameAt(c).Equals(TextRef(kSource))) continue;
        const TableNode& value = definition.ChildAt(c);
        source = value.Count() > 0 ? ValueTextOf(value.ChildAt(0)) : ValueTextOf(value);
        break;
    }
    // Like every name taken from data, the source stays in the data folder.
    if (source.IsEmpty() || !StaysInDataFolder(source)) return;
    // The source is looked for beside the importing file first, then under the script folder. From
    // "script\actor\run.state.table", the source "base\walk" gives
    // "script\actor\base\walk.state.table", then "script\base\walk.state.table". The choice
    // depends on the candidate's folder being in folders, not on the file being there.
    const Path folder = FolderOf(path);
    String candidate = folder.ToNarrow();
    if (!candidate.IsEmpty()) candidate.AppendChar('\\');
    candidate.AppendText(source);
    candidate.AppendText(TextRef(kTableExtension));
    int32_t index = FolderIndex(candidate.View(), folders);
    if (index < 0) {
        candidate = String::Concat(TextRef(kScriptFolder), source);
        candidate.AppendText(TextRef(kTableExtension));
        index = FolderIndex(candidate.View(), folders);
    }
    if (index < 0 || !StaysInDataFolder(candidate.View())) return;

    DataTable table;
    ReadStateTableFile(candidate.View(), table);
    // While the import runs, errors are reported under the imported file's name.
    const String savedName = context.sink.source.sourceName;
    context.sink.source.sourceName = candidate;
    context.scriptIndex = index;
    // Tracks the imported table's own range apart from context.range, so the import leaves the
    // importer's range alone. It starts null, which matches an importer that has set no range yet.
    StateGroup* ownRange = nullptr;
    const TableNode& root = table.root;
    const TextRef modeName = modes[context.mode].name.View();
    for (int32_t e = 0; e < PairCount(root); ++e) {
        const TextRef name = root.NameAt(e).View();
        const TableNode& node = root.ChildAt(e);
        TextRef kind = name;
        if (stateTableForm == kStateForm) {
            TextRef prefix;
            // Only entries for the importing mode count: an import made from mode "run" takes
            // "run.link" and leaves "walk.link".
            if (!SplitAtDot(name, prefix, kind) || !SameText(prefix, modeName)) continue;
        }
        if (SameText(kind, "group")) {
            ReadGroupDefinition(context, node);
        } else if (IsAttributeKind(kind) || SameText(kind, "link")) {
            // In the mode form only the blocks under the context's range.
            if (stateTableForm == kModeForm && ownRange != context.range) continue;
            if (SameText(kind, "link"))
                CompileLink(context, node);
            else
                CompileAttribute(context, node);
        } else if (SameText(kind, "link.range")) {
            if (StateGroup* range = CompileRange(context, node)) ownRange = range;
        }
    }
    // Entries after the import belong to the importing table again, with script index 0 and its
    // name in error reports.
    context.scriptIndex = 0;
    context.sink.source.sourceName = savedName;
}

}  // namespace character
