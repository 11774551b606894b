// The program's dynamic array: a count and storage of exactly count items,
// reallocated at every change through ResizeBlock (so it stays in the heap
// that owns it, or comes from the current heap when the array was empty).
// Items are moved as bytes: T must be trivially relocatable. The storage may
// also be a block of an arena (arena.h), filled by whoever built the array
// there: the first change of size moves the items to a heap block, and
// clear() leaves the block to its arena. An array that lies in an arena
// tells it when its storage becomes a heap block (NoteHeapPart).
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>

#include "runtime/base/arena.h"
#include "runtime/base/mspace.h"

namespace runtime {

// What clear() does to each item before the storage goes. An item type that
// owns something (a counted text, a buffer) declares
// `void ReleaseArrayItem(T& item)` beside itself, in its own namespace, before
// any array of it is cleared; other items are dropped as bytes.
template <typename T>
struct baseArrayItem {
    static void Release(T& item) {
        if constexpr (requires { ReleaseArrayItem(item); }) ReleaseArrayItem(item);
    }
};

template <typename T>
struct baseArray {
    int count = 0;
    T* data = nullptr;

    baseArray() = default;
    ~baseArray() { clear(); }
    baseArray(const baseArray&) = delete;
    baseArray& operator=(const baseArray&) = delete;
    baseArray(baseArray&& other) noexcept : count(other.count), data(other.data) {
        other.count = 0;
        other.data = nullptr;
        NoteHeapStorage();
    }
    baseArray& operator=(baseArray&& other) noexcept {
        if (this != &other) {
            clear();
            count = other.count;
            data = other.data;
            other.count = 0;
            other.data = nullptr;
            NoteHeapStorage();
        }
        return *this;
    }

    T& operator[](int i) { return data[i]; }
    const T& operator[](int i) const { return data[i]; }
    T* begin() { return data; }
    T* end() { return data + count; }
    const T* begin() const { return data; }
    const T* end() const { return data + count; }

    // Whether p points into the items (growing would move what it points at).
    bool Holds(const void* p) const {
        const auto at = reinterpret_cast<uintptr_t>(p);
        const auto begin = reinterpret_cast<uintptr_t>(data);
        return data != nullptr && at >= begin && at < begin + sizeof(T) * size_t(count);
    }

    // Returns the new item's index, or -1 when the storage could not grow.
    // The item may be one of this array's own.
    int Add(const T& item) { return AddRange(1, &item); }

    // Appends n items; returns the old count, or -1 (nothing changed) when n
    // is not positive or the storage could not grow. The items may lie in
    // this array: growing moves the storage, so they are read from where
    // they went.
    int AddRange(int n, const T* items) {
        const bool inside = Holds(items);
        const auto offset = reinterpret_cast<uintptr_t>(items) - reinterpret_cast<uintptr_t>(data);
        const int old = Grow(n);
        if (old < 0) return old;
        const void* source =
            inside ? reinterpret_cast<const char*>(data) + offset : static_cast<const void*>(items);
        memcpy(static_cast<void*>(&data[old]), source, sizeof(T) * size_t(n));
        return old;
    }

    // Appends n uninitialised items; returns the old count, or -1 (nothing
    // changed) when n is not positive or the storage could not grow.
    int Grow(int n) {
        if (n <= 0 || n > INT_MAX - count) return -1;
        const int old = count;
        if (!IsArenaMemory(data)) {
            if (ResizeBlock(&data, sizeof(T) * size_t(old + n)) == nullptr) return -1;
            NoteHeapPart(this);
        } else if (!MoveToHeap(old + n)) {
            return -1;
        }
        count = old + n;
        return old;
    }

    // Arena storage to a heap block of room items holding the count items;
    // false (unchanged) when memory runs out.
    bool MoveToHeap(int room) {
        T* moved = nullptr;
        if (ResizeBlock(&moved, sizeof(T) * size_t(room)) == nullptr) return false;
        memcpy(static_cast<void*>(moved), static_cast<const void*>(data),
               sizeof(T) * size_t(count));
        data = moved;
        NoteHeapPart(this);
        return true;
    }

    // Tells an arena that holds this array that its storage is a heap block
    // (for code that sets data itself).
    void NoteHeapStorage() {
        if (data != nullptr && !IsArenaMemory(data)) NoteHeapPart(this);
    }

    void clear() {
        if (data == nullptr) {
            count = 0;
            return;
        }
        for (int i = 0; i < count; ++i) baseArrayItem<T>::Release(data[i]);
        if (!IsArenaMemory(data)) MemFree(data);
        data = nullptr;
        count = 0;
    }
};

}  // namespace runtime
