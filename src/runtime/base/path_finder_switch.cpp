/*
 * Holds the path finder's thread switch, on until start-up clears it.
 */
#include "runtime/base/path_finder_switch.h"

namespace runtime {

uint8_t g_pathFinderOwnThread = 1;

}  // namespace runtime
