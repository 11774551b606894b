// Light probes with 92 directions on a scene of 100k triangles (100 placed
// closed meshes of 1000 triangles, with the ray index copies that loaded
// shapes carry), with Embree's single-ray rtcIntersect1 on the same rays in
// the same run; and hit decals laid on a part of 5000 triangles. Prints
// probes per second, how many times slower (>1) a probe's rays are than
// Embree's, and milliseconds per decal.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "geometry/damage_definition.h"
#include "geometry/geometry_tree.h"
#include "geometry/light_sampler.h"
#include "geometry/mesh_damage.h"
#include "geometry/shape_mesh_block.h"
#include "geometry/shape_ray_index.h"
#include "peer_ratio.h"
#include "runtime/base/mt_random.h"
#include "runtime/content/model_catalog.h"
#include "runtime/content/model_data.h"
#include "runtime/content/model_mesh.h"
#include "sphere_field.h"

using namespace geometry;

namespace {

constexpr int kShapes = 100;
constexpr int kProbePoints = 256;
// Probe points take 0.45 of this on either side of the origin, so each coordinate lies between -27
// and 27.
constexpr double kSceneSize = 60.0;

// Members are initialised in declaration order, so random must stay ahead of field, which is built
// from it. The sampler, zone map and zone hold plain pointers to sibling members; a copied or
// moved scene would still point into the old one, which is why the shared scene is handed out by
// reference.
struct ProbeScene {
    std::mt19937 random{17};
    bench::SphereField field{random, kShapes, kSceneSize};
    std::vector<Vector3d> points;
    AreaLightParams area;
    LightZone zone = {};
    LightZoneMap zones;
    LightSampler sampler;

    ProbeScene() {
        std::uniform_real_distribution<double> value(-1.0, 1.0);
        for (int i = 0; i < kProbePoints; ++i) {
            points.push_back({0.45 * kSceneSize * value(random), 0.45 * kSceneSize * value(random),
                              0.45 * kSceneSize * value(random)});
        }
        area.SetParameter("ambientColor", EffectParam::MakeColour({0.4f, 0.4f, 0.5f}));
        area.SetParameter("ambientType", EffectParam::MakeNumber(1.0f));
        area.SetParameter("ambientOcclusion", EffectParam::MakeNumber(4.0f));
        area.SetParameter("skyColor", EffectParam::MakeColour({0.6f, 0.7f, 1.0f}));
        // The sampler reaches the light parameters through a chain: its zone map lists this single
        // zone, and the zone points to the area.
        zone.area = &area;
        zones.zones = &zone;
        zones.zoneCount = 1;
        sampler.tree = &field.tree;
        sampler.zones = &zones;
        // The Embree benchmark walks the sampler's directions too, so another level here changes
        // the work on both sides, while the 92 in the benchmark names and printed lines stays
        // fixed.
        sampler.BuildSphere(3);
    }
};

// Built on the first call and then shared by both probe benchmarks and main, so the two sides see
// the same shapes, points and directions. The benchmarks call it before their loops, which keeps
// the build out of the timing.
ProbeScene& SharedProbeScene() {
    static ProbeScene scene;
    return scene;
}

void BM_LightProbe92(benchmark::State& state) {
    ProbeScene& scene = SharedProbeScene();
    int i = 0;
    float sum = 0.0f;
    for (auto _ : state) {
        LightProbeQuery q;
        q.point = scene.points[size_t(i)];
        LightProbe probe = {};
        SampleSceneLight(scene.sampler, q, probe);
        // Summing one component of each result, and handing the sum to DoNotOptimize at the end,
        // keeps the compiler from dropping the probes.
        sum += probe.average.x;
        i = (i + 1) % kProbePoints;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LightProbe92);

#if BENCH_EMBREE

// The probe's rays alone: one rtcIntersect1 per direction.
void BM_EmbreeProbeRays92(benchmark::State& state) {
    ProbeScene& source = SharedProbeScene();
    // The benchmark library may call this function several times while it settles the iteration
    // count; the static keeps the Embree scene from being rebuilt each time.
    static bench::EmbreeField embree(source.field);
    const Vector3fArray& directions = source.sampler.directions;
    int i = 0, hits = 0;
    for (auto _ : state) {
        const Vector3d& p = source.points[size_t(i)];
        const float origin[3] = {float(p.x), float(p.y), float(p.z)};
        // One iteration covers all the directions of one point, so its time compares directly with
        // one iteration of BM_LightProbe92.
        for (int d = 0; d < directions.count; ++d) {
            const float direction[3] = {directions[d].x, directions[d].y, directions[d].z};
            hits += embree.Hits(origin, direction) ? 1 : 0;
        }
        i = (i + 1) % kProbePoints;
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmbreeProbeRays92);

#endif

// A wall of 50 x 50 quads (5000 triangles) under a host with one decal
// variant of radius 0.5.
class WallHost : public DecalHost {
public:
    GeometryTree tree;
    ShapeMeshBlock* block = nullptr;
    ModelPartState part;
    std::vector<int32_t> materials, ids;
    // DecalSlot gives out the address of this pointer, so it starts null, and the destructor
    // deletes whatever set it holds at the end.
    DecalSet* slot = nullptr;
    // Both blocks are kept as 32-bit words for alignment and filled through byte offsets.
    std::vector<uint32_t> variantWords;
    std::vector<uint32_t> definitionWords;
    LoadedElement variant;
    MtRandom random;

    WallHost() {
        TriMesh mesh;
        for (int i = 0; i < 50; ++i) {
            for (int j = 0; j < 50; ++j) {
                // Each quad brings its own four vertices, so the wall has 10,000 of them for its
                // 5000 triangles. It spans 0 to 10 in x and y, at z = 0.
                const uint32_t base = uint32_t(mesh.vertices.count);
                const Vector3f v[4] = {{0.2f * i, 0.2f * j, 0},
                                       {0.2f * (i + 1), 0.2f * j, 0},
                                       {0.2f * (i + 1), 0.2f * (j + 1), 0},
                                       {0.2f * i, 0.2f * (j + 1), 0}};
                mesh.vertices.AppendN(v, 4);
                uint32_t q[6];
                WriteQuadIndices(q, base, base + 1, base + 2, base + 3);
                mesh.indices.AppendN(q, 6);
            }
        }
        mesh.BuildEdges();
        const int n = mesh.indices.count / 3;
        // Material 0 is the one index that Material() below accepts.
        materials.assign(size_t(n), 0);
        for (int i = 0; i < n; ++i) ids.push_back(i);
        block = BuildShapeMeshBlock(mesh, false, materials.data());
        // The part only borrows the mesh block and the two vectors, so neither vector may be
        // resized once these pointers are set.
        part.shape.triangleMesh = &block->mesh;
        part.shape.meshIndex = &block->index;
        part.triangleMaterials = materials.data();
        part.triangleMaterialCount = n;
        part.triangleIds = ids.data();
        part.triangleIdCount = n;
        // The bounds come from the mesh, so they are updated after the mesh pointers are set and
        // before the shape enters the tree.
        part.shape.UpdateWorldBounds();
        GeometryTree::Insert(tree.groups[0], part.shape);
        BuildVariant();
        BuildDefinitions();
        random.Seed(3);
    }
    ~WallHost() override {
        delete slot;
        // The shape leaves the tree before the block that holds its mesh is freed.
        part.shape.Unlink();
        MemFree(block);
    }

    // Model header (88 bytes), one 124-byte mesh, its attach point (whose
    // radius bounds the decal) and a flat box of eight positions.
    void BuildVariant() {
        // The mesh record lies at byte 88, the attach point at 212 and the positions at 236; with
        // 96 bytes of positions the block is 332 bytes, or 83 words.
        constexpr uint32_t kMesh = 88, kBounds = kMesh + 124, kPositions = kBounds + 24;
        variantWords.assign((kPositions + 96) / 4, 0);
        auto* bytes = reinterpret_cast<uint8_t*>(variantWords.data());
        const auto word = [&](uint32_t at, uint32_t value) { memcpy(bytes + at, &value, 4); };
        word(32, 1);
        // Each list is a count followed by an offset that is measured from the offset field
        // itself. Here byte 36 holds 88 - 36 = 52, and 36 + 52 leads back to the mesh at 88.
        word(36, kMesh - 36);
        word(kMesh, 1);
        word(kMesh + 4, kBounds - (kMesh + 4));
        const float radius = 0.5f;
        memcpy(bytes + kBounds + 16, &radius, 4);
        word(kMesh + 24, 8);
        word(kMesh + 28, kPositions - (kMesh + 28));
        for (int i = 0; i < 8; ++i) {
            // The low three bits of i pick the signs of x, y and z, so i = 5 gives the corner
            // (0.3, -0.2, 0.05).
            const float v[3] = {(i & 1) ? 0.3f : -0.3f, (i & 2) ? 0.2f : -0.2f,
                                (i & 4) ? 0.05f : -0.05f};
            memcpy(bytes + kPositions + 12 * i, v, 12);
        }
        // The model is read straight out of variantWords, which therefore must outlive it and keep
        // its size.
        variant.block = reinterpret_cast<ModelData*>(bytes);
    }
    // One entry with three variants, all the same model (catalog entry 0).
    void BuildDefinitions() {
        // The entry starts at byte 60 and the variant list at 140, 152 bytes in all. The three
        // variant words are left at zero by the fill below, and that is what makes them name
        // catalog entry 0.
        constexpr uint32_t kEntries = 60, kVariants = kEntries + 80;
        definitionWords.assign((kVariants + 12) / 4, 0);
        auto* bytes = reinterpret_cast<uint8_t*>(definitionWords.data());
        const auto word = [&](uint32_t at, uint32_t value) { memcpy(bytes + at, &value, 4); };
        word(32, 1);
        word(36, kEntries - 36);
        word(52, 3);
        word(56, kVariants - 56);
        word(kEntries + 36, 3);
    }

    uint32_t ModelFlags(const ModelPartState&) override { return 0; }
    // The same slot serves whichever part is asked about, so all hits collect in one set.
    DecalSet** DecalSlot(const ModelPartState&) override { return &slot; }
    bool Material(const ModelPartState&, int32_t m, DecalMaterial& out) override {
        out = {};
        return m == 0;
    }
    bool HasLightGroups(const ModelPartState&) override { return false; }
    int32_t SubsetCount(const ModelPartState&) override { return 0; }
    const DecalSubset* Subset(const ModelPartState&, int32_t) override { return nullptr; }
    GeometryTree* Tree() override { return &tree; }
    LightSampler* Sampler() override { return nullptr; }
    const LoadedElement* VariantModel(int32_t) override { return &variant; }
    MtRandom& Random() override { return random; }
};

void BM_MeshDamageApply(benchmark::State& state) {
    // The wall and its decals outlive a single call, so later calls of this benchmark go on with
    // the set that earlier ones filled.
    static WallHost host;
    // The host is installed globally for the run, and the previous one is put back after the loop.
    DecalHost* previous = SetDecalHost(&host);
    // Hits go round 256 spots; a repeated hit replaces the decals on its
    // spot, so the set stays near 256 decals however long the run.
    int spot = 0;
    int64_t vertices = 0;
    for (auto _ : state) {
        MeshDamage md;
        md.shape = &host.part;
        // The spots form a 16 x 16 grid with a step of 0.5: spot 37 is column 5, row 2, at (3.63,
        // 2.07). The last column is at 8.63 and the last row at 8.57, so a decal of radius 0.5
        // stays clear of the wall's borders.
        md.hitPoint = {1.13f + 0.5f * float(spot % 16), 1.07f + 0.5f * float(spot / 16), 0.0f};
        spot = (spot + 1) % 256;
        md.hitNormal = {0, 0, 1};
        // The same triangle is named for each spot; all triangles of the wall share one plane and
        // one material.
        md.triangle = 0;
        md.definitions = host.definitionWords.data();
        md.definitionsSize = uint32_t(4 * host.definitionWords.size());
        md.definition = 0;
        md.Apply();
        vertices += md.record.vertexCount;
    }
    SetDecalHost(previous);
    benchmark::DoNotOptimize(vertices);
    state.SetItemsProcessed(state.iterations());
    state.counters["decals"] = double(host.slot != nullptr ? host.slot->records.count : 0);
}
BENCHMARK(BM_MeshDamageApply);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    PeerRatioReporter reporter({});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // A benchmark may not have run, because of a filter or a build without Embree. The tests for a
    // time above zero leave out its lines and keep the divisions away from zero.
    const double probe = reporter.Seconds("BM_LightProbe92");
    const double embree = reporter.Seconds("BM_EmbreeProbeRays92");
    const double apply = reporter.Seconds("BM_MeshDamageApply");
    std::printf("scene triangles: %d\n", SharedProbeScene().field.triangles);
    if (probe > 0.0) std::printf("SampleSceneLight probes (92 rays) per second: %.0f\n", 1 / probe);
    if (embree > 0.0) std::printf("Embree rtcIntersect1 x 92 per second: %.0f\n", 1 / embree);
    if (probe > 0.0 && embree > 0.0) {
        // Both times are for one probe's worth of rays, so the quotient needs no scaling: 0.3 ms
        // against 0.1 ms prints 3.00.
        std::printf("SampleSceneLight / Embree rtcIntersect1 x 92 time ratio: %.2f (target <= 6)\n",
                    probe / embree);
    }
    if (apply > 0.0) std::printf("MeshDamage::Apply on 5000 triangles: %.4f ms\n", 1e3 * apply);
    benchmark::Shutdown();
    return 0;
}
