/*
 * Picks a core for a thread by replaying the loads of the threads registered before it. ListCores
 * has to fill the core list first; AddThread then turns the chosen index into a pin or a
 * preference.
 */
#include "runtime/base/core_scheduler.h"

#include <new>

namespace runtime {

CoreScheduler g_coreScheduler;

void CoreScheduler::ListCores() {
    const uint64_t mask = platform::ProcessAffinity();
    for (int32_t core = 0; core <= kMaxListedCore; ++core)
        if (mask & (uint64_t{1} << core)) cores.Add(core);
}

// With loads 1.0 and 0.1 registered, a thread of load 0.33 gets index 1: the sum 1.1 closes core 0
// and restarts at 0. Once the cores run out, threads share the last one.
int32_t CoreScheduler::CoreIndexFor(float load) const {
    if (cores.count == 0) return -1;
    float used = 0.0f;
    int32_t core = 0;
    for (const CoreThreadEntry& entry : threads) {
        used += entry.load;
        // The thread that overflowed a core is not carried into the next.
        if (used > kCoreCapacity) {
            ++core;
            used = 0.0f;
        }
    }
    if (used + load > kCoreCapacity) ++core;
    return core < cores.count - 1 ? core : cores.count - 1;
}

int32_t CoreScheduler::AddThread(platform::ThreadHandle thread, float load, TextRef name) {
    // Chosen before the entry is added, or the thread's own load would count twice.
    const int32_t index = CoreIndexFor(load);
    const int slot = threads.Grow(1);
    if (slot >= 0)
        new (&threads[slot])
            CoreThreadEntry{platform::DuplicateThreadHandle(thread), load, String::FromRef(name)};
    if (index < 0) return -1;
    if (load > kPinnedLoad)
        PinToCore(thread, index);
    else
        platform::SetThreadIdealProcessor(thread, static_cast<uint32_t>(cores[index]));
    return cores[index];
}

bool CoreScheduler::PinToCore(platform::ThreadHandle thread, int32_t n) const {
    if (n < 0 || n >= cores.count) return false;
    return platform::SetThreadAffinity(thread, uint64_t{1} << cores[n]);
}

void CoreScheduler::Clear() {
    cores.clear();
    threads.clear();
}

}  // namespace runtime
