/*
 * Holds the global totals and prints both 64-bit counts through PRIu64, cutting the line to size.
 */
#include "shell/reports/model_step_statistics.h"

#include <cinttypes>
#include <cstdio>

namespace shell {

ModelStepStatistics g_modelStepStatistics;

int ModelStepStatistics::Format(char* out, size_t size) const {
    return snprintf(out, size, "models stepped %" PRIu64 ", moving %" PRIu64, steppedVisible,
                    moving);
}

}  // namespace shell
