// Model culling: the culling pass (CullParts) of 1,000 placed models of 4
// parts with 4 attach points each, for 2 views whose zone tests are
// frustum tests (no visibility sets). The peer is the plain loop of
// render::Frustum sphere tests over the same attach points, each placed in
// the world by its joint as the pass does; the ratio of the two is printed
// (target: 3 or less). A second peer tests spheres placed beforehand, the
// bare cost of the tests.
#include <benchmark/benchmark.h>

#include <memory>
#include <new>
#include <vector>

#include "model/instance/model_instance.h"
#include "model_block_writer/model_block_writer.h"
#include "peer_ratio.h"
#include "render/camera.h"
#include "render/frustum.h"

using namespace model;

namespace {

// Times a culling pass over 1000 instances of one small model and sets it against plain sphere
// tests over the same points. Models owns the model block, the instances and the scene, and
// MakeViews must fill that scene's frustums before anything is tested against them. FrustumScene
// answers a visibility question from the frustum that belongs to the view's bit. Both peers run
// 1000 * 4 * 4 * 2 = 32000 sphere tests a pass, one placing the points inside the timed loop and
// the other before it.
constexpr int kModels = 1000;
constexpr int kParts = 4;
constexpr int kPoints = 4;
constexpr int kViews = 2;

// Two joints; four parts, each on its own mesh with four attach points
// spread over both joints.
tools::ModelDesc CullModel() {
    tools::ModelDesc m;
    m.joints = {{"root", -1, tools::kIdentity, 0},
                {"top", 0, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 1.5f, 0}, 0}};
    for (int p = 0; p < kParts; ++p) {
        tools::MeshDesc mesh;
        // Even points hang on the root joint and odd ones on the top joint, which sits 1.5 higher.
        // Part 0 has its points at x = -0.45 and part 3 at x = 0.45, while k raises y by 0.2 a
        // step.
        for (int k = 0; k < kPoints; ++k)
            mesh.attachPoints.push_back(
                {k % 2, {0.3f * float(p) - 0.45f, 0.2f * float(k), 0.1f * float(k)}, 0.4f});
        mesh.subsetCount = 1;
        m.meshes.push_back(mesh);
        m.parts.push_back({"part" + std::to_string(p), p, -1, 0});
    }
    return m;
}

// Zone tests as the visibility sets answer them without zones: the
// frustum of the view alone.
class FrustumScene : public ModelScene {
public:
    bool IsSphereVisibleFrom(const SceneView& view, int32_t, const Vector3d& centre,
                             double radius) override {
        // Bit 1 selects frustum 0 and any other bit frustum 1, which fits the bits 1 and 2 set in
        // MakeViews; a third view would need a wider mapping.
        return frusta[view.bit == 1 ? 0 : 1].TestSphere(centre, radius);
    }
    bool IsSphereVisible(const SceneView& view, const ZoneList&, const Vector3d& centre,
                         double radius) override {
        return frusta[view.bit == 1 ? 0 : 1].TestSphere(centre, radius);
    }

    render::Frustum frusta[kViews];
};

// The views hold pointers to the cameras beside them, so a filled Views must stay where it is: a
// copy would still point into the first one.
struct Views {
    render::Camera cameras[kViews];
    SceneView views[kViews];
};

void MakeViews(Views& v, FrustumScene& scene) {
    for (int i = 0; i < kViews; ++i) {
        Transform3d pose;
        pose.SetScaledIdentity(1.0);
        pose.translation.Set(i == 0 ? 0.0 : 20.0, 5.0, 30.0);
        render::Camera& camera = v.cameras[i];
        camera.pose.Set(pose);
        camera.unitWidth = 1.6f;
        camera.unitHeight = 0.9f;
        camera.screenRect = {0.0f, 0.0f, 1280.0f, 720.0f};
        // Pose, size and screen rectangle go in first, then the projection is updated, and the
        // frustum is built last from the finished camera.
        camera.UpdateProjection();
        camera.BuildFrustum(scene.frusta[i]);
        v.views[i].bit = 1u << i;
        v.views[i].camera = &camera;
        v.views[i].position = pose.translation;
    }
}

// The element points at type and into bytes, and the instances point at scene, so this object must
// not move, and bytes must not be resized, while instances exist.
struct Models {
    std::vector<uint8_t> bytes;
    ModelData* block = nullptr;
    ModelTypeRecord type = {};
    LoadedElement element;
    FrustumScene scene;
    std::vector<ModelInstance*> models;

    Models() {
        bytes = tools::ModelBlockBytes(CullModel());
        block = reinterpret_cast<ModelData*>(bytes.data());
        type.detailDistance = {kSettingNumber, 20.0f};
        type.detailSize = {kSettingNumber, 4.0f};
        type.elementGroup = -1;
        type.scriptTable = -1;
        element.index = -1;
        element.type = &type;
        element.block = block;
        for (int i = 0; i < kModels; ++i) {
            auto* model = new ModelInstance;
            model->scene = &scene;
            model->InitFromResource(&element);
            Transform3d at;
            at.SetScaledIdentity(1.0);
            // Rows of 40, 2 apart in x and 3 apart in z: i = 45 lands at x = -30, z = -3, and the
            // last one, i = 999, at x = 38, z = -72.
            at.translation.Set(double(i % 40) * 2.0 - 40.0, 0.0, -double(i / 40) * 3.0);
            model->SetTransform(at, false);
            models.push_back(model);
        }
    }
    ~Models() {
        // The vector holds plain pointers, so the instances are destroyed by hand, while the block
        // and type they were made from still exist.
        for (ModelInstance* model : models) {
            model->scene = nullptr;
            ModelInstance::Destroy(model);
        }
    }
};

void BM_CullParts(benchmark::State& state) {
    Models models;
    Views views;
    MakeViews(views, models.scene);
    int64_t shown = 0;
    for (auto _ : state) {
        for (ModelInstance* model : models.models)
            for (const SceneView& view : views.views) model->CullParts(view);
        benchmark::ClobberMemory();
    }
    // Counts the parts left with a nonzero mask, 4000 at most, after the timing has ended. The
    // variable called model does not hide the namespace in model::ModelPart, as a name before ::
    // is looked up among namespaces and types.
    for (ModelInstance* model : models.models)
        for (const model::ModelPart* part : model->parts) shown += part->renderData->mask != 0;
    state.counters["parts shown"] = double(shown);
}
BENCHMARK(BM_CullParts);

void BM_FrustumSpheres(benchmark::State& state) {
    Models models;
    Views views;
    MakeViews(views, models.scene);
    struct Sphere {
        Vector3d centre;
        double radius;
    };
    std::vector<Sphere> spheres;
    for (ModelInstance* model : models.models)
        for (const model::ModelPart* part : model->parts)
            for (int k = 0; k < kPoints; ++k) {
                Sphere s;
                part->renderData->GetAttachPoint(k, 1.0, s.centre, s.radius);
                spheres.push_back(s);
            }
    int64_t visible = 0;
    for (auto _ : state) {
        for (const render::Frustum& frustum : models.scene.frusta)
            for (const Sphere& s : spheres) visible += frustum.TestSphere(s.centre, s.radius);
        benchmark::DoNotOptimize(visible);
    }
}
BENCHMARK(BM_FrustumSpheres);

void BM_FrustumAttachPoints(benchmark::State& state) {
    Models models;
    Views views;
    MakeViews(views, models.scene);
    int64_t visible = 0;
    for (auto _ : state) {
        for (ModelInstance* model : models.models)
            for (const render::Frustum& frustum : models.scene.frusta)
                for (const model::ModelPart* part : model->parts)
                    for (int k = 0; k < kPoints; ++k) {
                        Vector3d centre;
                        double radius = 0.0;
                        // Placed anew for each frustum, so a point costs two placements a pass.
                        part->renderData->GetAttachPoint(k, 1.0, centre, radius);
                        visible += frustum.TestSphere(centre, radius);
                    }
        benchmark::DoNotOptimize(visible);
    }
}
BENCHMARK(BM_FrustumAttachPoints);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    PeerRatioReporter reporter(std::vector<PeerPair>{{"BM_CullParts", "BM_FrustumAttachPoints"},
                                                     {"BM_CullParts", "BM_FrustumSpheres"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
