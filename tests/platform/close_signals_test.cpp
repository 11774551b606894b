#include "platform/kernel/close_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "platform/desktop/desktop.h"

using namespace platform;

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Every case starts from the default actions (whatever the test program was
// started with) and puts the program's own back.
class CloseSignals : public testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 3; ++i) {
            sigaction(kSignals[i], nullptr, &saved_[i]);
            SetAction(kSignals[i], SIG_DFL);
        }
    }
    void TearDown() override {
        RemoveCloseSignalHandlers();
        for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &saved_[i], nullptr);
    }
    static void SetAction(int signal, void (*handler)(int)) {
        struct sigaction action {};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
    static bool Handles(int signal, void (*handler)(int)) {
        struct sigaction action {};
        sigaction(signal, nullptr, &action);
        return action.sa_handler == handler;
    }
    struct sigaction saved_[3];
};

TEST_F(CloseSignals, EachSignalIsOneRequestTakenOnce) {
    for (int signal : kSignals) {
        SCOPED_TRACE(signal);
        ASSERT_TRUE(InstallCloseSignalHandlers());
        EXPECT_FALSE(CloseSignalPending());
        EXPECT_EQ(TakeCloseSignal(), 0);
        raise(signal);
        EXPECT_TRUE(CloseSignalPending());
        EXPECT_EQ(TakeCloseSignal(), signal);
        EXPECT_FALSE(CloseSignalPending());
        EXPECT_EQ(TakeCloseSignal(), 0);
        // A new installation starts with nothing received: the next signal
        // is a first one again.
        RemoveCloseSignalHandlers();
    }
}

TEST_F(CloseSignals, InstallingTwiceKeepsWhatWasReceived) {
    ASSERT_TRUE(InstallCloseSignalHandlers());
    raise(SIGTERM);
    ASSERT_TRUE(InstallCloseSignalHandlers());
    EXPECT_EQ(TakeCloseSignal(), SIGTERM);
}

int g_previousCalls = 0;
void CountCall(int) {
    ++g_previousCalls;
}

TEST_F(CloseSignals, RemovingPutsBackTheActionsFoundAtInstallation) {
    SetAction(SIGTERM, &CountCall);
    ASSERT_TRUE(InstallCloseSignalHandlers());
    EXPECT_FALSE(Handles(SIGTERM, &CountCall));
    RemoveCloseSignalHandlers();
    EXPECT_TRUE(Handles(SIGTERM, &CountCall));
    EXPECT_TRUE(Handles(SIGINT, SIG_DFL));
    EXPECT_TRUE(Handles(SIGHUP, SIG_DFL));
    g_previousCalls = 0;
    raise(SIGTERM);
    EXPECT_EQ(g_previousCalls, 1);
    EXPECT_FALSE(CloseSignalPending());
}

// As under nohup: whoever started the program wants no hang-up to end it.
TEST_F(CloseSignals, ASignalIgnoredAtInstallationStaysIgnored) {
    SetAction(SIGHUP, SIG_IGN);
    ASSERT_TRUE(InstallCloseSignalHandlers());
    EXPECT_TRUE(Handles(SIGHUP, SIG_IGN));
    raise(SIGHUP);
    EXPECT_FALSE(CloseSignalPending());
    // Nor does it count as a first signal.
    raise(SIGTERM);
    EXPECT_EQ(TakeCloseSignal(), SIGTERM);
    RemoveCloseSignalHandlers();
    EXPECT_TRUE(Handles(SIGHUP, SIG_IGN));
}

// A second signal ends the process by its default action, whether the first
// still waits or shut-down has taken it; the default action of these
// signals is to end the process without a core.
TEST_F(CloseSignals, ASecondSignalEndsTheProcessByThatSignal) {
    struct Case {
        int first;
        bool taken;
        int second;
    };
    const Case cases[] = {
        {SIGTERM, false, SIGINT},
        {SIGINT, true, SIGTERM},
        {SIGHUP, true, SIGHUP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second);
        EXPECT_EXIT(
            {
                InstallCloseSignalHandlers();
                raise(c.first);
                if (c.taken) TakeCloseSignal();
                raise(c.second);
                _exit(0);
            },
            testing::KilledBySignal(c.second), "");
    }
}

// ---------------------------------------------------------------------------
// The message pump turns the request into the close command.

class CloseSignalPump : public CloseSignals {
protected:
    void SetUp() override {
        CloseSignals::SetUp();
        ASSERT_TRUE(SelectDesktopBackend(DesktopBackend::Headless));
        WindowClass c;
        // The messages are only looked at, never dispatched.
        c.procedure = &DefWindowProc;
        c.name = u"CloseSignalTest";
        RegisterWindowClass(c, true);
        Drain();
        ASSERT_TRUE(InstallCloseSignalHandlers());
    }
    void TearDown() override {
        for (WindowHandle w : windows_) DestroyWindow(w);
        Drain();
        UnregisterWindowClass(u"CloseSignalTest");
        CloseSignals::TearDown();
    }
    static void Drain() {
        Message m;
        while (PeekMessage(&m, nullptr, 0, 0, kPeekRemove)) {
        }
    }
    WindowHandle Make(uint32_t style) {
        WindowHandle w = CreateWindowEx(0, u"CloseSignalTest", u"game", style, 0, 0, 64, 64,
                                        nullptr, nullptr, 0, nullptr, true);
        if (w != nullptr) windows_.push_back(w);
        return w;
    }
    static void ExpectCloseCommand(const Message& m, WindowHandle window) {
        EXPECT_EQ(m.window, window);
        EXPECT_EQ(m.message, kWmSysCommand);
        EXPECT_EQ(m.wParam, kScClose);
    }
    std::vector<WindowHandle> windows_;
};

TEST_F(CloseSignalPump, PeekPostsTheCloseCommandAfterWhatWaits) {
    WindowHandle w = Make(kWsPopup | kWsSysMenu);
    ASSERT_NE(w, nullptr);
    Drain();
    ASSERT_TRUE(PostMessage(w, kWmUser, 1, 0));
    raise(SIGTERM);
    Message m;
    ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, kPeekRemove));
    EXPECT_EQ(m.message, kWmUser);
    ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, kPeekRemove));
    ExpectCloseCommand(m, w);
    // One request, one close command.
    EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, kPeekRemove));
    EXPECT_FALSE(CloseSignalPending());
}

// The request waits for a pump on a thread with a window a person could
// close: not another thread's, not one without a system menu.
TEST_F(CloseSignalPump, TheRequestWaitsForAWindowThatCanClose) {
    ASSERT_NE(Make(kWsPopup), nullptr);
    Drain();
    raise(SIGINT);
    Message m;
    EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, kPeekRemove));
    EXPECT_TRUE(CloseSignalPending());

    WindowHandle w = Make(kWsPopup | kWsSysMenu);
    ASSERT_NE(w, nullptr);
    bool otherFound = true;
    std::thread other([&otherFound] {
        Message seen;
        otherFound = PeekMessage(&seen, nullptr, 0, 0, kPeekRemove);
    });
    other.join();
    EXPECT_FALSE(otherFound);
    EXPECT_TRUE(CloseSignalPending());

    ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, kPeekRemove));
    ExpectCloseCommand(m, w);
}

// A thread waiting in GetMessage on an empty queue sees the request too,
// whether the signal comes before or during the wait.
TEST_F(CloseSignalPump, AWaitingGetMessageTakesTheCloseCommand) {
    WindowHandle w = Make(kWsPopup | kWsSysMenu);
    ASSERT_NE(w, nullptr);
    Drain();
    std::thread signaller([] {
        // The signal is the process's, but the waiting thread must be the one
        // to take it: a sanitizer that defers handlers to a thread's next
        // library call would otherwise hold it in this one as it ends.
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &term, nullptr);
        kill(getpid(), SIGTERM);
    });
    Message m;
    EXPECT_EQ(GetMessage(&m, nullptr, 0, 0), 1);
    signaller.join();
    ExpectCloseCommand(m, w);
}

}  // namespace
