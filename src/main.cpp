#include "character/character.h"
#include "character/character_package.h"
#include "character/handler_kinds.h"
#include "character/melee.h"
#include "character/query_filters.h"
#include "character/script_character.h"
#include "demo/stand_in_scene.h"
#include "effects/editors/effect_registries.h"
#include "effects/lights/scene_lights.h"
#include "effects/passes/effect_passes.h"
#include "geometry/free_camera_demo.h"
#include "model/script/model_script_types.h"
#include "platform/gpu/gpu.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/module_table.h"
#include "platform/kernel/os_text.h"
#include "render/content_links.h"
#include "render/device_content.h"
#include "render/frame_flow.h"
#include "render/low_address_reservation.h"
#include "render/render_device_link.h"
#include "render/texture_handle.h"
#include "runtime/content/content_services.h"
#include "script/shells/content_links.h"
#include "script/shells/script_startup_services.h"
#include "shell/app/app_clock.h"
#include "shell/app/display_start.h"
#include "shell/app/shell_main.h"
#include "shell/app/startup_services.h"

using namespace runtime;
using namespace shell;
using namespace script;
using namespace render;

namespace {
// Start-up checks for the sound output and video reader by name. Until the
// sound and video layers register themselves under these names, the game
// runs with the silent sound system and without video, so they are made
// known here as present.
void RegisterStandInComponents() {
    platform::RegisterModule("dsound.dll", nullptr, 0);
    platform::RegisterModule("wmvcore.dll", nullptr, 0);
    platform::gpu::RegisterModule();
}
}  // namespace

int main(int argc, char** argv) {
    platform::SetProcessArguments(argc, argv);
    // The entry point reserves the low address ranges through the renderer.
    SetLowAddressHooks({&render::ReserveLowAddressRanges, &render::ReleaseLowAddressRanges});
    // The shell draws through the renderer's device from here on; the device
    // takes the loaded models, lightmaps and image packages from the game's
    // content.
    render::dx9::TheDevice().content = &render::TheGameContent();
    SetRenderDeviceLink(&render::TheDeviceLink());
    // Texture use is stamped with the game's frame clock.
    render::SetUseClock([] { return g_gameTime; });
    // The data context's catalogs reach the table cache and the renderer's
    // packages, and the script shell reads through the context's cache.
    ContentServices content = Content();
    AddScriptContentServices(&content);
    render::AddRenderContentServices(&content);
    // The catalog sizes and destroys the character packages it holds.
    character::AddCharacterContentServices(&content);
    effects::AddEffectsContentServices(&content);
    // Lights fall off and are tested for reach by the effects' rules.
    effects::InstallSceneLightHooks();
    // The renderer's effect passes draw the trails of the scenes attached
    // to them.
    effects::InstallEffectPasses();
    // Hit, view, aim, melee and explosion queries keep to the characters'
    // rules for bodies, volumes and parties.
    character::InstallQueryFilters();
    // A blade that kills cuts the body at the struck capsule's fragment
    // group.
    character::SetKillFragmentHook(
        [](character::Character& victim, const runtime::MeshCapsule& capsule) {
            return victim.KillFragment(&capsule);
        });
    // Model types name their handler kind (plain, bonus, barrel, mine,
    // static) through the catalog; bonus types register their UI names.
    character::InstallHandlerKinds(&content);
    SetContentServices(content);
    LinkScriptShellToDataContext();
    // Start-up reads its tables and registers the script modules through the
    // script language.
    SetStartupServices(ScriptStartupServices());
    RegisterStandInComponents();
    // The model and link script types join the script modules' registration.
    model::InstallModelScriptTypes();
    // So do the character and effect script types.
    character::InstallCharacterScriptTypes();
    // F2 flies a free camera through the stand-in scene.
    SetFreeCameraLink(&geometry::TheFreeCameraDemo());
    // Every frame steps and draws the demo's stand-in scene (loaded by its
    // first step, once the device and the data are there).
    demo::StandInScene scene(render::dx9::TheDevice());
    // GAME_FRAME_TIME fixes the frame time, GAME_SCREENSHOT_FRAME saves a
    // screenshot of that frame.
    scene.ReadRunSwitches();
    render::SetFrameScene(&scene);
    // The effect passes update its lights per view and hand it its shadow
    // slots.
    effects::TheEffectPasses().Attach(&scene, &scene.lightState);
    const int result = WinMain(platform::ProgramImageBase(), 0, platform::GetCommandLineW(), 1);
    effects::TheEffectPasses().Attach(&scene, nullptr);
    render::SetFrameScene(nullptr);
    SetFreeCameraLink(nullptr);
    SetRenderDeviceLink(nullptr);
    render::dx9::TheDevice().content = nullptr;
    return result;
}
