#include "runtime/base/command_list.h"

#include "platform/kernel/counter_deadline.h"

namespace runtime {

CommandList g_commandList;

bool CommandList::Post(StorageCommand* command) {
    if (!command->Exchange(kCommandIdle, kCommandQueued)) {
        platform::BreakOrReport("CommandList::Post: the command is not idle");
        return false;
    }
    command->AddRef();
    command->age = 0;
    queue_.Append(command);
    return true;
}

bool CommandList::Requeue(StorageCommand* command) {
    if (!OwnedStateWord::Move(command, kCommandRunAgain, kCommandQueued)) return false;
    queue_.Append(command);
    return true;
}

// Inlined into the pump: it runs once per command.
[[gnu::always_inline]] inline StorageCommand* CommandList::TakeNext() {
    for (CommandLink* link = queue_.head; link != nullptr; link = link->next) {
        auto* command = static_cast<StorageCommand*>(link->owner);
        // A younger command holds back the older ones behind it.
        if (command->age < kCommandListMinAge) return nullptr;
        if (command->TryStart<OwnedStateWord>() ||
            OwnedStateWord::Load(command) == kCommandCancelled) {
            queue_.Unlink(command);
            return command;
        }
    }
    return nullptr;
}

void CommandList::Pump() {
    // The budget is tested after every command, so the deadline reads the
    // cheap coarse counter until the budget is nearly spent.
    platform::CounterDeadline budget;
    budget.Start(static_cast<int64_t>(kCommandListPumpSeconds *
                                      static_cast<double>(platform::QueryPerformanceFrequency())));
    while (StorageCommand* command = TakeNext()) {
        // The next command's state word is written by its start: fetch its
        // line for writing while this one runs.
        if (queue_.head != nullptr) __builtin_prefetch(queue_.head->owner, 1);
        RunTakenCommand<OwnedStateWord>(command, [this](StorageCommand* c) { return Requeue(c); });
        if (budget.Passed()) break;
    }
    for (CommandLink* link = queue_.head; link != nullptr; link = link->next)
        ++static_cast<StorageCommand*>(link->owner)->age;
}

void CommandList::CancelAll() {
    while (queue_.head != nullptr) {
        auto* command = static_cast<StorageCommand*>(queue_.head->owner);
        queue_.Unlink(command);
        command->Cancel();
        command->Exchange(kCommandCancelled, kCommandIdle);
        command->Finish();
        command->Release();
    }
}

}  // namespace runtime
