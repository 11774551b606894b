// Texture switches of a model: a named choice takes another texture slot's
// texture and runs the type's "set_texture" script; an image handed over at
// run time (TGA bytes written by Pillow) becomes a texture on the headless
// device that the model's slot names, and stays through a release and
// restore of the device's objects.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "model/render/render_parts_fixture.h"
#include "render/render_device_test_support.h"
#include "render/texture_combo.h"
#include "render/texture_test_support.h"
#include "script/vm/script_context.h"
#include "script/vm/script_module.h"
#include "support/python_reference.h"
#include "support/script_compile.h"

using namespace model;

namespace {

std::string Text(const String& s) {
    return std::string(s.Data() != nullptr ? s.Data() : "", size_t(s.Length()));
}

std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        if (std::isxdigit(uint8_t(hex[i])))
            out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A TGA file of a width x 2 picture whose pixel (x, y) is (r, g, b) =
// (40 x + seed, 100 y + seed, 7 x y + seed), written by Pillow.
std::vector<uint8_t> PillowTga(int width, int seed) {
    const std::string script = R"(
import io, sys
from PIL import Image
w, seed = int(sys.argv[1]), int(sys.argv[2])
image = Image.new('RGB', (w, 2))
for y in range(2):
    for x in range(w):
        image.putpixel((x, y), (40 * x + seed, 100 * y + seed, 7 * x * y + seed))
out = io.BytesIO()
image.save(out, format='TGA', compression=None)
print(out.getvalue().hex())
)";
    bool ok = false;
    const std::string hex = RunPython(script, {std::to_string(width), std::to_string(seed)}, &ok);
    return ok ? FromHex(hex) : std::vector<uint8_t>{};
}

// The texture's bytes as the device holds them: B, G, R, A per pixel.
std::vector<uint8_t> Expected(int width, int seed) {
    std::vector<uint8_t> out;
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < width; ++x)
            out.insert(out.end(), {uint8_t(7 * x * y + seed), uint8_t(100 * y + seed),
                                   uint8_t(40 * x + seed), 255});
    return out;
}

}  // namespace

class TextureSwitchTest : public test_support::RenderPartsFixture,
                          public render_test::DeviceFixture {
protected:
    void SetUp() override {
        RenderPartsFixture::SetUp();
        module_ = test_support::LoadTestModule(context_,
                                               "var runs = 0\nvar seenTarget\nvar seenId\n"
                                               "set_texture: { var m = 0\n var target = 0\n"
                                               " var id = 0 }\n  runs = runs + 1\n"
                                               "  seenTarget = target\n  seenId = id\n  return\n",
                                               "elements\\crate.script");
        ASSERT_NE(module_, nullptr);
        module_->RunTopLevel();
        record_.module = module_;
        ASSERT_TRUE(element_->type->script.Set(&record_));
    }
    void TearDown() override {
        if (element_ != nullptr) element_->type->script.Clear();
        record_.module = nullptr;
        RenderPartsFixture::TearDown();
    }

    ScriptContext context_;
    ScriptModule* module_ = nullptr;
    ScriptRecord record_;
};

TEST_F(TextureSwitchTest, ChoicesTakeAnotherSlotAndRunTheScript) {
    ModelInstance* model = Make();
    ASSERT_NE(model, nullptr);
    EXPECT_FALSE(model->SetTextureChoice(0, TextRef("green")));
    EXPECT_FALSE(model->SetTextureChoice(3, TextRef("red")));
    EXPECT_EQ(model->block->textureSlots[0].textureEntry, -1);
    EXPECT_EQ(module_->GetGlobalNumber(TextRef("runs")), 0.0f);

    EXPECT_TRUE(model->SetTextureChoice(0, TextRef("blue")));
    EXPECT_EQ(model->block->textureSlots[0].textureEntry, 7);
    EXPECT_EQ(module_->GetGlobalNumber(TextRef("runs")), 1.0f);
    EXPECT_EQ(Text(module_->GetGlobalString(TextRef("seenTarget"))), "skin");
    EXPECT_EQ(Text(module_->GetGlobalString(TextRef("seenId"))), "blue");
}

TEST_F(TextureSwitchTest, ImagesBecomeTexturesTheSlotNames) {
    if (!PythonAvailable()) GTEST_SKIP() << "no python3";
    Start();
    ASSERT_EQ(device.InitDisplay(), render::dx9::kInitReady);
    ASSERT_TRUE(device.CheckAndRestore());
    ModelInstance* model = Make();
    ASSERT_NE(model, nullptr);
    const std::vector<uint8_t> first = PillowTga(3, 10);
    ASSERT_FALSE(first.empty());
    EXPECT_FALSE(model->SetTextureImage(0, first.data(), first.size()));  // no device yet
    scene_.device = &device;
    EXPECT_FALSE(model->SetTextureImage(4, first.data(), first.size()));

    ASSERT_TRUE(model->SetTextureImage(0, first.data(), first.size()));
    ASSERT_EQ(model->textureOverrides.count, 1);
    render::TextureCombo* combo = model->textureOverrides[0].combo;
    ASSERT_NE(combo->handle.texture, nullptr);
    EXPECT_EQ(render_test::LevelBytes(combo->handle.texture, 0), Expected(3, 10));
    const RunTimeRef<render::TextureHandle> named = {model->block->textureSlots[0].texture};
    EXPECT_EQ(named.Get(), &combo->handle);

    // A second image on the same switch reuses the override.
    const std::vector<uint8_t> second = PillowTga(2, 30);
    ASSERT_TRUE(model->SetTextureImage(0, second.data(), second.size()));
    ASSERT_EQ(model->textureOverrides.count, 1);
    EXPECT_EQ(model->textureOverrides[0].combo, combo);
    EXPECT_EQ(render_test::LevelBytes(combo->handle.texture, 0), Expected(2, 30));

    // The device's release and restore of its objects (OpenGL never loses
    // the device, so nothing else runs them).
    device.objects.ForEach([](render::AllocObject* o) { o->ReleaseDeviceResources(); });
    EXPECT_EQ(combo->handle.texture, nullptr);
    device.objects.ForEach([](render::AllocObject* o) { o->RestoreDeviceResources(); });
    EXPECT_EQ(render_test::LevelBytes(combo->handle.texture, 0), Expected(2, 30));

    const int32_t objects = device.objects.count;
    ModelInstance::Destroy(model);
    EXPECT_EQ(device.objects.count, objects - 1);
}
