// Page sizing for packing cells of one size into a texture page: the page is
// halved while a smaller one still holds the cells. Both update count to the
// cells still to place (negative when the page has room to spare), leave the
// page size in pageWidth and pageHeight, and return the capacity.
#pragma once

#include "render/render_namespace.h"

#include <cstdint>

namespace render {

int32_t FitCellsInPage(int32_t cellWidth, int32_t cellHeight, int32_t* count, int32_t* pageWidth,
                       int32_t* pageHeight, int32_t* columns, int32_t* rows);
int32_t FitCellsInPageMinArea(int32_t cellWidth, int32_t cellHeight, int32_t* count,
                              int32_t* pageWidth, int32_t* pageHeight, int32_t minArea);

}  // namespace render
