#include "runtime/base/arena.h"

#include <mutex>

#include "platform/kernel/kernel.h"

namespace runtime {

std::atomic<uintptr_t> g_arenaRangeStart{0};
std::atomic<uintptr_t> g_arenaRangeSize{0};

namespace {

// Pages are committed this many bytes at a time.
constexpr size_t kCommitStep = size_t(256) << 10;
// Free slots keep up to this many committed bytes between them, so that a
// program parsing one document after another does not fault its pages in
// again each time; the rest are given back.
constexpr size_t kKeptCommittedBytes = size_t(64) << 20;

// The start of every slot.
struct SlotHeader {
    int32_t previous;  // the slot the arena filled before, -1 for none
    // Set by NoteHeapPart for a part in the slot, cleared when it is taken.
    std::atomic<bool> heapParts;
    size_t committed;  // bytes committed from the slot's start
};
constexpr size_t kSlotHeaderBytes = (sizeof(SlotHeader) + 7) & ~size_t(7);

struct SlotPool {
    std::mutex lock;
    char* base = nullptr;
    bool reserveFailed = false;
    int32_t unused = 0;  // slots from here on were never taken
    int32_t freeCount = 0;
    int32_t freeSlots[kArenaSlots] = {};
    size_t keptCommitted = 0;
};

constinit SlotPool g_pool;

char* SlotStart(int32_t slot) {
    return g_pool.base + size_t(slot) * kArenaSlotBytes;
}

// A slot with its header committed and written; -1 when none is left.
int32_t TakeSlot(int32_t previous) {
    std::lock_guard<std::mutex> guard(g_pool.lock);
    if (g_pool.base == nullptr) {
        if (g_pool.reserveFailed) return -1;
        const size_t size = kArenaSlotBytes * size_t(kArenaSlots);
        g_pool.base = static_cast<char*>(platform::ReserveAddressRange(nullptr, size));
        if (g_pool.base == nullptr) {
            g_pool.reserveFailed = true;
            return -1;
        }
        g_arenaRangeStart.store(reinterpret_cast<uintptr_t>(g_pool.base));
        g_arenaRangeSize.store(size);
    }
    int32_t slot;
    if (g_pool.freeCount > 0) {
        // The most recent one: its pages are most likely still committed.
        slot = g_pool.freeSlots[--g_pool.freeCount];
        g_pool.keptCommitted -= reinterpret_cast<SlotHeader*>(SlotStart(slot))->committed;
    } else if (g_pool.unused < kArenaSlots) {
        slot = g_pool.unused++;
        if (!platform::CommitPages(SlotStart(slot), kCommitStep)) {
            --g_pool.unused;
            return -1;
        }
        reinterpret_cast<SlotHeader*>(SlotStart(slot))->committed = kCommitStep;
    } else {
        return -1;
    }
    auto* header = reinterpret_cast<SlotHeader*>(SlotStart(slot));
    header->previous = previous;
    header->heapParts.store(false, std::memory_order_relaxed);
    return slot;
}

void GiveSlot(int32_t slot) {
    std::lock_guard<std::mutex> guard(g_pool.lock);
    auto* header = reinterpret_cast<SlotHeader*>(SlotStart(slot));
    if (g_pool.keptCommitted + header->committed > kKeptCommittedBytes &&
        header->committed > kCommitStep &&
        platform::DecommitPages(SlotStart(slot) + kCommitStep, header->committed - kCommitStep)) {
        header->committed = kCommitStep;
    }
    g_pool.keptCommitted += header->committed;
    g_pool.freeSlots[g_pool.freeCount++] = slot;
}

}  // namespace

void MarkArenaSlotHeapParts(uintptr_t offset) {
    const uintptr_t slotStart = g_arenaRangeStart.load(std::memory_order_relaxed) +
                                offset / kArenaSlotBytes * kArenaSlotBytes;
    reinterpret_cast<SlotHeader*>(slotStart)->heapParts.store(true, std::memory_order_relaxed);
}

bool Arena::HoldsHeapParts() const {
    if (heapParts_) return true;
    for (int32_t slot = slot_; slot >= 0;) {
        const auto* header = reinterpret_cast<const SlotHeader*>(SlotStart(slot));
        if (header->heapParts.load(std::memory_order_relaxed)) return true;
        slot = header->previous;
    }
    return false;
}

bool Arena::CommitAhead(size_t bytes) {
    if (slot_ < 0 || bytes > size_t(slotStart_ + kArenaSlotBytes - next_)) return false;
    if (bytes <= size_t(committed_ - next_)) return true;
    // Commit up to the block's end, a step at a time.
    auto* header = reinterpret_cast<SlotHeader*>(slotStart_);
    const size_t needed = size_t(next_ + bytes - slotStart_);
    size_t committed = (needed + kCommitStep - 1) / kCommitStep * kCommitStep;
    if (committed > kArenaSlotBytes) committed = kArenaSlotBytes;
    if (!platform::CommitPages(committed_, committed - header->committed)) return false;
    header->committed = committed;
    committed_ = slotStart_ + committed;
    return true;
}

bool Arena::Extend(void* block, size_t oldBytes, size_t newBytes) {
    const size_t oldRounded = (oldBytes + 7) & ~size_t(7);
    const size_t newRounded = (newBytes + 7) & ~size_t(7);
    if (block == nullptr || static_cast<char*>(block) + oldRounded != next_ ||
        newRounded < oldRounded || !CommitAhead(newRounded - oldRounded)) {
        return false;
    }
    next_ += newRounded - oldRounded;
    return true;
}

void* Arena::AllocateSlow(size_t bytes) {
    if (bytes > kArenaSlotBytes - kSlotHeaderBytes) return nullptr;
    if (slot_ >= 0 && bytes <= size_t(slotStart_ + kArenaSlotBytes - next_)) {
        if (!CommitAhead(bytes)) return nullptr;
    } else {
        const int32_t slot = TakeSlot(slot_);
        if (slot < 0) return nullptr;
        used_ += size_t(next_ - slotStart_);
        slot_ = slot;
        slotStart_ = SlotStart(slot);
        committed_ = slotStart_ + reinterpret_cast<SlotHeader*>(slotStart_)->committed;
        next_ = slotStart_ + kSlotHeaderBytes;
        if (bytes > size_t(committed_ - next_)) return AllocateSlow(bytes);
    }
    void* block = next_;
    next_ += bytes;
    return block;
}

void Arena::ReleaseAll() {
    while (slot_ >= 0) {
        const int32_t previous = reinterpret_cast<SlotHeader*>(SlotStart(slot_))->previous;
        GiveSlot(slot_);
        slot_ = previous;
    }
    next_ = nullptr;
    committed_ = nullptr;
    slotStart_ = nullptr;
    used_ = 0;
    heapParts_ = false;
}

}  // namespace runtime
