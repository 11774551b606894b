// The statement parser of ".script" sources: reads statements with the
// script lexer, hands each expression to an ExpressionCompiler (whose code
// generator emits its code) and emits the control flow itself: programs
// with their parameter blocks, if/while/for with break and continue,
// program calls, waits, sleeps, imports, debug directives and embedded
// tables. Everything lands in a ProgramBuilder.
#pragma once

#include <cstdint>

#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "script/compiler/code_generator.h"
#include "script/compiler/expression_compiler.h"
#include "script/compiler/program_builder.h"
#include "script/compiler/script_lexer.h"
#include "script/script_namespace.h"

namespace script {

struct LoopRecord;

// One block being compiled; the outermost one belongs to the program.
struct BlockContext : ProgramContext {
    LoopRecord* loop = nullptr;  // innermost enclosing loop, null outside loops
    bool open = true;            // its context symbols are still live
    // The last break or continue jump emitted directly in this block: the
    // code length right after it, its kind, its loop and its list entry.
    int32_t lastJumpEnd = -1;
    int32_t lastJumpKind = 0;
    LoopRecord* lastJumpLoop = nullptr;
    int32_t lastJumpEntry = -1;

    BlockContext* Parent() const { return static_cast<BlockContext*>(parent); }
    // A block inside this one, with its flags and loop.
    void InitChild(BlockContext& child);
};

// The break and continue jumps of one loop (offset word indices; a jump
// that was taken back keeps kJumpTakenBack).
struct LoopRecord {
    baseArray<int32_t> breaks;
    baseArray<int32_t> continues;
    BlockContext* body = nullptr;  // the loop's own block
    // A for loop's variable slot (-1 for while loops): a jump that leaves
    // this loop and the next one out skips its exit, and lets it go itself.
    int32_t variable = -1;
};

constexpr int32_t kJumpTakenBack = -1;
// Initializer lists nested deeper than this are refused.
constexpr int32_t kMaxScanNesting = 256;

// Messages of the statement parser.
inline constexpr const char* kMessageBadSyntaxScan = "bad syntax";
inline constexpr const char* kMessageBadSyntax = "Bad syntax";
inline constexpr const char* kMessageExpectedVar = "Expected var declaration";
inline constexpr const char* kMessageUnterminatedArray = "Unterminated array";
inline constexpr const char* kMessageBadExpression = "Bad expression";
inline constexpr const char* kMessageInvalidOperation = "invalid operation";
inline constexpr const char* kMessageStatementSyntax = "Syntax error";
inline constexpr const char* kMessageForSyntax = "syntax error";
inline constexpr const char* kMessageMissingEnd = "Missing 'end'";
inline constexpr const char* kMessageUnterminatedProgram = "Unterminated program";
inline constexpr const char* kMessageDuplicateProgram = "duplicate program: %s";
inline constexpr const char* kMessageGotoNotAllowed = "Goto not allowed";
inline constexpr const char* kMessageSleepNotAllowed = "Sleep not allowed";
inline constexpr const char* kMessageWaitStatementNotAllowed = "Wait not allowed";
inline constexpr const char* kMessageBreakOutsideLoop = "'break' outside loop";
inline constexpr const char* kMessageContinueOutsideLoop = "'continue' outside loop";
inline constexpr const char* kMessageBadImport = "Bad import syntax";
inline constexpr const char* kMessageBadTable = "Bad table format";
inline constexpr const char* kMessageUndefinedProgram = "%03d:  Undefined program: %s";
inline constexpr const char* kMessageBlocksTooDeep = "Blocks nested too deeply";
inline constexpr const char* kMessageTooManySlots = "Program needs too many value slots";

// Deepest nesting of statements in blocks (if, while, for, parameter and
// call blocks): each level is a level of the parse's recursion.
constexpr int32_t kMaxBlockNesting = 256;

class StatementParser : public ScriptLexer {
public:
    StatementParser(TextRef source, ProgramBuilder* moduleBuilder);

    // Appends the tokens of one expression to compiler's token list; true
    // when it added at least one and met no error.
    bool ScanExpression(ExpressionCompiler& compiler, bool stopAtBrace);
    // Parses one statement; false only at the end of the text. A statement
    // nested deeper than kMaxBlockNesting ends the text there.
    bool ParseStatement(BlockContext& context);
    // Compiles the whole text into the builder (programs ended, names of
    // called programs linked); true when no message was reported and
    // memory did not run out.
    bool CompileModule();

    void ReportError(TextRef text) override;
    void ReportFormatted(const char* format, TextRef text);

    ProgramBuilder* builder;
    ExpressionCompiler compiler;
    CodeGenerator generator;

private:
    int32_t ScanList(ExpressionCompiler& compiler, int32_t depth);
    bool ScanInto(ExpressionCompiler& compiler, bool stopAtBrace, int32_t depth);
    int32_t AddToken(int32_t kind);

    // Prepares the compiler for one expression of context.
    void BeginExpression(BlockContext& context, bool expressionOnly);
    // Compiles what was scanned; the root's slot (kept for the caller), or
    // -1 on failure.
    int32_t CompileToSlot();
    // Scans and compiles one expression into a slot; reports "Bad
    // expression" when it cannot.
    int32_t ExpressionSlot(BlockContext& context, bool stopAtBrace);
    // The lowest value slot no context symbol holds, other than the
    // excepted ones.
    int32_t FreeSlot(int32_t except = -1, int32_t except2 = -1) const;
    void NoteSlot(int32_t slot);
    // The slot an "if" or "while" tests for the condition the last
    // CompileToSlot left in slot.
    int32_t ConditionSlot(int32_t slot, int32_t line);
    // Releases a condition's slot and the operand slot of its root (when
    // there is one): what a condition that holds a list or a reserved
    // result leaves to release.
    void EmitConditionRelease(int32_t slot, int32_t operand, int32_t line);
    // Releases the value the last CompileToSlot's root was read from by
    // member or element (copy(a).n), for a root read only for its own
    // fields (a loop's bounds).
    void ReleaseReadOperand(int32_t line);

    bool ParseStatementAt(BlockContext& context);
    void SkipRestOfLine();
    void ExpressionStatement(BlockContext& context);
    void Program(BlockContext& context, TextRef name, int32_t line);
    // Statements up to "end" (or "else" when allowed): the kind of the
    // closing keyword, or kScriptTokenEndOfText after "Missing 'end'".
    int32_t Body(BlockContext& block, bool elseAllowed);
    // Statements up to "}"; false (after "Unterminated program") when the
    // text ends first.
    bool BraceBlock(BlockContext& block);
    void If(BlockContext& context, int32_t line);
    void While(BlockContext& context, int32_t line);
    void For(BlockContext& context, int32_t line);
    void LoopExit(BlockContext& context, int32_t kind, int32_t line);
    void Transfer(BlockContext& context, int32_t kind, int32_t line);
    void Sleep(BlockContext& context, int32_t line);
    void Wait(BlockContext& context, int32_t line);
    void Import(int32_t line);
    void EmbeddedTable(int32_t line);
    // Release words for the context symbols of the blocks from inner up to
    // and including outer.
    void ReleaseBlocks(const BlockContext* inner, const BlockContext* outer, int32_t line);
    void CloseBlock(BlockContext& block, int32_t line);
    void EmitSliceCheck(int32_t line);

    BlockContext* program_ = nullptr;  // the current program's outermost block
    int32_t reports_ = 0;              // messages this parser reported
    int32_t braceDepth_ = 0;           // parameter and call blocks open
    int32_t statementDepth_ = 0;       // ParseStatement calls open
    // The nesting limit ended the text: the blocks it leaves open report
    // nothing more.
    bool tooDeep_ = false;
};

// Program operations of the module compile on the builder.

// AddProgram at the current code length; a name already used reports
// "duplicate program: %s" and adds an unnamed program instead (false).
// Resets the local and context slots and reserves context slot 0.
bool BeginProgram(ProgramBuilder& builder, int32_t line, ProgramContext& context, TextRef name);
// Closes the context's symbols at the program's highest line, emits the
// end of program and moves the local symbols into the program's record. A
// program with more value slots than the loader takes is reported at its
// first line.
void EndProgram(ProgramBuilder& builder, ProgramContext& context);
// Writes each program reference's index over its -1; names no label
// defines are reported "%03d:  Undefined program: %s".
void LinkPrograms(ProgramBuilder& builder);

}  // namespace script
