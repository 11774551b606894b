// Blade trails in the stand-in scene: its model side hands the scene's light
// state to melee, so a character swung in the scene leaves its trail in the
// light state the effect passes draw, sampled once a frame; the deckhand's
// y-up frame hands none.
#include <vector>

#include "character/character.h"
#include "demo/demo_deckhand.h"
#include "demo/stand_in_fixture.h"
#include "effects/editors/effect_editors.h"
#include "effects/trails/motion_trail.h"
#include "effects/trails/trail_source.h"
#include "model/instance/model_instance.h"
#include "runtime/content/model_catalog.h"

namespace {

#ifdef DEMO_DATA_FOLDER

TEST_F(StandInSceneTest, TheScenesLightStateReachesMelee) {
    scene.Step();
    EXPECT_EQ(scene.modelScene.LightState(), &scene.lightState);
    ASSERT_NE(scene.deckhandFrame, nullptr);
    EXPECT_EQ(scene.deckhandFrame->LightState(), nullptr);

    // A deckhand of the scene's own model world with a blade along its
    // root joint's y, swinging a weapon whose trail has an effect.
    ModelCatalog* catalog = g_dataContext.models;
    ASSERT_NE(catalog, nullptr);
    const int32_t kind = catalog->Lists()->characterNames.Find("deckhand");
    character::Character* c = character::Character::Create(&scene.modelScene, kind);
    ASSERT_NE(c, nullptr);
    ASSERT_NE(c->model, nullptr);
    const int32_t at = c->bladeLinks.Grow(1);
    ASSERT_GE(at, 0);
    character::BladeLink* blade = new (&c->bladeLinks[at]) character::BladeLink();
    blade->name = String::FromCString("sword");
    blade->position = {0.0f, 0.2f, 0.0f};
    blade->secondPoint = {0.0f, 1.2f, 0.0f};
    blade->joint = 0;
    blade->blade = 1;
    effects::TrailEditor definition;
    model::WeaponDefinition weapon;
    weapon.kind = model::kWeaponMelee;
    weapon.bladeName = String::FromCString("sword");
    weapon.trailEffect = &definition;
    c->SetBodyWeapon(weapon);
    c->StartBlades();
    ASSERT_EQ(scene.lightState.trails.count, 1);
    effects::MotionTrail* trail = scene.lightState.trails[0];
    EXPECT_EQ(trail, blade->trail->trail);
    EXPECT_EQ(trail->state, effects::kTrailRunning);

    // The scene's frame samples it where the blade is.
    scene.Step();
    ASSERT_EQ(trail->count, 1);
    EXPECT_EQ(scene.lightState.liveTrails, 1);
    const Transform3d* joint = c->model->JointTransform(0);
    ASSERT_NE(joint, nullptr);
    Vector3f tip = blade->secondPoint;
    joint->TransformPoint(tip);
    EXPECT_EQ(trail->pointB[0].x, tip.x);
    EXPECT_EQ(trail->pointB[0].y, tip.y);
    EXPECT_EQ(trail->pointB[0].z, tip.z);

    // The character leaves: its trail leaves the scene's list with it.
    c->Remove();
    EXPECT_EQ(scene.lightState.trails.count, 0);
    model::ModelScene& models = scene.modelScene;
    while (model::DeferredNode* node = models.deferredDeletes.first) {
        models.deferredDeletes.Unlink(*node);
        node->object->IsReleasable();
        delete node->object;
    }
    while (models.removed.first != nullptr) {
        model::ModelInstance* m = models.removed.first->model;
        models.removed.Unlink(*models.removed.first);
        model::ModelInstance::Destroy(m);
    }
}

#endif

}  // namespace
