// A list of callback objects of play; invoking the set calls each in order.
#pragma once

#include "shell/shell_namespace.h"

#include <cstdint>
#include <vector>

namespace shell {

class InputCallback {
public:
    virtual ~InputCallback();
    virtual void Invoke(intptr_t argument) = 0;
};

class CallbackSet {
public:
    void Add(InputCallback* callback);
    void Remove(InputCallback* callback);
    void Invoke(intptr_t argument);
    int32_t Count() const { return static_cast<int32_t>(callbacks_.size()); }

private:
    // Each addition has its own number, so that a walk tells a callback it
    // holds from a new one at the same address.
    struct Entry {
        InputCallback* callback;  // not owned
        uint64_t addition;
        bool operator==(const Entry&) const = default;
    };
    std::vector<Entry> callbacks_;
    uint64_t additions_ = 0;
};

}  // namespace shell
