/*
 * Computes the unary and binary operators on script values and writes the outcome to dest. Plain
 * numbers are tried first; the binary operator then works through numbered rules by operand type,
 * where the first match wins, and ends with a comparison by truth. Failure takes two forms: some
 * combinations just leave dest empty, while others also report an "invalid operation" error
 * through the instance. In the binary operator dest may be one of the operands, so each result is
 * worked out in a local before dest is changed.
 */
#include "script/vm/script_operators.h"

#include <cstring>
#include <utility>

#include "runtime/base/text_builder.h"
#include "script/vm/opcodes.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_value.h"
#include "script/vm/script_value_node.h"

namespace script {

namespace {

bool IsArithmetic(int32_t code) {
    return code == kOperatorAdd || code == kOperatorSubtract || code == kOperatorMultiply ||
           code == kOperatorDivide;
}

// Division is the default case, so callers must pass only codes that IsArithmetic accepts.
float Arithmetic(int32_t code, float x, float y) {
    switch (code) {
        case kOperatorAdd:
            return x + y;
        case kOperatorSubtract:
            return x - y;
        case kOperatorMultiply:
            return x * y;
        default:
            return x / y;
    }
}

// Components are packed as 4-byte floats in the value's text bytes, so component 2 starts at byte
// 8. memcpy avoids relying on float alignment there. The index is not checked: it must be from 0
// to VectorCount() - 1.
float ComponentAt(const ScriptValue& vector, int32_t i) {
    float c;
    memcpy(&c, vector.text.Data() + 4 * i, sizeof(c));
    return c;
}

// Rule 6: vector op number or number op vector (vectorLeft tells which).
void VectorNumber(ScriptValue& dest, int32_t code, const ScriptValue& vector, float number,
                  bool vectorLeft) {
    const int32_t n = vector.VectorCount();
    // Built aside: dest may be the operand.
    ScriptValue result;
    float* out = result.MakeVector(n);
    // A null buffer from MakeVector skips the loop, and result is then assigned as it stands.
    for (int32_t i = 0; out != nullptr && i < n; ++i) {
        const float c = ComponentAt(vector, i);
        // The order matters for - and /: 10 - (1, 2, 3) arrives with vectorLeft false and gives
        // (9, 8, 7), while (1, 2, 3) - 10 gives (-9, -8, -7).
        out[i] = vectorLeft ? Arithmetic(code, c, number) : Arithmetic(code, number, c);
    }
    dest.Assign(result);
}

// Rule 7, arithmetic: the left operand's count, its own components where
// the right one has none.
void VectorVector(ScriptValue& dest, int32_t code, const ScriptValue& left,
                  const ScriptValue& right) {
    const int32_t n = left.VectorCount();
    const int32_t m = right.VectorCount();
    ScriptValue result;
    float* out = result.MakeVector(n);
    for (int32_t i = 0; out != nullptr && i < n; ++i) {
        const float c = ComponentAt(left, i);
        // (1, 2, 3) + (10, 20) gives (11, 22, 3), while (10, 20) + (1, 2, 3) gives (11, 22): extra
        // components on the right are ignored.
        out[i] = i < m ? Arithmetic(code, c, ComponentAt(right, i)) : c;
    }
    dest.Assign(result);
}

// Compares as floats, not as bytes: 0 equals -0, and a vector holding NaN is not equal even to
// itself. Different counts are unequal, with no padding.
bool VectorsEqual(const ScriptValue& left, const ScriptValue& right) {
    const int32_t n = left.VectorCount();
    if (n != right.VectorCount()) return false;
    for (int32_t i = 0; i < n; ++i) {
        if (!(ComponentAt(left, i) == ComponentAt(right, i))) return false;
    }
    return true;
}

// The three texts are joined without spaces. The unary operator passes its operator text as left
// and the type as op, leaving right empty.
void ReportOperation(ProgramInstance& instance, TextRef left, TextRef op, TextRef right) {
    TextBuilder out;
    out.Append(TextRef("invalid operation: "));
    out.Append(left);
    out.Append(op);
    out.Append(right);
    instance.ReportError(out.Text());
}

}  // namespace

TextRef OperatorText(int32_t code) {
    switch (code) {
        case kOperatorShare:
            return TextRef("(share)");
        case kOperatorReplace:
            return TextRef("(replace)");
        case kOperatorAdd:
            return TextRef("+");
        case kOperatorSubtract:
            return TextRef("-");
        case kOperatorMultiply:
            return TextRef("*");
        case kOperatorDivide:
            return TextRef("/");
        case kOperatorEqual:
            return TextRef("=");
        case kOperatorNotEqual:
            return TextRef("<>");
        case kOperatorLess:
            return TextRef("<");
        case kOperatorLessEqual:
            return TextRef("<=");
        case kOperatorGreater:
            return TextRef(">");
        case kOperatorGreaterEqual:
            return TextRef(">=");
        case kOperatorAnd:
            return TextRef("and");
        case kOperatorOr:
            return TextRef("or");
        case kOperatorNot:
            return TextRef("not");
        case kOperatorIncrement:
            return TextRef("1 +");
        case kOperatorSignal:
            return TextRef("(signal)");
        case kOperatorHook:
            return TextRef("(hook)");
        default:
            return TextRef("?");
    }
}

void ApplyUnaryOperator(ProgramInstance& instance, ScriptValue& dest, int32_t code,
                        ScriptValue& operand) {
    float result;
    // A number for which NumberUnaryResult returns false goes on to the switch like any other
    // type.
    if (operand.type == kScriptNumber && NumberUnaryResult(code, operand.number, &result)) {
        dest.SetNumber(result);
        return;
    }
    switch (code) {
        case kOperatorShare:
        case kOperatorReplace: {
            if (&dest != &operand) {
                dest.Assign(operand);
                // The elements are taken from the operand, not copied, which is why the operand is
                // not const. When dest is the operand there is nothing to move.
                dest.elements = std::move(operand.elements);
            }
            // Both flags are cleared first so that just one of the two is set afterwards, even if
            // the value carried the other one before.
            dest.flags &= ~(kValueShare | kValueReplace);
            dest.flags |= code == kOperatorShare ? kValueShare : kValueReplace;
            return;
        }
        case kOperatorSubtract:
            if (operand.type == kScriptVector) {
                // Negation is a multiplication by -1: (1, -2) becomes (-1, 2). Other types that
                // reach this case are reported below.
                VectorNumber(dest, kOperatorMultiply, operand, -1.0f, true);
                return;
            }
            break;
        case kOperatorNot:
            dest.SetNumber(ScriptValue::Truth(operand) == 0.0f ? 1.0f : 0.0f);
            return;
        case kOperatorIncrement:
            break;
        case kOperatorSignal:
            dest.Assign(operand);
            dest.ToSignal();
            return;
        default:
            // An unknown code empties dest without an error report.
            dest.Clear();
            return;
    }
    // The type text is taken before Clear because dest may be the operand itself.
    const String type = ScriptValue::TypeText(operand.type);
    dest.Clear();
    ReportOperation(instance, OperatorText(code), type.View(), TextRef());
}

void ApplyBinaryOperator(ProgramInstance& instance, ScriptValue& dest, int32_t code,
                         const ScriptValue& left, const ScriptValue& right) {
    const int32_t lt = left.type;
    const int32_t rt = right.type;
    // Rule 2 first: it is the common case and cannot meet rule 1's
    // condition with a different answer (numbers never carry share).
    if (lt == kScriptNumber && rt == kScriptNumber &&
        ((left.flags | right.flags) & kValueShare) == 0) {
        float result;
        if (NumberOperatorResult(code, left.number, right.number, &result)) {
            SetNumberValue(dest, result);
        } else {
            dest.Clear();
        }
        return;
    }
    // Rule 1.
    if (left.variable != nullptr && right.variable != nullptr &&
        ((left.flags | right.flags) & kValueShare) != 0) {
        // This compares identity, not contents: two variables with equal values but different
        // nodes are not equal. Operators other than = and <> give empty.
        const bool same = left.variable->node == right.variable->node;
        if (code == kOperatorEqual) {
            dest.SetNumber(same ? 1.0f : 0.0f);
        } else if (code == kOperatorNotEqual) {
            dest.SetNumber(same ? 0.0f : 1.0f);
        } else {
            dest.Clear();
        }
        return;
    }
    // Two numbers get here only if one carries kValueShare and at least one side has no variable.
    // They are computed just as in the first case.
    if (lt == kScriptNumber && rt == kScriptNumber) {
        float result;
        if (NumberOperatorResult(code, left.number, right.number, &result)) {
            SetNumberValue(dest, result);
        } else {
            dest.Clear();
        }
        return;
    }
    const bool compare = code == kOperatorEqual || code == kOperatorNotEqual;
    bool truthRule = false;
    // Rule 3.
    if (lt == kScriptEmpty || rt == kScriptEmpty) {
        // With an empty operand, = and <> skip the type rules and compare by truth. Apart from
        // "or", everything else gives empty without a report: empty + 5 is empty, not 5, and "and"
        // gives empty, not 0.
        if (compare) {
            truthRule = true;
        } else if (code == kOperatorOr) {
            const bool either =
                ScriptValue::Truth(left) != 0.0f || ScriptValue::Truth(right) != 0.0f;
            dest.SetNumber(either ? 1.0f : 0.0f);
            return;
        } else {
            dest.Clear();
            return;
        }
    }
    if (!truthRule) {
        // Rule 4.
        if (lt == kScriptString && rt == kScriptString) {
            if (code == kOperatorAdd) {
                // The joined text is built before SetString, which would otherwise wipe an operand
                // that is also dest. SetString makes dest a string and the move then hands it the
                // text.
                String joined = String::Concat(left.text.View(), right.text.View());
                dest.SetString(TextRef());
                dest.text = std::move(joined);
            } else if (compare) {
                const bool equal = left.text.Equals(right.text.View());
                // One test serves both operators: for "a" <> "b", equal is false and the code is
                // not kOperatorEqual, so false == false gives 1.
                dest.SetNumber(equal == (code == kOperatorEqual) ? 1.0f : 0.0f);
            } else {
                dest.Clear();
            }
            return;
        }
        if (lt == kScriptString && rt == kScriptNumber && code == kOperatorAdd) {
            // Only 0 to 2^31 - 1 name a number: a negative one, NaN and one
            // past int32 give empty.
            if (!(right.number >= 0.0f && right.number < 2147483648.0f)) {
                dest.Clear();
                return;
            }
            // The cast drops the fraction, so 2.7 names number 2. Only string + number comes here;
            // number + string falls through to rule 8 and is reported.
            String named = NumberedName(left.text, static_cast<int32_t>(right.number));
            dest.SetString(TextRef());
            dest.text = std::move(named);
            return;
        }
        // Rule 5.
        if (lt > kScriptLastTextType && rt > kScriptLastTextType && compare) {
            // Objects are equal only if they are the same object; their types are not compared.
            // Other operators on two objects go on to rule 8.
            const bool same = left.object == right.object;
            dest.SetNumber(same == (code == kOperatorEqual) ? 1.0f : 0.0f);
            return;
        }
        // Rule 6.
        if (lt == kScriptVector && rt == kScriptNumber && IsArithmetic(code)) {
            VectorNumber(dest, code, left, right.number, true);
            return;
        }
        if (lt == kScriptNumber && rt == kScriptVector && IsArithmetic(code)) {
            VectorNumber(dest, code, right, left.number, false);
            return;
        }
        // Rule 7.
        if (lt == kScriptVector && rt == kScriptVector) {
            if (IsArithmetic(code)) {
                VectorVector(dest, code, left, right);
                return;
            }
            if (compare) {
                const bool equal = VectorsEqual(left, right);
                dest.SetNumber(equal == (code == kOperatorEqual) ? 1.0f : 0.0f);
                return;
            }
        }
    }
    // Rule 8.
    const float x = ScriptValue::Truth(left);
    const float y = ScriptValue::Truth(right);
    switch (code) {
        case kOperatorEqual:
            dest.SetNumber(x == y ? 1.0f : 0.0f);
            return;
        case kOperatorNotEqual:
            dest.SetNumber(x != y ? 1.0f : 0.0f);
            return;
        case kOperatorAnd:
            dest.SetNumber(x != 0.0f && y != 0.0f ? 1.0f : 0.0f);
            return;
        case kOperatorOr:
            dest.SetNumber(x != 0.0f || y != 0.0f ? 1.0f : 0.0f);
            return;
        default:
            break;
    }
    const String leftType = ScriptValue::TypeText(lt);
    const String rightType = ScriptValue::TypeText(rt);
    dest.Clear();
    ReportOperation(instance, leftType.View(), OperatorText(code), rightType.View());
}

}  // namespace script
