/*
 * Collects what a module compile produces: pooled strings, symbols, programs, imports, natives,
 * code words and messages. Callers work mostly with indexes: names become pool or slot numbers,
 * and code is emitted with empty jump distances that are patched once the target is known. Several
 * arrays run in parallel and must grow together, such as strings with lowerNames and programNames
 * with programs. A failed allocation sets outOfMemory, which stays set until Release, so a caller
 * can go on and check it at the end.
 */
#include "script/compiler/program_builder.h"

#include <new>

#include "platform/kernel/kernel.h"
#include "runtime/base/mspace.h"
#include "runtime/base/name_hash.h"
#include "runtime/base/text_builder.h"
#include "runtime/base/text_chars.h"
#include "script/table/table_node.h"
#include "script/vm/script_image.h"

namespace script {

namespace {

// The message line end of MessagesText.
constexpr char kMessageLineEnd[] = "\r\n";

bool SameText(const String& a, TextRef b) {
    return a.Equals(b);
}

}  // namespace

// Puts the builder back to its starting state, so it can be used again. Counters have to go with
// their data: a codeCapacity left above 0 would let EmitWord write through the null code pointer
// without growing it.
void ProgramBuilder::Release() {
    if (table != nullptr) {
        table->Release();
        delete table;
        table = nullptr;
    }
    MemFree(code);
    code = nullptr;
    codeCount = 0;
    codeCapacity = 0;
    pendingTarget = false;
    messages.Clear();
    programReferences.clear();
    strings.Clear();
    lowerNames.clear();
    programNames.Clear();
    hashedProgramNames = 0;
    natives.Clear();
    imports.clear();
    contextSymbols.Clear();
    contextSlots = 0;
    localSymbols.Clear();
    localSlots = 0;
    globalSymbols.Clear();
    globalSlots = 0;
    programs.clear();
    sliceMode = false;
    outOfMemory = false;
}

// ---------------------------------------------------------------------------
// String pool

int32_t ProgramBuilder::AddString(TextRef text) {
    // Each text is held once, so equal names have equal indexes; AddImport and AddImportMember
    // compare indexes instead of texts.
    const int32_t found = strings.Find(text);
    if (found >= 0) return found;
    const int32_t index = strings.Add(String::FromRef(text));
    const int32_t lower = index < 0 ? -1 : lowerNames.Grow(1);
    if (index < 0 || lower < 0) {
        // Takes the string out again when its lower-case record could not be added, because
        // lowerNames is read with the same index as strings.
        if (index >= 0) strings.RemoveAt(index);
        outOfMemory = true;
        return -1;
    }
    new (&lowerNames[lower]) LowerName();
    // Keep the hashes covering the pool so that the next search is hashed.
    if (!strings.UpdateHashes()) outOfMemory = true;
    // The index is valid even if the hashes could not be updated; outOfMemory carries that
    // failure.
    return index;
}

// The index must be one AddString returned; it is not checked. If the lower-case copy could not be
// made, the result is not the name's hash, which a caller can tell from filled, as
// WriteModuleImage does.
uint32_t ProgramBuilder::LowerHash(int32_t index) {
    LowerText(index);
    return lowerNames[index].hash;
}

// Made on first request and kept. The reference points into lowerNames, so do not hold it across
// AddString, which grows that array.
const String& ProgramBuilder::LowerText(int32_t index) {
    LowerName& lower = lowerNames[index];
    if (!lower.filled) {
        const TextRef text = strings[index].View();
        String copy;
        if (text.length > 0) {
            char* chars = copy.Allocate(text.length);
            if (chars == nullptr) {
                outOfMemory = true;
                // filled stays false here, so a later call tries again.
                return lower.text;
            }
            LowerAsciiInto(chars, text);
        }
        lower.text = copy;
        lower.hash = NameHash(lower.text);
        lower.filled = true;
    }
    return lower.text;
}

// ---------------------------------------------------------------------------
// Symbols

Symbol* ProgramBuilder::NewSymbol(TextRef name, int32_t symbolClass, int32_t slot, int32_t line) {
    // The new symbol belongs to the caller until AddTo puts it in a list. Its last use starts at
    // the line of its declaration.
    auto* symbol = new (std::nothrow) Symbol();
    if (symbol == nullptr) {
        outOfMemory = true;
        return nullptr;
    }
    symbol->name = String::FromRef(name);
    symbol->symbolClass = symbolClass;
    symbol->slot = slot;
    symbol->declarationLine = line;
    symbol->lastUseLine = line;
    return symbol;
}

// Takes the symbol over in either case: on failure it is deleted here, so the caller must neither
// use nor delete it afterwards.
bool ProgramBuilder::AddTo(SymbolList& list, Symbol* symbol) {
    if (list.Add(symbol) >= 0) return true;
    delete symbol;
    outOfMemory = true;
    return false;
}

// Context symbols come before locals and locals before globals, each list from its newest entry,
// so an inner declaration covers an outer one of the same name. A local whose scope has ended is
// still returned, with scopeEnded set for the caller to see.
Symbol* ProgramBuilder::FindSymbol(TextRef name) const {
    for (int32_t i = contextSymbols.count - 1; i >= 0; --i) {
        Symbol* symbol = contextSymbols[i];
        if (symbol->closed || !SameText(symbol->name, name)) continue;
        // A closed symbol lets the search go on, but a hidden one ends it: the name is then
        // unknown even if a local or global bears it.
        return symbol->hidden ? nullptr : symbol;
    }
    for (int32_t i = localSymbols.count - 1; i >= 0; --i) {
        if (SameText(localSymbols[i]->name, name)) return localSymbols[i];
    }
    for (int32_t i = globalSymbols.count - 1; i >= 0; --i) {
        if (SameText(globalSymbols[i]->name, name)) return globalSymbols[i];
    }
    return nullptr;
}

void ProgramBuilder::HideContextSymbols(TextRef name) {
    // Only lookup changes. No release is emitted, CloseContextSymbol passes over hidden symbols,
    // and CloseContextSymbols still releases them at the end of their block.
    for (Symbol* symbol : contextSymbols) {
        if (SameText(symbol->name, name)) symbol->hidden = true;
    }
}

Symbol* ProgramBuilder::DeclareVariable(ProgramContext* context, TextRef name, int32_t line) {
    // Without a context there is no block to belong to, so the variable is global.
    const bool global = context == nullptr || context->globalDeclarations;
    Symbol* symbol = NewSymbol(name, global ? kSymbolGlobal : kSymbolLocal,
                               global ? globalSlots : localSlots, line);
    if (symbol == nullptr) return nullptr;
    symbol->owner = context;
    if (global) {
        if (!AddTo(globalSymbols, symbol)) return nullptr;
        // The slot counter moves only after the list has taken the symbol, so a failed declaration
        // leaves no gap in the numbering.
        ++globalSlots;
    } else {
        symbol->bufferVariable = context->bufferVariables;
        if (!AddTo(localSymbols, symbol)) return nullptr;
        ++localSlots;
    }
    // The context only notes the symbol for EndScope; the global or local list owns it. If this
    // fails, the symbol is still returned and outOfMemory is set.
    if (context != nullptr && context->symbols.Add(symbol) < 0) outOfMemory = true;
    return symbol;
}

Symbol* ProgramBuilder::AddImportSymbol(TextRef name, int32_t slot) {
    // Kept among the globals so that FindSymbol sees it, but globalSlots is not raised: the slot
    // is the caller's own number, and the image writer tells these symbols apart by their class.
    Symbol* symbol = NewSymbol(name, kSymbolImport, slot, 0);
    return symbol != nullptr && AddTo(globalSymbols, symbol) ? symbol : nullptr;
}

Symbol* ProgramBuilder::AddContextSymbol(int32_t slot, TextRef name, int32_t line,
                                         ProgramContext* owner) {
    Symbol* symbol = NewSymbol(name, kSymbolContext, slot, line);
    if (symbol == nullptr) return nullptr;
    symbol->owner = owner;
    if (!AddTo(contextSymbols, symbol)) return nullptr;
    // Records the highest need, not the current use: slot 4 gives 5, and a later slot 1 leaves it
    // at 5. Removing symbols does not lower it.
    if (slot + 1 > contextSlots) contextSlots = slot + 1;
    return symbol;
}

void ProgramBuilder::RemoveContextAt(int32_t index) {
    delete contextSymbols[index];
    // Shifts the later entries down instead of moving the last one into the gap, since FindSymbol
    // depends on the order of declaration.
    for (int32_t i = index + 1; i < contextSymbols.count; ++i) {
        contextSymbols[i - 1] = contextSymbols[i];
    }
    --contextSymbols.count;
    if (contextSymbols.count == 0) {
        MemFree(contextSymbols.data);
        contextSymbols.data = nullptr;
    }
}

void ProgramBuilder::CloseContextSymbols(int32_t line, const ProgramContext* owner) {
    // Runs backwards so that a removal shifts only entries already visited; the newest symbol is
    // released first. closed is not looked at, so a symbol closed early by another block is
    // released here as well, for a path that did not run that block.
    for (int32_t i = contextSymbols.count - 1; i >= 0; --i) {
        if (contextSymbols[i]->owner != owner) continue;
        EmitRelease(line, contextSymbols[i]->slot);
        RemoveContextAt(i);
    }
}

// The block that owns a symbol releases and removes it. Any other block releases it once and marks
// it closed, so FindSymbol passes over it while the owner can still release it at its own end. A
// second close from such a block emits nothing. The loop does not stop at the first match, so
// older symbols of the same name are treated too.
void ProgramBuilder::CloseContextSymbol(TextRef name, int32_t line, const ProgramContext* block) {
    for (int32_t i = contextSymbols.count - 1; i >= 0; --i) {
        Symbol* symbol = contextSymbols[i];
        if (symbol->hidden || !SameText(symbol->name, name)) continue;
        const bool own = symbol->owner == block;
        if (symbol->closed && !own) continue;
        EmitRelease(line, symbol->slot);
        if (own) {
            RemoveContextAt(i);
        } else {
            symbol->closed = true;
        }
    }
}

// Drops the symbol without emitting a release, unlike the two close methods.
void ProgramBuilder::RemoveContextSymbol(const Symbol* symbol) {
    for (int32_t i = contextSymbols.count - 1; i >= 0; --i) {
        if (contextSymbols[i] == symbol) {
            RemoveContextAt(i);
            return;
        }
    }
}

void ProgramBuilder::EndScope(ProgramContext& context) {
    for (Symbol* symbol : context.symbols) {
        // Globals declared in a block stay in sight.
        if (symbol->symbolClass != kSymbolLocal) continue;
        // The symbol stays in localSymbols and keeps its slot. Its owner is cleared because the
        // context may not outlive the block.
        symbol->scopeEnded = true;
        symbol->owner = nullptr;
    }
    context.symbols.clear();
}

// ---------------------------------------------------------------------------
// Programs, imports, natives

int32_t ProgramBuilder::FindProgram(TextRef name) const {
    // Compares the texts and not the hashes, which may lag behind the names until
    // UpdateProgramHashes runs and whose first entry is not the hash of a name.
    for (int32_t i = 0; i < programNames.count; ++i) {
        if (SameText(programNames[i], name)) return i;
    }
    return -1;
}

int32_t ProgramBuilder::AddProgram(int32_t line, TextRef name, int32_t codeIndex) {
    // A repeated name gives -1 without setting outOfMemory, which tells it from a memory failure.
    // Programs with an empty name may repeat.
    if (name.length > 0 && FindProgram(name) >= 0) return -1;
    const int32_t index = programNames.Add(String::FromRef(name));
    const int32_t record = index < 0 ? -1 : programs.Grow(1);
    if (index < 0 || record < 0) {
        // Keeps programNames and programs the same length, so that one index serves both.
        if (index >= 0) programNames.RemoveAt(index);
        outOfMemory = true;
        return -1;
    }
    new (&programs[record]) BuilderProgram();
    programs[record].codeIndex = codeIndex;
    programs[record].line = line;
    return index;
}

bool ProgramBuilder::UpdateProgramHashes() {
    if (programNames.count == 0) return true;
    // Rehashes only when the count has changed: with 3 names hashed and 5 present, all are hashed
    // again.
    if (hashedProgramNames != programNames.count) {
        if (!programNames.Rehash(true)) {
            outOfMemory = true;
            return false;
        }
        hashedProgramNames = programNames.count;
    }
    // Set after Rehash, which would otherwise overwrite it. Entry 0 thus has a fixed hash whatever
    // its name is.
    programNames.hashes[0] = kTopLevelProgramHash;
    return true;
}

int32_t ProgramBuilder::AddImport(TextRef module, TextRef importer) {
    const int32_t moduleIndex = AddString(module);
    const int32_t importerIndex = AddString(importer);
    if (moduleIndex < 0 || importerIndex < 0) return -1;
    for (int32_t i = 0; i < imports.count; ++i) {
        // Imports made for a table entry are not shared, even when module and importer are the
        // same.
        if (imports[i].module == moduleIndex && imports[i].importer == importerIndex &&
            imports[i].tableEntry == kNoTableEntry) {
            return i;
        }
    }
    const int32_t index = imports.Grow(1);
    if (index < 0) {
        outOfMemory = true;
        return -1;
    }
    new (&imports[index]) BuilderImport();
    imports[index].module = moduleIndex;
    imports[index].importer = importerIndex;
    return index;
}

int32_t ProgramBuilder::AddTableImport(int32_t tableEntry, TextRef importer) {
    // The module of a table import is the empty string, and each call adds a record of its own,
    // without a search for an equal one.
    const int32_t moduleIndex = AddString(TextRef());
    const int32_t importerIndex = AddString(importer);
    const int32_t index = moduleIndex < 0 || importerIndex < 0 ? -1 : imports.Grow(1);
    if (index < 0) {
        outOfMemory = true;
        return -1;
    }
    new (&imports[index]) BuilderImport();
    imports[index].module = moduleIndex;
    imports[index].importer = importerIndex;
    imports[index].tableEntry = tableEntry;
    return index;
}

int32_t ProgramBuilder::AddImportMember(int32_t importIndex, TextRef name, int32_t value) {
    if (importIndex < 0 || importIndex >= imports.count) return -1;
    const int32_t nameIndex = AddString(name);
    if (nameIndex < 0) return -1;
    BuilderImport& record = imports[importIndex];
    for (int32_t i = 0; i < record.symbols.count; ++i) {
        // For a name already present the value passed in is ignored and the first one stays.
        if (record.symbols[i].name == nameIndex) return i;
    }
    const int32_t index = record.symbols.Add(BuilderImportSymbol{nameIndex, value});
    if (index < 0) outOfMemory = true;
    return index;
}

int32_t ProgramBuilder::AddNative(TextRef name) {
    const int32_t found = natives.Find(name);
    if (found >= 0) return found;
    const int32_t index = natives.Add(String::FromRef(name));
    // Hashes are brought up to date at once so that the next Find covers the new name.
    if (index < 0 || !natives.UpdateHashes()) {
        outOfMemory = true;
        return -1;
    }
    return index;
}

bool ProgramBuilder::AddProgramReference(int32_t codeIndex, int32_t nameIndex, int32_t line) {
    if (programReferences.Add(ProgramReference{codeIndex, nameIndex, line}) >= 0) return true;
    outOfMemory = true;
    return false;
}

// ---------------------------------------------------------------------------
// Code

int32_t ProgramBuilder::EmitWord(uint32_t word) {
    if (codeCount == codeCapacity) {
        const int64_t grown = int64_t{codeCapacity} + kCodeGrowStep;
        // The limit keeps the size in bytes within 32 bits.
        if (grown > INT32_MAX / 4 || ResizeBlock(&code, size_t(grown) * 4) == nullptr) {
            outOfMemory = true;
            return -1;
        }
        codeCapacity = static_cast<int32_t>(grown);
    }
    // A jump was patched to the end of the code before this word existed, so the mark is put on
    // now, once.
    if (pendingTarget) {
        word |= kCodeJumpTarget;
        pendingTarget = false;
    }
    code[codeCount] = word;
    return codeCount++;
}

// Returns the index of the distance word, not of the instruction; it holds 0 until PatchJump gets
// this index.
int32_t ProgramBuilder::EmitJump(int32_t line) {
    if (EmitOp(kOpJump, line) < 0) return -1;
    return EmitWord(0);
}

int32_t ProgramBuilder::EmitIfNot(int32_t line, int32_t conditionSlot) {
    if (EmitOp(kOpIfNot, line) < 0) return -1;
    // The distance comes before the condition slot, so the index to patch is kept while the slot
    // is still to be written.
    const int32_t at = EmitWord(0);
    if (at < 0 || EmitWord(static_cast<uint32_t>(conditionSlot)) < 0) return -1;
    return at;
}

int32_t ProgramBuilder::EmitRelease(int32_t line, int32_t slot) {
    const int32_t at = EmitOp(kOpRelease, line);
    if (at < 0 || EmitWord(static_cast<uint32_t>(slot)) < 0) return -1;
    return at;
}

void ProgramBuilder::PatchJump(int32_t at, int32_t target) {
    // Also catches the -1 of an emit that failed. A target equal to codeCount is allowed: it means
    // the instruction emitted next.
    if (at < 0 || at >= codeCount || target < 0 || target > codeCount) {
        platform::BreakOrReport("ProgramBuilder: jump outside the code");
        return;
    }
    // The distance counts from the distance word itself: at 10 with target 15 stores 5, and at 20
    // with target 12 stores -8 as 0xFFFFFFF8.
    code[at] = static_cast<uint32_t>(target - at);
    // A jump to the end lands on the next instruction, not written yet.
    if (target == codeCount) {
        pendingTarget = true;
    } else {
        code[target] |= kCodeJumpTarget;
    }
}

void ProgramBuilder::SetWord(int32_t index, uint32_t word) {
    if (index < 0 || index >= codeCount) {
        platform::BreakOrReport("ProgramBuilder: word outside the code");
        return;
    }
    // Replaces the whole word, including a kCodeJumpTarget mark it may carry.
    code[index] = word;
}

void ProgramBuilder::TruncateCode(int32_t length) {
    // A length outside the code changes nothing, so a pending mark survives. Program references to
    // dropped words are not removed here.
    if (length >= 0 && length < codeCount) {
        // A jump that lands on the first dropped word lands on the next
        // word emitted there, which takes over its mark.
        pendingTarget = (code[length] & kCodeJumpTarget) != 0;
        codeCount = length;
    }
}

// ---------------------------------------------------------------------------
// Diagnostics

void ProgramBuilder::AddMessage(const String& text) {
    for (const String& message : messages) {
        // A text already reported is dropped, so repeating an error on the same line adds nothing.
        if (message.Equals(text.View())) return;
    }
    if (messages.Add(text) < 0) outOfMemory = true;
}

void ProgramBuilder::Report(int32_t line, TextRef text) {
    TextBuilder builder;
    builder.SetFormat("%03d: %s");
    builder.ArgInt(line + 1).ArgText(text);
    String message;
    builder.TakeString(message);
    if (builder.Failed()) {
        outOfMemory = true;
        return;
    }
    AddMessage(message);
}

String ProgramBuilder::MessagesText() const {
    String text;
    for (const String& message : messages) {
        text.Append(message);
        text.AppendText(TextRef(kMessageLineEnd));
    }
    return text;
}

String UnescapeBackslashes(TextRef text) {
    String out;
    if (text.length == 0) return out;
    // The result is never longer than the input, so one allocation is enough; Resize cuts it to
    // the n characters written.
    char* chars = out.Allocate(text.length);
    if (chars == nullptr) return out;
    int32_t n = 0;
    for (int32_t i = 0; i < text.length; ++i) {
        chars[n++] = text[i];
        // Skips the second of a pair, so pairs do not overlap: four backslashes become two, and
        // three also become two, the last one being kept alone.
        if (text[i] == '\\' && i + 1 < text.length && text[i + 1] == '\\') ++i;
    }
    out.Resize(n);
    return out;
}

}  // namespace script
