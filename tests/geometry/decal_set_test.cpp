// Decal sets: runs kept through random appends and removals, checked
// against a Python model that recomputes the runs from scratch, and the
// growth of the vertex storage.
#include "geometry/decal_set.h"

#include <climits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/line_recorder.h"
#include "support/python_reference.h"

using namespace geometry;

namespace {

// Replays the operations ("a key vertices" appends, "r index" removes) on a
// plain list and prints, after each, every record's run decal count, run
// vertex count and first vertex: a run is a maximal stretch of equal keys
// and its first record carries the counts.
const char kRunScript[] = R"(
import sys
records = []
for op in sys.argv[1].split(','):
    f = op.split()
    if f[0] == 'a':
        records.append((int(f[1]), int(f[2])))
    else:
        del records[int(f[1])]
    out, first, i = [], 0, 0
    starts = {}
    while i < len(records):
        j = i
        while j < len(records) and records[j][0] == records[i][0]:
            j += 1
        starts[i] = (j - i, sum(v for _, v in records[i:j]))
        i = j
    for i, (key, v) in enumerate(records):
        d, n = starts.get(i, (0, 0))
        out.append('%d %d %d' % (d, n, first))
        first += v
    print(len(records), ' '.join(out))
)";

DecalRecord MakeRecord(int key, int vertices, int firstVertex) {
    DecalRecord r = {};
    r.subset = key;
    r.lightGroup = -1;
    r.vertexCount = vertices;
    r.firstVertex = firstVertex;
    return r;
}

TEST(DecalSetTest, RunsFollowAPythonModel) {
    if (!PythonAvailable()) GTEST_SKIP() << "no /usr/bin/python3";
    std::mt19937 random(7);
    DecalSet set;
    std::string ops;
    // The same operations on the set; each record's vertices carry its
    // serial number so moved vertices can be traced.
    std::vector<std::vector<int>> states;
    std::vector<int> serials;
    int serial = 0;
    for (int step = 0; step < 400; ++step) {
        const bool append = set.records.count == 0 || random() % 5 < 3;
        if (!ops.empty()) ops += ",";
        if (append) {
            const int key = int(random() % 3);
            const int vertices = 3 * int(1 + random() % 4);
            ops += "a " + std::to_string(key) + " " + std::to_string(vertices);
            DecalVertex* v = set.AppendVertices(vertices);
            ASSERT_NE(v, nullptr);
            for (int k = 0; k < vertices; ++k) v[k].position = {float(serial), 0, 0};
            ASSERT_TRUE(set.Append(MakeRecord(key, vertices, set.vertexCount - vertices)));
            serials.push_back(serial++);
        } else {
            const int i = int(random() % uint32_t(set.records.count));
            ops += "r " + std::to_string(i);
            int32_t runStart = set.RunStartOf(i);
            set.Remove(&runStart, i);
            serials.erase(serials.begin() + i);
            // The hint still names a run start.
            if (runStart < set.records.count) {
                EXPECT_EQ(set.RunStartOf(runStart), runStart);
            }
        }
        std::vector<int> state = {set.records.count};
        for (int i = 0; i < set.records.count; ++i) {
            const DecalRecord& r = set.records[i];
            state.insert(state.end(), {r.runDecalCount, r.runVertexCount, r.firstVertex});
            for (int k = 0; k < r.vertexCount; ++k) {
                ASSERT_EQ(set.vertices[r.firstVertex + k].position.x, float(serials[i]));
            }
        }
        EXPECT_TRUE(set.CheckRuns()) << "step " << step;
        states.push_back(state);
    }
    bool ok = false;
    const std::string output = RunPython(kRunScript, {ops}, &ok);
    ASSERT_TRUE(ok) << output;
    std::istringstream lines(output);
    for (size_t step = 0; step < states.size(); ++step) {
        for (size_t k = 0; k < states[step].size(); ++k) {
            int value = 0;
            ASSERT_TRUE(lines >> value) << output;
            ASSERT_EQ(states[step][k], value) << "step " << step << " field " << k;
        }
    }
}

TEST(DecalSetTest, RemovingALoneDecalJoinsItsNeighbours) {
    DecalSet set;
    for (int key : {1, 2, 1, 1}) {
        set.AppendVertices(3);
        set.Append(MakeRecord(key, 3, set.vertexCount - 3));
    }
    ASSERT_EQ(set.records[2].runDecalCount, 2);
    int32_t runStart = 1;
    set.Remove(&runStart, 1);
    EXPECT_EQ(runStart, 0);  // the walk's run now starts one record earlier
    ASSERT_EQ(set.records.count, 3);
    EXPECT_EQ(set.records[0].runDecalCount, 3);
    EXPECT_EQ(set.records[0].runVertexCount, 9);
    EXPECT_EQ(set.records[1].runDecalCount, 0);
    EXPECT_EQ(set.records[2].firstVertex, 6);
    EXPECT_EQ(set.vertexCount, 9);
    EXPECT_TRUE(set.CheckRuns());
}

TEST(DecalSetTest, VertexStorageGrowsInStepsOf32) {
    DecalSet set;
    const struct {
        int32_t add;
        int32_t capacity;
    } steps[] = {{3, 32}, {29, 32}, {1, 64}, {40, 128}, {0, 128}, {24, 128}};
    for (const auto& s : steps) {
        ASSERT_NE(set.AppendVertices(s.add), nullptr);
        EXPECT_EQ(set.vertexCapacity, s.capacity) << "after adding " << s.add;
    }
    // Counts past int32 are refused and change nothing.
    EXPECT_FALSE(set.Reserve(INT32_MAX));
    EXPECT_FALSE(set.Reserve(-1));
    EXPECT_EQ(set.vertexCount, 97);
    EXPECT_EQ(set.vertexCapacity, 128);
}

TEST(DecalSetTest, CheckRunsReportsABrokenRun) {
    test_support::LogRecorder log(test_support::LogRecorder::kErrorLines);
    DecalSet set;
    for (int i = 0; i < 2; ++i) {
        set.AppendVertices(3);
        set.Append(MakeRecord(0, 3, 3 * i));
    }
    EXPECT_TRUE(set.CheckRuns());
    set.records[1].runDecalCount = 1;
    EXPECT_FALSE(set.CheckRuns());
    set.records[1].runDecalCount = 0;
    set.records[0].runVertexCount = 0;
    EXPECT_FALSE(set.CheckRuns());
}

}  // namespace
