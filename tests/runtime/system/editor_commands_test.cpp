/*
 * Starts external editors through the registry and checks the exact arguments they receive. Each
 * fixture test registers a command line, calls one of the open functions, and then waits for the
 * file in which the started script has written its arguments. The script runs as a process of its
 * own, so the result arrives some time after the call returns. A test that starts it twice must
 * delete that file in between, or it would read the first run's arguments again.
 */
#include "runtime/system/editor_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/kernel/kernel.h"
#include "runtime/system/registry_key.h"
#include "support/temp_folder.h"

using namespace runtime;

namespace {

// A registered program that writes its argument vector, one per line, and
// then a marker so the test knows it has finished.
class EditorCommands : public testing::Test {
protected:
    void SetUp() override {
        platform::SetRegistryFile((folder_ / "registry").c_str());
        // The script writes to a ".part" file and renames it at the end, so args.txt appears only
        // once it is complete. The blank in the script's name makes wrong splitting of the program
        // path show up.
        ASSERT_TRUE(
            folder_.Write("bin/record args.sh",
                          "#!/bin/sh\n"
                          "out=\"$(dirname \"$0\")/../args.txt\"\n"
                          "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.part\"\n"
                          "mv \"$out.part\" \"$out\"\n"));
        // Without the execute permission the script could not be started as a program.
        chmod((folder_ / "bin/record args.sh").c_str(), 0755);
    }
    void TearDown() override { platform::SetRegistryFile(nullptr); }

    // Stores the command as the key's unnamed default value. Registering the same key again
    // replaces the command.
    void Register(const char* key, const std::string& value) {
        RegistryKey k;
        k.Create(platform::kHkeyLocalMachine, key);
        k.WriteStringA(TextRef(value.c_str()), nullptr);
    }
    std::string Program() const { return folder_ / "bin/record args.sh"; }
    // What the program received, once it has run.
    std::string Received() const {
        // Waits up to 500 times 10 ms, about five seconds. The text returned after that matches no
        // expected arguments, so the comparison fails and says why.
        for (int i = 0; i < 500; ++i) {
            if (access((folder_ / "args.txt").c_str(), F_OK) == 0) return folder_.Read("args.txt");
            platform::Sleep(10);
        }
        return "<nothing started>";
    }
    Path PathOf(const std::string& relative) const {
        // Engine paths carry a drive; it stands for the file system's root.
        const std::string full = "C:" + (folder_ / relative);
        // Widens byte by byte, which is right for ASCII paths only.
        std::u16string wide(full.begin(), full.end());
        return Path(WTextRef(wide.c_str(), static_cast<int32_t>(wide.size())));
    }

    TempFolder folder_;
};

// The line is passed counted from 0 and reaches the program counted from 1, so 0 becomes -goto:1.
// Of the registered text only the program is used: neither "%1" nor --unused arrives.
TEST_F(EditorCommands, ScriptEditorGetsThePathAndTheLineAsArgumentsOfTheirOwn) {
    // A registered command line: the program is its first argument.
    Register(kScriptEditorKey, "\"" + Program() + "\" \"%1\" --unused");
    folder_.Write("scripts/my main.script", "");
    OpenScriptInEditor(nullptr, PathOf("scripts/my main.script"), 0);
    EXPECT_EQ(Received(), folder_ / "scripts/my main.script\n-goto:1\n");
}

// A line of -1 leaves the -goto argument out. The semicolon, blanks, quotes and $(x) would be
// split or expanded if the path went through a shell; here it must arrive as one unchanged
// argument.
TEST_F(EditorCommands, ScriptEditorWithoutALineAndWithShellCharactersInThePath) {
    Register(kScriptEditorKey, "\"" + Program() + "\"");
    folder_.Write("a;b $(x) 'q'.script", "");
    OpenScriptInEditor(nullptr, PathOf("a;b $(x) 'q'.script"), -1);
    EXPECT_EQ(Received(), folder_ / "a;b $(x) 'q'.script\n");
}

// The whole registered value is the program's path, so it needs no quotes despite its blank.
TEST_F(EditorCommands, ImageEditorGetsThePathUnquoted) {
    Register(kImageEditorKey, Program());
    OpenInImageEditor(nullptr, true, PathOf("images/big picture.psd"));
    EXPECT_EQ(Received(), folder_ / "images/big picture.psd\n");
}

// %2 stands before %1, so the second folder comes first. %1 has no quotes around it, yet its
// folder name with a blank stays one argument; /compare is not passed on.
TEST_F(EditorCommands, FolderCommandPlacesTheFoldersWhereItsMarksSay) {
    Register(kFolderCommandKey, "\"" + Program() + "\" /compare \"%2\" %1");
    OpenFolderWithShellCommand(nullptr, PathOf("first folder"), PathOf("second folder"));
    EXPECT_EQ(Received(), (folder_ / "second folder\n") + (folder_ / "first folder\n"));
}

TEST_F(EditorCommands, RelativePathsThatLookLikeOptionsStayPaths) {
    // A relative name that begins with "-" reaches the program as a path
    // ("./" before it), never as one of its options.
    Register(kScriptEditorKey, "\"" + Program() + "\"");
    OpenScriptInEditor(nullptr, Path(WTextRef(u"--exec=x.script")), 4);
    EXPECT_EQ(Received(), "./--exec=x.script\n-goto:5\n");
    // Otherwise Received would find the file of the run before and return at once.
    unlink((folder_ / "args.txt").c_str());
    Register(kImageEditorKey, Program());
    OpenInImageEditor(nullptr, false, Path(WTextRef(u"-n.psd")));
    EXPECT_EQ(Received(), "./-n.psd\n");
    unlink((folder_ / "args.txt").c_str());
    Register(kFolderCommandKey, "\"" + Program() + "\" %1 %2");
    // Only a leading "-" gets the prefix: "a-b" has its dash inside and stays as it is.
    OpenFolderWithShellCommand(nullptr, Path(WTextRef(u"-r")), Path(WTextRef(u"a-b")));
    EXPECT_EQ(Received(), "./-r\na-b\n");
}

TEST_F(EditorCommands, NothingStartsWithoutAProgram) {
    OpenScriptInEditor(nullptr, PathOf("x.script"), 3);  // no key
    Register(kScriptEditorKey, "");
    OpenScriptInEditor(nullptr, PathOf("x.script"), 3);  // empty value
    Register(kFolderCommandKey, "\"" + (folder_ / "bin/missing") + "\" %1");
    OpenFolderWithShellCommand(nullptr, PathOf("a"), PathOf("b"));
    // Gives a program started by mistake time to leave its file before the check that there is
    // none.
    platform::Sleep(50);
    EXPECT_NE(access((folder_ / "args.txt").c_str(), F_OK), 0);
}

TEST(EditorText, QuotingAndJoining) {
    const Path path(WTextRef(u"C:\\game\\my scripts\\main.script"));
    EXPECT_TRUE(QuotePath(path).Equals(u"\"C:\\game\\my scripts\\main.script\""));
    const WString wide = WString::FromCString(u"middle");
    EXPECT_TRUE(ConcatWCStrWide(u"left ", wide).Equals(u"left middle"));
    EXPECT_TRUE(ConcatWideWCStr(wide, u" right").Equals(u"middle right"));
    EXPECT_TRUE(ConcatWCStrWide(u"", WString()).IsEmpty());
}

}  // namespace
