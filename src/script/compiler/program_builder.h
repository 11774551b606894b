// What a module accumulates while it is compiled: the code words of all
// its programs, the string pool, the symbols, the programs with their
// variable scopes, the imports, the native names, the diagnostics and the
// embedded table. The statement parser, the expression compiler and the
// code generator add to it; the module writer turns it into a ScriptImage.
//
// Symbols are heap records that keep their address while they live, so
// the lists and program contexts hold pointers to them.
#pragma once

#include <cstdint>

#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "runtime/base/string_array.h"
#include "script/script_namespace.h"
#include "script/vm/opcodes.h"

namespace script {

struct ProgramContext;
struct TableNode;

enum SymbolClass : int32_t {
    kSymbolGlobal = 1,
    kSymbolLocal = 2,
    kSymbolImport = 3,
    // A named slot that lives for one block: a with-object, a loop variable.
    kSymbolContext = 4,
};

// Symbol state of a local variable read before it was assigned.
constexpr int32_t kSymbolReadBeforeAssign = -32769;

struct Symbol {
    String name;
    int32_t symbolClass = 0;
    int32_t slot = 0;
    ProgramContext* owner = nullptr;
    int32_t state = 0;
    int32_t declarationLine = 0;
    int32_t lastUseLine = 0;
    bool bufferVariable = false;
    bool hidden = false;
    // A call's result name that a later call of the same name closed from
    // a nested block: that release runs only on the nested block's path, so
    // the symbol keeps its slot, out of every lookup, until its own block
    // closes and releases it again (a release of an emptied slot does
    // nothing).
    bool closed = false;
    // A for loop's limit: an unnamed context symbol that holds a slot for
    // the loop and names no program context ("." and ".." pass over it).
    bool loopLimit = false;
    // A local of a block that has ended: code after the block cannot name
    // it (its owner, a finished block, is no longer a scope).
    bool scopeEnded = false;
};

// A list that owns its symbols: Clear and the destructor delete them.
struct SymbolList : baseArray<Symbol*> {
    SymbolList() = default;
    ~SymbolList() { Clear(); }
    SymbolList(SymbolList&&) noexcept = default;
    // Takes other's symbols; the ones held before are deleted.
    SymbolList& operator=(SymbolList&& other) noexcept {
        if (this != &other) {
            Clear();
            baseArray<Symbol*>::operator=(static_cast<baseArray<Symbol*>&&>(other));
        }
        return *this;
    }
    void Clear() {
        for (Symbol* symbol : *this) delete symbol;
        clear();
    }
};

// A program (or block of one) being compiled. The statement parser's block
// contexts extend it.
struct ProgramContext {
    ProgramContext* parent = nullptr;
    bool globalDeclarations = false;
    bool bufferVariables = false;
    bool waitNotAllowed = false;
    // The variables declared in it; the builder's lists own them.
    baseArray<Symbol*> symbols;
};

// A program of the module: its name in the program names, its first code
// word, its line and, once it is ended, its variables and slot counts.
struct BuilderProgram {
    int32_t codeIndex = 0;
    int32_t line = 0;
    // Its local (class 2) symbols at their slots, parameters first.
    SymbolList variables;
    int32_t publicCount = 0;
    int32_t bufferSize = 0;
};

inline void ReleaseArrayItem(BuilderProgram& program) {
    program.variables.Clear();
}

struct BuilderImportSymbol {
    int32_t name;  // string pool index; the empty text for the module itself
    int32_t value;
};

struct BuilderImport {
    int32_t line = 0;
    int32_t module = -1;    // string pool index
    int32_t importer = -1;  // string pool index
    int32_t tableEntry = -1;
    baseArray<BuilderImportSymbol> symbols;
};

inline void ReleaseArrayItem(BuilderImport& record) {
    record.symbols.clear();
}

// A reference to a program by name (opcode 6 whose index is written when
// the module is linked).
struct ProgramReference {
    int32_t codeIndex;
    int32_t name;  // string pool index
    int32_t line;
};

// Lower-cased copy of a pool entry and its NameHash, made on first need.
struct LowerName {
    String text;
    uint32_t hash = 0;
    bool filled = false;
};

inline void ReleaseArrayItem(LowerName& name) {
    name.text.Release();
}

// Code words grow in steps of this many.
constexpr int32_t kCodeGrowStep = 1024;

class ProgramBuilder {
public:
    ProgramBuilder() = default;
    ~ProgramBuilder() { Release(); }
    ProgramBuilder(const ProgramBuilder&) = delete;
    ProgramBuilder& operator=(const ProgramBuilder&) = delete;

    // Frees everything the builder holds; it is empty again.
    void Release();

    // --- String pool
    // The index of an equal text, else of the text appended; -1 when
    // memory runs out.
    int32_t AddString(TextRef text);
    int32_t AddString(const String& text) { return AddString(text.View()); }
    TextRef StringAt(int32_t index) const { return strings[index].View(); }
    // Fills, once, the lower-cased copy of entry index and its NameHash;
    // returns the hash.
    uint32_t LowerHash(int32_t index);
    const String& LowerText(int32_t index);

    // --- Symbols
    // Context symbols newest first (a hidden one ends the search with
    // none; closed ones are passed over), then locals newest first, then
    // globals newest first; names compare byte for byte.
    Symbol* FindSymbol(TextRef name) const;
    void HideContextSymbols(TextRef name);
    // A global (class 1) in a global scope, else a local (class 2; a buffer
    // variable when the context says so), with the next slot of its kind.
    Symbol* DeclareVariable(ProgramContext* context, TextRef name, int32_t line);
    Symbol* AddImportSymbol(TextRef name, int32_t slot);
    // Raises the highest context slot in use to slot + 1.
    Symbol* AddContextSymbol(int32_t slot, TextRef name, int32_t line,
                             ProgramContext* owner = nullptr);
    // Releases (opcode 129 at line) and removes, newest first, every context
    // symbol the closing block owns.
    void CloseContextSymbols(int32_t line, const ProgramContext* owner);
    // The same for the live (not hidden) context symbols of that name, for
    // a call result of that name in block: a symbol block owns goes, one an
    // enclosing block owns is closed (see Symbol::closed).
    void CloseContextSymbol(TextRef name, int32_t line, const ProgramContext* block);
    // Removes context symbols without emitting anything.
    void RemoveContextSymbol(const Symbol* symbol);
    // The locals declared in context go out of scope as its block ends:
    // later code, a sibling block's included, cannot name them.
    void EndScope(ProgramContext& context);

    // --- Programs, imports, natives
    // -1 when a non-empty name is already a program (the name is not
    // added); else the new program's index.
    int32_t AddProgram(int32_t line, TextRef name, int32_t codeIndex);
    int32_t FindProgram(TextRef name) const;
    int32_t ProgramCount() const { return programs.count; }
    // The record with both texts equal, else a new one (table entry -1);
    // -1 when memory runs out.
    int32_t AddImport(TextRef module, TextRef importer);
    int32_t AddTableImport(int32_t tableEntry, TextRef importer);
    // The index of that symbol among the import's symbols, added with
    // value when missing.
    int32_t AddImportMember(int32_t importIndex, TextRef name, int32_t value);
    // Index of a native name, added when new.
    int32_t AddNative(TextRef name);
    bool AddProgramReference(int32_t codeIndex, int32_t nameIndex, int32_t line);
    // Rehashes the program names when names were added since the last
    // time; program 0's hash becomes kTopLevelProgramHash.
    bool UpdateProgramHashes();

    // --- Code
    int32_t CodeLength() const { return codeCount; }
    uint32_t CodeAt(int32_t index) const { return code[index]; }
    // Index of the word, -1 when memory runs out.
    int32_t EmitWord(uint32_t word);
    int32_t EmitOp(int32_t opcode, int32_t line) { return EmitWord(MakeCodeWord(opcode, line)); }
    // The index of the offset word (patched later), -1 on failure.
    int32_t EmitJump(int32_t line);
    int32_t EmitIfNot(int32_t line, int32_t conditionSlot);
    int32_t EmitReturn(int32_t line) { return EmitOp(kOpReturn, line); }
    int32_t EmitRelease(int32_t line, int32_t slot);
    // Writes target - at into word at and marks the instruction at target
    // as a jump target (the next word emitted when target is the end).
    void PatchJump(int32_t at, int32_t target);
    void SetWord(int32_t index, uint32_t word);
    // Drops the words from length on (a jump taken back); a jump target
    // mark on the first of them goes to the next word emitted.
    void TruncateCode(int32_t length);

    // --- Diagnostics
    // "%03d: %s" with line + 1, unless the same text is listed already.
    void Report(int32_t line, TextRef text);
    // Adds a finished text, unless it is listed already.
    void AddMessage(const String& text);
    bool HasMessages() const { return messages.count > 0; }
    // Every message followed by "\r\n".
    String MessagesText() const;

    // Whether an allocation failed at some point (the module is then bad).
    bool OutOfMemory() const { return outOfMemory; }

    // --- Contents (the module writer, compilers and tests read them)
    HashedStringArray strings;
    baseArray<LowerName> lowerNames;

    SymbolList globalSymbols;  // classes 1 and 3, in declaration order
    int32_t globalSlots = 0;
    SymbolList localSymbols;  // class 2
    int32_t localSlots = 0;
    SymbolList contextSymbols;  // class 4, newest last
    int32_t contextSlots = 0;   // the highest slot in use + 1

    HashedStringArray programNames;
    baseArray<BuilderProgram> programs;
    int32_t hashedProgramNames = 0;
    baseArray<ProgramReference> programReferences;

    baseArray<BuilderImport> imports;
    HashedStringArray natives;

    uint32_t* code = nullptr;
    int32_t codeCount = 0;
    int32_t codeCapacity = 0;
    // A jump was patched to the end of the code: the next word is a target.
    bool pendingTarget = false;

    StringArray messages;
    TableNode* table = nullptr;
    bool sliceMode = false;
    bool outOfMemory = false;

private:
    Symbol* NewSymbol(TextRef name, int32_t symbolClass, int32_t slot, int32_t line);
    bool AddTo(SymbolList& list, Symbol* symbol);
    void RemoveContextAt(int32_t index);
};

// Every doubled backslash becomes one.
String UnescapeBackslashes(TextRef text);

}  // namespace script
