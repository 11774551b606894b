// What the core library's natives share: the record tables of the families
// that live in more than one file, error reports through the caller, checked
// truncation, element lists of array values and copies of value nodes, and
// 64-bit integers held as binary values.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"
#include "script/script_namespace.h"
#include "script/vm/native_function.h"
#include "script/vm/script_value.h"

namespace script {

struct ScriptNodeList;
struct ScriptValueNode;
struct TableNode;

// The main table's text records (type tests to num) and number records
// (Round to Dec), in registration order.
extern const NativeFunctionRecord kTextFunctionRecords[];
extern const int32_t kTextFunctionCount;
extern const NativeFunctionRecord kMathFunctionRecords[];
extern const int32_t kMathFunctionCount;

// Messages shared by several families.
inline constexpr char kVariableRequired[] = "variable required";
inline constexpr char kArrayVariableRequired[] = "array variable required";
inline constexpr char kVectorVariableRequired[] = "vector variable required";
inline constexpr char kInvalidStringIndex[] = "invalid string index: ";
inline constexpr char kInvalidArrayIndex[] = "invalid array index: ";
inline constexpr char kInvalidVectorIndex[] = "invalid vector index: ";
inline constexpr char kParameterOutOfRange[] = "parameter out of range: ";
inline constexpr char kValueNotANumber[] = "value not a number";
inline constexpr char kArgumentSizeMismatch[] = "argument size mismatch";
inline constexpr char kInvalidArgument[] = "invalid argument: ";

// The message through the calling instance (module and line are its own).
void ReportCallError(NativeCall* call, const char* message);
// message followed by the text form of value.
void ReportCallValueError(NativeCall* call, const char* message, const ScriptValue& value);

// Toward zero. What does not fit (and NaN) gives the lowest value, as the
// processor's own conversion does, so that such an index is simply invalid.
int32_t TruncateToInt32(float x);
int64_t TruncateToInt64(float x);

// The units of a wstr value (its text holds them as bytes).
inline WTextRef WideView(const ScriptValue& value) {
    return WTextRef(reinterpret_cast<const char16_t*>(value.text.Data()), value.text.Length() / 2);
}

// The element list an array value stands for: its variable's node's, or its
// own when it is a temporary; null for a variable without node.
ScriptValueArray* ArrayElementsOf(ScriptValue& value);
// The element list of argument i's array variable; a temporary reports
// "array variable required" and gives null.
ScriptValueArray* ArrayVariableArgument(NativeCall* call, int32_t i);
// A value of the node behind slot, referring back to it (as a variable read).
void LoadElement(ScriptValue& value, ScriptElementSlot& slot);

// A table value of the child when it has children, else a copy of its value
// (an empty cell, which has none, gives the empty value): what a read or an
// import of a table's child gives.
void LoadTableChild(ScriptValue& dest, const TableNode* child);

// A fresh node (count 1) holding a copy of what node holds: its object with a
// reference of its own, and its elements copied in turn (an element already
// being copied, a loop, is shared instead).
ScriptValueNode* CopyValueNode(ScriptNodeList* nodes, ScriptValueNode* node);
// A fresh node (count 1) holding a copy of the value's type, number, text and
// object; elements, when the value is an array or program, copied as nodes.
ScriptValueNode* NodeFromValue(ScriptNodeList* nodes, ScriptValue& value);
// The caller's node list.
ScriptNodeList* CallerNodes(NativeCall* call);

// Appends n empty slots; when value refers to a slot of list, its pointer
// follows the list if the storage moves. The index of the first, or -1.
int32_t GrowElements(ScriptValueArray& list, int32_t n, ScriptValue* value = nullptr);
// Moves the n slots from `from` (the end of the list) to `to`, shifting the
// ones between up.
void MoveSlotsTo(ScriptValueArray& list, int32_t from, int32_t n, int32_t to);
// Removes slot i, releasing its node and name.
void RemoveSlot(ScriptValueArray& list, int32_t i);

// 64-bit integers as little-endian two's-complement byte strings of 1 to 8
// bytes: shorter strings are sign-extended from their top byte.
int64_t BinaryToInt64(TextRef bytes);
// The shortest form that reads back as x; returns its length (1 to 8).
int32_t Int64ToBinary(int64_t x, uint8_t out[8]);
void SetBinaryValue(ScriptValue& value, const uint8_t* bytes, int32_t n);
void SetBinaryInt64(ScriptValue& value, int64_t x);

}  // namespace script
