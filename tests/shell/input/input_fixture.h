// Fakes of the game above the shell and a fixture that puts the input
// globals, the virtual desktop and the main window into a known state, with
// the input modes that start-up makes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/desktop.h"
#include "platform/input/input.h"
#include "shell/app/app_clock.h"
#include "shell/app/app_input.h"
#include "shell/app/app_state.h"
#include "shell/app/app_window.h"
#include "shell/app/game_links.h"
#include "shell/app/main_loop.h"
#include "shell/input/input_mode.h"
#include "shell/input/input_queues.h"
#include "shell/input/input_system.h"
#include "shell/input/menu_mode.h"
#include "shell/input/ui_root_link.h"

using namespace shell;

namespace test_input {

// Cuts each UTF-16 unit down to one char, so only ASCII comes through unchanged: U+0142 would
// become "B" (0x42).
inline std::string Narrow(const WString& w) {
    std::string s;
    for (int32_t i = 0; i < w.Length(); ++i) s.push_back(static_cast<char>(w[i]));
    return s;
}

// Counts what the shell asks of the game. Tests steer the shell through firstFrame and busy, which
// the const queries return as they stand.
class FakeSession : public GameSessionLink {
public:
    void Start() override { ++starts; }
    void ClearGameBegun() override {}
    void BeginGame() override { ++begins; }
    void LoadSystemPackages() override {}
    void Frame() override {
        ++frames;
        // Runs before firstFrame is set, so a hook in the very first frame still sees it as the
        // test left it.
        if (frameHook) frameHook();
        firstFrame = true;
    }
    bool FirstFrameShown() const override { return firstFrame; }
    void ResetFramesSinceReset() override { ++frameResets; }
    bool NetworkBusy() const override { return busy; }
    // Logs an event as "name:variable=value". The texts are built from pointer and length, so they
    // need no terminating zero.
    bool RunEvent(TextRef name, TextRef variable, int32_t value) override {
        events.push_back(std::string(name.data, name.length) + ":" +
                         std::string(variable.data, variable.length) + "=" + std::to_string(value));
        return true;
    }
    void WriteSetup() override { ++setupWrites; }

    int starts = 0, begins = 0, frames = 0, frameResets = 0, setupWrites = 0;
    // Tests begin as if a frame had been shown; one about start-up sets this to false, and the
    // next Frame turns it back on.
    bool firstFrame = true;
    bool busy = false;
    // A plain function pointer: a hook cannot capture and has to work through globals.
    void (*frameHook)() = nullptr;
    std::vector<std::string> events;
};

class FakeSound : public SoundSystem {
public:
    void OpenDevice() override { ++opens; }
    void ReleaseDevice() override { ++releases; }
    void SetActive(bool active) override { activeCalls.push_back(active); }
    // Keeps the step alone; the second argument is dropped.
    void Update(double step, int32_t) override { updates.push_back(step); }
    int opens = 0, releases = 0;
    std::vector<bool> activeCalls;
    std::vector<double> updates;
};

class FakeUi : public UiRootLink {
public:
    bool OfferKeyMessage(const KeyEvent&) override { return takesKeys; }
    // The event is recorded whether or not clearsMask is set; the flag only decides if the
    // caller's mask is zeroed.
    void HandleInput(const PointerEvent& event, uint32_t* mask) override {
        pointers.push_back(event);
        if (clearsMask) *mask = 0;
    }
    // Logs for example "0 jump down" and reports true only for the one action named in handled.
    bool HandleKey(int32_t pad, TextRef action, bool pressed) override {
        actions.push_back(std::to_string(pad) + " " + std::string(action.data, action.length) +
                          (pressed ? " down" : " up"));
        return std::string(action.data, action.length) == handled;
    }
    bool WantsKeyMessages() const override { return wantsKeys; }
    WString SystemText(TextRef) const override { return WString(); }
    // The index is the position in objects, the first one if a key is there twice, and -1 if it is
    // missing.
    int32_t FindObjectKey(TextRef key) const override {
        for (size_t i = 0; i < objects.size(); ++i)
            if (objects[i].first == std::string(key.data, key.length))
                return static_cast<int32_t>(i);
        return -1;
    }
    // The index is not checked: it must be at least 0 and below ObjectCount, so a -1 from
    // FindObjectKey has to be caught by the caller.
    WString ObjectText(int32_t index) const override {
        const std::string& t = objects[static_cast<size_t>(index)].second;
        std::u16string w(t.begin(), t.end());
        return WString::FromCString(w.c_str());
    }
    int32_t ObjectCount() const override { return static_cast<int32_t>(objects.size()); }
    String KeyActionTextKey(TextRef action) const override {
        for (const auto& [name, key] : actionKeys)
            if (name == std::string(action.data, action.length))
                return String::FromCString(key.c_str());
        return String();
    }

    bool takesKeys = false, clearsMask = false, wantsKeys = false;
    std::string handled = "\x01";  // no action is handled
    std::vector<PointerEvent> pointers;
    std::vector<std::string> actions;
    std::vector<std::pair<std::string, std::string>> objects;
    std::vector<std::pair<std::string, std::string>> actionKeys;
};

// Records every slot called on it.
class RecordingMode : public InputMode {
public:
    // Modes given the same log write into one list, which shows the order of calls across them.
    // Without a log, calls points at the object's own list, so a copy would write into the
    // original's; pass modes by pointer.
    explicit RecordingMode(std::string n, std::vector<std::string>* log = nullptr)
        : name(std::move(n)), calls(log != nullptr ? log : &own) {}
    void OnActivated(InputMode*) override { calls->push_back(name + ".OnActivated"); }
    void OnEnter() override { calls->push_back(name + ".OnEnter"); }
    void ApplyDevices() override {
        // Marks a call that reaches the mode when it is not the current one, so a wrong order in a
        // mode change shows in the log.
        calls->push_back(name + (IsCurrent(this) ? ".ApplyDevices" : ".ApplyDevices(old)"));
    }
    bool OnDeviceKey(const DeviceKeyEvent& e) override {
        deviceKeys.push_back(e);
        return true;
    }
    bool OnKeyMessage(KeyEvent& e) override {
        keys.push_back(e);
        // With stopAfter at 2 the first key passes and the second sets stop; 0 never stops. The
        // event was copied before, so the recorded key shows stop as it arrived.
        if (stopAfter > 0 && static_cast<int>(keys.size()) == stopAfter) e.stop = 1;
        return true;
    }
    bool OnPointer(const PointerEvent& e) override {
        pointers.push_back(e);
        return true;
    }
    void OnMouseMotion(const MouseMotion& m) override { motions.push_back(m); }

    std::string name;
    std::vector<std::string> own;
    std::vector<std::string>* calls;
    std::vector<DeviceKeyEvent> deviceKeys;
    std::vector<KeyEvent> keys;
    std::vector<PointerEvent> pointers;
    std::vector<MouseMotion> motions;
    int stopAfter = 0;
};

// The fakes are members, so each test gets new ones. SetUp links them into the shell and TearDown
// unlinks them before they are destroyed.
class InputTest : public testing::Test {
protected:
    void SetUp() override {
        // Comes first, as the monitors, devices and window below belong to the chosen backend. If
        // it fails, the rest of SetUp and the test body are skipped.
        ASSERT_TRUE(platform::SelectDesktopBackend(platform::DesktopBackend::Headless));
        platform::MonitorInfo one;
        one.monitor = platform::Rect{0, 0, 1920, 1080};
        one.work = platform::Rect{0, 0, 1920, 1040};
        one.primary = true;
        platform::SetVirtualMonitors(&one, 1);
        platform::ResetInputDevices();
        SetGameSessionLink(&session);
        SetSoundSystem(&sound);
        SetUiRootLink(&ui);
        // Makes the menu mode that ResetInputGlobals reaches through Menu(), so it has to run
        // before it; TearDown keeps the reverse order and ends input after the reset.
        StartAppInput();
        InputMode::MakeCurrent(nullptr);
        ResetInputGlobals();
        OpenAppWindow(false, MainWindowHandlers());
        g_appWindow->RecordActivation(true);
        platform::Message m;
        // Opening the window may leave messages behind. They are thrown away, so that a test finds
        // only those it causes.
        while (platform::PeekMessage(&m, nullptr, 0, 0, platform::kPeekRemove)) {
        }
    }
    void TearDown() override {
        InputMode::MakeCurrent(nullptr);
        ResetInputGlobals();
        EndAppInput();
        CloseAppWindow();
        SetGameSessionLink(nullptr);
        SetSoundSystem(nullptr);
        SetUiRootLink(nullptr);
        platform::ResetInputDevices();
        // Otherwise a close asked for by one test could end the loop of the next.
        platform::SetHeadlessAutoClose(0);
    }
    // The menu mode of the run, which start-up would make.
    static MenuMode& Menu() { return *InputModes().menu; }
    // Needs a living menu mode, so it may run only between StartAppInput and EndAppInput.
    static void ResetInputGlobals() {
        KeyboardDevice& k = g_inputSystem.keyboard;
        k.SetWanted(false);
        k.SetActive(true);
        k.ResetQueue();
        MouseDevice& mouse = g_inputSystem.mouse;
        mouse.SetCapture(false, true);
        mouse.SetActive(true);
        g_inputSystem.Start();
        g_inputQueues.Clear();
        PointerState& p = g_pointerState;
        p.current = PointerEvent{};
        p.travel = 0.0f;
        p.keyNavigation = 0;
        p.storedClick = PointerEvent{};
        p.storedClickTime = 0.0;
        for (uint8_t& h : p.held) h = 0;
        for (int32_t i = 0; i < p.pointerCount; ++i) p.pointers[i] = PointerPosition{};
        Menu().ReleaseItems();
        Menu().pointerMode = 0;
        Menu().cursorFlag = 0;
        Menu().pointerHoldState = kPointerFlows;
        Menu().playersEnabled = 0;
        Menu().Activate();
        g_appState.Reset();
        g_gameTime = 0.0;
        g_frameStep = 0.0;
    }
    // Dispatches a window message with the given message time (ms).
    static void Send(uint32_t message, uintptr_t wParam, intptr_t lParam, uint32_t time = 0) {
        // The message goes straight to the window procedure and not through the queue, so its
        // effects can be checked as soon as Send returns.
        platform::Message m;
        m.window = MainWindowHandle();
        m.message = message;
        m.wParam = wParam;
        m.lParam = lParam;
        m.time = time;
        platform::DispatchMessage(&m);
    }

    FakeSession session;
    FakeSound sound;
    FakeUi ui;
};

}  // namespace test_input
