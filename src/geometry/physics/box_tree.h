// Simplifies a set of boxes (the pieces of a breakable model) into fewer,
// larger boxes for a physics hull: a node that its boxes fill well enough
// is kept whole, one they fill poorly or in part is split along the axis
// where the fill differs most. Faces within a snap tolerance of their
// node's faces are moved onto them, so neighbouring boxes close their gaps.
#pragma once

#include <cstdint>

#include "geometry/geometry_array.h"
#include "geometry/geometry_namespace.h"
#include "geometry/vector3.h"

namespace geometry {

struct TriMesh;

struct BoxF {
    Vector3f min;
    Vector3f max;
};

// Room of the tree per input box: splits add two nodes each and may cut
// boxes in two.
constexpr double kBoxTreeNodesPerBox = 1.25;
constexpr int32_t kBoxTreeBoxesPerBox = 10;
// Fill samples per node: 8 x 8 x 8 grid cells.
constexpr int32_t kBoxTreeSamplesPerAxis = 8;

// The hull margin: boxes shrink by it, the body radius restores it.
constexpr float kHullMargin = 0.1f;
constexpr float kHullThinHalfExtent = 0.01f;

class BoxTree {
public:
    struct Node {
        int32_t axis = -1;  // 0, 1, 2; -1 before a split
        float position = 0.0f;
        BoxF box = {};
        int32_t low = -1;
        int32_t high = -1;
        int32_t boxCount = 0;
        int32_t firstIndex = 0;  // into indexPool
        float octants[8] = {};
        float fill = 0.0f;
    };

    GeometryArray<Node> nodes;  // nodeCapacity entries, nodeCount used
    GeometryArray<BoxF> boxes;  // boxCapacity entries, boxCount used
    GeometryArray<int32_t> indexPool;
    int32_t nodeCapacity = 0;
    int32_t boxCapacity = 0;
    int32_t nodeCount = 0;
    int32_t boxCount = 0;
    float largestFill = 0.8f;
    float smallestFill = 0.2f;
    float smallestVolume = 0.027f;
    float snapTolerance = 0.1f;

    // Builds the tree over count boxes and writes the simplified boxes to
    // out. unused is not read. A smallest volume of 0 stands for the cube
    // of the snap tolerance. False when memory runs out.
    bool Build(const BoxF* input, int32_t count, float smallest, float largest, float smallestFill,
               float unused, float snap, GeometryArray<BoxF>& out);
    // Splits a node into two children appended to the nodes; false when it
    // is refused (nothing changes then).
    bool SplitNode(int32_t node);
    void FitNode(int32_t node);
    void MeasureFill(int32_t node);

    const int32_t* IndicesOf(const Node& n) const { return indexPool.data + n.firstIndex; }
};

// Each box's hull less the margin as 8 corners and 6 quads, appended to the
// mesh; boxes too thin for that are left out.
void BoxesToMesh(TriMesh& mesh, const BoxF* boxes, int32_t count);

}  // namespace geometry
