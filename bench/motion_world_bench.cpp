// Boxes falling onto a floor mesh and coming to rest: 3 s of simulated time
// in frames of 1/60 s through MotionWorld::Update, for 10, 100 and 500
// boxes, and the same scene in stock ODE with its own collision (hash
// space, box geoms, a trimesh floor, dContactApprox1) stepped at the same
// frame time. Prints the time ratio per simulated second, the world's
// cycles and solver calls, and how many vertex and edge queries the contact
// caches saved.
#include <benchmark/benchmark.h>
#include <ode/ode.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "geometry/model_part_state.h"
#include "geometry/physics/motion_world.h"
#include "geometry/physics/motion_world_host.h"
#include "geometry/shape_mesh_block.h"
#include "peer_ratio.h"
#include "runtime/base/mspace.h"

using namespace geometry;

namespace {

// Runs the same falling boxes through MotionWorld and through stock ODE and compares the time
// taken. FloorMesh and BoxPosition give both scenes the same floor and starting places, and the
// two constructors set the same mass and turn. Each iteration builds a fresh scene with the clock
// stopped, times 180 frames, which make 3 s, and tears the scene down with the clock stopped
// again. In OurScene the world reaches the boxes through BoxHost, and Part::Sync carries a body's
// pose back to the shape held in the tree.
constexpr double kFrame = 1.0 / 60.0;
constexpr int kFrames = 180;
constexpr double kSimulatedSeconds = kFrame * kFrames;
constexpr float kHalf = 0.25f;
constexpr float kRadius = 0.05f;
constexpr float kFloorHalf = 20.0f;
constexpr int kFloorCells = 16;
constexpr double kMass = 1.0;
constexpr double kUnlimitedBudget = 1e9;

// Box n of count: a square grid 0.8 apart in x and z, dropped from three
// heights so that they land at different times.
void BoxPosition(int n, int count, double p[3]) {
    // Rounded up so that the grid holds the full count: 10 boxes give a side of 4, and box 7 then
    // starts at x = 0.8, y = 0.9, z = -0.8. A box is about 0.707 across its diagonal, so
    // neighbours 0.8 apart start clear of each other however they are turned about y.
    const int side = int(std::ceil(std::sqrt(double(count))));
    p[0] = (n % side - side / 2) * 0.8;
    p[1] = 0.6 + 0.3 * (n % 3);
    p[2] = (n / side - side / 2) * 0.8;
}

void FloorMesh(TriMesh& mesh) {
    const float step = 2.0f * kFloorHalf / kFloorCells;
    for (int z = 0; z <= kFloorCells; ++z) {
        for (int x = 0; x <= kFloorCells; ++x) {
            const Vector3f v = {-kFloorHalf + step * x, 0.0f, -kFloorHalf + step * z};
            mesh.vertices.AppendN(&v, 1);
        }
    }
    // Follows the order in which the vertices were added, x fastest: at(3, 2) is 2 * 17 + 3 = 37.
    const auto at = [](int x, int z) { return uint32_t(z * (kFloorCells + 1) + x); };
    for (int z = 0; z < kFloorCells; ++z) {
        for (int x = 0; x < kFloorCells; ++x) {
            // Both triangles share the diagonal from (x, z) to (x + 1, z + 1) and are wound so
            // that their normals point up, towards the boxes.
            const uint32_t t[6] = {at(x, z), at(x + 1, z + 1), at(x + 1, z),
                                   at(x, z), at(x, z + 1),     at(x + 1, z + 1)};
            mesh.indices.AppendN(t, 6);
        }
    }
    mesh.BuildEdges();
}

// The shape's transform and the owner pointers refer into this object, so it must keep its address
// while it is in a scene.
struct Part {
    Transform34f placement = {};
    ModelPartState part;
    ModelBody body;
    uint32_t flags = 0;

    void Sync() {
        double r[12];
        BodyRotation(*body.odeBody, r);
        const Vector3d p = BodyPosition(*body.odeBody);
        // r has rows of four, so elements 0, 4 and 8 are the first column, the direction of the
        // body's x axis in the world; elements 3, 7 and 11 are not used.
        placement.axes.axisX = {float(r[0]), float(r[4]), float(r[8])};
        placement.axes.axisY = {float(r[1]), float(r[5]), float(r[9])};
        placement.axes.axisZ = {float(r[2]), float(r[6]), float(r[10])};
        placement.translation = {float(p.x), float(p.y), float(p.z)};
        // The shape's transform points at the placement written above, so the bounds are refreshed
        // after it.
        part.shape.UpdateWorldBounds();
    }
};

// Each box is an instance of its own.
class BoxHost : public MotionWorldHost {
public:
    // Holds for the owners of boxes alone: the floor's owner points at an int, not at a Part.
    static Part& Of(void* instance) { return *static_cast<Part*>(instance); }
    void SetPhysicsActive(void* instance, bool on) override {
        uint32_t& flags = Of(instance).flags;
        flags = on ? flags | kInstancePhysicsDriven : flags & ~kInstancePhysicsDriven;
    }
    void SyncFromPhysics(void* instance) override {
        Of(instance).Sync();
        Of(instance).flags &= ~kInstanceMoved;
    }
    uint32_t& InstanceFlags(void* instance) override { return Of(instance).flags; }
    int32_t BodyCount(void*) override { return 1; }
    // A box has one body, so the index is ignored.
    ModelBody* Body(void* instance, int32_t) override { return &Of(instance).body; }
    bool HoldsRagdollJoints(void*) override { return false; }
    bool DriverOrder(void*, double&) override { return false; }
};

// The world is given pointers to tree and host, which are declared ahead of it and so are
// destroyed after it. The scene must not be moved once it is built.
struct OurScene {
    GeometryTree tree;
    BoxHost host;
    MotionWorld world;
    ShapeMeshBlock* floorBlock = nullptr;
    ShapeMeshBlock* boxBlock = nullptr;
    ModelPartState floor;
    int levelOwner = 0;
    std::vector<std::unique_ptr<Part>> boxes;

    explicit OurScene(int count) {
        world.Create(&tree, &host);
        // Every update runs all its cycles: on a loaded machine the budget
        // would drop work that the peer still does.
        world.cycleBudgetSeconds = kUnlimitedBudget;
        TriMesh floorMesh;
        FloorMesh(floorMesh);
        floorBlock = BuildShapeMeshBlock(floorMesh, false);
        floor.shape.triangleMesh = &floorBlock->mesh;
        floor.shape.meshIndex = &floorBlock->index;
        floor.owner = &levelOwner;
        floor.collisionFlags = kPartCollidesWithBodies;
        // Computed before the insert, so the tree takes the shape with current bounds.
        floor.shape.UpdateWorldBounds();
        GeometryTree::Insert(tree.groups[0], floor.shape);

        TriMesh box;
        Vector3fArray corners;
        const Vector3f lo = {-kHalf, -kHalf, -kHalf}, hi = {kHalf, kHalf, kHalf};
        corners.AppendN(&lo, 1);
        corners.AppendN(&hi, 1);
        BuildBoundsMesh(corners, box);
        box.BuildEdges();
        boxBlock = BuildShapeMeshBlock(box, true);
        for (int n = 0; n < count; ++n) {
            // Held by pointer, so growing the vector does not move a Part that the tree and the
            // world already refer to.
            boxes.push_back(std::make_unique<Part>());
            Part& b = *boxes.back();
            b.part.shape.triangleMesh = &boxBlock->mesh;
            b.part.shape.meshIndex = &boxBlock->index;
            b.part.shape.transform = &b.placement;
            b.part.owner = &b;
            b.part.body = &b.body;
            b.part.bodyRadius = kRadius;
            b.part.collisionFlags = kPartCollidesWithBodies;
            b.body.owner = &b;
            b.body.shape = &b.part;
            b.body.awake = 1;
            PhysicsBody* ode = world.CreateBody(b.body);
            BodyMass m;
            MassBoxTotal(m, kMass, 2 * kHalf, 2 * kHalf, 2 * kHalf);
            SetBodyMass(*ode, m);
            double p[3];
            BoxPosition(n, count, p);
            SetBodyPosition(*ode, {p[0], p[1], p[2]});
            const double angle = 0.1 * (n % 7);
            // A quaternion holds half the angle: n = 3 gives 0.3 here and a turn of 0.6 radians
            // about y.
            const double q[4] = {std::cos(angle), 0.0, std::sin(angle), 0.0};
            SetBodyQuaternion(*ode, q);
            SetRestThresholds(*ode, 0.01, 0.01);
            b.body.InitArrays();
            b.Sync();
            GeometryTree::Insert(tree.groups[1], b.part.shape);
        }
    }
    // The shapes leave the tree before the Parts that contain them are freed, and the mesh blocks
    // go last because the shapes point into them.
    ~OurScene() {
        for (auto& b : boxes) {
            world.DestroyBody(b->body);
            b->part.shape.Unlink();
        }
        boxes.clear();
        floor.shape.Unlink();
        MemFree(floorBlock);
        MemFree(boxBlock);
    }
};

void BM_MotionWorld(benchmark::State& state) {
    const int count = int(state.range(0));
    int64_t cycles = 0, awake = 0, calls = 0;
    MotionWorld::Stats last;
    for (auto _ : state) {
        state.PauseTiming();
        auto scene = std::make_unique<OurScene>(count);
        state.ResumeTiming();
        for (int f = 0; f < kFrames; ++f) scene->world.Update(kFrame);
        state.PauseTiming();
        const MotionWorld::Stats& s = scene->world.stats;
        cycles = s.cycles;
        calls = s.solverCalls;
        // Copied because the scene is gone by the time the counters are set. The counters show the
        // last iteration, not a sum.
        last = s;
        awake = 0;
        for (auto& b : scene->boxes) awake += b->body.awake;
        scene.reset();
        state.ResumeTiming();
    }
    state.counters["cycles"] = double(cycles);
    // Vertex and edge queries run, and those the caches saved (reused or
    // slid contacts).
    state.counters["vqueries"] = double(last.vertexQueries);
    state.counters["vsaved"] = double(last.vertexReuses + last.vertexSlides);
    state.counters["equeries"] = double(last.edgeQueries);
    state.counters["esaved"] = double(last.edgeReuses);
    state.counters["awake"] = double(awake);
    state.counters["solves"] = double(calls);
    // Items are simulated seconds, 3 an iteration, so the item rate reads as simulated seconds per
    // second of run time.
    state.SetItemsProcessed(int64_t(state.iterations() * kSimulatedSeconds));
}

struct PeerScene {
    dWorldID world;
    dSpaceID space;
    dJointGroupID contacts;
    dTriMeshDataID floorData;
    dGeomID floor;
    std::vector<double> vertices;  // three per vertex
    std::vector<dTriIndex> indices;
    std::vector<dBodyID> bodies;

    explicit PeerScene(int count) {
        world = dWorldCreate();
        dWorldSetGravity(world, 0, -9.81, 0);
        dWorldSetCFM(world, 0.00001);
        dWorldSetQuickStepNumIterations(world, 20);
        // ODE copies these defaults into a body when it is created, so they are set before the
        // first dBodyCreate.
        dWorldSetAutoDisableFlag(world, 1);
        dWorldSetAutoDisableLinearThreshold(world, 0.1);
        dWorldSetAutoDisableAngularThreshold(world, 0.1);
        space = dHashSpaceCreate(nullptr);
        contacts = dJointGroupCreate(0);
        TriMesh mesh;
        FloorMesh(mesh);
        for (int i = 0; i < mesh.vertices.count; ++i) {
            const Vector3f& v = mesh.vertices[i];
            vertices.insert(vertices.end(), {double(v.x), double(v.y), double(v.z)});
        }
        for (int i = 0; i < mesh.indices.count; ++i) indices.push_back(mesh.indices[i]);
        floorData = dGeomTriMeshDataCreate();
        // ODE keeps pointers to the two arrays instead of copying them, so both vectors are filled
        // before this call and must stay unchanged as long as the floor exists.
        dGeomTriMeshDataBuildDouble(floorData, vertices.data(), 3 * sizeof(double),
                                    int(vertices.size() / 3), indices.data(), int(indices.size()),
                                    3 * sizeof(dTriIndex));
        floor = dCreateTriMesh(space, floorData, nullptr, nullptr, nullptr);
        for (int n = 0; n < count; ++n) {
            dBodyID b = dBodyCreate(world);
            dMass m;
            dMassSetBoxTotal(&m, kMass, 2 * kHalf, 2 * kHalf, 2 * kHalf);
            dBodySetMass(b, &m);
            double p[3];
            BoxPosition(n, count, p);
            dBodySetPosition(b, p[0], p[1], p[2]);
            const double angle = 0.1 * (n % 7);
            const dQuaternion q = {std::cos(angle), 0.0, std::sin(angle), 0.0};
            dBodySetQuaternion(b, q);
            dGeomID g = dCreateBox(space, 2 * kHalf, 2 * kHalf, 2 * kHalf);
            dGeomSetBody(g, b);
            bodies.push_back(b);
        }
    }
    ~PeerScene() {
        dJointGroupDestroy(contacts);
        // Destroying the space also destroys the geoms in it, the floor included, so the triangle
        // data is released after it. The world then takes its bodies with it.
        dSpaceDestroy(space);
        dGeomTriMeshDataDestroy(floorData);
        dWorldDestroy(world);
    }

    static void NearCallback(void* data, dGeomID a, dGeomID b) {
        auto* scene = static_cast<PeerScene*>(data);
        dBodyID ba = dGeomGetBody(a), bb = dGeomGetBody(b);
        // Skips a pair of sleeping boxes. The floor has no body, so its pairs are still tested
        // when the box on it sleeps.
        if (ba != nullptr && bb != nullptr && !dBodyIsEnabled(ba) && !dBodyIsEnabled(bb)) return;
        dContact contact[4];
        // At most 4 contacts are made for a pair. The stride is that of dContact, because each
        // geom to be filled sits inside a larger dContact.
        const int n = dCollide(a, b, 4, &contact[0].geom, sizeof(dContact));
        for (int i = 0; i < n; ++i) {
            contact[i].surface.mode = dContactApprox1 | dContactBounce;
            contact[i].surface.mu = 3.0;
            contact[i].surface.bounce = 0.0;
            contact[i].surface.bounce_vel = 0.5;
            dJointID j = dJointCreateContact(scene->world, scene->contacts, &contact[i]);
            dJointAttach(j, ba, bb);
        }
    }

    void Step() {
        dSpaceCollide(space, this, &NearCallback);
        dWorldQuickStep(world, kFrame);
        // The contacts hold for one step; left in the group, they would act again in the next step
        // beside the new ones.
        dJointGroupEmpty(contacts);
    }
};

void BM_OdeStock(benchmark::State& state) {
    const int count = int(state.range(0));
    int64_t awake = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto scene = std::make_unique<PeerScene>(count);
        state.ResumeTiming();
        for (int f = 0; f < kFrames; ++f) scene->Step();
        state.PauseTiming();
        awake = 0;
        for (dBodyID b : scene->bodies) awake += dBodyIsEnabled(b);
        scene.reset();
        state.ResumeTiming();
    }
    state.counters["awake"] = double(awake);
    state.SetItemsProcessed(int64_t(state.iterations() * kSimulatedSeconds));
}

// Arg supplies state.range(0) and also the suffix of the benchmark's name, so the /10, /100 and
// /500 in main must match these values.
BENCHMARK(BM_MotionWorld)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OdeStock)->Arg(10)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // PeerScene makes no setup call for ODE of its own, so this has to come before the benchmarks
    // run.
    InitPhysicsLibrary();
    return RunWithPeerRatios(argc, argv,
                             {{"BM_MotionWorld/10", "BM_OdeStock/10"},
                              {"BM_MotionWorld/100", "BM_OdeStock/100"},
                              {"BM_MotionWorld/500", "BM_OdeStock/500"}});
}
