#include "platform/shell/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/temp_folder.h"

using namespace platform;

namespace {

// Sets an environment variable for one test.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        const char* old = getenv(name);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedVariable() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    bool had_;
    std::string old_;
};

std::string Folder(UserFolder which) {
    char out[4096];
    const size_t n = GetUserFolder(which, out, sizeof(out));
    return n > 0 && n < sizeof(out) ? std::string(out) : std::string();
}

TEST(ShellLayer, UserFoldersFollowTheBaseDirectoryRules) {
    TempFolder home;
    ScopedVariable h("HOME", home.path().c_str());
    {
        ScopedVariable c("XDG_CONFIG_HOME", nullptr);
        ScopedVariable d("XDG_DATA_HOME", "relative/is/ignored");
        EXPECT_EQ(Folder(UserFolder::AppData), home / ".config");
        EXPECT_EQ(Folder(UserFolder::LocalAppData), home / ".local/share");
        EXPECT_EQ(Folder(UserFolder::Documents), home / "Documents");
        EXPECT_EQ(Folder(UserFolder::Profile), home.path());
    }
    {
        // Without HOME only an absolute variable names a folder; nothing
        // falls back to the file system's root.
        ScopedVariable noHome("HOME", nullptr);
        ScopedVariable c("XDG_CONFIG_HOME", nullptr);
        ScopedVariable d("XDG_DATA_HOME", (home / "data").c_str());
        EXPECT_EQ(Folder(UserFolder::AppData), "");
        EXPECT_EQ(Folder(UserFolder::LocalAppData), home / "data");
        EXPECT_EQ(Folder(UserFolder::Documents), "");
        EXPECT_EQ(Folder(UserFolder::Profile), "");
    }
    ScopedVariable c("XDG_CONFIG_HOME", (home / "cfg").c_str());
    ASSERT_TRUE(home.Write("cfg/user-dirs.dirs",
                           "# written by xdg-user-dirs-update\n"
                           "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                           "XDG_DOCUMENTS_DIR=\"$HOME/My Documents\"\n"));
    EXPECT_EQ(Folder(UserFolder::AppData), home / "cfg");
    EXPECT_EQ(Folder(UserFolder::Documents), home / "My Documents");
}

TEST(ShellLayer, ProgramsGetTheirArgumentsAsGivenWithoutAShell) {
    TempFolder folder;
    const std::string script = folder / "record.sh";
    const std::string out = folder / "args.txt";
    ASSERT_TRUE(
        folder.Write("record.sh",
                     "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$OUT\"\n"
                     "exit 3\n"));
    chmod(script.c_str(), 0755);
    ScopedVariable o("OUT", out.c_str());
    const char* arguments[] = {"two words", "$HOME;`id` \"q\"", "*"};
    ProcessId child = 0;
    ASSERT_TRUE(StartProgram(script.c_str(), arguments, 3, &child));
    int32_t status = -1;
    ASSERT_TRUE(WaitProgram(child, 5000, &status));
    EXPECT_EQ(status, 3);
    EXPECT_EQ(folder.Read("args.txt"), "two words\n$HOME;`id` \"q\"\n*\n");
    EXPECT_FALSE(StartProgram((folder / "missing").c_str(), nullptr, 0));
}

// A program whose id was handed out has ended, and another program is started
// before anyone waits for the first: the wait still reports the end and its
// status. The start's tidying up of ended children took it, and the wait
// said the program had not ended.
TEST(ShellLayer, AWaitFindsAProgramThatEndedBeforeTheNextStart) {
    const char* arguments[] = {"-c", "exit 3"};
    ProcessId child = 0;
    ASSERT_TRUE(StartProgram("/bin/sh", arguments, 2, &child));
    // Until it has ended, leaving it to be waited for.
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    const char* quiet[] = {"-c", "exit 0"};
    ASSERT_TRUE(StartProgram("/bin/sh", quiet, 2));
    int32_t status = -1;
    EXPECT_TRUE(WaitProgram(child, 1000, &status));
    EXPECT_EQ(status, 3);
}

}  // namespace
