// Units of asynchronous work. A command is queued on a worker thread
// (CommandThread) or on the main thread's CommandList; its state word changes
// only by compare-and-swap, so the thread that queued it can watch, cancel
// and wait for it while another thread runs it. The reference count keeps it
// alive while both sides hold it: the owner keeps its own reference, the
// queue one more from posting until the command is finished or cancelled.
#pragma once

#include <cstdint>

#include "platform/kernel/kernel.h"

namespace runtime {

enum CommandState : int32_t {
    kCommandIdle = 0,       // not queued
    kCommandQueued = 1,     // waiting in a queue
    kCommandRunning = 2,    // taken by the runner
    kCommandDone = 3,       // ran to completion
    kCommandCancelled = 4,  // cancelled while queued or running
    kCommandRunAgain = 5,   // its Run asked to be queued again after this run
};

class Command;

// Intrusive link of the queues: a command is in at most one queue.
struct CommandLink {
    Command* owner;
    CommandLink* previous;
    CommandLink* next;
};

// How a runner reads and changes the state words of its commands.
// SharedStateWord: a CommandThread's commands are watched, cancelled and
// waited for by other threads while its worker runs them, so every change
// is a compare-and-swap. OwnedStateWord: the CommandList's commands belong
// to the main thread, the only thread that posts, runs, cancels and reposts
// them; other threads at most watch the word.
struct SharedStateWord;
struct OwnedStateWord;

class Command {
public:
    Command() : link{this, nullptr, nullptr} {}
    virtual ~Command() = default;
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    int32_t State() const { return platform::InterlockedCompareExchange(&state, 0, 0); }
    bool IsCancelled() const { return State() == kCommandCancelled; }
    // Queued, running, asked to run again or cancelled: cancelled, true.
    // Done: back to idle, false. Idle: false.
    bool Cancel();
    // The runner's transitions.
    template <typename Word = SharedStateWord>
    bool TryStart() {
        return Word::Move(this, kCommandQueued, kCommandRunning);
    }
    // Running -> done, or cancelled -> idle: true when the command is
    // finished by it.
    template <typename Word = SharedStateWord>
    bool TryFinish() {
        return Word::Move(this, kCommandRunning, kCommandDone) ||
               Word::Move(this, kCommandCancelled, kCommandIdle);
    }
    bool Exchange(int32_t from, int32_t to) {
        return platform::InterlockedCompareExchange(&state, to, from) == from;
    }

    mutable volatile int32_t state = kCommandIdle;
    CommandLink link;
};

struct SharedStateWord {
    static int32_t Load(const Command* c) { return c->State(); }
    static bool Move(Command* c, int32_t from, int32_t to) { return c->Exchange(from, to); }
};

// With one writer a change needs no interlocked operation, which would cost
// more than a short command's run. The store releases what the run wrote to
// a thread that watches the word.
struct OwnedStateWord {
    static int32_t Load(const Command* c) { return __atomic_load_n(&c->state, __ATOMIC_RELAXED); }
    static bool Move(Command* c, int32_t from, int32_t to) {
        if (Load(c) != from) return false;
        __atomic_store_n(&c->state, to, __ATOMIC_RELEASE);
        return true;
    }
};

class StorageCommand : public Command {
public:
    virtual void Run() = 0;
    // After the last run, or after cancelling; exactly once per posting.
    virtual void Finish() {}

    void AddRef() { platform::InterlockedIncrement(&references); }
    // Destroys the command with the last reference. A caller whose reference
    // is the only one left needs no interlocked decrement: no other thread
    // holds one that it could raise or drop.
    void Release() {
        if (__atomic_load_n(&references, __ATOMIC_ACQUIRE) == 1 ||
            platform::InterlockedDecrement(&references) == 0)
            delete this;
    }

    bool IsDone() const { return State() == kCommandDone; }
    bool IsQueuedOrBusy() const { return State() != kCommandIdle; }
    bool IsPending() const {
        const int32_t s = State();
        return s != kCommandIdle && s != kCommandDone;
    }
    // For Run: be queued again after this run (running -> run again). False
    // when the command was cancelled meanwhile.
    bool RunAgain() { return Exchange(kCommandRunning, kCommandRunAgain); }

    volatile int32_t references = 0;
    int32_t age = 0;      // pumps waited on the CommandList
    uint64_t ticket = 0;  // the runner's posting serial, for waits on earlier work
};

// Its completion runs on the main thread, from the game session's list of
// callbacks, once the command is done.
class CallbackCommand : public StorageCommand {
public:
    virtual void Complete() {}
};

// FIFO of commands through their links; no locking of its own. Defined
// here so the pumps inline them: they run once per command.
struct CommandQueue {
    CommandLink* head = nullptr;
    CommandLink* tail = nullptr;
    int32_t count = 0;

    void Append(Command* command) {
        CommandLink* link = &command->link;
        link->previous = tail;
        link->next = nullptr;
        if (tail != nullptr)
            tail->next = link;
        else
            head = link;
        tail = link;
        ++count;
    }

    void Unlink(Command* command) {
        CommandLink* link = &command->link;
        if (link->previous != nullptr)
            link->previous->next = link->next;
        else
            head = link->next;
        if (link->next != nullptr)
            link->next->previous = link->previous;
        else
            tail = link->previous;
        link->previous = link->next = nullptr;
        --count;
    }
};

// Shared by CommandThread and CommandList: runs a command taken by TryStart
// (or taken cancelled), then finishes and releases it, or hands it to
// requeue when its Run asked to run again. Word is the runner's way of
// changing state words.
template <typename Word, typename Requeue>
void RunTakenCommand(StorageCommand* command, Requeue requeue) {
    // Also when it was taken cancelled: Run tests IsCancelled itself.
    command->Run();
    for (;;) {
        if (command->TryFinish<Word>()) {
            command->Finish();
            command->Release();
            return;
        }
        // A Cancel that got in after the failed finish: the next one
        // finishes it as cancelled.
        const int32_t state = Word::Load(command);
        if (state == kCommandCancelled) continue;
        if (state != kCommandRunAgain) return;
        // False when a Cancel got in between: finish it as cancelled.
        if (requeue(command)) return;
    }
}

}  // namespace runtime
