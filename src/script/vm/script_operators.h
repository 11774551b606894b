// The unary and binary operators of opcodes 131 and 132.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"

#include "script/script_namespace.h"
#include "script/vm/opcodes.h"
#include "script/vm/script_value.h"

namespace script {

struct ProgramInstance;

// ScriptValue::SetNumber without the calls when the value holds no text
// and no element list (the usual case for registers of arithmetic).
inline void SetNumberValue(ScriptValue& value, float number) {
    // One test for both (an or of the two pointers).
    if ((reinterpret_cast<uintptr_t>(value.text.Data()) |
         reinterpret_cast<uintptr_t>(value.elements.data)) != 0) {
        value.SetNumber(number);
        return;
    }
    value.type = kScriptNumber;
    value.number = number;
    value.object = nullptr;
    value.variable = nullptr;
    value.elements.count = 0;
    value.flags = 0;
}

// Rule 2 of the binary operators: both operands numbers. False for an
// operator that numbers do not have.
// The operators of counting loops and their tests come first: the switch
// over these sparse codes is a search of several compares.
inline bool NumberOperatorResult(int32_t code, float x, float y, float* result) {
    if (code == kOperatorAdd) {
        *result = x + y;
        return true;
    }
    if (code == kOperatorSubtract) {
        *result = x - y;
        return true;
    }
    if (code == kOperatorLessEqual) {
        *result = x <= y ? 1.0f : 0.0f;
        return true;
    }
    if (code == kOperatorLess) {
        *result = x < y ? 1.0f : 0.0f;
        return true;
    }
    switch (code) {
        case kOperatorMultiply:
            *result = x * y;
            return true;
        case kOperatorDivide:
            *result = x / y;
            return true;
        case kOperatorEqual:
            *result = x == y ? 1.0f : 0.0f;
            return true;
        case kOperatorNotEqual:
            *result = x != y ? 1.0f : 0.0f;
            return true;
        case kOperatorGreater:
            *result = x > y ? 1.0f : 0.0f;
            return true;
        case kOperatorGreaterEqual:
            *result = x >= y ? 1.0f : 0.0f;
            return true;
        case kOperatorAnd:
            *result = x != 0.0f && y != 0.0f ? 1.0f : 0.0f;
            return true;
        case kOperatorOr:
            *result = x != 0.0f || y != 0.0f ? 1.0f : 0.0f;
            return true;
        default:
            return false;
    }
}

// The unary operators numbers have: the increment, the negation and "not"
// (of a truth: nothing counts as 0). False for the others.
inline bool NumberUnaryResult(int32_t code, float x, float* result) {
    if (code == kOperatorIncrement) {
        *result = x + 1.0f;
        return true;
    }
    if (code == kOperatorSubtract) {
        *result = -x;
        return true;
    }
    if (code == kOperatorNot) {
        *result = x != 0.0f ? 0.0f : 1.0f;
        return true;
    }
    return false;
}

// The listing text of an operator ("+", "<>", "and", "(share)", ...).
TextRef OperatorText(int32_t code);

// dest = operator code applied to operand; errors go through instance.
// dest may be the operand itself.
void ApplyUnaryOperator(ProgramInstance& instance, ScriptValue& dest, int32_t code,
                        ScriptValue& operand);
// dest = left operator right; dest may be either operand.
void ApplyBinaryOperator(ProgramInstance& instance, ScriptValue& dest, int32_t code,
                         const ScriptValue& left, const ScriptValue& right);

}  // namespace script
