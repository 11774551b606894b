// The pieces a cut leaves: the labels of the fragment groups against
// scipy's connected components of the writer-built neighbour graph without
// the cut group, a chain deep enough that recursion would be a risk, and
// neighbour indices that name no group.

#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "character/kill_fragment.h"
#include "model_block_writer/model_block_writer.h"
#include "support/python_reference.h"

using namespace character;

namespace {

// A model whose fragment groups have these neighbour lists (the groups'
// materials and bodies are their own index).
std::vector<uint8_t> Groups(const std::vector<std::vector<int32_t>>& neighbours) {
    tools::ModelDesc m;
    m.joints = {{"root", -1, tools::kIdentity}};
    for (size_t i = 0; i < neighbours.size(); ++i)
        m.fragmentGroups.push_back({{int32_t(i)}, neighbours[i], {int32_t(i)}});
    return tools::ModelBlockBytes(m);
}

SkeletonView View(const std::vector<uint8_t>& block) {
    return SkeletonView::Of(reinterpret_cast<const ModelData*>(block.data()));
}

std::vector<int32_t> Labels(const std::vector<uint8_t>& block, int32_t cut) {
    baseArray<int32_t> labels;
    EXPECT_TRUE(LabelFragmentPieces(View(block), cut, labels));
    std::vector<int32_t> out(labels.data, labels.data + labels.count);
    labels.clear();
    return out;
}

// scipy's components of the graph without the cut group, each labelled
// with its lowest group; -1 for the cut group.
std::vector<std::vector<int32_t>> ScipyLabels(
    const std::vector<std::vector<std::vector<int32_t>>>& graphs, const std::vector<int>& cuts) {
    std::string args;
    for (size_t g = 0; g < graphs.size(); ++g) {
        std::ostringstream text;
        text << graphs[g].size() << ":" << cuts[g] << ":";
        for (size_t i = 0; i < graphs[g].size(); ++i)
            for (int32_t j : graphs[g][i]) text << i << "," << j << ";";
        args += text.str() + " ";
    }
    bool ok = false;
    const std::string out = RunPython(R"(
import sys
import numpy as np
from scipy.sparse import csr_matrix
from scipy.sparse.csgraph import connected_components
for arg in sys.argv[1].split():
    n, cut, edges = arg.split(':')
    n, cut = int(n), int(cut)
    keep = [i for i in range(n) if i != cut]
    at = {g: k for k, g in enumerate(keep)}
    rows, cols = [], []
    for e in edges.split(';'):
        if not e:
            continue
        a, b = map(int, e.split(','))
        if a in at and b in at:
            rows.append(at[a]); cols.append(at[b])
    m = csr_matrix((np.ones(len(rows)), (rows, cols)), shape=(len(keep), len(keep)))
    count, comp = connected_components(m, directed=True, connection='weak')
    low = {}
    for k, c in enumerate(comp):
        low.setdefault(c, keep[k])
    print(' '.join(str(-1 if i == cut else low[comp[at[i]]]) for i in range(n)))
)",
                                      {args}, &ok);
    EXPECT_TRUE(ok) << out;
    std::vector<std::vector<int32_t>> labels;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream values(line);
        labels.emplace_back();
        for (int32_t v; values >> v;) labels.back().push_back(v);
    }
    return labels;
}

// Symmetric neighbour lists.
std::vector<std::vector<int32_t>> Undirected(int n, const std::vector<std::pair<int, int>>& e) {
    std::vector<std::vector<int32_t>> lists(static_cast<size_t>(n));
    for (const auto& [a, b] : e) {
        lists[size_t(a)].push_back(b);
        lists[size_t(b)].push_back(a);
    }
    return lists;
}

}  // namespace

TEST(KillFragment, PiecesMatchScipyComponents) {
    if (!PythonAvailable()) GTEST_SKIP() << "no Python";
    std::vector<std::vector<std::vector<int32_t>>> graphs;
    std::vector<int> cuts;
    // No neighbours at all: every other group is a piece of its own.
    graphs.push_back(Undirected(4, {}));
    cuts.push_back(2);
    // A chain cut in the middle: two pieces.
    graphs.push_back(Undirected(5, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}));
    cuts.push_back(2);
    // A body: trunk 0 with head, arms and legs; cut at the trunk.
    graphs.push_back(Undirected(7, {{0, 1}, {0, 2}, {2, 3}, {0, 4}, {0, 5}, {5, 6}}));
    cuts.push_back(0);
    // Random sparse graphs.
    std::mt19937 random(1234);
    for (int k = 0; k < 12; ++k) {
        const int n = 2 + int(random() % 30);
        std::vector<std::pair<int, int>> edges;
        for (int e = 0; e < n + int(random() % 8); ++e)
            edges.push_back({int(random() % n), int(random() % n)});
        graphs.push_back(Undirected(n, edges));
        cuts.push_back(int(random() % n));
    }
    const std::vector<std::vector<int32_t>> expected = ScipyLabels(graphs, cuts);
    ASSERT_EQ(expected.size(), graphs.size());
    for (size_t g = 0; g < graphs.size(); ++g)
        EXPECT_EQ(Labels(Groups(graphs[g]), cuts[g]), expected[g]) << "graph " << g;
    // The chain gives exactly two pieces.
    const std::vector<int32_t> chain = Labels(Groups(graphs[1]), 2);
    EXPECT_EQ(std::set<int32_t>(chain.begin(), chain.end()), (std::set<int32_t>{-1, 0, 3}));
}

TEST(KillFragment, ALongChainNeedsNoDeepRecursion) {
    // 100000 groups in one chain, cut at the far end: one piece.
    const int n = 100000;
    std::vector<std::pair<int, int>> edges;
    for (int i = 0; i + 1 < n; ++i) edges.push_back({i, i + 1});
    const std::vector<int32_t> labels = Labels(Groups(Undirected(n, edges)), n - 1);
    ASSERT_EQ(labels.size(), size_t(n));
    for (int i = 0; i + 1 < n; ++i) ASSERT_EQ(labels[size_t(i)], 0) << i;
    EXPECT_EQ(labels.back(), -1);
}

TEST(KillFragment, NeighboursThatNameNoGroupJoinNothing) {
    // Group 0 lists 1, 7 and -3; 7 and -3 are no groups (the block is not
    // checked here, so the view must refuse them itself).
    const std::vector<uint8_t> block = Groups({{1, 7, -3}, {0}, {}, {}});
    EXPECT_EQ(Labels(block, 3), (std::vector<int32_t>{0, 0, 2, -1}));
    baseArray<int32_t> labels;
    EXPECT_FALSE(LabelFragmentPieces(View(block), 4, labels));
    EXPECT_FALSE(LabelFragmentPieces(View(block), -1, labels));
    EXPECT_FALSE(LabelFragmentPieces(SkeletonView(nullptr), 0, labels));
}
