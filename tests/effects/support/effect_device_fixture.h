// The effect passes' pixel tests: the render device on the headless layer
// with the demo shader package, a camera looking straight down at the
// origin, a view over the whole back buffer, a scene with a distortion map,
// and pixels read back as 0xAARRGGBB rows, top first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/gpu_test_support.h"
#include "render/camera.h"
#include "render/render_device_test_support.h"
#include "render/render_scene.h"
#include "render/render_targets.h"
#include "render/view.h"

namespace effects_test {

class EffectScene : public render::RenderScene {
public:
    render::RenderTargetSet* DistortionTargets() override { return distortion; }
    render::RenderTargetSet* distortion = nullptr;
};

class EffectDeviceFixture : public render_test::DeviceFixture {
public:
    ~EffectDeviceFixture() { distortion.Release(); }

    // Opens the demo package and brings the device up; false when either
    // failed.
    bool StartDevice() {
        device.OpenShaderPackage((std::string("C:") + DEMO_SHADER_PACKAGE).c_str());
        if (device.shaderPackage == nullptr) return false;
        Start();
        if (!device.CheckAndRestore()) return false;
        d = device.GetDevice();
        width = device.backBuffer.width;
        height = device.backBuffer.height;
        LookDown(10.0);
        view.camera = &camera;
        view.scene = &scene;
        view.rect[2] = float(width);
        view.rect[3] = float(height);
        scene.distortion = &distortion;
        return true;
    }

    // The eye at (0, 0, h) looking down -Z, +X right and +Y up; one unit of
    // the plane z = 0 is height / h pixels tall.
    void LookDown(double h) {
        geometry::Transform3d pose;
        pose.SetScaledIdentity(1.0);
        pose.translation = {0.0, 0.0, h};
        camera.pose.Set(pose);
        camera.unitHeight = 1.0f;
        camera.unitWidth = float(width) / float(height);
        camera.nearDistance = 0.5f;
        camera.farDistance = 100.0f;
        camera.screenRect = {0.0f, 0.0f, float(width), float(height)};
        camera.world.SetScaledIdentity(1.0);
        camera.UpdateProjection();
        camera.UpdateMatrices();
    }

    void Fill(uint32_t argb) {
        d->Clear(0, nullptr, platform::gpu::kClearTarget | platform::gpu::kClearZBuffer, argb, 1.0f,
                 0);
    }
    std::vector<uint32_t> ReadBack() { return gpu_test::ReadBackBuffer(d); }
    std::vector<uint32_t> ReadPair(const render::ResourcePair& pair) {
        return gpu_test::ReadTarget(d, pair.surface);
    }

    platform::gpu::Device* d = nullptr;
    uint32_t width = 0, height = 0;
    render::Camera camera;
    render::View view;
    EffectScene scene;
    render::RenderTargetSet distortion;
};

}  // namespace effects_test
