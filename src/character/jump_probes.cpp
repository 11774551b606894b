// The probes behind the script's jump tests: whether the way the player
// steers is free, blocked, or blocked low enough to jump onto; and whether a
// wall is near enough to jump off.
#include <cmath>
#include <numbers>

#include "character/character.h"
#include "geometry/basis3d.h"
#include "geometry/geometry_tree.h"
#include "model/instance/model_instance.h"

namespace character {

namespace {

// The first ray's reach, the second's, and how much higher the second
// starts.
constexpr double kJumpProbeReach = 2.5;
constexpr double kJumpProbeHighReach = 2.0;
constexpr double kJumpProbeRise = 0.175;
// A hit at least this far away leaves room to run up: no jump.
constexpr double kJumpProbeRoom = 1.0;
// How near a wall must be to jump off it.
constexpr double kWallJumpReach = 1.0;

// The angle the steering picks: sideways a quarter turn, diagonally
// forward an eighth; backwards and straight on keep the facing.
double SteeringAngle(const Vector3f& input) {
    constexpr double kQuarter = std::numbers::pi / 2.0;
    constexpr double kEighth = std::numbers::pi / 4.0;
    if (input.x > 0.0f && input.z == 0.0f) return -kQuarter;
    if (input.x > 0.0f && input.z > 0.0f) return -kEighth;
    if (input.x < 0.0f && input.z == 0.0f) return kQuarter;
    if (input.x < 0.0f && input.z > 0.0f) return kEighth;
    return 0.0;
}

// Casts the ray through the scene's two level groups; the nearest hit's
// distance, or a negative value when nothing is hit.
double CastProbe(Character& character, const Vector3d& origin, const Vector3d& direction,
                 double reach) {
    ModelScene* scene = character.scene;
    if (scene == nullptr) return -1.0;
    RayFilter_body filter;
    filter.origin = origin;
    filter.direction = direction;
    filter.maxDistance = reach;
    filter.object = &character;
    for (const int32_t group : {kTreeParts, kTreeStaticParts})
        if (GeometryTree::Group* tree = scene->GeometryGroup(group))
            GeometryTree::RayQuery(*tree, filter);
    return filter.bestShape != nullptr ? filter.maxDistance : -1.0;
}

}  // namespace

int32_t Character::ProbeJump() {
    Vector3f input;
    if (!GetInputMotion(input) || model == nullptr) return 0;
    const Transform3d* root = model->RootTransform();
    if (root == nullptr) return 0;
    Basis3d turn;
    turn.SetAxisAngle(-SteeringAngle(input), 0.0, 1.0, 0.0);
    Vector3d direction = {0.0, 0.0, 1.0};
    turn.RotateVector(direction);
    root->axes.RotateVector(direction);
    const double length = std::sqrt(direction.LengthSquared());
    if (!(length > 0.0)) return 0;
    direction = {direction.x / length, direction.y / length, direction.z / length};
    const Vector3d origin = root->translation;
    const double hit = CastProbe(*this, origin, direction, kJumpProbeReach);
    if (hit < 0.0) return 1;
    // The hit shape's height above the probe counts against the distance;
    // the shapes carry none, so it is the distance alone.
    if (hit >= kJumpProbeRoom) return 0;
    Vector3d higher = origin;
    higher.y += kJumpProbeRise;
    return CastProbe(*this, higher, direction, kJumpProbeHighReach) < 0.0 ? 2 : 0;
}

bool Character::ProbeWallJump(Vector3f& out) {
    out = {0.0f, 0.0f, 0.0f};
    if (scene == nullptr || model == nullptr) return false;
    const Transform3d* root = model->RootTransform();
    GeometryTree::Group* tree = scene->GeometryGroup(kTreeParts);
    if (root == nullptr || tree == nullptr) return false;
    DistanceFilter_body filter;
    filter.point = root->translation;
    filter.bestSquared = kWallJumpReach * kWallJumpReach;
    filter.object = this;
    GeometryTree::DistanceQuery(*tree, filter);
    if (filter.bestShape == nullptr) return false;
    const double length = std::sqrt(filter.delta.LengthSquared());
    if (length > 0.0)
        out = {float(-filter.delta.x / length), float(-filter.delta.y / length),
               float(-filter.delta.z / length)};
    return true;
}

}  // namespace character
