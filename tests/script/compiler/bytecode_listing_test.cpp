/*
 * Compiles short scripts to images in memory and compares their bytecode listing with the exact
 * text expected. Source passes through the compiler and the image check into an Image, and from
 * there to ListImage for everything or to WriteBytecodeListing for one stretch of a program. A
 * listed instruction starts with its byte offset in hexadecimal, then its source line; code words
 * are four bytes, so a start taken from a listing is divided by 4. The tests at the end run the
 * compiler program itself and are built only when SCRIPT_COMPILER is defined.
 */
#include "script/compiler/bytecode_listing.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "script/table/table_node.h"
#include "script/vm/opcodes.h"
#include "script/vm/script_image.h"
#include "support/script_compile.h"
#include "support/temp_folder.h"
#include "support/text_string.h"

using namespace script;

namespace {

using test_support::Str;

// An image compiled from source, in aligned storage.
struct Image {
    // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
    // allow. A script that fails to compile is therefore reported here, and the test goes on.
    explicit Image(const std::string& source) {
        const std::vector<uint8_t> bytes = test_support::CompileScriptImage(source);
        EXPECT_FALSE(bytes.empty()) << source;
        // Rounds up to whole 8-byte words: 13 bytes need (13 + 7) / 8 = 2 words. The words give
        // the alignment that the image is read with.
        storage.resize((bytes.size() + 7) / 8);
        if (!bytes.empty()) memcpy(storage.data(), bytes.data(), bytes.size());
        EXPECT_TRUE(CheckScriptImage(storage.data(), bytes.size()));
        size = bytes.size();
    }
    // The reference points into storage and is good only as long as this Image lives. A copied
    // Image has storage of its own, so changing the copy leaves the first one intact.
    const ScriptImage& operator*() const {
        return *reinterpret_cast<const ScriptImage*>(storage.data());
    }
    std::vector<uint64_t> storage;
    // The exact byte count, which storage cannot tell because its last word may be padded.
    size_t size = 0;
};

std::string Listing(const ScriptImage& image) {
    TextBuilder out;
    ListImage(image, out, TextRef(""));
    return Str(out.Text());
}

TEST(OperatorListingText, KnownCodesAndNumbers) {
    // The last two codes have no text of their own and come out as plain numbers.
    const std::vector<std::pair<int32_t, const char*>> cases = {
        {257, "(share)"}, {258, "(replace)"}, {512, "+"},       {513, "-"},   {514, "*"},
        {516, "/"},       {768, "="},         {769, "<>"},      {770, "<"},   {771, "<="},
        {772, ">"},       {773, ">="},        {1024, "and"},    {1025, "or"}, {1026, "not"},
        {1027, "1 +"},    {1280, "(signal)"}, {1283, "(hook)"}, {515, "515"}, {-3, "-3"}};
    for (const auto& [code, text] : cases) {
        const String s = OperatorListingText(code);
        EXPECT_EQ(Str(s.View()), text) << code;
    }
}

// A length counts code words, the opcode's own included, and 0 tells the walk to stop. A call of 5
// words takes 20 bytes, as Upper(01, 02) does from 00B8 to 00CC in the listing below.
TEST(ListedInstructionLength, TheWalkEndsAtInvalidOpcodesAndTheProgramEnd) {
    for (int32_t op : {0, 15, 16, 29, 32, 44, 47, 52, 53, 128, 135, 143, 152, 244, 247, 255}) {
        EXPECT_EQ(ListedInstructionLength(op), 0) << op;
    }
    EXPECT_EQ(ListedInstructionLength(kOpReturn), 1);
    EXPECT_EQ(ListedInstructionLength(kOpRelease), 2);
    EXPECT_EQ(ListedInstructionLength(kOpMove), 3);
    EXPECT_EQ(ListedInstructionLength(kOpSetContext), 3);
    EXPECT_EQ(ListedInstructionLength(kOpUnary), 4);
    EXPECT_EQ(ListedInstructionLength(kOpNativeCall + 3), 5);
}

}  // namespace

namespace {

// Lines joined with the listing's line ends.
std::string Lines(const std::vector<std::string>& lines) {
    // The last line gets a line end too. A listing that stops right after "endblock" is therefore
    // compared with that word added outside this function.
    std::string out;
    for (const std::string& line : lines) out += line + "\r\n";
    return out;
}

TEST(BytecodeListing, WholeImageWithProgramHeaders) {
    // Offsets run on through the whole image: the first program ends at 00D8, where its "if" jumps
    // to, and "open" begins at 00DC. The buffer size includes slot 0, so slots 01 to 03 make 4.
    // The variable in braces is listed as public and the one after them as local.
    const Image image(
        "var speed = 2\nvar name = \"gate\"\n"
        "speed = speed + 1\nif speed > 2\n  name = Upper(name, 3)\nend\n"
        "open: { var wide = 1 }\n  var left = wide * 2\n  return\n");
    EXPECT_EQ(Listing(*image), Lines({"  (buffer) 4",
                                      "0000     1    01 :  2.000",
                                      "000C     1    global speed <- 01",
                                      "0018     2    01 :  \"gate\"",
                                      "0024     2    global name <- 01",
                                      "0030     3    02 :  global speed",
                                      "003C     3    01 :  1.000",
                                      "0048     3    01 :  02 + 01",
                                      "005C     3    global speed <- 01",
                                      "0068     4    02 :  global speed",
                                      "0074     4    01 :  2.000",
                                      "0080     4    01 :  02 > 01",
                                      "0094     4    if not(01) jump 00D8",
                                      "00A0     5    01 :  global name",
                                      "00AC     5    02 :  3.000",
                                      "00B8     5    03 :  Upper(01, 02)",
                                      "00CC     5    global name <- 03",
                                      "endblock",
                                      "--------------------------------------------------------",
                                      "  open:",
                                      "  (public) wide",
                                      "  (local)  left",
                                      "  (buffer) 3",
                                      "00DC     7    01 :  1.000",
                                      "00E8     7    local wide",
                                      "00F0     7    local wide <- 01",
                                      "00FC     7    suspend",
                                      "0100     8    02 :  wide",
                                      "010C     8    01 :  2.000",
                                      "0118     8    01 :  02 * 01",
                                      "012C     8    local left",
                                      "0134     8    local left <- 01",
                                      "0140     9    return",
                                      "endblock"}));
}

// The loop variable that the body assigns to is let go at the loop's exit.
TEST(BytecodeListing, AssignmentToAContextSymbol) {
    const Image image("for i = 1 to 2\n  i = 5\nend\n");
    // An empty line comes before an instruction that a jump leads to: 0018, reached from 0060, and
    // 0068, reached from the test at 002C. Slot 01 holds the loop variable, so the assignment goes
    // to "context 01" and the step adds 1 to the same slot.
    EXPECT_EQ(Listing(*image),
              Lines({"  (buffer) 4", "0000     1    01 :  1.000", "000C     1    02 :  2.000", "",
                     "0018     1    03 :  01 <= 02", "002C     1    if not(03) jump 0068",
                     "0038     2    03 :  5.000", "0044     2    context 01 <- 03",
                     "0050     3    01 :  1 + 01", "0060     3    jump 0018", "",
                     "0068     3    cleanup 01", "endblock"}));
}

TEST(BytecodeListing, JumpTargetsCurrentInstructionCallsAndLineCounts) {
    const Image image("var n = 0\nwhile n < 3\n  n = hook Wait(n)\nend\nn = Make(1)\nn = -n\n");
    TextBuilder out;
    // Starts at word 0 with word 3 as the current instruction: 3 * 4 = 000C, the line marked "->".
    // The -1 sets no limit on source lines. The prefix goes before instructions, but not before
    // empty lines or "endblock".
    WriteBytecodeListing(*image, out, 0, 0, 3, -1, TextRef("> "));
    EXPECT_EQ(Str(out.Text()),
              Lines({"> 0000     1    01 :  0.000", "> 000C->   1    global n <- 01", "",
                     "> 0018     2    02 :  global n", "> 0024     2    01 :  3.000",
                     "> 0030     2    01 :  02 < 01", "> 0044     2    if not(01) jump 0084",
                     "> 0050     3    01 :  global n", "> 005C     3    02 :  Wait(01), wait",
                     "> 0070     3    global n <- 02", "> 007C     4    jump 0018", "",
                     "> 0084     5    01 :  1.000", "> 0090     5    02 :  Make(01)",
                     "> 00A4     5    global n <- 02", "> 00B0     6    01 :  global n",
                     "> 00BC     6    01 :  - 01", "> 00CC     6    global n <- 01"}) +
                  "endblock");

    // Two source lines from the loop head.
    TextBuilder part;
    WriteBytecodeListing(*image, part, 0, 0x18 / 4, -1, 2, TextRef(""));
    EXPECT_EQ(Str(part.Text()),
              Lines({"", "0018     2    02 :  global n", "0024     2    01 :  3.000",
                     "0030     2    01 :  02 < 01", "0044     2    if not(01) jump 0084",
                     "0050     3    01 :  global n", "005C     3    02 :  Wait(01), wait",
                     "0070     3    global n <- 02"}) +
                  "endblock");
    TextBuilder none;
    // A limit of 0 lines lists no instruction, unlike -1, which means no limit.
    WriteBytecodeListing(*image, none, 0, 0, -1, 0, TextRef(""));
    EXPECT_EQ(Str(none.Text()), "endblock");
}

TEST(BytecodeListing, HandMadeCodeShowsEveryCallOptionAndStopsAtOpcodeZero) {
    const Image image("var a = 0\na = Pick(a, a)\n");
    // Copy the image and rewrite the call's options in place.
    Image copy = image;
    // The image gives out its code as const. Writing through the cast reaches only the copy's
    // storage.
    auto* code = const_cast<uint32_t*>((*copy).Code());
    int32_t call = -1;
    // Looks at each code word in turn and keeps the index of the last one with a native call
    // opcode. The script makes a single call, to Pick.
    for (int32_t i = 0; i < (*copy).CodeCount(); ++i) {
        if (IsNativeCallOpcode(CodeWordOpcode(code[i]))) call = i;
    }
    ASSERT_GE(call, 0);
    // Replaces only the opcode bits. The rest of the word and the operands after it stay, so the
    // listing still shows the same function and slots, now with both options behind them.
    code[call] = (code[call] & ~kCodeOpcodeMask) | uint32_t(kOpNativeCall + 3);
    TextBuilder out;
    WriteBytecodeListing(*copy, out, 0, call, -1, -1, TextRef(""));
    EXPECT_NE(Str(out.Text()).find("03 :  Pick(01, 02), reserve, wait\r\n"), std::string::npos)
        << Str(out.Text());
    // The listing starts at this very word, so stopping here leaves nothing but "endblock".
    code[call] &= ~kCodeOpcodeMask;  // opcode 0
    TextBuilder stopped;
    WriteBytecodeListing(*copy, stopped, 0, call, -1, -1, TextRef(""));
    EXPECT_EQ(Str(stopped.Text()), "endblock");
}

TEST(SlotUsage, FlagsOfAStretchAndTheLineWhereTheWalkEnded) {
    const Image image(
        "var speed = 2\nvar name = \"gate\"\n"
        "speed = speed + 1\nif speed > 2\n  name = Upper(name, 3)\nend\n");
    // SlotUsage fills one entry for each slot of the buffer, slot 0 included, so the array below
    // needs bufferSize entries.
    ASSERT_EQ((*image).Program(0).bufferSize, 4);
    int32_t flags[4];
    // The stretch is "01 :  2.000" on line 4: slot 2 was loaded before it
    // and is read after it; slot 1 is written inside it.
    EXPECT_EQ(SlotUsage(*image, 0, 0x74 / 4, 0x80 / 4, -1, flags), 4);
    EXPECT_EQ(flags[0], kSlotWrittenBefore);
    EXPECT_EQ(flags[1], kSlotWrittenBefore | kSlotWrittenAfter);
    EXPECT_EQ(flags[2], kSlotWrittenBefore | kSlotReadAfter);
    EXPECT_EQ(flags[3], kSlotWrittenAfter);

    // The comparison reads both loaded slots inside the stretch.
    EXPECT_EQ(SlotUsage(*image, 0, 0x80 / 4, 0x94 / 4, 4, flags), 3);
    EXPECT_EQ(flags[1], kSlotWrittenBefore | kSlotReadInside | kSlotWrittenAfter);
    EXPECT_EQ(flags[2], kSlotWrittenBefore | kSlotReadInside);
    EXPECT_EQ(flags[3], 0);  // line 5 lies past the four lines walked
}

}  // namespace

namespace {

TEST(BytecodeListing, TheEmbeddedTableComesFirst) {
    const Image image(
        "[doors] = table {\r\nfront 1 \"a\"\r\nback 2.5\r\n}\r\n"
        "[mode] = {\r\nslice = 1\r\nwide = (1, 2)\r\n}\r\nvar n = 0\r\n");
    EXPECT_EQ(Listing(*image),
              Lines({"[doors]", "  : front  1  a", "  : back  2.5", "", "[mode]", "  slice: 1",
                     "  wide: (1, 2)", "",
                     "--------------------------------------------------------", "  (buffer) 2",
                     "0000     9    01 :  0.000", "000C     9    global n <- 01", "endblock"}));
}

// Only a table node's children are checked with the image (and read by the
// loader); the listing must not follow the children fields of a value node,
// whatever they hold.
TEST(BytecodeListing, ChildrenOfValueNodesInTheEmbeddedTableAreNotFollowed) {
    const Image image("[mode] = {\r\nslice = 1\r\nwide = (1, 2)\r\n}\r\nvar n = 0\r\n");
    // The listing of the undamaged image is the reference for both damaged copies.
    const std::string expected = Listing(*image);
    ASSERT_NE(expected.find("  slice: 1\r\n"), std::string::npos) << expected;

    // Changes a copy, so each case starts from the intact image. The check must still accept the
    // damaged copy, because only then does the case show that the listing itself has to look at a
    // node's type before using its children.
    const auto damaged = [&](auto damage) {
        Image copy = image;
        auto& table = const_cast<TableImageNode&>((*copy).table);
        damage(table);
        EXPECT_TRUE(CheckScriptImage(copy.storage.data(), copy.size));
        return Listing(*copy);
    };
    // The row "slice" is a number whose children field points at the table's
    // section: the row still lists as its number.
    EXPECT_EQ(damaged([](TableImageNode& table) {
                  // The first child of the table is "mode" and its first child is "slice".
                  // Pointing slice's children back at "mode" makes a circle, so a listing that
                  // followed them would go round without end.
                  TableImageNode& slice = table.children[0].children[0];
                  ASSERT_EQ(slice.type, uint32_t(kScriptNumber));
                  slice.children.Set(1, &table.children[0]);
              }),
              expected);
    // A root of a value type keeps its old children: there is no table to list.
    const std::string code = expected.substr(expected.find("  (buffer)"));
    // With the root no longer a table, its sections and the dashed line below them are gone, and
    // the text begins at the buffer line.
    EXPECT_EQ(damaged([](TableImageNode& table) { table.type = uint32_t(kScriptNumber); }), code);
}

}  // namespace

#ifdef SCRIPT_COMPILER
// The compiler prints the listing on request; a listing that cannot be
// written fails the run instead of passing for a printed one.
TEST(ScriptCompilerListing, OutputThatCannotBeWrittenFailsTheRun) {
    TempFolder temp;
    ASSERT_TRUE(temp.Write("main.script", "var score = 3\n"));
    // The / operator binds tighter than +, so the path is built before it is joined to the
    // command.
    const std::string command = std::string(SCRIPT_COMPILER) + " --list " + temp / "main.script";
    // Gives -1 when the process did not exit by itself, for example after a signal, so a crash
    // cannot pass for an expected exit code.
    const auto exitCode = [](int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; };
    // The same command must first succeed with a normal file, so the failure below can only come
    // from the output.
    EXPECT_EQ(exitCode(std::system((command + " > " + temp / "listing.txt").c_str())), 0);
    EXPECT_NE(temp.Read("listing.txt").find("score"), std::string::npos)
        << temp.Read("listing.txt");
    // On Linux, writes to /dev/full fail as if the disk were full. Buffered output may meet that
    // error only when it is flushed, so the compiler has to check for it up to the end.
    EXPECT_EQ(exitCode(std::system((command + " > /dev/full 2> " + temp / "errors.txt").c_str())),
              1);
    EXPECT_NE(temp.Read("errors.txt").find("the listing cannot be written"), std::string::npos)
        << temp.Read("errors.txt");
}

// An output that is its own source is refused and the source kept; an
// output folder inside the source folder is not read as sources again.
TEST(ScriptCompilerFiles, NeverWritesOverItsSourcesOrReadsItsOwnOutput) {
    const std::string text = "var score = 3\n";
    TempFolder temp;
    ASSERT_TRUE(temp.Write("main.script", text));
    ASSERT_TRUE(temp.Write("src/a.script", text));
    // Runs the compiler through the shell and keeps its error output. Each run overwrites
    // errors.txt, so a check of that file has to follow the run it is about.
    const auto run = [&](const std::string& arguments) {
        const std::string command =
            std::string(SCRIPT_COMPILER) + " " + arguments + " 2> " + temp / "errors.txt";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(run(temp / "main.script" + " " + temp / "main.script"), 1);
    EXPECT_NE(temp.Read("errors.txt").find("its own source"), std::string::npos)
        << temp.Read("errors.txt");
    EXPECT_EQ(temp.Read("main.script"), text);
    // The same rule for folders: with one folder as source and output, each file would be written
    // over itself.
    EXPECT_EQ(run("--dir " + temp / "src" + " " + temp / "src"), 1);
    // An empty output path is refused, not taken for the listing.
    EXPECT_EQ(run(temp / "main.script" + " '' > " + temp / "printed.txt"), 2);
    EXPECT_EQ(temp.Read("printed.txt"), "");
    // The shell turns the two quote marks into an empty argument, which is refused with 2, while
    // an output that is its own source gives 1.
    EXPECT_EQ(run("--root " + temp.path() + " " + temp / "main.script" + " ''"), 2);
    EXPECT_EQ(temp.Read("src/a.script"), text);

    // The second pass is the one that matters: src/out/a.script now exists inside the source
    // folder. Taken as a source, it would produce src/out/out/a.script.
    for (int pass = 0; pass < 2; ++pass) {
        EXPECT_EQ(run("--dir " + temp / "src" + " " + temp / "src/out"), 0)
            << temp.Read("errors.txt");
        EXPECT_EQ(temp.Read("src/a.script"), text);
        EXPECT_FALSE(temp.Read("src/out/a.script").empty());
        EXPECT_TRUE(temp.Read("src/out/out/a.script").empty()) << "pass " << pass;
    }

    // A source that is a link looping on itself fails the run with its
    // name, not with an abort.
    ASSERT_EQ(symlink("loop.script", (temp / "src/loop.script").c_str()), 0);
    EXPECT_EQ(run("--dir " + temp / "src" + " " + temp / "src/out"), 1);
    EXPECT_NE(temp.Read("errors.txt").find("loop.script: cannot read"), std::string::npos)
        << temp.Read("errors.txt");
}
#endif
