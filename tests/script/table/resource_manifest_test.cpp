/*
 * Checks the records that are built from script tables: resource manifests, sound sets, action
 * sets and the scene catalog. The tests parse a small table text, or write a hand-made node tree
 * out as a table image, pass it to a static Build function and compare the filled lists with the
 * expected ones. Manifests, sound sets and action sets all fill the same record type, whose name
 * lists run parallel to lists of group numbers that index its groups. Action definitions are
 * counted objects that can outlive their record, while their events point back into the parsed
 * table, so that table has to stay alive as long as the rows are read.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/mspace.h"
#include "runtime/files/path.h"
#include "script/shells/action_definition.h"
#include "script/shells/scene_catalog.h"
#include "script/table/resource_manifest.h"
#include "script/table/table_node.h"

using namespace runtime;
using namespace script;

namespace {

// Building a std::string from a null pointer is undefined, so a null Data() is replaced first. The
// explicit length keeps bytes that follow an embedded zero.
std::string Str(const String& s) {
    return std::string(s.Data() ? s.Data() : "", size_t(s.Length()));
}

// The length comes from strlen, so a text with an embedded zero byte would be cut there.
void Parse(DataTable& table, const char* text) {
    table.ParseText(String(text, int32_t(strlen(text))));
}

// As a std::vector the list can be compared in one EXPECT_EQ, which prints both sides when they
// differ.
std::vector<int32_t> Ints(const baseArray<int32_t>& array) {
    return std::vector<int32_t>(array.begin(), array.end());
}

std::vector<std::string> Names(const StringArray& names) {
    std::vector<std::string> out;
    for (const String& name : names) out.push_back(Str(name));
    return out;
}

// Groups are numbered by first appearance over the whole table: heroes 0, props 1, titles 2, cars
// 3. The later heroes rows under character and script reuse 0 and add no group.
TEST(ResourceManifest, KindsGroupsAndSlots) {
    DataTable table;
    Parse(table,
          "[model]\r\n"
          "heroes: \"hero\"\r\n"
          "props: \"crate\"\r\n"
          "\"rock\"\r\n"
          "props: \"crate\"\r\n"
          "[character]\r\n"
          "heroes: \"knight\"\r\n"
          "[text\\image]\r\n"
          "titles: \"logo\"\r\n"
          "[vehicle]\r\n"
          "cars: \"van\"\r\n"
          "[script]\r\n"
          "heroes:\r\n");
    ResourceManifest record;
    ResourceManifest::Build(&record, table);
    // Declared twice, listed twice; an empty group is -1; one group number
    // across kinds.
    EXPECT_EQ(Names(record.modelNames),
              (std::vector<std::string>{"hero", "crate", "rock", "crate"}));
    EXPECT_EQ(Ints(record.modelGroups), (std::vector<int32_t>{0, 1, -1, 1}));
    EXPECT_EQ(Names(record.characterNames), (std::vector<std::string>{"knight"}));
    EXPECT_EQ(Ints(record.characterGroups), (std::vector<int32_t>{0}));
    // Text images: names only. Unknown kinds: nothing but their group.
    EXPECT_EQ(Names(record.textImageNames), (std::vector<std::string>{"logo"}));
    EXPECT_EQ(record.imageNames.count, 0);
    EXPECT_EQ(record.scriptNames.count, 0);
    // An ASSERT, because the loop below indexes four groups and must not run on a shorter list.
    ASSERT_EQ(record.groups.count, 4);
    const char* groupNames[] = {"heroes", "props", "titles", "cars"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Str(record.groups[i].name), groupNames[i]);
        EXPECT_EQ(record.groups[i].index, i);
        // Each group keeps a pointer to the record Build was given, which is good only while that
        // record stays in place.
        EXPECT_EQ(record.groups[i].owner, &record);
    }
    // There is one object slot per name, and it starts as -1. The parentheses matter: (4, -1) is
    // four slots of -1, while braces would make the two values 4 and -1.
    EXPECT_EQ(Ints(record.modelObjects), (std::vector<int32_t>(4, -1)));
    EXPECT_EQ(Ints(record.characterObjects), (std::vector<int32_t>{-1}));
    EXPECT_EQ(Ints(record.textImageObjects), (std::vector<int32_t>{-1}));
    EXPECT_EQ(record.spareObjects.count, 0);
    // The kind lists are hashed for the scene loader's lookups.
    EXPECT_EQ(record.modelNames.hashedCount, 4);
    EXPECT_EQ(record.modelNames.Find(TextRef("rock")), 2);
    EXPECT_GT(ResourceManifest::MemorySize(&record), 0);
    // Release empties the lists but leaves the record itself, a local here, so its counts can
    // still be read.
    ResourceManifest::Release(&record);
    EXPECT_EQ(record.modelNames.count, 0);
    EXPECT_EQ(record.groups.count, 0);
    EXPECT_EQ(ResourceManifest::MemorySize(&record), 0);

    DataTable empty;
    ResourceManifest none;
    ResourceManifest::Build(&none, empty);
    EXPECT_EQ(none.groups.count, 0);
    EXPECT_EQ(none.modelObjects.count, 0);
}

// In this flat form a type node sets the kind for the siblings after it, until the next type node
// replaces it. The order of the calls below is therefore part of the test.
TEST(ResourceManifest, EmbeddedTypeAppliesToLaterGroups) {
    DataTable declaration;
    TableNode& root = declaration.root;
    auto group = [&](const char* name, const char* resource) {
        root.AppendChild(TextRef(name))->AppendChild(TextRef(""))->SetText(TextRef(resource));
    };
    group("early", "nothing");  // before any type: no kind
    root.AppendChild(TextRef("type"))->SetText(TextRef("model"));
    group("door", "door.model");
    group("", "handle.model");
    root.AppendChild(TextRef("type"))->SetText(TextRef("image"));
    group("door", "door.png");
    int32_t size = 0;
    void* block = WriteTableImageBlock(root, &size);
    ASSERT_TRUE(CheckTableImage(block, uint64_t(size), 4));
    ResourceManifest record;
    // The image's root node starts 4 bytes into the block, hence the offset.
    ResourceManifest::BuildFromImage(
        &record, *reinterpret_cast<const TableImageNode*>(static_cast<uint8_t*>(block) + 4));
    // The block is freed before the checks, so the names compared below must not depend on its
    // memory.
    MemFree(block);
    EXPECT_EQ(Names(record.modelNames), (std::vector<std::string>{"door.model", "handle.model"}));
    // The early group took number 0 although its resource was listed nowhere, so door is 1. The
    // image group of the same name shares that 1.
    EXPECT_EQ(Ints(record.modelGroups), (std::vector<int32_t>{1, -1}));
    EXPECT_EQ(Names(record.imageNames), (std::vector<std::string>{"door.png"}));
    EXPECT_EQ(Ints(record.imageGroups), (std::vector<int32_t>{1}));
    ASSERT_EQ(record.groups.count, 2);
    EXPECT_EQ(Str(record.groups[0].name), "early");
}

TEST(SoundSet, DistinctSoundsThreeLevelsDown) {
    DataTable table;
    Parse(table,
          "sound = \"top\"\r\n"
          "[attack]\r\n"
          "swing: sound = \"swish\" damage = 3\r\n"
          "stab: sound = \"stab\"\r\n"
          "[block]\r\n"
          "hit: sound = \"swish\" sounds = \"clang\"\r\n");
    ResourceManifest record;
    SoundSet::Build(&record, table);
    // Only a sound key in a row below a section counts: "top" sits too high and "clang" is under
    // sounds. The second "swish" adds nothing, which leaves two names.
    EXPECT_EQ(Names(record.soundNames), (std::vector<std::string>{"swish", "stab"}));
    // Group numbers follow the distinct sounds, not the sections: swish and stab are both in
    // attack, yet get 0 and 1.
    EXPECT_EQ(Ints(record.soundGroups), (std::vector<int32_t>{0, 1}));
    ASSERT_EQ(record.groups.count, 2);
    EXPECT_EQ(Str(record.groups[1].name), "");
    EXPECT_EQ(record.groups[1].index, 1);
    EXPECT_EQ(record.soundNames.hashedCount, 0);
}

TEST(ActionSet, DefinitionsEventsAndModules) {
    DataTable table;
    Parse(table,
          "[open]\r\n"
          "setup: \"door_setup\"\r\n"
          "start: 0 code = \"open_start\" skip = 0\r\n"
          "creak: 0.5 sound = \"creak\" package = \"doors\" target = \"hinge\" skip = 2\r\n"
          "light: 1 lightmap = \"hall\" display = 1\r\n"
          "odd: 2 dance = \"x\"\r\n"
          "bare: 3\r\n"
          "[wave]\r\n"
          "event: \"wave_events\"\r\n"
          "go: 0.25 label = \"go\"\r\n"
          "[quiet]\r\n");
    ResourceManifest record;
    ActionSet::Build(&record, table);
    ASSERT_EQ(record.actionDefinitions.count, 3);
    EXPECT_EQ(Names(record.actionNames), (std::vector<std::string>{"open", "wave", "quiet"}));
    EXPECT_EQ(Ints(record.actionGroups), (std::vector<int32_t>{0, 1, 2}));
    ASSERT_EQ(record.groups.count, 3);
    EXPECT_EQ(Str(record.groups[2].name), "quiet");

    ActionDefinition* open = record.actionDefinitions[0];
    EXPECT_EQ(open->useCount, 1);
    EXPECT_EQ(Str(open->name), "open");
    EXPECT_EQ(Str(open->setupModule), "door_setup");
    EXPECT_EQ(Str(open->eventModule), "door_setup");  // defaults to the setup module
    // The section has six rows, but the setup row names a module and is no event, which leaves
    // five.
    ASSERT_EQ(open->events.count, 5);
    const ActionEvent& start = open->events[0];
    EXPECT_EQ(start.kind, kActionKindCode);
    EXPECT_EQ(Str(start.text), "open_start");
    // An explicit skip = 0 sets the flag. The skip = 2 of creak does not, and neither does leaving
    // skip out, as light shows.
    EXPECT_EQ(start.flags, kActionEventNoSkip);
    const ActionEvent& creak = open->events[1];
    EXPECT_EQ(creak.time, 0.5f);
    // With a single time given, the end time equals the start time.
    EXPECT_EQ(creak.endTime, 0.5f);
    EXPECT_EQ(creak.kind, kActionKindSound);
    EXPECT_EQ(Str(creak.package), "doors");
    EXPECT_EQ(Str(creak.target), "hinge");
    EXPECT_EQ(creak.flags, 0u);
    EXPECT_EQ(open->events[2].kind, kActionKindLightmap);
    EXPECT_EQ(open->events[2].flags, kActionEventDisplay);
    EXPECT_EQ(open->events[3].kind, kActionKindNone);  // an unknown word fires nothing
    EXPECT_EQ(open->events[4].kind, kActionKindNone);
    EXPECT_TRUE(open->events[4].text.IsEmpty());
    EXPECT_EQ(open->events[4].time, 3.0f);
    // The event points at the table's own row rather than a copy. It is child 1 because the setup
    // row is child 0.
    EXPECT_EQ(open->events[0].row, &table.root.ChildAt(0).ChildAt(1));

    ActionDefinition* wave = record.actionDefinitions[1];
    // The default works one way only: an event module on its own leaves the setup module empty.
    EXPECT_TRUE(wave->setupModule.IsEmpty());
    EXPECT_EQ(Str(wave->eventModule), "wave_events");
    ASSERT_EQ(wave->events.count, 1);
    EXPECT_EQ(wave->events[0].kind, kActionKindLabel);
    EXPECT_EQ(record.actionDefinitions[2]->events.count, 0);

    // A player's use keeps a definition alive past its record.
    wave->AddRef();
    // This drops the record's use, taking wave from 2 to 1. The open definition had just that one
    // use, so its pointer must not be followed after this line.
    ResourceManifest::Release(&record);
    EXPECT_EQ(wave->useCount, 1);
    EXPECT_EQ(Str(wave->name), "wave");
    ActionDefinition::Release(wave);

    const char* words[] = {"code",     "sound", "text",  "speech", "soundObject",
                           "lightmap", "label", "video", "Code",   ""};
    // Matching is case-sensitive: "code" gives 1 but "Code" gives 0, the same as the unknown word
    // "video".
    const int32_t kinds[] = {1, 2, 3, 5, 6, 7, 8, 0, 0, 0};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(ActionKindOf(TextRef(words[i])), kinds[i]) << words[i];
}

// The section a scene stands in decides its flag; a section such as levels sets none of the three.
TEST(SceneCatalog, EntriesFlagsPathsAndLoad) {
    DataTable table;
    Parse(table,
          "[sequence]\r\n"
          "intro: load = 2.7\r\n"
          "[test]\r\n"
          "lab: path = \"tests/lab\"\r\n"
          "[levels]\r\n"
          "town:\r\n"
          "[background]\r\n"
          "menu: load = -1.5\r\n");
    SceneCatalog catalog;
    SceneCatalog::Build(&catalog, table);
    ASSERT_EQ(catalog.scenes.count, 4);
    EXPECT_EQ(catalog.sceneNames.hashedCount, 4);
    // Find gives a position in the name list that also indexes scenes, so the two lists must keep
    // the same order. An unknown name gives -1, which is no valid index.
    const SceneEntry& intro = catalog.scenes[catalog.Find(TextRef("intro"))];
    EXPECT_EQ(intro.sequence, 1);
    EXPECT_EQ(intro.test + intro.background, 0);
    // The fraction is cut toward zero: 2.7 becomes 2, and the -1.5 of menu becomes -1 where
    // rounding down would give -2.
    EXPECT_EQ(intro.load, 2);
    EXPECT_EQ(Str(intro.path.ToNarrow()), "scenes\\intro");
    const SceneEntry& lab = catalog.scenes[catalog.Find(TextRef("lab"))];
    EXPECT_EQ(lab.test, 1);
    EXPECT_EQ(Str(lab.path.ToNarrow()), "tests\\lab");
    const SceneEntry& town = catalog.scenes[catalog.Find(TextRef("town"))];
    EXPECT_EQ(town.test + town.background + town.sequence, 0);
    EXPECT_EQ(Str(town.path.ToNarrow()), "scenes\\town");
    // Entries keep source order across sections, so the fourth one declared is at index 3.
    const SceneEntry& menu = catalog.scenes[3];
    EXPECT_EQ(menu.background, 1);
    EXPECT_EQ(menu.load, -1);
    EXPECT_EQ(catalog.Find(TextRef("nowhere")), -1);
}

}  // namespace
