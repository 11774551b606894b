#include "geometry/physics/breaking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "geometry/physics/breakable_scene.h"
#include "geometry/shape_mesh_block.h"
#include "runtime/base/mt_random.h"
#include "support/python_reference.h"

using namespace geometry;

namespace {

std::unique_ptr<BreakableMeshState> StateOf(const std::vector<uint8_t>& bytes) {
    BreakableDescriptionView view;
    EXPECT_TRUE(view.Check(bytes.data(), bytes.size()));
    auto state = std::make_unique<BreakableMeshState>();
    EXPECT_TRUE(state->Init(view));
    return state;
}

std::vector<int32_t> Members(const PieceGroup& g) {
    std::vector<int32_t> out;
    for (int32_t p = 0; p < g.mask.count; ++p)
        if (g.mask[p] != 0) out.push_back(p);
    return out;
}

// Random masks over walls, split into groups, against networkx's connected
// components of the present pieces' neighbour graph.
TEST(BreakingTest, GroupsAreTheConnectedComponents) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    const tools::BreakableDesc wall = tools::BreakableWall(8, 6, 1.0f, 1.0f, 0.2f);
    const std::vector<uint8_t> bytes = tools::BreakableDescriptionBytes(wall);
    std::mt19937 random(17);
    std::ostringstream cases;
    std::vector<std::vector<std::vector<int32_t>>> results;
    std::vector<std::vector<int32_t>> brokenGroups;
    cases << "[";
    for (int c = 0; c < 40; ++c) {
        auto state = StateOf(bytes);
        const double keep = 0.35 + 0.6 * (c % 8) / 8.0;
        std::bernoulli_distribution present(keep);
        std::vector<int32_t> nodes;
        for (int32_t p = 0; p < state->pieceMask.count; ++p) {
            state->pieceMask[p] = present(random) ? 1 : 0;
            if (state->pieceMask[p] != 0) nodes.push_back(p);
        }
        // Some cases lose their anchors.
        if (c % 5 == 4) state->anchors.SetCount(0);
        // The group the pieces of a hit would be in comes first.
        PieceGroupList groups;
        PieceGroup* broken = groups.Append(state->pieceMask.count);
        broken->mask[0] = state->pieceMask[0] == 0 ? 1 : 0;
        SplitIntoGroups(*state, groups);
        ASSERT_GE(groups.count, 1);
        EXPECT_EQ(Members(*groups[groups.count - 1]), Members(*broken));
        std::vector<std::vector<int32_t>> parts;
        for (int32_t g = 0; g + 1 < groups.count; ++g) parts.push_back(Members(*groups[g]));
        // Group 0 holds an anchor when any group does; anchors are listed.
        bool anyAnchored = false;
        for (int32_t g = 0; g + 1 < groups.count; ++g) {
            for (const int32_t a : groups[g]->anchors) {
                EXPECT_NE(groups[g]->mask[a], 0);
                EXPECT_TRUE(state->IsAnchor(a));
            }
            anyAnchored = anyAnchored || groups[g]->anchors.count > 0;
        }
        if (anyAnchored) {
            EXPECT_GT(groups[0]->anchors.count, 0) << c;
        }
        for (int32_t p = 0; p < state->pieceMask.count; ++p) EXPECT_EQ(state->pieceMask[p], 0);
        std::sort(parts.begin(), parts.end());
        results.push_back(parts);
        cases << (c > 0 ? "," : "") << "[[";
        for (size_t i = 0; i < nodes.size(); ++i) cases << (i > 0 ? "," : "") << nodes[i];
        cases << "]]";
    }
    cases << "]";
    std::ostringstream edges;
    edges << "[";
    bool first = true;
    for (size_t p = 0; p < wall.pieces.size(); ++p)
        for (const tools::FaceGroupDesc& g : wall.pieces[p].faceGroups)
            if (g.neighbour >= 0) {
                edges << (first ? "" : ",") << "[" << p << "," << g.neighbour << "]";
                first = false;
            }
    edges << "]";
    const std::string script = R"(
import json, sys
import networkx as nx
cases = json.loads(sys.argv[1])
edges = json.loads(sys.argv[2])
for (nodes,) in cases:
    g = nx.Graph()
    g.add_nodes_from(nodes)
    present = set(nodes)
    g.add_edges_from((a, b) for a, b in edges if a in present and b in present)
    parts = sorted(sorted(c) for c in nx.connected_components(g))
    print(json.dumps(parts))
)";
    bool ok = false;
    const std::string out = RunPython(script, {cases.str(), edges.str()}, &ok);
    ASSERT_TRUE(ok) << out;
    std::istringstream lines(out);
    std::string line;
    for (size_t c = 0; c < results.size(); ++c) {
        ASSERT_TRUE(std::getline(lines, line));
        std::ostringstream mine;
        mine << "[";
        for (size_t i = 0; i < results[c].size(); ++i) {
            mine << (i > 0 ? ", " : "") << "[";
            for (size_t k = 0; k < results[c][i].size(); ++k)
                mine << (k > 0 ? ", " : "") << results[c][i][k];
            mine << "]";
        }
        mine << "]";
        EXPECT_EQ(mine.str(), line) << "case " << c;
    }
}

// Two pieces side by side, piece 0 over x in [0, 2], piece 1 over
// [2, 2 + w]; the hit lands on piece 0's front (z = -0.1) at x, low enough
// that the face towards the row above stays out of reach.
TEST(BreakingTest, ASideHitBreaksThroughToTheNeighbourOnlyWhenAllHold) {
    struct Case {
        const char* name;
        float width;  // of piece 1
        double x;
        double angle;  // of the direction from +z towards +x, degrees
        double r2;
        bool anchored;  // piece 1 is an anchor
        bool both;
    };
    const Case cases[] = {
        {"all hold", 2, 1.8, 0, 0.3, false, true},
        {"face facing the shot", 2, 1.8, 90, 0.3, false, false},
        {"44 degrees off the face", 2, 1.8, 44, 0.3, false, true},
        {"46 degrees off the face", 2, 1.8, 46, 0.3, false, false},
        {"face beyond the radius", 2, 1.2, 0, 0.3, false, false},
        {"neighbour beyond two radii", 2, 1.8, 0, 0.24, false, false},
        {"hit beyond two radii of the piece", 1, 1.95, 0, 0.2, false, false},
        {"hit within two radii of the piece", 1, 1.95, 0, 0.25, false, true},
        {"neighbour is an anchor", 2, 1.8, 0, 0.3, true, false},
    };
    for (const Case& c : cases) {
        // A second row above keeps something of the model in every case.
        tools::BreakableDesc d = tools::BreakableWall(2, 2, 2.0f, 1.0f, 0.2f);
        // Narrow piece 1 to the given width.
        for (const int k : {1, 3, 5, 7}) d.positions[8 + size_t(k)][0] = 2.0f + c.width;
        d.pieces[1].centre[0] = d.pieces[1].reference[0] = 2.0f + c.width / 2;
        d.pieces[1].halfExtents[0] = c.width / 2;
        d.anchors = c.anchored ? std::vector<int32_t>{1} : std::vector<int32_t>{};
        const std::vector<uint8_t> bytes = tools::BreakableDescriptionBytes(d);
        auto state = StateOf(bytes);
        const double a = c.angle * 3.14159265358979323846 / 180.0;
        PieceGroupList groups;
        BreakAt(*state, 0, {c.x, 0.3, -0.1}, {std::sin(a), 0.0, std::cos(a)}, groups, c.r2);
        ASSERT_GE(groups.count, 1) << c.name;
        const std::vector<int32_t> broken = Members(*groups[groups.count - 1]);
        const std::vector<int32_t> expected =
            c.both ? std::vector<int32_t>{0, 1} : std::vector<int32_t>{0};
        EXPECT_EQ(broken, expected) << c.name;
    }
}

TEST(BreakingTest, HittingAnAnchorBreaksNothing) {
    const std::vector<uint8_t> bytes =
        tools::BreakableDescriptionBytes(tools::BreakableWall(3, 2, 1.0f, 1.0f, 0.2f));
    auto state = StateOf(bytes);
    state->pieceMask[4] = 0;
    PieceGroupList groups;
    BreakAt(*state, 1, {1.5, 0.5, -0.1}, {0, 0, 1}, groups, 4.0);
    ASSERT_EQ(groups.count, 1);
    EXPECT_EQ(Members(*groups[0]), (std::vector<int32_t>{0, 1, 2, 3, 5}));
    EXPECT_EQ(groups[0]->anchors.count, 3);
    EXPECT_EQ(state->pieceMask[1], 1);
}

// A 5 x 3 wall anchored along its bottom row with the middle column above
// it gone but for the top piece: hitting the top-right bridge piece 13
// leaves the right column hanging on piece 14 only, which drops as a new
// physics model.
class BreakingHitTest : public ::testing::Test {
protected:
    void SetUp() override {
        desc_ = tools::BreakableWall(5, 3, 1.0f, 1.0f, 0.5f);
        // Only the left three columns are anchored.
        desc_.anchors = {0, 1, 2};
        // Columns 3 and 4 of the bottom row and the middle column above it
        // are gone: the right column hangs on the top row.
        desc_.pieceMask.assign(desc_.pieces.size(), 1);
        for (const int p : {3, 4, 7, 8}) desc_.pieceMask[size_t(p)] = 0;
        host_.description = tools::BreakableDescriptionBytes(desc_);
        part_ = MakeBreakablePart(desc_);
        host_.parts = {&part_->part};
    }

    tools::BreakableDesc desc_;
    FakeBreakableHost host_;
    std::unique_ptr<BreakablePart> part_;
};

TEST_F(BreakingHitTest, ABrokenBridgeDropsTheOtherSide) {
    MtRandom random;
    random.Seed(3);
    // The wall stands moved by 10 along x; the hit comes in world space.
    host_.root.translation = {10, 0, 0};
    BreakPiecesByHit(host_, &host_, 13, {13.5, 2.5, -0.25}, {0, 0, 1}, 0.01, false, random);
    ASSERT_NE(host_.state, nullptr);
    EXPECT_FALSE(host_.removed);
    std::vector<int32_t> kept;
    for (int32_t p = 0; p < host_.state->pieceMask.count; ++p)
        if (host_.state->pieceMask[p] != 0) kept.push_back(p);
    EXPECT_EQ(kept, (std::vector<int32_t>{0, 1, 2, 5, 6, 10, 11, 12}));
    EXPECT_EQ(host_.renderRebuilds, 1);
    EXPECT_EQ(host_.body, nullptr);  // still anchored
    // The part shape no longer offers the broken pieces.
    EXPECT_EQ(part_->part.shape.pieceMask[13], 0);
    EXPECT_EQ(part_->part.shape.pieceMask[9], 0);

    ASSERT_EQ(host_.debris.size(), 1u);
    const FakeBreakableHost::Debris& debris = *host_.debris[0];
    ASSERT_NE(debris.state, nullptr);
    std::vector<int32_t> fell;
    for (int32_t p = 0; p < debris.state->pieceMask.count; ++p)
        if (debris.state->pieceMask[p] != 0) fell.push_back(p);
    EXPECT_EQ(fell, (std::vector<int32_t>{9, 14}));
    EXPECT_EQ(debris.state->anchors.count, 0);
    EXPECT_EQ(debris.renderRebuilds, 1);
    EXPECT_EQ(debris.state->drawRanges.count, 2);
    ASSERT_NE(debris.body, nullptr);
    EXPECT_EQ(debris.body, debris.state->bodyDefinition);
    ASSERT_EQ(debris.impulses.size(), 1u);
    const Impulse& impulse = debris.impulses[0];
    EXPECT_LE(std::fabs(impulse.point.x - 13.5), 0.2);
    EXPECT_LE(std::fabs(impulse.point.y - 2.5), 0.2);
    EXPECT_LE(std::fabs(impulse.point.z + 0.25), 0.2);
    EXPECT_EQ(impulse.direction.z, 1.0);
    EXPECT_EQ(impulse.strength, 2.0f);
    EXPECT_EQ(impulse.spin, 2.0f);
}

// The body block: the hull mesh with its index in front, the body fields
// of a body definition behind.
TEST_F(BreakingHitTest, LosingTheLastAnchorMakesOneBodyOfBoxes) {
    host_.description = tools::BreakableDescriptionBytes([this] {
        tools::BreakableDesc d = desc_;
        d.pieceMask.assign(d.pieces.size(), 1);
        d.anchors = {2};
        return d;
    }());
    MtRandom random;
    random.Seed(1);
    BreakPiecesByHit(host_, &host_, 2, {2.5, 0.5, -0.25}, {0, 0, 1}, 0.01, true, random);
    // An anchor hit breaks nothing.
    ASSERT_NE(host_.state, nullptr);
    EXPECT_EQ(host_.body, nullptr);
    // Through the side: the anchor is gone once the state has no anchor.
    host_.state->anchors.SetCount(0);
    BreakPiecesByHit(host_, &host_, 7, {2.5, 1.5, -0.25}, {0, 0, 1}, 0.01, true, random);
    EXPECT_TRUE(host_.debris.empty());  // quiet
    ASSERT_NE(host_.body, nullptr);
    const auto* block = static_cast<const uint8_t*>(host_.body);
    const auto* mesh = reinterpret_cast<const ShapeMeshBlock*>(block);
    int32_t word;
    std::memcpy(&word, block + 184, 4);
    EXPECT_EQ(word, -1);
    std::memcpy(&word, block + 188, 4);
    EXPECT_EQ(word, 0);
    std::memcpy(&word, block + 196, 4);
    EXPECT_EQ(word, 1);
    int32_t rel;
    std::memcpy(&rel, block + 200, 4);
    const uint8_t* shape = block + 200 + rel;
    float values[18];
    std::memcpy(values, shape, sizeof(values));
    EXPECT_EQ(values[1], 1.0f);
    EXPECT_EQ(values[5], 1.0f);
    EXPECT_EQ(values[9], 1.0f);
    EXPECT_FLOAT_EQ(values[10], host_.state->centre.x);
    EXPECT_FLOAT_EQ(values[13], host_.state->halfExtents.x);
    EXPECT_EQ(values[17], 7.0f);
    // The hull: 8 corners and 12 triangles per remaining box, searchable.
    EXPECT_GT(mesh->mesh.vertices.count, 0u);
    EXPECT_EQ(mesh->mesh.vertices.count % 8, 0u);
    EXPECT_EQ(mesh->mesh.indices.count, mesh->mesh.vertices.count / 8 * 36);
    EXPECT_GT(mesh->index.cells.count + mesh->index.leaves.count, 0u);
    EXPECT_EQ(mesh->mesh.edges.count, mesh->mesh.vertices.count / 8 * 18);
    // The part shapes stop colliding with bodies.
    EXPECT_EQ(part_->part.collisionFlags & kPartCollidesWithBodies, 0u);
}

TEST_F(BreakingHitTest, AHitThatLeavesNothingRemovesTheModel) {
    desc_.anchors.clear();
    host_.description = tools::BreakableDescriptionBytes(desc_);
    MtRandom random;
    random.Seed(1);
    BreakPiecesByHit(host_, &host_, -1, {2.5, 1.5, 0}, {0, 0, 1}, 100.0, false, random);
    EXPECT_TRUE(host_.removed);
    EXPECT_TRUE(host_.debris.empty());
}

// An explosion breaking 20 pieces places the effect at about 5 of them, at
// their reference points turned by the root, facing the hit point.
TEST(BreakingEffectTest, AnAreaHitMarksAboutFivePieces) {
    tools::BreakableDesc d = tools::BreakableWall(5, 5, 1.0f, 1.0f, 0.2f);
    d.anchors = {0, 1, 2, 3, 4};
    d.obstacleRanges.assign(d.pieces.size(), {0, 0});
    d.obstacleRanges[7] = {0, 2};
    d.obstacleRanges[8] = {1, 1};
    d.obstacleIds = {0, 1};
    d.obstacleUseCounts = {1, 2};
    FakeBreakableHost host;
    host.description = tools::BreakableDescriptionBytes(d);
    host.bulletEffect = 4;
    host.obstacles = true;
    host.scale = 2.0f;
    MtRandom random;
    random.Seed(12345);
    BreakPiecesByHit(host, &host, -1, {2.5, 3, 0}, {0, 0, 1}, 100.0, false, random);
    ASSERT_NE(host.state, nullptr);
    // Every piece but the anchors broke (and nothing is left hanging).
    for (int32_t p = 0; p < 25; ++p) EXPECT_EQ(host.state->pieceMask[p], p < 5 ? 1 : 0);
    EXPECT_EQ(host.marks.size(), 4u);
    for (const SurfaceMark& mark : host.marks) {
        EXPECT_EQ(mark.effect, 4);
        EXPECT_GE(mark.scale, 1.0f);
        EXPECT_LT(mark.scale, 2.0f);
        EXPECT_NEAR(mark.direction.LengthSquared(), 1.0, 1e-12);
    }
    // Obstacle 0 loses its only piece; obstacle 1 both of its two.
    EXPECT_EQ(host.removedObstacles, (std::vector<int32_t>{0, 1}));
    // Over many seeds a quarter of the 20 pieces are marked on average.
    int marks = 0;
    for (uint32_t seed = 1; seed <= 200; ++seed) {
        FakeBreakableHost again;
        again.description = host.description;
        again.bulletEffect = 4;
        random.Seed(seed);
        BreakPiecesByHit(again, &again, -1, {2.5, 3, 0}, {0, 0, 1}, 100.0, false, random);
        marks += int(again.marks.size());
    }
    EXPECT_NEAR(marks / 200.0, 5.0, 0.5);
    // A quiet hit marks nothing.
    FakeBreakableHost quiet;
    quiet.description = host.description;
    quiet.bulletEffect = 4;
    BreakPiecesByHit(quiet, &quiet, -1, {2.5, 3, 0}, {0, 0, 1}, 100.0, true, random);
    EXPECT_TRUE(quiet.marks.empty());
}

TEST(BreakingEffectTest, RandomFractionsStayBelowOne) {
    MtRandom random;
    random.Seed(7);
    for (int i = 0; i < 10000; ++i) {
        const double f = RandomFraction(random);
        ASSERT_GE(f, 0.0);
        ASSERT_LT(f, 1.0);
    }
    EXPECT_LT(0xFFFFFFFFu * (1.0 / 4294967296.0), 1.0);
}

}  // namespace
