/*
 * Starts the application, loads its storage and generic threads and the command list with slow
 * commands, then shuts down and checks what became of each. Storage work runs to its end, while
 * work still waiting on the generic thread is cancelled.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/kernel/kernel.h"
#include "runtime/base/command_list.h"
#include "runtime/base/command_thread.h"
#include "shell/app/app_lifecycle.h"

using namespace runtime;
using namespace shell;

namespace {

std::atomic<int> g_finished{0};

class SlowSave : public StorageCommand {
public:
    explicit SlowSave(platform::Event* gate = nullptr) : gate_(gate) {}
    void Run() override {
        if (gate_ != nullptr)
            gate_->Wait();
        else
            platform::Sleep(50);
    }
    void Finish() override { ++g_finished; }

private:
    platform::Event* gate_;
};

TEST(ShutdownCommandsTest, SavesGivenToStorageFinishAndGenericWorkIsCancelled) {
    ASSERT_TRUE(AppStartup());
    auto* save = new SlowSave;
    // The extra reference keeps the command alive after the thread has let go of it, so its state
    // can be read after shut-down.
    save->AddRef();
    ASSERT_TRUE(g_storageThread.Post(save));
    ASSERT_TRUE(g_storageThread.Post(new SlowSave));
    // Held up by a command that runs until shut-down has cancelled the rest
    // of "generic".
    platform::Event gate(true);
    auto* running = new SlowSave(&gate);
    running->AddRef();
    ASSERT_TRUE(g_genericThread.Post(running));
    while (running->State() == kCommandQueued) platform::Sleep(1);
    auto* video = new SlowSave;
    video->AddRef();
    ASSERT_TRUE(g_genericThread.Post(video));
    ASSERT_TRUE(g_commandList.Post(new SlowSave));

    // AppShutdown blocks this thread, so another one has to open the gate, and only once the
    // waiting command reads idle, which means it was cancelled.
    std::thread opener([&] {
        while (video->State() != kCommandIdle) platform::Sleep(1);
        gate.Set();
    });
    AppShutdown(0);
    opener.join();
    EXPECT_TRUE(save->IsDone());
    EXPECT_EQ(g_storageThread.QueuedCount(), 0);
    EXPECT_EQ(video->State(), kCommandIdle);
    EXPECT_EQ(g_commandList.Count(), 0);
    // Two storage commands, two generic ones and one from the list: Finish runs for the cancelled
    // ones too.
    EXPECT_EQ(g_finished, 5);
    EXPECT_NE(g_storageThread.Handle(), nullptr);  // "storage" lives on
    EXPECT_EQ(g_genericThread.Handle(), nullptr);
    save->Release();
    running->Release();
    video->Release();
}

}  // namespace
