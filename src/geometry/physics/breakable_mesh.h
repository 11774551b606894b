// Breakable models: the stored description of a model built of pieces that
// hits knock out, and the per-instance state that records which pieces are
// left and holds the geometry rebuilt from them. The description is shared
// by every instance of the model; the state belongs to one instance and is
// made at its first hit.
//
// The description is stored data, so it is read only through
// BreakableDescriptionView, which bounds every array and index once.
#pragma once

#include <cstdint>

#include "geometry/geometry_array.h"
#include "geometry/geometry_namespace.h"
#include "geometry/vector3.h"
#include "runtime/files/self_relative.h"

namespace geometry {

class MotionWorldHost;
struct ModelPartState;

// Face-group neighbours besides a piece index.
constexpr int32_t kFaceOuter = -1;    // always shown
constexpr int32_t kFaceExposed = -2;  // shown once the piece is exposed

// The stored records (little-endian, self-relative; arrays are {count,
// RelOffset}).
struct BreakableFaceGroup {
    int32_t triangleCount;
    RelOffset triangles;  // int32 indices into the description's triangles
    int32_t material;     // material id (a model material record)
    int32_t neighbour;    // kFaceOuter, kFaceExposed or the piece behind an inner face
};
static_assert(sizeof(BreakableFaceGroup) == 16);

struct BreakablePiece {
    RelArray<BreakableFaceGroup> faceGroups;  // 0
    Vector3f centre;                          // 8: box centre
    Vector3f halfExtents;                     // 20
    Vector3f reference;                       // 32: reference point
    uint32_t words[3];                        // 44: not read
};
static_assert(sizeof(BreakablePiece) == 56);

// Per description vertex: where its position, normal and texture
// coordinates are.
struct BreakableVertex {
    int32_t position;
    int32_t normal;
    int32_t texCoord;
};
static_assert(sizeof(BreakableVertex) == 12);

struct BreakableTriangle {
    int32_t vertex[3];
};
static_assert(sizeof(BreakableTriangle) == 12);

struct TexCoord2f {
    float u, v;
};
static_assert(sizeof(TexCoord2f) == 8);

struct ObstacleRange {
    int32_t start;
    int32_t count;
};
static_assert(sizeof(ObstacleRange) == 8);

struct BreakableDescription {
    RelArray<BreakablePiece> pieces;         // 0
    RelArray<Vector3f> positions;            // 8
    RelArray<Vector3f> normals;              // 16
    RelArray<TexCoord2f> texCoords;          // 24
    RelArray<BreakableVertex> vertexMap;     // 32
    RelArray<BreakableTriangle> triangles;   // 40
    RelArray<int32_t> materials;             // 48: material ids in drawing order
    RelArray<uint8_t> pieceMask;             // 56: one per piece, initial presence
    RelArray<int32_t> anchors;               // 64: pieces holding the model in place
    RelArray<ObstacleRange> obstacleRanges;  // 72: one per piece, or none
    RelArray<int32_t> obstacleIds;           // 80
    RelArray<int32_t> obstacleUseCounts;     // 88: per obstacle id
};
static_assert(sizeof(BreakableDescription) == 96);

// A description whose every count, offset and index has been checked
// against the bytes it has. After Check succeeds the accessors are safe.
class BreakableDescriptionView {
public:
    BreakableDescriptionView() = default;

    // Checks size bytes at block. On failure the view stays empty and
    // fault names the first thing found wrong.
    bool Check(const void* block, uint64_t size, const char** fault = nullptr);

    const BreakableDescription* get() const { return description_; }
    explicit operator bool() const { return description_ != nullptr; }
    const BreakableDescription* operator->() const { return description_; }

    int32_t PieceCount() const { return int32_t(description_->pieces.count); }
    int32_t VertexCount() const { return int32_t(description_->vertexMap.count); }
    int32_t IndexCount() const { return 3 * int32_t(description_->triangles.count); }
    const BreakablePiece& Piece(int32_t i) const { return description_->pieces[uint32_t(i)]; }
    const int32_t* GroupTriangles(const BreakableFaceGroup& group) const {
        return group.triangles.GetUnchecked<const int32_t>();
    }
    bool IsAnchor(int32_t piece) const;

private:
    const BreakableDescription* description_ = nullptr;
};

struct DrawRange {
    int32_t firstIndex;
    int32_t indexCount;
    int32_t material;
};

// What SyncPartPieceMasks keeps for one part state: the part's own piece
// mask and cell-mask words, and the triangle lists of the part's mesh by
// piece and the index cells listing each triangle, all derived from the
// mesh and its index when the part is first seen. Not stored.
struct PartPieceRecord {
    ModelPartState* part = nullptr;
    GeometryArray<uint8_t> pieceMask;
    GeometryArray<int32_t> cellMask;
    GeometryArray<int32_t> pieceStart;  // per piece of the mask, plus one
    GeometryArray<int32_t> pieceTriangles;
    GeometryArray<int32_t> chainStart;  // per triangle, plus one
    GeometryArray<int32_t> chainCells;

    // Builds the lists for part (its mesh, index and current masks) and
    // points the part's shape at this record's masks. False when memory
    // runs out; the part is then left as it was.
    bool Make(ModelPartState& part);
    void Free();
    ~PartPieceRecord() { Free(); }
};

inline void ReleaseArrayItem(PartPieceRecord*& record) {
    delete record;
    record = nullptr;
}

struct BreakableMeshState {
    BreakableDescriptionView description;
    GeometryArray<int32_t> obstacleUseCounts;
    GeometryArray<uint8_t> pieceMask;  // 1 present, 0 broken
    GeometryArray<int32_t> anchors;    // anchor pieces still attached
    Vector3fArray positions;
    GeometryArray<TexCoord2f> texCoords;
    Vector3fArray normals;
    GeometryArray<int32_t> indices;  // three per triangle
    GeometryArray<DrawRange> drawRanges;
    Vector3f centre = {};
    float radius = 0.0f;
    Vector3f halfExtents = {};
    float rotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    void* renderBlock = nullptr;              // owned (MemFree)
    void* bodyDefinition = nullptr;           // owned (MemFree)
    baseArray<PartPieceRecord*> partRecords;  // owned

    BreakableMeshState() = default;
    ~BreakableMeshState() { Release(); }
    BreakableMeshState(const BreakableMeshState&) = delete;
    BreakableMeshState& operator=(const BreakableMeshState&) = delete;

    // Copies the piece mask, the anchors and the obstacle use counts of a
    // checked description; the geometry starts empty. False when memory
    // runs out.
    bool Init(const BreakableDescriptionView& view);
    // The vertex streams, index list and draw ranges of the present pieces,
    // and the box of the positions used. False only when memory runs out.
    bool Rebuild();
    void Release();
    void FreeRenderBlock();
    void FreeBodyDefinition();

    bool IsPresent(int32_t piece) const {
        return piece >= 0 && piece < pieceMask.count && pieceMask[piece] != 0;
    }
    bool IsAnchor(int32_t piece) const { return anchors.Find(piece) >= 0; }
    // Whether the piece shows inner or -2 faces: a neighbour is broken.
    bool IsExposed(int32_t piece) const;
    PartPieceRecord* RecordOf(ModelPartState& part);
};

// Makes the model's state at its first hit (see the .cpp); false when the
// model cannot break. A bad description logs one error line.
bool EnsureBreakableState(MotionWorldHost& host, void* model);
// Brings every part state's piece mask and cell masks up to the state's
// piece mask.
void SyncPartPieceMasks(MotionWorldHost& host, void* model);

}  // namespace geometry
