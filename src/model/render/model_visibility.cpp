// Per-view culling of a model's parts and render parts, its detail level,
// the zone of its reference point, and its shapes in the scene's geometry
// tree (parts, bodies and bounds in their groups, see model_scene.h).
#include <algorithm>
#include <cmath>

#include "geometry/physics/motion_world.h"
#include "model/data/model_view.h"
#include "model/data/skeleton_view.h"
#include "model/instance/model_instance.h"
#include "model/link/object_link.h"
#include "model/render/part_state_record.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "render/camera.h"

namespace model {

namespace {

// A part whose attach sphere covers more screen units than this is tested
// by the corners of its box as well.
constexpr float kCornerTestSize = 50.0f;
// Zone tracking: a model with physics bodies looks again after this long,
// the others only once they moved; both after moving this far (squared).
constexpr double kBodyZoneAge = 0.3;
// Large enough that age alone does not trigger a new look in practice, which leaves distance as
// the trigger.
constexpr double kStillZoneAge = 2e20;
// About 0.22 units of movement, since 0.05 is compared with a squared distance.
constexpr double kZoneDistanceSquared = 0.05;
// Second-word bits that stop a model tracking its zone.
constexpr uint32_t kNoZoneTracking =
    kModelHidden | kModelNotPlacedMirror | kModelFollowedJointOff | kModelHiddenByOther;
// Linked-model entry flag: the entry does not hide this model with its own.
constexpr uint32_t kLinkedIgnoresHidden = 8;
// Detail levels.
constexpr int32_t kDetailFull = 0;
constexpr int32_t kDetailLow = 1;
constexpr int32_t kDetailCulled = 2;

// Gathers the answer over a series of spheres. One sphere may satisfy the distance and another the
// size. near can be granted by the settings alone, while close is set only by a measured sphere,
// so Done waits for close and the evaluator's level is taken from it.
struct DetailTest {
    double nearDistance = 0.0;
    float sizeThreshold = 0.0f;
    bool near = false;
    bool large = false;
    bool close = false;

    // Nothing further can change the answer (close implies near).
    bool Done() const { return large && close; }
    // Settings must run first, because it fills in the distance and size that are compared here.
    // Flags are only ever raised, so the order of the spheres does not change the result.
    void Sphere(const SceneView& view, const Vector3d& centre, double radius) {
        if (!close) {
            Vector3d d;
            centre.Subtract(view.position, d);
            // Compares squares to avoid a root. With radius 2 and nearDistance 10 the reach is 12,
            // so a centre 11 away counts as close (144 > 121) and one 12 away does not.
            const double reach = radius + nearDistance;
            if (reach * reach > d.LengthSquared()) near = close = true;
        }
        // Without a camera there is no size to measure, so large then stays as the settings left
        // it.
        if (!large && view.camera != nullptr &&
            view.camera->ScreenScale(centre, float(radius)) > sizeThreshold)
            large = true;
    }
    // Measures the attach points of the mesh now selected in the render data, which may be the low
    // one from an earlier cull. It stops as soon as no sphere can change the answer.
    void Part(const render::PartRenderData& data, double scale, const SceneView& view) {
        if (data.mesh == nullptr) return;
        for (int32_t k = 0; k < int32_t(data.mesh->attachPoints.count) && !Done(); ++k) {
            Vector3d centre;
            double radius = 0.0;
            if (data.GetAttachPoint(k, scale, centre, radius)) Sphere(view, centre, radius);
        }
    }
    // The type record's settings. A kind other than a number always passes;
    // it is taken before the spheres, which then need not be measured.
    void Settings(const ModelTypeRecord* type, const ModelScene* scene) {
        // A model without a type record is shown in full detail. close stays false, so its spheres
        // are still measured for the evaluator's sake.
        if (type == nullptr) {
            near = large = true;
            return;
        }
        if (type->detailSize.kind != kSettingNumber) large = true;
        if (type->detailDistance.kind != kSettingNumber) near = true;
        // The scene's factors scale the record's limits: a distance of 40 with a factor of 0.5
        // gives 20. Without a scene the limits are used unscaled.
        const float distanceFactor = scene != nullptr ? scene->detailDistanceFactor : 1.0f;
        const float sizeFactor = scene != nullptr ? scene->detailSizeFactor : 1.0f;
        nearDistance = double(type->detailDistance.value * distanceFactor);
        sizeThreshold = type->detailSize.value * sizeFactor;
    }
    // Size decides between shown and culled, and distance only between full and low. A model that
    // is near but too small is therefore culled, while a large one far away gets the low level.
    int32_t Level() const {
        if (near && large) return kDetailFull;
        return large ? kDetailLow : kDetailCulled;
    }
};

}  // namespace

// The returned frames may hold a pointer to linkFrame, so the caller owns that storage and must
// keep it alive for as long as it uses the frames.
render::PartOwnerFrames ModelInstance::RenderPartFrames(const render::ModelPart& part,
                                                        Transform3d& linkFrame) const {
    render::PartOwnerFrames frames = OwnerFrames();
    if (part.link != nullptr) {
        linkFrame = static_cast<const ObjectLink*>(part.link)->WorldFrame();
        frames.link = &linkFrame;
    }
    return frames;
}

// Works in a fixed order: the second-word bits are settled, then the zone, then the detail level,
// and only then the masks of the parts. Each step reads what the earlier ones wrote. Only this
// view's bit changes in the masks, so the results of other views stay.
void ModelInstance::CullParts(const SceneView& view) {
    if ((flags & kModelNotPlaced) != 0)
        flags2 |= kModelNotPlacedMirror;
    else
        flags2 &= ~kModelNotPlacedMirror;

    // Collected afresh on each call, so the bit clears by itself once no owner, inserted link or
    // linked model asks for hiding.
    bool followedOff = (flags & kModelHiddenWithOwner) != 0;
    for (const InsertedLink& entry : insertedLinks)
        if (entry.link != nullptr && entry.link->visible == 0) followedOff = true;
    for (const LinkedModel& linked : linkedModels) {
        // An entry without a model, or one that ignores hiding, cannot switch this model off. For
        // the others an unusable model is enough, and a joint index outside the evaluator's range
        // is not tested.
        const ModelInstance* from = linked.model;
        if (from == nullptr || (linked.flags & kLinkedIgnoresHidden) != 0) continue;
        // A followed joint the model did not evaluate this frame is stale.
        const SkeletonEvaluator* poser = from->evaluator;
        if ((from->flags2 & kModelUnusableFlags2) != 0 ||
            (poser != nullptr && linked.firstJoint >= 0 &&
             linked.firstJoint < poser->JointCount() &&
             !poser->IsJointEvaluated(linked.firstJoint)))
            followedOff = true;
    }
    if (followedOff)
        flags2 |= kModelFollowedJointOff;
    else
        flags2 &= ~kModelFollowedJointOff;

    // Must follow the updates above, as the bits just set can stop the tracking, and precede the
    // tests below, which read visibilityCell.
    UpdateVisibilityCell();

    // This result only decides whether the detail level is worth measuring. A part with a view
    // mask of its own may still be shown when the model's mask excludes the view, and it then uses
    // the full level.
    bool visible = flags2 == 0;
    if (visible && viewMask != nullptr)
        visible = (viewMask->views & view.bit) != 0;
    else if (visible && scene != nullptr)
        visible = scene->IsZoneVisible(view, visibilityCell);

    int32_t level = kDetailFull;
    const bool perPart = (flags & kModelPerPartDetail) != 0;
    // Also sets the evaluator's detail level, which therefore stays unchanged for a model that is
    // not visible here or that has per-part detail.
    if (!perPart && visible) level = DetailLevel(view);
    for (int32_t i = 0; i < parts.count; ++i) {
        ModelPart* part = parts[i];
        render::PartRenderData* data = part != nullptr ? part->renderData : nullptr;
        if (data == nullptr) continue;
        bool shown = false;
        // In per-part mode such a part skips the detail test and keeps its full mesh; only
        // visibility decides.
        if (perPart && (part->flags & kPartOwnBounds) != 0) {
            data->mesh = part->mesh;
            shown = IsPartVisible(i, view, view.bit);
        } else {
            // The mesh is chosen before IsPartVisible runs, because that test reads the attach
            // points of data->mesh. A part at the low level without a low mesh falls through to
            // the full one.
            const int32_t partLevel = perPart ? PartDetailLevel(i, view) : level;
            if (partLevel == kDetailLow && part->lowMesh != nullptr) {
                data->mesh = part->lowMesh;
                shown = IsPartVisible(i, view, view.bit);
            } else {
                data->mesh = part->mesh;
                shown = partLevel != kDetailCulled && IsPartVisible(i, view, view.bit);
            }
        }
        if (shown)
            data->mask |= view.bit;
        else
            data->mask &= ~view.bit;
        // Only parameters the part owns are touched here. Parts that borrow the shared state get
        // the static bit through UpdateVisibilityCell.
        if ((data->flags & render::kPartOwnsDrawParams) != 0 && data->drawParams != nullptr) {
            if ((flags & kModelStatic) != 0)
                data->drawParams->flags |= render::kDrawStatic;
            else
                data->drawParams->flags &= ~render::kDrawStatic;
        }
    }
    if (perPart) level = kDetailFull;

    // Render parts have no detail level of their own: they go with the whole model when it is
    // culled, and in per-part mode only their visibility counts.
    for (render::ModelPart* part : renderParts) {
        if (level != kDetailCulled && IsRenderPartVisible(*part, view))
            part->mask |= view.bit;
        else
            part->mask &= ~view.bit;
    }

    for (ModelBase::LinkSource* source : linkSources) {
        // An active source does not depend on joint evaluation, only on the model's second word.
        if (source->active != 0) {
            source->visible = flags2 == 0;
            continue;
        }
        // The joint, or its nearest evaluated ancestor, answers.
        bool evaluated = false;
        // Climbs from the source's joint towards the root. If joint 7 was not evaluated but its
        // parent 3 was, the source counts as evaluated. The step limit ends the walk even if the
        // parent links form a loop. Without an evaluator an inactive source is not visible.
        if (evaluator != nullptr)
            for (int32_t j = source->joint, steps = 0;
                 j >= 0 && j < evaluator->JointCount() && steps <= evaluator->JointCount();
                 j = evaluator->Parent(j), ++steps)
                if (evaluator->IsJointEvaluated(j)) {
                    evaluated = true;
                    break;
                }
        source->visible = evaluated && flags2 == 0;
    }

    // Passes the hidden state on to the models in the slots. A held model turns the flag into its
    // own second-word bit when its CullParts runs, so one culled before its owner reacts a pass
    // later.
    if ((flags & kModelHideAttached) != 0)
        for (ModelInstance* held : slots) {
            if (held == nullptr) continue;
            if (flags2 != 0)
                held->flags |= kModelHiddenWithOwner;
            else
                held->flags &= ~kModelHiddenWithOwner;
        }

    UpdateQueryParts();
}

// Gives one level for the whole model from all its parts and render parts together, and as a side
// effect tells the evaluator how much detail it needs.
int32_t ModelInstance::DetailLevel(const SceneView& view) {
    DetailTest test;
    test.Settings(type, scene);
    const double scale = evaluator != nullptr ? evaluator->RootScale() : 1.0;
    for (const ModelPart* part : parts)
        if (part != nullptr && part->renderData != nullptr)
            test.Part(*part->renderData, scale, view);
    for (const render::ModelPart* part : renderParts) {
        // Skips the remaining bounding spheres once both measured answers are in.
        if (test.Done()) break;
        Transform3d linkFrame;
        Vector3d centre;
        double radius = 0.0;
        part->GetBoundingSphere(RenderPartFrames(*part, linkFrame), centre, radius);
        test.Sphere(view, centre, radius);
    }
    // A model without parts is never culled by size, so its render parts get at least the low
    // level.
    if (parts.count == 0) test.large = true;
    // With fewer than two detail levels in the data, distance makes no difference: the answer is
    // full or culled, not low.
    if (ModelView(block).Detail() < 2) test.near = true;

    // Level 0 when a sphere was close, otherwise the lowest of 1 and what the link sources ask
    // for. Sources asking for 1 and 0 give 0, so one demanding source is enough. It tests close
    // rather than near, since near may have been forced.
    if (evaluator != nullptr) {
        int32_t evaluatorLevel = test.close ? 0 : 1;
        if (!test.close)
            for (const ModelBase::LinkSource* source : linkSources)
                evaluatorLevel = std::min(evaluatorLevel, source->detailLevel);
        evaluator->SetDetailLevel(evaluatorLevel);
    }
    return test.Level();
}

// The per-part form of DetailLevel. It leaves the evaluator alone and does not apply the
// exceptions for models without parts or with few levels. An invalid index measures nothing, so
// only the settings answer.
int32_t ModelInstance::PartDetailLevel(int32_t index, const SceneView& view) const {
    DetailTest test;
    test.Settings(type, scene);
    const ModelPart* part = index >= 0 && index < parts.count ? parts[index] : nullptr;
    if (part != nullptr && part->renderData != nullptr)
        test.Part(*part->renderData, evaluator != nullptr ? evaluator->RootScale() : 1.0, view);
    return test.Level();
}

// Runs the cheap rejections first, then the geometry. One attach point that passes is enough to
// show the part, and a mesh without attach points is hidden unless a flag shows it.
bool ModelInstance::IsPartVisible(int32_t index, const SceneView& view, uint32_t viewBit) const {
    const ModelPart* part = index >= 0 && index < parts.count ? parts[index] : nullptr;
    // Any state bit hides the part here, not only kPartHidden.
    if (part == nullptr || flags2 != 0 || part->stateFlags != 0) return false;
    // The part's own mask replaces the model's and is not combined with it. The zone of the
    // reference point is used only when neither has a mask.
    const ViewMask* mask = part->viewMask != nullptr ? part->viewMask : viewMask;
    if (mask != nullptr) {
        if ((mask->views & viewBit) == 0) return false;
    } else if (scene != nullptr && !scene->IsZoneVisible(view, visibilityCell)) {
        return false;
    }
    // Placed after the mask and zone tests, so these flags skip the geometry but do not override
    // the view.
    if ((flags & (kModelAlwaysVisible | kModelAllPartsVisible)) != 0) return true;
    const render::PartRenderData* data = part->renderData;
    if (data == nullptr || data->mesh == nullptr || scene == nullptr) return false;
    const double scale = evaluator != nullptr ? evaluator->RootScale() : 1.0;
    for (int32_t k = 0; k < int32_t(data->mesh->attachPoints.count); ++k) {
        Vector3d centre;
        double radius = 0.0;
        if (!data->GetAttachPoint(k, scale, centre, radius)) continue;
        const bool sphere = mask != nullptr
                                ? scene->IsSphereVisible(view, mask->zones, centre, radius)
                                : scene->IsSphereVisibleFrom(view, visibilityCell, centre, radius);
        if (!sphere) continue;
        // Sizes are measured only for points that have a box to test.
        const bool boxed = data->mesh->attachPoints[uint32_t(k)].frame.Get() != nullptr;
        Vector3d corners[8];
        // The sphere's answer stands for a point without a camera, box or corner frame, and for
        // one of size 50 or less. Only a larger boxed point must also pass with its eight corners;
        // if it fails, the next attach point gets its turn.
        if (view.camera == nullptr || !boxed ||
            view.camera->ScreenScale(centre, float(radius)) <= kCornerTestSize ||
            !data->GetAttachFrame(k, corners))
            return true;
        if (mask != nullptr ? scene->ArePointsVisible(view, mask->zones, corners, 8)
                            : scene->ArePointsVisibleFrom(view, visibilityCell, corners, 8))
            return true;
    }
    return false;
}

bool ModelInstance::IsRenderPartVisible(const render::ModelPart& part,
                                        const SceneView& view) const {
    // A render part follows the model's second word and view mask even when it has its own zones,
    // which replace only the mask's zones.
    if (flags2 != 0) return false;
    if (viewMask != nullptr && (viewMask->views & view.bit) == 0) return false;
    const ZoneList* zones = part.zones != nullptr ? part.zones
                            : viewMask != nullptr ? &viewMask->zones
                                                  : nullptr;
    if (zones == nullptr && scene != nullptr && !scene->IsZoneVisible(view, visibilityCell))
        return false;
    // As for parts, this skips the sphere test but not the view and zone tests before it.
    if ((flags & kModelAlwaysVisible) != 0) return true;
    if (scene == nullptr) return false;
    Transform3d linkFrame;
    Vector3d centre;
    double radius = 0.0;
    part.GetBoundingSphere(RenderPartFrames(part, linkFrame), centre, radius);
    if (zones != nullptr ? scene->IsSphereVisible(view, *zones, centre, radius)
                         : scene->IsSphereVisibleFrom(view, visibilityCell, centre, radius))
        return true;
    // An effect that rises (smoke, sparks) may show above a hidden sphere:
    // its centre and the top of its climb, h times half the world's
    // gravity against it.
    const float rise = part.definition != nullptr ? part.definition->rise : 0.0f;
    // The negated comparison also rejects NaN, and the second test rejects infinity, so neither
    // reaches the point calculation.
    if (!(rise > 0.0f) || !std::isfinite(rise)) return false;
    Vector3d points[2] = {centre, centre};
    if (const MotionWorld* world = scene->Physics()) {
        // With a rise of 4 and gravity of -10 along z, k is -2 and the second point lies 20 units
        // higher. Without a physics world both points stay at the centre.
        const double k = -0.5 * double(rise);
        points[1].Add(Vector3d{k * world->gravity.x, k * world->gravity.y, k * world->gravity.z});
    }
    return zones != nullptr ? scene->ArePointsVisible(view, *zones, points, 2)
                            : scene->ArePointsVisibleFrom(view, visibilityCell, points, 2);
}

// Keeps visibilityCell current for the zone tests. When tracking is off the last zone stays in
// use.
void ModelInstance::UpdateVisibilityCell() {
    if ((flags & kModelTrackCell) == 0 || (flags2 & kNoZoneTracking) != 0) return;
    if (scene != nullptr) {
        Vector3d point;
        GetReferencePoint(point);
        const double age = (flags & kModelHasBodies) != 0 ? kBodyZoneAge : kStillZoneAge;
        scene->TrackEyeZone(point, visibilityCell, cellTracking, age, kZoneDistanceSquared);
    }
    // Parts that borrow this shared state see the static bit at once, without being visited.
    if (renderState == nullptr) return;
    if ((flags & kModelStatic) != 0)
        renderState->flags |= render::kDrawStatic;
    else
        renderState->flags &= ~render::kDrawStatic;
}

// Brings the geometry tree in line with what is usable and shown. It must run after any change to
// the hidden bits or part states, as the tree does not follow them by itself.
void ModelInstance::UpdateQueryParts() {
    const bool usable = IsUsable();
    if (scene == nullptr) return;
    for (ModelPart* part : parts) {
        if (part == nullptr) continue;
        // Only kPartHidden takes the shapes out. Other state bits hide a part from view but leave
        // its shapes in the tree.
        const bool member = usable && (part->stateFlags & kPartHidden) == 0;
        for (GeometryShape* shape : part->states) {
            // The group is picked for each shape by its own collision flags, so one part can have
            // shapes in both groups.
            const bool alternate =
                (ModelPartState::FromShape(shape)->collisionFlags & kShapeStatic) != 0;
            GeometryTree::Group* group =
                scene->GeometryGroup(alternate ? kTreeStaticParts : kTreeParts);
            if (group != nullptr) GeometryTree::SetMember(*group, *shape, member);
        }
    }
    GeometryTree::Group* bodyGroup = scene->GeometryGroup(kTreeBodies);
    // Bodies marked as being on the physics side are left out of this pass altogether.
    if ((flags & kModelBodiesOnPhysics) == 0 && bodyGroup != nullptr)
        for (ModelBody* body : bodies) {
            if (body == nullptr || body->shape == nullptr) continue;
            GeometryShape& shape = body->shape->shape;
            const bool member = usable && (body->flags & kBodyExcluded) == 0;
            // A shape joining the tree is placed at the current pose first.
            if (member && !shape.IsListed()) {
                // The joint places the body, the body's matrix follows from that, and the bounds
                // are taken last. In another order the shape would enter the tree with the bounds
                // of an old pose.
                if (const Transform3d* joint = JointTransform(body->joint))
                    ToScaledTransform(*body, *joint);
                ComputePartMatrix(*body);
                shape.UpdateWorldBounds();
            }
            GeometryTree::SetMember(*bodyGroup, shape, member);
        }
    // The bounds shape is entered only for a model with an owner, and only after ComputeBounds
    // found something to enclose.
    if (owner != nullptr)
        if (GeometryTree::Group* group = scene->GeometryGroup(kTreeBounds))
            GeometryTree::SetMember(*group, boundsShape,
                                    usable && (flags & kModelBoundsValid) != 0);
}

// Brings the float transforms, the shape bounds and the model's box up to the current pose, in
// that order, since each is computed from the one before.
void ModelInstance::RefreshPartGeometry() {
    if (floatJoints.count > 0) {
        // Entry 0 holds the root and entry j + 1 holds joint j. The loop is limited by both counts
        // in case the array does not match the evaluator.
        floatJoints[0].FromDouble(*RootTransform());
        const int32_t joints = evaluator != nullptr ? evaluator->JointCount() : 0;
        for (int32_t j = 0; j < joints && j + 1 < floatJoints.count; ++j)
            floatJoints[j + 1].FromDouble(evaluator->Joints()[j]);
    }
    for (GeometryShape* shape : partStates) shape->UpdateWorldBounds();
    for (ModelBody* body : bodies)
        if (body != nullptr && body->shape != nullptr) body->shape->shape.UpdateWorldBounds();
    if (owner != nullptr) ComputeBounds();
}

// Starts from the root point and grows a world box over the reference point, the flagged spheres
// and the mesh capsules. The capsules use floatJoints, which must already hold the current pose.
void ModelInstance::ComputeBounds() {
    const Vector3d& root = RootTransform()->translation;
    Vector3d low = root, high = root;
    bool grown = false;
    // The root always stays inside: with the root at x = 0 and a point at x = 3 with radius 1, the
    // box runs from 0 to 4 and not from 2 to 4.
    const auto grow = [&](const Vector3d& p, double r) {
        low.Set(std::min(low.x, p.x - r), std::min(low.y, p.y - r), std::min(low.z, p.z - r));
        high.Set(std::max(high.x, p.x + r), std::max(high.y, p.y + r), std::max(high.z, p.z + r));
        grown = true;
    };
    const SkeletonView skeleton = SkeletonView::Of(element);
    // The reference point's offset lies in its joint's frame: the box is
    // in the world, so the point goes through the joint first.
    if (const ReferencePoint* reference = skeleton.Reference()) {
        Vector3d point;
        GetReferencePoint(point);
        grow(point, reference->radius);
    }
    for (int32_t i = 0; i < skeleton.SphereCount(); ++i) {
        const SphereRecord* sphere = skeleton.Sphere(i);
        if ((sphere->flags & kSphereBounds) == 0) continue;
        // Spheres are centred on their joint's origin, or on the root when the joint has no
        // transform.
        const Transform3d* joint = JointTransform(sphere->joint);
        grow(joint != nullptr ? joint->translation : root, sphere->radius);
    }
    for (const ModelPart* part : parts) {
        // Hidden parts do not enlarge the box. The part's full mesh is used, whatever detail level
        // is being drawn.
        if (part == nullptr || part->stateFlags != 0 || part->mesh == nullptr) continue;
        for (const MeshCapsule& capsule : part->mesh->capsules) {
            // Shifts to the layout of floatJoints, where a capsule joint of -1 means the root at
            // entry 0.
            const int32_t at = capsule.joint + 1;
            if (at < 0 || at >= floatJoints.count) continue;
            // Growing by the radius around both ends covers the whole capsule, since everything
            // between them lies inside the same box.
            for (const float* end : {capsule.a, capsule.b}) {
                Vector3f p = {end[0], end[1], end[2]};
                floatJoints[at].TransformPoint(p);
                grow(Vector3d{double(p.x), double(p.y), double(p.z)}, capsule.radius);
            }
        }
    }
    Vector3f boxLow, boxHigh;
    low.ToFloat(boxLow);
    high.ToFloat(boxHigh);
    boundsShape.SetBox(boxLow, boxHigh);
    // If nothing was added the box is just the root point. The cleared flag then keeps it out of
    // the tree at the next UpdateQueryParts.
    if (grown)
        flags |= kModelBoundsValid;
    else
        flags &= ~kModelBoundsValid;
}

// Reads the masks that CullParts left, so it is only as fresh as the last cull of each view.
// Render parts are not considered, and a model without render data counts as hidden.
bool ModelInstance::IsHiddenFromAllViews() const {
    for (const ModelPart* part : parts)
        if (part != nullptr && part->renderData != nullptr && part->renderData->mask != 0)
            return false;
    return true;
}

// Changes the flags on part states and bodies, then on the models in the slots, and theirs in
// turn. The slots must not form a cycle. Changing kShapeStatic does not move a shape by itself,
// because the tree group is chosen in UpdateQueryParts.
void ModelInstance::SetShapeFlags(uint32_t mask, bool set) {
    for (GeometryShape* shape : partStates) {
        ModelPartState* state = ModelPartState::FromShape(shape);
        if (set)
            state->collisionFlags |= mask;
        else
            state->collisionFlags &= ~mask;
    }
    for (ModelBody* body : bodies) {
        if (body == nullptr || body->shape == nullptr) continue;
        if (set)
            body->shape->collisionFlags |= mask;
        else
            body->shape->collisionFlags &= ~mask;
    }
    for (ModelInstance* held : slots)
        if (held != nullptr) held->SetShapeFlags(mask, set);
}

}  // namespace model
