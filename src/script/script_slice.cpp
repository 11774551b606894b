#include "script/script_slice.h"

#include "runtime/base_array.h"

void ScriptSlice::Add(ProgramInstance* instance) {
    instance->slice = this;
    LinkInstanceAt<&ProgramInstance::sliceLink>(instances, instance);
}

void ScriptSlice::Remove(ProgramInstance* instance) {
    UnlinkInstanceAt<&ProgramInstance::sliceLink>(instances, instance);
    instance->sliceLink.self = nullptr;
}

void ScriptSlice::Run(float limitSeconds) {
    // A member may release the last value that holds the slice.
    const bool held = referenceCount > 0;
    if (held) AddRef();
    timer.Reset();
    timer.Start();
    stepCounter = 0;
    limit = limitSeconds;
    expiryCount = 0;
    while (instances.count > 0 && !Expired()) {
        RunPass();
        PurgeStopped();
        // Members that only wait never reach a slice check: the budget is
        // checked here as well, or such a run would never end. Written as
        // the slice check has it, so a limit that is not a number expires.
        if (!Expired() && !(timer.Seconds() < static_cast<double>(limit))) ++expiryCount;
    }
    timer.Stop();
    ++runCount;
    if (held) Release();
}

void ScriptSlice::RunPass() {
    // The members of this pass, each held: a run may stop, create or free
    // any of them, and a stopped member leaves the list at once.
    baseArray<ProgramInstance*> pass;
    if (pass.Grow(instances.count) < 0) return;
    int32_t n = 0;
    for (ProgramInstance* p = instances.head; p != nullptr && n < pass.count;
         p = p->sliceLink.next) {
        ++p->referenceCount;
        pass[n++] = p;
    }
    pass.count = n;
    for (int32_t i = 0; i < n; ++i) {
        ProgramInstance* instance = pass[i];
        if (instance->slice != this || instance->IsStopped()) continue;
        instance->flags &= ~kInstanceSliceWait;
        // A member started by another whose call, fork or goto has not come
        // yet is left to that starter.
        if (instance->waitsFor == nullptr &&
            (instance->flags & (kInstanceRunning | kInstanceAwaitsStart)) == 0) {
            instance->flags &= ~(kInstanceConditionWait | kInstanceConditionMet);
            instance->flags |= kInstanceRunning;
            instance->Execute(false);
            instance->flags &= ~kInstanceRunning;
        }
        if (Expired()) break;
    }
    for (ProgramInstance* instance : pass) instance->Release();
}

void ScriptSlice::StopAll() {
    while (instances.head != nullptr) {
        ProgramInstance* instance = instances.head;
        instance->Stop();
        // Stop takes a member out of its slice; one that somehow stayed
        // must not hold the loop.
        if (instances.head == instance) {
            Remove(instance);
            instance->slice = nullptr;
        }
    }
}

void ScriptSlice::PurgeStopped() {
    ProgramInstance* instance = instances.head;
    while (instance != nullptr) {
        ProgramInstance* next = instance->sliceLink.next;
        if (instance->IsStopped()) {
            stepCounter += instance->stepCounter;
            instance->stepCounter = 0;
            Remove(instance);
            instance->slice = nullptr;
        }
        instance = next;
    }
}

void ScriptSlice::Release() {
    if (--referenceCount > 0) return;
    StopAll();
    delete this;
}
