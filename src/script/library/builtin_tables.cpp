// Table functions of the core library: reading the children of table
// values, JSON in (a new table) and out (the text of an array), and copying
// a table into nested arrays.
#include <cmath>
#include <iterator>
#include <new>

#include "runtime/base/text_builder.h"
#include "runtime/base/text_convert.h"
#include "script/library/builtin_functions.h"
#include "script/script_namespace.h"
#include "script/table/table_node.h"
#include "script/table/table_value_text.h"
#include "script/vm/native_function.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_context.h"
#include "script/vm/script_value.h"
#include "script/vm/script_value_node.h"

namespace script {

namespace {

constexpr char kInvalidTableIndex[] = "invalid table index: ";
constexpr char kUnnamedElement[] = "unnamed element";
constexpr char kInvalidTypeUsed[] = "invalid type used: ";

// A table value with no table behind it (a compiled table's node of that
// type carries none) reads as an empty table.
const TableNode* TableOf(const ScriptValue& value) {
    // One empty node serves all such calls, so callers can use Count and names without a null
    // test.
    static const TableNode kNoTable;
    const auto* table = static_cast<const TableNode*>(value.object);
    return table != nullptr ? table : &kNoTable;
}

// Toward zero; what does not fit is an index no table has.
int32_t IndexOf(float x) {
    constexpr float kLimit = 2147483648.0f;
    // Written as a negated range test so that NaN, which fails both comparisons, also gives -1.
    // 2.9 becomes 2, and -0.5 becomes 0 and so counts as the first index.
    if (!(x > -kLimit && x < kLimit)) return -1;
    return static_cast<int32_t>(x);
}

// The child as a script value: a table value of a child with children of its
// own (kept alive by the table the argument holds), else its own value.
void LoadChild(ScriptValue& result, const TableNode& child) {
    if (child.Count() > 0) {
        // SetObject takes a mutable pointer, hence the cast; nothing here changes the child.
        result.SetObject(kScriptTable, const_cast<TableNode*>(&child));
    } else {
        result.Assign(child.value);
    }
}

// elementCount (table)
int32_t ElementCount(NativeCall* call) {
    // A float holds whole numbers exactly up to 2^24; a larger count may come out rounded.
    call->result->SetNumber(static_cast<float>(TableOf(call->arguments[0])->Count()));
    return 0;
}

// elementId (table; num), valueName (table; num)
int32_t ElementId(NativeCall* call) {
    const TableNode* table = TableOf(call->arguments[0]);
    const int32_t i = IndexOf(call->arguments[1].number);
    if (i >= 0 && i < table->Count()) {
        call->result->SetString(table->NameAt(i).View());
    } else {
        call->result->SetString(TextRef(""));
    }
    return 0;
}

// element (table; str), getValue (table; str)
int32_t ElementByName(NativeCall* call) {
    const TableNode* table = TableOf(call->arguments[0]);
    const int32_t i = table->names.Find(call->arguments[1].text.View());
    // The upper bound keeps ChildAt within the children should the name list hold more entries
    // than the table has children.
    if (i < 0 || i >= table->Count()) {
        call->caller->ReportValueError(kInvalidTableIndex, call->arguments[1]);
        return 0;
    }
    LoadChild(*call->result, table->ChildAt(i));
    return 0;
}

// element (table; num)
int32_t ElementAt(NativeCall* call) {
    const TableNode* table = TableOf(call->arguments[0]);
    const int32_t i = IndexOf(call->arguments[1].number);
    if (i < 0 || i >= table->Count()) {
        // The original argument is reported, not the truncated index, so the message shows the
        // number the script passed. The result is left as it was.
        call->caller->ReportValueError(kInvalidTableIndex, call->arguments[1]);
        return 0;
    }
    LoadChild(*call->result, table->ChildAt(i));
    return 0;
}

// indexOf (table; str)
int32_t ChildIndex(NativeCall* call) {
    const TableNode* table = TableOf(call->arguments[0]);
    const int32_t i = table->names.Find(call->arguments[1].text.View());
    // A negative answer from Find passes through unchanged, so a missing name is not reported; a
    // name beyond the children gives -1.
    call->result->SetNumber(static_cast<float>(i < table->Count() ? i : -1));
    return 0;
}

// translateJson (str), a constructor: the reserved result holds the table.
int32_t TranslateJson(NativeCall* call) {
    auto* table = new (std::nothrow) DataTable();
    if (table == nullptr) return 0;
    table->ParseJson(call->arguments[0].text);
    // The value points at the root node, not at the DataTable, because TableOf reads the object
    // back as a TableNode.
    call->result->SetObject(kScriptTable, &table->root);
    return 0;
}

// ---------------------------------------------------------------------------
// formatJson

// The bytes between double quotes, with what JSON cannot hold raw escaped.
void AppendJsonString(TextBuilder& out, TextRef text) {
    static const char kHex[] = "0123456789abcdef";
    out.Append(TextRef("\""));
    int32_t start = 0;
    for (int32_t i = 0; i < text.length; ++i) {
        // Taken as unsigned so that bytes from 0x80 up, as in UTF-8 text, do not look like control
        // characters and pass through raw.
        const auto c = static_cast<unsigned char>(text.data[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.Append(TextRef(text.data + start, i - start));
        start = i + 1;
        switch (c) {
            case '"':
                out.Append(TextRef("\\\""));
                break;
            case '\\':
                out.Append(TextRef("\\\\"));
                break;
            case '\n':
                out.Append(TextRef("\\n"));
                break;
            case '\r':
                out.Append(TextRef("\\r"));
                break;
            case '\t':
                out.Append(TextRef("\\t"));
                break;
            default: {
                const char code[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.Append(TextRef(code, 6));
            }
        }
    }
    // The rest after the last escape, or the whole text if nothing was escaped. It is empty when
    // the last byte was escaped.
    out.Append(TextRef(text.data + start, text.length - start));
    out.Append(TextRef("\""));
}

// Writes nested arrays by recursion into one shared builder. A false return means that the error
// has already been reported where it arose; each level passes it straight up, and what out holds
// by then is an unfinished document to be thrown away.
class JsonWriter {
public:
    explicit JsonWriter(NativeCall* call) : call_(call) {}

    bool WriteObject(const ScriptValueArray& elements, int32_t depth) {
        out.Append(TextRef("{"));
        for (int32_t i = 0; i < elements.count; ++i) {
            if (i > 0) out.Append(TextRef(","));
            const ScriptElementSlot& slot = elements[i];
            // Every member of an object needs a name, so a list whose first slot is named and
            // whose second is not fails here.
            if (slot.name.IsEmpty()) {
                call_->caller->ReportError(TextRef(kUnnamedElement));
                return false;
            }
            AppendJsonString(out, slot.name.View());
            out.Append(TextRef(":"));
            // The depth goes on unchanged; it is WriteValue that adds one on entering an array.
            if (!WriteValue(slot.node, depth)) return false;
        }
        out.Append(TextRef("}"));
        return true;
    }

    TextBuilder out;

private:
    bool WriteArray(const ScriptValueArray& elements, int32_t depth) {
        out.Append(TextRef("["));
        for (int32_t i = 0; i < elements.count; ++i) {
            if (i > 0) out.Append(TextRef(","));
            if (!WriteValue(elements[i].node, depth)) return false;
        }
        out.Append(TextRef("]"));
        return true;
    }

    bool WriteValue(const ScriptValueNode* node, int32_t depth) {
        // A slot without node counts as empty, a type JSON output does not take, so it ends in the
        // error below and not in null.
        const int32_t type = node != nullptr ? node->type : kScriptEmpty;
        switch (type) {
            case kScriptNumber:
                // JSON has no infinities and no not-a-number ("inf" and
                // "nan" would make the whole document unreadable).
                if (!std::isfinite(node->number)) {
                    out.Append(TextRef("null"));
                } else {
                    AppendFormatFloat(out, node->number);
                }
                return true;
            case kScriptString:
                AppendJsonString(out, node->text.View());
                return true;
            case kScriptWString: {
                const WTextRef units(reinterpret_cast<const char16_t*>(node->text.Data()),
                                     node->text.Length() / 2);
                // Converted before escaping, because AppendJsonString works on bytes and would
                // otherwise see the two halves of each unit separately.
                const String utf8 = WideToUtf8(units);
                AppendJsonString(out, utf8.View());
                return true;
            }
            case kScriptArray: {
                // An array that holds itself would never end.
                if (depth >= kJsonMaxDepth) {
                    ReportType(type);
                    return false;
                }
                const ScriptValueArray& elements = node->elements;
                // The first slot decides the form. If it is named, all the others must be too; if
                // it is not, the list becomes a JSON array and any later names are dropped. A
                // nested empty list gives [].
                if (elements.count > 0 && !elements[0].name.IsEmpty()) {
                    return WriteObject(elements, depth + 1);
                }
                return WriteArray(elements, depth + 1);
            }
            default:
                ReportType(type);
                return false;
        }
    }

    void ReportType(int32_t type) {
        TextBuilder text;
        text.Append(TextRef(kInvalidTypeUsed));
        const String name = ScriptValue::TypeText(type);
        text.Append(name.View());
        call_->caller->ReportError(text.Text());
    }

    NativeCall* call_;
};

// formatJson (array)
int32_t FormatJson(NativeCall* call) {
    const ScriptValue& array = call->arguments[0];
    const ScriptValueArray* elements = &array.elements;
    if (array.variable != nullptr) {
        // An array variable without node gives no result and no report.
        if (array.variable->node == nullptr) return 0;
        elements = &array.variable->node->elements;
    }
    JsonWriter writer(call);
    // The result is set only once the whole document is written, so a failure never hands out
    // partial text.
    if (!writer.WriteObject(*elements, 0)) return 0;
    call->result->SetString(writer.out.Text());
    return 0;
}

// ---------------------------------------------------------------------------
// copy (table)

// The node takes the child: its value, or for a child with children an
// array of their copies.
bool CopyChild(ScriptValueNode* node, const TableNode& child, ScriptNodeList* nodes) {
    if (child.Count() == 0) {
        const ScriptValue& value = child.value;
        node->type = value.type;
        node->number = value.number;
        node->text = value.text;
        node->object = value.object;
        // The node gets a reference of its own, so its object does not depend on how long the
        // table's value lives.
        node->AddRefObject();
        return true;
    }
    // Only the children are taken from here on; a value that the child itself also carries is not
    // copied.
    node->type = kScriptArray;
    const int32_t n = child.Count();
    if (!node->elements.Resize(n)) return false;
    for (int32_t i = 0; i < n; ++i) {
        ScriptElementSlot& slot = node->elements[i];
        slot.name = child.NameAt(i);
        // The new node is tied to its slot at once, so the recursion below fills a node that
        // already has its place in the list.
        ScriptValueNode* element = ScriptValueNode::NewElementNode(&slot, nodes);
        if (element == nullptr || !CopyChild(element, child.ChildAt(i), nodes)) return false;
    }
    return true;
}

int32_t CopyTable(NativeCall* call) {
    const TableNode* table = TableOf(call->arguments[0]);
    const int32_t n = table->Count();
    // The slots of the result are expected to come with their nodes, as the loop passes slot.node
    // on without a test; deeper levels get theirs in CopyChild.
    if (!call->MakeResultArray(n)) return 0;
    ScriptNodeList* nodes = &call->caller->context->nodes;
    for (int32_t i = 0; i < n; ++i) {
        ScriptElementSlot& slot = call->result->elements[i];
        slot.name = table->NameAt(i);
        // Running out of memory ends the copy early, and the result keeps the elements filled so
        // far.
        if (!CopyChild(slot.node, table->ChildAt(i), nodes)) return 0;
    }
    return 0;
}

// Records sharing a name are told apart by their argument types: element takes a string for a
// lookup by name and a number for one by index. Two functions are listed under two names each, so
// a change to ElementId or ElementByName shows in both.
const NativeFunctionRecord kTableFunctions[] = {
    {ElementCount, 0, "elementCount", {kScriptTable}},
    {ElementId, 0, "elementId", {kScriptTable, kScriptNumber}},
    {ElementByName, 0, "element", {kScriptTable, kScriptString}},
    {ElementAt, 0, "element", {kScriptTable, kScriptNumber}},
    {ElementId, 0, "valueName", {kScriptTable, kScriptNumber}},
    {ElementByName, 0, "getValue", {kScriptTable, kScriptString}},
    {ChildIndex, 0, "indexOf", {kScriptTable, kScriptString}},
    {TranslateJson, 'c', "translateJson", {kScriptString}},
    {FormatJson, 0, "formatJson", {kScriptArray}},
    {CopyTable, 0, "copy", {kScriptTable}},
};

}  // namespace

void RegisterTableFunctions(NativeModuleTable& table) {
    // The count comes from the array itself, so a new record needs no other change.
    table.RegisterFunctions(TextRef(), kTableFunctions,
                            static_cast<int32_t>(std::size(kTableFunctions)));
}

}  // namespace script
