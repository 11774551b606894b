// A character's side of damage: hit reactions with their admission and
// fallbacks, the hit impulse record, the block stance against shells, the
// damage of the game state and a dying blow, bonus drops, the ragdoll kill
// without a copy, the body weapon, and a command's hit reaction through the
// control hooks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "character/character.h"
#include "character/character_package.h"
#include "character/rules_link.h"
#include "effects/game_settings.h"
#include "model/instance/damage_info.h"
#include "model/instance/health_trigger.h"
#include "runtime/base/mt_random.h"
#include "state_machine_rig.h"
#include "support/level_shape.h"

using namespace character;
using test_support::MachineRig;

namespace {

// One mode with three empty groups. Reactions are set on modes[0] and name their groups by these
// labels, so a new group used in a test has to be added here first.
const std::vector<std::string> kTable = {"[mode]", "[group]", "light_hit:", "hard_hit:", "other:"};

// Rules that record the admission and the drops and answer as told.
class DamageRules : public RulesLink {
public:
    const WeaponDefinition* LoadWeapon(TextRef) override { return nullptr; }
    // The sample is stored before the answer is given, so a refused hit still counts in samples.
    // An answer of 0 refuses the reaction; 1 and 2 both let it through.
    int32_t RecordShotSample(const float (&)[4], baseArray<HitSample> (&)[2], int32_t row,
                             double time, float value) override {
        samples.push_back({row, time, value});
        return admitted;
    }
    // The handle is only a number, so its lowest bit is tested and it is never dereferenced.
    bool DropBonus(Character&, const void* item) override {
        offered.push_back(item);
        return (reinterpret_cast<uintptr_t>(item) & 1) != 0;  // odd items are taken
    }
    // Keeps the address it was given, so a test can tell the caller's own definition from a copy.
    void StartProbeExplosion(Character&, const WeaponDefinition& weapon) override {
        probes.push_back(&weapon);
    }

    struct Sample {
        int32_t row;
        double time;
        float value;
    };
    std::vector<Sample> samples;
    // Admits by default, so tests that do not care about admission still get their reactions.
    int32_t admitted = 1;
    std::vector<const void*> offered;
    std::vector<const WeaponDefinition*> probes;
};

// A game state with items 1..itemCount (as opaque handles) and a health.
class ItemState : public CharacterGameState {
public:
    void Regenerate(double) override {}
    bool TakeItem(const InventoryOffer&, uint32_t) override { return false; }
    void ClearItemFlags(uint32_t) override {}
    void EndAutomaticFire() override {}
    float Health() const override { return health; }
    // Does not stop at zero: 6 less 7 leaves -1, which the dying blow test expects.
    void TakeDamage(float damage) override { health -= damage; }
    int32_t DropLimit() const override { return dropLimit; }
    int32_t ItemCount() const override { return itemCount; }
    // Adding 1 keeps the first handle from being null and makes index 0 handle 1, which
    // DamageRules takes, and index 1 handle 2, which it refuses.
    const void* ItemAt(int32_t i) const override {
        return reinterpret_cast<const void*>(uintptr_t(i + 1));
    }
    // Empties the count, so items must be offered for dropping before this call; afterwards there
    // is nothing left to offer.
    void FreeItems() override {
        itemCount = 0;
        ++freed;
    }
    void DetachGenerator() override { ++detached; }

    float health = 10.0f;
    int32_t dropLimit = 0;
    int32_t itemCount = 0;
    int32_t freed = 0;
    int32_t detached = 0;
};

// Writes the calls down by name in the order they arrive, so a test can check the sequence as well
// as the number.
class Driver : public AiDriver {
public:
    void Detach() override { calls.push_back("detach"); }
    void SetFlag(uint32_t, bool) override {}
    void SetActive(bool) override {}
    void ForgetCharacter(Character*) override {}
    float MinimumWeight() const override { return 0.0f; }
    bool IsDetached() const override { return detached; }
    void DetachDead() override { calls.push_back("dead"); }
    void OnGoalHit(DamageInfo&) override { calls.push_back("goal"); }
    void OnHealthEvent(DamageInfo&) override { calls.push_back("health"); }
    void AddDamageDealt(float damage) override { dealt += damage; }

    std::vector<std::string> calls;
    bool detached = false;
    float dealt = 0.0f;
};

// Changes this one answer; the other settings stay as the base class gives them.
class RagdollsOff : public effects::GameSettings {
public:
    bool RagdollsEnabled() const override { return false; }
};

class DamageTest : public ::testing::Test {
protected:
    void SetUp() override {
        previousRules_ = SetRulesLink(&rules_);
        rig_ = std::make_unique<MachineRig>(kTable);
        Character* c = rig_->character;
        // The rig's own game state is replaced by one the tests can read. state_ is a second
        // pointer to the object the character now holds, and the fixture never deletes it.
        delete c->gameState;
        c->gameState = state_ = new ItemState;
        // A group that is not found would be null, which SetReactions also uses for an entry
        // without a group. Stopping here keeps a broken table from looking like a fallback.
        ASSERT_NE(rig_->Group("light_hit"), nullptr);
        ASSERT_NE(rig_->Group("hard_hit"), nullptr);
    }
    void TearDown() override {
        // Drivers are locals of the test bodies and are gone by now. Clearing the pointer here
        // also covers a test that a failed ASSERT left early, before its own reset.
        rig_->character->driver = nullptr;
        // The rig goes while rules_ is still installed, in the reverse order of SetUp, so its
        // character never outlives the rules it was built under.
        rig_.reset();
        SetRulesLink(previousRules_);
    }
    // Replaces the whole list of the first mode and keeps the given order, which matters because
    // the first entry of a type wins. A null name makes an entry without a group.
    void SetReactions(const std::vector<std::pair<int32_t, const char*>>& reactions) {
        baseArray<HitReaction>& list = rig_->package.modes[0].hitReactions;
        list.clear();
        for (const auto& [type, group] : reactions) {
            // Grow gives the index of the new slot, and the entry is constructed in place there
            // before its fields are set.
            HitReaction* r = new (&list[list.Grow(1)]) HitReaction();
            r->impactClass = type;
            r->group = group != nullptr ? rig_->Group(group) : nullptr;
        }
    }
    // The group queued by the hit, "" when none.
    std::string Hit(int32_t type, float power = 1.0f) {
        Character* c = rig_->character;
        // Leftovers of an earlier hit would raise the count above 1 and turn the answer into "?".
        c->DropAllCommands();
        if (!c->ReactToHit({1, 2, 3}, {0, 0, 1}, 4, 5, power, type)) return "";
        // "?" equals no expected name, so a wrong number of commands or an unknown group fails the
        // comparison instead of passing for "no reaction".
        if (c->state.commands.count != 1) return "?";
        const StateGroup* g = c->state.commands[0].group;
        for (const char* name : {"light_hit", "hard_hit", "other"})
            if (g == rig_->Group(name)) return name;
        return "?";
    }

    DamageRules rules_;
    RulesLink* previousRules_ = nullptr;
    std::unique_ptr<MachineRig> rig_;
    ItemState* state_ = nullptr;
};

}  // namespace

// A type without a usable entry borrows another's: with 2 and 5 listed, 9 takes 5 while 3 and 4
// take 2. A 2 does not climb to 5, so a list with only the hard hit queues nothing for it.
TEST_F(DamageTest, ReactionsFallBackToLighterTypes) {
    struct Case {
        std::vector<std::pair<int32_t, const char*>> reactions;
        int32_t type;
        const char* queued;
    };
    const Case cases[] = {
        {{{2, "light_hit"}}, 6, "light_hit"},  // 6 -> 5 -> 2
        {{{2, "light_hit"}, {5, "hard_hit"}}, 6, "hard_hit"},
        {{{2, "light_hit"}, {5, "hard_hit"}}, 9, "hard_hit"},
        {{{2, "light_hit"}, {5, "hard_hit"}}, 3, "light_hit"},
        {{{2, "light_hit"}, {5, "hard_hit"}}, 4, "light_hit"},
        {{{2, "light_hit"}, {5, "hard_hit"}}, 1, "light_hit"},  // a bump reacts as light
        {{{2, "light_hit"}, {4, "other"}}, 4, "other"},
        {{{5, "hard_hit"}}, 2, ""},
        {{{5, "hard_hit"}}, 4, ""},  // 4 -> 2, and no further
        {{{5, "hard_hit"}}, 0, ""},
        {{{5, nullptr}, {2, "light_hit"}}, 5, "light_hit"},  // no group: fall back
        {{{2, "light_hit"}, {2, "other"}}, 2, "light_hit"},  // the first entry
        {{}, 6, ""},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        SetReactions(cases[i].reactions);
        EXPECT_EQ(Hit(cases[i].type), cases[i].queued);
    }
    // Hit passes the same point, direction, volume code and joint each time, so these values hold
    // whichever case wrote the record last.
    const LastHitRecord& last = rig_->character->lastHit;
    EXPECT_EQ(last.point.y, 2.0f);
    EXPECT_EQ(last.direction.z, 1.0f);
    EXPECT_EQ(last.directionTag, kHitVectorTag);
    EXPECT_EQ(last.pointTag, kHitVectorTag);
    EXPECT_EQ(last.volumeCode, 4);
    EXPECT_EQ(last.joint, 5);
}

TEST_F(DamageTest, LightAndMiddleHitsPassTheAdmission) {
    SetReactions({{2, "light_hit"}, {4, "other"}, {5, "hard_hit"}});
    Character* c = rig_->character;
    // A clock value unlike the default shows that the sample's time is taken from the model.
    c->model->time.time = 3.5;
    rules_.admitted = 0;
    EXPECT_EQ(Hit(2, 0.75f), "");
    ASSERT_EQ(rules_.samples.size(), 1u);
    EXPECT_EQ(rules_.samples[0].row, 0);
    EXPECT_EQ(rules_.samples[0].time, 3.5);
    EXPECT_EQ(rules_.samples[0].value, 0.75f);
    EXPECT_EQ(Hit(4), "");
    // Type 2 is recorded in row 0 and type 4 in row 1.
    EXPECT_EQ(rules_.samples.back().row, 1);
    // Not watched: bumps, hard hits; nor while blocking or with a detached
    // driver.
    EXPECT_EQ(Hit(1), "light_hit");
    EXPECT_EQ(Hit(5), "hard_hit");
    c->state.blockType = 3;
    EXPECT_EQ(Hit(2), "light_hit");
    c->state.blockType = 0;
    Driver driver;
    driver.detached = true;
    c->driver = &driver;
    EXPECT_EQ(Hit(4), "other");
    // Still the two samples from before. The four hits in between were queued although admitted is
    // still 0, so the rules were not asked about them.
    EXPECT_EQ(rules_.samples.size(), 2u);
    driver.detached = false;
    rules_.admitted = 2;
    EXPECT_EQ(Hit(4), "other");
    EXPECT_EQ(rules_.samples.size(), 3u);
}

TEST_F(DamageTest, HitImpulseRecord) {
    Character* c = rig_->character;
    Transform3d at;
    at.SetScaledIdentity(1.0);
    at.translation = {4.0, 1.0, -2.0};
    c->model->SetTransform(at, false);
    ImpulseRecord lift = c->HitImpulse();  // no hit yet: the root is lifted
    EXPECT_EQ(lift.point.x, 4.0f);
    EXPECT_EQ(lift.point.z, -2.0f);
    // The two kinds of record exclude each other: without a hit there is lift and no push or spin,
    // with a hit there is push and spin and no lift.
    EXPECT_EQ(lift.lift, kHitLift);
    EXPECT_EQ(lift.pushStrength, 0.0f);
    EXPECT_EQ(lift.spinStrength, 0.0f);
    EXPECT_EQ(lift.pushDirection.x, 0.0f);
    // Type 0 with no reactions set up: the impulse comes from the stored hit and needs no queued
    // command.
    c->ReactToHit({1, 2, 3}, {0.6f, 0, -0.8f}, 2, 7, 1.0f, 0);
    const ImpulseRecord hit = c->HitImpulse();
    EXPECT_EQ(hit.point.y, 2.0f);
    EXPECT_EQ(hit.pushDirection.x, 0.6f);
    EXPECT_EQ(hit.pushStrength, kHitPushStrength);
    // The spin direction is the push direction reversed: (0.6, 0, -0.8) becomes (-0.6, 0, 0.8).
    EXPECT_EQ(hit.spinDirection.x, -0.6f);
    EXPECT_EQ(hit.spinDirection.z, 0.8f);
    EXPECT_EQ(hit.spinStrength, kHitSpinStrength);
    EXPECT_EQ(hit.lift, 0.0f);
    EXPECT_EQ(hit.joint, 7);
    c->ApplyHitImpulse();  // a model without bodies is left alone
    EXPECT_EQ(c->model->flags & kModelPhysicsActive, 0u);
}

TEST_F(DamageTest, BlockingStopsAllButShells) {
    WeaponDefinition shell, blade;
    shell.kind = kWeaponShell;
    blade.kind = kWeaponMelee;
    struct Case {
        int32_t block;
        const WeaponDefinition* weapon;
        int32_t outcome;
    };
    // Stance 2 blocks the blade but lets the shell through, 3 parries even the shell, and 4 makes
    // the character immune to the blade.
    const Case cases[] = {
        {2, &shell, kHitApplies}, {2, &blade, kHitBlocked}, {3, &shell, kHitParried},
        {0, &blade, kHitApplies}, {4, &blade, kHitImmune},
    };
    Character* c = rig_->character;
    CharacterHandler handler(c->model, c);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.block);
        c->state.blockType = k.block;
        // A fresh record for each case, so an outcome cannot carry over from the one before.
        DamageInfo d;
        d.weapon = k.weapon;
        handler.OnHit(d);
        EXPECT_EQ(d.outcome, k.outcome);
    }
    // The player's attacker's driver counts what it dealt.
    Driver driver;
    MachineRig attacker(kTable);
    attacker.character->driver = &driver;
    c->characterFlags |= kCharacterPlayer;
    // The last case left stance 4, under which the blade's hit would be immune rather than dealt.
    c->state.blockType = 0;
    DamageInfo d;
    d.weapon = &blade;
    d.damage.value = 6.0f;
    d.attacker = attacker.character;
    handler.OnHit(d);
    EXPECT_EQ(driver.dealt, 6.0f);
    attacker.character->driver = nullptr;
    c->characterFlags &= ~kCharacterPlayer;
}

TEST_F(DamageTest, OnlyADyingBlowReachesTheModel) {
    Character* c = rig_->character;
    CharacterHandler handler(c->model, c);
    // This health is separate from the game state's 10, so the checks below can tell which of the
    // two a blow reached.
    handler.SetHealth(50.0f);  // the model's own trigger
    Driver driver;
    c->driver = &driver;
    state_->health = 10.0f;
    state_->itemCount = 2;
    DamageInfo d;
    d.damage.value = 4.0f;
    d.breakBody.value = 5.0f;
    c->model->time.time = 2.0;
    handler.OnDamage(d);
    EXPECT_EQ(state_->health, 6.0f);
    EXPECT_EQ(handler.Trigger()->health, 50.0f);  // a survivor: the model untouched
    EXPECT_EQ(handler.Trigger()->lastHitTime, 2.0);
    EXPECT_EQ(handler.Trigger()->lastBreakBody, 5.0f);
    EXPECT_EQ(state_->freed, 0);

    runtime::g_random.Seed(12);
    // The copy is taken right after seeding and so yields the same next number. The check below
    // holds only while the break body roll is the first draw the blow makes from g_random.
    runtime::MtRandom copy = runtime::g_random;
    d.damage.value = 7.0f;
    handler.OnDamage(d);  // dies
    EXPECT_EQ(state_->health, -1.0f);
    EXPECT_EQ(state_->freed, 1);
    EXPECT_EQ(state_->detached, 1);
    EXPECT_EQ(rules_.offered.size(), 2u);
    // Blood is on and the blow carried break body 3 or more.
    EXPECT_FLOAT_EQ(d.breakBody.value, float(5.0 + copy.NextUnit() * 10.0));
    // 50 less the 7 of the fatal blow; the 4 of the first blow never arrived here.
    EXPECT_EQ(handler.Trigger()->health, 43.0f);  // the base damage
    // One "health" for each blow, survived or not, and "dead" only after the second.
    const std::vector<std::string> calls = {"health", "health", "dead"};
    EXPECT_EQ(driver.calls, calls);

    // A break body that is not a number skips the model.
    state_->health = 1.0f;
    // 1 less 2 is again a dying blow, so it is the break body's type alone that keeps the trigger
    // at 43.
    DamageInfo odd;
    odd.damage.value = 2.0f;
    odd.breakBody.type = 0;
    handler.OnDamage(odd);
    EXPECT_EQ(handler.Trigger()->health, 43.0f);
    c->driver = nullptr;
}

// The limit counts items taken, not offered: with 5 items and limit 2, item 1 is taken, 2 refused
// and 3 taken, which ends it after three offers. Limit 0 means no limit, and a limit above the
// supply just runs out of items.
TEST_F(DamageTest, DropBonusesStopsAtTheLimit) {
    Character* c = rig_->character;
    struct Case {
        int32_t items, limit;
        size_t offered;
    };
    // Odd handles (items 1, 3, 5, ...) are taken.
    const Case cases[] = {{5, 0, 5}, {5, 2, 3}, {5, 1, 1}, {6, 3, 5}, {0, 2, 0}, {4, 9, 4}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.limit);
        rules_.offered.clear();
        state_->itemCount = k.items;
        state_->dropLimit = k.limit;
        c->DropBonuses();
        EXPECT_EQ(rules_.offered.size(), k.offered);
    }
}

TEST_F(DamageTest, DroppedBonusNeedsGroundWithinTwo) {
    Character* c = rig_->character;
    rig_->scene.useTree = true;
    Transform3d at;
    at.SetScaledIdentity(1.0);
    at.translation = {0.0, 1.5, 0.0};
    c->model->SetTransform(at, false);
    ModelInstance bonus;
    EXPECT_FALSE(c->PlaceDroppedBonus(&bonus));                    // no ground at all
    auto deep = test_support::LevelSquare(false, -1.0f, 0.0f, 0);  // 2.5 below
    GeometryTree::Insert(rig_->scene.tree.groups[kTreeParts], deep->state.shape);
    EXPECT_FALSE(c->PlaceDroppedBonus(&bonus));
    auto floor = test_support::LevelSquare(false, 0.0f, 0.0f, 0);  // 1.5 below
    // The deep square stays in the tree, so the height checked below also shows that the nearer
    // ground is chosen.
    GeometryTree::Insert(rig_->scene.tree.groups[kTreeParts], floor->state.shape);
    ASSERT_TRUE(c->PlaceDroppedBonus(&bonus));
    const Transform3d* placed = bonus.RootTransform();
    EXPECT_NEAR(placed->translation.y, 0.0, 1e-6);
    // The bonus may land up to 1 to the side of the character, so x is checked as a range and not
    // as a value.
    EXPECT_LE(std::abs(placed->translation.x), 1.0);
    EXPECT_EQ(placed->axes.axisX.x, 1.0);
    EXPECT_EQ(placed->axes.axisZ.z, 1.0);
}

TEST_F(DamageTest, RagdollKillWithoutACopyKillsAtTheEndOfTheFrame) {
    Character* c = rig_->character;
    Driver driver;
    c->driver = &driver;
    state_->itemCount = 1;
    c->model->flags |= kModelDead;
    c->RagdollKill();  // already dead: only the game state goes
    EXPECT_EQ(state_->freed, 1);
    EXPECT_EQ(driver.calls.size(), 1u);
    EXPECT_EQ(c->model->flags & kModelKillPending, 0u);

    c->model->flags &= ~kModelDead;
    RagdollsOff off;
    // Ragdolls switched off and the default settings must end alike: the kill is marked as pending
    // and the model is not removed on the spot. The casts give both list elements one type, which
    // the loop needs to deduce the list.
    for (const effects::GameSettings* settings :
         {static_cast<const effects::GameSettings*>(&off),
          static_cast<const effects::GameSettings*>(nullptr)}) {
        const effects::GameSettings* previous = effects::SetGameSettings(settings);
        // Without this the second round would pass on the mark left by the first.
        c->model->flags &= ~kModelKillPending;
        c->RagdollKill();
        EXPECT_NE(c->model->flags & kModelKillPending, 0u);
        EXPECT_FALSE(c->IsRemoved());
        effects::SetGameSettings(previous);
    }
    c->driver = nullptr;
}

TEST_F(DamageTest, BodyWeaponCopiesTheDefinition) {
    Character* c = rig_->character;
    WeaponDefinition fist;
    fist.name = String::FromCString("fist");
    fist.kind = kWeaponMelee;
    c->SetBodyWeapon(fist);
    EXPECT_TRUE(rules_.probes.empty());
    EXPECT_EQ(c->bodyWeapon.kind, kWeaponMelee);
    EXPECT_TRUE(c->bodyWeapon.name.Equals(TextRef("fist")));
    EXPECT_EQ(c->state.attackStart, 1);
    WeaponDefinition bomb;
    // Only a non-null marker: it points at the weapon itself, not at an explosion, so nothing may
    // read through it.
    bomb.explosion = reinterpret_cast<const model::ExplosionDefinition*>(&bomb);
    c->SetBodyWeapon(bomb);
    ASSERT_EQ(rules_.probes.size(), 1u);
    // The rules receive the caller's definition, not the copy kept in bodyWeapon.
    EXPECT_EQ(rules_.probes[0], &bomb);
}

TEST_F(DamageTest, ACommandsHitReactionQueuesThroughTheControlHooks) {
    SetReactions({{2, "light_hit"}});
    Character* c = rig_->character;
    // The rig installs its own hooks; the real control hooks stand in for this test and are
    // swapped back at its end.
    c->hooks = &CharacterControlHooks();
    // ApplyControl below addresses the binding by index 0, so this must be the package's first.
    InputBinding* binding =
        new (&rig_->package.inputBindings[rig_->package.inputBindings.Grow(1)]) InputBinding();
    binding->command = String::FromCString("hard_hit");
    binding->kind = kBindingCommand;
    SetReactions({{2, "light_hit"}, {5, "hard_hit"}});
    c->DropAllCommands();
    c->ApplyControl(0, true);  // "hard_hit" names the type-5 reaction
    ASSERT_EQ(c->state.commands.count, 1);
    EXPECT_EQ(c->state.commands[0].group, rig_->Group("hard_hit"));
    // No volume was struck, since the hit comes from a command; Hit would have left 4 here.
    EXPECT_EQ(c->lastHit.volumeCode, -1);
    c->hooks = &rig_->hooks;
}
