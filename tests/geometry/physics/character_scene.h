// Characters for the character contact and resolution tests: sphere bodies
// on a plain instance of the motion test scene, a skeleton that is one
// joint per sphere, and the character-probe filter's rule (which belongs to
// the character code) played by a small stand-in over the scene's
// characters.
#pragma once

#include <memory>
#include <vector>

#include "geometry/geometry_filter.h"
#include "geometry/physics/character_contacts.h"
#include "geometry/physics/character_resolution.h"
#include "geometry/physics/motion_character.h"
#include "geometry/physics/motion_scene.h"

struct TestCharacter : MotionCharacter {
    TestInstance* instance = nullptr;
    std::vector<std::unique_ptr<ModelBody>> spheres;
    std::vector<runtime::SphereRecord> records;  // sized up front: bodies point into it
    std::vector<Vector3d> joints;                // the skeleton: one joint per sphere
    uint32_t packageFlags = 0;
    int32_t ground = 0;
    int32_t root = 0;
    float stepUp = 0.3f;
    float stepDown = 0.3f;
    float climbBudget = 1.0f;
    int32_t groundMaterial = -1;
    int32_t pushRank = 0;
    double ordering = 0.0;
    Vector3f motion = {};
    Vector3f push = {};
    uint32_t groundFlags = kGroundMayStep;
    uint32_t characterFlags = 0;
    int party = -1;  // characters of one party >= 0 pass each other by
    bool usable = true;
    int kills = 0;
    int rootMotionUpdates = 0;

    void* Model() override { return instance; }
    void* FilterObject() override { return this; }
    bool IsUsable() override { return usable; }
    uint32_t PackageFlags() override { return packageFlags; }
    int32_t GroundSphere() override { return ground; }
    int32_t RootSphere() override { return root; }
    float StepUpHeight() override { return stepUp; }
    float StepDownDepth() override { return stepDown; }
    float& ClimbBudget() override { return climbBudget; }
    int32_t& GroundMaterial() override { return groundMaterial; }
    int32_t PushRank() override { return pushRank; }
    double OrderingValue() override { return ordering; }
    Vector3f& MotionDelta() override { return motion; }
    Vector3f& PushDisplacement() override { return push; }
    uint32_t& GroundFlags() override { return groundFlags; }
    uint32_t CharacterFlags() override { return characterFlags; }
    bool IsSameParty(void* model) override;
    bool JointTransform(int32_t joint, Transform3d& out) override {
        if (joint < 0 || joint >= int32_t(joints.size())) return false;
        out = {};
        out.axes.axisX = {1.0, 0.0, 0.0};
        out.axes.axisY = {0.0, 1.0, 0.0};
        out.axes.axisZ = {0.0, 0.0, 1.0};
        out.translation = joints[size_t(joint)];
        return true;
    }
    void UpdateRootMotion() override { ++rootMotionUpdates; }
    void KillDeferred() override { ++kills; }

    // Per-frame motion and budget the character's own update would set.
    Vector3f walk = {};
    float budgetPerStep = 0.1f;

    ModelBody& Sphere(int i) { return *spheres[size_t(i)]; }
    Vector3d Position(int i) const { return SphereCentre(*spheres[size_t(i)]); }
    // The character's update: this frame's motion and climb budget.
    void BeginStep() {
        motion = walk;
        climbBudget = budgetPerStep;
    }
    // The skeleton follows what the resolution made of the motion.
    void EndStep() {
        for (Vector3d& j : joints) j = {j.x + motion.x, j.y + motion.y, j.z + motion.z};
    }
};

// Animated bodies go to the pose the test gives them.
struct TestPoser : KinematicPoser {
    std::vector<std::pair<ModelBody*, Transform34f>> targets;

    bool PoseFromJoint(ModelBody& body) override {
        for (auto& t : targets) {
            if (t.first != &body) continue;
            body.worldTransform = t.second;
            body.partMatrix = t.second;
            return true;
        }
        return false;
    }
    void Set(ModelBody& body, const Vector3f& at) {
        Transform34f t = {};
        t.axes.SetScaledIdentity(1.0f);
        t.translation = at;
        for (auto& e : targets)
            if (e.first == &body) {
                e.second = t;
                return;
            }
        targets.push_back({&body, t});
    }
};

struct CharacterScene : MotionScene {
    std::vector<std::unique_ptr<TestCharacter>> characters;
    std::vector<MotionCharacter*> list;
    // The envelope every character probe reaches (group 3): one large box
    // whose shape rule searches the characters' spheres.
    std::unique_ptr<TestPart> envelope;
    bool (*savedRule)(DistanceFilter_body_ch&, GeometryShape&) = nullptr;

    CharacterScene();
    ~CharacterScene();

    // A character of one sphere per entry {centre, radius, flags,
    // priority}, each at its joint; ground and root sphere 0.
    struct SphereSpec {
        Vector3d centre;
        float radius;
        uint32_t flags;
        int32_t priority;
    };
    TestCharacter& AddCharacter(const std::vector<SphereSpec>& spheres);
    // A box body of its own instance in group 1 that follows its animation
    // (joint 0, no physics body), placed at the centre.
    TestPart& AddAnimatedBox(const Vector3f& half, const Vector3f& centre);
    // One frame: every character's update, the resolution, the skeletons.
    void Step() {
        for (auto& c : characters) c->BeginStep();
        world.ResolveCharacters();
        for (auto& c : characters) c->EndStep();
    }
    TestPoser poser;

    // Registers the list with the world (after every AddCharacter).
    void Publish() {
        list.clear();
        for (auto& c : characters) list.push_back(c.get());
        world.characters = list.data();
        world.characterCount = int32_t(list.size());
    }
};

inline CharacterScene* g_characterScene = nullptr;

inline bool TestCharacter::IsSameParty(void* model) {
    if (party < 0 || g_characterScene == nullptr) return false;
    for (auto& c : g_characterScene->characters)
        if (c->instance == model) return c->party == party;
    return false;
}

// The character-probe rule: the nearest sphere (flag 4, participating, not
// excluded) of every other character not of the querying one's party.
inline bool StandInBodyProbeRule(DistanceFilter_body_ch& f, GeometryShape&) {
    if (g_characterScene == nullptr) return false;
    auto* querying = static_cast<TestCharacter*>(f.character);
    for (auto& c : g_characterScene->characters) {
        if (c.get() == querying) continue;
        if (querying != nullptr && querying->party >= 0 && c->party == querying->party) continue;
        for (size_t i = 0; i < c->spheres.size(); ++i) {
            const ModelBody& b = *c->spheres[i];
            if (b.participation == 0 || (b.flags & kBodyExcluded) != 0 ||
                (SphereFlags(b) & kSphereProbesCharacters) == 0)
                continue;
            const Vector3d p = SphereCentre(b);
            const Vector3d v = {p.x - f.point.x, p.y - f.point.y, p.z - f.point.z};
            const double clearance =
                std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z) - SphereRadius(b) - f.radius;
            if (!(clearance < f.bestClearance)) continue;
            f.bestClearance = clearance;
            f.delta = v;
            f.foundCharacter = c.get();
            f.foundBody = int32_t(i);
        }
    }
    return false;
}

inline CharacterScene::CharacterScene() {
    savedRule = FilterHooks<DistanceFilter_body_ch>::acceptShape;
    FilterHooks<DistanceFilter_body_ch>::acceptShape = &StandInBodyProbeRule;
    g_characterScene = this;
    world.poser = &poser;
    envelope = std::make_unique<TestPart>();
    TriMesh mesh;
    BoxMesh(mesh, {100.0f, 100.0f, 100.0f});
    envelope->block = BuildShapeMeshBlock(mesh, false);
    envelope->part.shape.triangleMesh = &envelope->block->mesh;
    envelope->part.shape.meshIndex = &envelope->block->index;
    envelope->part.owner = &level;
    envelope->part.shape.UpdateWorldBounds();
    GeometryTree::Insert(tree.groups[3], envelope->part.shape);
}

inline CharacterScene::~CharacterScene() {
    FilterHooks<DistanceFilter_body_ch>::acceptShape = savedRule;
    g_characterScene = nullptr;
    world.characters = nullptr;
    world.characterCount = 0;
    world.FreeCharacterContacts();
}

inline TestCharacter& CharacterScene::AddCharacter(const std::vector<SphereSpec>& spheres) {
    characters.push_back(std::make_unique<TestCharacter>());
    TestCharacter& c = *characters.back();
    c.instance = &AddInstance();
    c.records.resize(spheres.size());
    for (size_t i = 0; i < spheres.size(); ++i) {
        const SphereSpec& s = spheres[i];
        c.records[i] = {s.flags, s.priority, int32_t(i), s.radius};
        auto body = std::make_unique<ModelBody>();
        body->sphere = &c.records[i];
        body->owner = c.instance;
        body->joint = int32_t(i);
        body->participation = 1;
        body->worldTransform.axes.SetScaledIdentity(1.0f);
        body->partMatrix.axes.SetScaledIdentity(1.0f);
        const Vector3f p = {float(s.centre.x), float(s.centre.y), float(s.centre.z)};
        body->worldTransform.translation = p;
        body->partMatrix.translation = p;
        c.joints.push_back({p.x, p.y, p.z});
        c.instance->bodies.push_back(body.get());
        c.spheres.push_back(std::move(body));
    }
    Publish();
    return c;
}

inline TestPart& CharacterScene::AddAnimatedBox(const Vector3f& half, const Vector3f& centre) {
    TestInstance& instance = AddInstance();
    parts.push_back(std::make_unique<TestPart>());
    TestPart& p = *parts.back();
    TriMesh mesh;
    BoxMesh(mesh, half);
    p.block = BuildShapeMeshBlock(mesh, true);
    p.part.shape.triangleMesh = &p.block->mesh;
    p.part.shape.meshIndex = &p.block->index;
    p.part.shape.transform = &p.body.partMatrix;
    p.part.owner = &instance;
    p.part.body = &p.body;
    p.part.collisionFlags = kPartCollidesWithBodies;
    p.body.owner = &instance;
    p.body.shape = &p.part;
    p.body.joint = 0;
    p.body.worldTransform.axes.SetScaledIdentity(1.0f);
    p.body.worldTransform.translation = centre;
    p.body.partMatrix = p.body.worldTransform;
    p.part.shape.UpdateWorldBounds();
    GeometryTree::Insert(tree.groups[1], p.part.shape);
    instance.bodies.push_back(&p.body);
    poser.Set(p.body, centre);
    return p;
}
