/*
 * Builds the demo scene and advances it frame by frame for the renderer. Load places the models,
 * calls one function for each further piece, sets up the spot light and its shadow slot, and
 * creates the device resources last. Step loads on first use, picks the frame's time step, runs
 * the registered updates in the order they were added, and then derives trails, shadow slot and
 * camera from the result. Instances, sky models and added lights are held through pointers, so the
 * addresses handed out survive later additions. The remaining methods answer the renderer's
 * questions about lights, fog and instances.
 */
#include "demo/stand_in_scene.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "demo/demo_crates.h"
#include "demo/demo_decals.h"
#include "demo/demo_deckhand.h"
#include "demo/demo_look.h"
#include "demo/demo_objects.h"
#include "demo/demo_physics.h"
#include "demo/demo_smoke.h"
#include "demo/demo_wall.h"
#include "demo/demo_water.h"
#include "effects/explosion_renderer.h"
#include "effects/light_update.h"
#include "effects/trails/motion_trail.h"
#include "geometry/decal_set.h"
#include "geometry/light_sampler.h"
#include "model/instance/model_instance.h"
#include "platform/gpu/gpu.h"
#include "platform/kernel/kernel.h"
#include "render/mesh_instance_renderer.h"
#include "render/render_device.h"
#include "render/scene_resources.h"
#include "render/view.h"
#include "runtime/base/log_hook.h"
#include "runtime/content/data_context.h"
#include "runtime/content/model_catalog.h"

namespace demo {

namespace {

// The scene's effect table (script\scenes\demo\effect.table) and its bloom.
constexpr char kSceneName[] = "demo";
constexpr char kBloomName[] = "bloom\\demo";
// The run switches: seconds per frame, and the frame to save a screenshot of.
constexpr char kFrameTimeVariable[] = "GAME_FRAME_TIME";
constexpr char kScreenshotFrameVariable[] = "GAME_SCREENSHOT_FRAME";
// Longer steps (a debugger stop, a slow first frame) count as this much.
constexpr double kLongestStep = 0.25;
// Ambient light of every model: a dim sky from above, dimmer from below.
constexpr float kAmbientFront[3] = {0.28f, 0.3f, 0.34f};
constexpr float kAmbientBack[3] = {0.12f, 0.11f, 0.1f};
// About 63 degrees; the map is square, so the angle holds in both directions.
constexpr double kSpotFieldOfView = 1.1;  // radians across the shadow map
constexpr float kSpotNear = 1.0f;
// The light stands about 7.6 units from the point it aims at, well inside the range from near to
// far.
constexpr float kSpotFar = 30.0f;
// Half the floor model's width.
constexpr double kFloorHalfSize = 10.0;
// The global image the lit programs read for a material without a texture.
constexpr uint32_t kGlobalWhite = 0;

// The demo's layout: model, position and turn about z (radians).
struct Placement {
    const char* model;
    double x, y, z;
    double turn;
};
// Load gives up without the floor or the crate, while a missing column is merely logged by
// AddInstance.
constexpr Placement kPlacements[] = {
    {"models\\floor", 0.0, 0.0, 0.0, 0.0},
    {"models\\crate", 0.0, 0.0, 0.5, 0.3},
    {"models\\column", -2.2, 1.4, 0.0, 0.0},
};

Vector3d Sub(const Vector3d& a, const Vector3d& b) {
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

Vector3d Cross(const Vector3d& a, const Vector3d& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// A zero vector has no direction and gives +z instead of dividing by zero.
Vector3d Unit(const Vector3d& v) {
    const double n = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    return n > 0.0 ? Vector3d{v.x / n, v.y / n, v.z / n} : Vector3d{0.0, 0.0, 1.0};
}

// Camera to world for an eye at from looking at to, z up.
Transform3d LookAt(const Vector3d& from, const Vector3d& to) {
    // The camera looks along its own -z, so axisZ points from the target back to the eye. An eye
    // at (0, -5, 0) looking at the origin gets back (0, -1, 0), right (1, 0, 0) and up (0, 0, 1).
    const Vector3d back = Unit(Sub(from, to));
    Vector3d up = {0.0, 0.0, 1.0};
    // Looking almost straight up or down, z is nearly parallel to the view and the cross product
    // below would shrink towards zero, so y serves as up.
    if (std::fabs(back.z) > 0.999) up = {0.0, 1.0, 0.0};
    const Vector3d right = Unit(Cross(up, back));
    Transform3d t;
    t.axes.axisX = right;
    t.axes.axisY = Cross(back, right);
    t.axes.axisZ = back;
    t.translation = from;
    return t;
}

// A positive turn is counterclockwise seen from above: a quarter turn takes the model's x axis to
// world +y.
Transform3d TurnedAt(double x, double y, double z, double turn) {
    Transform3d t;
    t.SetScaledIdentity(1.0);
    const double c = std::cos(turn), s = std::sin(turn);
    t.axes.axisX = {c, s, 0.0};
    t.axes.axisY = {-s, c, 0.0};
    t.translation = {x, y, z};
    return t;
}

void Perspective(Camera& camera, const Transform3d& pose, double fieldOfView, double aspect,
                 float nearDistance, float farDistance) {
    camera.pose.Set(pose);
    camera.unitWidth = float(2.0 * std::tan(fieldOfView / 2.0));
    camera.unitHeight = float(camera.unitWidth / aspect);
    camera.nearDistance = nearDistance;
    camera.farDistance = farDistance;
    camera.UpdateProjection();
    camera.world.SetScaledIdentity(1.0);
    camera.UpdateMatrices();
}

Transform34f ToFloat(const Transform3d& t) {
    Transform34f f;
    f.FromDouble(t);
    return f;
}

}  // namespace

// The pose depends on the time alone, not on the previous frame, so equal times give equal views.
// With angle 0 the eye is on the +x side of the centre.
Transform3d CameraOrbit::PoseAt(double seconds) const {
    const double a = startAngle + turnRate * seconds;
    const Vector3d eye = {centre.x + radius * std::cos(a), centre.y + radius * std::sin(a),
                          centre.z + height};
    return LookAt(eye, centre);
}

// ---------------------------------------------------------------------------
// DemoInstance

DemoInstance::DemoInstance(const char* name, ModelData* block) : name(name), block(block) {
    const int32_t partCount = int32_t(block->parts.count);
    const SkeletonData* skeleton = block->Skeleton();
    const int32_t joints = skeleton != nullptr ? int32_t(skeleton->joints.count) : 1;
    // At least one bone exists even for a model without a skeleton, so the parts have a matrix to
    // point at.
    bones_.assign(size_t(joints > 0 ? joints : 1), Transform34f());
    joints_.assign(bones_.size(), Transform3d());
    // Sized in full before the loop, because the entries keep pointers to these elements and a
    // later resize could move them.
    parts_.resize(size_t(partCount));
    entries_.reserve(size_t(partCount));
    for (int32_t p = 0; p < partCount; ++p) {
        const int32_t mesh = block->parts[p].mesh;
        // A part without a valid mesh gets no entry. The entries are therefore packed: with parts
        // 0 and 2 valid, entry 1 refers to part 2, and partCount is 2.
        if (mesh < 0 || uint32_t(mesh) >= block->meshes.count) continue;
        PartRenderData& part = parts_[size_t(p)];
        // The part points back into this object, so a DemoInstance must stay at its address; the
        // scene holds it by unique_ptr.
        part.instance = this;
        part.mesh = &block->meshes[uint32_t(mesh)];
        part.resource = block;
        part.bones = bones_.data();
        part.joints = joints_.data();
        part.jointCount = int32_t(bones_.size());
        // All parts share the instance's one light record.
        part.drawParams = &lightRecord;
        part.flags = kPartLit;
        part.mask = ~0u;  // every view shows every part: the main one and the shadow slots'
        entries_.push_back({&part, 1});
    }
    instance.partCount = int32_t(entries_.size());
    instance.parts = entries_.data();
    instance.lightRecord = &lightRecord;
    pose_.SetScaledIdentity(1.0);
    SetPose(pose_);
}

DemoInstance::~DemoInstance() {
    for (PartRenderData& part : parts_) {
        // The instance owns whatever decals were hung on its parts.
        delete part.decals;
        part.decals = nullptr;
    }
}

// Moves the model as a rigid whole: every bone and joint gets the same transform. This overwrites
// earlier SetJoint calls, so an animated model sets its pose first and its joints afterwards.
void DemoInstance::SetPose(const Transform3d& pose) {
    pose_ = pose;
    const Transform34f root = ToFloat(pose);
    for (Transform34f& bone : bones_) bone = root;
    for (Transform3d& joint : joints_) joint = pose;
    instance.referencePoint = {float(pose.translation.x), float(pose.translation.y),
                               float(pose.translation.z)};
}

void DemoInstance::SetCasting(bool casts) {
    // The value 1 is the one that UpdateShadowSlot puts into the slot's casterMask.
    for (RenderInstancePart& entry : entries_) entry.flags = casts ? 1 : 0;
}

void DemoInstance::SetGlowUnscaled() {
    for (RenderInstancePart& entry : entries_) entry.part->flags |= kPartUnscaledGlow;
}

// The matrix is in world space, not relative to the parent or to the pose. Joints outside the
// skeleton are ignored, and the reference point stays where SetPose put it.
void DemoInstance::SetJoint(int32_t joint, const Transform34f& world) {
    if (joint < 0 || size_t(joint) >= bones_.size()) return;
    bones_[size_t(joint)] = world;
    joints_[size_t(joint)].FromFloat(world);
}

// ---------------------------------------------------------------------------
// PlainTextures

PlainTextures::~PlainTextures() {
    ReleaseDeviceResources();
}

void PlainTextures::ReleaseDeviceResources() {
    // The slot is emptied only if it holds this object's image, so an image set by others stays.
    // An emptied slot also lets RestoreDeviceResources make the texture again.
    if (device_.globalImages[kGlobalWhite] == &whiteImage_)
        device_.globalImages[kGlobalWhite] = nullptr;
    if (white_.texture != nullptr) white_.texture->Release();
    white_.texture = nullptr;
}

void PlainTextures::RestoreDeviceResources() {
    platform::gpu::Device* d = device_.GetDevice();
    // An image already in the slot wins, which also makes a second call without a release in
    // between harmless.
    if (d == nullptr || device_.globalImages[kGlobalWhite] != nullptr) return;
    platform::gpu::Texture* texture = nullptr;
    if (platform::gpu::Failed(d->CreateTexture(1, 1, 1, 0, platform::gpu::Format::A8R8G8B8,
                                               platform::gpu::Pool::Managed, &texture)) ||
        texture == nullptr) {
        return;
    }
    platform::gpu::LockedRect locked;
    if (platform::gpu::Succeeded(texture->LockRect(0, &locked, nullptr, 0))) {
        *static_cast<uint32_t*>(locked.bits) = 0xFFFFFFFFu;
        texture->UnlockRect(0);
    }
    white_.texture = texture;
    white_.width = white_.height = 1;
    white_.ready = 1;
    whiteImage_.handle = &white_;
    device_.globalImages[kGlobalWhite] = &whiteImage_;
}

// ---------------------------------------------------------------------------
// StandInScene

StandInScene::StandInScene(dx9::Device& device) : device_(device) {}

StandInScene::~StandInScene() {
    // The lights let go of their models before the models go.
    lightState.Clear();
    // The loop walks a copy of the list, so it does not depend on the scene's own list staying the
    // same while its models are destroyed.
    const std::vector<model::ModelInstance*> models(
        modelScene.models.items, modelScene.models.items + modelScene.models.count);
    for (model::ModelInstance* m : models)
        if (m != nullptr) model::ModelInstance::Destroy(m);
    while (!pieces_.empty()) pieces_.pop_back();
    // By now the pieces are gone, last added first, and the models are destroyed, so neither meets
    // a deleted physics world.
    physics_.reset();
    if (resources_ != nullptr) ReleaseSceneResources(resources_);
    if (plainTextures_ != nullptr) plainTextures_->Destroy();
}

bool StandInScene::Load() {
    if (loaded_) return true;
    LoadGameContent();
    // Missing models are logged by AddInstance; the check below decides which of them the scene
    // cannot do without.
    for (const Placement& p : kPlacements) AddInstance(p.model, TurnedAt(p.x, p.y, p.z, p.turn));
    if (FindInstance("models\\floor") == nullptr || FindInstance("models\\crate") == nullptr) {
        LogLine(kLogError, "demo scene: the floor and the crate models are missing");
        instances_.clear();
        return false;
    }

    // The floor only receives.
    FindInstance("models\\floor")->SetCasting(false);
    // These calls also fix the order of the updates they register. The first one to ask for
    // Physics() puts the physics step in front of its own update.
    AddDemoCrates(*this);
    AddDemoWall(*this);
    deckhandFrame = AddDemoDeckhand(*this);
    // The decals are made first, since their result is an argument of AddDemoObjects.
    objects = AddDemoObjects(*this, AddDemoDecals(*this));
    // Looks the barrel up by its model name and gives up if it is not there, so it comes after the
    // calls that fill the scene.
    AddDemoSmoke(*this);

    // The spot light over the crate, casting the scene's one shadow.
    SceneLight spot;
    spot.kind = kLightKindPoint;
    spot.colour = {1.0f, 0.95f, 0.85f};
    spot.intensity = 0.75f;
    spot.position = {3.0f, -2.5f, 7.0f};
    // From the light to a point half a unit above the origin: (-3, 2.5, -6.5), which scales to
    // about (-0.40, 0.33, -0.86).
    const Vector3d aim = Unit(Sub({0.0, 0.0, 0.5}, {3.0, -2.5, 7.0}));
    spot.direction = {float(aim.x), float(aim.y), float(aim.z)};
    spot.coneAngle = 60.0f;
    // The light's reach is 20 units along each radius, stored inverted.
    for (float& r : spot.inverseRadii) r = 1.0f / 20.0f;
    spot.attenuationTerm3 = 1.0f;
    spot.shadowChannel = 0;
    // The light update gives it one shadow slot, lit in full outside the
    // map.
    spot.flags |= kLightCastsShadow;
    spot.shadowRanges = 1;
    spot.borderLight = 1.0f;
    spot.shadowSlot = &shadowSlots[0];
    lightState.scene = &modelScene;
    // Grow gives the index of the new element, or a negative number when it fails. The index is
    // kept because the array may move when the pieces below add lights.
    const int32_t spotIndex = lightState.lights.Grow(1);
    if (spotIndex < 0) {
        LogLine(kLogError, "demo scene: no memory for the spot light");
        instances_.clear();
        return false;
    }
    // Built in place in the grown storage, which avoids assigning over an element that was not
    // constructed yet.
    new (&lightState.lights[spotIndex]) SceneLight(spot);
    spotLight = &lightState.lights[spotIndex];
    // Matches the spot light's own borderLight.
    shadowDefinition_.borderLight = 1.0f;

    // The pieces of the scene, one call each.
    AddSkyAndFog(*this);
    AddProps(*this);
    AddArm(*this);
    AddLamp(*this);
    AddWater(*this);
    // The main array is complete: the spot light is where it now lies.
    spotLight = &lightState.lights[spotIndex];
    // Comes after all the pieces, so that it sees the lights they added.
    InitVisibility(lightState);
    UpdateShadowSlot();

    // The bloom, exposure adaptation and levels of the scene's effect table.
    bloom_ = FindEffect<BloomEditor>(effects_.ForScene(TextRef(kSceneName)), TextRef(kBloomName));
    // A missing editor is not fatal: the scene still loads and draws.
    if (bloom_ == nullptr)
        LogLine(kLogError, "demo scene: no bloom editor; the frame is not exposed");
    // The first frame measures the scene through the probe at once.
    MainViewParams.resetAdaptation = 1;

    resources_ = CreateSceneResources(device_);
    plainTextures_ = new PlainTextures(device_);
    device_.AddObject(plainTextures_);
    // One call covers the meshes of all the models added so far, since AddInstance and AddSkyModel
    // skip it until loaded_ is set.
    device_.UpdateSharedBuffers();
    // Taken at the end, so that the loading time does not count towards the first measured frame.
    lastCounter_ = platform::QueryPerformanceCounter();
    loaded_ = true;
    return true;
}

DemoInstance* StandInScene::AddInstance(const char* model, const Transform3d& pose) {
    LoadedElement* element = FindOrAddModelName(TextRef(model));
    // Covers both a name without an element and an element whose data is not loaded; the caller
    // gets null and nothing is added.
    if (element == nullptr || element->block == nullptr) {
        char line[300];
        snprintf(line, sizeof(line), "demo scene: no model %s", model);
        LogLine(kLogError, line);
        return nullptr;
    }
    instances_.push_back(std::make_unique<DemoInstance>(model, element->block));
    instances_.back()->SetPose(pose);
    // New meshes go into the shared buffers (now, or when the device's
    // objects are made).
    if (loaded_) device_.UpdateSharedBuffers();
    return instances_.back().get();
}

DemoInstance* StandInScene::FindInstance(const char* model) {
    // Returns the oldest match when a model was placed several times. Sky models are kept in a
    // list of their own and are not found here.
    for (const auto& i : instances_)
        if (std::strcmp(i->name, model) == 0) return i.get();
    return nullptr;
}

DemoInstance* StandInScene::AddSkyModel(const char* model) {
    LoadedElement* element = FindOrAddModelName(TextRef(model));
    if (element == nullptr || element->block == nullptr) {
        char line[300];
        snprintf(line, sizeof(line), "demo scene: no sky model %s", model);
        LogLine(kLogError, line);
        return nullptr;
    }
    skies_.push_back(std::make_unique<DemoInstance>(model, element->block));
    skyList_.push_back(&skies_.back()->instance);
    // Growing the list may move its storage, so the pointer and count the renderer reads are set
    // anew after each addition.
    skyModels = skyList_.data();
    skyModelCount = int32_t(skyList_.size());
    if (loaded_) device_.UpdateSharedBuffers();
    return skies_.back().get();
}

// Stores a copy; later changes must go through the returned pointer, which stays valid as more
// lights are added.
SceneLight* StandInScene::AddLight(const SceneLight& light) {
    lights_.push_back(std::make_unique<SceneLight>(light));
    return lights_.back().get();
}

// Updates run in the order they were added. An update must not add another one, because Step is
// walking this vector and growing it could invalidate the loop.
void StandInScene::AddUpdate(Update update) {
    updates_.push_back(std::move(update));
}

DemoPhysics& StandInScene::Physics() {
    // The world is made on first use, and its step is registered before the caller gets the
    // reference. An update that the caller adds afterwards therefore reads poses already stepped
    // in the same frame.
    if (physics_ == nullptr) {
        physics_ = std::make_unique<DemoPhysics>();
        // The bodies rest on the floor model's square.
        physics_->AddFloor(kFloorHalfSize, 0.0);
        AddUpdate([](StandInScene& s, double dt) { s.physics_->Step(dt); });
    }
    return *physics_;
}

void StandInScene::DrawBloomEffects(PostEffectParams& post, View& view) {
    effects::ApplyBloomEffects(post, view, lightState);
}

// Treats three lists as one: the main lights, the runtime lights, then those from AddLight. With 4
// main and 2 runtime lights, index 5 is runtime light 1 and index 6 is the first added light. An
// index outside the lists gives null.
const SceneLight* StandInScene::DynamicLightAt(int32_t i) {
    if (i < 0) return nullptr;
    if (i < lightState.lights.count) return &lightState.lights[i];
    i -= lightState.lights.count;
    if (i < lightState.runtimeCount) return lightState.runtimeLights[i];
    i -= lightState.runtimeCount;
    return size_t(i) < lights_.size() ? lights_[size_t(i)].get() : nullptr;
}

// The same ambient light everywhere, whatever the query asks. The average is the mean of front and
// back: 0.2, 0.205 and 0.22.
void StandInScene::SampleLight(const LightProbeQuery& query, LightProbe& out) {
    out.front = {kAmbientFront[0], kAmbientFront[1], kAmbientFront[2]};
    out.back = {kAmbientBack[0], kAmbientBack[1], kAmbientBack[2]};
    out.average = {(kAmbientFront[0] + kAmbientBack[0]) / 2,
                   (kAmbientFront[1] + kAmbientBack[1]) / 2,
                   (kAmbientFront[2] + kAmbientBack[2]) / 2};
    out.direction = {0.0f, 0.0f, 1.0f};
    out.valid = 1;
}

void StandInScene::SampleFog(const Vector3f& viewPosition, SceneLight& fog) {
    geometry::SampleFog(fogZones, viewPosition, fog);
}

RenderInstance* StandInScene::InstanceAt(int32_t i) {
    return i >= 0 && size_t(i) < instances_.size() ? &instances_[size_t(i)]->instance : nullptr;
}

void StandInScene::Step() {
    if (!loaded_ && !Load()) return;
    const int64_t now = platform::QueryPerformanceCounter();
    double dt = fixedFrameTime;
    // A positive fixed time is used as it is, without the cap. Written this way round, the test
    // sends zero, negative numbers and NaN to the clock.
    if (!(dt > 0.0)) {
        dt = double(now - lastCounter_) / double(platform::QueryPerformanceFrequency());
        // A pause of 2 seconds counts as 0.25, and so does a counter that ran backwards.
        if (!(dt >= 0.0) || dt > kLongestStep) dt = kLongestStep;
    }
    lastCounter_ = now;
    frameTime_ = dt;
    // Advanced before the updates, so they and the camera see the new time.
    time_ += dt;
    for (Update& update : updates_) update(*this, dt);
    // The blades have moved: their trails sample them.
    effects::UpdateTrails(lightState);
    // Follows the updates, which may have moved the light.
    UpdateShadowSlot();
    UpdateCamera(screenSize[0], screenSize[1]);
    // frames_ is the number of steps finished before this one, so frame 0 is the first step. The
    // camera is already up to date for the log.
    if (frames_ == screenshotFrame) {
        MainViewParams.screenshotRequest = 1;
        LogScreenshotCamera();
    } else if (screenshotFrame >= 0 && frames_ == screenshotFrame + 1) {
        // The exposure that the screenshot's frame adapted to and drew with
        // (the sky in it, times "exposureSky").
        char line[120];
        snprintf(line, sizeof(line), "demo scene: the screenshot's frame drew at exposure %.9g",
                 double(MainViewParams.appliedExposure));
        LogLine(0, line);
    }
    // Without the test for >= 0 above, a screenshotFrame of -1 would match frame 0 as the frame
    // after a screenshot.
    ++frames_;
}

void StandInScene::LogScreenshotCamera() const {
    // World to clip space of this frame (row vectors), so that a check of
    // the picture can find where the scene's pieces landed.
    Matrix4f viewProj;
    camera_.projection.MulTransform3d(camera_.pose.inverse, viewProj);
    char line[700];
    int n = snprintf(line, sizeof(line), "demo scene: screenshot of frame %d, view-projection",
                     int(frames_));
    for (int r = 0; r < 4; ++r) {
        // snprintf returns the length it wanted to write, so n can pass the buffer's end; the
        // check stops the writing before that turns into a bad offset.
        for (int c = 0; c < 4 && n > 0 && size_t(n) < sizeof(line); ++c)
            n += snprintf(line + n, sizeof(line) - size_t(n), " %.9g", double(viewProj.m[r][c]));
    }
    if (spotLight != nullptr && n > 0 && size_t(n) < sizeof(line)) {
        snprintf(line + n, sizeof(line) - size_t(n), ", light %.9g %.9g %.9g",
                 double(spotLight->position.x), double(spotLight->position.y),
                 double(spotLight->position.z));
    }
    LogLine(0, line);
    snprintf(line, sizeof(line), "demo scene: exposure %.6g, measured luminance %.6g, adapted %.6g",
             double(MainViewParams.appliedExposure), double(MainViewParams.measuredLuminance),
             double(MainViewParams.adaptedLuminance));
    LogLine(0, line);
}

// A switch that is unset, empty or unusable leaves its setting alone. A frame time of 0 is
// accepted, but Step then measures the time.
void StandInScene::ReadRunSwitches() {
    const auto number = [](const char* name, double& out) {
        const char* text = platform::GetEnvironmentVariable(name);
        if (text == nullptr || *text == 0) return false;
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        // The whole text must be one finite number that is not negative: "0.016" passes, while
        // "0.016s", "nan" and "-1" are logged and refused.
        if (end == text || *end != 0 || !std::isfinite(value) || value < 0.0) {
            char line[160];
            snprintf(line, sizeof(line), "demo scene: %s is not a usable number", name);
            LogLine(kLogError, line);
            return false;
        }
        out = value;
        return true;
    };
    double value = 0.0;
    if (number(kFrameTimeVariable, value)) fixedFrameTime = value;
    // The limit keeps both the conversion and the screenshotFrame + 1 in Step inside 32 bits.
    // Fractions are cut off: 60.7 gives frame 60.
    if (number(kScreenshotFrameVariable, value) && value < 2147483647.0)
        screenshotFrame = int32_t(value);
}

void StandInScene::UpdateCamera(float width, float height) {
    // A view without a size falls back to 16:9, which keeps Perspective from dividing by zero.
    const double aspect =
        width > 0.0f && height > 0.0f ? double(width) / double(height) : 16.0 / 9.0;
    Perspective(camera_, orbit.PoseAt(time_), orbit.fieldOfView, aspect, orbit.nearDistance,
                orbit.farDistance);
    camera_.screenRect = {0.0f, 0.0f, width, height};
}

void StandInScene::UpdateShadowSlot() {
    ShadowSlot& slot = shadowSlots[0];
    // Without a light the slot is reset, so nothing of an earlier frame stays in it.
    if (spotLight == nullptr) {
        slot = ShadowSlot();
        return;
    }
    const Vector3d from = {spotLight->position.x, spotLight->position.y, spotLight->position.z};
    // Any point along the direction will do, as LookAt uses only the line from the eye to it.
    const Vector3d to = {from.x + spotLight->direction.x, from.y + spotLight->direction.y,
                         from.z + spotLight->direction.z};
    Perspective(slot.camera, LookAt(from, to), kSpotFieldOfView, 1.0, kSpotNear, kSpotFar);
    slot.definition = &shadowDefinition_;
    slot.cascade = 0;
    slot.allParts = 0;
    slot.light = spotLight;
    slot.casterMask = 1;
    slot.channel = spotLight->shadowChannel;
    // World to the map's texture coordinates and depth.
    const Matrix4f& vp = slot.camera.viewProjection;
    for (int k = 0; k < 4; ++k) {
        // After division by w this maps x from -1..1 to 0..1, and the next line does the same for
        // y but flipped. A point at x 0.5, y 0.5 reads the map at (0.75, 0.25). Depth and w pass
        // through unchanged.
        slot.lightProjection.m[0][k] = 0.5f * (vp.m[0][k] + vp.m[3][k]);
        slot.lightProjection.m[1][k] = 0.5f * (vp.m[3][k] - vp.m[1][k]);
        slot.lightProjection.m[2][k] = vp.m[2][k];
        slot.lightProjection.m[3][k] = vp.m[3][k];
    }
}

}  // namespace demo
