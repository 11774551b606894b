// The editable triangle mesh of the geometry library: vertices, three indices
// per triangle and the side arrays that the mesh operations derive (edges,
// labels, triangle normals). Every array lives on the calling thread's heap
// and belongs to the mesh alone; a zero-filled mesh is valid and empty.
//
// Winding is whatever the source gives and is kept: the operations never
// assume counter-clockwise triangles, but they do keep edges and mirrored
// transforms consistent with the winding they find.
#pragma once

#include <cstdint>

#include "geometry/geometry_array.h"
#include "geometry/geometry_namespace.h"
#include "runtime/base/string_array.h"

namespace geometry {

// An edge between triangles. start -> end follows the winding of the first
// triangle; the second (or -1 for an open edge) runs it from end to start.
struct MeshEdge {
    int32_t firstTriangle;
    int32_t secondTriangle;
    int32_t start;
    int32_t end;

    bool IsOpen() const { return secondTriangle == -1; }
    bool operator==(const MeshEdge& o) const {
        return firstTriangle == o.firstTriangle && secondTriangle == o.secondTriangle &&
               start == o.start && end == o.end;
    }
};
static_assert(sizeof(MeshEdge) == 16, "stored as four 32-bit words");

using MeshEdgeArray = GeometryArray<MeshEdge>;

// One boundary loop: the mesh's own edge records in chain order. The
// references stay valid while the mesh's edge array is left alone.
using MeshEdgeLoop = GeometryArray<const MeshEdge*>;

struct MeshEdgeLoopList;
struct TriMeshArray;

// Box face selection bits of TriMesh::SetBoxFaces, in the order the faces
// are written.
constexpr uint32_t kBoxFaceMinY = 1;
constexpr uint32_t kBoxFaceMaxY = 2;
constexpr uint32_t kBoxFaceMinX = 4;
constexpr uint32_t kBoxFaceMaxZ = 8;
constexpr uint32_t kBoxFaceMaxX = 16;
constexpr uint32_t kBoxFaceMinZ = 32;
constexpr uint32_t kBoxAllFaces = 63;

// Below this dot product of their triangle normals two triangles are not on
// one smooth surface.
constexpr float kSmoothEdgeDot = 0.99f;

struct TriMesh {
    Vector3fArray vertices;
    WordArray indices;  // three per triangle
    WordArray extraA;   // owned, not read by the mesh operations
    WordArray extraB;   // owned, not read by the mesh operations
    StringArray names;
    MeshEdgeArray edges;
    WordArray labels;       // one per triangle, or empty
    WordArray extraC;       // owned, not read by the mesh operations
    Vector3fArray normals;  // one per triangle

    int TriangleCount() const { return indices.count / 3; }

    // Frees every array; the mesh is empty and valid afterwards.
    void Release();

    // Vertices go through t (rotation rounded to floats, then the
    // translation); a mirroring t also reverses every triangle and edge so
    // the surface keeps its side.
    void Transform(const Transform3d& t);
    // Appends other's vertices, its triangles (re-indexed) and its labels
    // (raised by this mesh's old label count).
    void Append(const TriMesh& other);
    void ComputeTriangleNormals();
    // Appends the edges of every triangle to the edge array.
    void BuildEdges();
    // BuildEdges, then drops every closed edge between equally labelled
    // triangles.
    void BuildLabelBorderEdges();
    // One label per triangle: its component through closed edges, numbered
    // in order of each component's first triangle.
    void LabelComponents(WordArray& out) const;
    // One mesh per label value 0 .. largest label (empty ones included).
    void SplitByLabels(const WordArray& triangleLabels, TriMeshArray& out) const;
    void SplitConnected(TriMeshArray& out) const;
    // Cuts the mesh at edges whose triangles are not smooth neighbours (this
    // disconnects those edges of this mesh), then splits it into components.
    void SplitSmooth(TriMeshArray& out);
    // Chains of open edges; out must be empty.
    void FindBoundaryLoops(MeshEdgeLoopList& out) const;

    // 8 corners and 12 triangles of box, corners turned by t's rotation.
    void SetBox(const Bounds3d& box, const Transform3d& t);
    // The 8 corners turned by axes and two triangles per face selected by
    // faces; returns the index count written.
    int SetBoxFaces(const Bounds3d& box, const Basis3d& axes, uint32_t faces);
    // The max-x face as two triangles.
    void SetBoxSideQuad(const Bounds3d& box, const Transform3d& t);
    // A triangle in the max-x face: its two max-z corners and the middle of
    // its min-z edge.
    void SetBoxSideTriangle(const Bounds3d& box, const Transform3d& t);
};

// Meshes by value; new ones are empty, removed ones are released.
struct TriMeshArray {
    int count = 0;
    TriMesh* data = nullptr;

    TriMeshArray() = default;
    ~TriMeshArray() { SetCount(0); }
    TriMeshArray(const TriMeshArray&) = delete;
    TriMeshArray& operator=(const TriMeshArray&) = delete;

    TriMesh& operator[](int i) { return data[i]; }
    const TriMesh& operator[](int i) const { return data[i]; }

    // Grows with empty meshes or releases the meshes from n on. False (and
    // nothing changed) when memory runs out.
    bool SetCount(int n);
    // Appends n empty meshes; the first new index, -1 for n <= 0.
    int AppendN(int n);
};

inline void ReleaseArrayItem(MeshEdgeLoop& loop) {
    loop.SetCount(0);
}

struct MeshEdgeLoopList : baseArray<MeshEdgeLoop> {
    // Appends n empty loops; the first new index or -1.
    int AppendEmpty(int n);
};

// The box of points as a closed 8-corner mesh.
void BuildBoundsMesh(const Vector3fArray& points, TriMesh& mesh);
// Angle-weighted unit vertex normals, one per vertex; triangles without
// area add nothing.
void ComputeVertexNormals(const TriMesh& mesh, Vector3fArray& out);
// Angle at corner c between c->p and c->q, in radians; 0 when c equals p or q.
float TriangleCornerAngle(const Vector3f& p, const Vector3f& c, const Vector3f& q);
// Merges vertices with equal coordinates (the first one stays) and rewrites
// indices to match. Quadratic in the vertex count.
void WeldVertices(Vector3fArray& vertices, WordArray& indices);
// The unit normal of the triangle (a, b, c): (b - a) x (c - a) normalised in
// float arithmetic. Non-finite for a degenerate triangle.
Vector3f TriangleUnitNormal(const Vector3f& a, const Vector3f& b, const Vector3f& c);

}  // namespace geometry
