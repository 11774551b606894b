/*
 * Runs the texture catalog against files that each test writes: package files plus a
 * textures.table naming them. Load takes the names in table order, reads a package file for each
 * and drops those it can't use, so packages and names stay parallel and Find can lead from a name
 * to its record. The tests cover bad files, a bad table, failing allocations and packages made
 * through replaceable services. Files must be written before Load or CreateTextureCatalog runs.
 */
#include "runtime/content/texture_catalog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/mspace.h"
#include "runtime/base/thread_memory.h"
#include "runtime/content/catalog_fixture.h"
#include "runtime/files/versioned_block.h"

using namespace runtime;

namespace {

// Entries are raw bytes, so the float is copied out instead of being read through a cast pointer.
float LastUse(const TexturePackageRecord* package, uint32_t i) {
    float value;
    memcpy(&value, package->Entry(i) + kTextureEntryLastUseOffset, sizeof(value));
    return value;
}

// Blocks in use in the heaps a load allocates from.
uint32_t BlocksInUse() {
    uint32_t total = 0;
    for (Mspace* heap : {SharedHeap, LoadHeap, ThreadOwnHeap()}) {
        HeapStats stats{};
        MspaceStats(&stats, heap);
        total += stats.usedBlocks;
    }
    return total;
}

class TextureCatalogTest : public CatalogTest {};

// Shared by the load and destroy lambdas, which capture nothing, so the order of their calls can
// be compared afterwards.
std::vector<std::string> g_calls;

}  // namespace

TEST_F(TextureCatalogTest, LoadsListedPackagesAndLeavesBadOnesOut) {
    Write("world.t000", PackageBlock({-1, 0}).TaggedFile(kTexturePackageBlockVersion));
    Write("ui.t000", PackageBlock({-1}).TaggedFile(kTexturePackageBlockVersion));
    Write("old.t000", PackageBlock({-1}).TaggedFile(kTexturePackageBlockVersion - 1));
    // The block is built with one entry, then its count is overwritten with 9, so the entry array
    // runs past the data that is there.
    BlockWriter outside = PackageBlock({-1});
    outside.U32(kTexturePackageEntriesOffset, 9);
    Write("broken.t000", outside.TaggedFile(kTexturePackageBlockVersion));
    Write("textures.table", TableImageWithNames({"world", "old", "missing", "broken", "ui"}));

    TextureCatalog* catalog = CreateTextureCatalog();
    ASSERT_NE(catalog, nullptr);
    // Five names are listed and two survive. They close up in table order: world gets index 0 and
    // ui, listed last, gets index 1.
    ASSERT_EQ(catalog->packages.count, 2);
    TexturePackageRecord* world = catalog->Find(TextRef("world"));
    ASSERT_NE(world, nullptr);
    EXPECT_EQ(world, catalog->packages[0]);
    EXPECT_EQ(world->owner, catalog);
    EXPECT_TRUE(world->name.Equals(TextRef("world")));
    EXPECT_EQ(catalog->Find(TextRef("ui")), catalog->packages[1]);
    EXPECT_EQ(catalog->Find(TextRef("old")), nullptr);
    EXPECT_EQ(catalog->Find(TextRef("broken")), nullptr);
    EXPECT_EQ(catalog->names.hashedCount, 2);
    ASSERT_EQ(world->EntryCount(), 2u);
    for (uint32_t i = 0; i < world->EntryCount(); ++i) EXPECT_EQ(LastUse(world, i), -2e20f);
    delete catalog;
}

// A load while memory runs out may leave packages out, but each package it
// keeps is found by its own name, and one it leaves out is freed.
TEST_F(TextureCatalogTest, LoadWithMemoryRunningOutFindsEachPackageByItsName) {
    for (const char* name : {"world", "ui", "sky"})
        Write(std::string(name) + ".t000",
              PackageBlock({-1}).TaggedFile(kTexturePackageBlockVersion));
    Write("textures.table", TableImageWithNames({"world", "ui", "sky"}));
    bool loadedWhole = false;
    // Each pass moves the single fault one step later, so every allocation of the load gets its
    // turn to fail. The loop ends with the first load that meets no fault.
    for (int64_t after = 0; after < 300 && !loadedWhole; ++after) {
        SCOPED_TRACE(after);
        // The lines the fixture keeps of the log take blocks of their own.
        const auto forgetLog = [this] {
            log_.lines.clear();
            log_.lines.shrink_to_fit();
        };
        forgetLog();
        const uint32_t blocks = BlocksInUse();
        {
            TextureCatalog catalog;
            SetAllocFaultOnceAfter(after);
            catalog.Load();
            loadedWhole = !AllocFaultHappened();
            // Fault injection ends before the checks, so that they can't trip over it themselves.
            SetAllocFaultAfter(-1);
            // A name kept without its package would shift the later indexes, and Find would return
            // a neighbour's record.
            EXPECT_EQ(catalog.names.count, catalog.packages.count);
            for (TexturePackageRecord* package : catalog.packages)
                EXPECT_EQ(catalog.Find(package->name.View()), package);
            if (loadedWhole) {
                EXPECT_EQ(catalog.packages.count, 3);
            }
        }
        // The catalog has been destroyed at the brace above. With the log's blocks gone too, a
        // higher count can only come from something the load left behind.
        forgetLog();
        EXPECT_EQ(BlocksInUse(), blocks);
    }
    // Fails if 300 passes were too few to reach a load without a fault, in which case the
    // three-package check never ran.
    EXPECT_TRUE(loadedWhole);
}

TEST_F(TextureCatalogTest, MissingOrBadListGivesAnEmptyCatalog) {
    TextureCatalog missing;
    missing.Load();
    EXPECT_EQ(missing.packages.count, 0);
    // Three broken tables: seven stray bytes, four zero bytes and a real image cut to 20 bytes.
    // The explicit lengths keep the embedded zeros, where a plain C string would stop.
    for (const std::string& file : {std::string("\x10\0\0\0abc", 7), std::string(4, '\0'),
                                    TableImageWithNames({"x"}).substr(0, 20)}) {
        Write("textures.table", file);
        log_.lines.clear();
        TextureCatalog catalog;
        catalog.Load();
        EXPECT_EQ(catalog.packages.count, 0);
        EXPECT_NE(Logged().find("bad table image: "), std::string::npos) << Logged();
    }
}

TEST_F(TextureCatalogTest, RendererMakesAndDestroysThePackageObjects) {
    g_calls.clear();
    ContentServices services;
    services.loadTexturePackage = [](const Path& path, void** block) -> void* {
        *block = ReadTaggedBlock(path, kTexturePackageBlockVersion, &texture_package::CheckBlock);
        // Name b has no file, so it returns here before anything is recorded, and the expected
        // calls mention only a.t000.
        if (*block == nullptr) return nullptr;
        g_calls.push_back("load " + std::string(path.Last().ToNarrow().Data()));
        return *block;  // the block stands in for the renderer's object
    };
    services.destroyTexturePackage = [](void* package) {
        g_calls.push_back("destroy");
        // Object and block are the same memory here, so this one call releases both.
        MemFree(package);
    };
    SetContentServices(services);
    Write("a.t000", PackageBlock({-1}).TaggedFile(kTexturePackageBlockVersion));
    Write("textures.table", TableImageWithNames({"a", "b"}));
    TextureCatalog catalog;
    catalog.Load();
    ASSERT_EQ(catalog.packages.count, 1);
    EXPECT_EQ(catalog.packages[0]->object, catalog.packages[0]->block);
    catalog.Unload();
    EXPECT_EQ(g_calls, (std::vector<std::string>{"load a.t000", "destroy"}));
    EXPECT_EQ(catalog.Find(TextRef("a")), nullptr);
}

TEST_F(TextureCatalogTest, PackagesWhoseEntriesOverlapTheHeaderAreLeftOut) {
    // Loading writes every entry's last-use time in place: an entry array
    // that starts inside the header would have its own offset overwritten.
    const BlockWriter good = PackageBlock({-1});
    // The untouched block passes, so the refusals below come from the changed offset alone.
    ASSERT_TRUE(texture_package::CheckBlock(good.Bytes().data(), good.Size()));
    for (const uint32_t start : {0u, 4u, 40u, kTexturePackageHeaderSize - 4}) {
        SCOPED_TRACE(start);
        BlockWriter bad = good;
        bad.Rel(kTexturePackageEntriesOffset + 4, start);
        // For start 0 a raw offset of -36 replaces what Rel stored.
        if (start == 0) bad.I32(kTexturePackageEntriesOffset + 4, -36);
        EXPECT_FALSE(texture_package::CheckBlock(bad.Bytes().data(), bad.Size()));
        Write("over.t000", bad.TaggedFile(kTexturePackageBlockVersion));
        Write("textures.table", TableImageWithNames({"over"}));
        TextureCatalog catalog;
        catalog.Load();
        EXPECT_EQ(catalog.Find(TextRef("over")), nullptr);
    }
}
