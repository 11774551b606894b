#include "shell/callback_set.h"

#include <algorithm>

InputCallback::~InputCallback() = default;

void CallbackSet::Add(InputCallback* callback) {
    if (callback != nullptr) callbacks_.push_back(callback);
}

void CallbackSet::Remove(InputCallback* callback) {
    callbacks_.erase(std::remove(callbacks_.begin(), callbacks_.end(), callback), callbacks_.end());
}

void CallbackSet::Invoke(intptr_t argument) {
    // A callback may change the set: walk a copy, and pass over one that was
    // removed since (its owner may have deleted it). Those added during the
    // walk are called from the next one on.
    const std::vector<InputCallback*> list = callbacks_;
    for (InputCallback* callback : list)
        if (std::find(callbacks_.begin(), callbacks_.end(), callback) != callbacks_.end())
            callback->Invoke(argument);
}
