// The character library's way to the path finder of the navigation
// library: whether a scene has a navigation world, and the submission of a
// path command. The worker side of the protocol (take 1 -> 2 or a
// cancelled 4, search, complete, finish 2 -> 3 or 4 -> 0) is shared here
// by every path finder, so the state word moves the same way everywhere.
//
// Until the navigation library installs its link, a stand-in answers every
// command at once with kind 0 ("no path, go straight").
#pragma once

#include <cstdint>

#include "character/character_namespace.h"
#include "character/path_request.h"
#include "model/model_scene.h"

namespace character {

class PathFinderLink {
public:
    virtual ~PathFinderLink() = default;
    // Whether the scene has a navigation world (paths are searched).
    virtual bool HasNavigation(ModelScene* scene) = 0;
    // Queues the command (see SubmitPathCommand); the submission's result.
    virtual int32_t SubmitPath(ModelScene* scene, PathPlan::Command& command) = 0;
};

// The installed link, or the stand-in.
PathFinderLink& PathFinder();
// Installs link (null: the stand-in again); returns the previous one, null
// when it was the stand-in.
PathFinderLink* SetPathFinderLink(PathFinderLink* link);

// The submitting side: sets the execute callback and the completion,
// clears the three words and moves the word 0 -> 1. A command that is not
// idle is refused with an error line (-1); else 0.
int32_t PreparePathCommand(PathPlan::Command& command, pf::ExecuteFn execute);

// The worker side. Take: true when the command moved 1 -> 2, or when it
// reads 4 (a cancelled command is still run). Run: the execute callback
// with the navigation world, which fills a result and completes the
// command. Finish: 2 -> 3, or 4 -> 0; after it the worker lets go.
bool TakePathCommand(pf::Command& command);
void RunPathCommand(pf::Command& command, void* navigation);
void FinishPathCommand(pf::Command& command);

// The answer of a search that finds nothing but lets the character go
// straight (kind 0): what the stand-in answers.
void GoStraight(pf::Command& command, void* navigation);

}  // namespace character
