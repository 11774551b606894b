// What start-up needs of the navigation's path finder before navigation is
// linked in: its "own thread" switch.
#pragma once

#include <cstdint>

namespace runtime {

// 1 while the path finder runs its own thread. Start-up sets it to 0 when
// fewer than two cores are listed; the path finder then queues its commands
// on its synchronous list, which the end-of-frame step runs itself.
extern uint8_t g_pathFinderOwnThread;

}  // namespace runtime
