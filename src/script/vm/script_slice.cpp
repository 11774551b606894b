#include "script/vm/script_slice.h"

#include "runtime/base/base_array.h"

namespace script {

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
    if (!TakeMembers(pass, instances.head)) return;
    for (int32_t i = 0; i < pass.count; ++i) {
        ProgramInstance* instance = pass[i];
        if (instance->slice == this && !instance->IsStopped()) {
            instance->flags &= ~kInstanceSliceWait;
            // A member started by another whose call, fork or goto has not
            // come yet is left to that starter.
            if (instance->waitsFor == nullptr &&
                (instance->flags & (kInstanceRunning | kInstanceAwaitsStart)) == 0) {
                instance->flags &= ~(kInstanceConditionWait | kInstanceConditionMet);
                instance->flags |= kInstanceRunning;
                instance->Execute(false);
                instance->flags &= ~kInstanceRunning;
            }
        }
        if (Expired()) break;
        if (i + 1 < pass.count) continue;
        // Members the runs made joined the list's end, after every member
        // taken that is still listed: this pass reaches them too. Those
        // that stopped left their steps here; past a slice check's worth
        // the budget is read as a slice check reads it, so that programs
        // forking one another without end use up the slice's time.
        if (stepCounter > kSliceCheckSteps) {
            stepCounter = 0;
            if (!(timer.Seconds() < static_cast<double>(limit))) {
                ++expiryCount;
                break;
            }
        }
        ProgramInstance* added = instances.head;
        for (int32_t j = pass.count - 1; j >= 0; --j) {
            if (pass[j]->slice == this && pass[j]->sliceLink.self != nullptr) {
                added = pass[j]->sliceLink.next;
                break;
            }
        }
        if (!TakeMembers(pass, added)) break;
    }
    for (ProgramInstance* instance : pass) instance->Release();
}

bool ScriptSlice::TakeMembers(baseArray<ProgramInstance*>& pass, ProgramInstance* from) {
    int32_t n = 0;
    for (ProgramInstance* p = from; p != nullptr; p = p->sliceLink.next) ++n;
    if (n == 0) return true;
    int32_t at = pass.Grow(n);
    if (at < 0) return false;
    for (ProgramInstance* p = from; p != nullptr && at < pass.count; p = p->sliceLink.next) {
        ++p->referenceCount;
        pass[at++] = p;
    }
    pass.count = at;
    return true;
}

void ScriptSlice::StopAll() {
    // A member's stop may let go of the last value that holds the slice
    // (a local of the member, the argument of its own "clear"): it is
    // held until the loop is done.
    AddRef();
    StopMembers();
    Release();
}

void ScriptSlice::StopMembers() {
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
    // Held while its members stop: what their stops let go of may take
    // and drop the slice again, which must not free it under the loop. A
    // value that took it for good keeps it.
    referenceCount = 1;
    StopMembers();
    if (--referenceCount > 0) return;
    delete this;
}

}  // namespace script
