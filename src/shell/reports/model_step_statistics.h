// Totals the model step keeps since start-up, beside the frame statistics:
// models stepped while visible, and of those the ones not fixed in place.
// The debug counters show them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "shell/shell_namespace.h"

namespace shell {

struct ModelStepStatistics {
    uint64_t steppedVisible = 0;
    uint64_t moving = 0;

    void Clear() { *this = ModelStepStatistics(); }
    // The debug counters' line; answers the length snprintf would write.
    int Format(char* out, size_t size) const;
};

extern ModelStepStatistics g_modelStepStatistics;

}  // namespace shell
