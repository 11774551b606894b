// The stand-in scene's level objects and its shot: the bonus crate, the mine
// and the barrel take their kinds and data from the demo's element table
// and come back from a save through their kinds' save data; the shot kills
// a crate whose type gives it health, its blood reaches the wall through
// the blood queue and a scorch mark is left where it landed.
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "character/handler_kinds.h"
#include "character/rules_link.h"
#include "demo/demo_decals.h"
#include "demo/demo_objects.h"
#include "demo/demo_physics.h"
#include "demo/stand_in_fixture.h"
#include "geometry/decal_set.h"
#include "model/instance/health_trigger.h"
#include "model/instance/model_game_data.h"
#include "model/instance/model_instance.h"
#include "runtime/content/model_catalog.h"
#include "runtime/files/memory_stream.h"

namespace {

#ifdef DEMO_DATA_FOLDER

// Rules that know the ammunition, so that a bonus's items survive a save.
class AmmunitionRules : public character::RulesLink {
public:
    const model::WeaponDefinition* LoadWeapon(TextRef) override { return nullptr; }
    int32_t FindItemId(TextRef name) override {
        return std::string(name.data, size_t(name.length)) == "ammo" ? 0 : -1;
    }
    TextRef ItemName(int32_t id) override { return id == 0 ? TextRef("ammo") : TextRef(); }
};

std::string Name(const model::ModelInstance* m) {
    const TextRef name = g_dataContext.models->ElementName(m->element->index);
    return std::string(name.data, size_t(name.length));
}

// The model's state saved through its kind's data, then read back into
// fresh data and applied to the model.
void SaveAndRestore(model::ModelInstance* m, const char* kind, const std::function<void()>& spoil) {
    const shell::ModelHandlerType* row = character::HandlerKind(TextRef(kind));
    ASSERT_NE(row, nullptr);
    std::unique_ptr<model::ModelGameData> saved(
        static_cast<model::ModelGameData*>(row->createGameData(nullptr)));
    ASSERT_NE(saved, nullptr);
    saved->Capture(m);
    MemoryStream stream;
    ASSERT_TRUE(saved->Write(stream));
    spoil();
    stream.SetPosition(0);
    std::unique_ptr<model::ModelGameData> restored(
        static_cast<model::ModelGameData*>(row->createGameData(nullptr)));
    ASSERT_TRUE(restored->Read(stream));
    EXPECT_EQ(stream.position, stream.size);
    restored->scene = m->scene;
    EXPECT_EQ(restored->Apply(m), m);
}

TEST_F(StandInSceneTest, ObjectsTakeTheirKindsAndComeBackFromASave) {
    AmmunitionRules rules;
    character::RulesLink* previous = character::SetRulesLink(&rules);
    scene.Step();
    ASSERT_TRUE(scene.Loaded());
    DemoObjects* objects = scene.objects;
    ASSERT_NE(objects, nullptr);
    ASSERT_NE(objects->bonus, nullptr);
    ASSERT_NE(objects->mine, nullptr);
    ASSERT_NE(objects->barrel, nullptr);
    EXPECT_EQ(Name(objects->bonus), "models\\bonus_crate");

    ASSERT_TRUE(character::IsBonusHandler(objects->bonus->handler));
    auto* bonus = static_cast<character::BonusHandler*>(objects->bonus->handler);
    ASSERT_NE(bonus->contents, nullptr);
    ASSERT_EQ(bonus->contents->items.size(), 1u);
    EXPECT_TRUE(bonus->contents->items[0].name.Equals(TextRef("ammo")));
    EXPECT_EQ(bonus->contents->items[0].count, character::kInfiniteCount);
    EXPECT_TRUE(bonus->contents->mainItem.name.Equals(TextRef("ammo")));
    EXPECT_TRUE(bonus->displayUi.Equals(TextRef("Ammunition")));

    ASSERT_TRUE(character::IsMineHandler(objects->mine->handler));
    auto* mine = static_cast<character::MineHandler*>(objects->mine->handler);
    EXPECT_EQ(mine->r0, 0.4f);
    EXPECT_EQ(mine->r1, 1.5f);
    EXPECT_EQ(mine->timer, 1.0f);
    // A section's rows give their numbers as the rows' values.
    ASSERT_NE(mine->Trigger(), nullptr);
    EXPECT_EQ(mine->Trigger()->health, 5.0f);

    ASSERT_TRUE(character::IsBarrelHandler(objects->barrel->handler));
    auto* barrel = static_cast<character::BarrelHandler*>(objects->barrel->handler);
    ASSERT_NE(barrel->Trigger(), nullptr);
    EXPECT_EQ(barrel->Trigger()->health, 20.0f);
    // The stand-in rules know no volume weapon: no fire yet.
    EXPECT_EQ(barrel->fire, nullptr);
    EXPECT_EQ(barrel->fireActive, 1);

    SaveAndRestore(objects->bonus, "bonus", [&] { bonus->contents->items.clear(); });
    ASSERT_EQ(bonus->contents->items.size(), 1u);
    EXPECT_EQ(bonus->contents->items[0].count, character::kInfiniteCount);
    EXPECT_TRUE(bonus->contents->mainItem.name.Equals(TextRef("ammo")));

    mine->Trigger()->health = 3.5f;
    SaveAndRestore(objects->mine, "mine", [&] { mine->Trigger()->health = 1.0f; });
    EXPECT_EQ(mine->Trigger()->health, 3.5f);

    barrel->fireActive = 0;
    SaveAndRestore(objects->barrel, "barrel_flame", [&] { barrel->fireActive = 1; });
    EXPECT_EQ(barrel->fireActive, 0);
    character::SetRulesLink(previous);
}

TEST_F(StandInSceneTest, TheShotKillsTheCrateAndBloodiesTheWall) {
    scene.Step();
    ASSERT_TRUE(scene.Loaded());
    DemoObjects* objects = scene.objects;
    ASSERT_NE(objects, nullptr);
    model::ModelInstance* crate = objects->target;
    ASSERT_NE(crate, nullptr);
    EXPECT_EQ(Name(crate), "models\\crate");
    // The element table's "damage" is the crate's health.
    ASSERT_NE(crate->handler->Trigger(), nullptr);
    EXPECT_EQ(crate->handler->Trigger()->health, 30.0f);
    const int32_t drawn = scene.DemoInstanceCount();
    while (objects->frame < kObjectHitFrame - 1) scene.Step();
    EXPECT_EQ(crate->flags & model::kModelDead, 0u);
    scene.Step();  // the shot
    EXPECT_NE(crate->flags & model::kModelDead, 0u);
    EXPECT_EQ(crate->handler->Trigger()->health, 30.0f - kShotDamage);
    DemoPhysics& physics = scene.Physics();
    EXPECT_GT(physics.bloodQueue.count, 0);
    // Three commands a step: the blood is on the wall within two more.
    for (int i = 0; i < 3 && physics.bloodQueue.count > 0; ++i) scene.Step();
    EXPECT_EQ(physics.bloodQueue.count, 0);
    EXPECT_GT(objects->splats, 0);
    ASSERT_NE(objects->splatTarget, nullptr);
    ASSERT_NE(objects->splatTarget->part->decals, nullptr);
    EXPECT_GT(objects->splatTarget->part->decals->records.count, 0);
    // The mark: a scorch model at the wall's face, drawn by the scene.
    ASSERT_NE(objects->mark, nullptr);
    const std::string mark = Name(objects->mark);
    EXPECT_TRUE(mark == "models\\scorch_a" || mark == "models\\scorch_b") << mark;
    EXPECT_GT(objects->mark->renderParts.count, 0);
    const Transform3d* at = objects->mark->RootTransform();
    ASSERT_NE(at, nullptr);
    EXPECT_NEAR(at->translation.y, kBloodAim.y, 0.05);
    ASSERT_NE(objects->drawnMark, nullptr);
    EXPECT_EQ(scene.DemoInstanceCount(), drawn + 1);
}

#endif

}  // namespace
