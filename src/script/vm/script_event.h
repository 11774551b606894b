// The event objects that scripts signal, discard and wait for. An event is
// active while neither flag is set; the flags only ever grow.
#pragma once

#include <cstdint>

#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "script/script_namespace.h"

namespace script {

constexpr uint32_t kEventSignalled = 0x1;
constexpr uint32_t kEventDiscarded = 0x2;

struct ScriptEvent {
    int32_t referenceCount = 1;
    String name;
    uint32_t flags = 0;

    bool IsSignalled() const { return (flags & kEventSignalled) != 0; }
    bool IsDiscarded() const { return (flags & kEventDiscarded) != 0; }
    bool IsActive() const { return flags == 0; }
    void Signal() { flags |= kEventSignalled; }
    void Discard() { flags |= kEventDiscarded; }
    // "event: signaled", else "event: discarded", else "event: active".
    TextRef StateText() const;

    void AddRef() { ++referenceCount; }
    // Count - 1; at 0 the event and its name are freed.
    void Release();
};

// The events scripts created, each holding one reference of the list's.
// The shell owns one and points its contexts at it; any context may wait
// on any event of it.
class ScriptEventList {
public:
    ScriptEventList() = default;
    // Drops the list's references.
    ~ScriptEventList() { ReleaseAll(); }
    ScriptEventList(const ScriptEventList&) = delete;
    ScriptEventList& operator=(const ScriptEventList&) = delete;

    // A new active event with count 1 (the list's), listed; null when
    // memory ran out.
    ScriptEvent* NewEvent();
    // Frees the events that only the list still holds (the per-frame step).
    void FreeUnreferenced();
    // Drops the list's reference on every event and empties the list.
    void ReleaseAll();

    int32_t Count() const { return events_.count; }
    ScriptEvent* At(int32_t i) const { return events_[i]; }

private:
    baseArray<ScriptEvent*> events_;
};

}  // namespace script
