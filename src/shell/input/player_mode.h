// The input mode of play: events go to a controller object that the game
// attaches; the mode also keeps the input command objects that character
// state tables bind, and which gamepad each of the two players uses.
#pragma once

#include <cstdint>
#include <vector>

#include "shell/input/input_mode.h"
#include "shell/shell_namespace.h"

namespace shell {

class KeyTable;

// An input command object (the game's); the play mode owns it.
class InputCommand {
public:
    virtual ~InputCommand();
    uint32_t flags = 0;
};

// The object that receives play input (the game's; not owned).
class InputController {
public:
    virtual ~InputController();
    virtual bool WantsSystemCursor();
    virtual void OnEnter();
    virtual bool GetViewCamera(ViewCamera* camera);
    virtual bool OnKeyMessage(KeyEvent& event);
    virtual bool OnDeviceKey(const DeviceKeyEvent& event);
    virtual bool OnPointer(const PointerEvent& event);
    virtual void Update();
    virtual void BackgroundUpdate();
    virtual void Reset(int32_t how);
    virtual void OnMouseMotion(const MouseMotion& motion);
};

// A further controller, polled until it is finished; owned by the play mode.
class SecondaryController {
public:
    virtual ~SecondaryController();
    virtual void OnEnter();
    // False when finished.
    virtual bool Update();
};

// A heads-up overlay that holds a controller.
class InputOverlay {
public:
    virtual ~InputOverlay();
    virtual InputController* Controller() = 0;
    virtual void TakeController(InputController* controller) = 0;
};

// The mouse set-up of the profile.
struct ControlSetupInfo {
    float sensitivity = 1.0f;
    uint8_t invertY = 0;
};
extern ControlSetupInfo g_controlSetup;

constexpr float kMouseMotionScale = 0.3f;

class PlayerMode : public InputMode {
public:
    PlayerMode();
    ~PlayerMode() override;

    void OnEnter() override;
    void ApplyDevices() override;
    void OnFrame() override;
    bool OnDeviceKey(const DeviceKeyEvent& event) override;
    bool OnKeyMessage(KeyEvent& event) override;
    bool OnPointer(const PointerEvent& event) override;
    void OnMouseMotion(const MouseMotion& motion) override;
    bool WantsCursor() override;
    bool DrivesView() override;
    bool GetViewCamera(ViewCamera* camera) override;
    virtual void ReleaseAll();
    // The main loop calls it once before its first frame.
    virtual void BeforeFirstFrame();
    virtual void AttachOverlay(InputOverlay* overlay, int32_t index);

    void ReloadBindings();
    void RebuildBindingIndex();
    void BackgroundUpdate();
    // Takes ownership of the command object.
    void AddCommand(int32_t id, InputCommand* command);
    InputCommand* FindCommand(int32_t id) const;
    // Registers a key table under an id (character classes name theirs by
    // id) and takes ownership of it; a later table of the same id hides
    // the earlier one.
    void AddKeyTable(int32_t id, KeyTable* table);
    // The key table registered under id; null when none.
    KeyTable* FindKeyTable(int32_t id) const;
    void AssignController(int32_t player, int32_t pad);
    void AddSecondaryController(SecondaryController* controller);
    // Deletes the secondary controllers there are now.
    void EndSecondaryControllers();

    std::vector<int32_t> commandIds;
    std::vector<InputCommand*> commands;
    KeyTable* keyTable;
    std::vector<int32_t> keyTableIds;
    std::vector<KeyTable*> keyTables;  // owned
    InputController* controller = nullptr;
    std::vector<SecondaryController*> secondaryControllers;
    // Counts the endings of every secondary controller at once: the frame's
    // walk tells by it that the controllers it holds are gone (a new one may
    // have taken a freed one's address).
    uint32_t secondaryEndings = 0;
    int32_t playerPads[2] = {-1, -1};
};

}  // namespace shell
