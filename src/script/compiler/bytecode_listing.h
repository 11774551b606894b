// Text views of compiled script code for the debugger and the compiler's
// output: a listing of a whole image or of part of one program, one line
// per instruction, and the slot usage of a stretch of code (which slots it
// reads, which it writes, which of its results are read later).
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"
#include "runtime/base/text_builder.h"
#include "script/script_namespace.h"

namespace script {

struct ScriptImage;

// Slot-usage flags.
constexpr int32_t kSlotWrittenBefore = 1;
constexpr int32_t kSlotReadAfter = 2;
constexpr int32_t kSlotWrittenAfter = 4;
constexpr int32_t kSlotReadInside = 8;

// Words of an instruction in the listing's walk, the code word counted; 0
// for an opcode that ends the walk (opcode 0, the program end, and every
// code no instruction has).
int32_t ListedInstructionLength(int32_t opcode);

void ListImage(const ScriptImage& image, TextBuilder& out, TextRef indent);
// The instructions of one program from code word startWord (an index into
// the image's code array); current (an index too, -1 for none) gets the
// arrow. lineCount -1 lists to the end, n >= 0 stops after n source lines.
void WriteBytecodeListing(const ScriptImage& image, TextBuilder& out, int32_t program,
                          int32_t startWord, int32_t current, int32_t lineCount, TextRef indent);
// One instruction's line (without the line end) as the listing writes it;
// nothing for an index that is no instruction.
void WriteInstructionLine(const ScriptImage& image, TextBuilder& out, int32_t program, int32_t at,
                          int32_t current, TextRef indent);
// The operator as the listing writes it; codes without a text as "%d".
String OperatorListingText(int32_t code);
String ImportText(const ScriptImage& image, int32_t i);
// Fills flags (one per value slot of the program, its buffer size) for the
// stretch of code words [stretchStart, stretchEnd) (indices into the code
// array); returns the source line at which the walk stopped.
int32_t SlotUsage(const ScriptImage& image, int32_t program, int32_t stretchStart,
                  int32_t stretchEnd, int32_t lineCount, int32_t* flags);

}  // namespace script
