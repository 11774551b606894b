// A model scene with the light code's side of the visibility sets and the
// game: which zones lights are bound to, a sphere test the test chooses,
// view copies with their mask bits, the instance light blocks, the scene
// clock, the player's eye, the effects sounds played and the camera.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "geometry/scene_light.h"
#include "model/instance/model_instance.h"
#include "support/model_scene_fake.h"

namespace test_support {

class LightSceneFake : public FakeModelScene {
public:
    using FakeModelScene::FakeModelScene;

    void BindLights(geometry::SceneLight* lights, int32_t count) override {
        boundLights = count;
        for (int32_t i = 0; i < count; ++i) lights[i].zoneMask = zoneMask;
    }
    bool IsLightSphereVisible(const model::SceneView&, const geometry::SceneLight& light,
                              const geometry::Vector3d& centre, double radius) override {
        return !lightSphereVisible || lightSphereVisible(light, centre, radius);
    }
    void SyncViews() override { ++syncs; }
    void* CreateView(uint32_t& bit) override {
        bit = nextBit;
        nextBit <<= 1;
        views.push_back(int32_t(views.size()) + 1);
        return &views.back();
    }
    int32_t InstanceLightBlockCount() override { return int32_t(lightBlocks.size()); }
    const void* InstanceLightBlock(int32_t index) override {
        return index >= 0 && index < InstanceLightBlockCount() ? lightBlocks[size_t(index)]
                                                               : nullptr;
    }
    double SceneTime() override { return time; }
    bool PlayerEye(geometry::Vector3d& eye) override {
        if (!hasPlayerEye) return false;
        eye = playerEye;
        return true;
    }
    bool IsPlayerObject(const void* object) override {
        return object != nullptr && object == player;
    }
    script::ScriptModule* GlobalModule() override { return globalModule; }
    void PlayEffectSound(runtime::TextRef name, uint32_t flags) override {
        sounds.push_back({std::string(name.data, size_t(name.length)), flags});
    }
    const render::Camera* SceneCamera() override { return camera; }
    int32_t ShotCount() override { return int32_t(shots.size()); }
    const model::ShotInFlight* ShotAt(int32_t index) override {
        return index >= 0 && index < ShotCount() ? &shots[size_t(index)] : nullptr;
    }

    std::vector<model::ShotInFlight> shots;
    uint32_t zoneMask = ~0u;  // what every bound light gets
    int32_t boundLights = -1;
    std::function<bool(const geometry::SceneLight&, const geometry::Vector3d&, double)>
        lightSphereVisible;  // null: all
    int32_t syncs = 0;
    uint32_t nextBit = 0x100;
    std::deque<int32_t> views;  // the view copies made, in order
    std::vector<const void*> lightBlocks;
    double time = 0.0;
    bool hasPlayerEye = false;
    geometry::Vector3d playerEye = {0.0, 0.0, 0.0};
    const void* player = nullptr;
    script::ScriptModule* globalModule = nullptr;
    std::vector<std::pair<std::string, uint32_t>> sounds;
    const render::Camera* camera = nullptr;
};

}  // namespace test_support
