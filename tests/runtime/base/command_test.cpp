#include "runtime/base/command.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/kernel/kernel.h"
#include "runtime/base/command_list.h"
#include "runtime/base/command_thread.h"

using namespace runtime;

namespace {

struct Tally {
    std::atomic<int> runs{0};
    std::atomic<int> finishes{0};
    std::atomic<int> destroyed{0};
};

// Counts what happens to it; can block its run on a gate, sleep, and ask to
// be run again a number of times.
class TestCommand : public CallbackCommand {
public:
    explicit TestCommand(Tally* tally) : tally_(tally) {}
    ~TestCommand() override { ++tally_->destroyed; }

    void Run() override {
        ++tally_->runs;
        if (gate != nullptr) gate->Wait();
        if (sleepMs != 0) platform::Sleep(sleepMs);
        if (action) action(this);
        if (runsAgain > 0 && RunAgain()) --runsAgain;
    }
    void Finish() override { ++tally_->finishes; }

    platform::Event* gate = nullptr;
    uint32_t sleepMs = 0;
    int runsAgain = 0;
    void (*action)(TestCommand*) = nullptr;
    bool actionResult = true;

private:
    Tally* tally_;
};

// A command the test keeps a reference to.
TestCommand* Owned(Tally* tally) {
    auto* command = new TestCommand(tally);
    command->AddRef();
    return command;
}

std::atomic<int> g_breaks{0};
volatile int g_spin = 0;

class CommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_breaks = 0;
        previous_ = platform::SetBreakHook([](const char*) { ++g_breaks; });
    }
    void TearDown() override { platform::SetBreakHook(previous_); }

    Tally tally;

private:
    platform::BreakHook previous_ = nullptr;
};

TEST_F(CommandTest, CancelFromEachState) {
    struct Case {
        int32_t from;
        bool reported;
        int32_t to;
    };
    const Case cases[] = {
        {kCommandIdle, false, kCommandIdle},          {kCommandQueued, true, kCommandCancelled},
        {kCommandRunning, true, kCommandCancelled},   {kCommandDone, false, kCommandIdle},
        {kCommandCancelled, true, kCommandCancelled}, {kCommandRunAgain, true, kCommandCancelled},
    };
    for (const Case& c : cases) {
        TestCommand command(&tally);
        command.state = c.from;
        EXPECT_EQ(command.Cancel(), c.reported) << c.from;
        EXPECT_EQ(command.State(), c.to) << c.from;
    }
    TestCommand command(&tally);
    EXPECT_FALSE(command.IsQueuedOrBusy());
    command.state = kCommandDone;
    EXPECT_TRUE(command.IsDone());
    EXPECT_TRUE(command.IsQueuedOrBusy());
    EXPECT_FALSE(command.IsPending());
    command.state = kCommandRunAgain;
    EXPECT_TRUE(command.IsPending());
}

// ---------------------------------------------------------------------------
// CommandList

TEST_F(CommandTest, ListRunsACommandOnlyAfterItWaitedFivePumps) {
    CommandList list;
    TestCommand* command = Owned(&tally);
    ASSERT_TRUE(list.Post(command));
    EXPECT_EQ(command->references, 2);
    for (int pump = 1; pump <= kCommandListMinAge; ++pump) {
        list.Pump();
        EXPECT_EQ(tally.runs, 0) << "pump " << pump;
    }
    list.Pump();
    EXPECT_EQ(tally.runs, 1);
    EXPECT_EQ(tally.finishes, 1);
    EXPECT_TRUE(command->IsDone());
    EXPECT_EQ(command->references, 1);

    // Posted again, it waits its five pumps afresh.
    ASSERT_TRUE(command->Cancel() == false && command->State() == kCommandIdle);
    ASSERT_TRUE(list.Post(command));
    for (int pump = 0; pump < kCommandListMinAge; ++pump) list.Pump();
    EXPECT_EQ(tally.runs, 1);
    list.Pump();
    EXPECT_EQ(tally.runs, 2);
    command->Release();
    EXPECT_EQ(tally.destroyed, 1);
}

TEST_F(CommandTest, ListRunAgainKeepsOneReferenceAndAYoungerHeadHoldsItBack) {
    CommandList list;
    Tally youngTally;
    TestCommand* again = Owned(&tally);
    again->runsAgain = 1;
    TestCommand* young = Owned(&youngTally);
    ASSERT_TRUE(list.Post(again));
    for (int i = 0; i < 3; ++i) list.Pump();
    ASSERT_TRUE(list.Post(young));
    for (int i = 0; i < 3; ++i) list.Pump();
    // Sixth pump of the first: it runs, asks again and goes behind the young one.
    EXPECT_EQ(tally.runs, 1);
    EXPECT_EQ(again->State(), kCommandQueued);
    EXPECT_EQ(again->references, 2);
    EXPECT_EQ(list.Count(), 2);
    // The young one at the head holds it back until the young one may run.
    list.Pump();
    list.Pump();
    EXPECT_EQ(tally.runs, 1);
    EXPECT_EQ(youngTally.runs, 0);
    list.Pump();
    EXPECT_EQ(youngTally.runs, 1);
    EXPECT_EQ(tally.runs, 2);
    EXPECT_EQ(tally.finishes, 1);
    EXPECT_EQ(again->references, 1);
    again->Release();
    young->Release();
}

TEST_F(CommandTest, ListCancelledCommandStillRunsThenEndsIdle) {
    CommandList list;
    TestCommand* command = Owned(&tally);
    ASSERT_TRUE(list.Post(command));
    EXPECT_TRUE(command->Cancel());
    for (int pump = 0; pump <= kCommandListMinAge; ++pump) list.Pump();
    EXPECT_EQ(tally.runs, 1);
    EXPECT_EQ(tally.finishes, 1);
    EXPECT_EQ(command->State(), kCommandIdle);
    EXPECT_EQ(command->references, 1);
    command->Release();
}

TEST_F(CommandTest, PostingABusyCommandBreaksAndLeavesTheQueueAlone) {
    CommandList list;
    TestCommand* command = Owned(&tally);
    ASSERT_TRUE(list.Post(command));
    EXPECT_FALSE(list.Post(command));
    EXPECT_EQ(g_breaks, 1);
    EXPECT_EQ(list.Count(), 1);
    EXPECT_EQ(command->references, 2);

    // Nor may it go on another runner while queued here.
    CommandThread thread("test");
    EXPECT_FALSE(thread.Post(command));
    EXPECT_EQ(g_breaks, 2);
    EXPECT_EQ(thread.QueuedCount(), 0);
    EXPECT_EQ(command->references, 2);

    for (int pump = 0; pump <= kCommandListMinAge; ++pump) list.Pump();
    EXPECT_EQ(tally.runs, 1);
    EXPECT_EQ(tally.finishes, 1);
    command->Release();
    EXPECT_EQ(tally.destroyed, 1);
}

TEST_F(CommandTest, ListPumpStopsOnceItsBudgetIsSpent) {
    CommandList list;
    for (int i = 0; i < 3; ++i) {
        auto* command = new TestCommand(&tally);
        command->sleepMs = 20;  // each one alone is over the budget
        ASSERT_TRUE(list.Post(command));
    }
    for (int pump = 0; pump < kCommandListMinAge; ++pump) list.Pump();
    for (int expected = 1; expected <= 3; ++expected) {
        list.Pump();
        EXPECT_EQ(tally.runs, expected);
    }
    EXPECT_EQ(tally.destroyed, 3);
}

TEST_F(CommandTest, ListClearFinishesAndReleasesEveryCommand) {
    CommandList list;
    TestCommand* kept = Owned(&tally);
    ASSERT_TRUE(list.Post(kept));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(list.Post(new TestCommand(&tally)));
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(tally.runs, 0);
    EXPECT_EQ(tally.finishes, 5);
    EXPECT_EQ(tally.destroyed, 4);
    EXPECT_EQ(kept->State(), kCommandIdle);
    kept->Release();
}

// The list's runner changes state words without interlocked operations;
// another thread that watches a command and drops its own reference must
// still see the run's work once it sees the command done, and the command
// must be destroyed exactly once, by whichever side releases last.
TEST_F(CommandTest, ListCommandsWatchedAndReleasedFromAnotherThread) {
    class Payload : public StorageCommand {
    public:
        explicit Payload(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
        ~Payload() override { ++*destroyed_; }
        void Run() override {
            value = 1000 + runs++;
            if (runs == 1 && again) RunAgain();
        }
        int value = 0;  // plain: the done state publishes it
        int runs = 0;
        bool again = false;

    private:
        std::atomic<int>* destroyed_;
    };
    constexpr int kCount = 200;
    std::atomic<int> destroyed{0};
    CommandList list;
    std::vector<Payload*> commands;
    for (int i = 0; i < kCount; ++i) {
        auto* command = new Payload(&destroyed);
        command->again = i % 3 == 0;
        command->AddRef();  // the watcher's
        ASSERT_TRUE(list.Post(command));
        commands.push_back(command);
    }
    std::atomic<int> wrong{0};
    std::thread watcher([&] {
        for (Payload* command : commands) {
            while (!command->IsDone()) std::this_thread::yield();
            if (command->value != 1000 + (command->again ? 1 : 0)) ++wrong;
            command->Release();
        }
    });
    while (list.Count() != 0) list.Pump();
    watcher.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(destroyed, kCount);
}

// ---------------------------------------------------------------------------
// CommandThread

TEST_F(CommandTest, ThreadRunsPostedCommandsAndWaitsForThem) {
    CommandThread thread("test");
    ASSERT_TRUE(thread.Start());
    TestCommand* command = Owned(&tally);
    thread.Wait(command);  // idle: at once
    command->runsAgain = 2;
    ASSERT_TRUE(thread.Post(command));
    thread.Wait(command);
    EXPECT_TRUE(command->IsDone());
    // Done comes before the runner's Finish and Release.
    EXPECT_TRUE(thread.WaitQueued());
    EXPECT_EQ(tally.runs, 3);
    EXPECT_EQ(tally.finishes, 1);
    EXPECT_EQ(command->references, 1);
    thread.Wait(command);  // done: at once
    thread.Stop();
    command->Release();
}

TEST_F(CommandTest, ThreadCancelledCommandStillRunsThenEndsIdle) {
    CommandThread thread("test");
    ASSERT_TRUE(thread.Start());
    platform::Event gate(true);
    TestCommand* blocker = Owned(&tally);
    blocker->gate = &gate;
    Tally cancelledTally;
    TestCommand* cancelled = Owned(&cancelledTally);
    ASSERT_TRUE(thread.Post(blocker));
    ASSERT_TRUE(thread.Post(cancelled));
    EXPECT_TRUE(cancelled->Cancel());
    gate.Set();
    EXPECT_TRUE(thread.WaitQueued());
    EXPECT_EQ(cancelledTally.runs, 1);
    EXPECT_EQ(cancelledTally.finishes, 1);
    EXPECT_EQ(cancelled->State(), kCommandIdle);
    EXPECT_EQ(cancelled->references, 1);
    thread.Stop();
    blocker->Release();
    cancelled->Release();
}

// A command that asks to run again, cancelled at any moment of its run: the
// runner finishes each posting, also when the cancel comes between its
// failed finish and its look at the state.
TEST_F(CommandTest, ACancelDuringARunAgainStillFinishesThePosting) {
    auto* thread = new CommandThread("race");
    ASSERT_TRUE(thread->Start());
    TestCommand* command = Owned(&tally);
    command->action = [](TestCommand* self) {
        if (!self->IsCancelled()) self->RunAgain();
    };
    bool finished = true;
    for (int round = 0; round < 20000 && finished; ++round) {
        const int before = tally.finishes;
        ASSERT_TRUE(thread->Post(command)) << "round " << round;
        // A short wait of varying length: the cancel lands at every point
        // of the runner's steps in turn.
        for (int spin = 0; spin < (round % 97) * 10; ++spin) g_spin = spin;
        command->Cancel();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (tally.finishes == before && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        finished = tally.finishes != before;
        EXPECT_TRUE(finished) << "round " << round << " state " << command->State();
    }
    if (!finished) return;  // the stuck command would hold the thread's stop forever
    thread->Stop();
    delete thread;
    EXPECT_EQ(command->State(), kCommandIdle);
    command->Release();
}

TEST_F(CommandTest, ThreadStopFinishesAndReleasesWhatIsQueued) {
    CommandThread thread("test");
    ASSERT_TRUE(thread.Start());
    platform::Event gate(true);
    Tally blockerTally;
    TestCommand* blocker = Owned(&blockerTally);
    blocker->gate = &gate;
    ASSERT_TRUE(thread.Post(blocker));
    while (blockerTally.runs == 0) platform::Sleep(1);
    TestCommand* waited = Owned(&tally);
    ASSERT_TRUE(thread.Post(waited));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(thread.Post(new TestCommand(&tally)));

    std::thread stopper([&] { thread.Stop(); });
    while (tally.finishes < 4) platform::Sleep(1);
    // Cancelled while queued: finished and released, never run, idle again.
    EXPECT_EQ(tally.runs, 0);
    EXPECT_EQ(tally.destroyed, 3);
    EXPECT_EQ(waited->State(), kCommandIdle);
    thread.Wait(waited);  // returns: the command is idle
    gate.Set();
    stopper.join();
    EXPECT_EQ(blockerTally.finishes, 1);
    EXPECT_TRUE(blocker->IsDone());
    blocker->Release();
    waited->Release();
}

// A long job cut into steps (a video being decoded) is running when the
// thread is stopped: its next step is not queued, the posting is finished
// as cancelled, and the stop returns instead of waiting for every step.
TEST_F(CommandTest, ThreadStopEndsACommandThatKeepsRunningAgain) {
    CommandThread thread("test");
    ASSERT_TRUE(thread.Start());
    constexpr int kSteps = 1000;
    TestCommand* command = Owned(&tally);
    command->sleepMs = 1;
    command->runsAgain = kSteps;
    ASSERT_TRUE(thread.Post(command));
    while (tally.runs == 0) platform::Sleep(1);
    thread.Stop();
    EXPECT_LT(tally.runs, kSteps);
    EXPECT_EQ(tally.finishes, 1);
    EXPECT_EQ(command->State(), kCommandIdle);
    EXPECT_EQ(command->references, 1);
    command->Release();
}

// Once stopped, a thread takes no more commands until it is started again:
// a command posted then would stay queued with nothing to run or finish it.
// Posts that race with the stop are either refused or finished.
TEST_F(CommandTest, AStoppedThreadRefusesPostsUntilStartedAgain) {
    CommandThread thread("test");
    ASSERT_TRUE(thread.Start());
    thread.Stop();
    TestCommand* late = Owned(&tally);
    ASSERT_FALSE(thread.Post(late));
    EXPECT_EQ(late->State(), kCommandIdle);
    EXPECT_EQ(late->references, 1);
    EXPECT_EQ(thread.QueuedCount(), 0);
    EXPECT_EQ(g_breaks, 0);
    thread.Wait(late);  // returns: idle

    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(thread.Post(late));
    thread.Wait(late);
    EXPECT_TRUE(late->IsDone());
    EXPECT_EQ(tally.finishes, 1);

    for (int round = 0; round < 20; ++round) {
        Tally raced;
        std::vector<TestCommand*> commands;
        std::atomic<int> posted{0};
        std::thread producer([&] {
            for (int i = 0; i < 100; ++i) {
                TestCommand* command = Owned(&raced);
                commands.push_back(command);
                if (thread.Post(command)) ++posted;
            }
        });
        platform::Sleep(round % 2);
        thread.Stop();
        producer.join();
        EXPECT_EQ(raced.finishes, posted.load()) << round;
        for (TestCommand* command : commands) {
            const int32_t state = command->State();
            EXPECT_TRUE(state == kCommandIdle || state == kCommandDone) << state;
            EXPECT_EQ(command->references, 1);
            command->Release();
        }
        ASSERT_TRUE(thread.Start());
    }
    thread.Stop();
    late->Release();
}

TEST_F(CommandTest, ThreadRejectsARepostOfARunningCommand) {
    CommandThread thread("test");
    ASSERT_TRUE(thread.Start());
    platform::Event gate(true);
    TestCommand* command = Owned(&tally);
    command->gate = &gate;
    ASSERT_TRUE(thread.Post(command));
    while (tally.runs == 0) platform::Sleep(1);
    EXPECT_FALSE(thread.Post(command));
    EXPECT_EQ(g_breaks, 1);
    EXPECT_EQ(thread.QueuedCount(), 0);
    EXPECT_EQ(command->references, 2);
    gate.Set();
    thread.Wait(command);
    EXPECT_TRUE(thread.WaitQueued());
    EXPECT_EQ(tally.runs, 1);
    EXPECT_EQ(tally.finishes, 1);
    thread.Stop();
    command->Release();
}

TEST_F(CommandTest, WaitQueuedCoversEarlierWorkAndRunsAgain) {
    CommandThread thread("test");
    EXPECT_FALSE(thread.WaitQueued());  // not started
    ASSERT_TRUE(thread.Start());
    constexpr int kCommands = 6;
    for (int i = 0; i < kCommands; ++i) {
        auto* command = new TestCommand(&tally);
        command->sleepMs = 2;
        command->runsAgain = i % 3;
        ASSERT_TRUE(thread.Post(command));
    }
    EXPECT_TRUE(thread.WaitQueued());
    EXPECT_EQ(tally.finishes, kCommands);
    EXPECT_EQ(tally.runs, kCommands + 0 + 1 + 2 + 0 + 1 + 2);
    EXPECT_EQ(tally.destroyed, kCommands);

    // Bounded by its time-out while earlier work is stuck.
    platform::Event gate(true);
    TestCommand* blocker = Owned(&tally);
    blocker->gate = &gate;
    ASSERT_TRUE(thread.Post(blocker));
    EXPECT_FALSE(thread.WaitQueued(30));
    gate.Set();
    EXPECT_TRUE(thread.WaitQueued());

    // From the thread itself it would wait for itself.
    TestCommand* self = Owned(&tally);
    static CommandThread* s_thread;
    s_thread = &thread;
    self->action = [](TestCommand* c) { c->actionResult = s_thread->WaitQueued(); };
    ASSERT_TRUE(thread.Post(self));
    thread.Wait(self);
    EXPECT_FALSE(self->actionResult);
    thread.Stop();
    EXPECT_FALSE(thread.WaitQueued());
    blocker->Release();
    self->Release();
}

// Producers post fresh commands and cancel some while the worker runs them;
// others race to post one shared command. Every posting is finished exactly
// once and every command is released.
TEST_F(CommandTest, ProducersUnderContention) {
    CommandThread thread("test");
    ASSERT_TRUE(thread.Start());
    constexpr int kProducers = 4;
    constexpr int kPerProducer = 300;
    Tally sharedTally;
    TestCommand* shared = Owned(&sharedTally);
    std::atomic<int> sharedPosts{0};
    std::atomic<int> cancels{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                TestCommand* command = Owned(&tally);
                command->runsAgain = i % 2;
                EXPECT_TRUE(thread.Post(command));
                if ((i + p) % 3 == 0 && command->Cancel()) ++cancels;
                if (shared->IsDone()) shared->Cancel();  // done -> idle
                if (thread.Post(shared)) ++sharedPosts;
                if (i % 50 == 0) thread.Wait(command);
                command->Release();
            }
        });
    }
    for (std::thread& producer : producers) producer.join();
    EXPECT_TRUE(thread.WaitQueued());
    EXPECT_EQ(tally.finishes, kProducers * kPerProducer);
    EXPECT_EQ(tally.destroyed, kProducers * kPerProducer);
    EXPECT_GT(cancels, 0);
    EXPECT_GT(sharedPosts, 1);
    EXPECT_EQ(sharedTally.finishes, sharedPosts.load());
    EXPECT_EQ(g_breaks, kProducers * kPerProducer - sharedPosts);
    EXPECT_EQ(shared->references, 1);
    EXPECT_EQ(thread.QueuedCount(), 0);
    thread.Stop();
    shared->Release();
}

}  // namespace
