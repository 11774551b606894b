// Loading character packages from writer-built models and table text
// compiled by the table compiler: the edge cases as one table, the log
// lines against Python's % formatting, the post-load values against numpy
// on the rest poses, and the joint masks of mask clips.

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "character/character_package.h"
#include "character/rules_link.h"
#include "model/data/skeleton_view.h"
#include "model_block_writer/model_block_writer.h"
#include "runtime/content/content_services.h"
#include "runtime/content/data_context.h"
#include "runtime/content/model_catalog.h"
#include "runtime/files/path.h"
#include "runtime/files/project_folders.h"
#include "script/table/resource_manifest.h"
#include "script/table/table_cache.h"
#include "script/vm/script_image.h"
#include "support/line_recorder.h"
#include "support/python_reference.h"
#include "support/script_compile.h"
#include "support/temp_folder.h"

using namespace character;

namespace {

// A null data pointer is swapped for an empty literal because std::string may not be built from
// null. The length bounds the copy, so a text with null data must also have length 0.
std::string Str(TextRef text) {
    return std::string(text.data != nullptr ? text.data : "", size_t(text.length));
}

std::string Str(const String& text) {
    return Str(text.View());
}

// Weapons by name; anything else is unknown.
struct FakeRules : RulesLink {
    // A test fills this before the load. A name that is not listed resolves to null, which the
    // cases expect to be logged as missing.
    std::vector<std::string> known;
    std::vector<std::string> asked;
    const WeaponDefinition* LoadWeapon(TextRef name) override {
        asked.push_back(Str(name));
        // The returned pointer is just the address of the stored name's characters, used as an
        // identity: equal names give equal pointers and nothing here reads through it. Changing
        // known after a load would break that, since the strings may move.
        for (const std::string& k : known)
            if (k == Str(name)) return reinterpret_cast<const WeaponDefinition*>(k.data());
        return nullptr;
    }
};

// root at height 0.9, spine, head; two clips "walk" (length 30) and
// "wave" (a mask clip moving spine and head only); "walk" has an action.
tools::ModelDesc Soldier() {
    // Each rest transform is four rows of three floats, so elements 9 to 11 are the translation
    // row. Root y is -0.9, and the tests expect its negation, 0.9, as the root height.
    tools::ModelDesc m;
    tools::Transform root = tools::kIdentity, spine = tools::kIdentity, head = tools::kIdentity;
    root[9] = 0.25f, root[10] = -0.9f, root[11] = 0.125f;
    spine[9] = 0.0f, spine[10] = 0.3f, spine[11] = 0.05f;
    head[9] = 0.1f, head[10] = 0.65f, head[11] = -0.2f;
    // Each joint gives its name, parent index and rest transform. The parents form the chain head,
    // spine, root, which the mask test walks upwards.
    m.joints = {{"root", -1, root}, {"spine", 0, spine}, {"head", 1, head}};
    m.subElements = {"soldier_clips", "pistol_grip"};
    m.clips = {{"walk", 0, 0, 0, 30.0f}, {"wave", 0, 0, 1, 12.0f}};
    m.clips[1].mask = 1;
    // One entry per joint: the root has no track in this clip (-1), while spine and head use
    // tracks 0 and 1. This is what later yields the mask weights 0, 1, 1.
    m.clips[1].jointMap = {-1, 0, 1};
    // Three events at times 7.5, 15 and 20 with kinds 6, 11 and 0. The loader is expected to keep
    // the first two and drop the kind 0 event.
    m.actions = {{"walk", 0, 30.0f, {{7.5f, 0, 6}, {15.0f, 0, 11}, {20.0f, 0, 0}}}};
    // The first column is the flag that the eye sphere search looks at, the second the sphere's
    // number. The highest number, 9, sits on the unflagged sphere, so the two results cannot be
    // confused.
    m.spheres = {{1, 4, 2, 0.2f}, {0, 9, 1, 0.3f}, {1, 2, 0, 0.4f}};
    return m;
}

// A data folder of its own with a table cache over it, the fake rules and a
// package to load; everything is put back on destruction.
class Loader {
public:
    // The data folder, table cache, cache services and rules link are all process-wide. The first
    // three are saved before being replaced so that the destructor can restore them, which means
    // two Loaders must be destroyed in reverse order of creation.
    Loader() {
        savedRoot_ = g_projectFolders.dataFolder;
        g_projectFolders.SetDataRoot(Path(("C:" + temp_.path()).c_str()));
        savedCache_ = g_dataContext.tableCache;
        g_dataContext.tableCache = &cache_;
        TableCacheServices services;
        // The cache hands over compiled bytes as a raw blob. Returning false tells it that the
        // bytes did not form a script image.
        services.takeBlob = [](void* blob, uint32_t size) {
            return ScriptImage::FromBlock(blob, size) != nullptr;
        };
        services.releaseBlob = [](void* blob) { static_cast<ScriptImage*>(blob)->Release(); };
        savedServices_ = SetTableCacheServices(services);
        SetRulesLink(&rules_);
    }
    // The package goes first because it holds uses of tables that the cache also holds. The cache
    // follows while the fixture's services are still installed, so that blobs it lets go of reach
    // the matching release function. Only then do the saved globals return.
    ~Loader() {
        SetRulesLink(nullptr);
        package_.Destroy();
        cache_.Destroy();
        SetTableCacheServices(savedServices_);
        g_dataContext.tableCache = savedCache_;
        g_projectFolders.dataFolder = savedRoot_;
    }
    Loader(const Loader&) = delete;
    Loader& operator=(const Loader&) = delete;

    // name uses backslashes, as the engine spells it.
    static std::string File(std::string name) {
        // Forward slashes make the temporary folder create real subfolders on hosts where a
        // backslash is an ordinary file name character.
        for (char& c : name) c = c == '\\' ? '/' : c;
        return name;
    }
    // Only the source text is written here; compilation waits for Load, so a case can add several
    // tables and compile them in one run.
    void Table(const std::string& name, const std::string& text) {
        // A failed ASSERT returns from this helper only. The calling test carries on, although it
        // is already marked as failed.
        ASSERT_TRUE(temp_.Write("src/" + File(name), text));
        tablesWritten_ = true;
    }
    void Script(const std::string& name, const std::string& source) {
        // Unlike tables, scripts are compiled in-process at once, and the image goes straight into
        // the data folder.
        const std::vector<uint8_t> bytes = test_support::CompileScriptImage(source, name);
        ASSERT_FALSE(bytes.empty()) << source;
        ASSERT_TRUE(
            temp_.Write("data/" + File(name),
                        std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    }
    // The table sources go through the table compiler into the data folder.
    void CompileTables() {
        if (!tablesWritten_) return;
        // The / operator binds tighter than +, so both folder paths are joined before the command
        // is concatenated. Error output is redirected to standard output to show up in the test's
        // own output.
        const std::string command = std::string(TABLE_COMPILER) + " --dir " + temp_ / "src" + " " +
                                    temp_ / "data" + " 2>&1";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    void Load(const tools::ModelDesc& model, const std::string& base) {
        CompileTables();
        // The bytes live in a member because element_.block points into them, and the package goes
        // on reading the model after Load returns.
        block_ = tools::ModelBlockBytes(model);
        element_.block = reinterpret_cast<ModelData*>(block_.data());
        package_.Init(&element_);
        // This replaces any script name a case stored in record_, so the caller has to read that
        // name first and pass it as base.
        record_.script = String::FromRef(TextRef(base.data(), int32_t(base.size())));
        package_.catalogEntry = &record_;
        // The element and catalog entry must be set by now. FinishLoad comes second, once Load has
        // filled the package.
        package_.Load();
        package_.FinishLoad();
    }

    TempFolder temp_;
    TableCache cache_;
    FakeRules rules_;
    CharacterPackage package_;
    CharacterRecord record_;
    LoadedElement element_;
    // Declared after package_, so it is destroyed before it. The explicit package_.Destroy() in
    // the destructor runs while these bytes still exist.
    std::vector<uint8_t> block_;
    test_support::LogRecorder log_{test_support::LogRecorder::kErrorLines};

private:
    Path savedRoot_;
    TableCache* savedCache_ = nullptr;
    TableCacheServices savedServices_;
    bool tablesWritten_ = false;
};

// "%s %03d: missing %s" and "missing: %s" as Python formats them.
std::vector<std::string> PythonLines(const std::vector<std::string>& arguments) {
    bool ok = false;
    // The arguments are a flat list of records: "events" takes three values after it, any other
    // word takes one. For example, events, soldier, 7, x.table prints "soldier 007: missing
    // x.table", while plain, pistol prints "missing: pistol".
    const std::string out = RunPython(R"(
import sys
a = sys.argv[1:]
while a:
    if a[0] == 'events':
        print('%s %03d: missing %s' % (a[1], int(a[2]), a[3])); a = a[4:]
    else:
        print('missing: %s' % a[1]); a = a[2:]
)",
                                      arguments, &ok);
    EXPECT_TRUE(ok) << out;
    std::vector<std::string> lines;
    size_t at = 0;
    // Text after the last newline would be dropped, but print ends each line with one. Empty lines
    // are kept.
    for (size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(out.substr(at, end - at));
    return lines;
}

}  // namespace

TEST(PackageLoaderTest, EdgeCases) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    struct Case {
        const char* what;
        // Runs before the load and may write tables and scripts, set known weapons or edit the
        // model. The check then sees only the loaded package.
        std::function<void(Loader&, tools::ModelDesc&)> arrange;
        std::function<void(const CharacterPackage&)> check;
        std::vector<std::string> log;  // Python arguments of the expected lines
    };
    const Case cases[] = {
        {"only the model",
         [](Loader&, tools::ModelDesc&) {},
         [](const CharacterPackage& p) {
             EXPECT_EQ(p.animations.count, 2);
             // Slot 0 belongs to the package's own script and exists even when that script file
             // was not found, in which case it holds null. Extra scripts therefore start at index
             // 1.
             ASSERT_EQ(p.scriptImages.count, 1);
             EXPECT_EQ(p.scriptImages[0], nullptr);
             // The model does have a "walk" action, so this shows that model actions feed clip
             // events and do not fill the package's own action list.
             EXPECT_EQ(p.actions.count, 0);
             EXPECT_EQ(p.dynamics.flags, 0u);
             EXPECT_EQ(p.dynamics.gravity, 19.6f);
             ASSERT_NE(p.inventory, nullptr);
             EXPECT_EQ(p.inventory->itemNames.count + p.inventory->stockNames.count, 0);
         },
         {}},
        {"clip events of kinds 6 and 11",
         [](Loader&, tools::ModelDesc&) {},
         [](const CharacterPackage& p) {
             const PackageAnimation& walk = p.animations[0];
             EXPECT_EQ(Str(walk.name), "walk");
             EXPECT_EQ(walk.length, 30.0);
             ASSERT_EQ(walk.events.count, 2);
             ASSERT_EQ(p.timedEvents.count, 2);
             for (int i = 0; i < 2; ++i) {
                 EXPECT_EQ(walk.events[i].mask, 3u);
                 EXPECT_EQ(walk.events[i].timedEvent, i);
                 // Clip events and timed events refer to each other by index, and modelEvent gives
                 // the position in the model's event list. Both run 0, 1 here because the dropped
                 // event comes last.
                 EXPECT_EQ(p.timedEvents[i].modelEvent, i);
                 EXPECT_EQ(p.timedEvents[i].eventsTable, -1);
             }
             // Phase is event time over clip length: 7.5 / 30 = 0.25, and 15 / 30 = 0.5 for the
             // next one.
             EXPECT_EQ(walk.events[0].phase, float(7.5 / 30.0));
             EXPECT_EQ(walk.events[1].phase, 0.5f);
             // Events are matched to clips through an action of the same name, and "wave" has
             // none.
             EXPECT_EQ(p.animations[1].events.count, 0);
         },
         {}},
        {"clip lengths of 0, -1, infinity and NaN give phase 0",
         [](Loader&, tools::ModelDesc& m) {
             // Plain division of 7.5 by these lengths would give infinity, -7.5, 0 and NaN, so all
             // but the infinite length need a guard to reach phase 0.
             m.clips = {{"walk", 0, 0, 0, 0.0f},
                        {"run", 0, 0, 0, -1.0f},
                        {"jump", 0, 0, 0, std::numeric_limits<float>::infinity()},
                        {"fall", 0, 0, 0, std::numeric_limits<float>::quiet_NaN()}};
             m.actions = {{"walk", 0, 1, {{7.5f, 0, 6}}},
                          {"run", 0, 1, {{7.5f, 0, 6}}},
                          {"jump", 0, 1, {{7.5f, 0, 6}}},
                          {"fall", 0, 1, {{7.5f, 0, 6}}}};
         },
         [](const CharacterPackage& p) {
             ASSERT_EQ(p.animations.count, 4);
             for (const PackageAnimation& a : p.animations) {
                 ASSERT_EQ(a.events.count, 1) << Str(a.name);
                 EXPECT_EQ(a.events[0].phase, 0.0f) << Str(a.name);
             }
         },
         {}},
        {"a package-table script of a model entry is an extra script",
         [](Loader& t, tools::ModelDesc&) {
             // Rows are matched by name against the model's sub-elements. "pistol_grip" is one;
             // "other_entry" is not, so its rifle script is never looked for and leaves no log
             // line.
             t.Table("script\\soldier.package.table",
                     "other_entry: script = \"weapons\\rifle\"\r\n"
                     "pistol_grip: script = \"weapons\\pistol\"\r\n");
             t.Script("script\\weapons\\pistol.script", "import pistol weapon(\"pistol\")\n");
         },
         [](const CharacterPackage& p) {
             ASSERT_EQ(p.scriptImages.count, 2);
             EXPECT_EQ(p.scriptImages[0], nullptr);
             ASSERT_NE(p.scriptImages[1], nullptr);
             EXPECT_EQ(Str(p.scriptImages[1]->path.View()), "script\\weapons\\pistol.script");
         },
         {"plain", "pistol"}},
        {"a weapon declared by two images is listed twice",
         [](Loader& t, tools::ModelDesc&) {
             // Only the pistol resolves. The knife gives null, which adds a log line but no list
             // entry, so the expected count of 2 is the pistol from each image.
             t.rules_.known = {"pistol"};
             t.Table("script\\soldier.package.table",
                     "pistol_grip: script = \"weapons\\pistol\"\r\n");
             t.Script("script\\soldier.script",
                      "import pistol weapon(\"pistol\")\nimport knife weapon(\"knife\")\n");
             t.Script("script\\weapons\\pistol.script", "import pistol weapon(\"pistol\")\n");
         },
         [](const CharacterPackage& p) {
             ASSERT_EQ(p.weapons.count, 2);
             EXPECT_EQ(p.weapons[0], p.weapons[1]);
             EXPECT_NE(p.weapons[0], nullptr);
         },
         {"plain", "knife"}},
        {"events tables: one found, one missing",
         [](Loader& t, tools::ModelDesc&) {
             // The import names just "walking", which is resolved against the folder of the
             // importing script, here script\chars.
             t.Table("script\\chars\\walking.table", "[walk]\r\n0.5 sound = \"step_l\"\r\n");
             t.Script("script\\chars\\soldier.script",
                      "var a = 1\nvar b = 2\nimport w events(\"walking\")\nvar c = 3\nvar d = 4\n"
                      "var e = 5\nimport s events(\"steps\")\n");
             t.record_.script = String::FromCString("script\\chars\\soldier");
         },
         [](const CharacterPackage& p) {
             ASSERT_EQ(p.eventsTables.count, 1);
             ASSERT_EQ(p.eventsTableNames.count, 1);
             EXPECT_EQ(Str(p.eventsTableNames[0]), "walking");
             const EventsTable& events = p.eventsTables[0];
             EXPECT_EQ(Str(events.path), "script\\chars\\walking.table");
             // The index of the importing image in scriptImages; 0 is the package's own script.
             EXPECT_EQ(events.image, 0);
             ASSERT_NE(events.table, nullptr);
             EXPECT_EQ(events.table->useCount, 2);  // the cache's and the package's
             ASSERT_NE(events.sounds, nullptr);
             EXPECT_EQ(events.sounds->soundNames.count, 1);
         },
         {"events", "soldier", "7", "script\\chars\\steps.table"}},
        {"names that leave the data folder are refused",
         [](Loader& t, tools::ModelDesc&) {
             // One row may carry several scripts. Each is refused by itself and logged in row
             // order with its text unchanged, including the doubled backslash.
             t.Table("script\\soldier.package.table",
                     "pistol_grip: script = \"..\\..\\etc\", script = \"\\abs\", "
                     "script = \"C:\\x\", script = \"a\\\\b\", script = \"\"\r\n");
             // This table really exists, so "..\outside" from the script folder would find it. The
             // refusal must come from the form of the name and not from a missing file.
             t.Table("outside.table", "[steps]\r\nleft: sound = \"step_l\"\r\n");
             t.Script("script\\soldier.script",
                      "import a events(\"..\\outside\")\nimport b events(\"\\outside\")\n");
         },
         [](const CharacterPackage& p) {
             EXPECT_EQ(p.scriptImages.count, 1);
             EXPECT_EQ(p.eventsTables.count, 0);
         },
         {"plain", "..\\..\\etc", "plain", "\\abs", "plain", "C:\\x", "plain", "a\\\\b", "plain",
          "", "plain", "..\\outside", "plain", "\\outside"}},
        {"spheres flagged 1, 0, 1: the eye sphere is the last",
         [](Loader&, tools::ModelDesc&) {},
         [](const CharacterPackage& p) {
             EXPECT_EQ(p.spheres.count, 3);
             // An index into spheres. Spheres 0 and 2 are both flagged, and the later one replaces
             // the earlier.
             EXPECT_EQ(p.eyeSphere, 2);
             EXPECT_EQ(p.secondSphere, -1);
             // The largest number stored in a sphere, not an index: the maximum of 4, 9 and 2.
             EXPECT_EQ(p.highestSphereNumber, 9);
             EXPECT_EQ(p.headJoint, 2);
         },
         {}},
        {"no clips, actions, spheres or head",
         [](Loader&, tools::ModelDesc& m) {
             m.clips.clear();
             m.actions.clear();
             m.spheres.clear();
             // The head joint is found by its name, so renaming it is enough to make the lookup
             // fail.
             m.joints[2].name = "neck";
         },
         [](const CharacterPackage& p) {
             EXPECT_EQ(p.animations.count, 0);
             EXPECT_EQ(p.spheres.count, 0);
             for (int32_t index : {p.eyeSphere, p.secondSphere, p.highestSphereNumber, p.headJoint})
                 EXPECT_EQ(index, -1);
             for (float offset : p.headOffset) EXPECT_EQ(offset, 0.0f);
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Loader t;  // a fresh data folder per case
        tools::ModelDesc model = Soldier();
        c.arrange(t, model);
        // Cases that do not set a script name get the default. The name is copied here because
        // Load overwrites record_.script.
        const std::string base =
            Str(t.record_.script).empty() ? "script\\soldier" : Str(t.record_.script);
        t.Load(model, base);
        c.check(t.package_);
        std::vector<std::string> expected =
            c.log.empty() ? std::vector<std::string>() : PythonLines(c.log);
        // Compares the whole list, so an extra, missing or reordered error line fails the case.
        EXPECT_EQ(t.log_.Texts(), expected);
    }
}

TEST(PackageLoaderTest, RootHeightAndHeadOffsetMatchNumpyOnTheRestPoses) {
    Loader l;
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    const tools::ModelDesc model = Soldier();
    l.Load(model, "script\\soldier");
    std::vector<std::string> rests;
    // Passes twelve numbers per joint in joint order, the layout the script reshapes to 4 by 3.
    // Six decimals are enough, as the rest values have at most three and round back to the same
    // floats.
    for (const tools::JointDesc& joint : model.joints)
        for (float v : joint.rest) rests.push_back(std::to_string(double(v)));
    bool ok = false;
    // The arithmetic runs in float32 like the loader's, and nine significant digits identify a
    // float32 exactly, which allows the exact comparisons below. The head offset is head minus
    // root with the spine left out: about -0.15, 1.55, -0.325.
    const std::string out = RunPython(R"(
import sys, numpy as np
rest = np.array(sys.argv[1:], dtype=np.float64).astype(np.float32).reshape(-1, 4, 3)
root, head = rest[0][3], rest[2][3]
for v in [-root[1]] + list(head - root):
    print('%.9g' % np.float32(v))
)",
                                      rests, &ok);
    ASSERT_TRUE(ok) << out;
    std::vector<double> want;
    for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
        want.push_back(std::stod(out.substr(at, end - at)));
    ASSERT_EQ(want.size(), 4u);
    EXPECT_EQ(l.package_.rootHeight, float(want[0]));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(l.package_.headOffset[i], float(want[1 + i])) << i;
}

TEST(PackageLoaderTest, GeometryMasksComeFromMaskClipsAndCoverChildJoints) {
    Loader l;
    l.Load(Soldier(), "script\\soldier");
    EXPECT_EQ(l.package_.FindGeometryMask("walk"), nullptr);  // not a mask clip
    EXPECT_EQ(l.package_.FindGeometryMask("swim"), nullptr);  // no clip
    const JointMask* wave = l.package_.FindGeometryMask("wave");
    ASSERT_NE(wave, nullptr);
    EXPECT_EQ(l.package_.FindGeometryMask("wave"), wave);  // cached
    // Still one mask after four lookups: the two that returned null stored nothing, and the
    // repeated one reused the first.
    EXPECT_EQ(l.package_.jointMasks.count, 1);
    ASSERT_EQ(wave->count, 3);
    EXPECT_EQ(std::vector<float>(wave->weights, wave->weights + 3),
              (std::vector<float>{0.0f, 1.0f, 1.0f}));
    // Joints -1 and 3 lie just outside the three-joint mask and must give false without being used
    // as an index.
    struct {
        int32_t joint;
        bool covered;
    } joints[] = {{-1, false}, {0, false}, {1, true}, {2, true}, {3, false}};
    for (const auto& j : joints) EXPECT_EQ(l.package_.MaskCoversJoint(wave, j.joint), j.covered);

    // A mask that weighs only the root covers every joint below it; parents
    // that loop end the walk after the joint count.
    auto* rootOnly = NewJointMask("root only", 3);
    // The weights are exposed as const, so the test casts that away to build a mask that no clip
    // in the model provides.
    const_cast<float*>(rootOnly->weights)[0] = 1.0f;
    l.package_.jointMasks.Add(rootOnly);
    // Joint 2 has weight 0 itself; the walk goes 2, 1, 0 and finds the root's weight.
    EXPECT_TRUE(l.package_.MaskCoversJoint(rootOnly, 2));
    // Edits the loaded model in place through block_, so the package sees the new parents without
    // another load.
    auto* joints0 = const_cast<SkeletonJoint*>(SkeletonView::Of(&l.element_).Joint(0));
    auto* joints1 = const_cast<SkeletonJoint*>(SkeletonView::Of(&l.element_).Joint(1));
    joints0->parent = 1;
    joints1->parent = 0;
    // Joint 0 has weight 0 in this mask, but its parent is now joint 1, which has weight 1.
    EXPECT_TRUE(l.package_.MaskCoversJoint(wave, 0));  // now below joint 1
    EXPECT_TRUE(l.package_.MaskCoversJoint(rootOnly, 1));
    // With every weight at 0 the walk 2, 1, 0, 1 and so on can find nothing, so only the limit on
    // steps ends it.
    const_cast<float*>(rootOnly->weights)[0] = 0.0f;
    EXPECT_FALSE(l.package_.MaskCoversJoint(rootOnly, 2));
}

TEST(PackageLoaderTest, ATrackPastTheTrackArrayIsSkipped) {
    Loader l;
    tools::ModelDesc model = Soldier();
    l.Load(model, "script\\soldier");
    // The action claims tracks beyond the model's track array.
    auto* action = const_cast<ActionRecord*>(SkeletonView::Of(&l.element_).Action(0));
    // Changed after the first load because the model writer produces only consistent counts from
    // the description; the record is altered directly in the block.
    action->trackCount = 1000;
    // Loads the same element a second time so that the altered count is read.
    l.package_.Init(&l.element_);
    l.package_.Load();
    ASSERT_EQ(l.package_.animations.count, 2);
    // The events on the action's real track survive; only the tracks beyond the array are passed
    // over.
    EXPECT_EQ(l.package_.animations[0].events.count, 2);
}

TEST(PackageLoaderTest, ContentServicesSizeAndDestroyPackages) {
    ContentServices services;
    AddCharacterContentServices(&services);
    ASSERT_NE(services.characterPackageSize, nullptr);
    ASSERT_NE(services.destroyCharacterPackage, nullptr);
    // Allocated with plain new because the destroy service at the end takes over the package and
    // frees it.
    auto* package = new CharacterPackage();
    const int64_t empty = services.characterPackageSize(package);
    // An empty package reports just its own object size; the link added next needs array storage,
    // which must raise the figure.
    EXPECT_EQ(empty, int64_t(sizeof(CharacterPackage)));
    package->debugLinks.Add(1);
    EXPECT_GT(services.characterPackageSize(package), empty);
    services.destroyCharacterPackage(package);
}
