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
    // A callback may change the set: walk a copy.
    const std::vector<InputCallback*> list = callbacks_;
    for (InputCallback* callback : list) callback->Invoke(argument);
}
