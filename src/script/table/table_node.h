// Table trees: every node holds one value and, when it is a table itself,
// an ordered list of named children (names and children are parallel
// arrays of equal count; names need not be unique). A DataTable owns one
// tree, counts its holders and keeps the text the tree came from so that
// nodes can tell their source line.
//
// Stored forms of a node:
//   stream: u32 type; type 0 with children: the names (u32 count, each
//     u32 length + bytes) and each child; type 0 without: u32 0; type 2:
//     the float's bits; types 4, 8, 0x40, 0x400, 0x4000: u32 length and
//     the bytes; other types: nothing more.
//   image: TableImageNode records linked by self-relative offsets.
#pragma once

#include <cstdint>

#include "runtime/base/arena.h"
#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "runtime/base/string_array.h"
#include "runtime/base/text_parser.h"
#include "runtime/files/self_relative.h"
#include "script/script_namespace.h"
#include "script/vm/script_value.h"

namespace runtime {
class BlobBuilder;
class DataStream;
class MessageSink;
class Path;
}  // namespace runtime

namespace script {

struct DataTable;
struct TableNode;

void ReleaseArrayItem(TableNode& node);

// Deepest nesting the stored-form readers accept.
constexpr int32_t kTableMaxDepth = 256;

struct TableNodeArray : baseArray<TableNode> {
    // Appends n fresh nodes; the index of the first, -1 for n = 0 (or when
    // memory runs out).
    int AddEmpty(int n);
    // Element i, growing the array with fresh nodes when i is past the end.
    TableNode& At(int i);
};

// A node of a compiled table image.
// Types whose values carry a text in the stored forms.
inline bool TypeCarriesText(int32_t type) {
    return type == kScriptString || type == kScriptBinary || type == kScriptVector ||
           type == kScriptWString || type == kScriptFormula;
}

struct TableImageNode {
    uint32_t type;
    float number;
    StrRef text;
    RelArray<StrRef> names;
    RelArray<TableImageNode> children;

    // The text of a type that carries one; the text field of any other
    // type is not checked with the image and may hold anything.
    TextRef Payload() const {
        return TypeCarriesText(static_cast<int32_t>(type)) ? text.View() : TextRef();
    }
};
static_assert(sizeof(TableImageNode) == 32);

struct TableNode {
    ScriptValue value;
    int32_t decimals = 0;  // characters after the "." of a number in the source
    int32_t sourceOffset = -1;
    StringArray names;
    TableNodeArray children;
    DataTable* owner = nullptr;  // not counted

    TableNode() = default;
    ~TableNode() { Release(); }
    TableNode(const TableNode&) = delete;
    TableNode& operator=(const TableNode&) = delete;

    int32_t Type() const { return value.type; }
    int32_t Count() const { return children.count; }
    const String& NameAt(int i) const { return names[i]; }
    TableNode& ChildAt(int i) { return children[i]; }
    const TableNode& ChildAt(int i) const { return children[i]; }

    // Drops children, names and the own value; the node is fresh again
    // (owner and sourceOffset stay).
    void Release();
    void MakeFresh();
    // Appends a child named name (a fresh node); null when memory runs out.
    // name may be one of the node's own names.
    TableNode* AppendChild(const String& name);
    TableNode* AppendChild(TextRef name);

    // 0-based line of the node's text in its owner's source, 0 without one.
    int32_t SourceLine() const;
    void ReleaseOwner();
    void SetOwner(DataTable* table);

    // Appends source's children and names and takes its value; source may
    // be the node itself, lie in its tree, or hold the node in its own.
    void CopyFrom(const TableNode& source);
    // A deep copy of source in place of the node's content (owner and
    // sourceOffset reset); source and node may lie in each other's tree.
    void CopyConstruct(const TableNode& source);
    // The value as a table; an element that loops back into an array the
    // walk is inside, or lies deeper than kTableMaxDepth, gives an empty
    // child. The source may be the node's own value, or that of a node
    // below it.
    void FromScriptValue(const ScriptValue& source);
    bool Equals(const TableNode& other) const;

    // Component index of path, then the following ones, looked up by exact
    // name (the first equal one); null when one is missing.
    TableNode* FindPath(const Path& path, int32_t index);
    // Child named name.
    TableNode* FindChild(TextRef name);
    bool NamedNumber(int32_t index, TextRef name, ScriptValue* out) const;
    int32_t MemorySize() const;

    bool GetColor(float out[3]) const;
    void SetColor(const float rgb[3]);
    void SetWideText(const WString& text);
    bool GetWideText(WString* out) const;
    void SetHexBinary(TextRef digits);
    // Text with a byte 0x80 or above is read as UTF-8 into a wide string.
    void SetText(TextRef text);

    bool WriteTo(DataStream& stream) const;
    // False when the stream ends early or holds an impossible count or
    // nesting; the node keeps what was read.
    bool ReadFrom(DataStream& stream);
    // From an image node whose block has been checked (LoadTableImage).
    void LoadImage(const TableImageNode& image);
    // Writes the node into the 32-byte record at nodeOffset of the builder.
    bool WriteImage(BlobBuilder& builder, int32_t nodeOffset) const;

    // Line-form text of the value (numbers with the node's decimals,
    // formulas in braces).
    String ValueText() const;
    String SectionText(TextRef name) const;

private:
    bool ReadFromDepth(DataStream& stream, int32_t depth);
};

// Checks every record and text of the image whose root node lies at
// rootOffset of a block of size bytes; true when LoadImage may follow it.
bool CheckTableImage(const void* block, uint64_t size, uint32_t rootOffset);
// Lets script values hold nodes of loaded trees: a held node keeps its
// owner's tree alive, and table imports read children and values.
void InstallTableValueServices();
// Builds a finished image block {u32 size; root node; ...} of node.
void* WriteTableImageBlock(const TableNode& node, int32_t* size);

struct DataTable {
    TableNode root;
    int32_t useCount = 0;
    String sourceText;
    TextParser lineFinder;
    // Nodes, arrays and texts of JSON parses (each a block of its own
    // otherwise); freed after the tree.
    Arena arena;

    DataTable() { root.owner = this; }
    ~DataTable();
    DataTable(const DataTable&) = delete;
    DataTable& operator=(const DataTable&) = delete;

    void AddRef() { ++useCount; }
    // useCount - 1; the table is freed at 0. Tables are made with new.
    void Release();
    // Parses line-form table text into the root; existing content stays.
    // Errors go to sink when given, after *sinkLine is set to their line.
    void ParseText(const String& text, MessageSink* sink = nullptr, int32_t* sinkLine = nullptr);
    // Parses JSON text as one object into the root.
    void ParseJson(const String& text);
    void SetSourceText(const String& text);
};

// Bytes of a counted text's block (marked as counted for the heap
// statistics); 0 for an empty or literal text.
int64_t CountedTextBytes(const String& text);

bool StringArrayEquals(const StringArray& a, const StringArray& b);
inline bool StringArrayDiffers(const StringArray& a, const StringArray& b) {
    return !StringArrayEquals(a, b);
}

}  // namespace script
