// A breakable model for the breakable mesh tests: its description written by
// the tools' writer, one part state whose shape is the description's
// triangles with their pieces, and a host that answers for it.
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "geometry/model_part_state.h"
#include "geometry/physics/breakable_mesh.h"
#include "geometry/physics/motion_world_host.h"
#include "geometry/shape_mesh_block.h"
#include "geometry/shape_ray_index.h"
#include "model_block_writer/breakable_writer.h"

using namespace geometry;

// One part state over the description's triangles, in model space.
struct BreakablePart {
    // Owned, as is rays; the shape in part only points at them. Both start as null and are set by
    // MakeBreakablePart.
    ShapeMeshBlock* block = nullptr;
    ShapeRayIndex* rays = nullptr;
    ModelPartState part;
    // The shape's pieceMask points into this vector, so anything that resizes it must set the
    // pointer and count again.
    std::vector<uint8_t> pieces;
    std::vector<int32_t> triangleMaterials;

    BreakablePart() = default;
    BreakablePart(const BreakablePart&) = delete;
    BreakablePart& operator=(const BreakablePart&) = delete;
    // The shape leaves its group first, while the mesh and indices it points at still exist. It
    // may never have been linked, or already be unlinked, when this runs.
    ~BreakablePart() {
        part.shape.Unlink();
        FreeShapeRayIndex(rays);
        MemFree(block);
    }

    // The world corner k of triangle t (the shape is not placed).
    Vector3d Corner(int t, int k) const {
        Vector3d p;
        p.SetFromFloat(block->mesh.Corner(t, k));
        return p;
    }
    // Takes the block's triangle index, which is also what the query filters report in
    // bestElement.
    int32_t PieceOf(int t) const { return block->mesh.PieceOf(t); }
};

// Builds the mesh with three vertices of its own per triangle, so indices simply run 0, 1, 2 and
// so on. All pieces start as present whatever d.pieceMask says; SyncPartPieceMasks brings in the
// real mask.
inline std::unique_ptr<BreakablePart> MakeBreakablePart(const tools::BreakableDesc& d) {
    auto p = std::make_unique<BreakablePart>();
    TriMesh mesh;
    // A triangle that no face group lists keeps -1. One listed by several groups of a piece gets
    // the same number each time.
    std::vector<int32_t> pieceOf(d.triangles.size(), -1);
    for (size_t piece = 0; piece < d.pieces.size(); ++piece)
        for (const tools::FaceGroupDesc& g : d.pieces[piece].faceGroups)
            for (const int32_t t : g.triangles) pieceOf[size_t(t)] = int32_t(piece);
    for (const auto& t : d.triangles) {
        for (const int32_t v : t) {
            // A triangle corner is an entry of the vertex map, whose first number picks the
            // position; the other two pick the normal and the texture coordinates.
            const auto& position = d.positions[size_t(d.vertexMap[size_t(v)][0])];
            const Vector3f f = {position[0], position[1], position[2]};
            mesh.vertices.AppendN(&f, 1);
            const auto i = uint32_t(mesh.vertices.count - 1);
            mesh.indices.AppendN(&i, 1);
        }
    }
    mesh.BuildEdges();
    p->block = BuildShapeMeshBlock(mesh, false, nullptr, pieceOf.data());
    // Built over the block's mesh and not the local one, which is gone when this function returns.
    p->rays = BuildShapeRayIndex(p->block->mesh, p->block->index);
    p->pieces.assign(d.pieces.size(), 1);
    // The pointers set here lead into *p and what it owns. They stay valid when the unique_ptr is
    // moved, since the part itself does not move.
    GeometryShape& s = p->part.shape;
    s.triangleMesh = &p->block->mesh;
    s.meshIndex = &p->block->index;
    s.rayIndex = p->rays;
    s.pieceMask = p->pieces.data();
    s.pieceMaskCount = int32_t(p->pieces.size());
    s.UpdateWorldBounds();
    return p;
}

struct SurfaceMark {
    int32_t effect;
    Vector3d position;
    Vector3d direction;
    float scale;
};

struct Impulse {
    Vector3d point;
    Vector3d direction;
    float strength;
    float spin;
};

// The host answers for one model (any pointer but a debris model's) and
// records what the breaking code asks of it; debris models are plain
// records of their own state and calls.
class FakeBreakableHost : public MotionWorldHost {
public:
    // Its address is the model handle given to the breaking code, so each one is allocated
    // separately and keeps its place when the list grows. It owns its state but not the body
    // block.
    struct Debris {
        BreakableMeshState* state = nullptr;
        std::vector<Impulse> impulses;
        const void* body = nullptr;
        int renderRebuilds = 0;
        bool removed = false;
        ~Debris() { delete state; }
    };

    std::vector<uint8_t> description;  // kept 8-aligned by the vector's storage
    BreakableMeshState* state = nullptr;
    // Borrowed: the test must keep the parts alive for as long as the host is asked about them.
    std::vector<ModelPartState*> parts;
    uint32_t flags = 0;
    Transform3d root = [] {
        Transform3d t;
        t.SetScaledIdentity(1.0);
        return t;
    }();
    float scale = 1.0f;
    int32_t bulletEffect = -1;
    bool obstacles = false;
    // What happened to the model.
    bool removed = false;
    int renderRebuilds = 0;
    int bodyRemovals = 0;
    const void* body = nullptr;
    std::vector<SurfaceMark> marks;
    std::vector<int32_t> removedObstacles;
    std::vector<std::unique_ptr<Debris>> debris;

    ~FakeBreakableHost() override { delete state; }

    // Null means that the handle is the main model. The methods below use this to choose which
    // record to read or change.
    Debris* DebrisOf(void* m) {
        for (auto& d : debris)
            if (d.get() == m) return d.get();
        return nullptr;
    }

    void SetPhysicsActive(void*, bool) override {}
    void SyncFromPhysics(void*) override {}
    uint32_t& InstanceFlags(void*) override { return flags; }
    int32_t BodyCount(void*) override { return 0; }
    ModelBody* Body(void*, int32_t) override { return nullptr; }
    bool HoldsRagdollJoints(void*) override { return false; }
    bool DriverOrder(void*, double&) override { return false; }

    const void* BreakableDescription(void*, uint64_t* size) override {
        *size = description.size();
        // An empty vector's data() need not be null, so the missing description is reported
        // explicitly. The handle is ignored: debris models get the same description as the main
        // one.
        return description.empty() ? nullptr : description.data();
    }
    BreakableMeshState* BreakableState(void* m) override {
        if (Debris* d = DebrisOf(m)) return d->state;
        return state;
    }
    void SetBreakableState(void* m, BreakableMeshState* s) override {
        // The reference picks the debris record's slot or the host's own, and the slot then owns
        // s. Setting the state already held must not delete it, hence the comparison.
        BreakableMeshState*& slot = DebrisOf(m) != nullptr ? DebrisOf(m)->state : state;
        if (slot != s) delete slot;
        slot = s;
    }
    int32_t PartStateCount(void* m) override {
        // Debris has no parts. PartState ignores the handle and does not check the index, so
        // callers must stay below this count.
        return DebrisOf(m) != nullptr ? 0 : int32_t(parts.size());
    }
    ModelPartState* PartState(void*, int32_t i) override { return parts[size_t(i)]; }

    bool RootTransform(void*, Transform3d& out) override {
        out = root;
        return true;
    }
    float ModelScale(void*) override { return scale; }
    void RemoveModel(void* m) override {
        if (Debris* d = DebrisOf(m)) {
            d->removed = true;
        } else {
            removed = true;
        }
    }
    bool RebuildBreakableRenderPart(void* m, void*) override {
        if (Debris* d = DebrisOf(m)) {
            ++d->renderRebuilds;
        } else {
            ++renderRebuilds;
        }
        return true;
    }
    void* CreateDebrisModel(void*) override {
        debris.push_back(std::make_unique<Debris>());
        return debris.back().get();
    }
    void ApplyImpulse(void* m, const Vector3d& point, const Vector3d& direction, float strength,
                      float spin) override {
        // An impulse on the main model is dropped without a record.
        if (Debris* d = DebrisOf(m)) d->impulses.push_back({point, direction, strength, spin});
    }
    void RemoveBodies(void* m) override {
        if (DebrisOf(m) == nullptr) ++bodyRemovals;
    }
    bool AddFragmentBody(void* m, const void* block) override {
        if (Debris* d = DebrisOf(m)) {
            // Only the pointer is kept, so a test may read the block only while its owner is
            // alive.
            d->body = block;
        } else {
            body = block;
        }
        return true;
    }
    bool HasObstacles(void*) override { return obstacles; }
    void RemoveObstacle(void*, int32_t id) override { removedObstacles.push_back(id); }
    int32_t BulletEffect(void*) override { return bulletEffect; }
    void SpawnSurfaceMark(void*, int32_t effect, const Vector3d& position,
                          const Vector3d& direction, float markScale) override {
        marks.push_back({effect, position, direction, markScale});
    }
};
