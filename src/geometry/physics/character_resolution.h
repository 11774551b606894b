// Character movement resolution: after the motion world has stepped, the
// characters' spheres are carried to where the skeleton and the motion want
// them, in passes of short moves, each pass followed by a rebuild of the
// contacts and a solve per group of touching characters (steps up and down,
// then the plane solve below). Animated bodies follow their animation
// without passing through characters and push them sideways and up.
#pragma once

#include <cstdint>

#include "geometry/geometry_namespace.h"
#include "geometry/physics/character_contacts.h"
#include "geometry/physics/motion_world.h"
#include "geometry/vector3.h"

namespace geometry {

// At most this many passes a frame; what is left stays pending.
constexpr int32_t kResolutionPasses = 101;
// Longest move of a pass, and the clearance kept from what is near.
constexpr double kPassReach = 0.5;
constexpr double kPassMargin = 0.001;
// Sweeps move a sphere this much less than its radius at a time.
constexpr double kSweepMargin = 0.001;
// A solve gives up after this many iterations.
constexpr int32_t kSolverIterations = 20;
constexpr double kSolverTolerance = 1e-6;
// A solve whose last iteration still moved D goes on for at most this many
// iterations until one moves nothing.
constexpr int32_t kSolverPolishIterations = 20;
// The solve stalls when the total stops changing while it is above this.
constexpr double kSolverStall = 0.0001;
// A character's correction may be this many times the pass step.
constexpr double kSolverLengthFactor = 3.5;
constexpr int32_t kSolverAllLevels = 1 << 30;
// Contacts this close count for the ground classification.
constexpr double kGroundNear = -0.1;
constexpr double kGroundClose = -0.01;
constexpr double kFloorNormalY = 0.5;
// Animated bodies: a movement below this is carried out in steps; contacts
// with characters at least this deep are pushed.
constexpr double kKinematicSmallMove = 0.01;
constexpr double kKinematicPushDepth = -0.01;

// The plane solve of one character or one released sphere: builds the
// correction D that every added plane (n, o) holds, n . D >= o.
struct MotionWorld::MoveSolver {
    Vector3d* displacement = nullptr;
    double total = 0.0;
    double previousTotal = 2e20;
    int32_t iterations = 0;
    int32_t maximumLevel = kSolverAllLevels;
    int32_t highestLevel = 1;
    bool onlyFlagged = false;
    bool oneSidedMet = false;
    // A contact with a NaN normal or depth was met: the solve fails.
    bool degenerate = false;
    float lengthLimit = 0.0f;
    Vector3f lastNormal = {};
    float lastOffset = 0.0f;
    int32_t hasLast = 0;

    enum Verdict : int32_t { kSolveGoesOn, kSolveSucceeds, kSolveFails };

    // Iterates over the planes addPlanes() adds (after BeginIteration)
    // until the solve succeeds or fails. A success ends on an iteration
    // whose squared corrections sum below the tolerance; those corrections
    // may still leave an earlier plane short by up to their length (1e-3),
    // so the iterations go on until one corrects nothing, and every plane
    // then holds to within the 1e-6 AddPlane ignores.
    template <class Planes>
    bool Run(Planes addPlanes);
    // The state of the solve after an iteration.
    Verdict Judge() const;
    // Polishing never turns a success into a failure: a D that is still
    // moving, broken or newly beyond the length limit gives way to the one
    // that succeeded.
    void KeepPolishedOr(const Vector3d& solved);
    void BeginIteration();
    // Moves D onto the plane when it lies below it; when that would leave
    // the last plane met, slides along that plane instead.
    void AddPlane(const Vector3f& normal, float offset);
    void AddBodyContacts(const ModelBody& sphere);
    // Forgets the planes and starts again from D = 0.
    void Restart();
};

template <class Planes>
bool MotionWorld::MoveSolver::Run(Planes addPlanes) {
    for (;;) {
        BeginIteration();
        addPlanes();
        const Verdict verdict = Judge();
        if (verdict == kSolveFails) return false;
        if (verdict == kSolveSucceeds) break;
    }
    if (total == 0.0) return true;
    const Vector3d solved = *displacement;
    for (int32_t i = 0; i < kSolverPolishIterations && total > 0.0; ++i) {
        BeginIteration();
        addPlanes();
    }
    KeepPolishedOr(solved);
    return true;
}

}  // namespace geometry
