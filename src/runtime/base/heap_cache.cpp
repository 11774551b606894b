#include "runtime/base/heap_cache.h"

#include "platform/kernel/kernel.h"
#include "runtime/base/thread_memory.h"

namespace runtime {

thread_local constinit HeapCache* t_heapCache = nullptr;
thread_local constinit HeapCacheSlot* t_heapCacheHint = nullptr;
constinit std::atomic<bool> g_heapCachesOn{true};

namespace {

constexpr unsigned kRecordCount = 256;

// Constant-initialised: the first allocation of the process may come
// before any dynamic initialiser.
constinit HeapCache g_records[kRecordCount];
// Records handed out so far (the table's used length).
constinit std::atomic<unsigned> g_recordsUsed{0};
// Guards taking and giving back records and every flush.
constinit volatile int32_t g_registryLock = 0;
// Threads without a record of their own use this one.
constinit HeapCache g_noRecord;

enum class CacheState : uint8_t { None, Attaching, Attached, Ended };
thread_local constinit CacheState t_cacheState = CacheState::None;

bool BarrierAvailable() {
    static const bool available = platform::FlushProcessWriteBuffers();
    return available;
}

HeapCache* NoRecord() {
    g_noRecord.claimed.store(1, std::memory_order_relaxed);
    return &g_noRecord;
}

// Gives the calling thread's blocks back when it ends.
void DetachHeapCache() {
    HeapCache* c = t_heapCache;
    t_heapCache = NoRecord();
    t_cacheState = CacheState::Ended;
    if (c == nullptr || c == &g_noRecord) return;
    const char* error = nullptr;
    platform::SpinLock(&g_registryLock);
    for (HeapCacheSlot& s : c->slots) {
        if (s.heap.load(std::memory_order_relaxed) == nullptr) continue;
        const char* e = DrainCacheSlot(&s, true);
        if (error == nullptr) error = e;
    }
    c->taken.store(0, std::memory_order_release);
    platform::SpinUnlock(&g_registryLock);
    if (error != nullptr) platform::RaiseException(platform::kExceptionAccessViolation, error);
}

struct ExitHook {
    bool armed = false;
    ~ExitHook() {
        if (armed) DetachHeapCache();
    }
};
thread_local ExitHook t_exitHook;

// Holds the registry lock with every taken record claimed and no owner
// busy.
class ClaimAll {
public:
    ClaimAll() {
        platform::SpinLock(&g_registryLock);
        used_ = g_recordsUsed.load(std::memory_order_relaxed);
        for (unsigned i = 0; i < used_; ++i)
            g_records[i].claimed.store(1, std::memory_order_relaxed);
        platform::FlushProcessWriteBuffers();
        for (unsigned i = 0; i < used_; ++i) {
            while (g_records[i].busy.load(std::memory_order_acquire) != 0) platform::Sleep(0);
        }
    }
    ~ClaimAll() {
        for (unsigned i = 0; i < used_; ++i)
            g_records[i].claimed.store(0, std::memory_order_release);
        platform::SpinUnlock(&g_registryLock);
    }
    unsigned used() const { return used_; }

private:
    unsigned used_;
};

bool Serves(const HeapCacheSlot& s, Mspace* heap) {
    Mspace* h = s.heap.load(std::memory_order_relaxed);
    return h != nullptr && (heap == nullptr || h == heap);
}

}  // namespace

HeapCache* AttachHeapCache() {
    if (t_cacheState != CacheState::None) return NoRecord();
    // Allocations made while the record is being set up (the exit hook's
    // registration allocates) bypass the cache.
    t_cacheState = CacheState::Attaching;
    t_heapCache = NoRecord();
    if (!BarrierAvailable()) return t_heapCache;
    {
        // Registering the exit hook allocates a record that lives until the
        // thread ends: it must not come from a heap that may go first.
        Mspace* current = t_currentHeap;
        t_currentHeap = DefaultHeap();
        t_exitHook.armed = true;
        t_currentHeap = current;
    }
    platform::SpinLock(&g_registryLock);
    for (unsigned i = 0; i < kRecordCount; ++i) {
        HeapCache& c = g_records[i];
        if (c.taken.load(std::memory_order_relaxed) != 0) continue;
        for (HeapCacheSlot& s : c.slots) {
            s.heap.store(nullptr, std::memory_order_relaxed);
            for (unsigned k = 0; k < kCacheClasses; ++k) {
                s.first[k] = nullptr;
                s.count[k] = 0;
            }
            s.deferredCount = 0;
        }
        c.nextSlot = 0;
        t_heapCacheHint = c.slots;
        c.taken.store(1, std::memory_order_relaxed);
        if (i >= g_recordsUsed.load(std::memory_order_relaxed))
            g_recordsUsed.store(i + 1, std::memory_order_relaxed);
        t_heapCache = &c;
        break;
    }
    platform::SpinUnlock(&g_registryLock);
    t_cacheState = CacheState::Attached;
    return t_heapCache;
}

const char* FlushHeapCaches(Mspace* heap, bool forget) {
    const unsigned used = g_recordsUsed.load(std::memory_order_acquire);
    // Nothing to claim when no slot serves the heap: blocks cached by this
    // thread or handed over to it show in these loads.
    bool any = false;
    for (unsigned i = 0; i < used && !any; ++i)
        for (const HeapCacheSlot& s : g_records[i].slots) any = any || Serves(s, heap);
    if (!any) return nullptr;
    const char* error = nullptr;
    ClaimAll claim;
    for (unsigned i = 0; i < claim.used(); ++i) {
        if (g_records[i].taken.load(std::memory_order_relaxed) == 0) continue;
        for (HeapCacheSlot& s : g_records[i].slots) {
            if (!Serves(s, heap)) continue;
            const char* e = DrainCacheSlot(&s, forget);
            if (error == nullptr) error = e;
        }
    }
    return error;
}

void SetHeapCachesEnabled(bool on) {
    g_heapCachesOn.store(on, std::memory_order_relaxed);
    if (!on) {
        const char* error = FlushHeapCaches(nullptr, false);
        if (error != nullptr) platform::RaiseException(platform::kExceptionAccessViolation, error);
    }
}

}  // namespace runtime
