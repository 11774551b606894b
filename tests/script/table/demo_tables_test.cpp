// The demo content's tables as the build compiles them, read back through
// the table cache, and the table compiler's behaviour on bad sources.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "runtime/files/path.h"
#include "runtime/files/project_folders.h"
#include "script/shells/action_definition.h"
#include "script/shells/scene_catalog.h"
#include "script/table/resource_manifest.h"
#include "script/table/table_cache.h"
#include "script/table/table_node.h"
#include "support/temp_folder.h"

using namespace runtime;
using namespace script;

namespace {

std::string Str(const String& s) {
    return std::string(s.Data() ? s.Data() : "", size_t(s.Length()));
}

#ifdef DEMO_DATA_FOLDER

// A table's source in the project's data folder, wherever the test runs.
std::string ReadSource(const std::string& relative) {
    std::ifstream in(std::string(DEMO_SOURCE_FOLDER) + "/" + relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DemoTables : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = g_projectFolders.dataFolder;
        g_projectFolders.dataFolder = Path(("C:" + std::string(DEMO_DATA_FOLDER)).c_str());
    }
    void TearDown() override {
        cache_.Destroy();
        g_projectFolders.dataFolder = saved_;
    }
    TableCache cache_;
    Path saved_;
};

TEST_F(DemoTables, CompiledTablesMatchTheirSources) {
    const char* names[] = {"script/scene.table", "script/actions/harbour.table",
                           "scenes/harbour/objects.table", "script/characters/deckhand.table",
                           "tables/demo.table"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::string text = ReadSource(name);
        ASSERT_FALSE(text.empty());
        DataTable parsed;
        parsed.ParseText(String(text.data(), int32_t(text.size())));
        std::string key = name;
        for (char& c : key) c = c == '/' ? '\\' : c;
        DataTable* loaded = cache_.GetTable(TextRef(key.c_str()), false, false);
        ASSERT_NE(loaded, nullptr);
        EXPECT_GT(loaded->root.Count(), 0);
        EXPECT_TRUE(loaded->root.Equals(parsed.root));
    }
}

TEST_F(DemoTables, RecordsOfTheHarbourScene) {
    DataTable* scenes = cache_.GetTable(TextRef(kSceneTableName), true, false);
    ASSERT_NE(scenes, nullptr);
    SceneCatalog catalog;
    SceneCatalog::Build(&catalog, *scenes);
    ASSERT_EQ(catalog.scenes.count, 4);
    const SceneEntry& harbour = catalog.scenes[catalog.Find(TextRef("harbour"))];
    EXPECT_EQ(harbour.sequence, 1);
    EXPECT_EQ(harbour.load, 1);
    EXPECT_EQ(Str(harbour.path.ToNarrow()), "scenes\\harbour");
    EXPECT_EQ(Str(catalog.scenes[catalog.Find(TextRef("title"))].path.ToNarrow()),
              "scenes\\title_screen");

    ResourceManifest* objects = cache_.GetResourceManifest("scenes\\harbour\\objects.table");
    ASSERT_NE(objects, nullptr);
    EXPECT_EQ(objects->modelNames.count, 4);
    EXPECT_EQ(objects->modelNames.Find(TextRef("models\\crane")), 2);
    EXPECT_EQ(objects->modelGroups[3], -1);
    EXPECT_EQ(objects->characterNames.count, 1);
    EXPECT_EQ(objects->textImageNames.count, 1);
    EXPECT_EQ(objects->groups.count, 4);  // boats, quay, crew, signs

    ResourceManifest* sounds = cache_.GetSoundSet("script\\characters\\deckhand.table");
    ASSERT_NE(sounds, nullptr);
    ASSERT_EQ(sounds->soundNames.count, 4);  // "grunt" is named twice
    EXPECT_EQ(Str(sounds->soundNames[3]), "groan");

    ResourceManifest* actions = cache_.GetActionSet("script\\actions\\harbour.table");
    ASSERT_NE(actions, nullptr);
    ASSERT_EQ(actions->actionDefinitions.count, 2);
    const ActionDefinition* arrival = actions->actionDefinitions[0];
    EXPECT_EQ(Str(arrival->eventModule), "harbour_actions");
    ASSERT_EQ(arrival->events.count, 4);
    EXPECT_EQ(arrival->events[1].kind, kActionKindCode);
    EXPECT_EQ(arrival->events[1].flags, kActionEventNoSkip);
    EXPECT_EQ(arrival->events[2].flags, kActionEventDisplay);
    EXPECT_EQ(Str(actions->actionDefinitions[1]->eventModule), "departure_events");
}

// Runs the compiler; its exit code, with stderr in *output.
int RunCompiler(const std::string& arguments, std::string* output) {
    const std::string command = std::string(TABLE_COMPILER) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[512];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output->append(buffer, n);
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TableCompiler, ErrorsNameFileAndLineAndWriteNothing) {
    TempFolder temp;
    ASSERT_TRUE(temp.Write("src/good.table", "a = 1\r\n"));
    ASSERT_TRUE(temp.Write("src/deep/bad.table", "a = 1\r\n[x y]\r\n"));
    ASSERT_TRUE(temp.Write("one.table", "x = \"never closed\r\n"));
    std::string output;
    EXPECT_EQ(RunCompiler(temp / "one.table" + " " + temp / "one.out", &output), 1);
    EXPECT_NE(output.find("one.table(1): Unterminated string"), std::string::npos) << output;
    EXPECT_TRUE(temp.Read("one.out").empty());

    output.clear();
    EXPECT_EQ(RunCompiler("--dir " + temp / "src" + " " + temp / "out", &output), 1);
    EXPECT_NE(output.find("bad.table(2): Misssing ]"), std::string::npos) << output;
    // The good file is still compiled; the bad one leaves nothing.
    EXPECT_FALSE(temp.Read("out/good.table").empty());
    EXPECT_TRUE(temp.Read("out/deep/bad.table").empty());

    output.clear();
    ASSERT_TRUE(temp.Write("lf.table", "a = 1\nb = 2\n"));
    EXPECT_EQ(RunCompiler(temp / "lf.table" + " " + temp / "lf.out", &output), 0);
    EXPECT_NE(output.find("LF alone"), std::string::npos) << output;
    output.clear();
    ASSERT_TRUE(temp.Write("cr.table", "a = 1\rb = 2\r"));
    EXPECT_EQ(RunCompiler(temp / "cr.table" + " " + temp / "cr.out", &output), 0);
    EXPECT_NE(output.find("CR alone"), std::string::npos) << output;
    EXPECT_EQ(RunCompiler("--bad", &output), 2);
}

// A source that is a link to a file outside the folder is compiled under its
// own name below the output folder; the file it links to stays as it was.
TEST(TableCompiler, FolderModeWritesALinkedSourceUnderItsOwnName) {
    TempFolder temp;
    ASSERT_TRUE(temp.Write("shared/common.table", "a = 1\r\n"));
    ASSERT_TRUE(temp.MakeFolder("src/sub"));
    ASSERT_EQ(symlink("../../shared/common.table", (temp / "src/sub/linked.table").c_str()), 0);
    std::string output;
    EXPECT_EQ(RunCompiler("--dir " + temp / "src/" + " " + temp / "out", &output), 0) << output;
    EXPECT_FALSE(temp.Read("out/sub/linked.table").empty());
    EXPECT_EQ(temp.Read("shared/common.table"), "a = 1\r\n");
}

// A source that is a link looping on itself or leading nowhere fails the
// run with its name (not an abort, not a silent skip); the rest is compiled.
TEST(TableCompiler, FolderModeFailsOnSourcesThatCannotBeRead) {
    TempFolder temp;
    ASSERT_TRUE(temp.Write("src/good.table", "a = 1\r\n"));
    ASSERT_EQ(symlink("loop.table", (temp / "src/loop.table").c_str()), 0);
    ASSERT_EQ(symlink("nowhere.table", (temp / "src/dangling.table").c_str()), 0);
    std::string output;
    EXPECT_EQ(RunCompiler("--dir " + temp / "src" + " " + temp / "out", &output), 1);
    EXPECT_NE(output.find("loop.table: cannot be read"), std::string::npos) << output;
    EXPECT_NE(output.find("dangling.table: cannot be read"), std::string::npos) << output;
    EXPECT_FALSE(temp.Read("out/good.table").empty());
}

// An output that is its own source is refused and the source kept; an
// output folder inside the source folder is not read as sources again, so a
// second run neither fails on the images nor nests a copy in the output.
TEST(TableCompiler, NeverWritesOverItsSourcesOrReadsItsOwnOutput) {
    const std::string text = "a = 1\r\n";
    TempFolder temp;
    ASSERT_TRUE(temp.Write("one.table", text));
    ASSERT_TRUE(temp.Write("src/x.table", text));
    std::string output;
    EXPECT_EQ(RunCompiler(temp / "one.table" + " " + temp / "one.table", &output), 1);
    EXPECT_NE(output.find("its own source"), std::string::npos) << output;
    EXPECT_EQ(temp.Read("one.table"), text);
    output.clear();
    EXPECT_EQ(RunCompiler("--dir " + temp / "src" + " " + temp / "src", &output), 1);
    EXPECT_NE(output.find("its own source"), std::string::npos) << output;
    EXPECT_EQ(temp.Read("src/x.table"), text);

    for (int run = 0; run < 2; ++run) {
        output.clear();
        EXPECT_EQ(RunCompiler("--dir " + temp / "src" + " " + temp / "src/out", &output), 0)
            << output;
        EXPECT_EQ(temp.Read("src/x.table"), text);
        EXPECT_FALSE(temp.Read("src/out/x.table").empty());
        EXPECT_TRUE(temp.Read("src/out/out/x.table").empty()) << "run " << run;
    }
}

#endif

}  // namespace
