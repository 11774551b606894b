// What the shell asks of the subsystems above it: the game session and its
// frame, the online client, the sound system, the user interface's root
// window and texts. Each is an interface the game installs when it comes up;
// until then the shell's stand-ins answer (game_stand_ins.cpp), so the
// shell runs and is tested on its own.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"

struct KeyEvent;
struct PointerEvent;

// The game session (one global of the game flow).
class GameSessionLink {
public:
    virtual ~GameSessionLink() = default;
    // Creates the session's sound object, script context, main window of the
    // user interface and the main scene.
    virtual void Start() = 0;
    virtual void ClearGameBegun() = 0;
    // Game start: reloads the system packages, activates the menu mode and
    // makes the play mode current.
    virtual void BeginGame() = 0;
    // Sets up the data context and loads the system image and shader packages.
    virtual void LoadSystemPackages() = 0;
    // One frame of the game.
    virtual void Frame() = 0;
    // Set after the frame's first clock step; window input waits for it.
    virtual bool FirstFrameShown() const = 0;
    // The next three frames take a capped time step.
    virtual void ResetFramesSinceReset() = 0;
    // The online client has network work in progress.
    virtual bool NetworkBusy() const = 0;
    // Runs the game flow's event program of that name with one integer
    // variable set; false when there is no such program.
    virtual bool RunEvent(TextRef name, TextRef variable, int32_t value) = 0;
    // Writes the current profile's settings file.
    virtual void WriteSetup() = 0;
};

// The sound system (one global of the sound subsystem).
class SoundSystem {
public:
    virtual ~SoundSystem() = default;
    // Opens the output when it is not open.
    virtual void OpenDevice() = 0;
    virtual void ReleaseDevice() = 0;
    // Mutes or unmutes every channel.
    virtual void SetActive(bool active) = 0;
    virtual void Update(double step, int32_t mode) = 0;
};

// The user interface's root window and its texts.
class UiRootLink {
public:
    virtual ~UiRootLink() = default;
    // A key message offered first to the focused controls; true when taken.
    virtual bool OfferKeyMessage(const KeyEvent& event) = 0;
    // The window clears the bits of the mask that it handled.
    virtual void HandleInput(const PointerEvent& event, uint32_t* mask) = 0;
    // A named menu action; pad -1 for the keyboard and the shared gamepad.
    virtual bool HandleKey(int32_t pad, TextRef action, bool pressed) = 0;
    // While set the DirectInput keyboard stays off in the menus.
    virtual bool WantsKeyMessages() const = 0;
    // A system text ("short_title", ...); empty when missing.
    virtual WString SystemText(TextRef name) const = 0;
    // The "objects" text package: index of a key (-1 when missing), the
    // text at an index, the entry count.
    virtual int32_t FindObjectKey(TextRef key) const = 0;
    virtual WString ObjectText(int32_t index) const = 0;
    virtual int32_t ObjectCount() const = 0;
    // The text key of an action's row in the "key_action" table of
    // "script\key.table"; empty when the file, table or row is missing.
    virtual String KeyActionTextKey(TextRef action) const = 0;
};

GameSessionLink& GameSession();
SoundSystem& Sound();
UiRootLink& UiRoot();

// Installs the game's objects (null: back to the stand-in). Returns the
// previous one.
GameSessionLink* SetGameSessionLink(GameSessionLink* link);
SoundSystem* SetSoundSystem(SoundSystem* sound);
UiRootLink* SetUiRootLink(UiRootLink* link);
