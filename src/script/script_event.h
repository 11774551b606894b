// The event objects that scripts signal, discard and wait for. An event is
// active while neither flag is set; the flags only ever grow.
#pragma once

#include <cstdint>

#include "runtime/counted_string.h"

constexpr uint32_t kEventSignalled = 0x1;
constexpr uint32_t kEventDiscarded = 0x2;

struct ScriptEvent {
    int32_t referenceCount = 1;
    String name;
    uint32_t flags = 0;

    bool IsSignalled() const { return (flags & kEventSignalled) != 0; }
    bool IsDiscarded() const { return (flags & kEventDiscarded) != 0; }
    // "event: signaled", else "event: discarded", else "event: active".
    TextRef StateText() const;

    void AddRef() { ++referenceCount; }
    // Count - 1; at 0 the event and its name are freed.
    void Release();
};
