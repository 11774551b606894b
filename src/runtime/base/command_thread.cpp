#include "runtime/base/command_thread.h"

#include "runtime/base/thread_memory.h"

namespace runtime {

CommandThread g_storageThread(kStorageThreadName);
CommandThread g_genericThread(kGenericThreadName);

namespace {
// A waiter whose wake-up another waiter consumed looks again this soon.
constexpr uint32_t kWaitRecheckMs = 20;
}  // namespace

CommandThread::CommandThread(const char* name) : name_(name) {}

CommandThread::~CommandThread() {
    if (thread_ != nullptr) Stop();
}

bool CommandThread::Start() {
    if (thread_ != nullptr) return true;
    stop_.store(false);
    thread_ = platform::CreateThread(ThreadMain, this, name_);
    return thread_ != nullptr;
}

uint32_t CommandThread::ThreadMain(void* self) {
    auto* thread = static_cast<CommandThread*>(self);
    thread->threadId_.store(platform::CurrentThreadId());
    ThreadMemory memory;
    memory.Attach(ThreadHeapSize);
    thread->Loop();
    memory.Detach();
    return 0;
}

void CommandThread::Loop() {
    do {
        wake_.Wait();
        for (;;) {
            StorageCommand* command;
            {
                platform::CriticalSectionLock lock(section_);
                command = TakeNext();
                runningTicket_ = command != nullptr ? command->ticket : 0;
            }
            if (command == nullptr) break;
            RunTakenCommand<SharedStateWord>(command,
                                             [this](StorageCommand* c) { return Requeue(c); });
            {
                platform::CriticalSectionLock lock(section_);
                runningTicket_ = 0;
            }
            done_.Set();
            progress_.Set();
        }
    } while (!stop_.load());
}

StorageCommand* CommandThread::TakeNext() {
    for (CommandLink* link = queue_.head; link != nullptr; link = link->next) {
        auto* command = static_cast<StorageCommand*>(link->owner);
        if (command->TryStart() || command->State() == kCommandCancelled) {
            queue_.Unlink(command);
            return command;
        }
    }
    return nullptr;
}

bool CommandThread::Post(StorageCommand* command) {
    {
        platform::CriticalSectionLock lock(section_);
        // A stopped (or stopping) thread takes nothing more until it is
        // started again: nothing would run or finish the command, and its
        // waiters would wait for ever.
        if (stop_.load()) return false;
        // Claiming the command before linking it keeps two posters of the
        // same command (or a repost of a busy one) from linking it twice.
        if (!command->Exchange(kCommandIdle, kCommandQueued)) {
            platform::BreakOrReport("CommandThread::Post: the command is not idle");
            return false;
        }
        command->AddRef();
        command->ticket = ++lastTicket_;
        queue_.Append(command);
    }
    wake_.Set();
    return true;
}

bool CommandThread::Requeue(StorageCommand* command) {
    platform::CriticalSectionLock lock(section_);
    // Once the thread is stopping, a command that asks for another step is
    // cancelled like the queued ones: a job that keeps running again (a
    // video) would otherwise hold the stop until its last step.
    if (stop_.load()) {
        command->Cancel();
        return false;
    }
    if (!command->Exchange(kCommandRunAgain, kCommandQueued)) return false;
    queue_.Append(command);
    return true;
}

void CommandThread::Wait(StorageCommand* command) {
    for (;;) {
        const int32_t state = command->State();
        if (state == kCommandIdle || state == kCommandDone) return;
        done_.Wait(kWaitRecheckMs);
    }
}

bool CommandThread::WaitQueued(uint32_t timeoutMs) {
    if (thread_ == nullptr || threadId_.load() == platform::CurrentThreadId()) return false;
    uint64_t limit;
    {
        platform::CriticalSectionLock lock(section_);
        limit = lastTicket_;
    }
    const uint32_t start = platform::GetTickCount();
    for (;;) {
        // Reset before looking, so that progress made after the look wakes us.
        progress_.Reset();
        {
            platform::CriticalSectionLock lock(section_);
            bool earlier = runningTicket_ != 0 && runningTicket_ <= limit;
            for (CommandLink* link = queue_.head; link != nullptr && !earlier; link = link->next)
                earlier = static_cast<StorageCommand*>(link->owner)->ticket <= limit;
            if (!earlier) return true;
        }
        if (platform::WaitThread(thread_, 0)) return false;  // ended with work left
        uint32_t wait = kWaitRecheckMs;
        if (timeoutMs != platform::kInfinite) {
            const uint32_t spent = platform::GetTickCount() - start;
            if (spent >= timeoutMs) return false;
            if (timeoutMs - spent < wait) wait = timeoutMs - spent;
        }
        progress_.Wait(wait);
    }
}

void CommandThread::CancelAll() {
    while (queue_.head != nullptr) {
        auto* command = static_cast<StorageCommand*>(queue_.head->owner);
        queue_.Unlink(command);
        command->Cancel();
        // Out of the queue for good: back to idle, so that waiters return
        // and the owner may post it again.
        command->Exchange(kCommandCancelled, kCommandIdle);
        command->Finish();
        command->Release();
    }
    stop_.store(true);
}

void CommandThread::Stop() {
    {
        platform::CriticalSectionLock lock(section_);
        CancelAll();
    }
    progress_.Set();
    if (thread_ == nullptr) return;
    wake_.Set();
    platform::WaitThread(thread_, platform::kInfinite);
    platform::CloseThread(thread_);
    thread_ = nullptr;
    threadId_.store(0);
}

int32_t CommandThread::QueuedCount() {
    platform::CriticalSectionLock lock(section_);
    return queue_.count;
}

}  // namespace runtime
