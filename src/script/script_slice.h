// A time slice: instances that run together under one time limit per run.
// The run loop reads and writes it at slice checks; the slice runner and
// the "createSlice" family build on it.
#pragma once

#include <cstdint>

#include "runtime/perf_timer.h"
#include "script/program_instance.h"

struct ScriptSlice {
    int32_t referenceCount = 0;
    InstanceList instances;
    PerfTimer timer;
    int32_t stepCounter = 0;
    float limit = 0.0f;
    int32_t runCount = 0;
    int32_t expiryCount = 0;

    bool Expired() const { return expiryCount != 0; }
    // Appends instance to the list (count + 1).
    void Add(ProgramInstance* instance);
    // Takes instance out of the list (count - 1).
    void Remove(ProgramInstance* instance);
};
