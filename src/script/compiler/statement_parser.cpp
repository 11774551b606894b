/*
 * Turns script text into code in one pass: the next token picks the kind of statement, and its
 * method emits straight into the shared ProgramBuilder. Expressions are first gathered as tokens
 * in the one compiler object and then compiled, so what the generator notes about a result has to
 * be used before the next BeginExpression. Forward jumps are emitted with an open target and
 * patched once the code behind them exists. Block contexts on the C++ stack carry the enclosing
 * loop and the permissions down into nested bodies. CompileModule drives the statement loop, and
 * program references are resolved after it, when all labels have been seen.
 */
#include "script/compiler/statement_parser.h"

#include <algorithm>
#include <cstring>

#include "runtime/base/text_builder.h"
#include "script/compiler/embedded_table.h"
#include "script/vm/script_image.h"

namespace script {

namespace {

// Opcode 50 directives of the debug statements, by token kind.
int32_t DebugDirective(int32_t kind) {
    // ParseStatementAt calls this for five token kinds, so the default stands for
    // kScriptTokenDebugError.
    switch (kind) {
        case kScriptTokenDebug:
            return kDebugBreak;
        case kScriptTokenDebugTrace:
            return kDebugLineTrace;
        case kScriptTokenDebugWatch:
            return kDebugLocalTrace;
        case kScriptTokenDebugValue:
            return kDebugLoopCheck;
        default:
            return kDebugBreakOnError;
    }
}

// The spelling that ScanInto turns into an empty value instead of a number. The match is on
// exactly two characters, so "0" and "000" remain numbers.
constexpr char kEmptyNumber[] = "00";

}  // namespace

// The settings are copied at the time of the call, so a later change in the parent does not reach
// the child. The parent's last jump is not handed down: a break in the child does not pair up with
// one before it in the parent. Loops overwrite the child's loop pointer after this call.
void BlockContext::InitChild(BlockContext& child) {
    child.parent = this;
    child.globalDeclarations = globalDeclarations;
    child.bufferVariables = bufferVariables;
    child.waitNotAllowed = waitNotAllowed;
    child.loop = loop;
}

StatementParser::StatementParser(TextRef source, ProgramBuilder* moduleBuilder)
    : ScriptLexer(source),
      builder(moduleBuilder),
      compiler(moduleBuilder, moduleBuilder),
      generator(moduleBuilder) {
    // Compiled expressions go through this parser's own generator, whose root fields
    // CompileToSlot, ConditionSlot and the statements read after a compile.
    compiler.generator = &generator;
}

// The count lets ScanExpression and ExpressionStatement tell, by comparing it before and after,
// whether a message has already been given. The message names the line the cursor is on, which may
// be past the line where the statement began.
void StatementParser::ReportError(TextRef text) {
    ++reports_;
    builder->Report(parser.line, text);
}

void StatementParser::ReportFormatted(const char* format, TextRef text) {
    TextBuilder message;
    message.SetFormat(format);
    message.ArgText(text);
    ReportError(message.Text());
}

void StatementParser::SkipRestOfLine() {
    SkipLine();
}

// ---------------------------------------------------------------------------
// Expression scanning

int32_t StatementParser::AddToken(int32_t kind) {
    return compiler.AddToken(kind, parser.line);
}

bool StatementParser::ScanExpression(ExpressionCompiler& target, bool stopAtBrace) {
    // A lexer error (an unterminated string or comment) ends the text: the
    // expression before it is not compiled.
    const int32_t reports = reports_;
    return ScanInto(target, stopAtBrace, 0) && reports_ == reports;
}

bool StatementParser::ScanInto(ExpressionCompiler& target, bool stopAtBrace, int32_t depth) {
    // The array may already hold tokens: the outer ones of a nested list, or the prefix that Wait
    // puts in. Whether this scan found anything is therefore judged against start, not against
    // zero.
    const int32_t start = target.tokens.count;
    for (;;) {
        const int32_t kind = NextToken();
        const int32_t line = parser.line;
        // Gives null when the token could not be added. Callers then leave its fields alone, and
        // the memory check at the foot of the loop ends the scan.
        auto add = [&](int32_t tokenKind) -> ExpressionItem* {
            const int32_t index = target.AddToken(tokenKind, line);
            return index < 0 ? nullptr : &target.tokens[index];
        };
        ExpressionItem* token = nullptr;
        switch (kind) {
            // One lexer token becomes two here, a '.' and a name, so that a member reads the same
            // to the expression compiler as a separate dot followed by an identifier.
            case kScriptTokenMember:
                Consume();
                if ((token = add(kExprTokenPunctuation)) != nullptr) token->code = '.';
                if ((token = add(kExprTokenIdentifier)) != nullptr) {
                    token->name = builder->AddString(tokenText);
                    token->text = String::FromRef(tokenText);
                }
                break;
            case kScriptTokenDot:
                Consume();
                if ((token = add(kExprTokenPunctuation)) != nullptr) token->code = '.';
                break;
            case kScriptTokenIdentifier:
                Consume();
                if ((token = add(kExprTokenIdentifier)) != nullptr) {
                    token->name = builder->AddString(tokenText);
                    token->text = String::FromRef(tokenText);
                }
                break;
            // An assign token is passed on as kOperatorEqual; the scan itself draws no line
            // between assignment and comparison. For and Transfer take the assign token of their
            // own syntax before they start a scan.
            case kScriptTokenAssign:
                Consume();
                if ((token = add(kExprTokenOperator)) != nullptr) token->code = kOperatorEqual;
                break;
            case kScriptTokenOperator:
                Consume();
                if ((token = add(kExprTokenOperator)) != nullptr) token->code = operatorCode;
                break;
            case kScriptTokenString: {
                Consume();
                // Escapes are resolved before the text goes into the string table. Import, in
                // contrast, takes its module string as written.
                const String text = UnescapeBackslashes(tokenText);
                if ((token = add(kExprTokenString)) != nullptr) {
                    token->code = builder->AddString(text);
                }
                break;
            }
            case kScriptTokenNumber:
                Consume();
                if (tokenText.length == 2 && memcmp(tokenText.data, kEmptyNumber, 2) == 0) {
                    add(kExprTokenEmpty);
                } else if ((token = add(kExprTokenNumber)) != nullptr) {
                    token->number = number;
                }
                break;
            case kScriptTokenPunctuation:
                Consume();
                if ((token = add(kExprTokenPunctuation)) != nullptr) token->code = operatorCode;
                break;
            // Reached when sleep stands inside an expression; at the start of a statement
            // ParseStatementAt has already taken it as a statement. Wait looks for this operator
            // among the tokens to decide whether a time-out has to be started.
            case kScriptTokenSleep:
                Consume();
                if ((token = add(kExprTokenOperator)) != nullptr) token->code = kOperatorSleep;
                break;
            case kScriptTokenVar: {
                Consume();
                // Outside braces, var opens a declaration as the first token or directly behind a
                // separator. Anywhere else it is an ordinary name: in "x = var" two tokens precede
                // it and the last is an operator, so an identifier "var" is added.
                const bool atStart =
                    target.tokens.count == start ||
                    target.tokens[target.tokens.count - 1].kind == kExprTokenSeparator;
                if (!atStart || depth > 0) {
                    if ((token = add(kExprTokenIdentifier)) != nullptr) {
                        token->name = builder->AddString(TextRef("var"));
                        token->text = String::FromCString("var");
                    }
                    break;
                }
                if (NextToken() != kScriptTokenIdentifier) {
                    Unread();
                    ReportError(kMessageExpectedVar);
                    return false;
                }
                Consume();
                if ((token = add(kExprTokenDeclaration)) != nullptr) {
                    token->name = builder->AddString(tokenText);
                    token->text = String::FromRef(tokenText);
                }
                break;
            }
            case kScriptTokenOpenBrace:
                // Here the brace belongs to the statement, as the block after "call p" does, and
                // is left for the caller. A list literal therefore cannot begin in an expression
                // scanned with stopAtBrace.
                if (stopAtBrace) {
                    Unread();
                    return target.tokens.count > start;
                }
                Consume();
                // The depth limit bounds the mutual recursion of ScanInto and ScanList, so that
                // deeply nested braces cannot exhaust the C++ stack.
                if (depth >= kMaxScanNesting || ScanList(target, depth + 1) < 0) {
                    ReportError(kMessageUnterminatedArray);
                    return false;
                }
                break;
            case kScriptTokenOther:
                Consume();
                ReportError(kMessageBadSyntaxScan);
                SkipRestOfLine();
                return false;
            default:
                // The end, a line break, a section, ";", a label, "}" and
                // the keywords end the expression.
                Unread();
                return target.tokens.count > start;
        }
        if (builder->outOfMemory) return false;
    }
}

// Called with the opening brace already consumed; returns 0 once the closing one is stored and -1
// on failure. Elements are scanned by ScanInto, which comes back here for inner braces. "{1;2}"
// gives five tokens: open, 1, separator, 2, close. A line break separates just as a semicolon
// does.
int32_t StatementParser::ScanList(ExpressionCompiler& target, int32_t depth) {
    if (target.AddToken(kExprTokenOpenBrace, parser.line) < 0) return -1;
    for (;;) {
        const int32_t kind = NextToken();
        if (kind == kScriptTokenSemicolon || kind == kScriptTokenLineBreak) {
            // The separator stands on the line it ends, not on the next one
            // the line feed has counted: an element found wanting at it (an
            // operator without its right operand) is reported there.
            const int32_t line = parser.Top().line;
            Consume();
            if (target.AddToken(kExprTokenSeparator, line) < 0) return -1;
            continue;
        }
        if (kind == kScriptTokenCloseBrace) {
            Consume();
            return target.AddToken(kExprTokenCloseBrace, parser.line) < 0 ? -1 : 0;
        }
        Unread();
        if (kind == kScriptTokenEndOfText || kind == kScriptTokenSection) return -1;
        // A token that cannot start an element, such as a stray end keyword, makes ScanInto add
        // nothing and return false. Leaving here matters: the token is still unread, and the loop
        // would meet it again without end.
        if (!ScanInto(target, false, depth)) return -1;
    }
}

// ---------------------------------------------------------------------------
// Expressions of statements

void StatementParser::BeginExpression(BlockContext& context, bool expressionOnly) {
    // One compiler serves all statements, so its switches go back to their defaults here;
    // otherwise the sleepAllowed of a wait would still hold for the next expression. Exceptions
    // are set after this call and before the compile. While and Transfer rely on the token list
    // starting out empty.
    compiler.Reset();
    compiler.context = &context;
    compiler.expressionOnly = expressionOnly;
    compiler.trailingSeparators = false;
    compiler.resultMustBeVariable = false;
    compiler.sleepAllowed = false;
    compiler.keepUnaryPlus = false;
    generator.keepRoot = false;
}

int32_t StatementParser::CompileToSlot() {
    // With keepRoot set, the value of the whole expression stays in rootSlot instead of being
    // dropped. The flag is lowered again at once so that plain expression statements do not keep
    // theirs. No symbol is added for the slot here: a caller that needs the value for longer must
    // add one or name the slot to FreeSlot.
    generator.keepRoot = true;
    const int32_t root = compiler.CompileStatement();
    generator.keepRoot = false;
    if (root < 0 || compiler.Failed()) return -1;
    return generator.rootSlot;
}

// Scans and compiles one expression to a slot. A result of -1 has already been reported, so
// callers need not report it again; a more exact message from the scan may stand before the
// general one.
int32_t StatementParser::ExpressionSlot(BlockContext& context, bool stopAtBrace) {
    BeginExpression(context, true);
    if (!ScanExpression(compiler, stopAtBrace)) {
        ReportError(kMessageBadExpression);
        return -1;
    }
    const int32_t slot = CompileToSlot();
    if (slot < 0) ReportError(kMessageBadExpression);
    return slot;
}

// Finds the lowest slot that no context symbol holds and that is not one of the two exceptions.
// With symbols in 0, 1 and 3 it gives 2, or 4 when 2 is excepted. Nothing is reserved: a second
// call gives the same slot unless a symbol has been added meanwhile.
int32_t StatementParser::FreeSlot(int32_t except, int32_t except2) const {
    for (int32_t slot = 0;; ++slot) {
        bool held = slot == except || slot == except2;
        for (const Symbol* symbol : builder->contextSymbols) held = held || symbol->slot == slot;
        if (!held) return slot;
    }
}

void StatementParser::NoteSlot(int32_t slot) {
    // contextSlots is a count, not an index: using slot 4 raises it to at least 5. It does not
    // shrink within a program, and EndProgram stores it as the size of the program's buffer.
    if (slot + 1 > builder->contextSlots) builder->contextSlots = slot + 1;
}

void StatementParser::ReleaseReadOperand(int32_t line) {
    // Only the root's own fields are read from here on: the value it was
    // read from (copy(a).n) goes now.
    if (generator.rootIsRead && generator.rootOperandSlot >= 0) {
        builder->EmitRelease(line, generator.rootOperandSlot);
    }
}

void StatementParser::EmitConditionRelease(int32_t slot, int32_t operand, int32_t line) {
    builder->EmitRelease(line, slot);
    if (operand >= 0) builder->EmitRelease(line, operand);
}

int32_t StatementParser::ConditionSlot(int32_t slot, int32_t line) {
    // A failed expression passes through as a negative slot, which the callers test for. A value
    // that needs no release is tested where it lies, without extra code.
    if (slot < 0 || !generator.rootNeedsRelease) return slot;
    // A condition that holds what a release drops (a native's reserved
    // result, a list) is read by nothing after the test, which jumps away:
    // its truth is taken into another slot and the condition released
    // before the jump.
    const int32_t operand = generator.rootOperandSlot;
    // Both slots are excepted because no symbol need hold them and both are still to be used: the
    // condition is read by the next instruction and the two are released after it.
    const int32_t truth = FreeSlot(slot, operand);
    NoteSlot(truth);
    builder->EmitOp(kOpUnary, line);
    builder->EmitWord(uint32_t(truth));
    builder->EmitWord(uint32_t(kOperatorNot));
    builder->EmitWord(uint32_t(slot));
    EmitConditionRelease(slot, operand, line);
    // The first negation stored the opposite of the condition, and this one turns it back. A
    // condition that is true gives false, then true. Between the two the original can be released,
    // as only truth is read from there on.
    builder->EmitOp(kOpUnary, line);
    builder->EmitWord(uint32_t(truth));
    builder->EmitWord(uint32_t(kOperatorNot));
    builder->EmitWord(uint32_t(truth));
    return truth;
}

void StatementParser::ExpressionStatement(BlockContext& context) {
    BeginExpression(context, false);
    const int32_t reports = reports_;
    if (!ScanExpression(compiler, false)) {
        // With nothing scanned and nothing reported, the unread token fits no statement, for
        // example a stray end at the top. Skipping the line gets past it; otherwise the statement
        // loop would meet the same token again and again.
        if (compiler.tokens.count == 0 && reports_ == reports) {
            ReportError(kMessageStatementSyntax);
            SkipRestOfLine();
        }
        return;
    }
    compiler.CompileStatement();
}

// ---------------------------------------------------------------------------
// Statements

bool StatementParser::ParseStatement(BlockContext& context) {
    // Statements recurse through their bodies, so the depth is bounded. Past the limit the cursor
    // jumps to the end of the text, which makes all open blocks unwind at once, and tooDeep_ keeps
    // BraceBlock and Body from adding a message for each of them.
    if (statementDepth_ >= kMaxBlockNesting) {
        if (!tooDeep_) ReportError(kMessageBlocksTooDeep);
        tooDeep_ = true;
        parser.SeekTo(parser.text.length);
        return false;
    }
    ++statementDepth_;
    const bool more = ParseStatementAt(context);
    --statementDepth_;
    return more;
}

// Returns false at the end of the text and true otherwise, even after an error, so that parsing
// goes on and finds later errors. The line is taken before the statement's method reads further,
// so its code is marked with the line of its first token.
bool StatementParser::ParseStatementAt(BlockContext& context) {
    const int32_t kind = NextToken();
    const int32_t line = parser.line;
    switch (kind) {
        case kScriptTokenEndOfText:
            Unread();
            return false;
        case kScriptTokenLineBreak:
        case kScriptTokenSemicolon:
            Consume();
            return true;
        case kScriptTokenOther:
            Consume();
            ReportError(kMessageBadSyntax);
            SkipRestOfLine();
            return true;
        case kScriptTokenSection:
            Consume();
            EmbeddedTable(line);
            return true;
        case kScriptTokenLabel: {
            Consume();
            const TextRef name = tokenText;
            // A label cannot open a program inside a block.
            if (context.parent != nullptr || braceDepth_ > 0) {
                // The parameter braces of a program are read with the top context itself, which
                // has no parent. Only braceDepth_ catches a label written inside them.
                ReportError(kMessageUnterminatedProgram);
                SkipRestOfLine();
                return true;
            }
            Program(context, name, line);
            return true;
        }
        case kScriptTokenReturn:
            Consume();
            builder->EmitReturn(line);
            return true;
        case kScriptTokenBreak:
        case kScriptTokenContinue:
            Consume();
            LoopExit(context, kind, line);
            return true;
        case kScriptTokenCall:
        case kScriptTokenFork:
        case kScriptTokenGoto:
            Consume();
            Transfer(context, kind, line);
            return true;
        case kScriptTokenIf:
            Consume();
            If(context, line);
            return true;
        case kScriptTokenWhile:
            Consume();
            While(context, line);
            return true;
        case kScriptTokenFor:
            Consume();
            For(context, line);
            return true;
        case kScriptTokenSleep:
            Consume();
            Sleep(context, line);
            return true;
        case kScriptTokenWait:
            Consume();
            Wait(context, line);
            return true;
        case kScriptTokenImport:
            Consume();
            Import(line);
            return true;
        case kScriptTokenDebug:
        case kScriptTokenDebugTrace:
        case kScriptTokenDebugWatch:
        case kScriptTokenDebugValue:
        case kScriptTokenDebugError:
            Consume();
            builder->EmitOp(kOpDebug, line);
            builder->EmitWord(uint32_t(DebugDirective(kind)));
            return true;
        default:
            Unread();
            ExpressionStatement(context);
            return true;
    }
}

void StatementParser::Program(BlockContext& context, TextRef labelName, int32_t line) {
    const String name = String::FromRef(labelName);
    // A label ends the program before it. EndProgram has to come first: it stores the locals and
    // the slot count in the last program record, and BeginProgram adds a new record and sets both
    // counts to zero.
    EndProgram(*builder, context);
    BeginProgram(*builder, line, context, name.View());
    if (NextToken() == kScriptTokenOpenBrace) {
        Consume();
        // Parameters: buffer variables, and nothing that waits.
        context.bufferVariables = true;
        context.waitNotAllowed = true;
        BraceBlock(context);
        // The same context goes on to serve the program's body. Left set, the flags would make the
        // body's variables count as parameters and forbid it to wait.
        context.bufferVariables = false;
        context.waitNotAllowed = false;
    } else {
        Unread();
    }
    // Emitted with or without a parameter list, and behind the code of the parameters, so that it
    // parts that code from the body.
    builder->EmitOp(kOpStartMarker, line);
}

// Runs statements up to the closing brace; the opening one is already consumed. It does not end
// the block's scope: Transfer calls CloseBlock for that, and the parameters of a program live on
// until EndProgram.
bool StatementParser::BraceBlock(BlockContext& block) {
    ++braceDepth_;
    bool closed = false;
    for (;;) {
        if (NextToken() == kScriptTokenCloseBrace) {
            Consume();
            closed = true;
            break;
        }
        Unread();
        if (!ParseStatement(block)) {
            if (!tooDeep_) ReportError(kMessageUnterminatedProgram);
            break;
        }
    }
    --braceDepth_;
    return closed;
}

// Returns the keyword that closed the body, by which If knows whether an else part follows. Where
// else is not allowed it falls through to ParseStatement and is reported there as a syntax error.
int32_t StatementParser::Body(BlockContext& block, bool elseAllowed) {
    for (;;) {
        const int32_t kind = NextToken();
        if (kind == kScriptTokenEndKeyword || (elseAllowed && kind == kScriptTokenElse)) {
            Consume();
            return kind;
        }
        Unread();
        if (!ParseStatement(block)) {
            if (!tooDeep_) ReportError(kMessageMissingEnd);
            return kScriptTokenEndOfText;
        }
    }
}

void StatementParser::CloseBlock(BlockContext& block, int32_t line) {
    // The open flag makes a second call do nothing. The block's symbols are closed before its
    // scope ends, and callers do this before they emit the jump that leaves the block, since code
    // behind that jump would be passed over.
    if (!block.open) return;
    builder->CloseContextSymbols(line, &block);
    builder->EndScope(block);
    block.open = false;
}

void StatementParser::EmitSliceCheck(int32_t line) {
    // Loops emit this behind their return target, so it runs once in each round and not just on
    // entry.
    if (builder->sliceMode) builder->EmitOp(kOpSliceCheck, line);
}

// The code is the condition, a jump taken when it is false, the then part and, with an else, a
// jump over the else part followed by that part. If the condition fails to compile, the bodies are
// still parsed, so that their end keyword is matched and their errors are found.
void StatementParser::If(BlockContext& context, int32_t line) {
    const int32_t slot = ConditionSlot(ExpressionSlot(context, true), line);
    const int32_t ifNot = slot >= 0 ? builder->EmitIfNot(line, slot) : -1;
    BlockContext thenPart;
    context.InitChild(thenPart);
    const int32_t closing = Body(thenPart, true);
    CloseBlock(thenPart, parser.line);
    int32_t pending = ifNot;
    if (closing == kScriptTokenElse) {
        // The jump must be emitted before the false branch is patched: that branch has to land
        // behind it, at the first word of the else part.
        const int32_t jump = builder->EmitJump(parser.line);
        if (ifNot >= 0) builder->PatchJump(ifNot, builder->CodeLength());
        pending = jump;
        BlockContext elsePart;
        context.InitChild(elsePart);
        Body(elsePart, false);
        CloseBlock(elsePart, parser.line);
    }
    if (pending >= 0) builder->PatchJump(pending, builder->CodeLength());
}

void StatementParser::While(BlockContext& context, int32_t line) {
    // Both the jump at the end of the body and each continue come back here, so the slice check
    // and the condition are run again in every round.
    const int32_t start = builder->CodeLength();
    BeginExpression(context, true);
    int32_t exit = -1;
    if (!ScanExpression(compiler, true)) {
        ReportError(kMessageBadExpression);
    } else if (compiler.tokens.count == 1 && compiler.tokens[0].kind == kExprTokenNumber) {
        // A lone number is decided now. "while 0" jumps past the body, which is still compiled,
        // and "while 1" has no test at all, so it is left by a break or by leaving the program.
        if (compiler.tokens[0].number == 0.0f) {
            exit = builder->EmitJump(line);
        } else {
            EmitSliceCheck(line);
        }
    } else {
        EmitSliceCheck(line);
        const int32_t slot = ConditionSlot(CompileToSlot(), line);
        if (slot < 0) {
            ReportError(kMessageBadExpression);
        } else {
            exit = builder->EmitIfNot(line, slot);
        }
    }
    LoopRecord loop;
    BlockContext body;
    context.InitChild(body);
    // Set after InitChild, which has just copied the enclosing loop. Blocks nested in the body
    // copy this pointer in turn, and so their breaks and continues gather in the record on this
    // stack frame.
    body.loop = &loop;
    loop.body = &body;
    Body(body, false);
    const int32_t endLine = parser.line;
    // The variables of the body are released before the jump back, once in each round, so a new
    // round starts without them.
    CloseBlock(body, endLine);
    const int32_t back = builder->EmitJump(endLine);
    if (back >= 0) builder->PatchJump(back, start);
    const int32_t end = builder->CodeLength();
    if (exit >= 0) builder->PatchJump(exit, end);
    for (const int32_t at : loop.continues) {
        // Jumps that LoopExit has taken back remain in the list as marked entries; the sign test
        // passes over them, for their code words now hold something else.
        if (at >= 0) builder->PatchJump(at, start);
    }
    for (const int32_t at : loop.breaks) {
        if (at >= 0) builder->PatchJump(at, end);
    }
}

namespace {

// Whether the code from instruction from on assigns to context slot slot.
bool AssignsContextSlot(const ProgramBuilder& builder, int32_t from, int32_t slot) {
    // The walk goes by whole instructions, so an operand that happens to look like kOpSetContext
    // is not mistaken for one. The increment of a for loop is a unary operation and does not count
    // as an assignment by the body. The step of at least one word guarantees progress when an
    // opcode has no length.
    for (int32_t at = from; at < builder.CodeLength();) {
        const int32_t opcode = CodeWordOpcode(builder.CodeAt(at));
        if (opcode == kOpSetContext && at + 1 < builder.CodeLength() &&
            builder.CodeAt(at + 1) == uint32_t(slot)) {
            return true;
        }
        at += std::max(InstructionLength(opcode), 1);
    }
    return false;
}

}  // namespace

// The start value's slot itself becomes the variable, and the limit is computed once, before the
// first test. "for i = 1 to 3" runs its body with 1, 2 and 3 and stops when i is 4; "for i = 3 to
// 1" skips the body altogether.
void StatementParser::For(BlockContext& context, int32_t line) {
    if (NextToken() != kScriptTokenIdentifier) {
        Unread();
        ReportError(kMessageForSyntax);
        SkipRestOfLine();
        return;
    }
    Consume();
    const String name = String::FromRef(tokenText);
    if (NextToken() != kScriptTokenAssign) {
        Unread();
        ReportError(kMessageForSyntax);
        SkipRestOfLine();
        return;
    }
    Consume();
    const int32_t first = ExpressionSlot(context, false);
    if (first < 0) {
        SkipRestOfLine();
        return;
    }
    // This has to come before the limit is compiled, which overwrites the generator's notes on the
    // start value.
    ReleaseReadOperand(line);
    if (NextToken() != kScriptTokenTo) {
        Unread();
        ReportError(kMessageForSyntax);
        SkipRestOfLine();
        return;
    }
    Consume();
    // The symbol holds the slot before the limit is compiled, so the limit's value cannot be
    // placed over it. It has no owner, so ReleaseBlocks passes it over when a break leaves the
    // body.
    Symbol* variable = builder->AddContextSymbol(first, name.View(), line, nullptr);
    const int32_t limit = ExpressionSlot(context, true);
    if (limit >= 0) ReleaseReadOperand(line);
    // The limit needs a symbol too, though it has no name: without one, FreeSlot could give its
    // slot to a value in the body and the next test would compare against that.
    Symbol* limitSymbol =
        limit >= 0 ? builder->AddContextSymbol(limit, TextRef(""), line, nullptr) : nullptr;
    if (limitSymbol != nullptr) limitSymbol->loopLimit = true;

    const int32_t test = builder->CodeLength();
    int32_t exit = -1;
    EmitSliceCheck(line);
    if (limit >= 0) {
        // This slot needs no symbol, as the jump right behind the comparison is what reads it. The
        // body may use it again.
        const int32_t result = FreeSlot();
        NoteSlot(result);
        builder->EmitOp(kOpBinary, line);
        builder->EmitWord(uint32_t(result));
        builder->EmitWord(uint32_t(kOperatorLessEqual));
        builder->EmitWord(uint32_t(first));
        builder->EmitWord(uint32_t(limit));
        exit = builder->EmitIfNot(line, result);
    }
    LoopRecord loop;
    loop.variable = first;
    BlockContext body;
    context.InitChild(body);
    body.loop = &loop;
    loop.body = &body;
    Body(body, false);
    const int32_t endLine = parser.line;
    CloseBlock(body, endLine);
    // The target of continue. If it went to the test instead, the variable would not advance and
    // the loop could repeat the same round for ever.
    const int32_t increment = builder->CodeLength();
    builder->EmitOp(kOpUnary, endLine);
    builder->EmitWord(uint32_t(first));
    builder->EmitWord(uint32_t(kOperatorIncrement));
    builder->EmitWord(uint32_t(first));
    const int32_t back = builder->EmitJump(endLine);
    if (back >= 0) builder->PatchJump(back, test);
    // Taken before the release of the variable is emitted, so the failed test and the breaks land
    // on that release and run it.
    const int32_t end = builder->CodeLength();
    if (exit >= 0) builder->PatchJump(exit, end);
    for (const int32_t at : loop.continues) {
        if (at >= 0) builder->PatchJump(at, increment);
    }
    for (const int32_t at : loop.breaks) {
        if (at >= 0) builder->PatchJump(at, end);
    }
    // A loop variable that the body assigned to may own an object, which
    // the loop's exits let go (its slot is free for other values after).
    if (AssignsContextSlot(*builder, test, first)) builder->EmitRelease(endLine, first);
    // The two slots become free once the last code that uses them is out. Removed earlier, they
    // could have been given away inside the loop.
    if (limitSymbol != nullptr) builder->RemoveContextSymbol(limitSymbol);
    if (variable != nullptr) builder->RemoveContextSymbol(variable);
}

// Emits releases for the blocks from inner through outer, both included, the newest symbol of a
// block first. The symbols themselves stay: this serves one way out, while the code that follows
// still sees the variables and releases them on its own path.
void StatementParser::ReleaseBlocks(const BlockContext* inner, const BlockContext* outer,
                                    int32_t line) {
    for (const BlockContext* block = inner; block != nullptr; block = block->Parent()) {
        for (int32_t i = builder->contextSymbols.count - 1; i >= 0; --i) {
            const Symbol* symbol = builder->contextSymbols[i];
            if (symbol->owner == block) builder->EmitRelease(line, symbol->slot);
        }
        if (block == outer) break;
    }
}

void StatementParser::LoopExit(BlockContext& context, int32_t kind, int32_t line) {
    const bool isBreak = kind == kScriptTokenBreak;
    LoopRecord* loop = context.loop;
    const BlockContext* from = &context;
    // Directly after a jump of the same kind from this block, that jump is
    // taken back and this one leaves the next loop out.
    const LoopRecord* skipped = nullptr;
    // Equal code positions show that nothing was emitted since the last jump, so "break; break"
    // leaves two loops. Say the first puts its jump at 40, ending at 42: the second cuts the code
    // back to 40, keeps the releases before it, and goes on from the block around the inner loop.
    if (context.lastJumpKind == kind && context.lastJumpLoop != nullptr &&
        context.lastJumpEnd == builder->CodeLength() && !builder->pendingTarget) {
        LoopRecord* previous = context.lastJumpLoop;
        baseArray<int32_t>& list = isBreak ? previous->breaks : previous->continues;
        builder->TruncateCode(builder->CodeLength() - 2);
        // The entry is marked, not removed, because other contexts remember their jumps by index
        // into this list.
        list[context.lastJumpEntry] = kJumpTakenBack;
        skipped = previous;
        from = previous->body->Parent();
        loop = from != nullptr ? from->loop : nullptr;
    }
    // Cleared before the error return below, so that a jump that failed is not taken for one that
    // a later statement may extend.
    context.lastJumpLoop = nullptr;
    if (loop == nullptr) {
        ReportError(isBreak ? kMessageBreakOutsideLoop : kMessageContinueOutsideLoop);
        return;
    }
    ReleaseBlocks(from, loop->body, line);
    // The left loop's variable may own an object its body assigned (its
    // exit would let it go; whether the body assigns it is not known yet).
    if (skipped != nullptr && skipped->variable >= 0) builder->EmitRelease(line, skipped->variable);
    const int32_t at = builder->EmitJump(line);
    if (at < 0) return;
    baseArray<int32_t>& list = isBreak ? loop->breaks : loop->continues;
    const int32_t entry = list.Add(at);
    if (entry < 0) {
        // The jump would stay on itself: the module must not compile.
        builder->outOfMemory = true;
        return;
    }
    // Noted in the block that holds the statement, not in the loop, so a following break or
    // continue is joined to this one only when it stands in the same block.
    context.lastJumpKind = kind;
    context.lastJumpLoop = loop;
    context.lastJumpEntry = entry;
    context.lastJumpEnd = builder->CodeLength();
}

void StatementParser::Transfer(BlockContext& context, int32_t kind, int32_t line) {
    if (kind == kScriptTokenGoto && context.waitNotAllowed) ReportError(kMessageGotoNotAllowed);
    String resultName;
    if (NextToken() == kScriptTokenIdentifier) {
        const TextRef name = tokenText;
        // Two tokens must be seen before "call x = p" can be told from "call p". Both are dropped
        // when the second is an assign, and otherwise both go back, so that the program expression
        // is scanned from its first token.
        if (NextToken() == kScriptTokenAssign) {
            parser.Pop();
            parser.Pop();
            if (kind == kScriptTokenCall) {
                resultName = String::FromRef(name);
                builder->CloseContextSymbol(name, line, &context);
            } else {
                // The program is still compiled, without the name.
                ReportError(kMessageInvalidOperation);
            }
        } else {
            parser.Rewind(2);
        }
    } else {
        Unread();
    }

    BeginExpression(context, true);
    if (!ScanExpression(compiler, true)) {
        ReportError(kMessageBadExpression);
        return;
    }
    // The program expression is a program literal.
    const ExpressionItem& head = compiler.tokens[0];
    // Without the program operator in front it is added, so that both spellings compile alike. A
    // successful scan has at least one token, which makes reading the first one valid. After the
    // insertion the old first token is at index 1, and the new one takes its line.
    if (!(head.kind == kExprTokenOperator && head.code == kOperatorProgram)) {
        if (!compiler.tokens.Insert(0)) return;
        compiler.tokens[0].kind = kExprTokenOperator;
        compiler.tokens[0].code = kOperatorProgram;
        compiler.tokens[0].line = compiler.tokens[1].line;
    }
    const int32_t slot = CompileToSlot();
    if (slot < 0) {
        ReportError(kMessageBadExpression);
        return;
    }
    // The started program's slot belongs to this block until the transfer
    // takes it: a break or continue in the block below leaves past the
    // transfer and releases it, as it releases the block's variables.
    Symbol* programSymbol = builder->AddContextSymbol(slot, TextRef(""), line, &context);
    // The program is loaded before the block's code and started after it, so the block runs
    // between the two. Its own variables are closed before the transfer is emitted.
    builder->EmitOp(kOpLoadProgram, line);
    builder->EmitWord(uint32_t(slot));
    if (NextToken() == kScriptTokenOpenBrace) {
        Consume();
        BlockContext block;
        context.InitChild(block);
        BraceBlock(block);
        CloseBlock(block, parser.line);
    } else {
        Unread();
    }
    // A result name is kept for call alone, so the branch below, which stores a result, needs no
    // look at the kind.
    if (resultName.IsEmpty()) {
        switch (kind) {
            case kScriptTokenCall:
                builder->EmitOp(kOpCall, line);
                builder->EmitWord(uint32_t(slot));
                builder->EmitOp(kOpResume, line);
                break;
            case kScriptTokenFork:
                builder->EmitOp(kOpFork, line);
                builder->EmitWord(uint32_t(slot));
                break;
            default:
                builder->EmitOp(kOpGoto, line);
                builder->EmitWord(uint32_t(slot));
                break;
        }
    } else {
        // The program's symbol is still present, which keeps the result out of the program's slot;
        // this is why that symbol is removed last. The result then belongs to the surrounding
        // block and is released with its variables.
        const int32_t result = FreeSlot();
        NoteSlot(result);
        builder->EmitOp(kOpCallKeep, line);
        builder->EmitWord(uint32_t(result));
        builder->EmitWord(uint32_t(slot));
        builder->EmitOp(kOpCollect, line);
        builder->AddContextSymbol(result, resultName.View(), line, &context);
    }
    if (programSymbol != nullptr) builder->RemoveContextSymbol(programSymbol);
}

void StatementParser::Sleep(BlockContext& context, int32_t line) {
    // The message does not stop the statement from being compiled. CompileModule refuses a module
    // that has messages, and going on lets further errors be found in the same run.
    if (context.waitNotAllowed) ReportError(kMessageSleepNotAllowed);
    const int32_t slot = ExpressionSlot(context, true);
    if (slot < 0) return;
    const bool release = generator.rootNeedsRelease;
    const int32_t operand = generator.rootOperandSlot;
    builder->EmitOp(kOpSleep, line);
    builder->EmitWord(uint32_t(slot));
    // The time is read when the sleep starts.
    if (release) builder->EmitRelease(line, slot);
    if (operand >= 0) builder->EmitRelease(line, operand);
}

void StatementParser::Wait(BlockContext& context, int32_t line) {
    if (context.waitNotAllowed) ReportError(kMessageWaitStatementNotAllowed);
    BeginExpression(context, true);
    compiler.sleepAllowed = true;
    // The prefix stands in front before the scan starts, so the condition is compiled as the
    // operand of kOperatorSignal. An empty condition still fails, since ScanInto counts only
    // tokens added after the prefix.
    const int32_t prefix = AddToken(kExprTokenOperator);
    if (prefix >= 0) compiler.tokens[prefix].code = kOperatorSignal;
    if (!ScanExpression(compiler, true)) {
        ReportError(kMessageBadExpression);
        return;
    }
    bool hasSleep = false;
    for (int32_t i = 0; i < compiler.tokens.count; ++i) {
        const ExpressionItem& token = compiler.tokens[i];
        hasSleep = hasSleep || (token.kind == kExprTokenOperator && token.code == kOperatorSleep);
    }
    if (hasSleep) {
        // The wait measures its time-out from now: a sleep of no time sets
        // the wake time without waiting, and the condition's sleep
        // operator tests against it.
        const int32_t zero = FreeSlot();
        NoteSlot(zero);
        builder->EmitOp(kOpNumber, line);
        builder->EmitWord(uint32_t(zero));
        builder->EmitWord(0);
        builder->EmitOp(kOpSleep, line);
        builder->EmitWord(uint32_t(zero));
    }
    // The return point lies behind the zero sleep, so a new test does not start the time-out
    // afresh.
    const int32_t before = builder->CodeLength();
    const int32_t slot = CompileToSlot();
    if (slot < 0) {
        ReportError(kMessageBadExpression);
        return;
    }
    // A condition that holds what a release drops (a list, a native's
    // reserved result) is released once the wait passes, and before each
    // new test: the test writes its slot again.
    const bool release = generator.rootNeedsRelease;
    const int32_t operand = generator.rootOperandSlot;
    builder->EmitOp(kOpWait, line);
    // The target word is written as zero and patched below. The wait goes there for another test
    // and falls through to the next statement once the condition holds.
    const int32_t at = builder->EmitWord(0);
    builder->EmitWord(uint32_t(slot));
    if (!release) {
        if (at >= 0) builder->PatchJump(at, before);
        return;
    }
    // There are two copies of the release, one for each way out of the wait. The passing path
    // releases and jumps over the second copy; the other path releases and jumps back to the test.
    EmitConditionRelease(slot, operand, line);
    const int32_t passed = builder->EmitJump(line);
    if (at >= 0) builder->PatchJump(at, builder->CodeLength());
    EmitConditionRelease(slot, operand, line);
    const int32_t again = builder->EmitJump(line);
    if (again >= 0) builder->PatchJump(again, before);
    if (passed >= 0) builder->PatchJump(passed, builder->CodeLength());
}

// Accepts four forms: a module string alone, an alias before the string, an importer with the
// string in parentheses, and an alias before such an importer. Names and module are collected
// first, and nothing is added to the builder until the form is complete.
void StatementParser::Import(int32_t line) {
    String alias;
    String importer;
    String module;
    // Takes the next token when it is of that kind (and, for punctuation,
    // that character); any other token is left unread.
    int32_t last = kScriptTokenEndOfText;
    const auto take = [&](int32_t kind, int32_t character = 0) {
        last = NextToken();
        if (last == kind && (character == 0 || operatorCode == character)) {
            Consume();
            return true;
        }
        Unread();
        return false;
    };
    bool ok = false;
    if (take(kScriptTokenString)) {
        module = String::FromRef(tokenText);
        ok = true;
    } else if (take(kScriptTokenIdentifier)) {
        // Whether this is the alias or the importer depends on what follows, so it is kept apart:
        // a string or a second name makes it the alias, anything else the importer.
        const String firstName = String::FromRef(tokenText);
        if (take(kScriptTokenString)) {
            alias = firstName;
            module = String::FromRef(tokenText);
            ok = true;
        } else {
            if (take(kScriptTokenIdentifier)) {
                alias = firstName;
                importer = String::FromRef(tokenText);
            } else {
                importer = firstName;
            }
            if (take(kScriptTokenPunctuation, '(') && take(kScriptTokenString)) {
                module = String::FromRef(tokenText);
                ok = take(kScriptTokenPunctuation, ')');
            }
        }
    }
    if (!ok) {
        ReportError(kMessageBadImport);
        // A token that ends the line (or the text) is left to the next
        // statement, so that the next line is read and counted.
        if (last != kScriptTokenLineBreak && last != kScriptTokenSection &&
            last != kScriptTokenEndOfText) {
            SkipRestOfLine();
        }
        return;
    }
    const int32_t index = builder->AddImport(module.View(), importer.View());
    if (index < 0) return;
    builder->imports[index].line = line;
    if (!alias.IsEmpty()) builder->AddImportSymbol(alias.View(), index);
}

void StatementParser::EmbeddedTable(int32_t line) {
    // The section token has been consumed, so its bracket is one character behind the cursor. The
    // table parser works on the same text from there and advances the line through the pointer;
    // the cursor must then be moved to the end it returns, or position and line would no longer
    // agree.
    const int32_t bracket = parser.position - 1;
    const int32_t endPosition =
        ParseEmbeddedTable(*builder, parser.text, bracket, line, &parser.line);
    if (endPosition < 0) {
        ReportError(kMessageBadTable);
        SkipRestOfLine();
        return;
    }
    parser.position = endPosition;
}

// ---------------------------------------------------------------------------
// Module

bool StatementParser::CompileModule() {
    BlockContext top;
    top.globalDeclarations = true;
    program_ = &top;
    // The code before the first label is a program too, nameless and at index 0.
    builder->AddProgram(0, TextRef(""), 0);
    builder->localSlots = 0;
    builder->contextSlots = 0;
    // The nameless symbol holds slot 0, so FreeSlot does not give that slot to another value.
    // BeginProgram does the same for each labelled program.
    builder->AddContextSymbol(0, TextRef(""), -1, nullptr);
    while (ParseStatement(top)) {
    }
    // The last program has no label behind it to end it. Linking comes after that, because a
    // reference may name a program that is defined further down.
    EndProgram(*builder, top);
    LinkPrograms(*builder);
    // The pointer names a local of this call and must not outlive it.
    program_ = nullptr;
    // A text the lexer could not read to its end compiled only in part.
    if (outOfMemory) builder->outOfMemory = true;
    // Memory that ran out left code or names behind, and maybe the message
    // that would have said so.
    return !builder->HasMessages() && !builder->OutOfMemory();
}

bool BeginProgram(ProgramBuilder& builder, int32_t line, ProgramContext& context, TextRef name) {
    bool unique = true;
    // A refused name is reported and the program gets a nameless record instead. The code that
    // follows thus still has a record of its own, and EndProgram does not write over that of the
    // program before.
    if (builder.AddProgram(line, name, builder.CodeLength()) < 0) {
        unique = false;
        TextBuilder message;
        message.SetFormat(kMessageDuplicateProgram);
        message.ArgText(name);
        builder.Report(line, message.Text());
        builder.AddProgram(line, TextRef(""), builder.CodeLength());
    }
    // Declarations are global just in the code before the first label; from here on this context
    // makes locals.
    context.globalDeclarations = false;
    builder.localSlots = 0;
    builder.contextSlots = 0;
    builder.AddContextSymbol(0, TextRef(""), -1, nullptr);
    return unique;
}

void EndProgram(ProgramBuilder& builder, ProgramContext& context) {
    if (builder.programs.count == 0) return;
    BuilderProgram& program = builder.programs[builder.programs.count - 1];
    int32_t line = 0;
    for (int32_t at = program.codeIndex; at < builder.CodeLength();) {
        const uint32_t word = builder.CodeAt(at);
        const int32_t wordLine = CodeWordLine(word);
        if (wordLine > line) line = wordLine;
        const int32_t length = InstructionLength(CodeWordOpcode(word));
        at += length > 0 ? length : 1;
    }
    // Closed before the end instruction is emitted, since releases placed behind it would not be
    // run.
    builder.CloseContextSymbols(line, &context);
    builder.EmitOp(kOpEnd, line);
    // The locals move into the program's record, parameters first.
    for (Symbol* symbol : builder.localSymbols) {
        if (symbol->bufferVariable) ++program.publicCount;
    }
    program.variables.Clear();
    program.variables.count = builder.localSymbols.count;
    // The array changes hands without copying its symbols. The builder's fields are then cleared,
    // so that two arrays do not own the same data and the next program starts with none.
    program.variables.data = builder.localSymbols.data;
    builder.localSymbols.count = 0;
    builder.localSymbols.data = nullptr;
    program.bufferSize = builder.contextSlots;
    builder.contextSymbols.Clear();
    context.symbols.clear();
    // A call or vector of that many values: the image would be refused.
    if (program.bufferSize > kMaxProgramSlots) builder.Report(program.line, kMessageTooManySlots);
}

void LinkPrograms(ProgramBuilder& builder) {
    builder.UpdateProgramHashes();
    for (const ProgramReference& reference : builder.programReferences) {
        const TextRef name = builder.StringAt(reference.name);
        int32_t found = -1;
        // The search starts at 1, as index 0 is the nameless program of the code before the first
        // label, and it ends at the first match.
        for (int32_t i = 1; i < builder.programNames.count && found < 0; ++i) {
            if (builder.programNames[i].Equals(name)) found = i;
        }
        if (found >= 0) {
            // The index goes into the third word of the referring instruction: for one at 100,
            // into word 102.
            builder.SetWord(reference.codeIndex + 2, uint32_t(found));
            continue;
        }
        TextBuilder message;
        message.SetFormat(kMessageUndefinedProgram);
        message.ArgInt(reference.line + 1).ArgText(name);
        builder.AddMessage(String::FromRef(message.Text()));
    }
}

}  // namespace script
