// A model whose block carries a breakable mesh description, through the
// model library's host: the state is made from the shared block at the
// first hit, the part states take its piece mask, and Remove releases it.
#include <gtest/gtest.h>

#include "geometry/physics/breakable_mesh.h"
#include "model/body/body_fixture.h"
#include "support/line_recorder.h"

namespace {

tools::ModelDesc Wall(bool withDescription) {
    tools::ModelDesc m;
    m.joints = {{"root", -1, tools::kIdentity, 0}};
    m.partStates = {{{0, 1, 2, 3, 4, 5}, 0, -1, -1}};
    if (withDescription) m.breakable = tools::BreakableWall(3, 2, 1.0f, 1.0f, 0.2f);
    return m;
}

class ModelBreakableTest : public BodyFixture {
protected:
    void SetUp() override {
        BodyFixture::SetUp();
        tools::ModelDesc broken = Wall(true);
        broken.breakable->anchors = {6};
        Install({{"wall", Wall(true)}, {"plain", Wall(false)}, {"broken", broken}});
    }
};

TEST_F(ModelBreakableTest, TheStateComesFromTheBlockAndGoesWithTheModel) {
    ModelInstance* m = Make("wall");
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->partStates.count, 1);
    MotionWorldHost& host = ModelHost();
    ASSERT_TRUE(EnsureBreakableState(host, m));
    ASSERT_NE(m->breakable, nullptr);
    EXPECT_EQ(m->breakable->pieceMask.count, 6);
    EXPECT_EQ(m->breakable->anchors.count, 3);

    m->breakable->pieceMask[4] = 0;
    SyncPartPieceMasks(host, m);
    const GeometryShape& shape = *m->partStates[0];
    ASSERT_EQ(shape.pieceMaskCount, 6);
    for (int32_t j = 0; j < 6; ++j) EXPECT_EQ(shape.pieceMask[j], j == 4 ? 0 : 1) << j;

    m->Remove();
    EXPECT_EQ(m->breakable, nullptr);
}

TEST_F(ModelBreakableTest, ModelsWithoutAGoodDescriptionCannotBreak) {
    test_support::LogRecorder log(test_support::LogRecorder::kErrorLines);
    ModelInstance* plain = Make("plain");
    ASSERT_NE(plain, nullptr);
    EXPECT_FALSE(EnsureBreakableState(ModelHost(), plain));
    EXPECT_TRUE(log.lines.empty());
    ModelInstance* broken = Make("broken");
    ASSERT_NE(broken, nullptr);
    EXPECT_FALSE(EnsureBreakableState(ModelHost(), broken));
    EXPECT_EQ(broken->breakable, nullptr);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].text.find("anchor outside the pieces"), std::string::npos);
}

}  // namespace
