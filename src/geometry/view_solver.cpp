/*
 * Works out where a camera that follows a link sits and how it is turned. Solve turns gathered
 * input into desired axes, a distance and a follow point, and averages axes and point over the
 * samples in `history` so that they lag. Update prepares the first step, runs Solve and commits
 * its results by moving `head`. GetCameraTransform calls Update itself, while GetDirections runs
 * Solve without committing. `links[i]` belongs to `setups[i]`, with the root at 0.
 */
#include "geometry/view_solver.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <numbers>

#include "geometry/free_camera.h"
#include "geometry/geometry_filter.h"
#include "geometry/geometry_tree.h"
#include "shell/app/app_clock.h"

namespace geometry {

namespace {

constexpr double kPi = std::numbers::pi;
// Radians per unit of yaw or pitch input, so 100 units turn by 1 radian.
constexpr double kInputScale = 0.01;
constexpr double kZoomScale = 0.001;
constexpr double kDefaultAimDelay = 0.01;
constexpr double kDefaultLinkDelay = 0.1;
constexpr double kHistorySpan = 1.0;  // seconds of samples kept
// Samples this close to the head stay however old they are, so a long pause does not empty the
// history.
constexpr int32_t kNewestKept = 8;
constexpr double kProbeSlack = 0.1;
constexpr double kCameraRadius = 0.2;
constexpr double kSweepRadiusMax = 0.5;
constexpr double kPushMargin = 0.3;

double Now() {
    return shell::g_gameTime;
}

// The level axes of the camera's view: the transform's X and Z reversed and
// flattened (the camera looks along its -Z).
void ViewLevelAxes(const Basis3d& from, Basis3d& out) {
    Basis3d reversed = from;
    reversed.axisX.Negate();
    reversed.axisZ.Negate();
    LevelAxes(reversed, out);
}

// z = (0, 1, 0) gives -pi/2 and a level Z gives 0. The root is never negative, so the result stays
// within a quarter turn either way.
double PitchOf(const Vector3d& z) {
    return -std::atan2(z.y, std::sqrt(z.x * z.x + z.z * z.z));
}

// Expects s in 0..1 and does not clamp: 0.25 gives 0.0625 * 2.5 = 0.15625.
double SmoothStep(double s) {
    return s * s * (3.0 - 2.0 * s);
}

// tau must not be zero, since t = 0 would then give NaN; the smoothing methods return earlier when
// tau is not positive.
double Decay(double tau, double t) {
    return RoundToFloat(std::exp(RoundToFloat(-t / tau)));
}

// Rounds just the reciprocal, whereas Vector3d::Normalize also rounds the squared length and the
// root, so swapping them changes results.
void NormalizeRounded(Vector3d& v) {
    v.Scale(RoundToFloat(1.0 / std::sqrt(v.LengthSquared())));
}

}  // namespace

double DecayFactor(double tau, double t, double v) {
    return v * Decay(tau, t);
}

void DecayFactor(double tau, double t, Vector3d& v) {
    v.Scale(Decay(tau, t));
}

void DecayFactor(double tau, double t, double v[4]) {
    const double f = Decay(tau, t);
    for (int i = 0; i < 4; ++i) v[i] *= f;
}

// Closed-form integral of exp(-s / tau) / tau times a point that moves linearly from p0 at age s0
// to p1 at age s1. The antiderivative needs the point plus tau times its slope, which is the k
// added to both ends. With p0 = p1 = 1, tau = 0.1 and ages 0 to 0.1 it gives 1 - 0.368 = 0.632.
void ExpAverageSegment(double tau, double s0, double s1, const Vector3d& p0, const Vector3d& p1,
                       Vector3d& out) {
    out = {0.0, 0.0, 0.0};
    if (s0 == s1) return;
    // Ages this close overflow the float reciprocal: inf x 0 would give NaN.
    const double reciprocal = RoundToFloat(1.0 / (s1 - s0));
    if (!std::isfinite(reciprocal)) return;
    Vector3d k;
    p1.Subtract(p0, k);
    k.Scale(reciprocal * tau);
    Vector3d a, b;
    p0.Add(k, a);
    p1.Add(k, b);
    DecayFactor(tau, s0, a);
    DecayFactor(tau, s1, b);
    a.Subtract(b, out);
}

void ViewHistory::Average(const Vector3d* ring, double now, double tau, Vector3d& out) const {
    out = {0.0, 0.0, 0.0};
    for (int32_t i = head; i > tail; --i) {
        Vector3d part;
        ExpAverageSegment(tau, now - time[Slot(i)], now - time[Slot(i - 1)], ring[Slot(i)],
                          ring[Slot(i - 1)], part);
        out.Add(part);
    }
    // The oldest sample counts as having held for all time before it. This brings the weights to a
    // total of 1 when the head's time is `now`: 0.632 from a segment of length tau plus 0.368
    // here.
    Vector3d oldest = ring[Slot(tail)];
    DecayFactor(tau, RoundToFloat(now - time[Slot(tail)]), oldest);
    out.Add(oldest);
}

void ViewHistory::SmoothedPoint(double now, double tau, Vector3d& out) const {
    if (tau <= 0.0) {
        out = point[Slot(head)];
        return;
    }
    Average(point, now, tau, out);
}

void ViewHistory::SmoothedBasis(double now, double tau, const Basis3d& fallback,
                                Basis3d& out) const {
    if (tau <= 0.0) {
        out = fallback;
        return;
    }
    // X and Z are averaged apart, so they need be neither unit length nor perpendicular. Z keeps
    // its direction, Y is built from both, and X is rebuilt from Y and Z.
    Vector3d x, z, y;
    Average(axisX, now, tau, x);
    Average(axisZ, now, tau, z);
    NormalizeRounded(z);
    y.SetCross(z, x);
    NormalizeRounded(y);
    x.SetCross(y, z);
    NormalizeRounded(x);
    out.axisX = x;
    out.axisY = y;
    out.axisZ = z;
}

bool ProbeViewSphere(GeometryTree& tree, const Vector3d& centre, double radius, Vector3d& delta) {
    DistanceFilter_view view;
    view.point = centre;
    view.bestSquared = radius * radius;
    view.object = CurrentPlayer;
    bool found = GeometryTree::DistanceQuery(tree.groups[1], view);
    // The query stands left of || so that it runs even after a hit in the first group.
    found = GeometryTree::DistanceQuery(tree.groups[0], view) || found;
    // This filter takes over the best result so far; without the copied bound and delta a farther
    // contact could replace a nearer one.
    DistanceFilter_envelope envelope;
    envelope.point = view.point;
    envelope.bestSquared = view.bestSquared;
    envelope.delta = view.delta;
    envelope.normal = view.normal;
    envelope.bestShape = view.bestShape;
    envelope.bestElement = view.bestElement;
    envelope.object = CurrentPlayer;
    found = GeometryTree::DistanceQuery(tree.groups[3], envelope) || found;
    delta = envelope.delta;
    return found;
}

bool TreeViewGeometry::ProbeSphere(const Vector3d& centre, double radius, Vector3d& delta) {
    return geometry::ProbeViewSphere(tree, centre, radius, delta);
}

bool TreeViewGeometry::CastRay(const Vector3d& origin, const Vector3d& direction, double maxLength,
                               double& length) {
    RayFilter_view filter;
    filter.origin = origin;
    filter.direction = direction;
    filter.maxDistance = maxLength;
    filter.sideMask = kAllSides;
    filter.object = CurrentPlayer;
    GeometryTree::RayQuery(tree.groups[1], filter);
    GeometryTree::RayQuery(tree.groups[0], filter);
    // On a miss `length` keeps what the caller put there.
    if (filter.hitSide == 0) return false;
    length = filter.maxDistance;
    return true;
}

ViewSolver::ViewSolver() : history{} {
    orbit.SetScaledIdentity(1.0);
    desired.SetScaledIdentity(1.0);
    camera.SetScaledIdentity(1.0);
    outputAxes.SetScaledIdentity(1.0);
    baseAxes.SetScaledIdentity(1.0);
    for (EaseValue* blend : {&transition, &aimBlend}) {
        blend->from = 0.0f;
        blend->to = 1.0f;
        blend->windowStart = 0.0f;
        blend->windowEnd = 1.0f;
        blend->rate = 1.0;
        blend->curve = EaseValue::kSoftEnd;
    }
}

// Sizes the links to match the listed tree. Without a set-up one slot remains, because links[0] is
// read as the followed link.
void ViewSolver::SetViewSetup(const ViewSetupEditor* s) {
    setup = s;
    if (s == nullptr) {
        setups.clear();
        SizeLinks(1);
        return;
    }
    ListViewSetups(s, setups);
    SizeLinks(setups.count);
}

// Keeps the transforms that still fit and gives new slots the identity. If resizing fails, nothing
// is filled, so no slot beyond the array is written.
void ViewSolver::SizeLinks(int32_t n) {
    const int32_t kept = std::min(links.count, n);
    if (!links.SetCount(n)) return;
    for (int32_t i = kept; i < n; ++i) links[i].SetScaledIdentity(1.0);
}

// Follows a bare transform: turns the solver on and drops the set-up, so the distance then comes
// from zoom and the delays from the defaults.
void ViewSolver::SetLinkTransform(const Transform3d& transform) {
    flags |= kActive;
    setup = nullptr;
    setups.clear();
    SizeLinks(1);
    if (links.count == 1) links[0] = transform;
}

void ViewSolver::Reset() {
    flags = 0;
    setups.clear();
    links.SetCount(0);
    setup = nullptr;
}

// Gathers input until ApplyOrbitInput uses it. Aiming damps it: the factor falls from 1 to 0.6 as
// aimBlend goes from 0 to 1.
void ViewSolver::AddOrbitInput(float yaw, float pitchDelta) {
    const double k = 1.0 - 0.4 * double(aimBlend.Value());
    yawInput = RoundToFloat(yawInput + k * yaw);
    pitchInput = RoundToFloat(pitchInput + k * pitchDelta);
}

// A set-up that is not listed falls back to links[0], so at least one link has to exist.
const Transform3d& ViewSolver::LinkOf(const ViewSetupEditor* listed) const {
    int32_t i = 0;
    while (i < setups.count && setups[i] != listed) ++i;
    return links[i < setups.count && i < links.count ? i : 0];
}

// Zeroes the input after use, so a repeated Solve turns nothing further. `orbit` holds the heading
// alone and `pitch` is kept apart, which lets it be clamped as a plain number before `desired`
// joins the two.
void ViewSolver::ApplyOrbitInput() {
    distance = std::max(0.0, distance + zoomInput * kZoomScale);
    // Zooming in from beyond the set-up's distance jumps to it: with 2 set and 3 current, an input
    // of -100 gives 2.9 and then 2.
    if (setup != nullptr && setup->distance.value < distance && zoomInput < 0.0f) {
        distance = setup->distance.value;
    }
    Basis3d turn;
    turn.SetAxisAngle(-(yawInput * kInputScale), 0.0, 1.0, 0.0);
    turn.MultiplyBasis(orbit, orbit);
    pitch += pitchInput * kInputScale;
    if (setup != nullptr && setup->angleMax.IsSet()) {
        pitch = std::min(pitch, setup->angleMax.value * kPi);
    }
    // Applied after the upper limit, so the lower one wins if the two cross.
    if (setup != nullptr && setup->angleMin.IsSet()) {
        pitch = std::max(pitch, setup->angleMin.value * kPi);
    }
    pitch = std::clamp(pitch, -kPi / 2.0, kPi / 2.0);
    Basis3d tilt;
    tilt.SetAxisAngle(-pitch, 1.0, 0.0, 0.0);
    orbit.MultiplyBasis(tilt, desired);
    yawInput = 0.0f;
    pitchInput = 0.0f;
    zoomInput = 0.0f;
}

// Computes a step from the committed values. It leaves `head` and `lastStepTime` alone, so a
// repeat before the next commit overwrites the same sample.
void ViewSolver::Solve() {
    const double now = Now();
    const double dt = now - lastStepTime;
    const int32_t head = ViewHistory::Slot(history.head);
    history.time[head] = now;
    transition.Advance(dt);
    if (setup != nullptr && setup->aim != nullptr) {
        aimBlend.Advance(dt);
    } else {
        aimBlend.time = 0.0;
    }

    ApplyOrbitInput();

    const double tauAim =
        setup != nullptr && setup->tAim.IsSet() ? setup->tAim.value : kDefaultAimDelay;
    history.axisX[head] = desired.axisX;
    history.axisZ[head] = desired.axisZ;
    // Has to precede the collision test, which looks along camera.axes.axisZ.
    history.SmoothedBasis(now, tauAim, desired, camera.axes);

    double w1 = 1.0;
    double w2 = 1.0;
    // Shares of the way covered in this step: dt = 0.1 gives w1 = 0.632 and w2 = 0.283. From one
    // second on both are 1 and the values jump to their targets.
    if (dt < 1.0) {
        w1 = 1.0 - std::exp(-dt / 0.1);
        w2 = 1.0 - std::exp(-dt / 0.3);
    }

    const double h = setup != nullptr ? double(setup->distance.value) : distance;
    const double l = transition.Value();
    // The target shrinks from h to 0 as the transition runs. With h = 2, currentDistance = 1, w1 =
    // 0.632 and l = 0 the result is 1.264 + 0.368 = 1.632.
    newDistance = RoundToFloat(w1 * (1.0 - l) * h + (1.0 - w1) * currentDistance);

    if (collision != 0) {
        double c = std::max(h, newDistance);
        double m = h;
        // c returns the length the swept sphere clears and m the limit set by the rays; in
        // top-down mode both come back unchanged.
        CollideDistance(c + kProbeSlack, c, m);
        const double a0 = collisionDistance;
        double a = a0;
        // Holds the old value while c is less than 0.1 above it, so small changes in clearance do
        // not move the camera: a0 = 1 and c = 1.05 keep 1. Leaving 0 takes a c of at least 0.5.
        // Otherwise a eases toward c.
        if (a0 == 0.0 && c < 0.5) {
            a = 0.0;
        } else if (c <= a0 || c >= a0 + 0.1) {
            a = (1.0 - w2) * a0 + w2 * c;
        }
        newCollisionDistance = a;
        // m applies without easing, so an obstacle met by a ray pulls the camera in within the
        // same step.
        newDistance = std::min({newDistance, a, m});
    }

    double tauLink =
        setup != nullptr && setup->linkDelay.IsSet() ? setup->linkDelay.value : kDefaultLinkDelay;
    Vector3d point = links.count > 0 ? links[0].translation : Vector3d{};
    // With collision on, CollideDistance has just set offset1, so the point is built after it.
    point.Add(offset1);

    if (setup != nullptr && setup->aim != nullptr) {
        const ViewSetupEditor* aim = setup->aim;
        const double a = aimBlend.Value();
        point.Lerp(point, LinkOf(aim).translation, a);
        if (aim->linkDelay.IsSet()) tauLink = (1.0 - a) * tauLink + a * aim->linkDelay.value;
    }

    if (setup != nullptr && setup->split != nullptr &&
        setup->split->splitDistanceMax.value > newDistance) {
        const ViewSetupEditor* split = setup->split;
        const double dMin = split->splitDistanceMin.value;
        const double dMax = split->splitDistanceMax.value;
        double s = 1.0;
        // Weight of the split link, 0 at the maximum distance and 1 at or below the minimum:
        // limits 1 and 3 with a distance of 2 give (2 - 3) / (1 - 3) = 0.5. Equal limits never
        // reach this division, as newDistance is then below both.
        if (dMin < newDistance) s = (newDistance - dMax) / (dMin - dMax);
        s = SmoothStep(s);
        Vector3d other = LinkOf(split).translation;
        other.Add(offset2);
        point.Lerp(point, other, s);
        if (split->linkDelay.IsSet()) tauLink = (1.0 - s) * tauLink + s * split->linkDelay.value;
    }

    history.point[head] = point;
    history.SmoothedPoint(now, tauLink, camera.translation);

    // Eases from the last committed direction; from three time constants on, 0.45, it takes the
    // desired one outright.
    const double k = dt < 0.45 ? 1.0 - std::exp(-dt / 0.15) : 1.0;
    forward = {k * desired.axisZ.x + (1.0 - k) * previousForward.x,
               k * desired.axisZ.y + (1.0 - k) * previousForward.y,
               k * desired.axisZ.z + (1.0 - k) * previousForward.z};
    forward.Normalize();
}

bool ViewSolver::ProbeViewSphere(const Vector3d& centre, double radius, Vector3d& delta) {
    delta = {0.0, 0.0, 0.0};
    return geometry != nullptr && geometry->ProbeSphere(centre, radius, delta);
}

// Measures how far the camera can back away along -Z. With a split, the sweep and the first ray
// start at the split's link. Needs links[0] and this step's smoothed axes.
void ViewSolver::CollideDistance(double length, double& c, double& m) {
    if (IsTopDown()) return;
    c = 0.0;
    m = 0.0;
    offset1 = {};
    offset2 = {};
    const Vector3d& own = links[0].translation;
    Vector3d p = own;
    Vector3d v;
    if (setup != nullptr && setup->split != nullptr) {
        const ViewSetupEditor* split = setup->split;
        p = LinkOf(split).translation;
        if (split->split != nullptr) {
            const Vector3d t = LinkOf(split->split).translation;
            // Pushes a sphere that reaches from t to a link point out of
            // whatever it touches.
            const auto push = [&](const Vector3d& to, Vector3d& u) {
                Vector3d d;
                to.Subtract(t, d);
                const double r = std::sqrt(d.LengthSquared()) + kPushMargin;
                if (!ProbeViewSphere(t, r, v)) return false;
                Vector3d away;
                v.Negate(away);
                away.Normalize();
                away.Scale(r);
                // v leads to the contact and `away` points back with length r, so the sum is the
                // overlap: r = 1.3 and a contact at 1.0 give a push of 0.3 away from it.
                v.Add(away, u);
                return true;
            };
            Vector3d u;
            if (push(p, u)) {
                offset2.AddDouble(u);
                p.Add(u);
            }
            if (push(own, u)) offset1.AddDouble(u);
        }
    }

    Vector3d back;
    camera.axes.axisZ.Negate(back);
    double hit = length;
    // Without geometry or a hit, the ray counts as clear over the whole length.
    if (geometry == nullptr || !geometry->CastRay(p, back, length, hit)) hit = length;
    m = hit - kCameraRadius;
    Vector3d start = own;
    start.Add(offset1);
    if (geometry != nullptr && geometry->CastRay(start, back, length, hit) && hit < m) {
        m = hit - kCameraRadius;
    }
    m = std::max(m, 0.0);

    // Contact at the starting point leaves c at 0, so there is no room to back away.
    if (ProbeViewSphere(p, kCameraRadius, v)) return;

    c = length;
    // Sphere centres lie at 0.2, 0.4, 0.8, 1.3 and so on, with radii 0.2, 0.4, 0.5, 0.5. Each
    // further centre sits on the surface of the sphere before it, so the sweep has no gaps.
    double s = kCameraRadius;
    double r = kCameraRadius;
    const Vector3d& z = camera.axes.axisZ;
    while (length > kCameraRadius) {
        const Vector3d centre = {p.x - s * z.x, p.y - s * z.y, p.z - s * z.z};
        if (ProbeViewSphere(centre, r, v)) {
            // Adds the contact's part along the backward direction; a negative part counts as 0,
            // so c is never less than s.
            c = s + std::max(0.0, -v.Dot(z));
            return;
        }
        s += r;
        r = std::min(2.0 * r, kSweepRadiusMax);
        if (s >= length) return;
    }
}

void ViewSolver::Update() {
    if ((flags & kActive) == 0) return;
    const double now = Now();
    if ((flags & kInitialised) == 0) {
        Basis3d axes;
        if (flags & kUseBaseAxes) {
            axes = baseAxes;
        } else {
            const Basis3d& link = links[0].axes;
            const Vector3d up = {0.0, 1.0, 0.0};
            Vector3d z = {link.axisZ.x, 0.0, link.axisZ.z};
            Vector3d x;
            if (z.LengthSquared() > 0.0) {
                z.Normalize();
                x.SetCross(up, z).Normalize();
            } else {
                // A vertical Z has no heading: take the one of the link's X.
                LevelAxes(link, axes);
                x = axes.axisX;
                z = axes.axisZ;
            }
            axes.axisX = x;
            axes.axisZ = z;
            axes.axisY.SetCross(z, x).Normalize();
        }
        pitch = 0.0;
        currentPitch = 0.0;
        const double d = setup != nullptr ? double(setup->distance.value) : 0.0;
        orbit = axes;
        desired = axes;
        previousForward = axes.axisZ;
        distance = d;
        currentDistance = d;
        collisionDistance = d;
        // With head equal to tail, the averages in the first Solve return the new sample itself,
        // so the camera starts without lag.
        history.head = 0;
        history.tail = 0;
    }

    Solve();

    for (int32_t i = history.tail; i < history.head - kNewestKept; ++i) {
        if (now - history.time[ViewHistory::Slot(i)] <= kHistorySpan) break;
        ++history.tail;
    }
    // When the ring is full, the oldest slot is given up, or the next head would overwrite the
    // tail that the averages still read.
    if (history.head - history.tail == kViewHistorySize - 1) ++history.tail;
    // Shifting both by a whole ring names the same slots and keeps the indices small. The head
    // becomes -1 and the increment below makes it 0; the tail can stay negative, so Slot has to
    // accept that.
    if (history.head == kViewHistorySize - 1) {
        history.head -= kViewHistorySize;
        history.tail -= kViewHistorySize;
    }

    // Commits the step; moving `head` is what keeps the next Solve from overwriting this sample.
    currentPitch = pitch;
    currentDistance = newDistance;
    collisionDistance = newCollisionDistance;
    previousForward = forward;
    lastStepTime = now;
    ++history.head;
    outputAxes = orbit;
    flags |= kInitialised;
}

void ViewSolver::GetCameraTransform(Transform3d& out) {
    Update();
    const Basis3d& b = camera.axes;
    const double a = aimBlend.Value();
    // Aiming draws the camera toward the follow point: at a = 0.5 it stands at half the distance.
    const double back = (1.0 - a) * newDistance;
    // Negating both X and Z is a half turn about Y, so the basis keeps its handedness.
    out.axes.axisX = {-b.axisX.x, -b.axisX.y, -b.axisX.z};
    out.axes.axisY = b.axisY;
    out.axes.axisZ = {-b.axisZ.x, -b.axisZ.y, -b.axisZ.z};
    out.translation = {camera.translation.x - back * b.axisZ.x,
                       camera.translation.y - back * b.axisZ.y,
                       camera.translation.z - back * b.axisZ.z};
    if (!IsTopDown()) return;
    // The pitch of the camera's own Z, as PlaceAt takes it: measured on
    // Z_B it would flip sign every frame.
    pitch = PitchOf(out.axes.axisZ);
    currentPitch = pitch;
    Vector3d h;
    const double xLevel = b.axisX.x * b.axisX.x + b.axisX.z * b.axisX.z;
    const double zLevel = b.axisZ.x * b.axisZ.x + b.axisZ.z * b.axisZ.z;
    // Uses the axis with the longer level part, since Z has no heading when the view is vertical.
    // Both branches give the level direction opposite Z: X = (1, 0, 0) yields n = (-1, 0, 0) and h
    // = (0, 0, -1).
    if (xLevel < zLevel) {
        h = {-b.axisZ.x, 0.0, -b.axisZ.z};
        h.Normalize();
    } else {
        Vector3d n = {-b.axisX.x, 0.0, -b.axisX.z};
        n.Normalize();
        h.SetCross(n, Vector3d{0.0, 1.0, 0.0});
    }
    const double shift = setup->directionOffset.value;
    out.translation.x -= shift * h.x;
    out.translation.y -= shift * h.y;
    out.translation.z -= shift * h.z;
}

// Takes pending input into account through Solve; until the solver is both active and initialised,
// both results are zero.
void ViewSolver::GetDirections(Vector3d& forwardOut, Vector3d& orbitZ) {
    if ((flags & (kActive | kInitialised)) != (kActive | kInitialised)) {
        forwardOut = {0.0, 0.0, 0.0};
        orbitZ = {0.0, 0.0, 0.0};
        return;
    }
    Solve();
    forwardOut = forward;
    orbitZ = orbit.axisZ;
}

// Starts from a given camera pose. The initialised flag keeps Update from replacing it with its
// own starting values.
void ViewSolver::PlaceAt(const Transform3d& t) {
    const double now = Now();
    flags |= kInitialised;
    ViewLevelAxes(t.axes, orbit);
    pitch = PitchOf(t.axes.axisZ);
    currentPitch = pitch;
    double d;
    if (flags & kActive) {
        Vector3d rel;
        t.translation.Subtract(links[0].translation, rel);
        // Camera Z points backward, so this is how far the camera stands behind the link: a link
        // at the origin, a camera at (0, 0, 3) and Z = (0, 0, 1) give 3.
        d = rel.Dot(t.axes.axisZ);
    } else {
        d = setup != nullptr ? double(setup->distance.value) : 0.0;
    }
    distance = d;
    currentDistance = d;
    collisionDistance = d;
    offset1 = {};
    offset2 = {};
    const Vector3d& z = t.axes.axisZ;
    // Seeds one sample, with X and Z reversed to the solver's axes, and leaves `head` on the next
    // slot, so later steps ease away from this pose.
    history.time[0] = now;
    history.point[0] = {RoundToFloat(t.translation.x - d * z.x),
                        RoundToFloat(t.translation.y - d * z.y),
                        RoundToFloat(t.translation.z - d * z.z)};
    t.axes.axisX.Negate(history.axisX[0]);
    t.axes.axisZ.Negate(history.axisZ[0]);
    history.tail = 0;
    history.head = 1;
}

// Turns the orbit at once and keeps a copy, which an initialising Update uses instead of the
// link's heading.
void ViewSolver::SetBaseAxes(const Transform3d& transform) {
    ViewLevelAxes(transform.axes, orbit);
    baseAxes = orbit;
    flags |= kUseBaseAxes;
}

double ViewSolver::FieldOfView(double fallback) const {
    const double a = aimBlend.Value();
    const double f = setup != nullptr && setup->fov.IsSet() ? setup->fov.value * kPi : fallback;
    // An aim without its own value blends f with itself and changes nothing. Values of 0.25 and
    // 0.125 at a = 0.5 give 0.1875 pi.
    double g = f;
    if (setup != nullptr && setup->aim != nullptr && setup->aim->fov.IsSet()) {
        g = setup->aim->fov.value * kPi;
    }
    return (1.0 - a) * f + a * g;
}

void ViewSolver::DepthOfField(ViewParam& focal, ViewParam& sharp) const {
    if (setup == nullptr || setup->aim == nullptr) return;
    const double a = aimBlend.Value();
    const ViewSetupEditor& own = *setup;
    const ViewSetupEditor& aim = *setup->aim;
    if (a == 0.0) {
        if (own.dofFocal.IsSet()) focal = own.dofFocal;
        if (own.dofSharp.IsSet()) sharp = own.dofSharp;
        return;
    }
    const auto blend = [a](const ViewParam& v, const ViewParam& w, float unset, ViewParam& out) {
        // An unset aim value leaves the output as the caller passed it, even if the set-up has its
        // own value.
        if (!w.IsSet()) return;
        const double from = v.IsSet() ? v.value : unset;
        out.state = kEffectParamNumber;
        out.value = RoundToFloat((1.0 - a) * from + a * w.value);
    };
    blend(own.dofFocal, aim.dofFocal, 0.0f, focal);
    blend(own.dofSharp, aim.dofSharp, FLT_MAX, sharp);
}

// True past the middle of the aim blend, or when the split point is pushed by more than 0.05 while
// the distance is below 0.5.
bool ViewSolver::IsCloseUp() const {
    if (aimBlend.Value() > 0.5f) return true;
    Vector3d o;
    o.SetFromFloat(offset2);
    return std::sqrt(o.LengthSquared()) > 0.05 && newDistance < 0.5;
}

}  // namespace geometry
