// Script errors never stop the game: through the game's global script shell
// they become lines of the debug log, and neither they nor debugger
// positions write the crash report archive.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/base/debug_log.h"
#include "runtime/base/mspace.h"
#include "runtime/files/path.h"
#include "runtime/files/project_folders.h"
#include "script/shells/script_shell2.h"
#include "script/vm/script_context.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"
#include "script/vm/script_object_class.h"
#include "script/vm/script_value_services.h"
#include "shell/reports/crash_report.h"
#include "support/script_compile.h"
#include "support/temp_folder.h"

using namespace runtime;
using namespace shell;
using namespace script;

namespace {

// Runs scripts against the process-wide debug log, project folders and script shell, with the log
// and the user folder placed in a temporary folder. TearDown restores or resets these, so that
// later tests do not see them.
class ScriptErrorsTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterCoreScriptClasses();
        const std::u16string log = Wide("C:" + folder_ / "game.log");
        ASSERT_TRUE(g_debugLog.Open(WTextRef(log.c_str()), false, true));
        InstallDebugLogHooks();
        savedUser_ = g_projectFolders.userFolder;
        g_projectFolders.userFolder = Path(("C:" + folder_ / "user/").c_str());
        // The shell is global and its sink counts errors, so it is reset first: the test expects
        // an exact count.
        ResetGlobalScriptShell();
        GlobalScriptShell().InstallHooks();
    }
    void TearDown() override {
        // The run hooks come out before the shell that installed them is reset.
        InstallScriptRunHooks(nullptr);
        ResetGlobalScriptShell();
        ResetScriptValueServices();
        g_projectFolders.userFolder = savedUser_;
        g_debugLog.Reset();
    }
    std::string LogText() const {
        const std::string bytes = folder_.Read("game.log");
        std::string text;
        // The log stores two bytes per character after two leading bytes. Keeping the first byte
        // of each pair is enough for plain ASCII text: 8 bytes give 3 characters, from offsets 2,
        // 4 and 6.
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) text += bytes[i];
        return text;
    }
    // Where the crash report archive goes for this user folder.
    bool ArchiveWritten() const {
        std::string name = folder_ / "user/" + kCrashReportName;
        // The path goes to a POSIX call, which takes only forward slashes as separators.
        for (char& c : name) c = c == '\\' ? '/' : c;
        return access(name.c_str(), F_OK) == 0;
    }

    TempFolder folder_;
    Path savedUser_;
};

TEST_F(ScriptErrorsTest, ErrorsAndPositionsAreLoggedWithoutACrashReport) {
    ScriptContext context;
    GlobalScriptShell().AttachContext(context);
    ScriptModule* module = test_support::LoadTestModule(
        context,
        "import gone \"gone\"\nimport w weird(\"x\")\nvar a = {1}\nvar b = a[4]\nvar after = 7\n",
        "script\\broken.script", 0);
    ASSERT_NE(module, nullptr);
    module->RunTopLevel();
    GlobalScriptShell().ReportWithFlags(TextRef("script\\broken.script"), 3, TextRef("run"),
                                        kScriptReportPosition);

    EXPECT_EQ(module->GetGlobalNumber(TextRef("after")), 7.0f);
    const std::string log = LogText();
    EXPECT_NE(log.find("script\\broken.script 001: missing script\\gone.script"), std::string::npos)
        << log;
    EXPECT_NE(log.find("script\\broken.script 002: invalid import type"), std::string::npos) << log;
    EXPECT_NE(log.find("script\\broken.script 004: "), std::string::npos) << log;
    EXPECT_NE(log.find("script\\broken.script 004: run"), std::string::npos) << log;
    // Two failed imports and the bad index make three; the position report is logged but not
    // counted.
    EXPECT_EQ(GlobalScriptShell().Sink2().errorCount, 3);
    EXPECT_FALSE(ArchiveWritten());
}

}  // namespace
