// The camera solver: turns a view set-up plus the world transforms of the
// links it names into a camera transform every frame. It keeps a one-second
// history of the followed link point and of the desired camera axes,
// averaged with exponentially decaying weights by integrating the
// piecewise-linear history exactly, blends toward the aim and split
// set-ups' links, and limits the camera distance by ray and sphere probes so
// that the camera stays out of walls.
//
// Time is the shell's game time (`shell::g_gameTime`).
#pragma once

#include <cstdint>

#include "geometry/basis3d.h"
#include "geometry/geometry_array.h"
#include "geometry/geometry_namespace.h"
#include "geometry/transform3d.h"
#include "geometry/vector3.h"
#include "geometry/view_setup.h"
#include "runtime/base/ease_value.h"

namespace geometry {

constexpr int32_t kViewHistorySize = 1024;

// v e^(-t / tau), the exponent and the exponential rounded to float.
double DecayFactor(double tau, double t, double v);
void DecayFactor(double tau, double t, Vector3d& v);
void DecayFactor(double tau, double t, double v[4]);

// (1/tau) times the integral over [s0, s1] of e^(-s/tau) L(s) ds, L the line
// from p0 at age s0 to p1 at age s1. Equal ages, or ages so close that the
// rounded reciprocal of their difference is not finite, contribute 0.
void ExpAverageSegment(double tau, double s0, double s1, const Vector3d& p0, const Vector3d& p1,
                       Vector3d& out);

// Rings indexed modulo 1024 by head (newest) and tail (oldest).
struct ViewHistory {
    double time[kViewHistorySize];
    Vector3d point[kViewHistorySize];
    Vector3d axisX[kViewHistorySize];
    Vector3d axisZ[kViewHistorySize];
    int32_t head = 0;
    int32_t tail = 0;

    static int32_t Slot(int32_t i) { return i & (kViewHistorySize - 1); }

    // The exponential average of one ring at now: the segments newest
    // first, then the oldest sample weighted by all time before it.
    void Average(const Vector3d* ring, double now, double tau, Vector3d& out) const;
    // tau <= 0: the newest point.
    void SmoothedPoint(double now, double tau, Vector3d& out) const;
    // tau <= 0: fallback. Otherwise the averaged Z normalised, Y = Z x X and
    // X = Y x Z, each normalised.
    void SmoothedBasis(double now, double tau, const Basis3d& fallback, Basis3d& out) const;
};

class GeometryTree;

// The current player object, null when there is none. The camera's probes
// carry it so that the player's own shapes never block the view.
inline void* CurrentPlayer = nullptr;

// The geometry the camera is kept out of.
class ViewGeometry {
public:
    virtual ~ViewGeometry() = default;
    // Whether any surface lies within radius of centre; delta runs from the
    // centre to the nearest surface point found.
    virtual bool ProbeSphere(const Vector3d& centre, double radius, Vector3d& delta) = 0;
    // The distance along a unit direction to the first surface (either
    // side) within maxLength; false when there is none.
    virtual bool CastRay(const Vector3d& origin, const Vector3d& direction, double maxLength,
                         double& length) = 0;
};

// Sphere probe over a geometry tree: the view filter over groups 1 and 0,
// then the envelope filter, continuing from the view filter's best, over
// group 3. Shapes of `CurrentPlayer` are skipped.
bool ProbeViewSphere(GeometryTree& tree, const Vector3d& centre, double radius, Vector3d& delta);

// The solver's geometry in a tree: spheres by ProbeViewSphere, rays by the
// view ray filter over groups 1 and 0.
class TreeViewGeometry final : public ViewGeometry {
public:
    explicit TreeViewGeometry(GeometryTree& tree) : tree(tree) {}
    bool ProbeSphere(const Vector3d& centre, double radius, Vector3d& delta) override;
    bool CastRay(const Vector3d& origin, const Vector3d& direction, double maxLength,
                 double& length) override;

    GeometryTree& tree;
};

class ViewSolver {
public:
    enum Flags : uint32_t {
        kActive = 0x1,  // has link transforms
        kInitialised = 0x2,
        kUseBaseAxes = 0x4,  // the first frame takes the stored base axes
    };

    ViewSolver();
    ViewSolver(const ViewSolver&) = delete;
    ViewSolver& operator=(const ViewSolver&) = delete;

    // Makes the set-up current and lists its tree; the link transforms get
    // one slot per listed set-up (one without a set-up).
    void SetViewSetup(const ViewSetupEditor* setup);
    // Follows one transform without a set-up.
    void SetLinkTransform(const Transform3d& transform);
    void Reset();
    void Deactivate() { flags = 0; }

    void AddOrbitInput(float yaw, float pitch);
    void AddZoomInput(float z) { zoomInput += z; }

    // One frame; nothing unless active.
    void Update();
    // Update, then the camera: looking along its -Z axis at the link point.
    void GetCameraTransform(Transform3d& out);
    // The smoothed forward direction and the orbit Z axis (solving once
    // more), or zeros before the first frame.
    void GetDirections(Vector3d& forward, Vector3d& orbitZ);
    // Restarts the history from a camera transform.
    void PlaceAt(const Transform3d& camera);
    void SetBaseAxes(const Transform3d& transform);

    // Radians: the set-up's, blended toward the aim set-up's.
    double FieldOfView(double fallback) const;
    // Only with an aim set-up; the outputs the set-ups leave open are kept.
    void DepthOfField(ViewParam& focal, ViewParam& sharp) const;
    bool IsTopDown() const { return setup != nullptr && setup->topDown != 0; }
    bool IsCloseUp() const;

    // The steps behind Update.
    void Solve();
    void ApplyOrbitInput();
    bool ProbeViewSphere(const Vector3d& centre, double radius, Vector3d& delta);
    // c: how far back a sphere sweep behind the link point gets before it
    // touches anything; m: the free length along the view rays. Both are
    // left alone in top-down mode.
    void CollideDistance(double length, double& c, double& m);
    // The link transform of a listed set-up.
    const Transform3d& LinkOf(const ViewSetupEditor* listed) const;
    // Added slots start as the identity.
    void SizeLinks(int32_t n);

    uint32_t flags = 0;
    uint8_t collision = 1;
    ViewGeometry* geometry = nullptr;  // none: nothing is ever hit

    const ViewSetupEditor* setup = nullptr;
    ViewSetupList setups;  // the set-up, its aim subtree, its split subtree
    TransformArray links;  // one per listed set-up, filled by the owner

    Basis3d orbit;  // turned by yaw input
    double pitch = 0.0;
    double currentPitch = 0.0;
    double distance = 0.0;
    Basis3d desired;     // orbit times the pitch rotation
    Transform3d camera;  // the smoothed basis and link point
    Basis3d outputAxes;
    Basis3d baseAxes;
    Vector3d forward = {};
    Vector3d previousForward = {};

    double currentDistance = 3.0;
    double newDistance = 3.0;
    double collisionDistance = 3.0;
    double newCollisionDistance = 3.0;
    Vector3f offset1 = {};  // added to the own link point
    Vector3f offset2 = {};  // added to the split link point

    float yawInput = 0.0f;
    float pitchInput = 0.0f;
    float zoomInput = 0.0f;
    double lastStepTime = 0.0;

    EaseValue transition;
    EaseValue aimBlend;
    ViewHistory history;
};

}  // namespace geometry
