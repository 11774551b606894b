// The formula evaluator of key tables: names, unary operators and texts
// are the key table's own; arithmetic is the common one.
#pragma once

#include "script/compiler/expression_eval.h"
#include "script/script_namespace.h"

namespace script {

class KeyScript : public ExpressionEval {
public:
    bool ResolveName(ScriptValue& out, TextRef name) override = 0;
    bool Unary(ScriptValue& out, const ScriptValue& operand, int32_t code) override = 0;
    String ToText(const ScriptValue& value) override = 0;

    bool Operate(ScriptValue& out, const ScriptValue& left, const ScriptValue& right,
                 int32_t code) final {
        return ExpressionEval::Operate(out, left, right, code);
    }
};

}  // namespace script
