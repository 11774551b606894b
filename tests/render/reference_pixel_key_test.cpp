#include <gtest/gtest.h>

#include <set>
#include <string>

#include "render/render_device.h"
#include "render/shader_package.h"
#include "render_device_test_support.h"

using namespace render;

namespace {

using namespace render_test;
using shaderPackage::ShaderLink;

// The model renderer's inputs to the reference pixel key.
struct KeyInputs {
    bool plainKind = true;  // material kind 0; kind 1 fills fields 2 and 8 only
    uint32_t flags = 0;     // 0x1 ambient volume, 0x2 second texture, 0x4 reflection,
                            // 0x400 frame blend, 0x8000 lightmap
    bool cutOut = false;    // material flag 0x10
    bool firstPass = true;
    int32_t light = 0;           // 0 none, 1 plain, 2 under the shadow mask (0x80)
    bool specularLight = false;  // the light's 0x10
};

int32_t KeyOf(const KeyInputs& in) {
    shaderPackage::VariantKey key = shaderPackage::ReferencePixelKey();
    const bool lightmap = (in.flags & 0x8000) != 0;
    if (in.plainKind) {
        key.value[0] = lightmap || (in.flags & 0x2) != 0;
        key.value[1] = lightmap;
        key.value[3] = in.firstPass ? ((in.flags & 0x1) != 0 ? 2 : 1) : 0;
        key.value[4] = in.light;
        key.value[5] = in.firstPass && (in.flags & 0x4) != 0;
        key.value[6] = in.light != 0 && in.specularLight && (in.flags & 0x4) != 0;
        key.value[8] = in.cutOut && !lightmap;
    } else {
        key.value[8] = in.cutOut;
    }
    key.value[2] = (in.flags & 0x400) != 0;
    return key.Index();
}

// Every key the renderer can build, walked over all of its inputs.
std::set<int32_t> ReachableKeys() {
    std::set<int32_t> keys;
    KeyInputs in;
    for (int kind = 0; kind < 2; ++kind)
        for (uint32_t bits = 0; bits < 32; ++bits)
            for (int cut = 0; cut < 2; ++cut)
                for (int pass = 0; pass < 2; ++pass)
                    for (int light = 0; light < 3; ++light)
                        for (int specular = 0; specular < 2; ++specular) {
                            in.plainKind = kind == 0;
                            in.flags = 0;
                            const uint32_t flagBits[] = {0x1, 0x2, 0x4, 0x400, 0x8000};
                            for (int b = 0; b < 5; ++b)
                                if ((bits >> b) & 1) in.flags |= flagBits[b];
                            in.cutOut = cut != 0;
                            in.firstPass = pass == 0;
                            in.light = light;
                            in.specularLight = specular != 0;
                            keys.insert(KeyOf(in));
                        }
    return keys;
}

class ReferencePixelKey : public ::testing::Test, public DeviceFixture {};

// A cut-out material's keys (field 8) are as reachable as the rest, and
// each one must find a compiled pixel program of its own: the link itself
// holds none.
TEST_F(ReferencePixelKey, EveryReachableKeyHasItsOwnPixelProgram) {
    const std::set<int32_t> keys = ReachableKeys();
    ASSERT_TRUE(keys.count(1440) && keys.count(1441));
    device.OpenShaderPackage((std::string("C:") + DEMO_SHADER_PACKAGE).c_str());
    Start();
    ASSERT_TRUE(device.CheckAndRestore());
    const ShaderLink& link = device.shaders.ps_ref;
    ASSERT_EQ(link.variantCount, shaderPackage::ReferencePixelVariantCount());
    EXPECT_EQ(link.pixelShader, nullptr);
    int32_t missing = 0;
    for (const int32_t k : keys) {
        const ShaderLink* slot = link.variants[k];
        if (slot == &link || slot->pixelShader == nullptr) {
            ADD_FAILURE() << "key " << k << " has no pixel program";
            if (++missing == 5) break;
        }
    }
}

}  // namespace
