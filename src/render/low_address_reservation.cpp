/*
 * Occupies free address ranges below kLowAddressLimit, walking upward from the program's image,
 * and hands them back on request. The walk asks a LowAddressSpace for each gap and records what it
 * reserved in a table; SystemSpace answers from the platform's region queries. The calls without a
 * space or table argument share one process-wide table, and reserving again first gives back what
 * the table holds.
 */
#include "render/low_address_reservation.h"

#include "platform/kernel/kernel.h"

namespace render {

namespace {

class SystemSpace final : public LowAddressSpace {
public:
    uintptr_t ModuleBase() override { return platform::ProgramImageBase(); }
    // The first granule-aligned free place at or after from; a gap smaller
    // than asked for is offered with its own size.
    uintptr_t FindFree(uintptr_t from, size_t* size) override {
        const uintptr_t granule = platform::kAllocationGranule;
        uintptr_t address = from;
        platform::RegionInfo info;
        while (platform::QueryAddress(address, &info)) {
            const uintptr_t end = info.base + info.size;
            if (info.state == platform::RegionState::Free) {
                const uintptr_t low = address > info.base ? address : info.base;
                // Rounded up to the granule: with 64 KB, 0x12345 becomes 0x20000. The first >= low
                // test below drops a sum that wrapped past the top.
                const uintptr_t first = (low + granule - 1) & ~(granule - 1);
                const uintptr_t last = end & ~(granule - 1);
                if (first >= low && last > first) {
                    if (last - first < *size) *size = last - first;
                    return first;
                }
            }
            // Without progress past address the same query would repeat forever.
            if (end <= address) break;
            address = end;
        }
        return 0;
    }
    bool Reserve(uintptr_t start, size_t size) override {
        return platform::ReserveAddressRange(reinterpret_cast<void*>(start), size) != nullptr;
    }
    void Release(uintptr_t start, size_t size) override {
        platform::ReleaseAddressRange(reinterpret_cast<void*>(start), size);
    }
};

SystemSpace g_systemSpace;
LowAddressTable g_lowRanges;

}  // namespace

LowAddressSpace& SystemAddressSpace() {
    return g_systemSpace;
}

void ReleaseLowAddressRanges(LowAddressSpace& space, LowAddressTable& table) {
    // Slots are filled from 0 without gaps, so the first zero start ends the list. Clearing each
    // slot makes a second call do nothing.
    for (int32_t i = 0; i < kLowRangeSlots && table.starts[i] != 0; ++i) {
        space.Release(table.starts[i], table.sizes[i]);
        table.starts[i] = 0;
        table.sizes[i] = 0;
    }
}

void ReserveLowAddressRanges(LowAddressSpace& space, LowAddressTable& table) {
    if (table.starts[0] != 0) ReleaseLowAddressRanges(space, table);
    table = LowAddressTable();

    uintptr_t position = space.ModuleBase();
    for (int32_t i = 0; i < kLowRangeSlots; ++i) {
        size_t size = kLowRangeRequest;
        const uintptr_t start = space.FindFree(position, &size);
        if (start == 0 || start >= kLowAddressLimit || size == 0) break;
        // A 64 MB range at 0x6E000000 would end at 0x72000000, so its size is cut to 0x2000000.
        if (size > kLowAddressLimit - start) size = kLowAddressLimit - start;
        // A slot names only what was reserved: releasing a range that is not
        // ours would unmap someone else's memory.
        if (!space.Reserve(start, size)) break;
        table.starts[i] = start;
        table.sizes[i] = size;
        // The range just reserved is no longer free, so a search from its start moves on past it.
        position = start;
    }
}

void ReserveLowAddressRanges() {
    ReserveLowAddressRanges(g_systemSpace, g_lowRanges);
}

void ReleaseLowAddressRanges() {
    ReleaseLowAddressRanges(g_systemSpace, g_lowRanges);
}

const LowAddressTable& LowAddressRanges() {
    return g_lowRanges;
}

int32_t InitLowAddressRanges() {
    ReserveLowAddressRanges();
    return 1;
}

}  // namespace render
