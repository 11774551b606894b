/*
 * Checks how the data context is started, filled, emptied and released, by running it against fake
 * content services that append a line of text to one shared event list. Each test clears the list,
 * makes a call and compares the whole list, so the order of service calls is checked as well as
 * their presence. Objects passed through the context as opaque pointers are small fakes, cast back
 * to their real type inside the services. Material files are built in memory and written to the
 * temporary data folder, so the loader reads them as real files.
 */
#include "runtime/content/data_context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/base/mspace.h"
#include "runtime/content/catalog_fixture.h"
#include "runtime/content/material_set.h"
#include "runtime/content/model_catalog.h"
#include "runtime/content/sound_catalog.h"
#include "runtime/files/versioned_block.h"

using namespace runtime;

namespace {

// Shared by the fake services and the destructors of tracked objects, which is why it lives
// outside the fixture. The fixture empties it at set-up; tests empty it again before each step
// whose events they compare.
std::vector<std::string> g_events;

// Copies by length, so the text needs no terminator. A null text must come with length 0, since it
// is read from an empty literal.
std::string Text(TextRef text) {
    return std::string(text.data == nullptr ? "" : text.data, size_t(text.length));
}

// Image packages whose images are the package's name and the image number.
struct FakePackage {
    std::string name;
    int32_t images;
    // Filled once when the package is made and not grown afterwards, because useImage hands out
    // addresses of these strings.
    std::vector<std::string> records;
};
struct FakeSet {
    // Owns the packages. They are held by pointer so that adding one does not move those already
    // handed out.
    std::vector<FakePackage*> packages;
};

// Logs its own destruction and flushing, so a test can see when the context lets go of an object
// it was given. Creation is not logged.
class Tracked : public ContextObject {
public:
    explicit Tracked(std::string name) : name_(std::move(name)) {}
    ~Tracked() override { g_events.push_back("destroy " + name_); }
    void Flush() override { g_events.push_back("flush " + name_); }

private:
    std::string name_;
};

ContentServices FakeServices() {
    ContentServices s;
    s.createTableCache = [] {
        g_events.push_back("create table cache");
        // The cache is just an int on the heap behind an opaque type. destroyTableCache must cast
        // it back before the delete so that the type matches the new.
        return reinterpret_cast<script::TableCache*>(new int(0));
    };
    s.destroyTableCache = [](script::TableCache* cache) {
        g_events.push_back("destroy table cache");
        delete reinterpret_cast<int*>(cache);
    };
    s.purgeTableCache = [](script::TableCache*) { g_events.push_back("purge table cache"); };
    s.dataContextReady = [] { g_events.push_back("ready"); };
    s.createImagePackageSet = [] {
        g_events.push_back("create image set");
        return reinterpret_cast<ImagePackageSet*>(new FakeSet);
    };
    s.destroyImagePackageSet = [](ImagePackageSet* set) {
        g_events.push_back("destroy image set");
        auto* fake = reinterpret_cast<FakeSet*>(set);
        for (FakePackage* p : fake->packages) delete p;
        delete fake;
    };
    // Logs only: the fake set keeps its packages, so a package asked for after a reset is found
    // without a new "get" event.
    s.resetImagePackageSet = [](ImagePackageSet*) { g_events.push_back("reset image set"); };
    s.getImagePackage = [](ImagePackageSet* set, TextRef name) {
        auto* fake = reinterpret_cast<FakeSet*>(set);
        // A package already in the set is returned before anything is logged, so a "get" event
        // marks the first request for a name.
        for (FakePackage* p : fake->packages)
            if (p->name == Text(name)) return reinterpret_cast<ImagePackage*>(p);
        g_events.push_back("get " + Text(name));
        // The reflection package gets three images and others two, which lets a test have more
        // images than material slots.
        auto* p = new FakePackage{Text(name), Text(name) == "graphics\\reflection" ? 3 : 2, {}};
        for (int32_t i = 0; i < p->images; ++i) p->records.push_back(p->name + std::to_string(i));
        fake->packages.push_back(p);
        return reinterpret_cast<ImagePackage*>(p);
    };
    s.addPackageUse = [](ImagePackage* p) {
        g_events.push_back("use package " + reinterpret_cast<FakePackage*>(p)->name);
    };
    s.imageCount = [](const ImagePackage* p) {
        return reinterpret_cast<const FakePackage*>(p)->images;
    };
    s.itemCount = [](const ImagePackage* p) {
        return reinterpret_cast<const FakePackage*>(p)->images;
    };
    s.useImage = [](ImagePackage* p, int32_t i, int32_t) -> void* {
        auto* fake = reinterpret_cast<FakePackage*>(p);
        g_events.push_back("use image " + fake->records[size_t(i)]);
        // The address of the record serves as the image, so a test can follow a filled texture
        // slot back to the name of the image put there.
        return &fake->records[size_t(i)];
    };
    s.useItem = [](ImagePackage* p, int32_t i, int32_t) -> void* {
        g_events.push_back("use item " + reinterpret_cast<FakePackage*>(p)->records[size_t(i)]);
        return nullptr;
    };
    s.findItem = [](ImagePackage* p, TextRef name) -> void* {
        // The package pointer is merely a non-null answer; callers here compare it with null and
        // do not read through it.
        return Text(name) == "big" ? p : nullptr;
    };
    s.createEffectRegistry = []() -> ContextObject* { return new Tracked("trail editor"); };
    s.readShaderPackage = [](const Path& path) -> void* {
        g_events.push_back("read " + Text(path.Last().ToNarrow().View()));
        // Taken from the runtime's own allocator, because freeShaderPackage gives it back with
        // MemFree.
        return MemResize(nullptr, 16);
    };
    s.freeShaderPackage = [](void* block) {
        g_events.push_back("free shader package");
        MemFree(block);
    };
    return s;
}

class DataContextTest : public CatalogTest {
protected:
    void SetUp() override {
        // The base goes first: it saves the real services and installs empty ones, which would
        // wipe out the fakes if they were set before it. Its tear-down resets the data context
        // while the fakes are still installed, then puts the saved services back.
        CatalogTest::SetUp();
        g_events.clear();
        SetContentServices(FakeServices());
    }
};

}  // namespace

TEST_F(DataContextTest, StartUpFillsTheSystemSetAndPublishesIt) {
    InitDataContext();
    EXPECT_EQ(g_events,
              (std::vector<std::string>{"create table cache", "create image set", "ready"}));
    ASSERT_NE(g_dataContext.tableCache, nullptr);
    ASSERT_NE(g_dataContext.effectEditors, nullptr);
    EXPECT_EQ(g_dataManager.owned.effectEditors, g_dataContext.effectEditors);
    EXPECT_EQ(g_dataManager.owned.tableCache, g_dataContext.tableCache);
    // A table cache already current is kept.
    script::TableCache* cache = g_dataContext.tableCache;
    g_events.clear();
    InitDataContext();
    EXPECT_EQ(g_dataContext.tableCache, cache);
    // The second start makes the new image set before destroying the old one. The effect registry
    // is replaced too, but only the end of the old one is logged.
    EXPECT_EQ(g_events, (std::vector<std::string>{"destroy trail editor", "create image set",
                                                  "destroy image set", "ready"}));

    g_events.clear();
    LoadSystemImagePackages();
    // Both packages are fetched before anything in them is used. The main package is used through
    // its images, the fonts package through its items.
    EXPECT_EQ(g_events,
              (std::vector<std::string>{"get graphics\\main", "get graphics\\fonts",
                                        "use package graphics\\fonts", "use image graphics\\main0",
                                        "use image graphics\\main1", "use item graphics\\fonts0",
                                        "use item graphics\\fonts1"}));
    GraphicsPackageSet* graphics = g_dataContext.graphics;
    ASSERT_NE(graphics, nullptr);
    EXPECT_NE(FindFontImage(TextRef("big")), nullptr);
    EXPECT_EQ(FindFontImage(TextRef("small")), nullptr);
    // A game start reuses the graphics set and the loaded packages.
    g_events.clear();
    LoadSystemImagePackages();
    EXPECT_EQ(g_dataContext.graphics, graphics);
    // The seven events of the first load less the two "get" lines, as both packages are already in
    // the set.
    EXPECT_EQ(g_events.size(), 5u);
    EXPECT_EQ(g_events[0], "use package graphics\\fonts");

    g_events.clear();
    OpenShaderPackage();
    OpenShaderPackage();
    // The second open finds the package already there and reads nothing.
    EXPECT_EQ(g_events, std::vector<std::string>{"read shader.x000"});
    EXPECT_NE(g_dataContext.shaderPackage, nullptr);

    auto* master = new Tracked("text master");
    SetTextPackageMaster(master);
    EXPECT_EQ(g_dataContext.textPackages, master);
}

TEST_F(DataContextTest, SceneContentLoadsOnceAndUnloads) {
    InitDataContext();
    LoadSystemImagePackages();
    // Two reflection slots for three reflection images; no detail slots.
    BlockWriter materials(sizeof(MaterialSet));
    // Room for two slots of four bytes each.
    const uint32_t slots = materials.Reserve(8);
    materials.U32(slots, 0xFFFFFFFF);  // run-time words hold anything in a file
    materials.Array(64, 2, slots);
    materials.StoreSize();
    Write("mtl.m000", materials.SizedFile(kMaterialBlockVersion));
    g_events.clear();
    LoadGameContent();
    // Every image is used, even those without a slot: reflection image 2 has no place in the
    // two-slot array, and the detail and shadow images are used though this set has no detail
    // slots.
    EXPECT_EQ(g_events, (std::vector<std::string>{
                            "get graphics\\reflection", "get graphics\\detail",
                            "get graphics\\shadow", "use image graphics\\reflection0",
                            "use image graphics\\reflection1", "use image graphics\\reflection2",
                            "use image graphics\\detail0", "use image graphics\\detail1",
                            "use image graphics\\shadow0", "use image graphics\\shadow1"}));
    MaterialSet* set = g_dataContext.materials;
    ASSERT_NE(set, nullptr);
    // Slot 1 must hold image 1, which shows that images go into the slots by their own number.
    EXPECT_EQ(*reinterpret_cast<std::string*>(set->reflectionTextures[1].Get()),
              "graphics\\reflection1");
    ModelCatalog* models = g_dataContext.models;
    TextureCatalog* textures = g_dataContext.textures;
    ASSERT_NE(models, nullptr);
    ASSERT_NE(textures, nullptr);

    // Loaded already: nothing changes.
    g_events.clear();
    LoadGameContent();
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(g_dataContext.models, models);
    EXPECT_EQ(g_dataContext.materials, set);

    UnloadGameContent();
    EXPECT_EQ(g_dataContext.textures, nullptr);
    EXPECT_EQ(g_dataContext.materials, nullptr);
    EXPECT_EQ(g_dataContext.models, nullptr);
    EXPECT_EQ(g_dataManager.owned.models, nullptr);
    // Unloading drops the scene's catalogs and materials but leaves what start-up made, such as
    // the table cache.
    EXPECT_NE(g_dataContext.tableCache, nullptr);
    EXPECT_EQ(GetModelElement(0), nullptr);

    g_events.clear();
    SetTextPackageMaster(new Tracked("text master"));
    DataManager::Reset();
    // A reset empties and flushes the long-lived objects without destroying any of the tracked
    // ones.
    EXPECT_EQ(g_events, (std::vector<std::string>{"purge table cache", "reset image set",
                                                  "flush text master"}));
    EXPECT_EQ(g_dataContext.graphics->main, nullptr);
    // The next scene loads everything again, the missing material file
    // giving an empty set with no slot arrays.
    g_projectFolders.dataFolder = Path(("C:" + folder_.path() + "/nothing").c_str());
    LoadGameContent();
    ASSERT_NE(g_dataContext.materials, nullptr);
    EXPECT_EQ(g_dataContext.materials->size, kEmptyMaterialSetSize);
    EXPECT_EQ(g_dataContext.materials->reflectionTextures.count, 0u);
}

TEST_F(DataContextTest, ReleaseDestroysOwnedObjectsInItsOrder) {
    InitDataContext();
    LoadSystemImagePackages();
    OpenShaderPackage();
    EnsureSoundCatalog();
    SetTextPackageMaster(new Tracked("text master"));
    g_dataManager.owned.archiveIndex = new Tracked("archive index");
    g_dataManager.owned.object = new Tracked("object");
    LoadGameContent();
    // A copy of the pointers for comparison after the release. The table cache it names is
    // destroyed by then, so it may be compared but not followed.
    const DataSet current = g_dataContext;
    g_events.clear();
    DataManager::Release();
    // Only tracked objects and fake services report, so the place of the model, texture and sound
    // catalogs in this order is not checked.
    EXPECT_EQ(g_events, (std::vector<std::string>{"destroy archive index", "destroy object",
                                                  "destroy text master", "destroy trail editor",
                                                  "destroy table cache", "destroy image set",
                                                  "free shader package"}));
    EXPECT_EQ(g_dataManager.system.tableCache, nullptr);
    EXPECT_EQ(g_dataManager.owned.models, nullptr);
    EXPECT_EQ(g_dataManager.owned.shaderPackage, nullptr);
    // The current set is not touched by a release.
    EXPECT_EQ(g_dataContext.tableCache, current.tableCache);
    // The current set still holds addresses of destroyed objects; clearing it keeps the second
    // release and the tear-down from meeting them.
    g_dataContext = DataSet{};

    // Nothing owned: nothing freed, both sets still cleared.
    g_events.clear();
    // Any non-null address will do here. The system set does not own what it points to, so the
    // release must clear the word without calling destroyTableCache on it.
    g_dataManager.system.tableCache = reinterpret_cast<script::TableCache*>(&g_events);
    DataManager::Release();
    EXPECT_TRUE(g_events.empty());
    EXPECT_EQ(g_dataManager.system.tableCache, nullptr);
}

TEST_F(DataContextTest, MaterialSlotsOverTheHeaderGiveTheEmptySet) {
    // Filling the slots writes run-time handles into them: slot arrays laid
    // over the header's arrays, or over each other, are refused and the set
    // is the empty one.
    struct Case {
        const char* name;
        uint32_t reflectionCount;
        uint32_t reflectionAt;  // offsets from the block's start
        uint32_t detailCount;
        uint32_t detailAt;
    };
    // With four-byte slots, the first case covers bytes 72 to 80, the detail array's count and
    // offset. The second puts detail slots on bytes 4 to 16. In the third, 80 to 88 and 84 to 92
    // share four bytes.
    const Case cases[] = {
        {"reflection slots over the detail array", 2, 72, 0, 0},
        {"detail slots over the header's words", 1, 80, 3, 4},
        {"reflection and detail slots overlapping", 2, 80, 2, 84},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockWriter materials(sizeof(MaterialSet));
        // The header reaches at least byte 80, so the block reaches at least 96 and the furthest
        // slot, ending at 92, is inside it. The refusal is thus due to the overlap and not to
        // slots running off the end.
        materials.Reserve(16);
        materials.U32(64, c.reflectionCount);
        // Offsets are stored relative to the word that holds them: slots at 72 are written at 68
        // as 4, and detail slots at 4 are written at 76 as -72.
        materials.I32(68, static_cast<int32_t>(c.reflectionAt) - 68);
        materials.U32(72, c.detailCount);
        materials.I32(76, c.detailCount == 0 ? 0 : static_cast<int32_t>(c.detailAt) - 76);
        materials.StoreSize();
        EXPECT_FALSE(CheckMaterialSet(materials.Bytes().data(), materials.Size()));
        Write("mtl.m000", materials.SizedFile(kMaterialBlockVersion));
        InitDataContext();
        LoadSystemImagePackages();
        LoadGameContent();
        ASSERT_NE(g_dataContext.materials, nullptr);
        EXPECT_EQ(g_dataContext.materials->size, kEmptyMaterialSetSize);
        // Without this the next case would keep the set already loaded and not read its own file.
        UnloadGameContent();
    }
    // Slots past the header, apart, are kept.
    BlockWriter good(sizeof(MaterialSet));
    const uint32_t slots = good.Reserve(16);
    good.Array(64, 2, slots);
    // The detail slots start exactly where the two reflection slots end, so arrays that touch
    // without overlapping must pass.
    good.Array(72, 2, slots + 8);
    good.StoreSize();
    EXPECT_TRUE(CheckMaterialSet(good.Bytes().data(), good.Size()));
}
