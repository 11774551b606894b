/*
 * Turns a hit into blood splats in two stages. SprayBlood casts rays at once and records each mesh
 * hit as a Command on the scene's bloodQueue; Process later takes commands from the front and
 * hands them to MeshSplat::Build. The scene's queue is the sole link between the stages, so a
 * command carries what its splat needs. The model may leave the scene in between, which is why
 * Process tests it again before cutting.
 */
#include "effects/blood_spray.h"

#include <cmath>
#include <new>

#include "effects/game_settings.h"
#include "geometry/geometry_filter.h"
#include "geometry/mesh_damage.h"
#include "geometry/mesh_splat.h"
#include "geometry/model_part_state.h"
#include "model/collision_volumes.h"
#include "model/instance/model_instance.h"
#include "runtime/base/mt_random.h"

namespace effects {

namespace {

// v made unit length; false (v kept) when its length is 0 or not finite.
bool MakeUnit(Vector3d& v) {
    const double length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    // The negated comparison catches NaN as well as 0, and the second test catches a length that
    // overflowed to infinity.
    if (!(length > 0.0) || !std::isfinite(length)) return false;
    v.Scale(1.0 / length);
    return true;
}

// A draw of the game's generator in [a, b), in double precision.
double Draw(double a, double b) {
    return a + g_random.NextUnit() * (b - a);
}

}  // namespace

int32_t BloodRayCount(float count) {
    // NaN fails both tests and gives one ray.
    if (!(count >= 1.0f)) return 1;
    // The cap is tested before the cast because converting a float too large for int32_t is
    // undefined. 2.9 gives 2 rays, 1e10 gives 64.
    if (count >= float(kMaxBloodRays)) return kMaxBloodRays;
    return int32_t(count);
}

BloodSprayer::Command::Command(ModelInstance* hitModel) : model(hitModel) {
    if (model != nullptr) model->AddReference();
}

BloodSprayer::Command::~Command() {
    if (model != nullptr) model->ReleaseReference();
}

void SprayBlood(ModelScene* scene, const HitMarkDefinition& definition, int32_t markSet,
                const Vector3d& hitPoint, const Vector3d& direction) {
    if (scene == nullptr || !Settings().BloodEnabled()) return;
    Vector3d d = direction;
    if (!MakeUnit(d)) return;
    const DamageDefinitionEntry* set = definition.MarkSet(markSet);
    if (set == nullptr) return;
    const int32_t rays = BloodRayCount(set->bloodRayCount);
    const float length = set->bloodRayLength;
    const float spread = set->bloodSpread;
    for (int32_t i = 0; i < rays; ++i) {
        Vector3d ray = d;
        // Each spread ray takes four draws from the shared generator and a straight ray takes
        // none, so a change here shifts every later draw of the game. With d = (0,0,1) and random
        // part (0.5,0,0), p is (0,-0.5,0); m = 0.4 then gives (0,-0.2,1) before it is made unit
        // length.
        if (spread > 0.0f) {
            // A random vector R; (R + d) x d is perpendicular to d.
            Vector3d r;
            r.x = Draw(-1.0, 1.0);
            r.y = Draw(-1.0, 1.0);
            r.z = Draw(-1.0, 1.0);
            r.Add(d);
            Vector3d p;
            p.SetCross(r, d);
            const double m = Draw(0.0, 1.0) * spread;
            ray = {d.x + m * p.x, d.y + m * p.y, d.z + m * p.z};
            if (!MakeUnit(ray)) ray = d;
        }
        RayFilter_blood filter;
        filter.origin = hitPoint;
        filter.direction = ray;
        filter.maxDistance = length;
        filter.sideMask = kAllSides;
        // One filter serves both groups, so the best hit is chosen across them and not per group.
        for (const int32_t group : {kTreeParts, kTreeStaticParts})
            if (GeometryTree::Group* tree = scene->GeometryGroup(group))
                GeometryTree::RayQuery(*tree, filter);
        if (filter.bestShape == nullptr) continue;
        ModelInstance* owner = ShapeOwner(*filter.bestShape);
        // Only model meshes take splats.
        if (owner == nullptr) continue;
        auto* command = new (std::nothrow) BloodSprayer::Command(owner);
        if (command == nullptr) return;
        // After the queries maxDistance holds the distance of the hit, no longer the ray length.
        const double t = filter.maxDistance;
        Vector3d at = hitPoint;
        at.Add(Vector3d{ray.x * t, ray.y * t, ray.z * t});
        at.ToFloat(command->hitPoint);
        Vector3d normal = filter.hitNormal;
        // The normal carries the distance as its length: (0,0,1) hit at 30 is stored as (0,0,30).
        // Process makes it unit length again.
        if (MakeUnit(normal)) normal.Scale(t);
        normal.ToFloat(command->scaledNormal);
        // Copies the block's pointer and size, not its contents, so the block must outlive the
        // queued command.
        command->definition = definition;
        command->markSet = markSet;
        command->shape = filter.bestShape;
        command->element = filter.bestElement;
        scene->bloodQueue.Append(command);
    }
}

void BloodSprayQueue::Process(ModelScene* scene) {
    if (scene == nullptr) return;
    for (int32_t i = 0; i < kBloodCommandsPerStep && scene->bloodQueue.head != nullptr; ++i) {
        auto* command = static_cast<BloodSprayer::Command*>(scene->bloodQueue.head->owner);
        // Unlinked before the delete below, so the queue never points at freed memory and the loop
        // moves on to the next head.
        scene->bloodQueue.Unlink(command);
        ModelInstance* model = command->model;
        Vector3d normal;
        // A command whose splat is skipped still counts toward the step's limit.
        normal.SetFromFloat(command->scaledNormal);
        // A hit at distance 0 keeps no normal to lay the splat on.
        if (model != nullptr && (model->flags & kModelRemoved) == 0 && command->shape != nullptr &&
            MakeUnit(normal)) {
            MeshDamage work;
            work.shape = ModelPartState::FromShape(command->shape);
            work.hitPoint = command->hitPoint;
            normal.ToFloat(work.hitNormal);
            work.triangle = command->element;
            work.definitions = command->definition.block;
            work.definitionsSize = command->definition.size;
            work.definition = command->markSet;
            MeshSplat::Build(work);
        }
        // Drops the model reference, so it has to follow the splat.
        delete command;
    }
}

void BloodSprayQueue::Clear(ModelScene* scene) {
    if (scene == nullptr) return;
    // Unlike Process this has no limit per call; deleting a command also releases its model.
    while (scene->bloodQueue.head != nullptr) {
        auto* command = static_cast<BloodSprayer::Command*>(scene->bloodQueue.head->owner);
        scene->bloodQueue.Unlink(command);
        delete command;
    }
}

}  // namespace effects
