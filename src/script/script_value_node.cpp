/*
 * Supplies the memory, reference counting and list handling of script value nodes. Node memory is
 * recycled through a free list kept per thread. When a node's last reference goes, its contents
 * are cleared, which may release child nodes in turn, then the node leaves its list and its block
 * goes back for reuse. Held objects are counted by type code: programs, events and tables have
 * their own paths, and class types go through the hooks of their class record.
 */
#include "script/script_value_node.h"

#include <new>

#include "script/script_event.h"
#include "script/script_object_class.h"
#include "script/script_value.h"
#include "script/script_value_services.h"

namespace {

// Freed node blocks of one thread, linked through their first word. The
// list is bounded, so a burst of nodes (a large array dropped) gives most
// of its memory back.
struct FreeNodeList {
    void* head = nullptr;
    int32_t count = 0;
    // Set once the thread's list is gone: nodes dropped later in the
    // thread's exit go straight back to the heap.
    bool closed = false;

    ~FreeNodeList() {
        Trim();
        closed = true;
    }
    // The link to the next block lies inside the block itself, so it is read before the block is
    // freed.
    void Trim() {
        while (head != nullptr) {
            void* next = *static_cast<void**>(head);
            ::operator delete(head);
            head = next;
        }
        count = 0;
    }
};

// Bound per thread: 1 << 16 is 65536 blocks. A node deleted while that many are cached goes back
// to the heap.
constexpr int32_t kMaxFreeNodes = 1 << 16;

thread_local FreeNodeList t_freeNodes;

}  // namespace

// Only a request of exactly the node's size may take a cached block, since a larger object would
// overrun it. When the list is empty the heap serves the request, and null comes back if that
// fails.
void* ScriptValueNode::operator new(size_t size, const std::nothrow_t&) noexcept {
    FreeNodeList& list = t_freeNodes;
    if (list.head != nullptr && size == sizeof(ScriptValueNode)) {
        void* block = list.head;
        list.head = *static_cast<void**>(block);
        --list.count;
        return block;
    }
    return ::operator new(size, std::nothrow);
}

void* ScriptValueNode::operator new(size_t size) {
    void* block = operator new(size, std::nothrow);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void ScriptValueNode::operator delete(void* block) noexcept {
    if (block == nullptr) return;
    FreeNodeList& list = t_freeNodes;
    if (list.count >= kMaxFreeNodes || list.closed) {
        ::operator delete(block);
        return;
    }
    *static_cast<void**>(block) = list.head;
    list.head = block;
    ++list.count;
}

void ScriptValueNode::TrimFreeNodes() {
    t_freeNodes.Trim();
}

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
    // Other codes below kScriptClassStep have no reference to count. A class whose record lacks
    // the hook is left uncounted.
    if (type < kScriptClassStep) return;
    const ScriptObjectClass* record = ScriptObjectClass::Get(type);
    if (record != nullptr && record->addReference != nullptr) record->addReference(object);
}

// Counterpart of AddRefScriptObject. Both must treat a type the same way, or the object's count
// drifts and it is freed too early or never.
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

// The contents are cleared while the node is still linked, then its neighbours are joined. The
// null tests let a node that belongs to no list be released as well.
void ScriptValueNode::Release() {
    if (--referenceCount > 0) return;
    ClearContents();
    if (prev != nullptr) prev->next = next;
    if (next != nullptr) next->prev = prev;
    delete this;
}

void ScriptValueNode::ClearContents() {
    // Most nodes hold a plain number or text.
    if (object == nullptr && elements.data == nullptr) return;
    // The object is forgotten with its reference, so that a second clear
    // cannot drop it twice.
    void* held = object;
    object = nullptr;
    ReleaseScriptObject(type, held);
    for (ScriptElementSlot& slot : elements) {
        if (slot.node != nullptr) slot.node->Release();
        slot.node = nullptr;
    }
    elements.clear();
}

// The contents are released under the old type, because the type code picks the release routine;
// storing the new type first would send the object to the wrong one. Setting the type a node
// already has keeps its contents.
void ScriptValueNode::SetType(int32_t newType) {
    if (type == newType) return;
    ClearContents();
    type = newType;
}

void ScriptValueNode::AddRefObject() {
    AddRefScriptObject(type, object);
}

// Counts the held object alone, not the node or its elements. An event gives its struct size plus
// the length of its name; a class without a memorySize hook gives 0.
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

// Linear search in which the first match wins. The result points into the element array, so it
// must not be kept across a change to that array.
ScriptElementSlot* ScriptValueNode::FindElement(const ScriptElementSlot* slot, TextRef name) {
    if (slot == nullptr || slot->node == nullptr) return nullptr;
    for (ScriptElementSlot& element : slot->node->elements) {
        if (element.name.Equals(name)) return &element;
    }
    return nullptr;
}

// The one reference set here belongs to the slot. The slot's pointer is overwritten without a
// release, so the slot must be empty on entry; when no node can be made it stays unchanged.
ScriptValueNode* ScriptValueNode::NewElementNode(ScriptElementSlot* slot, ScriptNodeList* context) {
    ScriptValueNode* node = context->NewNode();
    if (node == nullptr) return nullptr;
    node->referenceCount = 1;
    slot->node = node;
    return node;
}

// The flag is set before descending, so an array that contains itself ends the walk, and a node
// shared by two slots is entered once.
void ScriptValueNode::FlagTree(ScriptValueNode* node) {
    if (node == nullptr || node->visitFlag != 0) return;
    node->visitFlag = 1;
    for (ScriptElementSlot& slot : node->elements) FlagTree(slot.node);
}

// Follows the path of FlagTree and stops at nodes without the flag. It has to start at the same
// root with the tree unchanged, or some flags stay set.
void ScriptValueNode::UnflagTree(ScriptValueNode* node) {
    if (node == nullptr || node->visitFlag == 0) return;
    node->visitFlag = 0;
    for (ScriptElementSlot& slot : node->elements) UnflagTree(slot.node);
}

// The two end nodes are never handed out. They give every linked node a neighbour on both sides,
// so NewNode can append without testing for an empty list.
ScriptNodeList::ScriptNodeList() {
    head.next = &tail;
    tail.prev = &head;
}

ScriptValueNode* ScriptNodeList::NewNode() {
    auto* node = new (std::nothrow) ScriptValueNode();
    if (node == nullptr) return nullptr;
    node->prev = tail.prev;
    node->next = &tail;
    tail.prev->next = node;
    tail.prev = node;
    return node;
}

int32_t ScriptNodeList::Count() const {
    int32_t n = 0;
    for (const ScriptValueNode* node = head.next; node != &tail; node = node->next) ++n;
    return n;
}
