/*
 * Keeps one installed settings pointer without owning it, so an installed object must stay alive
 * until another call replaces it.
 */
#include "effects/game_settings.h"

namespace effects {

namespace {

const GameSettings g_standIn;
const GameSettings* g_settings = nullptr;

}  // namespace

const GameSettings& Settings() {
    return g_settings != nullptr ? *g_settings : g_standIn;
}

const GameSettings* SetGameSettings(const GameSettings* settings) {
    const GameSettings* previous = g_settings;
    g_settings = settings;
    return previous;
}

}  // namespace effects
