// The game settings the effects and the characters read: blood, ragdolls
// and muzzle lights. The settings code installs its link at start; until
// then the stand-in answers with every switch on, and tests install fakes.
#pragma once

#include "effects/effects_namespace.h"

namespace effects {

class GameSettings {
public:
    virtual ~GameSettings() = default;
    virtual bool BloodEnabled() const { return true; }
    virtual bool RagdollsEnabled() const { return true; }
    virtual bool MuzzleLightsEnabled() const { return true; }
};

// The installed settings, or the stand-in.
const GameSettings& Settings();
// Installs settings (null: the stand-in again); returns the previous ones,
// null when they were the stand-in.
const GameSettings* SetGameSettings(const GameSettings* settings);

}  // namespace effects
