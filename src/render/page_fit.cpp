/*
 * Halves the sides of a texture page until the cells fill it or a further halving would cost too
 * much, and reports how many it takes. The first function tries both sides at once, then goes by
 * the column count; the second goes by the row count and may double one side back. Cells that do
 * not fit stay in count for another page.
 */
#include "render/page_fit.h"

namespace render {

namespace {

// Every pass halves a side; a side reaches 0 within 32 halvings, so a page
// that can shrink no further ends the loop.
constexpr int kMaxHalvings = 64;

int32_t CeilDiv(int32_t a, int32_t b) {
    return b > 0 ? (a + b - 1) / b : 0;
}

}  // namespace

int32_t FitCellsInPage(int32_t cellWidth, int32_t cellHeight, int32_t* count, int32_t* pageWidth,
                       int32_t* pageHeight, int32_t* columns, int32_t* rows) {
    if (cellWidth <= 0 || cellHeight <= 0) {
        *columns = *rows = 0;
        return 0;
    }
    int32_t cols = 0, rws = 0;
    for (int pass = 0; pass < kMaxHalvings; ++pass) {
        cols = *pageWidth / cellWidth;
        rws = *pageHeight / cellHeight;
        if (*count >= cols * rws) break;
        // Three 32x32 cells in 256x256 go to 128x128, then 64x64; the even column count there
        // halves the width once more, giving 32x64 with 2 cells placed and 1 left.
        if ((rws / 2) * (cols / 2) >= *count) {
            *pageWidth /= 2;
            *pageHeight /= 2;
        } else if ((cols & 1) != 0) {
            // With odd columns, halving the width loses one (5 becomes 2), so the height is tried
            // first.
            if (rws / 2 >= CeilDiv(*count, cols)) {
                *pageHeight /= 2;
            } else if ((cols / 2) * rws < *count) {
                break;
            } else {
                *pageWidth /= 2;
            }
        } else {
            *pageWidth /= 2;
        }
    }
    cols = *pageWidth / cellWidth;
    rws = *pageHeight / cellHeight;
    *columns = cols;
    *rows = rws;
    *count -= cols * rws;
    return cols * rws;
}

int32_t FitCellsInPageMinArea(int32_t cellWidth, int32_t cellHeight, int32_t* count,
                              int32_t* pageWidth, int32_t* pageHeight, int32_t minArea) {
    if (cellWidth <= 0 || cellHeight <= 0) return 0;
    const int32_t startWidth = *pageWidth, startHeight = *pageHeight;
    int32_t cols = 0, rws = 0;
    for (int pass = 0; pass < kMaxHalvings; ++pass) {
        cols = *pageWidth / cellWidth;
        rws = *pageHeight / cellHeight;
        if (*count >= cols * rws) break;
        if ((rws & 1) != 0) {
            if (cols / 2 >= CeilDiv(*count, rws)) {
                *pageWidth /= 2;
            } else if (cols * (rws / 2) < *count) {
                break;
            } else {
                *pageHeight /= 2;
            }
        } else {
            *pageHeight /= 2;
        }
    }
    cols = *pageWidth / cellWidth;
    rws = *pageHeight / cellHeight;
    int32_t capacity = cols * rws;
    // Cells left over that would cover too little area get one doubled side,
    // a side that was halved, so the page stays within the one given.
    const int64_t left = static_cast<int64_t>(*count) - capacity;
    const int64_t leftArea = static_cast<int64_t>(cellWidth) * cellHeight * left;
    const bool widthHalved = *pageWidth < startWidth, heightHalved = *pageHeight < startHeight;
    if (left > 0 && leftArea < minArea && (widthHalved || heightHalved)) {
        // For three 32x32 cells in 64x64 the height drops to 32 with one cell left; a minArea of
        // 2048 exceeds its 1024, so the height returns to 64 and count ends at -1. When both sides
        // were halved the shorter grows, the height on a tie.
        if (widthHalved && (!heightHalved || *pageWidth < *pageHeight)) {
            *pageWidth *= 2;
        } else {
            *pageHeight *= 2;
        }
        capacity = (*pageWidth / cellWidth) * (*pageHeight / cellHeight);
    }
    *count -= capacity;
    return capacity;
}

}  // namespace render
