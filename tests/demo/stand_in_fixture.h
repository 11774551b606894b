// The stand-in scene on the demo's data with a headless device: the scene
// stepped at a fixed frame time and attached to the effect passes as the
// game attaches it, frames drawn and read back.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "character/character_package.h"
#include "demo/stand_in_scene.h"
#include "effects/passes/effect_passes.h"
#include "render/device_content.h"
#include "render/frame_flow.h"
#include "render/image_buffer.h"
#include "render/render_device_link.h"
#include "render/render_device_test_support.h"
#include "render/render_targets.h"
#include "render/view.h"
#include "runtime/content/content_services.h"
#include "runtime/content/data_context.h"
#include "runtime/files/project_folders.h"
#include "script/shells/content_links.h"
#include "script/table/table_cache.h"
#include "script/vm/script_image.h"
#include "shell/app/handler_registry.h"

namespace character {
// handler_kinds.h; declared here, since its model names clash with the
// renderer's in the test files that use both namespaces.
void InstallHandlerKinds(runtime::ContentServices* content);
}  // namespace character

using namespace runtime;
using namespace render;
using namespace demo;

#ifdef DEMO_DATA_FOLDER

constexpr double kFrameTime = 1.0 / 30.0;

// The content services the game installs before its content loads: the
// table cache (the character table and the packages' tables) and the
// character packages. Once per program, before the first load.
inline script::TableCache& InstallGameContentServices() {
    static script::TableCache cache;
    static bool installed = false;
    if (installed) return cache;
    installed = true;
    script::TableCacheServices tables;
    tables.takeBlob = [](void* blob, uint32_t size) {
        return script::ScriptImage::FromBlock(blob, size) != nullptr;
    };
    tables.releaseBlob = [](void* blob) { static_cast<script::ScriptImage*>(blob)->Release(); };
    script::SetTableCacheServices(tables);
    ContentServices services = Content();
    script::AddScriptContentServices(&services);
    character::AddCharacterContentServices(&services);
    // The demo's model types name their handler kinds.
    shell::InitShellHandlerRegistry();
    character::InstallHandlerKinds(&services);
    SetContentServices(services);
    g_dataManager.system.tableCache = &cache;
    return cache;
}

class StandInSceneTest : public ::testing::Test, public render_test::DeviceFixture {
protected:
    void SetUp() override {
        g_projectFolders.dataFolder = Path(("C:" + std::string(DEMO_DATA_FOLDER)).c_str());
        // The scene's tables (its effect editors) load through the current
        // data set's cache too.
        script::TableCache& cache = InstallGameContentServices();
        savedCache_ = g_dataContext.tableCache;
        g_dataManager.system.tableCache = &cache;
        g_dataContext.tableCache = &cache;
        device.content = &TheGameContent();
        device.OpenShaderPackage((std::string("C:") + DEMO_DATA_FOLDER + "/shader.x000").c_str());
        Start();
        ASSERT_TRUE(device.CheckAndRestore());
        screenSize[0] = float(device.backBuffer.width);
        screenSize[1] = float(device.backBuffer.height);
        MainViewParams.Init();
        const float rect[4] = {0.0f, 0.0f, screenSize[0], screenSize[1]};
        for (int k = 0; k < 4; ++k) MainViewParams.screenRect[k] = rect[k];
        scene.fixedFrameTime = kFrameTime;
        SetFrameScene(&scene);
        // As the game does: the effect passes keep the scene's lights.
        effects::InstallEffectPasses();
        effects::TheEffectPasses().Attach(&scene, &scene.lightState);
    }
    void TearDown() override {
        effects::TheEffectPasses().Attach(&scene, nullptr);
        InstallSceneEffects(nullptr);
        SetFrameScene(nullptr);
        g_dataContext.tableCache = savedCache_;
    }

    // Frames until the given one, the last read back.
    bool DrawFrames(int32_t count, ImageBuffer* image) {
        for (int32_t i = 0; i + 1 < count; ++i) {
            scene.Step();
            if (!RenderFrame(device)) return false;
        }
        // The last one read before it is presented.
        scene.Step();
        if (!BeginFrame(device)) return false;
        RenderFrameContent(device);
        const bool read = ReadBackBuffer(device, image);
        EndFrame(device);
        return read;
    }

    // The frame's pixel where a world point projects (B, G, R).
    // A point off the frame fails the test and reads as black.
    static void PixelAt(ImageBuffer& image, Camera& camera, const Vector3d& point, int (&bgr)[3]) {
        const FloatPoint p = camera.ProjectToScreen(point);
        bgr[0] = bgr[1] = bgr[2] = 0;
        if (!(p.x >= 0.0f && p.y >= 0.0f && p.x < float(image.width) &&
              p.y < float(image.height))) {
            ADD_FAILURE() << "(" << point.x << ", " << point.y << ", " << point.z
                          << ") is off the frame at " << p.x << ", " << p.y;
            return;
        }
        const uint8_t* px = image.Pixel(int32_t(p.x), int32_t(p.y));
        for (int k = 0; k < 3; ++k) bgr[k] = px[k];
    }

    script::TableCache* savedCache_ = nullptr;
    StandInScene scene{device};
};

#endif
