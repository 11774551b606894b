// The element lists of script values and value nodes: counted lists of named
// slots, each a name (empty for unnamed array elements) and the value node
// it points at. Used for array elements, the named locals of a program
// instance, the globals of a module and bound arguments.
#pragma once

#include <cstdint>

#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "script/script_namespace.h"

namespace script {

struct ScriptValueNode;
struct ScriptValue;
struct ScriptNodeList;

struct ScriptElementSlot {
    String name;
    ScriptValueNode* node;
};

// Clearing a list releases the names; the nodes are their holders' business.
inline void ReleaseArrayItem(ScriptElementSlot& slot) {
    slot.name.Release();
}

struct ScriptValueArray : baseArray<ScriptElementSlot> {
    // Appends an empty slot (no name, no node); its index, or -1.
    int AddSlot();
    // n empty slots before index at (clipped to the list); at, or -1.
    int InsertSlots(int at, int n);
    // Replaces the list by a copy: names shared, node pointers copied (the
    // caller takes the node references it needs).
    bool CopyFrom(const ScriptValueArray& other);
    // The index of a slot of this list, -1 for a pointer outside it.
    int IndexOf(const ScriptElementSlot* slot) const;
    // Grows with empty slots or drops slots from the end (their names are
    // released; the caller releases their nodes first).
    bool Resize(int n);
    // The slot storage and the blocks of the names (not the nodes).
    int64_t MemorySize() const;
    // Copies the value's type, number, text and object into the node of the
    // slot named name, appending a slot with a fresh node when there is
    // none; false when memory ran out.
    bool SetByName(TextRef name, const ScriptValue& value, ScriptNodeList* context);
};

}  // namespace script
