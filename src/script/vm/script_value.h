// The one value type of the script language: every variable slot, argument,
// result, module global and array element holds one. The type code selects
// which fields carry the value; object types (codes from 0x10000 up, one per
// multiple) take their behaviour from their class record
// (script_object_class.h).
//
// Ownership: a value owns its text and its own element list (the names in it
// and, while the list is its own, a reference on each node a slot points
// at). It owns a reference on its object only while kValueOwned is set
// (Reserve); otherwise the object is kept alive by the node or slot the value
// was loaded from. Clear drops text and list but neither node references nor
// an owned object: callers that may hold those call ReleaseContents first.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/base/counted_string.h"
#include "runtime/base/text_builder.h"
#include "script/script_namespace.h"
#include "script/vm/script_value_array.h"

namespace script {

struct ScriptModule;

// Type codes. 2 to 0x2000 are single bits: native argument masks test them
// as a set.
constexpr int32_t kScriptEmpty = 0;
constexpr int32_t kScriptNumber = 0x2;
constexpr int32_t kScriptString = 0x4;
constexpr int32_t kScriptBinary = 0x8;
constexpr int32_t kScriptProgram = 0x10;
constexpr int32_t kScriptArray = 0x20;
constexpr int32_t kScriptVector = 0x40;
constexpr int32_t kScriptWString = 0x400;
constexpr int32_t kScriptEvent = 0x1000;
constexpr int32_t kScriptTable = 0x2000;
constexpr int32_t kScriptFormula = 0x4000;
// Codes above this compare by object (events, tables, formulas, classes).
constexpr int32_t kScriptLastTextType = 0x7FF;
// Object classes: code >> 16 is the class index.
constexpr int32_t kScriptClassStep = 0x10000;
constexpr int32_t kScriptModuleType = 0x10000;
constexpr int32_t kScriptCommandState = 0x20000;
constexpr int32_t kScriptSlice = 0x30000;
constexpr int32_t kScriptObject = 0x40000;

// Flag bits.
constexpr uint32_t kValueOwned = 0x1;
constexpr uint32_t kValueShare = 0x2;
constexpr uint32_t kValueReplace = 0x4;

// Longest text, byte string, vector or wide string that dumps in full.
constexpr int32_t kDumpFullLimit = 256;
// Deepest array nesting a dump writes out: the elements of arrays below it
// show as {...}.
constexpr int32_t kDumpTextMaxDepth = 256;

struct FloatSpan {
    int32_t count;
    const float* values;
};

struct ScriptValue {
    int32_t type = 0;
    // A num's value; a program's index, stored as an integer in these bytes.
    float number = 0.0f;
    String text;
    void* object = nullptr;
    ScriptElementSlot* variable = nullptr;
    ScriptValueArray elements;
    uint32_t flags = 0;

    ScriptValue() = default;
    // Frees text and element list (FreeParts); nodes and objects are not touched.
    ~ScriptValue() = default;
    ScriptValue(const ScriptValue&) = delete;
    ScriptValue& operator=(const ScriptValue&) = delete;

    void Init();
    void Clear() {
        type = 0;
        number = 0.0f;
        object = nullptr;
        variable = nullptr;
        flags = 0;
        // Most values hold no text and no list.
        if (text.Data() != nullptr || elements.data != nullptr) FreeParts();
    }

    void SetNumber(float value);
    bool SetBool(bool value);
    void SetString(TextRef value);
    void SetWString(WTextRef value);
    // A narrow string when every unit is a printable ASCII byte (32-127),
    // else binary holding the UTF-16 units' bytes.
    void SetWideText(WTextRef value);
    void SetVector(int32_t n, const float* components);
    void SetVector(FloatSpan components) { SetVector(components.count, components.values); }
    // A vector of n components for the caller to write; null for n = 0 or
    // when memory runs out.
    float* MakeVector(int32_t n);
    void SetProgram(ScriptModule* module, int32_t programIndex) {
        Clear();
        type = kScriptProgram;
        object = module;
        memcpy(&number, &programIndex, sizeof(number));
    }
    // A null object gives num 0, or num 1 for an event.
    void SetObject(int32_t typeCode, void* object);

    // Copies type, number, text, object and variable; frees its own element
    // list and clears the flags (the source's list and flags stay behind).
    void Assign(const ScriptValue& source) {
        if (&source == this) return;
        // Most values hold no text and no list.
        if (text.Data() == nullptr && source.text.Data() == nullptr && elements.data == nullptr) {
            type = source.type;
            number = source.number;
            object = source.object;
            variable = source.variable;
            flags = 0;
            return;
        }
        AssignParts(source);
    }
    // Loads type, number, text and object from the slot's node and keeps the
    // way back to the slot; clears the share and replace flags.
    void BindVariable(ScriptElementSlot* slot);

    void Reserve();
    // Drops its own list with the list's node references, and an owned
    // object's reference; the text stays.
    void ReleaseContents() {
        if (elements.count > 0 || (flags & kValueOwned) != 0) DropContents();
    }
    // ReleaseContents of a value that a failed write leaves unstored: an
    // object that only the value holds (a native's new one, count 0, whose
    // first reference the store would have taken) goes as well.
    void ReleaseUnstored() {
        if ((flags & kValueOwned) == 0 && object != nullptr) Reserve();
        ReleaseContents();
    }
    void ReleaseAll();
    void FreeParts();
    static void ConstructArray(ScriptValue* values, int32_t n);

    int32_t ProgramIndex() const;
    ScriptModule* Module() const { return static_cast<ScriptModule*>(object); }
    int32_t VectorCount() const { return text.Length() / 4; }
    const float* VectorData() const { return reinterpret_cast<const float*>(text.Data()); }

    static bool Equals(const ScriptValue& a, const ScriptValue& b);
    static float Truth(const ScriptValue& value);
    void ToSignal();

    static String TypeName(int32_t typeCode);
    static String TypeText(int32_t typeCode);
    static String DumpText(const ScriptValue& value);
    static void DumpInto(TextBuilder& out, const ScriptValue& value);
    static void PrintObject(const ScriptValue& value, TextBuilder& out);

private:
    void DropContents();
    void AssignParts(const ScriptValue& source);
};

// x with two decimals, correctly rounded (ties to even, as the C library
// prints), then the zeros at the end of the fraction cut, and the point with
// them when nothing is left: 2.5 -> "2.5", 3 -> "3", -0.25 -> "-0.25".
String FormatFloat(float x);
void AppendFormatFloat(TextBuilder& out, float x);
// name + n, or n in place of the first run of '#', padded with '0' to the
// run's length: ("wave##", 7) -> "wave07", ("a#b", 12) -> "a12b".
String NumberedName(const String& name, int32_t n);
// Upper-case hexadecimal digits of value without leading zeros (%X).
void AppendHexWord(TextBuilder& out, uint32_t value);

}  // namespace script
