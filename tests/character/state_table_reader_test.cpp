// The state table read into a package: its two forms, modes and their
// keys, group definitions and the named-state counters, imports and the
// folders they may come from, flag names and link ids, and every message
// with its file and 1-based line as Python's "%" formats them.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "character/character_package.h"
#include "character/state_table_reader.h"
#include "geometry/view_setup.h"
#include "package_table_text.h"
#include "runtime/files/path.h"
#include "runtime/files/project_folders.h"
#include "support/line_recorder.h"
#include "support/temp_folder.h"

using namespace character;
using test_support::Str;

namespace {

// Reads tables from real files in a temporary data folder and checks the modes, groups and log
// lines that come out. The fixture points the global data folder at its own files, Read writes a
// table and loads it into package_, and Message turns one of the lines read into the Python
// expression for the error expected there. PythonTexts then gives the texts to compare with what
// log_ recorded. Read has to come before Message, which looks the line up in the lines Read kept.
// Most checks hang on bit numbers, which show the order in which named states were declared.
constexpr const char* kPath = "script\\chars\\soldier.state.table";

// Table files under a data folder of their own, read into a package whose
// folders are script\chars and script\extra.
class StateTableTest : public ::testing::Test {
protected:
    // The data folder is a global of the whole program. It is saved here and put back in TearDown,
    // or later tests would go on reading from this test's folder.
    void SetUp() override {
        saved_ = g_projectFolders.dataFolder;
        g_projectFolders.dataFolder = Path(("C:" + data_.path()).c_str());
        for (const char* folder : {"script\\chars", "script\\extra"}) {
            folders_.Grow(1);
            // Grow makes the slot and the Path is constructed in it with placement new.
            new (&folders_[folders_.count - 1]) Path(folder);
        }
    }
    void TearDown() override { g_projectFolders.dataFolder = saved_; }

    // Writes the lines (CR LF) as a file of the data folder.
    void Write(const std::string& name, const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) text += line + "\r\n";
        std::string file = name;
        // Names are given with backslashes, as the package uses them; the file itself is written
        // under "script/chars" and the like.
        for (char& c : file) c = c == '\\' ? '/' : c;
        ASSERT_TRUE(data_.Write(file, text));
    }
    void Read(const std::vector<std::string>& lines) {
        lines_ = lines;
        Write(kPath, lines);
        package_.ReadDefinitions(TextRef(kPath), folders_);
    }
    // "path line: text" as Python formats it, the line being the 1-based
    // line of the first source line equal to at.
    std::string Message(const std::string& at, const std::string& text) {
        // The search stops at the first equal line, so for a line that occurs twice, such as
        // "hurt:", only the first can be named. A line that is not found leaves 0 and fails the
        // check below.
        int line = 0;
        for (size_t i = 0; i < lines_.size() && line == 0; ++i)
            if (lines_[i] == at) line = int(i) + 1;
        EXPECT_GT(line, 0) << at;
        // The path goes into a raw Python string, so its backslashes stay as they are. The text
        // goes into a plain quoted one and must hold no single quote or backslash. For the "bad:"
        // line, the 14th of its table, the prefix ends in "014".
        return "'%s %03d: %s' % (r'" + std::string(kPath) + "', " + std::to_string(line) + ", '" +
               text + "')";
    }
    const StateGroup* Group(int32_t key, const char* name) {
        return package_.FindGroup(key, TextRef(name));
    }
    int32_t Mode(const char* name) { return package_.FindModeIndex(TextRef(name)); }

    TempFolder data_;
    Path saved_;
    baseArray<Path> folders_;
    CharacterPackage package_;
    std::vector<std::string> lines_;
    test_support::LogRecorder log_{test_support::LogRecorder::kErrorLines};
};

StateBits Bits(std::initializer_list<int32_t> bits) {
    StateBits set;
    for (const int32_t bit : bits) set.Set(bit);
    return set;
}

}  // namespace

TEST_F(StateTableTest, MissingTableGivesModeZeroAndIdle) {
    package_.ReadDefinitions(TextRef("script\\chars\\none.state.table"), folders_);
    // Without a file the package still gets its nameless mode 0 and the empty idle group, and
    // nothing is logged.
    ASSERT_EQ(package_.modes.count, 1);
    EXPECT_TRUE(package_.modes[0].name.IsEmpty());
    EXPECT_EQ(package_.modes[0].index, 0);
    ASSERT_EQ(package_.stateGroups.count, 1);
    const StateGroup* idle = Group(0, "idle");
    ASSERT_NE(idle, nullptr);
    EXPECT_TRUE(idle->bits.IsEmpty());
    EXPECT_EQ(package_.stateLinks.count, 0);
    EXPECT_EQ(package_.appearEntries.count, 0);
    EXPECT_EQ(package_.stateTableForm, kStateForm);
    EXPECT_TRUE(log_.lines.empty()) << log_.Text();
}

TEST_F(StateTableTest, StateFormModesGroupsAndMessages) {
    std::vector<std::string> lines = {
        "[walk.appear]",
        "[nodot]",
        "[run.link]",
        "[walk.mode]",
        "actions: move",
        "[walk.group]",
        "hurt:",
        "hurt:",
        "slow_fw: 65",
        "also_slow_fw: 65",
        "either: {fw; bk} buffer = 0.5",
        "held: buffer = 0.25",
        "both: {fw + lt}",
        "bad: {\"text\"}",
        "[run.group]",
        "hurt:",
        "slow: 65",
        "[walk.bogus]",
        "[crowd.group]",
    };
    // 225 named states of crowd: bit 256 is one too many.
    for (int i = 0; i < 225; ++i) lines.push_back("s" + std::to_string(i) + ":");
    // Comes after storage has run out at s224. It gets no group either, but the expected messages
    // name only s224: the shortage is reported once.
    lines.push_back("never:");
    Read(lines);

    EXPECT_EQ(package_.stateTableForm, kStateForm);
    // The appear entry makes no mode; the link entry does.
    ASSERT_EQ(package_.appearEntries.count, 1);
    EXPECT_EQ(Str(package_.appearEntries[0].name), "walk");
    EXPECT_EQ(package_.FindAppearEntry(TextRef("walk")), 0);
    EXPECT_EQ(Mode(""), 0);
    // run comes before walk although a walk section opens the table: [walk.appear] adds no mode,
    // so [run.link] is the first to add one.
    EXPECT_EQ(Mode("run"), 1);
    EXPECT_EQ(Mode("walk"), 2);
    EXPECT_EQ(Mode("crowd"), 3);
    EXPECT_EQ(Mode("nodot"), -1);

    const int32_t walk = Mode("walk");
    const int32_t run = Mode("run");
    // Named states count from bit 32 in each mode; a name given twice
    // keeps its group and bit.
    const StateGroup* hurt = Group(walk, "hurt");
    ASSERT_NE(hurt, nullptr);
    EXPECT_EQ(hurt->bits, Bits({32}));
    EXPECT_EQ(Group(run, "hurt")->bits, Bits({32}));
    EXPECT_NE(Group(run, "hurt"), hurt);
    // held is only the second counted name: the repeated hurt takes no new bit, and slow_fw,
    // also_slow_fw and either bring sets of their own.
    EXPECT_EQ(Group(walk, "held")->bits, Bits({33}));
    EXPECT_FLOAT_EQ(Group(walk, "held")->buffer, 0.25f);
    // One set shared by name within a mode (the later name wins), not
    // across modes.
    EXPECT_EQ(Group(walk, "slow_fw"), nullptr);
    const StateGroup* slow = Group(walk, "also_slow_fw");
    ASSERT_NE(slow, nullptr);
    // The number is a bit mask: 65 is 1 + 64, so bits 0 and 6.
    EXPECT_EQ(slow->bits, Bits({0, 6}));
    EXPECT_NE(Group(run, "slow"), slow);
    EXPECT_EQ(Group(run, "slow")->bits, Bits({0, 6}));
    // Several sets: alternatives; the buffer is only a named state's.
    const StateGroup* either = Group(walk, "either");
    ASSERT_NE(either, nullptr);
    ASSERT_EQ(either->alternatives.count, 2);
    // The group's bits are the union of its alternatives, {0} and {1}.
    EXPECT_EQ(either->bits, Bits({0, 1}));
    EXPECT_EQ(either->buffer, 0.0f);
    // Formulas name the mode's standard states.
    EXPECT_EQ(Group(walk, "both")->bits, Bits({0, 2}));
    EXPECT_EQ(Group(walk, "bad"), nullptr);
    const StateGroup* last = Group(Mode("crowd"), "s223");
    ASSERT_NE(last, nullptr);
    // The count starts at 32, so s223 lands on 32 + 223 = 255, the last bit there is.
    EXPECT_EQ(last->bits, Bits({255}));
    EXPECT_EQ(Group(Mode("crowd"), "s224"), nullptr);
    EXPECT_EQ(Group(Mode("crowd"), "never"), nullptr);

    // Messages come in table order. [nodot] is missing here because a heading without a dot is
    // passed over silently in this form.
    const std::vector<std::string> expected = test_support::PythonTexts({
        Message("bad: {\"text\"}", "bad argument: \"text\""),
        Message("[walk.bogus]", "unknown definition: walk.bogus"),
        Message("s224:", "out of group storage"),
    });
    EXPECT_EQ(log_.Texts(), expected);
}

TEST_F(StateTableTest, ModeFormKeysAndAppearEntries) {
    // Being static, the object can be named in the lambda without a capture.
    static ViewSetupEditor close;
    const auto finder = [](TextRef name) -> ViewSetupEditor* {
        return Str(name) == "viewSetup\\close" ? &close : nullptr;
    };
    const auto savedFinder = geometry::EffectEditorRegistry::SetViewSetupFinder(finder);
    Read({
        "mode: actions = \"move\"",
        "[mode]",
        "actions: move jump turn bogus",
        "triggers: cover",
        "action1: fire_heavy",
        "action2: fire",
        "action1: melee",
        "turn: speed = 7 start = 0.5",
        "brake_delay: 0.4",
        "view_distance: 6",
        "view_setup: \"viewSetup\\close\"",
        "admit: t = 0.5 type = \"middle\" n = 2",
        "admit_actions: hard = \"hit_hard\" soft = \"x\" light = \"hit_light\"",
        "view_setup: \"viewSetup\\far\"",
        "[group]",
        "hurt:",
        "[stand.appear]",
        "[walk.group]",
    });
    // The old finder goes back before the checks, so a failing ASSERT, which leaves the test at
    // once, cannot leave this one installed.
    geometry::EffectEditorRegistry::SetViewSetupFinder(savedFinder);

    EXPECT_EQ(package_.stateTableForm, kModeForm);
    ASSERT_EQ(package_.modes.count, 1);  // every definition is mode 0's
    const StateMode& mode = package_.modes[0];
    // The unknown word bogus in the actions line draws no message; the list at the end of the test
    // would show it.
    EXPECT_EQ(mode.actionFlags, 0x103u);
    EXPECT_EQ(mode.triggerFlags, 0x20u);
    EXPECT_EQ(mode.action1Mask, 0x23u);
    EXPECT_EQ(mode.action2Mask, 1u);
    EXPECT_EQ(mode.turnSpeed, 7.0f);
    // start is given as a fraction of pi. The expected value is computed in single precision like
    // the field, so the two can be compared exactly; a product in double would differ in its last
    // digits.
    const std::vector<std::string> halfPi =
        test_support::PythonTexts({"repr(float(__import__('numpy').float32(0.5) * "
                                   "__import__('numpy').float32(__import__('math').pi)))"});
    ASSERT_EQ(halfPi.size(), 1u);
    EXPECT_EQ(double(mode.turnStart), std::stod(halfPi[0]));
    EXPECT_FLOAT_EQ(mode.brakeDelay, 0.4f);
    EXPECT_EQ(mode.viewDistance, 6.0f);
    EXPECT_EQ(mode.viewSetup, nullptr);  // the later key found none
    // The admit line names only the middle type, so the light pair keeps its zeros.
    EXPECT_EQ(mode.admitLightTime, 0.0f);
    EXPECT_EQ(mode.admitLightCount, 0.0f);
    EXPECT_EQ(mode.admitMiddleTime, 0.5f);
    EXPECT_EQ(mode.admitMiddleCount, 2.0f);
    // Three reactions are given but soft is not taken, so two remain, in the order of the line.
    ASSERT_EQ(mode.hitReactions.count, 2);
    EXPECT_EQ(mode.hitReactions[0].impactClass, 5);
    EXPECT_EQ(mode.hitReactions[0].group, Group(0, "hit_hard"));
    EXPECT_EQ(mode.hitReactions[0].group->bits, Bits({32}));
    EXPECT_EQ(mode.hitReactions[1].impactClass, 2);
    // The reaction groups were declared first and took bits 32 and 33, so hurt gets 34. The
    // dropped soft reaction used up no bit.
    EXPECT_EQ(Group(0, "hurt")->bits, Bits({34}));

    // The thirteen names of the mode form.
    const struct {
        const char* name;
        int32_t bit;
    } standard[] = {{"fw", 0},   {"bk", 1},   {"lt", 2},       {"rt", 3},
                    {"move", 4}, {"fall", 7}, {"land", 8},     {"turn", 13},
                    {"jump", 9}, {"die", 31}, {"action1", 20}, {"action2", 22}};
    for (const auto& s : standard) {
        ASSERT_NE(Group(0, s.name), nullptr) << s.name;
        EXPECT_EQ(Group(0, s.name)->bits, Bits({s.bit})) << s.name;
    }
    EXPECT_EQ(Group(0, "idle"), package_.FindGroup(0, TextRef("idle")));
    EXPECT_TRUE(Group(0, "idle")->bits.IsEmpty());
    EXPECT_EQ(Group(0, "fast"), nullptr);
    // idle, the twelve standard names above, the two reaction groups and hurt.
    EXPECT_EQ(package_.stateGroups.count, 1 + 12 + 2 + 1);

    // The entry is kept although it is reported for its missing exit state.
    ASSERT_EQ(package_.appearEntries.count, 1);
    EXPECT_EQ(Str(package_.appearEntries[0].name), "stand");
    const std::vector<std::string> expected = test_support::PythonTexts({
        "'missing: %s' % r'viewSetup\\far'",
        Message("[stand.appear]", "exit state missing"),
        Message("[walk.group]", "unknown definition: walk.group"),
    });
    EXPECT_EQ(log_.Texts(), expected);
}

TEST_F(StateTableTest, StateFormModeKeysDeclareNineteenNames) {
    const auto savedFinder = geometry::EffectEditorRegistry::SetViewSetupFinder(nullptr);
    // There is no group section: a single mode key is enough to declare the standard names. They
    // are the eighteen listed below and idle; fast and slow are among them, while move belongs to
    // the mode form only.
    Read({"[walk.mode]", "view_setup: \"viewSetup\\close\""});
    geometry::EffectEditorRegistry::SetViewSetupFinder(savedFinder);
    const struct {
        const char* name;
        int32_t bit;
    } standard[] = {{"fw", 0},       {"bk", 1},        {"lt", 2},       {"rt", 3},
                    {"fast", 5},     {"slow", 6},      {"fall", 7},     {"land", 8},
                    {"turn", 13},    {"jump", 9},      {"jump_a", 10},  {"crouch", 11},
                    {"cover", 12},   {"die", 31},      {"action1", 20}, {"action1_a", 21},
                    {"action2", 22}, {"action2_a", 23}};
    const int32_t walk = Mode("walk");
    for (const auto& s : standard) {
        ASSERT_NE(Group(walk, s.name), nullptr) << s.name;
        EXPECT_EQ(Group(walk, s.name)->bits, Bits({s.bit})) << s.name;
    }
    EXPECT_TRUE(Group(walk, "idle")->bits.IsEmpty());
    EXPECT_EQ(Group(walk, "move"), nullptr);
    // Without a finder nothing is found.
    EXPECT_EQ(log_.Texts(), std::vector<std::string>{"missing: viewSetup\\close"});
}

TEST_F(StateTableTest, ImportsComeFromThePackageFoldersOnly) {
    // The run section and the unknown heading are there to be passed over. The empty log at the
    // end shows that an unknown heading in an import draws no message.
    Write("script\\chars\\shared.state.table",
          {"[walk.group]", "from_shared:", "[run.group]", "not_walk:", "[walk.bogus]"});
    Write("script\\extra\\common.state.table", {"[walk.group]", "from_extra:"});
    // This file and the next do exist, so when their states are missing later, the folder rule
    // kept them out and not a failed lookup.
    Write("script\\chars\\elsewhere\\x.state.table", {"[walk.group]", "from_elsewhere:"});
    Write("script\\outside.state.table", {"[walk.group]", "from_outside:"});
    Read({
        "[walk.link.import]",
        "source: shared",
        "[walk.merge]",
        "source: \"extra\\common\"",
        "[walk.link.import]",
        "source: \"elsewhere\\x\"",
        "[walk.link.import]",
        "source: \"..\\outside\"",
        "[walk.merge]",
        "source: \"\\outside\"",
        "[walk.group]",
        "own:",
    });
    const int32_t walk = Mode("walk");
    EXPECT_EQ(Group(walk, "from_shared")->bits, Bits({32}));
    EXPECT_EQ(Group(walk, "from_extra")->bits, Bits({33}));
    // Imports are read where they stand and share the mode's counter: 32 and 33 went to the two
    // accepted files, and the refused ones took no bit.
    EXPECT_EQ(Group(walk, "own")->bits, Bits({34}));
    EXPECT_EQ(Mode("run"), -1);  // an import takes only the current mode's entries
    EXPECT_EQ(Group(walk, "not_walk"), nullptr);
    EXPECT_EQ(Group(walk, "from_elsewhere"), nullptr);
    EXPECT_EQ(Group(walk, "from_outside"), nullptr);
    EXPECT_TRUE(log_.lines.empty()) << log_.Text();
}

TEST(StateTableNames, FlagsAndLinkIds) {
    CharacterPackage package;
    test_support::LogRecorder log(test_support::LogRecorder::kErrorLines);
    // Each new name gets the next index, which fills the storage to its last place.
    for (int i = 0; i < kMaxFlagNames; ++i)
        EXPECT_EQ(package.FlagIndex(TextRef(("f" + std::to_string(i)).c_str())), i);
    // Full: held names are still found, a new one is refused.
    EXPECT_EQ(package.FlagIndex(TextRef("f7")), 7);
    EXPECT_EQ(package.FlagIndex(TextRef("f255")), 255);
    // A refused name gives -1 and is logged, and the count below shows that it was not stored.
    EXPECT_EQ(package.FlagIndex(TextRef("new")), -1);
    EXPECT_EQ(package.flagNames.count, kMaxFlagNames);
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"out of flag storage: new"});

    // Link ids are numbered apart from flags: they start at 0 even with the flag names full, and a
    // known name gets its old number back.
    EXPECT_EQ(LinkIdIndex(package, TextRef("door")), 0);
    EXPECT_EQ(LinkIdIndex(package, TextRef("gate")), 1);
    EXPECT_EQ(LinkIdIndex(package, TextRef("door")), 0);
}
