/*
 * Sets, loads, releases, tests and prints script values, whose type code decides which of number,
 * text, object and element list count. Wide texts and vectors lie in text as raw bytes, a
 * program's index in the bits of number. BindVariable copies a variable's plain parts but leaves
 * its elements in the node, so Truth and DumpInto look there when the value's own list is empty.
 * SetObject takes no reference: Reserve does, marking it with kValueOwned, and DropContents gives
 * it back. Dumps go from DumpInto to DumpView_, which nests through PutElements and marks nodes in
 * progress with visitFlag.
 */
#include "script/vm/script_value.h"

#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include "script/vm/script_event.h"
#include "script/vm/script_object_class.h"
#include "script/vm/script_value_node.h"
#include "script/vm/script_value_services.h"

namespace script {

namespace {

// What a dump prints: a value or a node, seen the same way.
struct DumpView {
    int32_t type;
    // For a program these four bytes are the program's index, not a float.
    float number;
    // Must not be null: DumpView_ dereferences it before it looks at the type.
    const String* text;
    void* object;
    const ScriptValueArray* elements;  // own list (program arguments, array elements)
    ScriptValueNode* node;             // the node the view was loaded from, if any
};

void DumpView_(TextBuilder& out, const DumpView& view, int32_t depth);

// Drops the text once the builder has failed, so callers can put piece after piece and test for
// failure only in their loops.
void Put(TextBuilder& out, TextRef text) {
    if (!out.Failed()) out.Append(text);
}

void PutCount(TextBuilder& out, const char* kind, int32_t n) {
    char digits[16];
    int k = 0;
    // Widened before the negation, because -INT32_MIN does not fit in 32 bits; its magnitude
    // 2147483648 does fit the unsigned type.
    auto value = static_cast<uint32_t>(n < 0 ? -int64_t{n} : n);
    do {
        // The digits come out lowest first and are turned round below: 300 is stored as 0, 0, 3
        // and printed as "str [300]" for the kind "str".
        digits[k++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    char text[32];
    int at = 0;
    if (n < 0) text[at++] = '-';
    while (k > 0) text[at++] = digits[--k];
    Put(out, TextRef(kind));
    Put(out, TextRef(" ["));
    Put(out, TextRef(text, at));
    Put(out, TextRef("]"));
}

void PutHexBytes(TextBuilder& out, const void* bytes, int32_t n) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    // Read as unsigned bytes, so that the shift gives an index from 0 to 15 for bytes of 0x80 and
    // above too.
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (int32_t i = 0; i < n && !out.Failed(); ++i) {
        const char pair[2] = {kDigits[p[i] >> 4], kDigits[p[i] & 15]};
        out.Append(TextRef(pair, 2));
    }
}

// The view borrows the node's text and list by address, so the node must outlive it.
DumpView ViewOfNode(ScriptValueNode* node) {
    return DumpView{node->type, node->number, &node->text, node->object, &node->elements, node};
}

// Elements in the array form: {name: value, value}. Element nodes already
// being printed higher up show as "..." (loops through arrays), and so do
// the elements of arrays nested deeper than kDumpTextMaxDepth ({...}).
void PutElements(TextBuilder& out, const ScriptValueArray& elements, int32_t depth) {
    // The outermost list has depth 0 and each nested one gets one more, so at most
    // kDumpTextMaxDepth levels are written out.
    if (depth >= kDumpTextMaxDepth) {
        Put(out, TextRef("{...}"));
        return;
    }
    Put(out, TextRef("{"));
    for (int i = 0; i < elements.count && !out.Failed(); ++i) {
        if (i > 0) Put(out, TextRef(", "));
        const ScriptElementSlot& slot = elements[i];
        if (!slot.name.IsEmpty()) {
            Put(out, slot.name.View());
            Put(out, TextRef(": "));
        }
        ScriptValueNode* node = slot.node;
        if (node == nullptr) {
            Put(out, TextRef("<0>"));
        } else if (node->visitFlag != 0) {
            Put(out, TextRef("..."));
        } else {
            // The mark stands only while this node is being printed. A node listed twice side by
            // side therefore prints in full both times; only meeting it again inside itself gives
            // "...".
            node->visitFlag = 1;
            DumpView_(out, ViewOfNode(node), depth + 1);
            node->visitFlag = 0;
        }
    }
    Put(out, TextRef("}"));
}

void PutTableNode(TextBuilder& out, const TableNode* node) {
    const ScriptValueServices& services = ScriptServices();
    // A node with a value of its own prints just that value, and its children are not listed.
    if (const ScriptValue* value = services.tableValue(node)) {
        ScriptValue::DumpInto(out, *value);
        return;
    }
    Put(out, TextRef("{"));
    const int32_t count = services.tableChildCount(node);
    for (int32_t i = 0; i < count && !out.Failed(); ++i) {
        if (i > 0) Put(out, TextRef(", "));
        TextRef name;
        const TableNode* child = services.tableChild(node, i, &name);
        if (name.IsEmpty()) {
            // A child without a name is shown by its position, so the third child, if unnamed,
            // prints as "[2]".
            char index[16];
            int n = 0;
            auto value = static_cast<uint32_t>(i);
            do {
                index[n++] = static_cast<char>('0' + value % 10);
                value /= 10;
            } while (value != 0);
            Put(out, TextRef("["));
            while (n > 0 && !out.Failed()) out.Append(TextRef(&index[--n], 1));
            Put(out, TextRef("]"));
        } else {
            Put(out, name);
        }
        // Only the child's own value is shown. A child without one appears as its bare name or
        // index, and its children are not visited.
        const ScriptValue* value = child == nullptr ? nullptr : services.tableValue(child);
        if (value != nullptr) {
            Put(out, TextRef(": "));
            ScriptValue::DumpInto(out, *value);
        }
    }
    Put(out, TextRef("}"));
}

// A wide text prints as narrow text when every unit is at least 32 and
// survives narrowing and widening again (low byte, sign-extended).
bool IsPrintableWide(const char16_t* units, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        const char16_t u = units[i];
        // For example 0xFFE9 narrows to the byte 0xE9, which sign-extends back to 0xFFE9 and
        // passes; 0x00E9 would come back as 0xFFE9 too, so it is refused and the text is dumped as
        // hex.
        if (u < 32 || (u >= 0x80 && u < 0xFF80)) return false;
    }
    return true;
}

void DumpView_(TextBuilder& out, const DumpView& view, int32_t depth) {
    if (out.Failed()) return;
    const String& text = *view.text;
    switch (view.type) {
        case kScriptEmpty:
            Put(out, TextRef("<0>"));
            return;
        case kScriptNumber:
            AppendFormatFloat(out, view.number);
            return;
        case kScriptString:
            // A text of exactly kDumpFullLimit bytes still prints whole; one byte more and only
            // its length is shown.
            if (text.Length() > kDumpFullLimit) return PutCount(out, "str", text.Length());
            Put(out, TextRef("\""));
            Put(out, text.View());
            Put(out, TextRef("\""));
            return;
        case kScriptBinary:
            if (text.Length() > kDumpFullLimit) return PutCount(out, "binary", text.Length());
            Put(out, TextRef("0x"));
            PutHexBytes(out, text.Data(), text.Length());
            return;
        case kScriptVector: {
            // The length is in bytes, four to a component; a remainder is ignored, so 14 bytes
            // print as 3 components.
            const int32_t n = text.Length() / 4;
            if (n > kDumpFullLimit) return PutCount(out, "vector", n);
            Put(out, TextRef("("));
            for (int32_t i = 0; i < n && !out.Failed(); ++i) {
                if (i > 0) Put(out, TextRef(", "));
                float component;
                // Copied out rather than read through a float pointer, since the text is a byte
                // buffer with no promise of float alignment or type.
                memcpy(&component, text.Data() + 4 * i, 4);
                AppendFormatFloat(out, component);
            }
            Put(out, TextRef(")"));
            return;
        }
        case kScriptWString: {
            const int32_t units = text.Length() / 2;
            // This test also bounds the two stack buffers below, which hold kDumpFullLimit units
            // each; it has to stay ahead of the copies.
            if (units > kDumpFullLimit) return PutCount(out, "wstr", units);
            char16_t buffer[kDumpFullLimit];
            if (units > 0) memcpy(buffer, text.Data(), static_cast<size_t>(units) * 2);
            if (!IsPrintableWide(buffer, units)) {
                Put(out, TextRef("wstr "));
                PutHexBytes(out, text.Data(), text.Length());
                return;
            }
            char narrow[kDumpFullLimit];
            for (int32_t i = 0; i < units; ++i) narrow[i] = static_cast<char>(buffer[i] & 0xFF);
            Put(out, TextRef("wstr \""));
            Put(out, TextRef(narrow, units));
            Put(out, TextRef("\""));
            return;
        }
        case kScriptProgram: {
            const auto* module = static_cast<const ScriptModule*>(view.object);
            int32_t index;
            // Takes the bits as they are, like ProgramIndex; a conversion from float would give
            // another index.
            memcpy(&index, &view.number, sizeof(index));
            Put(out, TextRef("program ["));
            Put(out, ScriptServices().moduleName(module));
            Put(out, TextRef("]."));
            Put(out, ScriptServices().programName(module, index));
            // Bound arguments follow the name in braces; without any, nothing is added, whereas an
            // empty array prints "{}".
            if (view.elements != nullptr && view.elements->count > 0) {
                PutElements(out, *view.elements, depth);
            }
            return;
        }
        case kScriptArray:
            if (view.elements != nullptr && view.elements->count > 0) {
                PutElements(out, *view.elements, depth);
            } else {
                Put(out, TextRef("{}"));
            }
            return;
        case kScriptEvent: {
            const auto* event = static_cast<const ScriptEvent*>(view.object);
            // A null event reads as active, in line with SetObject and ToSignal, which both turn
            // it into 1.
            Put(out, event != nullptr ? event->StateText() : TextRef("event: active"));
            return;
        }
        case kScriptTable:
            Put(out, TextRef("table "));
            PutTableNode(out, static_cast<const TableNode*>(view.object));
            return;
        case kScriptFormula:
            Put(out, TextRef("{"));
            Put(out, text.View());
            Put(out, TextRef("}"));
            return;
        default:
            break;
    }
    // PrintObject wants a whole value, so type and object are lent to a temporary one. Without a
    // Reserve no reference is taken for it.
    ScriptValue probe;
    probe.type = view.type;
    probe.object = view.object;
    ScriptValue::PrintObject(probe, out);
}

// Digits of a 128-bit magnitude, most significant first.
int PutDecimal(char* out, unsigned __int128 value) {
    // 128 bits need at most 39 decimal digits. The loop runs at least once, so 0 gives "0".
    char digits[48];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    return n;
}

// Longest FormatFloat text: sign, 39 integer digits, point, two decimals.
constexpr int kFormatFloatMax = 48;

// Writes x with at most two decimals by integer arithmetic alone and returns the length; no
// terminator is written. For 2.5 the mantissa is 10485760 and the exponent -22: times 100 and
// shifted right by 22 that is 250, so whole is 2, cents is 50 and the text is "2.5".
int FormatFloatChars(float x, char* out) {
    const auto bits = std::bit_cast<uint32_t>(x);
    const bool negative = (bits >> 31) != 0;
    const uint32_t biased = (bits >> 23) & 0xFF;
    const uint32_t fraction = bits & 0x7FFFFF;
    int n = 0;
    if (biased == 0xFF) {
        // The sign of a NaN is left out, that of an infinity is kept.
        if (fraction != 0) {
            memcpy(out, "nan", 3);
            return 3;
        }
        if (negative) out[n++] = '-';
        memcpy(out + n, "inf", 3);
        return n + 3;
    }
    // x = mantissa x 2^exponent exactly.
    const uint64_t mantissa = biased == 0 ? fraction : (fraction | 0x800000u);
    // Subnormals lack the implied top bit but share the scale of biased exponent 1, hence -149 and
    // not -150.
    const int exponent = biased == 0 ? -149 : static_cast<int>(biased) - 150;
    unsigned __int128 whole = 0;
    uint32_t cents = 0;
    if (exponent >= 0) {
        // The largest finite float has exponent 104 and a 24-bit mantissa, which just fills the
        // 128 bits.
        whole = static_cast<unsigned __int128>(mantissa) << exponent;
    } else {
        // Hundredths, rounded to nearest with ties to even.
        const int shift = -exponent;
        const uint64_t scaled = mantissa * 100;  // below 2^31
        uint64_t q = 0;
        // The shift can reach 149, and shifting a 64-bit number by 64 or more is undefined. With
        // scaled below 2^31, such values are far under half a hundredth, so q stays 0.
        if (shift < 63) {
            q = scaled >> shift;
            const uint64_t rest = scaled & ((uint64_t{1} << shift) - 1);
            const uint64_t half = uint64_t{1} << (shift - 1);
            // 0.125 gives 12 and a rest of exactly half; 12 is even, so it prints as 0.12. 0.375
            // gives 37 and a half, which goes up to 0.38.
            if (rest > half || (rest == half && (q & 1) != 0)) ++q;
        }
        whole = q / 100;
        cents = static_cast<uint32_t>(q % 100);
    }
    // The sign comes from the sign bit, not from the rounded result: -0.0 and -0.001 both print as
    // "-0".
    if (negative) out[n++] = '-';
    n += PutDecimal(out + n, whole);
    if (cents != 0) {
        out[n++] = '.';
        // The tens digit is written even when it is 0, so 5 cents become ".05"; a trailing zero is
        // dropped, so 50 cents become ".5".
        out[n++] = static_cast<char>('0' + cents / 10);
        if (cents % 10 != 0) out[n++] = static_cast<char>('0' + cents % 10);
    }
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and setters

void ScriptValue::Init() {
    // Builds text and elements in place without destroying what was there. For raw storage only:
    // on a live value the old text and list would be lost unreleased.
    type = 0;
    number = 0.0f;
    new (&text) String();
    object = nullptr;
    variable = nullptr;
    new (&elements) ScriptValueArray();
    flags = 0;
}

void ScriptValue::SetNumber(float value) {
    Clear();
    type = kScriptNumber;
    number = value;
}

// Hands its argument back, so that a caller can set the value and go on with the truth in one
// expression.
bool ScriptValue::SetBool(bool value) {
    SetNumber(value ? 1.0f : 0.0f);
    return value;
}

void ScriptValue::SetString(TextRef value) {
    Clear();
    type = kScriptString;
    text.AssignRef(value);
}

void ScriptValue::SetWString(WTextRef value) {
    Clear();
    type = kScriptWString;
    const WString wide = WString::FromRef(value);
    // The text now counts bytes, two per unit: three units give a length of 6, which the dump
    // halves again.
    text.ShareWideBytes(wide);
}

// Stores the text as a narrow string when every unit lies in 32 to 127, else all units as binary
// bytes: "Hi" becomes a string of 2 bytes, a single 0x00E9 a binary of 2 bytes. Empty input passes
// the test and becomes a string.
void ScriptValue::SetWideText(WTextRef value) {
    bool printable = true;
    for (int32_t i = 0; i < value.length && printable; ++i) {
        printable = value.data[i] >= 32 && value.data[i] <= 127;
    }
    if (!printable) {
        Clear();
        type = kScriptBinary;
        text.AssignRef(TextRef(reinterpret_cast<const char*>(value.data), value.length * 2));
        return;
    }
    Clear();
    type = kScriptString;
    char* bytes = text.Allocate(value.length);
    if (bytes == nullptr) return;
    for (int32_t i = 0; i < value.length; ++i) bytes[i] = static_cast<char>(value.data[i]);
}

void ScriptValue::SetVector(int32_t n, const float* components) {
    float* to = MakeVector(n);
    // The null test covers a count of zero or less as well, which must not reach the size
    // computation.
    if (to != nullptr) memcpy(to, components, static_cast<size_t>(n) * sizeof(float));
}

// Returns the storage of n components for the caller to fill. Null means there is nothing to fill,
// yet the type is already vector by then.
float* ScriptValue::MakeVector(int32_t n) {
    Clear();
    type = kScriptVector;
    // The upper bound keeps n * 4 within int32: 536870911 components make 2147483644 bytes.
    if (n <= 0 || n > INT32_MAX / 4) return nullptr;
    return reinterpret_cast<float*>(text.Allocate(n * 4));
}

// An index of 1 is kept as the bit pattern 1, which read as a float is about 1.4e-45; number
// itself is therefore no use as an index.
int32_t ScriptValue::ProgramIndex() const {
    int32_t index;
    memcpy(&index, &number, sizeof(index));
    return index;
}

// A null object never gets an object type here: it becomes the number 1 for an event and 0 for
// other types. No reference is taken; a value that is to keep the object needs Reserve afterwards.
void ScriptValue::SetObject(int32_t typeCode, void* value) {
    Clear();
    if (value == nullptr) {
        type = kScriptNumber;
        number = typeCode == kScriptEvent ? 1.0f : 0.0f;
        return;
    }
    type = typeCode;
    object = value;
}

// Copies everything but the elements, which stay reachable through variable when they live in a
// node. The result owns no reference to the object, even if source did. Whatever this value owned
// must be let go first, since the flags are wiped without a release.
void ScriptValue::AssignParts(const ScriptValue& source) {
    type = source.type;
    number = source.number;
    // Skips the string assignment when both already refer to the same bytes.
    if (text.Data() != source.text.Data() || text.Length() != source.text.Length()) {
        text = source.text;
    }
    object = source.object;
    variable = source.variable;
    elements.clear();
    flags = 0;
}

// Loads the variable's current contents and remembers the slot. A null slot, or one without a
// node, reads as empty. Elements are not copied; they are reached through variable. An owned
// object must be let go before the call: kValueOwned is not cleared here and would come to stand
// for the new object.
void ScriptValue::BindVariable(ScriptElementSlot* slot) {
    const ScriptValueNode* node = slot != nullptr ? slot->node : nullptr;
    if (node != nullptr) {
        type = node->type;
        number = node->number;
        if (text.Data() != node->text.Data() || text.Length() != node->text.Length()) {
            text = node->text;
        }
        object = node->object;
    } else {
        type = kScriptEmpty;
        number = 0.0f;
        text.Release();
        object = nullptr;
    }
    variable = slot;
    flags &= ~(kValueShare | kValueReplace);
}

// ---------------------------------------------------------------------------
// Ownership

void ScriptValue::Reserve() {
    // Only these types have a reference count to raise. Call it once per load: kValueOwned is a
    // single bit, so DropContents gives back one reference however many were taken.
    const bool counted = type == kScriptEvent || type == kScriptTable ||
                         (type >= kScriptClassStep && type != kScriptCommandState);
    if (!counted || object == nullptr) return;
    AddRefScriptObject(type, object);
    flags |= kValueOwned;
}

void ScriptValue::DropContents() {
    // A release can run outside code (a slice let go of stops its members,
    // whose stops clear their value slots) that writes this value again:
    // the list leaves the value before its nodes go, and the owned flag
    // before the object's reference does.
    if (elements.count > 0) {
        ScriptValueArray list = std::move(elements);
        for (ScriptElementSlot& slot : list) {
            ScriptValueNode* const node = slot.node;
            // Emptied before the release, so that no slot names a node whose reference has already
            // been given back.
            slot.node = nullptr;
            if (node != nullptr) node->Release();
        }
    }
    if ((flags & kValueOwned) != 0) {
        flags &= ~kValueOwned;
        // The object pointer keeps its old address although the reference is gone, so the value
        // must be set anew before object is used again.
        ReleaseScriptObject(type, object);
    }
}

// Unlike DropContents this gives back an object reference without asking for kValueOwned, so it
// suits only values whose object is held whether or not the flag says so. The object leaves the
// value before its release, so that code run by the release cannot find it here and release it
// again.
void ScriptValue::ReleaseAll() {
    void* held = object;
    object = nullptr;
    flags &= ~kValueOwned;
    ReleaseScriptObject(type, held);
    for (ScriptElementSlot& slot : elements) {
        if (slot.node != nullptr) slot.node->Release();
        slot.node = nullptr;
    }
    FreeParts();
}

// Frees the storage only; the object's reference and the flags are not touched. ReleaseAll comes
// here after letting the nodes go.
void ScriptValue::FreeParts() {
    elements.clear();
    text.Release();
}

// The storage must be raw, with room for n values; earlier contents are overwritten, not
// destroyed. A count of zero or less does nothing.
void ScriptValue::ConstructArray(ScriptValue* values, int32_t n) {
    for (int32_t i = 0; i < n; ++i) new (&values[i]) ScriptValue();
}

// ---------------------------------------------------------------------------
// Queries

bool ScriptValue::Equals(const ScriptValue& a, const ScriptValue& b) {
    // Nothing is converted: the number 1 and the string "1" differ, and so do a narrow and a wide
    // text with the same letters.
    if (a.type != b.type) return false;
    switch (a.type) {
        case kScriptEmpty:
            return true;
        case kScriptString:
        case kScriptWString:
            return a.text.Equals(b.text.View());
        case kScriptNumber:
            // Float comparison: 0 equals -0, and a NaN does not equal itself.
            return a.number == b.number;
        default:
            break;
    }
    // Objects are equal by identity, when both values point at the same one; their contents are
    // not compared.
    if (a.type > kScriptLastTextType) return a.object == b.object;
    return false;  // binary, program, array, vector
}

float ScriptValue::Truth(const ScriptValue& value) {
    switch (value.type) {
        case kScriptEmpty:
            return 0.0f;
        case kScriptNumber:
            // The number itself is returned, not 0 or 1, so 2.5 gives 2.5; callers should test
            // against 0.
            return value.number;
        case kScriptString:
        case kScriptWString:
        case kScriptBinary:
            return value.text.IsEmpty() ? 0.0f : 1.0f;
        case kScriptArray: {
            // An array loaded by BindVariable has no list of its own, so its variable's node is
            // asked before it counts as empty.
            if (value.elements.count > 0) return 1.0f;
            const ScriptValueNode* node =
                value.variable != nullptr ? value.variable->node : nullptr;
            return node != nullptr && node->elements.count > 0 ? 1.0f : 0.0f;
        }
        default:
            return 1.0f;
    }
}

// Replaces the value by 1, 0 or empty. It differs from Truth in places: an empty vector gives 0
// here and 1 there, and an event is judged by its state.
void ScriptValue::ToSignal() {
    enum { kEmpty, kZero, kOne } result = kOne;
    switch (type) {
        case kScriptEmpty:
            return;
        case kScriptNumber:
            result = number != 0.0f ? kOne : kZero;
            break;
        case kScriptString:
        case kScriptBinary:
        case kScriptVector:
        case kScriptWString:
            result = text.IsEmpty() ? kZero : kOne;
            break;
        case kScriptEvent: {
            const auto* event = static_cast<const ScriptEvent*>(object);
            // A discarded event can no longer be judged signalled or not, so the value becomes
            // empty instead of 0.
            if (event != nullptr && event->IsDiscarded()) {
                result = kEmpty;
            } else {
                result = event != nullptr && !event->IsSignalled() ? kZero : kOne;
            }
            break;
        }
        default:
            if (type >= kScriptClassStep) {
                const ScriptObjectClass* record = ScriptObjectClass::Get(type);
                if (record != nullptr && record->truth != nullptr) {
                    // The class's own function gets the value itself and has the last word; the
                    // common ending below is skipped.
                    record->truth(this);
                    return;
                }
            }
            break;
    }
    // The value becomes a temporary: what it held of its own goes.
    ReleaseContents();
    // The result was settled above, before the parts it was read from go. An empty result stays as
    // Clear leaves it.
    Clear();
    if (result != kEmpty) SetNumber(result == kOne ? 1.0f : 0.0f);
}

String ScriptValue::TypeName(int32_t typeCode) {
    switch (typeCode) {
        case kScriptEmpty:
            return String::FromCString("<0>");
        case kScriptNumber:
            return String::FromCString("num");
        case kScriptString:
            return String::FromCString("str");
        case kScriptBinary:
            return String::FromCString("binary");
        case kScriptProgram:
            return String::FromCString("program");
        case kScriptArray:
            return String::FromCString("array");
        case kScriptVector:
            return String::FromCString("vector");
        case kScriptWString:
            return String::FromCString("wstr");
        case kScriptEvent:
            return String::FromCString("event");
        case kScriptTable:
            return String::FromCString("table");
        case kScriptModuleType:
            return String::FromCString("script");
        case kScriptCommandState:
            return String::FromCString("commandState");
        case kScriptSlice:
            return String::FromCString("slice");
        default:
            // An empty name tells TypeText to go on to the class records, so a code added without
            // a case here falls through to them.
            return String();
    }
}

String ScriptValue::TypeText(int32_t typeCode) {
    String name = TypeName(typeCode);
    if (!name.IsEmpty()) return name;
    const ScriptObjectClass* record = ScriptObjectClass::Get(typeCode);
    // A code with neither a built-in name nor a named record gives "<?>", so the result is never
    // empty for lack of a name.
    return String::FromCString(record != nullptr && record->name != nullptr ? record->name : "<?>");
}

void ScriptValue::PrintObject(const ScriptValue& value, TextBuilder& out) {
    const ScriptObjectClass* record = ScriptObjectClass::Get(value.type);
    if (record != nullptr && record->print != nullptr && value.object != nullptr) {
        record->print(value.object, out);
        return;
    }
    // Reached for a null object or a class without a print function: the name has to do.
    Put(out, ScriptObjectClass::NameOf(value));
}

void ScriptValue::DumpInto(TextBuilder& out, const ScriptValue& value) {
    // An array read from a variable, and a program whose bound arguments
    // moved into its variable's node, print the node's elements.
    const bool listed = value.type == kScriptArray || value.type == kScriptProgram;
    const ScriptValueArray* list = &value.elements;
    ScriptValueNode* node = value.variable != nullptr ? value.variable->node : nullptr;
    // The value's own list goes first; the node's is used only when that is empty.
    if (listed && list->count == 0 && node != nullptr) list = &node->elements;
    const DumpView view{value.type, value.number, &value.text, value.object, list, node};
    // Types that print no elements cannot loop back to their node, so they need no mark.
    if (node == nullptr || !listed) {
        DumpView_(out, view, 0);
    } else if (node->visitFlag != 0) {
        Put(out, TextRef("..."));
    } else {
        // Marks the outermost node as PutElements marks the nested ones: an array whose only
        // element is its own node prints as "{...}" instead of recursing.
        node->visitFlag = 1;
        DumpView_(out, view, 0);
        node->visitFlag = 0;
    }
}

String ScriptValue::DumpText(const ScriptValue& value) {
    char buffer[kTextBuilderLong];
    auto out = TextBuilder::OnEmptyBuffer1024(buffer);
    DumpInto(out, value);
    return String(out.Data(), out.Length());
}

// ---------------------------------------------------------------------------
// Text helpers

void AppendFormatFloat(TextBuilder& out, float x) {
    char text[kFormatFloatMax];
    Put(out, TextRef(text, FormatFloatChars(x, text)));
}

String FormatFloat(float x) {
    char text[kFormatFloatMax];
    return String(text, FormatFloatChars(x, text));
}

// Replaces the first run of '#' by n, padded with zeros to the length of the run; later runs stay.
// "a##b" gives "a07b" for 7, "a123b" for 123 and "a-07b" for -7, as the sign is not counted.
// Without a '#' the number goes at the end: "a" gives "a7".
String NumberedName(const String& name, int32_t n) {
    char digits[12];
    int count = 0;
    auto magnitude = static_cast<uint32_t>(n < 0 ? -int64_t{n} : n);
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    const int32_t first = name.FindChar('#');
    int32_t run = 0;
    if (first >= 0) {
        while (first + run < name.Length() && name[first + run] == '#') ++run;
    }
    TextBuilder out;
    out.Append(first < 0 ? name.View() : TextRef(name.Data(), first));
    if (n < 0) out.Append(TextRef("-"));
    // Runs from the digit count to the run length: one digit in a run of two adds one zero, and a
    // longer number adds none.
    for (int32_t i = count; i < run; ++i) out.Append(TextRef("0"));
    while (count > 0) out.Append(TextRef(&digits[--count], 1));
    if (first >= 0) out.Append(TextRef(name.Data() + first + run, name.Length() - first - run));
    String result;
    out.TakeString(result);
    return result;
}

// Writes no prefix and no leading zeros: 31 gives "1F" and 0 gives "0". A 32-bit value has at most
// 8 digits, which is what the buffers hold.
void AppendHexWord(TextBuilder& out, uint32_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    char text[8];
    int n = 0;
    char backwards[8];
    do {
        backwards[n++] = kDigits[value & 15];
        value >>= 4;
    } while (value != 0);
    for (int i = 0; i < n; ++i) text[i] = backwards[n - 1 - i];
    Put(out, TextRef(text, n));
}

}  // namespace script
