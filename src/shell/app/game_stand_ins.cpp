// What answers for the game until it installs its own objects: a session
// whose frame runs the input dispatch (with the free camera's debug key) and
// the frame pacing in the game's order, and a silent sound system.
#include "runtime/base/command_list.h"
#include "runtime/base/heap_regions.h"
#include "runtime/base/mspace.h"
#include "runtime/content/data_context.h"
#include "shell/app/app_clock.h"
#include "shell/app/app_input.h"
#include "shell/app/display_start.h"
#include "shell/app/free_camera_mode.h"
#include "shell/app/game_links.h"
#include "shell/app/main_loop.h"
#include "shell/input/input_mode.h"
#include "shell/input/input_queues.h"
#include "shell/input/menu_mode.h"
#include "shell/input/player_mode.h"
#include "shell/shell_namespace.h"

namespace shell {

namespace {

// The stand-in screens ask for 60 frames a second.
constexpr double kStandInFrameTime = 1.0 / 60.0;

// Answers for the session with shared shell calls and a single flag. MainLoop calls Start,
// LoadSystemPackages and BeginGame in that order, then Frame once per update phase that runs.
class StandInSession final : public GameSessionLink {
public:
    void Start() override { firstFrame_ = false; }
    void ClearGameBegun() override {}
    void BeginGame() override {
        // Packages and the sound catalog are loaded before the menu mode is activated. Without a
        // menu mode the current mode stays as it was.
        LoadSystemImagePackages();
        EnsureSoundCatalog();
        if (MenuMode* menu = InputModes().menu) {
            menu->Activate();
            InputMode::MakeCurrent(menu);
        }
    }
    void LoadSystemPackages() override {
        InitDataContext();
        LoadSystemImagePackages();
        OpenShaderPackage();
    }
    void Frame() override {
        // The first frame after Start steps the clock twice, later ones once.
        if (!firstFrame_) AppClock::Advance();
        AppClock::Advance();
        firstFrame_ = true;
        UpdateDisplayMetrics();
        UpdateFreeCamera();
        DispatchKeyInput();
        DispatchPointerInput();
        // Read after both dispatches, so a mode that an input event made current gets its OnFrame
        // in this same frame.
        if (InputMode* mode = InputMode::Current()) mode->OnFrame();
        const AppInputModes& modes = InputModes();
        if (modes.player != nullptr) modes.player->BackgroundUpdate();
        if (modes.menu != nullptr) modes.menu->UpdateHold();
        CompactInputQueues();
        // Placed after UpdateHold because the choice of cursor reads the menu mode's
        // pointerHoldState.
        UpdateCursorVisibility();
        g_commandList.Pump();
        if (DecodeHeap != nullptr) MspaceTrim(DecodeHeap, 0);
        FrameLimiter::Wait(kStandInFrameTime);
    }
    bool FirstFrameShown() const override { return firstFrame_; }
    void ResetFramesSinceReset() override {}
    bool NetworkBusy() const override { return false; }
    bool RunEvent(TextRef, TextRef, int32_t) override { return false; }
    void WriteSetup() override {}

private:
    bool firstFrame_ = false;
};

class SilentSound final : public SoundSystem {
public:
    void OpenDevice() override {}
    void ReleaseDevice() override {}
    void SetActive(bool) override {}
    void Update(double, int32_t) override {}
};

StandInSession g_standInSession;
SilentSound g_silentSound;

GameSessionLink* g_session = &g_standInSession;
SoundSystem* g_sound = &g_silentSound;

template <typename T, typename S>
T* Install(T** slot, T* next, S* standIn) {
    T* previous = *slot == standIn ? nullptr : *slot;
    *slot = next != nullptr ? next : standIn;
    return previous;
}

}  // namespace

GameSessionLink& GameSession() {
    return *g_session;
}
SoundSystem& Sound() {
    return *g_sound;
}

GameSessionLink* SetGameSessionLink(GameSessionLink* link) {
    return Install<GameSessionLink>(&g_session, link, &g_standInSession);
}
SoundSystem* SetSoundSystem(SoundSystem* sound) {
    return Install<SoundSystem>(&g_sound, sound, &g_silentSound);
}

}  // namespace shell
