// The core library's array functions: compareEqual, copy, the named-element
// functions on array variables (setValue to append) and sort by keys.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "runtime/base/base_array.h"
#include "script/library/builtin_functions.h"
#include "script/library/builtin_support.h"
#include "script/script_namespace.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_operators.h"
#include "script/vm/script_value.h"
#include "script/vm/script_value_node.h"

namespace script {

namespace {

// Native functions that build, search, change and reorder script arrays, whose elements pair a
// name with a reference-counted value node. A call reads its inputs from call->arguments and puts
// its answer in call->result; the functions that change an array work on the variable behind
// argument 0. New elements are always added at the end and then, for an insert, moved into place.
// Growing or moving slots can invalidate references the caller holds, so those steps go together
// with caller->Follow... calls, and removal with DropElements. The native entry points return 0
// even after an error, which is reported through the ReportCall... helpers instead.
constexpr uint32_t kNum = kScriptNumber;
constexpr uint32_t kStr = kScriptString;
constexpr uint32_t kArray = kScriptArray;
// Accepting empty values here lets compareEqual treat an empty argument as text of length zero.
constexpr uint32_t kText = kArgEmpty | kScriptString | kScriptWString;

// The value as wide text: str widened, anything else empty.
WString WideText(const ScriptValue& value) {
    if (value.type == kScriptString) return WString::FromNarrow(value.text.View());
    if (value.type == kScriptWString) return WString::FromRef(WideView(value));
    return WString();
}

// Both sides are widened first, so a narrow and a wide string with the same characters compare
// equal.
int32_t CompareEqual(NativeCall* call) {
    const WString a = WideText(call->arguments[0]);
    const WString b = WideText(call->arguments[1]);
    call->result->SetBool(a.Equals(b.View()));
    return 0;
}

// The result becomes a temporary array of copies of list's elements.
void SetArrayCopy(NativeCall* call, ScriptValueArray* list) {
    ScriptValue& result = *call->result;
    result.type = kScriptArray;
    const int32_t n = list != nullptr ? list->count : 0;
    // An empty or null list, or a failed resize, leaves before any element is written; the result
    // already has the array type by then.
    if (n == 0 || !result.elements.Resize(n)) return;
    for (int32_t i = 0; i < n; ++i) {
        result.elements[i].name = (*list)[i].name;
        // Each element gets a node of its own, so a later change to the copy does not reach the
        // source's nodes. SortArray, by contrast, shares them.
        result.elements[i].node = CopyValueNode(CallerNodes(call), (*list)[i].node);
    }
}

int32_t CopyArray(NativeCall* call) {
    call->result->Clear();
    SetArrayCopy(call, ArrayElementsOf(call->arguments[0]));
    return 0;
}

// The result refers to the same module and program index as the argument; only the elements bound
// to the program value are duplicated, each with its name and a copied node.
int32_t CopyProgram(NativeCall* call) {
    ScriptValue& program = call->arguments[0];
    ScriptValueArray* bound = ArrayElementsOf(program);
    ScriptValue& result = *call->result;
    result.SetProgram(program.Module(), program.ProgramIndex());
    const int32_t n = bound != nullptr ? bound->count : 0;
    if (n == 0 || !result.elements.Resize(n)) return 0;
    for (int32_t i = 0; i < n; ++i) {
        result.elements[i].name = (*bound)[i].name;
        result.elements[i].node = CopyValueNode(CallerNodes(call), (*bound)[i].node);
    }
    return 0;
}

// Linear search in which the first match wins. Names need not be unique: appendValue and
// insertValue add without looking, so later elements of the same name stay hidden from lookups by
// name.
int32_t FindName(const ScriptValueArray& list, TextRef name) {
    for (int32_t i = 0; i < list.count; ++i) {
        if (list[i].name.Equals(name)) return i;
    }
    return -1;
}

// A new last element with that name and a fresh node; value's way back
// follows the list when it refers into it. -1 when memory ran out.
int32_t AppendElement(NativeCall* call, ScriptValueArray& list, TextRef name, ScriptValue* value) {
    // Growing may move the array to new memory. The old address is kept as an integer, because
    // FollowElements needs it afterwards only to recognise references into the old storage, not to
    // read through it.
    const auto storage = reinterpret_cast<uintptr_t>(list.data);
    const int32_t i = GrowElements(list, 1, value);
    if (i < 0) return -1;
    call->caller->FollowElements(storage, i, list);
    list[i].name = String::FromRef(name);
    if (ScriptValueNode::NewElementNode(&list[i], CallerNodes(call)) == nullptr) {
        // Takes the half-made element off again, so a failed append does not leave a slot without
        // a node.
        RemoveSlot(list, i);
        return -1;
    }
    return i;
}

int32_t SetNamedValue(NativeCall* call) {
    ScriptValueArray* list = ArrayVariableArgument(call, 0);
    if (list == nullptr) return 0;
    ScriptValue& value = call->arguments[2];
    const TextRef name = call->arguments[1].text.View();
    // An index is kept rather than a pointer to the slot, because AppendElement may move the
    // storage; the slot's address is taken only after that.
    int32_t i = FindName(*list, name);
    if (i < 0) i = AppendElement(call, *list, name, &value);
    if (i >= 0) call->caller->AssignVariable(&(*list)[i], value, true);
    return 0;
}

int32_t GetNamedValue(NativeCall* call) {
    ScriptValueArray* list = ArrayVariableArgument(call, 0);
    if (list == nullptr) return 0;
    const int32_t i = FindName(*list, call->arguments[1].text.View());
    if (i < 0) {
        // A missing name reads as 0 without an error, the same answer as a stored 0. Use indexOf
        // to tell the two apart.
        call->result->SetNumber(0.0f);
    } else {
        LoadElement(*call->result, (*list)[i]);
    }
    return 0;
}

// A missing name counts as 0 before the step: incValue creates it with 1 and decValue with -1,
// while an existing 41 becomes 42 or 40. An element that is not a number is reported and left
// unchanged.
void StepNamedValue(NativeCall* call, float step) {
    ScriptValueArray* list = ArrayVariableArgument(call, 0);
    if (list == nullptr) return;
    const TextRef name = call->arguments[1].text.View();
    int32_t i = FindName(*list, name);
    ScriptValue value;
    if (i < 0) {
        i = AppendElement(call, *list, name, nullptr);
        if (i < 0) return;
        value.SetNumber(step);
    } else {
        const ScriptValueNode* node = (*list)[i].node;
        if (node == nullptr || node->type != kScriptNumber) {
            ReportCallError(call, kValueNotANumber);
            return;
        }
        value.SetNumber(node->number + step);
    }
    // The new number is assigned through the caller, as in setValue, not written straight into the
    // node.
    call->caller->AssignVariable(&(*list)[i], value, true);
}
int32_t IncValue(NativeCall* call) {
    StepNamedValue(call, 1.0f);
    return 0;
}
int32_t DecValue(NativeCall* call) {
    StepNamedValue(call, -1.0f);
    return 0;
}

int32_t IndexOfName(NativeCall* call) {
    ScriptValueArray* list = ArrayVariableArgument(call, 0);
    if (list == nullptr) return 0;
    call->result->SetNumber(static_cast<float>(FindName(*list, call->arguments[1].text.View())));
    return 0;
}

// Searches by identity, not by value: an element matches when its slot holds the very node of the
// variable passed. Two elements that both hold 5 are therefore told apart; findValue is the search
// that compares contents.
int32_t FindVar(NativeCall* call) {
    ScriptValueArray* list = ArrayVariableArgument(call, 0);
    if (list == nullptr) return 0;
    const ScriptValue& wanted = call->arguments[1];
    // Stays null for an empty argument without a variable, and the loop then finds the first slot
    // that has no node.
    const ScriptValueNode* node = nullptr;
    if (wanted.variable != nullptr) {
        node = wanted.variable->node;
    } else if (wanted.type != kScriptEmpty) {
        ReportCallError(call, kVariableRequired);
        return 0;
    }
    int32_t found = -1;
    for (int32_t i = 0; i < list->count && found < 0; ++i) {
        if ((*list)[i].node == node) found = i;
    }
    call->result->SetNumber(static_cast<float>(found));
    return 0;
}

int32_t FindValue(NativeCall* call) {
    ScriptValueArray* list = ArrayVariableArgument(call, 0);
    if (list == nullptr) return 0;
    const ScriptValue& wanted = call->arguments[1];
    int32_t found = -1;
    ScriptValue element;
    ScriptValue equal;
    for (int32_t i = 0; i < list->count && found < 0; ++i) {
        LoadElement(element, (*list)[i]);
        // Equality is the script's own equal operator, so findValue agrees with a comparison
        // written in a script. The loop ends at the first element for which the result is true.
        ApplyBinaryOperator(*call->caller, equal, kOperatorEqual, element, wanted);
        if (ScriptValue::Truth(equal) != 0.0f) found = i;
    }
    call->result->SetNumber(static_cast<float>(found));
    return 0;
}

// An index argument that may lie at or past the end (then the end, also
// from past int32); negative ones and NaN are reported.
bool InsertIndex(NativeCall* call, int32_t i, int32_t* index) {
    // The fraction is cut off: 2.9 gives 2, and -0.5 passes the test and gives 0. From 2147483648
    // (2 to the 31st) upwards the cast to int32_t would be undefined, so those values become
    // INT32_MAX.
    const float x = call->arguments[i].number;
    // Written as a negated comparison because a comparison with NaN is false; x <= -1.0f would let
    // NaN through to the cast.
    if (!(x > -1.0f)) {
        ReportCallValueError(call, kInvalidArrayIndex, call->arguments[i]);
        return false;
    }
    *index = x < 2147483648.0f ? static_cast<int32_t>(x) : INT32_MAX;
    return true;
}

void InsertNamed(NativeCall* call, TextRef name, ScriptValue& value) {
    ScriptValueArray* list = ArrayVariableArgument(call, 0);
    int32_t index;
    // The index is checked before anything is appended, so a bad one leaves the array as it was.
    if (list == nullptr || !InsertIndex(call, 1, &index)) return;
    const int32_t i = AppendElement(call, *list, name, &value);
    if (i < 0) return;
    call->caller->AssignVariable(&(*list)[i], value, true);
    // Must come before MoveSlotsTo, with the same arguments, while the slots still stand in their
    // old order. Inserting at 1 into three elements, for example, appends the new one at 3 and
    // then moves it to 1, which shifts the old elements 1 and 2 up by one.
    call->caller->FollowMovedSlots(*list, i, 1, index);
    MoveSlotsTo(*list, i, 1, index);
}
int32_t InsertValue(NativeCall* call) {
    InsertNamed(call, TextRef(), call->arguments[2]);
    return 0;
}
int32_t InsertNamedValue(NativeCall* call) {
    InsertNamed(call, call->arguments[2].text.View(), call->arguments[3]);
    return 0;
}

// Adds an element even when the name already exists, unlike setValue, which overwrites the first
// one of that name.
void AppendNamed(NativeCall* call, TextRef name, ScriptValue& value) {
    ScriptValueArray* list = ArrayVariableArgument(call, 0);
    if (list == nullptr) return;
    const int32_t i = AppendElement(call, *list, name, &value);
    if (i >= 0) call->caller->AssignVariable(&(*list)[i], value, true);
}
int32_t AppendValue(NativeCall* call) {
    AppendNamed(call, TextRef(), call->arguments[1]);
    return 0;
}
int32_t AppendNamedValue(NativeCall* call) {
    AppendNamed(call, call->arguments[1].text.View(), call->arguments[2]);
    return 0;
}

// The element that argument i names: an index (reported when outside) or
// the first element of that name (-1, silently, when none).
int32_t ElementOf(NativeCall* call, const ScriptValueArray& list, int32_t i) {
    // Callers treat -1 as "nothing to do", as any error has been reported here. Unlike
    // InsertIndex, an index equal to the count is refused, because there must be an element to act
    // on.
    const ScriptValue& key = call->arguments[i];
    if (key.type == kScriptString) return FindName(list, key.text.View());
    const int32_t index = TruncateToInt32(key.number);
    if (index < 0 || index >= list.count) {
        ReportCallValueError(call, kInvalidArrayIndex, key);
        return -1;
    }
    return index;
}

int32_t DeleteValue(NativeCall* call) {
    ScriptValueArray* list = ArrayVariableArgument(call, 0);
    if (list == nullptr) return 0;
    const int32_t i = ElementOf(call, *list, 1);
    if (i < 0) return 0;
    // The caller is told while the element still exists at index i; after RemoveSlot that index
    // would belong to the next element or lie past the end.
    call->caller->DropElements(*list, i, 1);
    RemoveSlot(*list, i);
    return 0;
}

int32_t ValueName(NativeCall* call) {
    ScriptValueArray* list = ArrayVariableArgument(call, 0);
    if (list == nullptr) return 0;
    const int32_t i = ElementOf(call, *list, 1);
    if (i >= 0) call->result->SetString((*list)[i].name.View());
    return 0;
}

int32_t SetValueName(NativeCall* call) {
    ScriptValueArray* list = ArrayVariableArgument(call, 0);
    if (list == nullptr) return 0;
    const int32_t i = ElementOf(call, *list, 1);
    // Does not check whether another element already has the name; lookups then find whichever
    // comes first.
    if (i >= 0) (*list)[i].name = String::FromRef(call->arguments[2].text.View());
    return 0;
}

// Copies of the source array's elements join the variable's array as one
// block at index (the end when past it).
void InsertCopies(NativeCall* call, int32_t index, ScriptValue& source) {
    ScriptValue& target = call->arguments[0];
    // Checked here rather than by ArrayVariableArgument, because insert and append also accept an
    // empty variable as target.
    if (target.variable == nullptr || target.variable->node == nullptr) {
        ReportCallError(call, kArrayVariableRequired);
        return;
    }
    // The copies are made first: the source may be the target itself.
    ScriptValueArray copies;
    ScriptValueArray* from = ArrayElementsOf(source);
    const int32_t n = from != nullptr ? from->count : 0;
    if (n > 0 && copies.Resize(n)) {
        for (int32_t i = 0; i < n; ++i) {
            copies[i].name = (*from)[i].name;
            copies[i].node = CopyValueNode(CallerNodes(call), (*from)[i].node);
        }
    }
    ScriptValueNode* node = target.variable->node;
    // Makes an empty variable an array, even when the source has no elements. It comes after the
    // copies are made, as the source may live in this same node.
    node->SetType(kScriptArray);
    ScriptValueArray& list = node->elements;
    const auto storage = reinterpret_cast<uintptr_t>(list.data);
    // -1 stands both for nothing to copy and for failed growth. In the second case the loop below
    // releases the copied nodes instead of handing them over.
    const int32_t first = copies.count > 0 ? GrowElements(list, copies.count) : -1;
    if (first >= 0) call->caller->FollowElements(storage, first, list);
    for (int32_t i = 0; i < copies.count; ++i) {
        if (first >= 0) {
            list[first + i].name = std::move(copies[i].name);
            list[first + i].node = copies[i].node;
        } else if (copies[i].node != nullptr) {
            copies[i].node->Release();
        }
        // Ownership has passed to the list or ended with the release, so the temporary array must
        // not keep the pointer.
        copies[i].node = nullptr;
    }
    if (first >= 0) {
        // The block moves as a whole and keeps its inner order. With a = [x, y], append(a, a)
        // gives x, y, x', y', and insert(a, 1, a) gives x, x', y', y.
        call->caller->FollowMovedSlots(list, first, copies.count, index);
        MoveSlotsTo(list, first, copies.count, index);
    }
}

int32_t Insert(NativeCall* call) {
    int32_t index;
    if (InsertIndex(call, 1, &index)) InsertCopies(call, index, call->arguments[2]);
    return 0;
}
int32_t Append(NativeCall* call) {
    // INT32_MAX lies past the end of the array, so the block stays where it was appended.
    InsertCopies(call, INT32_MAX, call->arguments[1]);
    return 0;
}

// An index permutation ordered by the keys; equal keys keep their order.
// NaN keys take the repeated adjacent exchanges as they are; other keys
// get the same order from a stable merge sort.
bool SortedOrder(const float* keys, int32_t n, baseArray<int32_t>& order) {
    if (n > 0 && order.Grow(n) < 0) return false;
    // order[i] is the source index of the element that ends up at position i: keys 3, 1, 2 give
    // the order 1, 2, 0.
    for (int32_t i = 0; i < n; ++i) order[i] = i;
    // std::stable_sort needs a strict weak ordering, which < does not give once a NaN is among the
    // keys, so NaN must not reach it.
    if (std::none_of(keys, keys + n, [](float k) { return std::isnan(k); })) {
        std::stable_sort(order.begin(), order.end(),
                         [keys](int32_t a, int32_t b) { return keys[a] < keys[b]; });
        return true;
    }
    bool exchanged = true;
    while (exchanged) {
        exchanged = false;
        for (int32_t k = 0; k + 1 < n; ++k) {
            // A comparison with NaN is false, so a NaN key never moves and nothing crosses it:
            // keys 2, 1, NaN, 0 give the order 1, 0, 2, 3. The strict > keeps equal keys in place
            // and lets the passes come to an end.
            if (keys[order[k]] > keys[order[k + 1]]) {
                std::swap(order[k], order[k + 1]);
                exchanged = true;
            }
        }
    }
    return true;
}

int32_t SortArray(NativeCall* call) {
    ScriptValueArray* list = ArrayElementsOf(call->arguments[0]);
    const ScriptValue& keys = call->arguments[1];
    const int32_t n = list != nullptr ? list->count : 0;
    // There must be exactly one key per element. An empty array with an empty vector passes and
    // gives an empty array.
    if (n != keys.VectorCount()) {
        ReportCallError(call, kArgumentSizeMismatch);
        return 0;
    }
    baseArray<int32_t> order;
    if (!SortedOrder(keys.VectorData(), n, order)) return 0;
    ScriptValue& result = *call->result;
    result.Clear();
    result.type = kScriptArray;
    if (n == 0 || !result.elements.Resize(n)) return 0;
    for (int32_t i = 0; i < n; ++i) {
        const ScriptElementSlot& from = (*list)[order[i]];
        result.elements[i].name = from.name;
        result.elements[i].node = from.node;
        // The sorted array refers to the same nodes as the source, so each shared node needs one
        // more reference for the new slot. The source keeps its own order.
        if (from.node != nullptr) ++from.node->referenceCount;
    }
    return 0;
}

}  // namespace

void RegisterArrayFunctions(NativeModuleTable& table) {
    // The functions read their arguments by position and mostly without checking types, so a row's
    // masks must match what its function reads. Names listed twice (copy, insertValue,
    // appendValue) are overloads that differ in argument types or count.
    static const NativeFunctionRecord records[] = {
        {CompareEqual, 0, "compareEqual", {kText, kText}},
        {CopyArray, 0, "copy", {kArray}},
        {CopyProgram, 0, "copy", {kScriptProgram}},
        {SetNamedValue, 0, "setValue", {kArray, kStr, kArgAny}},
        {GetNamedValue, 0, "getValue", {kArray, kStr}},
        {IncValue, 0, "incValue", {kArray, kStr}},
        {DecValue, 0, "decValue", {kArray, kStr}},
        {IndexOfName, 0, "indexOf", {kArray, kStr}},
        {FindVar, 0, "findVar", {kArray, kArgAny}},
        {FindValue, 0, "findValue", {kArray, kArgAny}},
        {InsertValue, 0, "insertValue", {kArray, kNum, kArgAny}},
        {InsertNamedValue, 0, "insertValue", {kArray, kNum, kStr, kArgAny}},
        {AppendValue, 0, "appendValue", {kArray, kArgAny}},
        {AppendNamedValue, 0, "appendValue", {kArray, kStr, kArgAny}},
        {DeleteValue, 0, "deleteValue", {kArray, kNum | kStr}},
        {ValueName, 0, "valueName", {kArray, kNum}},
        {SetValueName, 0, "setValueName", {kArray, kNum | kStr, kStr}},
        {Insert, 0, "insert", {kArgEmpty | kArray, kNum, kArray}},
        {Append, 0, "append", {kArgEmpty | kArray, kArray}},
        {SortArray, 0, "sort", {kArray, kScriptVector}},
    };
    // The count comes from the array itself, so adding a row needs no other change here.
    table.RegisterFunctions(TextRef(), records, static_cast<int32_t>(std::size(records)));
}

}  // namespace script
