/*
 * Shared helpers behind the native functions: error reports, range-checked truncation, element
 * lists, value node copies and integers stored as bytes. An array value either refers to a
 * variable, whose node owns the elements, or holds its elements itself, and ArrayElementsOf
 * settles which before a list is read. Copies are built from fresh nodes of a ScriptNodeList, each
 * starting with one reference and taking another on the object it shares with its source. While a
 * copy runs, the source nodes carry a visitFlag that is cleared again on the way out.
 */
#include "script/library/builtin_support.h"

#include <algorithm>
#include <cstring>

#include "runtime/base/text_builder.h"
#include "script/vm/node_walk_stack.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_context.h"
#include "script/vm/script_value_node.h"
#include "script/vm/script_value_services.h"

namespace script {

// Without a caller the message is dropped, so natives may report unconditionally and then just
// return.
void ReportCallError(NativeCall* call, const char* message) {
    if (call->caller != nullptr) call->caller->ReportError(TextRef(message));
}

void ReportCallValueError(NativeCall* call, const char* message, const ScriptValue& value) {
    if (call->caller != nullptr) call->caller->ReportValueError(message, value);
}

int32_t TruncateToInt32(float x) {
    // 2^31 is the first float past the range; NaN fails both tests.
    if (x >= -2147483648.0f && x < 2147483648.0f) return static_cast<int32_t>(x);
    return INT32_MIN;
}

int64_t TruncateToInt64(float x) {
    // Both bounds are powers of two and so exact as floats. INT64_MAX is not: as a float it rounds
    // up to 2^63, and a <= test against it would let 2^63 through to an overflowing cast.
    if (x >= -9223372036854775808.0f && x < 9223372036854775808.0f) return static_cast<int64_t>(x);
    return INT64_MIN;
}

ScriptValueArray* ArrayElementsOf(ScriptValue& value) {
    if (value.variable != nullptr) {
        return value.variable->node != nullptr ? &value.variable->node->elements : nullptr;
    }
    return &value.elements;
}

ScriptValueArray* ArrayVariableArgument(NativeCall* call, int32_t i) {
    ScriptValue& argument = call->arguments[i];
    if (argument.variable == nullptr || argument.variable->node == nullptr) {
        ReportCallError(call, kArrayVariableRequired);
        return nullptr;
    }
    return &argument.variable->node->elements;
}

void LoadElement(ScriptValue& value, ScriptElementSlot& slot) {
    value.BindVariable(&slot);
}

ScriptNodeList* CallerNodes(NativeCall* call) {
    return &call->caller->context->nodes;
}

namespace {

// A fresh node (count 1) holding node's type, number, text and object, with
// room for its elements; null when memory runs out.
ScriptValueNode* CopyNodeHead(ScriptNodeList* nodes, const ScriptValueNode* node) {
    ScriptValueNode* copy = nodes->NewNode();
    if (copy == nullptr) return nullptr;
    copy->referenceCount = 1;
    if (node == nullptr) return copy;
    copy->type = node->type;
    copy->number = node->number;
    copy->text = node->text;
    copy->object = node->object;
    // The object pointer was copied raw, so the copy must count a reference of its own or the two
    // nodes would release the same one.
    copy->AddRefObject();
    const int32_t n = node->elements.count;
    // Only the slots are made here; CopyValueNode fills in their names and nodes.
    if (n > 0) copy->elements.Resize(n);
    return copy;
}

}  // namespace

ScriptValueNode* CopyValueNode(ScriptNodeList* nodes, ScriptValueNode* node) {
    ScriptValueNode* copy = CopyNodeHead(nodes, node);
    // A null node leaves here too: its copy has no elements, so node is not dereferenced below.
    if (copy == nullptr || copy->elements.count == 0) return copy;
    // Depth first, each element copied whole before the next, as a call per
    // element would; the nodes entered wait on a stack of their own, so that
    // a list nested as deep as it is long does not run the call stack out.
    // A node being copied is flagged: an element leading back to it is
    // shared, not copied again (a loop).
    struct Frame {
        ScriptValueNode* from;
        ScriptValueNode* to;
        int32_t next;
    };
    NodeWalkStack<Frame> entered;
    Frame at{node, copy, 0};
    // The root is flagged before the walk, so that an element leading straight back to it is
    // already seen as a loop.
    node->visitFlag = 1;
    for (;;) {
        if (at.next < at.to->elements.count) {
            const ScriptElementSlot& from = at.from->elements[at.next];
            ScriptElementSlot& to = at.to->elements[at.next];
            // Advanced before the frame can be pushed, so that a popped frame resumes at the slot
            // after the child just finished.
            ++at.next;
            to.name = from.name;
            ScriptValueNode* const child = from.node;
            if (child == nullptr) continue;
            if (child->visitFlag != 0) {
                // The slot now holds the source's own node, not its copy, and needs a reference
                // for it.
                ++child->referenceCount;
                to.node = child;
                continue;
            }
            ScriptValueNode* const childCopy = CopyNodeHead(nodes, child);
            to.node = childCopy;
            // Running out of memory for one child leaves its slot null and goes on with the next;
            // the copy is still returned.
            if (childCopy == nullptr || childCopy->elements.count == 0) continue;
            child->visitFlag = 1;
            entered.Push(at);
            at = Frame{child, childCopy, 0};
            continue;
        }
        // Cleared on leaving, so the flag marks only nodes on the current path. If A holds B in
        // two slots, B is copied twice; if B holds A, that inner slot shares the source A.
        at.from->visitFlag = 0;
        if (entered.Empty()) return copy;
        at = entered.Pop();
    }
}

void LoadTableChild(ScriptValue& dest, const TableNode* child) {
    const ScriptValueServices& services = ScriptServices();
    if (services.tableChildCount(child) > 0) {
        dest.SetObject(kScriptTable, const_cast<TableNode*>(child));
    } else if (const ScriptValue* value = services.tableValue(child)) {
        dest.Assign(*value);
    } else {
        dest.Clear();
    }
}

ScriptValueNode* NodeFromValue(ScriptNodeList* nodes, ScriptValue& value) {
    ScriptValueNode* node = nodes->NewNode();
    if (node == nullptr) return nullptr;
    node->referenceCount = 1;
    node->type = value.type;
    node->number = value.number;
    node->text = value.text;
    node->object = value.object;
    node->AddRefObject();
    if (value.type != kScriptArray && value.type != kScriptProgram) return node;
    ScriptValueArray* list = ArrayElementsOf(value);
    // When the slots cannot be had, the node is returned with its head alone, not null.
    if (list == nullptr || list->count == 0 || !node->elements.Resize(list->count)) return node;
    for (int32_t i = 0; i < list->count; ++i) {
        node->elements[i].name = (*list)[i].name;
        if ((*list)[i].node != nullptr) {
            node->elements[i].node = CopyValueNode(nodes, (*list)[i].node);
        }
    }
    return node;
}

int32_t GrowElements(ScriptValueArray& list, int32_t n, ScriptValue* value) {
    // The index is taken before inserting, since a pointer into the old storage could not be
    // compared afterwards. With 3 slots, n = 2 and value on slot 1, the value is pointed at the
    // new list[1] and 3 is returned.
    const int32_t inside = value != nullptr ? list.IndexOf(value->variable) : -1;
    const int32_t first = list.count;
    if (n <= 0 || list.InsertSlots(first, n) < 0) return -1;
    if (inside >= 0) value->variable = &list[inside];
    return first;
}

void MoveSlotsTo(ScriptValueArray& list, int32_t from, int32_t n, int32_t to) {
    if (to < 0) to = 0;
    if (to >= from || n <= 0) return;
    // With slots a b c d e, from = 3, n = 2 and to = 1, the rotation gives a d e b c. Slots only
    // change places, so no node's count changes.
    std::rotate(&list[to], &list[from], &list[from] + n);
}

void RemoveSlot(ScriptValueArray& list, int32_t i) {
    ScriptElementSlot& slot = list[i];
    ScriptValueNode* node = slot.node;
    // The slot must give up its node and name first, because the move below overwrites its bytes
    // without running a destructor.
    slot.node = nullptr;
    slot.name.Release();
    memmove(static_cast<void*>(&list[i]), static_cast<void*>(&list[i + 1]),
            sizeof(ScriptElementSlot) * static_cast<size_t>(list.count - i - 1));
    // The last slot's bytes now stand twice after the move; lowering the count leaves each node
    // and name one owner.
    --list.count;
    // Released last: the node's contents may lead back to this list.
    if (node != nullptr) node->Release();
}

int64_t BinaryToInt64(TextRef bytes) {
    const int32_t n = bytes.length < 8 ? bytes.length : 8;
    if (n <= 0) return 0;
    uint64_t x = 0;
    for (int32_t i = 0; i < n; ++i) {
        x |= uint64_t{static_cast<uint8_t>(bytes.data[i])} << (8 * i);
    }
    // The test on n also keeps the shift below 64, where it would be undefined. The single byte FF
    // gives -1, while 80 00 gives 128 because its top byte is clear. Bytes after the eighth are
    // ignored.
    if (n < 8 && (static_cast<uint8_t>(bytes.data[n - 1]) & 0x80) != 0) {
        x |= ~uint64_t{0} << (8 * n);
    }
    return static_cast<int64_t>(x);
}

int32_t Int64ToBinary(int64_t x, uint8_t out[8]) {
    const auto bits = static_cast<uint64_t>(x);
    for (int32_t i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
    const uint8_t sign = x < 0 ? 0xFF : 0x00;
    int32_t n = 8;
    while (n > 1 && out[n - 1] == sign) --n;
    // The kept top byte must read back with the value's sign.
    const bool topSet = (out[n - 1] & 0x80) != 0;
    // The byte taken back is one just stripped, still in place and equal to sign. For 128
    // stripping leaves 80, which would read as -128, so 80 00 is kept; -1 stays the single byte
    // FF.
    if (n < 8 && topSet != (x < 0)) ++n;
    return n;
}

void SetBinaryValue(ScriptValue& value, const uint8_t* bytes, int32_t n) {
    value.SetString(TextRef(reinterpret_cast<const char*>(bytes), n));
    // Set after SetString, which stores the bytes as a string value; the other way round the
    // binary type would be lost.
    value.type = kScriptBinary;
}

void SetBinaryInt64(ScriptValue& value, int64_t x) {
    uint8_t bytes[8];
    const int32_t n = Int64ToBinary(x, bytes);
    SetBinaryValue(value, bytes, n);
}

}  // namespace script
