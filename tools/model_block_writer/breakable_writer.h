// Writes the breakable mesh description of a model block from a plain
// description: a 96-byte header of twelve arrays, then the arrays, the
// pieces' face groups and their triangle lists, all self-relative from the
// description's first byte.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace tools {

struct FaceGroupDesc {
    std::vector<int32_t> triangles;  // indices into BreakableDesc::triangles
    int32_t material = 0;
    int32_t neighbour = -1;  // -1 outer, -2 shown when exposed, else a piece
};

struct PieceDesc {
    std::vector<FaceGroupDesc> faceGroups;
    std::array<float, 3> centre = {0, 0, 0};
    std::array<float, 3> halfExtents = {0, 0, 0};
    std::array<float, 3> reference = {0, 0, 0};
};

struct BreakableDesc {
    std::vector<PieceDesc> pieces;
    std::vector<std::array<float, 3>> positions;
    std::vector<std::array<float, 3>> normals;
    std::vector<std::array<float, 2>> texCoords;
    std::vector<std::array<int32_t, 3>> vertexMap;  // position, normal, texture coordinates
    std::vector<std::array<int32_t, 3>> triangles;  // three vertices each
    std::vector<int32_t> materials;
    std::vector<uint8_t> pieceMask;  // empty: every piece present
    std::vector<int32_t> anchors;
    std::vector<std::array<int32_t, 2>> obstacleRanges;  // start, count
    std::vector<int32_t> obstacleIds;
    std::vector<int32_t> obstacleUseCounts;
};

// The description's bytes; its offsets are relative, so it can be placed at
// any 4-byte aligned offset of a larger block.
std::vector<uint8_t> BreakableDescriptionBytes(const BreakableDesc& desc);

// A wall of columns x rows unit-free boxes of the given size in the x-y
// plane, one piece per box (piece = row * columns + column). Each piece has
// outer faces front and back (material 0), -2 faces on the wall's rim
// (material 1) and inner faces towards its neighbours (material 1); the
// bottom row holds the anchors. Vertices are shared within a piece's face.
BreakableDesc BreakableWall(int columns, int rows, float width, float height, float depth);

}  // namespace tools
