#include "shell/app/app_startup.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/files/files.h"
#include "platform/kernel/module_table.h"
#include "platform/registry/registry.h"
#include "runtime/base/core_scheduler.h"
#include "runtime/base/debug_log.h"
#include "runtime/base/mt_random.h"
#include "runtime/base/path_finder_switch.h"
#include "runtime/content/data_context.h"
#include "runtime/files/project_folders.h"
#include "runtime/system/registry_key.h"
#include "shell/app/app_lifecycle.h"
#include "shell/app/display_start.h"
#include "shell/app/handler_registry.h"
#include "shell/app/setup_record.h"
#include "shell/app/shell_handler.h"
#include "shell/app/system_keys.h"
#include "shell/reports/frame_stats.h"
#include "startup_fixture.h"
#include "support/temp_folder.h"

using namespace runtime;
using namespace shell;

namespace {

// As the program does: the components start-up checks are there.
const bool g_componentsRegistered = [] {
    platform::RegisterModule(kSoundComponent, nullptr, 0);
    platform::RegisterModule(kDirect3DComponent, nullptr, 0);
    platform::RegisterModule(kVideoComponent, nullptr, 0);
    return true;
}();

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

class StartupTest : public testing::Test {
protected:
    void SetUp() override {
        platform::SetRegistryFile((folder_ / "registry").c_str());
        const std::u16string log = Wide(folder_ / "startup.log");
        ASSERT_TRUE(g_debugLog.Open(WTextRef(log.c_str()), false, true));
    }
    void TearDown() override {
        g_debugLog.Reset();
        platform::SetRegistryFile(nullptr);
        g_systemKeys.Clear();
        unsetenv("LC_ALL");
    }

    TempFolder folder_;
};

}  // namespace

std::vector<std::string> LogFileLines() {
    char path[platform::kMaxSystemPath];
    std::vector<std::string> lines;
    if (!platform::SystemPathOf(platform::FileName(g_debugLog.Path()), path, sizeof(path)))
        return lines;
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    std::string line;
    // UTF-16LE after the byte-order mark; lines end with CR LF.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
        const char c = bytes[i];
        if (c == '\r') continue;
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    return lines;
}

TEST_F(StartupTest, LanguageComesFromTheInstallKeyThenFromTheUser) {
    FakeMaster master;
    master.languages = {{0x0407, "german"}, {0x040C, "french"}, {0x0409, "english"}};
    setenv("LC_ALL", "fr_FR.UTF-8", 1);
    struct Case {
        std::string instKey;
        int64_t registryLanguage;  // -1: no value
        const char* expected;
    };
    const Case cases[] = {
        {"Software\\Demo", 0x0407, "german"},
        {"Software\\Demo", -1, "french"},
        {"Software\\Demo", 0x0419, "french"},  // a language the master does not have
        {"", 0x0407, "french"},
        // A zero ends the key path the registry reads: such a path names no key.
        {std::string("Software\\Demo\0x", 15), 0x0407, "french"},
    };
    for (const Case& c : cases) {
        RegistryKey key;
        key.Create(platform::kHkeyLocalMachine, "Software\\Demo");
        if (c.registryLanguage >= 0)
            key.WriteDword(uint32_t(c.registryLanguage), kLanguageValue);
        else
            key.DeleteValue(kLanguageValue);
        key.Close();
        g_systemKeys.INSTKEY = String(c.instKey.data(), int32_t(c.instKey.size()));
        master.selected.clear();
        SelectUiLanguage(master);
        EXPECT_EQ(master.selected, c.expected) << c.instKey << " " << c.registryLanguage;
    }
}

TEST_F(StartupTest, MissingComponentIsLoggedWithItsSystemText) {
    FakeMaster master;
    master.texts["sys_component_missing"] = u"%s is missing";
    ReportMissingComponent(master, "d3d9.dll", platform::kErrorModuleNotFound);
    const std::vector<std::string> lines = LogFileLines();
    EXPECT_TRUE(Contains(lines, "error: 0000007E loading d3d9.dll"));
    EXPECT_TRUE(Contains(lines, "The specified module could not be found."));
}

TEST_F(StartupTest, CommandLineLinesEveryArgumentAfterTheProgram) {
    LogCommandLine(kCommandLinePrefix);
    LogOsVersion();
    const std::vector<std::string> lines = LogFileLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind(kCommandLinePrefix, 0), 0u);
    EXPECT_EQ(lines[1].rfind("OS version ", 0), 0u);
    EXPECT_NE(lines[1].find('.'), std::string::npos);
}

namespace {

// A whole start-up in a home of its own: the registry, the documents folder
// (where the profile folder and its log go) and the lock folder are the
// test's.
class AppStartupTest : public testing::Test {
protected:
    void SetUp() override {
        for (const char* name : kVariables) {
            const char* value = getenv(name);
            saved_.emplace_back(value != nullptr, value != nullptr ? value : "");
        }
        setenv("HOME", folder_.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (folder_ / "share").c_str(), 1);
        platform::SetRegistryFile((folder_ / "registry").c_str());
        previous_ = SetStartupServices(FakeStartupServices());
        g_fakeSystemTable = {{"PROFILEKEY", "Software\\Test"},
                             {"InstallGuid", "{test-lock}"},
                             {"OnlineServer", "http://localhost"}};
        RegistryKey key;
        key.Create(platform::kHkeyCurrentUser, "Software\\Test");
        key.WriteValue(WTextRef(u"Test Profile"), kProfileValue);
    }
    void TearDown() override {
        SetStartupServices(previous_);
        platform::SetRegistryFile(nullptr);
        for (size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i].first)
                setenv(kVariables[i], saved_[i].second.c_str(), 1);
            else
                unsetenv(kVariables[i]);
        }
    }

    // A start-up that takes no user folder logs beside the program, into a
    // file every test process of this program shares and starts afresh: a
    // test that reads what start-up logged keeps its log here instead.
    void LogInTestFolder() {
        const std::u16string log = Wide(folder_ / "startup.log");
        ASSERT_TRUE(g_debugLog.Open(WTextRef(log.c_str()), false, true));
    }

    // Runs one test of this suite in a child of this program, started
    // through the launcher (environment and a command before the program).
    void ExpectChildPasses(const std::string& launcher, const char* test) {
        char program[4096];
        const ssize_t n = readlink("/proc/self/exe", program, sizeof(program) - 1);
        ASSERT_GT(n, 0);
        program[n] = 0;
        const std::string out = folder_ / "child.txt";
        const std::string command = launcher + " " + program + " --gtest_filter=AppStartupTest." +
                                    test + " > " + out + " 2>&1";
        const int status = system(command.c_str());
        std::ifstream file(out);
        const std::string text((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
        EXPECT_EQ(status, 0) << text;
        EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
    }

    static constexpr const char* kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"};
    TempFolder folder_;
    StartupServices previous_;
    std::vector<std::pair<bool, std::string>> saved_;
};

std::string UserFolderText() {
    const WString wide = g_projectFolders.userFolder.ToWide();
    std::string text;
    for (int32_t i = 0; i < wide.Length(); ++i) text.push_back(char(wide[i]));
    return text;
}

}  // namespace

TEST_F(AppStartupTest, StartsInTheProfileFolderAndShutsDown) {
    ASSERT_TRUE(AppStartup());
    EXPECT_EQ(g_systemKeys.OnlineServer.Length(), 16);
    ASSERT_NE(g_handlerRegistry.CurrentShellHandler(), nullptr);  // the base handler
    EXPECT_TRUE(HoldsInstanceLock());
    EXPECT_NE(UserFolderText().find("Documents\\Test Profile"), std::string::npos);
    EXPECT_EQ(g_debugLog.Path()[0], u'C');
    const std::vector<std::string> lines = LogFileLines();
    // The log opens in the profile folder; the header lines follow in order.
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0].rfind("  build ", 0), 0u);
    EXPECT_EQ(lines[1].rfind("OS version ", 0), 0u);
    EXPECT_EQ(lines[2].rfind(kCommandLinePrefix, 0), 0u);
    EXPECT_EQ(lines[3].rfind("target \"", 0), 0u);
    EXPECT_TRUE(Contains(lines, kStartupRule));
    // The text package master is the data context's.
    ASSERT_NE(StartupTextMaster(), nullptr);
    EXPECT_EQ(g_dataContext.textPackages, StartupTextMaster());
    AppShutdown(1);
    EXPECT_EQ(g_dataContext.textPackages, nullptr);
    EXPECT_EQ(StartupTextMaster(), nullptr);
    EXPECT_FALSE(HoldsInstanceLock());
    EXPECT_TRUE(g_systemKeys.OnlineServer.IsEmpty());
    EXPECT_EQ(g_handlerRegistry.CurrentShellHandler(), nullptr);
    EXPECT_TRUE(g_projectFolders.dataFolder.IsEmpty());
}

// A text package whose setup path text composes the profile folder "Composed".
static TextPackageMaster* MasterComposingTheProfile() {
    auto* master = new FakeMaster;
    master->texts[kSetupPathText] = u"Composed";
    return master;
}

TEST_F(AppStartupTest, FirstStartComposesTheProfileFromTheSetupPathText) {
    RegistryKey key;
    ASSERT_TRUE(key.Open(platform::kHkeyCurrentUser, "Software\\Test"));
    key.DeleteValue(kProfileValue);
    key.Close();
    StartupServices services = FakeStartupServices();
    services.createTextPackageMaster = MasterComposingTheProfile;
    SetStartupServices(services);
    ASSERT_TRUE(AppStartup());
    EXPECT_NE(UserFolderText().find("Documents\\Composed"), std::string::npos);
    AppShutdown(1);
    // The next start reads what the first one wrote.
    WString written;
    ASSERT_TRUE(key.Open(platform::kHkeyCurrentUser, "Software\\Test"));
    ASSERT_TRUE(key.ReadString(written, kProfileValue));
    EXPECT_TRUE(written.EqualsAscii("Composed"));
}

// A key path with a zero byte inside names no key: the registry would read
// it only up to the zero, which is another key ("Software\Test" here).
TEST_F(AppStartupTest, ProfileKeyHoldingAZeroNamesNoKey) {
    g_fakeSystemTable[0].second = std::string("Software\\Test\0Other", 19);
    StartupServices services = FakeStartupServices();
    services.createTextPackageMaster = MasterComposingTheProfile;
    SetStartupServices(services);
    ASSERT_TRUE(AppStartup());
    EXPECT_NE(UserFolderText().find("Documents\\Composed"), std::string::npos) << UserFolderText();
    AppShutdown(1);
    RegistryKey key;
    WString kept;
    ASSERT_TRUE(key.Open(platform::kHkeyCurrentUser, "Software\\Test"));
    ASSERT_TRUE(key.ReadString(kept, kProfileValue));
    EXPECT_TRUE(kept.EqualsAscii("Test Profile"));
}

TEST_F(AppStartupTest, SettingsChooseLanguageSeedAndSwitches) {
    StartupServices services = FakeStartupServices();
    services.readSetup = [](const Path&, SetupRecord* record) {
        record->locale.AssignCString("french");
        record->randBase = 5;
        record->performance[kSwitchPerfdata] = 1;
        record->display.fullScreen = 1;
        record->display.width = 1024;
        record->display.height = 768;
        record->details.textureDetails = 0;
        return true;
    };
    services.createTextPackageMaster = []() -> TextPackageMaster* {
        auto* master = new FakeMaster;
        master->languages = {{0x040C, "french"}, {0x0409, "english"}};
        return master;
    };
    SetStartupServices(services);
    ASSERT_TRUE(AppStartup());
    EXPECT_EQ(static_cast<FakeMaster*>(StartupTextMaster())->selected, "french");
    // A stored seed gives the same sequence at every start.
    EXPECT_EQ(g_random.SeedValue(), 5u + MtRandom::kDefaultSeed);
    EXPECT_TRUE(g_frameStats.Switch(kSwitchPerfdata));
    // The display start and the renderer see the file's display and details.
    EXPECT_EQ(g_displaySettings.fullScreen, 1);
    EXPECT_EQ(g_displaySettings.width, 1024u);
    EXPECT_EQ(g_displaySettings.height, 768u);
    EXPECT_EQ(g_detailSettings.textureDetails, 0);
    EXPECT_EQ(g_renderQuality.textureSkip1, 1);
    // The named threads are placed once they all exist.
    std::vector<std::string> placed;
    for (const CoreThreadEntry& entry : g_coreScheduler.threads)
        placed.emplace_back(entry.name.Data(), size_t(entry.name.Length()));
    EXPECT_EQ(placed, (std::vector<std::string>{"main", "storage", "generic"}));
    AppShutdown(1);
    EXPECT_EQ(g_coreScheduler.threads.count, 0);
}

// Run by the next test in a child process restricted to one core.
TEST_F(AppStartupTest, SingleCoreChild) {
    if (getenv("APP_STARTUP_SINGLE_CORE_CHILD") == nullptr)
        GTEST_SKIP() << "run by OneCoreRunsThePathFinderWithoutItsThread";
    ASSERT_EQ(g_pathFinderOwnThread, 1);
    ASSERT_TRUE(AppStartup());
    EXPECT_EQ(g_coreScheduler.cores.count, 1);
    EXPECT_EQ(g_pathFinderOwnThread, 0);
    AppShutdown(1);
}

TEST_F(AppStartupTest, OneCoreRunsThePathFinderWithoutItsThread) {
    const uint64_t mask = platform::ProcessAffinity();
    int first = -1, allowed = 0;
    for (int core = 0; core <= kMaxListedCore; ++core) {
        if ((mask & (uint64_t{1} << core)) == 0) continue;
        if (first < 0) first = core;
        ++allowed;
    }
    ASSERT_GE(first, 0);
    if (allowed >= 2) {
        // Two cores or more: the path finder keeps its thread.
        ASSERT_TRUE(AppStartup());
        EXPECT_EQ(g_pathFinderOwnThread, 1);
        AppShutdown(1);
    }
    if (system("taskset -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "needs taskset";
    ExpectChildPasses("APP_STARTUP_SINGLE_CORE_CHILD=1 taskset -c " + std::to_string(first),
                      "SingleCoreChild");
}

TEST_F(AppStartupTest, SecondInstanceRunsWithoutAUserFolder) {
    // Another instance holds the lock.
    const std::u16string lock = Wide(folder_ / "share/{test-lock}");
    ASSERT_TRUE(folder_.MakeFolder("share"));
    platform::FileHandle held = platform::CreateFile(
        platform::FileName(lock.c_str()), platform::kGenericRead | platform::kGenericWrite, 0,
        platform::kCreateAlways, platform::kFlagDeleteOnClose);
    ASSERT_NE(held, nullptr);
    ASSERT_TRUE(AppStartup());
    EXPECT_FALSE(HoldsInstanceLock());
    EXPECT_TRUE(g_projectFolders.userFolder.IsEmpty());
    // Its log is the one beside the program.
    const std::u16string log(g_debugLog.Path());
    const WString program = g_projectFolders.programFolder.ToWide();
    EXPECT_EQ(log.rfind(std::u16string(program.Data(), size_t(program.Length())), 0), 0u);
    EXPECT_EQ(log.find(u"Documents"), std::u16string::npos);
    AppShutdown(1);
    platform::CloseHandle(held);
}

// The lock is a file of the lock folder: a name that climbs out of it or
// names a root would replace, and at the end delete, a file elsewhere. Such
// a name takes no lock, as when another instance holds it.
TEST_F(AppStartupTest, LockNameOutsideTheLockFolderTakesNoLock) {
    ASSERT_EQ(g_fakeSystemTable[1].first, "InstallGuid");
    const std::string escape = folder_ / "escape";
    const std::string rooted = folder_ / "rooted";
    // "." names the folder itself; a name the system cannot hold is the
    // table's fault too, not a disk that cannot take the file.
    for (const std::string& name :
         {std::string("..\\escape"), "C:" + rooted, std::string("."), std::string(300, 'x')}) {
        g_fakeSystemTable[1].second = name;
        ASSERT_TRUE(AppStartup());
        EXPECT_FALSE(HoldsInstanceLock()) << name;
        EXPECT_TRUE(g_projectFolders.userFolder.IsEmpty()) << name;
        EXPECT_NE(access(escape.c_str(), F_OK), 0) << name;
        EXPECT_NE(access(rooted.c_str(), F_OK), 0) << name;
        AppShutdown(1);
    }
}

// A lock file that cannot be made would let a second instance share the
// user folder: start-up ends there, saying why in the log and on the
// terminal, while a lock another instance holds is no failure (above).
void ExpectLockFailureEndsStartUp(const std::string& lockPath, const std::string& reason) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(AppStartup());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(HoldsInstanceLock());
    EXPECT_TRUE(g_projectFolders.userFolder.IsEmpty());
    const std::u16string wide = Wide(lockPath);
    std::string shown = "C:";
    for (const char16_t c : wide) shown.push_back(c == u'/' ? '\\' : char(c));
    const std::string line = kLockFailedPrefix + shown + "\": " + reason;
    EXPECT_TRUE(Contains(LogFileLines(), line)) << line;
    EXPECT_EQ(said, line + "\n");
    AppShutdown(1);
}

TEST_F(AppStartupTest, LockFileThatCannotBeMadeEndsStartUp) {
    // A folder in its place: the file cannot be made, and nobody holds it.
    ASSERT_TRUE(folder_.MakeFolder("share/{test-lock}"));
    LogInTestFolder();
    ExpectLockFailureEndsStartUp(folder_ / "share/{test-lock}", "Access is denied.");
}

// Run by the next test in a mount namespace of its own.
TEST_F(AppStartupTest, FullDiskChild) {
    if (getenv("APP_STARTUP_FULL_DISK_CHILD") == nullptr)
        GTEST_SKIP() << "run by AFullLockFolderEndsStartUp";
    // A file system of a few entries, filled: no new file fits in it.
    const std::string share = folder_ / "share";
    ASSERT_TRUE(folder_.MakeFolder("share"));
    const std::string mount = "mount -t tmpfs -o size=64k,nr_inodes=8 tmpfs " + share;
    ASSERT_EQ(system(mount.c_str()), 0);
    for (int i = 0; i < 64; ++i) {
        const std::string name = share + "/filler" + std::to_string(i);
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) break;
        close(fd);
    }
    LogInTestFolder();
    ExpectLockFailureEndsStartUp(share + "/{test-lock}", "There is not enough space on the disk.");
    const std::string unmount = "umount " + share;
    EXPECT_EQ(system(unmount.c_str()), 0);
}

TEST_F(AppStartupTest, AFullLockFolderEndsStartUp) {
    if (system("unshare --mount --propagation private true > /dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs a mount namespace of its own (unshare, as root)";
    ExpectChildPasses("APP_STARTUP_FULL_DISK_CHILD=1 unshare --mount --propagation private",
                      "FullDiskChild");
}

TEST_F(AppStartupTest, MissingDirect3DEndsStartUp) {
    platform::SetModuleMissing(kDirect3DComponent, true);
    LogInTestFolder();
    EXPECT_FALSE(AppStartup());
    EXPECT_TRUE(Contains(LogFileLines(), "error: 0000007E loading d3d9.dll"));
    AppShutdown(1);
    platform::SetModuleMissing(kDirect3DComponent, false);
}

TEST_F(AppStartupTest, MissingVideoReaderOnlyReportsIt) {
    platform::SetModuleMissing(kVideoComponent, true);
    LogInTestFolder();
    EXPECT_TRUE(AppStartup());
    EXPECT_TRUE(Contains(LogFileLines(), "error: 0000007E loading wmvcore.dll"));
    AppShutdown(1);
    platform::SetModuleMissing(kVideoComponent, false);
}
