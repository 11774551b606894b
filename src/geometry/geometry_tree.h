// The spatial index over a scene's collision geometry. Every model part,
// body volume, model envelope and visibility zone that can be hit is a
// GeometryShape: a triangle mesh in its own frame, an optional placement and
// the mesh's search index. A tree has four independent groups; each keeps a
// box hierarchy over the world boxes of its shapes that is built lazily by
// the next query and repaired locally as shapes move, so that moving a few
// shapes a frame costs little.
//
// Shapes belong to their owners (records of other subsystems begin with a
// GeometryShape); the tree only links them. Everything runs on one thread: a
// query writes scratch state into the group and its shapes.
#pragma once

#include <cstdint>

#include "geometry/geometry_namespace.h"
#include "geometry/shape_mesh_index.h"
#include "geometry/shape_ray_index.h"
#include "geometry/shape_triangle_mesh.h"
#include "geometry/transform34f.h"
#include "runtime/base/base_array.h"

namespace geometry {

struct GeometryShape;
class GeometryFilter;
class RayFilter;
class DistanceFilter;
class EdgeDistanceFilter;

// Shape flag bits.
constexpr uint32_t kShapeZoneMark = 0x20;        // excluded from queries; ClearZoneMarks clears it
constexpr uint32_t kShapeExcluded = 0x40;        // excluded from queries
constexpr uint32_t kShapeFacesInverted = 0x100;  // FacingSide reports the other side
constexpr uint32_t kShapeReplaced = 0x200;       // counted in its node's added count
constexpr uint32_t kShapeListed = 0x400;         // in its group's shape list
constexpr uint32_t kShapeHasBox = 0x800;         // its world box is not empty

// A node holding more shapes placed since its last build than this is
// rebuilt; a node's build splits lists longer than this.
constexpr int kNodeShapeLimit = 4;
constexpr int kGeometryTreeGroups = 4;

class GeometryTree {
public:
    struct Node {
        Vector3f boxMin, boxMax;
        Node* low;
        Node* high;
        GeometryShape* shapes;
        Node* parent;
        Node* queryLink;
        float queryKey;
        uint8_t splitAxis;
        int8_t addedCount;
        uint8_t dirty;
    };

    struct NodeBlock {
        int32_t nodeCount;
        Node* nodes;
    };

    struct Group {
        GeometryShape* head = nullptr;
        GeometryShape* tail = nullptr;
        int32_t shapeCount = 0;
        Node* root = nullptr;
        baseArray<NodeBlock> nodeBlocks;
        Node* freeNodes = nullptr;
        int32_t queryCounter = 0;
        IntList stampPool;
        // Set while a query walks the hierarchy: the shapes that a filter
        // removes then leave their emptied nodes out of the free list.
        bool querying = false;

        Group() = default;
        ~Group() { Reset(); }
        Group(const Group&) = delete;
        Group& operator=(const Group&) = delete;

        // Forgets every shape (the shapes are not touched) and frees the
        // hierarchy and the stamp pool.
        void Reset();
    };

    Group groups[kGeometryTreeGroups];

    // Makes the shape a member; a shape with a box is listed at the tail and
    // placed by the next refresh.
    static void Insert(Group& group, GeometryShape& shape);
    static void SetMember(Group& group, GeometryShape& shape, bool member);
    // Brings the hierarchy up to date: a full rebuild when more than half
    // of the listed shapes are new, else local repair.
    static void Refresh(Group& group);

    // The queries (geometry_tree_query.cpp). Each refreshes the group first
    // and returns false at once for an empty one.
    // Nearest accepted triangle along the filter's ray; true when a hit was
    // accepted.
    static bool RayQuery(Group& group, RayFilter& filter);
    // Nearest accepted triangle to the filter's point; true when the filter
    // holds a shape.
    static bool DistanceQuery(Group& group, DistanceFilter& filter);
    // Nearest accepted mesh edge crossing near the filter's segment.
    static bool EdgeDistanceQuery(Group& group, EdgeDistanceFilter& filter);
    // The same over the given shapes of the group instead of those the
    // hierarchy offers, for a caller that knows which shapes lie within
    // reach. settled is false when the answer may differ from the walk over
    // the hierarchy (equal or NaN distances, a full pool): ask that then.
    static bool EdgeDistanceQueryAmong(Group& group, EdgeDistanceFilter& filter,
                                       GeometryShape* const* shapes, int32_t count, bool& settled);
    // Offers every triangle of the leaves near the filter's point to
    // OnInside.
    static bool ElementQuery(Group& group, DistanceFilter& filter);
};

struct GeometryShape {
    GeometryShape* listSelf = nullptr;
    GeometryShape* listPrev = nullptr;
    GeometryShape* listNext = nullptr;
    GeometryShape* nextInNode = nullptr;
    uint32_t flags = 0;
    const ShapeTriangleMesh* triangleMesh = nullptr;
    int32_t pieceMaskCount = 0;
    const uint8_t* pieceMask = nullptr;
    int32_t cellMaskCount = 0;
    const int32_t* cellMask = nullptr;
    const ShapeMeshIndex* meshIndex = nullptr;
    // The run-time copy of meshIndex that ray queries walk instead, or null
    // (shape_ray_index.h); owned with the mesh block, like meshIndex. A copy
    // of another index than meshIndex is not used.
    const ShapeRayIndex* rayIndex = nullptr;
    const Transform34f* transform = nullptr;
    Transform34f inverseTransform = {};
    Transform34f inverseIndexFrame = {};
    Vector3f worldMin = {};
    Vector3f worldMax = {};
    GeometryTree::Node* node = nullptr;
    GeometryTree::Group* group = nullptr;
    int32_t stampBase = 0;
    int32_t stampQuery = 0;
    // Query scratch: a ray's origin (A) and direction (B), a point (A), or a
    // segment's ends, in the index frame and in the shape frame.
    Vector3d queryAIndex = {};
    Vector3d queryAShape = {};
    Vector3d queryBIndex = {};
    Vector3d queryBShape = {};
    // A ray's frame across its direction, in the shape frame.
    Vector3d queryFrameP = {};
    Vector3d queryFrameQ = {};

    bool IsListed() const { return (flags & kShapeListed) != 0; }

    // Leaves the hierarchy and the group list; the shape is no member after.
    void Unlink();
    // Stores a new world box and keeps the tree consistent: an empty box
    // takes the shape out of the list, a moved one re-places it.
    void SetBox(const Vector3f& min, const Vector3f& max);
    // The inverse frames and the world box from the transform and the index
    // box, then SetBox.
    void UpdateWorldBounds();
    // 2 when (a . b < 0) differs from the inverted-faces flag, else 1.
    int FacingSide(const Vector3d& a, const Vector3d& b) const;
};

// Clears the zone mark on every listed shape of the group.
void ClearZoneMarks(GeometryTree::Group& group);

}  // namespace geometry
