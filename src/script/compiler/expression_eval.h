// Table formulas are evaluated straight from the expression compiler's item
// tree, without code: names, members, calls and operators are answered by
// an ExpressionEval that the table's user supplies (character state tables,
// key tables, weapon and game-rule parameters).
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"
#include "script/script_namespace.h"
#include "script/vm/script_value.h"

namespace script {

class ExpressionCompiler;
class MessageSink_script;
struct TableNode;

// Messages of formula evaluation.
inline constexpr const char* kMessageUndefined = "Undefined: %s";
inline constexpr const char* kMessageInvalidOperation = "invalid operation: ";
// Calls evaluate at most this many arguments.
constexpr int32_t kMaxFormulaArguments = 8;
// The one function every formula knows: e raised to its argument.
inline constexpr const char* kFormulaExp = "exp";

// Where an evaluator's diagnostics go, with the formula's source place.
// Every operation does nothing without a sink.
class ExpressionBinding {
public:
    // Copies the path into the sink (only when it differs) and sets its line.
    void SetSource(TextRef path, int32_t line);
    void SetLine(int32_t line);
    void SetLineFrom(const TableNode& node);
    // Reports text as an error.
    void ReportError(TextRef text);

    MessageSink_script* sink = nullptr;
};

class ExpressionEval : public ExpressionBinding {
public:
    virtual ~ExpressionEval() = default;
    virtual bool ResolveName(ScriptValue& out, TextRef name);
    virtual bool ReadMember(ScriptValue& out, const ScriptValue& object, TextRef member);
    virtual bool Call(ScriptValue& out, const ScriptValue* arguments, int32_t count, TextRef name);
    // A number negated by operator 513; nothing else.
    virtual bool Unary(ScriptValue& out, const ScriptValue& operand, int32_t code);
    // Arithmetic and comparison of numbers and vectors in 32-bit floats.
    virtual bool Operate(ScriptValue& out, const ScriptValue& left, const ScriptValue& right,
                         int32_t code);
    // The value's one-line text form.
    virtual String ToText(const ScriptValue& value);
};

// Evaluates the tree below item into out. A failed step is reported through
// the evaluator's binding and evaluation goes on with what it left.
void EvaluateExpressionItem(const ExpressionCompiler& compiler, ScriptValue& out, int32_t item,
                            ExpressionEval& evaluator);

}  // namespace script
