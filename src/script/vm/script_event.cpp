/*
 * Frees events by reference count and keeps the list that holds one reference on each event it
 * made.
 */
#include "script/vm/script_event.h"

#include <new>

namespace script {

TextRef ScriptEvent::StateText() const {
    if (IsSignalled()) return TextRef("event: signaled");
    if (IsDiscarded()) return TextRef("event: discarded");
    return TextRef("event: active");
}

void ScriptEvent::Release() {
    if (--referenceCount <= 0) delete this;
}

ScriptEvent* ScriptEventList::NewEvent() {
    auto* event = new (std::nothrow) ScriptEvent();
    if (event == nullptr) return nullptr;
    // Nobody else has the event yet, so it is deleted directly.
    if (events_.Add(event) < 0) {
        delete event;
        return nullptr;
    }
    return event;
}

void ScriptEventList::FreeUnreferenced() {
    int32_t kept = 0;
    for (int32_t i = 0; i < events_.count; ++i) {
        ScriptEvent* event = events_[i];
        // A count of 1 is the list's own reference, so Release frees the event. Survivors move
        // down in order: counts 1, 2, 3 leave the last two at 0 and 1.
        if (event->referenceCount <= 1) {
            event->Release();
            continue;
        }
        events_[kept++] = event;
    }
    // The storage keeps its size until the next change; clear frees it.
    events_.count = kept;
    if (kept == 0) events_.clear();
}

void ScriptEventList::ReleaseAll() {
    for (ScriptEvent* event : events_) event->Release();
    events_.clear();
}

}  // namespace script
