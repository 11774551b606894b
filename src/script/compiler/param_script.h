// The formula evaluator of game-rule and weapon parameters. Its users load
// the balance table into it before evaluating; operators and calls are the
// common ones.
#pragma once

#include "script/compiler/expression_eval.h"
#include "script/script_namespace.h"

namespace script {

inline constexpr const char* kBalanceTablePath = "script\\balance.table";

class ParamScript : public ExpressionEval {
public:
    bool ResolveName(ScriptValue& out, TextRef name) override = 0;

    bool Call(ScriptValue& out, const ScriptValue* arguments, int32_t count, TextRef name) final {
        return ExpressionEval::Call(out, arguments, count, name);
    }
    bool Unary(ScriptValue& out, const ScriptValue& operand, int32_t code) final {
        return ExpressionEval::Unary(out, operand, code);
    }
    bool Operate(ScriptValue& out, const ScriptValue& left, const ScriptValue& right,
                 int32_t code) final {
        return ExpressionEval::Operate(out, left, right, code);
    }
};

}  // namespace script
