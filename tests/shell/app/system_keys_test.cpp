/*
 * Feeds made-up table entries through the fake start-up services into ReadSystemKeys and checks
 * both results: the global key strings, and the shell handlers that are created by name and handed
 * to the registry. A counting handler set under the default name shows how many were made and
 * destroyed.
 */
#include "shell/app/system_keys.h"

#include <gtest/gtest.h>

#include "shell/app/handler_registry.h"
#include "shell/app/shell_handler.h"
#include "startup_fixture.h"

using namespace shell;

namespace {

int g_made = 0;
int g_destroyed = 0;

class CountedHandler : public ShellHandler {
public:
    CountedHandler() { ++g_made; }
    ~CountedHandler() override { ++g_destroyed; }
};

ShellHandler* MakeCounted() {
    return new CountedHandler;
}

class SystemKeysTest : public testing::Test {
protected:
    void SetUp() override {
        InitShellHandlerRegistry();
        SetBuiltinShellHandler(TextRef(kDefaultShellHandlerName), &MakeCounted);
        previous_ = SetStartupServices(FakeStartupServices());
        // Zeroed last, so that only handlers made by the test itself count.
        g_made = g_destroyed = 0;
    }
    void TearDown() override {
        g_handlerRegistry.Clear();
        // The factory is shared by the whole process; left in place, it would give later tests
        // counted handlers.
        SetBuiltinShellHandler(TextRef(kDefaultShellHandlerName), nullptr);
        SetStartupServices(previous_);
        g_systemKeys.Clear();
    }
    StartupServices previous_;
};

}  // namespace

TEST_F(SystemKeysTest, EntriesFillTheKeysAndNameTheShellHandler) {
    // Key names compare exactly. As a later entry replaces an earlier one, "installguid" would
    // overwrite {guid} if case did not matter; it matches no key and is passed over, like
    // "Unknown".
    g_fakeSystemTable = {
        {"INSTKEY", "Software\\Demo"}, {"InstallGuid", "{guid}"},
        {"installguid", "ignored"},    {"Unknown", "x"},
        {"OnlineServer", "first"},     {"OnlineServer", "second"},
        {"ShellHandler", "default"},   {"Parse_rest_key", "key"},
    };
    ReadSystemKeys();
    EXPECT_TRUE(g_systemKeys.INSTKEY.Equals(TextRef("Software\\Demo")));
    EXPECT_TRUE(g_systemKeys.InstallGuid.Equals(TextRef("{guid}")));
    EXPECT_TRUE(g_systemKeys.OnlineServer.Equals(TextRef("second")));  // the later entry
    EXPECT_TRUE(g_systemKeys.Parse_rest_key.Equals(TextRef("key")));
    EXPECT_TRUE(g_systemKeys.PROFILEKEY.IsEmpty());
    EXPECT_EQ(g_made, 1);
    EXPECT_NE(dynamic_cast<CountedHandler*>(g_handlerRegistry.CurrentShellHandler()), nullptr);
    g_systemKeys.Clear();
    EXPECT_TRUE(g_systemKeys.InstallGuid.IsEmpty());
}

TEST_F(SystemKeysTest, ShellHandlerEntriesEachCreateOneAndTheLastIsCurrent) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> table;
        int made;
    };
    const Case cases[] = {
        {{}, 0},
        {{{"ShellHandler", "football"}}, 0},  // no factory of that name
        {{{"ShellHandler", "Default"}}, 0},   // names compare exactly
        {{{"ShellHandler", "default"}, {"ShellHandler", "default"}}, 2},
    };
    for (const Case& c : cases) {
        // Destroys before zeroing, so that a handler left over is not counted for this case.
        g_handlerRegistry.DestroyObjects();
        g_made = g_destroyed = 0;
        g_fakeSystemTable = c.table;
        ReadSystemKeys();
        EXPECT_EQ(g_made, c.made);
        EXPECT_EQ(g_handlerRegistry.CurrentShellHandler() != nullptr, c.made > 0);
        // With two entries the second handler is current, but the registry still owns the first,
        // so the count must reach 2.
        g_handlerRegistry.DestroyObjects();
        // Every handler made is the registry's to destroy.
        EXPECT_EQ(g_destroyed, c.made);
    }
}
