// Damage on models with physics bodies: a character's slot models let go
// when its own bodies take over (pushed, timed by the blood setting, left
// to the scene's trigger), and the geometry of the bodies under a joint
// mask switched off and on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../model/body/body_fixture.h"
#include "character/character.h"
#include "character/character_package.h"
#include "effects/game_settings.h"
#include "geometry/model_part_state.h"
#include "model/animation/clip_sequence.h"

using namespace character;

namespace {

// A scene that writes down the timed models and answers whether a model
// is held by a scene trigger.
class TimedScene : public test_support::FakeModelScene {
public:
    void AddTimedInstance(ModelInstance* model, float duration) override {
        timed.push_back({model, duration});
    }
    bool HasSceneTrigger(const ModelInstance* model) override {
        for (const ModelInstance* m : triggered)
            if (m == model) return true;
        return false;
    }

    struct Timed {
        ModelInstance* model;
        float duration;
    };
    std::vector<Timed> timed;
    std::vector<const ModelInstance*> triggered;
};

class BloodOff : public effects::GameSettings {
public:
    bool BloodEnabled() const override { return false; }
};

tools::ModelDesc Box() {
    tools::ModelDesc m;
    m.joints = {{"root"}};
    m.bodies = {{8, 18, 0, -1, 0, {{kBodyShapeBox, tools::kIdentity, {0.5f, 0.5f, 0.5f}, 0, 4}}}};
    return m;
}

// A box on each joint of the arm.
tools::ModelDesc Limbs() {
    tools::ModelDesc m = ArmModel();
    for (int32_t j = 0; j < 3; ++j)
        m.bodies.push_back(
            {8, 18, 0, -1, j, {{kBodyShapeBox, tools::kIdentity, {0.3f, 0.3f, 0.3f}, 0, 4}}});
    return m;
}

}  // namespace

class DamageBodiesTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        tools::ModelDesc pole;
        pole.joints = {{"base"}};
        tools::ModelDesc cart = ArmModel();
        cart.slotModelNames = {"box", "pole"};
        cart.slots = {{"front", 0}, {"back", 1}, {"top", 0}};
        Install({{"box", Box()}, {"pole", pole}, {"cart", cart}, {"limbs", Limbs()}});
        ASSERT_TRUE(world_.Create(&tree_, &ModelHost()));
        scene_.physics = &world_;
    }
    void TearDown() override {
        scene_.DestroyModels();
        ModelFixture::TearDown();
    }
    ModelInstance* Make(const std::string& name) {
        ModelInstance* m = ModelInstance::Create(&scene_, ElementIndex(name));
        if (m != nullptr) {
            Transform3d at;
            at.SetScaledIdentity(1.0);
            m->handler->SetTransform(at, false);
        }
        return m;
    }

    GeometryTree tree_;
    MotionWorld world_;
    TimedScene scene_;
};

// The character's bodies going over to physics (change 0) let its slot
// models go: one with bodies falls on physics, pushed, and lives 0.5 s with
// blood on, else 0.1 s unless a scene trigger holds it; one without bodies
// is removed. Other changes and a model without slots do what the plain
// handler does. Removals while the scene walks its models leave null
// entries.
TEST_F(DamageBodiesTest, PhysicsToggleLetsTheSlotModelsGo) {
    struct Case {
        const char* name;
        bool blood;
        bool triggered;  // the scene's trigger holds the top box
        float life;      // of each box; 0: none
    } const cases[] = {
        {"blood on", true, false, kDetachedLifeWithBlood},
        {"blood off", false, false, kDetachedLife},
        {"blood off, a scene trigger holds the top box", false, true, kDetachedLife},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BloodOff off;
        const effects::GameSettings* previous = effects::SetGameSettings(c.blood ? nullptr : &off);
        scene_.timed.clear();
        scene_.triggered.clear();
        ModelInstance* cart = Make("cart");
        ASSERT_NE(cart, nullptr);
        ASSERT_EQ(cart->slots.count, 3);
        ModelInstance* held[3] = {cart->slots[0], cart->slots[1], cart->slots[2]};
        for (ModelInstance* m : held) ASSERT_NE(m, nullptr);
        ASSERT_GT(held[0]->bodies.count, 0);
        ASSERT_EQ(held[1]->bodies.count, 0);
        if (c.triggered) scene_.triggered.push_back(held[2]);
        CharacterHandler handler(cart, nullptr);

        handler.OnPhysicsToggle(1);  // not the start of physics: nothing
        EXPECT_EQ(cart->slots[0], held[0]);
        const int32_t count = scene_.models.count;
        scene_.models.iterating = true;
        handler.OnPhysicsToggle(0);
        for (int32_t i = 0; i < 3; ++i) EXPECT_EQ(cart->slots[i], nullptr) << i;
        // The boxes fall on physics; the pole goes.
        for (int32_t i : {0, 2}) {
            EXPECT_NE(held[i]->flags & kModelPhysicsActive, 0u) << i;
            EXPECT_EQ(held[i]->flags & kModelRemoved, 0u) << i;
        }
        EXPECT_NE(held[1]->flags & kModelRemoved, 0u);
        EXPECT_EQ(scene_.models.count, count);
        scene_.models.iterating = false;
        scene_.models.Compact();
        EXPECT_EQ(scene_.models.count, count - 1);

        std::vector<ModelInstance*> timedModels;
        for (const TimedScene::Timed& t : scene_.timed) {
            timedModels.push_back(t.model);
            EXPECT_EQ(t.duration, c.life);
        }
        std::vector<ModelInstance*> expected = {held[0]};
        if (!c.triggered) expected.push_back(held[2]);
        EXPECT_EQ(timedModels, expected);
        // The push set the boxes moving.
        const PhysicsBody* body = held[0]->bodies[0]->odeBody;
        ASSERT_NE(body, nullptr);
        const Vector3d v = BodyLinearVelocity(*body);
        EXPECT_GT(v.x * v.x + v.z * v.z, 0.0);
        EXPECT_EQ(v.y, 0.0);

        scene_.DestroyModels();
        effects::SetGameSettings(previous);
    }
}

// A joint mask switches the geometry of the bodies on the joints it
// covers (a joint is covered when it or a joint above it has weight):
// off marks body and shape and drops the candidate mark; on clears both.
TEST_F(DamageBodiesTest, GeometryMaskSwitchesTheCoveredBodies) {
    ModelInstance* limbs = Make("limbs");
    ASSERT_NE(limbs, nullptr);
    ASSERT_EQ(limbs->bodies.count, 3);
    CharacterPackage package;
    package.model = Element("limbs");
    Character c(&package, nullptr);
    c.model = limbs;
    const float weights[3] = {0.0f, 1.0f, 0.0f};  // the elbow, and the hand below it
    JointMask mask;
    mask.count = 3;
    mask.weights = weights;
    for (ModelBody* body : limbs->bodies) body->candidate = 1;

    c.ActivateGeomMask(&mask, false);
    for (const ModelBody* body : limbs->bodies) {
        SCOPED_TRACE(body->joint);
        const bool covered = body->joint >= 1;
        EXPECT_EQ((body->flags & kBodyGeometryOff) != 0, covered);
        EXPECT_EQ(body->candidate, covered ? 0 : 1);
        if (body->shape != nullptr) {
            EXPECT_EQ((body->shape->collisionFlags & kBodyGeometryOff) != 0, covered);
        }
    }
    c.ActivateGeomMask(nullptr, true);  // no mask covers nothing
    EXPECT_NE(limbs->bodies[2]->flags & kBodyGeometryOff, 0u);
    c.ActivateGeomMask(&mask, true);
    for (const ModelBody* body : limbs->bodies) {
        EXPECT_EQ(body->flags & kBodyGeometryOff, 0u);
        if (body->shape != nullptr) {
            EXPECT_EQ(body->shape->collisionFlags & kBodyGeometryOff, 0u);
        }
    }
    // Without a package or a model nothing is touched.
    Character bare(nullptr, nullptr);
    bare.ActivateGeomMask(&mask, false);
    c.model = nullptr;
}
