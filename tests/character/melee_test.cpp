// Melee sweeps on crew models the model block writer built, in a real
// geometry tree: a blade on the attacker's root joint swings through other
// crew members and a crate wall. What the blows leave goes to a recording
// MeleeLink (the plain one where the trails in the scene's light state are
// read back); the dismembering hook records the capsules it is offered.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "character/character.h"
#include "character/character_package.h"
#include "character/events_table.h"
#include "character/melee.h"
#include "character/part_object.h"
#include "character/query_filters.h"
#include "effects/editors/effect_editors.h"
#include "effects/game_settings.h"
#include "effects/lights/scene_light_state.h"
#include "effects/trails/motion_trail.h"
#include "effects/trails/trail_source.h"
#include "geometry/geometry_tree.h"
#include "geometry/mesh_damage.h"
#include "model/collision_volumes.h"
#include "model/data/model_fixture.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "runtime/base/mt_random.h"
#include "runtime/content/data_context.h"
#include "runtime/content/material_set.h"
#include "support/block_writer.h"
#include "support/level_shape.h"
#include "support/model_scene_fake.h"
#include "support/mt_reference.h"
#include "support/python_reference.h"

using namespace character;

namespace {

// Health and the damage taken.
class FakeGameState : public CharacterGameState {
public:
    void Regenerate(double) override {}
    bool TakeItem(const InventoryOffer&, uint32_t) override { return false; }
    void ClearItemFlags(uint32_t) override {}
    void EndAutomaticFire() override {}
    float Health() const override { return health; }
    // Health may go below 0 here; nothing clamps it. The tests read hits to learn how many blows
    // got through, since a parried or ignored blow never arrives here.
    void TakeDamage(float damage) override {
        health -= damage;
        ++hits;
    }
    float health = 100.0f;
    int32_t hits = 0;
};

// A character whose current weapon the test chooses.
class ArmedCharacter : public Character {
public:
    using Character::Character;
    const WeaponDefinition* GetCurrentWeapon() override { return weapon; }
    // Borrowed, not owned. Null means unarmed, which several tests set halfway through to show
    // that blades and limbs then stay idle.
    const WeaponDefinition* weapon = nullptr;
};

// A plain model handler that counts the hits and damage it takes.
class CountingHandler : public ModelHandler {
public:
    using ModelHandler::ModelHandler;
    // Counts first and then passes the hit on, so the model still goes through the ordinary
    // handler's behaviour.
    void OnHit(DamageInfo& damage) override {
        ++hits;
        ModelHandler::OnHit(damage);
    }
    void OnDamage(DamageInfo& damage) override {
        ++damages;
        ModelHandler::OnDamage(damage);
    }
    int32_t hits = 0;
    int32_t damages = 0;
};

// Stands in for the world that a blow acts on: each call is stored or counted instead of drawn,
// heard or simulated, so a test can compare exact numbers afterwards. The lists grow until a test
// clears them, and they keep the order of the calls.
class RecordingLink : public MeleeLink {
public:
    void StartTrail(Character&, BladeLink& blade, const WeaponDefinition&) override {
        trails.push_back(std::string(blade.name.Data(), size_t(blade.name.Length())));
        // The blade owns its trail source and frees it with itself.
        if (blade.trail == nullptr) blade.trail = new effects::TrailSource();
    }
    // Called for each swinging blade link in a sweep, so with the fixture's two "sword" links one
    // sweep adds 2.
    void AdvanceTrail(Character&, BladeLink&) override { ++advanced; }
    void FinishTrail(Character&, BladeLink&) override { ++finished; }
    void ApplyMark(geometry::MeshDamage& damage) override { marks.push_back(damage); }
    // Keeps the model's address beside a copy of the impulse, so a test can check both who was
    // pushed and how.
    void Push(ModelInstance& model, const ImpulseRecord& impulse) override {
        pushes.push_back({&model, impulse});
    }
    void SurfaceMark(ModelScene*, const runtime::MaterialEntry* material, int32_t effect,
                     const Vector3d& point, const Vector3d& direction, float scale) override {
        surface.push_back({material, effect, point, direction, scale});
    }
    void SprayBlood(ModelScene*, const runtime::MaterialEntry* material, TextRef reaction,
                    const Vector3d& point, const Vector3d& direction) override {
        // Only the length of the reaction's name is kept, in the field that holds the effect index
        // for the other two lists.
        blood.push_back({material, int32_t(reaction.length), point, direction, 0.0f});
    }
    void PlaySound(ModelScene*, const runtime::MaterialEntry* material, int32_t effect,
                   const Vector3d& point) override {
        sounds.push_back({material, effect, point, {}, 0.0f});
    }
    // One record serves marks, sprays and sounds; a call without a direction or a scale leaves
    // zeros in those fields.
    struct Effect {
        const runtime::MaterialEntry* material;
        int32_t effect;
        Vector3d point;
        Vector3d direction;
        float scale;
    };
    std::vector<Effect> surface, blood, sounds;
    std::vector<std::string> trails;
    int32_t advanced = 0;
    int32_t finished = 0;
    std::vector<geometry::MeshDamage> marks;
    std::vector<std::pair<ModelInstance*, ImpulseRecord>> pushes;
};

// Installed by SetUp for the whole fixture. The cases still expect two blood records from a struck
// body, so this setting does not keep the melee code from calling the link's SprayBlood.
class NoBlood : public effects::GameSettings {
public:
    bool BloodEnabled() const override { return false; }
};

// The capsules the dismembering hook was offered, in order; it cuts at
// none unless told to.
std::vector<const MeshCapsule*> g_offered;
// A global because the hook is a plain function pointer. SetUp and the loop over the cases put it
// back to false, so one case cannot change the next.
bool g_cutSucceeds = false;
// The return value tells the melee code whether the capsule was cut: false makes it offer the next
// touched capsule, true ends the dismembering.
bool RecordKillFragment(Character&, const MeshCapsule& capsule) {
    g_offered.push_back(&capsule);
    return g_cutSucceeds;
}

// A cut that takes its victim out of the scene's characters, as a body
// handed to its pieces may.
baseArray<Character*>* g_cutList = nullptr;
// Needs g_cutList to point at the list being swept. It only removes the pointer; the character
// itself stays alive, since the fixture's own list still holds it for deletion in TearDown.
bool CutAndLeave(Character& victim, const MeshCapsule& capsule) {
    g_offered.push_back(&capsule);
    baseArray<Character*>& list = *g_cutList;
    for (int32_t i = 0; i < list.count; ++i)
        if (list[i] == &victim) {
            // Closes the gap and keeps the order. With attacker, victim and next in places 0, 1
            // and 2, next moves from 2 to 1 and the count falls to 2, all while the caller is
            // still walking the list.
            for (int32_t j = i + 1; j < list.count; ++j) list[j - 1] = list[j];
            --list.count;
            break;
        }
    return true;
}

// The global material table: material 0 without effect entries, material
// 1 with "slash" and "bullet", material 2 with "other".
struct Materials {
    // The block starts with room for the MaterialSet header, so the entries reserved later lie
    // behind it.
    BlockWriter block{uint32_t(sizeof(MaterialSet))};
    std::vector<uint32_t> words;

    // Builds the table as a relocatable block: the entry array first, then a name list for each
    // material that has names, joined by relative offsets. The position of a name in its list is
    // the effect index that the cases expect, 0 for "slash" and 1 for "bullet".
    Materials() {
        const std::vector<std::vector<std::string>> effects = {{}, {"slash", "bullet"}, {"other"}};
        const uint32_t entries =
            block.Reserve(uint32_t(sizeof(runtime::MaterialEntry) * effects.size()));
        block.Array(offsetof(MaterialSet, materials), uint32_t(effects.size()), entries);
        for (size_t i = 0; i < effects.size(); ++i) {
            const uint32_t entry = entries + uint32_t(i * sizeof(runtime::MaterialEntry));
            block.F32(entry + offsetof(runtime::MaterialEntry, opacity), 1.0f);
            // Material 0 gets no name list at all, rather than a list of length zero.
            if (effects[i].empty()) continue;
            const uint32_t names = block.Reserve(12);
            block.Names(names, effects[i]);
            block.Rel(entry + offsetof(runtime::MaterialEntry, effectNames), names);
        }
        block.StoreSize();
        // Rounds up to whole 32-bit words, so 13 bytes would take 4 words. Holding the table in
        // words also gives the header the alignment of a 32-bit value, which a byte buffer would
        // not promise.
        words.resize((block.Size() + 3) / 4);
        memcpy(words.data(), block.Bytes().data(), block.Size());
    }
    // Points into this object's own storage, so the Materials object must outlive whoever holds
    // the pointer. The fixture puts the saved table back before its members are destroyed.
    MaterialSet* Set() { return reinterpret_cast<MaterialSet*>(words.data()); }
    const runtime::MaterialEntry* Entry(int32_t i) { return MaterialTableView(Set()).Entry(i); }
};

// A crew member: capsules on the root (part code 0, from y 0 to 1) and on
// joint 1 (part code 1), with three bodies.
tools::ModelDesc CrewModel() {
    tools::ModelDesc m = ArmModel();
    tools::MeshDesc mesh;
    // The numbers are joint, lower end, upper end, radius and part code. Joint and part code
    // happen to agree here, but StackModel puts 40 different codes on joint 0, so the two must not
    // be mixed up.
    mesh.capsules = {{0, {0, 0, 0}, {0, 1, 0}, 0.3f, 0, {}, -1},
                     {1, {0, 0, 0}, {0, 0.8f, 0}, 0.2f, 1, {}, -1}};
    mesh.attachPoints = {{0, {0, 0.5f, 0}, 0.4f}};
    mesh.subsetCount = 1;
    m.meshes = {mesh};
    m.parts = {{"body", 0, -1, 0}};
    // The push tests depend on these: the crate is made from this model too, and
    // FreshModelsWithBodiesArePushedOnce first asserts that it has bodies.
    m.bodies.resize(3);
    // Two names give the handler two zones, which the body hit test relies on.
    m.partGroupNames = {"torso", "arm"};
    return m;
}

// The same body without part groups: its handler has no part table.
tools::ModelDesc BareModel() {
    tools::ModelDesc m = CrewModel();
    m.partGroupNames.clear();
    return m;
}

// A body of 40 small capsules stacked on the root, each its own part code.
tools::ModelDesc StackModel() {
    tools::ModelDesc m = CrewModel();
    m.meshes[0].capsules.clear();
    // Capsule i covers 0.02 * i to 0.02 * i + 0.01, so the last, number 39, runs from 0.78 to
    // 0.79. Forty are more than the touched list can hold, and with the part code equal to the
    // index a test can read the order straight from the codes.
    for (int i = 0; i < 40; ++i)
        m.meshes[0].capsules.push_back(
            {0, {0, 0.02f * float(i), 0}, {0, 0.02f * float(i) + 0.01f, 0}, 0.05f, i, {}, -1});
    return m;
}

// The rules' probe explosion: the targets handed to it and the victim list
// it was lent.
struct RecordingProbe : ProbeExplosion {
    // Writes into a list that belongs to ProbeRules, because the probe is destroyed before the
    // test looks at its targets.
    void AddTarget(ModelInstance* model) override { targets->push_back(model); }
    std::vector<ModelInstance*>* targets = nullptr;
};
// Counts probes made and destroyed, so a test can see that the limb sweep hands back each one it
// asked for. The targets of all probes go into one list.
class ProbeRules : public RulesLink {
public:
    const WeaponDefinition* LoadWeapon(TextRef) override { return nullptr; }
    // The caller receives a new probe and must return it through DestroyProbeExplosion, which
    // deletes it.
    ProbeExplosion* CreateProbeExplosion(Character&, const WeaponDefinition&,
                                         const Vector3f& direction,
                                         ModelHitList* victims) override {
        ++made;
        lastDirection = direction;
        lastVictims = victims;
        auto* probe = new RecordingProbe;
        probe->targets = &targets;
        return probe;
    }
    void DestroyProbeExplosion(ProbeExplosion* probe) override {
        ++destroyed;
        delete probe;
    }
    int32_t made = 0, destroyed = 0;
    Vector3f lastDirection = {};
    // Only the address is kept; the limb test compares it with the attacker's own hit list.
    ModelHitList* lastVictims = nullptr;
    std::vector<ModelInstance*> targets;
};

// Far from the victim at x = 5, so that the attacker's body takes no part in a blade test. The
// blade alone reaches over, by an offset of 5 - (-50) = 55 along x.
constexpr double kAttackerX = -50.0;

}  // namespace

// Sets up one armed attacker, one victim and a crate wall, and replaces the global links, hook,
// settings and material table for the length of a test. Tests move the attacker with Place or
// Swing, call the melee methods, and read the results from the game states, the crate's handler,
// the recording link and g_offered.
class MeleeTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        scene_.useTree = true;
        Install({{"crew", CrewModel()}, {"bare", BareModel()}, {"stack", StackModel()}});
        package_.stateLinks.Add(StateLink{});
        InstallQueryFilters();
        // The previous link is kept so that TearDown can put it back; the same holds for the game
        // settings and the material table.
        previousLink_ = SetMeleeLink(&link_);
        SetKillFragmentHook(&RecordKillFragment);
        previousSettings_ = effects::SetGameSettings(&noBlood_);
        // The capsule list is global and outlives a test, so leftovers from the test before must
        // go first.
        g_offered.clear();
        g_cutSucceeds = false;
        savedMaterials_ = g_dataContext.materials;
        g_dataContext.materials = materials_.Set();

        weapon_.kind = kWeaponMelee;
        // With equal limits a blow does exactly 10 damage. A victim at 100 health therefore
        // survives, and one set to 5 is killed, which is how tests choose whether dismembering
        // comes into play.
        weapon_.minimumDamage = weapon_.maximumDamage = 10.0f;
        weapon_.breakBody = 5.0f;
        weapon_.hitType = 5;
        weapon_.bladeName = String::FromCString("sword");
        weapon_.trailEffect = &weapon_;  // any definition
        weapon_.markType = kMarkSword;

        // Made before the victim, so the attacker takes place 0 in the scene's character list and
        // the victim place 1.
        attacker_ = Make(kAttackerX, 0.0, "crew", true);
        victim_ = Make(5.0, 0.0);
        ASSERT_TRUE(attacker_ && victim_);
        static_cast<ArmedCharacter*>(attacker_)->weapon = &weapon_;
        // A blade from 0.2 to 1.2 above the ground at x = 5 with the
        // attacker at its place, the side along x; and a trail link.
        AddBlade("sword", {float(5.0 - kAttackerX), 0.2f, 0.0f},
                 {float(5.0 - kAttackerX), 1.2f, 0.0f}, 1);
        // The last argument is 0, so this link only carries a trail. It shares the weapon's blade
        // name and is therefore started and finished along with the first.
        AddBlade("sword", {0, 0, 0}, {0, 1, 0}, 0);
        // A name the weapon does not use, so this link must stay at rest.
        AddBlade("dagger", {0, 0, 0}, {0, 1, 0}, 1);

        // The crate: a wall across x = 20 whose shape belongs to a crew
        // model with bodies.
        crate_ = ModelInstance::Create(&scene_, ElementIndex("crew"));
        ASSERT_NE(crate_, nullptr);
        // The handler that came with the model is deleted before the counting one takes its place;
        // the pointer would otherwise be lost.
        delete crate_->handler;
        crateHandler_ = new CountingHandler(crate_);
        crate_->handler = crateHandler_;
        wall_ = test_support::LevelSquare(true, 20.0f, 0.0f, 1);
        // Makes the crate the owner of whatever hits the wall, so a ray that meets the wall counts
        // as a hit on the crate.
        wall_->state.owner = crate_;
        GeometryTree::Insert(scene_.tree.groups[kTreeParts], wall_->state.shape);
        // The tree is refreshed after the insertion and before a ray is cast, so that queries find
        // the new shape.
        GeometryTree::Refresh(scene_.tree.groups[kTreeParts]);
    }
    void TearDown() override {
        // The wall goes first because its shape sits in the scene's tree. The characters go next,
        // while the models they point to still exist, and only then the models. The global links
        // are put back last, so they are still in place while characters and blades are destroyed.
        wall_.reset();
        for (Character* character : characters_) delete character;
        scene_.DestroyModels();
        g_dataContext.materials = savedMaterials_;
        effects::SetGameSettings(previousSettings_);
        SetKillFragmentHook(nullptr);
        SetMeleeLink(previousLink_);
        // Tests that seed the shared generator must not pass their sequence on to other tests.
        runtime::g_random.Reset();
        ModelFixture::TearDown();
    }

    // Returns null when the model cannot be created, so callers check the result. Otherwise the
    // character is listed twice: in characters_ for deletion and in the scene's list, where sweeps
    // look for victims.
    Character* Make(double x, double z, const char* kind = "crew", bool armed = false) {
        ModelInstance* model = ModelInstance::Create(&scene_, ElementIndex(kind));
        if (model == nullptr) return nullptr;
        Character* character =
            armed ? new ArmedCharacter(&package_, model) : new Character(&package_, model);
        characters_.push_back(character);
        // Builds the part table from the model's part groups; a "bare" model has none and ends
        // with zero zones.
        model->handler->InitPartTable();
        character->gameState = new FakeGameState;
        scene_.characters.Add(character);
        Place(character, x, z);
        return character;
    }
    // Sets position only, on the ground and without rotation or scaling, so each character faces
    // along +z. The limb and body hit tests count on that forward axis.
    static void Place(Character* character, double x, double z) {
        Transform3d at;
        at.SetScaledIdentity(1.0);
        at.translation.Set(x, 0.0, z);
        character->model->SetTransform(at, false);
    }
    void AddBlade(const char* name, const Vector3f& base, const Vector3f& tip, uint8_t cuts) {
        // Grow returns the index of the new element, or a negative value on failure. The link is
        // then constructed in place there, so its fields start from their defaults.
        const int32_t at = attacker_->bladeLinks.Grow(1);
        ASSERT_GE(at, 0);
        BladeLink* blade = new (&attacker_->bladeLinks[at]) BladeLink();
        blade->name = String::FromCString(name);
        blade->position = base;
        blade->secondPoint = tip;
        blade->thirdPoint = {0.0f, 0.0f, 1.0f};
        // Joint 0 is the root, so the blade moves by exactly what Place moves the attacker.
        blade->joint = 0;
        blade->blade = cuts;
    }
    // The cast holds because Make gives each character a FakeGameState.
    static FakeGameState& Game(Character* c) { return *static_cast<FakeGameState*>(c->gameState); }

    // One swing of the attacker from one place to another (x offsets from
    // its home, z) within the running attack.
    int32_t Swing(double x0, double z0, double x1, double z1, bool start) {
        // StartBlades notes the blade's ends at the first place, and Melee sweeps from the noted
        // ends to the second place and returns the number of rays that hit. With x offsets 14.5
        // and 15.5 the blade goes from 19.5 to 20.5 and crosses the wall at 20. Without start, the
        // sweep begins where the last one ended, so the first place has no effect on it.
        Place(attacker_, kAttackerX + x0, z0);
        if (start) attacker_->StartBlades();
        Place(attacker_, kAttackerX + x1, z1);
        return attacker_->Melee();
    }

    test_support::FakeModelScene scene_;
    Materials materials_;
    MaterialSet* savedMaterials_ = nullptr;
    CharacterPackage package_;
    // Owns the characters; TearDown deletes them through this list, which still works when a test
    // has taken one out of the scene's list.
    std::vector<Character*> characters_;
    Character *attacker_ = nullptr, *victim_ = nullptr;
    ModelInstance* crate_ = nullptr;
    CountingHandler* crateHandler_ = nullptr;
    std::unique_ptr<test_support::LevelShape> wall_;
    WeaponDefinition weapon_;
    RecordingLink link_;
    MeleeLink* previousLink_ = nullptr;
    NoBlood noBlood_;
    const effects::GameSettings* previousSettings_ = nullptr;
};

TEST_F(MeleeTest, StartBladesActivatesTheWeaponsBladesAndTheirTrails) {
    // Set by hand to show that starting the blades uses up the pending request.
    attacker_->state.attackStart = 1;
    Place(attacker_, kAttackerX, -1.0);
    attacker_->StartBlades();
    EXPECT_EQ(attacker_->state.attackStart, 0);
    EXPECT_EQ(attacker_->bladeLinks[0].flag, 1);
    EXPECT_EQ(attacker_->bladeLinks[1].flag, 1);
    EXPECT_EQ(attacker_->bladeLinks[2].flag, 0);  // another blade name
    // The attacker at -50 plus the blade's offset of 55 gives 5: the noted ends are in scene
    // coordinates, not in those of the joint.
    EXPECT_FLOAT_EQ(attacker_->bladeLinks[0].previousBase.x, 5.0f);
    EXPECT_FLOAT_EQ(attacker_->bladeLinks[0].previousTip.y, 1.2f);
    EXPECT_FLOAT_EQ(attacker_->bladeLinks[0].previousTip.z, -1.0f);
    EXPECT_EQ(link_.trails, (std::vector<std::string>{"sword", "sword"}));

    // Without a trail effect no trail starts; without a weapon nothing does.
    attacker_->EndBlades();
    EXPECT_EQ(attacker_->bladeLinks[0].flag, 0);
    weapon_.trailEffect = nullptr;
    attacker_->StartBlades();
    // Still the two trails of the first attack.
    EXPECT_EQ(link_.trails.size(), 2u);
    attacker_->EndBlades();
    static_cast<ArmedCharacter*>(attacker_)->weapon = nullptr;
    attacker_->StartBlades();
    EXPECT_EQ(attacker_->bladeLinks[0].flag, 0);
    EXPECT_EQ(attacker_->Melee(), 0);  // nothing swings
}

// The melee cases: each runs swings and reads back what they left.
TEST_F(MeleeTest, Cases) {
    // The result is one line of text, so a failed case prints all its counts at once instead of
    // only the first that differs.
    struct Case {
        const char* name;
        std::function<std::string()> run;
        const char* expected;
    };
    // "crate a/b" gives the hits and then the damage calls that the crate's handler received.
    const auto counts = [&] {
        char text[128];
        std::snprintf(text, sizeof(text), "victim %d crate %d/%d marks %zu pushes %zu",
                      Game(victim_).hits, crateHandler_->hits, crateHandler_->damages,
                      link_.marks.size(), link_.pushes.size());
        return std::string(text);
    };
    const auto effectCounts = [&] {
        char text[96];
        std::snprintf(text, sizeof(text), "surface %zu blood %zu sounds %zu marks %zu",
                      link_.surface.size(), link_.blood.size(), link_.sounds.size(),
                      link_.marks.size());
        return std::string(text);
    };
    // Gives both materials of each of the victim's zones. The first is read for an ordinary blow
    // and the second for a parried one. The loop below passes -1 to take the materials away again.
    const auto zoneMaterials = [&](int32_t first, int32_t second) {
        ModelHandler* handler = victim_->model->handler;
        for (int32_t z = 0; z < handler->ZoneCount(); ++z) {
            handler->MutableZone(z)->material =
                reinterpret_cast<const model::MaterialEntry*>(materials_.Entry(first));
            handler->MutableZone(z)->secondMaterial =
                reinterpret_cast<const model::MaterialEntry*>(materials_.Entry(second));
        }
    };
    const std::vector<Case> cases = {
        {"sword rays with the reaction: debris every sixth ray, one sound for a fresh model",
         [&] {
             weapon_.reactionName = String::FromCString("slash");
             // Of the 20 rays, numbers 0, 6, 12 and 18 throw debris and numbers 0, 5, 10 and 15
             // leave marks, which makes four of each. The sound comes once, since the rays all
             // strike the same crate.
             Swing(14.5, 2, 15.5, 2, true);
             return effectCounts() + " effect " + std::to_string(link_.surface[0].effect);
         },
         "surface 4 blood 0 sounds 1 marks 4 effect 0"},
        {"bullet marks sound on every ray hit",
         [&] {
             weapon_.reactionName = String::FromCString("bullet");
             weapon_.markType = kMarkBullet;
             // The same swing as for the sword, but 20 rays now give 20 sounds. "bullet" is the
             // second name in the wall's material, hence effect 1.
             Swing(14.5, 2, 15.5, 2, true);
             return effectCounts() + " effect " + std::to_string(link_.sounds[0].effect);
         },
         "surface 4 blood 0 sounds 20 marks 4 effect 1"},
        {"a reaction the material lacks leaves no effects, marks still",
         [&] {
             // This name exists only in material 2, while the wall answers to "slash" and
             // "bullet". The marks do not depend on the reaction and stay at four.
             weapon_.reactionName = String::FromCString("other");
             Swing(14.5, 2, 15.5, 2, true);
             return effectCounts();
         },
         "surface 0 blood 0 sounds 0 marks 4"},
        {"the switches: no debris, no marks, no sounds",
         [&] {
             weapon_.reactionName = String::FromCString("slash");
             weapon_.debrisOn = weapon_.markOn = weapon_.soundOn = 0;
             Swing(14.5, 2, 15.5, 2, true);
             return effectCounts();
         },
         "surface 0 blood 0 sounds 0 marks 0"},
        {"a weapon without a mark type lays no decals",
         [&] {
             weapon_.markType = kMarkNone;
             Swing(14.5, 2, 15.5, 2, true);
             return effectCounts();
         },
         "surface 0 blood 0 sounds 0 marks 0"},
        {"a body struck: its part object's entry gives a mark, two sprays and a sound",
         [&] {
             weapon_.reactionName = String::FromCString("slash");
             // Only the first material knows "slash", so effects can appear only if the first one
             // was looked up.
             zoneMaterials(1, 2);
             Swing(0, -1, 0, 1, true);
             // The second spray is the steep one: its slope of -6 means six down for one across.
             // Reading with at() throws if that spray is missing, instead of reading past the end.
             const Vector3d& d = link_.blood.at(1).direction;
             char text[64];
             std::snprintf(text, sizeof(text), " slope %.3f unit %.3f",
                           d.y / std::sqrt(d.x * d.x + d.z * d.z), std::sqrt(d.LengthSquared()));
             return effectCounts() + text;
         },
         "surface 1 blood 2 sounds 1 marks 0 slope -6.000 unit 1.000"},
        {"a parried blow looks in the part's second material",
         [&] {
             weapon_.reactionName = String::FromCString("slash");
             // The materials are swapped against the case before, so equal counts can only come
             // from the second one.
             zoneMaterials(2, 1);
             victim_->state.blockType = kHitParried;
             Swing(0, -1, 0, 1, true);
             return effectCounts();
         },
         "surface 1 blood 2 sounds 1 marks 0"},
        {"a blade through a victim strikes it once; no rays meet geometry there",
         [&] {
             Swing(0, -1, 0, 1, true);
             // The way back belongs to the same attack. The victim is already in the hit list, so
             // its count stays at 1.
             Swing(0, 1, 0, -1, false);
             return counts() + " code " + std::to_string(victim_->lastHit.volumeCode);
         },
         "victim 1 crate 0/0 marks 0 pushes 0 code 1"},
        {"rays through the crate: one damage, one push, every fifth ray marks",
         [&] {
             // The blade is 1 long and a ray is cast for each 0.05 of it, which gives the 20
             // expected here.
             const int32_t hits = Swing(14.5, 2, 15.5, 2, true);
             return counts() + " rays " + std::to_string(hits);
         },
         "victim 0 crate 1/1 marks 4 pushes 1 rays 20"},
        {"later rays of the attack mark the crate but never push it",
         [&] {
             Swing(14.5, 2, 15.5, 2, true);
             const std::string first = counts();
             // Goes back through the wall without a new start. Four more marks appear, making 8,
             // but the crate is in the hit list, so damage and push stay at 1.
             Swing(15.5, 2, 14.5, 2, false);
             return first + " | " + counts();
         },
         "victim 0 crate 1/1 marks 4 pushes 1 | victim 0 crate 1/1 marks 8 pushes 1"},
        {"a resting blade is still tested against characters but casts no rays",
         [&] {
             // The blade goes from 19.97 to 20.02 and does cross the wall, but a movement of 0.05
             // counts as rest and casts no rays. The second swing moves only 0.06 and still
             // strikes the victim.
             const int32_t rays = Swing(14.97, 0, 15.02, 0, true);
             Swing(0, -0.03, 0, 0.03, true);
             return counts() + " rays " + std::to_string(rays);
         },
         "victim 1 crate 0/0 marks 0 pushes 0 rays 0"},
        {"a degenerate swept triangle hits nobody",
         [&] {
             // A blade 1 long moved by 0.002 spans a triangle whose normal has a squared length of
             // about 0.000004. The Python reference further down drops triangles below 0.00001 in
             // the same way.
             Swing(0, -0.001, 0, 0.001, true);
             return counts();
         },
         "victim 0 crate 0/0 marks 0 pushes 0"},
        {"a weapon without maximum damage does not sweep",
         [&] {
             // Both limits go to 0 so that the minimum does not exceed the maximum. The two swings
             // would otherwise reach the victim and the crate.
             weapon_.maximumDamage = 0.0f;
             weapon_.minimumDamage = 0.0f;
             Swing(0, -1, 0, 1, true);
             Swing(14.5, 2, 15.5, 2, false);
             return counts();
         },
         "victim 0 crate 0/0 marks 0 pushes 0"},
        {"a parry makes the attacker react with hit type 1",
         [&] {
             victim_->state.blockType = kHitParried;
             Swing(0, -1, 0, 1, true);
             // Away from P1 through the best point: the victim's hit direction.
             const Vector3f& d = attacker_->lastHit.direction;
             const Vector3f& v = victim_->lastHit.direction;
             char text[96];
             // Joint 0 marks the reaction, since an untouched record holds -1. The length is
             // checked as well, because two directions left at zero would also be equal.
             std::snprintf(text, sizeof(text), "code %d joint %d same %d",
                           attacker_->lastHit.volumeCode, attacker_->lastHit.joint,
                           int(d.x == v.x && d.y == v.y && d.z == v.z && d.Length() > 0.99f));
             return counts() + " " + text;
         },
         "victim 0 crate 0/0 marks 0 pushes 0 code -1 joint 0 same 1"},
        {"force_block keeps the attacker steady",
         [&] {
             victim_->state.blockType = kHitParried;
             // The attacker's record must keep its defaults, which is the -1 -1 expected here.
             weapon_.forceBlock = 1;
             Swing(0, -1, 0, 1, true);
             return std::to_string(attacker_->lastHit.volumeCode) + " " +
                    std::to_string(attacker_->lastHit.joint);
         },
         "-1 -1"},
        {"an ignored blow enters the hit list but does nothing more",
         [&] {
             victim_->state.blockType = kHitIgnored;
             Swing(0, -1, 0, 1, true);
             // The second pass shows that the victim stays listed: ignoring a blow uses up its
             // turn for this attack.
             Swing(0, 1, 0, -1, false);
             return counts() + " listed " +
                    std::to_string(attacker_->IsInAttackHits(victim_->model)) + " code " +
                    std::to_string(victim_->lastHit.volumeCode);
         },
         "victim 0 crate 0/0 marks 0 pushes 0 listed 1 code -1"},
        {"a killing blow with break body 5 offers the touched capsules in order",
         [&] {
             // 5 health against 10 damage makes the blow fatal. The hook answers false, so both
             // touched capsules are offered, the root's before the one on joint 1.
             Game(victim_).health = 5.0f;
             Swing(0, -1, 0, 1, true);
             std::string codes;
             for (const MeshCapsule* c : g_offered) codes += std::to_string(c->partCode) + " ";
             return codes;
         },
         "0 1 "},
        {"the first capsule that cuts ends the dismembering",
         [&] {
             Game(victim_).health = 5.0f;
             // The same blow as in the case before, but the first capsule is now cut and the
             // second is never offered.
             g_cutSucceeds = true;
             Swing(0, -1, 0, 1, true);
             return std::to_string(g_offered.size());
         },
         "1"},
        {"break body below 3 never dismembers",
         [&] {
             Game(victim_).health = 5.0f;
             weapon_.breakBody = 2.9f;
             Swing(0, -1, 0, 1, true);
             return std::to_string(g_offered.size());
         },
         "0"},
        {"a new attack strikes again",
         [&] {
             Swing(0, -1, 0, 1, true);
             // Ending the attack empties the hit list, which lets the next swing strike the same
             // victim. Both "sword" links finish their trails, hence the count of 2.
             attacker_->EndBlades();
             Swing(0, 1, 0, -1, true);
             return counts() + " finished " + std::to_string(link_.finished);
         },
         "victim 2 crate 0/0 marks 0 pushes 0 finished 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh attack.
        attacker_->EndBlades();
        link_.marks.clear();
        link_.pushes.clear();
        // Cleared after EndBlades above, because finishing the trails of the case before adds to
        // this count.
        link_.finished = 0;
        g_offered.clear();
        g_cutSucceeds = false;
        // Assigning a new object puts the health back to 100 and the hits to 0. Without it a
        // victim killed in one case would start the next one dead.
        Game(victim_) = FakeGameState();
        victim_->state.blockType = 0;
        victim_->lastHit = LastHitRecord();
        attacker_->lastHit = LastHitRecord();
        crateHandler_->hits = crateHandler_->damages = 0;
        // The cases change the shared weapon freely, so each field they touch is put back here. A
        // case that changes another field needs a reset added here too.
        weapon_.maximumDamage = weapon_.minimumDamage = 10.0f;
        weapon_.breakBody = 5.0f;
        weapon_.forceBlock = 0;
        weapon_.reactionName = String();
        weapon_.markType = kMarkSword;
        weapon_.markOn = weapon_.debrisOn = weapon_.soundOn = 1;
        link_.surface.clear();
        link_.blood.clear();
        link_.sounds.clear();
        zoneMaterials(-1, -1);
        EXPECT_EQ(c.run(), c.expected);
    }
}

TEST_F(MeleeTest, FreshModelsWithBodiesArePushedOnce) {
    ASSERT_GT(crate_->bodies.count, 0);
    Swing(14.5, 2, 15.5, 2, true);
    // Gives the second sweep the chance to push again, which the hit list must prevent.
    Swing(15.5, 2, 14.5, 2, false);
    ASSERT_EQ(link_.pushes.size(), 1u);
    const ImpulseRecord& push = link_.pushes[0].second;
    EXPECT_EQ(link_.pushes[0].first, crate_);
    EXPECT_FLOAT_EQ(push.pushStrength, kBladePushStrength);
    EXPECT_FLOAT_EQ(push.spinStrength, kBladeNormalStrength);
    EXPECT_FLOAT_EQ(push.lift, 0.0f);
    EXPECT_EQ(push.joint, -1);
    // Within the jitter of the first ray's hit on the wall, at 0.225 above
    // the ground (the first of 20 rays along the blade from 0.2 to 1.2).
    EXPECT_LE(std::fabs(push.point.x - 20.0f), kPushJitter);
    // The blade starts at 0.2 and 20 rays share its length of 1, so each covers 0.05. The first
    // ray runs through the middle of its share: 0.2 + 0.025 = 0.225.
    EXPECT_LE(std::fabs(push.point.y - 0.225f), kPushJitter);
    EXPECT_LE(std::fabs(push.point.z - 2.0f), kPushJitter);
    // Only the size is checked; the wall's normal may point either way along x.
    EXPECT_FLOAT_EQ(std::fabs(push.spinDirection.x), 1.0f);
    // Without a camera the blow pushes along the ray.
    EXPECT_FLOAT_EQ(push.pushDirection.x, 1.0f);
}

TEST_F(MeleeTest, SwordMarksFollowTheBlade) {
    Swing(14.5, 2, 15.5, 2, true);
    ASSERT_FALSE(link_.marks.empty());
    const geometry::MeshDamage& mark = link_.marks[0];
    EXPECT_EQ(mark.aimed, 1);
    // (tip - base) x blade direction = y x z = x.
    EXPECT_FLOAT_EQ(mark.aimedDirection.x, 1.0f);
    EXPECT_FLOAT_EQ(mark.hitPoint.x, 20.0f);
    EXPECT_FLOAT_EQ(std::fabs(mark.hitNormal.x), 1.0f);
    // A mark names the wall triangle that the ray met, and a negative index would mean none.
    EXPECT_EQ(mark.triangle >= 0, true);
}

// Break body 3 dismembers as the game's generator decides: the draw after
// every other draw of the blow must exceed 0.2.
TEST_F(MeleeTest, BreakBodyThreeFollowsTheSeededDraws) {
    // The middle setting: 5 dismembers on each fatal blow in the cases above and 2.9 never does,
    // while at 3 a random draw decides.
    weapon_.breakBody = 3.0f;
    int32_t cuts = 0, kept = 0;
    for (uint32_t seed = 1; seed <= 60; ++seed) {
        attacker_->EndBlades();
        g_offered.clear();
        Game(victim_) = FakeGameState();
        Game(victim_).health = 5.0f;
        runtime::g_random.Seed(seed);
        // A second generator with the same seed, which repeats the game's sequence outside the
        // game's code.
        std::mt19937 reference = test_support::SeededMt19937(seed);
        Swing(0, -1, 0, 1, true);
        // Counts the draws since seeding, so the test need not know what the earlier ones were
        // used for.
        const uint32_t draws = runtime::g_random.Draws();
        ASSERT_GE(draws, 1u);
        // Skips all draws but the last. After 6 draws, for example, five are dropped and the sixth
        // is the one compared.
        for (uint32_t i = 1; i < draws; ++i) reference();
        // Scales the 32-bit draw to the range 0 to 1 and rounds it to float before comparing, so
        // values close to the limit fall on the same side as in the game.
        const float unit = 0.0f + float(double(reference()) * 2.3283064370807974e-10) * 1.0f;
        const bool expected = unit > kBreakChanceFloor;
        EXPECT_EQ(!g_offered.empty(), expected) << "seed " << seed;
        (expected ? cuts : kept) += 1;
    }
    // Both outcomes occur, about four cuts in five.
    EXPECT_GT(cuts, 30);
    EXPECT_GT(kept, 2);
}

// The swept-triangle test against a numpy brute force over the five
// samples of each capsule: the touched capsules in order, the best point
// and its part code.
TEST_F(MeleeTest, SweepTriangleMatchesBruteForce) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python";
    std::mt19937 random(137);
    std::uniform_real_distribution<float> around(-1.2f, 1.2f);
    std::vector<const MeshCapsule*> capsules;
    std::ostringstream in;
    // Nine significant digits are enough to read a float back unchanged, so Python works on the
    // same numbers as the game's code.
    in.precision(9);
    for (const model::ModelPart* part : victim_->model->parts)
        for (const MeshCapsule& capsule : part->mesh->capsules) {
            Vector3f a, b;
            ASSERT_TRUE(PlaceCapsule(*victim_->model, capsule, a, b));
            // A capsule's place in this list matches its place in the Python script's list, which
            // lets both sides name capsules by index. Placing them once is enough because the
            // victim does not move.
            capsules.push_back(&capsule);
            in << "C " << a.x << ' ' << a.y << ' ' << a.z << ' ' << b.x << ' ' << b.y << ' ' << b.z
               << ' ' << capsule.radius << ' ' << capsule.partCode << '\n';
        }
    std::vector<std::string> got;
    for (int trial = 0; trial < 200; ++trial) {
        Vector3f p[3];
        // Corners are spread by 1.2 around the middle of the victim's body, so some triangles cut
        // the capsules and others miss.
        for (Vector3f& v : p) v = {5.0f + around(random), 0.8f + around(random), around(random)};
        attacker_->EndBlades();
        g_offered.clear();
        // Each trial needs a victim that is off the hit list and dies from one blow, because the
        // touched capsules only become visible through the dismembering hook.
        Game(victim_) = FakeGameState();
        Game(victim_).health = 5.0f;
        victim_->lastHit = LastHitRecord();
        attacker_->MeleeSweepTriangle(p[0], p[1], p[2], &weapon_);
        in << "T";
        for (const Vector3f& v : p) in << ' ' << v.x << ' ' << v.y << ' ' << v.z;
        in << '\n';
        std::string line;
        // Turns the offered addresses into indices, in the order of the offers, to match the
        // script's output.
        for (const MeshCapsule* c : g_offered)
            for (size_t i = 0; i < capsules.size(); ++i)
                if (capsules[i] == c) line += std::to_string(i) + ",";
        char text[96];
        if (!g_offered.empty())
            std::snprintf(text, sizeof(text), " %d %.4f %.4f %.4f", victim_->lastHit.volumeCode,
                          victim_->lastHit.point.x, victim_->lastHit.point.y,
                          victim_->lastHit.point.z);
        else
            text[0] = 0;
        got.push_back(line + text);
    }
    bool ok = false;
    // The script measures the distance from each sample to the triangle. A sample counts if it is
    // within the capsule's radius and no farther than the best so far, so an equal distance
    // replaces the best and a worse one adds no capsule. Trials within 0.0001 of a radius, or
    // within 0.000001 of a tie, print "?" because float rounding could decide them either way.
    const std::string out = RunPython(R"(
import sys
import numpy as np

def seg(p, a, b):
    ab = b - a
    t = np.clip(np.dot(p - a, ab) / np.dot(ab, ab), 0.0, 1.0)
    return np.linalg.norm(p - (a + t * ab))

def tri(p, a, b, c):
    n = np.cross(b - a, c - a)
    nn = np.dot(n, n)
    q = p - np.dot(p - a, n) / nn * n
    inside = all(np.dot(np.cross(v1 - v0, q - v0), n) >= 0
                 for v0, v1 in ((a, b), (b, c), (c, a)))
    if inside:
        return abs(np.dot(p - a, n)) / np.sqrt(nn)
    return min(seg(p, a, b), seg(p, b, c), seg(p, c, a))

caps = []
for line in sys.argv[1].splitlines():
    f = line.split()
    if f[0] == 'C':
        v = [float(x) for x in f[1:8]]
        caps.append((np.array(v[0:3]), np.array(v[3:6]), v[6], int(f[8])))
        continue
    v = np.array([float(x) for x in f[1:10]], dtype=np.float64).reshape(3, 3)
    n = np.cross(v[1] - v[0], v[2] - v[0])
    touched, best, out, unsure = [], None, '', False
    if np.dot(n, n) >= 1e-5:
        for i, (a, b, r, code) in enumerate(caps):
            for k in range(5):
                s = a + 0.25 * k * (b - a)
                d = tri(s, v[0], v[1], v[2])
                if abs(d - r) < 1e-4 or (best is not None and abs(d - best[0]) < 1e-6):
                    unsure = True
                if d <= r and (best is None or d <= best[0]):
                    best = (d, s, code)
                    if not touched or touched[-1] != i:
                        touched.append(i)
    if unsure:
        print('?')
    elif best is None:
        print('')
    else:
        print(''.join('%d,' % i for i in touched) +
              ' %d %.4f %.4f %.4f' % (best[2], best[1][0], best[1][1], best[1][2]))
)",
                                      {in.str()}, &ok);
    ASSERT_TRUE(ok) << out;
    std::istringstream lines(out);
    int32_t compared = 0, touchedTrials = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        std::string expected;
        // The script prints one line for each triangle, even an empty one for a miss, so lines and
        // trials stay in step.
        ASSERT_TRUE(std::getline(lines, expected)) << "line " << i;
        if (expected == "?") continue;
        EXPECT_EQ(got[i], expected) << "trial " << i;
        ++compared;
        if (!expected.empty()) ++touchedTrials;
    }
    // Guards against a test that passes because nearly all trials were skipped or missed.
    EXPECT_GT(compared, 150);
    EXPECT_GT(touchedTrials, 30);
}

TEST_F(MeleeTest, LimbsStrikeEveryCharacterInReachOnce) {
    ProbeRules rules;
    RulesLink* previous = SetRulesLink(&rules);
    // One weight for each joint of the model. Only joint 0 is switched on, so only the root
    // capsule takes part.
    float weights[3] = {1.0f, 0.0f, 0.0f};
    JointMask mask;
    mask.count = 3;
    mask.weights = weights;
    // Brings the attacker itself within reach, 0.4 from the victim, since limbs have no long
    // offset as the blade does.
    Place(attacker_, 5.4, 0.0);
    // Both characters have been moved, so the tree of bounds is brought up to date before the
    // limbs are swept.
    GeometryTree::Refresh(scene_.tree.groups[kTreeBounds]);

    // Without a mask, or with the masked joints at 0, nothing swings.
    attacker_->MeleeLimbs();
    weights[0] = 0.0f;
    attacker_->activeBodyMask = &mask;
    attacker_->MeleeLimbs();
    EXPECT_EQ(Game(victim_).hits, 0);
    EXPECT_EQ(rules.made, 0);

    // The root capsule's five samples each make a probe and strike.
    weights[0] = 1.0f;
    attacker_->MeleeLimbs();
    // The second call makes its five probes as well, which gives 10 in total, but the victim is
    // listed by then and is not struck again.
    attacker_->MeleeLimbs();
    EXPECT_EQ(Game(victim_).hits, 1);
    EXPECT_TRUE(attacker_->IsInAttackHits(victim_->model));
    // A limb's blow names neither a capsule nor a joint, unlike a blade's, which reports the part
    // code of the best point.
    EXPECT_EQ(victim_->lastHit.volumeCode, -1);
    EXPECT_EQ(victim_->lastHit.joint, -1);
    EXPECT_FLOAT_EQ(victim_->lastHit.direction.z, 1.0f);  // the attacker's forward axis
    EXPECT_EQ(rules.made, 10);
    EXPECT_EQ(rules.destroyed, 10);
    // The probes get the attacker's own hit list and no copy, so limbs and probes share one record
    // of who was struck.
    EXPECT_EQ(rules.lastVictims, &attacker_->attackHits);
    EXPECT_FLOAT_EQ(rules.lastDirection.z, 1.0f);
    ASSERT_FALSE(rules.targets.empty());
    // The attacker stands within reach of its own probes, so this also shows that it is not made a
    // target.
    for (ModelInstance* target : rules.targets) EXPECT_EQ(target, victim_->model);

    // Without a weapon the limbs strike nobody.
    attacker_->EndBlades();
    static_cast<ArmedCharacter*>(attacker_)->weapon = nullptr;
    attacker_->MeleeLimbs();
    EXPECT_EQ(rules.made, 10);
    // The mask and the rules are local to this test, and TearDown still uses the attacker. Both
    // pointers must be taken back before the function returns.
    attacker_->activeBodyMask = nullptr;
    SetRulesLink(previous);
}

TEST_F(MeleeTest, BodyHitsDrawAPartOnlyFromAPartTable) {
    Character* bare = Make(8.0, 0.0, "bare");
    ASSERT_NE(bare, nullptr);
    ASSERT_EQ(bare->model->handler->ZoneCount(), 0);
    weapon_.reactionName = String::FromCString("slash");
    ModelHandler* handler = victim_->model->handler;
    ASSERT_EQ(handler->ZoneCount(), 2);
    for (int32_t z = 0; z < 2; ++z)
        handler->MutableZone(z)->material =
            reinterpret_cast<const model::MaterialEntry*>(materials_.Entry(1));

    // An empty part table: the blow lands, no part is drawn, no effects.
    runtime::g_random.Seed(7);
    attacker_->MeleeBodyHit(*bare, &weapon_);
    EXPECT_EQ(Game(bare).hits, 1);
    EXPECT_EQ(runtime::g_random.Draws(), 1u);  // the damage roll alone
    EXPECT_TRUE(link_.surface.empty());
    // The same attack is still running, so the second blow on the same character must be refused.
    attacker_->MeleeBodyHit(*bare, &weapon_);
    EXPECT_EQ(Game(bare).hits, 1);

    attacker_->MeleeBodyHit(*victim_, &weapon_);
    EXPECT_EQ(Game(victim_).hits, 1);
    EXPECT_EQ(link_.surface.size(), 1u);
    // Must hold before the sprays are read by index.
    ASSERT_EQ(link_.blood.size(), 2u);
    EXPECT_EQ(link_.sounds.size(), 1u);
    // The first spray follows the attacker's forward axis through the body, while the surface mark
    // points back at the attacker.
    EXPECT_DOUBLE_EQ(link_.blood[0].direction.z, 1.0);
    EXPECT_DOUBLE_EQ(link_.surface[0].direction.z, -1.0);
    EXPECT_DOUBLE_EQ(link_.blood[0].point.x, 5.0);

    // Part codes outside the table name no part object.
    EXPECT_EQ(PartObject(*handler, 2, 0), nullptr);
    // The table has two zones, so 2 is the first code past its end and -1 is the code of a blow
    // without a capsule.
    EXPECT_EQ(PartObject(*handler, -1, 0), nullptr);
    EXPECT_EQ(PartObject(*handler, 0, 0), materials_.Entry(1));
    // A parry asks for the second material, and this test has only set the first.
    EXPECT_EQ(PartObject(*handler, 0, kHitParried), nullptr);
}

TEST_F(MeleeTest, ParriedBodyHitsShakeTheAttacker) {
    victim_->state.blockType = kHitParried;
    attacker_->MeleeBodyHit(*victim_, &weapon_);
    EXPECT_EQ(attacker_->lastHit.volumeCode, -1);
    EXPECT_EQ(attacker_->lastHit.joint, 0);
    // The victim's parry throws the attacker back against its own forward axis, and the reported
    // point is at the victim's x.
    EXPECT_FLOAT_EQ(attacker_->lastHit.direction.z, -1.0f);
    EXPECT_FLOAT_EQ(attacker_->lastHit.point.x, 5.0f);
    // Empties the hit list; the second blow would otherwise be refused before the weapon's setting
    // could matter.
    attacker_->EndBlades();
    attacker_->lastHit = LastHitRecord();
    weapon_.forceBlock = 1;
    attacker_->MeleeBodyHit(*victim_, &weapon_);
    EXPECT_EQ(attacker_->lastHit.joint, -1);
}

// Without a named reaction the size is ignored, as the first row shows with size 3 and scale 0.2.
// With one, sizes 1, 2 and 3 have their own scales, and other sizes, 0 and 9 here, fall back to
// 0.1.
TEST(ReactionSizeScaleTest, Table) {
    const struct {
        bool named;
        int32_t size;
        float scale;
    } cases[] = {{false, 3, 0.2f}, {true, 1, 0.2f}, {true, 2, 0.3f},
                 {true, 3, 0.5f},  {true, 0, 0.1f}, {true, 9, 0.1f}};
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ(ReactionSizeScale(c.named, c.size), c.scale) << c.named << " " << c.size;
}

TEST(BladeRayCountTest, Table) {
    const struct {
        float length;
        int32_t rays;
    } cases[] = {{1.0f, 20},
                 {0.8f, 16},
                 {0.049f, 1},
                 {0.0f, 1},
                 {-3.0f, 1},
                 {NAN, 1},
                 {20.0f, 256},
                 {1e9f, kMaxBladeRays},
                 {INFINITY, kMaxBladeRays}};
    for (const auto& c : cases) EXPECT_EQ(BladeRayCount(c.length), c.rays) << c.length;
}

// The blow's direction usually runs from P1 to the best point, which has no length when the two
// coincide. The normal steps in: the edges (0, -1, 0.5) and (0, -1, -0.5) have the cross product
// (1, 0, 0), the direction expected below.
TEST_F(MeleeTest, ATouchAtTheFirstCornerTakesTheTrianglesNormal) {
    // Only the root capsule's lowest sample lies on the triangle, at P1.
    attacker_->MeleeSweepTriangle({5.0f, 0.0f, 0.0f}, {5.0f, -1.0f, 0.5f}, {5.0f, -1.0f, -0.5f},
                                  &weapon_);
    EXPECT_EQ(Game(victim_).hits, 1);
    EXPECT_FLOAT_EQ(victim_->lastHit.point.y, 0.0f);
    EXPECT_FLOAT_EQ(victim_->lastHit.direction.x, 1.0f);
    EXPECT_FLOAT_EQ(victim_->lastHit.direction.y, 0.0f);
    EXPECT_FLOAT_EQ(victim_->lastHit.direction.z, 0.0f);
}

TEST_F(MeleeTest, AVictimLeavingTheListDoesNotHideTheNext) {
    // Added last, so it follows the victim in the list and moves into the victim's place when that
    // one leaves. A sweep that simply went on to the next index would pass it by.
    Character* next = Make(5.0, 0.5);
    ASSERT_NE(next, nullptr);
    Game(victim_).health = Game(next).health = 5.0f;
    g_cutList = &scene_.characters;
    SetKillFragmentHook(&CutAndLeave);
    // One triangle in the plane x = 5 over both; the first is cut and
    // leaves the list, and the next still takes its blow.
    attacker_->MeleeSweepTriangle({5.0f, -0.5f, -1.0f}, {5.0f, 2.0f, -1.0f}, {5.0f, 0.5f, 1.5f},
                                  &weapon_);
    EXPECT_EQ(Game(victim_).hits, 1);
    EXPECT_EQ(Game(next).hits, 1);
    // Both were cut: the attacker is left.
    EXPECT_EQ(scene_.characters.count, 1);
}

// The best point is tracked apart from the list: only 32 capsules are kept for dismembering, yet
// the blow is still credited to capsule 39, which came after the list was full.
TEST_F(MeleeTest, TheTouchedListKeepsTheFirst32Capsules) {
    Character* stack = Make(8.0, 0.0, "stack");
    ASSERT_NE(stack, nullptr);
    Game(stack).health = 5.0f;
    // A triangle in the plane x = 8 over the whole stack.
    attacker_->MeleeSweepTriangle({8.0f, -0.5f, -1.0f}, {8.0f, 2.0f, -1.0f}, {8.0f, 0.5f, 1.0f},
                                  &weapon_);
    ASSERT_EQ(g_offered.size(), size_t(kMaxTouchedCapsules));
    // Capsules are kept in model order, and those that come once the list is full are dropped
    // without pushing out earlier ones.
    for (int32_t i = 0; i < kMaxTouchedCapsules; ++i) EXPECT_EQ(g_offered[size_t(i)]->partCode, i);
    // The best point is the last sample at distance 0: on the topmost capsule.
    EXPECT_EQ(stack->lastHit.volumeCode, 39);
}

// The plain link keeps each blade's trail in the light state of the
// attacker's scene: every sweep samples the blade's ends where the sweep
// sees them, the end of the attack finishes the trail, and the trail goes
// with the blade whichever of the scene and the blade goes first.
TEST_F(MeleeTest, ASwingLeavesATrailThatFollowsTheBlade) {
    effects::SceneLightState lights;
    effects::TrailEditor definition;
    weapon_.trailEffect = &definition;
    weapon_.trailOpacity = 0.5f;
    // Null selects the plain link in place of the recording one, so real trails are made.
    SetMeleeLink(nullptr);
    BladeLink& blade = attacker_->bladeLinks[0];
    blade.values[0] = 0.25f;
    blade.values[1] = 0.75f;

    // A scene without a light state gets no trail.
    Place(attacker_, kAttackerX, -1.0);
    attacker_->StartBlades();
    EXPECT_EQ(blade.trail, nullptr);
    attacker_->EndBlades();

    scene_.lightState = &lights;
    // The trail takes its start time from the model's clock, which the samples are later measured
    // against.
    attacker_->model->time.time = 3.0;
    attacker_->StartBlades();
    ASSERT_EQ(lights.trails.count, 2);  // both "sword" links
    ASSERT_NE(blade.trail, nullptr);
    effects::MotionTrail* trail = blade.trail->trail;
    ASSERT_NE(trail, nullptr);
    EXPECT_EQ(lights.trails[0], trail);
    EXPECT_EQ(trail->state, effects::kTrailRunning);
    EXPECT_EQ(trail->model, attacker_->model);
    EXPECT_EQ(trail->definition, &definition);
    EXPECT_EQ(trail->opacityOverride, 0.5f);
    EXPECT_EQ(trail->startTime, 3.0);
    const effects::TrailSource& source = *blade.trail;
    EXPECT_EQ(source.joint, blade.joint);
    EXPECT_EQ(source.acrossA, 0.25f);
    EXPECT_EQ(source.acrossB, 0.75f);
    EXPECT_EQ(source.pointA.y, blade.position.y);
    EXPECT_EQ(source.pointB.y, blade.secondPoint.y);

    // Each sweep moves the blade 0.4 along z: both ends move, so every
    // sweep appends a sample at the blade's ends.
    for (int step = 1; step <= 5; ++step) {
        SCOPED_TRACE(step);
        attacker_->model->time.time = 3.0 + 0.1 * step;
        Place(attacker_, kAttackerX, -1.0 + 0.4 * step);
        attacker_->Melee();
        // Starting the blades adds no sample, so the count equals the number of sweeps made.
        ASSERT_EQ(trail->count, step);
        const int32_t newest = trail->count - 1;
        // After a sweep the noted ends are those of the current place, so the new sample must
        // match them exactly and not only nearly.
        EXPECT_EQ(trail->pointA[newest].x, blade.previousBase.x);
        EXPECT_EQ(trail->pointA[newest].y, blade.previousBase.y);
        EXPECT_EQ(trail->pointA[newest].z, blade.previousBase.z);
        EXPECT_EQ(trail->pointB[newest].x, blade.previousTip.x);
        EXPECT_EQ(trail->pointB[newest].y, blade.previousTip.y);
        EXPECT_EQ(trail->pointB[newest].z, blade.previousTip.z);
        EXPECT_FLOAT_EQ(blade.previousBase.z, float(-1.0 + 0.4 * step));
        // Sample times count from the trail's start: at step 3 the clock stands at 3.3 and the
        // sample at 0.3.
        EXPECT_FLOAT_EQ(trail->sampleTime[newest], float(0.1 * step));
    }
    attacker_->EndBlades();
    EXPECT_EQ(trail->state, effects::kTrailFinishing);
    // A finishing trail stays in the scene's list, so its last part can still be shown.
    EXPECT_EQ(lights.trails.count, 2);

    // The next attack starts the same trail again.
    attacker_->StartBlades();
    // The blade keeps its trail object between attacks; only the samples are dropped.
    EXPECT_EQ(blade.trail->trail, trail);
    EXPECT_EQ(trail->state, effects::kTrailRunning);
    EXPECT_EQ(trail->count, 0);
    attacker_->EndBlades();

    // A cleared scene lets go of the trails; the next attack makes them
    // anew in it.
    lights.Clear();
    // The trail outlives the clearing because the blade still holds it. It only loses its link to
    // the scene, which is how the next start knows that it must join one again.
    EXPECT_EQ(trail->scene, nullptr);
    attacker_->StartBlades();
    ASSERT_EQ(lights.trails.count, 2);
    EXPECT_EQ(lights.trails[0], blade.trail->trail);
    EXPECT_EQ(blade.trail->trail->scene, &lights);
    attacker_->EndBlades();

    // Blades that go take their trails off the list.
    attacker_->bladeLinks.clear();
    EXPECT_EQ(lights.trails.count, 0);

    // The scene's light state going first leaves the blades nothing to
    // reach back into (the attacker is freed after this test's light state).
    AddBlade("sword", {0, 0, 0}, {0, 1, 0}, 1);
    attacker_->StartBlades();
    // The old links were cleared above, so only the new blade has a trail.
    ASSERT_EQ(lights.trails.count, 1);
    // The light state is destroyed at the end of this function, before TearDown runs, so the scene
    // must not keep its address.
    scene_.lightState = nullptr;
}

// The attack update: while the melee phase is open each update sweeps the
// blades, then the limbs; the phase's end sweeps once more (the movement
// since the last update), then finishes the trails and rests the blades.
TEST_F(MeleeTest, AnOpenMeleePhaseSweepsEveryUpdateAndOnceMoreAtItsEnd) {
    // The limbs' probes note how many trails the blades had advanced.
    struct OrderRules : ProbeRules {
        ProbeExplosion* CreateProbeExplosion(Character& c, const WeaponDefinition& weapon,
                                             const Vector3f& direction,
                                             ModelHitList* victims) override {
            // Notes the count at the moment a probe is made, which is what shows the order of
            // blades and limbs within an update.
            advancedBefore.push_back(link->advanced);
            return ProbeRules::CreateProbeExplosion(c, weapon, direction, victims);
        }
        const RecordingLink* link = nullptr;
        std::vector<int32_t> advancedBefore;
    };
    OrderRules rules;
    rules.link = &link_;
    RulesLink* previous = SetRulesLink(&rules);
    float weights[3] = {1.0f, 0.0f, 0.0f};
    JointMask mask;
    mask.count = 3;
    mask.weights = weights;
    attacker_->activeBodyMask = &mask;

    Place(attacker_, kAttackerX, -1.0);
    attacker_->StartBlades();
    ASSERT_EQ(attacker_->bladeLinks[0].flag, 1);
    // A closed phase sweeps nothing.
    attacker_->UpdateAttack(0.1);
    // The blades are active here, so it is the phase flag alone that decides whether an update
    // sweeps.
    EXPECT_EQ(link_.advanced, 0);
    EXPECT_EQ(rules.made, 0);

    attacker_->characterFlags |= kCharacterMeleePhase;
    attacker_->UpdateAttack(0.1);
    attacker_->UpdateAttack(0.1);
    // Two "sword" trails per blade sweep, five limb samples per limb sweep,
    // the blades first.
    EXPECT_EQ(link_.advanced, 4);
    ASSERT_EQ(rules.made, 10);
    // The first probe already sees the 2 advances of its own update, and the last one sees all 4.
    // If the limbs went first, the first entry would be 0.
    EXPECT_EQ(rules.advancedBefore.front(), 2);
    EXPECT_EQ(rules.advancedBefore.back(), 4);
    // The attacker has not moved, so the blade still rests at z = -1, out of the victim's reach.
    EXPECT_EQ(Game(victim_).hits, 0);

    // The blade passes through the victim after the last update; the
    // phase's end still strikes it.
    Place(attacker_, kAttackerX, 1.0);
    TimedEvent off;
    off.kind = kEventMelee;
    // A negative sign closes the phase that this kind of event opens.
    off.sign = -1;
    attacker_->DispatchChannelEvent(0, off);
    EXPECT_EQ(attacker_->characterFlags & kCharacterMeleePhase, 0u);
    EXPECT_EQ(Game(victim_).hits, 1);
    // Three blade sweeps of two links and three limb sweeps of five samples: two from the updates
    // and one from the closing event.
    EXPECT_EQ(link_.advanced, 6);
    EXPECT_EQ(rules.made, 15);
    EXPECT_EQ(link_.finished, 2);
    EXPECT_EQ(attacker_->bladeLinks[0].flag, 0);
    // The end of the phase also empties the hit list, ready for the next attack.
    EXPECT_EQ(attacker_->attackHits.count, 0);

    // Closed again: the updates sweep nothing.
    attacker_->UpdateAttack(0.1);
    EXPECT_EQ(link_.advanced, 6);
    EXPECT_EQ(rules.made, 15);
    // The mask and the rules live on this function's stack, so the attacker and the global link
    // must let go of them before it returns.
    attacker_->activeBodyMask = nullptr;
    SetRulesLink(previous);
}
