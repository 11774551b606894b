// The one top-level object through which a game mode hooks into start-up,
// scene loading and the frame. The base does nothing.
#pragma once

#include "shell/shell_namespace.h"

namespace shell {

class GameRules;
class SceneGraph;

class ShellHandler {
public:
    virtual ~ShellHandler();
    // True when the game rules also load their "phrases" voice table.
    virtual bool LoadsVoicePhrases();
    // Second hook at the start of a scene load.
    virtual void OnSceneLoad(SceneGraph* scene);
    // First hook at the start of a scene load, before OnSceneLoad.
    virtual void BeforeSceneLoad(SceneGraph* scene);
    // Right after the game mode name is set.
    virtual void OnGameMode(GameRules* rules);
    // In every rendered frame right after the UI windows are updated.
    virtual void AfterUiUpdate();
    // Once, by the start-up sequence.
    virtual void OnStartup();
};

}  // namespace shell
