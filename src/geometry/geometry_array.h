// The geometry library's growable arrays. `Vector3fArray`, `WordArray` and
// `TransformArray` are base arrays {count, data} whose storage always holds
// exactly count items: every change of the count reallocates it (in the heap
// that owns it, or from the calling thread's heap when empty), and a count of
// 0 frees it. `IntList` keeps a capacity and grows in steps of 1024 items.
//
// Operations that add items return the index of the first new one, or -1
// when they add nothing (an empty source, n <= 0, or memory running out).
#pragma once

#include <climits>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "geometry/basis3d.h"
#include "geometry/bounds3.h"
#include "geometry/geometry_namespace.h"
#include "geometry/transform3d.h"
#include "runtime/base/base_array.h"
#include "runtime/base/mspace.h"

namespace geometry {

// The same operation as ResizeBlock: an empty slot with size 0 stays empty,
// an empty slot otherwise gets a block from the calling thread's heap, and a
// block is resized in its own heap (size 0 frees it).
inline void* ResizeGeometryBlock(void** slot, size_t size) {
    return ResizeBlock(slot, size);
}
template <typename T>
T* ResizeGeometryBlock(T** slot, size_t size) {
    return static_cast<T*>(ResizeGeometryBlock(reinterpret_cast<void**>(slot), size));
}

template <typename T>
struct GeometryArray : baseArray<T> {
    static_assert(std::is_trivially_copyable_v<T>, "items are moved as bytes");
    using baseArray<T>::count;
    using baseArray<T>::data;

    T& At(int i) { return data[i]; }
    const T& At(int i) const { return data[i]; }

    // Exactly n items (new ones uninitialised). False, with nothing changed,
    // for a negative n or when memory runs out.
    bool SetCount(int n) {
        if (n < 0) return false;
        if (ResizeGeometryBlock(&data, sizeof(T) * size_t(n)) == nullptr && n > 0) return false;
        count = n;
        return true;
    }
    bool Resize(int n) { return SetCount(n); }

    // Frees the storage; the count is left as it was.
    void FreeData() {
        MemFree(data);
        data = nullptr;
    }
    // Forgets the storage without freeing it (it has been handed elsewhere).
    void ClearFields() {
        count = 0;
        data = nullptr;
    }

    // items may lie inside this array.
    int AppendN(const T* items, int n) {
        if (n <= 0 || n > INT_MAX - count) return -1;
        const auto at = reinterpret_cast<uintptr_t>(items);
        const auto begin = reinterpret_cast<uintptr_t>(data);
        const bool inside = data != nullptr && at >= begin && at < begin + sizeof(T) * count;
        const size_t offset = at - begin;
        const int first = count;
        if (!SetCount(first + n)) return -1;
        const T* source = inside ? data + offset / sizeof(T) : items;
        memcpy(static_cast<void*>(data + first), source, sizeof(T) * size_t(n));
        return first;
    }
    int AppendAll(const GeometryArray& other) { return AppendN(other.data, other.count); }
    int AppendRepeated(T value, int n) {
        if (n <= 0 || n > INT_MAX - count) return -1;
        const int first = count;
        if (!SetCount(first + n)) return -1;
        for (int i = 0; i < n; ++i) data[first + i] = value;
        return first;
    }
    void CopyFrom(const GeometryArray& other) {
        if (&other == this || !SetCount(other.count)) return;
        if (count > 0) memcpy(static_cast<void*>(data), other.data, sizeof(T) * size_t(count));
    }

    // Moves the tail down by one and shrinks the storage; an index outside
    // the array changes nothing.
    void RemoveAt(int i) {
        if (i < 0 || i >= count) return;
        memmove(static_cast<void*>(data + i), data + i + 1, sizeof(T) * size_t(count - i - 1));
        SetCount(count - 1);
    }
    void Erase(int i) { RemoveAt(i); }

    // First index at or after start holding value; -1 when none.
    int Find(const T& value, int start = 0) const { return FindInRange(value, start, count - 1); }
    // The same within [start, end] (inclusive, clipped to the array).
    int FindInRange(const T& value, int start, int end) const {
        if (start < 0) start = 0;
        if (end >= count) end = count - 1;
        for (int i = start; i <= end; ++i) {
            if (data[i] == value) return i;
        }
        return -1;
    }
};

struct Vector3fArray : GeometryArray<Vector3f> {
    // Box of all points; the sentinel box for an empty array.
    void Bounds(Bounds3d& out) const;
    // Oriented box: out holds the box in the frame of axes (min.i <= p . axis_i
    // <= max.i). The same points always give the same box.
    void FitOrientedBox(Bounds3d& out, Basis3d& axes) const;
    // Capsule around the oriented box: end points in world space and radius.
    void FitCapsule(Vector3d& end0, Vector3d& end1, double& radius) const;
    // The same end points with the radius times sqrt(2).
    void FitCapsuleWide(Vector3d& end0, Vector3d& end1, double& radius) const;
};

using WordArray = GeometryArray<uint32_t>;
using TransformArray = GeometryArray<Transform3d>;

// A growable list of 32-bit integers that keeps a capacity; appending never
// shrinks it.
struct IntList {
    int count = 0;
    int32_t* data = nullptr;
    int capacity = 0;

    IntList() = default;
    ~IntList() { Free(); }
    IntList(const IntList&) = delete;
    IntList& operator=(const IntList&) = delete;

    // Raises the capacity by n (reallocating to it); the count is unchanged.
    // False when memory runs out or the capacity would overflow.
    bool Grow(int n);
    bool Extend(int n) { return Grow(n); }
    // Returns the new item's index (-1 when memory runs out). The capacity
    // grows by 1024 once count + 1 reaches it.
    int Push(int32_t value);
    // Appends n integers (they may lie inside this list); returns the old
    // count, -1 when memory runs out.
    int AppendAll(const int32_t* items, int n);
    void Free() {
        MemFree(data);
        data = nullptr;
        count = capacity = 0;
    }
};

// The quad a, b, c, d as the triangles (a, b, c) and (c, d, a).
inline void WriteQuadIndices(uint32_t* out, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    out[0] = a;
    out[1] = b;
    out[2] = c;
    out[3] = c;
    out[4] = d;
    out[5] = a;
}

}  // namespace geometry
