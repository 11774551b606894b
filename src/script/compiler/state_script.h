// The formula evaluator of character state tables. Names resolve to the
// character's states and tables (values of kScriptStateObject); members,
// operators and texts are its own, calls the common ones.
#pragma once

#include "script/compiler/expression_eval.h"
#include "script/script_namespace.h"

namespace script {

constexpr int32_t kScriptStateObject = 0x260000;

class StateScript : public ExpressionEval {
public:
    bool ResolveName(ScriptValue& out, TextRef name) override = 0;
    bool ReadMember(ScriptValue& out, const ScriptValue& object, TextRef member) override = 0;
    bool Unary(ScriptValue& out, const ScriptValue& operand, int32_t code) override = 0;
    bool Operate(ScriptValue& out, const ScriptValue& left, const ScriptValue& right,
                 int32_t code) override = 0;
    String ToText(const ScriptValue& value) override = 0;

    bool Call(ScriptValue& out, const ScriptValue* arguments, int32_t count, TextRef name) final {
        return ExpressionEval::Call(out, arguments, count, name);
    }
};

}  // namespace script
