/*
 * Cancels a command by compare-and-swap on its state word, rereading the word whenever another
 * thread changes it first.
 */
#include "runtime/base/command.h"

namespace runtime {

bool Command::Cancel() {
    for (;;) {
        const int32_t s = State();
        switch (s) {
            case kCommandQueued:
            case kCommandRunning:
            case kCommandRunAgain:
                // If TryFinish moves 2 to 3 first, this swap fails and the next pass takes the
                // done case.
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

}  // namespace runtime
