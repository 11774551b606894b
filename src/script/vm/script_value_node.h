// Reference-counted value nodes: what variables, array elements and bound
// arguments point at. A node holds the same data as a value except the
// variable pointer and the flags, owns what it holds (a reference on its
// module, event, table tree or class object, its text, its elements' nodes)
// and belongs to the node list of a script context.
#pragma once

#include <cstdint>
#include <new>

#include "runtime/base/counted_string.h"
#include "script/script_namespace.h"
#include "script/vm/script_value.h"
#include "script/vm/script_value_array.h"

namespace script {

struct ScriptNodeList;

struct ScriptValueNode {
    ScriptValueNode* prev = nullptr;
    ScriptValueNode* next = nullptr;
    // The list the node is linked in, which takes its block back.
    ScriptNodeList* list = nullptr;
    int32_t type = 0;
    float number = 0.0f;
    String text;
    void* object = nullptr;
    ScriptValueArray elements;
    int32_t referenceCount = 0;
    int32_t visitFlag = 0;  // set while a walk over nested arrays is inside

    ScriptValueNode() = default;
    // A node holding number x with count 1, linked between prev and next
    // of list: each field written once (NewNumberNode's).
    ScriptValueNode(ScriptValueNode* prev, ScriptValueNode* next, ScriptNodeList* list, float x)
        : prev(prev), next(next), list(list), type(kScriptNumber), number(x), referenceCount(1) {}

    // Count - 1; at 0 the contents go, the node leaves its list and its
    // block goes back to the list's spare blocks.
    inline void Release();
    // Release once the count reached 0.
    void ReleaseLast();
    // Releases what the node holds by type (the text stays).
    void ClearContents();
    // When the type differs: ClearContents, then the new type.
    void SetType(int32_t newType);
    // Takes the reference that a node holding (type, object) owns.
    void AddRefObject();
    // Bytes held by the node's object, for memory statistics.
    int32_t ObjectMemorySize() const;

    // The first element of the slot's node named name; null when absent.
    static ScriptElementSlot* FindElement(const ScriptElementSlot* slot, TextRef name);
    // A fresh node with count 1 stored in the slot.
    static inline ScriptValueNode* NewElementNode(ScriptElementSlot* slot, ScriptNodeList* context);
    // NewElementNode, the node then holding number x; null when memory
    // runs out.
    static inline ScriptValueNode* NewNumberNode(ScriptElementSlot* slot, ScriptNodeList* context,
                                                 float x);
    static void FlagTree(ScriptValueNode* node);
    static void UnflagTree(ScriptValueNode* node);
};

// Spare node blocks a list keeps at most.
constexpr int32_t kMaxSpareNodes = 1 << 16;

// The doubly linked list of every node made for one script context, between
// two sentinels.
struct ScriptNodeList {
    ScriptNodeList();
    // Nodes still linked leave the list (their holders free them); the
    // spare blocks are freed.
    ~ScriptNodeList();
    ScriptNodeList(const ScriptNodeList&) = delete;
    ScriptNodeList& operator=(const ScriptNodeList&) = delete;

    // A zeroed node (count 0; callers set 1 when they store it) appended to
    // the list; null when memory runs out.
    ScriptValueNode* NewNode() {
        if (spareBlocks == nullptr) return NewBlockNode();
        void* block = spareBlocks;
        spareBlocks = *static_cast<void**>(block);
        --spareCount;
        ScriptValueNode* node = new (block) ScriptValueNode();
        Append(node);
        return node;
    }
    // NewNode when no spare block is left.
    ScriptValueNode* NewBlockNode();
    // Destroys a node that has left the list and keeps its block for the
    // next node (scripts make and drop nodes for every call and array);
    // the block is freed when enough are kept.
    void Recycle(ScriptValueNode* node);
    // Recycle of a node that holds nothing to destroy: no text, no object,
    // no element storage.
    void RecycleEmpty(ScriptValueNode* node) {
        if (spareCount >= kMaxSpareNodes) {
            Recycle(node);
            return;
        }
        *reinterpret_cast<void**>(node) = spareBlocks;
        spareBlocks = node;
        ++spareCount;
    }
    // Appends a node that is linked in no list.
    void Append(ScriptValueNode* node) {
        node->list = this;
        node->prev = tail.prev;
        node->next = &tail;
        tail.prev->next = node;
        tail.prev = node;
    }
    int32_t Count() const;
    bool IsEmpty() const { return head.next == &tail; }

    ScriptValueNode head;
    ScriptValueNode tail;
    // Blocks of recycled nodes, linked through their first word.
    void* spareBlocks = nullptr;
    int32_t spareCount = 0;
};

inline ScriptValueNode* ScriptValueNode::NewElementNode(ScriptElementSlot* slot,
                                                        ScriptNodeList* context) {
    ScriptValueNode* node = context->NewNode();
    if (node == nullptr) return nullptr;
    node->referenceCount = 1;
    slot->node = node;
    return node;
}

inline ScriptValueNode* ScriptValueNode::NewNumberNode(ScriptElementSlot* slot,
                                                       ScriptNodeList* context, float x) {
    // NewNode's steps with the number, count and links stored at once
    // rather than over a zeroed node.
    if (void* const block = context->spareBlocks; block != nullptr) [[likely]] {
        context->spareBlocks = *static_cast<void**>(block);
        --context->spareCount;
        ScriptValueNode* const last = context->tail.prev;
        ScriptValueNode* const node = new (block) ScriptValueNode(last, &context->tail, context, x);
        last->next = node;
        context->tail.prev = node;
        slot->node = node;
        return node;
    }
    ScriptValueNode* node = context->NewBlockNode();
    if (node == nullptr) return nullptr;
    node->type = kScriptNumber;
    node->number = x;
    node->referenceCount = 1;
    slot->node = node;
    return node;
}

// Most nodes die holding a plain number: they leave their list and their
// block is kept without a call.
inline void ScriptValueNode::Release() {
    if (--referenceCount > 0) return;
    // One test for the three owned parts.
    if ((reinterpret_cast<uintptr_t>(object) | reinterpret_cast<uintptr_t>(elements.data) |
         reinterpret_cast<uintptr_t>(text.Data())) != 0 ||
        list == nullptr) {
        ReleaseLast();
        return;
    }
    prev->next = next;
    next->prev = prev;
    list->RecycleEmpty(this);
}

// The reference a holder of (type, object) owns: taken, and dropped.
void AddRefScriptObject(int32_t type, void* object);
void ReleaseScriptObject(int32_t type, void* object);

}  // namespace script
