/*
 * Tests how model content loads: the catalog block, the elements it names, the shared blocks those
 * elements refer to, and the script tables that give types and characters their classes. Block
 * builders lay out small files word by word, the fixture writes them and installs fake services,
 * and the tests then go through the loaders or call the block checks directly. Good layouts are
 * built first and bent in one place, so a refusal can be traced to that change. The fakes share
 * two globals, the tables they read and the events they record, which the fixture clears before
 * each test. Tables have to be filled before the content is loaded, because loading is what binds
 * their rows.
 */
#include "runtime/content/model_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/mspace.h"
#include "runtime/content/catalog_fixture.h"
#include "runtime/content/model_block_builder.h"
#include "runtime/content/model_data.h"
#include "runtime/files/versioned_block.h"

using namespace runtime;

namespace {

// The position in this list is the element index used throughout the tests: 0 is the crate, 1 the
// gun, 2 hero, 3 broken, 4 needs_shared and 5 optional_shared. Reordering it breaks the literal
// indices passed to GetModelElement and the model index expected in the character test.
const std::vector<std::string> kElements = {"props\\crate\\big", "weapons\\gun",   "hero", "broken",
                                            "needs_shared",      "optional_shared"};

// Builds a valid catalog with three type records of 80 bytes, six element names and one script
// table. Arrays are a count word followed by an offset measured from the offset's own position,
// which is how other tests find a record again: the types start at 8 plus the word at 8.
BlockWriter CatalogBlock() {
    BlockWriter b(kModelCatalogHeaderSize);
    const uint32_t types = b.Reserve(80 * 3);
    for (uint32_t i = 0; i < 3; ++i) {
        b.U32(types + 80 * i, 0x700 + i);
        // The word at 64 in a type record is its script table index. Only type 1 names a table,
        // index 0, which is the "weapons" entry added below; -1 means none.
        b.I32(types + 80 * i + 64, i == 1 ? 0 : -1);
        b.U32(types + 80 * i + 68, 0xFFFF);  // run-time words hold anything in a file
    }
    b.Array(4, 3, types);
    // Only three entries for six elements, and only entry 1 is set. Elements 0 and 2 have a null
    // entry and elements 3 to 5 have none, so their types have to come from their names.
    const uint32_t perElement = b.Reserve(4 * 3);
    b.Rel(perElement + 4, types + 80);
    b.Array(12, 3, perElement);
    b.Names(20, {"props\\crate", "weapons", "hero"});
    b.Names(32, kElements);
    const uint32_t tables = b.Reserve(8);
    b.Text(tables, "weapons");
    b.Array(44, 1, tables);
    // An ordinary word that loading must leave alone, in contrast to the one at 60, which lies in
    // the area that loading clears. The first test reads back both results.
    b.U32(52, 0x12345678);
    b.U32(60, 0xBAD);  // inside the run-time area
    b.StoreSize();
    return b;
}

// A shared block with two slots of three 20-byte records (word 0 = 100 x
// slot + record).
BlockWriter SharedBlockFile() {
    // The lists are reserved before their headers are filled in, since Array and Rel need the
    // target's position. Each slot points to a 12-byte table whose words at 4 and 8 hold the
    // record count and offset.
    BlockWriter b(sizeof(SharedBlock));
    const uint32_t slots = b.Reserve(8);
    for (uint32_t k = 0; k < 2; ++k) {
        const uint32_t table = b.Reserve(12);
        const uint32_t records = b.Reserve(20 * 3);
        for (uint32_t r = 0; r < 3; ++r) b.U32(records + 20 * r, 100 * k + r);
        b.Array(table + 4, 3, records);
        b.Rel(slots + 4 * k, table);
    }
    b.Array(24, 2, slots);
    b.StoreSize();
    return b;
}

// One row of a fake script table, with its cells as name and value pairs.
struct FakeRow {
    std::string name;
    std::vector<std::pair<std::string, std::string>> cells;  // "#" marks a number
};
// Rows are handed out by address as CatalogTableRow pointers, and tests compare against those
// addresses. A table must therefore not be changed once content has been loaded from it.
std::map<std::string, std::vector<FakeRow>> g_tables;
// Service calls in the order they happened. The service lambdas capture nothing, so they reach
// this through a global.
std::vector<std::string> g_events;

// Stands in for the script table reader. An unknown table name visits nothing, just like an empty
// table, so tests without tables need no setup. Rows are visited in the order they were written,
// which the duplicate row test relies on.
void ForEachRow(script::TableCache*, TextRef name, CatalogRowVisitor visit, void* user) {
    const auto found = g_tables.find(std::string(name.data, size_t(name.length)));
    if (found == g_tables.end()) return;
    for (const FakeRow& row : found->second) {
        // The cell array lives only for this one visit, so a visitor may not keep the cells
        // pointer. The text itself points into g_tables and lasts longer.
        std::vector<CatalogCell> cells;
        for (const auto& cell : row.cells) {
            CatalogCell c;
            c.name = TextRef(cell.first.data(), int32_t(cell.first.size()));
            // A number cell keeps its name but carries no text, so the code under test can tell a
            // cell of the wrong kind from an absent one.
            c.isText = cell.second != "#";
            if (c.isText) c.text = TextRef(cell.second.data(), int32_t(cell.second.size()));
            cells.push_back(c);
        }
        CatalogRow r;
        r.name = TextRef(row.name.data(), int32_t(row.name.size()));
        // The row's own address serves as its handle. It is opaque to the catalog and lets a test
        // prove which row was bound.
        r.row = reinterpret_cast<CatalogTableRow*>(const_cast<FakeRow*>(&row));
        r.cells = cells.data();
        r.cellCount = int32_t(cells.size());
        visit(user, r);
    }
}

// Made-up addresses that are only compared here, never read through. They differ so that a class
// found by name can be told from the default class.
ElementClass* const kGunClass = reinterpret_cast<ElementClass*>(0x1000);
ElementClass* const kDefaultClass = reinterpret_cast<ElementClass*>(0x2000);

// Copies a text with its explicit length, as a TextRef need not end in a zero byte. Null data is
// swapped for a literal so that std::string is not given a null pointer; the length must then be
// 0.
std::string Text(TextRef text) {
    return std::string(text.data == nullptr ? "" : text.data, size_t(text.length));
}
std::string Text(const String& text) {
    return Text(text.View());
}

// Installs the fake services for each test and offers the file writers that most tests start from.
class ModelCatalogTest : public CatalogTest {
protected:
    // The base SetUp runs first, then the globals are emptied, so rows and events of an earlier
    // test cannot leak into this one.
    void SetUp() override {
        CatalogTest::SetUp();
        g_tables.clear();
        g_events.clear();
        ContentServices services;
        services.forEachTableRow = &ForEachRow;
        // Only "gun" has a class. Any other type name gives null, which is distinct from the
        // default class that a row without a type receives.
        services.findElementClass = [](TextRef name) -> ElementClass* {
            return Text(name) == "gun" ? kGunClass : nullptr;
        };
        services.defaultElementClass = [] { return kDefaultClass; };
        services.elementClassLoaded = [](ElementClass*, ModelCatalog*, int32_t i) {
            g_events.push_back("class " + std::to_string(i));
        };
        // Records the path, then returns a made-up non-null handle, so the load counts as
        // successful and the run step follows. No script file has to exist.
        services.loadScriptModule = [](const String& file) {
            g_events.push_back("load " + Text(file));
            return reinterpret_cast<script::ScriptModule*>(0x3000);
        };
        services.runTopLevel = [](script::ScriptModule*) -> void* {
            g_events.push_back("run");
            return nullptr;
        };
        services.releaseScriptModule = [](script::ScriptModule*) { g_events.push_back("release"); };
        SetContentServices(services);
    }

    // The check refuses the catalog block, and its load gives the empty
    // catalog.
    void ExpectRefused(BlockWriter block) {
        // Asks the check directly before going through a file, so a failure shows whether the
        // check or the loader let the block through. The block is taken by value, and callers can
        // pass a temporary.
        EXPECT_FALSE(ModelCatalog::CheckBlock(block.Bytes().data(), block.Size()));
        Write("model.m000", block.SizedFile(kModelCatalogBlockVersion));
        ModelCatalog* catalog = LoadModelCatalog();
        // Inside a helper an ASSERT leaves only the helper, not the calling test, so a caller's
        // loop goes on with its next case.
        ASSERT_NE(catalog, nullptr);
        EXPECT_EQ(catalog->size, 0u);
        FreeModelCatalog(catalog);
    }

    // Writes one file for each situation the tests need. "hero" is listed in the catalog but
    // deliberately gets no file, and "shared\missing" is referred to but never written.
    void WriteContent() {
        Write("model.m000", CatalogBlock().SizedFile(kModelCatalogBlockVersion));
        Write("world.t000", PackageBlock({-1}).TaggedFile(kTexturePackageBlockVersion));
        Write("textures.table", TableImageWithNames({"world"}));
        Write("shared\\parts.s000", SharedBlockFile().SizedFile(kSharedElementBlockVersion));
        ModelBlockPlan crate;
        crate.textures = {"world"};
        // The flag marks the reference as required. The same missing block makes needs_shared fail
        // and leaves optional_shared merely unbound.
        crate.subElements = {{"shared\\parts", true}};
        // An attachment names a sub-element, a slot and a record. Here that is reference 0, slot
        // 1, record 2, whose first word is 100 x 1 + 2 = 102.
        crate.attachments = {{0, 1, 2}};
        WriteElement("props\\crate\\big", crate);
        ModelBlockPlan gun;
        gun.subElements = {{"shared\\parts", false}};
        gun.attachments = {{0, 0, 0}};
        WriteElement("weapons\\gun", gun);
        ModelBlockPlan broken;
        // No package of this name is in the texture table, so the element's own file is valid and
        // the load fails only when its textures are looked up.
        broken.textures = {"nowhere"};
        WriteElement("broken", broken);
        ModelBlockPlan needs;
        needs.subElements = {{"shared\\missing", true}};
        needs.attachments = {{0, 0, 0}};
        WriteElement("needs_shared", needs);
        ModelBlockPlan optional;
        optional.subElements = {{"shared\\missing", false}};
        optional.attachments = {{0, 0, 1}};
        WriteElement("optional_shared", optional);
    }
    void WriteElement(const std::string& name, const ModelBlockPlan& plan) {
        Write(name + ".0000", ModelBlock(plan).SizedFile(kModelElementBlockVersion));
    }
    // Gives the clip that an attachment is bound through. The element must be loaded, since its
    // block is followed without a test.
    static ClipRecord& Attachment(LoadedElement* element, uint32_t i = 0) {
        return element->block->Skeleton()->clips[i];
    }
};

}  // namespace

TEST_F(ModelCatalogTest, ElementsLoadOnceWithTheirTypesAndSharedRecords) {
    WriteContent();
    LoadGameContent();
    ModelCatalog* catalog = g_dataContext.models;
    ASSERT_NE(catalog, nullptr);
    ASSERT_EQ(catalog->ElementCount(), 6);
    // All six names must be in the hash lookup, or finding a name later would add a second entry
    // instead of returning the existing index.
    EXPECT_EQ(catalog->Lists()->names.hashedCount, 6);
    EXPECT_EQ(catalog->unused, 0x12345678u);
    EXPECT_EQ(catalog->reservedRunTime[0], 0u);

    LoadedElement* crate = GetModelElement(0);
    ASSERT_NE(crate, nullptr);
    // A second request must return the same object, not load the block again.
    EXPECT_EQ(GetModelElement(0), crate);
    EXPECT_EQ(crate->index, 0);
    // No type in the per-element table: the name, shortened to "props\crate".
    EXPECT_EQ(crate->type, &catalog->types[0]);
    EXPECT_EQ(crate->block->textures[0].package.Get(),
              g_dataContext.textures->Find(TextRef("world")));
    ASSERT_NE(Attachment(crate).bound.Get(), nullptr);
    // 102 is the record of slot 1, position 2, so this proves that both indices were used and in
    // the right order.
    EXPECT_EQ(Attachment(crate).bound.Get()->trackCount, 102);

    LoadedElement* gun = FindOrAddModelName(TextRef("weapons\\gun"));
    ASSERT_NE(gun, nullptr);
    EXPECT_EQ(gun->type, &catalog->types[1]);
    // The shared block was there already: bound at once.
    ASSERT_NE(Attachment(gun).bound.Get(), nullptr);
    EXPECT_EQ(Attachment(gun).bound.Get()->trackCount, 0);
    const int32_t shared = catalog->FindOrAddShared(TextRef("shared\\parts"));
    SharedEntry* entry = catalog->Lists()->shared[shared];
    // References to a shared block form a list with the newest user in front: the gun loaded
    // second, so it leads and the crate follows.
    EXPECT_EQ(entry->head, &gun->block->Skeleton()->subElements[0]);
    EXPECT_EQ(entry->head->next.Get(), &crate->block->Skeleton()->subElements[0]);
    EXPECT_EQ(entry->data->entry.Get(), entry);

    // Unloading one user keeps the shared data for the other.
    catalog->UnloadElement(0);
    EXPECT_EQ(catalog->Element(0), nullptr);
    // The crate's reference was at the tail, and must be unlinked before its block goes away, or
    // the gun's next pointer would lead into freed memory.
    EXPECT_EQ(entry->head, &gun->block->Skeleton()->subElements[0]);
    EXPECT_EQ(entry->head->next.Get(), nullptr);
    catalog->UnloadElement(1);
    // With the last user gone the entry is dropped, so the local entry pointer must not be used
    // from here on. The name keeps its index, which lets the crate load again below and find the
    // block under the same number.
    EXPECT_EQ(catalog->Lists()->shared[shared], nullptr);
    EXPECT_EQ(catalog->FindOrAddShared(TextRef("shared\\parts")), shared);
    EXPECT_NE(GetModelElement(0), nullptr);
}

TEST_F(ModelCatalogTest, FailedLoadsAreLoggedAndTriedAgain) {
    WriteContent();
    LoadGameContent();
    ModelCatalog* catalog = g_dataContext.models;
    // Both failures give null, but for different reasons, and each must log the element's name so
    // that the content can be found.
    EXPECT_EQ(GetModelElement(3), nullptr);  // names a package the catalog lacks
    EXPECT_EQ(GetModelElement(2), nullptr);  // no block file
    EXPECT_NE(Logged().find("failed: broken\n"), std::string::npos);
    EXPECT_NE(Logged().find("failed: hero\n"), std::string::npos);
    // A required shared block is missing: the element fails and leaves no
    // reference behind in the entry's list.
    EXPECT_EQ(GetModelElement(4), nullptr);
    const int32_t missing = catalog->FindOrAddShared(TextRef("shared\\missing"));
    EXPECT_EQ(catalog->Lists()->shared[missing]->head, nullptr);
    // Not required: the element loads with the reference unbound.
    LoadedElement* optional = GetModelElement(5);
    ASSERT_NE(optional, nullptr);
    EXPECT_EQ(Attachment(optional).bound.Get(), nullptr);
    // No type record matches its name: the default type, which names no
    // element group and no script table.
    EXPECT_EQ(optional->type, &catalog->Lists()->defaultType);
    EXPECT_EQ(optional->type->elementGroup, -1);
    EXPECT_EQ(optional->type->scriptTable, -1);
    // Even an unbound reference is linked into the entry's list, unlike that of the failed element
    // before it, whose list was empty again.
    EXPECT_EQ(catalog->Lists()->shared[missing]->head,
              &optional->block->Skeleton()->subElements[0]);
    // The file appears: the next request loads it.
    WriteElement("hero", ModelBlockPlan{});
    // The same index failed above, so a failed load must not be remembered as final.
    EXPECT_NE(GetModelElement(2), nullptr);
    // An index past the end is answered with null.
    EXPECT_EQ(GetModelElement(99), nullptr);
}

TEST_F(ModelCatalogTest, MissingOrBadCatalogIsEmpty) {
    BlockWriter good = CatalogBlock();
    struct Case {
        const char* name;
        std::string file;
    };
    // The missing case has to stay first: it writes no file, and every later case leaves one
    // behind in the same place.
    std::vector<Case> cases = {{"missing", ""}};
    std::string version = good.SizedFile(kModelCatalogBlockVersion + 1);
    cases.push_back({"version", version});
    cases.push_back({"short", good.SizedFile(kModelCatalogBlockVersion).substr(0, 100)});
    // These are the positions of the five count words. A count of 65536 makes the list run far
    // beyond the block; for the types alone it would mean 65536 x 80 bytes.
    for (const uint32_t offset : {4u, 12u, 20u, 32u, 44u}) {
        BlockWriter bad = good;
        bad.U32(offset, 0x10000);
        cases.push_back({"count", bad.SizedFile(kModelCatalogBlockVersion)});
    }
    BlockWriter type = good;
    // The word at 16 holds the offset of the per-element list, so this is its second entry. An
    // offset of 8 from there lands 12 bytes into the three-word list, just past its end and not on
    // a type record.
    type.I32(good.GetU32(16) + 16 + 4, 8);  // a type record outside the type array
    cases.push_back({"type record", type.SizedFile(kModelCatalogBlockVersion)});
    BlockWriter table = good;
    // Type 1's script table index. The catalog has a single table, so 0 is the only valid index
    // and 1 is the first one out of range.
    table.I32(good.GetU32(8) + 8 + 80 + 64, 1);  // a script table that does not exist
    cases.push_back({"script table", table.SizedFile(kModelCatalogBlockVersion)});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.file.empty()) Write("model.m000", c.file);
        ModelCatalog* catalog = LoadModelCatalog();
        ASSERT_NE(catalog, nullptr);
        // A refused file still gives a usable catalog, never null. Size 0 is the mark that no
        // block was read.
        EXPECT_EQ(catalog->size, 0u);
        EXPECT_EQ(catalog->ElementCount(), 0);
        // Names added later work; their loads fail.
        EXPECT_EQ(catalog->FindOrAddName(TextRef("a")), 0);
        EXPECT_EQ(catalog->FindOrAddName(TextRef("b")), 1);
        EXPECT_EQ(catalog->FindOrAddName(TextRef("a")), 0);
        // Index 0 exists by now, as the name "a", so this tests a known name without a file and
        // not an index out of range.
        EXPECT_EQ(catalog->LoadElement(LoadContext{}, 0), nullptr);
        FreeModelCatalog(catalog);
    }
}

TEST_F(ModelCatalogTest, CharacterTableFillsCharacters) {
    // Three rows for the three ways a model is settled: no cell, so it comes from the row's name;
    // a number cell, which gives no model; and a text cell, which is used as written.
    g_tables["script\\characters.table"] = {
        {"characters\\hero", {{"display_title", "Hero"}}},
        {"numbered", {{"model", "#"}, {"type", "gun"}}},
        {"given", {{"model", "weapons\\gun"}, {"script", "ai\\gunner"}, {"init", "start"}}},
    };
    WriteContent();
    LoadGameContent();
    ModelCatalog* catalog = g_dataContext.models;
    const CharacterRecord* hero = catalog->Character(0);
    ASSERT_NE(hero, nullptr);
    // The default model is the character's folder followed by its last name part:
    // "characters\hero" gives "characters\hero\hero". The script path is the same with "script\"
    // in front.
    EXPECT_EQ(Text(catalog->ElementName(hero->model)), "characters\\hero\\hero");
    EXPECT_EQ(Text(hero->script), "script\\characters\\hero\\hero");
    EXPECT_EQ(Text(hero->init), "init");
    EXPECT_EQ(Text(hero->displayTitle), "Hero");
    // The row has no type cell, so the default class applies.
    EXPECT_EQ(hero->elementClass, kDefaultClass);
    EXPECT_EQ(hero->row,
              reinterpret_cast<CatalogTableRow*>(&g_tables["script\\characters.table"][0]));

    const CharacterRecord* numbered = catalog->Character(1);
    // A model cell that is not text means no model at all, and does not fall back to the default
    // name. The script path is then empty too, while the class is still bound from the type cell.
    EXPECT_EQ(numbered->model, -1);
    EXPECT_TRUE(numbered->script.IsEmpty());
    EXPECT_EQ(numbered->elementClass, kGunClass);

    const CharacterRecord* given = catalog->Character(2);
    // The text names an element the catalog already lists, so its index 1 is reused and no new
    // name is added.
    EXPECT_EQ(given->model, 1);
    EXPECT_EQ(Text(given->script), "script\\ai\\gunner");
    EXPECT_EQ(Text(given->init), "start");
    // Looking up a character by its row name must find the record made from the table, not append
    // a fourth.
    EXPECT_EQ(catalog->FindOrAddCharacter(TextRef("given")), 2);
}

TEST_F(ModelCatalogTest, ElementScriptsBindTypesAndStartOnFirstUse) {
    g_tables["script\\weapons.table"] = {
        {"props\\crate\\big", {{"type", "gun"}}},  // its type has no script table
        {"weapons\\gun", {{"type", "gun"}, {"script", "gunner"}}},
        {"weapons\\gun", {{"script", "second"}}},  // only the first row counts
    };
    WriteContent();
    LoadGameContent();
    ModelCatalog* catalog = g_dataContext.models;
    const ModelTypeRecord& type = catalog->types[1];
    // Row 1 and not row 2, though both carry the gun's name: a later row must not replace the
    // first binding.
    EXPECT_EQ(type.row.Get(),
              reinterpret_cast<CatalogTableRow*>(&g_tables["script\\weapons.table"][1]));
    EXPECT_EQ(type.elementClass.Get(), kGunClass);
    ASSERT_NE(type.script.Get(), nullptr);
    EXPECT_EQ(Text(type.script.Get()->fileName), "script\\elements\\model\\gunner.script");
    EXPECT_EQ(catalog->types[0].elementClass.Get(), nullptr);
    // Loading binds the class and the script's file name but runs nothing. The script is loaded
    // only once an element of the type is requested, as the next step shows.
    EXPECT_EQ(g_events, std::vector<std::string>{"class 1"});

    // Cleared so that the next comparison holds only what the first request causes.
    g_events.clear();
    ASSERT_NE(GetModelElement(1), nullptr);
    EXPECT_EQ(g_events,
              (std::vector<std::string>{"load script\\elements\\model\\gunner.script", "run"}));
    // Rebinding counts another use and loads nothing.
    BindContentToRenderer();
    // The first request made one use and rebinding makes the second. The event count staying at 2
    // shows that the script module was reused.
    EXPECT_EQ(type.script.Get()->useCount, 2);
    EXPECT_EQ(g_events.size(), 2u);
    UnloadGameContent();
    // Unloading releases the module despite its two uses. The type reference points into the
    // catalog and is not read after this.
    EXPECT_EQ(g_events.back(), "release");
}

TEST_F(ModelCatalogTest, ElementScriptsBindEveryElementOfTheRowsName) {
    // Two elements of one name, each with a type record of its own that
    // names the same script table: the table's row binds both.
    BlockWriter b(kModelCatalogHeaderSize);
    const uint32_t types = b.Reserve(80 * 2);
    // Both records name script table 0. Their run-time words stay zero, unlike those in
    // CatalogBlock.
    for (uint32_t i = 0; i < 2; ++i) b.I32(types + 80 * i + 64, 0);
    b.Array(4, 2, types);
    const uint32_t perElement = b.Reserve(4 * 2);
    b.Rel(perElement, types);
    b.Rel(perElement + 4, types + 80);
    b.Array(12, 2, perElement);
    // Neither type name matches the elements' name, so the types can only come from the
    // per-element list.
    b.Names(20, {"a", "b"});
    b.Names(32, {"weapons\\gun", "weapons\\gun"});
    const uint32_t tables = b.Reserve(8);
    b.Text(tables, "weapons");
    b.Array(44, 1, tables);
    b.StoreSize();
    Write("model.m000", b.SizedFile(kModelCatalogBlockVersion));
    g_tables["script\\weapons.table"] = {{"weapons\\gun", {{"type", "gun"}, {"script", "gunner"}}}};
    LoadGameContent();
    ModelCatalog* catalog = g_dataContext.models;
    ASSERT_NE(catalog, nullptr);
    ASSERT_EQ(catalog->ElementCount(), 2);
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const ModelTypeRecord& type = catalog->types[i];
        EXPECT_EQ(type.row.Get(),
                  reinterpret_cast<CatalogTableRow*>(&g_tables["script\\weapons.table"][0]));
        EXPECT_EQ(type.elementClass.Get(), kGunClass);
        ASSERT_NE(type.script.Get(), nullptr);
        EXPECT_EQ(Text(type.script.Get()->fileName), "script\\elements\\model\\gunner.script");
    }
    // Both types share one script object, so the file would be loaded once for the two of them. No
    // load event appears, because no element has been requested yet.
    EXPECT_EQ(catalog->types[0].script.Get(), catalog->types[1].script.Get());
    EXPECT_EQ(g_events, (std::vector<std::string>{"class 0", "class 1"}));
}

TEST_F(ModelCatalogTest, ContentPaths) {
    // Names already under "scenes" or "characters" stay as they are, and a bare name goes under
    // "elements".
    EXPECT_EQ(Text(ContentFolderPath(TextRef("scenes\\town"))), "scenes\\town");
    EXPECT_EQ(Text(ContentFolderPath(TextRef("characters\\hero"))), "characters\\hero");
    EXPECT_EQ(Text(ContentFolderPath(TextRef("crate"))), "elements\\crate");
    EXPECT_EQ(Text(CharacterFolderPath(TextRef("hero"))), "characters\\hero");
    EXPECT_EQ(Text(CharacterFolderPath(TextRef("characters\\hero"))), "characters\\hero");
    // Only the last extension is cut, so "b.c.d" keeps its first dot. A dot in a folder name does
    // not count: "dir.x\name" gives "name", not an empty or shortened text.
    EXPECT_EQ(Text(BaseNameRef(TextRef("a\\b.c.d"))), "b.c");
    EXPECT_EQ(Text(BaseNameRef(TextRef("plain"))), "plain");
    EXPECT_EQ(Text(BaseNameRef(TextRef("dir.x\\name"))), "name");
}

TEST_F(ModelCatalogTest, RenderListGathersEachElementOnce) {
    WriteContent();
    LoadGameContent();
    ModelCatalog* catalog = g_dataContext.models;
    LoadedElement* crate = GetModelElement(0);
    LoadedElement* gun = GetModelElement(1);
    LoadedElement* optional = GetModelElement(5);
    ASSERT_NE(crate, nullptr);
    ASSERT_NE(gun, nullptr);
    ASSERT_NE(optional, nullptr);
    // Has to be set before gathering. The element stays loaded, but neither its meshes nor the
    // gathered flag may show up.
    optional->flags |= kElementExcluded;
    // A scene's model set: its models' meshes come first.
    ModelSet* set = catalog->GetModelSet(catalog->FindOrAddModelSet(TextRef("harbour")));
    ASSERT_NE(set, nullptr);
    // A null old block makes this a plain allocation. The set holds the array from here on, and
    // the test does not release it.
    set->models = static_cast<ModelSetModel*>(MemResize(nullptr, sizeof(ModelSetModel)));
    set->models[0] = ModelSetModel{0, gun->block};
    set->modelCount = 1;

    RenderMeshList list;
    list.Gather(catalog);
    // The set's one model comes first and then the elements crate and gun, so the gun's block is
    // counted through the set and again as an element. Only the two elements add parts.
    ASSERT_EQ(list.meshes.count, 3);
    EXPECT_EQ(list.meshes[0], &gun->block->meshes[0]);
    EXPECT_EQ(list.meshes[1], &crate->block->meshes[0]);
    EXPECT_EQ(list.parts.count, 2);
    EXPECT_NE(crate->flags & kElementGathered, 0);
    EXPECT_EQ(optional->flags & kElementGathered, 0);
    // The gathered flags are still set from the first pass. Gathering again must neither double
    // the meshes nor lose them.
    list.Gather(catalog);
    EXPECT_EQ(list.meshes.count, 3);
}

TEST_F(ModelCatalogTest, SharedBlockCheckKeepsInnerBlocksApart) {
    // Loading writes the shared block's entry word and run-time words inside
    // its inner blocks: an inner block laid over the header, the lists or
    // another inner block would have checked fields changed afterwards.
    ModelBlockPlan plain;
    plain.records = false;
    const std::vector<uint8_t> first = ModelBlock(plain).Bytes();
    ModelBlockPlan holder;
    holder.records = false;
    holder.subElements = {{"x", false}};
    // The holder keeps a copy of the plain block in its data, and its
    // reference lies over that copy's mesh array.
    BlockWriter second = ModelBlock(holder);
    const uint32_t copy = second.Reserve(static_cast<uint32_t>(first.size()));
    // Copies whole words, so it relies on the block's size being a multiple of 4.
    for (uint32_t i = 0; i < first.size(); i += 4) {
        uint32_t word;
        memcpy(&word, first.data() + i, 4);
        second.U32(copy + i, word);
    }
    second.StoreSize();
    // The word at 16 in a model block is the offset to its sub-element table, measured from 16.
    const uint32_t table = 16 + second.GetU32(16);
    // Offsets count from the field that holds them, so the stored value is target minus field.
    // This one moves the reference at 4 in the table to byte 32 of the inner copy.
    second.I32(table + 4, static_cast<int32_t>(copy + 32) - static_cast<int32_t>(table + 4));
    // The holder must still pass its own check, so that the refusals below come from the overlap
    // and not from a damaged block.
    ASSERT_TRUE(ModelData::Check(second.Bytes().data(), second.Size()));

    // A shared block of the holder, listed by the given offsets from it.
    const auto withHolder = [&second](const std::vector<int32_t>& offsets) {
        BlockWriter b = SharedBlockFile();
        const uint32_t list = b.Reserve(4 * static_cast<uint32_t>(offsets.size()));
        const uint32_t inner = b.Reserve(second.Size());
        for (uint32_t i = 0; i < second.Size(); i += 4) b.U32(inner + i, second.GetU32(i));
        for (size_t k = 0; k < offsets.size(); ++k) {
            const uint32_t field = list + 4 * static_cast<uint32_t>(k);
            b.I32(field, static_cast<int32_t>(inner) + offsets[k] - static_cast<int32_t>(field));
        }
        b.Array(16, static_cast<uint32_t>(offsets.size()), list);
        b.StoreSize();
        return b;
    };
    const auto check = [](const BlockWriter& b) {
        return SharedBlock::Check(b.Bytes().data(), b.Size());
    };
    EXPECT_TRUE(check(withHolder({0})));
    EXPECT_TRUE(check(withHolder({0, 0})));  // the same block twice
    // The nested copy lies wholly inside the holder. Both orders are tried, so the check may not
    // depend on the outer block being listed first.
    EXPECT_FALSE(check(withHolder({0, static_cast<int32_t>(copy)})));
    EXPECT_FALSE(check(withHolder({static_cast<int32_t>(copy), 0})));

    // The shared block is its own inner block: its entry word is the inner
    // block's mesh count. Its 200 list words put the inner block's
    // sub-element table at 216, where the empty lists' zeros are.
    BlockWriter self(1100);
    // The list has 200 words from 300, which ends exactly at the block's 1100 bytes. Its first
    // item, -300, leads back to byte 0; the other 199 stay zero, which is a null offset.
    self.Array(16, 200, 300);
    self.I32(300, -300);
    self.StoreSize();
    // Read as a model block the same bytes are valid, so only the comparison of the inner block
    // with the shared block's own header can refuse it.
    ASSERT_TRUE(ModelData::Check(self.Bytes().data(), self.Size()));
    EXPECT_FALSE(check(self));

    // An inner block over a slot's table.
    BlockWriter slot = withHolder({0});
    const uint32_t inner = 16 + 4 + slot.GetU32(20);  // the list's first item
    // Follows the item's offset to where the holder begins. The first slot is then pointed 52
    // bytes into it, which puts the slot's table inside an inner block.
    const uint32_t holderAt = inner + slot.GetU32(inner);
    const uint32_t slots = 28 + slot.GetU32(28);
    slot.I32(slots, static_cast<int32_t>(holderAt + 52) - static_cast<int32_t>(slots));
    EXPECT_FALSE(check(slot));
}

TEST_F(ModelCatalogTest, SharedBlockListsLiePastTheHeader) {
    // Loading writes the shared block's entry word (at 32): a list or a
    // slot's table laid over it would find a handle where the check saw a
    // null offset or an empty record list.
    const auto check = [](const BlockWriter& b) {
        return SharedBlock::Check(b.Bytes().data(), b.Size());
    };
    EXPECT_TRUE(check(SharedBlockFile()));
    BlockWriter blocks = SharedBlockFile();
    // One inner block whose list starts at 32, exactly on the entry word. The zero there reads as
    // a null offset, so checking the items alone would find nothing wrong.
    blocks.Array(16, 1, 32);
    EXPECT_FALSE(check(blocks));
    BlockWriter slots = SharedBlockFile();
    slots.Array(24, 2, 32);
    EXPECT_FALSE(check(slots));
    BlockWriter table = SharedBlockFile();
    const uint32_t first = 28 + table.GetU32(28);  // the slot list's first item
    // A table at 28 covers bytes 28 to 39, so its record count at 4 falls on the entry word at 32
    // and looks like an empty list.
    table.I32(first, 28 - static_cast<int32_t>(first));
    EXPECT_FALSE(check(table));
}

TEST_F(ModelCatalogTest, ListsInTheHeadersRunTimeWordsAreRefused) {
    // Loading clears the header's run-time words (from 56) and then writes
    // them: a list laid there would change under the loaders, which follow
    // it after the check (a script table name whose length became a handle
    // was read far past the block). Each list is laid at 64 in turn.
    enum Over { kNothing, kElementTypes, kTypeNames, kTypeNameHashes, kScriptTables };
    // Builds the same small catalog each time and moves at most one list to 64. The type record's
    // script table word is left at 0, which is valid since one table exists.
    const auto catalogBlock = [](Over over) {
        BlockWriter b(kModelCatalogHeaderSize);
        const uint32_t type = b.Reserve(80);
        b.Array(4, 1, type);
        const uint32_t at = 64;
        const uint32_t elementTypes = over == kElementTypes ? at : b.Reserve(4);
        b.Array(12, 1, elementTypes);
        b.Rel(elementTypes, type);
        // One type name, its StrRef and hash placed by hand.
        const uint32_t names = over == kTypeNames ? at : b.Reserve(8);
        const uint32_t hashes = over == kTypeNameHashes ? at : b.Reserve(4);
        b.Text(names, "a");
        // Written word by word and not with Names, because the name list and the hash list must be
        // placed apart from each other. Here one count at 20 serves both offsets, at 24 and 28.
        b.U32(20, 1);
        b.Rel(24, names);
        b.Rel(28, hashes);
        const uint32_t tables = over == kScriptTables ? at : b.Reserve(8);
        b.Text(tables, "weapons");
        b.Array(44, 1, tables);
        b.StoreSize();
        return b;
    };
    const BlockWriter good = catalogBlock(kNothing);
    // The layout with nothing moved must pass, or the refusals below would prove nothing.
    EXPECT_TRUE(ModelCatalog::CheckBlock(good.Bytes().data(), good.Size()));
    const std::pair<const char*, Over> cases[] = {{"element types", kElementTypes},
                                                  {"type names", kTypeNames},
                                                  {"type name hashes", kTypeNameHashes},
                                                  {"script tables", kScriptTables}};
    for (const auto& [name, over] : cases) {
        SCOPED_TRACE(name);
        ExpectRefused(catalogBlock(over));
    }
}

TEST_F(ModelCatalogTest, TypeRecordsOverTheCheckedListsAreRefused) {
    // Loading writes each type record's row, class and script words in
    // place. A type record laid over the header or a list the check follows
    // would change that list afterwards: such a catalog is refused. The
    // lists each follow 128 zero bytes, and the one type record starts 68
    // bytes before the list chosen, so its script table word is 0.
    enum Over { kNothing, kHeader, kElementTypes, kElementNames, kScriptTables };
    // Places the lists first and the type record last, since its position depends on the list it
    // should cover.
    const auto catalogBlock = [](Over over) {
        BlockWriter b(kModelCatalogHeaderSize);
        b.Reserve(128);
        const uint32_t elementTypes = b.Reserve(4);
        b.Reserve(128);
        // Taken before Names runs, so it is where the name list will begin.
        const uint32_t names = b.Size();
        b.Names(32, {"a"});
        b.Reserve(128);
        const uint32_t tables = b.Reserve(8);
        b.Text(tables, "weapons");
        b.Array(44, 1, tables);
        uint32_t type = 0;
        switch (over) {
            case kNothing:
                type = b.Reserve(80);
                break;
            case kHeader:
                type = 96;
                break;
            case kElementTypes:
                // With the record 68 bytes ahead of the list, its script table word at 64 falls in
                // the zero bytes just before, and its last 12 bytes, from 68 to 79, cover the
                // list. The index check passes, so the overlap alone must cause the refusal.
                type = elementTypes - 68;
                break;
            case kElementNames:
                type = names - 68;
                break;
            case kScriptTables:
                type = tables - 68;
                break;
        }
        b.Array(4, 1, type);
        b.Array(12, 1, elementTypes);
        b.Rel(elementTypes, type);
        b.StoreSize();
        return b;
    };
    const BlockWriter good = catalogBlock(kNothing);
    EXPECT_TRUE(ModelCatalog::CheckBlock(good.Bytes().data(), good.Size()));
    const std::pair<const char*, Over> cases[] = {{"header", kHeader},
                                                  {"element types", kElementTypes},
                                                  {"element names", kElementNames},
                                                  {"script tables", kScriptTables}};
    for (const auto& [name, over] : cases) {
        SCOPED_TRACE(name);
        ExpectRefused(catalogBlock(over));
    }
}

namespace {

// A shared block whose own model data block names "world" textures and a
// sub-element of its own.
BlockWriter SharedBlockWithInner(const std::string& innerRef) {
    // One slot with records numbered from 900, so they cannot be mistaken for those of
    // SharedBlockFile. Passing the block's own name as innerRef makes it refer to itself.
    BlockWriter b(sizeof(SharedBlock));
    const uint32_t slots = b.Reserve(8);
    const uint32_t table = b.Reserve(12);
    const uint32_t records = b.Reserve(20 * 3);
    for (uint32_t r = 0; r < 3; ++r) b.U32(records + 20 * r, 900 + r);
    b.Array(table + 4, 3, records);
    b.Rel(slots, table);
    b.Array(24, 1, slots);
    ModelBlockPlan plan;
    plan.textures = {"world"};
    plan.subElements = {{innerRef, false}};
    plan.attachments = {{0, 0, 1}};
    plan.links = {{0, 0}, {-1, -1}, {0, 0}};
    const BlockWriter inner = ModelBlock(plan);
    const uint32_t size = (inner.Size() + 3) & ~3u;
    // Eight spare bytes leave room to move the start up to a multiple of 8. If at is 100, start is
    // 104; the shift is at most 7, so the inner block still fits.
    const uint32_t at = b.Reserve(size + 8);
    const uint32_t start = (at + 7) & ~7u;
    for (uint32_t k = 0; k < inner.Size(); k += 4) {
        uint32_t word = 0;
        // The last piece may be shorter than a word. Only the bytes that exist are copied, and the
        // rest of the word stays zero.
        memcpy(&word, inner.Bytes().data() + k, std::min<uint32_t>(4, inner.Size() - k));
        b.U32(start + k, word);
    }
    const uint32_t list = b.Reserve(8);
    // The same inner block is listed twice, which the check allows, so loading and unloading have
    // to cope with the repeat.
    b.Rel(list, start);
    b.Rel(list + 4, start);
    b.Array(16, 2, list);
    b.StoreSize();
    return b;
}

}  // namespace

// Mixes loads, unloads, gathering and rebinding over many scenes. It mainly shows that references
// between elements and shared blocks survive any order of these steps, including nested and
// self-referring blocks.
TEST_F(ModelCatalogTest, RandomScenesLoadAndUnloadElements) {
    WriteContent();
    Write("shared\\inner.s000",
          SharedBlockWithInner("shared\\parts").SizedFile(kSharedElementBlockVersion));
    // This block's inner model names the block itself, so its load meets a reference to what is
    // already being loaded and must still come to an end.
    Write("shared\\self.s000",
          SharedBlockWithInner("shared\\self").SizedFile(kSharedElementBlockVersion));
    const std::vector<std::string> extra = {"inner_user", "self_user", "both_user"};
    ModelBlockPlan innerUser;
    innerUser.textures = {"world"};
    innerUser.subElements = {{"shared\\inner", true}, {"shared\\parts", false}};
    innerUser.attachments = {{0, 0, 0}, {1, 1, 1}, {0, 0, 2}};
    WriteElement("inner_user", innerUser);
    ModelBlockPlan selfUser;
    // Two references to one shared block from the same element, one required and one not, so both
    // stand in the same entry's list.
    selfUser.subElements = {{"shared\\self", true}, {"shared\\self", false}};
    selfUser.attachments = {{1, 0, 0}, {0, 0, 2}};
    WriteElement("self_user", selfUser);
    ModelBlockPlan both;
    // The first two references can be met and the third, required one cannot, so the load fails
    // after others were resolved and has to undo them.
    both.subElements = {
        {"shared\\parts", false}, {"shared\\inner", false}, {"shared\\missing", true}};
    both.attachments = {{0, 0, 0}, {1, 0, 2}};
    WriteElement("both_user", both);
    {
        LoadGameContent();
        // Settles the expected results once in a fixed order. The random part ignores what its
        // loads return, because several of the elements are meant to fail.
        EXPECT_NE(FindOrAddModelName(TextRef("inner_user")), nullptr);
        EXPECT_NE(FindOrAddModelName(TextRef("self_user")), nullptr);
        EXPECT_EQ(FindOrAddModelName(TextRef("both_user")), nullptr);
        UnloadGameContent();
    }
    // The fixed seed gives the same sequence on each run, so a failure can be repeated.
    std::mt19937 random(1137);
    for (int scene = 0; scene < 30; ++scene) {
        LoadGameContent();
        ModelCatalog* catalog = g_dataContext.models;
        ASSERT_NE(catalog, nullptr);
        for (int step = 0; step < 40; ++step) {
            // Operations 0 to 2 load, so half of the steps on average are loads and the catalog
            // fills faster than it empties.
            const uint32_t op = random() % 6;
            // 0 to 5 are the catalog's own elements and 6 to 8 select the extra names, so 7 means
            // "self_user".
            const int32_t index = int32_t(random() % 9);
            if (op <= 2) {
                if (index < 6) {
                    GetModelElement(index);
                } else {
                    const std::string& name = extra[size_t(index - 6)];
                    FindOrAddModelName(TextRef(name.data(), int32_t(name.size())));
                }
            } else if (op == 3) {
                // An extra name may be new in this scene. FindOrAddName then adds it, and
                // unloading meets an element that was never loaded, as it also does for those that
                // failed.
                const int32_t at =
                    index < 6 ? index
                              : catalog->FindOrAddName(TextRef(extra[size_t(index - 6)].c_str()));
                catalog->UnloadElement(at);
            } else if (op == 4) {
                RenderMeshList list;
                list.Gather(catalog);
                list.meshes.clear();
                list.parts.clear();
            } else {
                BindContentToRenderer();
            }
        }
        UnloadGameContent();
        // Each scene starts from a reset data manager, so nothing is carried over from the one
        // before.
        DataManager::Reset();
    }
}
