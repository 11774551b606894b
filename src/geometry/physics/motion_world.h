// The motion world of a scene: moves the rigid bodies of model instances on
// ODE's quick-step solver, but finds contacts itself through the scene's
// geometry tree, groups bodies into islands through their instances, steps
// each island in ticks of 1/16384 s so that no hull point travels further
// than half the body radius in one step, integrates positions itself, and
// follows each solve with a velocity-free pass that pushes bodies apart.
//
// Contacts carry over from pass to pass: each hull vertex and edge keeps a
// cache of its last query (ContactCache in ModelBody), so a tree query runs
// only when it moved further than its clearance (motion_contacts.cpp).
//
// Main thread only; the world takes no lock.
#pragma once

#include <cstdint>

#include "geometry/geometry_array.h"
#include "geometry/geometry_namespace.h"
#include "geometry/geometry_tree.h"
#include "geometry/physics/model_body.h"
#include "geometry/physics/ode_world.h"
#include "geometry/vector3.h"
#include "runtime/content/material_set.h"

namespace geometry {

struct ModelPartState;
class MotionWorldHost;
class MotionCharacter;
class KinematicPoser;

// Physics steps in ticks of 1/16384 s.
constexpr int32_t kTicksPerSecond = 16384;
// Frame time beyond this is dropped.
constexpr double kMaxAccumulatedTime = 0.5;
// Wall-clock time one update may spend on cycles.
constexpr double kCycleBudgetSeconds = 0.02;
constexpr int32_t kFirstPassStamp = 1024;
// Contact and pair arrays grow by this many records.
constexpr int32_t kRecordGrowth = 1024;
constexpr float kGravityY = -9.81f;
constexpr double kWorldCfm = 0.00001;
constexpr int32_t kQuickStepIterations = 20;
// Speeds are cut to this length before a step.
constexpr float kMaxSpeed = 10.0f;
// Drag per unit of speed and shown area.
constexpr double kDragFactor = 2.5;
// A joint's error-reduction factor grows by this per second stepped.
constexpr double kErpRampPerSecond = 0.3;
// The correction pass: a unit step with full error reduction.
constexpr double kCorrectionErp = 1.0;
constexpr double kCorrectionCfm = 0.1;
// Contacts sit this much shallower in the correction pass.
constexpr double kCorrectionDepthBias = 0.01;
// Below this force per mass a body at rest loses its linear velocity.
constexpr double kRestForceSquared = 0.01;

// A contact between a body's character sphere and a body or the level
// (character contacts); the motion world turns those with bodies into
// pushes.
struct MotionContact;
struct MotionContactNode {
    MotionContact* contact;
    ModelBody* other;
    MotionContactNode* next;
};

struct MotionContact {
    MotionContactNode nodeB;
    ModelBody* bodyA = nullptr;
    MotionContactNode nodeA;
    ModelBody* bodyB = nullptr;
    Vector3f pointA = {};
    Vector3f pointB = {};
    Vector3f normal = {};
    float depth = 0.0f;
    uint32_t flags = 0;

    // Fills both nodes and pushes them on A's and B's lists.
    static void Link(MotionContact& contact, ModelBody* a, ModelBody* b);
    // Clears the contact's reference to the body that owns the node.
    static void Unlink(MotionContactNode& node);
};

class MotionWorld {
public:
    // One contact record; the ODE contact joint exists while attached.
    struct ContactJoint {
        PhysicsJoint joint;
        void* live = nullptr;  // non-null while attached
        ModelPartState* shape1 = nullptr;
        ModelPartState* shape2 = nullptr;
        Vector3f contactPoint = {};
        Vector3f referencePoint = {};
        Vector3f normal = {};
        float depth = 0.0f;
        int32_t vertexIndex = -1;
        int32_t edgeIndex = -1;
        int32_t otherElement = -1;
    };

    struct BodyPair {
        ModelPartState* a;
        ModelPartState* b;
        float movementA;  // -1 until computed
        float clearanceA;
        float movementB;
        float clearanceB;
    };

    using Contact = MotionContact;

    // {count, records, capacity}, grown by kRecordGrowth records with a
    // checked size; records are plain data.
    template <class T>
    struct RecordArray {
        int32_t count = 0;
        T* records = nullptr;
        int32_t capacity = 0;

        // The new record's index, -1 when the array cannot grow.
        int32_t Append(const T& record);
        void Free();
        void Swap(RecordArray& other);
    };

    // Statistics for the debug pages and the benchmark.
    struct Stats {
        int32_t largestContacts = 0;
        int32_t largestPairs = 0;
        int64_t vertexQueries = 0;
        int64_t vertexReuses = 0;
        int64_t vertexSlides = 0;
        int64_t edgeQueries = 0;
        int64_t edgeReuses = 0;
        // Edge queries that walked the tree (not answered from the shapes
        // near the hull).
        int64_t edgeTreeWalks = 0;
        int64_t islandSteps = 0;
        // Calls of the solver (islands of one step share a call).
        int64_t solverCalls = 0;
        int64_t cycles = 0;
    };

    MotionWorld();
    ~MotionWorld();
    MotionWorld(const MotionWorld&) = delete;
    MotionWorld& operator=(const MotionWorld&) = delete;

    // Gravity, the ODE world (CFM 0.00001, 20 iterations, ODE's own gravity
    // 0), the tree and its group 1 as the body group. False when ODE cannot
    // start.
    bool Create(GeometryTree* sceneTree, MotionWorldHost* modelHost);
    void Destroy();
    void ForgetInstance(void* instance);
    void Update(double dt);
    void DetachContacts();

    void CollectContacts();
    void AttachContacts(int mode);
    void BroadPhase();
    void VertexContacts(ModelPartState& shape);
    void EdgeContacts(ModelPartState& shape);
    void ShapeMotionBounds(ModelPartState& shape, float& movement, float& clearance) const;

    // Body set-up for the model code: the ODE body of a ModelBody with its
    // mass and rest thresholds.
    PhysicsBody* CreateBody(ModelBody& body);
    void DestroyBody(ModelBody& body);

    // The material table the contact filters read.
    void SetMaterials(const MaterialTableView& table) { materials = table; }

    // Character contacts (character_contacts.cpp).
    static void NoteNearest(ModelBody& body, double squared);
    void ProbeBodyContacts(MotionCharacter& character, ModelBody& sphere, bool withMaterials);
    void ProbeCharacterContacts(MotionCharacter& character, ModelBody& sphere);
    void GatherCharacterContacts();
    void RebuildCharacterContacts();
    void ProbeGroundMaterial(MotionCharacter& character, ModelBody& sphere);
    bool IsCharacterFree(MotionCharacter& character);
    // Appends the character and every character joined to it by contacts.
    void CollectCharacterGroup(MotionCharacter& character, GeometryArray<MotionCharacter*>& list);
    // The character driving the model, null for none.
    MotionCharacter* CharacterOfModel(const void* model) const;
    // Frees the contacts and the free list.
    void FreeCharacterContacts();
    // Usable, neither physics-driven nor hidden.
    bool IsCharacterActive(MotionCharacter& character);
    // The one-sided flag of a probe's contact and, for the first probe's
    // (touching), the ground material and the deadly materials.
    void ApplyMaterialEffects(MotionCharacter& character, ModelBody& sphere, Contact& contact,
                              const DistanceFilter& filter, bool touching);

    // Character movement (character_resolution.cpp).
    struct MoveSolver;
    void ResolveCharacters();
    bool ResolveCharacterGroup(MotionCharacter* const* list, int32_t count, double step);
    void PlaceCharacterBody(MotionCharacter& character, int32_t sphere, int32_t root);
    void SweepBody(MotionCharacter& character, ModelBody& sphere);
    void SetPendingFromJoint(MotionCharacter& character, ModelBody& sphere);
    void UpdateKinematicBody(ModelPartState& shape);
    bool MoveKinematicBody(ModelPartState& shape, double largestStep);

    GeometryTree* tree = nullptr;
    GeometryTree::Group* bodyGroup = nullptr;
    PhysicsWorld dynamics;
    Vector3f gravity = {};
    RecordArray<ContactJoint> contacts;
    RecordArray<ContactJoint> previousContacts;
    RecordArray<BodyPair> pairs;
    GeometryArray<Contact*> bodyContacts;
    // Contacts of earlier rebuilds, reused before new ones are made.
    GeometryArray<Contact*> freeContacts;
    // The scene's characters (the scene keeps the list) and the poser of
    // animated bodies; none: no character is probed, no animated body
    // moves.
    MotionCharacter* const* characters = nullptr;
    int32_t characterCount = 0;
    KinematicPoser* poser = nullptr;
    // Counts of the last resolution, for the benchmark and the debug pages.
    struct ResolutionStats {
        int32_t passes = 0;
        int64_t solverIterations = 0;
    } resolution;
    double accumulator = 0.0;
    // Wall-clock time one update may spend in further cycles; tests that
    // count cycles raise it so a loaded machine cannot cut them short.
    double cycleBudgetSeconds = kCycleBudgetSeconds;
    // Edge queries pass over shapes whose world box lies beyond the best
    // distance found so far (the same contacts, fewer tests); false walks
    // every shape the tree offers.
    bool skipFarShapes = true;
    // With skipFarShapes, edge queries ask only the shapes within reach of
    // the hull instead of walking the tree (the same contacts; where the
    // order of the walk could decide between equal distances, the tree is
    // walked).
    bool askNearShapes = true;
    // The islands of a pass that step with the same length share one call
    // of the solver (ODE steps each island of a call on its own); false
    // solves each island alone, as it is met.
    bool batchIslands = true;
    int32_t passStamp = kFirstPassStamp;
    int32_t updateTicks = 0;
    MotionWorldHost* host = nullptr;
    MaterialTableView materials;
    Stats stats;
    // The tick limit of the current cycle's islands, and the largest ticks
    // still to step that the cycle has seen.
    int32_t islandTickLimit = 0;
    int32_t largestRemaining = 0;
    double stepTime = 0.0;

private:
    enum class IslandPass { kSolve, kCorrect };

    // One island of the current pass: its share of the lists below, what
    // its solve needs, and the switches to physics-driven it still owes the
    // host.
    struct PendingIsland {
        int32_t firstBody = 0;
        int32_t bodyCount = 0;
        int32_t firstJoint = 0;
        int32_t jointCount = 0;
        int32_t firstInstance = 0;
        int32_t instanceCount = 0;
        int32_t owedSwitches = 0;
        bool switched = false;  // a switch was made: the rest follow at once
        bool solvable = false;
        bool grouped = false;
        int32_t ticks = 0;
        double step = 0.0;
        double limit = 0.0;
        double travel = 0.0;
        double erp = 0.0;  // the world's ERP for the solve
    };

    // Walks the body group for island starts: gathers each island and
    // prepares its solve, then solves and finishes the gathered ones.
    void RunPass(IslandPass pass);
    bool GatherIsland(ModelPartState& start);
    void AddInstanceBodies(void* instance, ModelBody* fallback);
    void SwitchToPhysics(void* instance, bool listed);
    void PayOwedSwitches(PendingIsland& island);
    void GatherIslandJoints(PendingIsland& island);
    void PrepareSolve(PendingIsland& island);
    void FinishSolve(PendingIsland& island);
    void PrepareCorrection(PendingIsland& island);
    void FinishCorrection(PendingIsland& island);
    // Solves the pending islands before end and finishes them in order.
    void FlushIslands(int32_t end);
    bool StartsIsland(const ModelPartState& shape) const;

    // A list that keeps its block between uses and doubles when full.
    template <class T>
    struct Scratch {
        T* data = nullptr;
        int32_t count = 0;
        int32_t capacity = 0;

        Scratch() = default;
        ~Scratch();
        Scratch(const Scratch&) = delete;
        Scratch& operator=(const Scratch&) = delete;
        T& operator[](int32_t i) { return data[i]; }
        void Clear() { count = 0; }
        // False when the list cannot grow.
        bool Reserve(int32_t n);
        bool Push(const T& value);
    };

    // The islands' lists, reused across passes and updates (no fixed
    // limit); each island of a pass owns a stretch of them.
    Scratch<PendingIsland> pending_;
    int32_t pendingFrom_ = 0;  // the first island not yet solved
    IslandPass pass_ = IslandPass::kSolve;
    Scratch<ModelBody*> islandBodies_;
    Scratch<PhysicsBody*> islandOde_;
    Scratch<PhysicsJoint*> islandJoints_;
    Scratch<void*> islandInstances_;
    Scratch<Vector3d> savedVelocities_;
    // The lists of islands that share a solver call.
    Scratch<PhysicsBody*> groupOde_;
    Scratch<PhysicsJoint*> groupJoints_;
};

// The contact filters' rules (motion_contacts.cpp); Create installs them.
void InstallContactFilterHooks();

// A point within the box grown by margin on every side.
bool PointInExpandedBox(const Vector3f& p, const Vector3f& boxMin, const Vector3f& boxMax,
                        float margin);
// False only when both ends lie beyond one face of the grown box.
bool SegmentNearBox(const Vector3f& a, const Vector3f& b, const Vector3f& boxMin,
                    const Vector3f& boxMax, float margin);

}  // namespace geometry
