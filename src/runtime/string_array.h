// An array of counted texts: a baseArray whose clear() releases each text.
// Items are added by AddString, which takes a counted reference.
#pragma once

#include <new>

#include "runtime/base_array.h"
#include "runtime/counted_string.h"

template <>
struct baseArrayItem<String> {
    static void Release(String& s) { s.Release(); }
};

using StringArray = baseArray<String>;

// Appends a copy of text (sharing its buffer); the new index, or -1.
inline int AddString(StringArray& array, const String& text) {
    const int index = array.Grow(1);
    if (index >= 0) new (&array.data[index]) String(text);
    return index;
}
