// Run-time words inside loaded blocks on a 64-bit process.
//
// Compiled blocks reserve 4-byte words for what their loader attaches at run
// time: a loaded object, a pointer into another block, a use count. A pointer
// does not fit in 4 bytes here, and the bytes on disk must not change, so
// such a word holds a run-time handle instead: a 32-bit number naming a slot
// of one process-wide table, which holds the pointer and the kind of object
// it points at. Handle 0 is "none", as the zeroed word of a fresh block is.
//
//  - RunTimeRef<T> is the 4-byte word: Set stores a T* (taking a slot), Get
//    gives it back (null for 0, for a handle that was freed, and for one of
//    another kind), Clear frees the slot. The owner of the block clears its
//    words before it frees the block.
//  - A reserved area that held a larger run-time object in place (a String,
//    a HashedStringArray, a MappedFile) keeps that object in a side record
//    on the heap instead: RunTimeSideRecord<T> is the area's first word and
//    owns the record (Ensure makes it, Release deletes it); the rest of the
//    area stays zero.
//  - A stored "displacement between two addresses" (a block copy's distance
//    to its original) is no 32-bit quantity either: it becomes a field of the
//    block's side record.
//
// Handles are an index (low 20 bits) and a generation (high 12 bits) that a
// freed slot advances, so a stale handle finds nothing. Lookups take no lock
// (the table never moves); taking and freeing slots is locked. A loader
// zeroes its reserved words when it reads a block: a damaged file may hold
// anything there.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>

namespace runtime {

// The kind of object a slot points at: one per C++ type, given out on first use.
using RunTimeKind = uint16_t;
RunTimeKind NewRunTimeKind();
template <typename T>
RunTimeKind RunTimeKindOf() {
    static const RunTimeKind kind = NewRunTimeKind();
    return kind;
}

constexpr uint32_t kRunTimeIndexBits = 20;
constexpr uint32_t kRunTimeIndexMask = (1u << kRunTimeIndexBits) - 1;
constexpr uint32_t kRunTimeGenerationMask = 0xFFFu;
// Slots the table can hold (index 0 is never given out).
constexpr uint32_t kRunTimeMaxSlots = 1u << kRunTimeIndexBits;

struct RunTimeSlot {
    void* object;       // null while free
    uint32_t nextFree;  // free list link (index), 0 at its end
    RunTimeKind kind;
    uint16_t generation;
};

namespace run_time_table {
extern RunTimeSlot* g_slots;
// Slots below this index exist (are committed).
extern std::atomic<uint32_t> g_slotLimit;
}  // namespace run_time_table

// A new handle for the object, 0 when the table is full (an error line is
// logged) or the object is null.
uint32_t NewRunTimeHandle(RunTimeKind kind, void* object);
// Frees a live handle of that kind; anything else is ignored.
void FreeRunTimeHandle(uint32_t handle, RunTimeKind kind);
// Handles in use, for leak reports and tests.
uint32_t LiveRunTimeHandles();

inline void* LookupRunTimeHandle(uint32_t handle, RunTimeKind kind) {
    const uint32_t index = handle & kRunTimeIndexMask;
    if (index == 0 || index >= run_time_table::g_slotLimit.load(std::memory_order_acquire)) {
        return nullptr;
    }
    const RunTimeSlot& slot = run_time_table::g_slots[index];
    if (slot.kind != kind || slot.generation != (handle >> kRunTimeIndexBits)) return nullptr;
    return slot.object;
}

template <typename T>
struct RunTimeRef {
    uint32_t handle;

    T* Get() const { return static_cast<T*>(LookupRunTimeHandle(handle, RunTimeKindOf<T>())); }
    bool IsSet() const { return Get() != nullptr; }
    // Replaces what the word named; false (word cleared) when no slot was free.
    bool Set(T* object) {
        Clear();
        if (object == nullptr) return true;
        handle = NewRunTimeHandle(RunTimeKindOf<T>(), object);
        return handle != 0;
    }
    void Clear() {
        if (handle != 0) FreeRunTimeHandle(handle, RunTimeKindOf<T>());
        handle = 0;
    }
    // The object, and the word cleared.
    T* Take() {
        T* object = Get();
        Clear();
        return object;
    }
};
static_assert(sizeof(RunTimeRef<int>) == 4);

template <typename T>
struct RunTimeSideRecord {
    RunTimeRef<T> ref;

    T* Get() const { return ref.Get(); }
    // The record, made (value-initialised, on the current heap) when there
    // is none yet; null when memory or slots run out.
    T* Ensure() {
        if (T* record = ref.Get()) return record;
        T* record = new (std::nothrow) T();
        if (record == nullptr) return nullptr;
        if (!ref.Set(record)) {
            delete record;
            return nullptr;
        }
        return record;
    }
    void Release() { delete ref.Take(); }
};
static_assert(sizeof(RunTimeSideRecord<int>) == 4);

}  // namespace runtime
