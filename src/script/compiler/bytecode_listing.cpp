/*
 * Writes compiled scripts out as readable text and reports how value slots are used. ListImage
 * goes through the programs of an image, and WriteBytecodeListing walks one program's
 * instructions, each line made by WriteInstructionLine and InstructionText. The text forms are
 * split over ValueText, StoreText, FlowText and NativeCallText, tried in that order until one
 * knows the opcode. SlotUsage makes the same walk but prints nothing: it learns from OperandKinds
 * which operand words read or write slots. Instructions vary in length, so a walk must start on an
 * opcode word and step by ListedInstructionLength.
 */
#include "script/compiler/bytecode_listing.h"

#include <bit>

#include "script/table/table_node.h"
#include "script/table/table_value_text.h"
#include "script/vm/opcodes.h"
#include "script/vm/script_image.h"
#include "script/vm/script_operators.h"

namespace script {

namespace {

constexpr TextRef kLineEnd("\r\n", 2);
constexpr TextRef kDashLine("--------------------------------------------------------", 56);

// What each operand word of an instruction is.
enum OperandKind : char {
    kDest = 'D',      // value slot written by the instruction
    kRead = 'V',      // value slot read
    kFloat = 'F',     // float bits
    kText = 'N',      // string pool entry
    kGlobal = 'G',    // global variable
    kLocal = 'L',     // local variable
    kProgram = 'P',   // program index
    kConstant = 'C',  // plain number
    kImport = 'I',    // import or symbol
    kJump = 'J',      // jump offset
    kOperator = 'O',  // operator code
    kNative = 'K',    // native index
    kArguments = 'A'  // first of the run of arguments the next word counts
};

// One letter for each operand word in order, so letter k, counted from 0, describes the word k + 1
// after the opcode. SlotUsage acts on kDest, kRead and kArguments only, so a slot operand given
// another letter drops out of its report. An opcode that is neither listed nor a native call gives
// an empty text.
const char* OperandKinds(int32_t opcode) {
    switch (opcode) {
        case kOpNumber:
            return "DF";
        case kOpString:
            return "DN";
        case kOpEmpty:
            return "D";
        case kOpGlobalRef:
            return "DG";
        case kOpLocalRef:
            return "DL";
        case kOpProgram:
            return "DP";
        case kOpTypeName:
        case kOpArray:
        case kOpVector:
            return "DC";
        case kOpCount:
        case kOpCallKeep:
        case kOpTimeout:
        case kOpMove:
        case kOpSetContext:
            return "DV";
        case kOpMember:
        case kOpInstanceVar:
            return "DVN";
        case kOpElement:
            return "DVV";
        case kOpConstIndex:
            return "DVCN";
        case kOpImportRef:
            return "DII";
        case kOpSetGlobal:
            return "GV";
        case kOpNewLocal:
            return "L";
        case kOpSetLocal:
            return "LV";
        // Both slots count as read: an assignment is not recorded as a write of its first slot,
        // although ValueText lists it in the same form as a move.
        case kOpAssign:
        case kOpSetArrayCount:
            return "VV";
        case kOpSetElementCount:
            return "VC";
        case kOpSetMember:
        case kOpSetInstanceVar:
            return "VVN";
        case kOpSetElement:
            return "VVV";
        case kOpSetConstIndex:
            return "VVCN";
        case kOpSetImport:
            return "IVI";
        case kOpSetListElement:
            return "VCVN";
        case kOpSetComponent:
            return "VVC";
        case kOpJump:
            return "J";
        case kOpIfNot:
        case kOpWait:
            return "JV";
        case kOpLoadProgram:
        case kOpGoto:
        case kOpCall:
        case kOpFork:
        case kOpSleep:
        case kOpRelease:
            return "V";
        case kOpDebug:
            return "C";
        case kOpUnary:
            return "DOV";
        case kOpBinary:
            return "DOVV";
        default:
            // Native calls are told by a test on the opcode, not by a case label, since flag bits
            // such as kNativeWaitCall are part of the opcode.
            return IsNativeCallOpcode(opcode) ? "DKAC" : "";
    }
}

// The text goes in as the argument of a %s rather than as the appended text itself, so a percent
// sign in a name is not taken for a placeholder.
void Text(TextBuilder& out, TextRef text) {
    out.Append(TextRef("%s")).ArgText(text);
}
void Slot(TextBuilder& out, uint32_t word) {
    out.Append(TextRef("%02d")).ArgInt(static_cast<int32_t>(word));
}
void Hex4(TextBuilder& out, int32_t value) {
    out.Append(TextRef("%04X")).ArgInt(value);
}

// Names from the image, each checked against its table: a listing of a
// damaged program must not read past them.
TextRef StringName(const ScriptImage& image, uint32_t i) {
    // The unsigned comparison also turns away an index that would be negative as a signed number.
    return i < uint32_t(image.StringCount()) ? image.StringAt(int32_t(i)) : TextRef("?");
}
TextRef GlobalName(const ScriptImage& image, uint32_t i) {
    return i < uint32_t(image.GlobalCount()) ? image.GlobalName(int32_t(i)) : TextRef("?");
}
TextRef LocalName(const ScriptImage& image, int32_t program, uint32_t i) {
    // A local's index counts within its own program, so the same number can name different
    // variables in different programs.
    return i < image.Program(program).variables.count ? image.VariableName(program, int32_t(i))
                                                      : TextRef("?");
}
TextRef NativeName(const ScriptImage& image, uint32_t i) {
    return i < uint32_t(image.NativeCount()) ? image.NativeName(int32_t(i)) : TextRef("?");
}

// The offset counts words from the operand that holds it, and may be negative. For a jump at word
// 10 the operand is word 11: an offset of 5 leads to word 16, printed as byte address 0040, and -5
// leads to word 6, printed as 0018.
void JumpTarget(TextBuilder& out, int32_t operandIndex, uint32_t offset) {
    Hex4(out, (operandIndex + static_cast<int32_t>(offset)) * 4);
}

void Operator(TextBuilder& out, uint32_t code) {
    const String text = OperatorListingText(static_cast<int32_t>(code));
    Text(out, text.View());
}

// The forms of the instructions that write a value slot: "slot :  " and
// where the value comes from. False for the other opcodes.
bool ValueText(const ScriptImage& image, TextBuilder& out, int32_t program, const uint32_t* w,
               int32_t opcode) {
    const auto arrow = [&](uint32_t slot) {
        Slot(out, slot);
        out.Append(TextRef(" :  "));
    };
    switch (opcode) {
        case kOpNumber:
            arrow(w[1]);
            // The word holds the bits of a float, not a number to convert: 0x3FC00000 prints as
            // 1.500.
            out.Append(TextRef("%5.3f")).ArgFloat(double(std::bit_cast<float>(w[2])));
            return true;
        case kOpString:
            arrow(w[1]);
            out.Append(TextRef("\""));
            Text(out, StringName(image, w[2]));
            out.Append(TextRef("\""));
            return true;
        case kOpEmpty:
            arrow(w[1]);
            out.Append(TextRef("<0>"));
            return true;
        case kOpGlobalRef:
            arrow(w[1]);
            out.Append(TextRef("global "));
            Text(out, GlobalName(image, w[2]));
            return true;
        case kOpLocalRef:
            arrow(w[1]);
            Text(out, LocalName(image, program, w[2]));
            return true;
        case kOpProgram:
            arrow(w[1]);
            // -1 stands for a missing program; any other index outside the image leaves the
            // brackets empty.
            if (static_cast<int32_t>(w[2]) == -1) {
                out.Append(TextRef("<0> (missing program)"));
            } else {
                out.Append(TextRef("program ["));
                if (w[2] < uint32_t(image.ProgramCount())) {
                    Text(out, image.ProgramName(int32_t(w[2])));
                }
                out.Append(TextRef("]"));
            }
            return true;
        case kOpTypeName:
            arrow(w[1]);
            out.Append(TextRef("type %d")).ArgInt(static_cast<int32_t>(w[2]));
            return true;
        case kOpCount:
            arrow(w[1]);
            Slot(out, w[2]);
            out.Append(TextRef(".count"));
            return true;
        case kOpMember:
        case kOpInstanceVar:
            arrow(w[1]);
            Slot(out, w[2]);
            out.Append(TextRef("."));
            Text(out, StringName(image, w[3]));
            return true;
        case kOpElement:
            arrow(w[1]);
            Slot(out, w[2]);
            out.Append(TextRef("["));
            Slot(out, w[3]);
            out.Append(TextRef("]"));
            return true;
        case kOpConstIndex:
            arrow(w[1]);
            Slot(out, w[2]);
            out.Append(TextRef("[%d]")).ArgInt(static_cast<int32_t>(w[3]));
            return true;
        case kOpImportRef:
            arrow(w[1]);
            Text(out, ImportText(image, static_cast<int32_t>(w[2])).View());
            out.Append(TextRef(".%d")).ArgInt(static_cast<int32_t>(w[3]));
            return true;
        case kOpArray:
            arrow(w[1]);
            out.Append(TextRef("array [%d]")).ArgInt(static_cast<int32_t>(w[2]));
            return true;
        case kOpVector:
            arrow(w[1]);
            out.Append(TextRef("vector [%d]")).ArgInt(static_cast<int32_t>(w[2]));
            return true;
        case kOpAssign:
        case kOpMove:
            arrow(w[1]);
            Slot(out, w[2]);
            return true;
        case kOpCallKeep:
            arrow(w[1]);
            out.Append(TextRef("call "));
            Slot(out, w[2]);
            return true;
        case kOpTimeout:
            arrow(w[1]);
            out.Append(TextRef("timeout "));
            Slot(out, w[2]);
            return true;
        case kOpUnary:
            arrow(w[1]);
            Operator(out, w[2]);
            out.Append(TextRef(" "));
            Slot(out, w[3]);
            return true;
        case kOpBinary:
            arrow(w[1]);
            // The operator sits in word 2, ahead of both operands, but is printed between them.
            // With slots 4, 5 and 6 in words 1, 3 and 4 and + as the operator's text, the line
            // reads 04 :  05 + 06.
            Slot(out, w[3]);
            out.Append(TextRef(" "));
            Operator(out, w[2]);
            out.Append(TextRef(" "));
            Slot(out, w[4]);
            return true;
        default:
            return false;
    }
}

// The forms of the instructions that store into variables, elements and
// members. False for the other opcodes.
bool StoreText(const ScriptImage& image, TextBuilder& out, int32_t program, const uint32_t* w,
               int32_t opcode) {
    switch (opcode) {
        case kOpSetGlobal:
            out.Append(TextRef("global "));
            Text(out, GlobalName(image, w[1]));
            out.Append(TextRef(" <- "));
            Slot(out, w[2]);
            return true;
        case kOpNewLocal:
            out.Append(TextRef("local "));
            Text(out, LocalName(image, program, w[1]));
            return true;
        case kOpSetLocal:
            out.Append(TextRef("local "));
            Text(out, LocalName(image, program, w[1]));
            out.Append(TextRef(" <- "));
            Slot(out, w[2]);
            return true;
        case kOpSetContext:
            out.Append(TextRef("context "));
            Slot(out, w[1]);
            out.Append(TextRef(" <- "));
            Slot(out, w[2]);
            return true;
        case kOpSetElementCount:
            Slot(out, w[1]);
            out.Append(TextRef(".count <- %d")).ArgInt(static_cast<int32_t>(w[2]));
            return true;
        case kOpSetArrayCount:
            Slot(out, w[1]);
            out.Append(TextRef(".count <- "));
            Slot(out, w[2]);
            return true;
        case kOpSetMember:
        case kOpSetInstanceVar:
            // The value is in word 2 and the name in word 3, the reverse of the printed order.
            Slot(out, w[1]);
            out.Append(TextRef("."));
            Text(out, StringName(image, w[3]));
            out.Append(TextRef(" = "));
            Slot(out, w[2]);
            return true;
        case kOpSetElement:
            Slot(out, w[1]);
            out.Append(TextRef("["));
            Slot(out, w[2]);
            out.Append(TextRef("] = "));
            Slot(out, w[3]);
            return true;
        case kOpSetConstIndex:
            Slot(out, w[1]);
            // Here the index is word 3 and the value word 2; kOpSetListElement has them the other
            // way round.
            out.Append(TextRef("[%d] = ")).ArgInt(static_cast<int32_t>(w[3]));
            Slot(out, w[2]);
            return true;
        case kOpSetImport:
            Text(out, ImportText(image, static_cast<int32_t>(w[1])).View());
            out.Append(TextRef(".%d <- ")).ArgInt(static_cast<int32_t>(w[3]));
            Slot(out, w[2]);
            return true;
        case kOpSetListElement:
            Slot(out, w[1]);
            out.Append(TextRef("[%d] = ")).ArgInt(static_cast<int32_t>(w[2]));
            Slot(out, w[3]);
            return true;
        case kOpSetComponent:
            Slot(out, w[1]);
            out.Append(TextRef("[%d] = ")).ArgInt(static_cast<int32_t>(w[3]));
            Slot(out, w[2]);
            return true;
        default:
            return false;
    }
}

// The forms of jumps, program calls, waits and markers. False for the other
// opcodes.
bool FlowText(TextBuilder& out, const uint32_t* w, int32_t opcode, int32_t at) {
    // Instructions that name one slot after a word.
    const auto named = [&](const char* word) {
        out.Append(TextRef(word));
        Slot(out, w[1]);
    };
    switch (opcode) {
        case kOpJump:
            out.Append(TextRef("jump "));
            JumpTarget(out, at + 1, w[1]);
            return true;
        case kOpIfNot:
        case kOpWait:
            // The jump offset comes before the tested slot in the code, though the text shows the
            // slot first.
            out.Append(opcode == kOpIfNot ? TextRef("if not(") : TextRef("wait("));
            Slot(out, w[2]);
            out.Append(TextRef(") jump "));
            JumpTarget(out, at + 1, w[1]);
            return true;
        case kOpLoadProgram:
            named("loadProc ");
            return true;
        case kOpGoto:
            named("goto ");
            return true;
        case kOpCall:
            named("call ");
            return true;
        case kOpFork:
            named("fork ");
            return true;
        case kOpSleep:
            named("sleep ");
            return true;
        case kOpRelease:
            named("cleanup ");
            return true;
        case kOpResume:
            out.Append(TextRef("resume"));
            return true;
        case kOpCollect:
            out.Append(TextRef("..    resume"));
            return true;
        case kOpDebug:
            out.Append(TextRef("debug"));
            return true;
        case kOpReturn:
            out.Append(TextRef("return"));
            return true;
        case kOpStartMarker:
            out.Append(TextRef("suspend"));
            return true;
        case kOpSliceCheck:
            out.Append(TextRef("----slice----"));
            return true;
        default:
            return false;
    }
}

// Arguments lie in consecutive slots, of which the code gives the first and the count: words 5, 2,
// 7, 3 after the opcode print as slot 05, the name of native 2 and (07, 08, 09).
void NativeCallText(const ScriptImage& image, TextBuilder& out, const uint32_t* w, int32_t opcode) {
    Slot(out, w[1]);
    out.Append(TextRef(" :  "));
    Text(out, NativeName(image, w[2]));
    out.Append(TextRef("("));
    const int32_t count = static_cast<int32_t>(w[4]);
    for (int32_t i = 0; i < count; ++i) {
        if (i > 0) out.Append(TextRef(", "));
        Slot(out, w[3] + uint32_t(i));
    }
    out.Append(TextRef(")"));
    // These two are flag bits in the opcode, so a call may show either, both or neither.
    if ((opcode & kNativeReserveResult) != 0) out.Append(TextRef(", reserve"));
    if ((opcode & kNativeWaitCall) != 0) out.Append(TextRef(", wait"));
}

// The text after the line prefix of the instruction at word index at.
void InstructionText(const ScriptImage& image, TextBuilder& out, int32_t program,
                     const uint32_t* code, int32_t at) {
    const uint32_t* w = code + at;
    const int32_t opcode = CodeWordOpcode(w[0]);
    // A form function that does not know the opcode returns false without having written anything,
    // so the next can try. An opcode that none of them knows leaves the line with its prefix
    // alone.
    if (ValueText(image, out, program, w, opcode) || StoreText(image, out, program, w, opcode) ||
        FlowText(out, w, opcode, at)) {
        return;
    }
    if (IsNativeCallOpcode(opcode)) NativeCallText(image, out, w, opcode);
}

void NameList(TextBuilder& out, const ScriptImage& image, int32_t program, int32_t first,
              int32_t last) {
    for (int32_t i = first; i < last; ++i) {
        if (i > first) out.Append(TextRef(", "));
        Text(out, image.VariableName(program, i));
    }
}

void ProgramHeader(const ScriptImage& image, TextBuilder& out, int32_t program) {
    const ScriptProgram& record = image.Program(program);
    const int32_t count = static_cast<int32_t>(record.variables.count);
    // The public variables come first in the list. The cap keeps a record that claims more of them
    // than exist from reading past the names: with 5 variables, a public count of 2 lists 0 and 1
    // as public and 2 to 4 as local, and a count of 9 lists all 5 as public.
    const int32_t publicCount = record.publicCount < count ? record.publicCount : count;
    if (publicCount > 0) {
        out.Append(TextRef("  (public) "));
        NameList(out, image, program, 0, publicCount);
        out.Append(kLineEnd);
    }
    if (count > publicCount) {
        out.Append(TextRef("  (local)  "));
        NameList(out, image, program, publicCount, count);
        out.Append(kLineEnd);
    }
    if (record.bufferSize != 0) {
        out.Append(TextRef("  (buffer) %d")).ArgInt(record.bufferSize);
        out.Append(kLineEnd);
    }
}

// Children of a node as the loader reads them: only a table's are checked
// with the image, those of any other type may hold anything.
uint32_t ChildCount(const TableImageNode& node) {
    return node.type == uint32_t(kScriptEmpty) ? node.children.count : 0;
}

// The value texts of a table row, separated by two blanks.
void RowValues(TextBuilder& out, const TableImageNode& row) {
    if (ChildCount(row) == 0) {
        Text(out, ImageNodeValueText(row).View());
        return;
    }
    const TableImageNode& first = row.children[0];
    // When the first child has children of its own, only that child is listed and the others are
    // left out: a row of (1, 2) and (3, 4) prints 1 and 2.
    const TableImageNode& values = ChildCount(first) > 0 ? first : row;
    for (uint32_t i = 0; i < ChildCount(values); ++i) {
        if (i > 0) out.Append(TextRef("  "));
        Text(out, ImageNodeValueText(values.children[i]).View());
    }
}

// The sections of the image's embedded table, then the dash line.
void ListTable(const ScriptImage& image, TextBuilder& out) {
    const TableImageNode& root = image.table;
    if (ChildCount(root) == 0) return;
    for (uint32_t i = 0; i < ChildCount(root); ++i) {
        const TableImageNode& section = root.children[i];
        out.Append(TextRef("["));
        // Names are counted apart from the children, so a section past the last name gets empty
        // brackets.
        if (i < root.names.count) Text(out, root.names[i].View());
        out.Append(TextRef("]")).Append(kLineEnd);
        for (uint32_t j = 0; j < ChildCount(section); ++j) {
            out.Append(TextRef("  "));
            if (j < section.names.count) Text(out, section.names[j].View());
            out.Append(TextRef(": "));
            RowValues(out, section.children[j]);
            out.Append(kLineEnd);
        }
        out.Append(kLineEnd);
    }
    out.Append(kDashLine).Append(kLineEnd);
}

}  // namespace

// Callers take 0 as the end of the walk; stepping by it would leave them on the same word for
// ever.
int32_t ListedInstructionLength(int32_t opcode) {
    // The program end closes the walk rather than being listed.
    return opcode == kOpEnd ? 0 : InstructionLength(opcode);
}

String OperatorListingText(int32_t code) {
    const TextRef known = OperatorText(code);
    if (!(known.length == 1 && known.data[0] == '?')) return String::FromRef(known);
    // The listing shows an unknown operator by its number.
    TextBuilder out;
    out.Append(TextRef("%d")).ArgInt(code);
    String result;
    out.TakeString(result);
    return result;
}

String ImportText(const ScriptImage& image, int32_t i) {
    TextBuilder out;
    out.Append(TextRef("["));
    // An index outside the image's imports gives empty brackets.
    if (i >= 0 && i < image.ImportCount()) Text(out, image.Import(i).module.View());
    out.Append(TextRef("]"));
    String result;
    out.TakeString(result);
    return result;
}

void WriteInstructionLine(const ScriptImage& image, TextBuilder& out, int32_t program, int32_t at,
                          int32_t current, TextRef indent) {
    const uint32_t* code = image.Code();
    if (at < 0 || at >= image.CodeCount()) return;
    const int32_t length = ListedInstructionLength(CodeWordOpcode(code[at]));
    // The text functions read the operand words without a check of their own, so the whole
    // instruction has to fit here.
    if (length == 0 || at + length > image.CodeCount()) return;
    Text(out, indent);
    Hex4(out, at * 4);
    out.Append(at == current ? TextRef("->%4d    ") : TextRef("  %4d    "))
        .ArgInt(CodeWordLine(code[at]) + 1);
    InstructionText(image, out, program, code, at);
}

// Lists from startWord to the program end, or for lineCount source lines when that is not
// negative. Lines are counted by changes from one instruction to the next, so the sequence 4, 4,
// 5, 4 counts as three; with lineCount 2 the last of these instructions is not listed. The closing
// word is written in each case, without a line end.
void WriteBytecodeListing(const ScriptImage& image, TextBuilder& out, int32_t program,
                          int32_t startWord, int32_t current, int32_t lineCount, TextRef indent) {
    const uint32_t* code = image.Code();
    const int32_t end = image.CodeCount();
    int32_t lines = 0;
    int32_t lastLine = 0;
    bool first = true;
    for (int32_t at = startWord; at >= 0 && at < end;) {
        const uint32_t word = code[at];
        const int32_t length = ListedInstructionLength(CodeWordOpcode(word));
        if (length == 0 || at + length > end) break;
        const int32_t line = CodeWordLine(word);
        if (lineCount >= 0 && (first || line != lastLine)) {
            // Tested only where a new line begins, so the last counted line is listed with all its
            // consecutive instructions.
            if (lines == lineCount) break;
            ++lines;
        }
        first = false;
        lastLine = line;
        // The mark is a flag in the opcode word; an empty line ahead of a jump's destination sets
        // the blocks apart.
        if ((word & kCodeJumpTarget) != 0) out.Append(kLineEnd);
        WriteInstructionLine(image, out, program, at, current, indent);
        out.Append(kLineEnd);
        at += length;
    }
    out.Append(TextRef("endblock"));
}

void ListImage(const ScriptImage& image, TextBuilder& out, TextRef indent) {
    ListTable(image, out);
    for (int32_t p = 0; p < image.ProgramCount(); ++p) {
        if (p > 0) {
            out.Append(kDashLine).Append(kLineEnd);
            out.Append(TextRef("  "));
            Text(out, image.ProgramName(p));
            out.Append(TextRef(":")).Append(kLineEnd);
        }
        ProgramHeader(image, out, p);
        // -1 as current marks no instruction, since a listed position is never negative, and -1 as
        // lineCount lifts the limit.
        WriteBytecodeListing(image, out, p, image.ProgramStart(p), -1, -1, indent);
        out.Append(kLineEnd);
    }
}

// Fills flags with one entry for each slot of the program, so the array must have room for
// bufferSize entries. The words from stretchStart up to but not including stretchEnd are the
// stretch; the walk goes in code order and does not follow jumps. Returns the source line, counted
// from 0, of the last instruction looked at, or -1 when there was none.
int32_t SlotUsage(const ScriptImage& image, int32_t program, int32_t stretchStart,
                  int32_t stretchEnd, int32_t lineCount, int32_t* flags) {
    const int32_t slots = image.Program(program).bufferSize;
    for (int32_t i = 0; i < slots; ++i) flags[i] = 0;
    // Slot 0 counts as written before the program's first instruction.
    if (slots > 0) flags[0] = kSlotWrittenBefore;
    const uint32_t* code = image.Code();
    const int32_t end = image.CodeCount();
    int32_t lines = 0;
    int32_t line = -1;
    bool first = true;
    const auto write = [&](uint32_t slot, int32_t at) {
        // Slots outside the buffer are ignored, which keeps a damaged operand from writing past
        // flags.
        if (slot >= uint32_t(slots)) return;
        int32_t& f = flags[slot];
        if (at < stretchStart) {
            f |= kSlotWrittenBefore;
        } else if ((f & kSlotReadAfter) == 0) {
            // Writes inside the stretch set this flag too, not only those behind it. Once a read
            // behind the stretch has been seen, a later write no longer affects it and is not
            // recorded.
            f |= kSlotWrittenAfter;
        }
    };
    const auto read = [&](uint32_t slot, int32_t at) {
        if (slot >= uint32_t(slots)) return;
        int32_t& f = flags[slot];
        if (at >= stretchStart && at < stretchEnd) {
            f |= kSlotReadInside;
        } else if (at >= stretchEnd && (f & kSlotWrittenAfter) == 0) {
            // Of the two after flags only the one that comes first is set. With a stretch of 20 to
            // 30, slot 3 written at word 12 and read at 24 and 34 gets written before, read inside
            // and read after; a further write at 28 would put written after in place of read
            // after.
            f |= kSlotReadAfter;
        }
    };
    // The walk does not stop at stretchEnd, as the later instructions help decide the two after
    // flags.
    for (int32_t at = image.ProgramStart(program); at < end;) {
        const uint32_t word = code[at];
        const int32_t opcode = CodeWordOpcode(word);
        const int32_t length = ListedInstructionLength(opcode);
        if (length == 0 || at + length > end) break;
        const int32_t wordLine = CodeWordLine(word);
        if (lineCount >= 0 && (first || wordLine != line)) {
            // Left before line is updated, so the line returned is the last one counted.
            if (lines == lineCount) break;
            ++lines;
        }
        first = false;
        line = wordLine;
        const char* kinds = OperandKinds(opcode);
        // Reads come before the write: "a = a + 1" reads its old a.
        for (int32_t k = 0; kinds[k] != 0 && k + 1 < length; ++k) {
            if (kinds[k] == kRead) read(code[at + 1 + k], at);
            if (kinds[k] == kArguments) {
                // The count stands in the word behind the first argument's: 7 and 3 read slots 7,
                // 8 and 9.
                const uint32_t count = code[at + 2 + k];
                for (uint32_t i = 0; i < count; ++i) read(code[at + 1 + k] + i, at);
            }
        }
        // A second pass over the operands, since the destination comes first among the words but
        // has to be recorded last.
        for (int32_t k = 0; kinds[k] != 0 && k + 1 < length; ++k) {
            if (kinds[k] == kDest) write(code[at + 1 + k], at);
        }
        at += length;
    }
    return line;
}

}  // namespace script
