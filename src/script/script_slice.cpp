#include "script/script_slice.h"

void ScriptSlice::Add(ProgramInstance* instance) {
    instance->sliceLink.self = instance;
    instance->sliceLink.prev = instances.tail;
    instance->sliceLink.next = nullptr;
    if (instances.tail != nullptr) {
        instances.tail->sliceLink.next = instance;
    } else {
        instances.head = instance;
    }
    instances.tail = instance;
    ++instances.count;
}

void ScriptSlice::Remove(ProgramInstance* instance) {
    InstanceLink& link = instance->sliceLink;
    if (link.prev != nullptr) {
        link.prev->sliceLink.next = link.next;
    } else {
        instances.head = link.next;
    }
    if (link.next != nullptr) {
        link.next->sliceLink.prev = link.prev;
    } else {
        instances.tail = link.prev;
    }
    link = InstanceLink{};
    --instances.count;
}
