// Feeds arbitrary bytes to the script image check, then uses whatever passed
// the way the loader and the interpreter do, without checks of their own:
// every name, text, program, import and native the image names, every
// operand of every instruction against the storage it addresses (arrays of
// exactly the checked size, so the address sanitizer sees any overrun),
// every jump target, and the byte-order walk.
#include <cstdint>
#include <cstring>
#include <memory>

#include "runtime/base/log_hook.h"
#include "runtime/base/name_hash.h"
#include "script/compiler/image_writer.h"
#include "script/table/table_node.h"
#include "script/vm/opcodes.h"
#include "script/vm/script_image.h"

using namespace runtime;
using namespace script;

namespace {

// The sums from all the reads end here. The volatile store keeps the compiler from dropping reads
// whose results nothing else uses.
volatile uint32_t g_sink;

// Reads each byte of a text so that a length reaching past its storage shows up as an overrun. An
// empty text reads nothing and adds 0.
uint32_t Touch(TextRef text) {
    uint32_t sum = static_cast<uint32_t>(text.length);
    for (int32_t i = 0; i < text.length; ++i) sum += static_cast<uint8_t>(text.data[i]);
    return sum;
}

// Looks each name up again through the image's own find calls. Apart from the program lookup, the
// results are only added to the sum, so a miss or, for a duplicate name, another index is
// accepted.
uint32_t UseNames(const ScriptImage& image) {
    uint32_t sum = Touch(image.path.View()) + Touch(image.folder.View());
    for (int32_t i = 0; i < image.StringCount(); ++i) sum += Touch(image.StringAt(i));
    for (int32_t i = 0; i < image.NativeCount(); ++i) {
        sum += static_cast<uint32_t>(image.FindNative(image.NativeName(i)));
    }
    for (int32_t i = 0; i < image.ProgramCount(); ++i) {
        const int32_t found = image.FindProgram(image.ProgramName(i));
        // A negative result passes, but a name must never lead to program 0, the top level, not
        // even that program's own name (i is 0 too), nor to an index past the last program.
        if (found == 0 || found >= image.ProgramCount()) __builtin_trap();
        const ScriptProgram& program = image.Program(i);
        for (uint32_t v = 0; v < program.variables.count; ++v) {
            sum += static_cast<uint32_t>(image.FindVariable(i, image.VariableName(i, int32_t(v))));
        }
        // Reads the first code word, so a program needs a start that can be read even if its code
        // is never walked.
        sum += *image.ProgramCode(i);
    }
    for (int32_t i = 0; i < image.GlobalCount(); ++i) {
        sum += static_cast<uint32_t>(image.FindGlobal(image.GlobalName(i)));
    }
    for (int32_t i = 0; i < image.ImportCount(); ++i) {
        const ScriptImport& record = image.Import(i);
        sum += Touch(record.module.View()) + Touch(record.importer.View());
        for (const ScriptImportSymbol& symbol : record.symbols) sum += Touch(symbol.name.View());
        // The table entry is optional, and its index may be used on the children only when it is
        // not the marker for none.
        if (record.tableEntry != kNoTableEntry) {
            sum += image.table.children[uint32_t(record.tableEntry)].type;
            sum += image.TableSlot(record.tableEntry) == nullptr ? 0 : 1;
        }
    }
    return sum;
}

// Walks the code once from word 0, instruction by instruction, without following jumps. The arrays
// hold only zeros: what matters is that each operand lands inside them, not the value read.
uint32_t UseCode(const ScriptImage& image) {
    const uint32_t* code = image.Code();
    const int32_t n = image.CodeCount();
    std::unique_ptr<uint32_t[]> globals(new uint32_t[size_t(image.GlobalCount())]());
    std::unique_ptr<uint32_t[]> values(new uint32_t[size_t(image.importSymbolCount)]());
    uint32_t sum = 0;
    int32_t program = 0;
    std::unique_ptr<uint32_t[]> slots;
    std::unique_ptr<uint32_t[]> locals;
    for (int32_t at = 0; at < n;) {
        // Moves on by at most one program per instruction, so the program starts must ascend and
        // fall on instruction boundaries. Otherwise operands would be held against the wrong
        // program's storage.
        if (program + 1 < image.ProgramCount() && image.ProgramStart(program + 1) == at) ++program;
        // Fresh arrays for each program, so a slot valid only in a larger earlier program is
        // caught: with a bufferSize of 3, slots 0 to 2 are good and slot 3 is an overrun.
        if (at == image.ProgramStart(program)) {
            const ScriptProgram& record = image.Program(program);
            slots.reset(new uint32_t[size_t(record.bufferSize)]());
            locals.reset(new uint32_t[record.variables.count]());
        }
        const int32_t opcode = CodeWordOpcode(code[at]);
        // Operand k of the current instruction, where word 0 is the opcode word. It is signed, so
        // a negative index turns into a huge size_t below and misses the array.
        const auto o = [&](int32_t k) { return static_cast<int32_t>(code[at + k]); };
        const auto V = [&](int32_t k) { return slots[size_t(o(k))]; };
        const auto L = [&](int32_t k) {
            return locals[size_t(o(k))] + Touch(image.VariableName(program, o(k)));
        };
        const auto G = [&](int32_t k) {
            return globals[size_t(o(k))] + Touch(image.GlobalName(o(k)));
        };
        const auto N = [&](int32_t k) { return Touch(image.StringAt(o(k))); };
        // Symbols of all imports share one flat value array, while their names sit in each
        // import's own list. With firstSymbol 5 and symbol 2, this reads values[7] and the name of
        // symbols[2].
        const auto I = [&](int32_t importWord, int32_t symbolWord) {
            const ScriptImport& record = image.Import(o(importWord));
            return values[size_t(record.firstSymbol + o(symbolWord))] +
                   Touch(record.symbols[uint32_t(o(symbolWord))].name.View());
        };
        // A jump offset counts from its operand word, not from the opcode word. For an instruction
        // at 10 with k = 1, offset 4 reaches word 15 and offset -11 reaches word 0.
        const auto J = [&](int32_t k) { return code[at + k + o(k)]; };
        // The cases are grouped by operand layout. Words that index no storage are passed over,
        // such as word 3 of kOpConstIndex and word 2 of kOpUnary.
        switch (opcode) {
            case kOpNumber:
            case kOpEmpty:
            case kOpTypeName:
            case kOpLoadProgram:
            case kOpGoto:
            case kOpCall:
            case kOpFork:
            case kOpSleep:
            case kOpRelease:
                sum += V(1);
                break;
            case kOpString:
                sum += V(1) + N(2);
                break;
            case kOpGlobalRef:
                sum += V(1) + G(2);
                break;
            case kOpLocalRef:
                sum += V(1) + L(2);
                break;
            case kOpProgram:
                sum += V(1) + *image.ProgramCode(o(2));
                break;
            case kOpCount:
            case kOpAssign:
            case kOpSetArrayCount:
            case kOpCallKeep:
            case kOpTimeout:
            case kOpMove:
            case kOpSetContext:
                sum += V(1) + V(2);
                break;
            case kOpMember:
            case kOpInstanceVar:
            case kOpSetMember:
            case kOpSetInstanceVar:
                sum += V(1) + V(2) + N(3);
                break;
            case kOpElement:
            case kOpSetElement:
                sum += V(1) + V(2) + V(3);
                break;
            case kOpConstIndex:
            case kOpSetConstIndex:
                sum += V(1) + V(2) + N(4);
                break;
            case kOpImportRef:
                sum += V(1) + I(2, 3);
                break;
            // The limit is the image's own code word count: with 40 code words, counts 0 to 40
            // pass and 41 traps.
            case kOpArray:
            case kOpVector:
            case kOpSetElementCount:
                // Counts the interpreter allocates by.
                if (o(2) < 0 || o(2) > n) __builtin_trap();
                sum += V(1);
                break;
            case kOpSetGlobal:
                sum += G(1) + V(2);
                break;
            case kOpNewLocal:
                sum += L(1);
                break;
            case kOpSetLocal:
                sum += L(1) + V(2);
                break;
            case kOpSetImport:
                sum += I(1, 3) + V(2);
                break;
            // The name in word 4 is optional: -1 means none, and any other value must be a string
            // index.
            case kOpSetListElement:
                sum += V(1) + V(3) + (o(4) == -1 ? 0 : N(4));
                break;
            case kOpSetComponent:
                sum += V(1) + V(2);
                break;
            case kOpJump:
                sum += J(1);
                break;
            case kOpIfNot:
            case kOpWait:
                sum += J(1) + V(2);
                break;
            // The slot comes from the word before the opcode, which belongs to the preceding
            // instruction, so this one cannot open the code. kOpCollect below reaches back two
            // words in the same way.
            case kOpResume:
                sum += slots[code[at - 1]];
                break;
            case kOpCollect:
                sum += slots[code[at - 1]] + slots[code[at - 2]];
                break;
            case kOpUnary:
                sum += V(1) + V(3);
                break;
            case kOpBinary:
                sum += V(1) + V(3) + V(4);
                break;
            default:
                // Arguments lie in consecutive slots: with word 3 as 2 and word 4 as 3, slots 2, 3
                // and 4 are read. A count of 0 reads none. Opcodes with no case and no native call
                // have nothing to read here.
                if (IsNativeCallOpcode(opcode)) {
                    sum += V(1) + Touch(image.NativeName(o(2)));
                    for (int32_t i = 0; i < o(4); ++i) sum += slots[size_t(o(3) + i)];
                }
                break;
        }
        // A length of 0 marks an opcode with no known size. The walk could not advance past it and
        // would loop forever, so it traps.
        const int32_t length = InstructionLength(opcode);
        if (length == 0) __builtin_trap();
        at += length;
    }
    return sum;
}

void Quiet(uint32_t, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Static, so the hook is set once, on the first input, and stays for the whole process.
    static const LogLineHook saved = SetLogLineHook(Quiet);
    (void)saved;
    // An exact-size copy from the C library, so the address sanitizer sees
    // every read past the image's end.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size == 0 ? 1 : size]);
    // An empty input may come with a null data pointer, which memcpy must not be given.
    if (size > 0) memcpy(copy.get(), data, size);
    // No reference is taken on the image: copy keeps ownership of the block and must outlive every
    // use of it. A refused input is a normal end, not a failure.
    const ScriptImage* taken = ScriptImage::FromBlock(copy.get(), size);
    if (taken == nullptr) return 0;
    const ScriptImage& image = *taken;
    uint32_t sum = UseNames(image) + UseCode(image);
    TableNode table;
    // Builds a node tree from the image's table, which makes the loader's walk over the table's
    // entries run too.
    table.LoadImage(image.table);
    sum += uint32_t(table.Count());
    ImageWriter writer;
    // Comes last because the writer gets the same block the image was read from, and nothing reads
    // the image afterwards. If Start refuses, the walk is skipped; a false result from the walk
    // only changes the sum.
    if (writer.Start(copy.get(), int32_t(size), kImageWriterMarkOnly)) {
        sum += SwapScriptImage(writer, image) ? 1 : 0;
    }
    g_sink = sum;
    return 0;
}
