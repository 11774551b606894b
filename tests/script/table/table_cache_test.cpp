#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/mspace.h"
#include "runtime/files/memory_stream.h"
#include "runtime/files/path.h"
#include "runtime/files/project_folders.h"
#include "script/shells/action_definition.h"
#include "script/table/resource_manifest.h"
#include "script/table/table_cache.h"
#include "script/table/table_node.h"
#include "support/line_recorder.h"
#include "support/temp_folder.h"

using namespace runtime;
using namespace script;

namespace {

std::string Str(const String& s) {
    return std::string(s.Data() ? s.Data() : "", size_t(s.Length()));
}

// The compiled image file of a table text.
std::string CompiledImage(const char* text) {
    DataTable table;
    table.ParseText(String(text, int32_t(strlen(text))));
    MemoryStream stream;
    EXPECT_TRUE(WriteTableImage(table.root, stream));
    return std::string(reinterpret_cast<const char*>(stream.data), size_t(stream.size));
}

std::string Word(uint32_t value) {
    return std::string(reinterpret_cast<const char*>(&value), 4);
}

class TableCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = g_projectFolders.dataFolder;
        g_projectFolders.SetDataRoot(Path(("C:" + temp_.path()).c_str()));
    }
    void TearDown() override {
        cache_.Destroy();
        g_projectFolders.dataFolder = saved_;
    }
    void WriteTable(const std::string& name, const char* text) {
        ASSERT_TRUE(temp_.Write("data/" + name, CompiledImage(text)));
    }
    void WriteRaw(const std::string& name, const std::string& bytes) {
        ASSERT_TRUE(temp_.Write("data/" + name, bytes));
    }

    TempFolder temp_;
    TableCache cache_;
    Path saved_;
    test_support::LogRecorder log_;
};

TEST_F(TableCacheTest, MissingTablesAreRemembered) {
    // Allowed to be missing: an empty table, the same one again.
    DataTable* empty = cache_.GetTable("script\\none.table", true, false);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->root.Count(), 0);
    EXPECT_EQ(empty->useCount, 1);
    EXPECT_EQ(cache_.GetTable("script\\none.table", true, false), empty);

    // Both flags off: null, and the null answer stays even when allowed.
    EXPECT_EQ(cache_.GetTable("script\\gone.table", false, false), nullptr);
    EXPECT_EQ(cache_.GetTable("script\\gone.table", true, false), nullptr);
    // The file appearing later changes nothing without a retry...
    WriteTable("script/gone.table", "a = 1\r\n");
    EXPECT_EQ(cache_.GetTable("script\\gone.table", true, false), nullptr);
    // ...and a retry loads it, while plain lookups still see the first entry.
    DataTable* found = cache_.GetTable("script\\gone.table", false, true);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->root.Count(), 1);
    EXPECT_EQ(cache_.GetTable("script\\gone.table", true, false), nullptr);
    // Gone again: a retry reads it as an empty table, not as what the
    // earlier retry loaded.
    ASSERT_EQ(std::remove((temp_ / "data/script/gone.table").c_str()), 0);
    DataTable* gone = cache_.GetTable("script\\gone.table", false, true);
    ASSERT_NE(gone, nullptr);
    EXPECT_NE(gone, found);
    EXPECT_EQ(gone->root.Count(), 0);
    EXPECT_EQ(cache_.GetTable("script\\gone.table", false, true), gone);

    // Retrying a file that stays missing does not grow the lists.
    DataTable* retried = cache_.GetTable("script\\never.table", false, false);
    EXPECT_EQ(retried, nullptr);
    DataTable* first = cache_.GetTable("script\\never.table", false, true);
    ASSERT_NE(first, nullptr);
    const int entries = cache_.tables.count;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(cache_.GetTable("script\\never.table", false, true), first);
    EXPECT_EQ(cache_.tables.count, entries);
    EXPECT_EQ(cache_.tableNames.count, cache_.tables.count);
    EXPECT_EQ(cache_.tableNames.hashedCount, cache_.tableNames.count);
}

TEST_F(TableCacheTest, TablesLoadFromImagesAndAreShared) {
    const char* text =
        "speed = 2.5\r\n[weapons] name damage\r\npistol 10\r\nrifle: 25 accuracy = 0.9\r\n";
    WriteTable("script/weapons.table", text);
    DataTable* table = cache_.GetTable("script\\weapons.table", true, false);
    ASSERT_NE(table, nullptr);
    DataTable parsed;
    parsed.ParseText(String(text, int32_t(strlen(text))));
    EXPECT_TRUE(table->root.Equals(parsed.root));
    EXPECT_TRUE(table->sourceText.IsEmpty());
    EXPECT_EQ(table->root.ChildAt(1).ChildAt(0).owner, table);
    EXPECT_EQ(table->useCount, 1);
    // A hit returns the same tree and leaves the count alone.
    EXPECT_EQ(cache_.GetTable("script\\weapons.table", false, false), table);
    EXPECT_EQ(table->useCount, 1);
    // Names are exact bytes: another spelling is another entry.
    DataTable* other = cache_.GetTable("script/weapons.table", true, false);
    EXPECT_NE(other, table);
    EXPECT_TRUE(other->root.Equals(table->root));
}

TEST_F(TableCacheTest, ImageWithTextRootAndMalformedImages) {
    // A root that is a value: one node, no children.
    DataTable source;
    source.root.SetText(TextRef("hello"));
    MemoryStream stream;
    ASSERT_TRUE(WriteTableImage(source.root, stream));
    WriteRaw("text.table", std::string(reinterpret_cast<const char*>(stream.data), stream.size));
    DataTable* table = cache_.GetTable("text.table", false, false);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->root.Type(), kScriptString);
    EXPECT_EQ(Str(table->root.value.text), "hello");
    EXPECT_EQ(table->root.Count(), 0);

    // Files that are there but hold no valid image read as empty tables,
    // with a line in the log.
    const std::string good = CompiledImage("a = 1\r\nb: 2 3\r\n");
    std::string outside = good;
    // The root's child array pointing far outside the image.
    const uint32_t far = 0x7FFF0000u;
    memcpy(&outside[4 + 28], &far, 4);
    const std::vector<std::string> bad = {
        "",
        Word(0),
        Word(32),                         // size larger than the bytes present
        good.substr(0, good.size() - 1),  // cut short
        outside,
    };
    for (size_t i = 0; i < bad.size(); ++i) {
        const std::string name = "bad" + std::to_string(i) + ".table";
        WriteRaw(name, bad[i]);
        log_.lines.clear();
        DataTable* loaded = cache_.GetTable(TextRef(name.c_str()), false, false);
        ASSERT_NE(loaded, nullptr) << i;
        EXPECT_EQ(loaded->root.Count(), 0) << i;
        EXPECT_EQ(loaded->root.Type(), kScriptEmpty) << i;
        ASSERT_EQ(log_.lines.size(), 1u) << i;
        EXPECT_NE(log_.lines[0].text.find("bad table image"), std::string::npos);
    }
}

TEST_F(TableCacheTest, PurgeKeepsWhatOthersHold) {
    WriteTable("a.table", "x = 1\r\n");
    WriteTable("b.table", "y = 2\r\n");
    DataTable* a = cache_.GetTable("a.table", false, false);
    DataTable* b = cache_.GetTable("b.table", false, false);
    EXPECT_EQ(cache_.GetTable("missing.table", false, false), nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    b->AddRef();  // a caller's own use
    const int64_t before = cache_.MemorySize();
    EXPECT_GT(before, 0);
    cache_.Purge();
    ASSERT_EQ(cache_.tables.count, 1);
    EXPECT_EQ(cache_.tableNames.count, 1);
    EXPECT_EQ(cache_.tableNames.hashedCount, 1);
    EXPECT_EQ(cache_.tables[0], b);
    EXPECT_LT(cache_.MemorySize(), before);
    // Found again by name; the forgotten miss is looked for again.
    EXPECT_EQ(cache_.GetTable("b.table", false, false), b);
    WriteTable("missing.table", "z = 3\r\n");
    EXPECT_NE(cache_.GetTable("missing.table", false, false), nullptr);
    b->Release();
    cache_.Purge();
    EXPECT_EQ(cache_.tables.count, 0);
    EXPECT_EQ(cache_.MemorySize(), 0);
}

// A table another holder keeps outlives the cache's end, and goes with
// that holder's last release.
TEST_F(TableCacheTest, DestroyLeavesTheTablesOthersHoldToThem) {
    WriteTable("a.table", "x = 1\r\n");
    DataTable* a = cache_.GetTable("a.table", false, false);
    ASSERT_NE(a, nullptr);
    a->AddRef();
    cache_.Destroy();
    EXPECT_EQ(cache_.tables.count, 0);
    EXPECT_EQ(a->useCount, 1);
    EXPECT_EQ(a->root.Count(), 1);
    a->Release();
    // A destroyed cache starts again from the files.
    DataTable* again = cache_.GetTable("a.table", false, false);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->useCount, 1);
}

TEST_F(TableCacheTest, Blobs) {
    std::string bytes = Word(16) + Word(3) + "abcdefgh" + "tail";
    WriteRaw("script/a.script", bytes);
    auto* blob = static_cast<uint32_t*>(cache_.GetBlob("script\\a.script"));
    ASSERT_NE(blob, nullptr);
    EXPECT_EQ(blob[0], 16u);
    EXPECT_EQ(blob[1], 4u);  // the file's count plus the cache's use
    EXPECT_EQ(memcmp(blob + 2, "abcdefgh", 8), 0);
    EXPECT_EQ(cache_.GetBlob("script\\a.script"), blob);
    EXPECT_EQ(blob[1], 4u);
    EXPECT_EQ(cache_.MemorySize(), 16);

    // Misses and malformed files are remembered as null.
    EXPECT_EQ(cache_.GetBlob("none.script"), nullptr);
    WriteRaw("none.script", Word(8) + Word(0));
    EXPECT_EQ(cache_.GetBlob("none.script"), nullptr);
    log_.lines.clear();
    WriteRaw("long.script", Word(64) + Word(0));
    WriteRaw("short.script", Word(4) + Word(0));
    WriteRaw("cut.script", "ab");
    EXPECT_EQ(cache_.GetBlob("long.script"), nullptr);
    EXPECT_EQ(cache_.GetBlob("short.script"), nullptr);
    EXPECT_EQ(cache_.GetBlob("cut.script"), nullptr);
    EXPECT_EQ(log_.lines.size(), 3u);

    // The purge drops the cache's use: a blob with no other use is freed,
    // one with another use keeps it.
    blob[1] = 2;
    cache_.Purge();
    EXPECT_EQ(blob[1], 1u);
    EXPECT_EQ(cache_.blobs.count, 0);
    EXPECT_EQ(cache_.blobNames.count, 0);
    ReleaseBlob(blob);
}

TEST_F(TableCacheTest, RecordKindsShareOneNameList) {
    WriteTable("scene.table", "[model]\r\nheroes: \"hero\"\r\n[sound]\r\nsteps: \"step\"\r\n");
    ResourceManifest* manifest = cache_.GetResourceManifest("scene.table");
    ASSERT_NE(manifest, nullptr);
    EXPECT_EQ(manifest->modelNames.count, 1);
    EXPECT_EQ(cache_.GetSoundSet("scene.table"), manifest);
    EXPECT_EQ(cache_.GetActionSet("scene.table"), manifest);
    EXPECT_EQ(cache_.GetResourceManifest("scene.table"), manifest);
    // Records do not enter the table list.
    EXPECT_EQ(cache_.tables.count, 0);

    EXPECT_EQ(cache_.GetResourceManifest("none.table"), nullptr);
    WriteTable("none.table", "[model]\r\nx: \"y\"\r\n");
    EXPECT_EQ(cache_.GetSoundSet("none.table"), nullptr);

    // An action set keeps its table cached (its events point into it).
    WriteTable("actions.table", "[wave]\r\nsetup: \"waver\"\r\ngo: 0.5 label = \"go\"\r\n");
    ResourceManifest* actions = cache_.GetActionSet("actions.table");
    ASSERT_NE(actions, nullptr);
    EXPECT_EQ(actions->actionDefinitions.count, 1);
    ASSERT_EQ(cache_.tables.count, 1);
    EXPECT_EQ(cache_.GetTable("actions.table", false, false), cache_.tables[0]);
    EXPECT_GT(cache_.MemorySize(), 0);

    // A player keeps a definition past the purge; its rows stay readable.
    ActionDefinition* held = actions->actionDefinitions[0];
    held->AddRef();
    cache_.Purge();
    EXPECT_EQ(cache_.records.count, 0);
    EXPECT_EQ(cache_.recordNames.count, 0);
    ASSERT_EQ(held->events.count, 1);
    EXPECT_EQ(held->events[0].kind, kActionKindLabel);
    EXPECT_EQ(held->events[0].row->ChildAt(0).value.number, 0.5f);
    ActionDefinition::Release(held);
    // Once nobody holds it, the next purge drops the table.
    cache_.Purge();
    EXPECT_EQ(cache_.tables.count, 0);

    // Without a kept definition the purge that drops the set drops its
    // table too: the next request reads the file as it is then.
    ASSERT_NE(cache_.GetActionSet("actions.table"), nullptr);
    cache_.Purge();
    EXPECT_EQ(cache_.tables.count, 0);
    EXPECT_EQ(cache_.tableNames.count, 0);
    WriteTable("actions.table", "[wave]\r\nsetup: \"waver\"\r\n[run]\r\nsetup: \"runner\"\r\n");
    ResourceManifest* changed = cache_.GetActionSet("actions.table");
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->actionDefinitions.count, 2);
}

// A fake script module: an embedded table and one run-time slot per entry.
struct FakeModule {
    void* image = nullptr;
    std::vector<DataTable*> slots;
    std::vector<int32_t> imports;
    bool slotsFull = false;  // no run-time handle left for a slot
};

FakeModule* AsFake(ScriptModule* module) {
    return reinterpret_cast<FakeModule*>(module);
}

TableCacheServices FakeServices() {
    TableCacheServices s;
    s.importTableEntry = [](ScriptModule* m, int32_t i) {
        FakeModule* fake = AsFake(m);
        return i >= 0 && size_t(i) < fake->imports.size() ? fake->imports[size_t(i)] : -1;
    };
    s.programTableSlot = [](ScriptModule* m, int32_t e) { return AsFake(m)->slots[size_t(e)]; };
    s.setProgramTableSlot = [](ScriptModule* m, int32_t e, DataTable* t) {
        if (AsFake(m)->slotsFull) {
            t->Release();
            return false;
        }
        AsFake(m)->slots[size_t(e)] = t;
        return true;
    };
    s.embeddedTable = [](ScriptModule* m) {
        return reinterpret_cast<const TableImageNode*>(static_cast<uint8_t*>(AsFake(m)->image) + 4);
    };
    s.sourcePath = [](ScriptModule*) { return String::FromCString("script\\door.script"); };
    return s;
}

TEST_F(TableCacheTest, ProgramTables) {
    // Without the image services there is nothing to build from.
    EXPECT_EQ(cache_.GetProgramTable(nullptr, 0), nullptr);

    // Entry 0 of the embedded root: the children of one object declaration.
    DataTable declaration;
    TableNode* objects = declaration.root.AppendChild(TextRef("objects"));
    TableNode* kind = objects->AppendChild(TextRef("type"));
    kind->SetText(TextRef("model"));
    TableNode* front = objects->AppendChild(TextRef("front"));
    front->AppendChild(TextRef(""))->SetText(TextRef("door.model"));
    TableNode* sound = objects->AppendChild(TextRef("type"));
    sound->SetText(TextRef("sound"));
    TableNode* back = objects->AppendChild(TextRef("back"));
    back->AppendChild(TextRef(""))->SetText(TextRef("door.wav"));
    FakeModule module;
    int32_t size = 0;
    module.image = WriteTableImageBlock(declaration.root, &size);
    ASSERT_TRUE(CheckTableImage(module.image, uint64_t(size), 4));
    module.slots.assign(1, nullptr);
    module.imports = {0, 0, 5};
    const TableCacheServices previous = SetTableCacheServices(FakeServices());

    auto* scriptModule = reinterpret_cast<ScriptModule*>(&module);
    // A slot that cannot take the key: no record, and nothing kept on a
    // key that is gone.
    module.slotsFull = true;
    EXPECT_EQ(cache_.GetProgramTable(scriptModule, 0), nullptr);
    EXPECT_EQ(cache_.programRecords.count, 0);
    module.slotsFull = false;

    ResourceManifest* record = cache_.GetProgramTable(scriptModule, 0);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(Str(record->name), "script\\door.script");
    ASSERT_EQ(record->modelNames.count, 1);
    EXPECT_EQ(Str(record->modelNames[0]), "door.model");
    ASSERT_EQ(record->soundNames.count, 1);
    EXPECT_EQ(Str(record->soundNames[0]), "door.wav");
    ASSERT_EQ(record->groups.count, 2);
    EXPECT_EQ(Str(record->groups[1].name), "back");
    // The slot's table is the key: the same import and another import of
    // the same entry find the record.
    DataTable* key = module.slots[0];
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(key->useCount, 2);
    EXPECT_EQ(cache_.GetProgramTable(scriptModule, 1), record);
    EXPECT_EQ(cache_.GetProgramTable(scriptModule, 2), nullptr);
    EXPECT_EQ(cache_.programRecords.count, 1);

    cache_.Purge();
    EXPECT_EQ(key->useCount, 1);
    key->Release();
    SetTableCacheServices(previous);
    MemFree(module.image);
}

TEST_F(TableCacheTest, SizedBlocksAndImageStreams) {
    const std::string bytes = Word(5) + "hello" + "rest";
    MemoryStream stream(const_cast<char*>(bytes.data()), bytes.size());
    void* block = ReadSizedBlock(stream);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(memcmp(block, "hello", 5), 0);
    EXPECT_EQ(stream.Tell(), 9u);
    MemFree(block);
    for (const std::string& bad : {Word(0), Word(6) + "hello", std::string("ab")}) {
        MemoryStream badStream(const_cast<char*>(bad.data()), bad.size());
        EXPECT_EQ(ReadSizedBlock(badStream), nullptr);
    }
}

}  // namespace
