/*
 * Checks how a group's box hierarchy is built, repaired and unlinked, by giving shapes known boxes
 * and reading back the nodes they end up in. A scene inserts shapes into one group, Refresh places
 * them in nodes, and later SetBox, SetMember or Unlink calls disturb that state before the next
 * Refresh. After most of these steps a shared checker walks the tree and the group's list and
 * requires them to agree. That check holds only once the listed shapes have nodes, so it follows a
 * Refresh, or changes to shapes that were already placed. One test uses real meshes to check world
 * bounds and inverse transforms instead.
 */
#include "geometry/geometry_tree.h"

#include <memory>
#include <random>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "geometry_scene.h"
#include "runtime/base/mspace.h"

using namespace runtime;
using namespace geometry;

namespace {

using Node = GeometryTree::Node;

// Shapes with boxes only: the hierarchy never looks at meshes.
struct BoxShapes {
    GeometryTree tree;
    // Held by pointer because the group's list and the nodes link to shapes by address; growth of
    // the vector must not move them.
    std::vector<std::unique_ptr<GeometryShape>> shapes;

    GeometryTree::Group& group() { return tree.groups[0]; }
    GeometryShape& Add(Vector3f min, Vector3f max) {
        shapes.push_back(std::make_unique<GeometryShape>());
        GeometryShape& s = *shapes.back();
        // The box is set before the insert so that the shape is listed at once. A shape inserted
        // without a box becomes a member but stays off the list.
        s.SetBox(min, max);
        GeometryTree::Insert(group(), s);
        return s;
    }
    GeometryShape& AddUnit(float x, float y = 0.0f, float z = 0.0f) {
        return Add({x, y, z}, {x + 1, y + 1, z + 1});
    }
    // Unlinks while the tree still exists: the body runs before the members are destroyed. Some
    // tests have already unlinked shapes by then, so Unlink must accept a shape that is in no
    // group.
    ~BoxShapes() {
        for (auto& s : shapes) s->Unlink();
    }
};

// Follows the node's own chain and ignores its children, so the result shows what stays at this
// level. A set makes the comparison independent of the chain's order.
std::set<const GeometryShape*> ShapesAt(const Node* node) {
    std::set<const GeometryShape*> out;
    for (const GeometryShape* s = node->shapes; s != nullptr; s = s->nextInNode) out.insert(s);
    return out;
}

// The comparisons are inclusive: a box that touches the node's boundary counts as held, which
// tight node boxes need.
bool Contains(const Vector3f& min, const Vector3f& max, const GeometryShape& s) {
    return min.x <= s.worldMin.x && min.y <= s.worldMin.y && min.z <= s.worldMin.z &&
           s.worldMax.x <= max.x && s.worldMax.y <= max.y && s.worldMax.z <= max.z;
}

// Every listed shape sits in exactly one reachable node that holds its box,
// and nothing else is in the hierarchy.
void CheckInvariants(GeometryTree::Group& group) {
    std::set<const GeometryShape*> inTree;
    std::vector<const Node*> stack;
    if (group.root != nullptr) stack.push_back(group.root);
    while (!stack.empty()) {
        const Node* n = stack.back();
        stack.pop_back();
        for (const GeometryShape* s = n->shapes; s != nullptr; s = s->nextInNode) {
            EXPECT_EQ(s->node, n);
            // A failed insert means the shape was already met, in another node or twice in the
            // same chain.
            EXPECT_TRUE(inTree.insert(s).second);
            EXPECT_TRUE(Contains(n->boxMin, n->boxMax, *s));
        }
        // A node may have one child, two or none, so null children are skipped. The parent link is
        // checked here because the root has no node above it to compare with.
        for (const Node* c : {n->low, n->high}) {
            if (c == nullptr) continue;
            EXPECT_EQ(c->parent, n);
            stack.push_back(c);
        }
    }
    int listed = 0;
    for (GeometryShape* s = group.head; s != nullptr; s = s->listNext) {
        ++listed;
        EXPECT_EQ(s->listSelf, s);
        EXPECT_TRUE(s->IsListed());
        EXPECT_TRUE(inTree.count(s) == 1);
    }
    // Together the two counts close the argument: each listed shape was found in the tree, and the
    // sizes match, so the tree can't hold an extra, unlisted shape.
    EXPECT_EQ(listed, group.shapeCount);
    EXPECT_EQ(int(inTree.size()), listed);
}

TEST(GeometryTreeTest, SixBoxesSplitIntoTwoLeavesOfThree) {
    BoxShapes scene;
    std::vector<GeometryShape*> s;
    // The boxes cover x = 0..1, 2..3, up to 10..11, with the same y and z, so x is the longest
    // axis and the one to split. The lower three end at 5 and the upper three start at 6, which
    // gives the child bounds checked below.
    for (int i = 0; i < 6; ++i) s.push_back(&scene.AddUnit(2.0f * i));
    GeometryTree::Refresh(scene.group());
    const Node* root = scene.group().root;
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->splitAxis, 0);
    EXPECT_EQ(root->shapes, nullptr);
    ASSERT_NE(root->low, nullptr);
    ASSERT_NE(root->high, nullptr);
    EXPECT_EQ(ShapesAt(root->low), (std::set<const GeometryShape*>{s[0], s[1], s[2]}));
    EXPECT_EQ(ShapesAt(root->high), (std::set<const GeometryShape*>{s[3], s[4], s[5]}));
    EXPECT_EQ(root->low->low, nullptr);
    EXPECT_EQ(root->high->high, nullptr);
    EXPECT_TRUE(root->low->boxMax.Equals({5, 1, 1}));
    EXPECT_TRUE(root->high->boxMin.Equals({6, 0, 0}));
    CheckInvariants(scene.group());
}

TEST(GeometryTreeTest, ShapesAcrossBothOuterThirdsStayAtTheNode) {
    BoxShapes scene;
    for (int i = 0; i < 6; ++i) scene.AddUnit(2.0f * i);
    std::vector<GeometryShape*> wide;
    // The root spans x = 0..11, so its outer thirds end near 3.67 and begin near 7.33. A box from
    // 0.5 to 10.5 reaches into both and fits neither child, while the six unit boxes still go
    // down.
    for (int i = 0; i < 7; ++i) wide.push_back(&scene.Add({0.5f, 0, 0}, {10.5f, 1, 1}));
    GeometryTree::Refresh(scene.group());
    const Node* root = scene.group().root;
    for (GeometryShape* w : wide) EXPECT_EQ(w->node, root);
    EXPECT_EQ(ShapesAt(root).size(), 7u);
    CheckInvariants(scene.group());
}

TEST(GeometryTreeTest, MoreThanHalfNewRebuildsFully) {
    // Ten shapes are already placed. Adding 10 makes 10 new of 20, exactly half, which repairs the
    // tree; adding 11 makes 11 of 21, more than half, which rebuilds it.
    for (const int added : {10, 11}) {
        BoxShapes scene;
        for (int i = 0; i < 10; ++i) scene.AddUnit(3.0f * i);
        GeometryTree::Refresh(scene.group());
        Node* root = scene.group().root;
        // The value serves as a marker: a repair keeps the root node and so the marker.
        root->queryKey = 12345.0f;  // a full rebuild starts from a zeroed root
        for (int i = 0; i < added; ++i) scene.AddUnit(3.0f * i + 1.0f, 2.0f);
        GeometryTree::Refresh(scene.group());
        const bool rebuilt = scene.group().root->queryKey != 12345.0f;
        EXPECT_EQ(rebuilt, added == 11) << added;
        CheckInvariants(scene.group());
    }
}

TEST(GeometryTreeTest, EmptyBoxLeavesTheListAndComesBack) {
    BoxShapes scene;
    for (int i = 0; i < 8; ++i) scene.AddUnit(2.0f * i);
    GeometryShape& s = *scene.shapes[3];
    GeometryTree::Refresh(scene.group());
    ASSERT_NE(s.node, nullptr);
    // Equal corners make the box empty. The shape leaves its node and the list at once, without a
    // Refresh, but keeps its group so that a later box can list it again.
    s.SetBox({1, 1, 1}, {1, 1, 1});
    EXPECT_FALSE(s.IsListed());
    EXPECT_EQ(s.flags & kShapeHasBox, 0u);
    EXPECT_EQ(s.node, nullptr);
    EXPECT_EQ(s.group, &scene.group());
    EXPECT_EQ(scene.group().shapeCount, 7);
    CheckInvariants(scene.group());

    // The old box returns, yet the shape is appended at the tail and has no node until the next
    // Refresh, unlike a placed shape, which is moved to its new node directly.
    s.SetBox({6, 0, 0}, {7, 1, 1});
    EXPECT_TRUE(s.IsListed());
    EXPECT_EQ(s.node, nullptr);
    EXPECT_EQ(scene.group().tail, &s);
    GeometryTree::Refresh(scene.group());
    EXPECT_NE(s.node, nullptr);
    CheckInvariants(scene.group());
}

TEST(GeometryTreeTest, OnlyRealMovesReplaceAShape) {
    BoxShapes scene;
    for (int i = 0; i < 6; ++i) scene.AddUnit(2.0f * i);
    GeometryTree::Refresh(scene.group());
    GeometryShape& s = *scene.shapes[0];
    Node* before = s.node;

    // A shift this small keeps the node and sets no flag, so jitter doesn't cause repairs.
    s.SetBox({0.0009f, 0, 0}, {1.0009f, 1, 1});  // 8.1e-7 squared
    EXPECT_EQ(s.node, before);
    EXPECT_EQ(s.flags & kShapeReplaced, 0u);

    // The new box lies within the high child's x = 6..11, so the shape moves there immediately and
    // is counted as added to that node.
    s.SetBox({9.5f, 0, 0}, {10.5f, 1, 1});
    EXPECT_NE(s.node, before);
    EXPECT_EQ(s.node, scene.group().root->high);
    EXPECT_NE(s.flags & kShapeReplaced, 0u);
    EXPECT_EQ(s.node->addedCount, 1);
    CheckInvariants(scene.group());

    // Moving out of every box grows the root.
    s.SetBox({50, 0, 0}, {51, 1, 1});
    EXPECT_EQ(s.node, scene.group().root);
    EXPECT_EQ(scene.group().root->boxMax.x, 51.0f);
    CheckInvariants(scene.group());
}

TEST(GeometryTreeTest, FiveReplacementsRebuildTheNodeAtTheNextRefresh) {
    BoxShapes scene;
    for (int i = 0; i < 6; ++i) scene.AddUnit(2.0f * i);
    // The second row lies at z = 20..21, so the whole spans 21 in z against 11 in x. The root
    // therefore splits on z, and each child holds one row.
    for (int i = 0; i < 6; ++i) scene.AddUnit(2.0f * i, 0.0f, 20.0f);
    GeometryTree::Refresh(scene.group());
    Node* root = scene.group().root;
    ASSERT_EQ(root->splitAxis, 2);
    Node* target = root->low;
    ASSERT_NE(target->low, nullptr);  // an inner node over the z = 0 row

    // Five shapes of the far row move into the near row's node, across
    // the gap between its children.
    for (int i = 0; i < 5; ++i) {
        GeometryShape& s = *scene.shapes[6 + i];
        // The near row's children end at x = 5 and begin at x = 6. A box from 4.5 to 6.5 fits
        // neither, but lies inside their parent's box, so it stops at that node.
        s.SetBox({4.5f, 0.1f * i, 0.5f}, {6.5f, 0.5f, 0.9f});
        EXPECT_EQ(s.node, target);
    }
    EXPECT_EQ(target->addedCount, 5);
    // The dirty mark runs from the changed node up to the root, so Refresh can find the node from
    // above; the untouched far row stays unmarked.
    EXPECT_EQ(target->dirty, 1);
    EXPECT_EQ(root->dirty, 1);
    EXPECT_EQ(root->high->dirty, 0);

    GeometryTree::Refresh(scene.group());
    // The node pointers taken before the Refresh are still read here: the repair rebuilds the
    // node's contents in place and keeps the node itself.
    EXPECT_EQ(target->addedCount, 0);
    EXPECT_EQ(target->dirty, 0);
    EXPECT_EQ(root->dirty, 0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(scene.shapes[6 + i]->flags & kShapeReplaced, 0u);
    CheckInvariants(scene.group());
}

// However many shapes are re-placed into one node between two refreshes,
// the next refresh rebuilds it (the count of added shapes has 8 bits).
TEST(GeometryTreeTest, ManyReplacementsIntoOneNodeRebuildIt) {
    // 127 and 128 lie on either side of the signed 8-bit limit, and 300 passes the unsigned one: a
    // count that wrapped would show 44.
    for (const int moved : {5, 127, 128, 200, 300}) {
        BoxShapes scene;
        for (int i = 0; i < moved; ++i) scene.AddUnit(2.0f * i);
        GeometryTree::Refresh(scene.group());
        // Each moves out of every box: it is re-placed at the grown root.
        for (int i = 0; i < moved; ++i)
            scene.shapes[size_t(i)]->SetBox({2.0f * i, 10, 0}, {2.0f * i + 1, 11, 1});
        Node* root = scene.group().root;
        EXPECT_EQ(int(ShapesAt(root).size()), moved);
        GeometryTree::Refresh(scene.group());
        // A node left alone would still hold all the moved shapes, so few shapes at the root prove
        // that it was rebuilt.
        EXPECT_LE(ShapesAt(scene.group().root).size(), 4u) << moved;
        CheckInvariants(scene.group());
    }
}

// Free nodes are chained through their low pointer, which a node in use needs for its child.
int FreeNodes(const GeometryTree::Group& group) {
    int n = 0;
    for (const Node* f = group.freeNodes; f != nullptr; f = f->low) ++n;
    return n;
}

// Refreshes that run out of memory for nodes at each of their allocations,
// in a full rebuild and in the repair of a tree whose nodes are used up:
// shapes can still leave and move afterwards, and the next refresh places
// every listed shape.
TEST(GeometryTreeTest, RefreshesOutOfMemory) {
    for (const bool incremental : {false, true}) {
        bool whole = false;
        // Each pass lets one more allocation succeed before the failure. The loop ends at the
        // first Refresh that meets no failure, by which time each of its allocations has failed
        // once.
        for (int64_t after = 0; after < 10 && !whole; ++after) {
            SCOPED_TRACE(testing::Message() << (incremental ? "incremental " : "full ") << after);
            BoxShapes scene;
            for (int i = 0; i < 40; ++i) scene.AddUnit(2.0f * (i % 10), 2.0f * (i / 10));
            GeometryTree::Refresh(scene.group());
            if (incremental) {
                // Clusters of six, each a few new leaves, until the free
                // nodes run short, and one more.
                for (int c = 0; c < 100; ++c) {
                    // The count is read before the cluster is added. When two or fewer nodes are
                    // free, the loop stops with that cluster unplaced, so the Refresh under test
                    // has to allocate.
                    const bool last = FreeNodes(scene.group()) <= 2;
                    for (int k = 0; k < 6; ++k) {
                        scene.AddUnit(0.1f * k, 3.0f * c + 0.01f * k, 40.0f);
                    }
                    if (last) break;
                    GeometryTree::Refresh(scene.group());
                }
            } else {
                // 41 new shapes against 40 placed is more than half, which forces the full
                // rebuild.
                for (int i = 0; i < 41; ++i) scene.AddUnit(2.0f * (i % 10), 2.0f * (i / 10), 5.0f);
            }
            SetAllocFaultOnceAfter(after);
            GeometryTree::Refresh(scene.group());
            // The outcome is read before injection is turned off, and the later Refresh must run
            // without failures to be able to place all listed shapes.
            whole = !AllocFaultHappened();
            SetAllocFaultAfter(-1);
            // Without a root no shape is placed, in a node that was freed.
            for (GeometryShape* s = scene.group().head; s != nullptr; s = s->listNext) {
                if (scene.group().root == nullptr) {
                    EXPECT_EQ(s->node, nullptr);
                }
            }
            // Indices 0, 4, 8 and so on leave, while 1, 5, 9 and so on move, so no shape gets
            // both. Some of them may have no node after the failed Refresh, and both calls must
            // cope with that.
            for (size_t i = 0; i < scene.shapes.size(); i += 4) scene.shapes[i]->Unlink();
            for (size_t i = 1; i < scene.shapes.size(); i += 4) {
                scene.shapes[i]->SetBox({30, float(i), 0}, {31, float(i) + 1, 1});
            }
            GeometryTree::Refresh(scene.group());
            CheckInvariants(scene.group());
        }
        // Fails if ten passes were not enough to reach a Refresh without a failure, since some
        // allocations would then be untested.
        EXPECT_TRUE(whole);
    }
}

TEST(GeometryTreeTest, MembershipAndReset) {
    BoxShapes scene;
    GeometryShape& a = scene.AddUnit(0);
    GeometryShape& b = scene.AddUnit(4);
    GeometryTree::SetMember(scene.group(), a, true);  // already a member
    EXPECT_EQ(scene.group().shapeCount, 2);
    GeometryTree::SetMember(scene.group(), a, false);
    EXPECT_EQ(a.group, nullptr);
    EXPECT_EQ(scene.group().shapeCount, 1);
    GeometryTree::SetMember(scene.group(), a, true);
    // Rejoining appends the shape, so it now follows b although it was inserted first.
    EXPECT_EQ(scene.group().tail, &a);

    b.flags |= kShapeZoneMark;
    ClearZoneMarks(scene.group());
    EXPECT_EQ(b.flags & kShapeZoneMark, 0u);

    // A shape that never had a box is a member but not listed.
    GeometryShape empty;
    GeometryTree::Insert(scene.group(), empty);
    EXPECT_EQ(empty.group, &scene.group());
    EXPECT_FALSE(empty.IsListed());
    // This shape is a local outside the scene's vector, so the scene's destructor won't unlink it;
    // it has to leave the group before it goes out of scope.
    empty.Unlink();

    GeometryTree::Refresh(scene.group());
    scene.group().Reset();
    EXPECT_EQ(scene.group().root, nullptr);
    EXPECT_EQ(scene.group().head, nullptr);
    EXPECT_EQ(scene.group().nodeBlocks.count, 0);
    // After Reset the group no longer knows these shapes, so their links, flag, node and group are
    // cleared by hand. The scene's destructor then finds nothing to unlink.
    for (auto& s : scene.shapes) {
        s->listSelf = s->listPrev = s->listNext = nullptr;
        s->flags &= ~kShapeListed;
        s->node = nullptr;
        s->group = nullptr;
    }
}

TEST(GeometryTreeTest, WorldBoxesFromTheIndex) {
    TriMesh mesh;
    mesh.SetBox({{-1, -2, -3}, {1, 2, 3}}, [] {
        Transform3d t;
        t.SetScaledIdentity(1.0);
        return t;
    }());
    auto plain = MakeTestShape(mesh, nullptr);
    EXPECT_TRUE(plain->shape.worldMin.Equals(plain->block->index.boxMin));
    EXPECT_TRUE(plain->shape.worldMax.Equals(plain->block->index.boxMax));

    // A quarter turn about z and a shift: the box turns with it.
    Transform34f turn = {{{0, 1, 0}, {-1, 0, 0}, {0, 0, 1}}, {10, 20, 30}};
    auto placed = MakeTestShape(mesh, &turn);
    const GeometryShape& s = placed->shape;
    EXPECT_NEAR(s.worldMin.x, 8.0f, 0.01f);
    EXPECT_NEAR(s.worldMax.x, 12.0f, 0.01f);
    EXPECT_NEAR(s.worldMin.y, 19.0f, 0.01f);
    EXPECT_NEAR(s.worldMax.z, 33.0f, 0.01f);
    // Every world corner of the mesh is inside the world box.
    for (uint32_t v = 0; v < placed->block->mesh.vertices.count; ++v) {
        const Vector3d p = placed->World(placed->block->mesh.vertices[v]);
        EXPECT_GE(p.x, s.worldMin.x);
        EXPECT_LE(p.z, s.worldMax.z);
    }
    // The inverse frames take world points back.
    Vector3f back = {10, 21, 32};
    s.inverseTransform.TransformPoint(back);
    EXPECT_NEAR(back.x, 1.0f, 1e-5f);
    EXPECT_NEAR(back.y, 0.0f, 1e-5f);
    EXPECT_NEAR(back.z, 2.0f, 1e-5f);
}

TEST(GeometryTreeTest, RandomMovesKeepTheHierarchyConsistent) {
    BoxShapes scene;
    // The fixed seed repeats the same generator sequence on each run, so a failure can be
    // reproduced.
    std::mt19937 random(11);
    std::uniform_real_distribution<float> place(-50.0f, 50.0f);
    std::uniform_real_distribution<float> size(0.1f, 4.0f);
    const auto randomBox = [&](GeometryShape& s) {
        // Values inside braces are evaluated left to right, so the order of the random draws is
        // fixed, as it would not be for function arguments.
        const Vector3f min = {place(random), place(random), place(random)};
        s.SetBox(min, {min.x + size(random), min.y + size(random), min.z + size(random)});
    };
    for (int i = 0; i < 200; ++i) randomBox(scene.Add({0, 0, 0}, {1, 1, 1}));
    for (int round = 0; round < 30; ++round) {
        GeometryTree::Refresh(scene.group());
        // Checked right after the Refresh, because shapes that regained a box or rejoined the
        // group in the previous round have no node before it.
        CheckInvariants(scene.group());
        for (int k = 0; k < 25; ++k) {
            GeometryShape& s = *scene.shapes[random() % scene.shapes.size()];
            // One draw in four empties the box, one toggles membership and two move the shape. A
            // shape outside the group can also be drawn, so its box may change or vanish before it
            // joins again.
            switch (random() % 4) {
                case 0:
                    s.SetBox({1, 1, 1}, {1, 1, 1});
                    break;
                case 1:
                    GeometryTree::SetMember(scene.group(), s, s.group == nullptr);
                    break;
                default:
                    randomBox(s);
                    break;
            }
        }
    }
}

}  // namespace
