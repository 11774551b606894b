// A worker thread that runs posted commands one at a time, in posting order.
// Two exist: "storage" (saving, texture decoding) and "generic" (video
// decoding and streamed video reading).
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/kernel/kernel.h"
#include "runtime/base/command.h"

namespace runtime {

class CommandThread {
public:
    explicit CommandThread(const char* name);
    // Stops the thread when it still runs.
    ~CommandThread();
    CommandThread(const CommandThread&) = delete;
    CommandThread& operator=(const CommandThread&) = delete;

    // Starts the thread (again, after Stop). False when it cannot be created.
    bool Start();
    // Queues an idle command and wakes the thread. A command that is not idle
    // is a programming error: it breaks into the debugger (or logs an error
    // line), is left where it is and false is returned.
    // A thread that was stopped refuses commands (false, the command left
    // idle) until it is started again.
    bool Post(StorageCommand* command);
    // Queues a command that asked to run again, without a new reference.
    // False when it was cancelled meanwhile, or when the thread is stopping
    // (the command is then cancelled).
    bool Requeue(StorageCommand* command);
    // Waits until the command is idle or done. Meant for one waiting thread.
    void Wait(StorageCommand* command);
    // Waits until every command posted before the call has been finished or
    // cancelled, runs asked for again included. False when the time ran out,
    // the thread is not running, or the caller is the thread itself.
    bool WaitQueued(uint32_t timeoutMs = platform::kInfinite);
    // Cancels what is queued (each command finished and released), and the
    // running command once it asks to run again, and waits for the thread to
    // end.
    void Stop();

    const char* Name() const { return name_; }
    platform::ThreadHandle Handle() const { return thread_; }
    int32_t QueuedCount();

private:
    static uint32_t ThreadMain(void* self);
    void Loop();
    StorageCommand* TakeNext();
    void CancelAll();

    std::atomic<uint32_t> threadId_{0};
    platform::ThreadHandle thread_ = nullptr;
    platform::Event wake_{false};
    platform::Event done_{false};
    platform::CriticalSection section_;
    CommandQueue queue_;
    std::atomic<bool> stop_{false};
    const char* name_;
    // Serials of posted commands, and the one now running (0: none).
    uint64_t lastTicket_ = 0;
    uint64_t runningTicket_ = 0;
    // Set after every command, for WaitQueued (any number of waiters).
    platform::Event progress_{true};
};

constexpr char kStorageThreadName[] = "storage";
constexpr char kGenericThreadName[] = "generic";

extern CommandThread g_storageThread;
extern CommandThread g_genericThread;

}  // namespace runtime
