/*
 * Builds lights from definitions made in memory, runs LoadLightTable over them and checks what
 * each light ends up with: its waypoint, flare, shadow values and plane list. The fixture ties a
 * fake scene, an editor registry and a table cache to one light state, and the scene's folder name
 * decides which table paths are read. Effect tables have to be loaded before the light table,
 * because flares and light surfaces are looked up by name among the registered editors. With CGAL
 * present, the directions of made waypoints are also compared with its closest points.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "effects/editors/effect_editor_registry.h"
#include "effects/editors/effect_editors.h"
#include "effects/effect_tables.h"
#include "effects/lights/light_flare.h"
#include "effects/lights/light_table.h"
#include "effects/lights/scene_light_state.h"
#include "effects/lights/scene_lights.h"
#include "geometry/light_scene.h"
#include "model/instance/model_instance.h"
#include "runtime/content/model_data.h"
#include "support/model_scene_fake.h"
#include "support/text_string.h"

#if GEOMETRY_TESTS_CGAL
#include <CGAL/AABB_traits.h>
#include <CGAL/AABB_tree.h>
#include <CGAL/AABB_triangle_primitive.h>
#include <CGAL/Simple_cartesian.h>
#endif

using namespace effects;
using test_support::Str;

namespace {

// Light definitions with names and flare names, in one block so that their
// texts lie where the definitions' offsets say.
class Definitions {
public:
    // The returned pointer stays good while further definitions are added, because each entry has
    // its own heap block and the vector moves just the owning pointers.
    LightDefinition* Add(const char* name, const char* flare = "", int32_t kind = 3) {
        auto entry = std::make_unique<Entry>();
        std::memset(&entry->def, 0, sizeof entry->def);
        entry->def.kind = kind;
        entry->def.colour[0] = entry->def.colour[1] = entry->def.colour[2] = 1.0f;
        Set(entry->def.name, entry->names, name);
        // The buffer is split in two, the name in the first 64 bytes and the flare name in the
        // rest, so each text must fit in 64 bytes.
        Set(entry->def.flare, entry->names + 64, flare);
        entries_.push_back(std::move(entry));
        return &entries_.back()->def;
    }

private:
    struct Entry {
        LightDefinition def;
        char names[128];
    };
    // Copies the text without its terminator, as the length marks its end. An empty text gets a
    // null pointer and length 0.
    static void Set(StrRef& ref, char* at, const char* text) {
        const size_t n = std::strlen(text);
        std::memcpy(at, text, n);
        ref.length = uint32_t(n);
        ref.text.Set(n == 0 ? nullptr : at);
    }
    std::vector<std::unique_ptr<Entry>> entries_;
};

class LightTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        state_.scene = &scene_;
        scene_.folder = "harbour";
        RegisterEffectEditors(registry_);
        state_.registry = &registry_;
    }
    // Clears the state while the scene, registry and definitions it points to are still alive.
    // Members are destroyed in reverse order, so the definitions would otherwise go first.
    void TearDown() override { state_.Clear(); }

    // A main-array light of that definition at a position; its index (the
    // array moves as it grows).
    int AddLight(const LightDefinition* def, const Vector3f& position) {
        // Grow hands back the index of a raw slot, so the light is constructed in place there.
        const int at = state_.lights.Grow(1);
        SceneLight* light = new (&state_.lights[at]) SceneLight();
        light->definition = def;
        light->kind = def != nullptr ? def->kind : 0;
        light->position = position;
        return at;
    }
    // The reference holds until the next AddLight, which may move the array. Tests therefore add
    // all their lights first and take references afterwards.
    SceneLight& Light(int index) { return state_.lights[index]; }
    void LoadEffects(const char* text) {
        tables_.Put("script\\scenes\\harbour\\effect.table", text);
        registry_.LoadEffectTable(TextRef("script\\scenes\\harbour\\effect.table"));
    }

    test_support::EffectTableCache tables_;
    test_support::FakeModelScene scene_;
    EffectEditorRegistry registry_;
    SceneLightState state_;
    Definitions defs_;
};

}  // namespace

TEST_F(LightTableTest, WaypointsFoundAndMadeByObjectName) {
    // Waypoints already in the scene: "[light]" alone, and one that two
    // names differing only by ':' and '_' share.
    scene_.waypoints.push_back({String::FromRef(TextRef("[light]")), {}, {}, {0, 1, 0}, -1, -1});
    scene_.waypoints.push_back({String::FromRef(TextRef("[light]mast_top")), {}, {}, {}, -1, -1});
    // Lacks the opening bracket, so it must match no light even though the rest of the name fits.
    scene_.waypoints.push_back({String::FromRef(TextRef("light]mast_top")), {}, {}, {}, -1, -1});
    scene_.channels = {"door"};
    scene_.pointZone = 4;
    // The count before each add becomes the light's x, so "quay.lamp" stands at x = 3, which its
    // made waypoint must copy.
    for (const char* name : {"", "mast:top", "mast_top", "quay.lamp"})
        AddLight(defs_.Add(name), {float(state_.lights.count), 0, 0});
    AddLight(defs_.Add("spot", "", 1), {4, 0, 0});
    AddLight(nullptr, {5, 0, 0});
    SceneLight& empty = Light(0);
    SceneLight& colon = Light(1);
    SceneLight& underscore = Light(2);
    SceneLight& other = Light(3);
    SceneLight& spot = Light(4);
    SceneLight& bare = Light(5);
    // Has the point-light kind but no definition, which shows that the kind alone does not earn a
    // waypoint.
    bare.kind = 3;

    LoadLightTable(state_);
    EXPECT_EQ(empty.waypoint, 0);
    EXPECT_EQ(colon.waypoint, 1);
    EXPECT_EQ(underscore.waypoint, 1);
    // Made: a waypoint for the point light with a definition and none yet.
    ASSERT_EQ(scene_.waypoints.size(), 4u);
    EXPECT_EQ(other.waypoint, 3);
    const SceneWaypoint& made = scene_.waypoints[3];
    // The '.' turns into '_' in the waypoint's name, as ':' does when matching, while the second
    // name keeps the original spelling.
    EXPECT_EQ(Str(made.name), "[light]quay_lamp");
    EXPECT_EQ(Str(made.secondName), "quay.lamp");
    EXPECT_EQ(made.position.x, 3.0f);
    EXPECT_EQ(made.direction.y, 1.0f);  // no geometry near
    EXPECT_EQ(made.zone, 4);
    // "door" already holds channel 0, so the channel added for lights becomes 1.
    EXPECT_EQ(made.channel, 1);
    EXPECT_EQ(scene_.channels, (std::vector<std::string>{"door", "light"}));
    EXPECT_EQ(spot.waypoint, -1);
    EXPECT_EQ(bare.waypoint, -1);
    // Every binding is registered with the scene.
    EXPECT_EQ(scene_.waypointUsers.size(), 4u);

    // The two effect lights: run-time lights that fall off from 1 to 2.
    ASSERT_EQ(state_.runtimeCount, 2);
    for (SceneLight* light : state_.effectLights) {
        ASSERT_NE(light, nullptr);
        EXPECT_EQ(light->kind, 0);
        EXPECT_EQ(light->fogStart, 1.0f);
        EXPECT_EQ(light->fogEnd, 2.0f);
        EXPECT_EQ(light->enabled, 1);
        EXPECT_EQ(light->flags, kLightRangeFalloff);
    }
    // Loading again finds the channel and keeps the effect lights.
    LoadLightTable(state_);
    EXPECT_EQ(scene_.channels.size(), 2u);
    EXPECT_EQ(state_.runtimeCount, 2);
}

TEST_F(LightTableTest, TableKeysFlaresPlanesAndSurfaces) {
    // The order matters: the surface entry comes third, so its editor is expected at index 2 of
    // the registry.
    LoadEffects(
        "\"flare\\lamp\": noise = 1\r\n"
        "\"flare\\beacon\": noise = 2\r\n"
        "\"lightSurface\\windows\": colorIntensity = 2\r\n");
    // Covers a name listed twice, a key given twice in one entry and a name that no light has. For
    // "lamp" the first entry counts, so its priority is 2, not 9; within "plain" the later flare
    // wins.
    tables_.Put("script\\scenes\\harbour\\light.table",
                "lamp: shadow_priority = 2 flare = \"flare\\beacon\"\r\n"
                "lamp: shadow_priority = 9\r\n"
                "plain: flare = \"flare\\lamp\" flare = \"flare\\beacon\" border_light = 0.5\r\n"
                "nobody: shadow_priority = 4\r\n");
    AddLight(defs_.Add("lamp", "flare\\lamp"), {0, 0, 0});
    AddLight(defs_.Add("plain"), {1, 0, 0});
    // Names a flare that the effect table lacks, which must leave the light without one.
    AddLight(defs_.Add("other", "flare\\none"), {2, 0, 0});
    AddLight(defs_.Add("shadow"), {3, 0, 0});
    SceneLight& lamp = Light(0);
    SceneLight& plain = Light(1);
    SceneLight& missing = Light(2);
    SceneLight& shadow = Light(3);
    shadow.flags = kLightCastsShadow | kLightKeepsPlanes;
    state_.surfaceNames.Add(String::FromRef(TextRef("lightSurface\\windows")));
    state_.surfaceNames.Add(String::FromRef(TextRef("lightSurface\\none")));

    LoadLightTable(state_);
    // The definition's flare, kept against the table's "flare" key; the
    // first entry of the name only.
    ASSERT_NE(FlareOf(lamp), nullptr);
    EXPECT_EQ(Str(FlareOf(lamp)->definition->name), "flare\\lamp");
    EXPECT_EQ(lamp.shadowPriority, 2.0f);
    // A "flare" key replaces the flare an earlier key gave.
    ASSERT_NE(FlareOf(plain), nullptr);
    EXPECT_EQ(Str(FlareOf(plain)->definition->name), "flare\\beacon");
    EXPECT_EQ(plain.borderLight, 0.5f);
    EXPECT_EQ(FlareOf(missing), nullptr);
    EXPECT_EQ(missing.shadowPriority, 0.0f);
    // A light with these flags gets a plane list at load, still empty, while the lamp without them
    // gets none.
    ASSERT_NE(shadow.planes, nullptr);
    EXPECT_EQ(shadow.planes->count, 0);
    EXPECT_EQ(lamp.planes, nullptr);
    // Editors line up with the surface names by index, so a name without an editor keeps its place
    // as null.
    ASSERT_EQ(state_.surfaceEditors.count, 2);
    EXPECT_EQ(state_.surfaceEditors[0], registry_.editors[2]);
    EXPECT_EQ(state_.surfaceEditors[1], nullptr);
}

TEST_F(LightTableTest, MissingLightTableLeavesDefinitionValues) {
    SceneLight& lamp = Light(AddLight(defs_.Add("lamp"), {0, 0, 0}));
    lamp.colour = {0.25f, 0.5f, 0.75f};
    LoadLightTable(state_);
    // The light's own green of 0.5 survives; the definition's is 1, so a copy from it during the
    // load would show here.
    EXPECT_EQ(lamp.colour.y, 0.5f);
    EXPECT_EQ(lamp.shadowRanges, -1);
    EXPECT_NE(tables_.Get("script\\scenes\\harbour\\light.table"), nullptr);
}

#if GEOMETRY_TESTS_CGAL
// A made waypoint looks away from the nearest surface within 1 of the
// light: against CGAL's closest points on the same triangles.
TEST_F(LightTableTest, WaypointDirectionsMatchCgalClosestPoints) {
    using Kernel = CGAL::Simple_cartesian<double>;
    using Triangle = Kernel::Triangle_3;
    using Iterator = std::vector<Triangle>::iterator;
    using Tree =
        CGAL::AABB_tree<CGAL::AABB_traits<Kernel, CGAL::AABB_triangle_primitive<Kernel, Iterator>>>;

    TriMesh mesh;
    AppendBox(mesh, {-2.0f, 0.0f, -2.0f}, {2.0f, 1.0f, 2.0f});
    AppendBox(mesh, {3.0f, 0.0f, -1.0f}, {4.0f, 3.0f, 1.0f});
    scene_.useTree = true;
    // The light code searches this part's triangles while CGAL gets the same mesh, so any
    // difference comes from the search and not from the shapes.
    const auto part = MakeTestPart(scene_.tree, mesh, &scene_);
    std::vector<Triangle> triangles;
    for (int i = 0; i + 2 < mesh.indices.count; i += 3) {
        Kernel::Point_3 c[3];
        for (int k = 0; k < 3; ++k) {
            const Vector3f& v = mesh.vertices.data[mesh.indices.data[i + k]];
            c[k] = Kernel::Point_3(v.x, v.y, v.z);
        }
        triangles.emplace_back(c[0], c[1], c[2]);
    }
    // The tree refers to the triangles through iterators, so the vector must stay unchanged from
    // here on.
    Tree reference(triangles.begin(), triangles.end());

    // A mix of points near faces, edges and corners, between the boxes, too far away and on a
    // surface. For example, (2.4, 0.5, 0) is 0.4 from the first box and 0.6 from the second, so it
    // looks along +X, while (0, 2.5, 0) is 1.5 above the first box and gets the default.
    const Vector3f positions[] = {
        {0.3f, 1.6f, 0.2f},   {1.9f, 1.4f, -0.5f}, {2.4f, 0.5f, 0.0f}, {2.6f, 2.2f, 0.4f},
        {4.7f, 3.5f, 0.9f},   {-2.5f, 0.3f, 2.4f}, {0.0f, 2.5f, 0.0f}, {3.5f, 3.0f, 0.0f},
        {-2.1f, -0.4f, 0.0f}, {4.2f, 1.0f, -1.3f},
    };
    // The lights share a name, yet each is expected to get its own waypoint: one made during a
    // load is not reused for a later light of that load.
    for (const Vector3f& p : positions) AddLight(defs_.Add("l"), p);
    LoadLightTable(state_);
    ASSERT_EQ(scene_.waypoints.size(), std::size(positions));
    for (size_t i = 0; i < std::size(positions); ++i) {
        const Vector3f& p = positions[i];
        const Vector3f& d = scene_.waypoints[size_t(Light(int(i)).waypoint)].direction;
        const Kernel::Point_3 q(p.x, p.y, p.z);
        const Kernel::Point_3 c = reference.closest_point(q);
        const double distance = std::sqrt(CGAL::squared_distance(q, c));
        // No position lies close to the limit of 1, so rounding cannot put the two sides on
        // different branches.
        if (distance > 1.0 || distance == 0.0) {
            // Too far, or on the surface itself: straight up.
            EXPECT_EQ(d.x, 0.0f) << i;
            EXPECT_EQ(d.y, 1.0f) << i;
            EXPECT_EQ(d.z, 0.0f) << i;
            continue;
        }
        EXPECT_NEAR(d.x, (p.x - c.x()) / distance, 1e-5) << i;
        EXPECT_NEAR(d.y, (p.y - c.y()) / distance, 1e-5) << i;
        EXPECT_NEAR(d.z, (p.z - c.z()) / distance, 1e-5) << i;
    }
}
#endif
