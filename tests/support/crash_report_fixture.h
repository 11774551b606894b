// Where a crash report lands in tests: a fresh log file that already holds
// one line, a user folder inside a temporary folder, and the profiles' side
// answered by a fake. The archive is read back through Python's zipfile.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/files/files.h"
#include "runtime/base/debug_log.h"
#include "runtime/files/data_stream.h"
#include "runtime/files/path.h"
#include "runtime/files/project_folders.h"
#include "shell/reports/crash_report.h"
#include "support/python_reference.h"
#include "support/temp_folder.h"

namespace test_support {

// The profiles' side: the given bytes as the state (none while absent),
// and how often the report asked.
class FakeProfileState final : public shell::ProfileStateLink {
public:
    bool WriteProfileState(runtime::DataStream& out) override {
        ++requests;
        if (absent) return false;
        out.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
        return true;
    }

    std::string bytes = std::string("options table bytes\x01\x02", 21);
    bool absent = false;
    int32_t requests = 0;
};

// Lists an archive's entries as "name=hex(content)" lines after testzip;
// "game.log" comes as narrow text (the log is UTF-16).
constexpr char kListCrashArchive[] = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    print("bad" if z.testzip() else "ok")
    for info in z.infolist():
        data = z.read(info)
        if info.filename == "game.log":
            data = data.decode("utf-16").encode()
        print(info.filename + "=" + data.hex())
)";

class CrashReportFixture : public ::testing::Test {
protected:
    void SetUp() override {
        logPath_ = "C:" + folder_ / "game.log";
        const std::u16string wide = Wide(logPath_);
        ASSERT_TRUE(runtime::g_debugLog.Open(runtime::WTextRef(wide.c_str()), false, true));
        runtime::g_debugLog.Write(runtime::TextRef("before the crash"));
        savedUser_ = runtime::g_projectFolders.userFolder;
        runtime::g_projectFolders.userFolder = runtime::Path(("C:" + folder_ / "user").c_str());
        shell::SetProfileStateLink(&profile_);
    }
    void TearDown() override {
        shell::SetProfileStateLink(nullptr);
        runtime::g_projectFolders.userFolder = savedUser_;
        runtime::g_debugLog.Reset();
        platform::SetWriteFaultAfter(-1);
    }

    // The log file as narrow text (every unit's low byte).
    std::string LogText() const {
        const std::string bytes = folder_.Read("game.log");
        std::string text;
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) text += bytes[i];
        return text;
    }

    std::string ListArchive(const std::string& file) const {
        bool ok = false;
        const std::string out = RunPython(kListCrashArchive, {file}, &ok);
        EXPECT_TRUE(ok) << out;
        return out;
    }

    TempFolder folder_;
    std::string logPath_;
    runtime::Path savedUser_;
    FakeProfileState profile_;
};

}  // namespace test_support
