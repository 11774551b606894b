/*
 * Turns one hit record into a placed, oriented and lit mark model. SpawnSurfaceMark classifies the
 * normal, lets ChooseList pick a list and an orientation class, draws a variant from that list and
 * creates the model. MarkFrame then builds the axes for wall and special marks, while FloorFrame
 * serves the rest and also steps in when MarkFrame fails. Random draws happen in a fixed order, so
 * moving one changes the marks that follow from the same random state.
 */
#include "effects/surface_mark.h"

#include <cmath>
#include <numbers>

#include "effects/lights/part_lighting.h"
#include "model/data/skeleton_view.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "runtime/base/mt_random.h"

namespace effects {

namespace {

bool MakeUnit(Vector3d& v) {
    const double length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    // The negated test also rejects a NaN length, which a plain length <= 0 would let through. On
    // failure v is left unscaled.
    if (!(length > 0.0) || !std::isfinite(length)) return false;
    v.Scale(1.0 / length);
    return true;
}

Vector3d Cross(const Vector3d& a, const Vector3d& b) {
    Vector3d c;
    c.SetCross(a, b);
    return c;
}

// The list the hit takes, and the class its mark is oriented as; false
// when the kind places nothing.
bool ChooseList(const DamageDefinitionEntry& set, int32_t hitKind, SurfaceClass surface,
                MarkList& list, SurfaceClass& as) {
    const auto empty = [](const MarkList& l) { return l.count <= 0; };
    switch (hitKind) {
        case kMarkHitOrdinary:
            as = surface;
            list = surface == kSurfaceWall      ? set.wall
                   : surface == kSurfaceCeiling ? set.ceiling
                                                : MarkList{0, 0};
            // A floor hit starts with the empty list and so comes through here as well. A wall or
            // ceiling without marks of its own borrows the floor list, and its class changes too,
            // so the mark gets a floor frame.
            if (empty(list)) {
                list = set.floor;
                as = kSurfaceFloor;
            }
            return true;
        case kMarkHitSpecial:
            list = set.special;
            as = kSurfaceSpecial;
            return true;
        case kMarkHitSpecialOrWall:
            list = set.special;
            as = kSurfaceSpecial;
            // This fallback ignores the real surface, so a hit on a floor can reach MarkFrame's
            // wall branch with a normal close to up.
            if (empty(list)) {
                list = set.wall;
                as = kSurfaceWall;
            }
            return true;
        default:
            return false;
    }
}

}  // namespace

SurfaceClass ClassifySurface(const Vector3d& unitNormal) {
    // Both comparisons are strict: a y of exactly -0.5 is a wall and exactly 0.5 is a floor.
    if (unitNormal.y < -kSurfaceClassLimit) return kSurfaceCeiling;
    if (unitNormal.y < kSurfaceClassLimit) return kSurfaceWall;
    return kSurfaceFloor;
}

bool MarkFrame(SurfaceClass surface, const Vector3d& normal, const Vector3d& jitter, Basis3d& out) {
    const Vector3d up = {0.0, 1.0, 0.0};
    Vector3d facing = normal;
    facing.Add(jitter);
    if (!MakeUnit(facing)) return false;
    Vector3d a, b, c;
    if (surface == kSurfaceWall) {
        b = up;
        c = facing;
        // The cross product vanishes when facing is parallel to up. Otherwise b is rebuilt from c
        // and a, which keeps c exact and makes the axes perpendicular: facing (0, 0, 1) gives a
        // (1, 0, 0) and b (0, 1, 0).
        a = Cross(b, c);
        if (!MakeUnit(a)) return false;
        b = Cross(c, a);
        if (!MakeUnit(b)) return false;
    } else {
        b = facing;
        c = up;
        // Here facing stays exact as b and up is the axis that gives way. Facing (0, 0, 1) gives a
        // (-1, 0, 0) and c (0, 1, 0).
        a = Cross(b, c);
        if (!MakeUnit(a)) return false;
        c = Cross(a, b);
        if (!MakeUnit(c)) return false;
    }
    out.axisX = a;
    out.axisY = b;
    out.axisZ = c;
    return true;
}

void FloorFrame(double angle, Basis3d& out) {
    out.SetAxisAngle(angle, 0.0, 1.0, 0.0);
}

render::ModelPart* SpawnSurfaceMark(ModelScene* scene, const SurfaceHitRecord& hit) {
    if (scene == nullptr) return nullptr;
    Vector3d n;
    n.SetFromFloat(hit.normal);
    if (!MakeUnit(n)) return nullptr;
    const DamageDefinitionView view = hit.definition.View();
    const DamageDefinitionEntry* set = view.Entry(hit.markSet);
    if (set == nullptr) return nullptr;
    MarkList list;
    SurfaceClass as;
    if (!ChooseList(*set, hit.hitKind, ClassifySurface(n), list, as) || list.count <= 0)
        return nullptr;
    // The sum is made in 64 bits so a large first cannot overflow before the range check. First 10
    // and count 4 pick from 10 to 13.
    const int64_t index = int64_t(list.first) + g_random.NextBelow(uint32_t(list.count));
    int32_t catalogIndex = -1;
    if (list.first < 0 || index > INT32_MAX || !view.Variant(int32_t(index), catalogIndex))
        return nullptr;
    ModelInstance* mark = ModelInstance::Create(scene, catalogIndex);
    if (mark == nullptr) return nullptr;
    if (SkeletonView::Of(mark->element).RenderPartCount() <= 0) return nullptr;

    Transform3d frame;
    frame.translation.SetFromFloat(hit.point);
    bool placed = false;
    if (as == kSurfaceWall || as == kSurfaceSpecial) {
        const float r = as == kSurfaceWall ? kWallJitter : kSpecialJitter;
        Vector3d jitter;
        // Separate statements fix the order of the three draws, which function arguments would
        // leave unspecified. A wall normal (0, 0, 1) with jitter (0.6, 0, 0) tilts by about 31
        // degrees.
        jitter.x = RandomRange(-r, r);
        jitter.y = RandomRange(-r, r);
        jitter.z = RandomRange(-r, r);
        // The wall frame turns the unit normal, the special one the normal
        // as the hit gives it.
        Vector3d facing = n;
        if (as == kSurfaceSpecial) facing.SetFromFloat(hit.normal);
        placed = MarkFrame(as, facing, jitter, frame.axes);
    }
    // A failed MarkFrame lands here after its jitter was already drawn, so that path uses one draw
    // more.
    if (!placed) FloorFrame(RandomScale(float(2.0 * std::numbers::pi)), frame.axes);
    if (mark->handler != nullptr)
        mark->handler->SetTransform(frame, true);
    else
        mark->SetTransform(frame, true);

    mark->life = hit.life;
    render::ModelPart* part = mark->AddRenderPart(0, 0);
    if (part == nullptr) return nullptr;
    if (PartLightingScene* lighting = BoundPartLightingScene()) {
        // The hit's own normal is used, not the unit copy, so a normal of length 2 moves the
        // lighting point out by 0.2.
        const Vector3f at = {hit.point.x + kMarkLightOffset * hit.normal.x,
                             hit.point.y + kMarkLightOffset * hit.normal.y,
                             hit.point.z + kMarkLightOffset * hit.normal.z};
        ComputeLighting(*part, *lighting, at);
    }
    return part;
}

}  // namespace effects
