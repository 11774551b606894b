// Processor vertex kinds against a plain Eigen loop: a 10,000-vertex mesh
// subset copied (kind 1), skinned (3), morphed (5) and morphed then skinned
// (7) into the 60-byte mesh batch, in vertices per second. The peer does
// the same arithmetic on the same arrays and writes the same triangles.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "peer_ratio.h"
#include "render/mesh_drawing.h"
#include "render/model_part.h"
#include "render/render_device.h"
#include "render/render_instance.h"

using namespace render;

namespace {

// Times DrawSubset against a hand-written Eigen loop, both fed from one Scene that TheScene builds
// on first use. BM_DrawSubset points a mesh batch at a MemoryBuffer and lets DrawSubset fill it;
// BM_EigenSubset first computes one result per vertex, then copies results out in index order. The
// benchmark argument is the vertex kind, in which the Eigen loop tests bit 2 for skinning and bit
// 4 for morphing. Setup runs ahead of the timed loops, and main pairs the runs by name to get the
// ratios.
constexpr uint32_t kVertices = 10000;
constexpr uint32_t kBones = 32;
// Tied to the two literal weights in BM_EigenSubset, which repeat what Scene computes; change them
// together.
constexpr uint32_t kMorphs = 2;
// Holds the whole subset: 9998 triangles give 29,994 vertices against 32,768 here. BM_EigenSubset
// writes without checking for the end, so the index count must not exceed this.
constexpr uint32_t kCapacity = 0x8000;

// A vertex buffer in memory (the batch only locks and unlocks it).
class MemoryBuffer : public platform::gpu::VertexBuffer {
public:
    explicit MemoryBuffer(size_t bytes) : bytes_(bytes) {}
    // Ignores offset, size and flags and hands out the first byte each time, so successive locks
    // write over the same memory.
    platform::gpu::Result Lock(uint32_t, uint32_t, void** data, uint32_t) override {
        *data = bytes_.data();
        return platform::gpu::kOk;
    }
    platform::gpu::Result Unlock() override { return platform::gpu::kOk; }
    platform::gpu::Result GetDesc(platform::gpu::VertexBufferDesc*) override {
        return platform::gpu::kOk;
    }
    // Nothing is counted: the object is a local of the benchmark, and Release must not destroy it.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }

private:
    std::vector<uint8_t> bytes_;
};

// The mesh's arrays inside one block (its records hold self-relative
// offsets), its bones and morphs.
struct Scene {
    // 32 MiB of zeroed 64-bit words. It must not be resized once New has handed out pointers into
    // it. New does not check for the end; the data built below takes about 1.2 MB.
    std::vector<uint64_t> storage = std::vector<uint64_t>(4 << 20);
    size_t used = 0;
    ModelMesh* mesh = nullptr;
    MeshSubset* subset = nullptr;
    std::vector<ModelMorph*> morphs;
    std::vector<Transform34f> bones = std::vector<Transform34f>(kBones);
    std::vector<uint8_t> listBytes;
    PartRenderData part;

    template <typename T>
    T* New(size_t n = 1) {
        // Rounds up to a multiple of 8, so 13 becomes 16.
        used = (used + 7) & ~size_t(7);
        T* p = reinterpret_cast<T*>(reinterpret_cast<uint8_t*>(storage.data()) + used);
        used += sizeof(T) * n;
        // No constructor runs; fields that are not set later stay zero.
        memset(static_cast<void*>(p), 0, sizeof(T) * n);
        return p;
    }
    // The array header must itself lie in the block, because its offset counts from its own place.
    template <typename T>
    void Fill(RelArray<T>& array, const std::vector<T>& values) {
        T* items = New<T>(values.size());
        std::copy(values.begin(), values.end(), items);
        array.Set(uint32_t(values.size()), items);
    }

    Scene() {
        std::mt19937 random(7);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        mesh = New<ModelMesh>();
        std::vector<Float3> positions(kVertices), normals(kVertices);
        std::vector<Float4> tangents(kVertices);
        std::vector<Float2> uv(kVertices);
        std::vector<uint32_t> colours(kVertices);
        std::vector<SkinVertex> skin(kVertices);
        for (uint32_t i = 0; i < kVertices; ++i) {
            positions[i] = {unit(random), unit(random), unit(random)};
            normals[i] = {unit(random), unit(random), unit(random)};
            tangents[i] = {unit(random), unit(random), unit(random), 1.0f};
            uv[i] = {unit(random), unit(random)};
            colours[i] = random();
            // Each is at most 79, so the first weight is at least 255 - 237 = 18 and the four
            // bytes add up to 255.
            const uint8_t a = uint8_t(random() % 80), b = uint8_t(random() % 80),
                          c = uint8_t(random() % 80);
            skin[i] = {{uint8_t(random() % kBones), uint8_t(random() % kBones),
                        uint8_t(random() % kBones), uint8_t(random() % kBones)},
                       {uint8_t(255 - a - b - c), a, b, c}};
        }
        Fill(mesh->positions, positions);
        Fill(mesh->normals, normals);
        Fill(mesh->tangents, tangents);
        Fill(mesh->uv0, uv);
        Fill(mesh->colours, colours);
        Fill(mesh->skin, skin);
        std::vector<uint32_t> indices;
        // Overlapping triples (0 1 2, 1 2 3, ...) use each inner vertex three times, so far more
        // vertices are written than transformed in the peer.
        for (uint32_t i = 0; i + 2 < kVertices; ++i)
            indices.insert(indices.end(), {i, i + 1, i + 2});
        Fill(mesh->indices, indices);
        mesh->boneCount = kBones;
        subset = New<MeshSubset>();
        subset->indexCount = int32_t(indices.size());
        subset->vertexCount = int32_t(kVertices);
        std::vector<int32_t> palette(kBones);
        // Reversed, so slot 0 names bone 31; a lookup that skipped the palette would pick the
        // wrong bone.
        for (uint32_t k = 0; k < kBones; ++k) palette[k] = int32_t(kBones - 1 - k);
        Fill(subset->palette, palette);
        mesh->subsets.Set(1, subset);
        auto* placement = New<MeshPlacement>();
        *placement = runtime::kNewPlacement;
        mesh->placement.Set(placement);
        for (Transform34f& b : bones) {
            b.axes.axisX = {unit(random), unit(random), unit(random)};
            b.axes.axisY = {unit(random), unit(random), unit(random)};
            b.axes.axisZ = {unit(random), unit(random), unit(random)};
            b.translation = {unit(random), unit(random), unit(random)};
        }
        // The entries follow the list header directly in one byte buffer, which has to outlive
        // part's use of it.
        listBytes.resize(sizeof(MorphList) + kMorphs * sizeof(MorphEntry));
        auto* list = reinterpret_cast<MorphList*>(listBytes.data());
        list->count = int32_t(kMorphs);
        list->capacity = int32_t(kMorphs);
        for (uint32_t m = 0; m < kMorphs; ++m) {
            ModelMorph* morph = New<ModelMorph>();
            morph->base.Set(mesh);
            morph->vertexCount = kVertices;
            std::vector<Float3> tp(kVertices), tn(kVertices);
            for (uint32_t i = 0; i < kVertices; ++i) {
                tp[i] = {unit(random), unit(random), unit(random)};
                tn[i] = {unit(random), unit(random), unit(random)};
            }
            Fill(morph->targetPositions, tp);
            Fill(morph->targetNormals, tn);
            morphs.push_back(morph);
            list->Entries()[m] = {morph, 0.25f + 0.5f * float(m)};
        }
        // These are raw pointers into this Scene, so it must stay where it was built and bones
        // must keep its size.
        part.mesh = mesh;
        part.bones = bones.data();
        part.jointCount = int32_t(kBones);
        part.morphList = list;
    }
    // The list lives in listBytes, so part lets go of it before its own destructor runs.
    ~Scene() { part.morphList = nullptr; }
};

Scene& TheScene() {
    static Scene scene;
    return scene;
}

void BM_DrawSubset(benchmark::State& state) {
    Scene& scene = TheScene();
    const auto kind = int32_t(state.range(0));
    MemoryBuffer buffer(size_t(kCapacity) * sizeof(MeshBatchVertex));
    std::vector<uint8_t> scratch(dx9::kScratchSize);
    dx9::Device owner;
    owner.scratch = scratch.data();
    MeshBatch& batch = MeshBatchOf(owner);
    batch.device = &owner;
    batch.capacity = kCapacity;
    batch.vertexSize = sizeof(MeshBatchVertex);
    batch.fvf = kMeshBatchFvf;
    batch.vertexBuffer = &buffer;
    for (auto _ : state) {
        const bool drawn = DrawSubset(owner, *scene.mesh, *scene.subset, kind, &scene.part);
        benchmark::DoNotOptimize(drawn);
    }
    // Counts the 10,000 mesh vertices per pass, not the 29,994 written; the peer counts the same
    // way.
    state.SetItemsProcessed(int64_t(state.iterations()) * kVertices);
    // Both pointers lead to locals of this function and are cleared before owner is destroyed.
    batch.vertexBuffer = nullptr;
    owner.scratch = nullptr;
}
BENCHMARK(BM_DrawSubset)->Arg(1)->Arg(3)->Arg(5)->Arg(7);

// The peer: the same vertices through Eigen, into the same 60-byte layout.
void BM_EigenSubset(benchmark::State& state) {
    Scene& scene = TheScene();
    const auto kind = int32_t(state.range(0));
    const ModelMesh& mesh = *scene.mesh;
    using Vec3 = Eigen::Vector3f;
    using Mat34 = Eigen::Matrix<float, 3, 4>;
    // Resolves the palette ahead of the timed loop, so skinning indexes these matrices directly.
    // Columns 0 to 2 are the axes and column 3 the translation.
    std::vector<Mat34> bones(kBones);
    for (uint32_t k = 0; k < kBones; ++k) {
        const Transform34f& b = scene.bones[uint32_t(scene.subset->palette[k])];
        bones[k].col(0) = Vec3(b.axes.axisX.x, b.axes.axisX.y, b.axes.axisX.z);
        bones[k].col(1) = Vec3(b.axes.axisY.x, b.axes.axisY.y, b.axes.axisY.z);
        bones[k].col(2) = Vec3(b.axes.axisZ.x, b.axes.axisZ.y, b.axes.axisZ.z);
        bones[k].col(3) = Vec3(b.translation.x, b.translation.y, b.translation.z);
    }
    const auto* P = reinterpret_cast<const float*>(mesh.positions.Items());
    const auto* N = reinterpret_cast<const float*>(mesh.normals.Items());
    const auto* T = reinterpret_cast<const float*>(mesh.tangents.Items());
    // Ten floats per vertex: position at 0, normal at 3, tangent at 6 with its w at 9.
    std::vector<float> results(size_t(kVertices) * 10);
    std::vector<uint8_t> out(size_t(kCapacity) * sizeof(MeshBatchVertex));
    const float weights[kMorphs] = {0.25f, 0.75f};
    for (auto _ : state) {
        for (uint32_t v = 0; v < kVertices; ++v) {
            Vec3 p = Eigen::Map<const Vec3>(P + 3 * v), n = Eigen::Map<const Vec3>(N + 3 * v);
            Vec3 t = Eigen::Map<const Vec3>(T + 4 * v);
            if (kind & 4) {
                // Each delta is taken from the unmorphed vertex. With base 0 and targets 1 and 2
                // the result is 0.25 + 1.5 = 1.75; measured from the running p it would be 1.5625.
                // Morphing comes before skinning because the bones must move the morphed vertex.
                const Vec3 p0 = p, n0 = n;
                for (uint32_t m = 0; m < kMorphs; ++m) {
                    const auto* tp = &scene.morphs[m]->targetPositions[v].x;
                    const auto* tn = &scene.morphs[m]->targetNormals[v].x;
                    p += weights[m] * (Eigen::Map<const Vec3>(tp) - p0);
                    n += weights[m] * (Eigen::Map<const Vec3>(tn) - n0);
                }
            }
            if (kind & 2) {
                const SkinVertex& s = mesh.skin[v];
                // The first weight is what the other three leave of 255, so the four always add up
                // to one.
                const float w[4] = {
                    float(255 - s.weights[1] - s.weights[2] - s.weights[3]) / 255.0f,
                    float(s.weights[1]) / 255.0f, float(s.weights[2]) / 255.0f,
                    float(s.weights[3]) / 255.0f};
                Vec3 sp = Vec3::Zero(), sn = Vec3::Zero(), st = Vec3::Zero();
                for (int i = 0; i < 4; ++i) {
                    const Mat34& m = bones[s.bones[i]];
                    // Positions take the translation, directions only the 3x3 part; nothing is
                    // normalised afterwards.
                    sp += w[i] * (m.leftCols<3>() * p + m.col(3));
                    sn += w[i] * (m.leftCols<3>() * n);
                    st += w[i] * (m.leftCols<3>() * t);
                }
                // Assigned after the loop, since each of the four bones needs the unskinned
                // values.
                p = sp, n = sn, t = st;
            }
            float* r = &results[size_t(v) * 10];
            Vec3::Map(r) = p;
            Vec3::Map(r + 3) = n;
            Vec3::Map(r + 6) = t;
            r[9] = T[4 * v + 3];
        }
        const uint32_t* indices = mesh.indices.Items();
        uint8_t* o = out.data();
        for (int32_t k = 0; k < scene.subset->indexCount; ++k, o += sizeof(MeshBatchVertex)) {
            const uint32_t v = indices[k];
            auto& vertex = *reinterpret_cast<MeshBatchVertex*>(o);
            // One copy of 24 bytes fills position and normal, so the normal must directly follow
            // the position in MeshBatchVertex.
            memcpy(vertex.position, &results[size_t(v) * 10], 24);
            vertex.colour = mesh.colours[v];
            memcpy(vertex.uv0, &mesh.uv0[v], 8);
            memcpy(vertex.tangent, &results[size_t(v) * 10 + 6], 16);
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kVertices);
}
BENCHMARK(BM_EigenSubset)->Arg(1)->Arg(3)->Arg(5)->Arg(7);

}  // namespace

int main(int argc, char** argv) {
    // The names are function name and argument; they must follow the Arg lists above.
    return RunWithPeerRatios(argc, argv,
                             {{"BM_DrawSubset/1", "BM_EigenSubset/1"},
                              {"BM_DrawSubset/3", "BM_EigenSubset/3"},
                              {"BM_DrawSubset/5", "BM_EigenSubset/5"},
                              {"BM_DrawSubset/7", "BM_EigenSubset/7"}});
}
