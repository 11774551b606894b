/*
 * Compiles a module text into a ProgramBuilder, lays a builder out as one image block, and can run
 * the start of a stored program without the virtual machine. The image writer reserves records as
 * zeroed arrays and fills them once the data they refer to is in place, so the order of its steps
 * matters: the path comes before the folder, the string pool before the imports, the code words
 * before the programs' code references. Table formulas go through the same parser but feed an
 * ExpressionCompiler. The evaluator works on a plain array of values and hands native calls,
 * imports and program values to a host.
 */
#include "script/compiler/module_compile.h"

#include <cstring>
#include <new>

#include "runtime/base/mspace.h"
#include "runtime/base/name_hash.h"
#include "runtime/files/blob_builder.h"
#include "script/compiler/expression_compiler.h"
#include "script/compiler/statement_parser.h"
#include "script/table/table_node.h"
#include "script/vm/script_image.h"
#include "script/vm/script_value.h"

namespace script {

bool CompileModule(ProgramBuilder& builder, TextRef text) {
    StatementParser parser(text, &builder);
    return parser.CompileModule();
}

// ---------------------------------------------------------------------------
// Writer

namespace {

// Bytes reserved per record. They must match the structs, because the records are afterwards
// reached by typed index: 3 imports reserve 120 bytes, and imports[2] has to begin at byte 80.
constexpr int32_t kImportRecordSize = 40;
constexpr int32_t kProgramRecordSize = 24;
constexpr int32_t kImportSymbolSize = 12;
constexpr int32_t kTableSlotSize = 4;

// A string reference at field sharing the bytes of pool entry index, which
// is already written at poolStrings (an offset of the string references).
void SharePoolString(BlobBuilder& blob, int32_t field, int32_t poolStrings, int32_t index) {
    // Nothing is copied, so many records can name one pool entry. A negative index stands for an
    // absent string and gives an empty reference without reading poolStrings, which is 0 when the
    // pool is empty.
    StrRef* reference = reinterpret_cast<StrRef*>(blob.At(field));
    if (index < 0) {
        reference->Clear();
        return;
    }
    const StrRef& pooled = reinterpret_cast<const StrRef*>(blob.At(poolStrings))[index];
    reference->Set(pooled.length, pooled.Data());
}

// Names at their slots with the given hashes, as a name map at field.
bool PutNames(BlobBuilder& blob, int32_t field, HashedStringArray& names) {
    // The hashes are written beside the names, so they must first cover the names the caller has
    // just filled in by slot.
    if (!names.UpdateHashes()) return false;
    return blob.PutHashedNames(blob.At(field), names);
}

}  // namespace

// The puts are chained on ok, so after the first failure none is tried and the result is null.
// Writing also changes the builder: its hashes are brought up to date, and names of globals may be
// added to its string pool.
void* WriteModuleImage(ProgramBuilder& builder, TextRef path, uint32_t* size) {
    if (size != nullptr) *size = 0;
    BlobBuilder blob;
    if (!blob.Start() || !builder.UpdateProgramHashes() || !builder.natives.UpdateHashes()) {
        return nullptr;
    }
    // The address is taken anew on each use, and records are remembered as offsets, so no pointer
    // into the block is kept across a put that may move it.
    auto header = [&]() { return reinterpret_cast<ScriptImage*>(blob.At(0)); };
    const int32_t importCount = builder.imports.count;
    bool ok =
        blob.Align(4) && blob.PutZeroArray(&header()->imports, importCount, kImportRecordSize);
    ok = ok && blob.PutHashedNames(&header()->programNames, builder.programNames);
    ok = ok && blob.PutBytes(&header()->path, path.data, path.length);
    if (ok) {
        // The folder shares the path's bytes up to and including the last backslash: for
        // a\b\c.script slash is 3 and the folder is the first 4 characters, a\b\. Without a
        // backslash the folder is not set.
        int32_t slash = -1;
        for (int32_t i = 0; i < path.length; ++i) {
            if (path.data[i] == '\\') slash = i;
        }
        if (slash >= 0) {
            ScriptImage* h = header();
            h->folder.Set(uint32_t(slash + 1), h->path.Data());
        }
    }
    ok = ok && blob.PutStringArray(&header()->strings, builder.strings.data, builder.strings.count);
    // Kept as an offset and not as a pointer, because the block goes on growing while the imports
    // are filled in.
    const int32_t poolStrings =
        ok && builder.strings.count > 0
            ? int32_t(reinterpret_cast<uint8_t*>(header()->strings.Items()) - blob.At(0))
            : 0;
    ok = ok && blob.PutHashedNames(&header()->natives, builder.natives);

    // Numbers the symbols of all imports in one sequence: imports with 2, 0 and 3 symbols get
    // firstSymbol 0, 2 and 2, and the total stored in the header is 5.
    int32_t symbolCount = 0;
    for (int32_t i = 0; ok && i < importCount; ++i) {
        const BuilderImport& source = builder.imports[i];
        const int32_t record =
            int32_t(reinterpret_cast<uint8_t*>(&header()->imports[uint32_t(i)]) - blob.At(0));
        auto at = [&]() { return reinterpret_cast<ScriptImport*>(blob.At(record)); };
        at()->line = source.line;
        SharePoolString(blob, record + int32_t(offsetof(ScriptImport, module)), poolStrings,
                        source.module);
        SharePoolString(blob, record + int32_t(offsetof(ScriptImport, importer)), poolStrings,
                        source.importer);
        at()->tableEntry = source.tableEntry;
        at()->one = kImportRecordMark;
        ok = blob.Align(4) &&
             blob.PutZeroArray(&at()->symbols, source.symbols.count, kImportSymbolSize);
        for (int32_t s = 0; ok && s < source.symbols.count; ++s) {
            const int32_t symbol =
                int32_t(reinterpret_cast<uint8_t*>(&at()->symbols[uint32_t(s)]) - blob.At(0));
            // The record's own offset is passed as the field, so the name reference has to stay
            // the first member of ScriptImportSymbol.
            SharePoolString(blob, symbol, poolStrings, source.symbols[s].name);
            reinterpret_cast<ScriptImportSymbol*>(blob.At(symbol))->value = source.symbols[s].value;
        }
        at()->firstSymbol = symbolCount;
        symbolCount += source.symbols.count;
    }

    // Global variables at their slots, hashed in lower case.
    if (ok) {
        HashedStringArray globals;
        ok = builder.globalSlots == 0 || globals.Grow(builder.globalSlots) >= 0;
        baseArray<int32_t> pool;
        ok = ok && (builder.globalSlots == 0 || pool.Grow(builder.globalSlots) >= 0);
        // -1 marks a slot no global symbol claims; such a slot keeps an empty name and is passed
        // over when the hashes are replaced.
        for (int32_t s = 0; ok && s < builder.globalSlots; ++s) pool[s] = -1;
        for (const Symbol* symbol : builder.globalSymbols) {
            // globalSymbols also holds import symbols, whose slots are numbered by the caller of
            // AddImportSymbol and must not land in this array.
            if (!ok || symbol->symbolClass != kSymbolGlobal) continue;
            if (symbol->slot < 0 || symbol->slot >= builder.globalSlots) continue;
            globals[symbol->slot] = symbol->name;
            // The pool has already been written to the block, so a name added now does not reach
            // the image's strings. The index only serves to get the lower-case hash.
            pool[symbol->slot] = builder.AddString(symbol->name);
            // A name the pool could not take has no lower-case hash.
            ok = pool[symbol->slot] >= 0;
        }
        // Has to run before the loop below, which replaces the hash of each named slot with the
        // lower-case one; run afterwards, it could undo that.
        ok = ok && globals.UpdateHashes();
        for (int32_t s = 0; ok && s < builder.globalSlots; ++s) {
            if (pool[s] < 0) continue;
            globals.hashes[s] = builder.LowerHash(pool[s]);
            // Without its lower-case copy the hash is not the name's.
            ok = builder.lowerNames[pool[s]].filled;
        }
        ok = ok && blob.PutHashedNames(&header()->globals, globals);
    }

    const int32_t programCount = builder.programs.count;
    ok = ok && blob.Align(4) &&
         blob.PutZeroArray(&header()->programs, programCount, kProgramRecordSize);
    for (int32_t p = 0; ok && p < programCount; ++p) {
        const BuilderProgram& source = builder.programs[p];
        const int32_t record =
            int32_t(reinterpret_cast<uint8_t*>(&header()->programs[uint32_t(p)]) - blob.At(0));
        auto at = [&]() { return reinterpret_cast<ScriptProgram*>(blob.At(record)); };
        at()->publicCount = source.publicCount;
        at()->bufferSize = source.bufferSize;
        // The array must reach the highest slot, not just the number of symbols: slots 0 and 3
        // give 4 names, with 1 and 2 left empty.
        int32_t slots = 0;
        for (const Symbol* symbol : source.variables) {
            if (symbol->slot + 1 > slots) slots = symbol->slot + 1;
        }
        HashedStringArray names;
        ok = slots == 0 || names.Grow(slots) >= 0;
        for (const Symbol* symbol : source.variables) {
            // When several variables share a slot, the one latest in the list gives the name.
            if (ok && symbol->slot >= 0) names[symbol->slot] = symbol->name;
        }
        ok = ok && PutNames(blob, record + int32_t(offsetof(ScriptProgram, variables)), names);
    }
    ok = ok && blob.Align(4) &&
         blob.PutArray(&header()->code, reinterpret_cast<const int32_t*>(builder.code),
                       builder.codeCount);
    // The code references wait until here because the words have an address in the block only
    // after the code array is put. Nothing is put inside this loop, so plain pointers are enough.
    for (int32_t p = 0; ok && p < programCount; ++p) {
        ScriptImage* h = header();
        const int32_t index = builder.programs[p].codeIndex;
        const uint32_t* words = h->code.Items();
        // A program that has no words of its own starts at the end.
        if (words != nullptr) h->programs[uint32_t(p)].code.Set(words + index);
    }
    header()->importSymbolCount = symbolCount;
    if (ok && builder.table != nullptr && builder.table->Count() > 0) {
        ok = builder.table->WriteImage(blob, int32_t(offsetof(ScriptImage, table)));
        // Table slots, one 4-byte word per table entry, are reserved only if at least one import
        // belongs to a table entry; otherwise the header's array is left alone.
        bool tableImport = false;
        for (const BuilderImport& record : builder.imports) {
            tableImport = tableImport || record.tableEntry != kNoTableEntry;
        }
        if (ok && tableImport) {
            ok = blob.Align(4) &&
                 blob.PutZeroArray(&header()->tableSlots, builder.table->Count(), kTableSlotSize);
        }
    }
    if (!ok) return nullptr;
    // The size is read before TakeBlock gives the block away. On every failure path it stays at
    // the 0 set on entry.
    if (size != nullptr) *size = uint32_t(blob.Used());
    return blob.TakeBlock();
}

// ---------------------------------------------------------------------------
// Table formulas

bool ScriptCompiler::CompileExpressions(TextRef text, ExpressionCompiler& compiler) {
    // The parser writes to this builder, while the expressions themselves are collected in
    // compiler, which is tied to the same builder below.
    StatementParser parser(text, this);
    ProgramContext context;
    compiler.builder = this;
    compiler.scriptCompiler = this;
    compiler.context = &context;
    compiler.expressionOnly = true;
    for (;;) {
        // An empty expression between two ";" ends nothing: the scan goes
        // on while a ";" follows, so "a;;b" keeps b.
        parser.ScanExpression(compiler, false);
        // A token other than ";" is put back and ends the loop, so text after the last expression
        // is left unread and is not reported here.
        if (parser.NextToken() != kScriptTokenSemicolon) {
            parser.Unread();
            break;
        }
        parser.Consume();
        compiler.trailingSeparators = true;
        compiler.AddToken(kExprTokenSeparator, parser.parser.line);
    }
    // Must come while context still exists: the symbols to release are found by comparing their
    // owner with its address.
    CloseContextSymbols(parser.parser.line, &context);
    // The context lives on this frame only.
    compiler.context = nullptr;
    return true;
}

// ---------------------------------------------------------------------------
// Parameter defaults

bool EvaluateProgramDefaults(const ScriptImage& image, int32_t program, int32_t maxWords,
                             ProgramDefaultsHost& host) {
    if (program < 0 || program >= image.ProgramCount()) return false;
    const ScriptProgram& record = image.Program(program);
    const int32_t count = record.bufferSize > 0 ? record.bufferSize : 0;
    ScriptValue* values = count > 0 ? new (std::nothrow) ScriptValue[size_t(count)] : nullptr;
    // Running out of memory also gives false, and the host's Finished is then not called.
    if (count > 0 && values == nullptr) return false;
    // Operands are compared as unsigned, so a negative slot is refused like one that is too large.
    // With 3 values, word 2 gives the last one, while 3 and 0xFFFFFFFF give null and the
    // instruction has no effect.
    auto slot = [&](uint32_t word) -> ScriptValue* {
        return word < uint32_t(count) ? &values[word] : nullptr;
    };
    const int32_t start = image.ProgramStart(program);
    const int32_t end = image.CodeCount();
    const uint32_t* code = image.Code();
    // Added in 64 bits so that a large maxWords cannot overflow. From start 100 with maxWords 20
    // the bound is 120; if the code has 110 words, the limit becomes 110.
    const int64_t bound = maxWords < 0 ? end : int64_t{start} + maxWords;
    const int32_t limit = bound < end ? int32_t(bound) : end;
    for (int32_t at = start; at < limit;) {
        const uint32_t word = code[at];
        const int32_t opcode = CodeWordOpcode(word);
        int32_t length = InstructionLength(opcode);
        // A word without a known length is stepped over singly, so the loop still moves forward
        // and ends.
        if (length <= 0) length = 1;
        // An instruction cut off by the limit is not run, so the operands read below lie inside
        // the code. Jumps are not followed: they are skipped like other opcodes without a case.
        if (opcode == kOpEnd || at + length > limit) break;
        const uint32_t* operand = code + at + 1;
        ScriptValue* a = length > 1 ? slot(operand[0]) : nullptr;
        switch (opcode) {
            case kOpNumber:
                if (a != nullptr) {
                    float number;
                    // The operand word holds the float's bits, so they are copied, not converted
                    // as an integer would be.
                    memcpy(&number, &operand[1], sizeof(number));
                    a->ReleaseContents();
                    a->SetNumber(number);
                }
                break;
            case kOpString:
                if (a != nullptr && operand[1] < uint32_t(image.StringCount())) {
                    a->ReleaseContents();
                    a->SetString(image.StringAt(int32_t(operand[1])));
                }
                break;
            case kOpProgram:
                if (a != nullptr) {
                    a->ReleaseContents();
                    a->Clear();
                    if (int32_t(operand[1]) >= 0) host.SetProgram(*a, image, int32_t(operand[1]));
                }
                break;
            case kOpImportRef:
                if (a != nullptr && operand[1] < uint32_t(image.ImportCount())) {
                    const ScriptImport& import = image.Import(int32_t(operand[1]));
                    TextRef name;
                    // A symbol index outside the record leaves name empty, and the host is still
                    // asked.
                    if (operand[2] < import.symbols.count) {
                        name = import.symbols[operand[2]].name.View();
                    }
                    host.ResolveImport(*a, image, import, name);
                }
                break;
            case kOpMove:
            case kOpSetContext: {
                ScriptValue* b = slot(operand[1]);
                if (a != nullptr && b != nullptr && a != b) a->Assign(*b);
                break;
            }
            // These are not computed here. Their destination is emptied, so a later move copies an
            // empty value and not one left from an earlier instruction.
            case kOpEmpty:
            case kOpGlobalRef:
            case kOpLocalRef:
            case kOpCount:
            case kOpMember:
            case kOpElement:
            case kOpConstIndex:
            case kOpInstanceVar:
            case kOpTimeout:
            case kOpUnary:
            case kOpBinary:
                if (a != nullptr) {
                    a->ReleaseContents();
                    a->Clear();
                }
                break;
            default:
                if (IsNativeCallOpcode(opcode) && a != nullptr &&
                    operand[1] < uint32_t(image.NativeCount())) {
                    const uint32_t first = operand[2];
                    const uint32_t arguments = operand[3];
                    ScriptValue* argument = nullptr;
                    // Written as a subtraction so that first + arguments cannot wrap. With 8
                    // values, first 6 and 2 arguments fit; 3 do not, and the call is then made
                    // with null and count 0.
                    if (arguments > 0 && first < uint32_t(count) &&
                        arguments <= uint32_t(count) - first) {
                        argument = &values[first];
                    }
                    a->ReleaseContents();
                    a->Clear();
                    host.CallNative(image.NativeName(int32_t(operand[1])), *a, argument,
                                    argument != nullptr ? int32_t(arguments) : 0);
                }
                break;
        }
        at += length;
    }
    // The host must take what it needs during this call. A program without a buffer gives null and
    // 0.
    host.Finished(values, count);
    for (int32_t i = 0; i < count; ++i) values[i].ReleaseContents();
    delete[] values;
    return true;
}

}  // namespace script
