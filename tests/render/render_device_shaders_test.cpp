/*
 * Follows the shader package through the life of a device: opened from a path, bound when the
 * device objects are made, unbound when the device is lost or closed, and dropped at Shutdown. The
 * fixture's helpers compare the table of shader bindings with the links the package has chained
 * up, and check that vertex declarations and the triangle batch come and go with the device.
 * OpenShaderPackage comes before Start and CheckAndRestore in these tests, since binding happens
 * when the device goes live. Damaged and missing packages must still leave a device that works.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "render/render_device.h"
#include "render/render_shaders.h"
#include "render/shader_package.h"
#include "render/vertex_layouts.h"
#include "render_device_test_support.h"
#include "shader_package_support.h"

using namespace render;

namespace {

using namespace render_test;
namespace gpu = platform::gpu;
using shaderPackage::ProgramKind;
using shaderPackage::ShaderLink;

// The loop below indexes VertexLayouts() up to this count, so it must follow a change in the
// number of layouts.
constexpr int32_t kLayoutCount = 8;

class RenderDeviceShaders : public ::testing::Test, public DeviceFixture {
protected:
    void OpenDemoPackage() {
        device.OpenShaderPackage((std::string("C:") + DEMO_SHADER_PACKAGE).c_str());
    }

    int32_t BoundLinkCount() const {
        // Counts by walking the package's chain of bound links. It reads the package without a
        // null check, so a package must be open.
        int32_t n = 0;
        for (ShaderLink* l = device.shaderPackage->Head(); l != nullptr; l = l->next) ++n;
        return n;
    }

    // Every program of the set has its shader object, on the link itself or
    // on each variant slot its table fills.
    void ExpectEveryProgramBound() {
        for (int32_t k = 0; k < render::kShaderSetProgramCount; ++k) {
            const render::ShaderBinding& b = render::ShaderBindings()[k];
            SCOPED_TRACE(b.program);
            ShaderLink& link = b.link(device.shaders);
            // A program has one kind of shader object, chosen by its binding; the other pointer of
            // the link is not looked at.
            const auto has = [&](const ShaderLink* h) {
                return b.kind == ProgramKind::Vertex ? h->vertexShader != nullptr
                                                     : h->pixelShader != nullptr;
            };
            if (link.variantCount == 0) {
                EXPECT_TRUE(device.shaderPackage->IsBound(&link));
                EXPECT_TRUE(has(&link));
                continue;
            }
            // A table may have empty slots, so one filled slot is enough here; the exact count of
            // links at the end catches a variant that was left out.
            int32_t filled = 0;
            for (int32_t v = 0; v < link.variantCount; ++v)
                if (link.variants[v] != nullptr && has(link.variants[v])) ++filled;
            EXPECT_GT(filled, 0);
        }
        EXPECT_EQ(BoundLinkCount(), render::kShaderSetLinkCount);
    }

    void ExpectNothingBound() {
        EXPECT_EQ(device.shaderPackage->Head(), nullptr);
        for (int32_t k = 0; k < render::kShaderSetProgramCount; ++k) {
            // After a release the variant count is back to 0 as well, so a later bind starts from
            // an empty link.
            const ShaderLink& link = render::ShaderBindings()[k].link(device.shaders);
            EXPECT_EQ(link.vertexShader, nullptr);
            EXPECT_EQ(link.pixelShader, nullptr);
            EXPECT_EQ(link.variantCount, 0);
        }
    }

    void ExpectDeclarations(bool made) {
        for (int32_t i = 0; i < kLayoutCount; ++i)
            EXPECT_EQ(render::VertexLayouts()[i]->declaration != nullptr, made) << i;
        // The batch has no entry among the layouts but shares their lifetime, so its declaration
        // and vertex buffer are checked along with them.
        EXPECT_EQ(device.triangleBatch.declaration != nullptr, made);
        EXPECT_EQ(device.triangleBatch.vertexBuffer != nullptr, made);
    }
};

TEST_F(RenderDeviceShaders, PackageIsBoundAtCreationReboundAfterLossAndReleasedAtClose) {
    OpenDemoPackage();
    ASSERT_NE(device.shaderPackage, nullptr);
    Start();
    ASSERT_TRUE(device.CheckAndRestore());
    ExpectEveryProgramBound();
    ExpectDeclarations(true);
    EXPECT_TRUE(device.sharedBuffers.sharedBuffers.empty());

    // A second frame binds nothing again.
    ShaderLink* const head = device.shaderPackage->Head();
    ASSERT_TRUE(device.CheckAndRestore());
    EXPECT_EQ(device.shaderPackage->Head(), head);

    // Lost: links, declarations and buffers go with the device, and the
    // device leaves no object of theirs behind.
    gpu::TestFaults().deviceLost = true;
    EXPECT_FALSE(device.CheckAndRestore());
    EXPECT_EQ(device.GetDevice(), nullptr);
    ExpectNothingBound();
    ExpectDeclarations(false);
    EXPECT_EQ(gpu::LastLeakCount(), 0u);

    gpu::TestFaults().deviceLost = false;
    ASSERT_TRUE(device.CheckAndRestore());
    ExpectEveryProgramBound();
    ExpectDeclarations(true);

    // The package stays read for the next device; only its links go.
    device.Close();
    ASSERT_NE(device.shaderPackage, nullptr);
    ExpectNothingBound();
    ExpectDeclarations(false);
    EXPECT_EQ(gpu::LastLeakCount(), 0u);

    device.Shutdown();
    EXPECT_EQ(device.shaderPackage, nullptr);
}

// A program that does not compile is said once, by name, with the
// compiler's log, however many of its variants fail; the rest binds.
TEST_F(RenderDeviceShaders, AProgramThatDoesNotCompileIsSaidOnceByName) {
    TempFolder temp;
    // The callback edits the unpacked sources before they are packed again. The added function
    // uses an unknown name, which breaks the program in each of its variants.
    const std::string path = PackAltered(temp, [](const std::string& sources) {
        std::ofstream(sources + "/screen.vs/ps_screen1.glsl", std::ios::app)
            << "float broken() { return undefined_name; }\n";
    });
    device.OpenShaderPackage(("C:" + path).c_str());
    ASSERT_NE(device.shaderPackage, nullptr);
    // Driver messages go to the same log as the package's own lines, so a message repeated per
    // variant would be counted below.
    const gpu::MessageHook previous =
        gpu::SetMessageHook([](const char* text) { LogLine(kLogError, text); });
    Start();
    ASSERT_TRUE(device.CheckAndRestore());
    gpu::SetMessageHook(previous);
    std::vector<std::string> said;
    for (const std::string& line : log.Texts())
        if (line.find("does not compile") != std::string::npos) said.push_back(line);
    ASSERT_EQ(said.size(), 1u);
    // With a single variant, "said once" would hold by itself, so more than one is required.
    const int32_t variants = device.shaders.ps_screen1.variantCount;
    ASSERT_GT(variants, 1);
    const std::string head = "shader package: screen.vs/ps_screen1 (" + std::to_string(variants) +
                             " of " + std::to_string(variants) +
                             " variants): pixel program does not compile:\n";
    // rfind with position 0 matches at the start of the text alone. For four variants the line
    // would begin with "(4 of 4 variants)" after the program's name.
    EXPECT_EQ(said[0].rfind(head, 0), 0u) << said[0];
    EXPECT_NE(said[0].find("undefined_name"), std::string::npos) << said[0];
    // The links of the broken program stay in the chain, so the count is that of an undamaged
    // package.
    EXPECT_EQ(BoundLinkCount(), render::kShaderSetLinkCount);
    device.Close();
}

TEST_F(RenderDeviceShaders, MissingPackageIsLoggedAndTheDeviceGoesLiveWithoutPrograms) {
    const std::string path = std::string("C:") + DEMO_SHADER_PACKAGE + ".missing";
    device.OpenShaderPackage(path.c_str());
    EXPECT_EQ(device.shaderPackage, nullptr);
    // Whoever asks next (the data context) is not told again.
    device.OpenShaderPackage(path.c_str());
    const std::vector<std::string> lines = log.Texts();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "shader package missing: " + path), 1);

    Start();
    ASSERT_TRUE(device.CheckAndRestore());
    EXPECT_EQ(device.shaders.screen.vertexShader, nullptr);
    // Declarations and the batch buffer do not depend on the package and are made without it.
    ExpectDeclarations(true);
    device.Close();
    EXPECT_EQ(gpu::LastLeakCount(), 0u);
}

}  // namespace
