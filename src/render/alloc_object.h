// The base of every object that owns device resources. The device keeps all
// of them in one intrusive list and calls them when its resources must be
// created, released or restored (a lost device, a display change).
#pragma once

#include "render/render_namespace.h"

#include <cstdint>

namespace render {

class AllocObject;

// The list the device keeps: head, tail and count; objects link themselves
// through the node embedded in them.
struct AllocObjectList {
    // A walk over the list in progress: the object it calls next. The calls
    // may add or destroy objects, so the list keeps it current: removing
    // that object moves it on, and an append gives a walk at the end the
    // new object.
    struct Walk {
        AllocObject* next = nullptr;
        Walk* outer = nullptr;
    };

    AllocObject* head = nullptr;
    AllocObject* tail = nullptr;
    int32_t count = 0;
    Walk* walks = nullptr;  // innermost first

    void Append(AllocObject* object);
    void Remove(AllocObject* object);

    // Calls op on every object, those appended during the walk included and
    // those removed before their turn left out.
    template <typename Op>
    void ForEach(Op op);
};

class AllocObject {
public:
    AllocObject() = default;
    AllocObject(const AllocObject&) = delete;
    AllocObject& operator=(const AllocObject&) = delete;

    // Unlinks the object from its owner list.
    virtual ~AllocObject();
    // Device-independent parts.
    virtual void Create() {}
    // Everything in the device's default pool or otherwise bound to the device.
    virtual void ReleaseDeviceResources() {}
    virtual void RestoreDeviceResources() {}
    // After every object was restored, and again after texture packages
    // were reloaded.
    virtual void OnDeviceRestored() {}
    // Not called by the device.
    virtual void ExtraHook() {}
    virtual bool IsReady() { return true; }

    // The deleting form of the destructor.
    void Destroy() { delete this; }

    AllocObject* Next() const { return next_; }
    AllocObject* Previous() const { return previous_; }
    AllocObjectList* Owner() const { return owner_; }

private:
    friend struct AllocObjectList;

    AllocObject* previous_ = nullptr;
    AllocObject* next_ = nullptr;
    AllocObjectList* owner_ = nullptr;
};

template <typename Op>
void AllocObjectList::ForEach(Op op) {
    Walk walk{head, walks};
    walks = &walk;
    while (AllocObject* object = walk.next) {
        walk.next = object->Next();
        op(object);
    }
    walks = walk.outer;
}

}  // namespace render
