#include "script/shells/setup_script_functions.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "script/vm/script_module.h"
#include "shell/reports/crash_report.h"
#include "started_global_shell.h"
#include "support/crash_report_fixture.h"
#include "support/line_recorder.h"
#include "support/python_reference.h"

using namespace runtime;
using namespace shell;
using namespace script;

namespace {

// The bytes that lower-case hex digits stand for.
std::string FromHex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// The archive listing's entries: name and content, in archive order.
std::vector<std::pair<std::string, std::string>> Entries(const std::string& listing) {
    std::vector<std::pair<std::string, std::string>> entries;
    std::istringstream lines(listing);
    std::string line;
    std::getline(lines, line);  // the testzip verdict
    EXPECT_EQ(line, "ok");
    while (std::getline(lines, line)) {
        const size_t equals = line.find('=');
        entries.emplace_back(line.substr(0, equals), FromHex(line.substr(equals + 1)));
    }
    return entries;
}

// A crash report from a script on the global shell as start-up leaves it,
// so the overview is the shell's own.
class SystemCrashTest : public test_support::CrashReportFixture {
protected:
    ScriptModule* Load(const std::string& source) {
        return shell_.Load(source, "script\\crash.script");
    }

    test_script::StartedGlobalShell shell_;
};

TEST_F(SystemCrashTest, AScriptCallingItLeavesTheArchiveAndEndsTheProcess) {
    ASSERT_TRUE(folder_.MakeFolder("user"));
    ScriptModule* module = Load("var before = 7\nSystemCrash()\nvar after = 8\n");
    ASSERT_NE(module, nullptr);
    EXPECT_EXIT(module->RunTopLevel(), ::testing::ExitedWithCode(static_cast<int>(kCrashExitCode)),
                "");

    std::string shown = "saved report: C:" + folder_.path() + "/user/bugreport/crash1.zip";
    for (char& c : shown) c = c == '/' ? '\\' : c;
    const std::string log = LogText();
    const size_t saved = log.find(shown);
    ASSERT_NE(saved, std::string::npos) << log;
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    const auto entries = Entries(ListArchive(folder_ / "user/bugreport/crash1.zip"));
    ASSERT_EQ(entries.size(), 3u);
    // The profile's state as the profiles give it at that moment.
    EXPECT_EQ(entries[0].first, kCrashEntryProfileState);
    EXPECT_EQ(entries[0].second, profile_.bytes);
    // The log of this run up to the report.
    EXPECT_EQ(entries[1].first, kCrashEntryLog);
    EXPECT_EQ(entries[1].second, log.substr(0, saved));
    EXPECT_NE(entries[1].second.find("before the crash\r\nSystemCrash\r\n"), std::string::npos);
    // The overview of the running scripts: the caller is still running, and
    // what follows the call never ran.
    EXPECT_EQ(entries[2].first, kCrashEntryDump);
    const std::string& dump = entries[2].second;
    const size_t details = dump.find("-----details");
    EXPECT_EQ(dump.rfind("-----overview", 0), 0u) << dump;
    ASSERT_NE(details, std::string::npos) << dump;
    EXPECT_LT(dump.find("script\\crash.script"), details) << dump;
    EXPECT_NE(dump.find("before = 7", details), std::string::npos) << dump;
    EXPECT_NE(dump.find("after = <0>", details), std::string::npos) << dump;
}

TEST_F(SystemCrashTest, ItTakesNoArguments) {
    test_support::LogRecorder errors(test_support::LogRecorder::kErrorLines);
    ScriptModule* module = Load("SystemCrash(1)\nvar r = 5\n");
    ASSERT_NE(module, nullptr);
    module->RunTopLevel();
    EXPECT_EQ(module->GetGlobalNumber(TextRef("r")), 5.0f);
    ASSERT_EQ(errors.lines.size(), 1u) << errors.Text();
    EXPECT_EQ(errors.lines[0].text.rfind("script\\crash.script 001: Function not found", 0), 0u)
        << errors.Text();
    EXPECT_TRUE(folder_.Read("user/bugreport/crash1.zip").empty());
    EXPECT_EQ(profile_.requests, 0);
}

}  // namespace
