/*
 * Shares out a small set of shadow slots among the lights of a view and builds a light camera for
 * each. AssignShadowSlots resets the set, asks ShadowCascadeCount how many slices of the eye's
 * view a light needs, and lets SetupSlice fit one slot's camera tightly around each slice. It then
 * runs the visibility walk with the finished cameras. FillShadowSlots turns the result into
 * records for the renderer and so has to come after it. A light's first slot carries the
 * definition and view mask for all its slots.
 */
#include "effects/lights/shadow_slots.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>

#include "render/render_flags.h"

namespace effects {

namespace {

// Near and far distances from the eye, by cascade. At the high level the slices meet without a
// gap. At the low level ShadowCascadeCount stops at 2, so AssignShadowSlots does not reach the
// third entry.
constexpr CascadeRange kHighRanges[3] = {{0.0f, 15.0f}, {15.0f, 35.0f}, {35.0f, 100.0f}};
constexpr CascadeRange kLowRanges[3] = {{0.0f, 20.0f}, {20.0f, 50.0f}, {20.0f, 50.0f}};

// The column-vector matrices below (m[r][c], out = M x) are the shader
// layout of Matrix4f; the camera keeps row-vector projections, their
// transpose. This is the one place that converts.
// Each entry is summed in floats from 0 in k order; a row at a time.
Matrix4f Product(const Matrix4f& a, const Matrix4f& b) {
    const __m128 b0 = _mm_loadu_ps(b.m[0]), b1 = _mm_loadu_ps(b.m[1]);
    const __m128 b2 = _mm_loadu_ps(b.m[2]), b3 = _mm_loadu_ps(b.m[3]);
    Matrix4f out;
    for (int r = 0; r < 4; ++r) {
        const float(&ar)[4] = a.m[r];
        // Starting from zero is not idle: 0 + -0 is +0, so an entry made only of negative zeros
        // comes out the same as in a scalar sum from 0.
        __m128 row = _mm_add_ps(_mm_setzero_ps(), _mm_mul_ps(_mm_set1_ps(ar[0]), b0));
        row = _mm_add_ps(row, _mm_mul_ps(_mm_set1_ps(ar[1]), b1));
        row = _mm_add_ps(row, _mm_mul_ps(_mm_set1_ps(ar[2]), b2));
        row = _mm_add_ps(row, _mm_mul_ps(_mm_set1_ps(ar[3]), b3));
        _mm_storeu_ps(out.m[r], row);
    }
    return out;
}

Matrix4f RowVectorForm(const Matrix4f& columnForm) {
    Matrix4f out;
    columnForm.Transpose(out);
    return out;
}

// The light's projection: A on x and y, depth 0 at distance 1 and 1 at
// infinity.
Matrix4f LightProjection(float a) {
    // The view looks along negative z, so w becomes the distance D and z becomes D - 1, giving
    // depth 1 - 1/D. A point 4 units away has depth 3/4.
    Matrix4f p = {};
    p.m[0][0] = a;
    p.m[1][1] = a;
    p.m[2][2] = -1.0f;
    p.m[2][3] = -1.0f;
    p.m[3][2] = -1.0f;
    return p;
}

// Texture coordinates from clip space: x to 0..1, y to 1..0.
Matrix4f Bias() {
    // The offsets sit in the column multiplied by w, so the matrix works before the division: x =
    // -w becomes 0 and x = w becomes w, which divide to 0 and 1.
    Matrix4f b = {};
    b.m[0][0] = 0.5f;
    b.m[0][3] = 0.5f;
    b.m[1][1] = -0.5f;
    b.m[1][3] = 0.5f;
    b.m[2][2] = 1.0f;
    b.m[3][3] = 1.0f;
    return b;
}

Vector3d Sub(const Vector3d& a, const Vector3d& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}
Vector3d Cross(const Vector3d& a, const Vector3d& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double Dot(const Vector3d& a, const Vector3d& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
// Leaves v as it was and returns false for a zero or NaN length, so callers can choose another
// vector.
bool Unit(Vector3d& v) {
    const double l = std::sqrt(Dot(v, v));
    if (!(l > 0.0)) return false;
    v = {v.x / l, v.y / l, v.z / l};
    return true;
}
Vector3d Of(const Vector3f& v) {
    return {v.x, v.y, v.z};
}

// The light camera's axes for direction d: a light without a usable up
// vector takes one across d, pointing up.
Basis3d LightBasis(const Vector3d& d, const Vector3f& up, bool useUp) {
    // Axis z points back against the light's direction, since the camera looks along its negative
    // z.
    const Vector3d b = {-d.x, -d.y, -d.z};
    Vector3d u = Of(up);
    Vector3d first = Cross(u, b);
    if (!useUp || !Unit(first)) {
        // Also reached when up is zero or parallel to the direction. The axis h is picked so that
        // it cannot be parallel to b, so the cross product has a length. Straight down, b = (0, 1,
        // 0), picks h = z and gives u = (1, 0, 0).
        const Vector3d h =
            std::fabs(b.x) < std::fabs(b.z) ? Vector3d{1.0, 0.0, 0.0} : Vector3d{0.0, 0.0, 1.0};
        u = Cross(b, h);
        Unit(u);
        if (u.y < 0.0) u = {-u.x, -u.y, -u.z};
        first = Cross(u, b);
        Unit(first);
    }
    // An up vector not square to d is straightened, so the pose stays a
    // rotation; a square one is kept as it is.
    u = Cross(b, first);
    Basis3d axes;
    axes.axisX = first;
    axes.axisY = u;
    axes.axisZ = b;
    return axes;
}

// The camera's pose; its matrices wait for the final projection.
void PlacePose(render::Camera& camera, const Vector3f& position, const Basis3d& axes,
               const Matrix4f& projection) {
    Transform3d pose;
    pose.axes = axes;
    pose.translation = Of(position);
    camera.pose.Set(pose);
    camera.world.SetScaledIdentity(1.0);
    camera.projection = RowVectorForm(projection);
}

// A world point on the light's screen (x and y after the division by
// depth) through P: into the light's axes, then A on x and y over the
// distance along the view.
// x and y go through together, each summed in the order Dot sums.
void LightScreen(const Vector3d& position, const Basis3d& axes, double a, const Vector3d& p,
                 double (&out)[2]) {
    // The point must lie off the plane through the light, where depth is 0. With a = 1, a point 4
    // ahead and 2 along axis x lands at 0.5. _mm_set_pd takes the high lane first, so axis x ends
    // in out[0] and axis y in out[1].
    const Vector3d offset = Sub(p, position);
    const double depth = -Dot(offset, axes.axisZ);
    const Vector3d &x = axes.axisX, &y = axes.axisY;
    __m128d dot = _mm_mul_pd(_mm_set1_pd(offset.x), _mm_set_pd(y.x, x.x));
    dot = _mm_add_pd(dot, _mm_mul_pd(_mm_set1_pd(offset.y), _mm_set_pd(y.y, x.y)));
    dot = _mm_add_pd(dot, _mm_mul_pd(_mm_set1_pd(offset.z), _mm_set_pd(y.z, x.z)));
    _mm_storeu_pd(out, _mm_div_pd(_mm_mul_pd(_mm_set1_pd(a), dot), _mm_set1_pd(depth)));
}

// The directions from the eye through the corners of its view (x and y
// of -0.5 and 0.5 at distance 1), in the world: the same for every slot.
struct EyeCorners {
    explicit EyeCorners(const render::Camera& eye);
    Vector3d directions[4];
};

// SetupShadowSlot with the eye's corner directions made already.
bool SetupSlice(VisibleLight& slot, const render::Camera& eye, const EyeCorners& eyeCorners);

// Empties the slots and the count of shadowed lights; the set's views and view bits stay for the
// next assignment.
void ResetSet(ShadowSlotSet& set) {
    for (VisibleLight& slot : set.slots) slot.Reset();
    set.ordinal = 0;
}

}  // namespace

// An index outside 0..2 takes the nearest entry. Levels of 2 and up use the high table.
const CascadeRange& ShadowCascadeRange(int32_t detailLevel, int32_t cascade) {
    const int32_t c = std::clamp(cascade, 0, 2);
    return detailLevel >= 2 ? kHighRanges[c] : kLowRanges[c];
}

// A null light is what marks a slot as empty for the later passes; camera and frustum keep their
// old contents, so they mean nothing until light is set again.
void VisibleLight::Reset() {
    light = nullptr;
    cascade = 0;
    detailLevel = 0;
    textureMatrix = {};
    textureMatrix.m[3][3] = 1.0f;
    view = nullptr;
    viewMask = 0;
    ordinal = -1;
    definition = render::ShadowDefinition();
}

// Light, cascade and detail level must be set beforehand. AssignShadowSlots makes the corners once
// and skips this call, so they are not worked out again for each slot.
bool VisibleLight::SetupShadowSlot(const render::Camera& eye) {
    return SetupSlice(*this, eye, EyeCorners(eye));
}

namespace {

EyeCorners::EyeCorners(const render::Camera& eye) {
    static constexpr float kCornerPoints[4][2] = {
        {-0.5f, -0.5f}, {0.5f, -0.5f}, {0.5f, 0.5f}, {-0.5f, 0.5f}};
    for (int k = 0; k < 4; ++k) {
        const Vector3d view = eye.ScreenToViewDirection({kCornerPoints[k][0], kCornerPoints[k][1]});
        // Only the eye's axes are applied, not its position: these are directions, and SetupSlice
        // adds the position after scaling them.
        eye.pose.base.axes.MultiplyVector(view, directions[k]);
    }
}

// Builds the light's camera twice: first with the plain projection to find where the slice falls
// on the light's screen, then cropped to that box. Returns false when there is no direction, the
// cone misses the slice or the box is empty; the slot's camera may have been changed by then.
bool SetupSlice(VisibleLight& slot, const render::Camera& eye, const EyeCorners& eyeCorners) {
    SceneLight* const light = slot.light;
    render::Camera& camera = slot.camera;
    render::Frustum& frustum = slot.frustum;
    const bool spot = light->coneAngle < 180.0f;
    // A spot light held to one range covers its whole cone and needs no slice.
    if (light->shadowRanges == 1 && spot) {
        slot.SetupSpotShadow();
        return true;
    }
    const CascadeRange& range = ShadowCascadeRange(slot.detailLevel, slot.cascade);

    // The slice of the eye's view: far corners first, then near ones.
    const Vector3d eyePosition = eye.pose.base.translation;
    Vector3d corners[8];
    Vector3d centre = eyePosition;
    for (int k = 0; k < 4; ++k) {
        const Vector3d& direction = eyeCorners.directions[k];
        const double f = range.farDistance, n = range.nearDistance;
        // The directions are at distance 1, so scaling by f or n puts the corner at that depth.
        // With a near distance of 0 the four near corners all fall on the eye.
        corners[k] = {eyePosition.x + direction.x * f, eyePosition.y + direction.y * f,
                      eyePosition.z + direction.z * f};
        corners[k + 4] = {eyePosition.x + direction.x * n, eyePosition.y + direction.y * n,
                          eyePosition.z + direction.z * n};
        // Adds a quarter of each far corner's offset, so centre ends in the middle of the slice's
        // far face, not of its volume.
        centre = {centre.x + direction.x * f / 4.0, centre.y + direction.y * f / 4.0,
                  centre.z + direction.z * f / 4.0};
    }

    const Vector3d lightPosition = Of(light->position);
    // A spot keeps its own direction; any other light is aimed at the centre of the far face. A
    // light sitting exactly there has no direction and gets no slot.
    Vector3d d = spot ? Of(light->direction) : Sub(centre, lightPosition);
    if (!Unit(d)) return false;
    const bool useUp = spot && (light->up.x != 0.0f || light->up.y != 0.0f || light->up.z != 0.0f);
    const Basis3d axes = LightBasis(d, light->up, useUp);
    // Zero until the centre lies further along d than kShadowDepthShiftStart, then minus the
    // excess: 10 units beyond it gives -10. It is added to the texture matrix at the end.
    const double shift = std::min(0.0, kShadowDepthShiftStart - Dot(Sub(centre, lightPosition), d));
    // Degrees times pi / 360 is half the cone in radians: a cone of 90 gives 1 / tan(45 degrees) =
    // 1. Other lights take 1, and the crop brings their scale.
    const float a = spot ? float(1.0 / std::tan(double(light->coneAngle) * M_PI / 360.0)) : 1.0f;
    const Matrix4f projection = LightProjection(a);
    PlacePose(camera, light->position, axes, projection);

    // Inverted infinities let the first corner set both bounds. If every corner is skipped, the
    // clamp in the spot case leaves lo = 1 and hi = -1, and the negative width is refused below.
    double lo[2] = {HUGE_VAL, HUGE_VAL};
    double hi[2] = {-HUGE_VAL, -HUGE_VAL};
    if (spot) {
        camera.BuildFrustumForProjection(frustum, camera.projection);
        Vector3f points[8];
        for (int k = 0; k < 8; ++k)
            points[k] = {float(corners[k].x), float(corners[k].y), float(corners[k].z)};
        if (!frustum.TestPoints(points, 8, 0.0f)) return false;
        for (const Vector3d& corner : corners) {
            const Vector3d offset = Sub(corner, frustum.eye);
            // Behind the light: no projection, and it widens nothing.
            if (Dot(offset, frustum.near) >= 0.0) continue;
            double low[2];
            LightScreen(lightPosition, axes, a, corner, low);
            double high[2] = {low[0], low[1]};
            // A positive product means outside that side plane, so the box is opened to the cone's
            // edge there. A corner at x = -3 gives low -1 and high -3, and the clamp below puts lo
            // at -1.
            if (Dot(offset, frustum.left) > 0.0) low[0] = -1.0;
            if (Dot(offset, frustum.right) > 0.0) high[0] = 1.0;
            if (Dot(offset, frustum.bottom) > 0.0) low[1] = -1.0;
            if (Dot(offset, frustum.top) > 0.0) high[1] = 1.0;
            for (int i = 0; i < 2; ++i) {
                lo[i] = std::min({lo[i], low[i], high[i]});
                hi[i] = std::max({hi[i], low[i], high[i]});
            }
        }
        // Nothing outside the cone needs shadow space, so the box stays within its screen.
        for (int i = 0; i < 2; ++i) {
            lo[i] = std::clamp(lo[i], -1.0, 1.0);
            hi[i] = std::clamp(hi[i], -1.0, 1.0);
        }
    } else {
        for (const Vector3d& corner : corners) {
            double screen[2];
            LightScreen(lightPosition, axes, a, corner, screen);
            for (int i = 0; i < 2; ++i) {
                lo[i] = std::min(lo[i], screen[i]);
                hi[i] = std::max(hi[i], screen[i]);
            }
        }
    }

    // An empty box would divide the crop by zero, whatever the cone.
    float w = float(hi[0] - lo[0]);
    float h = float(hi[1] - lo[1]);
    // The negated comparisons refuse NaN as well as zero and negative sizes.
    if (!(w > 0.0f) || !(h > 0.0f) || !std::isfinite(w) || !std::isfinite(h)) return false;
    // Keeps the box from being narrower than 1 to 4, which limits how unevenly the shadow map is
    // stretched: 0.1 by 2 becomes 0.5 by 2.
    w = std::max(w, h / 4.0f);
    h = std::max(h, w / 4.0f);
    const float cx = float((lo[0] + hi[0]) / 2.0);
    const float cy = float((lo[1] + hi[1]) / 2.0);
    Matrix4f crop = {};
    // Moves the box's centre to 0 and its edges to plus and minus half of kShadowCropScale. The
    // offsets are in the w column because the crop works before the division.
    crop.m[0][0] = kShadowCropScale / w;
    crop.m[1][1] = kShadowCropScale / h;
    crop.m[2][2] = 1.0f;
    crop.m[3][3] = 1.0f;
    crop.m[0][3] = -cx * kShadowCropScale / w;
    crop.m[1][3] = -cy * kShadowCropScale / h;
    const Matrix4f cropped = Product(crop, projection);
    camera.projection = RowVectorForm(cropped);
    // Must come before viewProjection is read for the texture matrix. The frustum is built again
    // too, so that the visibility walk sees the cropped view rather than the whole cone.
    camera.RebuildMatrices();
    camera.BuildFrustumForProjection(frustum, camera.projection);

    // viewProjection is (C P) V in shader layout: the bias goes in front.
    slot.textureMatrix = Product(Bias(), camera.viewProjection);
    // Added to z before the division by w, so its effect on depth shrinks with distance from the
    // light.
    slot.textureMatrix.m[2][3] += float(shift);
    return true;
}

}  // namespace

// The uncropped form: it depends on the light alone, not on the eye. A zero direction falls back
// to negative z, a zero up vector to the choice in LightBasis, and a cone of 180 or more to a
// scale of 1.
void VisibleLight::SetupSpotShadow() {
    Vector3d d = Of(light->direction);
    if (!Unit(d)) d = {0.0, 0.0, -1.0};
    const Basis3d axes = LightBasis(d, light->up, true);
    const float a = light->coneAngle < 180.0f
                        ? float(1.0 / std::tan(double(light->coneAngle) * M_PI / 360.0))
                        : 1.0f;
    PlacePose(camera, light->position, axes, LightProjection(a));
    camera.RebuildMatrices();
    camera.BuildFrustumForProjection(frustum, camera.projection);
    textureMatrix = Product(Bias(), camera.viewProjection);
}

// Goes by how far the light reaches: an end of 30 needs 2 cascades at the high level and 1 at the
// low one. A shadowRanges other than -1 overrides that up to the cap, so 5 gives 2 at the low
// level; 0 or less gives the light no slot.
int32_t ShadowCascadeCount(const SceneLight& light, int32_t detailLevel) {
    const float far = light.fogEnd;
    int32_t n = 1;
    int32_t cap = 2;
    if (detailLevel >= 2) {
        cap = 3;
        if (far > 20.0f) n = 2;
        if (far > 40.0f) n = 3;
        if (light.directional != 0) n = 3;
    } else {
        if (far > 40.0f) n = 2;
        if (light.directional != 0) n = 2;
    }
    if (light.shadowRanges != -1) n = std::min(light.shadowRanges, cap);
    return n;
}

// Lights are served in the order given, so the caller's sorting decides who gets a shadow when
// slots run short. Null entries and lights that cast no shadow are passed over.
void AssignShadowSlots(ShadowSlotSet& set, const render::Camera& eye, uint32_t viewBit,
                       SceneLight* const* sortedLights, int32_t count, int32_t detailLevel) {
    ResetSet(set);
    const EyeCorners eyeCorners(eye);
    int32_t used = 0;
    for (int32_t i = 0; i < count; ++i) {
        SceneLight* light = sortedLights[i];
        if (light == nullptr || (light->flags & kLightCastsShadow) == 0) continue;
        const int32_t n = ShadowCascadeCount(*light, detailLevel);
        bool placed = false;
        // All of a light's cascades must fit or it gets none. With four of six slots used, a light
        // needing three is turned away, yet a later one needing two still fits.
        if (n > 0 && used + n <= kShadowSlots && set.ordinal < kMaxShadowedLights) {
            VisibleLight& first = set.slots[used];
            for (int32_t c = 0; c < n; ++c) {
                VisibleLight& slot = set.slots[used];
                slot.light = light;
                slot.cascade = c;
                slot.detailLevel = detailLevel;
                slot.view = set.views[used];
                slot.ordinal = set.ordinal;
                // The slot index moves only on success, so a light's slots stay adjacent without
                // gaps. If cascade 0 fails and 1 succeeds, the first slot holds cascade 1.
                if (SetupSlice(slot, eye, eyeCorners)) {
                    first.viewMask |= set.viewBits[used];
                    ++used;
                    placed = true;
                } else {
                    // The next cascade tries the same slot again.
                    const uint32_t keep = &slot == &first ? first.viewMask : 0;
                    slot.Reset();
                    slot.viewMask = keep;
                }
            }
            if (placed) {
                first.definition.borderLight = light->borderLight;
                first.definition.filter64 = light->x64Filter;
                first.definition.maskFilterType = light->maskFilterType;
                first.definition.shadowImage =
                    static_cast<platform::gpu::BaseTexture*>(light->shadowImage);
                // Points into the set, so the set must stay in place while the light is used. The
                // ordinal grows once per light, which gives all its slots the same number.
                light->shadowSlot = &first;
                ++set.ordinal;
                continue;
            }
        }
        // Reached for lack of room and also when every cascade failed. A light with a border value
        // stays on at that strength without a shadow; any other is hidden from this view only.
        light->shadowSlot = nullptr;
        if (light->borderLight != 0.0f)
            light->strength = light->borderLight;
        else
            light->visibleMask &= ~viewBit;
    }

    if (set.visibility == nullptr) return;
    // Runs after all slots are settled, so each view gets its final camera and frustum. Within a
    // view the camera and eye zone are set before the zones are updated and objects marked.
    for (VisibleLight& slot : set.slots) {
        if (slot.light == nullptr) continue;
        ShadowVisibility& walk = *set.visibility;
        walk.SetViewCamera(slot.view, slot.camera, slot.frustum);
        walk.SetEyeZone(slot.view, *slot.light);
        walk.UpdateVisibleZones(slot.view);
        walk.UpdateLightVisibility(slot.view);
        walk.MarkZoneObjects(slot.view);
    }
}

// The records point at definitions inside the set, so the set must outlive them and not be
// assigned again while they are in use.
void FillShadowSlots(const ShadowSlotSet& set, render::ShadowSlot (&out)[kShadowSlots]) {
    const VisibleLight* first = nullptr;
    for (int32_t i = 0; i < kShadowSlots; ++i) {
        const VisibleLight& slot = set.slots[i];
        render::ShadowSlot& record = out[i];
        // Clears the record first, so an unused slot does not keep last frame's values.
        record = render::ShadowSlot();
        if (slot.light == nullptr) continue;
        // Relies on a light's slots being adjacent: a change of light marks a new first slot,
        // whose definition and mask then serve its later cascades too.
        if (first == nullptr || first->light != slot.light) first = &slot;
        record.definition = &first->definition;
        record.cascade = slot.cascade;
        record.allParts = slot.detailLevel;
        record.lightProjection = slot.textureMatrix;
        record.light = slot.light;
        record.casterMask = first->viewMask;
        record.camera.CopyFrom(slot.camera);
        record.channel = slot.ordinal;
    }
}

bool ShadowsSwitchedOn() {
    return render::FrameOptions.shadows != 0;
}

}  // namespace effects
