// The render handler base: every operation does nothing (SetParameter
// answers false), RenderUi goes on to RenderUiStage, and a scene's handler
// array destroys what it holds.
#include "render/render_handler.h"

#include <gtest/gtest.h>

#include <vector>

#include "render/render_device.h"
#include "script/vm/script_value.h"

using namespace render;

namespace {

// Checks what a bare handler answers and how a handler array runs and destroys its entries.
// UiStages appends each UI stage it is given to the test's vector, and its destructor raises the
// test's counter. Both belong to the test and are declared before the array, so they can still be
// read after Release has deleted the handlers.
class UiStages : public Handler {
public:
    explicit UiStages(std::vector<int32_t>* stages, int32_t* destroyed = nullptr)
        : stages(stages), destroyed(destroyed) {}
    ~UiStages() override {
        if (destroyed != nullptr) ++*destroyed;
    }
    void RenderUiStage(dx9::Device&, int32_t stage) override { stages->push_back(stage); }

    std::vector<int32_t>* stages;
    int32_t* destroyed;
};

TEST(RenderHandler, BaseDoesNothingAndKnowsNoParameter) {
    Handler handler;
    EXPECT_EQ(handler.index, -1);
    script::ScriptValue value;
    for (const char* name : {"shadow", "mask", "mask1", "tex_combine", "effect", ""})
        EXPECT_FALSE(handler.SetParameter(name, value)) << name;
}

TEST(RenderHandler, ArrayCallsInOrderSkipsEmptySlotsAndDestroysOnRelease) {
    dx9::Device device;
    std::vector<int32_t> stages;
    int32_t destroyed = 0;
    HandlerArray array;
    ASSERT_TRUE(array.Append(new UiStages(&stages, &destroyed)));
    ASSERT_TRUE(array.Append(nullptr));  // a detached slot
    ASSERT_TRUE(array.Append(new UiStages(&stages, &destroyed)));
    EXPECT_EQ(array.count, 3);

    HandlerUiContext context{&device, nullptr};
    // Each call walks the whole array with one stage, so the two live handlers log 4, 4 and then
    // 1, 1. The null slot logs nothing, though it is included in count.
    array.RenderUiAll(device, context, kHandlerUiStageBefore);
    array.RenderUiAll(device, context, kHandlerUiStageAfter);
    EXPECT_EQ(stages, (std::vector<int32_t>{4, 4, 1, 1}));

    array.Release();
    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(array.count, 0);
    EXPECT_EQ(array.items, nullptr);
}

}  // namespace
