// What start-up asks of the subsystems above the shell: the script
// language's table reading and native module registration, the user
// interface's text package master and the settings file. The program
// installs the real ones before the shell loop runs; a member left null
// answers as if its subsystem had nothing (an empty table, no block, no
// master of languages, default settings), and tests install fakes.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"
#include "runtime/content/content_services.h"
#include "shell/shell_namespace.h"

namespace runtime {
class Path;
}  // namespace runtime

namespace shell {

struct SetupRecord;

// The user interface's text package master as start-up sees it. This base
// knows no language and has no texts; the user interface derives its own.
class TextPackageMaster : public ContextObject {
public:
    // Builds the language list from the raw "script\system.table" block.
    virtual void ScanLanguages(const void* block) {}
    // Selects a language by its name and loads its "system" texts.
    virtual bool SelectLanguage(TextRef name) { return false; }
    // The language's name for a system language id; empty when none.
    virtual String FindLanguageById(uint32_t id) { return String(); }
    // The text of that name among the system texts; empty when missing.
    virtual WString GetSystemText(TextRef name) { return WString(); }
};

// One top-level entry of a table: its name and, when its value is text,
// that text (empty otherwise).
using TableEntryVisitor = void (*)(void* user, TextRef name, TextRef text);

struct StartupServices {
    // Reads the compiled table image at path and visits its top-level
    // entries in order; false when the file is missing or damaged (nothing
    // visited; a damaged one is logged).
    bool (*forEachTableEntry)(const Path& path, TableEntryVisitor visit, void* user) = nullptr;
    // The file's sized block ({u32 size; bytes}) in a new block of the
    // current heap, null when missing or empty; and its release.
    void* (*readSizedBlock)(const Path& path) = nullptr;
    void (*freeBlock)(void* block) = nullptr;
    // Registers every native script module with the global script shell.
    void (*registerScriptModules)(uint8_t builderEnabled) = nullptr;
    // Clears the script object classes (shut-down).
    void (*clearScriptClasses)() = nullptr;
    // The global script shell constructed anew (before a restart).
    void (*resetScriptShell)() = nullptr;
    // A new text package master (null: the shell's base master).
    TextPackageMaster* (*createTextPackageMaster)() = nullptr;
    // Reads the settings file into the record; false when it is missing.
    bool (*readSetup)(const Path& path, SetupRecord* record) = nullptr;
};

const StartupServices& Startup();
// Installs services; returns the previous ones.
StartupServices SetStartupServices(const StartupServices& services);

}  // namespace shell
