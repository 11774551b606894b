/*
 * Growth and appending for IntList, whose capacity is raised before count reaches it. When growing
 * fails, the functions return early with the list unchanged.
 */
#include "geometry/geometry_array.h"

namespace geometry {

namespace {
constexpr int kIntListStep = 1024;
}

bool IntList::Grow(int n) {
    if (n < 0 || n > INT_MAX - capacity) return false;
    if (n == 0) return true;
    if (ResizeGeometryBlock(&data, sizeof(int32_t) * size_t(capacity + n)) == nullptr) return false;
    capacity += n;
    return true;
}

int IntList::Push(int32_t value) {
    if (count + 1 >= capacity && !Grow(kIntListStep)) return -1;
    data[count] = value;
    return count++;
}

int IntList::AppendAll(const int32_t* items, int n) {
    const int old = count;
    if (n <= 0) return old;
    if (n > INT_MAX - count) return -1;
    const auto at = reinterpret_cast<uintptr_t>(items);
    const auto begin = reinterpret_cast<uintptr_t>(data);
    const bool inside = data != nullptr && at >= begin && at < begin + sizeof(int32_t) * count;
    // Taken before Grow, which may move the block and leave items pointing at freed memory; the
    // source is then found again from this offset. The step exceeds n: 1024 items ask for 2048.
    const size_t offset = at - begin;
    const int64_t step = (int64_t{n} / kIntListStep + 1) * kIntListStep;
    if (count + n >= capacity && (step > INT_MAX || !Grow(int(step)))) return -1;
    const int32_t* source = inside ? data + offset / sizeof(int32_t) : items;
    memmove(data + count, source, sizeof(int32_t) * size_t(n));
    count += n;
    return old;
}

}  // namespace geometry
