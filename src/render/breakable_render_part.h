// The mesh a breakable model draws after a break: one block holding a mesh
// record over the state's rebuilt vertex streams and index list, bounded by
// the state's box, and one draw subset per draw range.
#pragma once

#include <cstdint>

#include "geometry/transform34f.h"
#include "render/render_namespace.h"
#include "runtime/content/model_data.h"
#include "runtime/content/model_mesh.h"

namespace geometry {
struct BreakableMeshState;
}  // namespace geometry

namespace render {

struct PartRenderData;
struct DrawParams;

// The block: the mesh record, its bounding attach point, the attach
// point's box, the placement record, then the subsets.
constexpr uint32_t kBreakableBlockHeader = 208;
constexpr uint32_t kBreakableSubsetSize = 48;
constexpr uint32_t kBreakableBoundsOffset = 124;
constexpr uint32_t kBreakableFrameOffset = 148;
constexpr uint32_t kBreakablePlacementOffset = 196;
// The material record word a rebuilt model clears.
constexpr uint32_t kMaterialRebuildWord = 16;

// The block for the state (MemFree it), its mesh record first; each
// subset names the model data's material record of its range. Null when
// memory runs out, the size would overflow, a range names no material
// record, or a stream lies out of reach of a 32-bit offset.
ModelMesh* BuildBreakableMeshBlock(const BreakableMeshState& state, ModelData* modelData);
// The word at 16 of every material record of the block, set to 0.
void ClearRebuildWords(ModelData* modelData);
// Binds render data to the block's mesh: the instance, the model data,
// the draw parameters (own ones copied from defaults when none are given)
// and the root transform as its only bone.
void BindBreakablePart(PartRenderData& data, void* instance, const ModelMesh* mesh,
                       ModelData* modelData, DrawParams* modelParams, const DrawParams* defaults,
                       const Transform34f* root);

}  // namespace render
