/*
 * Holds a viewpoint and its projection, derives the matrices for shaders and device, and converts
 * between world positions and screen pixels. The view looks along its negative Z axis, so points
 * ahead have negative view z. After a change of rectangle, unit size, clip distance or rotation,
 * UpdateProjection must run before UpdateMatrices, which combines its result with the pose. The
 * projection is kept for row vectors, while the combined matrices are stored transposed for
 * shaders. Picking rays start from the base pose and culling uses the current one; the two differ
 * once a cube face is selected.
 */
#include "render/camera.h"

#include <emmintrin.h>

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "platform/gpu/gpu.h"

namespace render {

namespace {

struct Rotation {
    float c, s;
};
// Quarter turns as exact values, so the zero entries of a rotated projection really are 0.
constexpr Rotation kScreenRotations[4] = {{1.0f, 0.0f}, {0.0f, -1.0f}, {-1.0f, 0.0f}, {0.0f, 1.0f}};

// Axes of the cube faces, one letter per face axis X, Y, Z: the base axis it
// takes, lower case +1, upper case -1.
constexpr int32_t kCubeFaceCount = 6;
constexpr const char* kCubeFaceAxes[kCubeFaceCount] = {"xyz", "zyX", "XyZ", "Zyx", "xZy", "xzY"};

// Setting bit 0x20 makes the letter lower case before it is turned into an index: 'X' gives axis 0
// with sign -1, which is (-1, 0, 0).
Vector3d CubeFaceAxis(char letter) {
    const double sign = letter >= 'a' ? 1.0 : -1.0;
    const int axis = (letter | 0x20) - 'x';
    Vector3d a = {0.0, 0.0, 0.0};
    (axis == 0 ? a.x : axis == 1 ? a.y : a.z) = sign;
    return a;
}

void SetDeviceTransform(platform::gpu::Device& device, platform::gpu::TransformState state,
                        const Matrix4f& m) {
    platform::gpu::Matrix matrix;
    static_assert(sizeof(matrix.m) == sizeof(m.m));
    std::memcpy(matrix.m, m.m, sizeof(matrix.m));
    device.SetTransform(state, &matrix);
}

// The shader-layout (transposed) product of the rows (X, 0), (Y, 0),
// (Z, 0), (T, 1) with the row-vector matrix m: what MulTransform3d and
// MulTransform34f followed by Transpose give, entry for entry. Each entry is
// summed in doubles in the same order and rounded once; two columns go
// through at a time.
template <typename V>
void ShaderLayoutProduct(const Matrix4f& m, const V& x, const V& y, const V& z, const V& t,
                         Matrix4f& out) {
    __m128d low[4], high[4];  // row k of m, columns 0-1 and 2-3
    for (int k = 0; k < 4; ++k) {
        low[k] = _mm_set_pd(m.m[k][1], m.m[k][0]);
        high[k] = _mm_set_pd(m.m[k][3], m.m[k][2]);
    }
    const V* rows[4] = {&x, &y, &z, &t};
    float p[4][4];  // p[i] = row i of the product
    for (int i = 0; i < 4; ++i) {
        const __m128d rx = _mm_set1_pd(rows[i]->x), ry = _mm_set1_pd(rows[i]->y);
        // Only the translation row has a fourth component of 1, so only that row picks up the last
        // row of m.
        const __m128d rz = _mm_set1_pd(rows[i]->z), rw = _mm_set1_pd(i == 3 ? 1.0 : 0.0);
        // The order of the additions is fixed, since regrouping floating-point sums could change
        // the last bit and break the match with the scalar functions.
        const auto sum = [&](const __m128d(&c)[4]) {
            __m128d s = _mm_add_pd(_mm_mul_pd(rx, c[0]), _mm_mul_pd(ry, c[1]));
            s = _mm_add_pd(s, _mm_mul_pd(rz, c[2]));
            return _mm_cvtpd_ps(_mm_add_pd(s, _mm_mul_pd(rw, c[3])));
        };
        _mm_storeu_ps(p[i], _mm_movelh_ps(sum(low), sum(high)));
    }
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) out.m[r][c] = p[c][r];
    }
}

// Two plane normals at once, turned by the axes as Basis3d::RotateVector
// turns one and scaled to unit length as Vector3d::Normalize does, with the
// same rounding points.
void TurnAndNormalizePair(const Basis3d& axes, Vector3d& a, Vector3d& b) {
    // Narrows to float and widens again, which reproduces the places where the scalar code stores
    // a float.
    const auto round = [](__m128d v) { return _mm_cvtps_pd(_mm_cvtpd_ps(v)); };
    const __m128d vx = _mm_set_pd(b.x, a.x), vy = _mm_set_pd(b.y, a.y), vz = _mm_set_pd(b.z, a.z);
    const auto turn = [&](double x, double y, double z) {
        const __m128d s =
            _mm_add_pd(_mm_mul_pd(vx, _mm_set1_pd(x)), _mm_mul_pd(vy, _mm_set1_pd(y)));
        return _mm_add_pd(s, _mm_mul_pd(vz, _mm_set1_pd(z)));
    };
    const __m128d rx = round(turn(axes.axisX.x, axes.axisY.x, axes.axisZ.x));
    const __m128d ry = round(turn(axes.axisX.y, axes.axisY.y, axes.axisZ.y));
    // Unlike x and y, z is left in double precision here. Rounding it as well would change the
    // results.
    const __m128d rz = turn(axes.axisX.z, axes.axisY.z, axes.axisZ.z);
    const __m128d squares =
        _mm_add_pd(_mm_add_pd(_mm_mul_pd(rx, rx), _mm_mul_pd(ry, ry)), _mm_mul_pd(rz, rz));
    const __m128d length = round(_mm_sqrt_pd(round(squares)));
    // Neither normal may have zero length: the scale would become infinite and the components NaN.
    const __m128d scale = round(_mm_div_pd(_mm_set1_pd(1.0), length));
    double x[2], y[2], z[2];
    _mm_storeu_pd(x, _mm_mul_pd(rx, scale));
    _mm_storeu_pd(y, _mm_mul_pd(ry, scale));
    _mm_storeu_pd(z, _mm_mul_pd(rz, scale));
    a = {x[0], y[0], z[0]};
    b = {x[1], y[1], z[1]};
}

}  // namespace

// The base and current poses stay equal until SetCubeFace turns the current one.
void CameraPose::Set(const Transform3d& transform) {
    base = transform;
    current = transform;
    inverse.SetInverse(transform);
}

Camera::Camera() {
    Transform3d identity;
    identity.SetScaledIdentity(1.0);
    pose.Set(identity);
    world = identity;
    projection.SetIdentity();
    worldMatrix.SetIdentity();
    worldViewProjection.SetIdentity();
    viewProjection.SetIdentity();
    screenProjection.SetIdentity();
}

// The mask wraps the index, so 5 acts as 1 and -1 as 3. The turn reaches the projection only at
// the next UpdateProjection.
void Camera::SetScreenRotation(int32_t index) {
    const Rotation& r = kScreenRotations[index & 3];
    rotationCos = r.c;
    rotationSin = r.s;
}

// Selects a face by turning the base pose, not the current one, so faces can be chosen in any
// order without adding up. Face 1, "zyX", takes the base's negative X as its Z axis; since the
// view looks along negative Z, it faces the base's positive X. An index out of range changes
// nothing. The combined matrices follow at the next UpdateMatrices.
void Camera::SetCubeFace(int32_t index) {
    if (index < 0 || index >= kCubeFaceCount) return;
    const char* letters = kCubeFaceAxes[index];
    Vector3d* axes[3] = {&pose.current.axes.axisX, &pose.current.axes.axisY,
                         &pose.current.axes.axisZ};
    for (int i = 0; i < 3; ++i) pose.base.axes.MultiplyVector(CubeFaceAxis(letters[i]), *axes[i]);
    pose.current.translation = pose.base.translation;
    pose.inverse.SetInverse(pose.current);
}

// Fills the projection for the part of the full view that viewRect selects. The rectangle must
// have a width and a height, and the near and far distances must differ, or the divisions fail. In
// both modes depth runs from 0 at the near distance to 1 at the far one.
void Camera::UpdateProjection() {
    const double dx = double(viewRect.x1) - viewRect.x0;
    const double dy = double(viewRect.y1) - viewRect.y0;
    const double w = dx * unitWidth, h = dy * unitHeight;
    // Offset of the selected part's centre from the full view's centre, in half-widths of the
    // part. The full view 0..1 gives 0; the left half 0..0.5 gives (0.5 - 1) / 0.5 = -1.
    const double ox = (double(viewRect.x1) + viewRect.x0 - 1.0) / dx;
    const double oy = (double(viewRect.y1) + viewRect.y0 - 1.0) / dy;
    const double c = rotationCos, s = rotationSin;
    const double px = c * ox + s * oy, py = s * ox - c * oy;
    const double n = nearDistance, f = farDistance;

    float(&m)[4][4] = projection.m;
    std::memset(m, 0, sizeof(m));
    m[0][0] = RoundToFloat(2.0 * c / w);
    m[0][1] = RoundToFloat(2.0 * s / w);
    m[1][0] = RoundToFloat(-2.0 * s / h);
    m[1][1] = RoundToFloat(2.0 * c / h);
    if (orthographic) {
        m[2][2] = RoundToFloat(-1.0 / (f - n));
        // The offsets sit in the translation row with a minus sign. The perspective branch puts
        // them in the z row without one, because dividing by w = -z supplies it.
        m[3][0] = RoundToFloat(-px);
        m[3][1] = RoundToFloat(-py);
        m[3][2] = RoundToFloat(-n / (f - n));
        m[3][3] = 1.0f;
    } else {
        m[2][0] = RoundToFloat(px);
        m[2][1] = RoundToFloat(py);
        m[2][2] = RoundToFloat(-f / (f - n));
        m[2][3] = -1.0f;
        m[3][2] = RoundToFloat(-n * f / (f - n));
    }
}

// Maps pixels, counted from the corner of the screen rectangle, to clip space with y pointing
// down. Only the rectangle's size matters, not its position.
void Camera::BuildScreenProjection() {
    const double w = double(screenRect.x1) - screenRect.x0;
    const double h = double(screenRect.y1) - screenRect.y0;
    const double c = rotationCos, s = rotationSin;
    Matrix4f m;
    std::memset(m.m, 0, sizeof(m.m));
    m.m[0][0] = RoundToFloat(2.0 * c / w);
    m.m[0][1] = RoundToFloat(2.0 * s / w);
    m.m[1][0] = RoundToFloat(2.0 * s / h);
    m.m[1][1] = RoundToFloat(-2.0 * c / h);
    m.m[2][2] = 1.0f;
    // Half a pixel of the render target, which a quarter turn makes as wide
    // as the rectangle is high.
    const double targetWidth = std::fabs(c) * w + std::fabs(s) * h;
    const double targetHeight = std::fabs(c) * h + std::fabs(s) * w;
    // Clip space is 2 wide, so half a pixel is 1 / width: on an unrotated target 800 pixels wide,
    // x = 0 lands at -1.00125.
    m.m[3][0] = RoundToFloat(-c - s - 1.0 / targetWidth);
    m.m[3][1] = RoundToFloat(c - s + 1.0 / targetHeight);
    m.m[3][3] = 1.0f;
    m.Transpose(screenProjection);
}

void Camera::MakeViewProjection() {
    const Transform3d& v = pose.inverse;
    ShaderLayoutProduct(projection, v.axes.axisX, v.axes.axisY, v.axes.axisZ, v.translation,
                        viewProjection);
}

void Camera::UpdateWorldMatrices() {
    static const Transform3d kIdentity = [] {
        Transform3d t;
        t.SetScaledIdentity(1.0);
        return t;
    }();
    static const Matrix4f kIdentityMatrix = [] {
        Matrix4f m;
        m.SetIdentity();
        return m;
    }();
    // Compared as bytes, so only an exact identity takes the short way. That way copies
    // viewProjection, which must be up to date by now.
    if (std::memcmp(&world, &kIdentity, sizeof world) == 0) {
        worldViewProjection = viewProjection;
        worldMatrix = kIdentityMatrix;
    } else {
        Transform34f worldView;
        pose.inverse.ComposeToFloat(world, worldView);
        const Matrix3f& a = worldView.axes;
        ShaderLayoutProduct(projection, a.axisX, a.axisY, a.axisZ, worldView.translation,
                            worldViewProjection);
        world.ToMatrix4f(worldMatrix);
    }
    const Vector3d& eye = pose.base.translation;
    eyePosition = {RoundToFloat(eye.x), RoundToFloat(eye.y), RoundToFloat(eye.z), 0.0f};
}

// Remakes the view-projection only when its inputs changed. The result is compared too, so a
// viewProjection overwritten since the last call is also remade. The world matrices are always
// redone, because world is not part of the comparison.
void Camera::UpdateMatrices() {
    // Compared as bytes: a value that compares equal but differs (0 and -0)
    // only costs a product.
    if (!madeValid_ || std::memcmp(&made_.projection, &projection, sizeof projection) != 0 ||
        std::memcmp(&made_.inverse, &pose.inverse, sizeof pose.inverse) != 0 ||
        std::memcmp(&made_.result, &viewProjection, sizeof viewProjection) != 0) {
        MakeViewProjection();
        made_ = {projection, pose.inverse, viewProjection};
        madeValid_ = true;
    }
    UpdateWorldMatrices();
}

// Skips the comparison and leaves the remembered copy alone; the next UpdateMatrices compares
// against it as usual.
void Camera::RebuildMatrices() {
    MakeViewProjection();
    UpdateWorldMatrices();
}

// Replaces the world matrices for a draw without storing the transform in world, so the next
// UpdateMatrices puts the camera's own world back. Null means identity and relies on
// viewProjection being current; otherwise the product is made afresh from the pose and projection.
void Camera::SetWorldTransform(const Transform34f* transform) {
    if (!transform) {
        worldViewProjection = viewProjection;
        worldMatrix.SetIdentity();
        return;
    }
    Transform34f worldView;
    pose.inverse.MulFloat(*transform, worldView);
    Matrix4f m;
    projection.MulTransform34f(worldView, m);
    m.Transpose(worldViewProjection);
    transform->ToMatrix4f(worldMatrix);
}

void Camera::ApplyTransforms(platform::gpu::Device& device) {
    using platform::gpu::TransformState;
    UpdateMatrices();
    Matrix4f m;
    world.StoreMatrix4f(m);
    SetDeviceTransform(device, TransformState::World, m);
    pose.inverse.StoreMatrix4f(m);
    SetDeviceTransform(device, TransformState::View, m);
    SetDeviceTransform(device, TransformState::Projection, projection);
}

void Camera::ApplyScreenTransforms(platform::gpu::Device& device) {
    using platform::gpu::TransformState;
    BuildScreenProjection();
    Matrix4f m;
    m.SetIdentity();
    SetDeviceTransform(device, TransformState::World, m);
    SetDeviceTransform(device, TransformState::View, m);
    // The screen projection is kept in shader layout; the device takes the row-vector form, so it
    // is turned back.
    screenProjection.Transpose(m);
    SetDeviceTransform(device, TransformState::Projection, m);
}

// Gives the position within the selected part of the view, counted from its centre with y down. It
// works from the rectangles and unit sizes, so the screen rotation does not enter. In perspective
// the point must lie ahead of the eye: at z = 0 the division fails, and behind the eye the result
// is mirrored.
FloatPoint Camera::ProjectPoint(const Vector3d& point) const {
    Vector3d p = point;
    pose.inverse.TransformPointDouble(p);
    FloatPoint uv;
    if (orthographic) {
        uv = {RoundToFloat(p.x / unitWidth + 0.5), RoundToFloat(0.5 - p.y / unitHeight)};
    } else {
        // View z is negative ahead, so the quotients change sign: x = 1, z = -2 and unitWidth = 1
        // give 0.5 + 0.5 = 1, the right edge.
        uv = {RoundToFloat(0.5 - p.x / p.z / unitWidth),
              RoundToFloat(p.y / p.z / unitHeight + 0.5)};
    }
    const FloatPoint mapped = MapPointIntoRect(uv, RectToUnitTransform(viewRect));
    return {mapped.x - 0.5f, mapped.y - 0.5f};
}

FloatPoint Camera::ProjectToScreen(const Vector3d& point) const {
    const FloatPoint uv = ProjectPoint(point);
    // Puts back the half that ProjectPoint took off, since the mapping counts from the rectangle's
    // corner.
    return MapPointIntoRect({uv.x + 0.5f, uv.y + 0.5f}, screenRect);
}

// Goes through the projection matrix, so unlike ProjectPoint it includes the screen rotation and
// depends on an earlier UpdateProjection.
void Camera::WorldToScreen(const Vector3d& point, Vector3f& out) const {
    Vector3d p = point;
    pose.inverse.TransformPointDouble(p);
    projection.ProjectPoint(p, 1.0, out);
}

float Camera::ViewZToDepth(float z) const {
    const float(&m)[4][4] = projection.m;
    // Without the division by depth (an orthographic projection) the depth
    // runs linearly in z; the quotient below would divide by 0.
    if (m[2][3] == 0.0f) return RoundToFloat((double(z) * m[2][2] + m[3][2]) / m[3][3]);
    // Clip z over clip w, split into two terms. With near 1 and far 3, z = -1 gives -1.5 + 1.5 = 0
    // and z = -3 gives -0.5 + 1.5 = 1.
    return RoundToFloat(m[3][2] / (double(z) * m[2][3]) + double(m[2][2]) / m[2][3]);
}

// The point counts from the centre of the full view in fractions of its size, with y up, so (0.5,
// 0) is the right edge. The direction is not of unit length.
Vector3d Camera::ScreenToViewDirection(const FloatPoint& point) const {
    return {double(point.x) * unitWidth, double(point.y) * unitHeight, -1.0};
}

Vector3d Camera::ScreenToWorldDirection(const FloatPoint& point) const {
    Vector3d d = ScreenToViewDirection(point);
    pose.base.axes.RotateVector(d);
    return d;
}

void Camera::ScreenRay(const FloatPoint& pixel, Vector3d& origin, Vector3d& direction) const {
    const FloatRect& s = screenRect;
    const FloatRect& v = viewRect;
    const double vw = double(v.x1) - v.x0, vh = double(v.y1) - v.y0;
    // Runs from -0.5 to 0.5 across the screen rectangle. For the left half view 0..0.5, the middle
    // pixel gives x = (0 - 0.5) * 0.5 * unitWidth, a quarter of the view left of its centre.
    const double fx = (pixel.x - double(s.x0)) / (double(s.x1) - s.x0) - 0.5;
    const double fy = (pixel.y - double(s.y0)) / (double(s.y1) - s.y0) - 0.5;
    // Both offsets count the sub-view's centre from the full view's centre
    // with y down, as UpdateProjection and ProjectPoint do.
    const double x = (fx + 0.5 * (double(v.x0) + v.x1 - 1.0) / vw) * vw * unitWidth;
    const double y = -(fy + 0.5 * (double(v.y0) + v.y1 - 1.0) / vh) * vh * unitHeight;
    origin = pose.base.translation;
    if (orthographic) {
        // Parallel rays: the pixel moves the start across the eye's plane
        // (x and y are view-space offsets there), and every ray looks ahead.
        Vector3d offset;
        pose.base.axes.MultiplyVector({x, y, 0.0}, offset);
        origin.Add(offset);
        direction = {0.0, 0.0, -1.0};
    } else {
        // Left unnormalised: with a view z of -1, scaling the direction by d reaches depth d.
        direction = {x, y, -1.0};
    }
    pose.base.axes.RotateVector(direction);
}

// A height of 0.5 looks straight ahead and smaller values look up. The ray starts at the eye in
// either projection mode.
void Camera::ScreenRayAtHeight(float h, Vector3d& origin, Vector3d& direction) const {
    origin = pose.base.translation;
    direction = {0.0, -2.0 * (double(h) - 0.5) * unitHeight, -1.0};
    pose.base.axes.RotateVector(direction);
}

float Camera::RayPlaneDistance(const Vector3d& origin, const Vector3d& direction,
                               const Vector3d& point) const {
    const Vector3d& z = pose.base.axes.axisZ;
    Vector3d a;
    point.Subtract(origin, a);
    const double g = a.Dot(z);
    // The Z axis points backwards, so this turns away points less than one unit ahead of the
    // origin.
    if (g > -1.0) return kNoScreenDistance;
    Vector3d step = direction;
    // Moves along the ray to the depth of the point, so what remains is the offset within a plane
    // parallel to the screen. The direction must not lie in that plane, or the division fails.
    a.Subtract(step.Scale(g / direction.Dot(z)));
    return RoundToFloat(a.Length());
}

float Camera::ViewDepth(const Vector3d& point) const {
    Vector3d d;
    point.Subtract(pose.base.translation, d);
    return RoundToFloat(-d.Dot(pose.base.axes.axisZ));
}

float Camera::ProjectedSize(const Vector3d& point, float size) const {
    // An orthographic view shows every depth at the same scale.
    if (orthographic) return RoundToFloat(double(size) / unitWidth);
    Vector3d d;
    point.Subtract(pose.base.translation, d);
    const double c = -d.Dot(pose.base.axes.axisZ);
    // A projection onto a unit axis cannot exceed the full length, so the first choice only
    // matters when rounding makes it do so. A point at the eye gives distance 0 and no finite
    // size.
    const double distance = c * c > d.LengthSquared() ? std::fabs(c) : d.Length();
    return RoundToFloat(size / distance / unitWidth);
}

// Pixels per full view width: 800 pixels showing the half view 0..0.5 make 1600.
double Camera::PixelScale() const {
    return (double(screenRect.x1) - screenRect.x0) / (double(viewRect.x1) - viewRect.x0);
}

float Camera::ScreenScale(const Vector3d& point, float size) const {
    return RoundToFloat(ProjectedSize(point, size) * PixelScale());
}

float Camera::RayPointDistance(const FloatPoint& pixel, const Vector3d& point) const {
    Vector3d origin, direction;
    ScreenRay(pixel, origin, direction);
    return RayPlaneDistance(origin, direction, point);
}

float Camera::PixelDistanceToPoint(const FloatPoint& pixel, const Vector3d& point) const {
    Vector3d origin, direction;
    ScreenRay(pixel, origin, direction);
    const Vector3d& z = pose.base.axes.axisZ;
    Vector3d d;
    point.Subtract(origin, d);
    const double f = d.Dot(z);
    // At least 0.1 units ahead is required here, a looser limit than the one in RayPlaneDistance.
    if (f > -0.1) return kNoScreenDistance;
    Vector3d step = direction;
    d.Subtract(step.Scale(f / direction.Dot(z)));
    // The offset from the ray shrinks with depth unless the view is
    // orthographic.
    const double across = orthographic ? d.Length() : -(d.Length() / f);
    // Dividing by unitWidth gives a fraction of the full view, which PixelScale turns into pixels.
    // The horizontal scale serves for offsets in every direction.
    return RoundToFloat(across / unitWidth * PixelScale());
}

float Camera::RayAxisPlaneDistance(const FloatPoint& pixel, const Vector3d& point,
                                   const Vector3d& axis) const {
    Vector3d origin, direction;
    ScreenRay(pixel, origin, direction);
    // Normal of the plane that holds both the ray and the axis, so the result is a signed distance
    // whose sign tells the side. A ray parallel to the axis defines no such plane.
    Vector3d n;
    n.SetCross(direction, axis).Normalize();
    Vector3d d;
    point.Subtract(origin, d);
    return RoundToFloat(n.Dot(d));
}

// Returns how far along the line its closest point to the ray lies, in multiples of lineDirection:
// doubling that vector halves the result. The line must not be parallel to the ray, as the divisor
// would be 0.
float Camera::RayLineClosest(const FloatPoint& pixel, const Vector3d& linePoint,
                             const Vector3d& lineDirection) const {
    Vector3d origin, direction;
    ScreenRay(pixel, origin, direction);
    Vector3d across, n;
    across.SetCross(direction, lineDirection);
    // Perpendicular to the ray but within the plane spanned by both directions, so the line
    // reaches its closest point where its offset along n is 0.
    n.SetCross(across, direction).Normalize();
    Vector3d d;
    linePoint.Subtract(origin, d);
    return RoundToFloat(-n.Dot(d) / n.Dot(lineDirection));
}

float Camera::PixelDistanceToLine(const FloatPoint& pixel, const Vector3d& linePoint,
                                  const Vector3d& lineDirection) const {
    const double t = RayLineClosest(pixel, linePoint, lineDirection);
    Vector3d closest = lineDirection;
    closest.Scale(t).Add(linePoint);
    // The closest point may lie behind the eye; the callee then answers kNoScreenDistance.
    return PixelDistanceToPoint(pixel, closest);
}

float Camera::PerpendicularScreenSize(const Vector3d& a, const Vector3d& b) const {
    // The line of sight to a: from the eye, or along the view axis in an
    // orthographic view.
    Vector3d u;
    if (orthographic) {
        u = pose.base.axes.axisZ;
    } else {
        a.Subtract(pose.base.translation, u);
    }
    u.Normalize();
    Vector3d ab;
    b.Subtract(a, ab);
    Vector3d along = u;
    // Removes the part of the edge that runs along the line of sight, so an edge pointing straight
    // at the viewer measures 0. The rest is scaled as if it lay at the distance of a.
    ab.Subtract(along.Scale(ab.Dot(u)));
    return ScreenScale(a, RoundToFloat(ab.Length()));
}

void Camera::BuildFrustum(Frustum& out) const {
    const Basis3d& axes = pose.current.axes;
    out.enabled = 1;
    out.eye = pose.current.translation;
    out.near = axes.axisZ;
    const double w = unitWidth, h = unitHeight;
    // The normals point out of the view, so a point inside has a negative product with each. With
    // w = 1 the left plane (-2, 0, 1) gives 0 at x = -0.5, z = -1, the edge of the full view;
    // viewRect is not considered.
    out.left = {-2.0, 0.0, w};
    out.right = {2.0, 0.0, w};
    out.bottom = {0.0, -2.0, h};
    out.top = {0.0, 2.0, h};
    TurnAndNormalizePair(axes, out.left, out.right);
    TurnAndNormalizePair(axes, out.bottom, out.top);
    // An orthographic view is a box: planes through the eye would cut off
    // what it shows beside its centre line near the eye, so its frustum
    // keeps everything.
    if (orthographic) out.enabled = 0;
}

// Takes the side planes from the columns of a row-vector matrix laid out like projection, so an
// off-centre view is followed exactly. The translation row is not read, which holds only while the
// planes pass through the eye.
void Camera::BuildFrustumForProjection(Frustum& out, const Matrix4f& m) const {
    const Basis3d& axes = pose.current.axes;
    out.enabled = 1;
    out.eye = pose.current.translation;
    out.near = axes.axisZ;
    const Vector3d c0 = {m.m[0][0], m.m[1][0], m.m[2][0]};
    const Vector3d c1 = {m.m[0][1], m.m[1][1], m.m[2][1]};
    const Vector3d c3 = {m.m[0][3], m.m[1][3], m.m[2][3]};
    // A point is inside when -w <= x <= w; the negated sum w + x gives the outward left normal.
    // For a centred view with unit width this is (-2, 0, 1), the same as in BuildFrustum.
    out.left = {-(c3.x + c0.x), -(c3.y + c0.y), -(c3.z + c0.z)};
    out.right = {-(c3.x - c0.x), -(c3.y - c0.y), -(c3.z - c0.z)};
    out.bottom = {-(c3.x + c1.x), -(c3.y + c1.y), -(c3.z + c1.z)};
    out.top = {-(c3.x - c1.x), -(c3.y - c1.y), -(c3.z - c1.z)};
    TurnAndNormalizePair(axes, out.left, out.right);
    TurnAndNormalizePair(axes, out.bottom, out.top);
    // A projection without the division by depth (orthographic) has side
    // planes that do not pass through the eye: as above, nothing is culled.
    if (c3.x == 0.0 && c3.y == 0.0 && c3.z == 0.0) out.enabled = 0;
}

}  // namespace render
