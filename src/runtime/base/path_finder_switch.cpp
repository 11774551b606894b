#include "runtime/base/path_finder_switch.h"

uint8_t g_pathFinderOwnThread = 1;
