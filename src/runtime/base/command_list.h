// Commands run on the main thread: once per frame the end-of-frame step
// pumps the list, which runs the commands that have waited at least five
// pumps, in posting order, for about 10 ms at most. The list has no lock:
// only the main thread uses it. Its commands are the main thread's too:
// while one is queued or running here, only the main thread changes its
// state (posts, cancels, reposts it); other threads may watch it and drop
// references they hold. So the pump reads and stores state words
// (OwnedStateWord) instead of three interlocked operations per command.
#pragma once

#include <cstdint>

#include "runtime/base/command.h"

namespace runtime {

// Pumps a command waits before it may run, and the time one pump may take
// (exceeded by at most one command).
constexpr int32_t kCommandListMinAge = 5;
constexpr double kCommandListPumpSeconds = 0.01;

class CommandList {
public:
    CommandList() = default;
    CommandList(const CommandList&) = delete;
    CommandList& operator=(const CommandList&) = delete;

    // As CommandThread::Post. The command starts its wait of five pumps
    // afresh, also when it was posted before.
    bool Post(StorageCommand* command);
    // Queues a command that asked to run again (false when it was cancelled
    // meanwhile). It keeps its age.
    bool Requeue(StorageCommand* command);
    // Cancels, finishes and releases every queued command.
    void CancelAll();
    // At shut-down.
    void Clear() { CancelAll(); }
    void Pump();

    int32_t Count() const { return queue_.count; }

private:
    StorageCommand* TakeNext();

    CommandQueue queue_;
};

extern CommandList g_commandList;

}  // namespace runtime
