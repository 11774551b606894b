// The game's stand-in scene until the scene library loads scenes: model
// instances placed from the demo's models, lights, one shadow-casting spot
// light in shadow slot 0, the camera on its path, and a list of per-frame
// updates. It answers the renderer as a RenderScene and hands the frame its
// active scene, its renderer resources and its frame time as a FrameScene.
//
// To add a piece: place instances with AddInstance, lights with AddLight,
// and register what moves them each frame with AddUpdate (see README.md).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "demo/demo_namespace.h"
#include "effects/editors/effect_registries.h"
#include "effects/lights/scene_light_state.h"
#include "geometry/light_zone_map.h"
#include "geometry/scene_light.h"
#include "geometry/transform34f.h"
#include "geometry/transform3d.h"
#include "model/model_scene.h"
#include "render/alloc_object.h"
#include "render/camera.h"
#include "render/frame_flow.h"
#include "render/image_package.h"
#include "render/model_part.h"
#include "render/render_instance.h"
#include "render/render_scene.h"
#include "render/texture_handle.h"
#include "render/view_effects.h"
#include "runtime/content/model_data.h"

namespace render {
namespace dx9 {
class Device;
}
class SceneResources;
}  // namespace render

namespace demo {

class DemoPhysics;

// The camera's slow orbit around a point: radius and height above it, the
// angle at time 0 (radians) and the turn per second.
struct CameraOrbit {
    Vector3d centre = {0.0, 0.0, 1.0};
    double radius = 9.0;
    double height = 3.5;
    double startAngle = -2.2;
    double turnRate = 0.1;
    double fieldOfView = 1.0;  // horizontal, radians
    float nearDistance = 0.5f;
    float farDistance = 200.0f;

    // The eye's pose (camera to world, looking down its -Z) at a time.
    Transform3d PoseAt(double seconds) const;
};

// One placed model: its catalog element's block drawn at a pose, with one
// skinning matrix per joint (joint 0 places every unskinned part).
class DemoInstance {
public:
    DemoInstance(const char* name, ModelData* block);
    // Frees the decal sets of its parts' render records.
    ~DemoInstance();
    DemoInstance(const DemoInstance&) = delete;
    DemoInstance& operator=(const DemoInstance&) = delete;

    // Places every joint at the pose (their rest offsets from the root
    // applied); keeps the joint overrides in world space.
    void SetPose(const Transform3d& pose);
    // A joint's world transform (skinned parts read these).
    void SetJoint(int32_t joint, const Transform34f& world);
    int32_t JointCount() const { return int32_t(bones_.size()); }
    // Whether its parts cast shadows (they do by default).
    void SetCasting(bool casts);
    // Its parts' glow keeps its brightness whatever the view's exposure:
    // a self-lit surface that is to shine in any light. Parts without glow
    // look the same either way.
    void SetGlowUnscaled();
    const Transform3d& Pose() const { return pose_; }

    const char* name;
    ModelData* block;
    RenderInstance instance;
    DrawParams lightRecord;

private:
    Transform3d pose_;
    std::vector<Transform34f> bones_;  // skinning, in floats
    std::vector<Transform3d> joints_;  // the same in doubles: the shadow passes place by these
    std::vector<PartRenderData> parts_;
    std::vector<RenderInstancePart> entries_;
};

// The plain white image the lit programs multiply when a material has no
// texture of its own ("tex0" of the graphics package, which the demo lacks).
class PlainTextures : public AllocObject {
public:
    explicit PlainTextures(dx9::Device& device) : device_(device) {}
    ~PlainTextures() override;

    void ReleaseDeviceResources() override;
    void RestoreDeviceResources() override;

private:
    dx9::Device& device_;
    TextureHandle white_;
    imagePackage::ImageRecord whiteImage_;
};

class DeckhandFrame;
class DemoObjects;

// The stand-in scene as the model, effect and character code see it: its
// light state is the scene's, so a blade swung in it leaves its trail
// there, in the scene's own z-up world.
class DemoModelScene : public model::ModelScene {
public:
    explicit DemoModelScene(effects::SceneLightState& lights) : lights_(lights) {}
    effects::SceneLightState* LightState() override { return &lights_; }

private:
    effects::SceneLightState& lights_;
};

// Something a piece of the scene keeps for as long as the scene lives (an
// editor registry, a light state, a skeleton evaluator).
class DemoPiece {
public:
    virtual ~DemoPiece() = default;
};

class StandInScene : public RenderScene, public FrameScene {
public:
    using Update = std::function<void(StandInScene& scene, double seconds)>;

    explicit StandInScene(dx9::Device& device);
    ~StandInScene() override;

    // Loads the game content, places the demo's models and lights and makes
    // the renderer resources. False when the floor or the crate is missing.
    bool Load();
    bool Loaded() const { return loaded_; }

    // A catalog model ("models\crate") placed at the pose; null when the
    // model cannot be loaded (logged). The scene keeps it.
    DemoInstance* AddInstance(const char* model, const Transform3d& pose);
    DemoInstance* FindInstance(const char* model);
    int32_t DemoInstanceCount() const { return int32_t(instances_.size()); }
    DemoInstance* DemoInstanceAt(int32_t i) { return instances_[size_t(i)].get(); }
    // A catalog model drawn as the sky around the eye (not as an ordinary
    // model); null when it cannot be loaded (logged).
    DemoInstance* AddSkyModel(const char* model);
    // A dynamic light the light update leaves alone; the scene keeps it.
    SceneLight* AddLight(const SceneLight& light);
    // The scene keeps the piece until it is destroyed; pieces go first, in
    // the reverse order of keeping, while the instances and lights stand.
    template <class T>
    T* Keep(std::unique_ptr<T> piece) {
        T* kept = piece.get();
        pieces_.push_back(std::move(piece));
        return kept;
    }
    // The renderer the scene draws with (for pieces with device resources).
    dx9::Device& RenderDevice() const { return device_; }
    // Runs every frame after the clock advanced, in the order added.
    void AddUpdate(Update update);
    // The scene's physics, made at the first call: its step becomes the
    // next update.
    DemoPhysics& Physics();

    // The frame time: the measured time since the last step, or fixed
    // seconds per frame when above 0 (repeatable frames).
    double fixedFrameTime = 0.0;
    // The step that asks the frame for a screenshot (counted from 0, the
    // first drawn step); negative: none.
    int32_t screenshotFrame = -1;
    // GAME_FRAME_TIME (seconds per frame) and GAME_SCREENSHOT_FRAME (the
    // frame to save) from the environment; a value that is not a number
    // is logged and left alone.
    void ReadRunSwitches();
    // The screenshot frame's view-projection and light position, logged.
    void LogScreenshotCamera() const;
    double Time() const { return time_; }
    CameraOrbit orbit;
    // The zones the fog is sampled from (null: no fog).
    const LightZoneMap* fogZones = nullptr;
    // The spot light (null before Load): the one shadow-casting light.
    SceneLight* spotLight = nullptr;
    // The deckhand's frame (null before Load or without a deckhand).
    DeckhandFrame* deckhandFrame = nullptr;
    // The level objects and the shot (null before Load or without them).
    DemoObjects* objects = nullptr;
    // What the light code asks of the scene until the scene library: the
    // models placed for their lights (the lamp) live in it.
    DemoModelScene modelScene{lightState};
    // The lights the light update keeps current: the spot light and the
    // models' lights in the main array (complete once Load returns), the
    // run-time lights. The game attaches it to the effect passes, which
    // update it per view and hand its shadow slots to this scene. Its
    // motion trails are updated once a frame, after the frame's updates.
    effects::SceneLightState lightState;

    // The scene's bloom ("bloom\demo" of its effect table); null before
    // Load or when the table lacks it.
    const BloomEditor* Bloom() const { return bloom_; }

    // RenderScene.
    Camera* GetCamera() override { return &camera_; }
    const BloomEditor* MapBloomEditor() override { return bloom_; }
    // The items of the scene's effect list with a bloom editor join after
    // the scene's own bloom.
    void DrawBloomEffects(PostEffectParams& post, View& view) override;
    int32_t DynamicLightCount() override {
        return lightState.lights.count + lightState.runtimeCount + int32_t(lights_.size());
    }
    const SceneLight* DynamicLightAt(int32_t i) override;
    void SampleLight(const LightProbeQuery& query, LightProbe& out) override;
    void SampleFog(const Vector3f& viewPosition, SceneLight& fog) override;
    int32_t InstanceCount() override { return int32_t(instances_.size()); }
    RenderInstance* InstanceAt(int32_t i) override;

    // FrameScene.
    RenderScene* ActiveScene() override { return loaded_ ? this : nullptr; }
    SceneResources* Resources() override { return resources_; }
    void Step() override;
    double FrameTime() override { return frameTime_; }

    // The spot light's shadow camera and projection into slot 0 (after the
    // light moved); the light update replaces it in every view it runs for.
    void UpdateShadowSlot();
    // The camera for a screen of that size at the scene's time.
    void UpdateCamera(float width, float height);

private:
    dx9::Device& device_;
    bool loaded_ = false;
    double time_ = 0.0;
    double frameTime_ = 0.0;
    int32_t frames_ = 0;
    int64_t lastCounter_ = 0;
    Camera camera_;
    ShadowDefinition shadowDefinition_;
    SceneResources* resources_ = nullptr;
    SceneEffectRegistries effects_;
    const BloomEditor* bloom_ = nullptr;
    PlainTextures* plainTextures_ = nullptr;
    std::vector<std::unique_ptr<DemoPiece>> pieces_;
    std::vector<std::unique_ptr<DemoInstance>> instances_;
    std::vector<std::unique_ptr<DemoInstance>> skies_;
    std::vector<RenderInstance*> skyList_;
    std::vector<std::unique_ptr<SceneLight>> lights_;
    std::vector<Update> updates_;
    std::unique_ptr<DemoPhysics> physics_;
};

}  // namespace demo
