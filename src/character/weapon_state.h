// What a character does with its weapons while it plays: the turn flags its
// turning leaves for the state table, and automatic fire (`AutoFireState`),
// which keeps the current weapon firing at its interval while the trigger
// is held, with one looping voice per firing sequence.
//
// The inventory that chooses the current weapon is inventory.h.
#pragma once

#include <cstdint>

#include "character/character_namespace.h"
#include "model/instance/damage_info.h"
#include "runtime/base/counted_string.h"

namespace character {

class Character;
class SoundSource;
struct WeaponState;

// Turn flags: turning left (positive heading) or right, and the start of a
// turn to either side (the script reads and clears the start bits).
constexpr uint32_t kTurnLeft = 0x10;
constexpr uint32_t kTurnRight = 0x20;
constexpr uint32_t kTurnStartLeft = 0x40;
constexpr uint32_t kTurnStartRight = 0x80;
// A turning flag is kept only while the heading is at least this far to
// its side.
constexpr float kTurnKeepAngle = 0.3f;
// Beyond this heading a turning mode turns freely even when its action
// flags hold "turn".
constexpr float kFreeTurnAngle = 1.5f;
// The state that stops all turning: word 0, bit 31.
constexpr uint32_t kTurnBlockedState = 0x80000000u;
// A character flag that forbids free turning.
constexpr uint32_t kCharacterNoFreeTurn = 1u << 6;

// The automatic fire's flags: a firing sequence is running.
constexpr uint32_t kAutoFireRunning = 0x1;
// The most shots one call fires: a long frame or an interval of nothing
// never turns into an endless loop.
constexpr int32_t kMaxShotsPerCall = 32;
// A mode's action 1 mask: "fire".
constexpr uint32_t kActionMaskFire = 0x1;

// The programs automatic fire runs in the character's script.
constexpr char kAutoFireBeginProgram[] = "auto_fire_begin";
constexpr char kAutoFireEndProgram[] = "auto_fire_end";
// The global a program finds the current weapon's name in.
constexpr char kWeaponGlobal[] = "weapon";
// The command a pending reload runs once the trigger lets go.
constexpr char kReloadCommand[] = "reload_a";

// What automatic fire asks of the sound and the fire side: by default the
// installed sound link and the character's own shot; tests record.
class AutoFireLink {
public:
    virtual ~AutoFireLink() = default;
    // The definition's automatic-fire sound as a streaming sound (intro,
    // loop, end) played on the effects channel with the automatic-fire
    // play flags and moved to seek seconds; the voice with one reference
    // for the caller, null when none plays.
    virtual SoundSource* PlayLoop(Character& character, const WeaponDefinition& weapon,
                                  double seek);
    // The definition's empty-weapon sound at the character's model.
    virtual void PlayEmpty(Character& character, const WeaponDefinition& weapon);
    // The muzzle effects of one shot that fired.
    virtual void Shoot(Character& character);
};

// The stand-in every automatic fire starts with.
AutoFireLink& StandInAutoFireLink();

// A character's automatic fire.
struct AutoFireState {
    AutoFireState() = default;
    ~AutoFireState();
    AutoFireState(const AutoFireState&) = delete;
    AutoFireState& operator=(const AutoFireState&) = delete;

    // Starts the named program of the owner's script module with its
    // "weapon" global set to the current weapon's name, and runs it; a
    // missing program is skipped.
    void RunProgram(TextRef name);
    // Ends a running sequence: "auto_fire_end", the running flag cleared,
    // the looping voice stopped and released.
    void Stop();
    // Stops automatic fire when a weapon was set, then sets this one.
    void SetWeapon(WeaponState* next);
    bool Running() const { return (flags & kAutoFireRunning) != 0; }

    double lastShotTime = -1000.0;  // scene time of the last shot
    double fireClock = 0.0;         // seconds
    uint32_t flags = 0;
    SoundSource* loopingVoice = nullptr;   // counted
    WeaponState* currentWeapon = nullptr;  // the current inventory item's
    Character* owner = nullptr;
    AutoFireLink* link = &StandInAutoFireLink();
};

}  // namespace character
