// Random statement sequences over a few variables, run by the interpreter
// and by a model of the assignment rules: copy, share and replace, indexed
// and member writes, array lengths, the array functions and the host
// element setters, over values of every kind (numbers, texts, vectors,
// binaries, wide texts, objects, tables and programs), with arrays grown
// while an element is held, arrays stored into their own elements and
// elements removed inside loops over them. The value trees (with the nodes
// they share), their one-line text forms, the errors of each line and the
// reference counts must agree.
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "script/library/builtin_script_fixture.h"
#include "script/table/table_node.h"

using namespace script;

namespace {

using builtin_test::Str;

// ---------------------------------------------------------------------------
// Objects, binaries and tables for the scripts

struct Thing {
    // Counts the nodes that hold this thing. The test zeroes it before each seed and compares it
    // at the end with the nodes of kThingType found in the context.
    int32_t refs = 0;
};
// Static storage, so a thing stays at one address and is never freed. The dumps name a thing by
// its place in this array, which EngineDump gets by pointer subtraction.
Thing g_things[3];
// The class record, the interpreter's nodes and the model share this type value, so a node's type
// alone tells the dumps that its object is a Thing.
constexpr int32_t kThingType = 0x70000;

void ThingAddRef(void* object) {
    ++static_cast<Thing*>(object)->refs;
}
// Nothing is destroyed at zero. One release too many leaves a negative count, which the test
// reports as a mismatch instead of touching a dead object.
void ThingRelease(void* object) {
    --static_cast<Thing*>(object)->refs;
}
// The name here is the text ModelText expects for a value of this type, so the two have to change
// together.
const ScriptObjectClass kThingClass = {kThingType, "thing", ThingAddRef, ThingRelease, nullptr,
                                       nullptr,    nullptr, nullptr,     nullptr};

// Thing(n): object n, borrowed (the nodes that hold it count it).
int32_t MakeThing(NativeCall* call) {
    // The number is truncated and used as an index without a check, so it has to be 0 to 2. The
    // generator draws it with Pick(3).
    call->result->SetObject(kThingType, &g_things[int(call->arguments[0].number)]);
    return 0;
}
// Bin(n): the bytes 1 to n.
int32_t MakeBinary(NativeCall* call) {
    std::string bytes;
    // Bin(3) gives the bytes 01 02 03 and Bin(0) an empty binary. Model::Eval builds the same
    // bytes for Expr::kBin.
    for (int i = 1; i <= int(call->arguments[0].number); ++i) bytes += char(i);
    call->result->SetString(TextRef(bytes.data(), int32_t(bytes.size())));
    // The bytes go in through the string setter and the type is changed afterwards; in the other
    // order the setter could undo it.
    call->result->type = kScriptBinary;
    return 0;
}
// The root, qq and ss of every table made, recorded when made (a table
// may be gone by the time the globals are dumped).
std::vector<std::vector<const void*>> g_tables;
// The model does not parse this text. Its shape is written out again in TableChild, TableCount,
// TableNamed, CopyTable and ModelText::Table, and its keys pp and qq are among the generator's
// names, so a change here has to be made in those places too.
constexpr char kTableJson[] = R"({"pp": 1, "qq": {"rr": 2}, "ss": [3, "x"]})";
// Tab(): a new table, held by its reserved result.
int32_t MakeTable(NativeCall* call) {
    auto* table = new DataTable();
    // One is taken off the size to leave out the literal's closing zero byte.
    table->ParseJson(String(kTableJson, int32_t(sizeof(kTableJson) - 1)));
    // The order root, qq, ss is the order TablePath reads and the order of TablePlace. Only
    // addresses are kept, so this record holds no table alive.
    g_tables.push_back({&table->root, &table->root.ChildAt(1), &table->root.ChildAt(2)});
    // The value's object is the root node, not the DataTable around it, which is why TablePath
    // compares node addresses.
    call->result->SetObject(kScriptTable, &table->root);
    return 0;
}
// Host setters reached from scripts: HostSet(a, i, name, v),
// HostFrom(a, i, name, b), HostAdd(a, name, v) and HostCount(a, n) on the
// variables a and b refer to.
int32_t HostSet(NativeCall* call) {
    ScriptValue* a = call->arguments;
    // An argument that was not loaded from a variable, such as a literal, has no place to write
    // to. The call then does nothing and reports nothing, as Model::Host does.
    if (a[0].variable != nullptr) {
        call->caller->SetNamedElementValue(a[0].variable, int32_t(a[1].number), a[2].text.View(),
                                           a[3]);
    }
    return 0;
}
int32_t HostFrom(NativeCall* call) {
    ScriptValue* a = call->arguments;
    // Both ends have to be variables: the setter reads its source through the variable, not from
    // the value already loaded into the argument.
    if (a[0].variable != nullptr && a[3].variable != nullptr) {
        call->caller->SetNamedElementFromElement(a[0].variable, int32_t(a[1].number),
                                                 a[2].text.View(), a[3].variable);
    }
    return 0;
}
// The value may have been loaded from a, which the lookup turns into an
// array: its object is held meanwhile, as a host would.
int32_t HostAdd(NativeCall* call) {
    ScriptValue* a = call->arguments;
    if (a[0].variable == nullptr) return 0;
    // Type and object are kept in locals so that the release below names the same object as the
    // addition, whatever the lookup or the store does in between.
    const int32_t type = a[2].type;
    void* const object = a[2].object;
    AddRefScriptObject(type, object);
    // When the lookup gives no slot the store is skipped, but the release after it still runs and
    // keeps the count balanced.
    if (ScriptElementSlot* slot = call->caller->GetOrAddElement(a[0].variable, a[1].text.View())) {
        call->caller->SetValue(slot, a[2]);
    }
    ReleaseScriptObject(type, object);
    return 0;
}
int32_t HostCount(NativeCall* call) {
    ScriptValue* a = call->arguments;
    // The count is truncated to a whole number; the generator passes 0 to 3.
    if (a[0].variable != nullptr) call->caller->SetArrayCount(a[0].variable, int32_t(a[1].number));
    return 0;
}

// The names and argument kinds of the Host functions are repeated in kSignatures inside
// Model::Call. If the two lists differ, the model accepts a call the interpreter refuses, or the
// other way round.
const NativeFunctionRecord kModelNatives[] = {
    {HostSet, 0, "HostSet", {kArgAny, kScriptNumber, kScriptString, kArgAny}},
    {HostFrom, 0, "HostFrom", {kArgAny, kScriptNumber, kScriptString, kArgAny}},
    {HostAdd, 0, "HostAdd", {kArgAny, kScriptString, kArgAny}},
    {HostCount, 0, "HostCount", {kArgAny, kScriptNumber}},
    {MakeThing, 0, "Thing", {kScriptNumber}},
    {MakeBinary, 0, "Bin", {kScriptNumber}},
    {MakeTable, 'c', "Tab", {}},
};

// The fixed table's nodes the model knows: the root, qq and ss.
enum TablePlace { kRoot = 0, kQq = 1, kSs = 2 };

// Turns an address into the same text ObjectText gives for a table place, so that the two dumps
// can be compared as strings.
std::string TablePath(const void* node) {
    // The latest first: an older table may be gone and its place reused.
    for (auto it = g_tables.rbegin(); it != g_tables.rend(); ++it) {
        const std::vector<const void*>& places = *it;
        if (node == places[0]) return "T";
        if (node == places[1]) return "T/qq";
        if (node == places[2]) return "T/ss";
    }
    // The model never writes this text, so a node that belongs to no recorded table makes the
    // dumps differ.
    return "T?";
}

// Two digits for each byte: 0x1F gives 1 from the shift and 15 from the mask, so "1F". Zero bytes
// and unprintable ones stay visible in a failure message.
std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are read as unsigned; a plain char may be negative from 0x80 on and would then
    // index before the digits.
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// The kinds whose content is in the text field. A node of another kind may still carry old text,
// since changing its type does not wipe it, and Leaf must not compare that.
bool HasText(int32_t type) {
    return type == kScriptString || type == kScriptBinary || type == kScriptVector ||
           type == kScriptWString;
}

// The common text of one node's own value.
std::string Leaf(int32_t type, float number, const std::string& text, const std::string& object) {
    // Both dumps go through here, so they cannot differ in format. A number or a text is printed
    // just for the types that use it, which keeps left-over field contents out of the comparison.
    std::string out = "t" + std::to_string(type);
    if (type == kScriptNumber) out += " " + Str(FormatFloat(number).View());
    if (HasText(type)) out += " " + Hex(text);
    if (!object.empty()) out += " " + object;
    return out;
}

// ---------------------------------------------------------------------------
// Dump of the interpreter's globals: every node gets a number where it is
// first met, and later meetings name it.

struct EngineDump {
    // One map serves all five globals in the test. If g1 shares the node of g0, g0 prints it in
    // full as "@0 ..." and g1 prints "#0"; two equal but separate nodes print as "@0 ..." and "@1
    // ...".
    std::map<const ScriptValueNode*, int> ids;

    // Numbers are given in the order of the walk, parent before elements and elements from first
    // to last. ModelDump::Node walks the same way, so equal trees with equal sharing give equal
    // text although the addresses differ.
    std::string Node(const ScriptValueNode* node) {
        if (node == nullptr) return "null";
        auto found = ids.find(node);
        if (found != ids.end()) return "#" + std::to_string(found->second);
        const int id = int(ids.size());
        // The number is recorded before the elements are walked. An array that holds itself then
        // meets its own number and prints "#0" instead of recursing without end.
        ids[node] = id;
        std::string object;
        if (node->type == kScriptProgram) {
            int32_t index;
            // A program value keeps its index as the raw bits of the number field, so the bits are
            // copied out and not converted from float.
            memcpy(&index, &node->number, sizeof(index));
            object = "p" + std::to_string(index);
        } else if (node->type == kThingType) {
            object = "thing" + std::to_string(static_cast<Thing*>(node->object) - g_things);
        } else if (node->type == kScriptTable) {
            object = TablePath(node->object);
        }
        // A node without text may give a null data pointer, which std::string does not accept, so
        // an empty literal stands in for it.
        std::string out = "@" + std::to_string(id) + " " +
                          Leaf(node->type, node->number,
                               std::string(node->text.Data() ? node->text.Data() : "",
                                           size_t(node->text.Length())),
                               object);
        // The second test is for programs, whose bound arguments are elements as well. An array
        // prints its braces even when it is empty.
        if (node->type == kScriptArray || node->elements.count > 0) {
            out += " {";
            for (const ScriptElementSlot& slot : node->elements) {
                out += Str(slot.name.View()) + ": " + Node(slot.node) + ", ";
            }
            out += "}";
        }
        return out;
    }
};

// ---------------------------------------------------------------------------
// The model

// An array may hold itself, so the model owns every node and slots point at
// them plainly: shared ownership would leak each such cycle.
struct MNode;
using NodeP = MNode*;
// The name belongs to the slot and the value to the node, so two slots can hold one node under
// different names. Slots are reference counted: a value loaded from an element keeps that slot
// usable after the element has been removed or its array has grown.
struct MSlot {
    std::string name;
    // Changing this pointer detaches the slot from other holders of the old node; writing into the
    // node is seen by all of them. Assign chooses between the two.
    NodeP node;
};
using SlotP = std::shared_ptr<MSlot>;
// The model's counterpart of ScriptValueNode. The type decides which of the other fields count,
// and the rest may hold left-overs.
struct MNode {
    int32_t type = 0;
    float number = 0.0f;
    std::string text;
    int object = -1;  // program index, thing number or table place
    std::vector<SlotP> elements;
};
// A value on its way between Eval and a store. It is either loaded, with variable set and its
// elements reached through that slot, or a temporary, with variable null and its elements in own.
struct MVal {
    int32_t type = 0;
    float number = 0.0f;
    std::string text;
    int object = -1;
    // The slot the value was loaded from. Its node is looked up again when needed, so later
    // changes to the slot are seen, while type, number and text above are a snapshot from the time
    // of loading.
    SlotP variable;
    // Elements of a temporary array, or the bound arguments of a temporary program. Load leaves it
    // empty.
    std::vector<SlotP> own;
    // Set by a & prefix: the target slot is to take over the node instead of receiving a copy of
    // its contents.
    bool share = false;
    // Set by a * prefix: the contents of the target's node are to be overwritten. Assign refuses
    // it for an array or program loaded from a variable.
    bool replace = false;
};

// These strings have to stay equal to the ones EngineDump::Node and TablePath build. A negative
// object means there is none and gives no text.
std::string ObjectText(int32_t type, int object) {
    if (object < 0) return "";
    if (type == kScriptProgram) return "p" + std::to_string(object);
    if (type == kThingType) return "thing" + std::to_string(object);
    if (type == kScriptTable) return object == kRoot ? "T" : object == kQq ? "T/qq" : "T/ss";
    return "";
}

// Twin of EngineDump over the model's nodes. The format and the order of the walk must stay the
// same in both, since the test compares plain strings.
struct ModelDump {
    std::map<const MNode*, int> ids;

    std::string Node(const MNode* node) {
        if (node == nullptr) return "null";
        auto found = ids.find(node);
        if (found != ids.end()) return "#" + std::to_string(found->second);
        const int id = int(ids.size());
        // Recorded before the elements for the same reason as in EngineDump: arrays may contain
        // themselves.
        ids[node] = id;
        std::string out =
            "@" + std::to_string(id) + " " +
            Leaf(node->type, node->number, node->text, ObjectText(node->type, node->object));
        if (node->type == kScriptArray || !node->elements.empty()) {
            out += " {";
            for (const SlotP& slot : node->elements) {
                out += slot->name + ": " + Node(slot->node) + ", ";
            }
            out += "}";
        }
        return out;
    }
};

// ScriptValue::DumpText of a value loaded from a variable holding the node:
// the one-line text form of each kind of value.
struct ModelText {
    // The nodes on the path from the start to the current one, not all those visited. A node met
    // twice side by side is written out twice; only one that contains itself becomes "...".
    std::set<const MNode*> walking;

    static std::string Float(float x) { return Str(FormatFloat(x).View()); }

    // Inside the root, qq and ss appear as bare names, while a value that is itself qq or ss shows
    // its contents. The texts are fixed because the table is.
    static std::string Table(int place) {
        if (place == kQq) return "{rr: 2}";
        if (place == kSs) return "{[0]: 3, [1]: \"x\"}";
        return "{pp: 1, qq, ss}";
    }

    // An element without a name is written as its value alone, so a list with kk holding 1 and an
    // unnamed 2 gives "{kk: 1, 2}".
    std::string List(const std::vector<SlotP>& elements) {
        std::string out = "{";
        for (size_t i = 0; i < elements.size(); ++i) {
            if (i > 0) out += ", ";
            if (!elements[i]->name.empty()) out += elements[i]->name + ": ";
            out += Node(*elements[i]->node);
        }
        return out + "}";
    }

    std::string Node(const MNode& node) {
        switch (node.type) {
            case kScriptEmpty:
                return "<0>";
            case kScriptNumber:
                return Float(node.number);
            case kScriptString:
                // Up to 256 bytes the text is shown in quotes; 257 bytes would give "str [257]".
                return node.text.size() <= 256 ? "\"" + node.text + "\""
                                               : "str [" + std::to_string(node.text.size()) + "]";
            case kScriptBinary:
                return "0x" + Hex(node.text);
            case kScriptVector: {
                std::string out = "(";
                // The text holds packed 4-byte floats, so 12 bytes are three components. Copying
                // them out avoids reading a float through a char pointer.
                for (size_t i = 0; i < node.text.size() / 4; ++i) {
                    float x;
                    memcpy(&x, node.text.data() + 4 * i, 4);
                    out += (i > 0 ? ", " : "") + Float(x);
                }
                return out + ")";
            }
            case kScriptWString: {
                std::string narrow;
                // Two bytes for each character, low byte first. Eval writes a zero as the second
                // byte, so taking every other byte gives the original text back.
                for (size_t i = 0; i < node.text.size(); i += 2) narrow += node.text[i];
                return "wstr \"" + narrow + "\"";
            }
            case kScriptProgram:
                // A program already being walked prints as a loop, too.
                if (walking.count(&node)) return "...";
                // Braces follow only when there are bound arguments; a bare program ends after its
                // name.
                return "program [builtins.script].h" +
                       (node.elements.empty() ? std::string() : Walk(node));
            case kScriptArray:
                return Walk(node);
            case kScriptTable:
                return "table " + Table(node.object);
            case kThingType:
                return "thing";
            default:
                return "?";
        }
    }

    std::string Walk(const MNode& node) {
        if (walking.count(&node)) return "...";
        walking.insert(&node);
        std::string out = List(node.elements);
        // Taken out again on the way up, so that a second slot holding the same node further along
        // still prints its contents.
        walking.erase(&node);
        return out;
    }
};

// Packs the components the way a vector value stores them: (1, 2, 3) becomes 12 bytes. The guard
// keeps memcpy from being given the null pointer an empty vector may return.
std::string VectorText(const std::vector<float>& components) {
    std::string text(components.size() * 4, '\0');
    if (!components.empty()) memcpy(text.data(), components.data(), text.size());
    return text;
}

// Expressions and statements as generated.
struct Expr;
using ExprP = std::shared_ptr<Expr>;
// One node of a generated expression. Source writes it as script text and Model::Eval computes its
// value, so each kind needs a case in both, with the same meaning.
struct Expr {
    enum Kind {
        kNum,
        kStr,
        kEmpty,
        kVec,
        kWide,
        kBin,
        kThing,
        kTable,
        kProgram,  // items: bound arguments
        kVar,
        kLoopIndex,
        kShare,
        kReplace,
        kIndex,   // sub[index]
        kMember,  // sub.name
        kTemp,    // items
        kCopy,    // copy(sub)
        kCount,   // sub.count
        kNot,     // not sub
    } kind;
    // The literal for kNum, the number of bytes for kBin and the index of the object for kThing.
    float number = 0.0f;
    std::string text;  // str text, member name
    std::vector<float> components;
    // Index into Model::globals, and the digit in the names g0 to g4.
    int global = 0;
    ExprP sub;
    ExprP index;
    // Pairs of name and value; an empty name makes an unnamed element.
    std::vector<std::pair<std::string, ExprP>> items;
};

// The sign is written separately from the digits, so -0.5 becomes "-" followed by the text of 0.5.
// In a script the minus acts as a prefix of its own, which is why the generator puts no other
// prefix before it.
std::string FloatLiteral(float x) {
    std::string s = Str(FormatFloat(x < 0 ? -x : x).View());
    return x < 0 ? "-" + s : s;
}

// Operands are written without added parentheses. The generator therefore has to build trees whose
// plain text reads back in the same shape; Value turns down the combinations that would not.
std::string Source(const Expr& e) {
    switch (e.kind) {
        case Expr::kNum:
            return FloatLiteral(e.number);
        case Expr::kStr:
            return "\"" + e.text + "\"";
        case Expr::kEmpty:
            return "00";
        case Expr::kVec: {
            std::string out = "(";
            for (size_t i = 0; i < e.components.size(); ++i) {
                out += (i > 0 ? ", " : "") + FloatLiteral(e.components[i]);
            }
            return out + ")";
        }
        case Expr::kWide:
            return "W(\"" + e.text + "\")";
        case Expr::kBin:
            return "Bin(" + FloatLiteral(e.number) + ")";
        case Expr::kThing:
            return "Thing(" + FloatLiteral(e.number) + ")";
        case Expr::kTable:
            return "Tab()";
        case Expr::kProgram:
        case Expr::kTemp: {
            std::string out = e.kind == Expr::kProgram ? "program h" : "";
            // With nothing bound the text is just "program h", whereas an empty list still needs
            // its "{}". With an argument it is, for example, "program h {.kk = 1}".
            if (e.kind == Expr::kProgram && e.items.empty()) return out;
            out += e.kind == Expr::kProgram ? " {" : "{";
            for (size_t i = 0; i < e.items.size(); ++i) {
                if (i > 0) out += ", ";
                // Named items are written as ".kk = value", unnamed ones as the value alone.
                if (!e.items[i].first.empty()) out += "." + e.items[i].first + " = ";
                out += Source(*e.items[i].second);
            }
            return out + "}";
        }
        case Expr::kVar:
            return "g" + std::to_string(e.global);
        case Expr::kLoopIndex:
            return "i";
        case Expr::kShare:
            return "&" + Source(*e.sub);
        case Expr::kReplace:
            return "*" + Source(*e.sub);
        case Expr::kIndex:
            return Source(*e.sub) + "[" + Source(*e.index) + "]";
        case Expr::kMember:
            return Source(*e.sub) + "." + e.text;
        case Expr::kCopy:
            return "copy(" + Source(*e.sub) + ")";
        case Expr::kCount:
            return Source(*e.sub) + ".count";
        case Expr::kNot:
            return "not " + Source(*e.sub);
    }
    return "?";
}

// One generated statement. StatementSource writes it on a single line, except for a loop, which
// takes a head, one line for each body statement and an end; Model::Run counts lines on that
// basis.
struct Stmt {
    enum Kind {
        kSet,       // target = value
        kSetCount,  // target.count = number
        kCall,      // name(arguments)
        kLoop,      // for i = 0 to target.count - 1, body
    } kind;
    ExprP target;  // kVar, kIndex or kMember chain
    ExprP value;
    std::string name;
    std::vector<ExprP> arguments;
    // Filled for kLoop alone. The generator puts no loops inside it.
    std::vector<Stmt> body;
};

// Masks of the array functions' arguments.
constexpr uint32_t kAny = 0xFFFFFFFFu;
// One accepted form of a function. A name with several forms has several entries, and Call takes
// the first whose length and masks fit.
struct Signature {
    const char* name;
    std::vector<uint32_t> masks;
};

// Runs the generated statements by plain rules. Run evaluates the operands with Eval, and values
// then reach slots through Assign, which alone decides whether a node is shared, overwritten or
// replaced. Nodes are never freed while the model lives, so the model checks trees and errors, and
// the test derives the counts from the interpreter's own nodes.
class Model {
public:
    std::vector<SlotP> globals;
    std::map<int, std::vector<std::string>> errors;  // by line
    // Counted from zero, like the line under which LineHooks files an error. The test sets it
    // before each statement, and Run moves it inside loops.
    int line = 0;
    // Value of the script's loop variable i, set by Run before each pass over a loop body.
    float loopIndex = 0.0f;
    int programH = 1;  // the index of program h

    // Slots point into nodes_, so the nodes of a copied model would still be those of the first
    // one.
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    explicit Model(int n) {
        for (int i = 0; i < n; ++i) {
            auto slot = std::make_shared<MSlot>();
            slot->name = "g" + std::to_string(i);
            // Each global starts with an empty node of its own; sharing arises only from
            // statements.
            slot->node = NewNode();
            globals.push_back(slot);
        }
    }

    void Error(const std::string& text) { errors[line].push_back(text); }

    // The pointer stays good until the model is destroyed. A node removed from its last array can
    // therefore still be read through a value loaded earlier.
    NodeP NewNode() { return &nodes_.emplace_back(); }

    // The value's text form where it is short to write; "\x01" (any text)
    // otherwise.
    static std::string DumpOf(const MVal& v) {
        switch (v.type) {
            case kScriptEmpty:
                return "<0>";
            case kScriptNumber:
                return Str(FormatFloat(v.number).View());
            case kScriptString:
                return "\"" + v.text + "\"";
            case kScriptVector: {
                std::string out = "(";
                for (size_t i = 0; i < v.text.size() / 4; ++i) {
                    float x;
                    memcpy(&x, v.text.data() + 4 * i, 4);
                    out += (i > 0 ? ", " : "") + Str(FormatFloat(x).View());
                }
                return out + ")";
            }
            default:
                return "\x01";
        }
    }

    // Copies the node's own fields but not its elements. An array loaded this way is just a
    // reference through variable, so it costs nothing to load and shows later changes of its
    // contents.
    static MVal Load(const SlotP& slot) {
        MVal v;
        const MNode& node = *slot->node;
        v.type = node.type;
        v.number = node.number;
        v.text = node.text;
        v.object = node.object;
        v.variable = slot;
        return v;
    }

    static void SetType(MNode& node, int32_t type) {
        // Setting the same type again must keep the elements: growing an array goes through here
        // each time. A real change drops the elements and the object but leaves number and text,
        // which the dumps ignore for types that do not use them.
        if (node.type == type) return;
        node.elements.clear();
        node.object = -1;
        node.type = type;
    }

    // Overwrites the contents of a node in place, so every slot holding it sees the new value.
    // Elements come from own, which is empty for a loaded array; Assign sees to it that a loaded
    // array is shared instead and does not arrive here.
    static void TakeFields(MNode& node, MVal& v) {
        node.elements.clear();
        node.type = v.type;
        node.number = v.number;
        node.text = v.text;
        node.object = v.object;
        node.elements = std::move(v.own);
        v.own.clear();
    }

    // ProgramInstance::AssignVariable and ScriptValueNode::Store.
    void Assign(const SlotP& slot, MVal& v) {
        // Suppose g1 = &g0 has been run. Then g0 = 5 writes into the common node and g1 is 5 as
        // well, while g0 = &5 gives g0 a fresh node and g1 keeps the old value. With g0 = &g2, g0
        // moves to the node of g2.
        bool share = v.share;
        const bool arrayLike = v.type == kScriptArray || v.type == kScriptProgram;
        if (v.variable && arrayLike && v.replace) {
            // After the error an empty value is stored, and stored as shared: with variable now
            // null the last branch below gives the slot a fresh empty node, so other holders of
            // the old node keep their contents.
            v = MVal();
            Error("invalid operation: replace with array");
            share = true;
        }
        const bool replace = v.replace;
        // An array or program that lives in a variable is shared even without a prefix; g1 = g0
        // makes both names refer to one array. A separate one needs copy().
        if (v.variable && (v.type == kScriptArray || v.type == kScriptProgram)) share = true;
        // A plain assignment and a replacing one both end here for numbers, texts and temporaries.
        // A temporary list can be moved in because nobody else holds its elements.
        if (replace || !share) {
            TakeFields(*slot->node, v);
        } else if (v.variable) {
            // The node is taken from the slot now, not from the time of loading. When both slots
            // already hold the same node this changes nothing.
            slot->node = v.variable->node;
        } else {
            auto node = NewNode();
            TakeFields(*node, v);
            slot->node = node;
        }
    }

    static bool Index(float x, int64_t limit, int64_t* k) {
        // Anything above -1 passes, since truncation turns -0.5 into 0, and 1.5 becomes 1. The
        // comparison is written as a negated "in range" so that a NaN fails, and the upper bound
        // keeps the value within what the conversion can hold.
        if (!(x > -1.0f && x < 2147483648.0f)) return false;
        *k = int64_t(x);
        return *k < limit;
    }

    // The fixed table: children of a place as (name, value or table place).
    static MVal TableChild(int place, int i) {
        // The index must already be below TableCount; the callers check it. The result has no
        // variable, so a write into something reached through a table is refused with "variable
        // required".
        MVal v;
        if (place == kRoot) {
            if (i == 0) {
                v.type = kScriptNumber;
                v.number = 1;
            } else {
                v.type = kScriptTable;
                // The nested tables stay tables here, and a further index or member read steps
                // into them by their place.
                v.object = i == 1 ? kQq : kSs;
            }
        } else if (place == kQq) {
            v.type = kScriptNumber;
            v.number = 2;
        } else if (i == 0) {
            v.type = kScriptNumber;
            v.number = 3;
        } else {
            v.type = kScriptString;
            v.text = "x";
        }
        return v;
    }
    static int TableCount(int place) { return place == kRoot ? 3 : place == kQq ? 1 : 2; }
    // Returns a child index for TableChild or -1. The elements of ss have no names, so a lookup
    // there always fails.
    static int TableNamed(int place, const std::string& name) {
        if (place == kRoot) return name == "pp" ? 0 : name == "qq" ? 1 : name == "ss" ? 2 : -1;
        if (place == kQq) return name == "rr" ? 0 : -1;
        return -1;
    }

    // Reads one component of a vector or one byte of a binary. A position outside gives the empty
    // value without an error: (4, 7) yields 7 at 1.5 and the empty value at 2.
    static MVal Component(const MVal& c, float x) {
        MVal out;
        int64_t k;
        if (c.type == kScriptVector) {
            if (Index(x, int64_t(c.text.size() / 4), &k)) {
                out.type = kScriptNumber;
                memcpy(&out.number, c.text.data() + 4 * k, 4);
            }
        } else if (Index(x, int64_t(c.text.size()), &k)) {
            out.type = kScriptNumber;
            // Through unsigned char, so that a byte of 200 reads as 200 and not as a negative
            // number.
            out.number = float(static_cast<unsigned char>(c.text[size_t(k)]));
        }
        return out;
    }

    // ProgramInstance::IndexRead.
    MVal IndexRead(const MVal& c, const MVal& index) {
        int64_t k;
        // A vector as index is a path with one step for each component. On a list holding the list
        // {3, 4}, the index (0, 1) first loads the inner list and then its element 4.
        if (index.type == kScriptVector) {
            MVal current = c;
            // Own elements are dropped because an array without a variable cannot be stepped into;
            // the check on variable below then refuses it.
            current.own.clear();
            current.share = current.replace = false;
            for (size_t i = 0; i < index.text.size() / 4; ++i) {
                float x;
                memcpy(&x, index.text.data() + 4 * i, 4);
                bool ok = false;
                if (current.type == kScriptArray) {
                    if (current.variable &&
                        Index(x, int64_t(current.variable->node->elements.size()), &k)) {
                        // Loading through the element's slot gives the next step a variable to go
                        // on from.
                        current = Load(current.variable->node->elements[size_t(k)]);
                        ok = true;
                    }
                } else if (current.type == kScriptTable) {
                    if (Index(x, TableCount(current.object), &k)) {
                        current = TableChild(current.object, int(k));
                        ok = true;
                    }
                } else if (current.type == kScriptVector || current.type == kScriptBinary) {
                    current = Component(current, x);
                    // This counts as a valid step even if the component was out of range. The
                    // value is then empty, and only a further step from it fails.
                    ok = true;
                }
                if (!ok) {
                    // The message shows the whole path, not the component that failed.
                    Error("invalid index: " + DumpOf(index));
                    return MVal();
                }
            }
            return current;
        }
        switch (c.type) {
            case kScriptArray:
                // A list that is indexed right where it is made has no variable and gets the
                // general error at the end. MemberRead is different and does look into such a
                // list.
                if (!c.variable) break;
                if (index.type == kScriptNumber &&
                    Index(index.number, int64_t(c.variable->node->elements.size()), &k)) {
                    return Load(c.variable->node->elements[size_t(k)]);
                }
                Error("invalid array index: " + DumpOf(index));
                return MVal();
            case kScriptTable:
                if (index.type == kScriptNumber && Index(index.number, TableCount(c.object), &k)) {
                    return TableChild(c.object, int(k));
                }
                Error("invalid table index: " + DumpOf(index));
                return MVal();
            case kScriptVector:
            case kScriptBinary:
                // An index outside a vector or binary, or one that is not a number, quietly gives
                // the empty value; arrays and tables report an error instead.
                return index.type == kScriptNumber ? Component(c, index.number) : MVal();
            default:
                break;
        }
        Error("array variable required");
        return MVal();
    }

    // The name "b" gives 1 and so means the second component of a vector; "pp" gives -1, as any
    // name longer than one character does.
    static int LetterOf(const std::string& name) {
        return name.size() == 1 && name[0] >= 'a' && name[0] <= 'z' ? name[0] - 'a' : -1;
    }

    // Names need not be unique, because appendValue adds a named element without looking for an
    // old one. The first match wins.
    static SlotP FindNamed(const std::vector<SlotP>& list, const std::string& name) {
        for (const SlotP& slot : list) {
            if (slot->name == name) return slot;
        }
        return nullptr;
    }

    // Opcodes 9 and 11 (members of arrays and tables only are generated).
    MVal MemberRead(const MVal& o, const std::string& name) {
        const int letter = LetterOf(name);
        // Letters are tried before anything else, and just for vectors and binaries. On an array
        // "b" is an ordinary element name.
        if (letter >= 0 && (o.type == kScriptVector || o.type == kScriptBinary)) {
            return Component(o, float(letter));
        }
        if (o.type == kScriptArray) {
            // A temporary list is searched in own. The slot returned by the lookup is kept alive
            // by the loaded value after the list itself is gone.
            const std::vector<SlotP>& list = o.variable ? o.variable->node->elements : o.own;
            if (SlotP slot = FindNamed(list, name)) return Load(slot);
        } else if (o.type == kScriptTable) {
            const int i = TableNamed(o.object, name);
            if (i >= 0) return TableChild(o.object, i);
        } else {
            Error("\x01");  // a property read
            return MVal();
        }
        Error("missing element: " + name);
        return MVal();
    }

    // Builds a list or the bound arguments of a program as a temporary, with variable left null.
    MVal TempArray(const std::vector<std::pair<std::string, ExprP>>& items, int32_t type) {
        MVal out;
        out.type = type;
        for (size_t i = 0; i < items.size(); ++i) {
            auto slot = std::make_shared<MSlot>();
            slot->node = NewNode();
            out.own.push_back(slot);
        }
        for (size_t i = 0; i < items.size(); ++i) {
            MVal v = Eval(*items[i].second);
            // Items follow the normal rules of assignment: a number from a variable is copied into
            // the new element, an array from a variable is shared by it, and &g0 shares whatever
            // g0 holds.
            Assign(out.own[i], v);
            if (!items[i].first.empty()) out.own[i]->name = items[i].first;
        }
        return out;
    }

    // CopyValueNode: nodes being copied are shared where an element leads
    // back to them.
    NodeP CopyNode(NodeP node, std::set<const MNode*>& entered) {
        // A copy of an element that contains its own array points back at the original node and
        // not at the new one, since only nodes still being copied are recognised and no map from
        // old to new is kept.
        auto copy = NewNode();
        copy->type = node->type;
        copy->number = node->number;
        copy->text = node->text;
        copy->object = node->object;
        entered.insert(node);
        for (const SlotP& from : node->elements) {
            auto to = std::make_shared<MSlot>();
            to->name = from->name;
            to->node = entered.count(from->node) ? from->node : CopyNode(from->node, entered);
            copy->elements.push_back(to);
        }
        // Removed once its elements are done. A node reached by two separate branches is therefore
        // copied twice, and the sharing between them is lost in the copy.
        entered.erase(node);
        return copy;
    }
    // Copies the elements, not the node that holds the list. If g0 is an array whose sole element
    // is g0 itself, copy(g0) is a new list with one element: a copy of g0, which in turn holds the
    // original g0.
    std::vector<SlotP> CopyList(const std::vector<SlotP>& list) {
        std::vector<SlotP> out;
        for (const SlotP& from : list) {
            auto to = std::make_shared<MSlot>();
            to->name = from->name;
            // Started afresh for each element, so what was entered under one element has no effect
            // on the next.
            std::set<const MNode*> entered;
            to->node = CopyNode(from->node, entered);
            out.push_back(to);
        }
        return out;
    }
    // Points into the variable's live node or into the value itself, so the result must not
    // outlive the value or a change of the slot's node.
    static std::vector<SlotP>* ListOf(MVal& v) {
        return v.variable ? &v.variable->node->elements : &v.own;
    }

    // Turns a table place into a temporary array, with nested tables turned into arrays too. The
    // result for qq is an array with one element rr holding 2. The names have to follow
    // kTableJson.
    MVal CopyTable(int place) {
        MVal out;
        out.type = kScriptArray;
        for (int i = 0; i < TableCount(place); ++i) {
            auto slot = std::make_shared<MSlot>();
            slot->name = place == kRoot ? (i == 0   ? "pp"
                                           : i == 1 ? "qq"
                                                    : "ss")
                         : place == kQq ? "rr"
                                        : "";
            MVal child = TableChild(place, i);
            if (child.type == kScriptTable) {
                MVal nested = CopyTable(child.object);
                slot->node = NewNode();
                TakeFields(*slot->node, nested);
            } else {
                slot->node = NewNode();
                TakeFields(*slot->node, child);
            }
            out.own.push_back(slot);
        }
        return out;
    }

    // Evaluates operands from left to right and records errors as it goes. Nothing reachable from
    // the globals is changed; what is built goes into fresh nodes. Peek relies on this.
    MVal Eval(const Expr& e) {
        MVal v;
        switch (e.kind) {
            case Expr::kNum:
                v.type = kScriptNumber;
                v.number = e.number;
                return v;
            case Expr::kStr:
                v.type = kScriptString;
                v.text = e.text;
                return v;
            case Expr::kEmpty:
                return v;
            case Expr::kVec:
                v.type = kScriptVector;
                v.text = VectorText(e.components);
                return v;
            case Expr::kWide:
                v.type = kScriptWString;
                for (char c : e.text) {
                    // The character as low byte and a zero as high byte, which is the layout
                    // ModelText reads back.
                    v.text += c;
                    v.text += '\0';
                }
                return v;
            case Expr::kBin:
                v.type = kScriptBinary;
                for (int i = 1; i <= int(e.number); ++i) v.text += char(i);
                return v;
            case Expr::kThing:
                v.type = kThingType;
                v.object = int(e.number);
                return v;
            case Expr::kTable:
                v.type = kScriptTable;
                // Each Tab() in a script makes a separate table, but they all have the same
                // contents, so the model needs to know just the place.
                v.object = kRoot;
                return v;
            case Expr::kProgram:
                v = TempArray(e.items, kScriptProgram);
                // TempArray has set the type and the bound arguments; the index is added
                // afterwards because it starts a new value.
                v.object = programH;
                return v;
            case Expr::kVar:
                return Load(globals[size_t(e.global)]);
            case Expr::kLoopIndex:
                v.type = kScriptNumber;
                v.number = loopIndex;
                return v;
            case Expr::kShare:
            case Expr::kReplace:
                v = Eval(*e.sub);
                // Both flags are set from the outer prefix, whatever the operand left in them. The
                // variable of the operand stays, and that is what lets Assign find the node to
                // share.
                v.share = e.kind == Expr::kShare;
                v.replace = e.kind == Expr::kReplace;
                return v;
            case Expr::kIndex: {
                const MVal c = Eval(*e.sub);
                const MVal index = Eval(*e.index);
                return IndexRead(c, index);
            }
            case Expr::kMember:
                return MemberRead(Eval(*e.sub), e.text);
            case Expr::kTemp:
                return TempArray(e.items, kScriptArray);
            case Expr::kCopy: {
                MVal source = Eval(*e.sub);
                if (source.type == kScriptArray) {
                    v.type = kScriptArray;
                    // The copy has no variable. Assigning it therefore moves the new elements in,
                    // where the original array would have been shared.
                    v.own = CopyList(*ListOf(source));
                } else if (source.type == kScriptTable) {
                    v = CopyTable(source.object);
                } else {
                    // The text of this error is not modelled; a bare \x01 matches one error of any
                    // wording on the same line.
                    Error("\x01");
                }
                return v;
            }
            case Expr::kNot: {
                // ScriptValue::Truth as a condition.
                const MVal c = Eval(*e.sub);
                // The starting value covers the kinds without a test below: vectors, things,
                // tables and programs count as true whatever they hold.
                float truth = 1.0f;
                if (c.type == kScriptEmpty) {
                    truth = 0.0f;
                } else if (c.type == kScriptNumber) {
                    truth = c.number;
                } else if (c.type == kScriptString || c.type == kScriptWString ||
                           c.type == kScriptBinary) {
                    truth = c.text.empty() ? 0.0f : 1.0f;
                } else if (c.type == kScriptArray) {
                    // A temporary array is judged by own and a loaded one by the node of its
                    // variable.
                    truth = !c.own.empty() || (c.variable && !c.variable->node->elements.empty())
                                ? 1.0f
                                : 0.0f;
                }
                v.type = kScriptNumber;
                v.number = truth == 0.0f ? 1.0f : 0.0f;
                return v;
            }
            case Expr::kCount: {
                // Kinds that have no count give the empty value without an error. Run uses this to
                // skip a loop over such a variable.
                MVal c = Eval(*e.sub);
                if (c.type == kScriptArray) {
                    v.type = kScriptNumber;
                    v.number = float(ListOf(c)->size());
                } else if (c.type == kScriptTable) {
                    v.type = kScriptNumber;
                    v.number = float(TableCount(c.object));
                } else if (c.type == kScriptVector) {
                    v.type = kScriptNumber;
                    v.number = float(c.text.size() / 4);
                }
                return v;
            }
        }
        return v;
    }

    // The component must exist: the text is not resized here, so the callers check k against the
    // length first.
    static void StoreComponent(MNode& node, int64_t k, float x) {
        memcpy(node.text.data() + 4 * k, &x, 4);
    }

    // Element k of the array node, grown with fresh nodes.
    SlotP GrowTo(MNode& node, int64_t k) {
        // An empty node becomes an array at this point. For a node that is one already this does
        // nothing and the elements stay.
        SetType(node, kScriptArray);
        // Writing element 3 of an array of one adds three slots. Each gap gets an empty node of
        // its own, so a later write to one of them does not show in the others.
        while (int64_t(node.elements.size()) <= k) {
            auto slot = std::make_shared<MSlot>();
            slot->node = NewNode();
            node.elements.push_back(slot);
        }
        return node.elements[size_t(k)];
    }

    // ProgramInstance::IndexWrite and the path write.
    void IndexWrite(const MVal& c, const MVal& index, MVal& v) {
        // A temporary has no slot to write through. This is checked before the index and the
        // value, so it is the one error reported for such a target.
        if (!c.variable) {
            Error("variable required");
            return;
        }
        // Fetched from the slot at the time of the write. The decision below rests on the type of
        // this node, not on the snapshot in c.
        MNode& node = *c.variable->node;
        int64_t k;
        if (index.type == kScriptVector) {
            const size_t n = index.text.size() / 4;
            std::vector<float> xs(n);
            if (n > 0) memcpy(xs.data(), index.text.data(), 4 * n);
            // Must come before the last component is read, as there is none in an empty vector.
            if (n == 0) {
                Error("invalid array index: " + DumpOf(index));
                return;
            }
            SlotP slot = c.variable;
            // All components but the last have to lead to existing arrays. Only the final step may
            // create elements, so writing at (5, 0) on an array of two fails instead of growing
            // the outer one.
            for (size_t i = 0; i + 1 < n; ++i) {
                if (slot->node->type != kScriptArray) {
                    Error("array variable required");
                    return;
                }
                if (!Index(xs[i], int64_t(slot->node->elements.size()), &k)) {
                    Error("invalid array index: " + DumpOf(index));
                    return;
                }
                slot = slot->node->elements[size_t(k)];
            }
            MNode& last = *slot->node;
            const float x = xs[n - 1];
            if (last.type == kScriptEmpty || last.type == kScriptArray) {
                // The limit here is the largest size a write may grow an array to, not the present
                // length; a read uses the length.
                if (!Index(x, 1 << 24, &k)) {
                    // A failure in the last component names just that number, while one further up
                    // the path shows the whole vector.
                    Error("invalid array index: " + Str(FormatFloat(x).View()));
                    return;
                }
                Assign(GrowTo(last, k), v);
            } else if (last.type == kScriptVector) {
                if (!Index(x, int64_t(last.text.size() / 4), &k)) {
                    Error("invalid vector index: " + Str(FormatFloat(x).View()));
                } else if (v.type != kScriptNumber) {
                    Error("value not a number: " + DumpOf(v));
                } else {
                    StoreComponent(last, k, v.number);
                }
            } else {
                // A binary ends up here as well: its bytes can be written with a plain index but
                // not as the last step of a path.
                Error("array variable required");
            }
            return;
        }
        switch (node.type) {
            case kScriptEmpty:
            case kScriptArray:
                if (index.type != kScriptNumber || !Index(index.number, 1 << 24, &k)) {
                    Error("invalid array index: " + DumpOf(index));
                    return;
                }
                // Growing comes first and the value is stored after it. If the value is an element
                // of the same array, its slot is held by the value and is not disturbed by the
                // growth.
                Assign(GrowTo(node, k), v);
                return;
            case kScriptBinary:
                if (index.type != kScriptNumber ||
                    !Index(index.number, int64_t(node.text.size()), &k)) {
                    // Index, kind of value and range are tested in this order and the first
                    // failure ends the write, so one statement gives one of these errors at most.
                    Error("invalid vector index: " + DumpOf(index));
                } else if (v.type != kScriptNumber) {
                    Error("value not a number: " + DumpOf(v));
                } else if (!(v.number >= 0.0f && v.number <= 255.0f)) {
                    Error("value out of range: " + DumpOf(v));
                } else {
                    // The fraction is dropped: 254.5 is stored as 254.
                    node.text[size_t(k)] = char(int(v.number));
                }
                return;
            case kScriptVector:
                if (index.type != kScriptNumber ||
                    !Index(index.number, int64_t(node.text.size() / 4), &k)) {
                    Error("invalid vector index: " + DumpOf(index));
                } else if (v.type != kScriptNumber) {
                    Error("value not a number: " + DumpOf(v));
                } else {
                    StoreComponent(node, k, v.number);
                }
                return;
            default:
                Error("array variable required");
                return;
        }
    }

    // Opcodes 23 and 25 (members of arrays and programs, letters of
    // vectors and binaries only are generated).
    void MemberWrite(const MVal& o, MVal& v, const std::string& name) {
        const int letter = LetterOf(name);
        if (letter >= 0 && (o.type == kScriptVector || o.type == kScriptBinary)) {
            if (!o.variable) {
                Error("variable required");
                return;
            }
            MNode& node = *o.variable->node;
            // Here the value is tested before the position, the reverse of IndexWrite. With both
            // wrong, g0.b = "a" on a vector reports the text and not the missing component.
            if (v.type != kScriptNumber) {
                Error("value not a number: " + DumpOf(v));
            } else if (o.type == kScriptVector) {
                if (letter < int(node.text.size() / 4)) {
                    StoreComponent(node, letter, v.number);
                } else {
                    Error("invalid vector index: " + std::to_string(letter));
                }
            } else if (!(v.number >= 0.0f && v.number <= 255.0f)) {
                // For a binary the range of the value also comes before the position.
                Error("value out of range: " + DumpOf(v));
            } else if (letter >= int(node.text.size())) {
                Error("invalid vector index: " + std::to_string(letter));
            } else {
                node.text[size_t(letter)] = char(int(v.number));
            }
            return;
        }
        if (o.type == kScriptArray || o.type == kScriptProgram) {
            if (!o.variable) {
                Error("variable required");
                return;
            }
            // A member write changes an existing element and never adds one; setValue and the host
            // setters do that. On a program the names are those of its bound arguments.
            if (SlotP slot = FindNamed(o.variable->node->elements, name)) {
                Assign(slot, v);
                return;
            }
            Error("missing element: " + name);
            return;
        }
        Error("\x01");
    }

    void SetCount(const MVal& c, const MVal& n) {
        if (!c.variable) {
            Error("variable required");
            return;
        }
        // Refuses negative counts and NaN with one test. The count is later truncated, so 2.5
        // means two elements.
        if (n.type != kScriptNumber || !(n.number >= 0.0f)) {
            Error("invalid array size: " + DumpOf(n));
            return;
        }
        MNode& node = *c.variable->node;
        // A number or text whose count is set turns into an array, beginning with no elements.
        SetType(node, kScriptArray);
        const size_t count = size_t(n.number);
        // Cut elements lose their place in the array only; a value loaded from one of them still
        // holds its slot.
        if (node.elements.size() > count) node.elements.resize(count);
        while (node.elements.size() < count) {
            auto slot = std::make_shared<MSlot>();
            slot->node = NewNode();
            node.elements.push_back(slot);
        }
    }

    // A zero passes where the empty value does.
    static bool Fits(const MVal& v, uint32_t mask) {
        if (mask == kAny) return true;
        // The empty value is tested on its own because it is accepted through kArgEmpty and not
        // through its type.
        if (v.type == kScriptEmpty) return (mask & kArgEmpty) != 0;
        if (v.type == kScriptNumber && v.number == 0.0f && (mask & kArgEmpty) != 0) return true;
        // One common bit is enough, so a mask can list several kinds, as deleteValue does with
        // number and string.
        return (uint32_t(v.type) & mask) != 0;
    }

    void AppendSlot(std::vector<SlotP>& list, const std::string& name) {
        auto slot = std::make_shared<MSlot>();
        slot->name = name;
        slot->node = NewNode();
        list.push_back(slot);
    }

    // Must be given a number above -1. Positions too large to convert become SIZE_MAX, which the
    // callers treat as "at the end"; -0.5 becomes 0.
    static size_t InsertAt(float x) { return x < 2147483648.0f ? size_t(int64_t(x)) : SIZE_MAX; }

    void Call(const std::string& name, const std::vector<ExprP>& arguments) {
        // All arguments are evaluated before a form is chosen, so their errors are recorded even
        // when no form fits.
        std::vector<MVal> a;
        for (const ExprP& e : arguments) {
            a.push_back(Eval(*e));
            // A call's or an operator's result is moved into its argument
            // slot: the move takes neither share nor replace along, and an
            // array without a variable is refused.
            if (e->kind == Expr::kCopy || e->kind == Expr::kShare || e->kind == Expr::kReplace) {
                a.back().share = a.back().replace = false;
                // A moved program value leaves its bound arguments behind.
                if (a.back().type == kScriptProgram && !a.back().variable) a.back().own.clear();
                if (a.back().type == kScriptArray && !a.back().variable) {
                    Error("move not supported: \x01");
                    a.back() = MVal();
                }
            }
        }
        // The argument count separates the forms with and without a name, so both may share a
        // function name. insert and append also take an empty first argument or a zero, which they
        // turn into an array.
        static const std::vector<Signature> kSignatures = {
            {"appendValue", {kScriptArray, kAny}},
            {"appendValue", {kScriptArray, kScriptString, kAny}},
            {"insertValue", {kScriptArray, kScriptNumber, kAny}},
            {"insertValue", {kScriptArray, kScriptNumber, kScriptString, kAny}},
            {"deleteValue", {kScriptArray, kScriptNumber | kScriptString}},
            {"setValue", {kScriptArray, kScriptString, kAny}},
            {"insert", {kArgEmpty | kScriptArray, kScriptNumber, kScriptArray}},
            {"append", {kArgEmpty | kScriptArray, kScriptArray}},
            {"HostSet", {kAny, kScriptNumber, kScriptString, kAny}},
            {"HostFrom", {kAny, kScriptNumber, kScriptString, kAny}},
            {"HostAdd", {kAny, kScriptString, kAny}},
            {"HostCount", {kAny, kScriptNumber}},
        };
        const Signature* found = nullptr;
        for (const Signature& s : kSignatures) {
            if (name != s.name || s.masks.size() != a.size()) continue;
            bool fits = true;
            for (size_t i = 0; i < a.size(); ++i) fits = fits && Fits(a[i], s.masks[i]);
            if (fits) {
                found = &s;
                break;
            }
        }
        if (found == nullptr) {
            // No form fits, and the wording of that error is left open. The call has no other
            // effect.
            Error("\x01");
            return;
        }
        if (name.rfind("Host", 0) == 0) {
            Host(name, a);
            return;
        }
        const bool copies = name == "insert" || name == "append";
        // insert checks its index first.
        if (name == "insert" && !(a[1].number > -1.0f)) {
            Error("invalid array index: " + DumpOf(a[1]));
            return;
        }
        if (!a[0].variable) {
            Error("array variable required");
            return;
        }
        std::vector<SlotP>& list = a[0].variable->node->elements;
        if (copies) {
            MVal& source = a.back();
            size_t at = SIZE_MAX;
            if (name == "insert") {
                if (!(a[1].number > -1.0f)) {
                    Error("invalid array index: " + DumpOf(a[1]));
                    return;
                }
                at = InsertAt(a[1].number);
            }
            // The copy is complete before the target is touched. With append(g0, g0) on two
            // elements, two are copied and the result has four; inserting straight from the list
            // would read it while it changes.
            std::vector<SlotP> copied = CopyList(*ListOf(source));
            MNode& node = *a[0].variable->node;
            // Changes an empty value or a zero into an array; a target that is an array already
            // keeps its elements.
            SetType(node, kScriptArray);
            // A position past the end, SIZE_MAX included, means appending.
            at = std::min(at, node.elements.size());
            node.elements.insert(node.elements.begin() + ptrdiff_t(at), copied.begin(),
                                 copied.end());
            return;
        }
        if (name == "deleteValue") {
            int64_t i = -1;
            if (a[1].type == kScriptString) {
                // Stops at the first element with that name. If there is none, i stays -1 and
                // nothing happens, without an error, unlike a number out of range.
                for (size_t k = 0; k < list.size() && i < 0; ++k) {
                    if (list[k]->name == a[1].text) i = int64_t(k);
                }
            } else {
                const float x = a[1].number;
                // The bounds are tested before the conversion, which is undefined for a float that
                // does not fit. As -0.5 converts to 0, it deletes the first element.
                i = x > -2147483648.0f && x < 2147483648.0f ? int64_t(x) : -1;
                if (i < 0 || i >= int64_t(list.size())) {
                    Error("invalid array index: " + DumpOf(a[1]));
                    return;
                }
            }
            // Takes away the slot, not the node: other holders of the node, and values loaded from
            // the slot, go on as before.
            if (i >= 0) list.erase(list.begin() + i);
            return;
        }
        if (name == "setValue") {
            // An element that exists is assigned to by the normal rules, so slots sharing its node
            // see the new value. Otherwise a new one is added at the end first.
            SlotP slot = FindNamed(list, a[1].text);
            if (!slot) {
                AppendSlot(list, a[1].text);
                slot = list.back();
            }
            Assign(slot, a[2]);
            return;
        }
        if (name == "appendValue") {
            // The list grows before the value is stored. The value holds its slot by itself, so
            // appending an element of the same array works, and appending the array to itself
            // makes it its own element.
            AppendSlot(list, a.size() == 3 ? a[1].text : "");
            SlotP slot = list.back();
            Assign(slot, a.back());
            return;
        }
        // insertValue
        if (!(a[1].number > -1.0f)) {
            Error("invalid array index: " + DumpOf(a[1]));
            return;
        }
        const size_t at = InsertAt(a[1].number);
        AppendSlot(list, a.size() == 4 ? a[2].text : "");
        SlotP slot = list.back();
        Assign(slot, a.back());
        // With three elements and position 1, the new slot is made at index 3, gets its value
        // there and is then moved to 1. With position 40 it stays at the end.
        if (at < list.size() - 1) {
            list.pop_back();
            list.insert(list.begin() + ptrdiff_t(at), slot);
        }
    }

    // ProgramInstance::SetArrayCount.
    void SetArrayCount(MNode& node, int64_t n) {
        // A negative count is ignored without an error; the script's own count assignment in
        // SetCount reports one.
        if (n < 0) return;
        SetType(node, kScriptArray);
        if (int64_t(node.elements.size()) > n) node.elements.resize(size_t(n));
        while (int64_t(node.elements.size()) < n) AppendSlot(node.elements, "");
    }

    // ProgramInstance::NamedElement.
    SlotP NamedElement(MNode& node, int64_t i, const std::string& name) {
        // An index outside 0 to (1 << 24) - 1 gives no slot, no change and no error, and the
        // caller then skips its store.
        if (i < 0 || i >= (1 << 24)) return nullptr;
        if (node.type != kScriptArray || i >= int64_t(node.elements.size())) {
            // What is not an array counts as having no elements. Index 4 makes an array of two
            // five long, and makes a number an array of five empty elements.
            const int64_t count = node.type == kScriptArray ? int64_t(node.elements.size()) : 0;
            SetArrayCount(node, i >= count ? i + 1 : count);
        }
        // The name is set on an element that was there before, too, and replaces its old one.
        node.elements[size_t(i)]->name = name;
        return node.elements[size_t(i)];
    }

    void Host(const std::string& name, std::vector<MVal>& a) {
        if (!a[0].variable) return;
        MNode& node = *a[0].variable->node;
        // Truncated as the natives do it. HostAdd has a text in this place and does not use the
        // number.
        const int64_t i = int64_t(a[1].number);
        if (name == "HostCount") {
            SetArrayCount(node, i);
        } else if (name == "HostSet") {
            if (SlotP slot = NamedElement(node, i, a[2].text)) Assign(slot, a[3]);
        } else if (name == "HostFrom") {
            if (!a[3].variable) return;
            // Held before the target is prepared, because that may clear or grow the very array
            // this element is in.
            SlotP element = a[3].variable;
            if (SlotP slot = NamedElement(node, i, a[2].text)) {
                // Loaded after the target has its element, so the source is seen as it is now. If
                // g0 is a number, HostFrom(g0, 0, "pp", g0) first turns g0 into an array and then
                // stores that array as its own element.
                MVal loaded = Load(element);
                Assign(slot, loaded);
            }
        } else {
            SlotP slot = node.type == kScriptArray ? FindNamed(node.elements, a[1].text) : nullptr;
            // An unknown name adds one element at the end. A target that is not an array loses its
            // value and becomes an array of one.
            if (!slot) {
                const int64_t count = node.type == kScriptArray ? int64_t(node.elements.size()) : 0;
                SetArrayCount(node, count + 1);
                slot = node.elements.back();
                slot->name = a[1].text;
            }
            Assign(slot, a[2]);
        }
    }

    void Run(const Stmt& s) {
        switch (s.kind) {
            case Stmt::kSet: {
                const Expr& t = *s.target;
                if (t.kind == Expr::kVar) {
                    MVal v = Eval(*s.value);
                    Assign(globals[size_t(t.global)], v);
                } else if (t.kind == Expr::kIndex) {
                    // The target's parts are evaluated before the value, and the write comes last.
                    // Their errors land on the same line, where SameErrors does not look at the
                    // order.
                    const MVal c = Eval(*t.sub);
                    const MVal index = Eval(*t.index);
                    MVal v = Eval(*s.value);
                    IndexWrite(c, index, v);
                } else {
                    const MVal o = Eval(*t.sub);
                    MVal v = Eval(*s.value);
                    MemberWrite(o, v, t.text);
                }
                return;
            }
            case Stmt::kSetCount: {
                const MVal c = Eval(*s.target);
                SetCount(c, Eval(*s.value));
                return;
            }
            case Stmt::kCall:
                Call(s.name, s.arguments);
                return;
            case Stmt::kLoop: {
                const int top = line;
                // The end of the loop is computed once, before the first pass. A body that deletes
                // elements does not shorten the loop, so later passes may index past the end and
                // give the expected errors.
                Expr count{Expr::kCount};
                count.sub = s.target;
                const MVal n = Eval(count);
                if (n.type != kScriptNumber) return;
                // For an empty array the bound is -1 and the body is not run.
                for (float i = 0; i <= n.number - 1.0f; i += 1.0f) {
                    loopIndex = i;
                    // The first body statement is on the line after the loop head and each takes
                    // one line. The number is set back for each pass and restored afterwards.
                    line = top + 1;
                    for (const Stmt& b : s.body) {
                        Run(b);
                        ++line;
                    }
                    line = top;
                }
                return;
            }
        }
    }

    // Peeks at an expression's value without keeping its errors.
    MVal Peek(const Expr& e) {
        // Eval can record errors, and an expression the generator is just trying out must not
        // leave any. Nodes made on the way stay in nodes_ but nothing points to them from a
        // global.
        const auto saved = errors;
        MVal v = Eval(e);
        errors = saved;
        return v;
    }

private:
    std::deque<MNode> nodes_;  // a deque keeps each node where it is
};

// Must keep to one line for each plain statement, because Model::Run and the test work out error
// lines from that.
std::string StatementSource(const Stmt& s, const std::string& indent) {
    switch (s.kind) {
        case Stmt::kSet:
            return indent + Source(*s.target) + " = " + Source(*s.value) + "\n";
        case Stmt::kSetCount:
            return indent + Source(*s.target) + ".count = " + Source(*s.value) + "\n";
        case Stmt::kCall: {
            std::string out = indent + s.name + "(";
            for (size_t i = 0; i < s.arguments.size(); ++i) {
                out += (i > 0 ? ", " : "") + Source(*s.arguments[i]);
            }
            return out + ")\n";
        }
        case Stmt::kLoop: {
            std::string out = indent + "for i = 0 to " + Source(*s.target) + ".count - 1\n";
            for (const Stmt& b : s.body) out += StatementSource(b, indent + "  ");
            return out + indent + "end\n";
        }
    }
    return "";
}

// ---------------------------------------------------------------------------
// The generator

constexpr int kGlobals = 5;

// Draws statements at random but looks at the model's present state to stay within what the model
// covers. Statements must therefore be generated and run in turn. Failure messages give the seed,
// from which the same build draws the same sequence again.
class Generator {
public:
    Generator(uint32_t seed, Model& model) : random_(seed), model_(model) {}

    // Gives 0 to n - 1; n must be above zero.
    int Pick(int n) { return int(random_() % uint32_t(n)); }

    ExprP Make(Expr::Kind kind) { return std::make_shared<Expr>(Expr{kind}); }
    ExprP Var(int g) {
        ExprP e = Make(Expr::kVar);
        e->global = g;
        return e;
    }
    ExprP Num(float x) {
        ExprP e = Make(Expr::kNum);
        e->number = x;
        return e;
    }
    ExprP IndexNumber() {
        // Small positions are listed twice to make hits likely. -1 is refused, 1.5 exercises
        // truncation, and 6 and 40 lie past the end of most short arrays, so reads fail and writes
        // grow them.
        static const float kIndices[] = {0, 0, 1, 1, 2, 3, -1, 1.5f, 6, 40};
        return Num(kIndices[Pick(int(std::size(kIndices)))]);
    }
    std::string Name() {
        // pp and qq are also keys of the fixed table and kk is the variable of program h. The
        // single letter b names an element of an array or the second component of a vector or
        // binary.
        static const char* kNames[] = {"pp", "qq", "kk", "b"};
        return kNames[Pick(4)];
    }
    ExprP Index(ExprP sub, ExprP index) {
        ExprP e = Make(Expr::kIndex);
        e->sub = std::move(sub);
        e->index = std::move(index);
        return e;
    }
    ExprP Member(ExprP sub, const std::string& name) {
        ExprP e = Make(Expr::kMember);
        e->sub = std::move(sub);
        e->text = name;
        return e;
    }
    ExprP Path() {
        ExprP e = Make(Expr::kVec);
        static const float kParts[] = {0, 1, 2, -1};
        // Two or three components, never fewer, since one in parentheses would be a plain number
        // in the script.
        const int n = Pick(4) == 0 ? 3 : 2;
        for (int i = 0; i < n; ++i) e->components.push_back(kParts[Pick(4)]);
        return e;
    }

    // A variable, an element of one or a member of one.
    ExprP Place(bool members) {
        ExprP e = Var(Pick(kGlobals));
        const int steps = Pick(3);
        for (int i = 0; i < steps; ++i) {
            // Asked again after each step, as the kind of value at the end of the path decides
            // whether a member may follow.
            const int32_t type = model_.Peek(*e).type;
            if (members && Pick(3) == 0) {
                const std::string name = Name();
                const bool letter = name.size() == 1;
                if (type == kScriptArray || type == kScriptTable ||
                    (letter && (type == kScriptVector || type == kScriptBinary))) {
                    e = Member(e, name);
                    continue;
                }
            }
            // Also taken when a member was drawn but the kind does not allow it, so the step is
            // not lost.
            e = Index(e, Pick(6) == 0 ? Path() : IndexNumber());
        }
        return e;
    }

    ExprP Value(int depth, bool loop) {
        // In a loop only the first twelve choices are open, and none of them peeks at the model: a
        // loop body is generated before the loop has run, so the state it will meet is unknown.
        // Outside, the numbers without a case of their own, 19 and 23 to 27, make a list.
        const int choice = Pick(loop ? 12 : 28);
        switch (choice) {
            case 0:
            case 1:
                // Values from 0 to 4, one in four lowered by a half, so -0.5 is the only negative
                // number that can come out.
                return Num(float(Pick(5)) - (Pick(4) == 0 ? 0.5f : 0.0f));
            case 2: {
                ExprP e = Make(Expr::kStr);
                // Nought to two copies of one letter, so the empty text occurs as well.
                e->text = std::string(size_t(Pick(3)), char('a' + Pick(3)));
                return e;
            }
            case 3:
                return Make(Expr::kEmpty);
            case 4: {
                // (x) is x: a vector literal has two components or more.
                ExprP e = Make(Expr::kVec);
                const int n = 2 + Pick(2);
                for (int i = 0; i < n; ++i) e->components.push_back(float(Pick(9)));
                return e;
            }
            case 5:
            case 6:
                return Var(Pick(kGlobals));
            case 7:
                if (loop) return Index(Var(Pick(kGlobals)), Make(Expr::kLoopIndex));
                return Place(true);
            case 8:
            case 9:
            case 10:
            case 11: {
                if (loop) return Var(Pick(kGlobals));
                ExprP e = Make(Pick(2) == 0 ? Expr::kShare : Expr::kReplace);
                const int what = Pick(4);
                // Half of the operands are whole variables, because sharing and replacing have the
                // most effect there.
                e->sub = what == 0   ? Place(true)
                         : what == 1 ? Value(depth + 1, loop)
                                     : Var(Pick(kGlobals));
                // One prefix, and none on a negative number.
                if (e->sub->kind == Expr::kShare || e->sub->kind == Expr::kReplace ||
                    (e->sub->kind == Expr::kNum && e->sub->number < 0)) {
                    return e->sub;
                }
                return e;
            }
            case 12: {
                ExprP e = Make(Expr::kWide);
                e->text = Pick(3) == 0 ? "" : "w" + std::string(size_t(Pick(2)), 'v');
                return e;
            }
            case 13: {
                ExprP e = Make(Expr::kBin);
                e->number = float(Pick(4));
                return e;
            }
            case 14: {
                ExprP e = Make(Expr::kThing);
                e->number = float(Pick(3));
                return e;
            }
            case 15:
                return Make(Expr::kTable);
            case 16: {
                ExprP e = Make(Expr::kProgram);
                // Nesting stops at depth 2, which bounds the recursion. Only kk is bound, the one
                // variable program h declares.
                if (depth < 2 && Pick(2) == 0) e->items.push_back({"kk", Value(depth + 1, loop)});
                return e;
            }
            case 22: {
                // A member of a list read as it is made.
                ExprP list = Make(Expr::kTemp);
                // At depth 2 the list is empty, and reading a member from it gives the "missing
                // element" error.
                const int n = depth < 2 ? 1 + Pick(3) : 0;
                for (int i = 0; i < n; ++i) {
                    list->items.push_back({Pick(3) == 0 ? "" : Name(), Value(depth + 1, loop)});
                }
                return Member(list, Name());
            }
            case 20:
            case 21: {
                ExprP e = Make(Expr::kNot);
                e->sub = Pick(2) == 0 ? Place(true) : Value(depth + 1, loop);
                // A negative number is returned without the not, for the reason given at the
                // prefixes above: its minus is a prefix as well.
                if (e->sub->kind == Expr::kNum && e->sub->number < 0) return e->sub;
                return e;
            }
            case 17: {
                ExprP e = Make(Expr::kCount);
                e->sub = Place(true);
                return e;
            }
            case 18: {
                ExprP e = Make(Expr::kCopy);
                e->sub = Var(Pick(kGlobals));
                const int32_t type = model_.Peek(*e->sub).type;
                // The model has copy() for arrays and tables alone. For other kinds another value
                // is drawn at the same depth.
                if (type != kScriptArray && type != kScriptTable) return Value(depth, loop);
                return e;
            }
            default: {
                ExprP e = Make(Expr::kTemp);
                const int n = depth < 2 ? Pick(4) : 0;
                for (int i = 0; i < n; ++i) {
                    e->items.push_back({Pick(2) == 0 ? Name() : "", Value(depth + 1, loop)});
                }
                return e;
            }
        }
    }

    Stmt Statement(bool loop) {
        Stmt s{Stmt::kSet};
        // Inside a loop one of eight simple forms is returned, none of them a loop. Outside, 14
        // and 15 lead to a loop.
        const int choice = Pick(loop ? 8 : 16);
        const int g = Pick(kGlobals);
        if (loop) {
            ExprP i = Make(Expr::kLoopIndex);
            switch (choice) {
                case 0:
                    s.kind = Stmt::kCall;
                    s.name = "deleteValue";
                    // g is drawn separately from the loop's own array, so this deletes from the
                    // array being walked in some programs and from another in the rest.
                    s.arguments = {Var(g), i};
                    return s;
                case 1:
                    s.target = Index(Var(g), i);
                    s.value = Value(0, true);
                    return s;
                case 2:
                    s.kind = Stmt::kCall;
                    s.name = "appendValue";
                    // Appends an element of an array to that same array, so the value is held
                    // while its array grows.
                    s.arguments = {Var(g), Index(Var(g), i)};
                    return s;
                case 3:
                    s.kind = Stmt::kCall;
                    s.name = "insertValue";
                    s.arguments = {Var(g), i, Value(0, true)};
                    return s;
                case 4:
                    s.kind = Stmt::kSetCount;
                    s.target = Var(g);
                    // Cuts the array to nothing in the first pass and gives it one empty element
                    // in the second, while the loop still runs to its old end.
                    s.value = i;
                    return s;
                case 5: {
                    s.kind = Stmt::kCall;
                    s.name = "HostFrom";
                    ExprP name = Make(Expr::kStr);
                    name->text = Name();
                    // The source is an element of the array that is being written, and the index
                    // may grow that array first.
                    s.arguments = {Var(g), IndexNumber(), name, Index(Var(g), i)};
                    return s;
                }
                case 6: {
                    s.kind = Stmt::kCall;
                    s.name = "HostAdd";
                    ExprP name = Make(Expr::kStr);
                    name->text = Name();
                    s.arguments = {Var(g), name, Index(Var(g), i)};
                    return s;
                }
                default:
                    s.target = Index(Var(Pick(kGlobals)), i);
                    s.value = Index(Var(g), i);
                    return s;
            }
        }
        switch (choice) {
            case 0:
            case 1:
            case 2:
            case 3:
                s.target = Var(g);
                s.value = Value(0, false);
                return s;
            case 4:
            case 5:
            case 6:
                s.target = Index(Place(true), Pick(5) == 0 ? Path() : IndexNumber());
                s.value = Value(0, false);
                return s;
            case 7:
            case 8: {
                ExprP place = Place(true);
                const int32_t type = model_.Peek(*place).type;
                const std::string name = Name();
                const bool letter = name.size() == 1;
                // Member writes are modelled for these kinds only; for others the same place is
                // written with an index.
                if (type == kScriptArray || type == kScriptProgram ||
                    (letter && (type == kScriptVector || type == kScriptBinary))) {
                    s.target = Member(place, name);
                } else {
                    s.target = Index(place, IndexNumber());
                }
                s.value = Value(0, false);
                return s;
            }
            case 9:
                s.kind = Stmt::kSetCount;
                s.target = Place(false);
                // One in eight is made negative to reach the "invalid array size" error.
                s.value = Num(float(Pick(4)) * (Pick(8) == 0 ? -1.0f : 1.0f));
                return s;
            case 10:
            case 11:
            case 12:
            case 13: {
                s.kind = Stmt::kCall;
                ExprP place = Place(false);
                // The vector functions of the same names are not modelled.
                if (model_.Peek(*place).type == kScriptVector) place = Var(g);
                // The plain variable is a vector as well, so the whole statement is drawn again.
                if (model_.Peek(*place).type == kScriptVector) return Statement(false);
                ExprP name = Make(Expr::kStr);
                name->text = Name();
                switch (Pick(12)) {
                    case 8:
                        s.name = "HostSet";
                        s.arguments = {place, IndexNumber(), name, Value(0, false)};
                        break;
                    case 9:
                        s.name = "HostFrom";
                        s.arguments = {place, IndexNumber(), name, Place(false)};
                        break;
                    case 10:
                        s.name = "HostAdd";
                        s.arguments = {place, name, Value(0, false)};
                        break;
                    case 11:
                        s.name = "HostCount";
                        s.arguments = {place, Num(float(Pick(4)))};
                        break;
                    case 0:
                        s.name = "appendValue";
                        s.arguments = {place, Value(0, false)};
                        break;
                    case 1:
                        s.name = "appendValue";
                        s.arguments = {place, name, Value(0, false)};
                        break;
                    case 2:
                        s.name = "insertValue";
                        s.arguments = {place, IndexNumber(), Value(0, false)};
                        break;
                    case 3:
                        s.name = "insertValue";
                        s.arguments = {place, IndexNumber(), name, Value(0, false)};
                        break;
                    case 4:
                        s.name = "deleteValue";
                        s.arguments = {place, Pick(3) == 0 ? name : IndexNumber()};
                        break;
                    case 5:
                        s.name = "setValue";
                        s.arguments = {place, name, Value(0, false)};
                        break;
                    case 6:
                        s.name = "append";
                        // The source may be the target itself, which tests that the copy is made
                        // first. If it is not an array, no form of the function fits.
                        s.arguments = {place, Var(Pick(kGlobals))};
                        break;
                    default:
                        s.name = "insert";
                        s.arguments = {place, IndexNumber(), Var(Pick(kGlobals))};
                        break;
                }
                // Whether a program value built for an argument keeps its
                // bound arguments depends on the slot it is built in.
                for (ExprP& argument : s.arguments) {
                    // Only arguments that are programs themselves are replaced by a bare one;
                    // programs inside lists keep what is bound to them.
                    if (argument->kind == Expr::kProgram) argument = Make(Expr::kProgram);
                }
                return s;
            }
            default: {
                s.kind = Stmt::kLoop;
                s.target = Var(g);
                const int n = 1 + Pick(2);
                for (int i = 0; i < n; ++i) s.body.push_back(Statement(true));
                return s;
            }
        }
    }

private:
    std::mt19937 random_;
    // The model the test is running, read through Peek. It has to outlive the generator.
    Model& model_;
};

// ---------------------------------------------------------------------------

class LineHooks : public test_support::RecordingHooks<> {
public:
    using RecordingHooks::RecordingHooks;
    // Files each message under the line being run. The model's errors have the same keys, so the
    // two maps can be compared line by line.
    void ReportError(ProgramInstance& instance, TextRef message) override {
        byLine[instance.line].push_back(Str(message));
    }
    std::map<int, std::vector<std::string>> byLine;
};

class AssignmentModelTest : public builtin_test::BuiltinScriptTest {
protected:
    void SetUp() override {
        BuiltinScriptTest::SetUp();
        InstallTableValueServices();
        // Has to be in place before a script runs, so that things held by nodes are counted
        // through ThingAddRef and ThingRelease.
        RegisterScriptObjectClass(&kThingClass);
        ASSERT_TRUE(
            table_.RegisterFunctions(TextRef(), kModelNatives, int32_t(std::size(kModelNatives))));
        // Directs the interpreter's errors to lineHooks_, from which the test reads them.
        InstallScriptRunHooks(&lineHooks_);
    }
    void TearDown() override {
        BuiltinScriptTest::TearDown();
        // The list holds bare addresses and frees nothing, so it can be cleared after the base
        // class has torn down what it owns.
        g_tables.clear();
    }

    LineHooks lineHooks_{table_};
};

bool SameErrors(std::vector<std::string> engine, std::vector<std::string> model) {
    // With equal numbers, and each engine text used once at most, finding a partner for each model
    // text means that none is left over on either side. A repeated error has to occur as often in
    // both.
    if (engine.size() != model.size()) return false;
    // The order inside a line is the compiler's: compare as sets, where a
    // model text ending in \x01 matches any engine text with that start.
    std::vector<bool> used(engine.size());
    for (const std::string& m : model) {
        bool matched = false;
        for (size_t i = 0; i < engine.size() && !matched; ++i) {
            if (used[i]) continue;
            // "move not supported: \x01" fits any message beginning with the words before the
            // mark; a bare \x01 has its mark at 0 and fits every message.
            const size_t open = m.find('\x01');
            const bool fits = open == std::string::npos
                                  ? engine[i] == m
                                  : engine[i].compare(0, open, m, 0, open) == 0;
            if (fits) used[i] = matched = true;
        }
        if (!matched) return false;
    }
    return true;
}

// Lines are printed counting from one, as an editor shows the source, though both maps count from
// zero. The open-text mark is shown as a star.
std::string ErrorLines(const std::map<int, std::vector<std::string>>& errors) {
    std::string out;
    for (const auto& [line, texts] : errors) {
        for (const std::string& t : texts) {
            std::string shown = t;
            for (char& c : shown) {
                if (c == '\x01') c = '*';
            }
            out += std::to_string(line + 1) + ": " + shown + "\n";
        }
    }
    return out;
}

TEST_F(AssignmentModelTest, RandomStatementsMatchTheModel) {
    int failures = 0;
    // Stops after three seeds whose trees or errors differ, to keep the output short. Failed count
    // and text checks further down are reported but do not add to this number.
    for (uint32_t seed = 1; seed <= 3000 && failures < 3; ++seed) {
        Model model(kGlobals);
        Generator generator(seed, model);
        // Every other seed runs with a watch (no fast stores), and every
        // other pair in a program whose locals g0 to g4 are shared into
        // globals G0 to G4 at its end (every other time run twice).
        const bool watched = (seed & 1) != 0;
        const bool locals = (seed & 2) != 0;
        const std::string indent = locals ? "  " : "";
        const char* prefix = locals ? "G" : "g";
        // With locals, main is declared ahead of h and moves its index up by one. The dumps print
        // the index, so it has to be right.
        model.programH = locals ? 2 : 1;
        std::string source;
        for (int g = 0; g < kGlobals; ++g) source += "var " + (prefix + std::to_string(g)) + "\n";
        if (locals) {
            source += "main:\n";
            for (int g = 0; g < kGlobals; ++g) source += "  var g" + std::to_string(g) + " = 00\n";
        }
        model.line = 0;
        // The number of line ends so far is the zero-based line of the next statement. Five
        // globals alone give 5; with main and its five locals it is 11.
        for (char c : source) model.line += c == '\n';
        const int n = 4 + generator.Pick(12);
        for (int k = 0; k < n; ++k) {
            // Generated, written out and run in the model at once, because the next statement is
            // chosen by looking at the state this one leaves.
            const Stmt s = generator.Statement(false);
            source += StatementSource(s, indent);
            model.Run(s);
            model.line = 0;
            for (char c : source) model.line += c == '\n';
        }
        if (locals) {
            for (int g = 0; g < kGlobals; ++g) {
                // Shared and not copied, so that each global gets the local's own node and nodes
                // common to several locals stay common in the dump.
                source += "  G" + std::to_string(g) + " = &g" + std::to_string(g) + "\n";
            }
            source += "  return\n";
        }
        source += "h: { var kk = 0 }\n  return\n";

        lineHooks_.byLine.clear();
        lineHooks_.watching = watched;
        context_ = std::make_unique<ScriptContext>();
        g_tables.clear();
        // Done after the old context has been replaced, so that releases made while it goes away
        // cannot lower the counts of the new run.
        for (Thing& thing : g_things) thing.refs = 0;
        ScriptModule* module = Run(source);
        ASSERT_NE(module, nullptr) << source;
        // A program run a second time starts from fresh locals in the
        // record its first run left: it ends where the first ended.
        const int runs = locals ? 1 + int((seed >> 2) & 1) : 0;
        for (int run = 0; run < runs; ++run) {
            ASSERT_TRUE(module->RunProgram(TextRef("main")));
        }
        if (runs == 2) {
            for (auto& entry : model.errors) {
                // The second run repeats each error. The copy is needed because a vector must not
                // be given its own range to insert.
                const std::vector<std::string> once = entry.second;
                entry.second.insert(entry.second.end(), once.begin(), once.end());
            }
        }

        // One dumper for each side, used for all five globals, so nodes shared between globals
        // show as such.
        EngineDump engineDump;
        ModelDump modelDump;
        std::string engineText;
        std::string modelText;
        for (int g = 0; g < kGlobals; ++g) {
            const std::string name = prefix + std::to_string(g);
            engineText += name + " = " +
                          engineDump.Node(module->FindVariable(TextRef(name.c_str()))->node) + "\n";
            modelText += name + " = " + modelDump.Node(model.globals[size_t(g)]->node) + "\n";
        }
        // Every node is counted once for each slot that holds it, and every
        // object once for each node.
        std::map<const ScriptValueNode*, int32_t> holders;
        int things[3] = {};
        // Holders are the module's globals and the elements of every node in the context's list,
        // which runs between the two end markers head and tail.
        for (const ScriptElementSlot& slot : module->globals) ++holders[slot.node];
        for (ScriptValueNode* node = context_->nodes.head.next; node != &context_->nodes.tail;
             node = node->next) {
            for (const ScriptElementSlot& slot : node->elements) ++holders[slot.node];
            if (node->type == kThingType) ++things[static_cast<Thing*>(node->object) - g_things];
        }
        for (ScriptValueNode* node = context_->nodes.head.next; node != &context_->nodes.tail;
             node = node->next) {
            // A node that no slot holds reads as 0 in the map, so one still in the list with a
            // count of its own is reported.
            EXPECT_EQ(node->referenceCount, holders[node]) << "seed " << seed << "\n" << source;
        }
        for (int i = 0; i < 3; ++i) {
            // Too high means a release was left out, too low that one was made twice or an
            // addition is missing.
            EXPECT_EQ(g_things[i].refs, things[i]) << "seed " << seed << " thing" << i << "\n"
                                                   << source;
        }

        // The one-line text forms, where they fit the dump's builder.
        for (int g = 0; g < kGlobals; ++g) {
            const std::string name = prefix + std::to_string(g);
            // A fresh walker for each global: unlike the dumps above, the text form writes shared
            // nodes out again each time.
            ModelText text;
            const std::string expected = text.Node(*model.globals[size_t(g)]->node);
            if (expected.size() > 900) continue;
            EXPECT_EQ(Dump(module, name.c_str()), expected) << "seed " << seed << "\n" << source;
        }

        bool same = engineText == modelText;
        std::set<int> lines;
        // The lines of both sides are joined, so that an error reported on one side only is
        // compared with an empty list and fails.
        for (const auto& entry : lineHooks_.byLine) lines.insert(entry.first);
        for (const auto& entry : model.errors) lines.insert(entry.first);
        for (int line : lines) {
            same = same && SameErrors(lineHooks_.byLine[line], model.errors[line]);
        }
        if (!same) {
            ++failures;
            // Not fatal, so further seeds still run. The message has the seed, the script and both
            // states, enough to follow the difference by hand.
            ADD_FAILURE() << "seed " << seed << "\n"
                          << source << "--- interpreter\n"
                          << engineText << ErrorLines(lineHooks_.byLine) << "--- model\n"
                          << modelText << ErrorLines(model.errors);
        }
    }
}

}  // namespace
