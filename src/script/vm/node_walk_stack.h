// The stack of a walk down nested element nodes that must reach any depth
// (releases and copies): the nodes entered and not yet finished, the
// deepest on top. The first levels sit in the walker's frame, so that the
// usual shallow values cost no allocation; a chain as deep as a script
// builds in a loop goes on in the heap instead of the call stack.
#pragma once

#include "script/script_namespace.h"

#include <cstdint>
#include <vector>

namespace script {

template <typename Frame>
class NodeWalkStack {
public:
    bool Empty() const { return count_ == 0; }
    void Push(const Frame& frame) {
        if (count_ < kInFrame) {
            inFrame_[count_] = frame;
        } else {
            more_.push_back(frame);
        }
        ++count_;
    }
    Frame Pop() {
        --count_;
        if (count_ < kInFrame) return inFrame_[count_];
        const Frame frame = more_.back();
        more_.pop_back();
        return frame;
    }

private:
    static constexpr int32_t kInFrame = 16;
    Frame inFrame_[kInFrame];
    int32_t count_ = 0;
    std::vector<Frame> more_;
};

}  // namespace script
