// The instruction set of compiled script code, shared by the program
// builder, the code generator, the image validator, the listing and the
// interpreter.
//
// A code word is opcode | (line << 9): the opcode in bits 0-7, the jump
// target mark in bit 8 (set on the first word of an instruction that a jump
// lands on) and the 0-based source line in bits 9-31. Operand words follow;
// each opcode has a fixed number of them. Jump offsets count words from the
// offset word itself: the target is the offset word's index plus its value.
#pragma once

#include "script/script_namespace.h"

#include <cstddef>
#include <cstdint>

namespace script {

constexpr uint32_t kCodeOpcodeMask = 0xFF;
constexpr uint32_t kCodeJumpTarget = 0x100;
constexpr int32_t kCodeLineShift = 9;
// Lines are masked to this before they are shifted in.
constexpr uint32_t kCodeLineMask = 0xFFFFFF;

inline constexpr uint32_t MakeCodeWord(int32_t opcode, int32_t line) {
    return static_cast<uint32_t>(opcode) |
           ((static_cast<uint32_t>(line) & kCodeLineMask) << kCodeLineShift);
}
inline constexpr int32_t CodeWordOpcode(uint32_t word) {
    return static_cast<int32_t>(word & kCodeOpcodeMask);
}
// The sign is kept, as the run loop compares lines.
inline constexpr int32_t CodeWordLine(uint32_t word) {
    return static_cast<int32_t>(word) >> kCodeLineShift;
}

// Opcodes. Operands: V slot, L local variable, G global variable, N string
// pool entry, I import and symbol, J jump offset.
enum ScriptOpcode : int32_t {
    kOpNumber = 1,              // V, float bits
    kOpString = 2,              // V, N
    kOpEmpty = 3,               // V
    kOpGlobalRef = 4,           // V, G
    kOpLocalRef = 5,            // V, L
    kOpProgram = 6,             // V, program index
    kOpTypeName = 7,            // V, type name (listing only)
    kOpCount = 8,               // V dest, V source
    kOpMember = 9,              // V dest, V object, N
    kOpElement = 10,            // V dest, V container, V index
    kOpConstIndex = 11,         // V dest, V container, constant index, N
    kOpImportRef = 12,          // V, I import, I symbol
    kOpArray = 13,              // V, element count
    kOpVector = 14,             // V, component count
    kOpSetGlobal = 17,          // G, V
    kOpNewLocal = 18,           // L
    kOpSetLocal = 19,           // L, V
    kOpAssign = 20,             // V target, V source
    kOpSetElementCount = 21,    // V, count
    kOpSetArrayCount = 22,      // V array, V count
    kOpSetMember = 23,          // V object, V value, N
    kOpSetElement = 24,         // V container, V index, V value
    kOpSetConstIndex = 25,      // V container, V value, constant index, N
    kOpSetImport = 26,          // I import, V, I symbol
    kOpSetListElement = 27,     // V list, element index, V value, N or -1
    kOpSetComponent = 28,       // V vector, V value, component index
    kOpJump = 33,               // J
    kOpIfNot = 34,              // J, V condition
    kOpLoadProgram = 35,        // V
    kOpGoto = 36,               // V
    kOpCall = 37,               // V
    kOpResume = 38,             // (37's operand)
    kOpFork = 39,               // V
    kOpCallKeep = 40,           // V result, V instance
    kOpCollect = 41,            // (40's operands)
    kOpInstanceVar = 42,        // V dest, V instance, N
    kOpSetInstanceVar = 43,     // V instance, V value, N
    kOpWait = 48,               // J, V condition
    kOpSleep = 49,              // V
    kOpDebug = 50,              // directive
    kOpReturn = 51,             //
    kOpEnd = 52,                //
    kOpRelease = 129,           // V
    kOpTimeout = 130,           // V dest, V duration
    kOpUnary = 131,             // V dest, operator, V operand
    kOpBinary = 132,            // V dest, operator, V left, V right
    kOpMove = 133,              // V dest, V source
    kOpSetContext = 134,        // V context slot, V value
    kOpNativeCall = 144,        // V result, native, V first argument, count (144-147)
    kOpNativeObjectCall = 148,  // the same, the object first (148-151)
    kOpStartMarker = 245,       //
    kOpSliceCheck = 246,        //
};

// Option bits of the native-call opcodes 144-151.
constexpr int32_t kNativeReserveResult = 0x1;
constexpr int32_t kNativeWaitCall = 0x2;
constexpr int32_t kNativeObjectCall = 0x4;
constexpr int32_t kNativeCallLast = kOpNativeObjectCall + 3;

inline constexpr bool IsNativeCallOpcode(int32_t opcode) {
    return opcode >= kOpNativeCall && opcode <= kNativeCallLast;
}

// Directives of opcode 50.
constexpr int32_t kDebugBreak = 0x400;
constexpr int32_t kDebugLineTrace = 0x800;
constexpr int32_t kDebugLocalTrace = 0x1000;
constexpr int32_t kDebugLoopCheck = 0x2000;
constexpr int32_t kDebugBreakOnError = 0x4000;

// Operator codes of opcodes 131 and 132 (and of the expression compiler);
// the high byte is the class.
enum ScriptOperator : int32_t {
    kOperatorShare = 257,    // "&" as a prefix
    kOperatorReplace = 258,  // "*" as a prefix
    kOperatorAdd = 512,
    kOperatorSubtract = 513,  // also the prefix negation
    kOperatorMultiply = 514,
    kOperatorDivide = 516,
    kOperatorEqual = 768,
    kOperatorNotEqual = 769,
    kOperatorLess = 770,
    kOperatorLessEqual = 771,
    kOperatorGreater = 772,
    kOperatorGreaterEqual = 773,
    kOperatorAnd = 1024,
    kOperatorOr = 1025,
    kOperatorNot = 1026,
    kOperatorIncrement = 1027,  // "1 +"
    kOperatorSignal = 1280,     // the wait prefix
    kOperatorProgram = 1281,
    kOperatorSleep = 1282,
    kOperatorHook = 1283,
};

// Words of an instruction, its code word included; 0 for an opcode that
// has no instruction (the run loop steps over those as one word, but no
// writer emits them).
inline constexpr int32_t InstructionLength(int32_t opcode) {
    switch (opcode) {
        case kOpResume:
        case kOpCollect:
        case kOpReturn:
        case kOpEnd:
        case kOpStartMarker:
        case kOpSliceCheck:
            return 1;
        case kOpEmpty:
        case kOpNewLocal:
        case kOpJump:
        case kOpLoadProgram:
        case kOpGoto:
        case kOpCall:
        case kOpFork:
        case kOpSleep:
        case kOpDebug:
        case kOpRelease:
            return 2;
        case kOpNumber:
        case kOpString:
        case kOpGlobalRef:
        case kOpLocalRef:
        case kOpProgram:
        case kOpTypeName:
        case kOpCount:
        case kOpArray:
        case kOpVector:
        case kOpSetGlobal:
        case kOpSetLocal:
        case kOpAssign:
        case kOpSetElementCount:
        case kOpSetArrayCount:
        case kOpIfNot:
        case kOpCallKeep:
        case kOpWait:
        case kOpTimeout:
        case kOpMove:
        case kOpSetContext:
            return 3;
        case kOpMember:
        case kOpElement:
        case kOpImportRef:
        case kOpSetMember:
        case kOpSetElement:
        case kOpSetImport:
        case kOpSetComponent:
        case kOpInstanceVar:
        case kOpSetInstanceVar:
        case kOpUnary:
            return 4;
        case kOpConstIndex:
        case kOpSetConstIndex:
        case kOpSetListElement:
        case kOpBinary:
            return 5;
        default:
            return IsNativeCallOpcode(opcode) ? 5 : 0;
    }
}

// What the run loops read of instructions in place.

// The jump offset of the instruction at pc, widened before it is added
// to a word count (one address computation for the jump).
inline ptrdiff_t JumpOffset(const uint32_t* pc) {
    return static_cast<ptrdiff_t>(static_cast<int32_t>(pc[1]));
}

// A constant loaded into slot x at pc (three words) that the next
// instruction, a binary operator on the same line, reads as its right
// operand and overwrites with the result: the operator can take it as it
// is.
// The operator's words follow at pc + 3: dest, operator, left, right.
// word is pc[0], already in a register.
inline bool FoldsIntoBinary(const uint32_t* pc, uint32_t word) {
    return ((pc[3] ^ word) >> kCodeLineShift) == 0 && CodeWordOpcode(pc[3]) == kOpBinary &&
           pc[4] == pc[1] && pc[7] == pc[1] && pc[6] != pc[1];
}

// A program loaded into slot x at pc (three words) that the next
// instruction, on the same line, starts (a call's first two steps).
inline bool StartsLoaded(const uint32_t* pc) {
    return CodeWordOpcode(pc[3]) == kOpLoadProgram && CodeWordLine(pc[3]) == CodeWordLine(pc[0]) &&
           pc[4] == pc[1];
}

// A variable loaded into slot x at pc (three words) that the next
// instruction, an element read on the same line, indexes and overwrites
// with the element. The read's words follow at pc + 3: dest, container,
// index.
inline bool ElementOfLoaded(const uint32_t* pc) {
    return CodeWordOpcode(pc[3]) == kOpElement && CodeWordLine(pc[3]) == CodeWordLine(pc[0]) &&
           pc[4] == pc[1] && pc[5] == pc[1] && pc[6] != pc[1];
}

// A constant loaded into slot x at pc (three words), then a variable
// declared (two words) and set from slot x (three words), all on one line.
inline bool DeclaresWithLoaded(const uint32_t* pc) {
    return CodeWordOpcode(pc[3]) == kOpNewLocal && CodeWordOpcode(pc[5]) == kOpSetLocal &&
           CodeWordLine(pc[3]) == CodeWordLine(pc[0]) &&
           CodeWordLine(pc[5]) == CodeWordLine(pc[0]) && pc[6] == pc[4] && pc[7] == pc[1];
}

}  // namespace script
