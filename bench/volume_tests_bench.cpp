// Ray tests against collision volumes: IntersectRayWithVolumes over a model
// of 20 capsules on its three joints, for 256 rays aimed at the model, in
// ray-capsule tests per second. The peer is ODE's dCollide of a ray with
// each of the same capsules (placed beforehand) for the same rays; the
// ratio of the two is printed (target: 1 or less). Last, the share of
// bodies the characters' body probe (DistanceFilter_body_ch) passes by
// without a square root, probing 100 characters from points among them.
#include <benchmark/benchmark.h>
#include <ode/ode.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "character/character.h"
#include "character/character_package.h"
#include "character/query_filters.h"
#include "geometry/physics/ode_world.h"
#include "model/collision_volumes.h"
#include "model/data/skeleton_view.h"
#include "model/instance/model_instance.h"
#include "model_block_writer/model_block_writer.h"
#include "peer_ratio.h"

using namespace model;

namespace {

constexpr int kCapsules = 20;
// With 20 capsules this makes 5120 ray-capsule tests per iteration, the figure both benchmarks
// report as items.
constexpr int kRays = 256;

// Builds the model description from a fixed seed, so each call gives the same capsules. Both
// benchmarks and the body probe start from it.
tools::ModelDesc VolumeModel() {
    tools::ModelDesc m;
    // The second field is the parent's index, -1 for the root, and each parent stands before its
    // children.
    m.joints = {{"hips", -1, tools::kIdentity, 0},
                {"spine", 0, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0.4f, 0}, 0},
                {"head", 1, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0.5f, 0}, 0}};
    tools::MeshDesc mesh;
    std::mt19937 rng(5);
    // Capsule ends lie within 0.6 of the origin on each axis. The draws sit in a braced list,
    // which is evaluated left to right, so they reach the same fields whatever the compiler.
    std::uniform_real_distribution<float> box(-0.6f, 0.6f), radius(0.05f, 0.2f);
    for (int i = 0; i < kCapsules; ++i)
        mesh.capsules.push_back({i % 3,
                                 {box(rng), box(rng), box(rng)},
                                 {box(rng), box(rng), box(rng)},
                                 radius(rng),
                                 i,
                                 {},
                                 -1});
    mesh.subsetCount = 1;
    m.meshes = {mesh};
    m.parts = {{"body", 0, -1, 0}};
    return m;
}

// A placed model with the rays aimed at it. Fixed seeds give each benchmark that builds one the
// same capsules and rays. The model is tied by pointers to the bytes, type, element and scene held
// here, so an object of this type must stay where it was built, and the bytes must not be resized.
struct Volumes {
    std::vector<uint8_t> bytes;
    ModelTypeRecord type = {};
    LoadedElement element;
    ModelScene scene;
    ModelInstance* model = nullptr;
    std::vector<Vector3d> origins, directions;

    Volumes() {
        bytes = tools::ModelBlockBytes(VolumeModel());
        type.elementGroup = -1;
        type.scriptTable = -1;
        element.index = -1;
        element.type = &type;
        // The block is used in place inside the byte vector and not copied here.
        element.block = reinterpret_cast<ModelData*>(bytes.data());
        model = new ModelInstance;
        model->scene = &scene;
        model->InitFromResource(&element);
        Transform3d at;
        at.SetScaledIdentity(1.0);
        at.translation.Set(3.0, 0.0, -2.0);
        model->SetTransform(at, false);
        std::mt19937 rng(9);
        std::normal_distribution<double> g;
        std::uniform_real_distribution<double> aim(-0.7, 0.7);
        for (int i = 0; i < kRays; ++i) {
            // Three normal draws give a direction with no preferred side. Scaled to length 10 and
            // moved by the model's position, the origins lie evenly over a sphere around the
            // model, well outside its capsules.
            Vector3d o = {g(rng), g(rng), g(rng)};
            o.Scale(10.0 / std::sqrt(o.LengthSquared()));
            o.Add(at.translation);
            // The target lies up to 0.7 to each side of a point 0.4 above the model's position,
            // which is the spine joint's offset, so some rays pass by and some hit.
            Vector3d d = {at.translation.x + aim(rng), at.translation.y + 0.4 + aim(rng),
                          at.translation.z + aim(rng)};
            // Turns the target into a unit direction from the origin, so that distances along the
            // ray are true lengths.
            d.Subtract(o);
            d.Scale(1.0 / std::sqrt(d.LengthSquared()));
            origins.push_back(o);
            directions.push_back(d);
        }
    }
    ~Volumes() {
        // The scene is unlinked before Destroy, so the model no longer refers to it while being
        // taken down. This runs before the members it points to are destroyed.
        model->scene = nullptr;
        ModelInstance::Destroy(model);
    }
};

void BM_IntersectRayWithVolumes(benchmark::State& state) {
    Volumes v;
    int64_t hits = 0;
    for (auto _ : state) {
        for (int i = 0; i < kRays; ++i) {
            // The distance starts afresh for each ray, beyond any real hit, so a near hit of one
            // ray cannot hide the next ray's.
            double best = 2e32;
            float radius = 0.0f;
            const MeshCapsule* capsule = nullptr;
            hits += v.model->IntersectRayWithVolumes(best, v.origins[size_t(i)],
                                                     v.directions[size_t(i)], radius, capsule);
        }
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(state.iterations() * kRays * kCapsules);
    // Hits per pass over the rays. The peer reports the same counter, so a difference between the
    // two shows that they do not agree on which rays hit.
    state.counters["rays hitting"] = double(hits) / double(state.iterations());
}
BENCHMARK(BM_IntersectRayWithVolumes);

void BM_OdeRayCapsule(benchmark::State& state) {
    // ODE has to be started before any geometry is created.
    if (!InitPhysicsLibrary()) {
        state.SkipWithError("ODE did not start");
        return;
    }
    Volumes v;
    std::vector<dGeomID> capsules;
    for (const MeshCapsule& c : v.model->parts[0]->mesh->capsules) {
        Vector3f a, b;
        // Gives the capsule's two end points in the world, so the placing is done once here and
        // stays out of the timed loop.
        PlaceCapsule(*v.model, c, a, b);
        const double sx = b.x - a.x, sy = b.y - a.y, sz = b.z - a.z;
        // ODE's capsule length leaves out the round caps, so it is just the distance between the
        // two end centres. With no space given, the geometry belongs to nobody and is destroyed by
        // hand below.
        dGeomID g = dCreateCapsule(nullptr, c.radius, std::sqrt(sx * sx + sy * sy + sz * sz));
        // ODE places a capsule by its middle.
        dGeomSetPosition(g, (a.x + b.x) / 2, (a.y + b.y) / 2, (a.z + b.z) / 2);
        dMatrix3 rotation;
        // ODE's capsules lie along their local z axis, so the rotation turns z onto the line from
        // a to b.
        dRFromZAxis(rotation, sx, sy, sz);
        dGeomSetRotation(g, rotation);
        capsules.push_back(g);
    }
    // The length matches the starting distance of the other benchmark, so neither side cuts a ray
    // short. Setting a new origin and direction later leaves the length as it is.
    dGeomID ray = dCreateRay(nullptr, 2e32);
    int64_t hits = 0;
    for (auto _ : state) {
        for (int i = 0; i < kRays; ++i) {
            const Vector3d& o = v.origins[size_t(i)];
            const Vector3d& d = v.directions[size_t(i)];
            dGeomRaySet(ray, o.x, o.y, o.z, d.x, d.y, d.z);
            double best = 2e32;
            for (dGeomID g : capsules) {
                dContactGeom contact;
                // For a ray, ODE's contact depth is the distance from its start to the hit.
                // Keeping the smallest over all capsules finds the nearest one, the same answer
                // the model's own test is after.
                if (dCollide(ray, g, 1, &contact, sizeof(contact)) > 0 && contact.depth < best)
                    best = contact.depth;
            }
            // Adds one for a ray that met at least one capsule, however many it went through.
            hits += best < 2e32;
        }
        benchmark::DoNotOptimize(hits);
    }
    dGeomDestroy(ray);
    for (dGeomID g : capsules) dGeomDestroy(g);
    state.SetItemsProcessed(state.iterations() * kRays * kCapsules);
    state.counters["rays hitting"] = double(hits) / double(state.iterations());
}
BENCHMARK(BM_OdeRayCapsule);

// 100 characters of three contact spheres with their bodies, 1.5 apart on
// a 10 x 10 grid, each probed from 200 points among them as a query over
// every character does; the share of the bodies passed by on the bound
// alone.
double BodyProbeSkippedShare() {
    using namespace character;
    // The shared model is extended with three contact spheres and three bodies, which the ray
    // benchmarks do not need.
    tools::ModelDesc m = VolumeModel();
    m.spheres = {
        {kSphereBounds, 0, 0, 0.35f}, {kSphereBounds, 1, 1, 0.3f}, {kSphereBounds, 2, 2, 0.15f}};
    m.bodies.resize(3);
    const std::vector<uint8_t> bytes = tools::ModelBlockBytes(m);
    ModelTypeRecord type = {};
    type.elementGroup = -1;
    type.scriptTable = -1;
    LoadedElement element;
    element.index = -1;
    element.type = &type;
    element.block = reinterpret_cast<ModelData*>(const_cast<uint8_t*>(bytes.data()));
    CharacterPackage package;
    // The package takes its spheres from the model block, so the bytes have to outlive the package
    // and the crowd.
    const SkeletonView skeleton = SkeletonView::Of(&element);
    package.spheres = {skeleton.SphereCount(), skeleton.Sphere(0)};
    ModelScene scene;
    std::vector<Character*> crowd;
    for (int i = 0; i < 100; ++i) {
        auto* model = new ModelInstance;
        model->scene = &scene;
        model->InitFromResource(&element);
        Transform3d at;
        at.SetScaledIdentity(1.0);
        // Ten to a row: character 37 stands at x = 10.5, z = 4.5.
        at.translation.Set(1.5 * (i % 10), 0.0, 1.5 * (i / 10));
        model->SetTransform(at, false);
        // No simulation step runs here to move the bodies, so each is put at its joint's world
        // position by hand. Without this the probe would not find them spread over the grid.
        for (ModelBody* body : model->bodies)
            if (const Transform3d* joint = model->JointTransform(body->joint))
                joint->translation.ToFloat(body->worldTransform.translation);
        crowd.push_back(new Character(&package, model));
    }
    std::mt19937 rng(11);
    // The grid runs from 0 to 13.5, so the points cover it with a margin of 1 on each side.
    std::uniform_real_distribution<double> across(-1.0, 14.5), up(0.0, 1.2);
    int64_t skipped = 0, bodies = 0;
    for (int probe = 0; probe < 200; ++probe) {
        // One filter goes through the whole crowd for each point, and the next point starts with a
        // new one.
        DistanceFilter_body_ch f;
        f.point = {across(rng), up(rng), across(rng)};
        f.radius = 0.1;
        for (const Character* c : crowd) {
            ProbeCharacterBodies(f, *c, &skipped);
            // The total the skipped count is measured against: each probe adds the bodies of all
            // 100 characters.
            bodies += c->model->bodies.count;
        }
    }
    for (Character* c : crowd) {
        // The model is fetched before the character is deleted, because the pointer to it is lost
        // with the character.
        ModelInstance* model = c->model;
        delete c;
        model->scene = nullptr;
        ModelInstance::Destroy(model);
    }
    return bodies > 0 ? double(skipped) / double(bodies) : 0.0;
}

}  // namespace

// The ratio is printed once both benchmarks are done. The body probe then runs a single time, as a
// count and not a timing.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    PeerRatioReporter reporter(
        std::vector<PeerPair>{{"BM_IntersectRayWithVolumes", "BM_OdeRayCapsule"}});
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    std::printf("body probe: %.1f%% of the bodies skipped without a square root\n",
                100.0 * BodyProbeSkippedShare());
    benchmark::Shutdown();
    return 0;
}
