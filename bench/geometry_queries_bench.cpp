// Ray and distance queries of the geometry tree on a scene of 100k
// triangles (100 placed closed meshes of 1000 triangles), with Embree's
// single-ray rtcIntersect1 on the same world triangles and the same rays
// in the same run. Prints rays and distance queries per second and how
// many times slower (>1) the tree's rays are than Embree's.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "geometry/geometry_filter.h"
#include "geometry/geometry_tree.h"
#include "geometry/shape_mesh_block.h"

#if GEOMETRY_QUERIES_BENCH_EMBREE
#include <embree3/rtcore.h>
#endif

using namespace geometry;

namespace {

constexpr int kShapes = 100;
constexpr int kRings = 21;
constexpr int kSegments = 25;  // 2 x 25 + 2 x 25 x 19 = 1000 triangles
constexpr int kQueries = 4096;
constexpr double kSceneSize = 60.0;

// A closed sphere with a little noise on the radius.
void NoisySphere(TriMesh& mesh, float r, std::mt19937& random) {
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    const double pi = 3.14159265358979323846;
    const Vector3f top = {0, 0, r}, bottom = {0, 0, -r};
    mesh.vertices.AppendN(&top, 1);
    for (int i = 1; i < kRings; ++i) {
        for (int j = 0; j < kSegments; ++j) {
            const double theta = pi * i / kRings, phi = 2 * pi * j / kSegments;
            const float rr = r * (1.0f + noise(random));
            const Vector3f v = {float(rr * std::sin(theta) * std::cos(phi)),
                                float(rr * std::sin(theta) * std::sin(phi)),
                                float(rr * std::cos(theta))};
            mesh.vertices.AppendN(&v, 1);
        }
    }
    mesh.vertices.AppendN(&bottom, 1);
    const auto at = [](int ring, int j) {
        return uint32_t(1 + (ring - 1) * kSegments + j % kSegments);
    };
    for (int j = 0; j < kSegments; ++j) {
        const uint32_t t[3] = {0, at(1, j), at(1, j + 1)};
        mesh.indices.AppendN(t, 3);
    }
    for (int i = 1; i + 1 < kRings; ++i) {
        for (int j = 0; j < kSegments; ++j) {
            uint32_t q[6];
            WriteQuadIndices(q, at(i, j), at(i + 1, j), at(i + 1, j + 1), at(i, j + 1));
            mesh.indices.AppendN(q, 6);
        }
    }
    const uint32_t last = uint32_t(mesh.vertices.count - 1);
    for (int j = 0; j < kSegments; ++j) {
        const uint32_t t[3] = {last, at(kRings - 1, j + 1), at(kRings - 1, j)};
        mesh.indices.AppendN(t, 3);
    }
}

struct Scene {
    GeometryTree tree;
    std::vector<ShapeMeshBlock*> blocks;
    std::vector<ShapeRayIndex*> rayCopies;
    std::vector<std::unique_ptr<Transform34f>> placements;
    std::vector<std::unique_ptr<GeometryShape>> shapes;
    std::vector<float> worldVertices;  // three floats per triangle corner
    std::vector<Vector3d> origins, directions, points;
    int triangles = 0;
    double blockBytes = 0.0, copyBytes = 0.0;

    Scene() {
        std::mt19937 random(17);
        std::uniform_real_distribution<double> value(-1.0, 1.0);
        std::uniform_real_distribution<float> radius(1.0f, 3.0f);
        std::vector<Vector3d> centres;
        for (int s = 0; s < kShapes; ++s) {
            TriMesh mesh;
            NoisySphere(mesh, radius(random), random);
            Vector3d axis = {value(random), value(random), value(random) + 1.5};
            axis.Scale(1.0 / std::sqrt(axis.LengthSquared()));
            Transform3d t;
            t.axes.SetAxisAngleVector(3.0 * value(random), axis);
            t.translation = {0.5 * kSceneSize * value(random), 0.5 * kSceneSize * value(random),
                             0.5 * kSceneSize * value(random)};
            centres.push_back(t.translation);
            auto placement = std::make_unique<Transform34f>();
            placement->FromDouble(t);
            ShapeMeshBlock* block = BuildShapeMeshBlock(mesh, true);
            auto shape = std::make_unique<GeometryShape>();
            shape->triangleMesh = &block->mesh;
            shape->meshIndex = &block->index;
            rayCopies.push_back(BuildShapeRayIndex(block->mesh, block->index));
            shape->rayIndex = rayCopies.back();
            blockBytes += MemBlockSize(block);
            copyBytes += rayCopies.back() != nullptr ? rayCopies.back()->bytes : 0;
            shape->transform = placement.get();
            shape->UpdateWorldBounds();
            GeometryTree::Insert(tree.groups[0], *shape);
            for (uint32_t i = 0; i < block->mesh.indices.count; ++i) {
                const Vector3f& v = block->mesh.vertices[uint32_t(block->mesh.indices[i])];
                const Matrix3f& a = placement->axes;
                const Vector3f& o = placement->translation;
                worldVertices.push_back(float(double(v.x) * a.axisX.x + double(v.y) * a.axisY.x +
                                              double(v.z) * a.axisZ.x + o.x));
                worldVertices.push_back(float(double(v.x) * a.axisX.y + double(v.y) * a.axisY.y +
                                              double(v.z) * a.axisZ.y + o.y));
                worldVertices.push_back(float(double(v.x) * a.axisX.z + double(v.y) * a.axisY.z +
                                              double(v.z) * a.axisZ.z + o.z));
            }
            triangles += block->mesh.TriangleCount();
            blocks.push_back(block);
            placements.push_back(std::move(placement));
            shapes.push_back(std::move(shape));
        }
        // Half the rays aim at a shape, half go anywhere.
        for (int i = 0; i < kQueries; ++i) {
            const Vector3d o = {0.6 * kSceneSize * value(random), 0.6 * kSceneSize * value(random),
                                0.6 * kSceneSize * value(random)};
            Vector3d target = {0.5 * kSceneSize * value(random), 0.5 * kSceneSize * value(random),
                               0.5 * kSceneSize * value(random)};
            if (i % 2 == 0) target = centres[random() % centres.size()];
            Vector3d d;
            target.Subtract(o, d);
            origins.push_back(o);
            directions.push_back(d);
            points.push_back({0.5 * kSceneSize * value(random), 0.5 * kSceneSize * value(random),
                              0.5 * kSceneSize * value(random)});
        }
        GeometryTree::Refresh(tree.groups[0]);
    }
    ~Scene() {
        for (auto& s : shapes) s->Unlink();
        for (ShapeRayIndex* r : rayCopies) FreeShapeRayIndex(r);
        for (ShapeMeshBlock* b : blocks) MemFree(b);
    }
};

Scene& SharedScene() {
    static Scene scene;
    return scene;
}

void BM_GeometryTreeRay(benchmark::State& state) {
    Scene& scene = SharedScene();
    int i = 0, hits = 0;
    double visits = 0.0, tested = 0.0;
    for (auto _ : state) {
        RayFilter filter;
        filter.origin = scene.origins[i];
        filter.direction = scene.directions[i];
        hits += GeometryTree::RayQuery(scene.tree.groups[0], filter) ? 1 : 0;
        visits += filter.visits;
        tested += filter.elementsTested;
        i = (i + 1) % kQueries;
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
    state.counters["triangles"] = scene.triangles;
    state.counters["visits"] = visits / double(state.iterations());
    state.counters["tested"] = tested / double(state.iterations());
    // Bytes per shape of the stored block and of the copy that rays walk.
    state.counters["block_bytes"] = scene.blockBytes / kShapes;
    state.counters["copy_bytes"] = scene.copyBytes / kShapes;
}
BENCHMARK(BM_GeometryTreeRay);

void BM_GeometryTreeDistance(benchmark::State& state) {
    Scene& scene = SharedScene();
    int i = 0;
    double sum = 0.0;
    for (auto _ : state) {
        DistanceFilter filter;
        filter.point = scene.points[i];
        GeometryTree::DistanceQuery(scene.tree.groups[0], filter);
        sum += filter.bestSquared;
        i = (i + 1) % kQueries;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GeometryTreeDistance);

#if GEOMETRY_QUERIES_BENCH_EMBREE

struct EmbreeScene {
    RTCDevice device = nullptr;
    RTCScene scene = nullptr;

    explicit EmbreeScene(const Scene& source) {
        device = rtcNewDevice("threads=1");
        scene = rtcNewScene(device);
        RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
        const size_t corners = source.worldVertices.size() / 3;
        auto* vertices = static_cast<float*>(rtcSetNewGeometryBuffer(
            geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), corners));
        auto* indices = static_cast<unsigned*>(
            rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3,
                                    3 * sizeof(unsigned), corners / 3));
        for (size_t i = 0; i < corners; ++i) {
            vertices[3 * i] = source.worldVertices[3 * i];
            vertices[3 * i + 1] = source.worldVertices[3 * i + 1];
            vertices[3 * i + 2] = source.worldVertices[3 * i + 2];
            indices[i] = unsigned(i);
        }
        rtcCommitGeometry(geometry);
        rtcAttachGeometry(scene, geometry);
        rtcReleaseGeometry(geometry);
        rtcCommitScene(scene);
    }
    ~EmbreeScene() {
        rtcReleaseScene(scene);
        rtcReleaseDevice(device);
    }
};

void BM_EmbreeIntersect1(benchmark::State& state) {
    Scene& source = SharedScene();
    static EmbreeScene embree(source);
    int i = 0, hits = 0;
    for (auto _ : state) {
        RTCIntersectContext context;
        rtcInitIntersectContext(&context);
        RTCRayHit rh;
        rh.ray.org_x = float(source.origins[i].x);
        rh.ray.org_y = float(source.origins[i].y);
        rh.ray.org_z = float(source.origins[i].z);
        rh.ray.dir_x = float(source.directions[i].x);
        rh.ray.dir_y = float(source.directions[i].y);
        rh.ray.dir_z = float(source.directions[i].z);
        rh.ray.tnear = 0.0f;
        rh.ray.tfar = std::numeric_limits<float>::infinity();
        rh.ray.time = 0.0f;
        rh.ray.mask = 0xFFFFFFFFu;
        rh.ray.id = 0;
        rh.ray.flags = 0;
        rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
        rtcIntersect1(embree.scene, &context, &rh);
        hits += rh.hit.geomID != RTC_INVALID_GEOMETRY_ID ? 1 : 0;
        i = (i + 1) % kQueries;
    }
    benchmark::DoNotOptimize(hits);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EmbreeIntersect1);

#endif

class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Iteration) {
                times_[run.run_name.str()] = run.GetAdjustedCPUTime() / 1e9;  // ns per query
            }
        }
    }
    void PrintRate(const char* label, const std::string& name) const {
        auto a = times_.find(name);
        if (a != times_.end() && a->second > 0.0) {
            std::printf("%s per second: %.0f\n", label, 1.0 / a->second);
        }
    }
    void PrintRatio(const char* label, const std::string& ours, const std::string& theirs) const {
        auto a = times_.find(ours), b = times_.find(theirs);
        if (a != times_.end() && b != times_.end() && b->second > 0.0) {
            std::printf("%s time ratio: %.2f\n", label, a->second / b->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRate("GeometryTree::RayQuery rays", "BM_GeometryTreeRay");
    reporter.PrintRate("GeometryTree::DistanceQuery queries", "BM_GeometryTreeDistance");
    reporter.PrintRate("Embree rtcIntersect1 rays", "BM_EmbreeIntersect1");
    reporter.PrintRatio("GeometryTree::RayQuery / Embree rtcIntersect1", "BM_GeometryTreeRay",
                        "BM_EmbreeIntersect1");
    benchmark::Shutdown();
    return 0;
}
