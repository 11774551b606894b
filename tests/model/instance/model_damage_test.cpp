// Damage on plain models: the health trigger's weapon answers and damage
// rule, the handler's hit and damage operations over its zone table, the
// death of a model (its slot models fall or go), SetHealth, Kill and the
// impact level.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "model/data/model_fixture.h"
#include "model/instance/damage_info.h"
#include "model/instance/health_trigger.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "runtime/base/mt_random.h"
#include "script/table/table_node.h"
#include "support/model_scene_fake.h"

using namespace model;

namespace {

// Fills in the name, the kind and the armour-breaking value and leaves the other fields at their
// defaults. A DamageInfo refers to its weapon by pointer, so the tests keep the result in a local
// that outlives the record.
WeaponDefinition Weapon(const char* name, int32_t kind, float breakArmor = 0.0f) {
    WeaponDefinition w;
    w.name = String::FromCString(name);
    w.kind = kind;
    w.breakArmor = breakArmor;
    return w;
}

// Adds one entry at the end of the trigger's list; the order of the calls is the order of the
// entries. The placement new constructs the entry in the array's storage first, so the name is
// assigned to a live String.
void AddAnswer(HealthTrigger& trigger, const char* name, uint8_t answer) {
    const int32_t at = trigger.weapons.Grow(1);
    ASSERT_GE(at, 0);
    WeaponAnswer* entry = new (&trigger.weapons[at]) WeaponAnswer();
    entry->answer = answer;
    entry->weapon = String::FromCString(name);
}

}  // namespace

TEST(HealthTriggerTest, AcceptsByMaskOrByList) {
    const WeaponDefinition sword = Weapon("sword", kWeaponMelee);
    const WeaponDefinition gun = Weapon("gun", kWeaponShell);
    const WeaponDefinition odd = Weapon("odd", 33);  // kind 33 tests bit 1
    struct Case {
        uint32_t mask;
        std::vector<std::pair<const char*, uint8_t>> list;
        const WeaponDefinition* weapon;
        bool accepts;
    };
    // With no list and mask 0 everything is accepted, even a null weapon. A non-zero mask needs a
    // weapon whose bit is set, and the kind wraps at 32: 33 & 31 = 1, so the odd weapon passes
    // under the shell mask.
    const Case cases[] = {
        {0, {}, &sword, true},
        {0, {}, nullptr, true},
        {1u << kWeaponShell, {}, &sword, false},
        {1u << kWeaponShell, {}, &gun, true},
        {1u << kWeaponShell, {}, &odd, true},
        {1u << kWeaponMelee, {}, nullptr, false},
        // A list replaces the mask: an unlisted weapon is refused.
        {0, {{"gun", 1}}, &sword, false},
        {1u << kWeaponMelee, {{"gun", 1}}, &sword, false},
        {0, {{"sword", 1}}, &sword, true},
        {0, {{"sword", 0}}, &sword, false},
        // The last entry of the name answers.
        {0, {{"sword", 0}, {"gun", 0}, {"sword", 1}}, &sword, true},
        {0, {{"sword", 1}, {"sword", 0}}, &sword, false},
        {0, {{"sword", 1}}, nullptr, false},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        // A new trigger for each case keeps one case's entries out of the next.
        HealthTrigger trigger;
        trigger.weaponMask = cases[i].mask;
        for (const auto& [name, answer] : cases[i].list) AddAnswer(trigger, name, answer);
        EXPECT_EQ(trigger.Accepts(cases[i].weapon), cases[i].accepts);
    }
}

TEST(HealthTriggerTest, ApplyDamageNeedsLifeAndBothMinimums) {
    struct Case {
        float health, minArmor, minBody, armor, body, damage, after;
    };
    // A hit that falls short of either minimum leaves the health untouched, so 1.9 against 2 keeps
    // 10, while a hit that meets both takes the full damage: 10 - 4 = 6.
    const Case cases[] = {
        {10, 0, 0, 0, 0, 4, 6},
        {10, 2, 0, 2, 0, 4, 6},  // armour equal to the minimum
                                 // breaks it
        {10, 2, 0, 1.9f, 0, 4, 10},
        {10, 0, 3, 0, 3, 4, 6},
        {10, 0, 3, 0, 2.5f, 4, 10},
        {-0.5f, 0, 0, 0, 0, 4, -0.5f},  // already dead
        {0, 0, 0, 0, 0, 4, -4},         // 0 is still alive
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const Case& c = cases[i];
        HealthTrigger trigger;
        trigger.health = c.health;
        trigger.minimumBreakArmor = c.minArmor;
        trigger.minimumBreakBody = c.minBody;
        // The armour value reaches the trigger through the weapon and the body value through the
        // damage record, so each case has to fill both objects.
        const WeaponDefinition w = Weapon("w", kWeaponShell, c.armor);
        DamageInfo d;
        d.weapon = &w;
        d.breakBody.value = c.body;
        d.damage.value = c.damage;
        trigger.ApplyDamage(d);
        EXPECT_EQ(trigger.health, c.after);
    }
}

TEST(DamageInfoTest, FromWeaponRollsBetweenTheBounds) {
    WeaponDefinition w = Weapon("axe", kWeaponMelee);
    w.minimumDamage = 5.0f;
    w.maximumDamage = 9.0f;
    w.breakBody = 2.5f;
    w.hitType = 4;
    runtime::g_random.Seed(77);
    // The copy is taken after seeding and before the roll, so its next draw repeats the one
    // FromWeapon uses.
    runtime::MtRandom copy = runtime::g_random;
    const DamageInfo d = DamageInfo::FromWeapon(w);
    const double u = copy.Next() * 2.3283064370807974e-10;
    // The damage is the minimum plus u times the span 9 - 5 = 4; a u of 0.5 would give 7.
    EXPECT_FLOAT_EQ(d.damage.value, float(5.0 + u * 4.0));
    EXPECT_EQ(d.damage.type, script::kScriptNumber);
    EXPECT_EQ(d.breakBody.value, 2.5f);
    EXPECT_EQ(d.breakBody.type, script::kScriptNumber);
    EXPECT_EQ(d.hitType, 4);
    EXPECT_EQ(d.weapon, &w);
    EXPECT_EQ(d.outcome, kHitApplies);
    EXPECT_EQ(d.volumeCode, -1);
    EXPECT_EQ(d.attacker, nullptr);
}

// Fixture with three installed models: a crate with two named part groups, a bare pole, and a cart
// whose two slots are both filled with poles when it is created. The tests drive them through a
// fake scene that keeps live and removed models in separate lists.
class ModelDamageTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        tools::ModelDesc crate = ArmModel();
        crate.partGroupNames = {"lid", "body"};
        tools::ModelDesc pole;
        pole.joints = {{"base"}};
        tools::ModelDesc cart = ArmModel();
        cart.slotModelNames = {"pole"};
        cart.slots = {{"front", 0}, {"back", 0}};
        Install({{"crate", crate}, {"pole", pole}, {"cart", cart}});
    }
    void TearDown() override {
        // The model list can hold null entries, since a removal during a walk leaves one in place
        // of the model.
        for (ModelInstance* m : scene_.Models())
            if (m != nullptr) ModelInstance::Destroy(m);
        for (ModelInstance* m : scene_.Removed()) {
            // The link is a member of the model itself, so it leaves the removed list before the
            // model is destroyed.
            scene_.removed.Unlink(m->removal);
            ModelInstance::Destroy(m);
        }
        ModelFixture::TearDown();
    }
    // Gives null both for an unknown name and for a failed creation, so each caller asserts the
    // result before using it.
    ModelInstance* Make(const char* name) {
        const LoadedElement* element = Element(name);
        return element != nullptr ? ModelInstance::Create(&scene_, element->index) : nullptr;
    }

    test_support::FakeModelScene scene_;
};

TEST_F(ModelDamageTest, HitsCountByZoneAndTrigger) {
    ModelInstance* m = Make("crate");
    ASSERT_NE(m, nullptr);
    ModelHandler* h = m->handler;
    ASSERT_EQ(h->ZoneCount(), 2);
    DamageZone* body = h->MutableZone(1);
    // The filters whose kind matches the weapon multiply together: for the gun 8 x 0.5 x 0.25 = 1,
    // and the melee factor 3 is passed over. The count is stored apart from the array and has to
    // match its length.
    body->filters =
        new WeaponFilter[3]{{kWeaponShell, 0.5f}, {kWeaponMelee, 3.0f}, {kWeaponShell, 0.25f}};
    body->filterCount = 3;
    h->MutableZone(0)->flags = kZoneInvulnerable;
    const WeaponDefinition gun = Weapon("gun", kWeaponShell);
    struct Case {
        int32_t volume;
        int32_t outcome;
        float damage;
    };
    const Case cases[] = {
        {-1, kHitApplies, 8.0f}, {0, kHitBlocked, 8.0f},
        {1, kHitApplies, 1.0f},  // both shell factors apply
        {2, kHitApplies, 8.0f},  // outside the table: no zone
        {-7, kHitApplies, 8.0f},
    };
    // The crate has no trigger yet, so the zone alone decides here. An invulnerable zone changes
    // the outcome but leaves the damage at 8.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.volume);
        DamageInfo d;
        d.weapon = &gun;
        d.damage.value = 8.0f;
        d.volumeCode = c.volume;
        h->OnHit(d);
        EXPECT_EQ(d.outcome, c.outcome);
        EXPECT_EQ(d.damage.value, c.damage);
    }

    // A trigger that refuses the weapon makes the hit immune.
    h->SetHealth(5.0f);
    // The trigger exists only because SetHealth has just made it. The record below keeps its
    // default volume code of -1, so no zone takes part and the refusal comes from the mask.
    h->Trigger()->weaponMask = 1u << kWeaponMelee;
    DamageInfo d;
    d.weapon = &gun;
    h->OnHit(d);
    EXPECT_EQ(d.outcome, kHitImmune);
}

TEST_F(ModelDamageTest, BreakBodyAddsUpWithinOneSecond) {
    ModelInstance* m = Make("crate");
    ASSERT_NE(m, nullptr);
    ModelHandler* h = m->handler;
    h->SetHealth(100.0f);
    const WeaponDefinition axe = Weapon("axe", kWeaponMelee);
    // Plays one hit in the order the handler expects: OnHit settles the outcome and adds any
    // carried break body, then OnDamage runs only if the hit applies. The returned value is the
    // break body after that addition.
    const auto hit = [&](double time, float breakBody) {
        m->time.time = time;
        DamageInfo d;
        d.weapon = &axe;
        d.damage.value = 1.0f;
        d.breakBody.value = breakBody;
        h->OnHit(d);
        if (d.outcome == kHitApplies) h->OnDamage(d);
        return d.breakBody.value;
    };
    EXPECT_EQ(hit(10.0, 2.0f), 2.0f);
    EXPECT_EQ(h->Trigger()->lastHitTime, 10.0);
    EXPECT_EQ(hit(10.5, 3.0f), 5.0f);  // 2 carried over
    EXPECT_EQ(h->Trigger()->lastBreakBody, 5.0f);
    EXPECT_EQ(hit(11.0, 0.0f), 0.0f);  // no break body: nothing added or kept
    // The zero hit at 11.0 leaves the stored time at 10.5. The next hit at 11.5 is therefore
    // exactly 1.0 later, which is no longer within the second, and its value stays 1 instead of
    // becoming 6.
    EXPECT_EQ(h->Trigger()->lastHitTime, 10.5);
    EXPECT_EQ(hit(11.5, 1.0f), 1.0f);  // a second or more: alone
    // All four hits cost one point each, including the one without break body, because the
    // trigger's body minimum lets 0 through.
    EXPECT_EQ(h->Trigger()->health, 96.0f);
}

TEST_F(ModelDamageTest, DamageKillsBelowZeroOnce) {
    ModelInstance* m = Make("crate");
    ASSERT_NE(m, nullptr);
    ModelHandler* h = m->handler;
    DamageInfo d;
    d.damage.value = 3.0f;
    h->OnDamage(d);  // no trigger: nothing
    EXPECT_EQ(m->flags & kModelDead, 0u);
    h->SetHealth(2.0f);
    // 2 - 3 = -1 is below zero, so this call also marks the model dead. The same record sent again
    // leaves -1 rather than -4.
    h->OnDamage(d);
    EXPECT_EQ(h->Trigger()->health, -1.0f);
    EXPECT_NE(m->flags & kModelDead, 0u);
    h->OnDamage(d);  // dead: no more damage
    EXPECT_EQ(h->Trigger()->health, -1.0f);
}

TEST_F(ModelDamageTest, SetHealthBelowZeroMakesTheTriggerAndKills) {
    ModelInstance* m = Make("crate");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->handler->Trigger(), nullptr);
    // A negative value kills at once, with no damage record involved. The trigger made on the way
    // has factor 1 and mask 0, which puts no limit on weapon kinds.
    m->handler->SetHealth(-1.0f);
    const HealthTrigger* t = m->handler->Trigger();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->health, -1.0f);
    EXPECT_EQ(t->factor, 1.0f);
    EXPECT_EQ(t->weaponMask, 0u);
    EXPECT_NE(m->flags & kModelDead, 0u);
    EXPECT_EQ(m->flags & kModelRemoved, 0u);  // dead, still in the scene
}

TEST_F(ModelDamageTest, DeathEmptiesTheSlotsWhileTheSceneWalks) {
    ModelInstance* cart = Make("cart");
    ASSERT_NE(cart, nullptr);
    ASSERT_EQ(cart->slots.count, 2);
    // Death clears the slots, so the pointers are saved first. Removal does not free the models,
    // and their flags can still be read afterwards; TearDown destroys them from the removed list.
    ModelInstance* held[2] = {cart->slots[0], cart->slots[1]};
    ASSERT_NE(held[0], nullptr);
    ASSERT_NE(held[1], nullptr);
    const int32_t count = scene_.models.count;
    const int32_t cartIndex = scene_.models.IndexOf(cart);
    // While this flag is set, a removal must not shift the entries, or a loop over the list would
    // skip models or run past its end.
    scene_.models.iterating = true;
    cart->handler->OnPhysicsToggle(1);  // a set flag does nothing
    EXPECT_EQ(cart->slots[0], held[0]);
    cart->handler->Die();
    EXPECT_NE(cart->flags & kModelDead, 0u);
    for (int32_t i = 0; i < 2; ++i) {
        EXPECT_EQ(cart->slots[i], nullptr);
        // Without bodies a detached model goes.
        EXPECT_NE(held[i]->flags & kModelRemoved, 0u);
    }
    // The walk's indices stay valid: the removed models left null entries.
    EXPECT_EQ(scene_.models.count, count);
    EXPECT_EQ(scene_.models.IndexOf(cart), cartIndex);
    // The walk has to be over before Compact, which closes the two gaps left by the poles and
    // changes the indices.
    scene_.models.iterating = false;
    scene_.models.Compact();
    EXPECT_EQ(scene_.models.count, count - 2);
}

TEST_F(ModelDamageTest, KillRemovesOrDefers) {
    ModelInstance* plain = Make("crate");
    ModelInstance* guarded = Make("crate");
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(guarded, nullptr);
    // With true, Kill only records the request; the model stays in the scene until
    // ApplyPendingFlags carries it out.
    plain->Kill(true);
    EXPECT_NE(plain->flags & kModelKillPending, 0u);
    EXPECT_EQ(plain->flags & kModelRemoved, 0u);
    plain->ApplyPendingFlags();  // the end-of-frame pass
    EXPECT_NE(plain->flags & kModelRemoved, 0u);
    // SetHealth gives this crate a trigger, which the plain one lacks, and Kill(false) then leaves
    // it in the scene.
    guarded->handler->SetHealth(3.0f);
    guarded->Kill(false);  // runs its "kill" entry (none here) and stays
    EXPECT_EQ(guarded->flags & kModelRemoved, 0u);
}

TEST_F(ModelDamageTest, RaiseImpact) {
    ModelInstance* m = Make("crate");
    ASSERT_NE(m, nullptr);
    runtime::g_random.Seed(5);
    runtime::MtRandom copy = runtime::g_random;
    // Each call moves the copy on by one draw, so it must be called once for each draw RaiseImpact
    // makes, in the same order.
    const auto unit = [&] { return copy.Next() * 2.3283064370807974e-10; };
    m->impactLevel = 0.2f;
    m->RaiseImpact(1.0f, 0.0f);  // a random level in [0.2, 1)
    EXPECT_FLOAT_EQ(m->impactLevel, float(0.2 + unit() * (1.0 - 0.2f)));
    m->impactLevel = 0.1f;
    m->RaiseImpact(2.0f, 1.5f);  // the random level, then at least 1.5
    const float drawn = float(0.1f + unit() * (2.0 - 0.1f));
    // The second argument is a lower limit applied after the draw: a drawn 0.9 becomes 1.5, while
    // 1.8 stays.
    EXPECT_FLOAT_EQ(m->impactLevel, drawn > 1.5f ? drawn : 1.5f);
    m->impactLevel = 3.0f;
    m->RaiseImpact(2.0f, 5.0f);  // above the value: no draw, no change
    EXPECT_EQ(m->impactLevel, 3.0f);
    // Equal draw counts show that the last call took no random number, even though its lower limit
    // of 5 is above the current level of 3.
    EXPECT_EQ(runtime::g_random.Draws(), copy.Draws());
}

// The trigger from the type's data node: "damage" gives the health and
// "break_body" the body minimum, each as the cell's own number or as the
// first unnamed value of a row (as a section's rows give them); a text, an
// empty row or a missing entry gives 0, and neither entry makes no trigger.
TEST_F(ModelDamageTest, TriggerFromTheTypesNumbersInEitherForm) {
    enum Form { kNone, kNumber, kRow, kRowText, kEmptyRow };
    struct Case {
        Form damage, breakBody;
        bool trigger;
        float health, minimumBreakBody;
    } const cases[] = {
        {kNone, kNone, false, 0, 0},        {kNumber, kNone, true, 30, 0},
        {kRow, kNone, true, 30, 0},         {kRow, kRow, true, 30, 2},
        {kNone, kNumber, true, 0, 2},       {kRowText, kNone, true, 0, 0},
        {kEmptyRow, kEmptyRow, true, 0, 0},
    };
    LoadedElement* crate = Element("crate");
    ASSERT_NE(crate, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(int(&c - cases));
        script::TableNode node;
        // Builds one entry in the requested form. kNone adds no cell at all, whereas kEmptyRow
        // adds a cell with neither value nor children, and that is still enough for a trigger to
        // be made.
        const auto add = [&](const char* name, Form form, float number) {
            if (form == kNone) return;
            script::TableNode* cell = node.AppendChild(String::FromCString(name));
            if (form == kNumber) {
                cell->value.type = script::kScriptNumber;
                cell->value.number = number;
                return;
            }
            if (form == kEmptyRow) return;
            // A row: a named cell first, then the unnamed value.
            script::TableNode* named = cell->AppendChild(String::FromCString("note"));
            // The 99 is a decoy: a reader that took the first child whatever its name would give
            // 99 instead of 30 or 2.
            named->value.type = script::kScriptNumber;
            named->value.number = 99.0f;
            script::TableNode* value = cell->AppendChild(String());
            if (form == kRowText) {
                value->value.SetString(TextRef("thirty"));
            } else {
                value->value.type = script::kScriptNumber;
                value->value.number = number;
            }
        };
        add("damage", c.damage, 30.0f);
        add("break_body", c.breakBody, 2.0f);
        // The row is set before Make because the trigger is built from it while the model is being
        // created. The cast is needed since the type holds its row under another pointer type.
        ASSERT_TRUE(crate->type->row.Set(reinterpret_cast<CatalogTableRow*>(&node)));
        ModelInstance* m = Make("crate");
        ASSERT_NE(m, nullptr);
        const HealthTrigger* t = m->handler->Trigger();
        ASSERT_EQ(t != nullptr, c.trigger);
        if (t != nullptr) {
            EXPECT_EQ(t->health, c.health);
            EXPECT_EQ(t->minimumBreakBody, c.minimumBreakBody);
        }
        ModelInstance::Destroy(m);
        scene_.models.Compact();
        // The node is local to this round, so the row is cleared before the node goes out of
        // scope, and after the model made from it is destroyed.
        crate->type->row.Clear();
    }
}
