#include "geometry/geometry_tree.h"

#include <cstring>

#include "runtime/base/log_hook.h"

namespace geometry {

namespace {

using Node = GeometryTree::Node;
using Group = GeometryTree::Group;

// A corner moving by more than this (squared, in world units) re-places
// its shape.
constexpr float kShapeMoveTolerance = 1e-6f;

float Axis(const Vector3f& v, int axis) {
    return axis == 0 ? v.x : axis == 1 ? v.y : v.z;
}

bool BoxContains(const Vector3f& outerMin, const Vector3f& outerMax, const Vector3f& innerMin,
                 const Vector3f& innerMax) {
    return outerMin.x <= innerMin.x && outerMin.y <= innerMin.y && outerMin.z <= innerMin.z &&
           innerMax.x <= outerMax.x && innerMax.y <= outerMax.y && innerMax.z <= outerMax.z;
}

void GrowBox(Vector3f& min, Vector3f& max, const Vector3f& addMin, const Vector3f& addMax) {
    if (addMin.x < min.x) min.x = addMin.x;
    if (addMin.y < min.y) min.y = addMin.y;
    if (addMin.z < min.z) min.z = addMin.z;
    if (addMax.x > max.x) max.x = addMax.x;
    if (addMax.y > max.y) max.y = addMax.y;
    if (addMax.z > max.z) max.z = addMax.z;
}

void FreeNodeBlocks(Group& group) {
    for (GeometryTree::NodeBlock& block : group.nodeBlocks) MemFree(block.nodes);
    group.nodeBlocks.clear();
    group.root = nullptr;
    group.freeNodes = nullptr;
}

// A node from the free list, or from a new block of 2 x (shape count)
// nodes. Only its added count and dirty flag are set; null when memory runs
// out.
Node* TakeNode(Group& group) {
    if (group.freeNodes == nullptr) {
        int n = 2 * group.shapeCount;
        if (n < 1) n = 1;
        Node* nodes = nullptr;
        if (ResizeGeometryBlock(&nodes, sizeof(Node) * size_t(n)) == nullptr) {
            LogLine(kLogError, "GeometryTree: out of memory for nodes");
            return nullptr;
        }
        if (group.nodeBlocks.Add({n, nodes}) < 0) {
            MemFree(nodes);
            return nullptr;
        }
        for (int i = 0; i < n; ++i) nodes[i].low = i + 1 < n ? &nodes[i + 1] : nullptr;
        group.freeNodes = nodes;
    }
    Node* node = group.freeNodes;
    group.freeNodes = node->low;
    node->addedCount = 0;
    node->dirty = 0;
    return node;
}

void FreeNode(Group& group, Node* node) {
    node->low = group.freeNodes;
    group.freeNodes = node;
}

void RemoveFromNodeList(Node* node, GeometryShape* shape) {
    for (GeometryShape** link = &node->shapes; *link != nullptr; link = &(*link)->nextInNode) {
        if (*link == shape) {
            *link = shape->nextInNode;
            shape->nextInNode = nullptr;
            return;
        }
    }
}

void MarkDirty(Node* node) {
    for (; node != nullptr; node = node->parent) node->dirty = 1;
}

// The added count is 8 bits wide: it stops at its top and at 0 instead of
// wrapping, or 128 shapes placed into one node between two refreshes would
// read as a negative count and the node would never be rebuilt.
void CountAdded(Node* node) {
    if (node->addedCount < INT8_MAX) ++node->addedCount;
    if (node->addedCount > kNodeShapeLimit) MarkDirty(node);
}

void UncountAdded(Node* node) {
    if (node->addedCount > 0) --node->addedCount;
}

// One of the four lists a build sorts a node's shapes into.
struct ShapeSet {
    GeometryShape* head = nullptr;
    GeometryShape* tail = nullptr;
    int count = 0;
    Vector3f min = {}, max = {};

    void Unite(const GeometryShape* s) {
        if (count == 0) {
            min = s->worldMin;
            max = s->worldMax;
        } else {
            GrowBox(min, max, s->worldMin, s->worldMax);
        }
    }
    void PushFront(GeometryShape* s) {
        Unite(s);
        s->nextInNode = head;
        head = s;
        if (tail == nullptr) tail = s;
        ++count;
    }
    void AppendSet(ShapeSet& other) {
        if (other.count == 0) return;
        if (count == 0) {
            *this = other;
        } else {
            tail->nextInNode = other.head;
            tail = other.tail;
            count += other.count;
            GrowBox(min, max, other.min, other.max);
        }
        other = ShapeSet();
    }
};

void BuildNode(Group& group, Node* node);

// Without memory for a child node the set stays at the node: the queries
// still reach its shapes, only with less pruning.
void KeepAtNode(Node* node, ShapeSet& set) {
    for (GeometryShape* s = set.head; s != nullptr; s = s->nextInNode) {
        s->node = node;
        s->flags &= ~kShapeReplaced;
    }
    set.tail->nextInNode = node->shapes;
    node->shapes = set.head;
}

// A new child over set; built further when it holds too many shapes.
Node* MakeChild(Group& group, Node* parent, ShapeSet& set, bool buildNow) {
    Node* child = TakeNode(group);
    if (child == nullptr) return nullptr;
    child->boxMin = set.min;
    child->boxMax = set.max;
    child->low = child->high = nullptr;
    child->shapes = set.head;
    child->parent = parent;
    child->queryLink = nullptr;
    child->queryKey = 0.0f;
    child->splitAxis = 0;
    if (set.count > kNodeShapeLimit) {
        if (buildNow) BuildNode(group, child);
    } else {
        for (GeometryShape* s = child->shapes; s != nullptr; s = s->nextInNode) {
            s->node = child;
            s->flags &= ~kShapeReplaced;
        }
    }
    return child;
}

// Splits a node's shape list by the outer thirds of its longest axis. The
// high side continues in this loop, the low side recurses.
void BuildNode(Group& group, Node* node) {
    for (;;) {
        const Vector3f extent = {node->boxMax.x - node->boxMin.x, node->boxMax.y - node->boxMin.y,
                                 node->boxMax.z - node->boxMin.z};
        int axis = 0;
        if (extent.x < extent.y) axis = 1;
        if (Axis(extent, axis) < extent.z) axis = 2;
        node->splitAxis = uint8_t(axis);
        const float third = Axis(extent, axis) / 3.0f;
        const float lo = Axis(node->boxMin, axis) + third;
        const float hi = Axis(node->boxMax, axis) - third;

        ShapeSet middle, low, high, stay;
        for (GeometryShape* s = node->shapes; s != nullptr;) {
            GeometryShape* next = s->nextInNode;
            const float smin = Axis(s->worldMin, axis), smax = Axis(s->worldMax, axis);
            if (smin >= lo && smax <= hi) {
                middle.PushFront(s);
            } else if (smin < lo && smax <= hi) {
                low.PushFront(s);
            } else if (smin >= lo && smax > hi) {
                high.PushFront(s);
            } else {
                stay.PushFront(s);
                s->node = node;
                s->flags &= ~kShapeReplaced;
            }
            s = next;
        }
        node->shapes = stay.head;

        if (middle.count > 0) {
            if (low.count == 0 && high.count == 0) {
                if (Axis(node->boxMax, axis) - Axis(middle.max, axis) <
                    Axis(middle.min, axis) - Axis(node->boxMin, axis)) {
                    high.AppendSet(middle);
                } else {
                    low.AppendSet(middle);
                }
            } else if (low.count == 0) {
                high.AppendSet(middle);
            } else if (high.count == 0) {
                low.AppendSet(middle);
            } else {
                const float lowMax = Axis(low.max, axis), highMin = Axis(high.min, axis);
                for (GeometryShape* s = middle.head; s != nullptr;) {
                    GeometryShape* next = s->nextInNode;
                    if (Axis(s->worldMax, axis) - lowMax < highMin - Axis(s->worldMin, axis)) {
                        low.PushFront(s);
                    } else {
                        high.PushFront(s);
                    }
                    s = next;
                }
            }
        }

        // Shapes that all land on one side with the node's own box would be
        // split the same way again (float thirds of a small extent far from
        // the origin can collapse onto the box's faces): they stay here.
        ShapeSet* only = stay.count == 0 && low.count == 0    ? &high
                         : stay.count == 0 && high.count == 0 ? &low
                                                              : nullptr;
        if (only != nullptr && only->min.Equals(node->boxMin) && only->max.Equals(node->boxMax)) {
            for (GeometryShape* s = only->head; s != nullptr; s = s->nextInNode) {
                s->node = node;
                s->flags &= ~kShapeReplaced;
            }
            node->shapes = only->head;
            node->low = node->high = nullptr;
            return;
        }

        node->low = node->high = nullptr;
        if (low.count > 0) {
            node->low = MakeChild(group, node, low, true);
            if (node->low == nullptr) KeepAtNode(node, low);
        }
        if (high.count == 0) return;
        Node* child = MakeChild(group, node, high, false);
        node->high = child;
        if (child == nullptr) {
            KeepAtNode(node, high);
            return;
        }
        if (high.count <= kNodeShapeLimit) return;
        node = child;
    }
}

// Descends from node into the child that contains the shape's box, as far
// as one does (faces touching count as inside).
Node* Descend(Node* node, const GeometryShape& shape) {
    for (;;) {
        if (node->low != nullptr &&
            BoxContains(node->low->boxMin, node->low->boxMax, shape.worldMin, shape.worldMax)) {
            node = node->low;
        } else if (node->high != nullptr && BoxContains(node->high->boxMin, node->high->boxMax,
                                                        shape.worldMin, shape.worldMax)) {
            node = node->high;
        } else {
            return node;
        }
    }
}

void InsertFrom(Group& group, Node* start, GeometryShape& shape) {
    Node* node = Descend(start, shape);
    shape.nextInNode = node->shapes;
    node->shapes = &shape;
    shape.node = node;
    if (node->low != nullptr || node->high != nullptr) {
        CountAdded(node);
        return;
    }
    int shapes = 0;
    for (GeometryShape* s = node->shapes; s != nullptr; s = s->nextInNode) ++shapes;
    if (shapes > kNodeShapeLimit) BuildNode(group, node);
}

void CollapseNode(Group& group, Node* node) {
    Node* children[2] = {node->low, node->high};
    for (Node* child : children) {
        if (child == nullptr) continue;
        CollapseNode(group, child);
        if (child->shapes != nullptr) {
            GeometryShape** link = &node->shapes;
            while (*link != nullptr) link = &(*link)->nextInNode;
            *link = child->shapes;
        }
        FreeNode(group, child);
    }
    node->low = node->high = nullptr;
}

void RefreshDirty(Group& group, Node* node) {
    if (node->addedCount > kNodeShapeLimit) {
        CollapseNode(group, node);
        node->addedCount = 0;
        BuildNode(group, node);
    } else {
        if (node->low != nullptr && node->low->dirty) RefreshDirty(group, node->low);
        if (node->high != nullptr && node->high->dirty) RefreshDirty(group, node->high);
    }
    node->dirty = 0;
}

// Takes the shape out of its node's list; an emptied node is dropped from
// its parent.
void LeaveNode(Group* group, GeometryShape& shape) {
    Node* node = shape.node;
    RemoveFromNodeList(node, &shape);
    // The added count holds the re-placed shapes still at the node.
    if ((shape.flags & kShapeReplaced) != 0) {
        UncountAdded(node);
        shape.flags &= ~kShapeReplaced;
    }
    shape.node = nullptr;
    if (node->shapes == nullptr && node->low == nullptr && node->high == nullptr &&
        node->parent != nullptr) {
        Node* parent = node->parent;
        if (parent->low == node) parent->low = nullptr;
        if (parent->high == node) parent->high = nullptr;
        // A query may still have the node pending, and the free list's link
        // would read as its low child: while one runs, the node is only cut
        // off, and its block goes with the next full rebuild.
        if (group != nullptr && !group->querying) FreeNode(*group, node);
    }
}

void RemoveFromList(Group& group, GeometryShape& shape) {
    if (shape.listPrev != nullptr) {
        shape.listPrev->listNext = shape.listNext;
    } else {
        group.head = shape.listNext;
    }
    if (shape.listNext != nullptr) {
        shape.listNext->listPrev = shape.listPrev;
    } else {
        group.tail = shape.listPrev;
    }
    shape.listSelf = shape.listPrev = shape.listNext = nullptr;
    --group.shapeCount;
    shape.flags &= ~kShapeListed;
}

void AppendToList(Group& group, GeometryShape& shape) {
    shape.listSelf = &shape;
    shape.listPrev = group.tail;
    shape.listNext = nullptr;
    if (group.tail != nullptr) {
        group.tail->listNext = &shape;
    } else {
        group.head = &shape;
    }
    group.tail = &shape;
    ++group.shapeCount;
    shape.flags |= kShapeListed;
}

void Replace(Group& group, GeometryShape& shape) {
    Node* start = shape.node;
    while (start != nullptr &&
           !BoxContains(start->boxMin, start->boxMax, shape.worldMin, shape.worldMax)) {
        start = start->parent;
    }
    if (start == nullptr) start = group.root;
    if (start == nullptr) return;
    GrowBox(start->boxMin, start->boxMax, shape.worldMin, shape.worldMax);
    Node* target = Descend(start, shape);
    Node* old = shape.node;
    RemoveFromNodeList(old, &shape);
    if ((shape.flags & kShapeReplaced) != 0) UncountAdded(old);
    shape.flags |= kShapeReplaced;
    shape.nextInNode = target->shapes;
    target->shapes = &shape;
    shape.node = target;
    CountAdded(target);
}

}  // namespace

// ---------------------------------------------------------------------------
// Groups

void GeometryTree::Group::Reset() {
    FreeNodeBlocks(*this);
    head = tail = nullptr;
    shapeCount = 0;
    queryCounter = 0;
    stampPool.Free();
}

void GeometryTree::Insert(Group& group, GeometryShape& shape) {
    if (shape.IsListed()) return;
    shape.group = &group;
    // A shape that left another tree may still name its old node, and its
    // stamp slice of the old group's queries (-1 is no query's number).
    shape.node = nullptr;
    shape.nextInNode = nullptr;
    shape.stampQuery = -1;
    if ((shape.flags & kShapeHasBox) != 0) AppendToList(group, shape);
}

void GeometryTree::SetMember(Group& group, GeometryShape& shape, bool member) {
    if (member && shape.group == nullptr) {
        Insert(group, shape);
    } else if (!member && shape.group != nullptr) {
        shape.Unlink();
    }
}

void GeometryTree::Refresh(Group& group) {
    if (group.shapeCount == 0) return;
    int fresh = 0;
    for (GeometryShape* s = group.tail; s != nullptr && s->node == nullptr; s = s->listPrev) {
        ++fresh;
    }
    if (2 * fresh > group.shapeCount || group.root == nullptr) {
        FreeNodeBlocks(group);
        Node* root = TakeNode(group);
        if (root == nullptr) {
            // No shape is placed now; none may keep a link to a freed node,
            // and the next refresh builds anew.
            for (GeometryShape* s = group.head; s != nullptr; s = s->listNext) {
                s->node = nullptr;
                s->nextInNode = nullptr;
                s->flags &= ~kShapeReplaced;
            }
            return;
        }
        memset(static_cast<void*>(root), 0, sizeof(Node));
        GeometryShape** link = &root->shapes;
        for (GeometryShape* s = group.head; s != nullptr; s = s->listNext) {
            if (s == group.head) {
                root->boxMin = s->worldMin;
                root->boxMax = s->worldMax;
            } else {
                GrowBox(root->boxMin, root->boxMax, s->worldMin, s->worldMax);
            }
            *link = s;
            link = &s->nextInNode;
            s->node = root;
        }
        *link = nullptr;
        group.root = root;
        if (root->shapes != nullptr) BuildNode(group, root);
        return;
    }
    GeometryShape* s = group.tail;
    for (int i = 0; i < fresh; ++i, s = s->listPrev) {
        GrowBox(group.root->boxMin, group.root->boxMax, s->worldMin, s->worldMax);
        InsertFrom(group, group.root, *s);
    }
    if (group.root->dirty) RefreshDirty(group, group.root);
}

void ClearZoneMarks(GeometryTree::Group& group) {
    for (GeometryShape* s = group.head; s != nullptr; s = s->listNext) s->flags &= ~kShapeZoneMark;
}

// ---------------------------------------------------------------------------
// Shapes

void GeometryShape::Unlink() {
    if (node != nullptr) LeaveNode(group, *this);
    if (IsListed() && group != nullptr) RemoveFromList(*group, *this);
    node = nullptr;
    group = nullptr;
    nextInNode = nullptr;
}

void GeometryShape::SetBox(const Vector3f& min, const Vector3f& max) {
    const Vector3f oldMin = worldMin, oldMax = worldMax;
    worldMin = min;
    worldMax = max;
    if (min.Equals(max)) {
        flags &= ~kShapeHasBox;
        if (IsListed()) {
            if (node != nullptr) LeaveNode(group, *this);
            node = nullptr;
            if (group != nullptr) RemoveFromList(*group, *this);
        }
        return;
    }
    flags |= kShapeHasBox;
    if (!IsListed()) {
        if (group != nullptr) {
            node = nullptr;
            AppendToList(*group, *this);
        }
        return;
    }
    if (node == nullptr || group == nullptr) return;
    if (min.DistanceSquared(oldMin) > kShapeMoveTolerance ||
        max.DistanceSquared(oldMax) > kShapeMoveTolerance) {
        Replace(*group, *this);
        return;
    }
    // A small move leaves the shape at its node, but the queries skip what
    // lies outside a node's box, and small moves add up: the boxes of the
    // node and of those above it grow to hold the new box.
    for (GeometryTree::Node* n = node; n != nullptr && !BoxContains(n->boxMin, n->boxMax, min, max);
         n = n->parent) {
        GrowBox(n->boxMin, n->boxMax, min, max);
    }
}

void GeometryShape::UpdateWorldBounds() {
    if (meshIndex == nullptr) {
        SetBox({0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f});
        return;
    }
    const Vector3f& lo = meshIndex->boxMin;
    const Vector3f& hi = meshIndex->boxMax;
    if (transform == nullptr) {
        SetBox(lo, hi);
        return;
    }
    Transform34f frame;
    transform->RotateMatrix(meshIndex->basis, frame.axes);
    frame.translation = transform->translation;
    inverseIndexFrame.SetRigidInverse(frame);
    inverseTransform.SetRigidInverse(*transform);

    const Vector3f* rows[3] = {&frame.axes.axisX, &frame.axes.axisY, &frame.axes.axisZ};
    const float low[3] = {lo.x, lo.y, lo.z};
    const float high[3] = {hi.x, hi.y, hi.z};
    double least[3] = {frame.translation.x, frame.translation.y, frame.translation.z};
    double most[3] = {least[0], least[1], least[2]};
    for (int j = 0; j < 3; ++j) {
        const float element[3] = {rows[j]->x, rows[j]->y, rows[j]->z};
        for (int i = 0; i < 3; ++i) {
            const double e = element[i];
            least[i] += e * (e > 0.0 ? low[j] : high[j]);
            most[i] += e * (e > 0.0 ? high[j] : low[j]);
        }
    }
    SetBox({RoundToFloat(least[0]), RoundToFloat(least[1]), RoundToFloat(least[2])},
           {RoundToFloat(most[0]), RoundToFloat(most[1]), RoundToFloat(most[2])});
}

int GeometryShape::FacingSide(const Vector3d& a, const Vector3d& b) const {
    return (a.Dot(b) < 0.0) != ((flags & kShapeFacesInverted) != 0) ? 2 : 1;
}

}  // namespace geometry
