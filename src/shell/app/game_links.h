// What the shell asks of the subsystems above it: the game session and its
// frame, the online client and the sound system (the user interface's root
// window is the input modes': shell/input/ui_root_link.h). Each is an
// interface the game installs when it comes up; until then the shell's
// stand-ins answer (game_stand_ins.cpp), so the shell runs and is tested on
// its own.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"
#include "shell/shell_namespace.h"

namespace shell {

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

GameSessionLink& GameSession();
SoundSystem& Sound();

// Installs the game's objects (null: back to the stand-in). Returns the
// previous one.
GameSessionLink* SetGameSessionLink(GameSessionLink* link);
SoundSystem* SetSoundSystem(SoundSystem* sound);

}  // namespace shell
