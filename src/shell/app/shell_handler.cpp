/*
 * Gives the hooks neutral bodies, so a derived handler overrides just those it needs; voice
 * phrases stay off by default.
 */
#include "shell/app/shell_handler.h"

namespace shell {

ShellHandler::~ShellHandler() = default;
bool ShellHandler::LoadsVoicePhrases() {
    return false;
}
void ShellHandler::OnSceneLoad(SceneGraph*) {}
void ShellHandler::BeforeSceneLoad(SceneGraph*) {}
void ShellHandler::OnGameMode(GameRules*) {}
void ShellHandler::AfterUiUpdate() {}
void ShellHandler::OnStartup() {}

}  // namespace shell
