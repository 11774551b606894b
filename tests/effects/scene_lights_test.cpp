/*
 * Checks how a scene light derives its colour, falloff, attenuation, shadow settings, flare and
 * object name from its definition and from table parameters. The numeric tests pass their inputs
 * to a numpy script as arguments and read back one line of numbers per light or case, so both
 * sides must walk the table in the same order. The other tests build a value node, hand it to
 * SetParameter under a key and look at the light's fields afterwards. Lights point at definitions
 * and plane lists that live on the test's stack, so those must stay in scope while the light uses
 * them. The test of images and flares swaps process-wide services and packages and puts them back
 * at its end.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "effects/editors/effect_editor_registry.h"
#include "effects/editors/effect_editors.h"
#include "effects/editors/effect_registries.h"
#include "effects/lights/light_flare.h"
#include "effects/lights/scene_light_state.h"
#include "effects/lights/scene_lights.h"
#include "runtime/content/content_services.h"
#include "runtime/content/data_context.h"
#include "runtime/content/model_data.h"
#include "script/table/table_node.h"
#include "support/line_recorder.h"
#include "support/python_reference.h"
#include "support/text_string.h"

using namespace effects;
using test_support::Str;

namespace {

// A definition record with a colour, held in a block with its name texts.
struct DefinitionBlock {
    LightDefinition def = {};
    // Shared storage for both strings: the name starts at byte 0 and the flare at byte 16. A name
    // longer than 16 bytes would be overwritten by the flare, and a flare longer than 16 would run
    // past the end.
    char text[32] = {};

    // The record is zeroed first, so fields a test does not set read as 0, and then gets a mid
    // grey. Grey 0.5 has a luminance of exactly 0.5, which the colour tests rely on.
    DefinitionBlock(const char* name = "", const char* flare = "") {
        std::memset(&def, 0, sizeof def);
        def.colour[0] = def.colour[1] = def.colour[2] = 0.5f;
        Name(def.name, name, 0);
        Name(def.flare, flare, 16);
    }
    // Copies the characters without a terminator, since the reference carries its own length. An
    // empty string gives a null text with length 0 rather than a pointer to an empty run.
    void Name(StrRef& ref, const char* s, int at) {
        const size_t n = std::strlen(s);
        std::memcpy(text + at, s, n);
        ref.length = uint32_t(n);
        ref.text.Set(n == 0 ? nullptr : text + at);
    }
};

// Returns the node it was given, as do the two helpers below, so that a value can be set and
// passed to SetParameter in one expression.
script::TableNode& Number(script::TableNode& node, float v) {
    node.value.SetNumber(v);
    return node;
}

script::TableNode& Text(script::TableNode& node, const char* t) {
    node.value.SetString(TextRef(t));
    return node;
}

// Builds a colour the way the parameter code receives it: a binary value of three bytes in the
// order red, green, blue. The length is given explicitly because a channel may be 0, as in (255,
// 0, 0), and would otherwise end the string early.
script::TableNode& Colour(script::TableNode& node, uint8_t r, uint8_t g, uint8_t b) {
    node.value.Clear();
    node.value.type = kScriptBinary;
    const char bytes[3] = {char(r), char(g), char(b)};
    node.value.text = String(bytes, 3);
    return node;
}

// Reads until the first token that is not a number. Output that does not parse therefore gives a
// shorter vector, which the callers catch by checking its size before they index it.
std::vector<double> Numbers(const std::string& text) {
    std::istringstream in(text);
    std::vector<double> out;
    double v = 0.0;
    while (in >> v) out.push_back(v);
    return out;
}

}  // namespace

// Colour, falloff and attenuation on a grid of points, against the same
// formulas in numpy's float32.
TEST(SceneLightRulesTest, ColourFalloffAndAttenuationMatchNumpy) {
    // The reference values come from a separate interpreter, so a machine without it skips the
    // test instead of failing it.
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    struct LightCase {
        float nearRange, farRange;
        uint32_t flags;
        Vector3f extents;
    };
    // The rows cover range falloff alone, a range of zero length, the combined flag alone, both
    // together and neither. For the first, the range is 5 - 1 = 4, the start 1 / 4 + 1 = 1.25 and
    // the scale 0.25, so distance 4 gives 1.25 - 1 = 0.25. For the fourth, distance 2 gives 1.2 -
    // 0.8 = 0.4, times 1 / 4 for the square, which is 0.1.
    const LightCase lights[] = {
        {1.0f, 5.0f, kLightRangeFalloff, {2.0f, 1.0f, 0.5f}},
        {4.0f, 4.0f, kLightRangeFalloff, {1.0f, 1.0f, 1.0f}},  // range raised to 0.1
        {1.0f, 5.0f, kLightSurfaceCombined, {1.0f, 1.0f, 1.0f}},
        {0.5f, 3.0f, kLightRangeFalloff | kLightSurfaceCombined, {1.5f, 3.0f, 1.0f}},
        {1.0f, 5.0f, 0, {1.0f, 1.0f, 1.0f}},
    };
    // 7 * 7 * 5 = 245 points around the light. The offset in x and the uneven steps keep the
    // points off the light's centre.
    std::vector<Vector3f> points;
    for (int x = -3; x <= 3; ++x)
        for (int y = -3; y <= 3; ++y)
            for (int z = -2; z <= 2; ++z)
                points.push_back({1.5f * float(x) + 0.25f, 1.25f * float(y), 2.1f * float(z)});
    // Repeated in the script as r, as is the light's position as pos; a change here has to be made
    // there too. It is taken off after the offset has been scaled by the extents, so it is
    // measured in scaled units.
    const float radius = 0.25f;

    std::ostringstream args;
    // Nine significant digits are enough for a float to survive the trip through text unchanged,
    // so both sides start from identical inputs.
    args.precision(9);
    // Six values per light, in the order the script indexes them: near, far, flags, then the three
    // extents.
    for (const LightCase& l : lights) {
        args << l.nearRange << ' ' << l.farRange << ' ' << l.flags << ' ' << l.extents.x << ' '
             << l.extents.y << ' ' << l.extents.z << ' ';
    }
    std::ostringstream grid;
    grid.precision(9);
    for (const Vector3f& p : points) grid << p.x << ' ' << p.y << ' ' << p.z << ' ';
    bool ok = false;
    // For each light the script prints four falloffs at fixed distances, followed by one
    // attenuation per grid point. It tests the flags by their bits, 2 for range falloff and 0x80
    // for combined, and a light with neither attenuates to 1 everywhere.
    const std::string out = RunPython(
        "import sys\n"
        "import numpy as np\n"
        "f = np.float32\n"
        "L = [float(v) for v in sys.argv[1].split()]\n"
        "P = np.array([float(v) for v in sys.argv[2].split()], dtype=np.float32).reshape(-1, 3)\n"
        "pos = np.array([0.5, -1.0, 2.0], dtype=np.float32)\n"
        "r = f(0.25)\n"
        "for i in range(len(L) // 6):\n"
        "    near, far, flags = f(L[6*i]), f(L[6*i+1]), int(L[6*i+2])\n"
        "    ext = np.array(L[6*i+3:6*i+6], dtype=np.float32)\n"
        "    rng = max(far - near, f(0.1))\n"
        "    start = near / rng + f(1) if flags & 2 else f(3.4028235e38)\n"
        "    scale = f(1) / rng\n"
        "    def falloff(d):\n"
        "        v = f(1)\n"
        "        if flags & 2: v = f(min(max(start - d * scale, f(0)), f(1)))\n"
        "        if flags & 0x80: v = f(v * min(f(1), f(1) / (d * d)))\n"
        "        return v\n"
        "    out = [falloff(f(4)), falloff(f(4.1)), falloff(f(0.5)), falloff(f(2))]\n"
        "    for p in P:\n"
        "        if not flags & 0x82: out.append(f(1)); continue\n"
        "        q = (p - pos) * (f(1) / ext)\n"
        "        d = f(np.sqrt(f(q[0]*q[0] + q[1]*q[1] + q[2]*q[2]))) - r\n"
        "        out.append(falloff(d))\n"
        "    print(' '.join(repr(float(v)) for v in out))\n",
        {args.str(), grid.str()}, &ok);
    ASSERT_TRUE(ok) << out;
    std::istringstream lines(out);
    for (const LightCase& l : lights) {
        SCOPED_TRACE(testing::Message() << "light " << (&l - lights));
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        const std::vector<double> want = Numbers(line);
        // Four distances plus the grid; the checks below index the line on the strength of this.
        ASSERT_EQ(want.size(), 4 + points.size());
        SceneLight light;
        light.position = {0.5f, -1.0f, 2.0f};
        light.fogStart = l.nearRange;
        light.fogEnd = l.farRange;
        light.flags = l.flags;
        light.extents = l.extents;
        // The reciprocals are filled in by hand, matching f(1) / ext in the script. The index
        // walks x, y and z as three consecutive floats.
        for (int k = 0; k < 3; ++k) light.inverseRadii[k] = 1.0f / (&l.extents.x)[k];
        // Must hold the same distances in the same order as the list in the script.
        const float distances[4] = {4.0f, 4.1f, 0.5f, 2.0f};
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(Falloff(light, distances[k]), want[size_t(k)], 1e-6) << distances[k];
        // Attenuation takes a square root and three scaled offsets before the falloff, so it gets
        // twice the tolerance of the bare falloff.
        for (size_t i = 0; i < points.size(); ++i)
            EXPECT_NEAR(Attenuation(light, points[i], radius), want[4 + i], 2e-6) << i;
    }
    // The edge cases by name: near = far = 4 is full at 4 and out at 4.1; a
    // combined light without falloff is full up to 1, then 1 / d^2.
    SceneLight flat;
    // The range of 0 is raised to 0.1, giving scale 10 and start 4 / 0.1 + 1 = 41. Distance 4 then
    // yields 41 - 40 = 1 and distance 4.1 yields 41 - 41 = 0.
    flat.fogStart = flat.fogEnd = 4.0f;
    flat.flags = kLightRangeFalloff;
    float start = 0.0f;
    float scale = 0.0f;
    AttenuationTerms(flat, start, scale);
    EXPECT_FLOAT_EQ(scale, 10.0f);
    EXPECT_EQ(Falloff(flat, 4.0f), 1.0f);
    EXPECT_EQ(Falloff(flat, 4.1f), 0.0f);
    SceneLight combined;
    combined.flags = kLightSurfaceCombined;
    AttenuationTerms(combined, start, scale);
    // Without range falloff the start is the largest float, so no ordinary distance can bring the
    // ramp below its upper clamp of 1.
    EXPECT_EQ(start, FLT_MAX);
    EXPECT_EQ(Falloff(combined, 0.5f), 1.0f);
    EXPECT_EQ(Falloff(combined, 1.0f), 1.0f);
    EXPECT_EQ(Falloff(combined, 2.0f), 0.25f);
}

TEST(SceneLightRulesTest, ColourFromDefinitionAndParameters) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    // Three different channels, so that a swapped channel or a wrong luminance weight shows. The
    // luminance is 0.299 * 0.5 + 0.587 * 0.25 + 0.114 * 0.75 = 0.38175.
    DefinitionBlock grey;
    grey.def.colour[0] = 0.5f;
    grey.def.colour[1] = 0.25f;
    grey.def.colour[2] = 0.75f;
    // {colour bytes or none, intensity or none}
    struct Case {
        bool colour;
        uint8_t r, g, b;
        bool intensity;
        float k;
    };
    // Neither parameter, colour alone, intensity alone, both, and white alone. Colour alone is
    // scaled by the definition's luminance: red becomes (0.38175, 0, 0). With an intensity that
    // factor is 1 and the intensity multiplies instead, so the byte 200 at 1.5 gives 200 / 255 *
    // 1.5, about 1.18.
    const Case cases[] = {
        {false, 0, 0, 0, false, 0.0f},      {true, 255, 0, 0, false, 0.0f},
        {false, 0, 0, 0, true, 2.0f},       {true, 10, 200, 40, true, 1.5f},
        {true, 255, 255, 255, false, 0.0f},
    };
    std::ostringstream args;
    for (const Case& c : cases)
        args << c.colour << ' ' << int(c.r) << ' ' << int(c.g) << ' ' << int(c.b) << ' '
             << c.intensity << ' ' << c.k << ' ';
    bool ok = false;
    const std::string out = RunPython(
        "import sys\n"
        "import numpy as np\n"
        "f = np.float32\n"
        "v = sys.argv[1].split()\n"
        "d = [f(0.5), f(0.25), f(0.75)]\n"
        "for i in range(len(v) // 6):\n"
        "    has_c, r, g, b, has_k, k = int(v[6*i]), int(v[6*i+1]), int(v[6*i+2]), "
        "int(v[6*i+3]), int(v[6*i+4]), f(float(v[6*i+5]))\n"
        "    c = list(d)\n"
        "    if has_c:\n"
        "        lum = f(0.299 * float(d[0]) + 0.587 * float(d[1]) + 0.114 * float(d[2]))\n"
        "        factor = f(1) if has_k else lum\n"
        "        c = [f(f(x / 255) * factor) for x in (r, g, b)]\n"
        "    if has_k: c = [f(x * k) for x in c]\n"
        "    print(' '.join(repr(float(x)) for x in c))\n",
        {args.str()}, &ok);
    ASSERT_TRUE(ok) << out;
    std::istringstream lines(out);
    for (const Case& c : cases) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        const std::vector<double> want = Numbers(line);
        ASSERT_EQ(want.size(), 3u);
        SceneLight light;
        light.definition = &grey.def;
        SceneLightState state;
        // One node carries both parameters in turn. The colour has to survive the node being
        // overwritten with the intensity, so the light cannot depend on the node after
        // SetParameter returns.
        script::TableNode value;
        if (c.colour) SetParameter(light, state, Colour(value, c.r, c.g, c.b), TextRef("color"));
        if (c.intensity) SetParameter(light, state, Number(value, c.k), TextRef("colorIntensity"));
        UpdateColor(light);
        // Compared exactly: repr prints a double that holds the float32 result, and converting it
        // back loses nothing. This pins the order of the roundings, not just the formula.
        EXPECT_EQ(light.colour.x, float(want[0])) << (&c - cases);
        EXPECT_EQ(light.colour.y, float(want[1])) << (&c - cases);
        EXPECT_EQ(light.colour.z, float(want[2])) << (&c - cases);
    }
    // The named cases: red on grey 0.5 keeps the grey's brightness.
    DefinitionBlock half;
    SceneLight red;
    red.definition = &half.def;
    SceneLightState state;
    script::TableNode value;
    // No UpdateColor call follows, so this also checks that setting the parameter refreshes the
    // colour by itself. Red is 1 * 0.5 and the other channels are 0 * 0.5.
    SetParameter(red, state, Colour(value, 255, 0, 0), TextRef("color"));
    EXPECT_EQ(red.colour.x, 0.5f);
    EXPECT_EQ(red.colour.y, 0.0f);
    // Without a definition the colour starts black.
    SceneLight bare;
    SetParameter(bare, state, Number(value, 2.0f), TextRef("colorIntensity"));
    EXPECT_EQ(bare.colour.x, 0.0f);
}

TEST(SceneLightRulesTest, LightTableKeysFollowTheirOwnTypeRules) {
    // Each row: key, value (n number, t text, c colour), then a check.
    struct Case {
        const char* key;
        char kind;
        float number;
        const char* text;
        std::function<bool(const SceneLight&)> check;
    };
    // Pairs of rows show what a value of the wrong type does, which differs by key: shadow_ranges
    // falls back to -1, border_light and reflection to 1, mask_filter_type keeps what it had, and
    // the flare and colour parameters end up empty (type 0). Numbers for integer fields are cut
    // toward zero: 2.9 gives 2 and -3.7 gives -3.
    const Case cases[] = {
        {"shadow_priority", 'n', 3.5f, "", [](auto& l) { return l.shadowPriority == 3.5f; }},
        {"shadow_priority", 't', 0, "x", [](auto& l) { return l.shadowPriority == 0.0f; }},
        {"shadow_ranges", 'n', 2.9f, "", [](auto& l) { return l.shadowRanges == 2; }},
        {"shadow_ranges", 't', 0, "2", [](auto& l) { return l.shadowRanges == -1; }},
        {"border_light", 'n', 0.25f, "", [](auto& l) { return l.borderLight == 0.25f; }},
        {"border_light", 't', 0, "a", [](auto& l) { return l.borderLight == 1.0f; }},
        {"filter_type", 't', 0, "x64", [](auto& l) { return l.x64Filter == 1; }},
        {"filter_type", 't', 0, "x32", [](auto& l) { return l.x64Filter == 0; }},
        {"mask_filter_type", 'n', -3.7f, "", [](auto& l) { return l.maskFilterType == -3; }},
        {"mask_filter_type", 't', 0, "3", [](auto& l) { return l.maskFilterType == 7; }},
        {"reflection", 'n', 0.5f, "", [](auto& l) { return l.specularFactor == 0.5f; }},
        {"reflection", 'c', 0, "", [](auto& l) { return l.specularFactor == 1.0f; }},
        {"combine_surface", 'n', 1, "", [](auto& l) { return (l.flags & 0x80) != 0; }},
        {"combine_surface", 'n', 0, "", [](auto& l) { return l.flags == 0x2; }},
        {"flareExposure", 'n', 2, "", [](auto& l) { return l.flareExposureParam.IsNumber(); }},
        {"flareExposure", 't', 0, "2", [](auto& l) { return l.flareExposureParam.type == 0; }},
        {"flareScale", 'n', 4, "", [](auto& l) { return l.flareScaleParam.Number() == 4.0f; }},
        {"color", 'n', 1, "", [](auto& l) { return l.colorParam.type == 0; }},
        {"colorIntensity", 't', 0, "", [](auto& l) { return l.intensityParam.type == 0; }},
        {"unknown", 'n', 1, "", [](auto& l) { return l.shadowPriority == 7.0f; }},
    };
    for (const Case& c : cases) {
        SceneLight light;
        // The fields start from values that tell the outcomes apart: 7 shows a field left alone,
        // the preset colour and intensity show whether they were cleared, and flags 0x82 show that
        // combine_surface 0 removes 0x80 while leaving 0x2.
        light.flags = 0x82;
        // The key is compared as a std::string because comparing two const char pointers would
        // compare addresses.
        light.shadowPriority = c.key == std::string("unknown") ? 7.0f : 0.0f;
        light.maskFilterType = 7;
        light.colorParam = EffectParam::MakeColour({1, 1, 1});
        light.intensityParam = EffectParam::MakeNumber(3.0f);
        SceneLightState state;
        script::TableNode value;
        if (c.kind == 'n') Number(value, c.number);
        if (c.kind == 't') Text(value, c.text);
        if (c.kind == 'c') Colour(value, 1, 2, 3);
        SetParameter(light, state, value, TextRef(c.key));
        EXPECT_TRUE(c.check(light)) << c.key << " " << c.kind;
    }
}

TEST(SceneLightRulesTest, ShadowImageAndFlareKeys) {
    // The images of the engine's shadow and main packages, by name.
    static GraphicsPackageSet graphics;
    // The addresses of these two ints stand in both for the packages and for the images found in
    // them; they are only compared. They are static so that the lambda below can name them without
    // a capture.
    static int shadow = 0;
    static int core = 0;
    graphics.shadow = reinterpret_cast<ImagePackage*>(&shadow);
    graphics.main = reinterpret_cast<ImagePackage*>(&core);
    GraphicsPackageSet* savedGraphics = g_dataContext.graphics;
    g_dataContext.graphics = &graphics;
    // A full copy of the services is kept, and only the lookup is replaced in a second copy, so
    // the other services go on working during the test.
    const ContentServices saved = Content();
    ContentServices services = saved;
    services.findItem = [](ImagePackage* package, TextRef name) -> void* {
        const std::string n = Str(name);
        if (package == reinterpret_cast<ImagePackage*>(&shadow) && n == "soft") return &shadow;
        if (package == reinterpret_cast<ImagePackage*>(&core) && n == "core") return &core;
        return nullptr;
    };
    SetContentServices(services);

    SceneLightState state;
    EffectEditorRegistry registry;
    RegisterEffectEditors(registry);
    // Handler 3 creates the flare editor, hence the cast. Its image0 is given as text, so binding
    // the flare has to look "core" up by name in the main package.
    auto* sun = static_cast<FlareEditor*>(registry.handlers[3]->Create());
    sun->name = String::FromRef(TextRef("flare\\sun"));
    sun->image0.type = kEffectParamText;
    sun->image0.text = String::FromRef(TextRef("core"));
    registry.editors.Add(sun);
    state.registry = &registry;

    SceneLight light;
    script::TableNode value;
    SetParameter(light, state, Text(value, "soft"), TextRef("shadow_image"));
    EXPECT_EQ(light.shadowImage, &shadow);
    // A name the package does not hold clears the image set just before, rather than leaving the
    // old one in place.
    SetParameter(light, state, Text(value, "hard"), TextRef("shadow_image"));
    EXPECT_EQ(light.shadowImage, nullptr);

    // "flare" binds a new flare; a name that finds none leaves the light
    // without one.
    SetParameter(light, state, Text(value, "flare\\sun"), TextRef("flare"));
    ASSERT_NE(FlareOf(light), nullptr);
    EXPECT_EQ(FlareOf(light)->definition, sun);
    EXPECT_EQ(FlareOf(light)->owner, &light);
    EXPECT_EQ(FlareOf(light)->image0, &core);
    // The editor's second image was never set, so nothing is looked up for it.
    EXPECT_EQ(FlareOf(light)->image1, nullptr);
    SetParameter(light, state, Text(value, "flare\\moon"), TextRef("flare"));
    EXPECT_EQ(FlareOf(light), nullptr);
    // A light whose definition names a flare keeps it.
    DefinitionBlock named("lamp", "flare\\sun");
    light.definition = &named.def;
    // The light has no flare at this point, since "flare\moon" found none. The name given now does
    // exist, so the null result shows that the key binds nothing while the definition names a
    // flare.
    SetParameter(light, state, Text(value, "flare\\sun"), TextRef("flare"));
    EXPECT_EQ(FlareOf(light), nullptr);
    Release(light);

    SetContentServices(saved);
    g_dataContext.graphics = savedGraphics;
}

TEST(SceneLightRulesTest, ObjectNamesAndPlaneLists) {
    // Both ':' and '.' become '_', one for one, so "::" gives "__" and the length stays the same.
    const struct {
        const char* name;
        const char* object;
    } names[] = {{"lamp:1.a", "lamp_1_a"}, {"lamp_1_a", "lamp_1_a"}, {"", ""}, {"::", "__"}};
    for (const auto& n : names) {
        DefinitionBlock block(n.name);
        SceneLight light;
        light.definition = &block.def;
        EXPECT_EQ(Str(ObjectName(light)), n.object);
    }
    // A light without a definition has an empty name rather than being an error.
    EXPECT_EQ(Str(ObjectName(SceneLight())), "");

    SceneLight light;
    light.position = {1.0f, 0.0f, 0.0f};
    // With no plane list there is nothing to cut the light off, so even a point far behind the
    // planes used below is lit.
    EXPECT_TRUE(IsPointLit(light, nullptr, {-5.0f, 0.0f, 0.0f}, 0));
    // Each plane is a point and a normal that faces the lit side: x >= 0 and y <= 1, measured from
    // the light. The light stands at x = 1, so in world space the lit region is x >= 1 and y <= 1.
    LightPlane planes[2] = {{{0, 0, 0}, {1, 0, 0}}, {{0, 1, 0}, {0, -1, 0}}};
    LightPlaneList list;
    light.planes = &list;
    EXPECT_TRUE(IsPointLit(light, nullptr, {-5.0f, 0.0f, 0.0f}, 0));  // empty list
    list.count = 2;
    list.planes = planes;
    // Inside both half-spaces, relative to the light's position.
    EXPECT_TRUE(IsPointLit(light, nullptr, {1.5f, 0.5f, 0.0f}, 0));
    // Relative to the light this is (0, 1, 9), which lies exactly on both planes; the boundary
    // counts as lit.
    EXPECT_TRUE(IsPointLit(light, nullptr, {1.0f, 1.0f, 9.0f}, 1));
    // Relative x is -0.5, so the first plane alone rejects the point. The next one has relative y
    // 1.5 and fails only the second plane, which shows that a point must pass both.
    EXPECT_FALSE(IsPointLit(light, nullptr, {0.5f, 0.5f, 0.0f}, 0));
    EXPECT_FALSE(IsPointLit(light, nullptr, {1.5f, 1.5f, 0.0f}, 0));
    // The list is declared after the light and is destroyed before it, so the pointer is dropped
    // first.
    light.planes = nullptr;
}
