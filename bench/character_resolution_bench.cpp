// Character movement resolution: MotionWorld::ResolveCharacters for 10 and
// 50 characters of two spheres walking in a corridor (a floor between two
// walls, walking into each other) and in a crowd (an open floor, walking
// in circles around one point), one frame per iteration. The peer in the
// same run is the same distance probes alone: as many rebuilds of the
// character contacts as the resolution made that frame (one, and one more
// per pass), at the frame's places. Prints the passes and solver
// iterations per frame and the time ratio; the target is at most 3.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "geometry/geometry_filter.h"
#include "geometry/model_part_state.h"
#include "geometry/physics/character_contacts.h"
#include "geometry/physics/character_resolution.h"
#include "geometry/physics/motion_character.h"
#include "geometry/physics/motion_world.h"
#include "geometry/physics/motion_world_host.h"
#include "geometry/shape_mesh_block.h"
#include "peer_ratio.h"
#include "runtime/base/mspace.h"

using namespace geometry;

namespace {

constexpr float kRadius = 0.3f;
constexpr float kUpperRadius = 0.25f;
constexpr float kStep = 0.04f;  // a walk of 2.4 m/s at 60 frames a second
constexpr uint32_t kProbing = kSphereReportsGround | kSphereProbesCharacters;

// This is what stands behind the void* handles of the world: each walker and each mesh has one. A
// mesh's instance lists no bodies.
struct Instance {
    uint32_t flags = 0;
    std::vector<ModelBody*> bodies;
};

// Of casts without a check, so whatever is given to the world as a model or an owner must be an
// Instance. Walker::Model, the owner of each sphere and the owner of each mesh part keep to this.
class Host : public MotionWorldHost {
public:
    static Instance& Of(void* i) { return *static_cast<Instance*>(i); }
    void SetPhysicsActive(void*, bool) override {}
    void SyncFromPhysics(void*) override {}
    uint32_t& InstanceFlags(void* i) override { return Of(i).flags; }
    int32_t BodyCount(void* i) override { return int32_t(Of(i).bodies.size()); }
    ModelBody* Body(void* i, int32_t index) override { return Of(i).bodies[size_t(index)]; }
    bool HoldsRagdollJoints(void*) override { return false; }
    bool DriverOrder(void*, double&) override { return false; }
};

// The walker holds pointers into itself, from instance.bodies to spheres and from those to
// records, so it must not move once placed; Scene keeps each one in its own allocation. The
// methods that return references expose the fields themselves, which is how a result written to
// MotionDelta reaches EndFrame.
struct Walker : MotionCharacter {
    Instance instance;
    runtime::SphereRecord records[2] = {};
    ModelBody spheres[2];
    Vector3d joints[2] = {};
    Vector3f motion = {}, push = {}, walk = {};
    float budget = 0.0f;
    int32_t material = -1;
    uint32_t groundFlags = kGroundMayStep;

    void* Model() override { return &instance; }
    void* FilterObject() override { return this; }
    bool IsUsable() override { return true; }
    uint32_t PackageFlags() override { return 0; }
    int32_t GroundSphere() override { return 0; }
    int32_t RootSphere() override { return 0; }
    float StepUpHeight() override { return 0.3f; }
    float StepDownDepth() override { return 0.3f; }
    float& ClimbBudget() override { return budget; }
    int32_t& GroundMaterial() override { return material; }
    // Rank and ordering value are the same for all walkers, so neither sets one walker before
    // another.
    int32_t PushRank() override { return 0; }
    double OrderingValue() override { return 0.0; }
    Vector3f& MotionDelta() override { return motion; }
    Vector3f& PushDisplacement() override { return push; }
    uint32_t& GroundFlags() override { return groundFlags; }
    uint32_t CharacterFlags() override { return 0; }
    bool IsSameParty(void*) override { return false; }
    // Joint i is the centre of sphere i, with unrotated axes. The place comes from joints, which
    // EndFrame advances, and not from the float transform of the body.
    bool JointTransform(int32_t joint, Transform3d& out) override {
        if (joint < 0 || joint > 1) return false;
        out = {};
        out.axes.axisX = {1.0, 0.0, 0.0};
        out.axes.axisY = {0.0, 1.0, 0.0};
        out.axes.axisZ = {0.0, 0.0, 1.0};
        out.translation = joints[joint];
        return true;
    }
    void UpdateRootMotion() override {}
    void KillDeferred() override {}

    // Call it once per walker, because each call adds both spheres to the instance's bodies. The
    // lower centre is one radius above at, so that sphere just touches the floor at y = 0; the
    // upper one, at 0.9, spans 0.65 to 1.15.
    void Place(const Vector3d& at) {
        const float radii[2] = {kRadius, kUpperRadius};
        for (int i = 0; i < 2; ++i) {
            records[i] = {kProbing, i, i, radii[i]};
            ModelBody& b = spheres[i];
            b.sphere = &records[i];
            b.owner = &instance;
            b.joint = i;
            b.worldTransform.axes.SetScaledIdentity(1.0f);
            joints[i] = {at.x, at.y + (i == 0 ? kRadius : 0.9), at.z};
            b.worldTransform.translation = {float(joints[i].x), float(joints[i].y),
                                            float(joints[i].z)};
            b.partMatrix = b.worldTransform;
            instance.bodies.push_back(&b);
        }
    }
};

// WalkerRule gets no scene argument, so it finds the walkers here. Scene sets the pointer and
// clears it again, which allows one living Scene at a time.
std::vector<Walker*>* g_walkers = nullptr;

// The character-probe rule: the nearest probing sphere of another walker.
bool WalkerRule(DistanceFilter_body_ch& f, GeometryShape&) {
    // Every call goes through all walkers whatever shape it was given. The result is left in the
    // filter's fields, and the return value is false in each case.
    for (Walker* w : *g_walkers) {
        if (w == f.character) continue;
        for (int i = 0; i < 2; ++i) {
            const Vector3d p = SphereCentre(w->spheres[i]);
            const Vector3d v = {p.x - f.point.x, p.y - f.point.y, p.z - f.point.z};
            // Centres this far apart or farther cannot improve the best clearance, which is
            // settled on squares without a root. With a best of 0.1 and two radii of 0.3 the reach
            // is 0.7; centres 0.65 apart pass and give a clearance of 0.05.
            const double reach = f.bestClearance + w->records[i].radius + f.radius;
            const double d2 = v.x * v.x + v.y * v.y + v.z * v.z;
            // A deep overlap already found can make reach negative, and squaring would hide the
            // sign, so that case is turned away first.
            if (!(reach > 0.0) || d2 >= reach * reach) continue;
            const double clearance = std::sqrt(d2) - w->records[i].radius - f.radius;
            // The strict comparison keeps the first sphere found on a tie, and written this way it
            // also rejects a clearance that is not a number.
            if (!(clearance < f.bestClearance)) continue;
            f.bestClearance = clearance;
            // The vector runs from the probe's point to the centre found and is not normalised.
            f.delta = v;
            f.foundCharacter = w;
            f.foundBody = i;
        }
    }
    return false;
}

struct Mesh {
    ShapeMeshBlock* block = nullptr;
    ModelPartState part;
    Instance owner;

    // The shape points into the block built here, not into the caller's mesh, which may go away
    // afterwards. That mesh is changed, since its edges are built in place. The world bounds are
    // brought up to date before the shape enters the tree.
    Mesh(GeometryTree::Group& group, TriMesh& mesh) {
        mesh.BuildEdges();
        block = BuildShapeMeshBlock(mesh, false);
        part.shape.triangleMesh = &block->mesh;
        part.shape.meshIndex = &block->index;
        part.owner = &owner;
        part.collisionFlags = kPartCollidesWithBodies;
        part.shape.UpdateWorldBounds();
        GeometryTree::Insert(group, part.shape);
    }
    // The shape leaves the tree before the block is freed; the other way round the tree would
    // still hold a shape whose mesh is gone.
    ~Mesh() {
        part.shape.Unlink();
        MemFree(block);
    }
};

// The quad becomes the triangles a b c and a c d, so the order of the corners sets the winding.
// base lets several quads share a mesh: the second one gets the indices 4 5 6 and 4 6 7.
void Quad(TriMesh& m, const Vector3f& a, const Vector3f& b, const Vector3f& c, const Vector3f& d) {
    const uint32_t base = uint32_t(m.vertices.count);
    const Vector3f v[4] = {a, b, c, d};
    m.vertices.AppendN(v, 4);
    const uint32_t t[6] = {base, base + 1, base + 2, base, base + 2, base + 3};
    m.indices.AppendN(t, 6);
}

// A floor in tiles (so that the tree has shapes to sort), and in the
// corridor two walls 3 m apart.
struct Scene {
    // Members are destroyed in reverse order, so tree, declared first, is still there when the
    // meshes unlink themselves, and host outlives the world that was given its address.
    GeometryTree tree;
    Host host;
    MotionWorld world;
    std::vector<std::unique_ptr<Mesh>> meshes;
    std::unique_ptr<Mesh> envelope;
    std::vector<std::unique_ptr<Walker>> walkers;
    // Both lists name the same walkers in the same order: this one serves WalkerRule, and the next
    // is the array handed to the world.
    std::vector<Walker*> walkerList;
    std::vector<MotionCharacter*> list;
    bool crowd;
    int frame = 0;

    Scene(int count, bool crowdScene) : crowd(crowdScene) {
        world.Create(&tree, &host);
        FilterHooks<DistanceFilter_body_ch>::acceptShape = &WalkerRule;
        g_walkers = &walkerList;
        // 8 x 8 tiles of 5 m cover x and z from -20 to 20.
        for (int x = -4; x < 4; ++x)
            for (int z = -4; z < 4; ++z) {
                TriMesh tile;
                const float s = 5.0f;
                Quad(tile, {x * s, 0.0f, z * s}, {x * s, 0.0f, (z + 1) * s},
                     {(x + 1) * s, 0.0f, (z + 1) * s}, {(x + 1) * s, 0.0f, z * s});
                meshes.push_back(std::make_unique<Mesh>(tree.groups[0], tile));
            }
        if (!crowd) {
            TriMesh walls;
            Quad(walls, {-20.0f, 0.0f, -1.5f}, {-20.0f, 3.0f, -1.5f}, {20.0f, 3.0f, -1.5f},
                 {20.0f, 0.0f, -1.5f});
            Quad(walls, {-20.0f, 0.0f, 1.5f}, {20.0f, 0.0f, 1.5f}, {20.0f, 3.0f, 1.5f},
                 {-20.0f, 3.0f, 1.5f});
            meshes.push_back(std::make_unique<Mesh>(tree.groups[0], walls));
        }
        // A single tilted quad whose bounds, 60 m wide and from y = -1 to 5, enclose the floor,
        // the walls and the walkers. It goes into group 3, apart from the others in group 0.
        TriMesh box;
        Quad(box, {-30.0f, -1.0f, -30.0f}, {-30.0f, -1.0f, 30.0f}, {30.0f, 5.0f, 30.0f},
             {30.0f, 5.0f, -30.0f});
        envelope = std::make_unique<Mesh>(tree.groups[3], box);
        for (int i = 0; i < count; ++i) {
            walkers.push_back(std::make_unique<Walker>());
            Walker& w = *walkers.back();
            if (crowd) {
                // The walkers are spread evenly by angle over five radii from 1.0 to 2.6. Of ten,
                // walker 3 stands at 108 degrees and 2.2 m.
                const double angle = 2.0 * M_PI * i / count;
                const double r = 1.0 + 0.4 * (i % 5);
                w.Place({r * std::cos(angle), 0.0, r * std::sin(angle)});
            } else {
                // Two files walking at each other along the corridor.
                const double side = i % 2 == 0 ? -1.0 : 1.0;
                // Each four walkers fill one row: both sides of x = 0, in both lanes at z = -0.6
                // and 0.6. Walkers 0 to 3 stand at x = -1 or 1, and walker 4 starts the next row
                // at -1.7. With 50 walkers the last row is at 9.4, still on the floor.
                w.Place({side * (1.0 + 0.7 * (i / 4)), 0.0, (i / 2 % 2 == 0 ? -0.6 : 0.6)});
            }
            walkerList.push_back(&w);
            list.push_back(&w);
        }
        // The world keeps a plain pointer to the array, so it is set only once the list is
        // complete; a later push_back could move the storage.
        world.characters = list.data();
        world.characterCount = int32_t(list.size());
    }
    // The world is detached from the characters and its contacts are freed while the walkers still
    // exist. The hook and g_walkers are cleared too, so that neither outlasts this scene.
    ~Scene() {
        world.characters = nullptr;
        world.characterCount = 0;
        world.FreeCharacterContacts();
        FilterHooks<DistanceFilter_body_ch>::acceptShape = nullptr;
        g_walkers = nullptr;
    }

    // This frame's walk: in the crowd around the centre (and inwards), in
    // the corridor towards the other file, turning back every 100 frames.
    void BeginFrame() {
        const float turn = (frame / 100) % 2 == 0 ? 1.0f : -1.0f;
        for (auto& wp : walkers) {
            Walker& w = *wp;
            const Vector3d p = SphereCentre(w.spheres[0]);
            if (crowd) {
                // The small addend keeps the divisions below finite for a walker exactly at the
                // centre.
                const double l = std::sqrt(p.x * p.x + p.z * p.z) + 1e-9;
                // A unit tangent plus 0.3 of the inward direction, scaled by the step: at (1, 0,
                // 0) the motion is (-0.012, -0.01, 0.04). The small fall in y presses the walker
                // to the floor.
                w.motion = {float(kStep * (-p.z / l - 0.3 * p.x / l)), -0.01f,
                            float(kStep * (p.x / l - 0.3 * p.z / l))};
            } else {
                // The direction is towards x = 0 from either side, so a walker that gets past the
                // middle is sent back. During frames 100 to 199 turn reverses this and the files
                // walk apart.
                const float dir = p.x < 0.0 ? 1.0f : -1.0f;
                w.motion = {kStep * dir * turn, -0.01f, 0.0f};
            }
            // The budget is refilled every frame, because the resolution gets it by reference
            // through ClimbBudget and may use it up.
            w.budget = 0.1f;
        }
    }
    // motion is read after the resolution, so the joints move by what it left there and not by the
    // walk asked for in BeginFrame.
    void EndFrame() {
        for (auto& w : walkers)
            for (Vector3d& j : w->joints)
                j = {j.x + w->motion.x, j.y + w->motion.y, j.z + w->motion.z};
        ++frame;
    }
};

// The first argument is the number of walkers, and a second one other than 0 selects the crowd.
// Setting the walk and moving the joints are timed along with the resolution; both are short loops
// over the walkers.
void BM_Resolve(benchmark::State& state) {
    Scene scene(int(state.range(0)), state.range(1) != 0);
    int64_t frames = 0, passes = 0, iterations = 0;
    for (auto _ : state) {
        scene.BeginFrame();
        scene.world.ResolveCharacters();
        scene.EndFrame();
        ++frames;
        passes += scene.world.resolution.passes;
        iterations += scene.world.resolution.solverIterations;
    }
    state.counters["passes"] = double(passes) / double(frames);
    state.counters["solver_iterations"] = double(iterations) / double(frames);
}

void BM_Probes(benchmark::State& state) {
    Scene scene(int(state.range(0)), state.range(1) != 0);
    int64_t frames = 0, rebuilds = 0;
    for (auto _ : state) {
        // The resolution only walks the scene along the same frames and
        // says how many probe rounds it needed; the rounds are timed.
        state.PauseTiming();
        scene.BeginFrame();
        scene.world.ResolveCharacters();
        const int32_t rounds = 1 + scene.world.resolution.passes;
        state.ResumeTiming();
        // If the resolution took 3 passes, 4 rebuilds are timed here. They run before EndFrame, so
        // the joints have not yet moved on and each round probes the same places.
        for (int32_t r = 0; r < rounds; ++r) {
            scene.world.RebuildCharacterContacts();
            benchmark::DoNotOptimize(scene.world.bodyContacts.count);
        }
        state.PauseTiming();
        scene.EndFrame();
        state.ResumeTiming();
        ++frames;
        rebuilds += rounds;
    }
    state.counters["rebuilds"] = double(rebuilds) / double(frames);
}

// This registers the runs 10/0, 50/0, 10/1 and 50/1 for each function, and the pairs in main use
// exactly these suffixes.
BENCHMARK(BM_Resolve)->ArgsProduct({{10, 50}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Probes)->ArgsProduct({{10, 50}, {0, 1}})->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    // The library is set up before any benchmark runs, since each Scene creates its MotionWorld
    // inside one.
    InitPhysicsLibrary();
    return RunWithPeerRatios(argc, argv,
                             {{"BM_Resolve/10/0", "BM_Probes/10/0"},
                              {"BM_Resolve/50/0", "BM_Probes/50/0"},
                              {"BM_Resolve/10/1", "BM_Probes/10/1"},
                              {"BM_Resolve/50/1", "BM_Probes/50/1"}});
}
