// Mesh subsets drawn on a recording device: the batch's vertex bytes of
// every processor kind against numpy's linear-blend skinning and morphing
// of the same arrays, the calls of the buffer paths, the world-matrix
// upload and the checks that keep model data from reading past its arrays.
#include "render/mesh_drawing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "model_block_support.h"
#include "render/camera.h"
#include "render/model_part.h"
#include "render/render_device.h"
#include "render/render_instance.h"
#include "render/render_shaders.h"
#include "support/line_recorder.h"
#include "support/python_reference.h"
#include "support/recording_device.h"

using namespace render;

namespace {

namespace gpu = platform::gpu;
using render_test::ModelBlock;

// The recording device, also keeping the calls of the buffer paths.
class MeshRecorder : public render_test::RecordingDevice {
public:
    // Offset and stride are set by an earlier call, so each draw keeps the values in force when it
    // was made. A later SetStreamSource cannot change what an earlier draw is checked against.
    struct IndexedDraw {
        int32_t base;
        uint32_t minIndex, vertices, start, primitives;
        uint32_t streamOffset, stride;
    };
    std::vector<IndexedDraw> indexedDraws;
    // The first register of each upload with a copy of its floats, in call order.
    std::vector<std::pair<uint32_t, std::vector<float>>> vertexConstants;
    uint32_t streamOffset = 0;
    // The bindings below keep only the last pointer set and own nothing.
    gpu::IndexBuffer* indices = nullptr;
    gpu::VertexDeclaration* declaration = nullptr;
    gpu::VertexShader* vertexShader = nullptr;
    gpu::PixelShader* pixelShader = nullptr;

    gpu::Result SetStreamSource(uint32_t stream, gpu::VertexBuffer* buffer, uint32_t offset,
                                uint32_t stride) override {
        // Kept here for the indexed draws; the call still goes on to the base class, whose
        // streamStride they read as well.
        streamOffset = offset;
        return RecordingDevice::SetStreamSource(stream, buffer, offset, stride);
    }
    gpu::Result SetIndices(gpu::IndexBuffer* buffer) override {
        indices = buffer;
        return gpu::kOk;
    }
    gpu::Result SetVertexDeclaration(gpu::VertexDeclaration* d) override {
        declaration = d;
        return gpu::kOk;
    }
    gpu::Result SetVertexShader(gpu::VertexShader* s) override {
        vertexShader = s;
        return gpu::kOk;
    }
    gpu::Result SetPixelShader(gpu::PixelShader* s) override {
        pixelShader = s;
        return gpu::kOk;
    }
    gpu::Result DrawIndexedPrimitive(gpu::PrimitiveType, int32_t base, uint32_t minIndex,
                                     uint32_t vertices, uint32_t start,
                                     uint32_t primitives) override {
        indexedDraws.push_back(
            {base, minIndex, vertices, start, primitives, streamOffset, streamStride});
        return gpu::kOk;
    }
    gpu::Result SetVertexShaderConstantF(uint32_t reg, const float* data, uint32_t count) override {
        // A constant register is four floats, so count registers are 4 * count values. They are
        // copied because the caller's array may be gone by the time a test looks.
        vertexConstants.emplace_back(reg, std::vector<float>(data, data + 4 * count));
        return gpu::kOk;
    }
};

// A mesh of n vertices on a strip of triangles with every array, random
// but small values (so float rounding stays far below the tolerance).
struct TestMesh {
    // The mesh, subset and morphs below are raw pointers to objects made in this block, so they
    // are valid only while it lives.
    ModelBlock block{1 << 20};
    ModelMesh* mesh = nullptr;
    MeshSubset* subset = nullptr;
    std::vector<Transform34f> bones;
    std::vector<ModelMorph*> morphs;

    // The values come from one generator in a fixed order, so a seed gives the same mesh each
    // time. An extra draw anywhere would shift all the values after it. Braced lists evaluate left
    // to right, which keeps the order of the components fixed too.
    TestMesh(uint32_t n, uint32_t boneCount, uint32_t seed, bool colours = true) {
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        // Three weights of at most 85 sum to at most 255, so the weight left for slot 0, 255 minus
        // the sum, cannot go negative.
        std::uniform_int_distribution<int> byte(0, 85);
        mesh = block.New<ModelMesh>();
        // Zeroed memory gives the arrays a count of 0, which is how an array that is not filled,
        // such as the colours when colours is false, reads as absent.
        memset(mesh, 0, sizeof(ModelMesh));
        std::vector<Float3> positions(n), normals(n);
        std::vector<Float4> tangents(n);
        std::vector<Float2> uv0(n), uv1(n);
        std::vector<uint32_t> colourWords(n);
        std::vector<SkinVertex> skin(n);
        for (uint32_t i = 0; i < n; ++i) {
            positions[i] = {unit(random), unit(random), unit(random)};
            normals[i] = {unit(random), unit(random), unit(random)};
            tangents[i] = {unit(random), unit(random), unit(random), i % 2 ? 1.0f : -1.0f};
            uv0[i] = {unit(random), unit(random)};
            uv1[i] = {unit(random), unit(random)};
            // Each vertex gets its own colour, so a vertex copied from the wrong index shows up.
            colourWords[i] = 0xFF000000u | (i * 0x10203u);
            SkinVertex s;
            // Slots run up to boneCount + 1, which goes two past a palette of boneCount entries
            // and exercises the identity fallback. The + 2 also keeps the modulus above zero for a
            // mesh without bones.
            for (int k = 0; k < 4; ++k) s.bones[k] = uint8_t(random() % (boneCount + 2));
            s.weights[0] = 0xEE;  // never read
            s.weights[1] = uint8_t(byte(random));
            s.weights[2] = uint8_t(byte(random));
            s.weights[3] = uint8_t(byte(random));
            // Sums of 255 (slot 0 weighs nothing) and of 0 (slot 0 weighs all).
            if (i % 5 == 1) s.weights[1] = 255, s.weights[2] = s.weights[3] = 0;
            if (i % 5 == 2) s.weights[1] = 100, s.weights[2] = 100, s.weights[3] = 55;
            if (i % 5 == 3) s.weights[1] = s.weights[2] = s.weights[3] = 0;
            skin[i] = s;
        }
        block.Fill(mesh->positions, positions);
        block.Fill(mesh->normals, normals);
        block.Fill(mesh->tangents, tangents);
        block.Fill(mesh->uv0, uv0);
        block.Fill(mesh->uv1, uv1);
        if (colours) block.Fill(mesh->colours, colourWords);
        block.Fill(mesh->skin, skin);
        std::vector<uint32_t> indices;
        // Triangle i is (i, i + 1, i + 2), so n vertices give n - 2 triangles and 3 * (n - 2)
        // indices: 66 for 24 vertices. Triangle t begins at index 3 * t with vertex t, which the
        // sub-ranges of the random test build on. Writing i + 2 < n avoids the unsigned wrap that
        // n - 2 would have for a tiny n.
        for (uint32_t i = 0; i + 2 < n; ++i) indices.insert(indices.end(), {i, i + 1, i + 2});
        block.Fill(mesh->indices, indices);
        mesh->boneCount = boneCount;
        subset = block.New<MeshSubset>();
        memset(subset, 0, sizeof(MeshSubset));
        // firstIndex and lowestVertex stay 0 from the memset, so the subset covers the whole mesh
        // until a test narrows it.
        subset->indexCount = int32_t(indices.size());
        subset->vertexCount = int32_t(n);
        mesh->subsets.Set(1, subset);
        auto* placement = block.New<MeshPlacement>();
        *placement = runtime::kNewPlacement;
        mesh->placement.Set(placement);
        bones.resize(boneCount);
        // The axes are random and not orthonormal, so rows mistaken for columns give a different
        // result. The twelve floats lie in the order X, Y, Z, translation, as the Python reference
        // reads them.
        for (Transform34f& b : bones) {
            b.axes.axisX = {unit(random), unit(random), unit(random)};
            b.axes.axisY = {unit(random), unit(random), unit(random)};
            b.axes.axisZ = {unit(random), unit(random), unit(random)};
            b.translation = {unit(random), unit(random), unit(random)};
        }
        for (uint32_t m = 0; m < 2; ++m) {
            ModelMorph* morph = block.New<ModelMorph>();
            memset(morph, 0, sizeof(ModelMorph));
            morph->base.Set(mesh);
            morph->vertexCount = n;
            std::vector<Float3> targets(n), targetNormals(n);
            for (uint32_t i = 0; i < n; ++i) {
                targets[i] = {unit(random), unit(random), unit(random)};
                targetNormals[i] = {unit(random), unit(random), unit(random)};
            }
            block.Fill(morph->targetPositions, targets);
            block.Fill(morph->targetNormals, targetNormals);
            morphs.push_back(morph);
        }
    }
    void SetPalette(const std::vector<int32_t>& palette) { block.Fill(subset->palette, palette); }
};

// A device whose mesh batch writes into memory and draws on the recorder.
class MeshDrawing : public ::testing::Test {
protected:
    // Counted in vertices of 60 bytes. It is far more than one test mesh needs, so a draw is split
    // only where a test lowers the batch's capacity.
    static constexpr uint32_t kCapacity = 4096;

    // Wires a Device by hand to the recorder and to memory. The batch points back to its owner,
    // and its capacity times its vertex size must not exceed the buffer.
    MeshDrawing() : buffer(kCapacity * 60), scratch(dx9::kScratchSize) {
        owner.device = &recorder;
        owner.scratch = scratch.data();
        MeshBatch& batch = MeshBatchOf(owner);
        batch.device = &owner;
        batch.capacity = kCapacity;
        batch.vertexSize = 60;
        batch.fvf = kMeshBatchFvf;
        batch.vertexBuffer = &buffer;
    }
    // The recorder, scratch memory and buffer belong to the fixture. owner is declared last and so
    // destroyed first, and its borrowed pointers are cleared before its own destructor runs.
    ~MeshDrawing() override {
        owner.device = nullptr;
        owner.scratch = nullptr;
        MeshBatchOf(owner).vertexBuffer = nullptr;
    }

    // The batch vertices written since the start of the buffer.
    std::vector<uint8_t> Written(uint32_t vertices) const {
        // This is what a draw wrote only if the batch's first was 0 before it.
        return std::vector<uint8_t>(buffer.bytes.begin(), buffer.bytes.begin() + vertices * 60);
    }

    MeshRecorder recorder;
    render_test::MemoryVertexBuffer buffer;
    std::vector<uint8_t> scratch;
    dx9::Device owner;
};

// Hex text carries the exact bits of the floats through the command line, with no rounding from
// printing.
std::string Hex(const void* p, size_t n) {
    return HexBytes(static_cast<const char*>(p), n);
}

// An empty array becomes an empty string without touching its items; the Python side takes an
// empty palette or bone list as having no entries.
template <typename T>
std::string HexArray(const RelArray<T>& a) {
    return a.count == 0 ? std::string() : Hex(a.Items(), sizeof(T) * a.count);
}

// Linear-blend skinning and morphing as the data describe them, in double
// precision; prints the largest difference from the batch's floats.
constexpr const char* kReference = R"(
import sys
import numpy as np
(n, kind, positions, normals, tangents, skin, bones, palette, indices, morphs, weights,
 batch) = sys.argv[1:]
n, kind = int(n), int(kind)
f = lambda h, k: np.frombuffer(bytes.fromhex(h), '<f4').astype(np.float64).reshape(-1, k)
P, N, T = f(positions, 3), f(normals, 3), f(tangents, 4)
S = np.frombuffer(bytes.fromhex(skin), np.uint8).reshape(-1, 8).astype(np.int64)
B = f(bones, 12) if bones else np.zeros((0, 12))
pal = np.frombuffer(bytes.fromhex(palette), '<i4') if palette else np.zeros(0, np.int64)
idx = np.frombuffer(bytes.fromhex(indices), '<u4')
W = [float(w) for w in weights.split(',') if w]
targets = [(f(m.split(':')[0], 3), f(m.split(':')[1], 3)) for m in morphs.split(',') if m]
p, nn, t = P.copy(), N.copy(), T.copy()
if kind in (5, 7):
    for (tp, tn), w in zip(targets, W):
        p = p + w * (tp - P)
        nn = nn + w * (tn - N)
if kind in (3, 7):
    def M(slot):
        if slot < len(pal) and 0 <= pal[slot] < len(B):
            b = B[pal[slot]]
            return np.array([b[0:3], b[3:6], b[6:9]]).T, b[9:12]
        return np.eye(3), np.zeros(3)
    sp, sn, st = np.zeros_like(p), np.zeros_like(nn), np.zeros((len(t), 3))
    for v in range(len(p)):
        w = S[v, 5:8] / 255.0
        ws = [(255 - S[v, 5:8].sum()) / 255.0] + list(w)
        for i in range(4):
            R, tr = M(S[v, i])
            sp[v] += ws[i] * (R @ p[v] + tr)
            sn[v] += ws[i] * (R @ nn[v])
            st[v] += ws[i] * (R @ t[v, :3])
    p, nn, t[:, :3] = sp, sn, st
out = np.frombuffer(bytes.fromhex(batch), np.uint8).reshape(-1, 60)
got = lambda a, b: out[:, a:b].copy().view('<f4').astype(np.float64)
exp_p, exp_n, exp_t = p[idx], nn[idx], t[idx]
err = max(np.abs(got(0, 12) - exp_p).max(), np.abs(got(12, 24) - exp_n).max(),
          np.abs(got(44, 60) - exp_t).max())
print('%.3e' % err)
)";

// Each case draws through the batch, then hands the mesh arrays and the written bytes to the
// Python reference, which repeats the work in double precision and prints the largest difference
// in position, normal or tangent.
TEST_F(MeshDrawing, ProcessorKindsMatchNumpySkinningAndMorphing) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    struct Case {
        const char* name;
        int32_t kind;
        std::vector<int32_t> palette;
        // The number of weights is also the list's count, so an empty vector tests a list that is
        // present but has no entries.
        std::vector<float> weights;  // per morph, the list's entries
    };
    // Kind 3 skins, 5 morphs and 7 morphs first and then skins. The copying kinds are given
    // weights, and some a palette, which must have no effect on the result.
    const Case cases[] = {
        {"skin", 3, {0, 1, 2, 3}, {}},
        {"morph", 5, {}, {0.75f, -0.5f}},
        {"empty morph list", 5, {}, {}},
        {"morph then skin", 7, {3, 2, 1, 0}, {0.25f, 1.0f}},
        {"copy", 1, {}, {0.5f}},
        {"kind 2 copies", 2, {0, 1}, {0.5f}},
        {"kind 4 copies", 4, {0, 1}, {0.5f}},
        {"kind 6 copies", 6, {0, 1}, {0.5f}},
        // Slots past the palette and entries past the bones take the identity.
        {"palette past the bones", 3, {1, 9, -1}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestMesh m(24, 4, 71);
        m.SetPalette(c.palette);
        PartRenderData part;
        part.mesh = m.mesh;
        part.bones = m.bones.data();
        part.jointCount = int32_t(m.bones.size());
        // Raw bytes, because the entries lie directly behind the list's header. There is room for
        // two, the number of morphs a TestMesh has.
        std::vector<uint8_t> listBytes(sizeof(MorphList) + 2 * sizeof(MorphEntry));
        auto* list = reinterpret_cast<MorphList*>(listBytes.data());
        list->count = int32_t(c.weights.size());
        list->capacity = 2;
        std::string morphs, weights;
        for (size_t k = 0; k < c.weights.size(); ++k) {
            list->Entries()[k] = {m.morphs[k], c.weights[k]};
            // Positions and normals are joined by a colon and each morph ends in a comma. The
            // empty piece after the last comma is dropped by the reference.
            morphs += HexArray(m.morphs[k]->targetPositions) + ":" +
                      HexArray(m.morphs[k]->targetNormals) + ",";
            // to_string prints six decimals, which is exact for weights such as 0.75 and -0.5, so
            // both sides use the same numbers.
            weights += std::to_string(double(c.weights[k])) + ",";
        }
        part.morphList = list;
        // Clearing the buffer and starting at vertex 0 keeps an earlier case's vertices out of
        // Written.
        buffer.bytes.assign(buffer.bytes.size(), 0);
        MeshBatchOf(owner).first = 0;
        recorder.draws.clear();
        ASSERT_TRUE(DrawSubset(owner, *m.mesh, *m.subset, c.kind, &part));
        ASSERT_EQ(recorder.draws.size(), 1u);
        const uint32_t vertices = uint32_t(m.subset->indexCount);
        EXPECT_EQ(recorder.draws[0].count, vertices / 3);
        const std::vector<uint8_t> written = Written(vertices);
        // Colours and coordinates come from the mesh whatever the kind.
        for (uint32_t k = 0; k < vertices; ++k) {
            // The batch is not indexed: output vertex k is a full copy of mesh vertex indices[k],
            // so shared vertices are written several times.
            const uint32_t v = m.mesh->indices[k];
            const auto* out = reinterpret_cast<const MeshBatchVertex*>(&written[60 * k]);
            EXPECT_EQ(out->colour, m.mesh->colours[v]);
            EXPECT_EQ(0, memcmp(out->uv0, &m.mesh->uv0[v], 8));
            EXPECT_EQ(0, memcmp(out->uv1, &m.mesh->uv1[v], 8));
        }
        const std::string bones = Hex(m.bones.data(), m.bones.size() * sizeof(Transform34f));
        const std::string palette = HexArray(m.subset->palette);
        bool ok = false;
        const std::string out = RunPython(
            kReference,
            {std::to_string(m.mesh->VertexCount()), std::to_string(c.kind),
             HexArray(m.mesh->positions), HexArray(m.mesh->normals), HexArray(m.mesh->tangents),
             HexArray(m.mesh->skin), bones, palette, HexArray(m.mesh->indices), morphs, weights,
             Hex(written.data(), written.size())},
            &ok);
        ASSERT_TRUE(ok) << out;
        EXPECT_LT(std::stod(out), 1e-6) << out;
    }
}

// Subsets whose ranges or indices leave the mesh draw nothing and are said
// once each, however often they are drawn; a good subset of the same mesh
// still draws.
TEST_F(MeshDrawing, BadSubsetsAreSkippedAndSaidOnce) {
    // Must exist before the first draw, as the lines are counted from it at the end.
    test_support::LogRecorder log;
    TestMesh m(8, 2, 3);
    struct Case {
        const char* name;
        int32_t first, count, lowest, vertices;
        int32_t kind;
        uint32_t badIndex;  // written at index 1 when not 0
    };
    // The mesh has 8 vertices and 18 indices. 3 + 18 = 21 passes the index array and 4 + 5 = 9
    // passes the vertices. A range starting at 2 does not hold index 0. Six indices from the start
    // reach vertex 3, outside a range of three vertices.
    const Case cases[] = {
        {"indices past the array", 3, 18, 0, 8, 1, 0},
        {"negative first index", -3, 3, 0, 8, 1, 0},
        {"vertices past the mesh", 0, 3, 4, 5, 3, 0},
        {"index past the mesh", 0, 3, 0, 8, 1, 8},
        {"index below the range", 0, 3, 2, 6, 3, 0},
        {"index past the range", 0, 6, 0, 3, 5, 0},
        {"buffer draw, index past the mesh", 0, 3, 0, 8, 0, 9},
    };
    // Every case has a subset object of its own, all alive together, because the final count
    // expects one line for each different subset.
    std::vector<MeshSubset> subsets(std::size(cases), *m.subset);
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(c.name);
        MeshSubset& subset = subsets[k];
        subset.firstIndex = c.first;
        subset.indexCount = c.count;
        subset.lowestVertex = c.lowest;
        subset.vertexCount = c.vertices;
        const uint32_t saved = m.mesh->indices[1];
        // The patched index belongs to the mesh that all cases share, so it is put back below;
        // otherwise the later cases and the good draw would fail because of it.
        if (c.badIndex != 0) m.mesh->indices[1] = c.badIndex;
        recorder.draws.clear();
        // Drawn twice on purpose: both calls must refuse, but only the first may log.
        EXPECT_FALSE(DrawSubset(owner, *m.mesh, subset, c.kind, nullptr));
        EXPECT_FALSE(DrawSubset(owner, *m.mesh, subset, c.kind, nullptr));
        EXPECT_TRUE(recorder.draws.empty());
        EXPECT_TRUE(recorder.indexedDraws.empty());
        m.mesh->indices[1] = saved;
    }
    size_t said = 0;
    for (const std::string& text : log.Texts())
        said += text.find("mesh subset skipped") != std::string::npos;
    // Fourteen refused draws leave seven lines.
    EXPECT_EQ(said, std::size(cases));
    // Without part data there are no bones, and the skinning kind still draws.
    EXPECT_TRUE(DrawSubset(owner, *m.mesh, *m.subset, 3, nullptr));
}

// Kind 1 draws each subset with one call and colour 0 for a mesh without
// colours; a reservation reaching the capacity exactly flushes first, so
// the batch never fills its last vertex; a batch that gives no room skips
// the subset.
TEST_F(MeshDrawing, CopyPathDrawsOncePerSubsetAndFlushesBeforeTheEnd) {
    TestMesh m(6, 0, 5, false);  // 4 triangles, 12 batch vertices
    MeshBatch& batch = MeshBatchOf(owner);
    // A non-zero fill, so the colours of 0 found below must have been written and are not left
    // over from a cleared buffer.
    memset(buffer.bytes.data(), 0xAB, buffer.bytes.size());
    // The mesh still has the placement of a new mesh, with no place in shared buffers, so this
    // goes through the batch.
    ASSERT_TRUE(DrawMeshSubset(owner, *m.mesh, *m.subset, nullptr));
    ASSERT_EQ(recorder.draws.size(), 1u);
    EXPECT_EQ(recorder.draws[0].count, 4u);
    EXPECT_EQ(recorder.draws[0].stride, 60u);
    EXPECT_EQ(recorder.draws[0].fvf, kMeshBatchFvf);
    for (uint32_t k = 0; k < 12; ++k)
        EXPECT_EQ(reinterpret_cast<const MeshBatchVertex*>(&buffer.bytes[60 * k])->colour, 0u);

    struct Case {
        // For capacity 9 the fill goes 3, 6, and a third triangle would reach 9, so two are drawn
        // and two follow in a new fill. Capacity 13 holds all 12 vertices. Capacity 12 stops after
        // 9, giving 3 and 1. Capacity 15 from vertex 6 goes 9, 12, then would reach 15, giving 2
        // and 2.
        uint32_t capacity, first;
        std::vector<uint32_t> counts;  // triangles per draw call
    };
    // 6 + 3 reaches 9 exactly: the third triangle starts a new fill.
    for (const Case& c :
         {Case{9, 0, {2, 2}}, Case{13, 0, {4}}, Case{12, 0, {3, 1}}, Case{15, 6, {2, 2}}}) {
        recorder.draws.clear();
        // The batch's position is set directly, since the previous draw has moved it on.
        batch.capacity = c.capacity;
        batch.first = c.first;
        batch.pending = 0;
        ASSERT_TRUE(DrawSubset(owner, *m.mesh, *m.subset, 1, nullptr));
        std::vector<uint32_t> counts;
        for (const auto& d : recorder.draws) {
            counts.push_back(d.count);
            // Strictly less: the end of a draw never reaches the capacity.
            EXPECT_LT(d.start + 3 * d.count, c.capacity);
        }
        EXPECT_EQ(counts, c.counts) << c.capacity;
    }
    batch.capacity = kCapacity;

    // No room at all: nothing is drawn or counted.
    recorder.draws.clear();
    // With no device and every lock failing, Reserve has no way to give room. The 100 is simply
    // more failures than this one draw uses up.
    batch.device = nullptr;
    batch.first = batch.pending = 0;
    buffer.failLocks = 100;
    EXPECT_FALSE(DrawSubset(owner, *m.mesh, *m.subset, 1, nullptr));
    EXPECT_EQ(batch.pending, 0u);
    EXPECT_TRUE(recorder.draws.empty());
    buffer.failLocks = 0;
    // Put back so the fixture's batch is whole again.
    batch.device = &owner;
}

// The batch filled one triangle at a time from per-vertex ProcessVertex
// results: the form DrawSubset's runs and range pass must match byte for
// byte, call for call.
bool OneTriangleAtATime(dx9::Device& device, const ModelMesh& mesh, const MeshSubset& subset,
                        int32_t kind, const PartRenderData* part) {
    // Only these kinds compute vertices; the others read the mesh arrays directly.
    const bool processor = kind == 3 || kind == 5 || kind == 7;
    const uint32_t low = uint32_t(subset.lowestVertex);
    // Ten floats a vertex: position at 0, normal at 3 and the four of the tangent at 6. Entry 0
    // stands for lowestVertex, not for the mesh's vertex 0.
    std::vector<float> results(size_t(subset.vertexCount) * 10);
    if (processor) {
        for (uint32_t k = 0; k < uint32_t(subset.vertexCount); ++k) {
            float* r = &results[size_t(k) * 10];
            ProcessVertex(mesh, subset, part, kind, low + k, r, r + 3, r + 6);
        }
    }
    // Stands in for the normal of a mesh that has none.
    static const float kZero[3] = {};
    MeshBatch& batch = MeshBatchOf(device);
    // The division drops one or two leftover indices, so 8 indices give 2 triangles.
    const uint32_t triangles = uint32_t(subset.indexCount) / 3;
    bool drawn = true;
    for (uint32_t t = 0; t < triangles; ++t) {
        auto* out = static_cast<uint8_t*>(batch.Reserve(3));
        // The loop ends, but the Flush below still draws the triangles already placed. The result
        // is false although part of the subset was drawn.
        if (out == nullptr) {
            drawn = false;
            break;
        }
        for (uint32_t j = 0; j < 3; ++j, out += 60) {
            const uint32_t v = mesh.indices[uint32_t(subset.firstIndex) + 3 * t + j];
            // v - low is unsigned, so an index outside the subset's range would read far past
            // results. The caller therefore never runs this form on a subset with a stray index.
            const float* r = processor ? &results[size_t(v - low) * 10] : nullptr;
            const float* p = r != nullptr ? r : &mesh.positions[v].x;
            const float* n = r != nullptr ? r + 3 : mesh.normals.count ? &mesh.normals[v].x : kZero;
            // Without tangents nothing is copied and the bytes already in the buffer remain. The
            // same holds for uv1, while a missing uv0 or colour is written as zero.
            const float* tangent = !mesh.HasTangents() ? nullptr
                                   : r != nullptr      ? r + 6
                                                       : &mesh.tangents[v].x;
            MeshBatchVertex& o = *reinterpret_cast<MeshBatchVertex*>(out);
            memcpy(o.position, p, 12);
            memcpy(o.normal, n, 12);
            o.colour = mesh.colours.count ? mesh.colours[v] : 0;
            if (mesh.uv0.count) {
                memcpy(o.uv0, &mesh.uv0[v], 8);
            } else {
                o.uv0[0] = o.uv0[1] = 0.0f;
            }
            if (mesh.uv1.count) memcpy(o.uv1, &mesh.uv1[v], 8);
            if (tangent != nullptr) memcpy(o.tangent, tangent, 16);
        }
    }
    batch.Flush();
    // A subset without one whole triangle counts as not drawn.
    return drawn && triangles > 0;
}

// Random subsets of random meshes (arrays left out, palettes with missing
// slots and bones, morphs that are absent or cover only some vertices)
// into batches of random capacity and fill, some failing their first
// locks: DrawSubset gives the same answer, bytes, draws, locks and batch
// state as one reservation per triangle; a stray index skips the subset.
TEST_F(MeshDrawing, RunsWriteWhatOneTriangleAtATimeWrites) {
    std::mt19937 random(71);
    // n must not be 0, as it is the modulus; the results are 0 to n - 1.
    const auto pick = [&random](uint32_t n) { return uint32_t(random() % n); };
    MeshBatch& batch = MeshBatchOf(owner);
    std::vector<uint8_t> listBytes(MorphList::Size(3));
    auto* list = reinterpret_cast<MorphList*>(listBytes.data());
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        const uint32_t n = 3 + pick(40);
        TestMesh m(n, 4, 100 + uint32_t(round), pick(4) != 0);
        // A count of 0 makes an array absent while its data stays in the block.
        if (pick(3) == 0) m.mesh->uv1.count = 0;
        if (pick(3) == 0) m.mesh->uv0.count = 0;
        if (pick(3) == 0) m.mesh->tangents.count = 0;
        if (pick(4) == 0) m.mesh->normals.count = 0;
        m.SetPalette({3, 0, 7, 2, 1, -1});  // bone 7 and -1 are not there; slots 6+ are not
        // A sub-range of the strip: triangles from lowest to lowest + count.
        const uint32_t lowest = pick(n - 2);
        // For n = 10 and lowest = 4 this gives 3 to 6 vertices, so the range ends at vertex 9 at
        // the latest and always holds a triangle.
        const uint32_t vertices = 3 + pick(n - lowest - 2);
        m.subset->firstIndex = int32_t(3 * lowest);
        // A range of v vertices holds v - 2 strip triangles. Up to two extra indices are added to
        // check that a partial triangle is ignored.
        m.subset->indexCount = int32_t(3 * (vertices - 2)) + int32_t(pick(3));
        m.subset->lowestVertex = int32_t(lowest);
        m.subset->vertexCount = int32_t(vertices);
        // The extra indices can pass the end of the array when the range reaches the last
        // triangle. Taking off three keeps the remainder, so a range of one triangle ends with 1
        // or 2 indices, never 0, and draws nothing.
        if (uint32_t(m.subset->firstIndex + m.subset->indexCount) > m.mesh->indices.count)
            m.subset->indexCount -= 3;
        list->count = 3;
        list->capacity = 3;
        list->Entries()[0] = {m.morphs[0], 0.25f + 0.01f * float(round)};
        // An entry without a morph must be passed over, not end the list.
        list->Entries()[1] = {nullptr, 1.0f};
        list->Entries()[2] = {m.morphs[1], -0.5f};
        // Anything from 0 to n target normals, so the morph may change the normals of only the
        // first vertices.
        m.morphs[1]->targetNormals.count = pick(n + 1);
        PartRenderData part;
        part.bones = m.bones.data();
        part.jointCount = int32_t(m.bones.size());
        part.morphList = list;
        const int32_t kinds[] = {1, 2, 3, 5, 7};
        const int32_t kind = kinds[pick(5)];
        const bool stray = pick(6) == 0;
        // Copying kinds get an index past the mesh. The processing kinds get the first one past
        // the subset's range, which may still lie in the mesh, or one past the mesh. The position
        // is picked over the whole indexCount, so a leftover index can be the stray one.
        if (stray) {
            m.mesh->indices[uint32_t(m.subset->firstIndex) + pick(uint32_t(m.subset->indexCount))] =
                kind == 1 || kind == 2 ? n + pick(5) : (pick(2) ? lowest + vertices : n + 1);
            // Sometimes the first index is also put just below the range, which needs a lowest
            // above 0.
            if (lowest > 0 && pick(2) && kind != 1 && kind != 2)
                m.mesh->indices[uint32_t(m.subset->firstIndex)] = lowest - 1;
        }
        // At least 4, because a triangle of 3 vertices must end before the capacity. first can lie
        // close to the end, so the very first reservation may already need a new fill.
        const uint32_t capacity = 4 + pick(3 * vertices + 8);
        const uint32_t first = pick(capacity);
        const uint32_t failedLocks = pick(4) == 0 ? 1 + pick(3) : 0;

        // Holds copies, since the second run overwrites the same buffer and recorder.
        struct Outcome {
            bool drawn;
            std::vector<uint8_t> bytes;
            std::vector<std::tuple<uint32_t, uint32_t>> draws;
            std::vector<uint32_t> locks;
            uint32_t first, pending;
        };
        // Both runs start from the same state. The fill of 0xAB makes bytes that neither form
        // writes compare equal and shows any that only one writes. The scratch memory is filled as
        // well, so results left there by an earlier run cannot help.
        const auto run = [&](bool runs) {
            memset(buffer.bytes.data(), 0xAB, buffer.bytes.size());
            memset(scratch.data(), 0xCD, scratch.size());
            recorder.draws.clear();
            buffer.lockFlags.clear();
            buffer.failLocks = failedLocks;
            batch.capacity = capacity;
            batch.first = first;
            batch.pending = 0;
            Outcome o;
            o.drawn = runs ? DrawSubset(owner, *m.mesh, *m.subset, kind, &part)
                           : OneTriangleAtATime(owner, *m.mesh, *m.subset, kind, &part);
            o.bytes = buffer.bytes;
            for (const auto& d : recorder.draws) o.draws.emplace_back(d.start, d.count);
            o.locks = buffer.lockFlags;
            o.first = batch.first;
            o.pending = batch.pending;
            return o;
        };
        const Outcome got = run(true);
        // The round ends here, as the triangle-by-triangle form has no range check and could read
        // outside its results.
        if (stray) {
            EXPECT_FALSE(got.drawn);
            EXPECT_TRUE(got.draws.empty());
            continue;
        }
        const Outcome expected = run(false);
        EXPECT_EQ(got.drawn, expected.drawn);
        EXPECT_TRUE(got.bytes == expected.bytes);
        EXPECT_EQ(got.draws, expected.draws);
        // The lock flags are compared too, so both forms must start new fills at the same points.
        EXPECT_EQ(got.locks, expected.locks);
        EXPECT_EQ(got.first, expected.first);
        EXPECT_EQ(got.pending, expected.pending);
    }
    batch.capacity = kCapacity;
    batch.first = batch.pending = 0;
    buffer.failLocks = 0;
}

// Kind 0 draws the subset's indices from the shared buffers, its vertices
// from the mesh's first vertex; a morph with buffers of its own draws the
// base's indices over its own vertices.
TEST_F(MeshDrawing, BufferPathsDrawFromTheSharedBuffers) {
    TestMesh m(10, 0, 9);
    m.subset->firstIndex = 6;
    m.subset->indexCount = 9;
    m.subset->lowestVertex = 2;
    m.subset->vertexCount = 5;
    // Made-up addresses that only tell the buffers apart; the test compares them and never reads
    // through them.
    gpu::IndexBuffer* const indexBuffer = reinterpret_cast<gpu::IndexBuffer*>(0x1000);
    auto* vertices = reinterpret_cast<gpu::VertexBuffer*>(0x2000);
    auto* morphVertices = reinterpret_cast<gpu::VertexBuffer*>(0x3000);
    // The last two numbers are the entry's vertices and indices: 100 and 200 in the first. The
    // second has no index buffer, so a morph placed there has to take its indices from the base
    // mesh. The expected strides are 60 for the first entry and 56 for the second.
    owner.sharedBuffers.sharedBuffers = {{1, vertices, indexBuffer, 100, 200},
                                         {6, morphVertices, nullptr, 50, 0}};
    *m.mesh->Placement() = {0, 30, 40};
    ModelMorph& morph = *m.morphs[0];
    // Entry 1 of the table, with the vertices starting at 12.
    MeshPlacement* own = m.block.New<MeshPlacement>();
    *own = {1, 0, 12};
    morph.placement.Set(own);

    ASSERT_TRUE(DrawMeshSubset(owner, *m.mesh, *m.subset, nullptr));
    ASSERT_TRUE(DrawSubsetWithFlag(owner, morph, *m.subset, 0, nullptr));
    ASSERT_EQ(recorder.indexedDraws.size(), 2u);
    const MeshRecorder::IndexedDraw& d = recorder.indexedDraws[0];
    // The mesh's first vertex is reached through the stream offset in bytes, 60 * 40 = 2400, so
    // the base index stays 0.
    EXPECT_EQ(d.base, 0);
    EXPECT_EQ(d.minIndex, 2u);
    EXPECT_EQ(d.vertices, 5u);
    // The placement's 30 plus the subset's firstIndex of 6.
    EXPECT_EQ(d.start, 36u);
    EXPECT_EQ(d.primitives, 3u);
    EXPECT_EQ(d.stride, 60u);
    EXPECT_EQ(d.streamOffset, 60u * 40);
    const MeshRecorder::IndexedDraw& e = recorder.indexedDraws[1];
    // The same start as the base's draw: the indices still come from the mesh's placement, and
    // only stride and offset follow the morph's own.
    EXPECT_EQ(e.start, 36u);
    EXPECT_EQ(e.stride, 56u);
    EXPECT_EQ(e.streamOffset, 56u * 12);
    EXPECT_EQ(recorder.indices, indexBuffer);

    // Placements that name what the table does not hold draw nothing.
    recorder.indexedDraws.clear();
    *m.mesh->Placement() = {2, 30, 40};
    // The table has entries 0 and 1 only.
    EXPECT_FALSE(DrawSubset(owner, *m.mesh, *m.subset, 0, nullptr));
    *m.mesh->Placement() = {0, 195, 40};
    // 195 + 6 + 9 = 210 passes the 200 indices of the buffer.
    EXPECT_FALSE(DrawSubset(owner, *m.mesh, *m.subset, 0, nullptr));
    *m.mesh->Placement() = {0, 30, 95};
    // Even the subset's own vertices end at 95 + 2 + 5 = 102, past the 100 in the buffer.
    EXPECT_FALSE(DrawSubset(owner, *m.mesh, *m.subset, 0, nullptr));
    EXPECT_TRUE(recorder.indexedDraws.empty());
    // The entries hold made-up addresses, so they are removed before owner is destroyed.
    owner.sharedBuffers.sharedBuffers.clear();
}

// The world constant: identity after processor skinning, the palette's
// bones as rows for a skinning program (cut to the 64 it holds, with one
// error line), the camera's object rows otherwise.
TEST_F(MeshDrawing, WorldMatricesByKindAndPalette) {
    test_support::LogRecorder log;
    TestMesh m(4, 70, 2);
    std::vector<int32_t> palette;
    // 70 entries are more than a program holds. Slot k names bone 69 - k, so using the slot as the
    // bone index would show, and slot 5 names a bone that does not exist.
    for (int32_t k = 0; k < 70; ++k) palette.push_back(k == 5 ? 99 : 69 - k);
    m.SetPalette(palette);
    PartRenderData part;
    part.bones = m.bones.data();
    part.jointCount = int32_t(m.bones.size());
    shaderPackage::ShaderConstant world;
    world.vertexRegister = 12;
    Camera camera;
    camera.worldMatrix.SetIdentity();
    // Gives the object matrix a translation in x, which tells it from the identity in the uploads
    // below.
    camera.worldMatrix.m[0][3] = 7.0f;

    // The order of these calls is the order of the records checked below: identity, object rows,
    // then the palette twice, so that the second cut can be seen to log nothing.
    UploadWorldMatrices(camera, owner, true, 3, world, *m.subset, &part);
    UploadWorldMatrices(camera, owner, false, 0, world, *m.subset, &part);
    UploadWorldMatrices(camera, owner, true, 0, world, *m.subset, &part);
    UploadWorldMatrices(camera, owner, true, 0, world, *m.subset, &part);
    ASSERT_EQ(recorder.vertexConstants.size(), 4u);
    // Three rows of four floats, with the translation last in each row.
    const std::vector<float> identity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    EXPECT_EQ(recorder.vertexConstants[0].first, 12u);
    EXPECT_EQ(recorder.vertexConstants[0].second, identity);
    std::vector<float> object = identity;
    object[3] = 7.0f;
    EXPECT_EQ(recorder.vertexConstants[1].second, object);
    const std::vector<float>& rows = recorder.vertexConstants[2].second;
    ASSERT_EQ(rows.size(), 12u * kWorldBones);
    for (uint32_t k = 0; k < kWorldBones; ++k) {
        const float* r = &rows[12 * k];
        if (k == 5) {
            EXPECT_EQ(std::vector<float>(r, r + 12), identity);
            continue;
        }
        // A bone is stored by axis but uploaded by row, so row 0 takes the x of every axis and
        // then the x of the translation. Element 9 is the second of row 2, the z of axis Y.
        const Transform34f& b = m.bones[uint32_t(69 - k)];
        EXPECT_EQ(r[0], b.axes.axisX.x);
        EXPECT_EQ(r[1], b.axes.axisY.x);
        EXPECT_EQ(r[2], b.axes.axisZ.x);
        EXPECT_EQ(r[3], b.translation.x);
        EXPECT_EQ(r[4 + 3], b.translation.y);
        EXPECT_EQ(r[8 + 1], b.axes.axisY.z);
    }
    int cut = 0;
    for (const std::string& text : log.Texts())
        cut += text.find("bone palette") != std::string::npos;
    EXPECT_EQ(cut, 1);

    // A constant the program does not use uploads nothing.
    recorder.vertexConstants.clear();
    // A register of -1 marks the constant as unused.
    world.vertexRegister = -1;
    UploadWorldMatrices(camera, owner, true, 0, world, *m.subset, &part);
    EXPECT_TRUE(recorder.vertexConstants.empty());
}

// Each caller's entry is its program's "mWorld".
TEST(MeshDrawingLinks, WorldEntriesNameTheWorldConstant) {
    ShaderSet set;
    struct Case {
        shaderPackage::ShaderLink* link;
        WorldCaller caller;
    };
    for (const Case& c : {Case{&set.vs_ref, WorldCaller::MeshInstance},
                          Case{&set.vs_refract, WorldCaller::Refraction},
                          Case{&set.vs_merge_shadow, WorldCaller::ShadowMask},
                          Case{&set.vs_occlusion, WorldCaller::Occlusion}}) {
        // Must come first, as the entries looked up below are those of a link with its constants
        // declared.
        c.link->DeclareConstants();
        ASSERT_NE(WorldConstant(*c.link, c.caller).name, nullptr);
        EXPECT_STREQ(WorldConstant(*c.link, c.caller).name, "mWorld");
    }
}

// The user interface's triangle batch draws what is pending once and moves
// on; with nothing locked it does nothing.
TEST_F(MeshDrawing, TriangleBatchFlushDrawsThePendingTriangles) {
    render_test::MemoryVertexBuffer triangles(64 * 28);
    TriangleBatch& batch = owner.triangleBatch;
    batch.device = &owner;
    batch.vertexBuffer = &triangles;
    // No lock is held yet, so the batch returns 0 and leaves the recorder alone.
    EXPECT_EQ(batch.Flush(), 0);
    void* data = nullptr;
    // Locks the buffer and fills in the batch's fields by hand, leaving it as if two triangles had
    // been written from vertex 3 on.
    triangles.Lock(0, 0, &data, 0);
    batch.locked = static_cast<uint8_t*>(data);
    batch.first = 3;
    batch.pending = 6;
    EXPECT_EQ(batch.Flush(), 1);
    // Flush has to give the lock back and forget the pointer; the next call would otherwise take
    // the batch as still locked.
    EXPECT_FALSE(triangles.isLocked);
    EXPECT_EQ(batch.locked, nullptr);
    ASSERT_EQ(recorder.draws.size(), 1u);
    EXPECT_EQ(recorder.draws[0].start, 3u);
    EXPECT_EQ(recorder.draws[0].count, 2u);
    EXPECT_EQ(recorder.draws[0].stride, 28u);
    // The next fill goes on behind the drawn vertices: 3 + 6 = 9.
    EXPECT_EQ(batch.first, 9u);
    EXPECT_EQ(batch.pending, 0u);
    // triangles is a local and dies before the fixture's owner, so the batch must let go of it
    // here.
    batch.vertexBuffer = nullptr;
}

}  // namespace
