/*
 * Advances an effect for a model entry that plays it: the clock and opacity fade move on, the fade
 * goes to the entry's instance, and a ray effect measures the free distance ahead of its link. The
 * entry supplies the link, local frame and instance, while clock, fade and ray distance live in
 * the effect, so an effect stepped through two entries advances twice as far. Play and Stop only
 * set the clock and the stopped flag; the step itself doesn't test that flag.
 */
#include "effects/model_effect.h"

#include <cmath>

#include "effects/lights/light_flare.h"
#include "geometry/geometry_filter.h"
#include "geometry/geometry_tree.h"
#include "model/instance/model_instance.h"
#include "model/link/object_link.h"
#include "model/model_scene.h"
#include "runtime/content/content_services.h"
#include "runtime/content/data_context.h"

namespace effects {

namespace {

// Where the entry's link is in the world and which way it points: the
// joint it follows (the model's root without one) applied to the entry's
// local frame, whose third axis is the link's direction.
bool EntryRay(const model::ModelEffectEntry& entry, Vector3d& at, Vector3d& direction) {
    const Transform3d* joint = EntryJoint(entry);
    at = entry.frame.translation;
    direction = entry.frame.axes.axisZ;
    if (joint != nullptr) {
        joint->TransformPointDouble(at);
        joint->axes.RotateVector(direction);
    }
    const double length = std::sqrt(direction.x * direction.x + direction.y * direction.y +
                                    direction.z * direction.z);
    // Written as a negation so that a NaN length fails too; RayDistance then returns the full
    // length.
    if (!(length > 0.0)) return false;
    direction = {direction.x / length, direction.y / length, direction.z / length};
    return true;
}

float RayDistance(const model::ModelEffectEntry& entry, ModelInstance& instance, float length) {
    Vector3d at;
    Vector3d direction;
    model::ModelScene* scene = instance.scene;
    if (scene == nullptr || !(length > 0.0f) || !EntryRay(entry, at, direction)) return length;
    // One filter serves both groups: the limit left by the first search bounds the second, and
    // what remains after a hit is the distance returned.
    RayFilter_aim filter;
    filter.origin = at;
    filter.direction = direction;
    filter.maxDistance = length;
    filter.ignoredInstance = &instance;
    bool hit = false;
    for (const int32_t group : {model::kTreeParts, model::kTreeStaticParts}) {
        GeometryTree::Group* tree = scene->GeometryGroup(group);
        if (tree != nullptr && GeometryTree::RayQuery(*tree, filter)) hit = true;
    }
    return hit ? float(filter.maxDistance) : length;
}

}  // namespace

const Transform3d* EntryJoint(const model::ModelEffectEntry& entry) {
    const Transform3d* joint = nullptr;
    // The link source class is final: its type is the one to compare. Its
    // type record is emitted once, beside its first out-of-line virtual,
    // so comparing addresses is enough (the names would be compared next).
    const model::ObjectLink* link = entry.link;
    // The null test must come first, since typeid of a dereferenced null pointer throws.
    if (link != nullptr && &typeid(*link) == &typeid(model::ModelBase::LinkSource)) {
        const auto* source = static_cast<const model::ModelBase::LinkSource*>(link);
        if (source->owner != nullptr) joint = source->owner->JointTransform(source->joint);
    }
    // Also reached when the link's owner has no transform for its joint.
    if (joint == nullptr && entry.instance != nullptr) joint = entry.instance->RootTransform();
    return joint;
}

ModelEffect::ModelEffect() {
    opacity.time = 1.0;
    opacity.target = 1.0;
}

ModelEffect::~ModelEffect() {
    FreeData();
}

void ModelEffect::UpdateEntry(model::ModelEffectEntry& entry, double dt) {
    UpdateEffectEntry(*this, entry, dt);
}

void ModelEffect::SetImage(TextRef name) {
    // A missing graphics set, main package or lookup function clears any earlier image.
    const GraphicsPackageSet* graphics = g_dataContext.graphics;
    image = graphics != nullptr && graphics->main != nullptr && Content().findItem != nullptr
                ? Content().findItem(graphics->main, name)
                : nullptr;
}

void ModelEffect::Play() {
    time = 0.0;
    flags &= ~kEffectStopped;
}

void ModelEffect::Stop() {
    // Steps keep adding dt, but doubles near 2e20 lie 32768 apart, so adding 0.02 leaves the value
    // unchanged.
    time = kEffectTimeStopped;
    flags |= kEffectStopped;
}

void ModelEffect::FreeData() {
    delete data;
    // Lets the destructor follow an explicit call without deleting twice.
    data = nullptr;
}

void UpdateEffectEntry(ModelEffect& effect, model::ModelEffectEntry& entry, double dt) {
    effect.time += dt;
    ModelInstance* instance = entry.instance;
    if ((effect.flags & kEffectAnimatedOpacity) != 0) {
        effect.opacity.Advance(dt);
        if (instance != nullptr) instance->SetOpacity(effect.opacity.Value());
        // Tested after the value is applied, so the instance gets the final opacity. The exact
        // comparison needs Advance to land on the target itself.
        if (effect.opacity.time == effect.opacity.target) effect.flags |= kEffectFinished;
    }
    if ((effect.flags & kEffectCastsRay) != 0)
        effect.rayDistance =
            instance != nullptr ? RayDistance(entry, *instance, effect.d) : effect.d;
}

}  // namespace effects
