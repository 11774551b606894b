// A compiled script module: one self-relative block holding the imports,
// the string pool, the native names, the programs with their code words,
// the global variable names and an optional embedded table. The block is
// used where it was read; ScriptImage is its 136-byte header.
//
// Layout (all words little-endian; arrays are {count, RelOffset}, string
// references {length, RelOffset}, name maps {count, names, hashes}):
//
//     0  size of the image in bytes
//     4  reference count (0 when stored; the modules that use the image)
//     8  source path                 16  source folder (path up to its last
//    24  import records (40 bytes)        backslash, sharing its bytes)
//    32  string pool                 40  native names by native index
//    52  program names (entry 0, the top-level program, hashed -1)
//    64  global variable names (each hashed in lower case)
//    76  program records (24 bytes)  84  code words
//    92  root node of the embedded table (all zero when there is none)
//   124  number of import symbols over all imports
//   128  one run-time slot per embedded table entry (all 0 when stored)
//
// Every field is checked once when a block is taken (CheckScriptImage): all
// offsets, counts and texts lie in the block, and every instruction's
// operands name existing slots, variables, strings, imports, natives and
// programs, every jump lands on an instruction of its own program, every
// program has the value slot 0 and ends its flow before the next begins.
// Everything the offsets name lies between the header and the run-time
// slots, which end the image, so that the words the run time writes (the
// reference count, the slots) never alias what was checked. The
// interpreter relies on all that and checks nothing of it again. What a
// validator cannot know ahead (an element or component index against the
// count a value has at run time) stays the run loop's to check.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/base/counted_string.h"
#include "runtime/files/blob_builder.h"
#include "runtime/files/name_index.h"
#include "runtime/files/run_time_handle.h"
#include "runtime/files/self_relative.h"
#include "script/script_namespace.h"
#include "script/table/table_node.h"

namespace script {

struct DataTable;

// Import symbol: the symbol's name (sharing the pool's bytes; empty for the
// imported module itself) and the value its import statement gave it.
struct ScriptImportSymbol {
    StrRef name;
    int32_t value;
};
static_assert(sizeof(ScriptImportSymbol) == 12);

// "Import record": line of the import statement; the imported module's
// text; the importer that receives it ("classes", "table", ...; empty for
// another script module); the embedded table entry it names (-1 for none);
// the flags word (1, or 3 for a name relative to the importer's folder);
// its symbols; the index of its first symbol among the
// module's import values (the running sum of the earlier counts).
struct ScriptImport {
    int32_t line;
    StrRef module;
    StrRef importer;
    int32_t tableEntry;
    int32_t one;
    RelArray<ScriptImportSymbol> symbols;
    int32_t firstSymbol;
};
static_assert(sizeof(ScriptImport) == 40);

constexpr int32_t kNoTableEntry = -1;
// The flags word of an import record: bit 0 is always set; bit 1 names the
// imported file relative to the importing module's source folder.
constexpr int32_t kImportRecordMark = 1;
constexpr int32_t kImportRelative = 0x2;

// Program record: its first code word (inside the code array); its
// variables, the public ones (parameters) first; how many are public; the
// number of value slots an instance of it has.
struct ScriptProgram {
    RelOffset code;
    NameIndex variables;
    int32_t publicCount;
    int32_t bufferSize;
};
static_assert(sizeof(ScriptProgram) == 24);

// Value slots one program instance may have (at least V[0], which every
// instance is given its owner's value in): every one costs a value record
// per running instance. The loader refuses a program with more, and the
// compiler reports one.
constexpr int32_t kMaxProgramSlots = 0x10000;

// The hash stored for program 0, so that no name finds the top level.
constexpr uint32_t kTopLevelProgramHash = 0xFFFFFFFFu;

struct ScriptImage {
    uint32_t size;
    int32_t referenceCount;
    StrRef path;
    StrRef folder;
    RelArray<ScriptImport> imports;
    RelArray<StrRef> strings;
    NameIndex natives;
    NameIndex programNames;
    NameIndex globals;
    RelArray<ScriptProgram> programs;
    RelArray<uint32_t> code;
    TableImageNode table;
    int32_t importSymbolCount;
    RelArray<RunTimeRef<DataTable>> tableSlots;

    // A block read whole whose checks passed, null otherwise (nothing is
    // logged; the caller names the file). The reference count and the
    // run-time slots are cleared. The block stays the caller's until AddRef.
    static ScriptImage* FromBlock(void* block, uint64_t size);

    void AddRef() { ++referenceCount; }
    // Count - 1; at 0 the tables held in the run-time slots are released
    // and the block freed (MemFree). Returns the count left.
    int32_t Release();

    int32_t ImportCount() const { return static_cast<int32_t>(imports.count); }
    const ScriptImport& Import(int32_t i) const { return imports[static_cast<uint32_t>(i)]; }
    int32_t StringCount() const { return static_cast<int32_t>(strings.count); }
    TextRef StringAt(int32_t i) const { return strings[static_cast<uint32_t>(i)].View(); }
    int32_t NativeCount() const { return static_cast<int32_t>(natives.count); }
    TextRef NativeName(int32_t i) const { return natives.Names()[i].View(); }
    int32_t ProgramCount() const { return static_cast<int32_t>(programs.count); }
    const ScriptProgram& Program(int32_t i) const { return programs[static_cast<uint32_t>(i)]; }
    TextRef ProgramName(int32_t i) const { return programNames.Names()[i].View(); }
    int32_t GlobalCount() const { return static_cast<int32_t>(globals.count); }
    TextRef GlobalName(int32_t i) const { return globals.Names()[i].View(); }
    TextRef VariableName(int32_t program, int32_t i) const {
        return Program(program).variables.Names()[i].View();
    }

    const uint32_t* Code() const { return code.Items(); }
    int32_t CodeCount() const { return static_cast<int32_t>(code.count); }
    const uint32_t* ProgramCode(int32_t i) const {
        return Program(i).code.GetUnchecked<const uint32_t>();
    }
    // Index of program i's first word in the code array.
    int32_t ProgramStart(int32_t i) const { return static_cast<int32_t>(ProgramCode(i) - Code()); }

    // A program by name, never the top level; -1 when absent.
    int32_t FindProgram(TextRef name) const;
    // A global variable by name (its stored hash is that of the name in
    // lower case); -1 when absent.
    int32_t FindGlobal(TextRef name) const;
    // A native by name; -1 when absent.
    int32_t FindNative(TextRef name) const;
    // A variable of program p by name; -1 when absent.
    int32_t FindVariable(int32_t program, TextRef name) const;

    // Whether the embedded table has anything in it.
    bool HasTable() const { return table.type != 0 || table.children.count != 0; }
    int32_t TableSlotCount() const { return static_cast<int32_t>(tableSlots.count); }
    DataTable* TableSlot(int32_t i) const { return tableSlots[static_cast<uint32_t>(i)].Get(); }
    // Stores a table (one use count now belongs to the image); false when
    // no run-time handle was free.
    bool SetTableSlot(int32_t i, DataTable* table);
};
static_assert(sizeof(ScriptImage) == kScriptImageHeaderSize);
static_assert(offsetof(ScriptImage, imports) == 24);
static_assert(offsetof(ScriptImage, natives) == 40);
static_assert(offsetof(ScriptImage, programs) == 76);
static_assert(offsetof(ScriptImage, table) == 92);
static_assert(offsetof(ScriptImage, importSymbolCount) == 124);
static_assert(offsetof(ScriptImage, tableSlots) == 128);

// The whole load-time check of a block of size bytes; true when every
// accessor above and the interpreter may follow it unchecked.
bool CheckScriptImage(const void* block, uint64_t size);

}  // namespace script
