// How scripts reach into values: member and indexed reads and writes of
// arrays, tables, vectors, binary strings and modules, array lengths, fresh
// named variables, and the setters host code uses to write variables. Every
// failure is reported through the instance and execution goes on: a failed
// read leaves the destination empty, a failed write releases the value.
#include <cstring>
#include <vector>

#include "runtime/base/text_builder.h"
#include "script/library/builtin_support.h"
#include "script/script_namespace.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_context.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"
#include "script/vm/script_run_hooks.h"
#include "script/vm/script_value_node.h"
#include "script/vm/script_value_services.h"

namespace script {

namespace {

// The 6 is the length without the terminator. SetArrayCount passes this to watchers beside the
// slot, so a change of length can be told from a change of the variable's own content.
constexpr TextRef kCountSuffix(".count", 6);

// Joins the message and the text into one report, so that "missing element: " with the name speed
// reads "missing element: speed". The caller's message brings its own trailing space.
void ReportText(ProgramInstance& self, const char* message, TextRef text) {
    TextBuilder out;
    out.Append(TextRef(message));
    out.Append(text);
    self.ReportError(out.Text());
}

void ReportFloat(ProgramInstance& self, const char* message, float x) {
    TextBuilder out;
    out.Append(TextRef(message));
    AppendFormatFloat(out, x);
    self.ReportError(out.Text());
}

// The type is tested first because the number field counts only for a number value. Callers read k
// only after a true result.
bool NumberIndex(const ScriptValue& index, int32_t limit, int32_t* k) {
    return index.type == kScriptNumber && ElementIndex(index.number, limit, k);
}

// Null when the value was not loaded from a variable or the variable has no node yet. The list
// belongs to the node, so the pointer is good only while the node lives. The node's type is not
// looked at here.
ScriptValueArray* NodeElements(const ScriptValue& value) {
    ScriptValueNode* node = value.variable != nullptr ? value.variable->node : nullptr;
    return node != nullptr ? &node->elements : nullptr;
}

// A missing node counts as 0 elements, which gives callers a limit that leaves no index to accept,
// and so they do not reach the null list.
int32_t NodeElementCount(const ScriptValue& value) {
    const ScriptValueArray* list = NodeElements(value);
    return list != nullptr ? list->count : 0;
}

// Walks the children in order, so of several with the same name the first is found. The bytes are
// compared exactly, which makes the match case-sensitive, and an empty name finds the first
// unnamed child.
const TableNode* TableChildNamed(const TableNode* node, TextRef name) {
    const ScriptValueServices& services = ScriptServices();
    const int32_t n = services.tableChildCount(node);
    for (int32_t i = 0; i < n; ++i) {
        TextRef childName;
        const TableNode* child = services.tableChild(node, i, &childName);
        // The lengths are compared first so that memcmp reads no further than either name goes.
        if (childName.length == name.length &&
            memcmp(childName.data, name.data, static_cast<size_t>(name.length)) == 0) {
            return child;
        }
    }
    return nullptr;
}

int32_t TableChildCount(const ScriptValue& table) {
    return ScriptServices().tableChildCount(static_cast<const TableNode*>(table.object));
}

// The service hands back a name along with the child, which is dropped here. Callers check k
// against TableChildCount beforehand.
const TableNode* TableChildAt(const ScriptValue& table, int32_t k) {
    TextRef name;
    return ScriptServices().tableChild(static_cast<const TableNode*>(table.object), k, &name);
}

// Component or byte k of a vector or binary as a num; empty out of range.
void ReadComponent(ScriptValue& dest, const ScriptValue& container, const ScriptValue& index) {
    int32_t k;
    if (container.type == kScriptVector) {
        if (NumberIndex(index, container.VectorCount(), &k)) {
            dest.SetNumber(container.VectorData()[k]);
            return;
        }
    } else if (NumberIndex(index, container.text.Length(), &k)) {
        // The cast through uint8_t keeps bytes above 127 positive where char is signed: the byte
        // 0xC8 reads as 200 and not as -56.
        dest.SetNumber(static_cast<float>(static_cast<uint8_t>(container.text.Data()[k])));
        return;
    }
    // Only an index that is no number or lies outside the container gets here. Nothing is
    // reported: the empty value is the whole answer, unlike the array and table reads in
    // IndexRead, which also raise an error.
    dest.Clear();
}

// One step of a path read; false when the path ends here.
bool PathStep(ScriptValue& current, float x) {
    int32_t k;
    switch (current.type) {
        case kScriptArray: {
            ScriptValueArray* list = NodeElements(current);
            // The list stays null when the slot has no node, hence the limit of 0. An array value
            // without a variable ends the path, since there is no slot to bind an element from.
            if (current.variable == nullptr ||
                !ElementIndex(x, list != nullptr ? list->count : 0, &k)) {
                return false;
            }
            // From here on current stands for the element itself, so the next step of the path
            // indexes into that element.
            current.BindVariable(&(*list)[k]);
            return true;
        }
        case kScriptTable: {
            if (!ElementIndex(x, TableChildCount(current), &k)) return false;
            const TableNode* child = TableChildAt(current, k);
            // The child is loaded into a value of its own because current's reference is what
            // keeps the tree alive while the child is read. Assign replaces current only after
            // that.
            ScriptValue next;
            LoadTableChild(next, child);
            current.Assign(next);
            return true;
        }
        case kScriptVector:
        case kScriptBinary: {
            ScriptValue index;
            index.SetNumber(x);
            // ReadComponent reads the container while it writes its destination, so the two must
            // be different values. The result is a number or empty, and a further step on either
            // falls to the default case and ends the path.
            ScriptValue next;
            ReadComponent(next, current, index);
            current.Assign(next);
            return true;
        }
        default:
            return false;
    }
}

// The node a variable slot holds, made when it has none.
ScriptValueNode* SlotNode(ProgramInstance& self, ScriptElementSlot* slot) {
    // Gives null when no node could be made, which callers test before they use the result. A new
    // node is entered in the context's node list.
    if (slot->node == nullptr) ScriptValueNode::NewElementNode(slot, &self.context->nodes);
    return slot->node;
}

// Element k of the array node, the list grown with fresh nodes up to it. A
// value loaded from an element of that list follows it when the storage
// moves.
ScriptElementSlot* GrowTo(ProgramInstance& self, ScriptValueNode* node, int32_t k,
                          ScriptValue& value) {
    // Turns an empty node into an array before its list is used. Callers let only empty and array
    // nodes through, so no other content is lost here.
    node->SetType(kScriptArray);
    ScriptValueArray& list = node->elements;
    const int32_t old = list.count;
    if (k >= old) {
        // Both the value's position and the old address are taken before Resize, because
        // afterwards the old storage may be gone and a pointer into it could no longer be matched
        // to an element.
        const int32_t loadedFrom = list.IndexOf(value.variable);
        const auto storage = reinterpret_cast<uintptr_t>(list.data);
        if (!list.Resize(k + 1)) return nullptr;
        if (loadedFrom >= 0) value.variable = &list[loadedFrom];
        self.FollowElements(storage, old, list);
        // The new slots are set to null in a pass of their own, so none holds a leftover pointer
        // while nodes are being made. With 2 elements and k = 5, slots 2 to 5 are cleared and then
        // given nodes, and the list ends with 6.
        for (int32_t i = old; i <= k; ++i) list[i].node = nullptr;
        for (int32_t i = old; i <= k; ++i) {
            ScriptValueNode::NewElementNode(&list[i], &self.context->nodes);
        }
    }
    return &list[k];
}

// Writes a number into component k of a vector node's private text.
// A number a byte of a binary takes: 0 to 255 (truncated when stored);
// NaN and anything above 255 are out of range.
bool InByteRange(float x) {
    // Both comparisons are false for NaN, so it is refused before the conversion to int32_t, which
    // is undefined for it. 254.9 passes and is stored as 254; 255.5 and -0.5 are refused.
    return x >= 0.0f && x <= 255.0f;
}

// A component takes 4 bytes, so k = 2 fills bytes 8 to 11. memcpy is used because the text is a
// char buffer and not an array of floats. The range of k is the caller's to check, and nothing is
// written when no writable text can be had.
void StoreComponent(ScriptValueNode* node, int32_t k, float x) {
    char* bytes = node->text.MakeWritable();
    if (bytes != nullptr) memcpy(bytes + 4 * k, &x, sizeof(float));
}

}  // namespace

// Each case that finds its member returns at once, so the clear and the report at the end serve
// only failed lookups. Array elements and module variables are bound, which leaves dest tied to
// the slot and not just to a copy of its content.
void ProgramInstance::ReadMember(ScriptValue& dest, const ScriptValue& object, TextRef name) {
    switch (object.type) {
        case kScriptArray:
            if (ScriptElementSlot* slot = FindElement(object, name)) {
                dest.BindVariable(slot);
                return;
            }
            break;
        case kScriptModuleType: {
            auto* target = static_cast<ScriptModule*>(object.object);
            // Variables are searched before programs, so a module variable hides a program of the
            // same name.
            if (ScriptElementSlot* global = target->FindVariable(name)) {
                dest.BindVariable(global);
                return;
            }
            const int32_t program = target->image->FindProgram(name);
            if (program >= 0) {
                dest.SetProgram(target, program);
                return;
            }
            break;
        }
        case kScriptTable:
            if (const TableNode* child =
                    TableChildNamed(static_cast<const TableNode*>(object.object), name)) {
                LoadTableChild(dest, child);
                return;
            }
            break;
        default:
            // Types without members of their own go to the hook, which has the whole job from here
            // on: neither the clear nor the report below is reached for them.
            RunHooks().ReadProperty(*this, dest, object, name);
            return;
    }
    dest.Clear();
    ReportText(*this, "missing element: ", name);
}

// Writes only to members that exist and adds none. The value is handed on exactly once: to
// AssignVariable, to the property hook, or, when a case breaks out with an error, to
// ReleaseUnstored at the end.
void ProgramInstance::WriteMember(const ScriptValue& object, ScriptValue& value, TextRef name) {
    switch (object.type) {
        case kScriptArray:
        case kScriptProgram: {
            // Reading can fall back on the elements a value carries itself, but a write needs a
            // variable to land in, so a value without one is refused.
            if (object.variable == nullptr) {
                ReportError(TextRef("variable required"));
                break;
            }
            ScriptElementSlot* slot = ScriptValueNode::FindElement(object.variable, name);
            if (slot == nullptr) {
                ReportText(*this, "missing element: ", name);
                break;
            }
            AssignVariable(slot, value, true);
            return;
        }
        case kScriptModuleType: {
            ScriptElementSlot* global =
                static_cast<ScriptModule*>(object.object)->FindVariable(name);
            if (global == nullptr) {
                ReportText(*this, "missing variable: ", name);
                break;
            }
            AssignVariable(global, value, true);
            return;
        }
        default:
            RunHooks().WriteProperty(*this, object, value, name);
            return;
    }
    value.ReleaseUnstored();
}

void ProgramInstance::IndexRead(ScriptValue& dest, const ScriptValue& container,
                                const ScriptValue& index) {
    int32_t k;
    // A vector as index is a path: (1, 2) reads element 2 of element 1. The walk goes on in a
    // value of its own, so dest is written only once the outcome is known. A path without
    // components yields the container itself.
    if (index.type == kScriptVector) {
        ScriptValue current;
        current.Assign(container);
        const int32_t n = index.VectorCount();
        for (int32_t i = 0; i < n; ++i) {
            if (!PathStep(current, index.VectorData()[i])) {
                dest.Clear();
                ReportValueError("invalid index: ", index);
                return;
            }
        }
        dest.Assign(current);
        return;
    }
    switch (container.type) {
        case kScriptArray:
            // An array value without a variable has no slots to bind, so it leaves the switch and
            // gets the general error at the end.
            if (container.variable == nullptr) break;
            if (NumberIndex(index, NodeElementCount(container), &k)) {
                dest.BindVariable(&(*NodeElements(container))[k]);
                return;
            }
            dest.Clear();
            ReportValueError("invalid array index: ", index);
            return;
        case kScriptTable:
            if (NumberIndex(index, TableChildCount(container), &k)) {
                LoadTableChild(dest, TableChildAt(container, k));
                return;
            }
            dest.Clear();
            ReportValueError("invalid table index: ", index);
            return;
        case kScriptVector:
        case kScriptBinary:
            ReadComponent(dest, container, index);
            return;
        default:
            break;
    }
    dest.Clear();
    ReportError(TextRef("array variable required"));
}

// The container must have been loaded from a variable, as its slot is used without a test. The
// write goes to the variable's node; the container value is only the copy the script loaded.
void ProgramInstance::IndexWrite(ScriptValue& container, const ScriptValue& index,
                                 ScriptValue& value) {
    if (index.type == kScriptVector) {
        IndexPathWrite(container, index, value);
        return;
    }
    ScriptValueNode* node = SlotNode(*this, container.variable);
    int32_t k;
    if (node == nullptr) {
        value.ReleaseUnstored();
        return;
    }
    // The node's type decides and not the container's, because the node is what gets changed.
    switch (node->type) {
        case kScriptEmpty:
        case kScriptArray: {
            // The limit is the largest allowed array and not the present count, because a write
            // may lengthen the array. Index 3 written to an empty variable gives an array of 4
            // elements, 0 to 3.
            if (!NumberIndex(index, kMaxArrayElements, &k)) {
                ReportValueError("invalid array index: ", index);
                break;
            }
            ScriptElementSlot* slot = GrowTo(*this, node, k, value);
            if (slot == nullptr) break;
            AssignVariable(slot, value, true);
            return;
        }
        case kScriptBinary:
            if (!NumberIndex(index, node->text.Length(), &k)) {
                ReportValueError("invalid vector index: ", index);
            } else if (value.type != kScriptNumber) {
                ReportValueError("value not a number: ", value);
            } else if (!InByteRange(value.number)) {
                ReportValueError("value out of range: ", value);
            } else {
                // The loaded container may share its text with the node. Its share is dropped
                // before MakeWritable, so that the container alone is no reason for a copy.
                container.text.Release();
                char* bytes = node->text.MakeWritable();
                if (bytes != nullptr)
                    bytes[k] = static_cast<char>(static_cast<int32_t>(value.number));
                return;
            }
            break;
        case kScriptVector:
            container.text.Release();
            node->text.MakeWritable();
            // The text holds 4 bytes for each component, so a text of 12 bytes accepts indices 0
            // to 2. A vector does not grow by writing, unlike an array.
            if (!NumberIndex(index, node->text.Length() / 4, &k)) {
                ReportValueError("invalid vector index: ", index);
            } else if (value.type != kScriptNumber) {
                ReportValueError("value not a number: ", value);
            } else {
                StoreComponent(node, k, value.number);
                return;
            }
            break;
        default:
            ReportError(TextRef("array variable required"));
            break;
    }
    value.ReleaseUnstored();
}

// Follows all but the last component through existing arrays and writes at the last one. The path
// (2, 0, 5) goes to element 2, then to its element 0, and stores at index 5 of that. Only the last
// level may grow or start out empty.
void ProgramInstance::IndexPathWrite(ScriptValue& container, const ScriptValue& index,
                                     ScriptValue& value) {
    const int32_t n = index.VectorCount();
    if (n == 0) {
        ReportValueError("invalid array index: ", index);
        value.ReleaseUnstored();
        return;
    }
    ScriptElementSlot* slot = container.variable;
    for (int32_t i = 0; i + 1 < n; ++i) {
        // The node is read straight from the slot and not through SlotNode, so a missing level is
        // an error and is not created on the way.
        ScriptValueNode* node = slot->node;
        if (node == nullptr || node->type != kScriptArray) {
            ReportError(TextRef("array variable required"));
            value.ReleaseUnstored();
            return;
        }
        int32_t k;
        // The limit is the present count here, since the steps before the last may only pass
        // through elements that exist.
        if (!ElementIndex(index.VectorData()[i], node->elements.count, &k)) {
            ReportValueError("invalid array index: ", index);
            value.ReleaseUnstored();
            return;
        }
        slot = &node->elements[k];
    }
    const float last = index.VectorData()[n - 1];
    ScriptValueNode* node = SlotNode(*this, slot);
    int32_t k;
    if (node != nullptr && (node->type == kScriptEmpty || node->type == kScriptArray)) {
        if (!ElementIndex(last, kMaxArrayElements, &k)) {
            ReportFloat(*this, "invalid array index: ", last);
        } else if (ScriptElementSlot* element = GrowTo(*this, node, k, value)) {
            AssignVariable(element, value, true);
            return;
        }
    } else if (node != nullptr && node->type == kScriptVector) {
        // Only when the path has a single component is the target the variable the container was
        // loaded from. For a deeper target the container holds no share of its text.
        if (slot == container.variable) container.text.Release();
        node->text.MakeWritable();
        if (!ElementIndex(last, node->text.Length() / 4, &k)) {
            ReportFloat(*this, "invalid vector index: ", last);
        } else if (value.type != kScriptNumber) {
            ReportValueError("value not a number: ", value);
        } else {
            StoreComponent(node, k, value.number);
            return;
        }
    } else {
        // Reached for each remaining node type, binaries included, and when no node could be made.
        // Bytes of a binary are written through IndexWrite with a plain number or through
        // ConstIndexWrite.
        ReportError(TextRef("array variable required"));
    }
    value.ReleaseUnstored();
}

// The value's type is checked before the index, so if both are wrong the value is the one
// reported. A container that is not a vector is taken as bytes. Nothing grows here: c must lie
// inside the present text.
void ProgramInstance::ConstIndexWrite(ScriptValue& container, ScriptValue& value, int32_t c) {
    ScriptValueNode* node = container.variable != nullptr ? container.variable->node : nullptr;
    if (node == nullptr) {
        ReportError(TextRef("variable required"));
    } else if (value.type != kScriptNumber) {
        ReportValueError("value not a number: ", value);
    } else if (container.type == kScriptVector) {
        container.text.Release();
        node->text.MakeWritable();
        if (c >= 0 && c < node->text.Length() / 4) {
            StoreComponent(node, c, value.number);
            return;
        }
        ReportFloat(*this, "invalid vector index: ", static_cast<float>(c));
    } else if (!InByteRange(value.number)) {
        ReportValueError("value out of range: ", value);
    } else if (c < 0 || c >= node->text.Length()) {
        ReportFloat(*this, "invalid vector index: ", static_cast<float>(c));
    } else {
        container.text.Release();
        char* bytes = node->text.MakeWritable();
        if (bytes != nullptr) bytes[c] = static_cast<char>(static_cast<int32_t>(value.number));
        return;
    }
    value.ReleaseUnstored();
}

void ProgramInstance::ArrayCountWrite(const ScriptValue& array, const ScriptValue& count) {
    if (array.variable == nullptr) {
        ReportError(TextRef("variable required"));
        return;
    }
    // The range test is negated so that NaN, for which both comparisons are false, is refused too.
    // It also keeps the cast below within int32_t. A count may equal kMaxArrayElements, while an
    // index must stay below it. 3.7 is taken as 3.
    if (count.type != kScriptNumber ||
        !(count.number >= 0.0f && count.number <= static_cast<float>(kMaxArrayElements))) {
        ReportValueError("invalid array size: ", count);
        return;
    }
    SetArrayCount(array.variable, static_cast<int32_t>(count.number));
}

void ProgramInstance::SetArrayCount(ScriptElementSlot* slot, int32_t n) {
    // No array has a negative length: the variable stays as it is.
    if (n < 0) return;
    ScriptRunHooks& hooks = RunHooks();
    // Watchers are told before anything changes, so the slot still has its old content and the new
    // count travels in the separate value. A count equal to the old one is announced as well.
    if (hooks.watching) {
        ScriptValue shown;
        shown.SetNumber(static_cast<float>(n));
        hooks.WatchNotify(*this, slot, kCountSuffix, shown);
    }
    ScriptValueNode* node = SlotNode(*this, slot);
    if (node == nullptr) return;
    // Releases below (of the old contents, of elements cut off) may run
    // outside code that stops this instance, and the stop lets its
    // variables go, or that writes this array again: the node is held
    // meanwhile, and the elements cut off leave the list, which takes its
    // new count, before they are released.
    ++node->referenceCount;
    node->SetType(kScriptArray);
    ScriptValueArray& list = node->elements;
    std::vector<ScriptValueNode*> cut;
    if (n < list.count) {
        // Runs while the cut elements are still in the list, because it looks through their nodes
        // for values loaded from them or from lists nested in them.
        DropElements(list, n, list.count - n);
        for (int32_t i = n; i < list.count; ++i) {
            if (list[i].node != nullptr) cut.push_back(list[i].node);
            // The slot's reference passes to cut, which releases it further down. Going from 5
            // elements to 2, the nodes of elements 2, 3 and 4 move over.
            list[i].node = nullptr;
        }
    }
    const int32_t old = list.count;
    const auto storage = reinterpret_cast<uintptr_t>(list.data);
    if (list.Resize(n)) {
        // Only growth needs this: when the list shrinks, the values loaded from the cut part were
        // already emptied by DropElements.
        if (n > old) FollowElements(storage, old, list);
        for (int32_t i = old; i < n; ++i) {
            list[i].node = nullptr;
            ScriptValueNode::NewElementNode(&list[i], &context->nodes);
        }
    }
    for (ScriptValueNode* const element : cut) element->Release();
    node->Release();
}

void ProgramInstance::FollowElements(uintptr_t old, int32_t oldCount,
                                     const ScriptValueArray& list) {
    // Nothing moved when the storage grew in place.
    if (old == 0 || old == reinterpret_cast<uintptr_t>(list.data)) return;
    // Compared as addresses: the old storage may be gone.
    const uintptr_t end = old + sizeof(ScriptElementSlot) * static_cast<size_t>(oldCount);
    // Rebinds the instance's values from the old storage to the same index in the new one. If
    // slots took 24 bytes and the old storage began at 1000, a variable at 1048 would be element
    // 2. A null variable compares as 0, lies below the start and is skipped.
    for (int32_t i = 0; i < valueCount; ++i) {
        ScriptValue& value = values[i];
        const auto at = reinterpret_cast<uintptr_t>(value.variable);
        if (at < old || at >= end) continue;
        const auto k = static_cast<int32_t>((at - old) / sizeof(ScriptElementSlot));
        if (k < list.count) value.variable = &list.data[k];
    }
}

namespace {

// Whether slot is one of n slots of list from first on (compared as
// addresses).
bool AmongSlots(const ScriptElementSlot* slot, const ScriptValueArray& list, int32_t first,
                int32_t n) {
    // The difference is taken only after at >= from, as unsigned subtraction would wrap otherwise.
    // n must not be negative, since the cast would turn it into a huge size. A null slot lies
    // below any real list and is not among its slots.
    const auto at = reinterpret_cast<uintptr_t>(slot);
    const auto from = reinterpret_cast<uintptr_t>(list.data + first);
    return at >= from && at - from < sizeof(ScriptElementSlot) * static_cast<size_t>(n);
}

// Appends to lost the indices of self's value slots loaded from one of n
// slots of list from first on or from a list that goes with one of their
// nodes (a node no one else holds).
void FindLoadedFrom(const ProgramInstance& self, const ScriptValueArray& list, int32_t first,
                    int32_t n, std::vector<int32_t>& lost) {
    const ScriptValue* const values = self.values;
    // Holds the indices not yet matched. Values without a variable cannot be affected and are left
    // out from the start, and the search ends early once this is empty.
    std::vector<int32_t> loaded;
    for (int32_t i = 0; i < self.valueCount; ++i) {
        if (values[i].variable != nullptr) loaded.push_back(i);
    }
    struct Span {
        const ScriptValueArray* list;
        int32_t first;
        int32_t n;
    };
    // A stack of ranges still to be searched stands in for recursion, so deeply nested arrays do
    // not use up the call stack.
    std::vector<Span> spans{{&list, first, n}};
    while (!loaded.empty() && !spans.empty()) {
        const Span span = spans.back();
        spans.pop_back();
        for (size_t k = 0; k < loaded.size();) {
            if (AmongSlots(values[loaded[k]].variable, *span.list, span.first, span.n)) {
                lost.push_back(loaded[k]);
                // The last entry takes the place of the matched one and k stays, so the entry
                // moved in is tested too. A matched index leaves the list and cannot be added to
                // lost twice.
                loaded[k] = loaded.back();
                loaded.pop_back();
            } else {
                ++k;
            }
        }
        // A node someone else holds keeps its list.
        for (int32_t k = span.first; k < span.first + span.n; ++k) {
            const ScriptValueNode* node = (*span.list)[k].node;
            // A count of 1 means the slot is the node's only holder, so the node and its list go
            // with the slot. At 2 or more the list outlives it, and values loaded from it stay
            // valid.
            if (node != nullptr && node->referenceCount == 1 && node->elements.count > 0) {
                spans.push_back({&node->elements, 0, node->elements.count});
            }
        }
    }
}

// Empties the value slots FindLoadedFrom found, once their list is gone.
void EmptyValues(ProgramInstance& self, const std::vector<int32_t>& lost) {
    // The values are reached by index in the instance. ReleaseContents comes first because it
    // needs the contents that Clear then resets.
    for (const int32_t i : lost) {
        self.values[i].ReleaseContents();
        self.values[i].Clear();
    }
}

}  // namespace

// Prepares the instance's values for n slots leaving the list; the list itself is left to the
// caller. Values loaded from the leaving slots are emptied, those from later slots move down by n.
// Dropping 2 from index 1 of 5 makes a value on element 3 point to element 1.
void ProgramInstance::DropElements(const ScriptValueArray& list, int32_t first, int32_t n) {
    if (n <= 0 || first < 0 || first + n > list.count) return;
    std::vector<int32_t> lost;
    FindLoadedFrom(*this, list, first, n, lost);
    EmptyValues(*this, lost);
    const int32_t after = list.count - first - n;
    if (after == 0) return;
    for (int32_t i = 0; i < valueCount; ++i) {
        ScriptValue& value = values[i];
        if (AmongSlots(value.variable, list, first + n, after)) value.variable -= n;
    }
}

void ProgramInstance::FollowMovedSlots(const ScriptValueArray& list, int32_t from, int32_t n,
                                       int32_t to) {
    if (to < 0) to = 0;
    // Only moves towards the front are followed. A range that reaches past the end, or holds
    // nothing, changes nothing.
    if (to >= from || n <= 0 || from + n > list.count) return;
    for (int32_t i = 0; i < valueCount; ++i) {
        ScriptValue& value = values[i];
        // The slots passed over go up by n and the moved ones go down. With from 4, n 2 and to 1,
        // elements 1 to 3 become 3 to 5, while 4 and 5 become 1 and 2. The else matters: element
        // 3, just moved to 5, would otherwise be taken for a moved one and end up at 2.
        if (AmongSlots(value.variable, list, to, from - to)) {
            value.variable += n;
        } else if (AmongSlots(value.variable, list, from, n)) {
            value.variable -= from - to;
        }
    }
}

// The slot must already have a node. The result is that of StoreIntoSlot, passed on unchanged.
bool ProgramInstance::StoreOverElements(ScriptElementSlot* slot, ScriptValue& value, bool replace,
                                        bool share) {
    // The old list goes unless the slot's node is only let go of (a share)
    // and someone else still holds it.
    const ScriptValueNode* old = slot->node;
    // An array or program value that comes from a variable counts as a share below even when the
    // share flag is not set.
    const bool array = value.type == kScriptArray || value.type == kScriptProgram;
    const ScriptValueNode* source = value.variable != nullptr ? value.variable->node : nullptr;
    const bool kept = (share || (value.variable != nullptr && array)) && !replace &&
                      (old->referenceCount > 1 || source == old);
    // The value slots loaded from the list are found first (the value may be
    // one, and the store reads it) and emptied once it is gone.
    std::vector<int32_t> lost;
    if (!kept) FindLoadedFrom(*this, old->elements, 0, old->elements.count, lost);
    const bool leftElements = StoreIntoSlot(context, slot, value, replace, share);
    EmptyValues(*this, lost);
    return leftElements;
}

ScriptElementSlot* ProgramInstance::FindElement(const ScriptValue& value, TextRef name) {
    // A variable's node comes first; the elements the value carries itself are searched only when
    // it has no variable. The const_cast is there because the caller gets a slot it can write to.
    ScriptValueArray* list = value.variable != nullptr
                                 ? NodeElements(value)
                                 : const_cast<ScriptValueArray*>(&value.elements);
    if (list == nullptr) return nullptr;
    for (ScriptElementSlot& slot : *list) {
        if (slot.name.Equals(name)) return &slot;
    }
    return nullptr;
}

ScriptElementSlot* ProgramInstance::GetOrAddElement(ScriptElementSlot* slot, TextRef name) {
    ScriptValueNode* node = SlotNode(*this, slot);
    if (node == nullptr) return nullptr;
    if (node->type == kScriptArray) {
        for (int32_t i = 0; i < node->elements.count; ++i) {
            if (!node->elements[i].name.Equals(name)) continue;
            // Setting the count to what it already is adds and cuts no element, but a watcher
            // still hears of it.
            SetArrayCount(slot, node->elements.count);
            return &slot->node->elements[i];
        }
    }
    // Anything but an array counts as empty, so other content is replaced by an array of one
    // element.
    const int32_t count = node->type == kScriptArray ? node->elements.count : 0;
    // The count's releases may run code that lets the variable go (a stop,
    // the scene's end), and its slot with it: the element is taken from the
    // node, held meanwhile, and only while someone else still holds it.
    ++node->referenceCount;
    SetArrayCount(slot, count + 1);
    ScriptValueArray& list = node->elements;
    // With 3 elements before, the new one is at index 3 and is handed out only if the list has
    // exactly 4 now. Another length means code run meanwhile changed the array.
    ScriptElementSlot* element =
        node->referenceCount > 1 && list.count == count + 1 ? &list[count] : nullptr;
    if (element != nullptr) element->name = String(name.data, name.length);
    node->Release();
    return element;
}

// The slot gets its name before SetArrayCount shows it to a watcher. An n of 0 makes an empty
// array, while a negative n or an index outside the list is refused before anything is changed.
ScriptElementSlot* ProgramInstance::SetNamedArray(ScriptValueArray& list, int32_t index,
                                                  TextRef name, int32_t n) {
    if (index < 0 || index >= list.count || n < 0) return nullptr;
    ScriptElementSlot* slot = &list[index];
    slot->name = String(name.data, name.length);
    SetArrayCount(slot, n);
    return slot;
}

// x must be a valid variable index. Only this slot lets go of the old node, so anyone else who
// holds it keeps the old value and does not see what is written to the new local.
void ProgramInstance::NewLocal(int32_t x) {
    // Out of the slot before its release, which can run outside code that
    // stops this instance: that stop lets the variables go and finds this
    // one gone. Once they went there is no slot for a new node.
    ScriptValueNode* const old = variables[x].node;
    variables[x].node = nullptr;
    if (old != nullptr) {
        old->Release();
        if (x >= variables.count) return;
    }
    ScriptElementSlot* const slot = Local(x);
    if ((flags & kInstanceLocalTrace) != 0) {
        TextBuilder out;
        out.Append(TextRef("new local: "));
        out.Append(slot->name.View());
        ScriptRunHooks& hooks = RunHooks();
        hooks.ReportNotice(this, out.Text());
        hooks.DebuggerHook(*this);
    }
}

// Loads the element into a temporary first, so the store takes the same path through
// AssignVariable as the other setters.
void ProgramInstance::SetFromElement(ScriptElementSlot* slot, ScriptElementSlot* element) {
    ScriptValue value;
    value.BindVariable(element);
    AssignVariable(slot, value, true);
}

void ProgramInstance::SetValue(ScriptElementSlot* slot, ScriptValue& value) {
    AssignVariable(slot, value, true);
}

void ProgramInstance::SetNumber(ScriptElementSlot* slot, float x) {
    ScriptValue value;
    value.SetNumber(x);
    AssignVariable(slot, value, true);
}

// Each value other than zero becomes exactly 1, so 0.5 and -3 are stored as 1. NaN differs from
// zero and is stored as 1 too, while -0.0 gives 0.
void ProgramInstance::SetBool(ScriptElementSlot* slot, float x) {
    SetNumber(slot, x != 0.0f ? 1.0f : 0.0f);
}

void ProgramInstance::SetString(ScriptElementSlot* slot, TextRef text) {
    ScriptValue value;
    value.SetString(text);
    AssignVariable(slot, value, true);
}

void ProgramInstance::SetWideString(ScriptElementSlot* slot, WTextRef text) {
    ScriptValue value;
    value.SetWString(text);
    AssignVariable(slot, value, true);
}

void ProgramInstance::SetObject(ScriptElementSlot* slot, int32_t typeCode, void* object) {
    ScriptValue value;
    value.SetObject(typeCode, object);
    AssignVariable(slot, value, true);
}

void ProgramInstance::SetVector(ScriptElementSlot* slot, int32_t n, const float* components) {
    ScriptValue value;
    value.SetVector(n, components);
    AssignVariable(slot, value, true);
}

// Gives the element at index i with its name set, lengthening the array when needed. The returned
// slot is good only until the list changes again, so the setters below use it at once.
ScriptElementSlot* ProgramInstance::NamedElement(ScriptElementSlot* array, int32_t i,
                                                 TextRef name) {
    if (i < 0 || i >= kMaxArrayElements) return nullptr;
    ScriptValueNode* node = SlotNode(*this, array);
    if (node == nullptr) return nullptr;
    // The count's releases may run code that lets the variable go (a stop,
    // the scene's end), and its slot with it: the element is taken from the
    // node, held meanwhile, and only while someone else still holds it.
    ++node->referenceCount;
    // An element that already exists skips the count write, so it keeps its content, watchers hear
    // nothing of a count and only its name changes. With 2 elements and i = 4 the array gets 5.
    if (node->type != kScriptArray || i >= node->elements.count) {
        const int32_t count = node->type == kScriptArray ? node->elements.count : 0;
        SetArrayCount(array, i >= count ? i + 1 : count);
    }
    ScriptValueArray& list = node->elements;
    ScriptElementSlot* element = node->referenceCount > 1 && i < list.count ? &list[i] : nullptr;
    if (element != nullptr) element->name = String(name.data, name.length);
    node->Release();
    return element;
}

namespace {

// The index of an element slot of the array variable, -1 when it is none.
int32_t ArrayElementIndex(const ScriptElementSlot* array, const ScriptElementSlot* element) {
    // Gives -1 also for a variable that is no array or a null element, so callers can pass a
    // source of unknown origin and just test the sign.
    const ScriptValueNode* node = array != nullptr ? array->node : nullptr;
    if (node == nullptr || node->type != kScriptArray || element == nullptr) return -1;
    return node->elements.IndexOf(element);
}

}  // namespace

// The source may be an element of the array itself, whose list the naming
// grows (and moves): it is taken again at its index afterwards.
void ProgramInstance::SetNamedElementFromElement(ScriptElementSlot* array, int32_t i, TextRef name,
                                                 ScriptElementSlot* element) {
    const int32_t from = ArrayElementIndex(array, element);
    if (ScriptElementSlot* slot = NamedElement(array, i, name)) {
        // The pointer given by the caller may refer to storage that NamedElement left behind; the
        // index taken before still names the same element.
        if (from >= 0) element = &array->node->elements[from];
        SetFromElement(slot, element);
    }
}

// The value may also have been loaded from the variable itself, whose
// object the turn into an array lets go of: the value's object is held
// until it is stored.
void ProgramInstance::SetNamedElementValue(ScriptElementSlot* array, int32_t i, TextRef name,
                                           ScriptValue& value) {
    const int32_t from = ArrayElementIndex(array, value.variable);
    // Type and object are copied out because value may be changed by the store, and the release at
    // the end must match the reference added here.
    const int32_t type = value.type;
    void* const object = value.object;
    AddRefScriptObject(type, object);
    if (ScriptElementSlot* slot = NamedElement(array, i, name)) {
        if (from >= 0) value.variable = &array->node->elements[from];
        AssignVariable(slot, value, true);
    } else {
        // Without a slot the value is not stored, so it is let go of here, still before the extra
        // reference is given back.
        value.ReleaseUnstored();
    }
    ReleaseScriptObject(type, object);
}

// Nothing is stored, and nothing reported, when NamedElement gives no slot. The other typed
// setters for an index work the same way.
void ProgramInstance::SetNamedElement(ScriptElementSlot* array, int32_t i, TextRef name, float x) {
    if (ScriptElementSlot* slot = NamedElement(array, i, name)) SetNumber(slot, x);
}

void ProgramInstance::SetNamedElementBool(ScriptElementSlot* array, int32_t i, TextRef name,
                                          float x) {
    if (ScriptElementSlot* slot = NamedElement(array, i, name)) SetBool(slot, x);
}

void ProgramInstance::SetNamedElementString(ScriptElementSlot* array, int32_t i, TextRef name,
                                            TextRef text) {
    if (ScriptElementSlot* slot = NamedElement(array, i, name)) SetString(slot, text);
}

void ProgramInstance::SetNamedElementWide(ScriptElementSlot* array, int32_t i, TextRef name,
                                          WTextRef text) {
    if (ScriptElementSlot* slot = NamedElement(array, i, name)) SetWideString(slot, text);
}

void ProgramInstance::SetNamedElementObject(ScriptElementSlot* array, int32_t i, TextRef name,
                                            int32_t typeCode, void* object) {
    if (ScriptElementSlot* slot = NamedElement(array, i, name)) SetObject(slot, typeCode, object);
}

void ProgramInstance::SetNamedElementVector(ScriptElementSlot* array, int32_t i, TextRef name,
                                            int32_t n, const float* components) {
    if (ScriptElementSlot* slot = NamedElement(array, i, name)) SetVector(slot, n, components);
}

// Only finds elements and adds none, unlike NamedElement. A null array is accepted and gives null.
ScriptElementSlot* ProgramInstance::ElementNamed(ScriptElementSlot* array, TextRef name) {
    return array != nullptr ? ScriptValueNode::FindElement(array, name) : nullptr;
}

// A name the array lacks leaves it unchanged and raises no error. The setters for a name that
// follow rely on ElementNamed in the same way.
void ProgramInstance::SetElementNumber(ScriptElementSlot* array, TextRef name, float x) {
    if (ScriptElementSlot* slot = ElementNamed(array, name)) SetNumber(slot, x);
}

void ProgramInstance::SetElementBool(ScriptElementSlot* array, TextRef name, float x) {
    if (ScriptElementSlot* slot = ElementNamed(array, name)) SetBool(slot, x);
}

void ProgramInstance::SetElementString(ScriptElementSlot* array, TextRef name, TextRef text) {
    if (ScriptElementSlot* slot = ElementNamed(array, name)) SetString(slot, text);
}

void ProgramInstance::SetElementWide(ScriptElementSlot* array, TextRef name, WTextRef text) {
    if (ScriptElementSlot* slot = ElementNamed(array, name)) SetWideString(slot, text);
}

void ProgramInstance::SetElementObject(ScriptElementSlot* array, TextRef name, int32_t typeCode,
                                       void* object) {
    if (ScriptElementSlot* slot = ElementNamed(array, name)) SetObject(slot, typeCode, object);
}

void ProgramInstance::SetElementVector(ScriptElementSlot* array, TextRef name, int32_t n,
                                       const float* components) {
    if (ScriptElementSlot* slot = ElementNamed(array, name)) SetVector(slot, n, components);
}

// Needs no instance: the node is filled directly and not through AssignVariable, and the type,
// number, text and object are what is carried over. False means that no slot or no node could be
// had.
bool ScriptValueArray::SetByName(TextRef name, const ScriptValue& value, ScriptNodeList* context) {
    ScriptElementSlot* slot = nullptr;
    for (ScriptElementSlot& s : *this) {
        if (s.name.Equals(name)) {
            slot = &s;
            break;
        }
    }
    if (slot == nullptr) {
        const int i = AddSlot();
        if (i < 0) return false;
        // The address is taken after AddSlot, since adding a slot may move the storage.
        slot = &data[i];
        slot->name = String(name.data, name.length);
    }
    if (slot->node == nullptr && ScriptValueNode::NewElementNode(slot, context) == nullptr) {
        return false;
    }
    ScriptValueNode* node = slot->node;
    // The new object's reference first: the node may hold the same one.
    AddRefScriptObject(value.type, value.object);
    node->ClearContents();
    node->type = value.type;
    node->number = value.number;
    node->text = value.text;
    node->object = value.object;
    return true;
}

}  // namespace script
