/*
 * Writes crash reports into a temporary folder and inspects the resulting zip archive and log. The
 * fixture supplies the folder, a profile state and the log, and this class adds an overview
 * writer, so a full archive has three entries: profileState, game.log and dump.txt. Archive
 * contents are listed through Python, and tests that need this skip their remaining checks where
 * it is absent. The report sources are global and are reset after each test.
 */
#include "shell/reports/crash_report.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/files/files.h"
#include "runtime/base/debug_log.h"
#include "runtime/base/log_history.h"
#include "runtime/files/block_arena.h"
#include "runtime/files/path.h"
#include "runtime/files/project_folders.h"
#include "support/crash_report_fixture.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"

using namespace runtime;
using namespace shell;

namespace {

constexpr char kOverview[] = "-----overview-----\r\n\r\nmain.script 1A2B\r\n";

void WriteOverview(BlockArena& arena) {
    // The size leaves out the terminating zero, so dump.txt holds exactly the text. If the arena
    // has no room, nothing is written.
    void* bytes = arena.Alloc(sizeof kOverview - 1);
    if (bytes != nullptr) memcpy(bytes, kOverview, sizeof kOverview - 1);
}

class CrashReportTest : public test_support::CrashReportFixture {
protected:
    void SetUp() override {
        CrashReportFixture::SetUp();
        CrashReportSources sources;
        sources.writeOverview = WriteOverview;
        SetCrashReportSources(sources);
    }
    void TearDown() override {
        SetCrashReportSources(CrashReportSources());
        CrashReportFixture::TearDown();
    }
};

}  // namespace

TEST_F(CrashReportTest, ArchiveHoldsStateLogAndOverviewInAMadeFolder) {
    // Only the user folder exists beforehand; the report has to create bugreport inside it.
    ASSERT_TRUE(folder_.MakeFolder("user"));
    ASSERT_TRUE(WriteCrashReport());
    const std::string archive = folder_ / "user/bugreport/crash1.zip";
    std::string shown = "saved report: C:" + folder_.path() + "/user/bugreport/crash1.zip";
    // The log names the archive by its Windows path, with a drive letter and backslashes, while
    // the test opens it by the host path.
    for (char& c : shown) c = c == '/' ? '\\' : c;
    EXPECT_NE(LogText().find(shown), std::string::npos) << LogText();
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    const std::string listing = ListArchive(archive);
    const std::string log = LogText();
    // The log is packed before the "saved report" line is written, so the archived copy must end
    // where that line begins.
    const std::string logAtCrash = log.substr(0, log.find("saved report"));
    EXPECT_EQ(profile_.requests, 1);
    EXPECT_EQ(listing, "ok\nprofileState=" + HexBytes(profile_.bytes) +
                           "\ngame.log=" + HexBytes(logAtCrash.substr(0, logAtCrash.size())) +
                           "\ndump.txt=" + HexBytes(kOverview) + "\n");
    EXPECT_NE(logAtCrash.find("before the crash\r\nSystemCrash\r\n"), std::string::npos);
    // Nothing but the archive was written: no profile file at the debug-save place.
    EXPECT_TRUE(folder_.Read("user/debugSave/profileState").empty());
}

TEST_F(CrashReportTest, SecondReportReplacesTheFirst) {
    ASSERT_TRUE(folder_.Write("user/bugreport/crash1.zip", "an older report"));
    ASSERT_TRUE(WriteCrashReport());
    // This line can only be found in the archive if the second report packs the log anew and
    // replaces the first archive.
    g_debugLog.Write(TextRef("between the crashes"));
    ASSERT_TRUE(WriteCrashReport());
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    const std::string listing = ListArchive(folder_ / "user/bugreport/crash1.zip");
    EXPECT_EQ(listing.rfind("ok\nprofileState=", 0), 0u) << listing;
    EXPECT_NE(listing.find(HexBytes("between the crashes")), std::string::npos);
}

TEST_F(CrashReportTest, EntriesWithoutSourcesAreLeftOut) {
    SetCrashReportSources(CrashReportSources());
    // The profiles' stand-in has no state.
    SetProfileStateLink(nullptr);
    // The user folder is now the temporary folder itself, so the archive lies directly under
    // bugreport.
    g_projectFolders.userFolder = Path(("C:" + folder_.path()).c_str());
    ASSERT_TRUE(WriteCrashReport());
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    const std::string listing = ListArchive(folder_ / "bugreport/crash1.zip");
    EXPECT_EQ(listing.rfind("ok\ngame.log=", 0), 0u) << listing;
    EXPECT_EQ(listing.find("profileState"), std::string::npos);
    EXPECT_EQ(listing.find("dump.txt"), std::string::npos);
}

TEST_F(CrashReportTest, WithoutUserFolderTheReportLandsInTheWorkingFolder) {
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(folder_.path().c_str()), 0);
    g_projectFolders.userFolder = Path();
    const bool written = WriteCrashReport();
    // The working folder is restored before the result is checked, so a failed report does not
    // leave later tests running in the temporary folder.
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_TRUE(written);
    // PK\x03\x04 is the signature that opens a zip file's first entry.
    EXPECT_EQ(folder_.Read("bugreport/crash1.zip").substr(0, 4), "PK\x03\x04");
}

TEST_F(CrashReportTest, FailedWriteKeepsTheOldArchiveAndIsReported) {
    ASSERT_TRUE(folder_.Write("user/bugreport/crash1.zip", "an older report"));
    // The fault stops the log file too: read the lines from the history.
    LogHistory history;
    g_debugLog.SetHistory(&history);
    // The fault lets the write begin and fail partway, and -1 turns it off again. The older
    // archive must survive, so it may not be overwritten before the new one is complete.
    platform::SetWriteFaultAfter(40);
    EXPECT_FALSE(WriteCrashReport());
    platform::SetWriteFaultAfter(-1);
    // The history is a local object, so the global log has to let go of it before the test
    // returns.
    g_debugLog.SetHistory(nullptr);
    EXPECT_EQ(folder_.Read("user/bugreport/crash1.zip"), "an older report");
    std::string log;
    for (int32_t i = 0; i < history.Count(); ++i) {
        const WString& line = history.Entry(i).text;
        // Narrowing each wide character is enough here, as the expected messages are plain ASCII.
        for (int32_t k = 0; k < line.Length(); ++k) log += char(line[k]);
        log += "\n";
    }
    EXPECT_NE(log.find("crash report not written: Error writing to file"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("saved report"), std::string::npos);
}

TEST_F(CrashReportTest, FolderThatCannotBeMadeIsReported) {
    // A file where the report folder should be: root may write anywhere, so
    // a permission bit would not stop it.
    ASSERT_TRUE(folder_.Write("user/bugreport", "not a folder"));
    EXPECT_FALSE(WriteCrashReport());
    EXPECT_EQ(folder_.Read("user/bugreport"), "not a folder");
    const std::string log = LogText();
    EXPECT_NE(log.find("crash report not written: Couldn't create/open file"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("saved report"), std::string::npos);
}

TEST_F(CrashReportTest, SystemCrashEndsTheProcessAfterTheReport) {
    ASSERT_TRUE(folder_.MakeFolder("user"));
    // The crash runs in a child process, so this one survives. The archive is still visible
    // afterwards because both share the file system.
    EXPECT_EXIT(SystemCrash(), ::testing::ExitedWithCode(static_cast<int>(kCrashExitCode)), "");
    EXPECT_EQ(folder_.Read("user/bugreport/crash1.zip").substr(0, 4), "PK\x03\x04");
}
