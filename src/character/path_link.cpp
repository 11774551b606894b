#include "character/path_link.h"

#include "runtime/base/log_hook.h"

namespace character {

namespace {

// A command cancelled during its search fails the first exchange; the second returns it to idle,
// ready for another submission.
void CompletePath(pf::Command& command) {
    if (command.Exchange(kCommandRunning, kCommandDone)) return;
    command.Exchange(kCommandCancelled, kCommandIdle);
}

// No navigation library yet: every command is searched at once, on the
// calling thread, and answers "go straight".
class StandInPathFinder final : public PathFinderLink {
public:
    bool HasNavigation(ModelScene*) override { return true; }
    int32_t SubmitPath(ModelScene*, PathPlan::Command& command) override {
        const int32_t r = PreparePathCommand(command, &GoStraight);
        if (r < 0) return r;
        if (TakePathCommand(command)) {
            RunPathCommand(command, nullptr);
            FinishPathCommand(command);
        }
        return r;
    }
};

StandInPathFinder g_standIn;
PathFinderLink* g_link = nullptr;

}  // namespace

PathFinderLink& PathFinder() {
    return g_link != nullptr ? *g_link : static_cast<PathFinderLink&>(g_standIn);
}

PathFinderLink* SetPathFinderLink(PathFinderLink* link) {
    PathFinderLink* previous = g_link;
    g_link = link;
    return previous;
}

int32_t PreparePathCommand(PathPlan::Command& command, pf::ExecuteFn execute) {
    if (command.State() != kCommandIdle) {
        LogLine(64, "path finder: a command was submitted twice");
        return -1;
    }
    // Set before the state becomes queued, because from then on a worker may take the command and
    // read these fields.
    command.execute = execute;
    command.completion = &CompletePath;
    command.words[0] = command.words[1] = command.words[2] = 0;
    if (!command.Exchange(kCommandIdle, kCommandQueued)) return -1;
    return 0;
}

bool TakePathCommand(pf::Command& command) {
    // A cancelled command is taken too, since only finishing it restores idle, and
    // PreparePathCommand refuses it until then.
    if (command.Exchange(kCommandQueued, kCommandRunning)) return true;
    return command.State() == kCommandCancelled;
}

void RunPathCommand(pf::Command& command, void* navigation) {
    if (command.execute != nullptr) command.execute(command, navigation);
}

void FinishPathCommand(pf::Command& command) {
    if (command.completion != nullptr)
        command.completion(command);
    else
        CompletePath(command);
}

void GoStraight(pf::Command& command, void*) {
    PathResult result;
    result.kind = 0;
    // The cast requires the command to be a Path.
    static_cast<pf::param::Path&>(command).Complete(result);
}

}  // namespace character
