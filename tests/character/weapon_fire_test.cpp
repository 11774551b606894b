// Aim and fire on models the model block writer built, in a real geometry
// tree: the aim ray against ODE's ray-capsule collider, the shot's muzzle,
// target, sound, flash, shell and muzzle light, and what the rules and the
// drivers are told.
#include <gtest/gtest.h>
#include <ode/ode.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "character/character.h"
#include "character/character_package.h"
#include "character/query_filters.h"
#include "character/rules_link.h"
#include "character/sound_link.h"
#include "character/weapon_fire.h"
#include "effects/game_settings.h"
#include "effects/lights/scene_lights.h"
#include "geometry/geometry_tree.h"
#include "geometry/physics/ode_world.h"
#include "geometry/scene_light.h"
#include "model/data/model_fixture.h"
#include "model/data/model_view.h"
#include "model/data/skeleton_view.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "model/link/object_link.h"
#include "model/model_light_track.h"
#include "runtime/base/mt_random.h"
#include "runtime/content/data_context.h"
#include "runtime/content/material_set.h"
#include "support/level_shape.h"
#include "support/model_scene_fake.h"
#include "support/ode_capsule_reference.h"
#include "support/script_compile.h"

using namespace character;

namespace {

using test_support::OdeRayCapsule;
using test_support::SegmentDistance;

// A looping voice the automatic fire holds; it plays until stopped.
class HeldVoice : public SoundSource {
public:
    void SetParams(const float (&)[6]) override {}
    bool IsPlaying() const override { return true; }
    // The voice is a local of the test that uses it, so stopping, releasing and reference counting
    // do nothing; the object's lifetime is the scope it was declared in.
    void StopAndRelease() override {}
    void AddReference() override {}
    void ReleaseReference() override {}
};

// Index of the one entry that Materials builds, used for the wall in the aim test.
constexpr int32_t kPlainMaterial = 0;

// A crew member: capsules on the root (part code 0) and on joint 1 (part
// code 1); material 1 starts hidden and is the root capsule's damage part.
tools::ModelDesc CrewModel() {
    tools::ModelDesc m = ArmModel();
    tools::MeshDesc mesh;
    // The first capsule stands from y 0 to y 1 with radius 0.3, so a level ray at height 0.5 meets
    // its front 0.3 short of the model's position. Its list {1, 2} names the materials that a hit
    // reveals; the second capsule's list is empty, which gives the damage test a capsule that must
    // change nothing.
    mesh.capsules = {{0, {0, 0, 0}, {0, 1, 0}, 0.3f, 0, {1, 2}, -1},
                     {1, {0, 0, 0}, {0, 0.8f, 0}, 0.2f, 1, {}, -1}};
    mesh.subsetCount = 1;
    m.meshes = {mesh};
    m.parts = {{"body", 0, -1, 0}};
    m.materialNames = {"skin", "wound", "torn"};
    // Materials 1 and 2 start hidden and match the first capsule's damage list, so clearing their
    // flags is visible in the block. Material 0 is visible from the start.
    m.materials = {
        {0, {1, 1, 1}, 0}, {kMaterialHidden, {1, 1, 1}, 1}, {kMaterialHidden, {1, 1, 1}, 2}};
    return m;
}

// A gun: "grip" at the root, "fire" half a unit ahead turned so that its
// third axis points along the grip's x, and "flash" a little further; two
// flash parts, two shells and a muzzle light among other names.
tools::ModelDesc GunModel(bool withJoints) {
    tools::ModelDesc m;
    m.joints = {{"grip", -1, tools::kIdentity, 0}};
    if (withJoints) {
        // The twelve numbers are three axes followed by a translation. The third axis is (1, 0,
        // 0), and with the gun placed at (3, 1, 0) the joint lands at (3.1, 1.2, 0.5), the muzzle
        // that the shot tests expect.
        m.joints.push_back({"fire", 0, {0, 0, -1, 0, 1, 0, 1, 0, 0, 0.1f, 0.2f, 0.5f}, 0});
        // This is joint 2 and keeps the grip's axes. At 0.6 along z it is distinct from the "fire"
        // joint, so a flash put on the wrong joint shows up in the position check.
        m.joints.push_back({"flash", 0, {1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0.6f}, 0});
    }
    // The two kinds are interleaved, so a prefix search has to return indices into this list:
    // flashes are 1 and 3, shells 0 and 4, and "smoke" must match neither.
    m.effectNames = {"shell.a", "flash.a", "smoke", "flash.b", "shell.b"};
    m.renderParts.resize(m.effectNames.size());
    for (tools::RenderPartDesc& part : m.renderParts) part.period = 1.0f;
    tools::LightDesc lamp;
    lamp.name = "lamp";
    tools::LightDesc flash = lamp;
    flash.name = "flash_light.a";
    flash.keys = {{0.0f, {0, 0, 0}, {1, 1, 0.5f}}, {1.0f, {0, 0, 0}, {0, 0, 0}}};
    flash.trackLength = 0.1f;
    // The plain lamp comes first so that the muzzle light has index 1; code that simply took the
    // first light would bind the wrong one.
    m.lights = {lamp, flash};
    return m;
}

// Material entries of the global table: plain.
struct Materials {
    std::vector<uint32_t> words;

    Materials() {
        const size_t header = sizeof(MaterialSet) / 4;
        // The buffer gets its full size before any pointer into it is taken, because growing the
        // vector later would move the storage under the set and its entries. Filling with zeros
        // also leaves every field not set below at zero.
        words.assign(header + sizeof(runtime::MaterialEntry) / 4, 0);
        auto* set = reinterpret_cast<MaterialSet*>(words.data());
        // The size is in bytes while the vector counts four-byte words, hence the factor of four.
        set->size = uint32_t(4 * words.size());
        auto* entries = reinterpret_cast<runtime::MaterialEntry*>(words.data() + header);
        entries[0].opacity = 1.0f;
        // The table holds a single entry, which sits directly behind the header in the same
        // buffer, so it lives exactly as long as this object.
        set->materials.Set(1, entries);
    }
    MaterialSet* Set() { return reinterpret_cast<MaterialSet*>(words.data()); }
};

// One FireProjectile call as the rules received it, without its last argument. The pointers are
// compared by identity and are not owned.
struct Shot {
    WeaponState* state;
    Character* character;
    Vector3f muzzle, target;
    float deviation;
};

class RecordingRules : public RulesLink {
public:
    const WeaponDefinition* LoadWeapon(TextRef) override { return nullptr; }
    // Notes the weapon before answering, null included, so a test can check both how often the
    // question was asked and with which weapon. The answer is whatever the test put in mayDamage.
    bool CanDamage(Character*, ModelInstance*, const WeaponDefinition* weapon) override {
        damageAsks.push_back(weapon);
        return mayDamage;
    }
    void FireProjectile(WeaponState* state, Character& character, const Vector3f& muzzle,
                        const Vector3f& target, float deviation, uint32_t) override {
        shots.push_back({state, &character, muzzle, target, deviation});
    }

    bool mayDamage = true;
    std::vector<const WeaponDefinition*> damageAsks;
    std::vector<Shot> shots;
};

class RecordingSounds : public SoundLink {
public:
    bool PlaySoundAtModel(ModelInstance* model, TextRef name) override {
        // The name is copied by its stated length, so the record does not depend on the caller's
        // text staying alive or being terminated.
        played.push_back({model, std::string(name.data, size_t(name.length))});
        return true;
    }
    std::vector<std::pair<ModelInstance*, std::string>> played;
};

// Serves on both sides of a shot: as the shooter's driver it supplies the target point and
// character, and as a target's or bystander's driver it records what it was told. Tests keep it on
// the stack and must take it off the character before it goes out of scope.
class RecordingDriver : public AiDriver {
public:
    void Detach() override {}
    void SetFlag(uint32_t, bool) override {}
    void SetActive(bool) override {}
    void ForgetCharacter(Character*) override {}
    float MinimumWeight() const override { return 0.0f; }
    void SendGoalEvent(int32_t code) override { events.push_back(code); }
    void HearCharacter(Character* shooter) override { heard.push_back(shooter); }
    Vector3f TargetPoint() const override { return target; }
    Character* TargetCharacter() const override { return targetCharacter; }

    Vector3f target = {0.0f, 0.0f, 0.0f};
    Character* targetCharacter = nullptr;
    std::vector<int32_t> events;
    std::vector<Character*> heard;
};

class MuzzleSettings : public effects::GameSettings {
public:
    bool MuzzleLightsEnabled() const override { return on; }
    bool on = true;
};

// A scene with a camera, a clock and a muzzle light of its own.
class FireScene : public test_support::FakeModelScene {
public:
    bool CameraTransform(Transform3d& out) override {
        // Until LookFrom has been called there is no camera; the output is then left untouched and
        // the caller has to go by the false result.
        if (!hasCamera) return false;
        out = camera;
        return true;
    }
    SceneLight* MuzzleLight() override { return &muzzleLight; }
    double SceneTime() override { return time; }

    // A camera at eye looking along direction (unit), y up.
    void LookFrom(const Vector3d& eye, const Vector3d& direction) {
        // The camera's third axis points backwards, against the view, which is why the aim test
        // negates axisZ to get the view direction back.
        Vector3d back = direction;
        back.Negate();
        Vector3d up = {0.0, 1.0, 0.0};
        // The side axis is up cross back. For a view along (1, 0, 0), back is (-1, 0, 0), side
        // becomes (0, 0, 1) and the true up stays (0, 1, 0). A vertical view would make the cross
        // product zero and the scaling below divide by zero, so callers must pass a direction that
        // is not straight up or down.
        Vector3d side = {up.y * back.z - up.z * back.y, up.z * back.x - up.x * back.z,
                         up.x * back.y - up.y * back.x};
        side.Scale(1.0 / std::sqrt(side.LengthSquared()));
        // Back cross side gives an up axis square to both, so the frame stays orthogonal when the
        // view is tilted; the plain y axis would not be.
        const Vector3d trueUp = {back.y * side.z - back.z * side.y,
                                 back.z * side.x - back.x * side.z,
                                 back.x * side.y - back.y * side.x};
        camera.axes.axisX = side;
        camera.axes.axisY = trueUp;
        camera.axes.axisZ = back;
        camera.translation = eye;
        hasCamera = true;
    }

    Transform3d camera;
    bool hasCamera = false;
    SceneLight muzzleLight;
    double time = 0.0;
};

}  // namespace

class WeaponFireTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        scene_.useTree = true;
        tools::ModelDesc many;
        many.joints = {{"grip", -1, tools::kIdentity, 0}};
        // Every third name, starting with index 1, is a smoke, which leaves 40 names beginning
        // with "flash." among the 60. That is more than the 32 a prefix search may return, so the
        // limit is reached. The bare "flash" added afterwards has no dot.
        for (int i = 0; i < 60; ++i)
            many.effectNames.push_back((i % 3 == 1 ? "smoke." : "flash.") + std::to_string(i));
        many.effectNames.push_back("flash");
        // The tests refer to these models by name through ElementIndex and Element, so every model
        // has to be installed here before a test places one.
        Install({{"crew", CrewModel()},
                 {"gun", GunModel(true)},
                 {"stub", GunModel(false)},
                 {"many", many}});
        InstallQueryFilters();
        // The material table, the two links and the settings are global to the process. Each old
        // value is kept so that TearDown can put it back and the next test does not see pointers
        // into this fixture.
        savedMaterials_ = g_dataContext.materials;
        g_dataContext.materials = materials_.Set();
        previousRules_ = SetRulesLink(&rules_);
        previousSounds_ = SetSoundLink(&sounds_);
        previousSettings_ = effects::SetGameSettings(&settings_);
        // The weapon's name doubles as the name of the script global that holds its model, so it
        // has to agree with the variable declared in the weapon model test.
        weapon_.name = String::FromCString("gun");
        weapon_.kind = kWeaponShell;
        weapon_.fireSound = String::FromCString("gun_fire");
        // The two accuracies differ so that the deviation handed to the rules shows which one was
        // used; the player's shot is expected to carry the second, 0.05.
        weapon_.accuracy[0] = 0.01f;
        weapon_.accuracy[1] = 0.05f;
        weaponState_.definition = &weapon_;
    }
    void TearDown() override {
        // The light may still be bound to a gun, so it is released while the models exist. The
        // scene's character list is emptied before the characters are deleted, and the characters
        // go before the models they stand on.
        effects::Release(scene_.muzzleLight);
        scene_.characters.clear();
        level_.clear();
        for (Character* character : characters_) {
            // A script module belongs to a context inside the test body, which is gone by now, so
            // the pointer is cleared before the character is destroyed.
            character->mainModule = nullptr;
            delete character;
        }
        scene_.DestroyModels();
        // The globals are restored in the reverse order of SetUp, after characters and models are
        // gone, so anything torn down above still finds the test's links in place.
        effects::SetGameSettings(previousSettings_);
        SetSoundLink(previousSounds_);
        SetRulesLink(previousRules_);
        g_dataContext.materials = savedMaterials_;
        ModelFixture::TearDown();
    }

    GeometryTree::Group& Group(int32_t g) { return scene_.tree.groups[g]; }

    static Transform3d At(double x, double y, double z) {
        Transform3d t;
        // Scale 1 keeps the axes at unit length; WorldCapsule relies on this when it uses a
        // capsule's radius unscaled.
        t.SetScaledIdentity(1.0);
        t.translation.Set(x, y, z);
        return t;
    }

    ModelInstance* Place(const char* name, const Transform3d& at) {
        ModelInstance* model = ModelInstance::Create(&scene_, ElementIndex(name));
        // Creation can fail and yields null, which is passed on; callers check the result before
        // using it.
        if (model != nullptr) model->SetTransform(at, false);
        return model;
    }

    // A character on a placed crew model.
    Character* Make(const Transform3d& at) {
        ModelInstance* model = ModelInstance::Create(&scene_, ElementIndex("crew"));
        if (model == nullptr) return nullptr;
        auto* character = new Character(&package_, model);
        // The fixture owns the character from here on and deletes it in TearDown, even when a
        // later assertion ends the test early.
        characters_.push_back(character);
        model->SetTransform(at, false);
        return character;
    }

    void Refresh() {
        // Brings the part and bounds groups up to date with what was placed or inserted. The aim
        // tests call this after moving models or adding a wall and before aiming, as the ray is
        // cast against the tree and not against the models themselves.
        for (int32_t g : {kTreeParts, kTreeBounds}) GeometryTree::Refresh(Group(g));
    }

    // Capsule k of the character's model in the world.
    static void WorldCapsule(const Character& c, int32_t k, Vector3d& a, Vector3d& b, double& r) {
        const MeshCapsule& capsule = c.model->parts[0]->mesh->capsules[uint32_t(k)];
        // A negative joint means the capsule is fixed to the model's root; otherwise its end
        // points are given in that joint's frame.
        const Transform3d* joint =
            capsule.joint < 0 ? c.model->RootTransform() : c.model->JointTransform(capsule.joint);
        a = {capsule.a[0], capsule.a[1], capsule.a[2]};
        b = {capsule.b[0], capsule.b[1], capsule.b[2]};
        joint->TransformPointDouble(a);
        joint->TransformPointDouble(b);
        r = capsule.radius;
    }

    FireScene scene_;
    Materials materials_;
    MaterialSet* savedMaterials_ = nullptr;
    RecordingRules rules_;
    RulesLink* previousRules_ = nullptr;
    RecordingSounds sounds_;
    SoundLink* previousSounds_ = nullptr;
    MuzzleSettings settings_;
    const effects::GameSettings* previousSettings_ = nullptr;
    WeaponDefinition weapon_;
    WeaponState weaponState_;
    CharacterPackage package_;
    // Owning pointers: Make fills the list and TearDown deletes what it holds.
    std::vector<Character*> characters_;
    // Keeps the shapes inserted into the geometry tree alive until TearDown.
    std::vector<std::unique_ptr<test_support::LevelShape>> level_;
};

// Random views through a crowd: the aim point lies where ODE's ray first
// enters a capsule of another character, from the start past the aimer; a
// ray that meets none aims 20 units past the start.
TEST_F(WeaponFireTest, AimMeetsTheNearestCapsuleAsOdeDoes) {
    // The reference distances come from ODE itself, which has to be initialised before its
    // collider is called.
    ASSERT_TRUE(InitPhysicsLibrary());
    // A fixed seed repeats the same crowd and views on every run, so a failing "view" number can
    // be looked at again.
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> across(-3.0, 3.0), along(4.0, 12.0);
    Character* aimer = Make(At(0, 0, 0));
    ASSERT_NE(aimer, nullptr);
    std::vector<Character*> crowd;
    for (int i = 0; i < 12; ++i) {
        Character* c = Make(At(along(rng), 0, across(rng)));
        ASSERT_NE(c, nullptr);
        crowd.push_back(c);
    }
    Refresh();
    std::uniform_real_distribution<double> height(-0.5, 2.0);
    int hits = 0, empties = 0;
    for (int i = 0; i < 400; ++i) {
        // The eye is behind the aimer, whose own capsules may therefore lie in the line of sight.
        // Only the crowd enters the expectation, so an aim that struck the aimer would fail.
        const Vector3d eye = {-3.0, 1.5, across(rng) * 0.3};
        Vector3d aimAt = {along(rng), height(rng), across(rng)};
        aimAt.Subtract(eye);
        aimAt.Scale(1.0 / std::sqrt(aimAt.LengthSquared()));
        scene_.LookFrom(eye, aimAt);
        // The start: one unit past the aimer's root along the view.
        Vector3d unit = scene_.camera.axes.axisZ;
        unit.Negate();
        Vector3d toRoot = aimer->model->JointTransform(0)->translation;
        toRoot.Subtract(eye);
        Vector3d start = unit;
        // Projecting the root onto the view gives the distance at which the ray passes the aimer,
        // and one unit is added. With the root at the origin, an eye at (-3, 1.5, 0) looking along
        // +x gives 3 + 1 = 4, so the start is at x = 1, still at the eye's height.
        start.Scale(unit.Dot(toRoot) + 1.0);
        start.Add(eye);

        double expected = -1.0;
        bool inside = false;
        for (Character* c : crowd)
            for (int32_t k = 0; k < 2; ++k) {
                Vector3d a, b;
                double r;
                WorldCapsule(*c, k, a, b, r);
                // Marks views whose start lies in a capsule or within a millesimal margin of its
                // surface. There the first entry point is not well defined, and rounding could
                // decide the outcome, so the view is skipped below.
                inside = inside || SegmentDistance(start, a, b) <= r + 1e-3;
                const double t = OdeRayCapsule(start, unit, a, b, r);
                // A negative result means no hit. Keeping the smallest of the others gives the
                // nearest capsule of the whole crowd, whatever order they are visited in.
                if (t >= 0 && (expected < 0 || t < expected)) expected = t;
            }
        if (inside) continue;
        Vector3f point;
        ASSERT_TRUE(aimer->Aim(point));
        const double distance = expected >= 0 ? expected : double(kAimEmptyDistance);
        (expected >= 0 ? hits : empties)++;
        const Vector3d want = {start.x + distance * unit.x, start.y + distance * unit.y,
                               start.z + distance * unit.z};
        // The tolerance grows with distance because a small error in the view direction moves a
        // far point further: at 20 units it is 0.003.
        EXPECT_NEAR(point.x, want.x, 1e-3 + 1e-4 * distance) << "view " << i;
        EXPECT_NEAR(point.y, want.y, 1e-3 + 1e-4 * distance) << "view " << i;
        EXPECT_NEAR(point.z, want.z, 1e-3 + 1e-4 * distance) << "view " << i;
    }
    // Guards the test itself: if the random views nearly all hit or nearly all missed, one of the
    // two rules would go practically unchecked.
    EXPECT_GT(hits, 50);
    EXPECT_GT(empties, 50);
}

// What the aimed-at character's driver hears, and what geometry in front
// and a missing camera change.
TEST_F(WeaponFireTest, AimTellsTheTargetUnlessGeometryIsInFront) {
    Character* aimer = Make(At(0, 0, 0));
    Character* target = Make(At(6, 0, 0));
    ASSERT_TRUE(aimer && target);
    RecordingDriver driver;
    target->driver = &driver;
    Refresh();
    Vector3f point;
    EXPECT_FALSE(aimer->Aim(point));  // no camera yet

    // The eye is 2 units behind the root, so the ray starts at x = 1 and runs level at y = 0.5. It
    // meets the target's root capsule at 6 - 0.3 = 5.7.
    scene_.LookFrom({-2.0, 0.5, 0.0}, {1.0, 0.0, 0.0});
    struct Row {
        const char* name;
        bool mayDamage;
        bool wall;
        float x;
        std::vector<int32_t> events;
    };
    // A refusal by the rules takes away the event but not the aim point, which stays at 5.7. The
    // wall row must come last, because the wall inserted for it remains in the tree.
    const Row rows[] = {
        {"the capsule's front", true, false, 5.7f, {kGoalEventAimedAt}},
        {"rules refuse the damage", false, false, 5.7f, {}},
        {"a wall in front", true, true, 3.0f, {}},
    };
    for (const Row& row : rows) {
        driver.events.clear();
        rules_.damageAsks.clear();
        rules_.mayDamage = row.mayDamage;
        if (row.wall) {
            // The square stands at x = 3, between the ray's start at 1 and the capsule at 5.7, so
            // the aim point moves to the wall and the target is not told.
            level_.push_back(test_support::LevelSquare(true, 3.0f, 0, kPlainMaterial));
            GeometryTree::Insert(Group(kTreeParts), level_.back()->state.shape);
            Refresh();
        }
        ASSERT_TRUE(aimer->Aim(point)) << row.name;
        EXPECT_NEAR(point.x, row.x, 1e-5) << row.name;
        EXPECT_NEAR(point.y, 0.5f, 1e-6) << row.name;
        EXPECT_EQ(driver.events, row.events) << row.name;
        // The question to the rules is checked just for the rows without a wall: one query per
        // aim, although the target has two capsules.
        if (!row.wall) {
            ASSERT_EQ(rules_.damageAsks.size(), 1u) << row.name;
            EXPECT_EQ(rules_.damageAsks[0], nullptr) << row.name;  // asked without a weapon
        }
    }
    // The driver is a local, while the character lives until TearDown; the link must be cut before
    // this scope ends.
    target->driver = nullptr;
}

// The shot of a player-steered character from a gun in its hand: the
// muzzle from the "fire" joint, the target from the aim, the sound, a
// random flash on the "flash" joint, a random shell left at the grip, the
// muzzle light on "flash_light.a", and every driver hears it.
TEST_F(WeaponFireTest, PlayerShotFiresFromTheMuzzleJoint) {
    Character* player = Make(At(0, 0, 0));
    Character* listener = Make(At(30, 0, 30));
    Character* deaf = Make(At(-30, 0, 30));
    ModelInstance* gun = Place("gun", At(3, 1, 0));
    ASSERT_TRUE(player && listener && deaf && gun);
    RecordingDriver driver;
    listener->driver = &driver;
    // The scene's list is what the shot goes through to find its listeners. The one called deaf
    // has no driver, so a character without one has to be passed over.
    for (Character* c : {player, listener, deaf}) scene_.characters.Add(c);
    player->characterFlags |= kCharacterPlayer;
    player->state.autoFire.currentWeapon = &weaponState_;
    scene_.time = 7.5;
    scene_.LookFrom({-2.0, 1.2, 0.0}, {1.0, 0.0, 0.0});
    Refresh();

    // The two draws are predicted by running the generator ahead and then seeding it again with
    // the same value. This works while Shoot draws the flash first and the shell second, each from
    // two candidates, with no other global draw before them.
    SeedGlobalRandom(5);
    const int32_t flashDraw = RandomIndex(2), shellDraw = RandomIndex(2);
    SeedGlobalRandom(5);
    WeaponModelPair pair;
    pair.model = gun;
    ASSERT_TRUE(player->Shoot(pair));

    EXPECT_EQ(player->state.autoFire.lastShotTime, 7.5);
    ASSERT_EQ(rules_.shots.size(), 1u);
    const Shot& shot = rules_.shots[0];
    EXPECT_EQ(shot.state, &weaponState_);
    EXPECT_EQ(shot.character, player);
    // Gun position (3, 1, 0) plus the "fire" joint's offset (0.1, 0.2, 0.5).
    EXPECT_NEAR(shot.muzzle.x, 3.1f, 1e-6);
    EXPECT_NEAR(shot.muzzle.y, 1.2f, 1e-6);
    EXPECT_NEAR(shot.muzzle.z, 0.5f, 1e-6);
    // Nothing in the way: 20 units past the start one unit beyond the root.
    EXPECT_NEAR(shot.target.x, 21.0f, 1e-5);
    EXPECT_NEAR(shot.target.y, 1.2f, 1e-6);
    EXPECT_EQ(shot.deviation, 0.05f);
    ASSERT_EQ(sounds_.played.size(), 1u);
    // The sound is played at the shooter's model, not at the gun's.
    EXPECT_EQ(sounds_.played[0].first, player->model);
    EXPECT_EQ(sounds_.played[0].second, "gun_fire");

    ASSERT_EQ(gun->renderParts.count, 2);
    const render::ModelPart* flash = gun->renderParts[0];
    const render::ModelPart* shell = gun->renderParts[1];
    // The draw picks a place among the matches, not a part index: 0 means part 1 and 1 means part
    // 3. The shell's matches are parts 0 and 4.
    EXPECT_EQ(flash->index, flashDraw == 0 ? 1 : 3);
    EXPECT_EQ(shell->index, shellDraw == 0 ? 0 : 4);
    ASSERT_NE(flash->link, nullptr);
    const auto* source = static_cast<const ModelBase::LinkSource*>(flash->link);
    // Joints count from the grip at 0, then "fire" at 1 and "flash" at 2.
    EXPECT_EQ(source->joint, 2);
    EXPECT_EQ(source->references, 2);  // the model's and the part's
    // The flash sits on the "flash" joint, and the shell where the grip was.
    Transform3d linkFrame;
    Vector3d centre;
    double radius = 0.0;
    // RenderPartFrames may use linkFrame as storage for the frame it hands back, so the variable
    // is declared outside and kept alive across the call. The centre is the gun's position plus
    // the joint's 0.6 along z.
    flash->GetBoundingSphere(gun->RenderPartFrames(*flash, linkFrame), centre, radius);
    EXPECT_NEAR(centre.x, 3.0, 1e-9);
    EXPECT_NEAR(centre.y, 1.0, 1e-9);
    EXPECT_NEAR(centre.z, 0.6, 1e-6);
    shell->GetBoundingSphere(gun->RenderPartFrames(*shell, linkFrame), centre, radius);
    EXPECT_EQ(centre.x, 3.0);
    EXPECT_EQ(centre.y, 1.0);
    EXPECT_EQ(flash->followsBone, 1);
    // The flash moves with its joint through the link, whereas the shell carries a copy of the
    // grip's place in its own local transform and has no link, so it stays behind when the gun
    // moves on.
    EXPECT_EQ(shell->followsBone, 0);
    EXPECT_EQ(shell->local.translation.x, 3.0);
    EXPECT_EQ(shell->link, nullptr);

    const SceneLight& light = scene_.muzzleLight;
    EXPECT_EQ(light.instance, gun);
    // Thirteen is the length of "flash_light.a"; the other light's name, "lamp", has four
    // characters.
    EXPECT_EQ(effects::DefinitionName(light).length, 13);
    EXPECT_EQ(light.enabled, 1);
    const ModelLightTrack* track = effects::TrackOf(light);
    ASSERT_NE(track, nullptr);
    EXPECT_EQ(track->definition, model::SkeletonView::Of(gun->element).Light(1));
    EXPECT_EQ(track->transform.translation.x, 3.0);

    EXPECT_EQ(driver.heard, std::vector<Character*>{player});
    // Hearing a shot is separate from goal events: a driver that merely hears gets none.
    EXPECT_TRUE(driver.events.empty());
    listener->driver = nullptr;
}

// Shots of other kinds, one row each: what fires, from where, toward where,
// what sounds and what the drivers are told.
TEST_F(WeaponFireTest, ShotCases) {
    struct Row {
        const char* name;
        const char* gun;  // null: no weapon model
        bool link;        // fire from a link source instead
        bool player;
        bool driver;
        Vector3f driverTarget;
        bool looping;
        bool muzzleLights;
        bool fires;
        Vector3f muzzle, target;
        int32_t sounds;
        std::vector<int32_t> ownEvents, targetEvents;
        // Used as a yes or no: non-zero means the scene's muzzle light must be bound to a model
        // after the shot.
        int32_t lightBound;
    };
    // For a target behind the muzzle, the shot goes 10 units along the muzzle's third axis
    // instead: from x = 3.1 to 13.1 at unchanged y and z. In the stub row the target lies exactly
    // square to the root's third axis and is still used as given. The link row binds no light,
    // since there is no weapon model to take one from.
    const Row rows[] = {
        {"driven, target ahead",
         "gun",
         false,
         false,
         true,
         {9, 1.2f, 0.5f},
         false,
         true,
         true,
         {3.1f, 1.2f, 0.5f},
         {9, 1.2f, 0.5f},
         1,
         {kGoalEventFired},
         {kGoalEventAimedAt},
         1},
        {"driven, target behind the muzzle",
         "gun",
         false,
         false,
         true,
         {-4, 0, 0},
         false,
         true,
         true,
         {3.1f, 1.2f, 0.5f},
         {13.1f, 1.2f, 0.5f},
         1,
         {kGoalEventFired},
         {kGoalEventAimedAt},
         1},
        {"no fire joint: the root",
         "stub",
         false,
         false,
         true,
         {9, 1, 0},
         false,
         true,
         true,
         {3, 1, 0},
         {9, 1, 0},
         1,
         {kGoalEventFired},
         {kGoalEventAimedAt},
         1},
        {"the loop sounds: no single shot",
         "gun",
         false,
         false,
         true,
         {9, 1, 0},
         true,
         true,
         true,
         {3.1f, 1.2f, 0.5f},
         {9, 1, 0},
         0,
         {kGoalEventFired},
         {kGoalEventAimedAt},
         1},
        {"muzzle lights off",
         "gun",
         false,
         false,
         true,
         {9, 1, 0},
         false,
         false,
         true,
         {3.1f, 1.2f, 0.5f},
         {9, 1, 0},
         1,
         {kGoalEventFired},
         {kGoalEventAimedAt},
         0},
        {"from a link with an offset",
         nullptr,
         true,
         false,
         true,
         {0, 2, 9},
         false,
         true,
         true,
         {1, 2, 3},
         {0, 2, 9},
         1,
         {kGoalEventFired},
         {kGoalEventAimedAt},
         0},
        {"no driver, not a player",
         "gun",
         false,
         false,
         false,
         {},
         false,
         true,
         false,
         {},
         {},
         0,
         {},
         {},
         0},
        {"no muzzle source",
         nullptr,
         false,
         false,
         true,
         {9, 1, 0},
         false,
         true,
         false,
         {},
         {},
         0,
         {},
         {},
         0},
    };
    for (const Row& row : rows) {
        // Each row gets a new pair of characters, so no auto-fire state carries over; those of
        // earlier rows stay until TearDown.
        Character* shooter = Make(At(0, 0, 0));
        Character* other = Make(At(10, 0, 0));
        ASSERT_TRUE(shooter && other);
        RecordingDriver driver, otherDriver;
        driver.target = row.driverTarget;
        driver.targetCharacter = other;
        other->driver = &otherDriver;
        if (row.driver) shooter->driver = &driver;
        if (row.player) shooter->characterFlags |= kCharacterPlayer;
        shooter->state.autoFire.currentWeapon = &weaponState_;
        HeldVoice looping;
        if (row.looping) shooter->state.autoFire.loopingVoice = &looping;
        settings_.on = row.muzzleLights;
        // Unbinds the light and resets it, so that a row expecting no light cannot pass or fail on
        // what the previous row left.
        effects::Release(scene_.muzzleLight);
        scene_.muzzleLight = SceneLight();

        WeaponModelPair pair;
        ModelBase::LinkSource* link = nullptr;
        if (row.gun != nullptr) pair.model = Place(row.gun, At(3, 1, 0));
        if (row.link) {
            // The link sits on the shooter's root at (1, 2, 0); the offset
            // moves the muzzle 3 along z and turns its third axis to +y.
            Transform3d root = At(1, 2, 0);
            shooter->model->SetTransform(root, false);
            link = shooter->model->NewLinkSource(0);
            ASSERT_NE(link, nullptr);
            pair.link = link;
            pair.offset.translation.Set(0.0, 0.0, 3.0);
            // The y axis is turned along with z. With x at (1, 0, 0), x cross (0, 0, -1) is (0, 1,
            // 0), so the offset remains a proper rotation.
            pair.offset.axes.axisZ.Set(0.0, 1.0, 0.0);
            pair.offset.axes.axisY.Set(0.0, 0.0, -1.0);
        }
        rules_.shots.clear();
        sounds_.played.clear();
        EXPECT_EQ(shooter->Shoot(pair), row.fires) << row.name;
        ASSERT_EQ(rules_.shots.size(), row.fires ? 1u : 0u) << row.name;
        if (row.fires) {
            const Shot& shot = rules_.shots[0];
            for (int k = 0; k < 3; ++k) {
                // Indexing from the address of x steps through x, y and z in turn, and the
                // component number is added to the row's name in a failure message.
                EXPECT_NEAR((&shot.muzzle.x)[k], (&row.muzzle.x)[k], 1e-5) << row.name << k;
                EXPECT_NEAR((&shot.target.x)[k], (&row.target.x)[k], 1e-5) << row.name << k;
            }
        }
        EXPECT_EQ(int32_t(sounds_.played.size()), row.sounds) << row.name;
        EXPECT_EQ(driver.events, row.ownEvents) << row.name;
        EXPECT_EQ(otherDriver.events, row.targetEvents) << row.name;
        EXPECT_EQ(scene_.muzzleLight.instance != nullptr, row.lightBound != 0) << row.name;
        // A refused shot must leave no trace on the gun, neither flash nor shell.
        if (pair.model != nullptr && !row.fires) {
            EXPECT_EQ(pair.model->renderParts.count, 0) << row.name;
        }
        // The voice and both drivers are locals of this pass of the loop, so the characters must
        // let go of them before the pass ends.
        shooter->state.autoFire.loopingVoice = nullptr;
        shooter->driver = nullptr;
        other->driver = nullptr;
        effects::Release(scene_.muzzleLight);
        scene_.muzzleLight = SceneLight();
    }
}

// The weapon model of an empty pair is the script global named after the
// current weapon; "gun" names its root, "root" and unknown names the
// character's root, other names their joints.
TEST_F(WeaponFireTest, WeaponModelAndNodeTransforms) {
    Character* c = Make(At(1, 0, 2));
    ModelInstance* gun = Place("gun", At(3, 1, 0));
    ASSERT_TRUE(c && gun);
    script::ScriptContext context;
    // The global starts as a plain number. The test later turns the same slot into a model by
    // hand, which covers both contents without running a script that creates one.
    script::ScriptModule* module = test_support::LoadTestModule(context, "var gun = 0\n");
    ASSERT_NE(module, nullptr);
    script::ScriptElementSlot* slot = module->FindVariable(TextRef("gun"));
    ASSERT_TRUE(slot != nullptr && slot->node != nullptr);
    c->mainModule = module;

    WeaponModelPair pair;
    // Success does not mean that a model was found: the call returns true with the pair's model
    // still null, so callers have to check the model too.
    EXPECT_TRUE(c->GetWeaponModel(pair));
    EXPECT_EQ(pair.model, nullptr);  // no current weapon
    Transform3d t;
    ASSERT_TRUE(c->GetNodeTransform(t, TextRef("gun")));
    EXPECT_EQ(t.translation.x, 1.0);  // the root: no joint of that name

    c->state.autoFire.currentWeapon = &weaponState_;
    EXPECT_TRUE(c->GetWeaponModel(pair));
    EXPECT_EQ(pair.model, nullptr);  // the global holds no model
    // Type and object are set together, since the type says how the object pointer is to be read.
    slot->node->type = kScriptModelType;
    slot->node->object = gun;
    EXPECT_TRUE(c->GetWeaponModel(pair));
    EXPECT_EQ(pair.model, gun);
    WeaponModelPair given;
    given.model = c->model;
    EXPECT_TRUE(c->GetWeaponModel(given));
    EXPECT_EQ(given.model, c->model);  // a pair with a model keeps it

    // With the global now holding the gun, the same name that gave the character's root at x = 1
    // gives the gun's root at x = 3.
    ASSERT_TRUE(c->GetNodeTransform(t, TextRef("gun")));
    EXPECT_EQ(t.translation.x, 3.0);
    ASSERT_TRUE(c->GetNodeTransform(t, TextRef("root")));
    EXPECT_EQ(t.translation.x, 1.0);
    ASSERT_TRUE(c->GetNodeTransform(t, TextRef("nowhere")));
    EXPECT_EQ(t.translation.x, 1.0);
    ASSERT_TRUE(c->GetNodeTransform(t, TextRef("elbow")));
    EXPECT_EQ(t.translation.y, c->model->JointTransform(1)->translation.y);
    // Makes sure the elbow differs from the root's height of 0; otherwise a fallback to the root
    // would pass the line above.
    EXPECT_NE(t.translation.y, 0.0);

    // A body weapon in use comes first.
    c->bodyWeapon.kind = kWeaponMelee;
    EXPECT_EQ(c->GetCurrentWeapon(), &c->bodyWeapon);
    c->bodyWeapon.kind = kWeaponNone;
    EXPECT_EQ(c->GetCurrentWeapon(), &weapon_);

    // The slot goes back to a number before the script context is destroyed at the end of this
    // scope, because the gun belongs to the scene and is destroyed in TearDown.
    slot->node->type = kScriptNumber;
    slot->node->object = nullptr;
    c->mainModule = nullptr;
}

// The prefix search keeps list order and stops at 32; a struck capsule
// shows the materials its damage list names.
TEST_F(WeaponFireTest, PrefixPartsAndDamageParts) {
    const SkeletonView manyNames = SkeletonView::Of(Element("many"));
    const SkeletonView gunNames = SkeletonView::Of(Element("gun"));
    struct Row {
        const ResourceNameTable* names;
        const char* prefix;
        std::vector<int32_t> found;
    };
    // The expected matches are 0, 2, 3, 5 and so on, leaving out each index with remainder 1 by 3.
    // The 32nd is 47, so the flashes from 48 on are cut off.
    std::vector<int32_t> first32;
    for (int i = 0; i < 60 && first32.size() < 32; ++i)
        if (i % 3 != 1) first32.push_back(i);
    // An empty prefix matches every name. "flash.1" finds neither 1 nor 10, 13, 16 and 19, because
    // those indices carry smoke names, which leaves six.
    const Row rows[] = {
        {&gunNames.EffectNames(), "flash.", {1, 3}},
        {&gunNames.EffectNames(), "shell.", {0, 4}},
        {&gunNames.EffectNames(), "spark.", {}},
        {&gunNames.EffectNames(), "", {0, 1, 2, 3, 4}},
        {&manyNames.EffectNames(), "flash.", first32},
        {&manyNames.EffectNames(), "flash.1", {11, 12, 14, 15, 17, 18}},
    };
    for (const Row& row : rows) {
        int32_t out[kMaxPrefixParts];
        // The return value counts the filled entries; the rest of the array is not written to by
        // the test and must not be read.
        const int32_t n = CollectPartsByPrefix(out, *row.names, TextRef(row.prefix));
        EXPECT_EQ(std::vector<int32_t>(out, out + n), row.found) << row.prefix;
    }
    int32_t out[kMaxPrefixParts];
    ASSERT_EQ(CollectLightsByPrefix(out, gunNames.Data(), TextRef(kMuzzleLightPrefix)), 1);
    EXPECT_EQ(out[0], 1);

    ModelInstance* crew = Place("crew", At(0, 0, 0));
    ASSERT_NE(crew, nullptr);
    const model::ModelView view(crew->block);
    // Run first, while the materials are still hidden, to show that a capsule with an empty damage
    // list reveals nothing.
    ClearDamagePartFlags(*crew, crew->parts[0]->mesh->capsules[1]);  // lists none
    EXPECT_NE(crew->block->materials[1].flags & kMaterialHidden, 0u);
    ClearDamagePartFlags(*crew, crew->parts[0]->mesh->capsules[0]);
    EXPECT_EQ(view.MaterialCount(), 3);
    EXPECT_EQ(crew->block->materials[0].flags & kMaterialHidden, 0u);
    EXPECT_EQ(crew->block->materials[1].flags & kMaterialHidden, 0u);
    EXPECT_EQ(crew->block->materials[2].flags & kMaterialHidden, 0u);
}

// A shot without a bound weapon state still flashes but hands the rules
// nothing to fire.
TEST_F(WeaponFireTest, UnboundWeaponStateHandsNothingToTheRules) {
    Character* shooter = Make(At(0, 0, 0));
    ModelInstance* gun = Place("gun", At(3, 1, 0));
    ASSERT_TRUE(shooter && gun);
    RecordingDriver driver;
    driver.target = {9, 1, 0};
    shooter->driver = &driver;
    WeaponState unbound;
    // Two ways of being unbound: no weapon state at all, and a state whose definition was not set.
    // Both must get through the shot without a weapon to read from.
    for (WeaponState* state : {static_cast<WeaponState*>(nullptr), &unbound}) {
        shooter->state.autoFire.currentWeapon = state;
        WeaponModelPair pair;
        pair.model = gun;
        EXPECT_TRUE(shooter->Shoot(pair));
    }
    EXPECT_TRUE(rules_.shots.empty());
    // Two shots on the same gun, each adding one flash and one shell.
    EXPECT_EQ(gun->renderParts.count, 4);
    shooter->driver = nullptr;
}
