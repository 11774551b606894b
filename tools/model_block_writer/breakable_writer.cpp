/*
 * Builds the byte image of a breakable mesh, and a brick wall description to feed it. The byte
 * builder reserves zeroed space in a growing buffer and fills it in by offset, so nested arrays
 * can be appended while earlier records stay addressable. The header comes first because its array
 * fields sit at fixed offsets from 0, then the piece records with their face groups and triangle
 * lists, then the remaining arrays. The wall function only fills a description and writes no bytes
 * itself.
 */
#include "model_block_writer/breakable_writer.h"

#include <cstring>

namespace tools {

namespace {

// Twelve array fields of 8 bytes each, at offsets 0 to 88.
constexpr uint32_t kHeaderSize = 96;
// One array field and three float triples take 44 bytes; the last 12 are left zero.
constexpr uint32_t kPieceSize = 56;
constexpr uint32_t kFaceGroupSize = 16;

// Positions are kept as offsets, not pointers, because growing the vector may move its storage.
class Writer {
public:
    std::vector<uint8_t> bytes;

    // The size is rounded up to a multiple of four, so the next reservation is aligned too: 5
    // bytes take 8. New bytes are zero, which is what unset fields read as.
    uint32_t Reserve(size_t n) {
        const auto at = uint32_t(bytes.size());
        bytes.resize(bytes.size() + ((n + 3) & ~size_t(3)), 0);
        return at;
    }
    void U32(uint32_t at, uint32_t v) { std::memcpy(&bytes[at], &v, 4); }
    void I32(uint32_t at, int32_t v) { std::memcpy(&bytes[at], &v, 4); }
    void F32(uint32_t at, float v) { std::memcpy(&bytes[at], &v, 4); }
    // The distance is counted from the field itself: a field at 4 that points to 96 stores 92.
    void Rel(uint32_t field, uint32_t target) { I32(field, int32_t(target) - int32_t(field)); }
    // {count, RelOffset} at field to count items of size bytes, reserved;
    // the items' offset.
    uint32_t Array(uint32_t field, size_t count, size_t size) {
        U32(field, uint32_t(count));
        // An empty array keeps a zero offset. The 0 returned is no place to write to; callers loop
        // over the same count and so never use it.
        if (count == 0) return 0;
        const uint32_t at = Reserve(count * size);
        Rel(field + 4, at);
        return at;
    }
    // Elements are copied four bytes at a time, so T must be a 4-byte type.
    template <typename T, size_t N>
    void Words(uint32_t field, const std::vector<std::array<T, N>>& items) {
        const uint32_t at = Array(field, items.size(), 4 * N);
        for (size_t i = 0; i < items.size(); ++i)
            for (size_t k = 0; k < N; ++k)
                std::memcpy(&bytes[at + 4 * (N * i + k)], &items[i][k], 4);
    }
    void Ints(uint32_t field, const std::vector<int32_t>& items) {
        const uint32_t at = Array(field, items.size(), 4);
        for (size_t i = 0; i < items.size(); ++i) I32(at + uint32_t(4 * i), items[i]);
    }
};

}  // namespace

std::vector<uint8_t> BreakableDescriptionBytes(const BreakableDesc& desc) {
    Writer w;
    w.Reserve(kHeaderSize);
    // All piece records are reserved together to stay contiguous; what they refer to lands behind
    // them.
    const uint32_t pieces = w.Array(0, desc.pieces.size(), kPieceSize);
    for (size_t p = 0; p < desc.pieces.size(); ++p) {
        const PieceDesc& piece = desc.pieces[p];
        const auto record = uint32_t(pieces + kPieceSize * p);
        for (int k = 0; k < 3; ++k) {
            w.F32(record + 8 + 4 * k, piece.centre[k]);
            w.F32(record + 20 + 4 * k, piece.halfExtents[k]);
            w.F32(record + 32 + 4 * k, piece.reference[k]);
        }
        // The face group array occupies the first 8 bytes of the record, which is why the vectors
        // above start at 8.
        const uint32_t groups = w.Array(record, piece.faceGroups.size(), kFaceGroupSize);
        for (size_t g = 0; g < piece.faceGroups.size(); ++g) {
            const FaceGroupDesc& group = piece.faceGroups[g];
            const auto at = uint32_t(groups + kFaceGroupSize * g);
            w.I32(at, int32_t(group.triangles.size()));
            w.I32(at + 8, group.material);
            w.I32(at + 12, group.neighbour);
            // A group without triangles keeps its zero offset at 4.
            if (group.triangles.empty()) continue;
            const uint32_t list = w.Reserve(4 * group.triangles.size());
            for (size_t i = 0; i < group.triangles.size(); ++i)
                w.I32(list + uint32_t(4 * i), group.triangles[i]);
            w.Rel(at + 4, list);
        }
    }
    w.Words(8, desc.positions);
    w.Words(16, desc.normals);
    w.Words(24, desc.texCoords);
    w.Words(32, desc.vertexMap);
    w.Words(40, desc.triangles);
    w.Ints(48, desc.materials);
    // There is one byte per piece even when the given mask is shorter; the missing ones become 1,
    // so three pieces with mask {0} give 0, 1, 1.
    const uint32_t mask = w.Array(56, desc.pieces.size(), 1);
    for (size_t p = 0; p < desc.pieces.size(); ++p)
        w.bytes[mask + p] = p < desc.pieceMask.size() ? desc.pieceMask[p] : 1;
    w.Ints(64, desc.anchors);
    w.Words(72, desc.obstacleRanges);
    w.Ints(80, desc.obstacleIds);
    w.Ints(88, desc.obstacleUseCounts);
    return w.bytes;
}

// With zero columns or rows only the materials, normals and texture corners are filled. A 2 x 1
// wall gets 16 positions, 48 vertices and 24 triangles. The piece mask stays empty.
BreakableDesc BreakableWall(int columns, int rows, float width, float height, float depth) {
    BreakableDesc d;
    d.materials = {0, 1};
    // Normals -x, +x, -y, +y, -z, +z; four texture corners.
    d.normals = {{-1, 0, 0}, {1, 0, 0}, {0, -1, 0}, {0, 1, 0}, {0, 0, -1}, {0, 0, 1}};
    d.texCoords = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    // Corners of a face by normal, counter-clockwise seen from outside;
    // corner bits: 1 x, 2 y, 4 z.
    static const int kFaces[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4},
                                     {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            const int p = r * columns + c;
            PieceDesc piece;
            const float x0 = c * width, y0 = r * height;
            piece.centre = {x0 + width / 2, y0 + height / 2, 0};
            piece.halfExtents = {width / 2, height / 2, depth / 2};
            piece.reference = piece.centre;
            // Pieces don't share positions, so touching boxes repeat their corners; the second
            // piece starts at position 8.
            const auto firstPosition = int32_t(d.positions.size());
            for (int k = 0; k < 8; ++k)
                d.positions.push_back({(k & 1) != 0 ? x0 + width : x0,
                                       (k & 2) != 0 ? y0 + height : y0,
                                       (k & 4) != 0 ? depth / 2 : -depth / 2});
            // Neighbour across each face: -x, +x, -y, +y; -1 on the rim and
            // for the front and back.
            const int neighbour[6] = {c > 0 ? p - 1 : -1,
                                      c + 1 < columns ? p + 1 : -1,
                                      r > 0 ? p - columns : -1,
                                      r + 1 < rows ? p + columns : -1,
                                      -1,
                                      -1};
            for (int f = 0; f < 6; ++f) {
                // Triangles index the vertex map, not the positions.
                const auto first = int32_t(d.vertexMap.size());
                for (int k = 0; k < 4; ++k)
                    d.vertexMap.push_back({firstPosition + kFaces[f][k], f, k});
                const auto t = int32_t(d.triangles.size());
                // The quad is split along its first and third corners and both halves keep the
                // winding: from 4 on, that gives 4, 5, 6 and 6, 7, 4.
                d.triangles.push_back({first, first + 1, first + 2});
                d.triangles.push_back({first + 2, first + 3, first});
                FaceGroupDesc group;
                group.triangles = {t, t + 1};
                group.material = f >= 4 ? 0 : 1;
                group.neighbour = neighbour[f];
                piece.faceGroups.push_back(group);
            }
            d.pieces.push_back(piece);
            if (r == 0) d.anchors.push_back(p);
        }
    }
    return d;
}

}  // namespace tools
