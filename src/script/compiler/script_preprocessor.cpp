#include "script/compiler/script_preprocessor.h"

#include <cstring>
#include <vector>

#include "runtime/base/mspace.h"

namespace script {

bool AppendArenaText(BlockArena& arena, TextRef text) {
    if (text.length <= 0) return true;
    void* room = arena.Alloc(size_t(text.length));
    if (room == nullptr) return false;
    memcpy(room, text.data, size_t(text.length));
    return true;
}

namespace {

bool IsSpaceOrTab(char c) {
    return c == ' ' || c == '\t';
}

// Line comments and #if words end at CR, the line end of the sources this
// format was made for; a bare LF ends them too, so LF-only files work.
bool IsLineEnd(char c) {
    return c == '\r' || c == '\n';
}

}  // namespace

bool ScriptPreprocessor::Define(const String& name, const String& value) {
    if (definedNames.Add(name) < 0) return false;
    if (definedValues.Add(value) < 0) {
        definedNames.RemoveAt(definedNames.count - 1);
        return false;
    }
    return true;
}

String ScriptPreprocessor::OutputText() const {
    String text;
    const size_t size = output.Size();
    if (size == 0) return text;
    char* bytes = text.Allocate(int32_t(size));
    if (bytes != nullptr) output.CopyTo(bytes);
    return text;
}

int32_t ScriptPreprocessor::ReadToken() {
    TextParser& p = parser;
    while (p.position < p.text.length && IsSpaceOrTab(p.text.data[p.position])) ++p.position;
    if (p.AtEnd()) return kEnd;
    const char* data = p.text.data;
    const int32_t length = p.text.length;
    if (p.Match("//", 2)) {
        while (p.position < length && !IsLineEnd(data[p.position])) ++p.position;
        return kComment;
    }
    if (p.Match("/*", 2)) {
        while (p.position < length && !p.LookingAt("*/", 2)) ++p.position;
        if (p.position < length) p.position += 2;
        return kComment;
    }
    if (p.Match("#ifdef", 6)) return kIfdef;
    if (p.Match("#ifndef", 7)) return kIfndef;
    if (p.Match("#if", 3)) return kIf;
    if (p.Match("#else", 5)) return kElse;
    if (p.Match("#endif", 6)) return kEndif;
    return kText;
}

int32_t ScriptPreprocessor::NextPiece() {
    if (!parser.PushEntry()) {
        parser.position = parser.text.length;
        return kEnd;
    }
    const int32_t token = ReadToken();
    if (token != kText) return token;
    for (;;) {
        if (!parser.PushEntry()) {
            parser.position = parser.text.length;
            return kTextRun;
        }
        if (ReadToken() != kText) {
            parser.Rewind(1);
            return kTextRun;
        }
        // Every start between the entry and the character that is no token
        // would skip the same blanks and find the same character: go past it.
        const int32_t past = parser.position + 1;
        parser.Rewind(1);
        parser.position = past;
    }
}

void ScriptPreprocessor::Emit() {
    const int32_t start = parser.Top().position;
    AppendArenaText(output, TextRef(parser.text.data + start, parser.position - start));
    parser.Pop();
}

void ScriptPreprocessor::Drop() {
    if (parser.Depth() == 0) return;
    const char* data = parser.text.data;
    const int32_t start = parser.Top().position;
    for (int32_t i = start; i < parser.position; ++i) {
        if (data[i] == '\r') {
            // A CR alone ends a line as well; before a line feed it goes
            // with it.
            if (i + 1 >= parser.position || data[i + 1] != '\n')
                AppendArenaText(output, TextRef("\r", 1));
            continue;
        }
        if (data[i] != '\n') continue;
        const bool crlf = i > start && data[i - 1] == '\r';
        AppendArenaText(output, crlf ? TextRef("\r\n", 2) : TextRef("\n", 1));
    }
    parser.Pop();
}

void ScriptPreprocessor::DropLine() {
    // The line ends where its comments and #if words do: at CR LF, or at a
    // CR or LF alone. Looking for a line feed only, a directive of a file
    // whose lines end with CR took everything after it.
    const bool pushed = parser.PushEntry();
    const char* data = parser.text.data;
    const int32_t length = parser.text.length;
    int32_t end = parser.position;
    while (end < length && !IsLineEnd(data[end])) ++end;
    if (end < length) end += data[end] == '\r' && end + 1 < length && data[end + 1] == '\n' ? 2 : 1;
    parser.SeekTo(end);
    if (pushed) Drop();
}

void ScriptPreprocessor::ReadName() {
    parser.SkipBlanks();
    parser.ReadIdentifier(&word);
}

int32_t ScriptPreprocessor::FindName(TextRef name) const {
    for (int32_t i = 0; i < definedNames.count; ++i) {
        if (definedNames[i].Equals(name)) return i;
    }
    return -1;
}

void ScriptPreprocessor::ReadRestOfLine() {
    parser.SkipBlanks();
    const int32_t start = parser.position;
    while (parser.position < parser.text.length && !IsLineEnd(parser.text.data[parser.position])) {
        ++parser.position;
    }
    word = TextRef(parser.text.data + start, parser.position - start);
}

void ScriptPreprocessor::Conditional(int32_t token, bool skip) {
    // One entry per open conditional rather than one call, so that no
    // nesting can exhaust the stack: the parts each level skips and whether
    // it has met its #else.
    struct Level {
        bool thenSkip;
        bool elseSkip;
        bool inElse;
    };
    std::vector<Level> levels;
    for (;;) {
        if (token == kIf) {
            ReadRestOfLine();
        } else {
            ReadName();
        }
        const int32_t found = FindName(word);
        bool known = false;
        bool condition = token != kIfndef;
        if (found < 0) {
            if (skip) {
                Drop();
            } else {
                Emit();
            }
        } else {
            Drop();
            DropLine();
            const String& value = definedValues[found];
            const bool set = !value.IsEmpty() && !value.Equals("0");
            known = true;
            condition = token == kIfndef ? !set : set;
        }
        levels.push_back(Level{skip || (known && !condition), skip || (known && condition), false});
        for (;;) {
            Level& level = levels.back();
            const bool bothKept = !level.thenSkip && !level.elseSkip;
            skip = level.inElse ? level.elseSkip : level.thenSkip;
            token = NextPiece();
            if (token == kIf || token == kIfdef || token == kIfndef) break;
            if (token == kEnd) {
                Drop();
                return;
            }
            if (token == kElse && !level.inElse) {
                level.inElse = true;
                if (bothKept) {
                    Emit();
                } else {
                    Drop();
                    DropLine();
                }
            } else if (token == kEndif) {
                if (bothKept) {
                    Emit();
                } else {
                    Drop();
                    DropLine();
                }
                levels.pop_back();
                if (levels.empty()) return;
            } else if (token == kElse || skip) {
                // A second #else loses its word; its line is text.
                Drop();
            } else {
                Emit();
            }
        }
    }
}

int32_t ScriptPreprocessor::Preprocess() {
    for (;;) {
        const int32_t token = NextPiece();
        switch (token) {
            case kEnd:
                Drop();
                return 0;
            case kComment:
            case kTextRun:
                Emit();
                break;
            case kIf:
            case kIfdef:
            case kIfndef:
                Conditional(token, false);
                break;
            default:
                // A stray #else or #endif loses its word; its line is text.
                Drop();
                break;
        }
    }
}

}  // namespace script
