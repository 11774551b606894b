// Turns the token list of one expression (or one expression statement)
// into a tree of ExpressionItem records. The script compiler resolves the
// tree's names against the module's symbols and lowers it into code; table
// formulas evaluate the tree directly (expression_eval.h).
//
// Grammar, loosest first; each binary level is left-associative:
//   expression  := [wait] logical
//   logical     := comparison { (and | or) comparison }
//   comparison  := additive { (= <> < <= > >=) additive } | sleep additive
//   additive    := multiplicative { (+ | -) multiplicative }
//   multiplicative := unary { (* | /) unary }
//   unary       := program literal | (- & not *) unary | + unary | hook call
//                | postfix
//   postfix     := primary { [expr] | .name | .name(args) | {statements} }
//                | run of dots (a with-object or program context)
//   primary     := 00 | number | string | (expr) | (e1, e2, ...) | {init...}
//                | var name | name | name(args)
#pragma once

#include <cstdint>

#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "script/compiler/expression_item.h"
#include "script/script_namespace.h"

namespace script {

class ProgramBuilder;
struct ProgramContext;
class ExpressionCompiler;

// Messages of the expression compiler.
inline constexpr const char* kMessageMissingOperand = "Missing operand";
inline constexpr const char* kMessageSyntaxError = "Syntax error";
inline constexpr const char* kMessageNotNumber = "Value not a number";
inline constexpr const char* kMessageVariableRequired = "Variable required";
inline constexpr const char* kMessageVariableExpressionRequired = "Variable expression required";
inline constexpr const char* kMessageBadContext = "Bad context";
inline constexpr const char* kMessageMissingParenthesis = "Parentheses mismatch: missing ')'";
inline constexpr const char* kMessageMissingBracket = "Parentheses mismatch: missing ']'";
inline constexpr const char* kMessageUnterminatedArguments =
    "Unterminated argument list: missing ')'";
inline constexpr const char* kMessageUnterminatedInitializer =
    "Unterminated initializer list: missing '}'";
inline constexpr const char* kMessageUnterminatedBlock = "Unterminated block: missing '}'";
inline constexpr const char* kMessageProgramRequired = "Program identifier required";
inline constexpr const char* kMessageFunctionRequired = "Function expression required";
inline constexpr const char* kMessageWaitNotAllowed = "Wait not allowed";
inline constexpr const char* kMessageInvalidSleep = "Invalid use of sleep expression";
inline constexpr const char* kMessageInvalidInitializer = "Invalid initializer";
inline constexpr const char* kMessageSkippedDeclaration = "Skipped declaration: %s";
inline constexpr const char* kMessageUndefinedSymbol = "Undefined symbol: %s";
inline constexpr const char* kMessageImportInUse = "Import symbol '%s' in use";
inline constexpr const char* kMessageGlobalInUse = "Global var '%s' in use: %03d";
inline constexpr const char* kMessageLocalInUse = "Local var '%s' in use: %03d";
inline constexpr const char* kMessageUndefinedValue = "Undefined value used in expression: %s";
inline constexpr const char* kMessageNestedTooDeeply = "Expression nested too deeply";

// Deepest nesting of operands (parentheses, brackets, arguments, lists,
// blocks and unary operators) one expression may have: the parse recurses
// once per level, so a longer chain would run out of stack.
constexpr int32_t kMaxExpressionNesting = 256;

// Lowers a finished statement tree into code words of the current program.
class ExpressionCodeGenerator {
public:
    virtual ~ExpressionCodeGenerator() = default;
    virtual bool Generate(ExpressionCompiler& compiler, int32_t root) = 0;
};

class ExpressionCompiler {
public:
    ExpressionCompiler() = default;
    ExpressionCompiler(ProgramBuilder* moduleBuilder, ProgramBuilder* reporter)
        : builder(moduleBuilder), scriptCompiler(reporter) {}
    ExpressionCompiler(const ExpressionCompiler&) = delete;
    ExpressionCompiler& operator=(const ExpressionCompiler&) = delete;

    // Appends a token for the scanner; its index, -1 when memory runs out.
    int32_t AddToken(int32_t kind, int32_t line);
    // Drops tokens and items and clears the error flag (switches stay).
    void Reset();

    // The entry of table formulas: one expression from the read position.
    // -1 without a message when no token is left; -1 with "Syntax error"
    // when nothing parses. Tokens left over are an error unless trailing
    // separators are allowed, in which case the separators after the
    // expression are skipped and a later call parses what follows.
    int32_t ParseStatement();
    // One statement of a program: parsed, checked, names resolved, dead
    // items removed and handed to the code generator when there is one.
    int32_t CompileStatement();

    // Name resolution against the builder's symbols (both passes).
    bool ResolveNames();

    bool Failed() const { return failed_; }
    // Pool text of item's name (its own text when it carries one).
    TextRef NameText(const ExpressionItem& item) const;
    // Pool text of index; empty without a builder or for a bad index.
    TextRef PoolText(int32_t index) const;

    ProgramBuilder* builder = nullptr;
    // Reports "%03d: %s" diagnostics; without it messages go straight into
    // the builder's list.
    ProgramBuilder* scriptCompiler = nullptr;
    ProgramContext* context = nullptr;
    ExpressionCodeGenerator* generator = nullptr;

    bool expressionOnly = false;
    bool trailingSeparators = false;
    bool resultMustBeVariable = false;
    bool sleepAllowed = false;
    bool keepUnaryPlus = false;

    ExpressionItemList tokens;
    int32_t position = 0;
    int32_t lastLine = 0;
    ExpressionItemList items;
    baseArray<int32_t> withStack;

private:
    friend struct NestGuard;

    // Token access.
    const ExpressionItem* Peek(int32_t ahead = 0) const;
    bool PeekOperator(int32_t code) const;
    bool PeekPunctuation(int32_t character, int32_t ahead = 0) const;
    bool PeekKind(int32_t kind, int32_t ahead = 0) const;
    void Take();
    int32_t ItemFromToken(int32_t kind);
    int32_t NewItem(int32_t kind, int32_t line);
    // Memory ran out: failed, and the builder marked; -1.
    int32_t NoMemory();
    int32_t NewItem(int32_t kind) { return NewItem(kind, lastLine); }
    // A binary item of two operand items; -1 when memory runs out.
    int32_t NewBinary(int32_t code, int32_t left, int32_t right);

    // Reports at the current token's line; only the first error counts.
    int32_t Error(const char* message);
    int32_t ErrorText(TextRef message);
    int32_t ErrorWithText(const char* format, TextRef text);
    void Report(int32_t line, TextRef text);

    int32_t TakeOperand(int32_t index);
    bool IsVariable(int32_t index) const;
    // 0 empty, kScriptNumber, kScriptString, kScriptProgram; -1 undetermined.
    int32_t StaticType(int32_t index) const;
    bool CheckNumber(int32_t index);
    void KillFrom(int32_t start);

    int32_t ParseExpression();
    int32_t PushWait(int32_t index);
    int32_t ParseLogical();
    // One left-associative level: operands parsed by operand, joined by
    // either operator code.
    int32_t ParseLevel(int32_t (ExpressionCompiler::*operand)(), int32_t first, int32_t second);
    // The binary item of code over left and the next operand, the
    // operator token taken between them.
    int32_t ParseBinaryRight(int32_t code, int32_t left, int32_t (ExpressionCompiler::*operand)());
    int32_t ParseComparison();
    int32_t ParseSleep();
    int32_t ParseAdditive();
    int32_t ParseMultiplicative();
    // Every nested operand comes through here: its depth is bounded.
    int32_t ParseUnary();
    int32_t ParseUnaryOperand();
    int32_t ParseProgramLiteral();
    int32_t ParsePostfix();
    int32_t ParsePostfixTail(int32_t x, bool programLiteral);
    int32_t ParseWithBlock(int32_t x);
    int32_t ParseContext();
    int32_t ParsePrimary();
    int32_t ParseName();
    int32_t ParseCall(int32_t nameToken, int32_t object);
    int32_t ParseParentheses();
    // Elements of a brace list owned by owner; their count, -1 on error.
    int32_t ParseInitializer(int32_t owner);
    int32_t ParseStatementLevel();

    int32_t ContextSlot(int32_t level) const;

    // Resolution helpers.
    bool Visible(const struct Symbol* symbol) const;
    bool ResolveNameRead(int32_t index);
    bool ResolveDeclaration(int32_t index);
    bool ResolveAssignment(int32_t index);
    bool CheckReadsBeforeAssignment();

    bool failed_ = false;
    bool stopAtEquals_ = false;
    int32_t depth_ = 0;  // ParseUnary calls open
};

}  // namespace script
