// The matrix table: each row turns one animation into a blend matrix of
// animations of its length laid out on a grid of (a, b) samples.
#include <cstring>
#include <iterator>
#include <new>

#include "character/animation_request.h"
#include "character/character_package.h"
#include "character/package_table_values.h"
#include "runtime/base/mspace.h"
#include "script/table/table_node.h"

namespace character {

namespace {

constexpr const char* kController = "controller";

// The fixed triangulations of the two-dimensional layouts, sample indices
// in the order the samples were read.
constexpr int32_t kGrid9[] = {0, 1, 3, 1, 3, 4, 1, 4, 5, 1, 5, 2,
                              3, 6, 7, 3, 7, 4, 4, 7, 5, 5, 7, 8};
// Sample 2 is the centre and a corner of all four triangles; 0, 1, 3 and 4 lie around it, as when
// lines of one, three and one samples are read.
constexpr int32_t kCross5[] = {0, 1, 2, 0, 2, 3, 1, 4, 2, 2, 4, 3};
// Six samples form two quads, 0-1-2-3 and 2-3-4-5, that share the edge 2-3. The two tables differ
// in where the diagonals meet: here 1-2 and 2-5 meet at sample 2, beside the row's own animation
// at 3; in the table below 0-3 and 3-4 meet at 3.
constexpr int32_t kSixOwnAt3[] = {0, 1, 2, 1, 2, 3, 2, 4, 5, 2, 5, 3};
constexpr int32_t kSixOwnAt2[] = {0, 2, 3, 0, 3, 1, 2, 4, 3, 3, 4, 5};

// The smaller of the two counts, so that an index below it is good for both ChildAt and NameAt.
int32_t ValueCount(const TableNode& node) {
    return node.Count() < node.names.count ? node.Count() : node.names.count;
}

// Messages of this table count lines from 0 and name no file.
void LogRowError(const char* format, const TableNode& node, TextRef name = TextRef()) {
    TextBuilder text;
    text.SetFormat(TextRef(format));
    text.ArgInt(node.SourceLine());
    if (name.data != nullptr) text.ArgText(name);
    LogErrorLine(text);
}

// Null means either an empty input or no memory, so the caller has to compare with the count it
// passed. The bytes are copied raw, which limits T to trivially copyable types.
template <typename T>
T* CopyBlock(const T* items, int32_t count) {
    if (count <= 0) return nullptr;
    void* block = nullptr;
    if (ResizeBlock(&block, sizeof(T) * size_t(count)) == nullptr) return nullptr;
    std::memcpy(block, items, sizeof(T) * size_t(count));
    return static_cast<T*>(block);
}

// The triangles of a two-dimensional layout of count samples whose row
// animation lies at own; false when no layout fits.
bool LayoutTriangles(int32_t count, int32_t own, const int32_t*& triangles, int32_t& indexCount) {
    switch (count) {
        case 9:
            triangles = kGrid9;
            indexCount = int32_t(std::size(kGrid9));
            return true;
        case 5:
            triangles = kCross5;
            indexCount = int32_t(std::size(kCross5));
            return true;
        // Only this count depends on own: a six-sample row that doesn't list its own animation
        // passes -1 and gets no layout.
        case 6:
            if (own == 3) {
                triangles = kSixOwnAt3;
                indexCount = int32_t(std::size(kSixOwnAt3));
                return true;
            }
            if (own == 2) {
                triangles = kSixOwnAt2;
                indexCount = int32_t(std::size(kSixOwnAt2));
                return true;
            }
            return false;
        default:
            return false;
    }
}

// The matrix a row describes; null (with its messages written) when the
// row gives none.
BlendMatrix* ReadMatrixRow(const CharacterPackage& package, int32_t own, const TableNode& row) {
    const double length = package.animations[own].length;
    baseArray<BlendPoint> samples;
    int32_t controller = 0;
    int32_t ownPosition = -1;
    int32_t lines = 0;
    int32_t longestLine = 0;
    bool failed = false;
    for (int32_t e = 0; e < ValueCount(row); ++e) {
        const TableNode& entry = row.ChildAt(e);
        // The controller entry holds its number directly or as its first value. It counts as no
        // line, and a repeated entry overrides the former.
        if (SameText(row.NameAt(e).View(), kController)) {
            controller = SaturatedInt(ValueCount(entry) > 0 ? ValueNumberOf(entry.ChildAt(0))
                                                            : ValueNumberOf(entry));
            continue;
        }
        int32_t inLine = 0;
        // Values come in triples of animation name, a and b. Leftovers are dropped: seven values
        // give two samples, since v = 6 fails 6 + 2 < 7.
        for (int32_t v = 0; v + 2 < ValueCount(entry); v += 3) {
            const TableNode& first = entry.ChildAt(v);
            const TextRef name = ValueTextOf(first);
            const int32_t a = FindAnimation(name, package.animations);
            if (a < 0) {
                LogRowError("%d: matrix: missing animation \"%s\"", first, name);
                // Reading goes on after a bad sample so that one pass reports the row's other
                // errors too; the row is rejected after the loop.
                failed = true;
                continue;
            }
            if (package.animations[a].length != length) {
                LogRowError("%d: matrix: bad sample count \"%s\"", first, name);
                failed = true;
                continue;
            }
            if (a == own) ownPosition = samples.count;
            const BlendPoint sample = {a, ValueNumberOf(entry.ChildAt(v + 1)),
                                       ValueNumberOf(entry.ChildAt(v + 2))};
            samples.Add(sample);
            ++inLine;
        }
        if (inLine > 0) ++lines;
        if (inLine > longestLine) longestLine = inLine;
    }
    if (failed || samples.count <= 1) return nullptr;
    const int32_t* triangles = nullptr;
    int32_t indexCount = 0;
    // Samples on one line, or one per line, make a one-dimensional matrix.
    const bool oneDimensional = samples.count == longestLine || samples.count == lines;
    // Three samples on one line (3 == longestLine) or on three lines (3 == lines) need no
    // triangles. A 3 by 3 grid has 9 samples against 3 and 3, so it must match a fixed layout.
    if (!oneDimensional && !LayoutTriangles(samples.count, ownPosition, triangles, indexCount)) {
        LogRowError("%d: bad matrix format", row);
        return nullptr;
    }
    void* block = nullptr;
    if (ResizeBlock(&block, sizeof(BlendMatrix)) == nullptr) return nullptr;
    auto* matrix = new (block) BlendMatrix();
    matrix->controller = controller;
    matrix->points = CopyBlock(samples.data, samples.count);
    matrix->pointCount = matrix->points != nullptr ? samples.count : 0;
    // A one-dimensional matrix arrives here with null and 0, and CopyBlock's null is then no
    // failure; that is why the check below looks at indexCount before it rejects missing
    // triangles.
    matrix->triangles = CopyBlock(triangles, indexCount);
    matrix->triangleIndexCount = matrix->triangles != nullptr ? indexCount : 0;
    if (matrix->pointCount == 0 || (indexCount > 0 && matrix->triangleIndexCount == 0)) {
        FreeBlendMatrix(matrix);
        return nullptr;
    }
    // The bounds start from a real sample, not from 0, so samples with x from 2 to 5 get minX 2.
    // At least two samples exist by now.
    matrix->minX = matrix->maxX = samples[0].x;
    matrix->minY = matrix->maxY = samples[0].y;
    for (const BlendPoint& sample : samples) {
        if (sample.x < matrix->minX) matrix->minX = sample.x;
        if (sample.x > matrix->maxX) matrix->maxX = sample.x;
        if (sample.y < matrix->minY) matrix->minY = sample.y;
        if (sample.y > matrix->maxY) matrix->maxY = sample.y;
    }
    return matrix;
}

}  // namespace

void CharacterPackage::ReadMatrixTable(const DataTable& table) {
    const TableNode& root = table.root;
    for (int32_t r = 0; r < ValueCount(root); ++r) {
        const TableNode& row = root.ChildAt(r);
        const int32_t own = FindAnimation(root.NameAt(r).View(), animations);
        if (own < 0) {
            LogRowError("%d: matrix missing", row);
            continue;
        }
        BlendMatrix* matrix = ReadMatrixRow(*this, own, row);
        // A rejected row leaves an earlier matrix of the same animation in place, because the old
        // one is freed only once its replacement is complete.
        if (matrix == nullptr) continue;
        // A later row of the same animation replaces the earlier matrix.
        FreeBlendMatrix(animations[own].blendMatrix);
        animations[own].blendMatrix = matrix;
    }
}

}  // namespace character
