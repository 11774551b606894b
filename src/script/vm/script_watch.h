// The debugger's watches: variables (named element slots of program
// instances and module globals) and value nodes kept alive for watching
// (array elements and other variables that may move). An assignment that
// reaches a watched variable, directly or inside the arrays nested in it,
// is reported as a notice with the path of names that leads to it.
#pragma once

#include <cstdint>
#include <vector>

#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "runtime/base/text_builder.h"
#include "script/script_namespace.h"

namespace script {

struct ScriptElementSlot;
struct ScriptValueArray;
struct ScriptValueNode;

class ScriptWatchList {
public:
    // The watched nodes' references are dropped by ReleaseNodes, before
    // their contexts go; destruction only frees the lists.
    ScriptWatchList() = default;
    ~ScriptWatchList() = default;
    ScriptWatchList(const ScriptWatchList&) = delete;
    ScriptWatchList& operator=(const ScriptWatchList&) = delete;

    // Each is listed once; a watched node gains a reference. False when it
    // was listed already or memory ran out.
    bool AddSlot(ScriptElementSlot* slot);
    bool AddNode(ScriptValueNode* node);
    // Drops every watched node's reference (shell shut-down).
    void ReleaseNodes();
    // Removes the watched slots that belong to variables; each removed
    // slot's "watch closed: " + name text goes to closed. The count removed.
    int32_t Close(const ScriptValueArray& variables, std::vector<String>& closed);

    bool IsEmpty() const { return slots.count == 0 && nodes.count == 0; }

    baseArray<ScriptElementSlot*> slots;
    baseArray<ScriptValueNode*> nodes;
};

// The path from a watched slot (or node) to the assigned slot, as the
// notice names it: the first slot's name (a node as "#%08X"), then
// ".name" or "[i]" per step. False when target is not reached.
bool WatchPathFromSlot(TextBuilder& out, const ScriptElementSlot* watched,
                       const ScriptElementSlot* target);
bool WatchPathFromNode(TextBuilder& out, ScriptValueNode* watched, const ScriptElementSlot* target);

}  // namespace script
