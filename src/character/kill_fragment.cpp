#include "character/kill_fragment.h"

namespace character {

bool PropagateFragmentGroup(const SkeletonView& fragments, baseArray<int32_t>& labels,
                            int32_t group, int32_t label) {
    // Each stack entry is a group and the next of its neighbours to visit,
    // so the visiting order is the recursive one.
    struct Visit {
        int32_t group;
        uint32_t next;
    };
    baseArray<Visit> stack;
    if (stack.Add({group, 0}) < 0) return false;
    while (stack.count > 0) {
        Visit& top = stack[stack.count - 1];
        const FragmentGroup* record = fragments.Group(top.group);
        if (record == nullptr || top.next >= record->neighbours.count) {
            --stack.count;
            continue;
        }
        const int32_t neighbour = record->neighbours[top.next++];
        if (neighbour < 0 || neighbour >= labels.count || fragments.Group(neighbour) == nullptr)
            continue;
        if (labels[neighbour] == kNoFragmentLabel || labels[neighbour] == label) continue;
        labels[neighbour] = label;
        if (stack.Add({neighbour, 0}) < 0) return false;
    }
    stack.clear();
    return true;
}

bool LabelFragmentPieces(const SkeletonView& fragments, int32_t cut, baseArray<int32_t>& labels) {
    labels.clear();
    const int32_t n = fragments.FragmentGroupCount();
    if (cut < 0 || cut >= n || labels.Grow(n) < 0) return false;
    for (int32_t i = 0; i < n; ++i) labels[i] = i;
    labels[cut] = kNoFragmentLabel;
    for (int32_t i = 0; i < n; ++i)
        if (labels[i] == i && !PropagateFragmentGroup(fragments, labels, i, i)) return false;
    return true;
}

}  // namespace character
