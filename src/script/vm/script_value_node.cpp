#include "script/vm/script_value_node.h"

#include <new>

#include "script/vm/node_walk_stack.h"
#include "script/vm/script_event.h"
#include "script/vm/script_object_class.h"
#include "script/vm/script_value.h"
#include "script/vm/script_value_services.h"

namespace script {

void AddRefScriptObject(int32_t type, void* object) {
    if (object == nullptr) return;
    const ScriptValueServices& services = ScriptServices();
    switch (type) {
        case kScriptProgram:
            services.addRefModule(static_cast<ScriptModule*>(object));
            return;
        case kScriptEvent:
            static_cast<ScriptEvent*>(object)->AddRef();
            return;
        case kScriptTable:
            services.addRefTable(static_cast<TableNode*>(object));
            return;
        default:
            break;
    }
    if (type < kScriptClassStep) return;
    const ScriptObjectClass* record = ScriptObjectClass::Get(type);
    if (record != nullptr && record->addReference != nullptr) record->addReference(object);
}

void ReleaseScriptObject(int32_t type, void* object) {
    if (object == nullptr) return;
    const ScriptValueServices& services = ScriptServices();
    switch (type) {
        case kScriptProgram:
            services.releaseModule(static_cast<ScriptModule*>(object));
            return;
        case kScriptEvent:
            static_cast<ScriptEvent*>(object)->Release();
            return;
        case kScriptTable:
            services.releaseTable(static_cast<TableNode*>(object));
            return;
        default:
            break;
    }
    if (type < kScriptClassStep) return;
    const ScriptObjectClass* record = ScriptObjectClass::Get(type);
    if (record != nullptr && record->release != nullptr) record->release(object);
}

void ScriptValueNode::ReleaseLast() {
    ClearContents();
    if (prev != nullptr) prev->next = next;
    if (next != nullptr) next->prev = prev;
    if (list != nullptr) {
        list->Recycle(this);
    } else {
        delete this;
    }
}

namespace {

// The object is forgotten with its reference, so that a second clear cannot
// drop it twice.
void ReleaseNodeObject(ScriptValueNode* node) {
    void* held = node->object;
    node->object = nullptr;
    ReleaseScriptObject(node->type, held);
}

}  // namespace

void ScriptValueNode::ClearContents() {
    // Most nodes hold a plain number or text. A release below may run code
    // that stores into this node again (a script writing the variable being
    // cleared): the list is walked out of the node, and what was stored
    // meanwhile goes as well, so that the node ends empty.
    while (object != nullptr || elements.data != nullptr) {
        ReleaseNodeObject(this);
        ScriptValueArray own = std::move(elements);
        // The element nodes are released in order, each one that dies with
        // elements of its own entirely (its object, its elements, then the
        // node) before the next, as calls into Release would; the nodes
        // entered wait on a stack of their own, so that a list nested as
        // deep as it is long does not run the call stack out.
        struct Frame {
            ScriptValueNode* node;  // null for this node's own list
            ScriptValueArray* list;
            int32_t next;
        };
        NodeWalkStack<Frame> entered;
        Frame at{nullptr, &own, 0};
        for (;;) {
            if (at.next < at.list->count) {
                ScriptElementSlot& slot = (*at.list)[at.next++];
                ScriptValueNode* const child = slot.node;
                slot.node = nullptr;
                if (child == nullptr) continue;
                if (child->referenceCount > 1 || child->elements.data == nullptr) {
                    child->Release();
                    continue;
                }
                --child->referenceCount;
                ReleaseNodeObject(child);
                entered.Push(at);
                at = Frame{child, &child->elements, 0};
                continue;
            }
            at.list->clear();
            if (at.node == nullptr) break;
            // Its contents are gone: the node leaves its list.
            ScriptValueNode* const done = at.node;
            at = entered.Pop();
            done->ReleaseLast();
        }
    }
}

void ScriptValueNode::SetType(int32_t newType) {
    if (type == newType) return;
    ClearContents();
    type = newType;
}

void ScriptValueNode::AddRefObject() {
    AddRefScriptObject(type, object);
}

int32_t ScriptValueNode::ObjectMemorySize() const {
    if (type == kScriptEvent) {
        const auto* event = static_cast<const ScriptEvent*>(object);
        if (event == nullptr) return 0;
        return static_cast<int32_t>(sizeof(ScriptEvent)) + event->name.Length();
    }
    if (type < kScriptClassStep || object == nullptr) return 0;
    const ScriptObjectClass* record = ScriptObjectClass::Get(type);
    if (record == nullptr || record->memorySize == nullptr) return 0;
    return record->memorySize(object);
}

ScriptElementSlot* ScriptValueNode::FindElement(const ScriptElementSlot* slot, TextRef name) {
    if (slot == nullptr || slot->node == nullptr) return nullptr;
    for (ScriptElementSlot& element : slot->node->elements) {
        if (element.name.Equals(name)) return &element;
    }
    return nullptr;
}

void ScriptValueNode::FlagTree(ScriptValueNode* node) {
    if (node == nullptr || node->visitFlag != 0) return;
    node->visitFlag = 1;
    for (ScriptElementSlot& slot : node->elements) FlagTree(slot.node);
}

void ScriptValueNode::UnflagTree(ScriptValueNode* node) {
    if (node == nullptr || node->visitFlag == 0) return;
    node->visitFlag = 0;
    for (ScriptElementSlot& slot : node->elements) UnflagTree(slot.node);
}

ScriptNodeList::ScriptNodeList() {
    head.next = &tail;
    tail.prev = &head;
}

ScriptNodeList::~ScriptNodeList() {
    // Nodes still held elsewhere outlive the list: they leave it, so that
    // their release touches nothing of it and frees them.
    ScriptValueNode* node = head.next;
    while (node != &tail) {
        ScriptValueNode* next = node->next;
        node->prev = nullptr;
        node->next = nullptr;
        node->list = nullptr;
        node = next;
    }
    head.next = &tail;
    tail.prev = &head;
    while (spareBlocks != nullptr) {
        void* next = *static_cast<void**>(spareBlocks);
        ::operator delete(spareBlocks);
        spareBlocks = next;
    }
    spareCount = 0;
}

ScriptValueNode* ScriptNodeList::NewBlockNode() {
    auto* node = new (std::nothrow) ScriptValueNode();
    if (node == nullptr) return nullptr;
    Append(node);
    return node;
}

void ScriptNodeList::Recycle(ScriptValueNode* node) {
    if (spareCount >= kMaxSpareNodes) {
        delete node;
        return;
    }
    node->~ScriptValueNode();
    *reinterpret_cast<void**>(node) = spareBlocks;
    spareBlocks = node;
    ++spareCount;
}

int32_t ScriptNodeList::Count() const {
    int32_t n = 0;
    for (const ScriptValueNode* node = head.next; node != &tail; node = node->next) ++n;
    return n;
}

}  // namespace script
