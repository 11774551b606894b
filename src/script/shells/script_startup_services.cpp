#include "script/shells/script_startup_services.h"

#include <cmath>
#include <cstring>

#include "platform/files/files.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/message_sink.h"
#include "runtime/base/mspace.h"
#include "runtime/base/text_builder.h"
#include "runtime/files/path.h"
#include "runtime/files/versioned_block.h"
#include "runtime/files/win_file_stream.h"
#include "script/shells/input_script_functions.h"
#include "script/shells/script_module_registration.h"
#include "script/shells/script_shell2.h"
#include "script/shells/setup_script_functions.h"
#include "script/table/table_cache.h"
#include "script/table/table_node.h"
#include "script/vm/script_object_class.h"
#include "shell/app/setup_record.h"
#include "shell/reports/crash_report.h"

namespace script {

namespace {

// The 32-bit range [-2^31, 2^31) of the integers of the file (the builder
// seeds an int32_t with RandBase).
constexpr float kInt32Limit = 2147483648.0f;

bool SameName(const String& name, const char* known) {
    return name.Equals(TextRef(known));
}

// A row's first value: the node's own, or its first child's for a row of
// several values.
const ScriptValue& FirstValue(const TableNode& row) {
    if (row.Type() == kScriptEmpty && row.Count() > 0) return row.ChildAt(0).value;
    return row.value;
}

// A row's value at index (0 the first); an empty value past the last.
const ScriptValue& ValueAt(const TableNode& row, int32_t index) {
    static const ScriptValue kNone;
    if (row.Type() == kScriptEmpty && row.Count() > 0)
        return index < row.Count() ? row.ChildAt(index).value : kNone;
    return index == 0 ? row.value : kNone;
}

TextRef ValueText(const ScriptValue& value) {
    return value.type == kScriptString ? value.text.View() : TextRef();
}

// A file start-up reads: a missing one is no fault (the defaults hold), but
// one that is there and cannot be read (a folder in its place, no right to
// read it) is said with its path and the system's reason.
void LogUnreadable(const Path& path, uint32_t error) {
    char reason[256];
    const size_t length = platform::FormatSystemReason(error, reason, sizeof(reason));
    TextBuilder line;
    line.SetFormat("cannot read \"%s\": %s");
    const String name = path.ToNarrow();
    line.ArgText(name.View()).ArgText(TextRef(reason, int32_t(length)));
    LogLine(kLogError, line.Data());
}

WinFileStream* OpenStartupFile(const Path& path) {
    WinFileStream* stream = OpenFileRead(path);
    if (stream != nullptr) return stream;
    const uint32_t error = platform::GetLastError();
    if (error != platform::kErrorFileNotFound && error != platform::kErrorPathNotFound)
        LogUnreadable(path, error);
    return nullptr;
}

bool ForEachTableEntry(const Path& path, TableEntryVisitor visit, void* user) {
    WinFileStream* stream = OpenStartupFile(path);
    if (stream == nullptr) return false;
    TableNode root;
    const bool read = ReadTableImage(root, *stream);
    delete stream;
    // A file that is there but holds no table image is damaged: said in the
    // log, and nothing of it is taken.
    if (!read) {
        TextBuilder line;
        line.SetFormat("bad table image: %s");
        const String name = path.ToNarrow();
        line.ArgText(name.View());
        LogLine(kLogError, line.Data());
        return false;
    }
    for (int32_t i = 0; i < root.Count(); ++i)
        visit(user, root.NameAt(i).View(), ValueText(root.ChildAt(i).value));
    return true;
}

void* ReadBlock(const Path& path) {
    WinFileStream* stream = OpenFileRead(path);
    if (stream == nullptr) return nullptr;
    void* block = ReadSizedBlock(*stream);
    delete stream;
    return block;
}

// The crash report's script pages; the profile state comes with profiles.
void WriteScriptOverview(BlockArena& arena) {
    GlobalScriptShell().WriteOverview(arena);
}

void RegisterOnGlobalShell(uint8_t) {
    ScriptShell2& shell = GlobalScriptShell();
    // The shell's own script functions sit in their steps of the order: its
    // libraries lie below the script language and cannot install them.
    SetScriptModuleRegistration(TextRef("RegisterSetupFunctions"), &RegisterSetupFunctions);
    SetScriptModuleRegistration(TextRef("RegisterInputScriptFunctions"),
                                &RegisterInputScriptFunctions);
    RegisterScriptModules(shell);
    shell.InstallHooks();
    CrashReportSources sources;
    sources.writeOverview = WriteScriptOverview;
    SetCrashReportSources(sources);
}

bool ReadSetupFile(const Path& path, SetupRecord* record) {
    WinFileStream* stream = OpenStartupFile(path);
    if (stream == nullptr) return false;
    const uint64_t size = stream->Size();
    String text;
    char* chars = size > 0 && size < INT32_MAX ? text.Allocate(int32_t(size)) : nullptr;
    const bool read = chars != nullptr && stream->Read(chars, int64_t(size)) == size;
    // A file cut short while it was read leaves no error of the system's.
    const uint32_t error = platform::GetLastError() != platform::kErrorSuccess
                               ? platform::GetLastError()
                               : platform::kErrorReadFault;
    delete stream;
    // An empty file is only settings left at their defaults.
    if (size > 0 && !read)
        LogUnreadable(path, chars == nullptr ? platform::kErrorNotEnoughMemory : error);
    if (read) ReadSetupText(text, record);
    return read;
}

// A switch's value as the file gives it: a value that is not a number
// (a word such as "off") reads as 0.
uint8_t SwitchValue(const ScriptValue& value) {
    return value.type == kScriptNumber && value.number != 0.0f ? 1 : 0;
}

void ApplyPerformanceRow(const String& name, const TableNode& row, SetupRecord* record) {
    const ScriptValue& value = FirstValue(row);
    if (SameName(name, "Sound") && value.type != kScriptNumber) {
        // The sound output is named instead of switched; a name of no
        // output turns sound off.
        const bool dsound = value.type == kScriptString && value.text.Equals(TextRef("dsound"));
        const bool xaudio = value.type == kScriptString && value.text.Equals(TextRef("xaudio"));
        record->performance[kSwitchSound] = dsound || xaudio ? 1 : 0;
        record->performance[kSwitchDsound] = dsound ? 1 : 0;
        record->performance[kSwitchXaudio] = xaudio ? 1 : 0;
        return;
    }
    const int32_t which = SetupRecord::FindPerformanceSwitch(name.View());
    if (which < 0) return;
    record->performance[which] = SwitchValue(value);
}

// A value as an integer, truncated toward zero; what is not a number reads
// as 0, and a number past the 32-bit range as the nearest end of it.
int32_t IntegerValue(const ScriptValue& value) {
    if (value.type != kScriptNumber || std::isnan(value.number)) return 0;
    if (value.number >= kInt32Limit) return INT32_MAX;
    if (value.number < -kInt32Limit) return INT32_MIN;
    return int32_t(value.number);
}

// A display section ends the windowed-or-full-screen choice of the one
// before: it is windowed unless it names a resolution. Numbers are stored
// as read; the renderer decides what it can use.
void ApplyDisplaySection(const TableNode& section, SetupRecord* record) {
    DisplaySettings& display = record->display;
    DetailSettings& details = record->details;
    display.fullScreen = 0;
    for (int32_t r = 0; r < section.Count(); ++r) {
        const String& name = section.NameAt(r);
        const TableNode& row = section.ChildAt(r);
        const int32_t number = IntegerValue(ValueAt(row, 0));
        if (SameName(name, "Resolution")) {
            display.width = uint32_t(number);
            display.height = uint32_t(IntegerValue(ValueAt(row, 1)));
            display.fullScreen = 1;
        } else if (SameName(name, "Monitor")) {
            display.monitor = number;
        } else if (SameName(name, "ColorBits")) {
            display.colourBits = uint32_t(number);
        } else if (SameName(name, "Frequency")) {
            display.frequency = uint32_t(number);
        } else if (SameName(name, "Antialiasing")) {
            display.antialiasing = uint32_t(number);
        } else if (SameName(name, "Details")) {
            details.details = number;
        } else if (SameName(name, "TextureDetails")) {
            details.textureDetails = number;
        } else if (SameName(name, "FilmGrain")) {
            details.filmGrain = SwitchValue(ValueAt(row, 0));
        }
    }
}

// A syntax error of the settings ends their reading: what follows it keeps
// the defaults, and the log says where.
class SetupErrorSink final : public MessageSink {
public:
    void Report(const ReportInfo&, TextRef text) override {
        TextBuilder entry;
        entry.SetFormat("setup: line %d: %s");
        // Some errors of the table text come without a text of their own.
        entry.ArgInt(line + 1).ArgText(text.length > 0 ? text : TextRef("syntax error"));
        LogLine(kLogError, entry.Data());
    }
    int32_t line = 0;
};

}  // namespace

void ReadSetupText(const String& text, SetupRecord* record) {
    // Lines end only at CR LF in table text: a file saved with LF or CR
    // endings reads as one long line, and the settings in it keep their
    // defaults.
    for (int32_t i = 0; i < text.Length(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            LogLine(kLogError, "setup: lines ending in LF alone are not line breaks");
            break;
        }
        if (text[i] == '\r' && (i + 1 == text.Length() || text[i + 1] != '\n')) {
            LogLine(kLogError, "setup: lines ending in CR alone are not line breaks");
            break;
        }
    }
    DataTable table;
    SetupErrorSink errors;
    table.ParseText(text, &errors, &errors.line);
    const TableNode& root = table.root;
    for (int32_t i = 0; i < root.Count(); ++i) {
        const String& name = root.NameAt(i);
        const TableNode& node = root.ChildAt(i);
        if (SameName(name, "Locale")) {
            record->locale = String::FromRef(ValueText(FirstValue(node)));
        } else if (SameName(name, "display")) {
            ApplyDisplaySection(node, record);
        } else if (SameName(name, "performance")) {
            for (int32_t r = 0; r < node.Count(); ++r)
                ApplyPerformanceRow(node.NameAt(r), node.ChildAt(r), record);
        } else if (SameName(name, "builder")) {
            for (int32_t r = 0; r < node.Count(); ++r) {
                const ScriptValue& value = FirstValue(node.ChildAt(r));
                if (value.type != kScriptNumber) continue;
                if (SameName(node.NameAt(r), "RandBase")) {
                    // A seed beyond the 32-bit range keeps the one before.
                    if (value.number >= -kInt32Limit && value.number < kInt32Limit)
                        record->randBase = int32_t(value.number);
                    else
                        LogLine(kLogError, "setup: RandBase out of range");
                }
                if (SameName(node.NameAt(r), "Enabled"))
                    record->builderEnabled = value.number != 0.0f ? 1 : 0;
            }
        }
    }
    record->ResetBuilder();
}

StartupServices ScriptStartupServices() {
    StartupServices services;
    services.forEachTableEntry = &ForEachTableEntry;
    services.readSizedBlock = &ReadBlock;
    services.freeBlock = &MemFree;
    services.registerScriptModules = &RegisterOnGlobalShell;
    services.clearScriptClasses = &ClearScriptObjectClasses;
    services.resetScriptShell = &ResetGlobalScriptShell;
    services.readSetup = &ReadSetupFile;
    return services;
}

}  // namespace script
