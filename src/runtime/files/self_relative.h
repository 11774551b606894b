// The fields of compiled data blocks. Every reference inside a block is
// stored relative to the field that holds it, so a block is read with one
// allocation and used wherever it lands, without fixing pointers.
//
// All fields are little-endian 32-bit words, 4-byte aligned, and a block's
// records are packed: the structs below are the stored layout. Readers that
// take a block from a file check it with BlockBounds (block_bounds.h) before
// following any of these fields.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/base/counted_string.h"

namespace runtime {

// target = address of this field + value; 0 means no target.
struct RelOffset {
    int32_t value;

    bool IsNull() const { return value == 0; }
    template <typename T = void>
    T* Get() const {
        return value == 0 ? nullptr : GetUnchecked<T>();
    }
    // For callers that know the value is not 0.
    template <typename T = void>
    T* GetUnchecked() const {
        return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(this) + value);
    }
    // The target must lie in the same block (within 2 GB of the field).
    void Set(const void* target) {
        value = target == nullptr ? 0
                                  : static_cast<int32_t>(reinterpret_cast<intptr_t>(target) -
                                                         reinterpret_cast<intptr_t>(this));
    }
    // Re-bases the source's target onto this field.
    void CopyFrom(const RelOffset& source) { Set(source.Get()); }
    void Clear() { value = 0; }
};
static_assert(sizeof(RelOffset) == 4);

// count elements of T back to back at items. A count of 0 stores items 0,
// and readers never follow items when count is 0.
template <typename T>
struct RelArray {
    uint32_t count;
    RelOffset items;

    T* Items() const { return count == 0 ? nullptr : items.GetUnchecked<T>(); }
    T& operator[](uint32_t i) const { return items.GetUnchecked<T>()[i]; }
    T* begin() const { return Items(); }
    T* end() const { return Items() + count; }
    void Set(uint32_t n, const T* first) {
        count = n;
        items.Set(n == 0 ? nullptr : first);
    }
    void Clear() {
        count = 0;
        items.Clear();
    }
    void CopyFrom(const RelArray& source) {
        count = source.count;
        if (count == 0) {
            items.Clear();
        } else {
            items.CopyFrom(source.items);
        }
    }
};
static_assert(sizeof(RelArray<uint32_t>) == 8);

// Text of length bytes, not zero-terminated.
struct StrRef {
    uint32_t length;
    RelOffset text;

    const char* Data() const { return length == 0 ? nullptr : text.GetUnchecked<const char>(); }
    TextRef View() const { return TextRef(Data(), static_cast<int32_t>(length)); }
    bool Equals(TextRef other) const;
    void Set(uint32_t n, const char* bytes) {
        length = n;
        text.Set(n == 0 ? nullptr : bytes);
    }
    void Clear() {
        length = 0;
        text.Clear();
    }
    void CopyFrom(const StrRef& source) {
        length = source.length;
        if (length == 0) {
            text.Clear();
        } else {
            text.CopyFrom(source.text);
        }
    }
};
static_assert(sizeof(StrRef) == 8);

// As String::Equals: the first bytes inline (names mostly differ at once),
// the rest by the library's wide compare rather than byte by byte.
inline bool StrRef::Equals(TextRef other) const {
    if (static_cast<int64_t>(length) != other.length) return false;
    if (length == 0) return true;
    const char* bytes = Data();
    return bytes[0] == other.data[0] &&
           (length == 1 || std::memcmp(bytes + 1, other.data + 1, length - 1) == 0);
}

}  // namespace runtime
