/*
 * Computes a formula's value by walking the compiled items: EvaluateExpressionItem switches on an
 * item's kind, evaluates the operands into temporaries and hands them to the virtual slots of an
 * ExpressionEval. A slot returns false for what it cannot answer; the walk turns that into a
 * message through the binding's sink and carries on with whatever the result holds. The default
 * slots resolve no names, members or calls and know only number and vector operators, so a derived
 * evaluator adds the rest. Intermediate values have to be released explicitly, which is why they
 * sit in a wrapper or are released at the end of their case.
 */
#include "script/compiler/expression_eval.h"

#include <cmath>

#include "runtime/base/text_builder.h"
#include "script/compiler/expression_compiler.h"
#include "script/compiler/source_message.h"
#include "script/table/table_node.h"
#include "script/vm/script_operators.h"

namespace script {

// ---------------------------------------------------------------------------
// Binding

void ExpressionBinding::SetSource(TextRef path, int32_t line) {
    if (sink == nullptr) return;
    // The comparison saves a new assignment when successive formulas come from the same path; the
    // line is stored either way.
    if (!sink->source.sourceName.Equals(path)) sink->source.sourceName.AssignRef(path);
    sink->source.line = line;
}

void ExpressionBinding::SetLine(int32_t line) {
    if (sink != nullptr) sink->source.line = line;
}

void ExpressionBinding::SetLineFrom(const TableNode& node) {
    if (sink != nullptr) sink->source.line = node.SourceLine();
}

void ExpressionBinding::ReportError(TextRef text) {
    if (sink == nullptr) return;
    ReportInfo info;
    info.flags = kReportError;
    sink->Report(info, text);
}

// ---------------------------------------------------------------------------
// Default slots

bool ExpressionEval::ResolveName(ScriptValue&, TextRef) {
    // False makes the evaluation report the name as undefined, and out is left untouched.
    return false;
}

bool ExpressionEval::ReadMember(ScriptValue&, const ScriptValue&, TextRef) {
    return false;
}

bool ExpressionEval::Call(ScriptValue&, const ScriptValue*, int32_t, TextRef) {
    return false;
}

bool ExpressionEval::Unary(ScriptValue& out, const ScriptValue& operand, int32_t code) {
    // Type and code must both match. A vector operand also gets false here, which the caller
    // reports as an invalid operation.
    if (operand.type != kScriptNumber || code != kOperatorSubtract) return false;
    out.SetNumber(-operand.number);
    return true;
}

namespace {

// Tells the codes that work component by component from the rest; two vectors can otherwise only
// be compared as a whole.
bool IsArithmetic(int32_t code) {
    return code == kOperatorAdd || code == kOperatorSubtract || code == kOperatorMultiply ||
           code == kOperatorDivide;
}

// Components are read into a local copy first: out may be one of the
// operands' owners.
bool VectorWithNumber(ScriptValue& out, const ScriptValue& vector, float number, int32_t code,
                      bool numberFirst) {
    const int32_t n = vector.VectorCount();
    baseArray<float> result;
    // A negative result means the copy could not be made, and out is still unchanged then. An
    // empty vector skips the copy and yields an empty vector.
    if (n > 0 && result.AddRange(n, vector.VectorData()) < 0) return false;
    for (int32_t i = 0; i < n; ++i) {
        const float component = result[i];
        // The vector is the first parameter whichever side it stood on, so this flag restores the
        // source order, which matters for subtraction and division: 6 - (1, 2) is (5, 4), but (1,
        // 2) - 6 is (-5, -4).
        if (numberFirst) {
            NumberOperatorResult(code, number, component, &result[i]);
        } else {
            NumberOperatorResult(code, component, number, &result[i]);
        }
    }
    out.SetVector(n, result.data);
    return true;
}

}  // namespace

// Tries the operand types pair by pair: two numbers take whatever code NumberOperatorResult
// accepts, a vector with a number only arithmetic, two vectors arithmetic or (in)equality. Each
// false return comes before out is written, so the caller can still report the operands.
bool ExpressionEval::Operate(ScriptValue& out, const ScriptValue& left, const ScriptValue& right,
                             int32_t code) {
    const bool leftNumber = left.type == kScriptNumber;
    const bool rightNumber = right.type == kScriptNumber;
    const bool leftVector = left.type == kScriptVector;
    const bool rightVector = right.type == kScriptVector;
    if (leftNumber && rightNumber) {
        float number;
        if (!NumberOperatorResult(code, left.number, right.number, &number)) return false;
        out.SetNumber(number);
        return true;
    }
    if (leftVector && rightNumber && IsArithmetic(code)) {
        return VectorWithNumber(out, left, right.number, code, false);
    }
    if (leftNumber && rightVector && IsArithmetic(code)) {
        return VectorWithNumber(out, right, left.number, code, true);
    }
    if (!leftVector || !rightVector) return false;
    const int32_t n = left.VectorCount();
    const int32_t m = right.VectorCount();
    if (IsArithmetic(code)) {
        baseArray<float> result;
        if (n > 0 && result.AddRange(n, left.VectorData()) < 0) return false;
        const float* other = right.VectorData();
        // The result has the left operand's length. Components the right side lacks keep the left
        // value: (1, 2, 3) + (10, 20) gives (11, 22, 3), and surplus components on the right are
        // ignored.
        for (int32_t i = 0; i < n && i < m; ++i) {
            NumberOperatorResult(code, result[i], other[i], &result[i]);
        }
        out.SetVector(n, result.data);
        return true;
    }
    if (code != kOperatorEqual && code != kOperatorNotEqual) return false;
    // Vectors of different length are unequal without a look at their components, so (1, 2)
    // differs from (1, 2, 0). Components are compared exactly, with no tolerance.
    bool equal = n == m;
    for (int32_t i = 0; equal && i < n; ++i) equal = left.VectorData()[i] == right.VectorData()[i];
    out.SetBool(code == kOperatorEqual ? equal : !equal);
    return true;
}

String ExpressionEval::ToText(const ScriptValue& value) {
    return ScriptValue::DumpText(value);
}

// ---------------------------------------------------------------------------
// Evaluation

namespace {

void ReportUndefined(ExpressionEval& evaluator, TextRef name) {
    TextBuilder message;
    message.SetFormat(TextRef(kMessageUndefined));
    message.ArgText(name);
    evaluator.ReportError(message.Text());
}

// A code without source text appears as its number, so the message still tells which operator
// failed.
void AppendOperator(TextBuilder& message, int32_t code) {
    const char* text = OperatorSourceText(code);
    if (text != nullptr) {
        message.Append(TextRef(text));
    } else {
        message.Append(TextRef("%d"));
        message.ArgInt(code);
    }
}

// "invalid operation: " then the operands' texts around the operator,
// separated by blanks ("- text" for a unary operator).
void ReportInvalidOperation(ExpressionEval& evaluator, const ScriptValue* left, int32_t code,
                            const ScriptValue& right) {
    TextBuilder message;
    message.Append(TextRef(kMessageInvalidOperation));
    // A null left marks a unary operator, which has nothing before it.
    if (left != nullptr) {
        message.Append(evaluator.ToText(*left).View());
        message.Append(TextRef(" "));
    }
    AppendOperator(message, code);
    message.Append(TextRef(" "));
    message.Append(evaluator.ToText(right).View());
    evaluator.ReportError(message.Text());
}

// Drops what a temporary owns once it has been used.
struct Temporary {
    ScriptValue value;
    // Being in the destructor, the release also covers each early return and the end of each loop
    // pass.
    ~Temporary() { value.ReleaseContents(); }
};

// A chain of binary operators nests its left operands, and a chain of
// members its objects, as deep as the chain is long: the chain of items of
// index's kind is taken from its innermost first operand out, in a loop,
// each step(result, operand so far, item) writing the next operand. Only
// what a step evaluates itself recurses (right operands, as deep as their
// parentheses, which the parse bounds).
template <typename Step>
void EvaluateChain(const ExpressionCompiler& compiler, ScriptValue& out, int32_t index,
                   ExpressionEval& evaluator, const Step& step) {
    const ExpressionItemList& items = compiler.items;
    const int32_t kind = items[index].kind;
    baseArray<int32_t> chain;
    int32_t at = index;
    // Collects the chain from the outside in. For a - b - c, stored as (a - b) - c, chain holds
    // the outer item, then the inner one, and at stops on a. A first of -1 ends the walk too;
    // evaluating it then writes nothing and the operand stays as constructed.
    while (at >= 0 && at < items.count && items[at].kind == kind) {
        if (chain.Add(at) < 0) return;
        at = items[at].first;
    }
    // The two slots swap roles after each step, so a step never writes into the value it is
    // reading. The last step writes straight to out.
    Temporary partial[2];
    int32_t operand = 0;
    EvaluateExpressionItem(compiler, partial[operand].value, at, evaluator);
    for (int32_t k = chain.count - 1; k >= 0; --k) {
        ScriptValue& result = k == 0 ? out : partial[1 - operand].value;
        step(result, partial[operand].value, items[chain[k]]);
        // The final operand is left to the Temporary destructor; only a slot that is about to be
        // reused needs the clearing below.
        if (k == 0) break;
        // This slot receives the next result, so it must be emptied first: a step that fails
        // without writing would otherwise pass an old operand on as its result.
        partial[operand].value.ReleaseContents();
        partial[operand].value.Clear();
        operand = 1 - operand;
    }
}

}  // namespace

void EvaluateExpressionItem(const ExpressionCompiler& compiler, ScriptValue& out, int32_t index,
                            ExpressionEval& evaluator) {
    const ExpressionItemList& items = compiler.items;
    // An unset link (-1) ends here as well, leaving out as the caller passed it.
    if (index < 0 || index >= items.count) return;
    const ExpressionItem& item = items[index];
    switch (item.kind) {
        case kItemEmpty:
            // out may still hold an earlier value, whose contents have to go before it is
            // overwritten.
            out.ReleaseContents();
            out.Clear();
            return;
        case kItemNumber:
            out.ReleaseContents();
            out.SetNumber(item.number);
            return;
        case kItemString:
            out.ReleaseContents();
            out.SetString(compiler.PoolText(item.code));
            return;
        case kItemNameRead:
        case kItemIdentifier: {
            const TextRef name = compiler.NameText(item);
            // Nothing is released here, so what becomes of an earlier value in out is up to the
            // evaluator's slot.
            if (!evaluator.ResolveName(out, name)) ReportUndefined(evaluator, name);
            return;
        }
        case kItemCopy:
            // Arguments a call reads as copies (to have them in one run).
            EvaluateExpressionItem(compiler, out, item.first, evaluator);
            return;
        case kItemMember:
            // For a.b.c this evaluates a, reads b from it, then c from that. After a failed read
            // the next member is read from whatever the result holds, so one bad name can lead to
            // several messages.
            EvaluateChain(
                compiler, out, index, evaluator,
                [&](ScriptValue& result, const ScriptValue& object, const ExpressionItem& member) {
                    const TextRef name = compiler.NameText(member);
                    if (!evaluator.ReadMember(result, object, name)) {
                        ReportUndefined(evaluator, name);
                    }
                });
            return;
        case kItemVector: {
            const int32_t n = item.code;
            baseArray<float> components;
            if (n > 0 && components.Grow(n) < 0) return;
            // Components that are absent or do not evaluate to a number stay 0: with n = 3 and
            // numbers only for places 0 and 2, the middle one is 0.
            for (float& component : components) component = 0.0f;
            // Components are tied to their vector by first and to their place by code, not by
            // position. The scan therefore runs to the end of the list and skips those of other
            // vectors, such as nested ones.
            for (int32_t c = index + 1; c < items.count; ++c) {
                const ExpressionItem& component = items[c];
                if (component.kind != kItemVectorComponent || component.first != index) continue;
                if (component.code < 0 || component.code >= n) continue;
                Temporary value;
                EvaluateExpressionItem(compiler, value.value, component.second, evaluator);
                if (value.value.type == kScriptNumber)
                    components[component.code] = value.value.number;
            }
            // out is replaced only after the last component has been evaluated.
            out.ReleaseContents();
            out.SetVector(n, components.data);
            return;
        }
        case kItemUnary: {
            Temporary operand;
            EvaluateExpressionItem(compiler, operand.value, item.first, evaluator);
            if (!evaluator.Unary(out, operand.value, item.code)) {
                ReportInvalidOperation(evaluator, nullptr, item.code, operand.value);
            }
            return;
        }
        case kItemBinary:
            EvaluateChain(
                compiler, out, index, evaluator,
                [&](ScriptValue& result, const ScriptValue& left, const ExpressionItem& binary) {
                    // Both sides are evaluated before the operator code is looked at, so no
                    // operator skips its right side.
                    Temporary right;
                    EvaluateExpressionItem(compiler, right.value, binary.second, evaluator);
                    if (!evaluator.Operate(result, left, right.value, binary.code)) {
                        ReportInvalidOperation(evaluator, &left, binary.code, right.value);
                    }
                });
            return;
        case kItemCall: {
            int32_t count = 0;
            // Arguments are a run of consecutive items with both ends included: first 5 and second
            // 7 make three. An unset first makes none.
            if (item.first >= 0 && item.second >= item.first) count = item.second - item.first + 1;
            // Arguments past the limit are dropped unevaluated: a call with ten passes on its
            // first eight.
            if (count > kMaxFormulaArguments) count = kMaxFormulaArguments;
            ScriptValue arguments[kMaxFormulaArguments];
            for (int32_t i = 0; i < count; ++i) {
                EvaluateExpressionItem(compiler, arguments[i], item.first + i, evaluator);
            }
            const TextRef name = compiler.NameText(item);
            bool done = false;
            // This is tested before the evaluator is asked, so Call never sees exp with a single
            // number. With another argument count or type, exp goes to Call like any other name.
            if (count == 1 && arguments[0].type == kScriptNumber &&
                String::FromRef(name).Equals(TextRef(kFormulaExp))) {
                out.ReleaseContents();
                // In double, then rounded: the float exp of the C library is
                // one step off for some arguments, and the script's Exp
                // rounds the same way.
                out.SetNumber(
                    static_cast<float>(std::exp(static_cast<double>(arguments[0].number))));
                done = true;
            } else {
                done = evaluator.Call(out, arguments, count, name);
            }
            // Whatever made Call return false, the message names the function as undefined.
            if (!done) ReportUndefined(evaluator, name);
            // The arguments are plain values without the Temporary wrapper, so each path through
            // this case must reach this loop.
            for (int32_t i = 0; i < count; ++i) arguments[i].ReleaseContents();
            return;
        }
        // Other item kinds have no value in a formula: out stays as it was and nothing is
        // reported.
        default:
            return;
    }
}

}  // namespace script
