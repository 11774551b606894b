// The character query filters on models the model block writer built, in a
// real geometry tree: each scenario runs one filter through a query (or
// hands it one shape) and reads back what it kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "character/character.h"
#include "character/character_package.h"
#include "character/query_filters.h"
#include "geometry/geometry_tree.h"
#include "geometry/physics/model_body.h"
#include "geometry/shape_mesh_block.h"
#include "geometry/shape_ray_index.h"
#include "geometry/tri_mesh.h"
#include "model/collision_volumes.h"
#include "model/data/model_fixture.h"
#include "model/data/skeleton_view.h"
#include "model/instance/model_handler.h"
#include "model/instance/model_instance.h"
#include "runtime/content/data_context.h"
#include "runtime/content/material_set.h"
#include "support/level_shape.h"
#include "support/material_records_fake.h"
#include "support/model_scene_fake.h"

using namespace character;

namespace {

// One call of the melee hook, kept as bare pointers so that a scenario can compare them with its
// own characters and weapon.
struct MeleeCall {
    Character* attacker;
    Character* target;
    void* weapon;
};
// The hook is a lambda without captures, so its calls are gathered in a global; SetUp empties it
// so that nothing carries over from an earlier test.
std::vector<MeleeCall> g_meleeCalls;

using test_support::Materials;

// Indices into the fixture's four material records; 99 lies past them and stands for a triangle
// whose material cannot be found.
constexpr int32_t kPlain = 0, kNoBack = 1, kGlass = 2, kViewNoBack = 3, kMissing = 99;

// A crew member: capsules on the root (part code 0) and on joint 1 (part
// code 1), one attach point, two contact spheres and one without the flag,
// each with its body, and a part state on the root.
tools::ModelDesc CrewModel() {
    tools::ModelDesc m = ArmModel();
    tools::MeshDesc mesh;
    mesh.capsules = {{0, {0, 0, 0}, {0, 1, 0}, 0.3f, 0, {}, -1},
                     {1, {0, 0, 0}, {0, 0.8f, 0}, 0.2f, 1, {}, -1}};
    mesh.attachPoints = {{0, {0, 0.5f, 0}, 0.4f}};
    mesh.subsetCount = 1;
    m.meshes = {mesh};
    m.parts = {{"body", 0, -1, 0}};
    // The third sphere has flags 0, which makes it the one that is not a contact sphere.
    m.spheres = {{kSphereBounds, 0, 0, 0.5f}, {kSphereBounds, 1, 1, 0.3f}, {0, 2, 2, 0.2f}};
    m.bodies.resize(3);
    m.partGroupNames = {"torso", "arm"};
    m.partStates = {{{}, kPartCollidesWithBodies, 0, -1}};
    return m;
}

// Turns a pointer into a label by the first match, so results can be compared as text. Null gives
// "none", and a pointer that is not listed gives "?", which makes an unexpected hit visible in the
// failure message.
std::string Name(const void* p, const std::vector<std::pair<const void*, std::string>>& names) {
    for (const auto& n : names)
        if (n.first == p) return n.second;
    return p == nullptr ? "none" : "?";
}

}  // namespace

class QueryFiltersTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        // Switched on before any model is made, because the queries below search the scene's real
        // tree.
        scene_.useTree = true;
        Install({{"crew", CrewModel()}});
        InstallQueryFilters();
        SetMeleeBodyHitHook([](Character& a, Character& t, void* w) {
            g_meleeCalls.push_back({&a, &t, w});
        });
        g_meleeCalls.clear();
        savedMaterials_ = g_dataContext.materials;
        g_dataContext.materials = materials_.Set();

        const model::SkeletonView skeleton = model::SkeletonView::Of(Element("crew"));
        // The sphere records are those of the installed skeleton. bare_ gets none, but has the
        // same view flag and a state link, so swapping it in changes just the spheres.
        package_.spheres = {skeleton.SphereCount(), skeleton.Sphere(0)};
        package_.dynamics.flags = kDynamicsBlockView;
        package_.stateLinks.Add(StateLink{});
        bare_.dynamics.flags = kDynamicsBlockView;
        bare_.stateLinks.Add(StateLink{});

        // A aims and attacks along +x from -5; E at 2 is linked to A and in
        // its group; B at 5 and C at 10 are others.
        a_ = Make(0);
        e_ = Make(2);
        b_ = Make(5);
        c_ = Make(10);
        ASSERT_TRUE(a_ && e_ && b_ && c_);
        // The link is added by hand, and so is the reference to A's model that goes with it. Link
        // and group are separate relations: the explosion and aim filters are tested on the first,
        // the body filters on the second.
        ASSERT_GE(e_->model->linkedModels.Add({0, 0, a_->model, 0}), 0);
        a_->model->AddReference();
        a_->MergeGroup(e_);
        for (Character* t : {a_, e_, b_, c_})
            for (int32_t zone = 0; zone < 2; ++zone)
                t->model->handler->MutableZone(zone)->flags |= kZoneBlocksView;

        // Walls across the aim line, the glass one in front: from x = -5 they are 25 and 27 away.
        // The floors lie at x = 30, 40 and 50, clear of the characters.
        level_.push_back(test_support::LevelSquare(true, 20, 0, kGlass));
        level_.push_back(test_support::LevelSquare(true, 22, 0, kPlain));
        level_.push_back(test_support::LevelSquare(false, -3, 30, kNoBack));
        level_.push_back(test_support::LevelSquare(false, -3, 40, kMissing));
        level_.push_back(test_support::LevelSquare(false, -3, 50, kViewNoBack));
        for (auto& s : level_) GeometryTree::Insert(Group(kTreeParts), s->state.shape);
        // Refreshed last, once the characters are placed and the level shapes inserted, so the
        // queries see the final positions.
        for (int32_t g : {kTreeParts, kTreeBounds}) GeometryTree::Refresh(Group(g));
    }
    void TearDown() override {
        // The order matters: level shapes go while the scene's tree still exists, and characters
        // go before the models they were built on.
        level_.clear();
        for (Character* character : characters_) delete character;
        scene_.DestroyModels();
        g_dataContext.materials = savedMaterials_;
        SetMeleeBodyHitHook(nullptr);
        ModelFixture::TearDown();
    }

    GeometryTree::Group& Group(int32_t g) { return scene_.tree.groups[g]; }

    // A character on a placed crew model at x, its bodies on its joints.
    Character* Make(double x) {
        // Returns null when the model cannot be created; the ASSERT in SetUp stops the test then.
        // The character is listed at once so that TearDown deletes it even if a later step of
        // SetUp fails.
        ModelInstance* model = ModelInstance::Create(&scene_, ElementIndex("crew"));
        if (model == nullptr) return nullptr;
        auto* character = new Character(&package_, model);
        characters_.push_back(character);
        // Must come before SetUp sets the zone flags, since the zones live in this table.
        model->handler->InitPartTable();
        Transform3d at;
        at.SetScaledIdentity(1.0);
        at.translation.Set(x, 0.0, 0.0);
        model->SetTransform(at, false);
        // The bodies are moved onto their joints by hand, as no simulation step runs here; the
        // body probes measure from these positions. A body whose joint has no transform stays
        // where it is.
        for (ModelBody* body : model->bodies)
            if (const Transform3d* joint = model->JointTransform(body->joint))
                joint->translation.ToFloat(body->worldTransform.translation);
        return character;
    }

    std::string Who(const void* p) const {
        // Capitals are models and small letters characters, so the label also tells which kind of
        // pointer a filter returned. Only B and C have their bounds listed; the bounds of A or E
        // would read "?".
        return Name(p, {{a_->model, "A"},
                        {b_->model, "B"},
                        {c_->model, "C"},
                        {e_->model, "E"},
                        {a_, "a"},
                        {b_, "b"},
                        {c_, "c"},
                        {e_, "e"},
                        {&b_->model->boundsShape, "B bounds"},
                        {&c_->model->boundsShape, "C bounds"}});
    }

    // The distance a ray filter stopped at, or "miss".
    template <class Filter>
    std::string Ray(Filter& f, const Vector3d& origin, const Vector3d& direction, int32_t group) {
        // Sets only the ray; the caller fills in the rest, such as the model to ignore,
        // beforehand. Use a fresh filter for each ray, because the query leaves its best distance
        // and shape in it.
        f.origin = origin;
        f.direction = direction;
        GeometryTree::RayQuery(Group(group), f);
        // A filter that reports its hit in other fields, such as the aim envelope, leaves
        // bestShape null and reads "miss" here even when it hit; its scenarios ignore this text.
        if (f.bestShape == nullptr) return "miss";
        char text[32];
        std::snprintf(text, sizeof(text), "%.4g", f.maxDistance);
        return text;
    }

    test_support::FakeModelScene scene_;
    Materials materials_{
        {{0, 1.0f}, {kMaterialNoBackBody, 1.0f}, {0, 0.5f}, {kMaterialNoBackView, 1.0f}}};
    MaterialSet* savedMaterials_ = nullptr;
    CharacterPackage package_, bare_;
    std::vector<Character*> characters_;
    Character *a_ = nullptr, *b_ = nullptr, *c_ = nullptr, *e_ = nullptr;
    std::vector<std::unique_ptr<test_support::LevelShape>> level_;
};

TEST_F(QueryFiltersTest, Scenarios) {
    const Vector3d ahead = {-5, 0.5, 0}, plusX = {1, 0, 0};
    // Floors at y = -3: x = 30 material flag 1, x = 40 no material in the
    // table, x = 50 material flag 8.
    const auto above = [](double x) { return Vector3d{x, 0, 0}; };
    // With the floors at y = -3, a ray from above at y = 0 hits after 3 and one from below at y =
    // -10 after 7, so the distance tells which side was hit.
    const auto below = [](double x) { return Vector3d{x, -10, 0}; };
    const Vector3d down = {0, -1, 0}, up = {0, 1, 0};
    // The work is a function run later, in the loop at the end, and its result is one string, so
    // very different filters share one comparison.
    struct Scenario {
        const char* name;
        std::function<std::string()> run;
        std::string expected;
    };
    const Scenario scenarios[] = {
        {"aim rays pass glass and stop at opaque walls",
         [&] {
             // The glass at x = 20 would give 25; 27 shows that the ray went on to the plain wall
             // at x = 22.
             RayFilter_aim aim;
             return Ray(aim, ahead, plusX, kTreeParts);
         },
         "27"},
        {"body rays stop at glass",
         [&] {
             // 20 - (-5) = 25, the glass wall that the aim ray passes.
             RayFilter_body body;
             return Ray(body, ahead, plusX, kTreeParts);
         },
         "25"},
        {"body rays: material flag 1 hides back faces, flag 8 does not, side mask 3",
         [&] {
             // Three filters, since each keeps its own hit. The ray from below at x = 30 would
             // read 7 if the back face counted; the same ray at x = 50 does read 7, because flag 8
             // means nothing to body rays.
             RayFilter_body front, back, other;
             return Ray(front, above(30), down, kTreeParts) + " " +
                    Ray(back, below(30), up, kTreeParts) + " " +
                    Ray(other, below(50), up, kTreeParts);
         },
         "3 miss 7"},
        {"melee rays: material flag 1 hides back faces",
         [&] {
             RayFilter_melee front, back;
             return Ray(front, above(30), down, kTreeParts) + " " +
                    Ray(back, below(30), up, kTreeParts);
         },
         "3 miss"},
        {"view rays: flag 8 hides back faces instead",
         [&] {
             // The mirror image of the body rays: x = 50 is now hidden from below and x = 30 is
             // hit at 7. From above, x = 50 is still hit at 3, so the flag affects the back face
             // alone.
             RayFilter_view back, other, front;
             return Ray(back, below(50), up, kTreeParts) + " " +
                    Ray(other, below(30), up, kTreeParts) + " " +
                    Ray(front, above(50), down, kTreeParts);
         },
         "miss 7 3"},
        {"a triangle whose material is not in the table is never hit",
         [&] {
             // Both rays come from above, the side from which the other floors are hit at 3, so
             // the miss is due to the material and not to the facing.
             RayFilter_body body;
             RayFilter_aim aim;
             return Ray(body, above(40), down, kTreeParts) + " " +
                    Ray(aim, above(40), down, kTreeParts);
         },
         "miss miss"},
        {"aim envelope: the nearest capsule of another character, not its own or linked",
         [&] {
             // B's root capsule has radius 0.3 around x = 5, so its surface is at 4.7 and 9.7 from
             // the origin. E would be nearer, at 1.7 + 5 = 6.7, but is linked to the ignored
             // model.
             RayFilter_aim_envelope f;
             f.object = a_->model;
             Ray(f, ahead, plusX, kTreeBounds);
             char text[80];
             std::snprintf(text, sizeof(text), "%s code %d r %.2g at %.4g", Who(f.hitOwner).c_str(),
                           f.partCode, f.hitRadius, f.maxDistance);
             return std::string(text) + (f.bestShape == nullptr ? "" : " kept a shape");
         },
         "B code 0 r 0.3 at 9.7"},
        {"aim envelope without an ignored model: the first capsule",
         [&] {
             // The ray starts on the axis of A's own root capsule, so with nothing to ignore A is
             // found first.
             RayFilter_aim_envelope f;
             Ray(f, ahead, plusX, kTreeBounds);
             return Who(f.hitOwner) + " " + std::to_string(f.partCode);
         },
         "A 0"},
        {"envelope: the nearest capsule surface of another character",
         [&] {
             // bestSquared is the squared reach, here 2 units. The point is 1 from B's axis, less
             // the radius 0.3 leaves 0.7, and delta leads from the point to the surface, hence the
             // negative z.
             DistanceFilter_envelope f;
             f.object = a_;
             f.point = {5, 0.5, 1};
             f.bestSquared = 4;
             GeometryTree::DistanceQuery(Group(kTreeBounds), f);
             char text[80];
             std::snprintf(text, sizeof(text), "%s %.4g (%.3g %.3g %.3g)", Who(f.bestShape).c_str(),
                           std::sqrt(f.bestSquared), f.delta.x, f.delta.y, f.delta.z);
             return std::string(text);
         },
         "B bounds 0.7 (0 0 -0.7)"},
        {"envelope: never the querying character",
         [&] {
             // The same point and reach as above, where B was found; with B as the querying
             // character nobody else is within 2 units.
             DistanceFilter_envelope f;
             f.object = b_;
             f.point = {5, 0.5, 1};
             f.bestSquared = 4;
             GeometryTree::DistanceQuery(Group(kTreeBounds), f);
             return Who(f.bestShape);
         },
         "none"},
        {"envelope: player-steered characters and packages that do not block the view",
         [&] {
             DistanceFilter_envelope f;
             f.point = {5, 0.5, 1};
             f.bestSquared = 4;
             // The flag is set for one query only and cleared again, since later scenarios use the
             // same B.
             b_->characterFlags |= kCharacterPlayer;
             GeometryTree::DistanceQuery(Group(kTreeBounds), f);
             b_->characterFlags &= ~kCharacterPlayer;
             std::string out = Who(f.bestShape);
             // All four characters share package_, so this takes the view flag from all of them at
             // once. The reach is set again because the filter is used a second time.
             package_.dynamics.flags = 0;
             f.bestSquared = 4;
             GeometryTree::DistanceQuery(Group(kTreeBounds), f);
             package_.dynamics.flags = kDynamicsBlockView;
             return out + " " + Who(f.bestShape);
         },
         "none none"},
        {"envelope: a sample at the centre leaves a zero vector",
         [&] {
             // The point lies on the capsule's axis, 0.3 inside the surface: 0.3 squared is 0.09.
             // There is no direction from the point to the axis, so delta stays zero.
             DistanceFilter_envelope f;
             f.point = {5, 0.5, 0};
             f.bestSquared = 4;
             GeometryTree::DistanceQuery(Group(kTreeBounds), f);
             char text[64];
             std::snprintf(text, sizeof(text), "%.3g (%g %g %g)", f.bestSquared, f.delta.x,
                           f.delta.y, f.delta.z);
             return std::string(text);
         },
         "0.09 (0 0 0)"},
        {"body rule: flag 4, the part shown, another party",
         [&] {
             GeometryShape& shape = *b_->model->partStates[0];
             RayFilter_body f;
             std::string out;
             // The digits in order: no querying character 1, A 1, B itself 0; then with no
             // querying character the flag cleared 0, the part hidden 0 and the part shown again
             // 1.
             for (Character* t : {static_cast<Character*>(nullptr), a_, b_}) {
                 f.object = t;
                 out += f.AcceptShape(shape) ? "1" : "0";
             }
             ModelPartState::FromShape(&shape)->collisionFlags = 0;
             // The loop leaves B as the querying character, which would refuse the shape by itself
             // and hide the effect of the flag.
             f.object = nullptr;
             out += f.AcceptShape(shape) ? "1" : "0";
             // Restored before the part is hidden, so that the next 0 comes from the hiding alone.
             ModelPartState::FromShape(&shape)->collisionFlags = kPartCollidesWithBodies;
             b_->model->ShowElementAt(0, false);
             out += f.AcceptShape(shape) ? "1" : "0";
             b_->model->ShowElementAt(0, true);
             out += f.AcceptShape(shape) ? "1" : "0";
             return out;
         },
         "110001"},
        {"body rule: group mates are the same party",
         [&] {
             // E was merged into A's group in SetUp and is refused; C is in no group with A and is
             // accepted.
             DistanceFilter_body f;
             f.object = a_;
             return std::string(f.AcceptShape(*e_->model->partStates[0]) ? "1" : "0") +
                    (f.AcceptShape(*c_->model->partStates[0]) ? "1" : "0");
         },
         "01"},
        {"body probe: the nearest contact sphere of another party",
         [&] {
             // Clearance is the distance to the centre less the sphere's radius. Body 0 at the
             // root gives 1.5 - 0.5 = 1, body 1 on the joint above it 0.5 - 0.3 = 0.2, so body 1
             // wins.
             DistanceFilter_body_ch f;
             f.character = a_;
             f.point = {5, 1.5, 0};
             f.bestSquared = 100;
             GeometryTree::DistanceQuery(Group(kTreeBounds), f);
             char text[64];
             std::snprintf(text, sizeof(text), "%s body %d clearance %.3g",
                           Who(f.foundCharacter).c_str(), f.foundBody, f.bestClearance);
             return std::string(text);
         },
         "b body 1 clearance 0.2"},
        {"body probe: excluded bodies and same-party characters are left out",
         [&] {
             // The point is right above E, who is skipped as A's group mate. Body 1 of B would be
             // nearest at about 3.04 - 0.3 - 0.1 = 2.64; without it body 0 remains, at about 3.35
             // - 0.5 - 0.1 = 2.75.
             b_->model->bodies[1]->flags |= kBodyExcluded;
             DistanceFilter_body_ch f;
             f.character = a_;
             f.point = {2, 1.5, 0};
             f.radius = 0.1;
             f.bestSquared = 100;
             GeometryTree::DistanceQuery(Group(kTreeBounds), f);
             b_->model->bodies[1]->flags &= ~kBodyExcluded;
             char text[64];
             std::snprintf(text, sizeof(text), "%s body %d clearance %.3g",
                           Who(f.foundCharacter).c_str(), f.foundBody, f.bestClearance);
             return std::string(text);
         },
         "b body 0 clearance 2.75"},
        {"explosion: damageable models in reach, not the ignored one or those linked to it",
         [&] {
             // B and E both stand 1.5 from the centre along x, so only the link to A keeps E out.
             // The hits go to the payload list, which is why hitCount stays 0 and no shape is
             // kept.
             ModelHitList list;
             DistanceFilter_explosion f;
             f.object = a_->model;
             f.payload = &list;
             f.SetSphere({3.5, 0.5, 0}, 2.0f);
             GeometryTree::DistanceQuery(Group(kTreeBounds), f);
             std::string out;
             for (int32_t i = 0; i < list.count; ++i) out += Who(list.models[i]);
             // The list's array belongs to the caller, so it is freed here, after the names are
             // read.
             FreeHitList(list);
             return out + " " + std::to_string(f.hitCount) + (f.bestShape ? " kept" : "");
         },
         "B 0"},
        {"second explosion: characters in reach, linked ones included",
         [&] {
             ModelHitList list;
             DistanceFilter_explosion2 f;
             f.object = a_->model;
             f.payload = &list;
             f.SetSphere({3.5, 0.5, 0}, 2.0f);
             GeometryTree::DistanceQuery(Group(kTreeBounds), f);
             std::string out;
             for (int32_t i = 0; i < list.count; ++i) out += Who(list.models[i]);
             FreeHitList(list);
             // Sorted because the order in which the tree yields the models is not part of the
             // test.
             std::sort(out.begin(), out.end());
             return out;
         },
         "BE"},
        {"motion counters: characters in reach; still models are not moving",
         [&] {
             DistanceFilter_motion2 counter;
             // B and C are 2.5 away on either side. Their root spheres are about 2.55 from the
             // centre, less 0.5 gives 2.05, just inside 2.2. The second filter uses the same
             // sphere but counts 0, as nothing here moves.
             counter.SetSphere({7.5, 0.5, 0}, 2.2f);
             GeometryTree::DistanceQuery(Group(kTreeBounds), counter);
             DistanceFilter_motion moving;
             moving.SetSphere({7.5, 0.5, 0}, 2.2f);
             GeometryTree::DistanceQuery(Group(kTreeBounds), moving);
             return std::to_string(counter.hitCount) + " " + std::to_string(moving.hitCount);
         },
         "2 0"},
        {"capsule reach for a package without sphere records",
         [&] {
             // 0.46 from the middle sample of the root capsule (radius 0.3),
             // 0.75 from the root sphere (0.5) and 0.6 from the elbow's (0.3).
             DistanceFilter_motion2 spheres, capsules;
             // By spheres C is out of reach: 0.75 - 0.5 = 0.25 and 0.6 - 0.3 = 0.3 both exceed
             // 0.2. By capsule it is within it: 0.46 - 0.3 = 0.16.
             spheres.SetSphere({10.45, 0.6, 0}, 0.2f);
             GeometryTree::DistanceQuery(Group(kTreeBounds), spheres);
             c_->package = &bare_;
             capsules.SetSphere({10.45, 0.6, 0}, 0.2f);
             GeometryTree::DistanceQuery(Group(kTreeBounds), capsules);
             // Put back because the scenarios after this one expect C to have its spheres.
             c_->package = &package_;
             return std::to_string(spheres.hitCount) + " " + std::to_string(capsules.hitCount);
         },
         "0 1"},
        {"limb sweep: characters in reach with state links, never the attacker",
         [&] {
             int weapon = 0;
             DistanceFilter_body_melee f;
             f.object = b_;
             f.payload = &weapon;
             // E at x = 2 and the attacker B at x = 5 are both in reach, so the absence of a "b>b"
             // shows that B is skipped. The payload reaches the hook as the weapon; a different
             // pointer would print "? ".
             f.SetSphere({4, 0.5, 0}, 2.0f);
             GeometryTree::DistanceQuery(Group(kTreeBounds), f);
             e_->package = &bare_;  // no sphere records, but state links
             // With its state links cleared the package has neither spheres nor links, so the
             // second query must add no call; a second "b>e " in the text would mean that it did.
             bare_.stateLinks.clear();
             GeometryTree::DistanceQuery(Group(kTreeBounds), f);
             e_->package = &package_;
             bare_.stateLinks.Add(StateLink{});
             std::string out;
             for (const MeleeCall& c : g_meleeCalls)
                 out += Who(c.attacker) + ">" + Who(c.target) + (c.weapon == &weapon ? " " : "? ");
             return out;
         },
         "b>e "},
    };
    // The scenarios run in order on one fixture, so a scenario that changes a flag or package must
    // undo it. EXPECT lets the rest run after a failure.
    for (const Scenario& s : scenarios) EXPECT_EQ(s.run(), s.expected) << s.name;
}

// Result lists grow by 16 on the filter's heap and refuse a growth that
// would overflow, keeping what they hold.
TEST(ModelHitListTest, GrowsInStepsAndRefusesOverflow) {
    ModelHitList list;
    // Only stored, never followed, so any address that is not null will do.
    auto* model = reinterpret_cast<ModelInstance*>(&list);
    for (int i = 0; i < 17; ++i) ASSERT_TRUE(AppendHit(list, model, CurrentHeap()));
    EXPECT_EQ(list.count, 17);
    // The 17th entry no longer fits in the first step of 16, so the list grows once more, to 32.
    EXPECT_EQ(list.capacity, 2 * kHitListStep);
    ModelInstance** kept = list.models;
    // Full to the last place, so an append has to grow it: INT32_MAX - 8 + 16 would pass the limit
    // by 8. It borrows the real array, so an unchanged pointer shows that the refusal left it
    // alone.
    ModelHitList full = {INT32_MAX - 8, INT32_MAX - 8, kept};
    EXPECT_FALSE(AppendHit(full, model, CurrentHeap()));
    EXPECT_EQ(full.count, INT32_MAX - 8);
    EXPECT_EQ(full.models, kept);
    // A count above the capacity is refused too, instead of being taken as room to write.
    ModelHitList broken = {5, 2, kept};
    EXPECT_FALSE(AppendHit(broken, model, CurrentHeap()));
    // Freed through the owner only; full and broken point at the same array and must not be freed
    // as well.
    FreeHitList(list);
    EXPECT_EQ(list.models, nullptr);
    EXPECT_EQ(list.capacity, 0);
}
