/*
 * Turns the tokens of one statement into a flat list of items by recursive descent, then settles
 * names against the builder's symbols and hands the root to the generator. Parse steps pass item
 * indices upward, and operands are added before the items that read them, an order that name
 * resolution and the wait wrappers rely on. An index of -1 means either that no expression was
 * found or that an error occurred; failed_ tells the two apart and silences later errors. A name
 * stays a pending identifier until it is used as an operand, so that a following "=" can still
 * make it a target. Parsing leaves dead items in place, and the entry points drop them once the
 * statement is complete.
 */
#include "script/compiler/expression_compiler.h"

#include "runtime/base/text_builder.h"
#include "script/compiler/program_builder.h"
#include "script/vm/script_value.h"

namespace script {

namespace {

constexpr int32_t kCharOpenParen = '(';
constexpr int32_t kCharCloseParen = ')';
constexpr int32_t kCharComma = ',';
constexpr int32_t kCharDot = '.';
constexpr int32_t kCharOpenBracket = '[';
constexpr int32_t kCharCloseBracket = ']';

// The with-object references and wait wrappers look through these.
bool IsWaitLeaf(int32_t kind) {
    // Numbers, strings, comparisons and arithmetic are no leaves, so PushWait leaves them
    // unwrapped.
    switch (kind) {
        case kItemNameRead:
        case kItemElement:
        case kItemMember:
        case kItemPublicVariable:  // a member of a program context (.name)
        case kItemImportModule:
        case kItemCall:
        case kItemObjectCall:
        case kItemIdentifier:
            return true;
        default:
            return false;
    }
}

// Matched in ParsePostfixTail, where x.count becomes a count item, which is statically a number.
// The call form x.count() is tested first and stays a call.
constexpr TextRef kCountMember("count", 5);

}  // namespace

// Nested brackets, lists and blocks read '=' as a comparison again.
struct NestGuard {
    explicit NestGuard(ExpressionCompiler& compiler)
        : owner(compiler), saved(compiler.stopAtEquals_) {
        compiler.stopAtEquals_ = false;
    }
    // Restoring in the destructor covers the early error returns too, and guards inside guards
    // each put back the value they found.
    ~NestGuard() { owner.stopAtEquals_ = saved; }
    ExpressionCompiler& owner;
    bool saved;
};

// ---------------------------------------------------------------------------
// Tokens, items, messages

int32_t ExpressionCompiler::AddToken(int32_t kind, int32_t line) {
    const int32_t index = tokens.Add();
    if (index < 0) {
        // A token lost would change the expression, not end it.
        if (builder != nullptr) builder->outOfMemory = true;
        // failed_ is not set here: the builder's flag carries the failure, and without a builder
        // the caller has just the -1.
        return -1;
    }
    tokens[index].kind = kind;
    tokens[index].line = line;
    return index;
}

// Clears the parse state but leaves the settings, such as sleepAllowed or keepUnaryPlus, as they
// are. The with stack needs emptying because an error inside a with block returns before its entry
// is popped.
void ExpressionCompiler::Reset() {
    tokens.RemoveAll();
    items.RemoveAll();
    withStack.clear();
    position = 0;
    lastLine = 0;
    failed_ = false;
    stopAtEquals_ = false;
    depth_ = 0;
}

int32_t ExpressionCompiler::NewBinary(int32_t code, int32_t left, int32_t right) {
    const int32_t item = NewItem(kItemBinary);
    if (item < 0) return -1;
    items[item].code = code;
    items[item].first = left;
    items[item].second = right;
    return item;
}

// The upper end alone is checked, so ahead must not reach below the first token. Past the end the
// result is null, which makes the other Peek methods answer false there.
const ExpressionItem* ExpressionCompiler::Peek(int32_t ahead) const {
    const int32_t at = position + ahead;
    return at < tokens.count ? &tokens[at] : nullptr;
}

bool ExpressionCompiler::PeekOperator(int32_t code) const {
    const ExpressionItem* token = Peek();
    return token != nullptr && token->kind == kExprTokenOperator && token->code == code;
}

bool ExpressionCompiler::PeekPunctuation(int32_t character, int32_t ahead) const {
    const ExpressionItem* token = Peek(ahead);
    return token != nullptr && token->kind == kExprTokenPunctuation && token->code == character;
}

bool ExpressionCompiler::PeekKind(int32_t kind, int32_t ahead) const {
    const ExpressionItem* token = Peek(ahead);
    return token != nullptr && token->kind == kind;
}

// lastLine remembers where the last token stood, so that an error found after the end of the
// tokens still has a line. At the end this does nothing.
void ExpressionCompiler::Take() {
    if (position < tokens.count) lastLine = tokens[position++].line;
}

// Adding an item may move the array, so hold an index, not a reference, across this call. The
// operand fields are left for the caller to set.
int32_t ExpressionCompiler::NewItem(int32_t kind, int32_t line) {
    const int32_t index = items.Add();
    if (index < 0) return NoMemory();
    items[index].kind = kind;
    items[index].line = line;
    return index;
}

int32_t ExpressionCompiler::NoMemory() {
    // Nothing is reported: the module compile fails through the builder.
    failed_ = true;
    // The -1 returned below lets callers pass this result straight on as a failed item index.
    if (builder != nullptr) builder->outOfMemory = true;
    return -1;
}

int32_t ExpressionCompiler::ItemFromToken(int32_t kind) {
    const int32_t index = items.Add();
    if (index < 0) return NoMemory();
    // Tokens and items share one type: name, text, number, code and line are copied together
    // before the kind is replaced. The caller must have peeked at the token first, as position is
    // not checked here.
    items[index] = tokens[position];
    items[index].kind = kind;
    Take();
    return index;
}

TextRef ExpressionCompiler::PoolText(int32_t index) const {
    // An index outside the pool, such as the -1 of an item without a name, gives an empty text
    // instead of a bad read.
    if (builder == nullptr || index < 0 || index >= builder->strings.count) return TextRef();
    return builder->StringAt(index);
}

TextRef ExpressionCompiler::NameText(const ExpressionItem& item) const {
    // Text held by the item itself wins over its index in the string pool.
    if (!item.text.IsEmpty()) return item.text.View();
    return PoolText(item.name);
}

void ExpressionCompiler::Report(int32_t line, TextRef text) {
    // The script compiler takes the line with the message; the builder alone gets the text without
    // it. With neither, failed_ is the one trace of the error.
    if (scriptCompiler != nullptr) {
        scriptCompiler->Report(line, text);
    } else if (builder != nullptr) {
        builder->AddMessage(String::FromRef(text));
    }
}

int32_t ExpressionCompiler::Error(const char* message) {
    return ErrorText(TextRef(message));
}

int32_t ExpressionCompiler::ErrorText(TextRef message) {
    if (!failed_) {
        failed_ = true;
        // Errors point at the token that could not be used, or at the last one taken when none is
        // left. For "a +" at the end of the tokens that is the line of the "+".
        const int32_t line = position < tokens.count ? tokens[position].line : lastLine;
        Report(line, message);
    }
    return -1;
}

int32_t ExpressionCompiler::ErrorWithText(const char* format, TextRef text) {
    // Tested before formatting, since a message after the first one would be dropped anyway.
    if (failed_) return -1;
    TextBuilder message;
    message.SetFormat(TextRef(format));
    message.ArgText(text);
    return ErrorText(message.Text());
}

// ---------------------------------------------------------------------------
// Operand checks and static types

int32_t ExpressionCompiler::TakeOperand(int32_t index) {
    // Called when an item is about to be read as a value. A missing item becomes an error here,
    // unless one was already reported, and a pending name becomes a read. Until this call the name
    // can still turn into an assignment target in ParseStatementLevel.
    if (failed_) return -1;
    if (index < 0) return Error(kMessageMissingOperand);
    ExpressionItem& item = items[index];
    if (item.kind == kItemIdentifier) {
        item.kind = kItemNameRead;
    } else if (item.kind == kItemOtherNameToken) {
        item.kind = kItemOtherName;
    }
    return index;
}

bool ExpressionCompiler::IsVariable(int32_t index) const {
    while (index >= 0) {
        const ExpressionItem& item = items[index];
        switch (item.kind) {
            case kItemNameRead:
            case kItemElement:
            case kItemMember:
            case kItemPublicVariable:
            case kItemCall:
            case kItemObjectCall:
            case kItemIdentifier:
            case kItemDeclaration:
                return true;
            // A copy stands for another item, for example a with object, so the answer is that of
            // the item copied. The walk ends because a copy points at an item that was made before
            // it.
            case kItemCopy:
                index = item.first;
                break;
            default:
                return false;
        }
    }
    return false;
}

int32_t ExpressionCompiler::StaticType(int32_t index) const {
    // The result is -1 when the type cannot be told while compiling, as for names, calls and
    // members.
    if (index < 0) return -1;
    const ExpressionItem& item = items[index];
    switch (item.kind) {
        case kItemEmpty:
            return kScriptEmpty;
        case kItemNumber:
        case kItemCount:
            return kScriptNumber;
        case kItemString:
            return kScriptString;
        case kItemProgramName:
            return kScriptProgram;
        case kItemUnary:
            // The operator does not matter here: -(2 * 3) is a number because 2 * 3 is one, while
            // -a stays unknown.
            return StaticType(item.first) == kScriptNumber ? kScriptNumber : -1;
        case kItemBinary:
            return StaticType(item.first) == kScriptNumber &&
                           StaticType(item.second) == kScriptNumber
                       ? kScriptNumber
                       : -1;
        default:
            return -1;
    }
}

bool ExpressionCompiler::CheckNumber(int32_t index) {
    const int32_t type = StaticType(index);
    // Unknown types pass; a type that is known and wrong is refused. So x.count = "abc" is an
    // error here, and x.count = n is accepted.
    if (type == -1 || type == kScriptNumber) return true;
    Error(kMessageNotNumber);
    return false;
}

void ExpressionCompiler::KillFrom(int32_t start) {
    // Items are marked instead of removed because removal would shift the indices that parse steps
    // still hold. RemoveDead drops them at the end and takes the root by address so that it can
    // follow.
    for (int32_t i = start; i < items.count; ++i) items[i].kind = kItemDead;
}

// ---------------------------------------------------------------------------
// Grammar

int32_t ExpressionCompiler::ParseExpression() {
    // The operator is looked for at the front alone and covers the whole chain of "and" and "or"
    // behind it.
    if (!PeekOperator(kOperatorSignal)) return ParseLogical();
    Take();
    // Taking the operand first turns a lone name into a read and reports a missing one, so
    // PushWait starts from a valid index.
    const int32_t root = TakeOperand(ParseLogical());
    if (root < 0) return -1;
    return PushWait(root);
}

// Wraps the leaves reachable through not, and, or in a wait operator. A
// wrapper goes right after its leaf, so operands keep coming before the
// items that read them; every insertion lies below index, which moves up by
// the number inserted. The first operands are walked in a loop, since a
// chain of "and" and "or" nests them as deep as it is long; the second ones
// nest only as deep as the parentheses, which the parse bounds.
int32_t ExpressionCompiler::PushWait(int32_t index) {
    baseArray<int32_t> chain;  // the not, and, or items down the first operands
    for (;;) {
        const ExpressionItem& item = items[index];
        if (IsWaitLeaf(item.kind)) break;
        const bool passNot = item.kind == kItemUnary && item.code == kOperatorNot;
        const bool passLogical =
            item.kind == kItemBinary && (item.code == kOperatorAnd || item.code == kOperatorOr);
        // A comparison or an arithmetic item ends the descent here, and the leaves below it get no
        // wait operator.
        if (!passNot && !passLogical) break;
        if (chain.Add(index) < 0) return NoMemory();
        index = item.first;
    }
    // The count before the first insertion; how far it has grown since tells how far the items
    // above have moved. For "a and b", a is 0, b is 1 and "and" is 2. Wrapping a puts its wrapper
    // at 1, which moves b to 2 and "and" to 3. Wrapping b puts its wrapper at 3, and "and" ends at
    // 4, reading 1 and 3.
    const int32_t start = items.count;
    int32_t operand = index;
    if (IsWaitLeaf(items[index].kind)) {
        if (!items.Insert(index + 1)) return NoMemory();
        ExpressionItem& wrapper = items[index + 1];
        wrapper.kind = kItemUnary;
        wrapper.code = kOperatorSignal;
        wrapper.first = index;
        wrapper.line = items[index].line;
        // The parent must now read the wrapper instead of the leaf. When nothing was wrapped,
        // operand still names the item where the walk stopped.
        operand = index + 1;
    }
    // Back up the chain: each item lies above everything inserted so far.
    for (int32_t k = chain.count - 1; k >= 0; --k) {
        int32_t at = chain[k] + (items.count - start);
        items[at].first = operand;
        if (items[at].kind == kItemBinary) {
            const int32_t before = items.count;
            // Wrappers added under the second operand also lie below this item, so its own index
            // has to be corrected once more before the result is stored.
            const int32_t second = PushWait(items[at].second);
            if (second < 0) return -1;
            at += items.count - before;
            items[at].second = second;
        }
        operand = at;
    }
    // This is the top item's index after the insertions; the one the caller passed in may be out
    // of date.
    return operand;
}

int32_t ExpressionCompiler::ParseLogical() {
    // "and" and "or" share one level and group from the left: a or b and c is read as (a or b) and
    // c.
    return ParseLevel(&ExpressionCompiler::ParseComparison, kOperatorAnd, kOperatorOr);
}

int32_t ExpressionCompiler::ParseLevel(int32_t (ExpressionCompiler::*operand)(), int32_t first,
                                       int32_t second) {
    // May be -1 without an error when no operand stands here. If no operator of this level
    // follows, that -1 goes up and the caller decides whether something was required.
    int32_t left = (this->*operand)();
    for (;;) {
        if (failed_) return -1;
        const ExpressionItem* token = Peek();
        if (token == nullptr || token->kind != kExprTokenOperator ||
            (token->code != first && token->code != second)) {
            return left;
        }
        // The result becomes the next left operand, which groups from the left: 7 - 2 - 1 is (7 -
        // 2) - 1.
        left = ParseBinaryRight(token->code, left, operand);
        if (left < 0) return -1;
    }
}

int32_t ExpressionCompiler::ParseBinaryRight(int32_t code, int32_t left,
                                             int32_t (ExpressionCompiler::*operand)()) {
    // The left side is checked while the operator is still the current token, so a missing left
    // operand is reported at the operator's line.
    left = TakeOperand(left);
    if (left < 0) return -1;
    Take();
    const int32_t right = TakeOperand((this->*operand)());
    if (right < 0) return -1;
    return NewBinary(code, left, right);
}

int32_t ExpressionCompiler::ParseSleep() {
    Take();
    if (!sleepAllowed) return Error(kMessageInvalidSleep);
    // The operand is a full sum: sleep 1 + n sleeps for 1 + n. A comparison or a logical operator
    // behind it is not part of the operand.
    const int32_t operand = TakeOperand(ParseAdditive());
    if (operand < 0) return -1;
    const int32_t item = NewItem(kItemUnary);
    if (item < 0) return -1;
    items[item].code = kOperatorSleep;
    items[item].first = operand;
    return item;
}

int32_t ExpressionCompiler::ParseComparison() {
    if (PeekOperator(kOperatorSleep)) return ParseSleep();
    // Marks where this comparison's items begin, so that dropping them leaves the operands of an
    // enclosing expression alone.
    const int32_t start = items.count;
    int32_t left = ParseAdditive();
    for (;;) {
        if (failed_) return -1;
        const ExpressionItem* token = Peek();
        if (token == nullptr || token->kind != kExprTokenOperator) return left;
        const int32_t code = token->code;
        // The sleep becomes the new left side and the loop goes on. If it failed, the test at the
        // top of the loop returns.
        if (code == kOperatorSleep) {
            // What stood before the sleep is dropped.
            KillFrom(start);
            left = ParseSleep();
            continue;
        }
        // With stopAtEquals_ set, "=" ends the expression so that ParseStatementLevel can take it
        // as an assignment. In a[i = 2] = 3 the first "=" compares, because the brackets clear the
        // flag, and the second one assigns.
        if (OperatorClass(code) != kOpClassComparison ||
            (code == kOperatorEqual && stopAtEquals_)) {
            return left;
        }
        left = ParseBinaryRight(code, left, &ExpressionCompiler::ParseAdditive);
        if (left < 0) return -1;
    }
}

int32_t ExpressionCompiler::ParseAdditive() {
    return ParseLevel(&ExpressionCompiler::ParseMultiplicative, kOperatorAdd, kOperatorSubtract);
}

int32_t ExpressionCompiler::ParseMultiplicative() {
    return ParseLevel(&ExpressionCompiler::ParseUnary, kOperatorMultiply, kOperatorDivide);
}

int32_t ExpressionCompiler::ParseUnary() {
    // Parentheses, brackets, arguments, lists, with blocks and chained prefix operators all
    // recurse through here, so one counter bounds their nesting together. The result is held in x
    // so that the count goes down again on failure as well.
    if (depth_ >= kMaxExpressionNesting) return Error(kMessageNestedTooDeeply);
    ++depth_;
    const int32_t x = ParseUnaryOperand();
    --depth_;
    return x;
}

int32_t ExpressionCompiler::ParseUnaryOperand() {
    const ExpressionItem* token = Peek();
    if (token == nullptr || token->kind != kExprTokenOperator) return ParsePostfix();
    int32_t code = token->code;
    switch (code) {
        case kOperatorProgram:
            Take();
            return ParseProgramLiteral();
        case kOperatorHook: {
            Take();
            // Without a context there is nothing to forbid the hook, and it is accepted.
            if (context != nullptr && context->waitNotAllowed) return Error(kMessageWaitNotAllowed);
            const int32_t call = ParsePostfix();
            if (failed_) return -1;
            // The outermost item has to be the call itself: f(1) can be hooked, but f(1)[2] ends
            // as an element read and is refused.
            if (call < 0 ||
                (items[call].kind != kItemCall && items[call].kind != kItemObjectCall)) {
                return Error(kMessageFunctionRequired);
            }
            items[call].hooked = 1;
            return call;
        }
        case kOperatorAdd: {
            Take();
            const int32_t operand = TakeOperand(ParseUnary());
            // A unary plus normally leaves no item behind; its operand is returned as it is. With
            // keepUnaryPlus set it gets an item of its own.
            if (operand < 0 || !keepUnaryPlus) return operand;
            const int32_t item = NewItem(kItemUnary);
            if (item < 0) return -1;
            items[item].code = kOperatorAdd;
            items[item].first = operand;
            return item;
        }
        case kOperatorSubtract:
        case kOperatorShare:
        case kOperatorNot:
        case kOperatorMultiply: {
            Take();
            // Recursing into ParseUnary lets prefixes stack and bind tighter than binary
            // operators, so -2 * 3 is (-2) * 3. Postfix parts bind tighter still: -a[1] negates
            // the element.
            const int32_t operand = TakeOperand(ParseUnary());
            if (operand < 0) return -1;
            ExpressionItem& value = items[operand];
            // Constants are folded in place and need no unary item: - -3 becomes -3 and then 3,
            // not 0 gives 1, and not 5 gives 0.
            if (value.kind == kItemNumber && code == kOperatorSubtract) {
                value.number = -value.number;
                return operand;
            }
            if (value.kind == kItemNumber && code == kOperatorNot) {
                value.number = value.number == 0.0f ? 1.0f : 0.0f;
                return operand;
            }
            // A star in front of an operand shares its token with multiplication; the changed code
            // tells the two apart in the item.
            if (code == kOperatorMultiply) code = kOperatorReplace;
            const int32_t item = NewItem(kItemUnary);
            if (item < 0) return -1;
            items[item].code = code;
            items[item].first = operand;
            // Share and replace take the operand's own list (a list literal,
            // a call's collected variables): unless a store takes it, the
            // result releases it.
            if (code == kOperatorShare || code == kOperatorReplace) items[item].needsValue = 1;
            return item;
        }
        default:
            // An operator that cannot start an operand, such as "/", ends here too. ParsePrimary
            // gives -1 for it without a message, and TakeOperand reports the missing operand.
            return ParsePostfix();
    }
}

int32_t ExpressionCompiler::ParseProgramLiteral() {
    if (!PeekKind(kExprTokenIdentifier)) return Error(kMessageProgramRequired);
    int32_t program = ItemFromToken(kItemProgramName);
    if (program < 0) return -1;
    items[program].needsValue = 1;
    // With true the tail leaves an opening brace alone, since here it starts the argument list and
    // not a with block.
    program = ParsePostfixTail(program, true);
    if (program < 0 || !PeekKind(kExprTokenOpenBrace)) return program;
    // The literal is added before its elements, so its index lies below theirs. The elements name
    // the program item as their owner, not the literal, and the count is stored once the closing
    // brace has been read.
    const int32_t literal = NewItem(kItemProgramLiteral);
    if (literal < 0) return -1;
    items[literal].first = program;
    items[literal].needsValue = 1;
    const int32_t count = ParseInitializer(program);
    if (count < 0) return -1;
    items[literal].code = count;
    return literal;
}

int32_t ExpressionCompiler::ParsePostfix() {
    int32_t x;
    if (PeekPunctuation(kCharDot)) {
        x = ParseContext();
    } else {
        x = ParsePrimary();
    }
    // No message is given here: nothing may be needed at this place, and callers that do need a
    // value use TakeOperand.
    if (x < 0) return -1;
    return ParsePostfixTail(x, false);
}

int32_t ExpressionCompiler::ParsePostfixTail(int32_t x, bool programLiteral) {
    for (;;) {
        if (failed_) return -1;
        if (PeekPunctuation(kCharOpenBracket)) {
            // A program name does not count as a variable, so a program literal has to be let
            // through explicitly. Indexing a plain constant is refused.
            if (!programLiteral && !IsVariable(x)) return Error(kMessageVariableExpressionRequired);
            Take();
            // x is valid and nothing has failed at this point, so this just turns a pending name
            // into a read.
            const int32_t array = TakeOperand(x);
            int32_t index;
            {
                NestGuard nest(*this);
                index = TakeOperand(ParseExpression());
            }
            if (index < 0) return -1;
            if (!PeekPunctuation(kCharCloseBracket)) return Error(kMessageMissingBracket);
            Take();
            x = NewItem(kItemElement);
            if (x < 0) return -1;
            items[x].first = array;
            items[x].second = index;
        } else if (PeekPunctuation(kCharDot) && PeekKind(kExprTokenIdentifier, 1)) {
            Take();
            // The name is kept as a token index because it is needed after the position has moved
            // on, to build either a call or a member.
            const int32_t nameToken = position;
            Take();
            if (PeekPunctuation(kCharOpenParen)) {
                // The object goes in untaken; ParseCall takes it and makes it the first argument.
                x = ParseCall(nameToken, x);
                if (x < 0) return -1;
                continue;
            }
            const int32_t object = TakeOperand(x);
            if (object < 0) return -1;
            if (tokens[nameToken].text.Equals(kCountMember)) {
                x = NewItem(kItemCount);
                if (x < 0) return -1;
                items[x].first = object;
                continue;
            }
            // While parsing, context items name program instances: their
            // members are the instances' public variables.
            x = NewItem(items[object].kind == kItemContext ? kItemPublicVariable : kItemMember);
            if (x < 0) return -1;
            items[x].first = object;
            items[x].name = tokens[nameToken].name;
            items[x].text = tokens[nameToken].text;
        } else if (!programLiteral && PeekKind(kExprTokenOpenBrace)) {
            x = ParseWithBlock(x);
            if (x < 0) return -1;
        } else {
            return x;
        }
    }
}

int32_t ExpressionCompiler::ParseWithBlock(int32_t x) {
    const int32_t object = TakeOperand(x);
    if (object < 0) return -1;
    const int32_t begin = NewItem(kItemWithBegin);
    if (begin < 0) return -1;
    // The begin and end items both name the object, so its value is still read after the last
    // statement of the block.
    items[begin].first = object;
    Take();
    // Pushed after the object itself was parsed, so dots inside that object still refer to the
    // block outside.
    if (withStack.Add(object) < 0) return NoMemory();
    {
        NestGuard nest(*this);
        for (;;) {
            while (PeekKind(kExprTokenSeparator)) Take();
            if (PeekKind(kExprTokenCloseBrace)) break;
            if (Peek() == nullptr) return Error(kMessageUnterminatedBlock);
            // The statement's index is needed for the error test alone, since its items already
            // stand in order in the list. No separator is demanded between statements: the loop
            // simply starts the next one.
            const int32_t statement = ParseStatementLevel();
            if (failed_) return -1;
            if (statement < 0) return Error(kMessageSyntaxError);
        }
    }
    Take();
    // Pairs with the push above. Error returns skip it and leave the entry for Reset to clear.
    withStack.count -= 1;
    const int32_t end = NewItem(kItemWithEnd);
    if (end < 0) return -1;
    items[end].first = object;
    return end;
}

// The slot of the program context level steps out: the newest unnamed
// context symbol is the innermost program (slot 0 for the program itself,
// the started program inside a call block); a for loop's limit is unnamed
// too but is no program.
int32_t ExpressionCompiler::ContextSlot(int32_t level) const {
    // Without a builder there are no contexts to search, and ParseContext reports the -1 as a bad
    // context.
    if (builder == nullptr) return -1;
    for (int32_t i = builder->contextSymbols.count - 1; i >= 0; --i) {
        const Symbol* symbol = builder->contextSymbols[i];
        if (!symbol->name.IsEmpty() || symbol->loopLimit) continue;
        // Level 0 is the first match from the end, and each program passed over uses up one level.
        if (level-- == 0) return symbol->slot;
    }
    return -1;
}

int32_t ExpressionCompiler::ParseContext() {
    int32_t dots = 0;
    while (PeekPunctuation(kCharDot)) {
        // The dot before a name reads the member of the context.
        if (PeekKind(kExprTokenIdentifier, 1)) break;
        Take();
        ++dots;
    }
    // When a name follows, its dot is left untaken for ParsePostfixTail, which then reads the
    // member in the usual way.
    const bool member = PeekPunctuation(kCharDot);
    // The dot before a member belongs to the member; a run of dots alone
    // names the context as many levels out as it has dots beyond the first.
    const int32_t level = member ? dots : dots - 1;
    const int32_t line = position < tokens.count ? tokens[position].line : lastLine;
    const int32_t depth = withStack.count;
    // Open with blocks are stepped through before programs. With two open, level 0 is
    // withStack[1], level 1 is withStack[0], and level 2 becomes ContextSlot(0), the innermost
    // program.
    if (level < depth) {
        const int32_t copy = NewItem(kItemCopy, line);
        if (copy < 0) return -1;
        items[copy].first = withStack[depth - 1 - level];
        items[copy].needsValue = 0;
        return copy;
    }
    const int32_t slot = ContextSlot(level - depth);
    if (slot < 0) return Error(kMessageBadContext);
    const int32_t item = NewItem(kItemContext, line);
    if (item < 0) return -1;
    // The slot is settled while parsing; ResolveNames has no step for context items made here.
    items[item].code = slot;
    items[item].symbolClass = kSymbolContext;
    return item;
}

int32_t ExpressionCompiler::ParsePrimary() {
    const ExpressionItem* token = Peek();
    // The end of the tokens is not yet an error: the caller knows whether a value was required.
    if (token == nullptr) return -1;
    switch (token->kind) {
        case kExprTokenEmpty:
            return ItemFromToken(kItemEmpty);
        case kExprTokenNumber:
            return ItemFromToken(kItemNumber);
        case kExprTokenString:
            return ItemFromToken(kItemString);
        case kExprTokenIdentifier:
            return ParseName();
        case kExprTokenDeclaration:
            return ItemFromToken(kItemDeclaration);
        case kItemOtherNameToken:
            // Stays a token kind until TakeOperand changes it, in the same way as a pending
            // identifier.
            return ItemFromToken(kItemOtherNameToken);
        case kExprTokenOpenBrace: {
            // The list item comes first because its elements refer to it by index; their number is
            // filled in after the closing brace.
            const int32_t list = NewItem(kItemList, token->line);
            if (list < 0) return -1;
            items[list].needsValue = 1;
            const int32_t count = ParseInitializer(list);
            if (count < 0) return -1;
            items[list].code = count;
            return list;
        }
        case kExprTokenPunctuation:
            if (token->code == kCharOpenParen) return ParseParentheses();
            // The token is not consumed, so the caller can still test for it or report its line.
            return -1;
        default:
            return -1;
    }
}

int32_t ExpressionCompiler::ParseParentheses() {
    Take();
    NestGuard nest(*this);
    baseArray<int32_t> components;
    for (;;) {
        const int32_t component = TakeOperand(ParseExpression());
        if (component < 0) return -1;
        if (components.Add(component) < 0) return NoMemory();
        if (!PeekPunctuation(kCharComma)) break;
        Take();
    }
    if (!PeekPunctuation(kCharCloseParen)) return Error(kMessageMissingParenthesis);
    Take();
    // Parentheses around one value leave no item, but the value has been taken as an operand. So
    // in (a) = 1 the target is a name read, and the store goes through the general variable case
    // of ParseStatementLevel, not the name case.
    if (components.count == 1) return components[0];
    for (int32_t component : components) {
        // Components whose type is unknown pass; (1, "a") is refused.
        if (!CheckNumber(component)) return -1;
    }
    // The vector precedes the items that fill it: (1, 2) gives 1, 2, the vector with code 2, then
    // components 0 and 1. The result is the vector's index, not that of the last item added.
    const int32_t vector = NewItem(kItemVector);
    if (vector < 0) return -1;
    items[vector].code = components.count;
    for (int32_t i = 0; i < components.count; ++i) {
        const int32_t item = NewItem(kItemVectorComponent);
        if (item < 0) return -1;
        items[item].first = vector;
        items[item].code = i;
        items[item].second = components[i];
    }
    return vector;
}

int32_t ExpressionCompiler::ParseName() {
    // An opening parenthesis right after the name makes it a call. Otherwise the name stays
    // pending until something reads or assigns it.
    if (PeekPunctuation(kCharOpenParen, 1)) {
        const int32_t nameToken = position;
        Take();
        return ParseCall(nameToken, -1);
    }
    return ItemFromToken(kItemIdentifier);
}

int32_t ExpressionCompiler::ParseCall(int32_t nameToken, int32_t object) {
    // The caller has already checked that this token stands here, and nameToken lies before it.
    Take();  // '('
    baseArray<int32_t> arguments;
    if (object >= 0) {
        object = TakeOperand(object);
        if (object < 0) return -1;
        // The object takes the first place in the run: obj.f(a) passes obj, then a.
        if (arguments.Add(object) < 0) return NoMemory();
    }
    {
        NestGuard nest(*this);
        if (!PeekPunctuation(kCharCloseParen)) {
            for (;;) {
                // After a comma an argument is required, so f(a,) fails here with a missing
                // operand.
                const int32_t argument = TakeOperand(ParseExpression());
                if (argument < 0) return -1;
                if (arguments.Add(argument) < 0) return NoMemory();
                if (!PeekPunctuation(kCharComma)) break;
                Take();
            }
        }
    }
    if (!PeekPunctuation(kCharCloseParen)) return Error(kMessageUnterminatedArguments);
    Take();
    bool contiguous = true;
    // Arguments form a run when their own indices follow one another. In f(1, a + 2) the items are
    // 1, a, 2 and "+", so the arguments are 0 and 3 and are not a run.
    for (int32_t i = 1; i < arguments.count; ++i) {
        if (arguments[i] != arguments[0] + i) contiguous = false;
    }
    if (!contiguous) {
        // Calls take their arguments as one run of slots.
        for (int32_t& argument : arguments) {
            const int32_t copy = NewItem(kItemCopy, items[argument].line);
            if (copy < 0) return -1;
            items[copy].first = argument;
            argument = copy;
        }
    }
    const int32_t call = NewItem(object >= 0 ? kItemObjectCall : kItemCall, tokens[nameToken].line);
    if (call < 0) return -1;
    ExpressionItem& item = items[call];
    item.name = tokens[nameToken].name;
    item.text = tokens[nameToken].text;
    item.needsValue = 1;
    if (arguments.count > 0) {
        // These are the two ends of the argument run, not two separate operands. A call without
        // arguments leaves both as NewItem made them.
        item.first = arguments[0];
        item.second = arguments[arguments.count - 1];
    }
    return call;
}

int32_t ExpressionCompiler::ParseInitializer(int32_t owner) {
    // Used for list literals and for a program's arguments; owner is the item that the elements
    // will belong to. The result is the number of elements, 0 for empty braces, or -1 after an
    // error.
    Take();  // '{'
    NestGuard nest(*this);
    int32_t count = 0;
    for (;;) {
        while (PeekKind(kExprTokenSeparator) || PeekPunctuation(kCharComma)) Take();
        if (PeekKind(kExprTokenCloseBrace)) break;
        if (Peek() == nullptr) return Error(kMessageUnterminatedInitializer);
        int32_t nameToken = -1;
        int32_t value = -1;
        if (PeekPunctuation(kCharDot) && PeekKind(kExprTokenIdentifier, 1)) {
            const bool assigned =
                PeekKind(kExprTokenOperator, 2) && tokens[position + 2].code == kOperatorEqual;
            const ExpressionItem* after = Peek(2);
            // A name with nothing behind it still makes an element, whose value is empty.
            const bool bare = after == nullptr || after->kind == kExprTokenSeparator ||
                              after->kind == kExprTokenCloseBrace ||
                              (after->kind == kExprTokenPunctuation && after->code == kCharComma);
            // Anything else after the name, as in .x + 1, is an ordinary expression that starts at
            // the context. Nothing has been taken yet, so it can be parsed from the dot below.
            if (assigned || bare) {
                Take();
                nameToken = position;
                Take();
                if (assigned) {
                    Take();
                    value = TakeOperand(ParseExpression());
                    if (value < 0) return -1;
                } else {
                    value = NewItem(kItemEmpty);
                    if (value < 0) return -1;
                }
            }
        } else if (PeekKind(kExprTokenIdentifier) && PeekKind(kExprTokenOperator, 1) &&
                   tokens[position + 1].code == kOperatorEqual) {
            // Without the leading dot, "=" would be read as a comparison inside the braces, so x =
            // 1 is refused instead of storing a comparison result.
            return Error(kMessageInvalidInitializer);
        }
        if (value < 0) {
            value = TakeOperand(ParseExpression());
            if (value < 0) return -1;
        }
        const int32_t element = NewItem(kItemListElement);
        if (element < 0) return -1;
        ExpressionItem& item = items[element];
        item.first = owner;
        // Named and unnamed elements are counted together: {1, .a = 2, 3} numbers them 0, 1, 2 and
        // returns 3.
        item.code = count++;
        item.second = value;
        if (nameToken >= 0) {
            item.name = tokens[nameToken].name;
            item.text = tokens[nameToken].text;
        }
        // {1 2} is refused here, and so is a list that ends without its brace, since the Peek
        // methods answer false at the end.
        if (!PeekKind(kExprTokenSeparator) && !PeekKind(kExprTokenCloseBrace) &&
            !PeekPunctuation(kCharComma)) {
            return Error(kMessageUnterminatedInitializer);
        }
    }
    Take();
    return count;
}

int32_t ExpressionCompiler::ParseStatementLevel() {
    int32_t target;
    {
        // Saved by hand because the flag is set here, while NestGuard clears it. No return lies
        // between setting and restoring it, so a failed target restores it too.
        const bool saved = stopAtEquals_;
        stopAtEquals_ = true;
        target = ParseExpression();
        stopAtEquals_ = saved;
    }
    if (target < 0) return -1;
    if (!PeekOperator(kOperatorEqual)) {
        ExpressionItem& item = items[target];
        if (item.kind == kItemDeclaration) {
            item.kind = kItemDeclare;
            // A missing value is what tells a bare declaration from an assigning one when
            // CheckReadsBeforeAssignment looks at it.
            item.first = -1;
        } else if (item.kind == kItemIdentifier) {
            // A name standing alone is refused as a statement. In a + 1 the name has already been
            // taken as an operand, so that passes.
            return ErrorWithText(kMessageSkippedDeclaration, NameText(item));
        }
        return target;
    }
    Take();
    int32_t value;
    {
        // Inside the value "=" compares: a = b = c stores the result of comparing b with c in a.
        NestGuard nest(*this);
        value = TakeOperand(ParseExpression());
    }
    if (value < 0) return -1;
    // The target was parsed as a read; its kind now decides which store replaces it.
    const int32_t kind = items[target].kind;
    int32_t assignment = -1;
    switch (kind) {
        case kItemCount:
            if (!CheckNumber(value)) return -1;
            assignment = NewItem(kItemCountAssign, items[target].line);
            if (assignment < 0) return -1;
            items[assignment].first = items[target].first;
            items[assignment].second = value;
            break;
        case kItemMember:
        case kItemPublicVariable:
            assignment = NewItem(kind == kItemMember ? kItemMemberAssign : kItemPublicAssign,
                                 items[target].line);
            if (assignment < 0) return -1;
            // The store takes over the target's operands, so the object is not parsed or evaluated
            // twice. In a.b = 3 the store reads a and 3, and the member read goes dead.
            items[assignment].first = items[target].first;
            items[assignment].second = value;
            items[assignment].name = items[target].name;
            items[assignment].text = items[target].text;
            break;
        case kItemIdentifier:
        case kItemDeclaration:
            assignment = NewItem(kind == kItemIdentifier ? kItemNameAssign : kItemDeclare,
                                 items[target].line);
            if (assignment < 0) return -1;
            items[assignment].name = items[target].name;
            items[assignment].text = items[target].text;
            // Name stores and declarations keep their value in first, unlike member and count
            // stores, which need first for the object.
            items[assignment].first = value;
            break;
        case kItemElement:
            assignment = NewItem(kItemElementAssign, items[target].line);
            if (assignment < 0) return -1;
            items[assignment].first = items[target].first;
            items[assignment].second = items[target].second;
            items[assignment].third = value;
            break;
        default:
            // Left for this case are calls, with objects and parenthesized names; other targets,
            // such as constants or sums, are refused.
            if (!IsVariable(target)) return Error(kMessageVariableRequired);
            assignment = NewItem(kItemVariableAssign, items[target].line);
            if (assignment < 0) return -1;
            items[assignment].first = target;
            items[assignment].second = value;
            // The value moves into the variable: the target stays.
            return assignment;
    }
    // Without this the old value would be read before it is overwritten. The target's operands
    // stay alive, as the store reads them now.
    items[target].kind = kItemDead;
    return assignment;
}

// ---------------------------------------------------------------------------
// Entries

int32_t ExpressionCompiler::ParseStatement() {
    // No tokens left is not an error here: the result is -1 and failed_ stays clear. Names are not
    // resolved and no code is generated by this entry, unlike CompileStatement.
    if (position >= tokens.count) return -1;
    int32_t root = ParseExpression();
    if (failed_) return -1;
    if (root < 0) return Error(kMessageSyntaxError);
    if (trailingSeparators && PeekKind(kExprTokenSeparator)) {
        while (PeekKind(kExprTokenSeparator)) Take();
    } else if (position < tokens.count) {
        return Error(kMessageSyntaxError);
    }
    // Only this expression's items can be dead, so roots parsed before
    // keep their indices.
    items.RemoveDead(&root);
    return root;
}

int32_t ExpressionCompiler::CompileStatement() {
    int32_t root = expressionOnly ? ParseExpression() : ParseStatementLevel();
    if (failed_) return -1;
    if (root < 0) return Error(kMessageSyntaxError);
    if (trailingSeparators) {
        while (PeekKind(kExprTokenSeparator)) Take();
    }
    if (position < tokens.count) return Error(kMessageSyntaxError);
    // This has to come before ResolveNames, which may turn the root into an import symbol, a kind
    // that IsVariable does not accept.
    if (resultMustBeVariable && !IsVariable(root)) return Error(kMessageVariableExpressionRequired);
    if (builder != nullptr && !ResolveNames()) return -1;
    if (expressionOnly && builder != nullptr) {
        // Formulas are not linked with the module: their program names take
        // the program's index now (-1 when there is none).
        for (int32_t i = 0; i < items.count; ++i) {
            if (items[i].kind == kItemProgramName) {
                items[i].code = builder->FindProgram(NameText(items[i]));
            }
        }
    }
    // Removal waits until names are resolved, because that step kills more items, such as module
    // names and constant argument indices. The generator then sees live items and the root's new
    // index.
    items.RemoveDead(&root);
    if (generator != nullptr && !generator->Generate(*this, root)) return -1;
    return root;
}

// ---------------------------------------------------------------------------
// Name resolution

namespace {

// A resolution message: the item's line, and only the first one counts.
struct ResolveReport {
    static String Format(const char* format, TextRef text, int32_t number = -1) {
        TextBuilder message;
        message.SetFormat(TextRef(format));
        message.ArgText(text);
        if (number >= 0) message.ArgInt(number);
        // The text is copied into a string because the builder that holds it ends with this
        // function.
        return String::FromRef(message.Text());
    }
};

}  // namespace

bool ExpressionCompiler::Visible(const Symbol* symbol) const {
    // Scope is tested for locals alone.
    if (symbol->symbolClass != kSymbolLocal) return true;
    // A block's locals end with it: a later block on the same frame may sit
    // where it sat, so the owner's address alone does not tell.
    if (symbol->scopeEnded) return false;
    // A local without an owner is visible from everywhere as long as its scope has not ended.
    if (symbol->owner == nullptr) return true;
    // The current context and those around it are searched outwards, so a block sees the locals of
    // its enclosing blocks but not those of a block beside it.
    for (const ProgramContext* scope = context; scope != nullptr; scope = scope->parent) {
        if (scope == symbol->owner) return true;
    }
    return false;
}

bool ExpressionCompiler::ResolveNameRead(int32_t index) {
    ExpressionItem& item = items[index];
    const TextRef name = NameText(item);
    Symbol* symbol = builder->FindSymbol(name);
    if (symbol == nullptr) {
        failed_ = true;
        Report(item.line, ResolveReport::Format(kMessageUndefinedSymbol, name).View());
        return false;
    }
    if (item.kind == kItemIdentifier) item.kind = kItemNameRead;
    // Contexts and imports are sorted out before the scope test and change the item's kind. The
    // order of the pass matters: a member item comes later and looks at the kind set here.
    if (symbol->symbolClass == kSymbolContext) {
        item.kind = kItemContext;
    } else if (symbol->symbolClass == kSymbolImport) {
        item.kind = kItemImportModule;
    } else if (!Visible(symbol)) {
        failed_ = true;
        Report(item.line, ResolveReport::Format(kMessageSkippedDeclaration, name).View());
        return false;
    }
    item.symbolClass = symbol->symbolClass;
    // For an import this is the index that AddImportMember expects, not a variable's slot.
    item.code = symbol->slot;
    symbol->lastUseLine = item.line;
    return true;
}

bool ExpressionCompiler::ResolveDeclaration(int32_t index) {
    ExpressionItem& item = items[index];
    const TextRef name = NameText(item);
    // A local may hide a global; a second declaration of the same kind that
    // the program can see is refused.
    const bool global = context == nullptr || context->globalDeclarations;
    const Symbol* earlier = nullptr;
    // The whole list is searched even for a local declaration, because a local may not take an
    // import's name. Other globals count as a clash for global declarations alone.
    for (int32_t i = builder->globalSymbols.count - 1; i >= 0; --i) {
        const Symbol* symbol = builder->globalSymbols[i];
        if (!symbol->name.Equals(name)) continue;
        if (symbol->symbolClass == kSymbolImport) {
            failed_ = true;
            Report(item.line, ResolveReport::Format(kMessageImportInUse, name).View());
            return false;
        }
        if (global && earlier == nullptr) earlier = symbol;
    }
    for (int32_t i = builder->localSymbols.count - 1; !global && i >= 0; --i) {
        const Symbol* symbol = builder->localSymbols[i];
        // A local of the same name in a block that has ended, or in one that does not enclose this
        // place, is no clash.
        if (symbol->name.Equals(name) && Visible(symbol)) {
            earlier = symbol;
            break;
        }
    }
    if (earlier != nullptr) {
        failed_ = true;
        const char* format = global ? kMessageGlobalInUse : kMessageLocalInUse;
        // The stored line is shown one higher: 4 is printed as 5.
        Report(item.line, ResolveReport::Format(format, name, earlier->declarationLine + 1).View());
        return false;
    }
    // A declaration with a value stands after the items of that value, so names in the value were
    // looked up before this symbol existed and cannot mean the new variable.
    Symbol* symbol = builder->DeclareVariable(context, name, item.line);
    if (symbol == nullptr) {
        failed_ = true;
        return false;
    }
    if (item.kind == kItemDeclaration) item.kind = kItemDeclare;
    item.symbolClass = symbol->symbolClass;
    item.code = symbol->slot;
    return true;
}

bool ExpressionCompiler::ResolveAssignment(int32_t index) {
    ExpressionItem& item = items[index];
    const TextRef name = NameText(item);
    Symbol* symbol = builder->FindSymbol(name);
    if (symbol == nullptr) {
        failed_ = true;
        Report(item.line, ResolveReport::Format(kMessageUndefinedSymbol, name).View());
        return false;
    }
    if (symbol->symbolClass == kSymbolLocal && !Visible(symbol)) {
        failed_ = true;
        Report(item.line, ResolveReport::Format(kMessageSkippedDeclaration, name).View());
        return false;
    }
    // The item keeps its kind; class and slot together tell what is written.
    item.symbolClass = symbol->symbolClass;
    item.code = symbol->slot;
    symbol->lastUseLine = item.line;
    return true;
}

bool ExpressionCompiler::CheckReadsBeforeAssignment() {
    // Symbol state: 0 declared, 1 assigned, kSymbolReadBeforeAssign reported.
    for (int32_t i = 0; i < items.count; ++i) {
        // Items are taken in list order, and a value's items precede its store. So a = a + 1 as
        // the first use of a is refused: the read is met while the state is still 0.
        ExpressionItem& item = items[i];
        if (item.symbolClass != kSymbolLocal) continue;
        const bool read = item.kind == kItemNameRead;
        const bool write =
            item.kind == kItemNameAssign || (item.kind == kItemDeclare && item.first >= 0);
        if (!read && !write) continue;
        Symbol* symbol = builder->FindSymbol(NameText(item));
        if (symbol == nullptr || symbol->symbolClass != kSymbolLocal) continue;
        if (write) {
            // The state lives in the symbol, so an assignment in an earlier statement counts for
            // the later ones.
            symbol->state = 1;
        } else if (symbol->state == 0 && !symbol->bufferVariable) {
            // The changed state keeps a later read of the same variable from being reported again;
            // an assignment sets it back to 1.
            symbol->state = kSymbolReadBeforeAssign;
            failed_ = true;
            Report(item.line, ResolveReport::Format(kMessageUndefinedValue, NameText(item)).View());
            return false;
        }
    }
    return true;
}

bool ExpressionCompiler::ResolveNames() {
    // Without symbols there is nothing to look up, and the result of the parse stands.
    if (builder == nullptr) return !failed_;
    // Bound arguments of program values made by this statement, by name.
    StringArray boundNames;
    baseArray<int32_t> boundOwners;
    // One forward pass is enough because operands come first: when a member is met, its object
    // already has its final kind. The pass ends at the first failure.
    for (int32_t i = 0; i < items.count && !failed_; ++i) {
        ExpressionItem& item = items[i];
        switch (item.kind) {
            case kItemNameRead:
            case kItemIdentifier:
                ResolveNameRead(i);
                break;
            case kItemProgramName: {
                // A program name that is an import names the module.
                const Symbol* symbol = builder->FindSymbol(NameText(item));
                if (symbol != nullptr && symbol->symbolClass == kSymbolImport) {
                    item.kind = kItemImportModule;
                    item.symbolClass = kSymbolImport;
                    item.code = symbol->slot;
                }
                break;
            }
            case kItemDeclaration:
            case kItemDeclare:
                ResolveDeclaration(i);
                break;
            case kItemNameAssign:
                ResolveAssignment(i);
                break;
            case kItemMember:
            case kItemMemberAssign: {
                const int32_t base = item.first;
                if (base < 0) break;
                ExpressionItem& object = items[base];
                if (object.kind == kItemImportModule) {
                    // In object.code stands the import's index, set when the module's name was
                    // resolved earlier in this pass.
                    const int32_t symbol = builder->AddImportMember(object.code, NameText(item), 0);
                    if (symbol < 0) {
                        failed_ = true;
                        break;
                    }
                    const bool assign = item.kind == kItemMemberAssign;
                    item.kind = assign ? kItemImportAssign : kItemImportSymbol;
                    item.code = object.code;
                    // From here on name holds the import symbol's index and no longer an index
                    // into the string pool.
                    item.name = symbol;
                    item.symbolClass = kSymbolImport;
                    if (assign) {
                        // The module was the first operand and is no longer read, so the value
                        // moves into its place.
                        item.first = item.second;
                        item.second = -1;
                    } else {
                        item.first = -1;
                    }
                    object.kind = kItemDead;
                } else if (object.kind == kItemProgramName && item.kind == kItemMemberAssign) {
                    // prog.name = v binds an argument of the program value.
                    const TextRef name = NameText(item);
                    int32_t argument = 0;
                    int32_t found = -1;
                    // Arguments are numbered per program item in the order in which their names
                    // first appear, and a repeated name gets its old number. Names a, b, a on one
                    // program would give 0, 1, 0.
                    for (int32_t b = 0; b < boundOwners.count; ++b) {
                        if (boundOwners[b] != base) continue;
                        if (boundNames[b].Equals(name)) found = argument;
                        ++argument;
                    }
                    if (found < 0) {
                        found = argument;
                        // Names and owners are parallel arrays: entry b of one belongs to entry b
                        // of the other.
                        if (boundNames.Add(String::FromRef(name)) < 0 ||
                            boundOwners.Add(base) < 0) {
                            NoMemory();
                            break;
                        }
                    }
                    // The operands already fit a list element, with the program as owner in first
                    // and the value in second, so kind and code are enough.
                    item.kind = kItemListElement;
                    item.code = found;
                }
                break;
            }
            case kItemElementAssign: {
                const int32_t base = item.first;
                const int32_t index = item.second;
                // Only a constant that truncates to an element index names an
                // argument; any other index stays an element write.
                if (base >= 0 && items[base].kind == kItemProgramName && index >= 0 &&
                    items[index].kind == kItemNumber && items[index].number > -1.0f &&
                    items[index].number < 2147483648.0f) {
                    item.kind = kItemListElement;
                    item.code = int32_t(items[index].number);
                    // A list element keeps its value in second, where the index was; the constant
                    // index has gone into code and its item goes dead.
                    item.second = item.third;
                    item.third = -1;
                    item.name = -1;
                    items[index].kind = kItemDead;
                }
                break;
            }
            case kItemCall:
            case kItemObjectCall: {
                const int32_t native = builder->AddNative(NameText(item));
                // No message is given here, but failed_ stops the pass.
                if (native < 0) failed_ = true;
                item.code = native;
                break;
            }
            default:
                break;
        }
    }
    if (failed_) return false;
    // An imported module whose member was not taken names the module itself.
    for (int32_t i = 0; i < items.count; ++i) {
        ExpressionItem& item = items[i];
        // This needs a pass of its own: in the first one, a later member item could still have
        // claimed the module.
        if (item.kind != kItemImportModule) continue;
        const int32_t symbol = builder->AddImportMember(item.code, TextRef(), 0);
        if (symbol < 0) return failed_ = true, false;
        item.kind = kItemImportSymbol;
        // As with a member, name becomes the symbol's index, while code keeps the import's index.
        item.name = symbol;
    }
    // Runs last because it depends on the symbol classes set above.
    return CheckReadsBeforeAssignment();
}

}  // namespace script
