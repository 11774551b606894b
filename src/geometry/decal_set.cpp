/*
 * Keeps decals as records over one shared vertex array, with neighbouring records that satisfy
 * SameRun grouped into runs. The first record of a run carries the run's decal and vertex totals
 * and the later ones carry zeros, which is how RunStartOf finds the start. Append and Remove keep
 * those totals right, and Remove also closes the gap in the vertices. CheckRuns tests the counts.
 */
#include "geometry/decal_set.h"

#include <climits>
#include <cstring>

#include "runtime/base/log_hook.h"

namespace geometry {

void DecalSet::Free() {
    MemFree(vertices);
    vertices = nullptr;
    vertexCount = 0;
    vertexCapacity = 0;
    records.SetCount(0);
}

bool DecalSet::Reserve(int32_t n) {
    if (n < 0 || vertexCount > INT32_MAX - n) return false;
    if (vertexCount + n <= vertexCapacity) return true;
    // Grows by more than n, in steps of 32, on top of the old capacity: n = 40 adds 64, and n = 32
    // also adds 64. The 64-bit sum lets the limit be tested before narrowing.
    const int64_t grow = (int64_t(n) / 32 + 1) * 32;
    const int64_t capacity = int64_t(vertexCapacity) + grow;
    if (capacity > INT32_MAX) return false;
    if (ResizeGeometryBlock(&vertices, size_t(capacity) * sizeof(DecalVertex)) == nullptr) {
        return false;
    }
    vertexCapacity = int32_t(capacity);
    return true;
}

// The new vertices count as used at once. A later call may resize the block, so the returned
// pointer should not be kept across it.
DecalVertex* DecalSet::AppendVertices(int32_t n) {
    if (!Reserve(n)) return nullptr;
    DecalVertex* first = vertices + vertexCount;
    vertexCount += n;
    return first;
}

bool DecalSet::Append(const DecalRecord& record) {
    DecalRecord r = record;
    // Starts as a run of its own. If it matches the record before, its counts move to that run's
    // start: decals of 4 and 5 vertices leave 2 and 9 on the first, 0 and 0 on the second.
    r.runDecalCount = 1;
    r.runVertexCount = r.vertexCount;
    const int at = records.AppendN(&r, 1);
    if (at < 0) return false;
    if (at > 0 && records[at].SameRun(records[at - 1])) {
        DecalRecord& start = records[RunStartOf(at - 1)];
        start.runDecalCount += records[at].runDecalCount;
        start.runVertexCount += records[at].runVertexCount;
        records[at].runDecalCount = 0;
        records[at].runVertexCount = 0;
    }
    return true;
}

int32_t DecalSet::RunStartOf(int32_t i) const {
    while (i > 0 && records[i].runDecalCount == 0) --i;
    return i;
}

void DecalSet::Remove(int32_t* runStart, int32_t i) {
    if (i < 0 || i >= records.count) return;
    DecalRecord& removed = records[i];
    // The run counts are repaired while the record is still in place, since RunStartOf and the
    // neighbour indices rely on the old positions.
    const int32_t start = RunStartOf(i);
    if (start == i) {
        if (removed.runDecalCount > 1 && i + 1 < records.count) {
            // The next record takes over as start, with the totals less the removed decal.
            DecalRecord& next = records[i + 1];
            next.runDecalCount = removed.runDecalCount - 1;
            next.runVertexCount = removed.runVertexCount - removed.vertexCount;
        } else if (i > 0 && i + 1 < records.count && records[i + 1].SameRun(records[i - 1])) {
            // The neighbours become one run.
            const int32_t before = RunStartOf(i - 1);
            DecalRecord& next = records[i + 1];
            records[before].runDecalCount += next.runDecalCount;
            records[before].runVertexCount += next.runVertexCount;
            next.runDecalCount = 0;
            next.runVertexCount = 0;
            if (runStart != nullptr && *runStart >= i) *runStart = before;
        }
    } else {
        records[start].runDecalCount -= 1;
        records[start].runVertexCount -= removed.vertexCount;
    }

    // Copied out now because RemoveAt changes what the reference refers to. A bad range drops the
    // record but leaves the vertices alone.
    int32_t first = removed.firstVertex;
    int32_t n = removed.vertexCount;
    if (first < 0 || n < 0 || first > vertexCount || n > vertexCount - first) {
        LogLine(kLogError, "DecalSet::Remove: decal vertices outside the set");
        first = vertexCount;
        n = 0;
    }
    records.RemoveAt(i);
    if (n > 0) {
        memmove(vertices + first, vertices + first + n,
                sizeof(DecalVertex) * size_t(vertexCount - first - n));
        vertexCount -= n;
        // Assumes vertices lie in record order. Removing vertices 4 to 8 of 12 moves the last
        // three down, and a following firstVertex of 9 becomes 4.
        for (int32_t j = i; j < records.count; ++j) records[j].firstVertex -= n;
    }
}

bool DecalSet::CheckRuns() const {
    int32_t remaining = 0;
    for (int32_t i = 0; i < records.count; ++i) {
        const DecalRecord& r = records[i];
        if (remaining == 0) {
            if (r.runDecalCount <= 0 || r.runVertexCount <= 0) {
                LogLine(kLogError, "DecalSet: a run starts with no decals or no vertices");
                return false;
            }
            // Counts down the later records this run still claims: a start with 3 decals requires
            // zero counts on the next two.
            remaining = r.runDecalCount - 1;
        } else {
            if (r.runDecalCount != 0 || r.runVertexCount != 0) {
                LogLine(kLogError, "DecalSet: a later decal of a run carries run counts");
                return false;
            }
            --remaining;
        }
    }
    return true;
}

}  // namespace geometry
