// The deckhand's state table uses every instruction the mode form reads and
// compiles without a message; its broken twin reports each message the
// mode form can give once, at its line.

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "character/character_package.h"
#include "character/state_compiler.h"
#include "package_table_text.h"
#include "state_records.h"
#include "support/line_recorder.h"
#include "support/script_compile.h"

using namespace character;
using test_support::CompileStateText;

#if defined(DEMO_SOURCE_FOLDER) && defined(CHARACTER_TESTS_FOLDER)

namespace {

// The file's lines without their CR LF.
std::vector<std::string> ReadLines(const std::string& path) {
    // Binary mode leaves the line ends untouched on every platform, so the loop below is the one
    // place that removes the CR.
    std::ifstream in(path, std::ios::binary);
    // ASSERT does not compile in a function that returns a value, so an unreadable file records a
    // failure here and the caller goes on with an empty list.
    EXPECT_TRUE(in.good()) << path;
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        // The empty check comes first because back() on an empty string is undefined. A blank CR
        // LF line is kept as an empty one, so line numbers still match the file.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The deckhand's package script, as far as its state table needs it.
class DeckhandStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        image_ = test_support::CompileTestImage("hail:\n  return\n", "deckhand.script");
        package_.scriptImages.Add(image_);
    }
    void TearDown() override {
        // The list is emptied before the fixture releases the image, so the package is not left
        // holding a pointer to an image that may be gone.
        package_.scriptImages.clear();
        if (image_ != nullptr) image_->Release();
    }

    ScriptImage* image_ = nullptr;
    CharacterPackage package_;
};

}  // namespace

TEST_F(DeckhandStateTest, EveryInstructionCompilesWithoutAMessage) {
    const std::vector<std::string> lines =
        ReadLines(DEMO_SOURCE_FOLDER "/script/characters/deckhand.state.table");
    test_support::LogRecorder log(test_support::LogRecorder::kErrorLines);
    CompileStateText(package_, lines, "script\\characters\\deckhand.state.table");
    EXPECT_TRUE(log.lines.empty()) << log.Text();

    // Every instruction of the mode form's attribute blocks, ranges, links
    // and appear entries is used.
    std::set<std::string> used;
    // Collects the text before the first colon of each line: "store: nobody" would give "store".
    // Section headers without a colon add nothing. Leading spaces are not trimmed, so an indented
    // instruction would not match its name below.
    for (const std::string& line : lines) {
        const size_t colon = line.find(':');
        // rfind with position 0 can match only at the start of the line, so this skips comment
        // lines, whose words before a colon would otherwise count as instructions.
        if (colon != std::string::npos && line.rfind("//", 0) != 0)
            used.insert(line.substr(0, colon));
    }
    // The list is kept by hand: an instruction left out of it is not checked, so a new one has to
    // be added here as well as to the table.
    for (const char* name :
         {"reject",       "channel",      "turn_mode0", "turn_mode1", "target_mode", "auto_fire",
          "air_control",  "gravity",      "air_speed",  "body_mass",  "block_type",  "combo_mode",
          "view_setup",   "store",        "handler",    "range",      "event",       "continue",
          "state",        "pose",         "move",       "move3",      "shoot",       "control",
          "pose_control", "land_control", "notify",     "code",       "align_none",  "align_ground",
          "hold",         "switch",       "id",         "debug"}) {
        // A set counts a name as 0 or 1, so this asks for at least one use, not exactly one.
        EXPECT_EQ(used.count(name), 1u) << name;
    }
    // The mode's hit reactions hold bits 32 and 33: hauling is 34, and the
    // range is idle or hauling.
    EXPECT_EQ(test_support::RecordsText(package_, 0),
              "attr filter={|34} reject={1} move=0x35 air=2/2 mass=2/80 block=2 combo=1 store=0 "
              "channel=0 handler=0; "
              "attr filter={|34} move=0xa block=3; handlers on_hail; "
              "link kind=1 flags=1 id=0 from={|34} to=waving add=waving reject={1,2} switch=0 "
              "[0:wave 260:hailed 256:hail(who=captain)]; "
              "link kind=3 from={|34} to=hauling remove=hauling state=hauling "
              "[1:walk 3:run 5:upper 257:move 259:aim 261:jump 512 513]; "
              "link kind=3 from=running to=run remove=run [1:walk]; "
              "link kind=3 from=fw to=fw replace=idle [1:idle]; "
              "link kind=2 from=fw to=run add=run [1:run]; "
              "link kind=2 from=idle to=fw add=fw [1:walk]; "
              "link kind=1 from=idle to=jump replace=idle [1:jump 261:jump]; "
              "link kind=1 from=idle to=slashing add=slashing [5:slash]; "
              "appear stand replace=idle; appear drop replace=fall [0:fall 769]; debug 0");
}

TEST_F(DeckhandStateTest, BrokenTwinReportsEachMessageOnce) {
    // This is the name the messages print. The text compiled under it comes from the broken twin
    // in the tests folder.
    const char* path = "script\\characters\\deckhand.state.table";
    const std::vector<std::string> lines =
        ReadLines(CHARACTER_TESTS_FOLDER "/deckhand_broken.state.table");
    // Takes every flag place with f0, f1 and so on, so that "stunned" finds no room. Each index
    // must equal the loop counter, which also shows that the list started empty.
    for (int i = 0; i < kMaxFlagNames; ++i)
        ASSERT_EQ(package_.FlagIndex(TextRef(("f" + std::to_string(i)).c_str())), i);
    // Made after the flags are filled, so only messages of the compile itself are compared.
    test_support::LogRecorder log(test_support::LogRecorder::kErrorLines);
    CompileStateText(package_, lines, path);

    // "path NNN: text" at the first line after `after` that equals at.
    const auto message = [&](const std::string& after, const std::string& at,
                             const std::string& text) {
        // The second search goes on from where the first stopped. That tells repeated lines apart:
        // "[attr]" here means the first one from "overflow:" on.
        size_t i = 0;
        while (i < lines.size() && lines[i] != after) ++i;
        while (i < lines.size() && lines[i] != at) ++i;
        // A miss in either search leaves i at the size, so a mistyped anchor fails here as well.
        EXPECT_LT(i, lines.size()) << at;
        // Builds a Python expression, not the final text: index 11 becomes 12 and is printed as
        // "012". The raw strings keep the backslashes of the path, and a text must not contain a
        // single quote.
        return "'%s %03d: %s' % (r'" + std::string(path) + "', " + std::to_string(i + 1) + ", r'" +
               text + "')";
    };
    // In the order they are logged. The full flag storage gives two messages for one line, the
    // first of them without path or line.
    const std::vector<std::string> expected = test_support::PythonTexts({
        message("[group]", "overflow:", "out of group storage"),
        message("overflow:", "[attr]", "missing required parameters"),
        message("[stand.appear]", "event: step", "event not supported: step"),
        message("[stand.appear]", "src: idle", "obsolete instruction: src"),
        message("src: idle", "air_speed:", "bad argument"),
        message("src: idle", "store: nobody", "missing: nobody"),
        "'out of flag storage: stunned'",
        message("src: idle", "reject: stunned", "out of flag storage"),
        message("range: hauling", "range: (1, 2)", "bad argument: (1, 2)"),
        message("range: hauling", "wave: now", "unknown instruction: wave"),
        message("range: (1, 2)", "[link]", "exit state missing"),
    });
    // Comparing whole lists also catches an extra message, a repeated one or a changed order.
    EXPECT_EQ(log.Texts(), expected);
}

#endif
