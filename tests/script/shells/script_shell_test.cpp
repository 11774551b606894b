/*
 * Exercises ScriptShell2 from source text to running program: scripts and tables are compiled,
 * written to a temporary data folder, loaded through a table cache into a context, and bound to
 * their imports. The fixture joins one shell, one context, one cache and a fake game that sends
 * script loads back into the shell. Tests judge the outcome by global variables, import slots,
 * reference counts and recorded log lines. Hooks, value services, game links and the data folder
 * are process-wide, so teardown drops context, cache and shell in that order and then puts the
 * rest back. Two tests at the end work without the fixture.
 */
#include "script/shells/script_shell2.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/base/log_hook.h"
#include "runtime/base/mspace.h"
#include "runtime/files/block_arena.h"
#include "runtime/files/memory_stream.h"
#include "runtime/files/path.h"
#include "runtime/files/project_folders.h"
#include "script/library/builtin_functions.h"
#include "script/shells/script_game_links.h"
#include "script/table/resource_manifest.h"
#include "script/table/table_cache.h"
#include "script/table/table_node.h"
#include "script/vm/script_context.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"
#include "script/vm/script_object_class.h"
#include "script/vm/script_value.h"
#include "script/vm/script_value_node.h"
#include "script/vm/script_value_services.h"
#include "support/line_recorder.h"
#include "support/script_compile.h"
#include "support/temp_folder.h"
#include "support/text_string.h"

using namespace runtime;
using namespace script;

namespace {

using test_support::Str;

// EXPECT is used because ASSERT cannot leave a function that returns a value. The result is built
// from pointer and size, since the image is binary and may hold zero bytes.
std::string CompiledTable(const char* text) {
    DataTable table;
    table.ParseText(String(text, int32_t(strlen(text))));
    MemoryStream stream;
    EXPECT_TRUE(WriteTableImage(table.root, stream));
    return std::string(reinterpret_cast<const char*>(stream.data), size_t(stream.size));
}

// The game's side as the tests need it: a session loader over the shell,
// one scene list, a scene clock, and the missing-item reports.
class FakeGame : public ScriptGameLinks {
public:
    // The name is recorded before the load is tried, so a request shows in the list even when it
    // fails. kLoadReuse is added to whatever flags come in, so a module already loaded under that
    // name in the context is the answer instead of a second copy.
    ScriptModule* LoadScript(TextRef name, uint32_t flags) override {
        loaded.push_back(Str(name));
        return shell != nullptr ? shell->LoadModule(*context, name, flags | kLoadReuse) : nullptr;
    }
    // One scene name is known; any other gives null, which is how the scene import test gets its
    // unresolved import.
    const SceneObjectList* LoadSceneModule(TextRef name) override {
        return Str(name) == "harbour" ? &scene : nullptr;
    }
    const double* SceneTime() override { return sceneTime; }

    // Borrowed from the fixture, which owns both and sets these pointers once they exist.
    ScriptShell2* shell = nullptr;
    ScriptContext* context = nullptr;
    SceneObjectList scene;
    // Null stands for a game whose main scene does not exist yet. Tests that need a scene clock
    // point it at a local array of two doubles.
    const double* sceneTime = nullptr;
    std::vector<std::string> loaded;
};

// Keeps its value from test to test, so a test that checks it sets it to zero first.
int32_t g_keyCalls = 0;
// Gives back its argument plus one: press(41) yields 42, which shows that the argument went in and
// the result came out.
int32_t PressKey(NativeCall* call) {
    ++g_keyCalls;
    call->result->SetNumber(call->arguments[0].number + 1.0f);
    return 0;
}
// The one declared number is what PressKey reads as arguments[0].
const NativeFunctionRecord kKeys[] = {{PressKey, 0, "press", {kScriptNumber}}};

class ScriptShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterCoreScriptClasses();
        saved_ = g_projectFolders.dataFolder;
        g_projectFolders.SetDataRoot(Path(("C:" + temp_.path()).c_str()));
        // Set before the shell gets its cache source, which reads this pointer each time it is
        // called.
        g_cache = &cache_;
        shell_ = std::make_unique<ScriptShell2>();
        shell_->SetTableCacheSource([]() { return g_cache; });
        shell_->InstallHooks();
        // Gives the tests a native module that scripts can name with classes("keys").
        ASSERT_TRUE(shell_->RegisterFunctions(TextRef("keys"), kKeys, 1));
        context_ = std::make_unique<ScriptContext>();
        shell_->AttachContext(*context_);
        game_.shell = shell_.get();
        game_.context = context_.get();
        // Set last, when game_ already knows its shell and context and can answer a load.
        SetScriptGameLinks(&game_);
    }
    void TearDown() override {
        // The context goes first, while the shell and the cache its modules came from still exist.
        // Some tests have already dropped a few of these: resetting an empty unique_ptr does
        // nothing, and the cache then gets a second Destroy.
        context_.reset();
        cache_.Destroy();
        shell_.reset();
        // game_ ends with the fixture, so the process-wide link to it must be cut here.
        SetScriptGameLinks(nullptr);
        g_projectFolders.dataFolder = saved_;
        ResetScriptValueServices();
    }

    // Compiles source into the data folder under name ("script\x.script").
    void WriteScript(const std::string& name, const std::string& source) {
        // The image is compiled under the name with backslashes, the form in which the log lines
        // quote it.
        std::vector<uint8_t> bytes = test_support::CompileScriptImage(source, name);
        ASSERT_FALSE(bytes.empty()) << source;
        std::string file = name;
        // The file on disk gets forward slashes: "script\lib.script" is written to
        // data/script/lib.script.
        for (char& c : file) c = c == '\\' ? '/' : c;
        ASSERT_TRUE(
            temp_.Write("data/" + file,
                        std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    }
    // Takes the file path with forward slashes already in place, unlike WriteScript, which
    // converts a script name.
    void WriteTable(const std::string& file, const char* text) {
        ASSERT_TRUE(temp_.Write("data/" + file, CompiledTable(text)));
    }
    // Loads without running and takes no reference. A test that needs the module to survive a
    // scene end or a release must add its own.
    ScriptModule* Load(const char* name, uint32_t flags = 0) {
        return shell_->LoadModule(*context_, TextRef(name), flags);
    }
    // Loads, holds and runs the top level.
    ScriptModule* Run(const char* name) {
        ScriptModule* module = Load(name, kModuleNamed);
        if (module == nullptr) return nullptr;
        // The reference is taken before the top level runs, because running it binds imports and
        // may execute code that drops modules; an unheld module could be gone afterwards.
        module->AddRef();
        held_.push_back(module);
        module->RunTopLevel();
        return module;
    }
    // Null when the module has no such variable. The node is borrowed from the module's slot and
    // carries no reference of its own.
    static ScriptValueNode* Global(ScriptModule* module, const char* name) {
        ScriptElementSlot* slot = module->FindVariable(TextRef(name));
        return slot != nullptr ? slot->node : nullptr;
    }

    // The cache source given to the shell is a lambda without captures, so it cannot hold the
    // fixture and finds the cache through this static. Each SetUp points it at the new fixture's
    // cache.
    static inline TableCache* g_cache = nullptr;
    // First, so that it keeps what the others log until their end.
    test_support::LogRecorder log_;
    TempFolder temp_;
    TableCache cache_;
    std::unique_ptr<ScriptShell2> shell_;
    std::unique_ptr<ScriptContext> context_;
    FakeGame game_;
    std::vector<ScriptModule*> held_;
    Path saved_;
};

TEST_F(ScriptShellTest, ScriptImportsShareOneModulePerContext) {
    WriteScript("script\\lib.script", "var size = 4\nvar hits = 0\nhits = hits + 1\n");
    // "lib" is written without folder or extension; the import resolves it to "script\lib.script".
    WriteScript("script\\a.script", "import lib \"lib\"\nvar got = lib.size\n");
    WriteScript("script\\b.script", "import lib \"lib\"\nvar got = lib.size * 2\n");
    ScriptModule* a = Run("script\\a.script");
    ScriptModule* b = Run("script\\b.script");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->GetGlobalNumber(TextRef("got")), 4.0f);
    EXPECT_EQ(b->GetGlobalNumber(TextRef("got")), 8.0f);
    // Import slots are untyped pointers in the order of the import lines, so the cast has to match
    // the kind of import written in the source.
    auto* lib = static_cast<ScriptModule*>(a->importedObjects[0]);
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(b->importedObjects[0], lib);
    // One reference from the import slot of a and one from that of b. The context's own list adds
    // none.
    EXPECT_EQ(lib->referenceCount, 2);
    EXPECT_EQ(lib->flags & kModuleNamed, kModuleNamed);
    // Its top level ran once.
    EXPECT_EQ(lib->GetGlobalNumber(TextRef("hits")), 1.0f);
    // a, b and the one lib they share; a second lib would make it 4.
    EXPECT_EQ(context_->modules.count, 3);
    EXPECT_TRUE(log_.lines.empty()) << log_.lines[0].text;
}

TEST_F(ScriptShellTest, LoadModuleFlags) {
    WriteScript("script\\m.script", "var x = 1\n");
    ScriptModule* first = Load("script\\m.script", kModuleNamed);
    ASSERT_NE(first, nullptr);
    // Flag 4 answers with the loaded module; without it a second one is made.
    EXPECT_EQ(Load("script\\m.script", kLoadReuse | kModuleNamed), first);
    EXPECT_EQ(context_->modules.count, 1);
    ScriptModule* second = Load("script\\m.script", 0);
    EXPECT_NE(second, first);
    EXPECT_EQ(context_->modules.count, 2);
    // The two modules have separate state but run the same image, which the cache read once.
    EXPECT_EQ(second->image, first->image);

    // Flag 8 keeps a missing module quiet; without it the log has an error.
    EXPECT_EQ(Load("script\\none.script", kLoadQuiet), nullptr);
    EXPECT_TRUE(log_.lines.empty());
    // No script asked for this load, so the message carries the name without a script position in
    // front.
    EXPECT_EQ(Load("script\\none.script", 0), nullptr);
    ASSERT_EQ(log_.lines.size(), 1u);
    EXPECT_EQ(log_.lines[0].text, "missing: script\\none.script");
    EXPECT_EQ(log_.lines[0].flags, kLogError);

    // A file that is no script image is refused at the cache.
    ASSERT_TRUE(
        temp_.Write("data/script/bad.script", std::string("\x10\0\0\0\0\0\0\0junkjunk", 16)));
    // bad.script holds 16 bytes: one 0x10, seven zeros and "junkjunk". It was written with an
    // explicit length, because a plain C string would have ended at the first zero.
    EXPECT_EQ(Load("script\\bad.script", kLoadQuiet), nullptr);
}

TEST_F(ScriptShellTest, TableImportsFromFilesAndFromTheImage) {
    // "shades" has a child and "none" has none; the two are there for the type checks below.
    WriteTable("script/colors.table", "red = 1\r\ngreen = 2\r\n[shades]\r\ndark = 3\r\n[none]\r\n");
    WriteScript("script\\t.script",
                "import c table(\"colors\")\nvar r = c.red\nvar g = c.green\n"
                "var shades = c.shades\nvar none = c.none\n"
                "[doors] = table {\r\nfront = 7\r\n}\r\nvar f = doors.front\n");
    ScriptModule* module = Run("script\\t.script");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("r")), 1.0f);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("g")), 2.0f);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("f")), 7.0f);
    // A child with children binds as a table, an empty one as the empty
    // value, as reads of them by name give.
    const ScriptImport& colors = module->image->Import(0);
    std::map<std::string, int32_t> bound;
    for (uint32_t j = 0; j < colors.symbols.count; ++j) {
        // All imports share one value array. Symbol j of an import sits at its firstSymbol + j, so
        // an import whose firstSymbol is 4 has its third symbol at index 6.
        bound[Str(colors.symbols[j].name.View())] =
            module->importValues[colors.firstSymbol + int32_t(j)].type;
    }
    EXPECT_EQ(bound["shades"], kScriptTable);
    EXPECT_EQ(bound["none"], kScriptEmpty);
    ASSERT_EQ(bound.count("none"), 1u);
    // Only the file import went through the cache; it holds one use, the
    // module another and the table value of its section a third.
    ASSERT_EQ(cache_.tables.count, 1);
    EXPECT_EQ(Str(cache_.tableNames[0].View()), "script\\colors.table");
    EXPECT_EQ(cache_.tables[0]->useCount, 3);
    EXPECT_TRUE(log_.lines.empty()) << log_.lines[0].text;
}

// A restart ends the shell before the data context's cache: the script
// images the cache still holds go with their embedded tables all the same.
TEST_F(ScriptShellTest, ImagesOutlivingTheShellReleaseTheirEmbeddedTables) {
    WriteScript("script\\e.script", "[doors] = table {\r\nfront = 7\r\n}\r\nvar f = doors.front\n");
    ScriptModule* module = Run("script\\e.script");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("f")), 7.0f);
    ASSERT_EQ(module->image->TableSlotCount(), 1);
    DataTable* doors = module->image->TableSlot(0);
    ASSERT_NE(doors, nullptr);
    // The extra use keeps the table alive past the end of the cache, so that its count can still
    // be read. A count of 1 then means that the image has given up its own use and this one alone
    // is left.
    doors->AddRef();
    context_.reset();
    shell_.reset();
    cache_.Destroy();
    EXPECT_EQ(doors->useCount, 1);
    doors->Release();
}

TEST_F(ScriptShellTest, ObjectAndActionSymbolsReferToTheirEntries) {
    WriteTable("script/props.table",
               "[model]\r\ndoor: \"models\\door\"\r\nlamp: \"models\\lamp\"\r\n");
    WriteTable("script/moves.table", "[open]\r\nstart: 0 code = \"go\"\r\n[close]\r\n");
    WriteScript("script\\o.script",
                "import p objects(\"props\")\nimport m action(\"moves\")\n"
                "var d = p.lamp\nvar o = m.close\nvar w = p.window\n"
                "[inline] = objects {\r\ntype = \"model\"\r\ngate: \"models\\gate\"\r\n}\r\n"
                "var g = inline.gate\n");
    ScriptModule* module = Run("script\\o.script");
    ASSERT_NE(module, nullptr);
    const auto* props = static_cast<const ResourceManifest*>(module->importedObjects[0]);
    const auto* moves = static_cast<const ResourceManifest*>(module->importedObjects[1]);
    ASSERT_NE(props, nullptr);
    ASSERT_NE(moves, nullptr);
    // The slot points at the cache's own manifest, so asking the cache again by file name gives
    // the same address.
    EXPECT_EQ(cache_.GetResourceManifest(TextRef("script\\props.table")), props);

    ScriptValueNode* d = Global(module, "d");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->type, kObjectSymbolType);
    ASSERT_EQ(props->groups.count, 2);
    // "lamp" is the second entry under [model], hence index 1. The symbol points into the
    // manifest's group array and is no copy of the entry.
    EXPECT_EQ(d->object, &props->groups[1]);
    ScriptValueNode* o = Global(module, "o");
    EXPECT_EQ(o->type, kObjectSymbolType);
    // "close" follows "open" in moves.table, so it is index 1 there. An entry without any moments
    // of its own still gets a group.
    EXPECT_EQ(o->object, &moves->groups[1]);
    // props.table has no "window", so the variable ends up as the empty value and the script
    // carries on.
    EXPECT_EQ(Global(module, "w")->type, kScriptEmpty);

    // The embedded list is the cache's program table for that import.
    const auto* inline_ = static_cast<const ResourceManifest*>(module->importedObjects[2]);
    ASSERT_NE(inline_, nullptr);
    EXPECT_EQ(cache_.programRecords.count, 1);
    // An embedded list has no file of its own and goes by the name of the script that holds it.
    EXPECT_EQ(Str(inline_->name.View()), "script\\o.script");
    ScriptValueNode* g = Global(module, "g");
    EXPECT_EQ(g->type, kObjectSymbolType);
    EXPECT_EQ(g->object, &inline_->groups[0]);

    EXPECT_EQ(log_.Texts(),
              std::vector<std::string>{"script\\o.script 001: undefined symbol: window"});
    // These imports hold no reference: dropping the module clears them.
    module->Shutdown();
    EXPECT_EQ(module->importedObjects[0], nullptr);
}

// The scene may end while a module's imports are being bound, from the top
// level of an imported module: the importer binds nothing more into the
// ended scene, and one that nobody held lives until its import returns.
ScriptContext* g_endingContext = nullptr;
// A null g_endingContext turns the call into a no-op, so the scene ends just in the stretch where
// the test has set the pointer.
int32_t EndScene(NativeCall*) {
    if (g_endingContext != nullptr) g_endingContext->DropModules();
    return 0;
}
const NativeFunctionRecord kSceneEnd[] = {{EndScene, 0, "endScene", {}}};

// main.script imports "ender" first, and the top level of ender calls endScene, which drops the
// context's modules while main is still binding. The second import, "later", must then be left
// alone.
TEST_F(ScriptShellTest, ASceneEndWhileImportingBindsNoMoreImports) {
    ASSERT_TRUE(shell_->RegisterFunctions(TextRef("ends"), kSceneEnd, 1));
    WriteScript("script\\ender.script", "import e classes(\"ends\")\nvar n = 1\nendScene()\n");
    WriteScript("script\\later.script", "var size = 3\n");
    WriteScript("script\\main.script",
                "import a \"ender\"\nimport b \"later\"\nvar got = b.size\n");
    // The first pass holds a reference to main and the second does not. Both leave the context
    // without modules, so the second pass loads main.script anew.
    for (const bool held : {true, false}) {
        const char* label = held ? "held" : "unheld";
        ScriptModule* module = Load("script\\main.script", kModuleNamed);
        ASSERT_NE(module, nullptr) << label;
        if (held) module->AddRef();
        g_endingContext = context_.get();
        // Imports are bound inside this call, so the whole scene end happens before it returns.
        module->RunTopLevel();
        g_endingContext = nullptr;
        // Nothing of the ended scene is left listed, and "later" was not
        // made in it.
        EXPECT_EQ(context_->modules.count, 0) << label;
        // Without a reference the module may be gone by now, so its fields are read in the held
        // case alone.
        if (held) {
            EXPECT_EQ(module->importedObjects[1], nullptr) << label;
            // b was not bound, so b.size gave nothing and got reads as zero.
            EXPECT_EQ(module->GetGlobalNumber(TextRef("got")), 0.0f) << label;
            module->Release();
        }
        // After a collection both the released list and the node list must be empty; anything left
        // would be a value that the interrupted import still kept.
        context_->CollectNodes();
        EXPECT_EQ(context_->released.count, 0) << label;
        EXPECT_TRUE(context_->nodes.IsEmpty()) << label;
    }
    EXPECT_TRUE(log_.lines.empty()) << log_.lines[0].text;
}

TEST_F(ScriptShellTest, FailedImportsAreMessagesAndTheModuleGoesOn) {
    WriteScript("script\\f.script",
                "import gone \"gone\"\nimport t table(\"nothing\")\nimport k classes(\"nokeys\")\n"
                "import w weird(\"x\")\nimport p objects(\"noprops\")\n"
                "var a = gone.value\nvar b = t.cell\nvar after = 5\n");
    ScriptModule* module = Run("script\\f.script");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("after")), 5.0f);
    // Each of the five imports fails and leaves its slot null.
    for (void* object : module->importedObjects) EXPECT_EQ(object, nullptr);
    // The line numbers follow the order of the import lines. File imports name the full path they
    // looked for, while the classes import names just the module as it was written.
    const std::vector<std::string> expected = {
        "script\\f.script 001: missing script\\gone.script",
        "script\\f.script 002: missing script\\nothing.table",
        "script\\f.script 003: missing: nokeys",
        "script\\f.script 004: invalid import type",
        "script\\f.script 005: missing script\\noprops.table",
    };
    // The whole list is compared, which also shows that reading gone.value and t.cell later adds
    // no messages of its own.
    EXPECT_EQ(log_.Texts(), expected);
    for (const test_support::Line& e : log_.lines) EXPECT_EQ(e.flags, kScriptLogErrorLine);
    EXPECT_EQ(shell_->Sink2().errorCount, 5);
}

// Weapon and events members are a character package's to read: the shell
// binds nothing for them and says nothing.
TEST_F(ScriptShellTest, WeaponAndEventsImportsAreLeftToCharacterPackages) {
    WriteScript("script\\c.script",
                "import p weapon(\"pistol\")\nimport s events(\"steps\")\nvar after = 5\n");
    ScriptModule* module = Run("script\\c.script");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("after")), 5.0f);
    // Null slots look the same as for failed imports; the empty log and the zero error count below
    // tell the two apart.
    for (void* object : module->importedObjects) EXPECT_EQ(object, nullptr);
    EXPECT_TRUE(log_.lines.empty()) << log_.lines[0].text;
    EXPECT_EQ(shell_->Sink2().errorCount, 0);
}

// An import record whose flags word has bit 1 names its file beside the
// importing module instead of under "script\".
TEST_F(ScriptShellTest, RelativeImportsLoadFromTheImportersFolder) {
    const std::string name = "script\\ui\\panel.script";
    // The compiler sets no relative flag here, so the test compiles as usual and changes the
    // import records in the finished image.
    std::vector<uint8_t> bytes = test_support::CompileScriptImage(
        "import h \"helper\"\nimport c table(\"colors\")\nimport g \"gone\"\n"
        "import s \"shared\"\nvar got = h.size\nvar red = c.red\nvar top = s.size\n",
        name);
    ASSERT_FALSE(bytes.empty());
    // ScriptImage is laid over raw bytes, so these are copied to storage aligned for 8-byte
    // fields. The size rounds up: 20 bytes need (20 + 7) / 8 = 3 words.
    std::vector<uint64_t> aligned((bytes.size() + 7) / 8);
    memcpy(aligned.data(), bytes.data(), bytes.size());
    auto* image = reinterpret_cast<ScriptImage*>(aligned.data());
    ASSERT_EQ(image->imports.count, 4u);
    // The last import keeps the plain word and so the "script\" folder.
    for (uint32_t i = 0; i < 3; ++i) image->imports[i].one |= kImportRelative;
    // The changed flags must still pass the image check, or the load below would fail for another
    // reason than the one tested.
    ASSERT_TRUE(CheckScriptImage(aligned.data(), bytes.size()));
    ASSERT_TRUE(
        temp_.Write("data/script/ui/panel.script",
                    std::string(reinterpret_cast<const char*>(aligned.data()), bytes.size())));
    // Both folders hold a helper and a shared script with different sizes, so the number read
    // tells which file was taken: 3 against 8 for helper, 9 against 4 for shared.
    WriteScript("script\\ui\\helper.script", "var size = 3\n");
    WriteScript("script\\helper.script", "var size = 8\n");
    WriteScript("script\\shared.script", "var size = 9\n");
    WriteScript("script\\ui\\shared.script", "var size = 4\n");
    WriteTable("script/ui/colors.table", "red = 5\r\n");

    ScriptModule* module = Run(name.c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("got")), 3.0f);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("red")), 5.0f);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("top")), 9.0f);
    auto* helper = static_cast<ScriptModule*>(module->importedObjects[0]);
    ASSERT_NE(helper, nullptr);
    EXPECT_EQ(Str(helper->Name()), "script\\ui\\helper.script");
    // The missing file is named with the importer's folder, which shows that a failed relative
    // import does not fall back to "script\".
    EXPECT_EQ(log_.Texts(), std::vector<std::string>{
                                "script\\ui\\panel.script 003: missing script\\ui\\gone.script"});
}

TEST_F(ScriptShellTest, ClassesImportsReachTheirNativeModule) {
    WriteScript("script\\k.script", "import k classes(\"keys\")\nvar r = press(41)\n");
    g_keyCalls = 0;
    ScriptModule* module = Run("script\\k.script");
    ASSERT_NE(module, nullptr);
    // One call from the script must reach the native function exactly once.
    EXPECT_EQ(g_keyCalls, 1);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("r")), 42.0f);
    ASSERT_EQ(module->nativeModules.count, 1);
    // The module keeps indices into the shell's native module table, not the names from its import
    // lines.
    EXPECT_EQ(module->nativeModules[0], shell_->FindNativeModule(TextRef("keys")));
}

TEST_F(ScriptShellTest, ModeTimersPickTheClock) {
    // The checks compare the address of the clock, so the numbers in this array do not matter.
    double sceneTime[2] = {3.0, 0.5};
    game_.sceneTime = sceneTime;
    struct Case {
        const char* table;
        const double* clock;
    };
    // A clock comes from a "mode" table whose timer is "screen" or "scene". An unknown timer, a
    // mode without one, a table of another name and no table at all leave the module without a
    // clock.
    const Case cases[] = {
        {"[mode] = {\r\ntimer = \"screen\"\r\n}\r\n", ScreenClock()},
        {"[mode] = {\r\ntimer = \"scene\"\r\n}\r\n", sceneTime},
        {"[mode] = {\r\ntimer = \"wall\"\r\n}\r\n", nullptr},
        {"[mode] = {\r\nslice = 0\r\n}\r\n", nullptr},
        {"[other] = {\r\ntimer = \"screen\"\r\n}\r\n", nullptr},
        {"", nullptr},
    };
    // Numbers the scripts, giving each case its own file; an image cached under a repeated name
    // could otherwise answer for a later case.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        const std::string name = "script\\mode" + std::to_string(n++) + ".script";
        WriteScript(name, std::string("var x = 1\n") + c.table);
        // Loaded but not run: the clock is already chosen when LoadModule returns.
        ScriptModule* module = Load(name.c_str());
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(module->clock, c.clock);
    }
    EXPECT_EQ(ScreenClock()[0], 0.0);
    EXPECT_EQ(ScreenClock()[1], 0.0);
    // Before the main scene exists a scene timer leaves the module without
    // a clock; script imports get the mode entry too.
    game_.sceneTime = nullptr;
    WriteScript("script\\late.script", "var x = 1\n[mode] = {\r\ntimer = \"scene\"\r\n}\r\n");
    EXPECT_EQ(Load("script\\late.script")->clock, nullptr);
    WriteScript("script\\timed.script", "var x = 1\n[mode] = {\r\ntimer = \"screen\"\r\n}\r\n");
    WriteScript("script\\user.script", "import t \"timed\"\nvar y = t.x\n");
    ScriptModule* user = Run("script\\user.script");
    ASSERT_NE(user, nullptr);
    // timed.script was loaded as an import and not by the test, and has its clock all the same.
    EXPECT_EQ(static_cast<ScriptModule*>(user->importedObjects[0])->clock, ScreenClock());
}

// The image check follows the child fields of table nodes only; a mode
// entry (or a whole embedded table) of a value type has no children, whatever
// its child fields hold.
TEST_F(ScriptShellTest, ModeEntriesOfValueTypesHaveNoTimer) {
    const std::string source = "var x = 1\n[mode] = {\r\ntimer = \"screen\"\r\n}\r\n";
    // Compiles the same source each time, lets the callable alter the table in the image and
    // writes the result. As an ASSERT inside returns from the lambda alone, a failure there does
    // not stop the test.
    const auto writeDamaged = [&](const std::string& name, auto damage) {
        std::vector<uint8_t> bytes = test_support::CompileScriptImage(source, name);
        ASSERT_FALSE(bytes.empty());
        std::vector<uint64_t> aligned((bytes.size() + 7) / 8);
        memcpy(aligned.data(), bytes.data(), bytes.size());
        auto* image = reinterpret_cast<ScriptImage*>(aligned.data());
        // The callables reach into children[0], so that entry has to exist.
        ASSERT_EQ(image->table.children.count, 1u);
        // The cast is allowed because the node lies in the local vector, which is writable
        // storage.
        damage(const_cast<TableImageNode&>(image->table));
        // The altered image still passes the check, so the loader cannot count on the check and
        // must look at the node type itself.
        ASSERT_TRUE(CheckScriptImage(aligned.data(), bytes.size()));
        std::string file = name;
        for (char& c : file) c = c == '\\' ? '/' : c;
        ASSERT_TRUE(
            temp_.Write("data/" + file,
                        std::string(reinterpret_cast<const char*>(aligned.data()), bytes.size())));
    };
    // The unaltered control: it shows that this source does give a screen clock, so the null
    // clocks of the other two come from the changed type.
    writeDamaged("script\\plain.script", [](TableImageNode&) {});
    // The type alone changes. The child fields still lead to the timer entry, which must be
    // ignored.
    writeDamaged("script\\modevalue.script",
                 [](TableImageNode& root) { root.children[0].type = uint32_t(kScriptNumber); });
    writeDamaged("script\\rootvalue.script",
                 [](TableImageNode& root) { root.type = uint32_t(kScriptNumber); });
    EXPECT_EQ(Load("script\\plain.script")->clock, ScreenClock());
    EXPECT_EQ(Load("script\\modevalue.script")->clock, nullptr);
    EXPECT_EQ(Load("script\\rootvalue.script")->clock, nullptr);
}

TEST_F(ScriptShellTest, SceneImportsCopyTheSceneValues) {
    // Names and values run in parallel: "door" belongs to values[0], the number 7, and "bell" to
    // values[1], the text "ding".
    game_.scene.names.Add(String::FromCString("door"));
    game_.scene.names.Add(String::FromCString("bell"));
    // Called after the last name is added, so that both names have their hashes when the import
    // looks them up.
    game_.scene.names.UpdateHashes();
    ScriptValue values[2];
    values[0].SetNumber(7.0f);
    values[1].SetString(TextRef("ding"));
    // The scene points at this local array, which therefore has to stay in place while imports are
    // bound.
    game_.scene.values = values;
    WriteScript("script\\s.script",
                "import s scene(\"harbour\")\nimport n scene(\"nowhere\")\n"
                "var d = s.door\nvar b = s.bell\nvar w = s.window\nvar z = n.any\n");
    ScriptModule* module = Load("script\\s.script", kModuleNamed);
    ASSERT_NE(module, nullptr);
    module->AddRef();
    held_.push_back(module);
    // Scene imports are bound by a call of their own between loading and running. That is why the
    // test spells out the steps of Run: the top level already reads s.door.
    shell_->BindSceneImports(*module);
    EXPECT_EQ(module->importedObjects[0], &game_.scene);
    module->RunTopLevel();
    EXPECT_EQ(module->GetGlobalNumber(TextRef("d")), 7.0f);
    EXPECT_EQ(Str(module->GetGlobalString(TextRef("b")).View()), "ding");
    // "harbour" exists but has no "window"; "nowhere" is no scene at all, and yet it is reported
    // through its symbol and not as a missing file. The numbers are those of the import lines.
    const std::vector<std::string> expected = {"script\\s.script 001: undefined symbol: window",
                                               "script\\s.script 002: undefined symbol: any"};
    EXPECT_EQ(log_.Texts(), expected);
    // The array is the test's own, so it releases the string itself; the number in values[0] holds
    // nothing to release.
    values[1].ReleaseContents();
}

TEST_F(ScriptShellTest, MessageSinkFlagRules) {
    log_.lines.clear();
    // Lines are counted from zero and logged from one, so 2 shows as 003. Flag 0 logs the bare
    // text, the error flag puts name and line in front, and a position report with line -1 shows
    // the name without a number.
    shell_->ReportWithFlags(TextRef("script\\x.script"), 2, TextRef("plain"), 0);
    shell_->ReportWithFlags(TextRef("script\\x.script"), 2, TextRef("bad"), kScriptReportError);
    shell_->ReportWithFlags(TextRef("script\\x.script"), -1, TextRef("here"),
                            kScriptReportPosition);
    shell_->ReportPlainError(TextRef("bare"));
    ASSERT_EQ(log_.lines.size(), 4u);
    EXPECT_EQ(log_.lines[0].flags, kScriptLogPlainLine);
    EXPECT_EQ(log_.lines[0].text, "plain");
    EXPECT_EQ(log_.lines[1].flags, kScriptLogErrorLine);
    EXPECT_EQ(log_.lines[1].text, "script\\x.script 003: bad");
    EXPECT_EQ(log_.lines[2].flags, kScriptLogLine);
    EXPECT_EQ(log_.lines[2].text, "script\\x.script: here");
    EXPECT_EQ(log_.lines[3].text, "bare");
    // Only errors count; a position report is no error.
    EXPECT_EQ(shell_->Sink2().errorCount, 2);

    // The base shell has no sink: reports go nowhere.
    script::Shell base;
    base.ReportMessage(TextRef("a"), 1, TextRef("dropped"));
    // Still the four lines from above.
    EXPECT_EQ(log_.lines.size(), 4u);
}

TEST_F(ScriptShellTest, RunTimeErrorsAndDebuggerPositionsAreLoggedAndTheProgramGoesOn) {
    WriteScript("script\\e.script", "var a = {1}\nvar b = a[5]\nvar after = 3\n");
    ScriptModule* module = Run("script\\e.script");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->GetGlobalNumber(TextRef("after")), 3.0f);
    ASSERT_GE(log_.lines.size(), 1u);
    EXPECT_EQ(log_.lines[0].flags, kScriptLogErrorLine);
    // Just the position is checked, leaving the wording of the error open.
    EXPECT_NE(log_.lines[0].text.find("script\\e.script 002: "), std::string::npos)
        << log_.lines[0].text;
}

// A screen made of plain fields. Flags hands out a reference, so the shell changes the word in
// place and the test can read it back; ScriptObject returns the screen itself, which the test
// later finds in the companion's ownValue.
class FakeScreen : public DebugScriptScreen {
public:
    ScriptModule* Module() override { return module; }
    uint32_t& Flags() override { return flags; }
    void* ScriptObject() override { return this; }
    ScriptModule* module = nullptr;
    uint32_t flags = 1;
    uint32_t flagsSeen = 0;
};

// A native function receives nothing but its call, so the probe reaches the screen under test
// through this pointer. It must be set before the debug script runs.
FakeScreen* g_screen = nullptr;
// Reports the flags at the moment of the call, which lets the test see a bit that is gone again
// once loading is over.
int32_t ScreenFlags(NativeCall* call) {
    call->result->SetNumber(float(g_screen->flags));
    return 0;
}
const NativeFunctionRecord kScreenProbe[] = {{ScreenFlags, 0, "screenFlags", {}}};

TEST_F(ScriptShellTest, DebugScriptsBindToTheirScreen) {
    // The script calls screenFlags() without a classes import, so the function is registered under
    // no module name.
    ASSERT_TRUE(shell_->RegisterFunctions(TextRef(), kScreenProbe, 1));
    WriteScript("script\\ui\\menu.script", "var count = 3\n");
    WriteScript("script\\ui\\menu.debug.script",
                "import b base(\"*\")\nimport m base(\"ui\\menu\")\nimport o base(\"other\")\n"
                "var seen = b\nvar named = m\nvar flags = screenFlags()\n");
    double clock[2] = {1.0, 0.0};
    FakeScreen screen;
    g_screen = &screen;
    // The screen has no module yet, so there is nothing to bind a debug script to and the answer
    // is null.
    EXPECT_EQ(shell_->LoadDebugScript(screen, TextRef("script\\ui\\menu.script")), nullptr);

    ScriptModule* menu = Run("script\\ui\\menu.script");
    ASSERT_NE(menu, nullptr);
    // Set before the load, because the companion is to take over its base module's clock.
    menu->clock = clock;
    screen.module = menu;
    ScriptModule* companion = shell_->LoadDebugScript(screen, TextRef("script\\ui\\menu.script"));
    ASSERT_NE(companion, nullptr);
    // The companion's name is the script's with ".debug" put before ".script", and the load goes
    // through the game links.
    EXPECT_EQ(game_.loaded.back(), "script\\ui\\menu.debug.script");
    // Both base imports are the screen's module.
    for (const char* name : {"seen", "named"}) {
        ScriptValueNode* node = Global(companion, name);
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(node->type, kScriptModuleType);
        EXPECT_EQ(node->object, menu);
    }
    // The start bit is there while the companion's top level runs and is taken away afterwards:
    // the script read 1 with the bit, and the word is back at 1.
    EXPECT_EQ(companion->GetGlobalNumber(TextRef("flags")), float(1 | kScreenDebugStart));
    EXPECT_EQ(screen.flags, 1u);
    // The companion's own value is the screen, so the script can refer to the screen that it
    // belongs to.
    EXPECT_EQ(companion->ownValue.type, kScreenObjectType);
    EXPECT_EQ(companion->ownValue.object, &screen);
    EXPECT_EQ(companion->clock, clock);
    EXPECT_EQ(companion->importedObjects[0], menu);
    // The mismatched import stays empty and takes no reference on the menu module.
    EXPECT_EQ(companion->importedObjects[2], nullptr);
    // Ours, one per bound import, one per global holding it.
    EXPECT_EQ(menu->referenceCount, 5);
    ASSERT_FALSE(log_.lines.empty());
    EXPECT_EQ(log_.lines[0].text, "script\\ui\\menu.debug.script 003: base script mismatch");

    // No companion: null, quietly.
    log_.lines.clear();
    EXPECT_EQ(shell_->LoadDebugScript(screen, TextRef("script\\ui\\other.script")), nullptr);
    EXPECT_TRUE(log_.lines.empty());
}

TEST_F(ScriptShellTest, ContextsAttachAndLeave) {
    auto other = std::make_unique<ScriptContext>();
    shell_->AttachContext(*other);
    EXPECT_EQ(other->shell, shell_.get());
    // The fixture's context and this one. A context takes itself off the shell's list when it is
    // destroyed, so the count falls back to 1.
    EXPECT_EQ(shell_->ContextCount(), 2);
    other.reset();
    EXPECT_EQ(shell_->ContextCount(), 1);
    EXPECT_EQ(shell_->Context(0), context_.get());
    // A shell that goes first leaves its contexts without one.
    auto brief = std::make_unique<ScriptShell2>();
    ScriptContext lone;
    brief->AttachContext(lone);
    // The context outlives its shell here, so the shell has to clear the pointer it left in the
    // context.
    brief.reset();
    EXPECT_EQ(lone.shell, nullptr);
    // brief installed no hooks, and its end must leave those of shell_ in place.
    EXPECT_TRUE(shell_->HooksInstalled());
}

TEST_F(ScriptShellTest, OverviewCoversEveryAttachedContext) {
    WriteScript("script\\first.script", "var shared = {1, 2}\nvar again = shared\n");
    WriteScript("script\\second.script", "var other = 7\n");
    ASSERT_NE(Run("script\\first.script"), nullptr);
    auto more = std::make_unique<ScriptContext>();
    shell_->AttachContext(*more);
    // Run works on the fixture's context alone, so the module for the second context is loaded and
    // run by hand.
    ScriptModule* second = shell_->LoadModule(*more, TextRef("script\\second.script"), 0);
    ASSERT_NE(second, nullptr);
    second->RunTopLevel();

    BlockArena arena;
    shell_->WriteOverview(arena);
    // The arena collects the text in blocks; it is copied into one string of the full size so that
    // it can be searched.
    std::string text(arena.Size(), '\0');
    arena.CopyTo(text.data());
    const size_t details = text.find("-----details");
    ASSERT_NE(details, std::string::npos) << text;
    EXPECT_EQ(text.rfind("-----overview", 0), 0u) << text;
    // The searches start at the details heading, so a mention in the overview part does not count.
    EXPECT_NE(text.find("script\\first.script", details), std::string::npos) << text;
    EXPECT_NE(text.find("other = 7", details), std::string::npos) << text;
    // The dump marks the nodes it wrote; the pages leave none marked.
    for (ScriptContext* context : {context_.get(), more.get()}) {
        // The nodes form a linked list with fixed head and tail nodes that hold no value, so the
        // walk starts behind the head and stops at the tail.
        for (ScriptValueNode* node = context->nodes.head.next;
             node != nullptr && node != &context->nodes.tail; node = node->next) {
            // A mark left behind could make a later walk take the node for one already visited.
            EXPECT_EQ(node->visitFlag, 0);
        }
    }
}

// A program that calls into another context's module goes on in the frame
// its callee stops, whichever context the shell steps first: every context
// runs its instances, then the ready passes go over all of them.
TEST_F(ScriptShellTest, ACallIntoAnotherContextEndsInTheFrameItsCalleeStops) {
    WriteScript("script\\lib.script", "nap:\n  sleep 1\n  return\n");
    WriteScript("script\\user.script",
                "import lib \"lib\"\nvar log = \"\"\n"
                "main:\n  call lib.nap\n  log = \"done\"\n  return\n");
    double now = 0.0;
    // This is a local and ends before TearDown runs, so the test drops context_ itself at the end.
    auto other = std::make_unique<ScriptContext>();
    shell_->AttachContext(*other);
    ScriptModule* lib = shell_->LoadModule(*other, TextRef("script\\lib.script"), kModuleNamed);
    ASSERT_NE(lib, nullptr);
    lib->clock = &now;
    // The import finds the module through the linked context.
    context_->linked.Add(other.get());
    ScriptModule* user = Run("script\\user.script");
    ASSERT_NE(user, nullptr);
    // The import must find the module in the other context; a copy loaded into the user's own
    // context would have a different address.
    ASSERT_EQ(user->importedObjects[0], lib);
    user->clock = &now;
    // main calls nap, which sleeps for 1 from time 0. The call therefore returns with both
    // programs waiting, and log is still empty.
    ASSERT_TRUE(user->RunProgram(TextRef("main")));
    EXPECT_EQ(user->GetGlobalString(TextRef("log")).View().length, 0);
    // Time 2 is past the end of the sleep at 1. A single Update has to wake nap, let it return and
    // carry main on to its end.
    now = 2.0;
    shell_->Update();
    EXPECT_EQ(Str(user->GetGlobalString(TextRef("log")).View()), "done");
    // No instance is left on either side, neither the caller nor the callee.
    EXPECT_EQ(user->instances.count, 0);
    EXPECT_EQ(lib->instances.count, 0);
    EXPECT_TRUE(log_.lines.empty()) << log_.lines[0].text;
    // The importer goes first: it holds the imported module.
    context_.reset();
}

TEST_F(ScriptShellTest, ScriptEventsLiveInTheShellsList) {
    // CreateEvent must be registered before the script that calls it runs.
    RegisterEventFunctions(shell_->Natives());
    WriteScript("script\\ev.script",
                "var e = CreateEvent()\nvar f = CreateEvent()\ndrop:\n  e = 0\n  return\n");
    ScriptModule* module = Run("script\\ev.script");
    ASSERT_NE(module, nullptr);
    // The context uses the shell's event list and has none of its own, so events of every attached
    // context are updated in one place.
    EXPECT_EQ(context_->events, &shell_->Events());
    ASSERT_EQ(shell_->Events().Count(), 2);
    EXPECT_EQ(Global(module, "e")->object, shell_->Events().At(0));
    // An event that only the shell holds goes with the next update.
    EXPECT_TRUE(module->RunProgram(TextRef("drop")));
    shell_->Update();
    ASSERT_EQ(shell_->Events().Count(), 1);
    // With the first event gone, the second has moved up to index 0.
    EXPECT_EQ(Global(module, "f")->object, shell_->Events().At(0));
    shell_->ReleaseEvents();
    EXPECT_EQ(shell_->Events().Count(), 0);
    // The list has let go of the event, but the variable's own hold keeps its value intact.
    EXPECT_EQ(Global(module, "f")->type, kScriptEvent);
}

#ifdef DEMO_DATA_FOLDER
// The demo's harbour module as the build compiled it: its action moments,
// the global module's values and the scene clock.
TEST_F(ScriptShellTest, DemoHarbourModuleLoads) {
    // The folder is replaced directly, and TearDown puts the saved one back as for the other
    // tests.
    g_projectFolders.dataFolder = Path(("C:" + std::string(DEMO_DATA_FOLDER)).c_str());
    double sceneTime[2] = {0.0, 0.0};
    // The clock is picked while the module loads, so the scene time must be in place before Run.
    game_.sceneTime = sceneTime;
    ScriptModule* harbour = Run("script\\harbour.script");
    ASSERT_NE(harbour, nullptr);
    EXPECT_EQ(harbour->clock, sceneTime);
    const auto* moves = static_cast<const ResourceManifest*>(harbour->importedObjects[0]);
    ASSERT_NE(moves, nullptr);
    ASSERT_EQ(moves->groups.count, 2);
    EXPECT_EQ(Global(harbour, "arrival")->type, kObjectSymbolType);
    EXPECT_EQ(Global(harbour, "arrival")->object, &moves->groups[0]);
    EXPECT_EQ(Global(harbour, "departure")->object, &moves->groups[1]);
    EXPECT_EQ(harbour->GetGlobalNumber(TextRef("lives")), 3.0f);
    EXPECT_TRUE(log_.lines.empty()) << log_.lines[0].text;
}
#endif

// The base shell binds only what needs no file: classes, embedded tables
// and script modules someone already stored; anything else stays empty.
TEST(BaseScriptShell, ResolvesWhatNeedsNoFile) {
    // There is no fixture here, so the classes and value services that scripts rely on are
    // installed by hand, ahead of the shell and its hooks.
    RegisterCoreScriptClasses();
    InstallModuleServices();
    InstallTableValueServices();
    script::Shell shell;
    ASSERT_TRUE(shell.RegisterFunctions(TextRef("keys"), kKeys, 1));
    shell.InstallHooks();
    {
        // The inner block ends the context while the shell still lives, so the count below can
        // show that it left.
        ScriptContext context;
        shell.AttachContext(context);
        ScriptModule* module = test_support::LoadTestModule(
            context,
            "import k classes(\"keys\")\nimport lib \"lib\"\nvar r = press(1)\nvar v = lib.x\n"
            "[doors] = table {\r\nfront = 7\r\n}\r\nvar f = doors.front\n",
            "script\\base.script");
        ASSERT_NE(module, nullptr);
        module->RunTopLevel();
        EXPECT_EQ(module->GetGlobalNumber(TextRef("r")), 2.0f);
        EXPECT_EQ(module->GetGlobalNumber(TextRef("f")), 7.0f);
        // Nobody stored a "lib" module and the base shell loads no files, so the slot stays empty.
        // Reading lib.x does not stop the script: f, set after it, has its value.
        EXPECT_EQ(module->importedObjects[1], nullptr);
        EXPECT_EQ(context.shell, &shell);
    }
    EXPECT_EQ(shell.ContextCount(), 0);
    // The hooks and services are process-wide and the shell is a local, so both are taken down
    // before the test ends.
    InstallScriptRunHooks(nullptr);
    ResetScriptValueServices();
}

TEST(GlobalScriptShell, RestartMakesItAnew) {
    // The reference is kept across the reset on purpose, to show that the shell is made anew at
    // the same address and that references to it stay usable.
    ScriptShell2& shell = GlobalScriptShell();
    ASSERT_TRUE(shell.RegisterFunctions(TextRef("keys"), kKeys, 1));
    // Index 0 is the global module, so the first named one gets 1.
    EXPECT_EQ(shell.FindNativeModule(TextRef("keys")), 1);
    shell.InstallHooks();
    ResetGlobalScriptShell();
    EXPECT_EQ(&GlobalScriptShell(), &shell);
    // The restart drops registered modules, so whoever added one has to register it again
    // afterwards.
    EXPECT_EQ(shell.FindNativeModule(TextRef("keys")), -1);
    // The hooks were installed before the reset and must be in place after it without a second
    // call.
    EXPECT_TRUE(shell.HooksInstalled());
    InstallScriptRunHooks(nullptr);
    ResetScriptValueServices();
}

}  // namespace
