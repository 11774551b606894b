/*
 * Compares array counts with vertex counts, the morph test reusing the mesh test on its base;
 * index values are not examined.
 */
#include "runtime/content/model_mesh.h"

namespace runtime {

namespace {

// Arrays of a mesh are either absent or hold one entry per vertex.
template <typename T>
bool PerVertex(const RelArray<T>& array, uint32_t vertices) {
    // With 4 vertices, counts 0, 4 and 5 pass and 3 fails.
    return array.count == 0 || array.count >= vertices;
}

}  // namespace

bool MeshArraysFit(const ModelMesh& mesh) {
    const uint32_t n = mesh.VertexCount();
    if (!PerVertex(mesh.normals, n) || !PerVertex(mesh.tangents, n) ||
        !PerVertex(mesh.colours, n) || !PerVertex(mesh.uv0, n) || !PerVertex(mesh.uv1, n) ||
        !PerVertex(mesh.skin, n)) {
        return false;
    }
    return mesh.Placement() != nullptr;
}

bool MorphArraysFit(const ModelMorph& morph) {
    const ModelMesh* base = morph.Base();
    if (base == nullptr || morph.Placement() == nullptr) return false;
    const uint32_t n = morph.vertexCount;
    // A morph may cover fewer vertices than its base, but its target arrays get no exemption for
    // being empty unless n is 0.
    return base->VertexCount() >= n && MeshArraysFit(*base) && morph.targetPositions.count >= n &&
           morph.targetNormals.count >= n;
}

}  // namespace runtime
