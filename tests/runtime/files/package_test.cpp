#include "runtime/files/package.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/files/files.h"
#include "runtime/base/mspace.h"
#include "runtime/base/name_hash.h"
#include "runtime/files/path.h"
#include "support/temp_folder.h"

using namespace runtime;

namespace {

uint8_t* Copy(const std::string& bytes) {
    auto* block = static_cast<uint8_t*>(std::malloc(bytes.size()));
    std::memcpy(block, bytes.data(), bytes.size());
    return block;
}

std::string ElementText(const Package& package, int index) {
    const uint8_t* data = nullptr;
    uint32_t size = 0;
    package.GetElement(index, &data, &size);
    return std::string(reinterpret_cast<const char*>(data), size);
}

uint32_t Word(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, 4);
    return value;
}

class PackageTest : public ::testing::Test {
protected:
    Path At(const std::string& relative) const {
        return Path::CombineCStr(Path(("C:" + folder_.path()).c_str()), relative.c_str());
    }
    void SaveSample(const std::string& name, uint64_t stamp) {
        Package package;
        package.AddElement(String::FromCString("first"), Copy("alpha"), 5);
        package.AddElement(String::FromCString("second"), Copy("bravo-charlie"), 13);
        package.AddElement(String::FromCString("empty"), nullptr, 0);
        ASSERT_TRUE(package.changed);
        ASSERT_TRUE(package.Save(At(name), stamp));
        EXPECT_FALSE(package.changed);
    }
    TempFolder folder_;
};

}  // namespace

TEST_F(PackageTest, FileLayoutIsByteExact) {
    SaveSample("p.pak", 0x1122334455667788ull);
    const std::string bytes = folder_.Read("p.pak");
    ASSERT_GT(bytes.size(), 40u);
    EXPECT_EQ(bytes.substr(0, 7), "package");
    EXPECT_EQ(Word(bytes, 7), 8u);
    EXPECT_EQ(Word(bytes, 11), 0u);
    EXPECT_EQ(Word(bytes, 15), 0x55667788u);
    EXPECT_EQ(Word(bytes, 31), 3u);
    // Position 35: the pad word is 4 - 35 % 4 = 1, then one zero byte.
    EXPECT_EQ(Word(bytes, 35), 1u);
    size_t at = 40;
    EXPECT_EQ(Word(bytes, at), 3u);
    at += 4;
    for (const char* name : {"first", "second", "empty"}) {
        EXPECT_EQ(Word(bytes, at), std::strlen(name));
        EXPECT_EQ(bytes.substr(at + 4, std::strlen(name)), name);
        at += 4 + std::strlen(name);
    }
    EXPECT_EQ(Word(bytes, at), 3u);
    EXPECT_EQ(Word(bytes, at + 4), NameHash("first", 5));
    at += 16;
    const uint32_t pad = 4 - at % 4;
    EXPECT_EQ(Word(bytes, at), pad);
    at += 4 + pad;
    const size_t dataStart = at + 3 * 8 + 4;
    EXPECT_EQ(Word(bytes, at), dataStart);
    EXPECT_EQ(Word(bytes, at + 4), 5u);
    EXPECT_EQ(Word(bytes, at + 8), dataStart + 5);
    EXPECT_EQ(Word(bytes, at + 16), dataStart + 18);
    EXPECT_EQ(Word(bytes, at + 20), 0u);
    EXPECT_EQ(Word(bytes, at + 24), 18u);
    EXPECT_EQ(bytes.substr(dataStart), "alphabravo-charlie");
}

TEST_F(PackageTest, MapAndLoadGiveTheElementsBack) {
    SaveSample("p.pak", 77);
    for (int how = 0; how < 3; ++how) {
        SCOPED_TRACE(how);
        Package package;
        const bool ok = how == 0   ? package.MapFile(At("p.pak"), 0, false)
                        : how == 1 ? package.LoadFile(At("p.pak"), 77, false)
                                   : package.LoadFile(At("p.pak"), 0, true);
        ASSERT_TRUE(ok);
        ASSERT_EQ(package.count, 3);
        EXPECT_EQ(package.stamp, 77u);
        EXPECT_NE(package.buildTime, 0u);
        EXPECT_EQ(package.names.Find(TextRef("second")), 1);
        EXPECT_EQ(package[1].elementSize, 13u);
        if (how == 2) {
            EXPECT_EQ(package.dataBlock, nullptr);
            EXPECT_GT(package[0].offset, 40u);  // still a file position
            continue;
        }
        EXPECT_EQ(ElementText(package, 0), "alpha");
        EXPECT_EQ(ElementText(package, 1), "bravo-charlie");
        EXPECT_EQ(ElementText(package, 2), "");
        if (how == 1) {
            EXPECT_EQ(package[0].offset, 0u);
            // A loaded data block is no view: unmapping leaves it.
            package.SetMapped(false);
            EXPECT_EQ(ElementText(package, 1), "bravo-charlie");
        }
    }
    Package wrongStamp;
    EXPECT_FALSE(wrongStamp.LoadFile(At("p.pak"), 78, false));
    EXPECT_EQ(wrongStamp.count, 0);
    EXPECT_FALSE(wrongStamp.MapFile(At("missing.pak"), 0, false));
}

TEST_F(PackageTest, EmptyPackageMapsWithoutAView) {
    Package empty;
    ASSERT_TRUE(empty.Save(At("e.pak"), 0));
    Package mapped;
    EXPECT_TRUE(mapped.MapFile(At("e.pak"), 0, false));
    EXPECT_EQ(mapped.count, 0);
    EXPECT_EQ(mapped.dataBlock, nullptr);
    EXPECT_EQ(mapped.dataSize, 0u);
}

TEST_F(PackageTest, SavingAMappedPackageRewritesItsOwnFile) {
    SaveSample("p.pak", 5);
    Package package;
    ASSERT_TRUE(package.MapFile(At("p.pak"), 0, false));
    package.AddElement(String::FromCString("third"), Copy("delta"), 5);
    ASSERT_TRUE(package.Save(At("p.pak"), 0));
    EXPECT_EQ(package.dataBlock, nullptr);
    Package again;
    ASSERT_TRUE(again.LoadFile(At("p.pak"), 5, false));
    ASSERT_EQ(again.count, 4);
    EXPECT_EQ(ElementText(again, 1), "bravo-charlie");
    EXPECT_EQ(ElementText(again, 3), "delta");
}

// Opening a mapping closes the one open and unmaps its view: elements are
// then read from the new file once its view is mapped, and are not read
// from the old view meanwhile. The same when the new file cannot be opened.
TEST_F(PackageTest, OpeningAnotherMappingLetsTheOldViewGo) {
    SaveSample("p.pak", 5);
    Package upper;
    upper.AddElement(String::FromCString("first"), Copy("ALPHA"), 5);
    upper.AddElement(String::FromCString("second"), Copy("BRAVO-CHARLIE"), 13);
    upper.AddElement(String::FromCString("empty"), nullptr, 0);
    ASSERT_TRUE(upper.Save(At("q.pak"), 5));
    for (const bool missing : {false, true}) {
        SCOPED_TRACE(missing);
        Package package;
        ASSERT_TRUE(package.MapFile(At("p.pak"), 0, false));
        ASSERT_EQ(ElementText(package, 1), "bravo-charlie");
        EXPECT_EQ(package.OpenMapping(At(missing ? "none.pak" : "q.pak"), false), !missing);
        const uint8_t* data = nullptr;
        uint32_t size = 0;
        package.GetElement(1, &data, &size);
        ASSERT_EQ(data, nullptr);
        package.SetMapped(true);
        if (missing) {
            EXPECT_EQ(package.dataBlock, nullptr);
            continue;
        }
        EXPECT_EQ(ElementText(package, 1), "BRAVO-CHARLIE");
        ASSERT_TRUE(package.Save(At("r.pak"), 0));
        Package saved;
        ASSERT_TRUE(saved.LoadFile(At("r.pak"), 5, false));
        EXPECT_EQ(ElementText(saved, 0), "ALPHA");
    }
}

// A block LoadFile read stays with the package when a mapping is opened
// beside it, and goes when the package drops its data, whether the mapping
// goes with it or not (a leak checker sees the block otherwise).
TEST_F(PackageTest, ABlockReadBesideAMappingGoesWithTheData) {
    SaveSample("p.pak", 5);
    for (int drop = 0; drop < 4; ++drop) {
        SCOPED_TRACE(drop);
        Package package;
        ASSERT_TRUE(package.LoadFile(At("p.pak"), 5, false));
        ASSERT_TRUE(package.OpenMapping(At("p.pak"), false));
        package.SetMapped(false);
        ASSERT_EQ(ElementText(package, 1), "bravo-charlie");
        if (drop == 1) package.Unload();
        if (drop == 2) package.ReleaseData();
        if (drop == 3) {
            ASSERT_TRUE(package.Save(At("q.pak"), 0));
            EXPECT_FALSE(package.ownsData);
            Package saved;
            ASSERT_TRUE(saved.LoadFile(At("q.pak"), 5, false));
            EXPECT_EQ(ElementText(saved, 1), "bravo-charlie");
        }
    }
}

// A file read with no data leaves no block: a view mapped later is the
// mapping's, and goes with it, not as a block of the heap.
TEST_F(PackageTest, AViewMappedAfterALoadOfNoDataStaysTheMappings) {
    {
        Package empty;
        empty.AddElement(String::FromCString("none"), nullptr, 0);
        ASSERT_TRUE(empty.Save(At("e.pak"), 5));
    }
    SaveSample("p.pak", 5);
    for (int drop = 0; drop < 2; ++drop) {
        SCOPED_TRACE(drop);
        Package package;
        ASSERT_TRUE(package.LoadFile(At("e.pak"), 5, false));
        EXPECT_FALSE(package.ownsData);
        ASSERT_TRUE(package.OpenMapping(At("p.pak"), false));
        if (drop == 0) {
            package.SetMapped(true);
            ASSERT_NE(package.dataBlock, nullptr);
        } else {
            ASSERT_TRUE(package.Save(At("q.pak"), 0));
        }
    }
}

TEST_F(PackageTest, FailedSaveKeepsTheOldFile) {
    ASSERT_TRUE(folder_.Write("p.pak", "old"));
    Package package;
    package.AddElement(String::FromCString("big"), Copy(std::string(10000, 'x')), 10000);
    platform::SetWriteFaultAfter(100);
    const bool saved = package.Save(At("p.pak"), 0);
    platform::SetWriteFaultAfter(-1);
    EXPECT_FALSE(saved);
    EXPECT_EQ(folder_.Read("p.pak"), "old");
}

// Element offsets and the data size are 32-bit words: elements that
// together end past 4 GiB are not saved, where the sizes would have wrapped
// into a file that does not load. The elements are untouched zero pages,
// given back to the test before the package ends.
TEST_F(PackageTest, ElementsEndingPast4GiBAreNotSaved) {
    constexpr size_t kHalf = size_t{1} << 31;
    void* pages =
        mmap(nullptr, 2 * kHalf, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pages == MAP_FAILED) GTEST_SKIP() << "no room for the elements";
    ASSERT_TRUE(folder_.Write("p.pak", "old"));
    Package package;
    for (int i = 0; i < 2; ++i) {
        const String name = String::FromCString(i == 0 ? "first" : "second");
        ASSERT_EQ(package.AddElement(name, nullptr, 0), i);
        package[i].elementData = static_cast<uint8_t*>(pages) + i * kHalf;
        package[i].elementSize = static_cast<uint32_t>(kHalf);
    }
    EXPECT_FALSE(package.Save(At("p.pak"), 0));
    EXPECT_EQ(folder_.Read("p.pak"), "old");
    for (PackageElement& element : package) element.elementData = nullptr;
    munmap(pages, 2 * kHalf);
}

// Memory running out at any allocation of a save either fails it with the
// old file intact or saves every element; a later save still has them all.
TEST_F(PackageTest, SaveWithMemoryRunningOutFailsOrSavesEverything) {
    SaveSample("p.pak", 5);
    const std::string old = folder_.Read("p.pak");
    bool savedWhole = false;
    for (int64_t after = 0; after < 200 && !savedWhole; ++after) {
        SCOPED_TRACE(after);
        ASSERT_EQ(folder_.Read("p.pak"), old);
        Package package;
        ASSERT_TRUE(package.LoadFile(At("p.pak"), 5, false));
        package.AddElement(String::FromCString("third"), Copy("delta"), 5);
        package.AddElement(String::FromCString("fourth"), Copy("echo"), 4);
        SetAllocFaultAfter(after);
        const bool saved = package.Save(At("p.pak"), 0);
        SetAllocFaultAfter(-1);
        if (!saved) {
            EXPECT_EQ(folder_.Read("p.pak"), old);
            ASSERT_TRUE(package.Save(At("q.pak"), 0));
        }
        Package again;
        ASSERT_TRUE(again.LoadFile(At(saved ? "p.pak" : "q.pak"), 5, false));
        ASSERT_EQ(again.count, 5);
        EXPECT_EQ(again.names.Find(TextRef("fourth")), 4);
        EXPECT_EQ(ElementText(again, 1), "bravo-charlie");
        EXPECT_EQ(ElementText(again, 4), "echo");
        savedWhole = saved;
    }
    EXPECT_TRUE(savedWhole);
}

// A load or an added element that memory cannot hold fails whole: every
// element keeps its name, and what is saved afterwards reads back.
TEST_F(PackageTest, LoadAndAddWithMemoryRunningOutKeepEveryElementNamed) {
    SaveSample("p.pak", 5);
    for (const bool mapped : {false, true}) {
        bool loadedWhole = false;
        for (int64_t after = 0; after < 100 && !loadedWhole; ++after) {
            SCOPED_TRACE(testing::Message() << "mapped " << mapped << " after " << after);
            Package package;
            const String name = String::FromCString("third");
            uint8_t* const bytes = Copy("delta");
            SetAllocFaultAfter(after);
            const bool loaded = mapped ? package.MapFile(At("p.pak"), 5, false)
                                       : package.LoadFile(At("p.pak"), 5, false);
            const int added = package.AddElement(name, bytes, 5);
            SetAllocFaultAfter(-1);
            EXPECT_EQ(package.names.count, package.count);
            if (!loaded) continue;
            ASSERT_TRUE(package.Save(At("q.pak"), 0));
            Package again;
            ASSERT_TRUE(again.LoadFile(At("q.pak"), 5, false));
            EXPECT_EQ(again.count, added >= 0 ? 4 : 3);
            EXPECT_EQ(ElementText(again, 1), "bravo-charlie");
            loadedWhole = added >= 0;
        }
        EXPECT_TRUE(loadedWhole);
    }
}

TEST_F(PackageTest, DamagedHeadersAreRejectedAndLeaveNothing) {
    SaveSample("p.pak", 5);
    const std::string good = folder_.Read("p.pak");
    const size_t table = good.size() - 18 - 4 - 24;
    struct Damage {
        const char* what;
        size_t offset;
        uint32_t value;
    } cases[] = {
        {"magic", 0, 0x41414141},
        {"version", 7, 9},
        {"kind", 11, 1},
        {"element count", 31, 0x10000000},
        {"pad", 35, 7},
        {"name count", 40, 0x7FFFFFFF},
        {"element offset", table, 0xFFFFFF00},
        {"element size", table + 12, 0x7FFFFFFF},
        {"data size", table + 24, 0x7FFFFFFF},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.what);
        std::string bad = good;
        std::memcpy(bad.data() + d.offset, &d.value, 4);
        ASSERT_TRUE(folder_.Write("bad.pak", bad));
        Package loaded;
        EXPECT_FALSE(loaded.LoadFile(At("bad.pak"), 0, false));
        EXPECT_EQ(loaded.count, 0);
        EXPECT_EQ(loaded.names.count, 0);
        Package mapped;
        EXPECT_FALSE(mapped.MapFile(At("bad.pak"), 0, false));
        EXPECT_EQ(mapped.count, 0);
    }
    for (size_t cut = 0; cut < good.size(); cut += 7) {
        ASSERT_TRUE(folder_.Write("cut.pak", good.substr(0, cut)));
        Package loaded;
        EXPECT_FALSE(loaded.LoadFile(At("cut.pak"), 0, false)) << cut;
    }
}

// An element file that cannot be taken whole leaves the element as it was:
// one of 4 GiB or more (its size does not fit the element's 32 bits, and
// taking the low bits would keep only its first bytes) and one whose read
// fails part-way.
TEST_F(PackageTest, ElementFileTakenWholeOrNotAtAll) {
    ASSERT_TRUE(folder_.Write("small.bin", std::string(5000, 's')));
    ASSERT_TRUE(folder_.Write("huge.bin", "huge-start"));
    // Sparse, so it costs no disk.
    ASSERT_EQ(truncate((folder_ / "huge.bin").c_str(), (int64_t{1} << 32) + 10), 0);
    const struct {
        const char* file;
        int64_t faultAfter;
    } cases[] = {{"huge.bin", -1}, {"small.bin", 0}, {"small.bin", 2000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + std::to_string(c.faultAfter));
        Package package;
        package.AddElement(String::FromCString("kept"), Copy("old"), 3);
        platform::SetReadFaultAfter(c.faultAfter);
        const uint64_t time = package.LoadElementFile(0, At(c.file));
        platform::SetReadFaultAfter(-1);
        EXPECT_EQ(time, 0u);
        EXPECT_EQ(ElementText(package, 0), "old");
    }
    Package package;
    package.AddElement(String::FromCString("kept"), Copy("old"), 3);
    EXPECT_NE(package.LoadElementFile(0, At("small.bin")), 0u);
    EXPECT_EQ(ElementText(package, 0), std::string(5000, 's'));
}

// Random element sets (empty elements, empty names, names that differ only
// in case or only in bytes of 0x80 and above, elements replaced from files)
// saved and opened again, mapped or loaded, and the opened package filled
// and saved again, sometimes after its view was unmapped: every element and
// the first index of every name agree with a list kept beside.
TEST_F(PackageTest, RandomElementSetsSurviveSavingAndOpeningAgain) {
    struct Model {
        std::string name;
        std::string bytes;
    };
    const char* const names[] = {"a", "A", "ab", "AB", "", "x.y", "X.Y", "\x80\xff"};
    std::mt19937 random(11);
    auto randomBytes = [&](size_t n) {
        std::string bytes(n, '\0');
        for (char& c : bytes) c = static_cast<char>(random());
        return bytes;
    };
    for (int round = 0; round < 12; ++round) {
        std::vector<Model> model;
        auto package = std::make_unique<Package>();
        for (int step = 0; step < 10; ++step) {
            SCOPED_TRACE(testing::Message() << "round " << round << " step " << step);
            const unsigned op = random() % 6;
            if (op <= 1) {
                const std::string bytes = randomBytes(random() % 3 != 0 ? random() % 50 : 0);
                const std::string name = names[random() % 8];
                ASSERT_GE(package->AddElement(String(name.data(), int32_t(name.size())),
                                              bytes.empty() ? nullptr : Copy(bytes),
                                              uint32_t(bytes.size())),
                          0);
                model.push_back({name, bytes});
            } else if (op == 2 && !model.empty()) {
                const size_t i = random() % model.size();
                model[i].bytes = randomBytes(random() % 40);
                ASSERT_TRUE(folder_.Write("element.bin", model[i].bytes));
                ASSERT_NE(package->LoadElementFile(int(i), At("element.bin")), 0u);
            } else if (op == 3) {
                package->SetMapped(package->dataBlock == nullptr);
            } else if (op >= 4) {
                const std::string file = random() % 2 != 0 ? "p.pak" : "q.pak";
                ASSERT_TRUE(package->Save(At(file), 5));
                auto opened = std::make_unique<Package>();
                const bool mapped = random() % 2 != 0;
                ASSERT_TRUE(mapped ? opened->MapFile(At(file), 5, random() % 2 != 0)
                                   : opened->LoadFile(At(file), 5, false));
                ASSERT_EQ(opened->count, int(model.size()));
                ASSERT_EQ(opened->names.count, int(model.size()));
                for (size_t i = 0; i < model.size(); ++i) {
                    EXPECT_EQ(ElementText(*opened, int(i)), model[i].bytes) << i;
                    size_t first = 0;
                    while (model[first].name != model[i].name) ++first;
                    const TextRef name(model[i].name.data(), int32_t(model[i].name.size()));
                    EXPECT_EQ(opened->names.Find(name), int(first)) << i;
                }
                package = std::move(opened);
            }
        }
    }
}
