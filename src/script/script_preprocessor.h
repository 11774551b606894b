// The preprocessor of ".script" sources: copies the text while resolving
// #if, #ifdef and #ifndef blocks on the names the caller defines. Blocks on
// names it does not know pass through untouched, directives and all, so the
// output can be preprocessed again with more names. What it leaves out
// leaves its line ends behind, so that every line keeps its number and the
// compiler's messages and the code's lines name the source's lines. It
// reports nothing.
//
//     ScriptPreprocessor pre(source);
//     pre.Define("EDITOR", "1");
//     pre.Preprocess();
//     String text = pre.OutputText();
#pragma once

#include <cstdint>

#include "runtime/block_arena.h"
#include "runtime/counted_string.h"
#include "runtime/string_array.h"
#include "script/token_parser.h"

// Appends the bytes of text at the arena's end; false when memory runs out.
bool AppendArenaText(BlockArena& arena, TextRef text);

// Conditionals nested deeper than this are resolved without recursion, so
// that no source can exhaust the stack.
constexpr int32_t kPreprocessorMaxNesting = 256;

class ScriptPreprocessor {
public:
    // Results of the directive tokenizer.
    enum Token : int32_t {
        kText = 0,
        kEnd = 1,
        kIf = 2,
        kIfdef = 3,
        kIfndef = 4,
        kElse = 5,
        kEndif = 6,
        kComment = 7,
        kTextRun = 8,
    };

    // source must outlive the preprocessor.
    explicit ScriptPreprocessor(TextRef source) : parser(source) {}

    // A name with its value; the empty value and "0" count as not set.
    // False, with nothing defined, when memory runs out.
    bool Define(const String& name, const String& value);
    // Runs from the cursor to the end of the text, appending the kept text
    // to output. Always 0.
    int32_t Preprocess();
    // The output so far as one string.
    String OutputText() const;

    TokenParser parser;
    StringArray definedNames;
    StringArray definedValues;  // parallel to definedNames
    BlockArena output;
    TextRef word;  // the name or rest of line after the last directive

private:
    int32_t ReadToken();
    int32_t NextPiece();
    void Emit();
    // Pops the top entry without its text, but for the line ends in it.
    void Drop();
    // Drops the rest of the line through its end (CR LF, CR or LF).
    void DropLine();
    void ReadName();
    int32_t FindName(TextRef name) const;
    void Resolve(bool skip, bool negate);
    void ProcessIfdef(bool skip, bool negate);
    void ProcessIf(bool skip);
    // The rest of the line after an #if, up to its line end, as word.
    void ReadRestOfLine();
    // The conditional whose directive was just read and the ones nested in
    // it, as deep as they go, resolved as Nested would without recursion.
    void ResolveDeep(int32_t token, bool skip);
    // A directive token met inside a part: the nested conditional.
    void Nested(int32_t token, bool skip);
    void Conditional(bool skip, bool known, bool condition);

    int32_t depth_ = 0;
};
