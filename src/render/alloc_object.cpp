/*
 * Links objects into a list through pointers they carry themselves, and keeps walks in progress
 * valid while it changes. Each active walk holds the object it will visit next, which Append and
 * Remove adjust.
 */
#include "render/alloc_object.h"

namespace render {

void AllocObjectList::Append(AllocObject* object) {
    if (object->owner_ != nullptr) object->owner_->Remove(object);
    object->previous_ = tail;
    object->next_ = nullptr;
    if (tail != nullptr)
        tail->next_ = object;
    else
        head = object;
    tail = object;
    object->owner_ = this;
    ++count;
    // A walk already on the last object has no next, so it will also reach the new one.
    for (Walk* walk = walks; walk != nullptr; walk = walk->outer)
        if (walk->next == nullptr) walk->next = object;
}

void AllocObjectList::Remove(AllocObject* object) {
    if (object->owner_ != this) return;
    // Must come before the unlinking, which clears next_.
    for (Walk* walk = walks; walk != nullptr; walk = walk->outer)
        if (walk->next == object) walk->next = object->next_;
    if (object->previous_ != nullptr)
        object->previous_->next_ = object->next_;
    else
        head = object->next_;
    if (object->next_ != nullptr)
        object->next_->previous_ = object->previous_;
    else
        tail = object->previous_;
    object->previous_ = object->next_ = nullptr;
    object->owner_ = nullptr;
    --count;
}

AllocObject::~AllocObject() {
    if (owner_ != nullptr) owner_->Remove(this);
}

}  // namespace render
