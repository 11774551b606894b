/*
 * Draws one subset of a mesh as a triangle list, either straight from the shared vertex and index
 * buffers or by expanding its indices into the device's mesh batch. DrawSubset picks the path by
 * kind: 0 uses the buffers, 3, 5 and 7 first run ProcessRange into the device's scratch floats,
 * and other kinds copy the mesh arrays unchanged. Ranges and indices are checked before a path
 * uses them, and a subset that fails is skipped and reported once. UploadWorldMatrices supplies
 * the matching matrices: the identity for vertices skinned here, otherwise the camera's world
 * matrix or the subset's bone palette.
 */
#include "render/mesh_drawing.h"

#include <emmintrin.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "platform/gpu/gpu.h"
#include "platform/gpu/shader_code.h"
#include "render/camera.h"
#include "render/model_part.h"
#include "render/render_device.h"
#include "render/render_instance.h"
#include "render/render_shaders.h"
#include "render/vertex_layouts.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/mspace.h"

namespace render {

namespace gpu = platform::gpu;

namespace {

// Floats the processor paths keep per vertex: position, normal, tangent.
constexpr size_t kScratchStride = 10;

// Each fault is said once per record that has it, not once per frame.
bool FirstReport(const void* record) {
    // Keyed by address: insert reports true only for an address not yet in the set. A subset that
    // fails one check and later another therefore logs just the first.
    static std::unordered_set<const void*> reported;
    return reported.insert(record).second;
}

void ReportSubset(const void* subset, const char* why) {
    if (!FirstReport(subset)) return;
    char line[200];
    snprintf(line, sizeof(line), "mesh subset skipped: %s", why);
    LogLine(kLogError, line);
}

bool IsProcessorKind(int32_t kind) {
    return kind == 3 || kind == 5 || kind == 7;
}

// Every index v of the n satisfies low <= v < end. Subsets run to
// thousands of indices: four at a time, as v - low < end - low unsigned
// (signed compares of values with the top bit flipped).
bool IndicesWithin(const uint32_t* indices, uint32_t n, uint32_t low, uint32_t end) {
    if (n == 0) return true;
    // An empty range can hold no index. Leaving here also keeps span above zero for the compares
    // below.
    if (end <= low) return false;
    const uint32_t span = end - low;
    uint32_t k = 0;
    const __m128i flip = _mm_set1_epi32(INT32_MIN);
    const __m128i base = _mm_set1_epi32(int32_t(low));
    const __m128i limit = _mm_xor_si128(_mm_set1_epi32(int32_t(span)), flip);
    __m128i within = _mm_set1_epi32(-1);
    for (; k + 4 <= n; k += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(indices + k));
        // One compare covers both bounds, because an index below low wraps to a huge offset. With
        // low 100 and end 110, index 99 gives 0xFFFFFFFF, flipped to 0x7FFFFFFF, which is not less
        // than the flipped span 0x8000000A.
        const __m128i offset = _mm_xor_si128(_mm_sub_epi32(v, base), flip);
        within = _mm_and_si128(within, _mm_cmplt_epi32(offset, limit));
    }
    // Each passing lane contributes four set mask bits, so 0xFFFF means that no lane failed in any
    // round. With n = 10, two rounds cover eight indices and the loop below tests the last two.
    bool fits = _mm_movemask_epi8(within) == 0xFFFF;
    for (; k < n; ++k) fits = fits && indices[k] - low < span;
    return fits;
}

// The subset's ranges lie in the mesh, and so does every index it reads:
// within its vertex range for the paths that keep per-vertex results
// (indexed from the lowest vertex), within the mesh otherwise.
bool SubsetFits(const ModelMesh& mesh, const MeshSubset& subset, bool withinRange) {
    const uint32_t vertices = mesh.VertexCount();
    // The signs are tested first, since a negative value cast to 64 bits would turn huge. The sums
    // are taken in 64 bits so that two large 32-bit values cannot wrap back into range.
    if (subset.firstIndex < 0 || subset.indexCount < 0 || subset.lowestVertex < 0 ||
        subset.vertexCount < 0 ||
        uint64_t(subset.firstIndex) + uint64_t(subset.indexCount) > mesh.indices.count ||
        uint64_t(subset.lowestVertex) + uint64_t(subset.vertexCount) > vertices) {
        ReportSubset(&subset, "its index or vertex range leaves the mesh");
        return false;
    }
    // Scratch results exist only for the subset's own vertices, so an index outside that range
    // would read outside them. The mesh arrays are read by full vertex number and need only the
    // mesh's bound.
    const uint32_t low = withinRange ? uint32_t(subset.lowestVertex) : 0;
    const uint32_t end = withinRange ? low + uint32_t(subset.vertexCount) : vertices;
    // The indices are read only now that their range is known to lie inside the mesh's index
    // array.
    if (!IndicesWithin(mesh.indices.Items() + subset.firstIndex, uint32_t(subset.indexCount), low,
                       end)) {
        ReportSubset(&subset, "an index leaves its vertex range");
        return false;
    }
    return true;
}

// Per-vertex arrays are either absent or cover every vertex; positions
// are needed.
bool ArraysFit(const ModelMesh& mesh) {
    const uint32_t n = mesh.VertexCount();
    auto fits = [n](uint32_t count) { return count == 0 || count >= n; };
    // With this established, a vertex number below VertexCount is valid in each array that is
    // present, which is why the index checks compare against that count alone.
    return n != 0 && fits(mesh.normals.count) && fits(mesh.tangents.count) &&
           fits(mesh.colours.count) && fits(mesh.uv0.count) && fits(mesh.uv1.count) &&
           fits(mesh.skin.count);
}

// The bone a skin slot names through the palette; null (the identity) for
// a slot past the palette or a bone the part does not have.
const Transform34f* SlotBone(const MeshSubset& subset, const PartRenderData* part, uint32_t slot) {
    if (part == nullptr || part->bones == nullptr || slot >= subset.palette.count) return nullptr;
    const int32_t bone = subset.palette[slot];
    return bone >= 0 && bone < part->jointCount ? &part->bones[bone] : nullptr;
}

// Where a batch vertex takes its values: positions, normals and tangents
// from per-vertex results (indexed from the subset's lowest vertex) or the
// mesh arrays; the rest from the mesh. Bases are fetched once per subset.
struct VertexSources {
    const float* positions;
    const float* normals;   // kZero with a stride of 0 when absent
    const float* tangents;  // null when the mesh has none (not written)
    uint32_t positionStride, normalStride, tangentStride;
    uint32_t bias;            // subtracted from a vertex number first
    const uint32_t* colours;  // null: 0
    const Float2* uv0;        // null: zeros
    const Float2* uv1;        // null: not written
};

const float kZero[3] = {0.0f, 0.0f, 0.0f};

// Strides count floats, not bytes. In the results a vertex has its position at 0, normal at 3 and
// tangent at 6 of ten floats; with a lowest vertex of 40, vertex 42 starts at float (42 - 40) * 10
// = 20.
VertexSources SourcesOf(const ModelMesh& mesh, const MeshSubset& subset, const float* results) {
    VertexSources s;
    if (results != nullptr) {
        s.positions = results;
        s.normals = results + 3;
        // The results have tangent floats even for a mesh without tangents, where they are zeros.
        // The pointer still follows the mesh, so both sources leave the batch's tangent unwritten
        // in that case.
        s.tangents = mesh.HasTangents() ? results + 6 : nullptr;
        s.positionStride = s.normalStride = s.tangentStride = uint32_t(kScratchStride);
        s.bias = uint32_t(subset.lowestVertex);
    } else {
        s.positions = &mesh.positions.Items()->x;
        s.positionStride = 3;
        if (mesh.normals.count != 0) {
            s.normals = &mesh.normals.Items()->x;
            s.normalStride = 3;
        } else {
            // A stride of 0 makes every vertex read the same three zeros, so WriteVertex needs no
            // branch for a missing normal.
            s.normals = kZero;
            s.normalStride = 0;
        }
        s.tangents = mesh.HasTangents() ? &mesh.tangents.Items()->x : nullptr;
        s.tangentStride = 4;
        s.bias = 0;
    }
    s.colours = mesh.colours.Items();
    s.uv0 = mesh.uv0.Items();
    s.uv1 = mesh.uv1.Items();
    return s;
}

inline void WriteVertex(const VertexSources& s, uint32_t v, uint8_t* out) {
    MeshBatchVertex& o = *reinterpret_cast<MeshBatchVertex*>(out);
    // Only position, normal and tangent use the biased number. Colours and texture coordinates
    // come from the mesh even when results are given, so they are indexed by the full vertex
    // number v.
    const uint32_t k = v - s.bias;
    memcpy(o.position, s.positions + size_t(k) * s.positionStride, 12);
    memcpy(o.normal, s.normals + size_t(k) * s.normalStride, 12);
    o.colour = s.colours != nullptr ? s.colours[v] : 0;
    if (s.uv0 != nullptr) {
        memcpy(o.uv0, &s.uv0[v], 8);
    } else {
        o.uv0[0] = o.uv0[1] = 0.0f;
    }
    if (s.uv1 != nullptr) memcpy(o.uv1, &s.uv1[v], 8);
    if (s.tangents != nullptr) memcpy(o.tangent, s.tangents + size_t(k) * s.tangentStride, 16);
}

// Expands the subset's triangles into the mesh batch, from the mesh arrays
// or, with results, from the per-vertex results of the range. Room is
// taken in runs of as many triangles as the batch holds before it would
// flush, so the device sees the draws of one reservation per triangle.
// False when the batch gave no room.
bool EmitTriangles(dx9::Device& device, const ModelMesh& mesh, const MeshSubset& subset,
                   const float* results) {
    MeshBatch& batch = MeshBatchOf(device);
    const uint32_t* indices = mesh.indices.Items() + subset.firstIndex;
    // Index counts that are not a multiple of three lose the remainder: 11 indices give 3
    // triangles.
    const uint32_t triangles = uint32_t(subset.indexCount) / 3;
    const VertexSources sources = SourcesOf(mesh, subset, results);
    // The batch steps by its own vertex size: runs are contiguous records
    // only when that is the one written here.
    const bool runs = batch.vertexSize == sizeof(MeshBatchVertex);
    bool drawn = true;
    for (uint32_t t = 0; t < triangles;) {
        uint32_t run = 0;
        // run receives the number of triangles there is room for, and the loop moves on by exactly
        // that many. When the records are not contiguous, one triangle is requested at a time and
        // out is fetched anew for each.
        auto* out = static_cast<uint8_t*>(batch.ReserveRun(3, runs ? triangles - t : 1, run));
        if (out == nullptr) {
            drawn = false;
            break;
        }
        const uint32_t* index = indices + 3 * t;
        for (uint32_t j = 0; j < 3 * run; ++j, out += sizeof(MeshBatchVertex))
            WriteVertex(sources, index[j], out);
        t += run;
    }
    // Flushed after a failed reservation too, so the runs already written are not left pending in
    // the batch although the result is false.
    batch.Flush();
    return drawn && triangles > 0;
}

// ProcessVertex over the subset's vertex range into results (kScratchStride
// floats each), with what it looks up per vertex (array bases, the morph
// list, the palette's bones) fetched once. Each vertex goes through the
// same operations in the same order, so the floats are the same.
constexpr int32_t kRangeMorphs = 16;

void ProcessRange(const ModelMesh& mesh, const MeshSubset& subset, const PartRenderData* part,
                  int32_t kind, float* results) {
    const uint32_t low = uint32_t(subset.lowestVertex), count = uint32_t(subset.vertexCount);
    const MorphList* morphs = part != nullptr ? part->morphList : nullptr;
    const bool morphed = (kind & kVertexMorphed) != 0 && morphs != nullptr;
    // The fixed target array holds 16 morphs. A list of 17 goes vertex by vertex through
    // ProcessVertex, which walks the list itself and needs no such array.
    if (morphed && morphs->count > kRangeMorphs) {
        for (uint32_t k = 0; k < count; ++k) {
            float* r = results + size_t(k) * kScratchStride;
            ProcessVertex(mesh, subset, part, kind, low + k, r, r + 3, r + 6);
        }
        return;
    }
    struct Target {
        const Float3* positions;
        const Float3* normals;
        uint32_t end;  // vertices both arrays cover
        float weight;
    } targets[kRangeMorphs];
    int32_t targetCount = 0;
    if (morphed) {
        for (int32_t k = 0; k < morphs->count; ++k) {
            const MorphEntry& e = morphs->Entries()[k];
            const ModelMorph* m = e.morph;
            if (m == nullptr) continue;
            // ProcessVertex skips a morph when the vertex lies past either array. The smaller
            // count expresses the same rule as a single compare in the loop.
            const uint32_t end = std::min(m->targetPositions.count, m->targetNormals.count);
            if (end == 0) continue;
            targets[targetCount++] = {m->targetPositions.Items(), m->targetNormals.Items(), end,
                                      e.weight};
        }
    }
    const bool skinned = (kind & kVertexSkinned) != 0 && mesh.HasSkin();
    const Transform34f* bones[256];
    if (skinned) {
        // Resolving all 256 slots up front lets the vertex loop index this array directly. Slots
        // past the palette, or naming a bone the part does not have, hold null and act as the
        // identity.
        for (uint32_t slot = 0; slot < 256; ++slot) bones[slot] = SlotBone(subset, part, slot);
    }
    const Float3* positions = mesh.positions.Items();
    const Float3* normals = mesh.normals.count != 0 ? mesh.normals.Items() : nullptr;
    const Float4* tangents = mesh.HasTangents() ? mesh.tangents.Items() : nullptr;
    const SkinVertex* skin = skinned ? mesh.skin.Items() : nullptr;

    // Components are named rather than indexed: loops over small arrays
    // stay loops through memory at this optimisation level.
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t v = low + k;
        const Float3& p0 = positions[v];
        Float3 p = p0;
        Float3 n = {0.0f, 0.0f, 0.0f};
        if (normals != nullptr) n = normals[v];
        Float4 t = {0.0f, 0.0f, 0.0f, 0.0f};
        if (tangents != nullptr) t = tangents[v];

        // Morphing comes before skinning because the targets are stored against the mesh's
        // unskinned positions and normals. Tangents are not morphed.
        if (morphed) {
            Float3 dp = {0.0f, 0.0f, 0.0f}, dn = {0.0f, 0.0f, 0.0f};
            for (int32_t j = 0; j < targetCount; ++j) {
                const Target& m = targets[j];
                if (v >= m.end) continue;
                const Float3& tp = m.positions[v];
                const Float3& tn = m.normals[v];
                // Each delta is measured from the unmorphed value, so targets add up instead of
                // building on one another. With x = 2, a target of 4 at weight 0.5 and one of 0 at
                // 0.25 give 1 - 0.5, so x becomes 2.5.
                dp.x += m.weight * (tp.x - p0.x);
                dp.y += m.weight * (tp.y - p0.y);
                dp.z += m.weight * (tp.z - p0.z);
                dn.x += m.weight * (tn.x - n.x);
                dn.y += m.weight * (tn.y - n.y);
                dn.z += m.weight * (tn.z - n.z);
            }
            p.x += dp.x, p.y += dp.y, p.z += dp.z;
            n.x += dn.x, n.y += dn.y, n.z += dn.z;
        }

        if (skinned) {
            const SkinVertex& s = skin[v];
            // The first weight is what the other three leave of 255; weights[0] itself is not
            // read. Stored weights of 51, 51 and 0 give 0.6, 0.2, 0.2 and 0, so the four sum to
            // one.
            const float w[4] = {float(255 - s.weights[1] - s.weights[2] - s.weights[3]) / 255.0f,
                                float(s.weights[1]) / 255.0f, float(s.weights[2]) / 255.0f,
                                float(s.weights[3]) / 255.0f};
            Float3 sp = {0.0f, 0.0f, 0.0f}, sn = {0.0f, 0.0f, 0.0f}, st = {0.0f, 0.0f, 0.0f};
            for (uint32_t i = 0; i < 4; ++i) {
                const Transform34f* m = bones[s.bones[i]];
                // Starting from the unmoved values makes a null bone count as the identity, still
                // scaled by its weight. Skipping it would pull the vertex toward the origin.
                Float3 rp = p, rn = n, rt = {t.x, t.y, t.z};
                if (m != nullptr) {
                    const Vector3f &X = m->axes.axisX, &Y = m->axes.axisY, &Z = m->axes.axisZ,
                                   &T = m->translation;
                    rp.x = X.x * p.x + Y.x * p.y + Z.x * p.z + T.x;
                    rp.y = X.y * p.x + Y.y * p.y + Z.y * p.z + T.y;
                    rp.z = X.z * p.x + Y.z * p.y + Z.z * p.z + T.z;
                    // Directions take the axes without the translation. They are not normalised
                    // here, so a scaling bone or a blend of bones changes their length.
                    rn.x = X.x * n.x + Y.x * n.y + Z.x * n.z;
                    rn.y = X.y * n.x + Y.y * n.y + Z.y * n.z;
                    rn.z = X.z * n.x + Y.z * n.y + Z.z * n.z;
                    rt.x = X.x * t.x + Y.x * t.y + Z.x * t.z;
                    rt.y = X.y * t.x + Y.y * t.y + Z.y * t.z;
                    rt.z = X.z * t.x + Y.z * t.y + Z.z * t.z;
                }
                sp.x += w[i] * rp.x, sp.y += w[i] * rp.y, sp.z += w[i] * rp.z;
                sn.x += w[i] * rn.x, sn.y += w[i] * rn.y, sn.z += w[i] * rn.z;
                st.x += w[i] * rt.x, st.y += w[i] * rt.y, st.z += w[i] * rt.z;
            }
            // Replaced only after all four bones, since each of them must transform the same
            // unskinned input. The tangent's w is left alone and reaches the results as the mesh
            // stores it.
            p = sp, n = sn;
            t.x = st.x, t.y = st.y, t.z = st.z;
        }
        float* r = results + size_t(k) * kScratchStride;
        r[0] = p.x, r[1] = p.y, r[2] = p.z;
        r[3] = n.x, r[4] = n.y, r[5] = n.z;
        r[6] = t.x, r[7] = t.y, r[8] = t.z, r[9] = t.w;
    }
}

// Expects SubsetFits to have passed, because the casts below rely on subset fields that are not
// negative. All tests of the placement and buffers come before the first device call, so a refused
// draw leaves the device state unchanged.
bool DrawFromBuffers(dx9::Device& device, const ModelMesh& mesh, const MeshSubset& subset,
                     const MeshPlacement& placement, int32_t firstVertex) {
    const std::vector<SharedBuffer>& table = device.sharedBuffers.sharedBuffers;
    gpu::Device* d = device.GetDevice();
    if (d == nullptr || placement.bufferIndex < 0 || size_t(placement.bufferIndex) >= table.size())
        return false;
    const SharedBuffer& entry = table[size_t(placement.bufferIndex)];
    // The whole mesh must fit behind firstVertex, not just this subset's vertices, because the
    // indices were checked against the mesh's full vertex count.
    if (entry.vertexBuffer == nullptr || entry.indexBuffer == nullptr || entry.layout < 0 ||
        entry.layout >= kLayoutCount || firstVertex < 0 || placement.firstIndex < 0 ||
        uint64_t(firstVertex) + mesh.VertexCount() > entry.vertexCount ||
        uint64_t(placement.firstIndex) + uint64_t(subset.firstIndex) + uint64_t(subset.indexCount) >
            entry.indexCount)
        return false;
    const BufferType& layout = *VertexLayouts()[entry.layout];
    const uint32_t primitives = uint32_t(subset.indexCount) / 3;
    if (primitives == 0) return false;
    d->SetIndices(entry.indexBuffer);
    d->SetVertexDeclaration(layout.declaration);
    // The stream offset, in bytes, puts the mesh's vertex 0 at the start of the stream, so indices
    // stay relative to the mesh and the base vertex is 0. A stride of 32 and firstVertex 100 give
    // 3200.
    d->SetStreamSource(0, entry.vertexBuffer, layout.stride * uint32_t(firstVertex), layout.stride);
    // The start index adds the mesh's place in the shared index buffer to the subset's place in
    // the mesh: 600 and 90 start the draw at index 690.
    d->DrawIndexedPrimitive(gpu::PrimitiveType::TriangleList, 0, uint32_t(subset.lowestVertex),
                            uint32_t(subset.vertexCount),
                            uint32_t(placement.firstIndex + subset.firstIndex), primitives);
    return true;
}

}  // namespace

MeshScratch::~MeshScratch() {
    MemFree(data);
}

// The block only grows and is reused by later draws. Growing may move it, so a pointer from an
// earlier call must not be kept. data and floats change only after success, so a failed call
// leaves the record as it was.
float* MeshScratch::Reserve(size_t n) {
    if (n <= floats) return data;
    void* grown = MemResize(data, n * sizeof(float));
    if (grown == nullptr) return nullptr;
    data = static_cast<float*>(grown);
    floats = n;
    return data;
}

MeshBatch& MeshBatchOf(dx9::Device& device) {
    return device.batches[kMeshBatchIndex];
}

// The one-vertex form of ProcessRange. Both must keep the same arithmetic in the same order, or a
// subset would change shape when its morph list grows past 16. It needs v below the mesh's vertex
// count and arrays that passed ArraysFit.
void ProcessVertex(const ModelMesh& mesh, const MeshSubset& subset, const PartRenderData* part,
                   int32_t kind, uint32_t v, float position[3], float normal[3], float tangent[4]) {
    const Float3& p0 = mesh.positions[v];
    float p[3] = {p0.x, p0.y, p0.z};
    float n[3] = {0.0f, 0.0f, 0.0f};
    if (mesh.normals.count != 0) {
        const Float3& n0 = mesh.normals[v];
        n[0] = n0.x, n[1] = n0.y, n[2] = n0.z;
    }
    float t[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    if (mesh.HasTangents()) memcpy(t, &mesh.tangents[v], 16);

    // A morph stores absolute targets: a weight moves the vertex that far
    // toward them.
    const MorphList* morphs = part != nullptr ? part->morphList : nullptr;
    if ((kind & kVertexMorphed) != 0 && morphs != nullptr) {
        float dp[3] = {0.0f, 0.0f, 0.0f}, dn[3] = {0.0f, 0.0f, 0.0f};
        for (int32_t k = 0; k < morphs->count; ++k) {
            const MorphEntry& e = morphs->Entries()[k];
            const ModelMorph* m = e.morph;
            // A morph that does not cover this vertex in both arrays adds nothing, and the others
            // still count.
            if (m == nullptr || v >= m->targetPositions.count || v >= m->targetNormals.count)
                continue;
            const Float3& tp = m->targetPositions[v];
            const Float3& tn = m->targetNormals[v];
            dp[0] += e.weight * (tp.x - p0.x);
            dp[1] += e.weight * (tp.y - p0.y);
            dp[2] += e.weight * (tp.z - p0.z);
            // n keeps its unmorphed value until the loop ends, so every target is compared with
            // the same normal.
            dn[0] += e.weight * (tn.x - n[0]);
            dn[1] += e.weight * (tn.y - n[1]);
            dn[2] += e.weight * (tn.z - n[2]);
        }
        for (int a = 0; a < 3; ++a) {
            p[a] += dp[a];
            n[a] += dn[a];
        }
    }

    if ((kind & kVertexSkinned) != 0 && mesh.HasSkin()) {
        const SkinVertex& s = mesh.skin[v];
        const float w[4] = {float(255 - s.weights[1] - s.weights[2] - s.weights[3]) / 255.0f,
                            float(s.weights[1]) / 255.0f, float(s.weights[2]) / 255.0f,
                            float(s.weights[3]) / 255.0f};
        float sp[3] = {0.0f, 0.0f, 0.0f}, sn[3] = {0.0f, 0.0f, 0.0f}, st[3] = {0.0f, 0.0f, 0.0f};
        for (uint32_t i = 0; i < 4; ++i) {
            const Transform34f* m = SlotBone(subset, part, s.bones[i]);
            float rp[3], rn[3], rt[3];
            if (m == nullptr) {
                memcpy(rp, p, 12);
                memcpy(rn, n, 12);
                memcpy(rt, t, 12);
            } else {
                const Vector3f &X = m->axes.axisX, &Y = m->axes.axisY, &Z = m->axes.axisZ,
                               &T = m->translation;
                rp[0] = X.x * p[0] + Y.x * p[1] + Z.x * p[2] + T.x;
                rp[1] = X.y * p[0] + Y.y * p[1] + Z.y * p[2] + T.y;
                rp[2] = X.z * p[0] + Y.z * p[1] + Z.z * p[2] + T.z;
                rn[0] = X.x * n[0] + Y.x * n[1] + Z.x * n[2];
                rn[1] = X.y * n[0] + Y.y * n[1] + Z.y * n[2];
                rn[2] = X.z * n[0] + Y.z * n[1] + Z.z * n[2];
                rt[0] = X.x * t[0] + Y.x * t[1] + Z.x * t[2];
                rt[1] = X.y * t[0] + Y.y * t[1] + Z.y * t[2];
                rt[2] = X.z * t[0] + Y.z * t[1] + Z.z * t[2];
            }
            for (int a = 0; a < 3; ++a) {
                sp[a] += w[i] * rp[a];
                sn[a] += w[i] * rn[a];
                st[a] += w[i] * rt[a];
            }
        }
        // Twelve bytes replace only x, y and z of the tangent; its w survives skinning.
        memcpy(p, sp, 12);
        memcpy(n, sn, 12);
        memcpy(t, st, 12);
    }
    // All ten floats are written each time, with zeros standing for normals or tangents the mesh
    // lacks, so a caller never reads leftovers in the scratch memory.
    memcpy(position, p, 12);
    memcpy(normal, n, 12);
    memcpy(tangent, t, 16);
}

bool MeshVertexArraysFit(const ModelMesh& mesh) {
    return ArraysFit(mesh);
}

bool DrawPlacedSubset(dx9::Device& device, const ModelMesh& mesh, const MeshSubset& subset) {
    const MeshPlacement* placement = mesh.Placement();
    // The looser check is enough here: the draw reads the shared vertex buffer, which
    // DrawFromBuffers requires to hold the mesh's full vertex count.
    if (placement == nullptr || !SubsetFits(mesh, subset, false)) return false;
    return DrawFromBuffers(device, mesh, subset, *placement, placement->firstVertex);
}

bool DrawSubset(dx9::Device& device, const ModelMesh& mesh, const MeshSubset& subset, int32_t kind,
                const PartRenderData* part) {
    // This has to come before the index checks are relied on: they compare with the vertex count
    // only, and this test makes that count a valid bound for the other arrays.
    if (!ArraysFit(mesh)) {
        ReportSubset(&subset, "its mesh lacks vertex data");
        return false;
    }
    if (kind == 0) return DrawPlacedSubset(device, mesh, subset);
    if (!IsProcessorKind(kind)) {
        if (!SubsetFits(mesh, subset, false)) return false;
        return EmitTriangles(device, mesh, subset, nullptr);
    }
    // The strict check, since EmitTriangles will subtract lowestVertex from every index to find
    // its place in the results.
    if (!SubsetFits(mesh, subset, true)) return false;
    const uint32_t count = uint32_t(subset.vertexCount);
    float* results = device.meshScratch.Reserve(size_t(count) * kScratchStride);
    // Null is no failure for an empty range, where nothing was requested. SubsetFits then lets
    // through only a subset without indices, so EmitTriangles finds no triangles and returns
    // false.
    if (results == nullptr && count != 0) return false;
    ProcessRange(mesh, subset, part, kind, results);
    return EmitTriangles(device, mesh, subset, results);
}

// A bufferIndex of -1 marks a mesh without a place in the shared buffers; it is drawn from its
// arrays as kind 1. Neither kind chosen here morphs or skins on the processor, so part does not
// affect the vertices.
bool DrawMeshSubset(dx9::Device& device, const ModelMesh& mesh, const MeshSubset& subset,
                    const PartRenderData* part) {
    const MeshPlacement* placement = mesh.Placement();
    const bool buffered = placement != nullptr && placement->bufferIndex != -1;
    return DrawSubset(device, mesh, subset, buffered ? 0 : 1, part);
}

bool DrawSubsetWithFlag(dx9::Device& device, const ModelMorph& morph, const MeshSubset& subset,
                        int32_t kind, const PartRenderData* part) {
    const ModelMesh* base = morph.Base();
    if (base == nullptr) return false;
    // For any kind but 0 the morph's own vertices are not used: the base mesh is drawn, from its
    // buffers if it has them.
    if (kind != 0) return DrawMeshSubset(device, *base, subset, part);
    const MeshPlacement* own = morph.Placement();
    const MeshPlacement* indices = base->Placement();
    // The base's indices are checked against the base's vertex count. A morph with at least as
    // many vertices therefore covers every index they can hold.
    if (own == nullptr || indices == nullptr || !ArraysFit(*base) ||
        morph.vertexCount < base->VertexCount() || !SubsetFits(*base, subset, false))
        return false;
    // The base mesh's indices over the morph's vertices: the index buffer
    // is the base's, the vertex buffer the morph's.
    const std::vector<SharedBuffer>& table = device.sharedBuffers.sharedBuffers;
    if (own->bufferIndex < 0 || size_t(own->bufferIndex) >= table.size() ||
        indices->bufferIndex < 0 || size_t(indices->bufferIndex) >= table.size())
        return false;
    // The two placements may name different shared buffers. The vertex layout must come from
    // target, which holds the vertices, and the index limit from source.
    const SharedBuffer& target = table[size_t(own->bufferIndex)];
    const SharedBuffer& source = table[size_t(indices->bufferIndex)];
    gpu::Device* d = device.GetDevice();
    if (d == nullptr || target.vertexBuffer == nullptr || source.indexBuffer == nullptr ||
        target.layout < 0 || target.layout >= kLayoutCount || own->firstVertex < 0 ||
        indices->firstIndex < 0 ||
        uint64_t(own->firstVertex) + base->VertexCount() > target.vertexCount ||
        uint64_t(indices->firstIndex) + uint64_t(subset.firstIndex) + uint64_t(subset.indexCount) >
            source.indexCount)
        return false;
    const uint32_t primitives = uint32_t(subset.indexCount) / 3;
    if (primitives == 0) return false;
    const BufferType& layout = *VertexLayouts()[target.layout];
    d->SetIndices(source.indexBuffer);
    d->SetVertexDeclaration(layout.declaration);
    // The offset uses the morph's first vertex, so index k of the base picks the morph's vertex k.
    d->SetStreamSource(0, target.vertexBuffer, layout.stride * uint32_t(own->firstVertex),
                       layout.stride);
    d->DrawIndexedPrimitive(gpu::PrimitiveType::TriangleList, 0, uint32_t(subset.lowestVertex),
                            uint32_t(subset.vertexCount),
                            uint32_t(indices->firstIndex + subset.firstIndex), primitives);
    return true;
}

const shaderPackage::ShaderConstant& WorldConstant(const shaderPackage::ShaderLink& link,
                                                   WorldCaller caller) {
    switch (caller) {
        case WorldCaller::MeshInstance:
            return link.constants[render_shaders::kRefWorld];
        case WorldCaller::Refraction:
            return link.constants[render_shaders::kFnWorld];
        case WorldCaller::ShadowMask:
            return link.constants[render_shaders::kMergeWorld];
        case WorldCaller::Occlusion:
            // Occlusion shares the return below the switch, which also gives the function a result
            // for a value outside the enum.
            break;
    }
    return link.constants[render_shaders::kShadowWorld];
}

void UploadWorldMatrices(const Camera& camera, dx9::Device& device, bool gpuSkinned, int32_t kind,
                         const shaderPackage::ShaderConstant& constant, const MeshSubset& subset,
                         const PartRenderData* part) {
    gpu::Device* d = device.GetDevice();
    static const float kIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    // Vertices of this kind already had their bones applied on the processor, so a further matrix
    // would move them twice.
    if ((kind & kVertexSkinned) != 0) {
        VertexConstant::Set(constant, d, kIdentity, 3);
        return;
    }
    if (!gpuSkinned) {
        VertexConstant::Set(constant, d, &camera.worldMatrix.m[0][0], 3);
        return;
    }
    // The palette is model data: cut to what the constant holds.
    uint32_t bones = subset.palette.count;
    // The lower of the two limits, as the matrices pass through the rows array below before they
    // reach the constant.
    uint32_t room = kWorldBones < kWorldStagingBones ? kWorldBones : kWorldStagingBones;
    if (constant.vertexRegister >= 0) {
        // Each bone takes three registers, so the space up to the last register limits the count
        // too. If there were 256 registers and the constant began at 40, 216 would be left, enough
        // for 72 bones.
        const uint32_t left = (gpu::kVertexConstantCount > uint32_t(constant.vertexRegister)
                                   ? gpu::kVertexConstantCount - uint32_t(constant.vertexRegister)
                                   : 0) /
                              3;
        if (left < room) room = left;
    }
    if (bones > room) {
        if (FirstReport(&subset.palette)) {
            char line[160];
            snprintf(line, sizeof(line), "bone palette of %u bones cut to the %u the program holds",
                     bones, room);
            LogLine(kLogError, line);
        }
        // Only the first room bones are uploaded; the draw itself still goes ahead.
        bones = room;
    }
    // A skinned draw without a palette still gets one bone.
    if (bones == 0) {
        VertexConstant::Set(constant, d, kIdentity, 3);
        return;
    }
    float rows[kWorldStagingBones * 12];
    for (uint32_t k = 0; k < bones; ++k) {
        float* r = rows + 12 * k;
        const Transform34f* m = SlotBone(subset, part, k);
        if (m == nullptr) {
            // A missing bone still fills its place, because bone k must start at register 3 * k.
            // Leaving it out would shift every later bone.
            memcpy(r, kIdentity, sizeof(kIdentity));
            continue;
        }
        const Vector3f* columns[4] = {&m->axes.axisX, &m->axes.axisY, &m->axes.axisZ,
                                      &m->translation};
        // Turns the bone's columns into rows: the first is X.x, Y.x, Z.x, T.x. Its dot product
        // with (p, 1) is the same sum ProcessVertex computes for x.
        for (int c = 0; c < 4; ++c) {
            r[c] = columns[c]->x;
            r[4 + c] = columns[c]->y;
            r[8 + c] = columns[c]->z;
        }
    }
    // The count is in registers of four floats: 20 bones send 60.
    VertexConstant::Set(constant, d, rows, 3 * bones);
}

void BindVertexShader(const shaderPackage::ShaderLink& link, gpu::Device* device) {
    if (device != nullptr) device->SetVertexShader(link.vertexShader);
}

void BindPixelShader(const shaderPackage::ShaderLink& link, gpu::Device* device) {
    if (device != nullptr) device->SetPixelShader(link.pixelShader);
}

// Returns 1 when a locked buffer was closed, even if too few vertices were pending to draw, and 0
// when nothing was locked.
int32_t TriangleBatch::Flush() {
    if (locked == nullptr) return 0;
    // Direct3D 9 needs the buffer unlocked before a draw reads from it.
    vertexBuffer->Unlock();
    locked = nullptr;
    gpu::Device* d = device != nullptr ? device->GetDevice() : nullptr;
    if (d != nullptr && pending >= 3) {
        d->SetVertexDeclaration(declaration);
        d->SetStreamSource(0, vertexBuffer, 0, dx9::kTriangleVertexSize);
        d->DrawPrimitive(gpu::PrimitiveType::TriangleList, first, pending / 3);
    }
    // Moves past the pending vertices whether or not they were drawn, so the next triangles start
    // behind them in the buffer.
    first += pending;
    pending = 0;
    return 1;
}

}  // namespace render
