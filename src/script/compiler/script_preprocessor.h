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

#include "runtime/base/counted_string.h"
#include "runtime/base/string_array.h"
#include "runtime/files/block_arena.h"
#include "script/script_namespace.h"
#include "script/table/token_parser.h"

namespace script {

// Appends the bytes of text at the arena's end; false when memory runs out.
bool AppendArenaText(BlockArena& arena, TextRef text);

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
    // The rest of the line after an #if, up to its line end, as word.
    void ReadRestOfLine();
    // The conditional whose directive token (#if, #ifdef or #ifndef) was
    // just read, with the ones nested in it, through its #endif; skip when
    // it lies in a skipped part.
    void Conditional(int32_t token, bool skip);
};

}  // namespace script
