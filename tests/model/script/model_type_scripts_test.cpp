// The demo models' type scripts, compiled at build time: their "init" runs
// as each model is made in the fake scene, their "clear" as it is removed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/data/skeleton_view.h"
#include "model/skeleton/skeleton_evaluator.h"
#include "model_script_fixture.h"
#include "runtime/base/mspace.h"
#include "script/vm/script_image.h"

using namespace model;
using test_support::ModelScriptFixture;

#ifdef DEMO_DATA_FOLDER

namespace {

// The compiled image of a demo element script; null when it cannot be read.
ScriptImage* ReadImage(const std::string& name) {
    std::ifstream in(std::string(DEMO_DATA_FOLDER) + "/script/elements/model/" + name,
                     std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    if (bytes.empty()) return nullptr;
    void* block = MemResize(nullptr, bytes.size());
    memcpy(block, bytes.data(), bytes.size());
    ScriptImage* image = ScriptImage::FromBlock(block, bytes.size());
    if (image == nullptr) MemFree(block);
    return image;
}

}  // namespace

class ModelTypeScriptsTest : public ModelScriptFixture {
protected:
    // The demo's content, as the build wrote it.
    void LoadModels() override {
        g_projectFolders.dataFolder = Path(("C:" + std::string(DEMO_DATA_FOLDER)).c_str());
        LoadGameContent();
    }
    void TearDown() override {
        // The models go before the type records lose their scripts.
        scene_.DestroyModels();
        context_.reset();
        for (LoadedElement* element : bound_) element->type->script.Clear();
        for (const auto& [element, type] : saved_) element->type = type;
        ModelScriptFixture::TearDown();
    }
    // The demo element with its type script bound; the module's top level run.
    LoadedElement* Bind(const std::string& name, ScriptModule** module) {
        LoadedElement* element = Element("models\\" + name);
        EXPECT_NE(element, nullptr) << name;
        if (element == nullptr) return nullptr;
        // The demo's catalog gives its elements the default type: each gets
        // a record of its own here, as a scene's type table would.
        types_.push_back(std::make_unique<std::remove_pointer_t<decltype(element->type)>>());
        types_.back()->elementGroup = -1;
        types_.back()->scriptTable = -1;
        saved_.push_back({element, element->type});
        element->type = types_.back().get();
        ScriptImage* image = ReadImage(name + ".script");
        if (image == nullptr) return nullptr;
        *module = context_->CreateModule(image, kModuleNamed);
        if (*module == nullptr) return nullptr;
        (*module)->RunTopLevel();
        records_.push_back(std::make_unique<ScriptRecord>());
        records_.back()->module = *module;
        if (!element->type->script.Set(records_.back().get())) return nullptr;
        bound_.push_back(element);
        return element;
    }

    std::vector<std::unique_ptr<ScriptRecord>> records_;
    std::vector<LoadedElement*> bound_;
    std::vector<std::unique_ptr<std::remove_pointer_t<decltype(LoadedElement::type)>>> types_;
    std::vector<std::pair<LoadedElement*, decltype(LoadedElement::type)>> saved_;
};

TEST_F(ModelTypeScriptsTest, InitPlaysAndLinksClearHides) {
    ScriptModule* armScript = nullptr;
    ScriptModule* lampScript = nullptr;
    ScriptModule* crateScript = nullptr;
    LoadedElement* arm = Bind("arm", &armScript);
    LoadedElement* lamp = Bind("lamp", &lampScript);
    LoadedElement* crate = Bind("crate", &crateScript);
    ASSERT_NE(arm, nullptr);
    ASSERT_NE(lamp, nullptr);
    ASSERT_NE(crate, nullptr);

    ModelInstance* a = ModelInstance::Create(&scene_, arm->index);
    ModelInstance* l = ModelInstance::Create(&scene_, lamp->index);
    ModelInstance* c = ModelInstance::Create(&scene_, crate->index);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(l, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];

    // The arm swings and its module holds a link on the hand.
    EXPECT_NE(a->flags & kModelPlaysClip, 0u);
    auto* grip = dynamic_cast<ModelBase::LinkSource*>(GlobalLink(armScript, "grip"));
    ASSERT_NE(grip, nullptr);
    EXPECT_EQ(grip->owner, a);
    EXPECT_EQ(grip->joint, SkeletonView::Of(arm).FindJoint(TextRef("hand")));
    auto* bulb = dynamic_cast<ModelBase::LinkSource*>(GlobalLink(lampScript, "bulb"));
    ASSERT_NE(bulb, nullptr);
    EXPECT_EQ(bulb->joint, SkeletonView::Of(lamp).FindJoint(TextRef("head")));

    // Half a second into the swing the elbow has turned about z.
    Transform3d at;
    at.SetScaledIdentity(1.0);
    a->handler->SetTransform(at, false);
    a->evaluator->AdvanceTime(0.5, 1.0);
    a->evaluator->Step();
    const Transform3d* elbow = a->JointTransform(1);
    ASSERT_NE(elbow, nullptr);
    EXPECT_GT(std::fabs(elbow->axes.axisX.y), 0.1);

    // Removal runs "clear" (the handler's clearing, first thing), which
    // hides a part of each.
    for (ModelInstance* m : {a, l, c}) {
        m->handler->Clear();
        EXPECT_EQ(m->handler->StateNode(), nullptr);
        bool hidden = false;
        for (const model::ModelPart* part : m->parts)
            hidden = hidden || (part->stateFlags & kPartHidden) != 0;
        EXPECT_TRUE(hidden) << m->element->index;
        m->Remove();
    }
    EXPECT_TRUE(hooks_.errors.empty()) << hooks_.errors[0];
}

#endif
