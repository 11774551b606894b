/*
 * Grows, copies and shrinks lists of named slots, constructing each new slot in the storage that
 * Grow adds at the end. Node pointers are moved and copied as plain pointers: no node reference is
 * taken or dropped here.
 */
#include "script/vm/script_value_array.h"

#include <cstring>
#include <new>

namespace script {

int ScriptValueArray::AddSlot() {
    const int index = Grow(1);
    if (index >= 0) new (&data[index]) ScriptElementSlot{String(), nullptr};
    return index;
}

int ScriptValueArray::InsertSlots(int at, int n) {
    if (at < 0) at = 0;
    if (at > count) at = count;
    const int old = Grow(n);
    if (old < 0) return -1;
    // Slots move as raw bytes, names included: with 5 slots, at 2 and n 3, slots 2 to 4 land on 5
    // to 7.
    memmove(static_cast<void*>(&data[at + n]), &data[at],
            sizeof(ScriptElementSlot) * static_cast<size_t>(old - at));
    // The names once here now belong to the moved slots, so empty slots are constructed over the
    // stale bytes.
    for (int i = at; i < at + n; ++i) new (&data[i]) ScriptElementSlot{String(), nullptr};
    return at;
}

bool ScriptValueArray::CopyFrom(const ScriptValueArray& other) {
    // Clearing below would empty the source too.
    if (&other == this) return true;
    clear();
    if (other.count == 0) return true;
    if (Grow(other.count) < 0) return false;
    for (int i = 0; i < count; ++i)
        new (&data[i]) ScriptElementSlot{other.data[i].name, other.data[i].node};
    return true;
}

int ScriptValueArray::IndexOf(const ScriptElementSlot* slot) const {
    if (slot < data || slot >= data + count) return -1;
    return static_cast<int>(slot - data);
}

bool ScriptValueArray::Resize(int n) {
    if (n < 0) return false;
    if (n > count) return InsertSlots(count, n - count) >= 0;
    if (n == count) return true;
    if (n == 0) {
        clear();
        return true;
    }
    for (int i = n; i < count; ++i) data[i].name.Release();
    ResizeBlock(&data, sizeof(ScriptElementSlot) * static_cast<size_t>(n));
    count = n;
    return true;
}

}  // namespace script
