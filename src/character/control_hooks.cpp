// What the state machine asks of a character's animation control, root
// motion and path: the operations of those parts, behind the state
// machine's hooks, and a command's hit reaction as a hit from where the
// character stands. A melee phase starts the blades of its weapon, every
// attack update while it is open sweeps them and the limbs, and its end
// sweeps them once more (the movement since the last update) before they
// rest.

#include "character/appear_action.h"
#include "character/character.h"

namespace character {

namespace {

// One sweep of the attack: the blades, then the limbs. A blow can take the
// attacker out of play (a parry that kills it, a script): then the limbs
// no longer swing.
void SweepMelee(Character& c) {
    if (c.IsRemoved()) return;
    c.Melee();
    if (!c.IsRemoved()) c.MeleeLimbs();
}

class ControlHooks final : public StateMachineHooks {
public:
    bool PathStep(Character& c, double* budget) override { return c.PathStep(budget[2]); }
    void PlayAnimation(Character& c, int32_t layer, TextRef name, float fade) override {
        c.PlayAnimation(layer, name, fade);
    }
    void SetPose(Character& c, TextRef name, bool keep) override { c.SetPose(name, keep); }
    void ChooseMoveClip(Character& c, const ControlEntry* set, bool keep) override {
        c.ChooseMoveClip(set, keep);
    }
    void ChooseLanding(Character& c, const LandControl& set) override { c.ChooseLanding(&set); }
    void ClearLayer(Character& c, int32_t layer) override { c.ClearLayer(layer); }
    void StopLayer(Character& c, int32_t layer, float fade) override {
        c.StopLayer(layer, double(fade));
    }
    void SetRootMotionMode(Character& c, int32_t mode) override { c.SetRootMotionMode(mode); }
    void UpdateRootMotion(Character& c) override { c.UpdateRootMotion(false); }
    bool PathWantsJump(Character& c) override { return c.path.jumpPending != 0; }
    void ClearPathJump(Character& c) override { c.path.jumpPending = 0; }
    // The ground within landing distance makes the near-ground time grow:
    // the character is landing.
    float VerticalMotion(Character& c) override { return float(c.animState.nearGroundTime); }
    void StartBlades(Character& c) override { c.StartBlades(); }
    void MeleeStep(Character& c, double) override { SweepMelee(c); }
    void EndMeleePhase(Character& c) override {
        SweepMelee(c);
        c.EndBlades();
        c.meleePhaseWeapon = nullptr;
    }
    void SetMeleeWeapon(Character& c, TextRef weaponName) override {
        c.meleePhaseWeapon = c.FindWeapon(weaponName, 0);
    }
    void ApplyModelEvent(Character& c, int32_t modelEvent) override { c.FireSlotEvent(modelEvent); }
    void ReactToHit(Character& c, const float (&direction)[3], int32_t impactClass) override {
        Vector3f at = {0.0f, 0.0f, 0.0f};
        c.GetLocation(at, false);
        c.ReactToHit(at, {direction[0], direction[1], direction[2]}, -1, -1, 1.0f, impactClass);
    }
    void ReleaseOnTransition(Character& c) override {
        if (c.appearAction != nullptr) c.appearAction->ReleaseOnTransition(c);
    }
    AppearAction* StartAlignedAction(Character& c, CommandNotify*, const void* action,
                                     Character* other) override {
        return AppearAction::Create(&c, other, static_cast<const CharacterAction*>(action));
    }
};

}  // namespace

StateMachineHooks& CharacterControlHooks() {
    static ControlHooks hooks;
    return hooks;
}

}  // namespace character
