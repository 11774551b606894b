#include "runtime/content/lightmap_package.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/base/mspace.h"
#include "support/temp_folder.h"

using namespace runtime;

namespace {

class LightmapPackageTest : public ::testing::Test {
protected:
    Path At(const std::string& relative) const {
        return Path::CombineCStr(Path(("C:" + folder_.path()).c_str()), relative.c_str());
    }

    // Four lightmaps; group 0 covers slots 2 and 5, group 1 slot 5 again and
    // slot 9 (out of the 8 slots), group 2 is empty.
    void SaveScene(const std::string& name, uint32_t version = kLightmapPayloadVersion) {
        LightmapPackage package;
        const uint32_t slotOf[] = {2, 5, 5, 9};
        for (uint32_t i = 0; i < 4; ++i) {
            auto* texels = static_cast<uint8_t*>(std::malloc(8 * 4));
            std::memset(texels, static_cast<int>(i), 32);
            package.AddElement(String::FromCString(("lm" + std::to_string(i)).c_str()), texels, 32);
            package.entries.Add(LightmapEntry{slotOf[i], 2, 2, {}, 0, 0.0});
        }
        const int at = package.instances.Grow(1);
        auto* instance = new (&package.instances[at]) LightmapInstance();
        instance->instanceId = 0x0000000700000003ull;
        instance->meshNames.Add(String::FromCString("body"));
        instance->meshNames.Add(String::FromCString("roof"));
        instance->meshLightmaps.Add(0);
        instance->meshLightmaps.Add(1);
        const uint32_t groupEntries[3][2] = {{0, 1}, {2, 3}, {0, 0}};
        const int counts[] = {2, 2, 0};
        for (int g = 0; g < 3; ++g) {
            auto* group = new (&package.groups[package.groups.Grow(1)]) LightmapGroup();
            group->name = String::FromCString(("group" + std::to_string(g)).c_str());
            for (int k = 0; k < counts[g]; ++k) group->entryIndices.Add(groupEntries[g][k]);
        }
        package.slotCount = 8;
        ASSERT_TRUE(package.Save(At(name), 42));
        if (version != kLightmapPayloadVersion) {
            // The payload version is the first word after the name hashes.
            std::string bytes = folder_.Read(name);
            const size_t at = bytes.find("lm3") + 3 + 4 + 4 * 4;
            std::memcpy(bytes.data() + at, &version, 4);
            ASSERT_TRUE(folder_.Write(name, bytes));
        }
    }

    TempFolder folder_;
};

}  // namespace

TEST_F(LightmapPackageTest, OpenReadsTheTablesAndKeepsTheMapping) {
    SaveScene("lightmaps.t001");
    LightmapPackage package;
    ASSERT_TRUE(package.Open(At("lightmaps.t001"), 0));
    EXPECT_EQ(package.payloadVersion, 1u);
    ASSERT_EQ(package.count, 4);
    ASSERT_EQ(package.entries.count, 4);
    EXPECT_EQ(package.entries[1].slot, 5u);
    EXPECT_EQ(package.entries[1].width, 2u);
    EXPECT_EQ(package.entries[1].lastUse, kLightmapNeverUsed);
    ASSERT_EQ(package.instances.count, 1);
    EXPECT_EQ(package.instances[0].instanceId, 0x0000000700000003ull);
    EXPECT_EQ(package.instances[0].meshNames.Find(TextRef("roof")), 1);
    EXPECT_EQ(package.instances[0].meshLightmaps[1], 1u);
    ASSERT_EQ(package.groups.count, 3);
    EXPECT_EQ(std::string(package.groups[1].name.Data(), 6), "group1");
    EXPECT_EQ(package.groups[1].name.Length(), 6);
    EXPECT_EQ(package.slotCount, 8u);
    EXPECT_NE(package.mapping.mapping, nullptr);
    EXPECT_EQ(package.dataBlock, nullptr);  // the renderer maps what it needs
    EXPECT_GT(package[3].offset, 0u);
    for (uint32_t i = 0; i < package.slotCount; ++i) EXPECT_EQ(package.slots[i], nullptr);

    LightmapPackage stamped;
    EXPECT_TRUE(stamped.Open(At("lightmaps.t001"), 42));
    LightmapPackage otherStamp;
    EXPECT_FALSE(otherStamp.Open(At("lightmaps.t001"), 43));
    EXPECT_EQ(otherStamp.entries.count, 0);
    EXPECT_EQ(otherStamp.count, 0);
}

// An open that memory cannot hold whole fails; one that succeeds has every
// table whole.
TEST_F(LightmapPackageTest, OpenWithMemoryRunningOutFailsOrReadsEverything) {
    SaveScene("lightmaps.t001");
    bool openedWhole = false;
    for (int64_t after = 0; after < 200 && !openedWhole; ++after) {
        SCOPED_TRACE(after);
        LightmapPackage package;
        SetAllocFaultOnceAfter(after);
        const bool opened = package.Open(At("lightmaps.t001"), 0);
        openedWhole = !AllocFaultHappened();
        SetAllocFaultAfter(-1);
        if (!opened) continue;
        EXPECT_EQ(package.names.count, 4);
        ASSERT_EQ(package.instances.count, 1);
        EXPECT_EQ(package.instances[0].meshNames.count, 2);
        EXPECT_EQ(package.instances[0].meshNames.Find(TextRef("roof")), 1);
        EXPECT_EQ(package.groups.count, 3);
        EXPECT_EQ(package.slotCount, 8u);
    }
    EXPECT_TRUE(openedWhole);
}

TEST_F(LightmapPackageTest, LaterGroupsOverrideEarlierOnes) {
    SaveScene("lightmaps.t001");
    LightmapPackage package;
    ASSERT_TRUE(package.Open(At("lightmaps.t001"), 0));
    package.SetGroupEnabled(0, true);
    EXPECT_EQ(package.slots[2], &package.entries[0]);
    EXPECT_EQ(package.slots[5], &package.entries[1]);
    package.SetGroupEnabled(1, true);
    EXPECT_EQ(package.slots[5], &package.entries[2]);  // entry 3 (slot 9) is skipped
    EXPECT_EQ(package.slots[2], &package.entries[0]);
    package.SetGroupEnabled(0, true);  // moves to the end: wins again
    ASSERT_EQ(package.enabledGroups.count, 2);
    EXPECT_EQ(package.enabledGroups[0], 1u);
    EXPECT_EQ(package.enabledGroups[1], 0u);
    EXPECT_EQ(package.slots[5], &package.entries[1]);
    package.SetGroupEnabled(0, false);
    EXPECT_EQ(package.slots[5], &package.entries[2]);
    EXPECT_EQ(package.slots[2], nullptr);
    package.SetGroupEnabled(1, false);
    EXPECT_EQ(package.enabledGroups.count, 0);
    EXPECT_EQ(package.slots[5], nullptr);
    package.SetGroupEnabled(17, true);  // no such group
    EXPECT_EQ(package.enabledGroups.count, 0);
}

TEST_F(LightmapPackageTest, BadPayloadsLeaveThePackageEmpty) {
    SaveScene("v2.t001", 2);
    LightmapPackage v2;
    EXPECT_FALSE(v2.Open(At("v2.t001"), 0));
    EXPECT_EQ(v2.count, 0);
    EXPECT_EQ(v2.entries.count, 0);
    EXPECT_EQ(v2.names.count, 0);

    SaveScene("good.t001");
    const std::string good = folder_.Read("good.t001");
    // A group index past the entries, and a table cut short.
    std::string bad = good;
    const size_t group = bad.find("group0") + 6 + 4;
    const uint32_t wild = 1000;
    std::memcpy(bad.data() + group, &wild, 4);
    ASSERT_TRUE(folder_.Write("bad.t001", bad));
    LightmapPackage badGroup;
    EXPECT_FALSE(badGroup.Open(At("bad.t001"), 0));
    EXPECT_EQ(badGroup.groups.count, 0);
    EXPECT_EQ(badGroup.instances.count, 0);
    EXPECT_EQ(badGroup.slotCount, 0u);
    for (size_t cut = 0; cut < good.size(); cut += 5) {
        ASSERT_TRUE(folder_.Write("cut.t001", good.substr(0, cut)));
        LightmapPackage cutShort;
        EXPECT_FALSE(cutShort.Open(At("cut.t001"), 0)) << cut;
        EXPECT_EQ(cutShort.entries.count, 0);
    }
    LightmapPackage missing;
    EXPECT_FALSE(missing.Open(At("missing.t001"), 0));
}

// The generic openers end the header at a payload that does not read whole
// and still succeed; a group naming an entry the package does not have is
// not kept, so switching the groups that were read stays inside the entries.
TEST_F(LightmapPackageTest, GroupNamingMissingEntriesIsNotKeptByTheGenericOpeners) {
    SaveScene("good.t001");
    const std::string good = folder_.Read("good.t001");
    const size_t second = good.find("group1") + 6 + 4 + 4;  // its second index
    for (const uint32_t wild : {4u, 1000u, 0x7FFFFFFFu}) {
        SCOPED_TRACE(wild);
        std::string bad = good;
        std::memcpy(bad.data() + second, &wild, 4);
        ASSERT_TRUE(folder_.Write("bad.t001", bad));
        for (const bool mapped : {false, true}) {
            SCOPED_TRACE(mapped);
            LightmapPackage package;
            ASSERT_TRUE(mapped ? package.MapFile(At("bad.t001"), 0, false)
                               : package.LoadFile(At("bad.t001"), 0, false));
            EXPECT_EQ(package.payloadVersion, 0u);
            ASSERT_EQ(package.groups.count, 1);  // group0 only
            for (const LightmapGroup& group : package.groups) {
                for (uint32_t k : group.entryIndices) {
                    EXPECT_LT(k, static_cast<uint32_t>(package.entries.count));
                }
            }
            for (int g = 0; g < package.groups.count; ++g) {
                package.SetGroupEnabled(static_cast<uint32_t>(g), true);
            }
            EXPECT_EQ(package.enabledGroups.count, package.groups.count);
        }
    }
}

// Opening again appends the file's tables to those already read; the
// entries move as their array grows, and the slots of the enabled groups
// move with them instead of keeping the old addresses.
TEST_F(LightmapPackageTest, OpeningAgainKeepsTheSlotsOnTheEntries) {
    SaveScene("lightmaps.t001");
    LightmapPackage package;
    ASSERT_TRUE(package.Open(At("lightmaps.t001"), 0));
    package.SetGroupEnabled(0, true);
    ASSERT_EQ(package.slots[5], &package.entries[1]);
    // Blocks taken after the first open keep the entries from growing in place.
    void* blocker = MemResize(nullptr, 4096);
    ASSERT_TRUE(package.Open(At("lightmaps.t001"), 0));
    ASSERT_EQ(package.entries.count, 8);
    ASSERT_EQ(package.slotCount, 16u);
    EXPECT_EQ(package.slots[2], &package.entries[0]);
    EXPECT_EQ(package.slots[5], &package.entries[1]);
    for (uint32_t i = 0; i < package.slotCount; ++i) {
        if (i != 2 && i != 5) {
            EXPECT_EQ(package.slots[i], nullptr) << i;
        }
    }
    MemFree(blocker);
}

// A package as opened has its mapping but no view; saving it takes the
// lightmaps from the mapping, so the same file may be written again with
// every element and table.
TEST_F(LightmapPackageTest, SavingAnOpenedPackageKeepsEveryLightmap) {
    SaveScene("lightmaps.t001");
    LightmapPackage package;
    ASSERT_TRUE(package.Open(At("lightmaps.t001"), 0));
    ASSERT_EQ(package.dataBlock, nullptr);
    ASSERT_TRUE(package.Save(At("lightmaps.t001"), 0));
    EXPECT_EQ(package.mapping.mapping, nullptr);
    LightmapPackage again;
    ASSERT_TRUE(again.LoadFile(At("lightmaps.t001"), 42, false));
    ASSERT_EQ(again.count, 4);
    for (int i = 0; i < 4; ++i) {
        const uint8_t* texels = nullptr;
        uint32_t size = 0;
        again.GetElement(i, &texels, &size);
        ASSERT_EQ(size, 32u);
        EXPECT_EQ(texels[0], i);
        EXPECT_EQ(texels[31], i);
    }
    EXPECT_EQ(again.groups.count, 3);
    EXPECT_EQ(again.slotCount, 8u);
}
