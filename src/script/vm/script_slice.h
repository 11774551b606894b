// A time slice: instances that run together under one time limit per run.
// The run loop reads and writes it at slice checks; "createSlice" makes
// one, "execute" runs it and the last slice value that goes frees it.
#pragma once

#include <cstdint>

#include "runtime/base/base_array.h"
#include "runtime/base/perf_timer.h"
#include "script/script_namespace.h"
#include "script/vm/program_instance.h"

namespace script {

struct ScriptSlice {
    int32_t referenceCount = 0;
    InstanceList instances;
    PerfTimer timer;
    int32_t stepCounter = 0;
    float limit = 0.0f;
    int32_t runCount = 0;
    int32_t expiryCount = 0;

    bool Expired() const { return expiryCount != 0; }
    bool Finished() const { return instances.count == 0; }
    // Appends instance to the list (count + 1) and makes it a member.
    void Add(ProgramInstance* instance);
    // Takes instance out of the list (count - 1).
    void Remove(ProgramInstance* instance);

    // One run of at most limitSeconds: passes over the members until the
    // time is used or none is left (a member that overruns yields at its
    // next slice check after the budget).
    void Run(float limitSeconds);
    // Stops the members one by one until the list is empty.
    void StopAll();
    // Stopped members still listed leave the list; their module unlinks
    // them at its next purge.
    void PurgeStopped();

    void AddRef() { ++referenceCount; }
    // Count - 1; at 0 the members are stopped and the slice is freed.
    void Release();

private:
    // One pass over the members, oldest first, members made meanwhile
    // included.
    void RunPass();
    // StopAll's loop, without holding the slice.
    void StopMembers();
    // Holds from and the members after it and appends them to pass.
    bool TakeMembers(baseArray<ProgramInstance*>& pass, ProgramInstance* from);
};

}  // namespace script
