// Lowers the resolved item tree of one statement into code words of the
// current program. Every item that yields a value gets a temporary value
// slot; slots are chosen walking the items backwards, so that a slot is
// reused as soon as the value in it has been read for the last time, and
// values that hold something (call results, program values) are released
// right after their last use.
#pragma once

#include <cstdint>

#include "runtime/base/base_array.h"
#include "script/compiler/expression_compiler.h"
#include "script/script_namespace.h"

namespace script {

class ProgramBuilder;

class CodeGenerator : public ExpressionCodeGenerator {
public:
    explicit CodeGenerator(ProgramBuilder* moduleBuilder) : builder(moduleBuilder) {}

    bool Generate(ExpressionCompiler& compiler, int32_t root) override;

    ProgramBuilder* builder;
    // The caller reads the root's value after the statement (a condition,
    // a sleep time, a program to start): it is neither released nor put
    // in a slot that a context symbol holds.
    bool keepRoot = false;
    // The root's slot after Generate, -1 when it has none.
    int32_t rootSlot = -1;
    // Whether the root's value still needs a release when the caller is
    // done with it (kept roots only); also set for a root read from a value
    // that needs one.
    bool rootNeedsRelease = false;
    // A kept share or replace root holds its operand's object without a
    // reference, and a member or element root refers into its container:
    // the slot of the value released after the root, else -1.
    int32_t rootOperandSlot = -1;
    // The kept root is a member or element read from the value in
    // rootOperandSlot: a caller that takes only the root's own fields (a
    // number, say) may release that value at once.
    bool rootIsRead = false;

private:
    // Operand indices of item (a call's are its argument run).
    int32_t Operands(const ExpressionItem& item, int32_t* out) const;
    bool SlotFree(int32_t slot, int32_t item) const;
    int32_t FindRun(int32_t length, const int32_t* owners);
    void Occupy(int32_t slot, int32_t item);
    // Marks the builder as out of memory; false.
    bool NoMemory();
    // The steps of Generate, in order.
    void FindLastReaders(int32_t root, int32_t* operands);
    bool AssignSlots(int32_t root, int32_t* operands);
    bool OperandsHaveSlots(int32_t* operands);
    bool EmitCode(ExpressionCompiler& compiler);
    // Sets the root fields above.
    void DescribeRoot(int32_t root);

    bool Emit(ExpressionCompiler& compiler, int32_t index);
    // Releases the values whose last reader is item after.
    void EmitReleases(int32_t after);

    // An instruction's operand words are the item's slots and fields.
    enum OperandSource : uint8_t;
    template <OperandSource source>
    uint32_t OperandWord(const ExpressionItem& item) const;
    template <OperandSource... sources>
    void EmitInstruction(const ExpressionItem& item, int32_t opcode);
    void EmitMove(const ExpressionItem& item, uint32_t source);
    void EmitMember(ExpressionCompiler& compiler, const ExpressionItem& item);
    void EmitProgramName(const ExpressionItem& item);
    void EmitNameAssign(const ExpressionItem& item);
    void EmitDeclare(const ExpressionItem& item);
    void EmitNativeCall(ExpressionCompiler& compiler, const ExpressionItem& item);
    // The slot of item i as an operand word; all ones for no item.
    uint32_t SlotOf(int32_t i) const;

    ExpressionItemList* items_ = nullptr;
    baseArray<int32_t> end_;    // index of the last item that reads each item's value
    baseArray<int32_t> table_;  // occupant of each slot, kSlotFree or kSlotBusy
    // Values to release after each item: a list head per item, linked
    // through releaseNext_.
    baseArray<int32_t> releaseHead_;
    baseArray<int32_t> releaseNext_;
};

}  // namespace script
