// Putting a character somewhere, turning it, and leading it along a path.

#include <cmath>

#include "character/character.h"
#include "character/character_package.h"
#include "character/path_link.h"
#include "character/rules_link.h"
#include "model/instance/model_instance.h"
#include "script/vm/script_context.h"
#include "script/vm/script_event.h"

namespace character {

namespace {

// Search parameters a character fills; the path finder reads them.
constexpr float kSearchLimit = 25.0f;
constexpr float kHeightLimit = 8.0f;
// A ground-snapped placement finds the floor within this many root heights
// below one root height above the point.
constexpr double kSnapReach = 3.0;
// The model bit that asks the next path step to level the root basis.
constexpr uint32_t kModelLevelRoot = kModelCharacterMark;

// Takes the pointer by reference so the caller's member is null afterwards and the reference is
// given back once only. The flag goes on before Release, because the event may not outlive it.
void FlagAndRelease(script::ScriptEvent*& event, uint32_t flag) {
    if (event == nullptr) return;
    event->flags |= flag;
    event->Release();
    event = nullptr;
}

// The result has no rotation, so a placement built from it loses the old heading; SetPlacement
// turns the character again afterwards.
Transform3d IdentityAt(const Vector3d& at) {
    Transform3d t;
    t.SetScaledIdentity(1.0);
    t.translation = at;
    return t;
}

}  // namespace

// Leaves pathEvent alone; PlaceAt therefore discards the event itself before it calls this.
void Character::CancelPath() {
    path.Cancel();
}

// Submits a search only from the idle state, since the command block is the one the path finder
// works on. When it can't submit, the command state comes back unchanged. The result is picked up
// later by PathFollow.
int32_t Character::RequestPath(const Vector3f& goal, const float (&extra)[3], float extraValue) {
    const int32_t word = path.command.State();
    if (word != kCommandIdle || model == nullptr || (model->flags & kModelNotPlaced) != 0)
        return word;
    if (!PathFinder().HasNavigation(scene)) return word;
    PathPlan::Command& c = path.command;
    c.searchLimit = kSearchLimit;
    c.jumpHeight = package != nullptr ? package->dynamics.jumpHeight : 0.0f;
    c.heightLimit = kHeightLimit;
    Vector3f start;
    if (!GetLocation(start, true)) start = {0.0f, 0.0f, 0.0f};
    c.start = start;
    c.goal = goal;
    for (int i = 0; i < 3; ++i) c.extra[i] = extra[i];
    c.extraValue = extraValue;
    return PathFinder().SubmitPath(scene, c);
}

// An unplaced character is put at the point at once, a placed one searches a path where the scene
// has navigation, and otherwise it heads for the point as a one-point path. While a command is
// pending the call does nothing.
void Character::MoveTo(const Vector3f& point) {
    if (path.command.State() != kCommandIdle || model == nullptr) return;
    if ((model->flags & kModelNotPlaced) != 0) {
        PlaceAt(point);
        return;
    }
    if (PathFinder().HasNavigation(scene)) {
        // The extra values of the last request are sent again, as this caller gives only a point.
        const PathPlan::Command& c = path.command;
        const float extra[3] = {c.extra[0], c.extra[1], c.extra[2]};
        RequestPath(point, extra, c.extraValue);
        return;
    }
    path.SetSinglePoint(point);
}

// Writes out only when it returns true. A path that is set up answers with its stored direction;
// otherwise the direction is worked out from the location to the target, in the ground plane.
bool Character::GetPathMove(Vector3f& out) {
    if (path.valid == 0 || path.arrived != 0) return false;
    if (path.setUp != 0) {
        out = path.direction;
        return true;
    }
    Vector3f p;
    if (!GetLocation(p, true)) return false;
    path.Advance(p, 0.0f);
    const float dx = path.target.x - p.x;
    const float dz = path.target.z - p.z;
    const float l = std::sqrt(dx * dx + dz * dz);
    // An offset of 3 and 4 gives l = 5 and the direction (0.6, 0, 0.8). Standing on the target
    // gives a zero vector instead of a division by zero.
    out = l > 0.0f ? Vector3f{dx / l, 0.0f, dz / l} : Vector3f{0.0f, 0.0f, 0.0f};
    return true;
}

bool Character::PathStep(double& budget) {
    if (model != nullptr && (model->flags & kModelLevelRoot) != 0) {
        Transform3d root = anim.RootTransform();
        Vector3d z = root.axes.axisZ;
        z.y = 0.0;
        // A root facing straight up or down has no ground direction, so l is 0 and its basis
        // stays; the request bit is cleared all the same.
        const double l = std::sqrt(z.x * z.x + z.z * z.z);
        if (l > 0.0) {
            root.axes.axisZ = {z.x / l, 0.0, z.z / l};
            root.axes.axisY = {0.0, 1.0, 0.0};
            root.axes.axisX.SetCross(root.axes.axisY, root.axes.axisZ);
            // The first joint's override byte is put back after the root is set, so levelling
            // leaves it as it was. The joint count guards the access on a model without joints.
            const uint8_t held = anim.JointCount() > 0 ? anim.OverrideBytes()[0] : 0;
            anim.SetRootTransform(root);
            if (anim.JointCount() > 0) anim.OverrideBytes()[0] = held;
        }
        model->flags &= ~kModelLevelRoot;
    }
    anim.layer2Ease.Advance(budget);
    budget = 0.0;
    return PathFollow();
}

// First takes over a finished search, then works out the reach radius, then advances along the
// path. False when there is no valid path or no location.
bool Character::PathFollow() {
    PathPlan::Command& c = path.command;
    // Both arguments are the same state, so a match changes nothing and only tells that the search
    // is done. Setting idle next lets RequestPath and MoveTo accept a new goal.
    if (c.Exchange(kCommandDone, kCommandDone)) {
        c.state = kCommandIdle;
        PathResult& r = c.result;
        const bool found =
            (r.kind == kPathFound || r.kind == kPathFoundPartly) && r.PointCount() > 0;
        if (found) {
            path.Cancel();
            const int32_t n = r.PointCount();
            for (int32_t i = 0; i < n; ++i) {
                const PathResultPoint& q = r.points[size_t(i)];
                if (path.points.Add({q.x, q.y, q.z}) < 0 || path.kinds.Add(q.kind) < 0) break;
            }
            // If adding a kind fails, points holds one more than kinds and the path is dropped. If
            // adding a point fails, the counts still match and the shorter path is used.
            if (path.points.count > 0 && path.kinds.count == path.points.count) {
                path.target = path.points[0];
                path.valid = 1;
            } else {
                path.Cancel();
            }
            path.fallback = 0;
        } else {
            // A found path without points counts as no path.
            path.Cancel();
            // For other result kinds the flag keeps the value it has after Cancel. When it is set,
            // the character heads straight for the requested goal.
            if (r.kind == 0 || r.kind == 4 || r.kind == 6) path.fallback = 1;
            if (path.fallback != 0) path.SetSinglePoint(c.goal);
        }
    }
    if (path.valid == 0) return false;
    // The reach radius: how far the move layer's root motion carries in
    // the mode's brake delay, halved.
    float r = 0.0f;
    const float brake = package != nullptr && currentMode >= 0 && currentMode < package->modes.count
                            ? package->modes[currentMode].brakeDelay
                            : 0.0f;
    // The first ready layer decides and the other is not looked at. With none ready the radius
    // stays 0.
    for (const int32_t i : {1, 2}) {
        ClipSequencePlayer& layer = anim.Layer(i);
        if (!layer.IsReady()) continue;
        const Vector3d m = layer.GetMotionDelta(0, false);
        float speed = float(std::sqrt(m.x * m.x + m.z * m.z));
        // The clips give no motion delta: the root's own speed stands in.
        if (speed == 0.0f) speed = RootSpeed();
        // At speed 3 with a brake delay of 0.2 the radius is 0.3.
        r = speed * brake * 0.5f;
        break;
    }
    // Remembered before Advance so that the driver is asked only on the step that arrives, not on
    // each later one. If it accepts, a second Advance gives the answer.
    const bool wasArrived = path.arrived != 0;
    Vector3f p;
    if (!GetLocation(p, true)) return false;
    bool answer = path.Advance(p, r);
    if (!wasArrived && path.arrived != 0 && driver != nullptr && driver->AcceptArrival())
        answer = path.Advance(p, r);
    return answer;
}

void Character::PlaceAt(const Vector3f& point) {
    if (model == nullptr) return;
    // With alignment off the point is not used: the character only counts as placed again where it
    // stands.
    if (state.noAlignment != 0) {
        model->flags &= ~kModelNotPlaced;
    } else {
        model->visibilityCell = -1;
        model->cellTracking.lastTime = -1.0;
        animState.ResetMotion();
        FlagAndRelease(pathEvent, kEventDiscarded);
        CancelPath();
        // Allows one FaceTowards to turn the character after this placement; that call clears the
        // bit.
        model->flags |= kModelPendingPlacement;
        StopLayer(0, 0.0);
        SetPose(modeText.View(), false);
        RestartPendingMode();
        const Vector3d at = {point.x, point.y, point.z};
        anim.StepRoot();
        if (state.groundAlignment != 0 && package != nullptr) {
            // The floor is looked for straight down from one root height
            // above the point, in steps of the root height; the root goes
            // onto it.
            const double e = package->rootHeight > 0.0f ? package->rootHeight : 1.0;
            RayFilter_body filter;
            filter.origin = {at.x, at.y + e, at.z};
            filter.direction = {0.0, -e, 0.0};
            filter.maxDistance = kSnapReach;
            filter.object = this;
            const bool special = (package->dynamics.flags & kDynamicsSpecialFloor) != 0;
            if (scene != nullptr) {
                if (special) {
                    if (GeometryTree::Group* g = scene->GeometryGroup(kTreeStaticParts))
                        GeometryTree::RayQuery(*g, filter);
                } else {
                    // Both groups are queried with the same filter, so the hit and distance of the
                    // first carry into the second.
                    for (const int32_t group : {kTreeParts, kTreeBodies})
                        if (GeometryTree::Group* g = scene->GeometryGroup(group))
                            GeometryTree::RayQuery(*g, filter);
                }
            }
            const double t = filter.maxDistance;
            // By now the old path and its event are gone. With kModelNotPlaced set, the next
            // MoveTo tries a placement instead of a walk.
            if (filter.bestShape == nullptr || !(t < kSnapReach)) {
                // No floor within reach: the character is not placed.
                model->flags |= kModelNotPlaced;
                return;
            }
            anim.SetRootTransform(IdentityAt({at.x, at.y + e - t * e, at.z}));
            animState.flags |= kAnimAirborne;
        } else {
            anim.SetRootTransform(IdentityAt(at));
            animState.flags |= kAnimAirborne;
            if (RootMotionEnabled()) animState.flags &= ~kAnimAirborne;
        }
        model->flags &= ~kModelNotPlaced;
    }
    anim.ClearOverrides();
    RefreshSkeleton(true);
}

// Sets the model transform directly unless the package aligns to the floor. The floor route uses
// only the translation and the forward axis, and returns true even if PlaceAt found no floor;
// kModelNotPlaced tells that case.
bool Character::SetPlacement(const Transform3d& t, bool relative) {
    if (model == nullptr) return false;
    if ((characterFlags & kCharacterPlayer) != 0) OnForcedTurn();
    animState.ResetMotion();
    CancelPath();
    const bool alignFloor =
        package != nullptr && (package->dynamics.flags & kDynamicsAlignFloor) != 0;
    if ((model->flags & kModelStatic) != 0 || !alignFloor || state.noAlignment != 0)
        return model->SetTransform(t, relative);
    model->flags &= ~kModelNotPlaced;
    animState.flags |= kAnimAirborne;
    model->visibilityCell = -1;
    model->cellTracking.lastTime = -1.0;
    PlaceAt({float(t.translation.x), float(t.translation.y), float(t.translation.z)});
    // Has to follow PlaceAt, which resets the heading and sets the bit without which FaceTowards
    // doesn't turn.
    FaceTowards({float(t.axes.axisZ.x), float(t.axes.axisZ.y), float(t.axes.axisZ.z)});
    return true;
}

// Turns only the first time after a placement. Later calls still notify a player character through
// OnForcedTurn but leave the heading alone.
void Character::FaceTowards(const Vector3f& direction) {
    if (model == nullptr) return;
    if ((characterFlags & kCharacterPlayer) != 0) OnForcedTurn();
    if ((model->flags & kModelPendingPlacement) == 0) return;
    model->flags &= ~kModelPendingPlacement;
    const Vector3d z = anim.RootTransform().axes.axisZ;
    TurnBy(HeadingBetween({float(z.x), float(z.y), float(z.z)}, direction));
    anim.ClearOverrides();
    RefreshSkeleton(true);
}

void Character::Unplace() {
    if (model == nullptr) return;
    model->flags |= kModelNotPlaced;
    anim.SetRootSet(false);
    SceneView none;
    model->CullParts(none);
}

// Made on first demand and only while a path is valid, so the result may be null. The added
// reference belongs to pathEvent and is given back by FlagAndRelease.
script::ScriptEvent* Character::PathEvent() {
    if (pathEvent == nullptr && path.valid != 0 && scene != nullptr &&
        scene->ScriptContext() != nullptr) {
        pathEvent = scene->ScriptContext()->NewEvent();
        if (pathEvent != nullptr) pathEvent->AddRef();
    }
    return pathEvent;
}

// The old event is discarded even when no new one can be made, which leaves pathEvent null. Unlike
// PathEvent, this doesn't ask for a valid path.
void Character::RenewPathEvent() {
    FlagAndRelease(pathEvent, kEventDiscarded);
    if (scene == nullptr || scene->ScriptContext() == nullptr) return;
    pathEvent = scene->ScriptContext()->NewEvent();
    if (pathEvent != nullptr) pathEvent->AddRef();
}

// True means no path is valid, whether or not an event was there to signal. Here the event ends as
// signalled, while a placement or renewal ends it as discarded.
bool Character::FinishPathEvent() {
    if (path.valid != 0) return false;
    FlagAndRelease(pathEvent, kEventSignalled);
    return true;
}

}  // namespace character
