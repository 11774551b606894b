#include "shell/app/callback_set.h"

#include <algorithm>

namespace shell {

InputCallback::~InputCallback() = default;

void CallbackSet::Add(InputCallback* callback) {
    if (callback != nullptr) callbacks_.push_back(Entry{callback, ++additions_});
}

void CallbackSet::Remove(InputCallback* callback) {
    callbacks_.erase(std::remove_if(callbacks_.begin(), callbacks_.end(),
                                    [callback](const Entry& e) { return e.callback == callback; }),
                     callbacks_.end());
}

void CallbackSet::Invoke(intptr_t argument) {
    // A callback may change the set: walk a copy, and pass over one that was
    // removed since (its owner may have deleted it, and a new one may have
    // its address). Those added during the walk are called from the next
    // one on.
    const std::vector<Entry> list = callbacks_;
    for (const Entry& entry : list)
        if (std::find(callbacks_.begin(), callbacks_.end(), entry) != callbacks_.end())
            entry.callback->Invoke(argument);
}

}  // namespace shell
