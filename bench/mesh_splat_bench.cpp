// Blood splats laid on a part of 5000 triangles (a gently waved wall of
// 50 x 50 quads of 0.2), with a splat model of 32 triangles and radius 0.5;
// its peer in the same run is the clip_pair calls of the same projections
// alone (every target triangle the flood reaches against every selected
// splat triangle). The ratio shows the share of the selection, adjacency and
// weld scans around the clipping. Prints milliseconds per splat.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "geometry/damage_definition.h"
#include "geometry/mesh_damage.h"
#include "geometry/mesh_splat.h"
#include "geometry/meshcut/mesh_projection.h"
#include "peer_ratio.h"
#include "runtime/base/mspace.h"
#include "runtime/base/mt_random.h"
#include "runtime/content/model_catalog.h"
#include "runtime/content/model_data.h"
#include "runtime/content/model_mesh.h"

using namespace geometry;

namespace {

// Measures what MeshSplat::Build costs beyond its clipping. MeshBlockWords lays out the wall and
// the splat as binary model blocks, and SplatHost owns them and answers the queries that Build
// makes through DecalHost. Work projects the same splat at the same 64 spots once, ahead of
// timing, and records which triangle pairs to clip; BM_ClipPairsOfOneSplat then replays just those
// clip_pair calls. One iteration stands for one splat in both benchmarks, so main can divide their
// times directly.
constexpr int kQuads = 50;
constexpr float kCell = 0.2f;
constexpr int kRim = 16;
constexpr float kSplatRadius = 0.5f;
constexpr int kSpots = 64;

// A model block: header (88 bytes), one 124-byte mesh, its attach point
// (whose radius bounds the mesh), positions, texture coordinates, indices,
// one subset over all indices and the 16-byte material record it names.
std::vector<uint32_t> MeshBlockWords(const std::vector<Vector3f>& positions,
                                     const std::vector<float>& uv,
                                     const std::vector<int32_t>& indices, float radius) {
    const uint32_t n = uint32_t(positions.size()), m = uint32_t(indices.size());
    // Byte offsets of the sections, each starting where the one before ends. For the wall (n =
    // 2601, m = 15,000) positions start at 236, texture coordinates at 31,448, indices at 52,256,
    // the subset at 112,256 and the material at 112,304, for 112,320 bytes in all.
    const uint32_t kMesh = 88, kBounds = kMesh + 124, kPositions = kBounds + 24;
    const uint32_t kUv = kPositions + 12 * n, kIndices = kUv + 8 * n, kSubset = kIndices + 4 * m;
    const uint32_t kMaterial = kSubset + 48, kEnd = kMaterial + 16;
    // Starts at zero, so an array that is not filled in below has count 0.
    std::vector<uint32_t> words(kEnd / 4, 0);
    auto* bytes = reinterpret_cast<uint8_t*>(words.data());
    const auto put = [&](uint32_t at, const void* value, size_t size) {
        memcpy(bytes + at, value, size);
    };
    // Writes a count and then an offset measured from the offset's own position. For array(32, 1,
    // 88) the offset at 36 is 88 - 36 = 52.
    const auto array = [&](uint32_t field, uint32_t count, uint32_t items) {
        const uint32_t offset = items - (field + 4);
        put(field, &count, 4);
        put(field + 4, &offset, 4);
    };
    array(32, 1, kMesh);
    array(kMesh, 1, kBounds);
    put(kBounds + 16, &radius, 4);
    array(kMesh + 24, n, kPositions);
    put(kPositions, positions.data(), 12 * n);
    array(kMesh + 56, n, kUv);
    put(kUv, uv.data(), 8 * n);
    array(kMesh + 80, m, kIndices);
    put(kIndices, indices.data(), 4 * m);
    array(kMesh + 112, 1, kSubset);
    put(kSubset + 4, &m, 4);
    // A lone offset without a count, again measured from its own field: 48 - 20 = 28.
    const uint32_t material = kMaterial - (kSubset + 20);
    put(kSubset + 20, &material, 4);
    return words;
}

// The 88 repeats kMesh in MeshBlockWords. The result points into words, so it lasts only as long
// as that vector keeps its storage.
const ModelMesh& FirstMesh(const std::vector<uint32_t>& words) {
    return *reinterpret_cast<const ModelMesh*>(reinterpret_cast<const uint8_t*>(words.data()) + 88);
}

// Holds the blocks and the part state that both benchmarks read. Several members point at others
// (splat.block into splatWords, part.triangleMaterials at material), so a host must not be copied
// or have its blocks rebuilt while in use.
class SplatHost : public DecalHost {
public:
    std::vector<uint32_t> wallWords, splatWords, definitionWords;
    LoadedElement splat;
    ModelPartState part;
    int32_t material = 0;
    // Build reaches this pointer through DecalSlot and leaves its decal set here; the host deletes
    // the set at the end.
    DecalSet* slot = nullptr;
    MtRandom random;

    SplatHost() {
        std::vector<Vector3f> positions;
        std::vector<float> uv;
        std::vector<int32_t> indices;
        // 51 x 51 = 2601 vertices, with j running fastest, so a step in y adds 1 to the index and
        // a step in x adds 51.
        for (int i = 0; i <= kQuads; ++i) {
            for (int j = 0; j <= kQuads; ++j) {
                const float x = kCell * i, y = kCell * j;
                positions.push_back({x, y, 0.05f * std::sin(1.3f * x) * std::cos(0.7f * y)});
                uv.insert(uv.end(), {x, y});
            }
        }
        for (int i = 0; i < kQuads; ++i) {
            for (int j = 0; j < kQuads; ++j) {
                // The corners in turn around the quad: for i = 1, j = 2 they are 53, 104, 105 and
                // 54. This order makes both triangles face +z, the side that the hit normal points
                // to.
                const int32_t a = i * (kQuads + 1) + j, b = a + kQuads + 1, c = b + 1, d = a + 1;
                indices.insert(indices.end(), {a, b, c, a, c, d});
            }
        }
        wallWords = MeshBlockWords(positions, uv, indices, 10.0f);
        BuildSplat();
        BuildDefinitions();
        part.triangleMaterials = &material;
        part.triangleMaterialCount = 1;
        random.Seed(3);
    }
    ~SplatHost() override { delete slot; }

    // A dome of kRim triangles over a cap of kRim facing away, texture
    // coordinates from x and y.
    void BuildSplat() {
        std::vector<Vector3f> positions = {{0.0f, 0.0f, 0.1f}};
        std::vector<int32_t> indices;
        for (int k = 0; k < kRim; ++k) {
            const double a = 2 * M_PI * k / kRim;
            positions.push_back(
                {float(kSplatRadius * std::cos(a)), float(kSplatRadius * std::sin(a)), 0.05f});
            // The modulo closes the ring: the last triangle is 0, 16, 1.
            indices.insert(indices.end(), {0, 1 + k, 1 + (k + 1) % kRim});
        }
        const int32_t cap = int32_t(positions.size());
        positions.push_back({0.0f, 0.0f, -0.05f});
        for (int32_t k = 0; k < kRim; ++k) {
            // The two rim vertices are swapped compared with the dome, which turns these triangles
            // towards -z.
            indices.insert(indices.end(), {cap, 1 + (k + 1) % kRim, 1 + k});
        }
        std::vector<float> uv;
        for (const Vector3f& p : positions) {
            // Maps -0.5..0.5 to 0..1, so the centre of the splat gets 0.5, 0.5.
            uv.insert(uv.end(), {0.5f + p.x / (2 * kSplatRadius), 0.5f + p.y / (2 * kSplatRadius)});
        }
        splatWords = MeshBlockWords(positions, uv, indices, kSplatRadius);
        splat.block = reinterpret_cast<ModelData*>(splatWords.data());
    }
    // One entry with one splat variant (catalog entry 0).
    void BuildDefinitions() {
        // A 60-byte header, an 80-byte entry and one variant word at 140. Offsets are again
        // measured from their own field, hence 60 - 36 and 140 - 56. The variant word keeps its
        // zero from assign.
        constexpr uint32_t kEntries = 60, kVariants = kEntries + 80;
        definitionWords.assign((kVariants + 4) / 4, 0);
        auto* bytes = reinterpret_cast<uint8_t*>(definitionWords.data());
        const auto word = [&](uint32_t at, uint32_t value) { memcpy(bytes + at, &value, 4); };
        word(32, 1);
        word(36, kEntries - 36);
        word(52, 1);
        word(56, kVariants - 56);
        word(kEntries + 48, 1);
    }

    // An 8 x 8 grid with a step of 0.9, from (1.13, 1.07) to (7.43, 7.37). With a radius of 0.5
    // each splat stays well inside the 10 x 10 wall.
    Vector3f Spot(int spot) const {
        return {1.13f + 0.9f * float(spot % 8), 1.07f + 0.9f * float(spot / 8), 0.0f};
    }

    uint32_t ModelFlags(const ModelPartState&) override { return 0; }
    DecalSet** DecalSlot(const ModelPartState&) override { return &slot; }
    // Index 0 is the one material there is; out is reset even when the answer is false.
    bool Material(const ModelPartState&, int32_t m, DecalMaterial& out) override {
        out = {};
        return m == 0;
    }
    bool HasLightGroups(const ModelPartState&) override { return false; }
    int32_t SubsetCount(const ModelPartState&) override { return 0; }
    const DecalSubset* Subset(const ModelPartState&, int32_t) override { return nullptr; }
    GeometryTree* Tree() override { return nullptr; }
    LightSampler* Sampler() override { return nullptr; }
    const ModelMesh* PartMesh(const ModelPartState&) override { return &FirstMesh(wallWords); }
    // Ignores the variant number, as there is a single splat model.
    const LoadedElement* VariantModel(int32_t) override { return &splat; }
    MtRandom& Random() override { return random; }
};

SplatHost& Host() {
    static SplatHost host;
    return host;
}

void BM_MeshSplatBuild(benchmark::State& state) {
    SplatHost& host = Host();
    // The host is installed for the length of the loop and the previous one put back after it.
    DecalHost* previous = SetDecalHost(&host);
    int spot = 0;
    int64_t vertices = 0;
    for (auto _ : state) {
        MeshDamage md;
        md.shape = &host.part;
        md.hitPoint = host.Spot(spot);
        spot = (spot + 1) % kSpots;
        md.hitNormal = {0, 0, 1};
        md.triangle = 0;
        md.definitions = host.definitionWords.data();
        md.definitionsSize = uint32_t(4 * host.definitionWords.size());
        md.definition = 0;
        MeshSplat::Build(md);
        vertices += md.record.vertexCount;
        // Every spot stays uncovered, so each splat is laid.
        host.slot->vertexCount = 0;
        // Empties the set but keeps it for the next iteration. Otherwise the splats would pile up,
        // and after 64 iterations the spots would come round again already covered.
        host.slot->records.SetCount(0);
    }
    SetDecalHost(previous);
    benchmark::DoNotOptimize(vertices);
    state.SetItemsProcessed(state.iterations());
    state.counters["vertices"] = double(vertices) / double(state.iterations());
}
BENCHMARK(BM_MeshSplatBuild);

// The projections of the splats above (without their random roll) and the
// clip_pair calls of each: every target the flood reaches against every
// selected splat triangle.
struct ClipWork {
    mesh_projection m = {};
    std::vector<int32_t> targets, shapes;  // three indices each
};

template <typename T>
void Fill(ProjectionList<T>& list, const std::vector<T>& items) {
    list.count = int32_t(items.size());
    ResizeBlock(&list.data, sizeof(T) * items.size());
    memcpy(static_cast<void*>(list.data), items.data(), sizeof(T) * items.size());
}

std::vector<ClipWork>& Work() {
    // Runs once, on the first call. BM_ClipPairsOfOneSplat makes that call before its loop, so the
    // projections are not timed.
    static std::vector<ClipWork> work = [] {
        SplatHost& host = Host();
        const ModelMesh& wall = FirstMesh(host.wallWords);
        const ModelMesh& splat = FirstMesh(host.splatWords);
        std::vector<ClipWork> all(kSpots);
        for (int spot = 0; spot < kSpots; ++spot) {
            ClipWork& w = all[size_t(spot)];
            std::vector<int32_t> indices(wall.indices.begin(), wall.indices.end());
            std::vector<Vector3f> positions, shape;
            for (const Float3& p : wall.positions) positions.push_back({p.x, p.y, p.z});
            const Vector3f at = host.Spot(spot);
            for (const Float3& p : splat.positions) {
                // A fixed quarter turn about z, then the move to the spot: the rim point (0.5, 0,
                // 0.05) at spot 0 lands at (1.13, 0.57, 0.05).
                shape.push_back({at.x + p.y, at.y - p.x, at.z + p.z});  // X = (0, -1, 0)
            }
            Fill(w.m.target_indices, indices);
            Fill(w.m.target_positions, positions);
            Fill(w.m.shape_indices,
                 std::vector<int32_t>(splat.indices.begin(), splat.indices.end()));
            Fill(w.m.shape_positions, shape);
            w.m.direction = {0, 0, 1};
            w.m.target_facing_limit = 0.1f;
            w.m.shape_facing_limit = 0.258819f;
            // Must come after the lists, direction and limits are set; the selections, seed and
            // polygons read below are its results.
            w.m.project();
            // The fill clips its start triangle, every target that kept a polygon and
            // every neighbour of one.
            const int32_t* selected = w.m.selected_target_indices.data;
            const int32_t triangles = w.m.selected_target_count / 3;
            // One slot per triangle edge, with -1 where no neighbour lies across it.
            std::vector<int32_t> adjacency(size_t(w.m.selected_target_count));
            w.m.build_adjacency(adjacency.data());
            // The seed is put in first because it counts even if it kept no polygon. The set makes
            // a triangle reached from several neighbours count once.
            std::set<int32_t> visited = {w.m.seed};
            for (int32_t t = 0; t < triangles; ++t) {
                for (int32_t p = 0; p < w.m.polygon_count; ++p) {
                    // Finds out whether target t kept a polygon by comparing its three vertex
                    // indices, in order, with those stored for polygon p. The first match is
                    // enough, hence the break below.
                    if (!std::equal(selected + 3 * t, selected + 3 * t + 3,
                                    std::vector<int32_t>{w.m.polygon_triangles[0].data[p],
                                                         w.m.polygon_triangles[1].data[p],
                                                         w.m.polygon_triangles[2].data[p]}
                                        .begin())) {
                        continue;
                    }
                    visited.insert(t);
                    for (int k = 0; k < 3; ++k) {
                        if (adjacency[size_t(3 * t + k)] != -1) {
                            visited.insert(adjacency[size_t(3 * t + k)]);
                        }
                    }
                    break;
                }
            }
            for (const int32_t t : visited) {
                w.targets.insert(w.targets.end(), selected + 3 * t, selected + 3 * t + 3);
            }
            w.shapes.assign(w.m.selected_shape_indices.data,
                            w.m.selected_shape_indices.data + w.m.selected_shape_count);
        }
        return all;
    }();
    return work;
}

void BM_ClipPairsOfOneSplat(benchmark::State& state) {
    std::vector<ClipWork>& work = Work();
    int spot = 0;
    int64_t points = 0;
    for (auto _ : state) {
        ClipWork& w = work[size_t(spot)];
        spot = (spot + 1) % kSpots;
        for (size_t t = 0; t < w.targets.size(); t += 3) {
            for (size_t s = 0; s < w.shapes.size(); s += 3) {
                // Each pair starts with empty point and polygon lists and a newly opened polygon,
                // so the output does not grow from pair to pair. This overwrites the polygons from
                // project(), which Work has already evaluated.
                w.m.point_count = 0;
                w.m.polygon_count = 0;
                w.m.open_polygon();
                w.m.clip_pair(&w.targets[t], &w.shapes[s], 0);
                points += w.m.point_count;
            }
        }
    }
    benchmark::DoNotOptimize(points);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClipPairsOfOneSplat);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    PeerRatioReporter reporter(
        std::vector<PeerPair>{{"BM_MeshSplatBuild", "BM_ClipPairsOfOneSplat"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The checks for times above zero leave out a line when a benchmark has no time to report, and
    // keep the ratio from dividing by zero.
    const double build = reporter.Seconds("BM_MeshSplatBuild");
    const double clips = reporter.Seconds("BM_ClipPairsOfOneSplat");
    if (build > 0.0)
        std::printf("MeshSplat::Build on 5000 triangles: %.4f ms per splat\n", 1e3 * build);
    if (build > 0.0 && clips > 0.0) {
        std::printf("MeshSplat::Build / its clip_pair calls time ratio: %.2f (target <= 3)\n",
                    build / clips);
    }
    benchmark::Shutdown();
    // Comes after the runs, since the peer clips with these arrays. If the peer did not run, this
    // call builds the work first and then frees it.
    for (ClipWork& w : Work()) w.m.free_arrays();
    return 0;
}
