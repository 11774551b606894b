// Simple meshes for demo and test models: boxes, checkered floors, vertical
// panels, an inward-facing dome and flat splats. Each shape appends its vertices (with
// normals and first texture coordinates) and triangles to a mesh, one
// subset per material, counter-clockwise seen from the side it faces.
#pragma once

#include <cstdint>

#include "model_block_writer/model_block_writer.h"

namespace tools {

// An axis-aligned box between two corners, facing out; each face's texture
// covers the unit square.
void AddBox(MeshGeometryDesc& mesh, const Point& low, const Point& high, int32_t material);
// A floor at z = 0 from -half to half in x and y, cells x cells squares
// alternating between two materials (the corner cell takes the first),
// facing up.
void AddChecker(MeshGeometryDesc& mesh, float half, int32_t cells, int32_t first, int32_t second);
// An upright rectangle through centre, width along x and height along z,
// facing -y; its texture covers the unit square (v down).
void AddPanel(MeshGeometryDesc& mesh, const Point& centre, float width, float height,
              int32_t material);
// A sphere of the given radius around the origin seen from inside (normals
// in), rings x segments quads.
void AddDome(MeshGeometryDesc& mesh, float radius, int32_t rings, int32_t segments,
             int32_t material);

// A flat star at z = 0 facing +z, a fan around the origin: its rim
// alternates between lobes tips (at most radius from the origin, the
// tips a little shorter in turn) and notches at half the radius. Its
// texture maps the square of side 2 x radius around the origin onto the
// unit square (v down).
void AddSplat(MeshGeometryDesc& mesh, float radius, int32_t lobes, int32_t material);

}  // namespace tools
