// Places the program's long-lived threads on the processor cores the process
// may use. Each registration names a thread and its expected load (the part
// of one core it keeps busy); the loads are packed onto the listed cores in
// registration order. A heavy thread is pinned to its core, a light one only
// gets the core as its preferred one.
#pragma once

#include <cstdint>

#include "platform/kernel/kernel.h"
#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"

namespace runtime {

// Names and loads of the threads start-up registers, in its order.
constexpr char kMainThreadName[] = "main";
constexpr char kSoundThreadName[] = "sound";
constexpr char kPathfindingThreadName[] = "pathfinding";
constexpr float kMainThreadLoad = 1.0f;
constexpr float kSoundThreadLoad = 0.1f;
constexpr float kCommandThreadLoad = 0.0f;  // "storage" and "generic"
constexpr float kPathfindingThreadLoad = 0.33f;
// A core holds a load of 1; threads above this load are pinned.
constexpr float kCoreCapacity = 1.0f;
constexpr float kPinnedLoad = 0.5f;
// Processor numbers the core list takes from the affinity mask.
constexpr int32_t kMaxListedCore = 31;

struct CoreThreadEntry {
    platform::ThreadHandle handle;  // a duplicate, owned
    float load;
    String name;
};

inline void ReleaseArrayItem(CoreThreadEntry& entry) {
    platform::CloseThread(entry.handle);
    entry.name.Release();
}

class CoreScheduler {
public:
    CoreScheduler() = default;
    ~CoreScheduler() { Clear(); }
    CoreScheduler(const CoreScheduler&) = delete;
    CoreScheduler& operator=(const CoreScheduler&) = delete;

    // The processors the process may use, in increasing order.
    void ListCores();
    // Index into the core list where a thread of this load goes next (-1
    // when no core is listed).
    int32_t CoreIndexFor(float load) const;
    // Places the thread and registers it; returns the processor it got, or
    // -1 when no core is listed.
    int32_t AddThread(platform::ThreadHandle thread, float load, TextRef name);
    // Pins a thread to the n-th listed core.
    bool PinToCore(platform::ThreadHandle thread, int32_t n) const;
    // Forgets the cores and the threads (shut-down).
    void Clear();

    baseArray<int32_t> cores;
    baseArray<CoreThreadEntry> threads;
};

extern CoreScheduler g_coreScheduler;

}  // namespace runtime
