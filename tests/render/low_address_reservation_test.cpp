/*
 * Checks how the free ranges between an image's base and kLowAddressLimit are reserved and
 * recorded in a LowAddressTable. FakeSpace answers the address queries from vectors: a test lays
 * out mapped memory, lets ReserveLowAddressRanges fill the table, then compares the table with the
 * calls the space received. Reserve and Release change the same used list that FindFree searches,
 * so what one call takes the next one sees. The last two tests work on the process's real address
 * space and release the table afterwards.
 */
#include "render/low_address_reservation.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "platform/kernel/kernel.h"

using namespace render;

namespace {

using render::kLowAddressLimit;
using render::kLowRangeRequest;
using render::LowAddressTable;

// Must be a power of two, since FindFree rounds up with a mask of kGranule - 1: an end at
// 0x66001000 becomes 0x66010000.
constexpr uintptr_t kGranule = 0x10000;

// An address space of sorted used ranges, with the calls made on it.
class FakeSpace : public render::LowAddressSpace {
public:
    explicit FakeSpace(uintptr_t base) : base_(base) {}

    uintptr_t ModuleBase() override { return base_; }
    // Returns the lowest granule start at or after from where *size bytes overlap no used range.
    // Reserve appends to used, so ranges can stand in any order and a move can land in one already
    // passed; the scan repeats until a whole pass moves nothing. *size is read and left as it was.
    uintptr_t FindFree(uintptr_t from, size_t* size) override {
        uintptr_t at = (from + kGranule - 1) & ~(kGranule - 1);
        for (bool moved = true; moved;) {
            moved = false;
            for (const auto& [start, length] : used)
                if (at < start + length && start < at + *size) {
                    at = (start + length + kGranule - 1) & ~(kGranule - 1);
                    moved = true;
                }
        }
        return at;
    }
    // Ranges are half open, so one that starts exactly where another ends is accepted. On an
    // overlap neither list changes.
    bool Reserve(uintptr_t start, size_t size) override {
        for (const auto& [s, l] : used)
            if (start < s + l && s < start + size) return false;
        used.emplace_back(start, size);
        reserved.emplace_back(start, size);
        return true;
    }
    // The call is logged before the search, so released also shows calls that match nothing. Only
    // an exact pair of start and size is given back, and each loop must stop after its erase,
    // which invalidates the iterator.
    void Release(uintptr_t start, size_t size) override {
        released.emplace_back(start, size);
        for (auto it = used.begin(); it != used.end(); ++it)
            if (it->first == start && it->second == size) {
                used.erase(it);
                break;
            }
        for (auto it = reserved.begin(); it != reserved.end(); ++it)
            if (it->first == start && it->second == size) {
                reserved.erase(it);
                break;
            }
    }

    std::vector<std::pair<uintptr_t, size_t>> used;      // everything mapped
    std::vector<std::pair<uintptr_t, size_t>> reserved;  // what the table reserved
    std::vector<std::pair<uintptr_t, size_t>> released;

private:
    uintptr_t base_;
};

// A start of 0 ends the table, so only entries packed from the front are seen.
std::vector<std::pair<uintptr_t, size_t>> Slots(const LowAddressTable& table) {
    std::vector<std::pair<uintptr_t, size_t>> slots;
    for (int32_t i = 0; i < render::kLowRangeSlots && table.starts[i] != 0; ++i)
        slots.emplace_back(table.starts[i], table.sizes[i]);
    return slots;
}

// After the first range the search goes on from 0x65200000, where a whole request would run over
// the range at 0x66000000. It moves to 0x66010000 and the smaller gap stays unreserved.
TEST(LowAddressReservation, FillsTheFreeSpaceUpToTheLimitAndCutsTheLastRange) {
    FakeSpace space(0x61000000);
    space.used.emplace_back(0x61000000, 0x200000);  // the image
    space.used.emplace_back(0x66000000, 0x1000);    // something in between
    LowAddressTable table;
    render::ReserveLowAddressRanges(space, table);
    const std::vector<std::pair<uintptr_t, size_t>> expected = {
        {0x61200000, kLowRangeRequest},
        {0x66010000, kLowRangeRequest},
        {0x6A010000, kLowRangeRequest},
        {0x6E010000, kLowAddressLimit - 0x6E010000},  // cut to end at the limit
    };
    EXPECT_EQ(Slots(table), expected);
    EXPECT_EQ(space.reserved, expected);
}

// The sixteenth range starts at 0x10000000 + 15 * 0x4000000 = 0x4C000000 and keeps its full size,
// so it is the slot count that ends the filling here and not the limit.
TEST(LowAddressReservation, TakesAtMostSixteenRanges) {
    FakeSpace space(0x10000000);
    LowAddressTable table;
    render::ReserveLowAddressRanges(space, table);
    ASSERT_EQ(Slots(table).size(), 16u);
    EXPECT_EQ(table.starts[15], 0x10000000 + 15 * kLowRangeRequest);
    EXPECT_EQ(table.sizes[15], kLowRangeRequest);
}

TEST(LowAddressReservation, ReservingTwiceLeavesOneSetAndReleasingEmptiesTheTable) {
    FakeSpace space(0x60000000);
    LowAddressTable table;
    render::ReserveLowAddressRanges(space, table);
    const auto first = Slots(table);
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first.back().first + first.back().second, kLowAddressLimit);
    // The first set has to be released before the new search. Still reserved, it would push
    // FindFree past these addresses and the second table could not equal the first.
    render::ReserveLowAddressRanges(space, table);
    EXPECT_EQ(space.released, first);
    EXPECT_EQ(Slots(table), first);
    EXPECT_EQ(space.reserved, first);

    space.released.clear();
    render::ReleaseLowAddressRanges(space, table);
    EXPECT_EQ(space.released, first);
    EXPECT_TRUE(space.reserved.empty());
    EXPECT_TRUE(Slots(table).empty());

    // An empty table releases nothing.
    space.released.clear();
    render::ReleaseLowAddressRanges(space, table);
    EXPECT_TRUE(space.released.empty());
}

TEST(LowAddressReservation, ImageAboveTheLimitReservesNothing) {
    FakeSpace space(0x70000000);
    LowAddressTable table;
    render::ReserveLowAddressRanges(space, table);
    EXPECT_TRUE(Slots(table).empty());
    EXPECT_TRUE(space.reserved.empty());
}

TEST(LowAddressReservation, ARefusedReservationIsNotRecorded) {
    class Refusing : public FakeSpace {
    public:
        Refusing() : FakeSpace(0x60000000) {}
        bool Reserve(uintptr_t start, size_t size) override {
            // The start is tested first, so a refused range never enters used and FindFree goes on
            // offering it as free. The reservation must still come to an end, with only the
            // accepted range in the table.
            return start == 0x60000000 && FakeSpace::Reserve(start, size);
        }
    } space;
    LowAddressTable table;
    render::ReserveLowAddressRanges(space, table);
    EXPECT_EQ(Slots(table),
              (std::vector<std::pair<uintptr_t, size_t>>{{0x60000000, kLowRangeRequest}}));
}

// The process's own space: a position-independent image lies far above the
// limit, so there is nothing to reserve.
TEST(LowAddressReservation, TheProgramsOwnImageReservesNothing) {
    // With a base below the limit the call could reserve ranges, and the empty table expected here
    // would not hold.
    if (platform::ProgramImageBase() < kLowAddressLimit) GTEST_SKIP() << "image loaded low";
    EXPECT_EQ(render::InitLowAddressRanges(), 1);
    EXPECT_TRUE(Slots(render::LowAddressRanges()).empty());
    render::ReleaseLowAddressRanges();
}

// The real address queries and reservations with a base placed low.
TEST(LowAddressReservation, RealAddressSpaceWithALowBase) {
    // Only the base is made up. The other calls go to the system, so the ranges are really taken
    // from this process.
    class LowBase : public render::LowAddressSpace {
    public:
        uintptr_t ModuleBase() override { return 0x68000000; }
        uintptr_t FindFree(uintptr_t from, size_t* size) override {
            return render::SystemAddressSpace().FindFree(from, size);
        }
        bool Reserve(uintptr_t start, size_t size) override {
            return render::SystemAddressSpace().Reserve(start, size);
        }
        void Release(uintptr_t start, size_t size) override {
            render::SystemAddressSpace().Release(start, size);
        }
    } space;
    LowAddressTable table;
    render::ReserveLowAddressRanges(space, table);
    const auto slots = Slots(table);
    ASSERT_FALSE(slots.empty());
    for (const auto& [start, size] : slots) {
        EXPECT_GE(start, 0x68000000u);
        EXPECT_LE(start + size, kLowAddressLimit);
        platform::RegionInfo info;
        ASSERT_TRUE(platform::QueryAddress(start, &info));
        EXPECT_EQ(info.state, platform::RegionState::Reserved);
    }
    render::ReleaseLowAddressRanges(space, table);
    // slots was copied before the release, which empties the table, so the old addresses can still
    // be queried.
    for (const auto& [start, size] : slots) {
        platform::RegionInfo info;
        ASSERT_TRUE(platform::QueryAddress(start, &info));
        EXPECT_EQ(info.state, platform::RegionState::Free);
    }
}

}  // namespace
