// The instructions of attribute blocks, ranges, links and appear entries in
// both forms of the state table: one table of cases, each a definition
// after a fixed set-up, giving the records it compiles to and the messages
// it reports with their lines (counted from the case's first line).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "character/character_package.h"
#include "character/state_compiler.h"
#include "character/state_table_reader.h"
#include "geometry/view_setup.h"
#include "runtime/files/project_folders.h"
#include "state_records.h"
#include "support/line_recorder.h"
#include "support/script_compile.h"
#include "support/temp_folder.h"

using namespace character;
using test_support::CompileStateText;
using test_support::RecordsText;

namespace {

// Runs short state table definitions through the compiler and compares two things: a text form of
// the records they produce and the messages logged on the way. The fixture's Compile joins a
// set-up to a case's lines, lends the package two script images, compiles, renders the records and
// renumbers the messages. The big table test and the flag and view set-up tests go through it. The
// import test reads real files from a temporary data folder instead, because an import needs a
// second file. Expected texts are matched exactly, so a change in record order, message order or
// wording shows up here.
constexpr const char* kPath = "script\\chars\\crew.state.table";

// State form: mode "walk" (index 1) with its standard names, a (bit 32),
// b (33), either (a or b), and the appear entry "stand".
const std::vector<std::string> kStateSetUp = {
    "[walk.mode]", "[walk.group]", "a:", "b:", "either: {a; b}", "[stand.appear]",
};
// Mode form: the same groups in mode 0, and "stand" entering a.
const std::vector<std::string> kModeSetUp = {
    "[mode]", "[group]", "a:", "b:", "either: {a; b}", "[stand.appear]", "continue: a",
};

// The form picks both the set-up lines and the mode whose records are read: mode 1 for kState,
// mode 0 for kMode.
enum Form { kState, kMode };

// One definition and its full expected outcome. Cases are written as aggregates, so the order of
// the fields matters to every entry of the table.
struct Case {
    Form form;
    std::vector<std::string> lines;
    // The records in the text form of RecordsText, joined by "; ". An empty string means the case
    // must leave no record, as when an attribute block has no usable src.
    std::string records;
    // Kept in the order they are logged, which need not be line order: a block's "1: missing
    // required parameters" comes after the messages of its own instructions, because it is known
    // only once the block has been read. A logged line without the path stands here whole, without
    // a number.
    std::vector<std::string> messages;  // "line: text", the line counted from the case's first
};

// The two script images of the package: its own, then an extra one.
class StateCompilerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The package's own image, at index 0. Its only label is wave, so "code: wave" resolves in
        // a plain link.
        images_[0] = test_support::CompileTestImage("wave:\n  return\n", "crew.script");
        // The extra image, at index 1. Its label haul is absent from image 0, which is what lets a
        // test tell which image was searched: "code: haul" in the package's own table is reported
        // as missing.
        images_[1] = test_support::CompileTestImage("haul:\n  return\n", "crew_extra.script");
    }
    // The fixture gives up its images here, after the test body. The array starts as null, so an
    // image that was not made is skipped.
    void TearDown() override {
        for (ScriptImage* image : images_)
            if (image != nullptr) image->Release();
    }

    // Compiles the set-up and the case; the records after the set-up's,
    // and the messages of the case's lines.
    void Compile(const Case& c, CharacterPackage& package, std::string& records,
                 std::vector<std::string>& messages) {
        // The order of adding gives the script index: 0 for the own image, 1 for the extra one.
        // The list is emptied again before Compile returns, so the caller's package holds the
        // images only during the compile.
        for (ScriptImage* image : images_) package.scriptImages.Add(image);
        const std::vector<std::string>& setUp = c.form == kState ? kStateSetUp : kModeSetUp;
        std::vector<std::string> lines = setUp;
        // The case comes after the set-up so that a, b, either and stand are already defined when
        // its lines name them.
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        // Must exist before the compile starts, or messages logged during it would be missed.
        test_support::LogRecorder log;
        CompileStateText(package, lines, kPath);
        // The last argument goes with the single appear entry, stand, that both set-ups contain
        // and that no expected text lists.
        records = RecordsText(package, c.form == kState ? 1 : 0, 1);
        // The space is part of the prefix, so what follows it is the three-digit line number.
        const std::string prefix = std::string(kPath) + " ";
        for (const std::string& line : log.Texts()) {
            // "path NNN: text" with the line from 1; other lines as they are.
            if (line.compare(0, prefix.size(), prefix) != 0) {
                // Messages such as "missing: viewSetup\none" or "out of flag storage: new" carry
                // no path and are compared as logged.
                messages.push_back(line);
                continue;
            }
            // Reads exactly three digits, as decimal in spite of leading zeros: "008" gives 8. A
            // definition must therefore stay below 1000 lines.
            const int number = std::stoi(line.substr(prefix.size(), 3));
            // The state set-up has 6 lines, so "008: bad argument" becomes "2: bad argument"; the
            // mode set-up has 7, so there the same line would be 009. Skipping 5 characters drops
            // the digits, the colon and the space. The size is cast to int because an unsigned
            // subtraction would wrap for a message on a set-up line, where the result is zero or
            // negative.
            messages.push_back(std::to_string(number - int(setUp.size())) + ": " +
                               line.substr(prefix.size() + 5));
        }
        package.scriptImages.clear();
    }

    // Index 0 is the package's own image and 1 the extra one. Every test has its own fixture
    // object and so its own pair.
    ScriptImage* images_[2] = {nullptr, nullptr};
};

// Puts a case on one line for failure output, since the table entries have no names of their own.
std::string Join(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + " | ";
    return text;
}

}  // namespace

// Numbers in braces are bit positions. A plain number is taken as a mask: 65 is 64 + 1 and gives
// {0,6}, while {1 + 2} gives {0,1}. Flag names get indexes from 0 in order of first use, so
// "reject: f1" followed by "channel: f2" gives reject={0} and channel=1. For hold the number is
// itself the bit: 3.9 is cut to 3, while 8 and -1 are dropped without a message.
TEST_F(StateCompilerTest, InstructionsByFormAndValueKind) {
    // In a value, "+" joins states into one set and ";" separates items. So "link: {a; b}" goes
    // from a to b, "link: {+a + b}" has one target {32,33}, and "filter: {a; b}" is refused where
    // "filter: {a + b}" is accepted. Failures differ in reach: in an attribute block an undefined
    // filter or an obsolete instruction also loses the gravity line after it, while an unknown
    // instruction costs only itself.
    const Case cases[] = {
        // Attribute blocks of the state form: src by value kind.
        {kState, {"[walk.attr]", "src: a"}, "attr filter={32}", {}},
        {kState, {"[walk.attr]", "src: 65"}, "attr filter={0,6}", {}},
        {kState, {"[walk.attr]", "src: {a + b}"}, "attr filter={32,33}", {}},
        {kState, {"[walk.attr]", "src: {1 + 2}"}, "attr filter={0,1}", {}},
        {kState, {"[walk.attr]", "src: +a"}, "attr filter={32}", {}},
        {kState, {"[walk.attr]", "src: either"}, "attr filter=either", {}},
        {kState, {"[walk.attr]", "src: {}"}, "attr filter=idle", {}},
        {kState,
         {"[walk.attr]", "src:", "gravity:"},
         "",
         {"2: bad argument", "1: missing required parameters"}},
        {kState,
         {"[walk.attr]", "src: nobody", "gravity:"},
         "",
         {"2: Undefined: nobody", "2: bad argument: <0>", "1: missing required parameters"}},
        {kState, {"[walk.attr]", "gravity:"}, "", {"1: missing required parameters"}},
        // Every field of a state-form block.
        {kState,
         {"[walk.attr]", "src: a", "filter: b", "reject: f1", "channel: f2", "turn_mode0:",
          "turn_mode1:", "target_mode:", "auto_fire:", "air_control:", "gravity:", "air_speed: 2.5",
          "body_mass: 80", "block_type: hard", "combo_mode: super", "store: stand"},
         "attr filter={32} mask={33} reject={0} move=0x3f air=2/2.5 mass=2/80 block=3 combo=1 "
         "store=0 channel=1",
         {}},
        {kState,
         {"[walk.attr]", "src: a", "block_type: miss", "combo_mode: plain", "air_speed: fast"},
         "attr filter={32} air=4/0 block=1",
         {}},
        {kState, {"[walk.attr]", "src: a", "block_type: soft"}, "attr filter={32} block=2", {}},
        {kState, {"[walk.attr]", "src: a", "block_type: final"}, "attr filter={32} block=4", {}},
        {kState, {"[walk.attr]", "src: a", "block_type: glancing"}, "attr filter={32}", {}},
        // filter: one state gives the mask; a union is one state.
        {kState,
         {"[walk.attr]", "src: a", "filter: {a; b}", "filter: {a + b}"},
         "attr filter={32} mask={32,33}",
         {"3: bad argument"}},
        {kState, {"[walk.attr]", "src: a", "filter: -b"}, "attr filter={32} mask={33}", {}},
        {kState,
         {"[walk.attr]", "src: a", "filter: nobody", "gravity:"},
         "attr filter={32}",
         {"3: Undefined: nobody", "3: bad argument: <0>"}},
        // Messages that cost only the instruction.
        {kState,
         {"[walk.attr]", "src: a", "handler: on_hit", "reject:", "store: nobody",
          "wobble:", "gravity:"},
         "attr filter={32} move=0x20",
         {"3: unknown instruction: handler", "4: bad argument", "5: missing: nobody",
          "6: unknown instruction: wobble"}},
        {kState,
         {"[walk.attr]", "src: a", "view_setup: \"viewSetup\\none\""},
         "attr filter={32}",
         {"missing: viewSetup\\none"}},
        // Mode-form blocks take the current range; src and filter are gone.
        {kMode, {"[attr]", "gravity:"}, "", {"1: missing required parameters"}},
        {kMode,
         {"[link.range]", "range: a", "[attr]", "gravity:", "handler: on_hit", "handler: on_land",
          "handler: on_hit"},
         "attr filter=a move=0x20 handler=0; handlers on_hit on_land",
         {}},
        {kMode,
         {"[link.range]", "range: a", "[attr]", "src: b", "gravity:"},
         "attr filter=a",
         {"4: obsolete instruction: src"}},
        {kMode,
         {"[link.range]", "range: a", "[attr]", "filter: b", "gravity:"},
         "attr filter=a",
         {"4: obsolete instruction: filter"}},
        // Ranges: one group, several, none, and a value that fails.
        {kMode, {"[link.range]", "range: a", "range: b", "[attr]"}, "attr filter=either", {}},
        {kMode, {"[link.range]", "range: {a + b}", "[attr]"}, "attr filter={32,33}", {}},
        {kMode, {"[link.range]", "range: -a", "[attr]"}, "attr filter=a", {}},
        {kMode, {"[link.range]", "range: 65", "[attr]"}, "attr filter={0,6}", {}},
        {kMode,
         {"[link.range]", "scope: a", "range:", "[attr]"},
         "attr filter=idle",
         {"2: unknown instruction: scope", "3: bad argument"}},
        {kMode,
         {"[link.range]", "range: nobody", "[attr]"},
         "",
         {"2: Undefined: nobody", "2: bad argument: <0>", "3: missing required parameters"}},
        // State-form link heads.
        {kState, {"[walk.link]", "link: a"}, "link from=idle@0 to=a", {}},
        {kState, {"[walk.link]", "link: {a; b}"}, "link from=a to=b", {}},
        {kState, {"[walk.link]", "link: {a; b; fw}"}, "link", {"2: bad argument"}},
        {kState, {"[walk.link]", "link:"}, "", {"2: bad argument"}},
        {kState, {"[walk.link]", "link: 65"}, "link from=idle@0 to={0,6}", {}},
        {kState, {"[walk.link]", "link: {+a + b}"}, "link from=idle@0 to={32,33}", {}},
        {kState,
         {"[walk.link]", "link: nobody"},
         "",
         {"2: Undefined: nobody", "2: bad argument: <0>"}},
        {kState,
         {"[walk.link]", "filter: fw", "link: a"},
         "link from=idle@0 to=a smask={0} tmask={0}",
         {}},
        {kState,
         {"[walk.link]", "link: a", "filter: {fw; bk}", "filter: {fw; bk; lt}"},
         "link from=idle@0 to=a smask={0} tmask={1}",
         {"4: bad argument"}},
        // Two heads share every other instruction.
        {kState,
         {"[walk.link]", "link: a", "pose: stand", "link: b", "debug:"},
         "link flags=1 from=idle@0 to=a [0:stand]; link flags=1 from=idle@0 to=b [0:stand]; "
         "debug 0 1",
         {}},
        // The actions.
        {kState,
         {"[walk.link]", "link: a", "pose: p", "move: m", "move3: m3", "shoot: s", "control: c",
          "pose_control: pc", "land_control: lc", "notify: n", "mode: run", "align_none: 1",
          "align_ground: 0", "event: air1", "event: -air1", "code: wave n = 2 who = \"b\" 7"},
         "link from=idle@0 to=a [0:p 1:m 3:m3 5:s 257:c 259:pc 261:lc 260:n 258:run 513 512 769 "
         "769 256:wave(n=2,who=b)]",
         {}},
        {kState,
         {"[walk.link]", "link: a", "align_none: 0", "align_ground: 1", "align_none: 2",
          "align_ground: x"},
         "link from=idle@0 to=a",
         {}},
        {kState,
         {"[walk.link]", "link: a", "event: step", "event: air1 3", "event: 9"},
         "link from=idle@0 to=a [769]",
         {"3: event not supported: step", "5: event not supported: 9"}},
        {kState,
         {"[walk.link]", "link: a", "code: nobody", "code: haul", "pose: p"},
         "link from=idle@0 to=a [0:p]",
         {"3: missing: nobody", "4: missing: haul"}},
        // hold: bits 0 to 7 only, from the truncated number.
        {kState,
         {"[walk.link]", "link: a", "hold: 7", "hold: 3.9", "hold: 8", "hold: -1",
          "hold: 10000000000", "hold: -3000000000", "hold: 1" + std::string(39, '0'), "hold: x"},
         "link from=idle@0 to=a reject={3,7}",
         {}},
        // Flags, accept, id and the plain reject.
        {kState,
         {"[walk.link]", "link: a", "switch: sw", "reject: rj", "reject:", "id: door",
          "accept: b 0.5"},
         "link flags=2 id=0 from=idle@0 to=a reject={1} switch=0 accept=b/0.5",
         {}},
        {kState,
         {"[walk.link]", "link: a", "accept: nobody", "accept: 5", "accept: fw"},
         "link from=idle@0 to=a accept=fw/0",
         {"3: invalid state", "4: invalid state"}},
        // continue: each state to its slot.
        {kState, {"[walk.link]", "link: a", "continue: b"}, "link from=idle@0 to=a replace=b", {}},
        {kState, {"[walk.link]", "link: a", "continue: +b"}, "link from=idle@0 to=a add=b", {}},
        {kState, {"[walk.link]", "link: a", "continue: -b"}, "link from=idle@0 to=a remove=b", {}},
        {kState,
         {"[walk.link]", "link: a", "continue: {+a; -b}"},
         "link from=idle@0 to=a add=a remove=b",
         {}},
        {kState,
         {"[walk.link]", "link: a", "continue: {a + b}"},
         "link from=idle@0 to=a replace={32,33}",
         {}},
        {kState,
         {"[walk.link]", "link: a", "continue: 65"},
         "link from=idle@0 to=a replace={0,6}",
         {}},
        {kState,
         {"[walk.link]", "link: a", "continue: either"},
         "link from=idle@0 to=a replace=either",
         {}},
        {kState, {"[walk.link]", "link: a", "link_src: b"}, "link from=idle@0 to=a replace=b", {}},
        {kState,
         {"[walk.link]", "link: a", "continue: {a; +b}", "continue: {+a; +b}",
          "continue:", "continue: {}", "continue: nobody"},
         "link from=idle@0 to=a",
         {"3: bad argument", "4: bad argument", "5: bad argument", "6: bad argument",
          "7: Undefined: nobody", "7: bad argument: <0>"}},
        // state: exactly one set.
        {kState, {"[walk.link]", "link: a", "state: 65"}, "link from=idle@0 to=a state={0,6}", {}},
        {kState,
         {"[walk.link]", "link: a", "state: {a + b}"},
         "link from=idle@0 to=a state={32,33}",
         {}},
        {kState,
         {"[walk.link]", "link: a", "state: either", "state: {a; b}", "state:"},
         "link from=idle@0 to=a",
         {"3: bad argument", "4: bad argument", "5: bad argument"}},
        // Instructions that need a value, and unknown ones.
        {kState,
         {"[walk.link]", "link: a", "pose:", "code:", "hold:", "switch:", "id:", "event:",
          "align_none:", "accept:", "leap: x"},
         "link from=idle@0 to=a",
         {"3: bad argument", "4: bad argument", "5: bad argument", "6: bad argument",
          "7: bad argument", "8: bad argument", "9: bad argument", "10: bad argument",
          "11: unknown instruction: leap"}},
        // Mode-form links: events from the current range.
        {kMode,
         {"[link.range]", "range: a", "[link]", "event: b", "continue: +b"},
         "link kind=1 from=a to=b add=b",
         {}},
        {kMode,
         {"[link.range]", "range: a", "[link]", "event: +b"},
         "link kind=2 from=a to=b add=b",
         {}},
        {kMode,
         {"[link.range]", "range: a", "[link]", "event: -b"},
         "link kind=3 from=a to=b remove=b",
         {}},
        {kMode,
         {"[link.range]", "range: a", "[link]", "event: b"},
         "link kind=1 from=a to=b",
         {"3: exit state missing"}},
        {kMode, {"[link]", "event: 65", "continue: a"}, "link kind=1 to={0,6} replace=a", {}},
        {kMode,
         {"[link]", "event: {a + b}", "continue: a"},
         "link kind=1 to={32,33} replace=a",
         {}},
        {kMode,
         {"[link]", "event: +b", "continue: either", "event:", "event: {a; b}", "event: nobody"},
         "link kind=2 to=b add=b",
         {"3: bad argument", "4: bad argument", "5: bad argument", "6: Undefined: nobody",
          "6: bad argument: <0>"}},
        {kMode,
         {"[link]", "event: +b", "link: a", "filter: a", "link_src: a", "mode: run", "accept: a",
          "reject:", "reject: f", "handler: h"},
         "link kind=2 to=b add=b reject={0}",
         {"3: obsolete instruction: link", "4: obsolete instruction: filter",
          "5: obsolete instruction: link_src", "6: obsolete instruction: mode",
          "7: obsolete instruction: accept", "8: obsolete instruction: reject",
          "10: unknown instruction: handler"}},
        // Appear entries: the state form's groups belong to key -1.
        {kState,
         {"[run.appear]", "continue: walk.a", "state: {walk.a + walk.b}", "pose: p"},
         "appear run replace=a state={32,33}@-1 [0:p]",
         {}},
        {kState,
         {"[run.appear]", "continue: {walk.a + walk.b}", "event: air1"},
         "appear run replace={32,33}@-1 [769]",
         {}},
        {kMode, {"[hop.appear]", "continue: +a"}, "appear hop add=a", {"1: exit state missing"}},
        {kMode,
         {"[hop.appear]", "continue: either"},
         "appear hop",
         {"2: bad argument", "1: exit state missing"}},
    };
    for (const Case& c : cases) {
        // A new package for each case keeps flag names, groups and records from leaking into the
        // next; with a shared one, flag indexes would not start from 0 again.
        CharacterPackage package;
        std::string records;
        std::vector<std::string> messages;
        Compile(c, package, records, messages);
        // An EXPECT, not an ASSERT, so one failing case does not hide those after it, and a case
        // with wrong records still has its messages checked.
        EXPECT_EQ(records, c.records) << Join(c.lines);
        EXPECT_EQ(messages, c.messages) << Join(c.lines);
    }
}

// The flag table holds 256 names: a held name still resolves, a new one
// is refused, and hold's bit 7 is flag 7's bit.
TEST_F(StateCompilerTest, FlagsBeyondTheTable) {
    CharacterPackage package;
    // Fills the table with f0 to f255 and checks that each name gets its own number as index. The
    // expected bits and indexes below rest on this, so a mismatch ends the test.
    for (int i = 0; i < kMaxFlagNames; ++i)
        ASSERT_EQ(package.FlagIndex(TextRef(("f" + std::to_string(i)).c_str())), i);
    std::string records;
    std::vector<std::string> messages;
    // Compile reads only the form and the lines, so the expected fields stay empty and the results
    // are checked below.
    Compile({kState,
             {"[walk.link]", "link: a", "reject: f7", "switch: f255", "reject: new", "switch: new",
              "hold: 7", "[walk.attr]", "src: a", "channel: f3", "reject: new", "gravity:"},
             "",
             {}},
            package, records, messages);
    EXPECT_EQ(records, "attr filter={32} channel=3; link from=idle@0 to=a reject={7} switch=255");
    EXPECT_EQ(messages,
              (std::vector<std::string>{"out of flag storage: new", "5: out of flag storage",
                                        "out of flag storage: new", "6: out of flag storage",
                                        "out of flag storage: new", "11: out of flag storage"}));
    // A refused name must not grow the table.
    EXPECT_EQ(package.flagNames.count, kMaxFlagNames);
}

// The view set-up of an attribute block comes from the effect registry.
TEST_F(StateCompilerTest, ViewSetupFromTheRegistry) {
    // Static, so the lambda can use it without a capture. Only its address matters to this test.
    static ViewSetupEditor close;
    const auto finder = [](TextRef name) -> ViewSetupEditor* {
        // Any other name gives null, so a wrong name passed to the finder would leave the block
        // without this set-up.
        return test_support::Str(name) == "viewSetup\\close" ? &close : nullptr;
    };
    // The registry is shared beyond this test, so the finder it had is kept to be put back.
    const auto saved = geometry::EffectEditorRegistry::SetViewSetupFinder(finder);
    CharacterPackage package;
    std::string records;
    std::vector<std::string> messages;
    Compile({kState, {"[walk.attr]", "src: a", "view_setup: \"viewSetup\\close\""}, "", {}},
            package, records, messages);
    // Put back before the first ASSERT, since a failing ASSERT leaves the test at once and would
    // otherwise leave this finder in place for later tests.
    geometry::EffectEditorRegistry::SetViewSetupFinder(saved);
    // The counts are asserted, not just expected, because the lines below index into these arrays.
    ASSERT_EQ(package.modes.count, 2);
    ASSERT_EQ(package.modes[1].attributes.count, 1);
    // Compares addresses: the block must refer to the very object the finder returned.
    EXPECT_EQ(package.modes[1].attributes[0].viewSetup, &close);
    EXPECT_TRUE(messages.empty());
}

// A link read from an import names the script image of the import's
// folder: code looks there first, then in the package's own image.
TEST_F(StateCompilerTest, ImportedLinksUseTheirOwnScript) {
    TempFolder data;
    // The data folder is a global that file reading depends on; the old value is put back once the
    // definitions are read.
    const Path savedRoot = g_projectFolders.dataFolder;
    g_projectFolders.dataFolder = Path(("C:" + data.path()).c_str());
    ASSERT_TRUE(data.Write("script/chars/crew.state.table",
                           "[walk.link.import]\r\nsource: \"extra\\common\"\r\n"
                           "[walk.link]\r\nlink: a\r\ncode: haul\r\n"));
    ASSERT_TRUE(data.Write("script/extra/common.state.table",
                           "[walk.group]\r\na:\r\n[walk.link]\r\nlink: a\r\ncode: haul\r\n"
                           "code: wave\r\ncode: nobody\r\n"));
    baseArray<Path> folders;
    // The folders are in the same order as the images: script\extra is index 1, like the image
    // that holds haul. Swapping either list would change the script index of the imported link.
    for (const char* folder : {"script\\chars", "script\\extra"}) {
        folders.Grow(1);
        // Grow adds one slot at the end, and the Path is then constructed in place in that slot,
        // at count - 1.
        new (&folders[folders.count - 1]) Path(folder);
    }
    CharacterPackage package;
    for (ScriptImage* image : images_) package.scriptImages.Add(image);
    // This recorder is set to error lines and its texts are compared unprocessed, so the expected
    // messages keep their path and three-digit file line.
    test_support::LogRecorder log(test_support::LogRecorder::kErrorLines);
    package.ReadDefinitions(TextRef(kPath), folders);
    g_projectFolders.dataFolder = savedRoot;
    package.scriptImages.clear();

    // The imported link comes first and has both actions: haul from image 1, then wave from image
    // 0. The package's own link has no script index and loses its haul action, but the link itself
    // is still recorded.
    EXPECT_EQ(RecordsText(package, 1),
              "link script=1 from=idle@0 to=a [256:haul 256:wave]; link from=idle@0 to=a");
    // The import's message comes before that of the importing file, since the import stands above
    // the file's own link.
    EXPECT_EQ(log.Texts(),
              (std::vector<std::string>{"script\\extra\\common.state.table 007: missing: nobody",
                                        "script\\chars\\crew.state.table 005: missing: haul"}));
}
