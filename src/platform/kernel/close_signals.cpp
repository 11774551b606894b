#include "platform/kernel/close_signals.h"

#include <signal.h>

#include <atomic>
#include <cerrno>

namespace platform {

namespace {

constexpr int kCloseSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kCloseSignalCount = sizeof(kCloseSignals) / sizeof(kCloseSignals[0]);

// Only lock-free atomics may be touched by a handler.
static_assert(std::atomic<int32_t>::is_always_lock_free);
// The signal of the request no pump has taken, 0 for none.
std::atomic<int32_t> g_pending{0};
// Close signals since installation: from the second on, the process ends.
std::atomic<int32_t> g_received{0};

struct sigaction g_previous[kCloseSignalCount];
bool g_handled[kCloseSignalCount];
bool g_installed = false;

void OnCloseSignal(int signal) {
    const int savedErrno = errno;
    if (g_received.fetch_add(1) == 0) {
        g_pending.store(signal);
    } else {
        struct sigaction action {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
        // The signal is blocked while its handler runs: the default action
        // ends the process as the handler returns.
        raise(signal);
    }
    errno = savedErrno;
}

}  // namespace

bool InstallCloseSignalHandlers() {
    if (g_installed) return true;
    g_pending.store(0);
    g_received.store(0);
    struct sigaction action {};
    action.sa_handler = &OnCloseSignal;
    // Reads and writes of other threads go on as if nothing happened; the
    // handlers do not interrupt one another.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : kCloseSignals) sigaddset(&action.sa_mask, signal);
    bool ok = true;
    for (int i = 0; i < kCloseSignalCount; ++i) {
        g_handled[i] = false;
        if (sigaction(kCloseSignals[i], nullptr, &g_previous[i]) != 0) {
            ok = false;
            continue;
        }
        const bool ignored =
            (g_previous[i].sa_flags & SA_SIGINFO) == 0 && g_previous[i].sa_handler == SIG_IGN;
        if (ignored) continue;
        g_handled[i] = sigaction(kCloseSignals[i], &action, nullptr) == 0;
        ok &= g_handled[i];
    }
    g_installed = true;
    return ok;
}

void RemoveCloseSignalHandlers() {
    if (!g_installed) return;
    for (int i = 0; i < kCloseSignalCount; ++i)
        if (g_handled[i]) sigaction(kCloseSignals[i], &g_previous[i], nullptr);
    g_installed = false;
    g_pending.store(0);
}

bool CloseSignalPending() {
    return g_pending.load() != 0;
}

int32_t TakeCloseSignal() {
    return g_pending.exchange(0);
}

}  // namespace platform
