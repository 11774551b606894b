/*
 * Advances a character's turning and its automatic fire by one time step. UpdateAttack settles the
 * turn flags and the heading first, then the melee step, then the fire. Automatic fire compares
 * its own clock with the weapon's last shot, asks the rules for each due shot and sends the
 * accepted ones through AutoFireLink, which by default leads back to Character::Shoot.
 * AutoFireState holds what a firing sequence keeps between steps: the running flag, the counted
 * looping voice and the current weapon.
 */
#include "character/weapon_state.h"

#include <cmath>

#include "character/appear_action.h"
#include "character/character.h"
#include "character/character_package.h"
#include "character/rules_link.h"
#include "character/sound_link.h"
#include "character/state_compiler.h"
#include "script/vm/script_module.h"

namespace character {

namespace {

// Null for a missing package or an index outside its modes; callers then fall back to zero
// thresholds or refuse to fire.
const StateMode* ModeOf(const Character& character) {
    const CharacterPackage* package = character.package;
    if (package == nullptr || character.currentMode < 0 ||
        character.currentMode >= package->modes.count)
        return nullptr;
    return &package->modes[character.currentMode];
}

// Where a sound of the character plays: the root's position, then its
// forward axis.
void SoundParams(const Character& character, float (&words)[6]) {
    const Transform3d& root = character.anim.RootTransform();
    words[0] = float(root.translation.x);
    words[1] = float(root.translation.y);
    words[2] = float(root.translation.z);
    words[3] = float(root.axes.axisZ.x);
    words[4] = float(root.axes.axisZ.y);
    words[5] = float(root.axes.axisZ.z);
}

bool UnderExternalControl(const Character& character) {
    return (character.characterFlags & kCharacterExternalControl) != 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// The automatic fire

SoundSource* AutoFireLink::PlayLoop(Character&, const WeaponDefinition& weapon, double seek) {
    if (weapon.autoFireSound == nullptr) return nullptr;
    SmSound* sound = Sounds().NewSmSound();
    if (sound == nullptr) return nullptr;
    SoundSource* voice = nullptr;
    if (sound->Open(weapon.autoFireSound)) {
        voice = sound->Play(kEffectsChannel, kAutoFirePlayFlags);
        if (voice != nullptr) sound->SeekTime(seek);
    }
    // The local reference on the sound is given back whether or not it opened; the caller receives
    // only the voice.
    sound->Release();
    return voice;
}

void AutoFireLink::PlayEmpty(Character& character, const WeaponDefinition& weapon) {
    if (weapon.emptySound.Length() > 0)
        Sounds().PlaySoundAtModel(character.model, weapon.emptySound.View());
}

void AutoFireLink::Shoot(Character& character) {
    // The empty pair makes Character::Shoot look up the weapon model itself.
    character.Shoot(WeaponModelPair());
}

AutoFireLink& StandInAutoFireLink() {
    // One instance serves every state that has no other link, which works because it holds no
    // data. It is built on first use, so static initialization order does not matter.
    static AutoFireLink standIn;
    return standIn;
}

AutoFireState::~AutoFireState() {
    // Only the voice is given back here; unlike Stop, this runs no end program and does not touch
    // the owner.
    if (loopingVoice != nullptr) {
        loopingVoice->StopAndRelease();
        loopingVoice->ReleaseReference();
        loopingVoice = nullptr;
    }
}

void AutoFireState::RunProgram(TextRef name) {
    script::ScriptModule* module = owner != nullptr ? owner->mainModule : nullptr;
    // Tested before the global is written, so a missing program leaves "weapon" unchanged.
    if (module == nullptr || !module->HasProgram(name)) return;
    const WeaponDefinition* definition =
        currentWeapon != nullptr ? currentWeapon->definition : nullptr;
    // Without a definition an empty name is written, so the program does not see the name of an
    // earlier weapon.
    module->SetGlobalString(TextRef(kWeaponGlobal),
                            definition != nullptr ? definition->name.View() : TextRef());
    module->RunProgram(name);
}

void AutoFireState::Stop() {
    if (!Running()) return;
    // Runs while currentWeapon is still the one that fired, so the end program finds its name. A
    // second Stop returns above and does not run the program again.
    RunProgram(TextRef(kAutoFireEndProgram));
    flags &= ~kAutoFireRunning;
    if (loopingVoice != nullptr) {
        SoundSource* voice = loopingVoice;
        // Cleared before the release, so the state no longer points at a voice that is going away.
        loopingVoice = nullptr;
        voice->StopAndRelease();
        voice->ReleaseReference();
    }
}

void AutoFireState::SetWeapon(WeaponState* next) {
    // Stop must come before the swap, or the end program would be given the new weapon's name.
    // Setting the same weapon again also ends its sequence.
    if (currentWeapon != nullptr) Stop();
    currentWeapon = next;
}

// ---------------------------------------------------------------------------
// The character's turning and attack step

void Character::UpdateAttack(double step) {
    UpdateTurnFlags(step);
    // The removal test below comes after this step, so a character removed by it does not go on to
    // fire.
    if ((characterFlags & kCharacterMeleePhase) != 0) hooks->MeleeStep(*this, step);
    // The trigger is held while the states hold "action1".
    if (!IsRemoved()) UpdateAutoFire(step, state.currentStates.Test(kStateAction1));
}

void Character::UpdateTurnFlags(double step) {
    // Leaves the flags, the turn request and the target lock as the previous step set them.
    if ((state.currentStates.words[0] & kTurnBlockedState) != 0) return;
    const StateMode* mode = ModeOf(*this);
    const float turnStart = mode != nullptr ? mode->turnStart : 0.0f;
    const float turnSpeed = mode != nullptr ? mode->turnSpeed : 0.0f;

    // 1. The heading wanted now and where the pose's turn ends.
    float heading = 0.0f, speed = 0.0f;
    GetMoveDirection(heading, speed);
    ClipSequencePlayer& layer = anim.Layer(0);
    const float weight = layer.WeightNow();
    const float curve = layer.CurrentTurn();
    const float end = layer.FinalTurn();
    // The pose's turn counts by its weight: heading 0.5, weight 0.5 and curve 0.4 give a wanted
    // heading of 0.7. The final turn is added unweighted.
    const float posed = weight * curve;
    const float wanted = heading + posed;
    const float ending = heading + end;
    state.turnRequest[0] = wanted;
    state.turnRequest[1] = speed;

    // 2. A turning flag stays only while the heading is still to its side.
    uint32_t flags = state.turnFlags;
    // A wanted heading of 0.35 keeps a left turn, 0.25 drops it. The flags are rebuilt from these
    // two bits, so earlier start bits go too.
    const bool keptLeft = (flags & kTurnLeft) != 0 && wanted >= kTurnKeepAngle;
    const bool keptRight = (flags & kTurnRight) != 0 && wanted <= -kTurnKeepAngle;
    flags = (keptLeft ? kTurnLeft : 0u) | (keptRight ? kTurnRight : 0u);

    // 3. A turn starts past the mode's turn start.
    uint32_t start = 0, done = 0;
    if (wanted > turnStart) {
        // With a turn start of 0.8, a wanted heading of 1.0 and no left turn kept, start is 0x50;
        // with one kept it is just 0x40. An ending of 0.9 also sets done to 0x50, while 0.2 leaves
        // it 0.
        start = kTurnStartLeft | (keptLeft ? 0u : kTurnLeft);
        flags |= kTurnStartLeft;
        if (ending > turnStart) done = kTurnStartLeft | kTurnLeft;
    }
    if (wanted < -turnStart) {
        start |= kTurnStartRight | (keptRight ? 0u : kTurnRight);
        flags |= kTurnStartRight;
        if (ending < -turnStart) done |= kTurnStartRight | kTurnRight;
    }

    // 4. Without free turning a new turn takes over the flags; one the pose
    // already ends in puts the held pose back.
    const uint32_t movement = state.movementBits;
    bool freeTurning = (movement & kMoveTurnMode0) != 0;
    if (!freeTurning && (start & kTurnWanted) != 0) {
        // If the pose's own turn ends within the threshold, done is 0 and the flags are cleared,
        // so no new turn begins.
        flags = done;
        if ((done & kTurnWanted) != 0) {
            if (posed != 0.0f) hooks->SetPose(*this, modeText.View(), false);
            flags = start;
        }
    }
    state.turnFlags = flags;

    // 5. A turning mode turns freely unless its action flags ask for a
    // turn animation, or when the turn is wide.
    if ((movement & kMoveTurnMode1) != 0 && (flags & kTurnWanted) != 0) {
        const uint32_t actionFlags = mode != nullptr ? mode->actionFlags : 0u;
        if ((actionFlags & kModeActionTurn) == 0 || std::fabs(wanted) > kFreeTurnAngle)
            freeTurning = true;
    }
    // Comes last so that it overrides both ways of turning freely.
    if ((characterFlags & kCharacterNoFreeTurn) != 0) freeTurning = false;

    // 6. The target lock follows the mode under external control.
    if (UnderExternalControl(*this) && appearAction == nullptr) {
        state.targetLock = (movement & kMoveTargetMode) != 0 ? 1 : 0;
        AcquireTarget(state.targetLock == 0);
    } else {
        state.targetLock = 0;
        if (targetCharacter != nullptr) {
            // The target is counted: its reference is returned and the pointer cleared, so the
            // next step does not release it again.
            targetCharacter->ReleaseReference();
            targetCharacter = nullptr;
        }
    }

    // 7. Where to turn.
    float turn = 0.0f;
    if (freeTurning && step > 0.0) {
        if (path.move.set != nullptr) hooks->ChooseMoveClip(*this, path.move.set, false);
        turn = GetHeadingToTarget();
    }
    if (appearAction == nullptr) {
        if (state.targetLock != 0 && targetCharacter != nullptr && freeTurning) {
            Vector3f at;
            // The locked target's heading replaces the one chosen above; without a location that
            // one stands.
            if (targetCharacter->GetLocation(at, false)) turn = HeadingTo(at);
        }
    } else if (appearAction->attached[0] != 0 || appearAction->attached[1] != 0) {
        return;
    }

    // 8. Turn at most the mode's turn speed.
    if (turn == 0.0f || !std::isfinite(turn)) return;
    const float limit = float(step) * turnSpeed;
    if (turn > limit) turn = limit;
    if (turn < -limit) turn = -limit;
    TurnBy(turn);
}

bool Character::ModeAllowsFire() const {
    const StateMode* mode = ModeOf(*this);
    return mode != nullptr && (mode->action1Mask & kActionMaskFire) != 0;
}

void Character::UpdateAutoFire(double step, bool firing) {
    AutoFireState& fire = state.autoFire;
    // Set before anything can start or stop a sequence, because RunProgram finds the script
    // through the owner.
    fire.owner = this;
    const double clockBefore = fire.fireClock;
    fire.fireClock += step;
    WeaponState* weapon = fire.currentWeapon;
    if (weapon == nullptr) return;
    const WeaponDefinition* definition = weapon->definition;

    // While a change to another mode is pending, firing is skipped and control falls to the Stop
    // below.
    const bool modeSettled = state.pendingMode == -1 || state.pendingMode == currentMode;
    if (modeSettled && ModeAllowsFire() && (state.movementBits & kMoveAutoFire) != 0 &&
        definition != nullptr && definition->autoFire != 0) {
        // 1. A queued trigger press is taken by the automatic fire.
        const bool queued = DropCommandBit(1u << kStateAction1);
        bool empty = false;
        if (firing) {
            // 2. Every shot due by the fire clock, none before this step
            // began and each after the one before. An interval of nothing
            // fires once per call.
            const double interval = double(definition->fireInterval);
            const int32_t most = interval > 0.0 ? kMaxShotsPerCall : 1;
            // With interval 0.1, last shot 1.00 and the clock going from 1.05 to 1.22, shots fall
            // at 1.10 and 1.20. After a long pause the first falls at 1.05, the next at 1.15:
            // missed time is not made up.
            double previous = clockBefore;
            for (int32_t shots = 0; shots < most; ++shots) {
                const double due = weapon->lastShot + interval;
                // Written as a negation so that a NaN due time also ends the loop.
                if (!(due <= fire.fireClock)) break;
                const double t = std::fmax(due, previous);
                if (!Rules().TryFire(*weapon, gameState, t, true)) {
                    firing = false;
                    empty = (weapon->flags & kWeaponEmpty) != 0;
                    break;
                }
                // Stores the shot's due time rather than the clock, which keeps the spacing even
                // across uneven frames. A refused shot leaves it unchanged.
                weapon->lastShot = t;
                previous = t;
                float words[6];
                SoundParams(*this, words);
                if (!fire.Running()) {
                    fire.flags |= kAutoFireRunning;
                    // The interval doubles as the seek position, so the loop starts that many
                    // seconds in.
                    fire.loopingVoice = fire.link->PlayLoop(*this, *definition, interval);
                    if (fire.loopingVoice != nullptr) fire.loopingVoice->SetParams(words);
                    fire.RunProgram(TextRef(kAutoFireBeginProgram));
                } else if (fire.loopingVoice != nullptr) {
                    fire.loopingVoice->SetParams(words);
                }
                fire.link->Shoot(*this);
                // The shot can remove the character or change its weapon; the local weapon and
                // definition would then no longer be the current ones.
                if (IsRemoved() || fire.currentWeapon != weapon) return;
            }
        }
        // 3. A press on an empty weapon clicks.
        if (queued && empty) fire.link->PlayEmpty(*this, *definition);
        // A held trigger with no shot due yet also leaves here, which keeps the sequence and its
        // voice running between shots.
        if (firing) return;
    }
    // Stop, and the reload the trigger held back.
    fire.Stop();
    // The weapon is read from the state again, since the end program run by Stop may have changed
    // it.
    if (fire.currentWeapon != nullptr && (fire.currentWeapon->flags & kWeaponReloadPending) != 0) {
        ExecuteCommand(TextRef(kReloadCommand), nullptr, nullptr, nullptr);
        fire.currentWeapon->flags &= ~kWeaponReloadPending;
    }
}

}  // namespace character
