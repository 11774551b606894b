/*
 * Keeps the debugger's watched slots and nodes, and finds how an assigned slot is reached from one
 * of them. A path query first compares the watched item with the target, then hands its node to a
 * depth-first walk that records one step per array level and writes those steps as text on
 * success. The walk borrows the nodes' visitFlag and puts the old values back. Listed slots are
 * plain pointers, so Close has to run while they still exist; listed nodes hold a reference until
 * ReleaseNodes.
 */
#include "script/vm/script_watch.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "script/table/value_dumper.h"
#include "script/vm/script_value_array.h"
#include "script/vm/script_value_node.h"

namespace script {

namespace {

// Nested arrays deeper than any script builds are not followed.
constexpr int32_t kMaxWatchDepth = 4096;
// The walk's own mark, so that the flags a dump left set do not hide nodes;
// every node it marks gets its old flag back.
constexpr int32_t kWatchVisitMark = 0x5741;

struct PathStep {
    const ScriptElementSlot* slot;
    int32_t index;
};

class PathWalk {
public:
    explicit PathWalk(const ScriptElementSlot* target) : target_(target) {}
    // Entry i of saved_ belongs to entry i of marked_. Nodes already marked are skipped, so saved_
    // never holds the walk's own mark.
    ~PathWalk() {
        for (size_t i = 0; i < marked_.size(); ++i) marked_[i]->visitFlag = saved_[i];
    }

    // Tests the node's own slots before going deeper, so a direct hit wins over a route through a
    // nested array. True leaves the steps in path, outermost first; false leaves path as it was.
    bool From(ScriptValueNode* node, int32_t depth) {
        if (node == nullptr || depth > kMaxWatchDepth) return false;
        ScriptValueArray& list = node->elements;
        for (int32_t i = 0; i < list.count; ++i) {
            if (&list[i] != target_) continue;
            path.push_back({&list[i], i});
            return true;
        }
        for (int32_t i = 0; i < list.count; ++i) {
            ScriptValueNode* child = list[i].node;
            if (child == nullptr || child->elements.count == 0 ||
                child->visitFlag == kWatchVisitMark) {
                continue;
            }
            // The mark outlasts a failed branch: a shared array is searched once, and a cycle ends
            // here.
            marked_.push_back(child);
            saved_.push_back(child->visitFlag);
            child->visitFlag = kWatchVisitMark;
            path.push_back({&list[i], i});
            if (From(child, depth + 1)) return true;
            path.pop_back();
        }
        return false;
    }

    void Write(TextBuilder& out) const {
        for (const PathStep& step : path) {
            if (!step.slot->name.IsEmpty()) {
                out.Append(TextRef(".")).Append(step.slot->name.View());
            } else {
                // As plain text: an argument would fill a "%" field of a
                // name written before.
                char index[16];
                // The longest index, "[2147483647]", takes 12 characters plus the closing zero,
                // which fits in 16.
                const int n = std::snprintf(index, sizeof(index), "[%d]", step.index);
                out.Append(TextRef(index, n));
            }
        }
    }

    std::vector<PathStep> path;

private:
    const ScriptElementSlot* target_;
    std::vector<ScriptValueNode*> marked_;
    std::vector<int32_t> saved_;
};

}  // namespace

bool ScriptWatchList::AddSlot(ScriptElementSlot* slot) {
    for (ScriptElementSlot* listed : slots) {
        if (listed == slot) return false;
    }
    return slots.Add(slot) >= 0;
}

bool ScriptWatchList::AddNode(ScriptValueNode* node) {
    for (ScriptValueNode* listed : nodes) {
        if (listed == node) return false;
    }
    // Listing comes before counting, so a failed Add leaves the reference count unchanged.
    if (nodes.Add(node) < 0) return false;
    ++node->referenceCount;
    return true;
}

void ScriptWatchList::ReleaseNodes() {
    // A release can run code that watches further nodes, growing the list
    // (its storage moves): the list is taken before its nodes go, and what
    // was added meanwhile goes the same way.
    while (nodes.count > 0) {
        baseArray<ScriptValueNode*> taken = std::move(nodes);
        for (ScriptValueNode* node : taken) node->Release();
    }
    nodes.clear();
}

int32_t ScriptWatchList::Close(const ScriptValueArray& variables, std::vector<String>& closed) {
    int32_t removed = 0;
    for (int32_t i = 0; i < slots.count;) {
        ScriptElementSlot* slot = slots[i];
        if (variables.IndexOf(slot) < 0) {
            ++i;
            continue;
        }
        TextBuilder text;
        text.Append(TextRef("watch closed: ")).Append(slot->name.View());
        closed.emplace_back(text.Text().data, text.Text().length);
        // Closing the gap keeps the order. With a, b, c listed and b removed at i = 1, c moves to
        // index 1 and i stays, so c is tested next.
        for (int32_t j = i + 1; j < slots.count; ++j) slots[j - 1] = slots[j];
        if (--slots.count == 0) slots.clear();
        ++removed;
    }
    return removed;
}

bool WatchPathFromSlot(TextBuilder& out, const ScriptElementSlot* watched,
                       const ScriptElementSlot* target) {
    if (watched == target) {
        out.Append(watched->name.View());
        return true;
    }
    PathWalk walk(target);
    if (watched->node == nullptr) return false;
    // The walk marks only the children it enters, so the root is marked and restored here; without
    // that, an array containing itself would be searched again.
    const int32_t old = watched->node->visitFlag;
    watched->node->visitFlag = kWatchVisitMark;
    const bool found = walk.From(watched->node, 0);
    watched->node->visitFlag = old;
    if (!found) return false;
    out.Append(watched->name.View());
    walk.Write(out);
    return true;
}

bool WatchPathFromNode(TextBuilder& out, ScriptValueNode* watched,
                       const ScriptElementSlot* target) {
    // A slot that holds the watched node itself needs no steps: the address alone is the path.
    if (target->node == watched) {
        AppendNodeAddress(out, watched);
        return true;
    }
    PathWalk walk(target);
    const int32_t old = watched->visitFlag;
    watched->visitFlag = kWatchVisitMark;
    const bool found = walk.From(watched, 0);
    watched->visitFlag = old;
    if (!found) return false;
    AppendNodeAddress(out, watched);
    walk.Write(out);
    return true;
}

}  // namespace script
