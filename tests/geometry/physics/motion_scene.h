// A small scene for the motion world tests: a geometry tree, a model host
// that keeps instances as plain records, box bodies in group 1 and static
// meshes in group 0.
#pragma once

#include <memory>
#include <vector>

#include "geometry/model_part_state.h"
#include "geometry/physics/motion_world.h"
#include "geometry/physics/motion_world_host.h"
#include "geometry/shape_mesh_block.h"
#include "runtime/base/mspace.h"
#include "runtime/content/material_set.h"

using namespace geometry;

// A material set block whose table holds the given flag words.
struct MaterialBlock {
    // The set's header and its entry table both lie inside this one buffer, so it must not be
    // resized once the constructor has taken pointers into it.
    std::vector<uint32_t> words;
    MaterialTableView view;

    explicit MaterialBlock(const std::vector<uint32_t>& flags) {
        const size_t header = sizeof(MaterialSet) / 4;
        // Each entry gets 15 words, 60 bytes, so two flags need the header plus 30 words. The
        // entries are indexed by type below, so this count has to agree with the size of
        // MaterialEntry. The zero fill leaves every field other than the flags at 0.
        words.assign(header + 15 * flags.size(), 0);
        auto* set = reinterpret_cast<MaterialSet*>(words.data());
        set->size = uint32_t(4 * words.size());
        auto* entries = reinterpret_cast<MaterialEntry*>(words.data() + header);
        for (size_t i = 0; i < flags.size(); ++i) entries[i].flags = flags[i];
        set->materials.Set(uint32_t(flags.size()), entries);
        view = MaterialTableView(set);
    }
};

// Stands in for a model instance: the world passes its address around as an opaque void* owner,
// and the host casts it back. The address must therefore stay the same while parts refer to it.
struct TestInstance {
    uint32_t flags = 0;
    std::vector<ModelBody*> bodies;
    bool ragdoll = false;
    bool driven = false;
    // Handed out by DriverOrder whatever driven says; driven is only that call's return value.
    double order = 0.0;
    int syncs = 0;
    bool active = false;
};

struct TestPart {
    ShapeMeshBlock* block = nullptr;
    Transform34f placement = {};
    ModelPartState part;
    ModelBody body;
    std::vector<int32_t> materials;

    TestPart() = default;
    // Copying would leave shape.transform and body.shape pointing into the source object, and both
    // copies would free the same block.
    TestPart(const TestPart&) = delete;
    TestPart& operator=(const TestPart&) = delete;
    ~TestPart() {
        // The shape leaves its tree before the block that holds its mesh and index is freed.
        part.shape.Unlink();
        MemFree(block);
    }

    // The shape's transform and box from the ODE body.
    void Sync() {
        // Static parts have no ODE body and keep the placement they have.
        if (body.odeBody == nullptr) return;
        double r[12];
        BodyRotation(*body.odeBody, r);
        const Vector3d p = BodyPosition(*body.odeBody);
        // The rotation is three rows of four values, the fourth being padding. Each axis is a
        // column, hence the stride of 4: axisX takes elements 0, 4 and 8.
        placement.axes.axisX = {float(r[0]), float(r[4]), float(r[8])};
        placement.axes.axisY = {float(r[1]), float(r[5]), float(r[9])};
        placement.axes.axisZ = {float(r[2]), float(r[6]), float(r[10])};
        placement.translation = {float(p.x), float(p.y), float(p.z)};
        // Has to come last, since a box's shape reads its transform from placement.
        part.shape.UpdateWorldBounds();
    }
};

class FakeMotionHost : public MotionWorldHost {
public:
    // Not owned. Only parts listed here are read back, so a test that swaps in another host must
    // copy this list to it.
    std::vector<TestPart*> parts;

    static TestInstance& Of(void* instance) { return *static_cast<TestInstance*>(instance); }
    void SetPhysicsActive(void* instance, bool on) override { Of(instance).active = on; }
    void SyncFromPhysics(void* instance) override {
        // An instance may own several bodies, so the whole list is searched.
        for (TestPart* p : parts)
            if (p->part.owner == instance) p->Sync();
        Of(instance).flags &= ~kInstanceMoved;
        ++Of(instance).syncs;
    }
    uint32_t& InstanceFlags(void* instance) override { return Of(instance).flags; }
    int32_t BodyCount(void* instance) override { return int32_t(Of(instance).bodies.size()); }
    ModelBody* Body(void* instance, int32_t index) override { return Of(instance).bodies[index]; }
    bool HoldsRagdollJoints(void* instance) override { return Of(instance).ragdoll; }
    bool DriverOrder(void* instance, double& value) override {
        value = Of(instance).order;
        return Of(instance).driven;
    }
};

inline void BoxMesh(TriMesh& mesh, const Vector3f& half) {
    Vector3fArray corners;
    const Vector3f lo = {-half.x, -half.y, -half.z};
    // Two opposite corners are enough, as the mesh is built from the bounds of the points.
    corners.AppendN(&lo, 1);
    corners.AppendN(&half, 1);
    BuildBoundsMesh(corners, mesh);
    mesh.BuildEdges();
}

// A square at height y facing +y, two triangles.
inline void FloorMesh(TriMesh& mesh, float y, float half) {
    const Vector3f v[4] = {{-half, y, -half}, {half, y, -half}, {half, y, half}, {-half, y, half}};
    mesh.vertices.AppendN(v, 4);
    // The winding sets the facing: for 0, 2, 1 the edges (2h, 0, 2h) and (2h, 0, 0) have a cross
    // product of (0, 4h², 0), which points up.
    const uint32_t t[6] = {0, 2, 1, 0, 3, 2};
    mesh.indices.AppendN(t, 6);
    mesh.BuildEdges();
}

// Owns everything a motion test needs. Members are destroyed in reverse order, so the parts unlink
// their shapes while the tree still exists; the bodies go earlier still, in the destructor, while
// world and parts are both alive.
struct MotionScene {
    GeometryTree tree;
    FakeMotionHost host;
    MotionWorld world;
    TestInstance level;  // owner of the static meshes
    std::vector<std::unique_ptr<TestInstance>> instances;
    // Held by pointer so that references returned by AddStatic and AddBox, and the pointers
    // between parts, survive the vector's growth.
    std::vector<std::unique_ptr<TestPart>> parts;

    MotionScene() {
        world.Create(&tree, &host);
        // Cycle counts must not depend on the machine's load; the budget
        // tests move the clock by whole seconds.
        world.cycleBudgetSeconds = 0.5;
    }
    ~MotionScene() {
        for (auto& p : parts) world.DestroyBody(p->body);
    }

    TestInstance& AddInstance() {
        instances.push_back(std::make_unique<TestInstance>());
        return *instances.back();
    }

    // A static mesh in group 0 (materials: one per triangle, or none).
    TestPart& AddStatic(TriMesh& mesh, const std::vector<int32_t>& materials = {}) {
        parts.push_back(std::make_unique<TestPart>());
        TestPart& p = *parts.back();
        // Copied into the part so that the pointer passed to the block builder stays valid for the
        // part's lifetime.
        p.materials = materials;
        p.block =
            BuildShapeMeshBlock(mesh, false, materials.empty() ? nullptr : p.materials.data());
        p.part.shape.triangleMesh = &p.block->mesh;
        p.part.shape.meshIndex = &p.block->index;
        p.part.owner = &level;
        p.part.collisionFlags = kPartCollidesWithBodies;
        p.part.shape.UpdateWorldBounds();
        GeometryTree::Insert(tree.groups[0], p.part.shape);
        return p;
    }

    // A box body of the instance in group 1, awake, at rest thresholds 0.
    TestPart& AddBox(TestInstance& instance, const Vector3f& half, const Vector3d& position,
                     double mass, float radius) {
        parts.push_back(std::make_unique<TestPart>());
        TestPart& p = *parts.back();
        TriMesh mesh;
        BoxMesh(mesh, half);
        p.block = BuildShapeMeshBlock(mesh, true);
        p.part.shape.triangleMesh = &p.block->mesh;
        p.part.shape.meshIndex = &p.block->index;
        // Sync writes this placement, so the shape follows the ODE body without being relinked.
        p.part.shape.transform = &p.placement;
        p.part.owner = &instance;
        p.part.body = &p.body;
        p.part.bodyRadius = radius;
        p.part.collisionFlags = kPartCollidesWithBodies;
        p.body.owner = &instance;
        p.body.shape = &p.part;
        p.body.awake = 1;
        PhysicsBody* ode = world.CreateBody(p.body);
        BodyMass m;
        // The mass function takes full side lengths: a half size of 0.25 gives a side of 0.5.
        MassBoxTotal(m, mass, 2.0 * half.x, 2.0 * half.y, 2.0 * half.z);
        SetBodyMass(*ode, m);
        SetBodyPosition(*ode, position);
        SetRestThresholds(*ode, 0.0, 0.0);
        p.body.InitArrays();
        // Needs the position set above and must precede the insertion, so that the shape enters
        // the tree with its real bounds and not those of a zeroed placement.
        p.Sync();
        GeometryTree::Insert(tree.groups[1], p.part.shape);
        instance.bodies.push_back(&p.body);
        host.parts.push_back(&p);
        return p;
    }
};
