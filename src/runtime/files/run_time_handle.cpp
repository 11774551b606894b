/*
 * Gives out and takes back the slots behind 32-bit handles. The table is one reserved address
 * range whose pages are committed in steps, so slots never move and lookups need no lock. Free
 * slots form a list linked by index; taking, freeing and counting happen under one spin lock, and
 * the table grows when the list runs empty.
 */
#include "runtime/files/run_time_handle.h"

#include "platform/kernel/kernel.h"
#include "runtime/base/log_hook.h"

namespace runtime {

namespace run_time_table {
RunTimeSlot* g_slots = nullptr;
std::atomic<uint32_t> g_slotLimit{0};
}  // namespace run_time_table

namespace {

using run_time_table::g_slotLimit;
using run_time_table::g_slots;

// The table grows by this many bytes of committed slots at a time.
constexpr size_t kCommitStep = 64 * 1024;
// With 8-byte pointers a slot is 16 bytes, so the full range is 16 MB and each 64 KB step adds
// 4096 slots.
constexpr size_t kTableBytes = sizeof(RunTimeSlot) * kRunTimeMaxSlots;

volatile int32_t g_lock = 0;
uint32_t g_freeHead = 0;
uint32_t g_live = 0;
// Starts at 1 because a freed slot carries kind 0, which must match no type.
std::atomic<uint32_t> g_nextKind{1};

class TableLock {
public:
    TableLock() { platform::SpinLock(&g_lock); }
    ~TableLock() { platform::SpinUnlock(&g_lock); }
};

// Commits the next step of slots and threads them onto the free list.
bool GrowTable() {
    if (g_slots == nullptr) {
        g_slots = static_cast<RunTimeSlot*>(platform::ReserveAddressRange(nullptr, kTableBytes));
        if (g_slots == nullptr) return false;
    }
    const uint32_t limit = g_slotLimit.load(std::memory_order_relaxed);
    const size_t committed = sizeof(RunTimeSlot) * limit;
    if (committed >= kTableBytes) return false;
    if (!platform::CommitPages(reinterpret_cast<char*>(g_slots) + committed, kCommitStep)) {
        return false;
    }
    const auto newLimit = static_cast<uint32_t>((committed + kCommitStep) / sizeof(RunTimeSlot));
    // Index 0 stands for "none" and is never handed out.
    const uint32_t first = limit == 0 ? 1 : limit;
    // Runs downwards so that the lowest new index ends up at the head and is given out first. As
    // first is at least 1, the unsigned counter cannot wrap below zero.
    for (uint32_t i = newLimit - 1; i >= first; --i) {
        g_slots[i].nextFree = g_freeHead;
        g_freeHead = i;
    }
    // Published last: a lookup that acquires the new limit also sees the table pointer and the
    // committed slots.
    g_slotLimit.store(newLimit, std::memory_order_release);
    return true;
}

}  // namespace

RunTimeKind NewRunTimeKind() {
    return static_cast<RunTimeKind>(g_nextKind.fetch_add(1, std::memory_order_relaxed));
}

uint32_t NewRunTimeHandle(RunTimeKind kind, void* object) {
    if (object == nullptr) return 0;
    TableLock lock;
    if (g_freeHead == 0 && !GrowTable()) {
        LogLine(kLogError, "out of run-time handles");
        return 0;
    }
    const uint32_t index = g_freeHead;
    RunTimeSlot& slot = g_slots[index];
    g_freeHead = slot.nextFree;
    slot.nextFree = 0;
    slot.kind = kind;
    slot.object = object;
    ++g_live;
    // Index 5 in generation 2 gives 0x200005. The index is never 0, so neither is the handle.
    return index | (uint32_t{slot.generation} << kRunTimeIndexBits);
}

void FreeRunTimeHandle(uint32_t handle, RunTimeKind kind) {
    const uint32_t index = handle & kRunTimeIndexMask;
    TableLock lock;
    if (index == 0 || index >= g_slotLimit.load(std::memory_order_relaxed)) return;
    RunTimeSlot& slot = g_slots[index];
    if (slot.object == nullptr || slot.kind != kind ||
        slot.generation != (handle >> kRunTimeIndexBits)) {
        return;
    }
    slot.object = nullptr;
    slot.kind = 0;
    // Every handle to the old object stops matching here. The mask keeps the number in 12 bits, so
    // 4095 is followed by 0.
    slot.generation = static_cast<uint16_t>((slot.generation + 1) & kRunTimeGenerationMask);
    slot.nextFree = g_freeHead;
    g_freeHead = index;
    --g_live;
}

uint32_t LiveRunTimeHandles() {
    TableLock lock;
    return g_live;
}

}  // namespace runtime
