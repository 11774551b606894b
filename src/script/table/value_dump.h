// Reads the value dumps of the script debugger back: a snapshot of the
// globals of script modules, one section per module ("main.script 1A2B"),
// each global on its own line ("  name = value"), nested arrays and tables
// on deeper lines or in braces, and values shared between variables written
// once after an id ("#1A2B40") and later as the id and "...".
//
// The text becomes a tree of dump values per module, which can then be made
// into live script values: value nodes of a context, tables as DataTables.
// Nothing is reported: lines the reader does not understand are skipped and
// a text cut short ends whatever was open.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "runtime/base/string_array.h"
#include "script/script_namespace.h"
#include "script/table/table_parser.h"

namespace script {

struct ScriptNodeList;
struct ScriptValueNode;

// A value the dump shows by its class word only (an event, an object, a
// text too long to be written); it becomes a string of its whole text.
constexpr int32_t kDumpOther = 0x800;
// Table nodes one value may become: shared values repeat in the tree.
constexpr int32_t kDumpTableNodeLimit = 65536;

struct DumpValue {
    int32_t type = 0;
    float number = 0.0f;
    String text;       // string, binary, vector or wide-string bytes
    String classWord;  // kDumpOther: the first word
    String restText;   // kDumpOther: the whole text; a program: its reference
    int32_t id = 0;    // 0: not shared
    baseArray<DumpValue*> children;
    StringArray names;  // one per child
    ScriptValueNode* liveNode = nullptr;

    // A new node of the context with count 1 (an earlier one is released):
    // tables become DataTables, programs arrays, and arrays take the live
    // nodes of their children (made first where missing).
    void Materialize(ScriptNodeList& context);
    // A value with children becomes a table of them; any other takes its
    // value (an other value as a string of its text).
    void ToTableNode(TableNode& node) const;

private:
    // The node alone: type, value, table tree; no elements yet.
    void MakeNode(ScriptNodeList& context);
    void ToTableNodeDepth(TableNode& node, int32_t depth, int32_t* budget) const;

    mutable bool visiting = false;  // on the path of a table being made
};

struct DumpModule {
    int32_t flags = 0;
    baseArray<DumpValue*> values;  // the globals in order
    HashedStringArray names;       // parallel to values
};

class ValueDump {
public:
    explicit ValueDump(const String& text);
    ~ValueDump();
    ValueDump(const ValueDump&) = delete;
    ValueDump& operator=(const ValueDump&) = delete;

    // Reads the whole text into module records.
    void Read();
    // A value, reused by its id when the id was met before.
    DumpValue* ReadValueRef();
    void ReadValue(DumpValue* value);
    void ReadChildren(DumpValue* value);
    // Makes the live node of every module value that has none yet.
    void Materialize(ScriptNodeList& context);

    int32_t ModuleCount() const { return modules_.count; }
    DumpModule& ModuleAt(int32_t i) { return *modules_[i]; }
    const HashedStringArray& ModulePaths() const { return paths_; }
    // The module read for exactly this path; null when none.
    DumpModule* FindModule(TextRef path);
    // The value written after this id; null when the id was not met.
    DumpValue* FindId(int32_t id) const;

private:
    struct Token {
        int32_t kind;
        int32_t start;  // the cursor before the token (and its blanks)
        int32_t lineStart;
        int32_t line;
        TextRef text;
        int32_t textStart = 0;
    };

    DumpValue* NewValue();
    DumpModule* ModuleFor(TextRef path, int32_t flags);
    void ReadGlobals(DumpModule& module);
    // The next token by the rules of syntax: a value token becomes a string
    // (its text without the quotes) or a word; an id's text loses its "#".
    Token ReadToken(const TokenSyntax& syntax);
    Token LineToken();
    Token ValueToken();
    void Unread(const Token& token);
    void ReadValueBody(DumpValue* value);
    // Past the next line break, unless the cursor starts a line already.
    void SkipRestOfLine();
    int32_t Indentation(const Token& token) const;
    void ReadChildLines(DumpValue* value, int32_t lineIndentation);
    void AddChild(DumpValue* value, DumpValue* child, const String& name);
    void ReadChildBraces(DumpValue* value);
    // An element name and its ":", when they come next.
    bool ReadName(String* name);

    String source_;
    TableScanner scanner_;
    int32_t lineStart_ = 0;
    int32_t depth_ = 0;
    baseArray<DumpModule*> modules_;
    HashedStringArray paths_;
    baseArray<int32_t> ids_;
    baseArray<DumpValue*> idValues_;
    std::unordered_map<int32_t, int32_t> idIndex_;  // id -> its place in the list
    baseArray<DumpValue*> values_;                  // every value made, for freeing
};

}  // namespace script
