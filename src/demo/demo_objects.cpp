/*
 * Sets up three physics objects with drawn instances that copy their poses, then counts frames
 * until one scripted shot. The shot damages the target crate and sprays blood against a wall face
 * linked into the parts tree just for that call. When the blood queue later reaches a splat, the
 * physics calls back into LaySplat, which finds the nearest drawn brick, puts a decal there and
 * spawns the scorch mark. DemoObjects holds the state these steps share. The target is looked up
 * during setup, so its crate must already be in the physics by then.
 */
#include "demo/demo_objects.h"

#include <cstring>
#include <iterator>
#include <memory>

#include "demo/demo_decals.h"
#include "demo/demo_physics.h"
#include "demo/demo_wall.h"
#include "effects/surface_mark.h"
#include "geometry/tri_mesh.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/mspace.h"
#include "runtime/content/data_context.h"
#include "runtime/content/model_catalog.h"

namespace demo {

namespace {

constexpr const char* kCrateModel = "models\\crate";
constexpr const char* kWallModel = "models\\wall";
// The wall's front face (z up): it looks along -y at y = 2.85 (its bricks
// are 0.3 deep about y = 3), two units wide from x = -1, 2.5 tall.
constexpr float kWallFaceY = 2.85f;
constexpr float kWallFaceX0 = -1.0f, kWallFaceX1 = 1.0f;
constexpr float kWallFaceTop = 2.5f;

// Where the objects start (z up): the crate and the barrel drop onto the
// floor, the mine lies on it.
struct ObjectStart {
    const char* model;
    double x, y, z;
    // Handed to AddModel, which activates the model's physics when this is true.
    bool physics;
};
// The rows pair by position with the `placed` array in AddDemoObjects, so a change of order here
// needs the same change there.
constexpr ObjectStart kObjects[] = {
    {kBonusCrateModel, -2.4, -1.6, 0.5, true},
    {kMineModel, -1.2, -2.4, 0.0, false},
    {kBarrelModel, -3.4, 0.9, 0.6, true},
};

Transform3d At(double x, double y, double z) {
    Transform3d t;
    t.SetScaledIdentity(1.0);
    t.translation = {x, y, z};
    return t;
}

double DistanceSquared(const Vector3d& a, const Vector3f& b) {
    const double x = a.x - b.x, y = a.y - b.y, z = a.z - b.z;
    return x * x + y * y + z * z;
}

// The first model of the physics drawn from that catalog model.
ModelInstance* FirstOf(DemoPhysics& physics, const char* name) {
    // Models are matched by their catalog element, so one lookup by name serves the whole walk. An
    // element that cannot be found ends the loop before its first pass.
    const LoadedElement* element = FindOrAddModelName(TextRef(name));
    for (int32_t i = 0; i < physics.models.count && element != nullptr; ++i) {
        ModelInstance* m = physics.models.items[i];
        if (m != nullptr && m->element == element) return m;
    }
    return nullptr;
}

// The brick drawn nearest the point, among those the wall still holds.
DemoInstance* BrickAt(StandInScene& scene, const Vector3f& point) {
    DemoInstance* best = nullptr;
    double bestSquared = 0.0;
    // Pieces are numbered from 0 and the first null marks the end. A hidden brick is skipped
    // without ending the walk, and of two equally near bricks the lower number wins.
    for (int32_t piece = 0;; ++piece) {
        DemoInstance* brick = DemoWallBrick(scene, piece);
        if (brick == nullptr) break;
        if (brick->instance.hidden != 0) continue;
        const double d = DistanceSquared(brick->Pose().translation, point);
        if (best == nullptr || d < bestSquared) {
            best = brick;
            bestSquared = d;
        }
    }
    return best;
}

void Shoot(DemoObjects& objects, DemoPhysics& physics) {
    ModelInstance* crate = objects.target;
    const Transform3d* root = crate != nullptr ? crate->RootTransform() : nullptr;
    if (root == nullptr || crate->handler == nullptr) {
        LogLine(kLogError, "demo scene: no crate for the shot");
        return;
    }
    DamageInfo damage = DamageInfo::FromWeapon(objects.weapon);
    // OnHit gets the damage record first, and its outcome is read afterwards to decide whether
    // OnDamage follows.
    crate->handler->OnHit(damage);
    if (damage.outcome == kHitApplies) crate->handler->OnDamage(damage);
    // The blood leaves the crate towards the wall behind it, whose face
    // stands in the parts tree while the rays are cast.
    ModelInstance* wall = FirstOf(physics, kWallModel);
    // Without a wall the crate has still taken its damage; just the blood is left out.
    if (wall == nullptr || objects.wallFaceBlock == nullptr) return;
    objects.wallFace.owner = wall;
    GeometryTree::Group* parts = physics.GeometryGroup(kTreeParts);
    if (parts == nullptr) return;
    objects.wallFace.shape.UpdateWorldBounds();
    GeometryTree::Insert(*parts, objects.wallFace.shape);
    const Vector3d from = root->translation;
    // The direction is the plain difference, not normalized: from (0.5, 1.0, 0.3) it is (0.05,
    // 1.85, 0.5).
    const Vector3d towards = {kBloodAim.x - from.x, kBloodAim.y - from.y, kBloodAim.z - from.z};
    SprayBlood(&physics, objects.Definition(), 0, from, towards);
    objects.wallFace.shape.Unlink();
}

// A splat the queue is cutting into the wall model: laid on the brick
// drawn there, and the first one gets the scorch mark.
void LaySplat(DemoObjects& objects, StandInScene& scene, DemoDecals* decals,
              const BloodSprayer::Command& command) {
    // Written as a negated comparison so that a NaN length is turned away along with a zero one,
    // before Normalize divides by it.
    Vector3f normal = command.scaledNormal;
    if (!(normal.LengthSquared() > 0.0f)) return;
    normal.Normalize();
    if (decals != nullptr) {
        if (DemoInstance* brick = BrickAt(scene, command.hitPoint)) {
            DemoDecalTarget* target = decals->AddTarget(*brick, 0);
            if (target != nullptr && decals->Splat(*target, command.hitPoint, normal)) {
                // Each successful splat overwrites this, so it names the latest brick hit, while
                // the count keeps growing.
                objects.splatTarget = target;
                ++objects.splats;
            }
        }
    }
    // The mark is tried even when no decal was laid. If spawning fails, `mark` stays null and the
    // next splat tries again.
    if (objects.mark != nullptr) return;
    SurfaceHitRecord hit;
    hit.definition = objects.Definition();
    hit.markSet = 0;
    hit.hitKind = kMarkHitOrdinary;
    hit.point = command.hitPoint;
    hit.normal = normal;
    DemoPhysics& physics = scene.Physics();
    const render::ModelPart* part = SpawnSurfaceMark(&physics, hit);
    if (part == nullptr) return;
    objects.mark = static_cast<ModelInstance*>(part->instance);
    const Transform3d* at = objects.mark != nullptr ? objects.mark->RootTransform() : nullptr;
    ModelCatalog* catalog = g_dataContext.models;
    if (at == nullptr || catalog == nullptr) return;
    const TextRef name = catalog->ElementName(objects.mark->element->index);
    // The String holds the characters for as long as AddInstance reads the name.
    const String text = String::FromRef(name);
    objects.drawnMark = scene.AddInstance(text.Data(), *at);
}

}  // namespace

// Builds the damage table in memory. Its entry and variant lists point into block_ itself, so the
// object must stay at one address.
DemoObjects::DemoObjects() {
    std::memset(&block_, 0, sizeof(block_));
    block_.table.entries.Set(1, &block_.entry);
    block_.table.variants.Set(kHitMarkVariants + kSplatVariants, block_.variants);
    DamageDefinitionEntry& e = block_.entry;
    // Every surface takes a scorch mark.
    e.floor = e.wall = e.ceiling = e.special = {0, kHitMarkVariants};
    e.firstHitDecal = 0;
    e.hitDecalCount = kHitMarkVariants;
    // The variants are one list, scorch marks first and splats straight after, in the order the
    // two loops below fill it.
    e.firstSplat = kHitMarkVariants;
    e.splatCount = kSplatVariants;
    e.bloodRayCount = kShotBloodRays;
    e.bloodRayLength = kShotBloodLength;
    e.bloodSpread = kShotBloodSpread;
    ready_ = true;
    int32_t slot = 0;
    for (const char* name : kHitMarkModels) {
        const LoadedElement* element = FindOrAddModelName(TextRef(name));
        ready_ = ready_ && element != nullptr;
        // A missing model still takes its slot, as -1, so the later indices keep their places;
        // ready_ then turns false.
        block_.variants[slot++] = element != nullptr ? element->index : -1;
    }
    for (const char* name : kSplatModels) {
        const LoadedElement* element = FindOrAddModelName(TextRef(name));
        ready_ = ready_ && element != nullptr;
        block_.variants[slot++] = element != nullptr ? element->index : -1;
    }
    // The wall's face: two triangles in world space.
    TriMesh face;
    const Vector3f corners[4] = {{kWallFaceX0, kWallFaceY, 0.0f},
                                 {kWallFaceX1, kWallFaceY, 0.0f},
                                 {kWallFaceX1, kWallFaceY, kWallFaceTop},
                                 {kWallFaceX0, kWallFaceY, kWallFaceTop}};
    face.vertices.AppendN(corners, 4);
    // For the first triangle the edges (2, 0, 0) and (2, 0, 2.5) cross to (0, -5, 0), which is the
    // -y side the blood comes from.
    const uint32_t triangles[6] = {0, 1, 2, 0, 2, 3};  // facing -y
    face.indices.AppendN(triangles, 6);
    face.BuildEdges();
    wallFaceBlock = BuildShapeMeshBlock(face, false);
    if (wallFaceBlock != nullptr) {
        // The shape borrows its mesh from the block, so the block has to outlive the shape's use.
        wallFace.shape.triangleMesh = &wallFaceBlock->mesh;
        wallFace.shape.meshIndex = &wallFaceBlock->index;
    }
    ready_ = ready_ && wallFaceBlock != nullptr;
    hitMarks_.block = &block_;
    hitMarks_.size = uint32_t(sizeof(block_));
    weapon.name = String::FromCString("demo_gun");
    weapon.kind = kWeaponShell;
    // Equal bounds leave no spread: the damage is 50 whatever is drawn between them.
    weapon.minimumDamage = kShotDamage;
    weapon.maximumDamage = kShotDamage;
}

DemoObjects::~DemoObjects() {
    // The shape leaves any tree before the mesh it points at is freed.
    wallFace.shape.Unlink();
    MemFree(wallFaceBlock);
}

DemoObjects* AddDemoObjects(StandInScene& scene, DemoDecals* decals) {
    DemoPhysics& physics = scene.Physics();
    // The scene keeps the object, which lets the callbacks below hold a bare pointer to it.
    DemoObjects* objects = scene.Keep(std::make_unique<DemoObjects>());
    if (!objects->Ready()) {
        LogLine(kLogError, "demo scene: the shot's mark models are missing");
        return nullptr;
    }
    ModelInstance** placed[] = {&objects->bonus, &objects->mine, &objects->barrel};
    for (size_t i = 0; i < std::size(kObjects); ++i) {
        const ObjectStart& start = kObjects[i];
        const Transform3d pose = At(start.x, start.y, start.z);
        ModelInstance* model = physics.AddModel(start.model, pose, start.physics);
        // A failure here returns null with the earlier objects still placed and following their
        // models, but with no shot armed.
        if (model == nullptr) return nullptr;
        *placed[i] = model;
        DemoInstance* drawn = scene.AddInstance(start.model, pose);
        if (drawn == nullptr) return nullptr;
        scene.AddUpdate([model, drawn](StandInScene&, double) {
            // Without a root transform the instance stays at its last pose.
            if (const Transform3d* root = model->RootTransform()) drawn->SetPose(*root);
        });
    }
    // The bonus crate placed above is a different catalog model, so it cannot be picked as the
    // target.
    objects->target = FirstOf(physics, kCrateModel);
    // ProcessBloodSpray calls this just before the queue processes the same commands.
    physics.bloodSplat = [objects, &scene, decals](const BloodSprayer::Command& command) {
        LaySplat(*objects, scene, decals, command);
    };
    scene.AddUpdate([objects](StandInScene& s, double) {
        // The count rises before the test, so the first update sees 1 and the shot falls on the
        // fortieth. Equality makes it fire once, with no second try if Shoot gives up.
        if (++objects->frame == kObjectHitFrame) Shoot(*objects, s.Physics());
    });
    return objects;
}

}  // namespace demo
