/*
 * Tests how a wall's description block is checked, how a breakable state is made from it and
 * rebuilt for drawing, and how ray and distance queries treat broken pieces. Walls start as a
 * BreakableDesc, are written to bytes, and go to a view directly or to EnsureBreakableState
 * through the fake host. A piece breaks when a test clears its byte in the state's pieceMask;
 * Rebuild turns that mask into draw data, and SyncPartPieceMasks carries it to the part shape that
 * the queries search. Neither happens by itself, so a changed mask needs the matching call first.
 */
#include "geometry/physics/breakable_mesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <tuple>

#include "geometry/closest_point.h"
#include "geometry/geometry_filter.h"
#include "geometry/geometry_tree.h"
#include "geometry/physics/breakable_scene.h"
#include "support/line_recorder.h"

using namespace geometry;

namespace {

// Word offsets of the description header.
constexpr size_t kPiecesField = 0;
// Both offsets count bytes from the start of the block, since PutWord and Word index the byte
// vector with them. The word at 56 holds the number of piece mask entries.
constexpr size_t kPieceMaskField = 56;

// A failed check is recorded but does not stop the test, so callers still have to assert on what
// Init makes of the view.
BreakableDescriptionView ViewOf(const std::vector<uint8_t>& bytes) {
    BreakableDescriptionView view;
    EXPECT_TRUE(view.Check(bytes.data(), bytes.size()));
    return view;
}

// Copies the four bytes with memcpy, so the offset needs no alignment. There is no range check: at
// + 4 must not pass the end of the vector.
void PutWord(std::vector<uint8_t>& bytes, size_t at, int32_t value) {
    std::memcpy(&bytes[at], &value, 4);
}
int32_t Word(const std::vector<uint8_t>& bytes, size_t at) {
    int32_t v;
    std::memcpy(&v, &bytes[at], 4);
    return v;
}

TEST(BreakableDescriptionTest, FaultsAreFound) {
    // A range is {first id, id count}: piece 0 uses id 0, piece 1 uses id 1, and the other four
    // use none. The list needs one range for each of the 3 x 2 pieces.
    const tools::BreakableDesc wall = [] {
        tools::BreakableDesc d = tools::BreakableWall(3, 2, 1.0f, 1.0f, 0.2f);
        d.obstacleRanges = {{0, 1}, {1, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
        d.obstacleIds = {0, 1};
        d.obstacleUseCounts = {1, 1};
        return d;
    }();
    // One past the last piece index, 6 here, and so the smallest index that must be refused.
    const auto pieces = int32_t(wall.pieces.size());
    // A case damages the block in up to three ways: edit changes the description before it is
    // written, patch changes the written bytes, and cut withholds bytes at the end. A null fault
    // marks the block that must pass.
    struct Case {
        const char* fault;
        std::function<void(tools::BreakableDesc&)> edit;
        std::function<void(std::vector<uint8_t>&)> patch;
        size_t cut = 0;  // bytes left off the end
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr},
        {"header outside the block", nullptr, [](std::vector<uint8_t>& b) { b.resize(95); }},
        {"array outside the block", nullptr, nullptr, 4},
        {"array outside the block", nullptr,
         [](std::vector<uint8_t>& b) { PutWord(b, kPiecesField, 0x7fffffff); }},
        {"piece mask count differs from the pieces", nullptr,
         [](std::vector<uint8_t>& b) {
             // One entry fewer still lies inside the block, so the array bounds check passes and
             // only the comparison with the piece count can fail.
             PutWord(b, kPieceMaskField, Word(b, kPieceMaskField) - 1);
         }},
        {"face-group triangle outside the triangles",
         [](tools::BreakableDesc& d) {
             d.pieces[4].faceGroups[2].triangles[1] = int32_t(d.triangles.size());
         }},
        {"face-group triangle outside the triangles",
         [](tools::BreakableDesc& d) { d.pieces[0].faceGroups[0].triangles[0] = -1; }},
        {"face-group neighbour outside the pieces",
         [](tools::BreakableDesc& d) { d.pieces[1].faceGroups[0].neighbour = -3; }},
        {"face-group neighbour outside the pieces",
         [pieces](tools::BreakableDesc& d) { d.pieces[1].faceGroups[0].neighbour = pieces; }},
        {"vertex map entry outside the streams",
         [](tools::BreakableDesc& d) { d.vertexMap[7][1] = int32_t(d.normals.size()); }},
        {"vertex map entry outside the streams",
         [](tools::BreakableDesc& d) { d.vertexMap[3][2] = int32_t(d.texCoords.size()); }},
        {"triangle vertex outside the map",
         [](tools::BreakableDesc& d) { d.triangles[5][2] = int32_t(d.vertexMap.size()); }},
        {"anchor outside the pieces", [pieces](tools::BreakableDesc& d) { d.anchors = {pieces}; }},
        {"obstacle range outside the id list",
         [](tools::BreakableDesc& d) {
             // Starts at id 1 and takes 2 ids, so it ends at 3 while the list holds only 2.
             d.obstacleRanges[1] = {1, 2};
         }},
        {"obstacle range count differs from the pieces",
         [](tools::BreakableDesc& d) { d.obstacleRanges.pop_back(); }},
        {"obstacle id outside the use counts",
         [](tools::BreakableDesc& d) { d.obstacleIds[1] = 2; }},
    };
    for (const Case& c : cases) {
        // Each case edits its own copy, so that one case's damage cannot show up in the next.
        tools::BreakableDesc d = wall;
        if (c.edit) c.edit(d);
        std::vector<uint8_t> bytes = tools::BreakableDescriptionBytes(d);
        if (c.patch) c.patch(bytes);
        const char* fault = nullptr;
        BreakableDescriptionView view;
        // The cut lowers only the size handed over here; the host further down gets a copy that is
        // really shorter.
        const bool ok = view.Check(bytes.data(), bytes.size() - c.cut, &fault);
        const std::string expected = c.fault != nullptr ? c.fault : "";
        EXPECT_EQ(ok, c.fault == nullptr) << expected;
        EXPECT_EQ(bool(view), ok);
        if (!ok) {
            // Read only after a failure: fault starts out null, and building a std::string from
            // null is undefined.
            EXPECT_EQ(std::string(fault), expected);
        }

        // The model cannot break, and says why once.
        FakeBreakableHost host;
        host.description = bytes;
        host.description.resize(bytes.size() - c.cut);
        // Has to exist before EnsureBreakableState runs, or the error line would be missed. A new
        // recorder per case keeps the count at 0 or 1.
        test_support::LogRecorder log(test_support::LogRecorder::kErrorLines);
        EXPECT_EQ(EnsureBreakableState(host, &host), ok) << expected;
        EXPECT_EQ(host.state != nullptr, ok);
        ASSERT_EQ(log.lines.size(), ok ? 0u : 1u) << expected;
        if (!ok) {
            // A substring search, so the log line may carry more text around the fault. The ASSERT
            // above guarantees that lines[0] exists.
            EXPECT_NE(log.lines[0].text.find(expected), std::string::npos);
        }
    }
}

TEST(BreakableDescriptionTest, NoDescriptionCannotBreak) {
    FakeBreakableHost host;
    EXPECT_FALSE(EnsureBreakableState(host, &host));
    EXPECT_EQ(host.state, nullptr);
}

// Init takes the mask, anchors and use counts from the description but leaves the draw arrays and
// the body empty; the Rebuild tests below show the arrays being filled.
TEST(BreakableMeshStateTest, InitCopiesAndEnsureKeepsTheState) {
    tools::BreakableDesc d = tools::BreakableWall(2, 2, 1.0f, 1.0f, 0.2f);
    d.pieceMask = {1, 0, 1, 1};
    d.obstacleRanges = {{0, 1}, {0, 0}, {0, 0}, {0, 0}};
    d.obstacleIds = {0};
    d.obstacleUseCounts = {3};
    FakeBreakableHost host;
    host.description = tools::BreakableDescriptionBytes(d);
    ASSERT_TRUE(EnsureBreakableState(host, &host));
    BreakableMeshState* state = host.state;
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(state->pieceMask.begin(), state->pieceMask.end()), d.pieceMask);
    EXPECT_EQ(std::vector<int32_t>(state->anchors.begin(), state->anchors.end()), d.anchors);
    EXPECT_EQ(
        std::vector<int32_t>(state->obstacleUseCounts.begin(), state->obstacleUseCounts.end()),
        d.obstacleUseCounts);
    EXPECT_EQ(state->positions.count, 0);
    EXPECT_EQ(state->indices.count, 0);
    EXPECT_EQ(state->renderBlock, nullptr);
    EXPECT_EQ(state->bodyDefinition, nullptr);
    // A second hit finds the same state.
    EXPECT_TRUE(EnsureBreakableState(host, &host));
    // The same pointer means that pieces broken by an earlier hit stay broken, as the state was
    // not made afresh from the description.
    EXPECT_EQ(host.state, state);
}

// Three pieces in a row (0 | 1 | 2), front and back material 0, sides
// material 1; piece 0 also has a -2 group of material 2 over its front
// triangles, and piece 2 a material-3 group over its back triangles.
tools::BreakableDesc RowWall() {
    tools::BreakableDesc d = tools::BreakableWall(3, 1, 1.0f, 1.0f, 0.2f);
    // Entry i is i, so a group's material number reads the same whether it is taken as an index
    // into this list or as the entry found there.
    d.materials = {0, 1, 2, 3};
    // The copy keeps the triangle list, so both groups draw the same triangles. That is what lets
    // the cases below check that vertices are reused.
    tools::FaceGroupDesc exposed = d.pieces[0].faceGroups[5];
    exposed.material = 2;
    exposed.neighbour = -2;
    d.pieces[0].faceGroups.push_back(exposed);
    tools::FaceGroupDesc back = d.pieces[2].faceGroups[4];
    back.material = 3;
    d.pieces[2].faceGroups.push_back(back);
    return d;
}

TEST(BreakableMeshStateTest, RebuildShowsWhatThePresentPiecesShow) {
    const std::vector<uint8_t> bytes = tools::BreakableDescriptionBytes(RowWall());
    struct Case {
        std::vector<uint8_t> mask;
        // {material, index count} per range, in order.
        std::vector<std::pair<int32_t, int32_t>> ranges;
        // Four per visible face, but none for a group laid over triangles already shown. With all
        // pieces present 90 indices make 15 faces, yet only 14 of them bring vertices, so 56 are
        // stored.
        int32_t vertices;
    };
    // A face is two triangles over four vertices; every piece shows its
    // front and back (material 0) and its rim faces: 3 for the end pieces,
    // 2 for the middle one (material 1).
    const Case cases[] = {
        // Inner faces hidden, the -2 group hidden; the material-3 group
        // reuses piece 2's back vertices.
        {{1, 1, 1}, {{0, 36}, {1, 48}, {3, 6}}, 4 * 14},
        // Piece 1 gone: both end pieces show their inner face, piece 0 is
        // exposed and shows its -2 group on its front vertices.
        {{1, 0, 1}, {{0, 24}, {1, 48}, {2, 6}, {3, 6}}, 4 * 12},
        // Piece 2 gone: its material loses its range; piece 1 shows its
        // inner face, piece 0 is not exposed.
        {{1, 1, 0}, {{0, 24}, {1, 36}}, 4 * 10},
        // Only piece 1: two inner faces and two rim faces.
        {{0, 1, 0}, {{0, 12}, {1, 24}}, 4 * 6},
        {{0, 0, 0}, {}, 0},
    };
    for (const Case& c : cases) {
        BreakableMeshState state;
        ASSERT_TRUE(state.Init(ViewOf(bytes)));
        // Overwrites the mask that Init copied. Each case mask must have exactly one byte per
        // piece, three here, as the copy is sized by the case and not by the state.
        std::memcpy(state.pieceMask.data, c.mask.data(), c.mask.size());
        ASSERT_TRUE(state.Rebuild());
        std::vector<std::pair<int32_t, int32_t>> ranges;
        int32_t next = 0;
        for (const DrawRange& r : state.drawRanges) {
            ranges.emplace_back(r.material, r.indexCount);
            // Ranges must follow one another without gaps. In the first case they start at 0, 36
            // and 84, and the running sum ends at 90, the full index count.
            EXPECT_EQ(r.firstIndex, next);
            next += r.indexCount;
        }
        EXPECT_EQ(ranges, c.ranges);
        EXPECT_EQ(state.indices.count, next);
        ASSERT_EQ(state.positions.count, c.vertices);
        EXPECT_EQ(state.normals.count, c.vertices);
        EXPECT_EQ(state.texCoords.count, c.vertices);
        // Every stored vertex is used and stored once: no two share
        // position, normal and texture coordinates.
        std::set<int32_t> used(state.indices.begin(), state.indices.end());
        EXPECT_EQ(int32_t(used.size()), c.vertices);
        std::set<std::tuple<float, float, float, float, float, float, float, float>> distinct;
        for (int32_t v = 0; v < state.positions.count; ++v) {
            const Vector3f& p = state.positions[v];
            const Vector3f& n = state.normals[v];
            distinct.insert(
                {p.x, p.y, p.z, n.x, n.y, n.z, state.texCoords[v].u, state.texCoords[v].v});
        }
        EXPECT_EQ(int32_t(distinct.size()), c.vertices);
    }
}

// The row spans x 0 to 3, y 0 to 1 and z -0.1 to 0.1, which gives the centre and half extents
// expected here.
TEST(BreakableMeshStateTest, RebuildBoundsTheUsedPositions) {
    BreakableMeshState state;
    const std::vector<uint8_t> bytes = tools::BreakableDescriptionBytes(RowWall());
    ASSERT_TRUE(state.Init(ViewOf(bytes)));
    ASSERT_TRUE(state.Rebuild());
    EXPECT_FLOAT_EQ(state.centre.x, 1.5f);
    EXPECT_FLOAT_EQ(state.centre.y, 0.5f);
    EXPECT_FLOAT_EQ(state.centre.z, 0.0f);
    EXPECT_FLOAT_EQ(state.halfExtents.x, 1.5f);
    EXPECT_FLOAT_EQ(state.halfExtents.y, 0.5f);
    EXPECT_FLOAT_EQ(state.halfExtents.z, 0.1f);
    // Half the diagonal of the 3 x 1 x 0.2 box, about 1.58.
    EXPECT_FLOAT_EQ(state.radius, float(std::sqrt(9.0 + 1.0 + 0.04) / 2));
    // Without piece 0 the row spans x 1 to 3, so the centre moves to 2 and the half extent drops
    // to 1. Bounds taken over all the description's positions would not change.
    state.pieceMask[0] = 0;
    ASSERT_TRUE(state.Rebuild());
    EXPECT_FLOAT_EQ(state.centre.x, 2.0f);
    EXPECT_FLOAT_EQ(state.halfExtents.x, 1.0f);
    // Entries 0, 4 and 8 are the diagonal of a 3 x 3 matrix, so the box stays aligned with the
    // model axes.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(state.rotation[i], i % 4 == 0 ? 1.0f : 0.0f);
}

// Queries of a wall's part state after random pieces break, against every
// present triangle tried in turn.
class BreakableQueryTest : public ::testing::Test {
protected:
    // Makes a 6 x 5 wall, 3 wide, 2 high and 0.3 thick; the random points in the checks are scaled
    // to this size. The part's mask and the host state's mask are separate until
    // SyncPartPieceMasks runs.
    void SetUp() override {
        desc_ = tools::BreakableWall(6, 5, 0.5f, 0.4f, 0.3f);
        host_.description = tools::BreakableDescriptionBytes(desc_);
        part_ = MakeBreakablePart(desc_);
        host_.parts = {&part_->part};
        GeometryTree::Insert(group_, part_->part.shape);
        ASSERT_TRUE(EnsureBreakableState(host_, &host_));
    }
    // Members are destroyed in reverse order, group_ before part_, so the shape has to leave the
    // group here. The part's own destructor would unlink it too late.
    void TearDown() override { part_->part.shape.Unlink(); }

    // Reads the host's state and not the part's mask, so the slow search does not depend on the
    // sync being tested.
    bool Present(int t) const { return host_.state->IsPresent(part_->PieceOf(t)); }

    void CheckRays(std::mt19937& random) {
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (int i = 0; i < 200; ++i) {
            // From in front of the wall towards a point on it.
            const Vector3d origin = {-1 + 5 * unit(random), -1 + 4 * unit(random),
                                     -2 - unit(random)};
            const Vector3d target = {3 * unit(random), 2 * unit(random), 0.3 * unit(random) - 0.15};
            Vector3d direction;
            target.Subtract(origin, direction);
            // Stands for no hit: if no triangle lowers it, the query must find nothing either.
            double best = 2e32;
            for (int t = 0; t < part_->block->mesh.TriangleCount(); ++t) {
                if (!Present(t)) continue;
                double hit;
                if (RayTriangle(origin, direction, t, hit) && hit < best) best = hit;
            }
            RayFilter filter;
            filter.origin = origin;
            filter.direction = direction;
            const bool found = GeometryTree::RayQuery(group_, filter);
            // A failed ASSERT leaves only this helper; the calling test goes on.
            ASSERT_EQ(found, best < 2e32) << i;
            if (!found) continue;
            // Triangles that share an edge can tie, so the element is checked for being present
            // and not for being the same one the slow search found.
            EXPECT_TRUE(Present(filter.bestElement)) << i;
            EXPECT_NEAR(filter.maxDistance, best, 1e-6) << i;
        }
    }
    void CheckDistances(std::mt19937& random) {
        std::uniform_real_distribution<double> unit(0.0, 1.0);
        for (int i = 0; i < 200; ++i) {
            const Vector3d p = {-1 + 5 * unit(random), -1 + 4 * unit(random),
                                -1 + 2 * unit(random)};
            // Same idea as in CheckRays, but this limit and the results are squared distances.
            double best = 2e20;
            for (int t = 0; t < part_->block->mesh.TriangleCount(); ++t) {
                if (!Present(t)) continue;
                Vector3d delta, normal;
                ClosestPointOnMeshTriangle(part_->block->mesh, t, p, delta, normal);
                best = std::min(best, delta.LengthSquared());
            }
            DistanceFilter filter;
            filter.point = p;
            const bool found = GeometryTree::DistanceQuery(group_, filter);
            ASSERT_EQ(found, best < 2e20) << i;
            if (!found) continue;
            EXPECT_TRUE(Present(filter.bestElement)) << i;
            EXPECT_NEAR(filter.bestSquared, best, 1e-9) << i;
        }
    }
    // Möller-Trumbore, in multiples of the direction.
    bool RayTriangle(const Vector3d& o, const Vector3d& d, int t, double& hit) const {
        const Vector3d a = part_->Corner(t, 0), b = part_->Corner(t, 1), c = part_->Corner(t, 2);
        Vector3d e1, e2, s;
        b.Subtract(a, e1);
        c.Subtract(a, e2);
        Vector3d p;
        p.SetCross(d, e2);
        const double det = e1.Dot(p);
        // A determinant near zero means that the ray runs parallel to the triangle's plane. Its
        // sign is not tested, so triangles are hit from both sides.
        if (std::fabs(det) < 1e-15) return false;
        o.Subtract(a, s);
        const double u = s.Dot(p) / det;
        if (u < 0 || u > 1) return false;
        Vector3d q;
        q.SetCross(s, e1);
        const double v = d.Dot(q) / det;
        if (v < 0 || u + v > 1) return false;
        hit = e2.Dot(q) / det;
        // A negative value lies behind the origin. hit has been written by then even so, and may
        // be used only when the result is true.
        return hit >= 0;
    }

    tools::BreakableDesc desc_;
    FakeBreakableHost host_;
    std::unique_ptr<BreakablePart> part_;
    GeometryTree::Group group_;
};

TEST_F(BreakableQueryTest, QueriesSkipBrokenTrianglesOnly) {
    std::mt19937 random(5);
    BreakableMeshState& state = *host_.state;
    SyncPartPieceMasks(host_, &host_);
    CheckRays(random);
    CheckDistances(random);
    std::vector<int32_t> order(size_t(state.pieceMask.count));
    for (size_t i = 0; i < order.size(); ++i) order[i] = int32_t(i);
    std::shuffle(order.begin(), order.end(), random);
    // Break in four rounds until one piece is left.
    for (size_t round = 0; round < 4; ++round) {
        // Round r clears order[7r] to order[7r + 6], so the four rounds break 28 of the 30 pieces.
        // The second condition would keep the last entry of a shorter list.
        for (size_t i = round * 7; i < (round + 1) * 7 && i + 1 < order.size(); ++i)
            state.pieceMask[order[i]] = 0;
        SyncPartPieceMasks(host_, &host_);
        for (int32_t j = 0; j < state.pieceMask.count; ++j)
            ASSERT_EQ(part_->part.shape.pieceMask[j], state.pieceMask[j]);
        CheckRays(random);
        CheckDistances(random);
    }
}

TEST_F(BreakableQueryTest, ACellStaysSearchableUntilAllItsPiecesBreak) {
    BreakableMeshState& state = *host_.state;
    SyncPartPieceMasks(host_, &host_);
    // Taken after the first sync, because MakeBreakablePart sets no cell mask. The later checks
    // read through this same pointer, so they also rely on the array staying in place.
    const int32_t* cells = part_->part.shape.cellMask;
    ASSERT_GT(part_->part.shape.cellMaskCount, 0);
    // The root lists every triangle: it reaches 0 with the last piece only.
    const int32_t last = state.pieceMask.count - 1;
    for (int32_t j = 0; j < last; ++j) state.pieceMask[j] = 0;
    SyncPartPieceMasks(host_, &host_);
    EXPECT_GT(cells[0], 0);
    DistanceFilter filter;
    // Far from the whole wall, so the answer cannot come from a nearby cell: the search has to
    // reach the one remaining piece wherever it is.
    filter.point = {100, 100, 100};
    ASSERT_TRUE(GeometryTree::DistanceQuery(group_, filter));
    EXPECT_EQ(part_->PieceOf(filter.bestElement), last);
    state.pieceMask[last] = 0;
    SyncPartPieceMasks(host_, &host_);
    EXPECT_EQ(cells[0], 0);
    DistanceFilter none;
    none.point = {100, 100, 100};
    EXPECT_FALSE(GeometryTree::DistanceQuery(group_, none));
}

TEST_F(BreakableQueryTest, ALongerPartMaskIsLeftAlone) {
    // Makes the part's mask 31 entries long against 30 in the state. The push may move the
    // storage, so the shape's pointer and count are set again below.
    part_->pieces.push_back(1);
    part_->part.shape.pieceMask = part_->pieces.data();
    part_->part.shape.pieceMaskCount = int32_t(part_->pieces.size());
    host_.state->pieceMask[0] = 0;
    SyncPartPieceMasks(host_, &host_);
    // The same pointer shows that no other mask was put in its place, and the 1 below that the
    // broken piece was not copied in.
    EXPECT_EQ(part_->part.shape.pieceMask, part_->pieces.data());
    EXPECT_EQ(part_->pieces[0], 1);
}

}  // namespace
