#include "runtime/base/command.h"

namespace runtime {

bool Command::Cancel() {
    for (;;) {
        const int32_t s = State();
        switch (s) {
            case kCommandQueued:
            case kCommandRunning:
            case kCommandRunAgain:
                if (Exchange(s, kCommandCancelled)) return true;
                break;
            case kCommandCancelled:
                return true;
            case kCommandDone:
                if (Exchange(s, kCommandIdle)) return false;
                break;
            default:
                return false;
        }
    }
}

void CommandQueue::Append(Command* command) {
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

void CommandQueue::Unlink(Command* command) {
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

}  // namespace runtime
