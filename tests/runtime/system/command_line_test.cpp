/*
 * Splits command lines and compares the arguments that come out with the expected list. With a
 * null buffer the split goes into a block that CommandLine holds itself, and such a test ends with
 * Clear; with a buffer from the caller, ownedBlock stays null. Parse replaces the whole list,
 * while SplitArguments puts a new tail behind the program name already there.
 */
#include "runtime/system/command_line.h"

#include "platform/kernel/os_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace runtime;

namespace {
// Copies each argument, so the result stays valid after the line is split again or cleared. With a
// count of 0 the loop never reads args, which is null after a failed split.
std::vector<std::u16string> Args(const CommandLine& line) {
    std::vector<std::u16string> out;
    for (int i = 0; i < line.count; ++i) out.emplace_back(line.args[i]);
    return out;
}

using List = std::vector<std::u16string>;
}  // namespace

TEST(CommandLine, SplitsByTheCRuntimeRules) {
    // Backslashes count only in front of a quote. Three and a quote give one backslash and a
    // literal quote; two and a quote give one backslash and open quoting, so the blank in "b c" no
    // longer splits. A leading blank ends the program name at once and leaves it empty.
    struct Case {
        const char16_t* text;
        List args;
    } cases[] = {
        {uR"("C:\Program Files\game.exe" plain "with blank" back\"quote)",
         {uR"(C:\Program Files\game.exe)", u"plain", u"with blank", u"back\"quote"}},
        // Two quotes inside quoting give one quote and end the quoting.
        {u"game \"a\"\"b c", {u"game", u"a\"b", u"c"}},
        {u"game \"a\"\"b\" c", {u"game", u"a\"b c"}},
        {u"game a\\\\\\\"b", {u"game", u"a\\\"b"}},    // odd backslashes: quote copied
        {u"game a\\\\\"b c\"", {u"game", u"a\\b c"}},  // even: quote switches quoting
        {u"game dir\\ x\\\\", {u"game", u"dir\\", u"x\\\\"}},
        {u" leading", {u"", u"leading"}},
        {u"game \t ", {u"game"}},
        {u"game \"\"", {u"game", u""}},
    };
    for (const Case& c : cases) {
        CommandLine line;
        line.Parse(c.text, nullptr, 0);
        EXPECT_EQ(Args(line), c.args)
            << std::string(c.text, c.text + std::char_traits<char16_t>::length(c.text));
        line.Clear();
    }
}

TEST(CommandLine, TooSmallBufferSplitsNothing) {
    alignas(16) char small[16];
    CommandLine line;
    // The text alone takes 18 characters and a terminator, 38 bytes in UTF-16, so 16 bytes cannot
    // hold it.
    line.Parse(u"game one two three", small, sizeof(small));
    EXPECT_EQ(line.count, 0);
    EXPECT_EQ(line.args, nullptr);

    alignas(16) char big[256];
    line.Parse(u"game one two three", big, sizeof(big));
    EXPECT_EQ(Args(line), (List{u"game", u"one", u"two", u"three"}));
    EXPECT_EQ(line.ownedBlock, nullptr);
}

TEST(CommandLine, SplitArgumentsKeepsTheProgramName) {
    CommandLine line;
    line.Parse(u"\"my game\" old", nullptr, 0);
    alignas(16) char buffer[256];
    // Eight bytes are too few: the call reports the size it needs and leaves the list alone, so a
    // caller can ask first and then repeat the call with enough room.
    const size_t needed = line.SplitArguments(u"new \"second arg\"", buffer, 8);
    EXPECT_GT(needed, 8u);
    EXPECT_EQ(line.count, 2);  // unchanged
    EXPECT_EQ(line.SplitArguments(u"new \"second arg\"", buffer, sizeof(buffer)), needed);
    EXPECT_EQ(Args(line), (List{u"my game", u"new", u"second arg"}));
    line.Clear();
}

TEST(CommandLine, ProcessArgumentsRoundTrip) {
    // Blanks, quotes, trailing backslashes and an empty argument need quoting to survive being
    // joined into one line. The last entry is not valid UTF-8, yet its byte must come back
    // unchanged.
    const char* argv[] = {
        "/opt/my game/game", "plain", "two words",   "quote\"inside", "trailing\\",
        "back\\\\\"slash",   "",      "caf\xC3\xA9", "raw\xE9",
    };
    platform::SetProcessArguments(std::size(argv), const_cast<char**>(argv));
    CommandLine line;
    line.ParseProcessCommandLine();
    ASSERT_EQ(line.count, static_cast<int>(std::size(argv)));
    for (int i = 0; i < line.count; ++i) {
        std::string back(256, '\0');
        const size_t n =
            platform::Utf16ToOs(line.args[i], std::char_traits<char16_t>::length(line.args[i]),
                                back.data(), back.size());
        back.resize(n);
        EXPECT_EQ(back, argv[i]);
    }
    line.Clear();
}

// An argument that is itself a command line is split into the same list;
// its text lies in the block that the new split replaces.
TEST(CommandLine, ParseOfItsOwnArgument) {
    CommandLine line;
    line.Parse(u"g \"a b c\"", nullptr, 0);
    // The text passed in belongs to the line's own block, so Parse has to be done reading it
    // before that block goes.
    line.Parse(line.args[1], nullptr, 0);
    EXPECT_EQ(Args(line), (List{u"a", u"b", u"c"}));
    line.Clear();
}
