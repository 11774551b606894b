// A model whose block carries a breakable mesh description, through the
// model library's host: the state is made from the shared block at the
// first hit, the part states take its piece mask, and Remove releases it.
#include <gtest/gtest.h>

#include "geometry/model_part_state.h"
#include "geometry/physics/breakable_mesh.h"
#include "geometry/physics/breaking.h"
#include "model/body/body_fixture.h"
#include "runtime/base/mt_random.h"
#include "support/line_recorder.h"

namespace {

tools::ModelDesc Wall(bool withDescription) {
    tools::ModelDesc m;
    m.joints = {{"root", -1, tools::kIdentity, 0}};
    m.partStates = {{{0, 1, 2, 3, 4, 5}, 0, -1, -1}};
    if (withDescription) m.breakable = tools::BreakableWall(3, 2, 1.0f, 1.0f, 0.2f);
    return m;
}

// Three pieces in a row held by the first; one part drawing the wall with
// the description's two materials.
tools::ModelDesc Row() {
    tools::ModelDesc m;
    m.joints = {{"root", -1, tools::kIdentity, 0}};
    m.partStates = {{{0, 1, 2}, 0, 0, -1}};
    m.parts = {{"wall", -1, -1, 0}};
    m.materials = {{}, {}};
    m.breakable = tools::BreakableWall(3, 1, 1.0f, 1.0f, 0.5f);
    m.breakable->anchors = {0};
    return m;
}

class ModelBreakableTest : public BodyFixture {
protected:
    void SetUp() override {
        BodyFixture::SetUp();
        tools::ModelDesc broken = Wall(true);
        broken.breakable->anchors = {6};
        Install({{"wall", Wall(true)}, {"plain", Wall(false)}, {"broken", broken}, {"row", Row()}});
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

// Hitting the middle piece leaves the first in the model, drawn from the
// rebuilt block, and drops the last as a new model with one box body.
TEST_F(ModelBreakableTest, AHitRebuildsTheModelAndDropsWhatHangsLoose) {
    ModelInstance* m = Make("row");
    ASSERT_NE(m, nullptr);
    ASSERT_GE(m->parts.count, 1);
    const int32_t modelsBefore = scene_.models.count;
    MtRandom random;
    random.Seed(2);
    BreakPiecesByHit(ModelHost(), m, 1, {1.5, 0.5, -0.25}, {0, 0, 1}, 0.01, false, random);
    ASSERT_NE(m->breakable, nullptr);
    EXPECT_EQ(m->breakable->pieceMask[0], 1);
    EXPECT_EQ(m->breakable->pieceMask[1], 0);
    EXPECT_EQ(m->breakable->pieceMask[2], 0);
    ASSERT_NE(m->parts[0]->renderData, nullptr);
    EXPECT_EQ(m->parts[0]->renderData->mesh, m->breakable->renderBlock);
    EXPECT_EQ(int32_t(m->parts[0]->renderData->mesh->subsets.count),
              m->breakable->drawRanges.count);
    EXPECT_EQ(m->parts[0]->renderData->mesh->VertexCount(),
              uint32_t(m->breakable->positions.count));
    EXPECT_EQ(m->partStates[0]->pieceMask[1], 0);
    EXPECT_TRUE(m->bodies.count == 0);

    ASSERT_EQ(scene_.models.count, modelsBefore + 1);
    ModelInstance* debris = scene_.models.items[scene_.models.count - 1];
    ASSERT_NE(debris->breakable, nullptr);
    EXPECT_EQ(debris->breakable->pieceMask[2], 1);
    EXPECT_EQ(debris->breakable->pieceMask[0], 0);
    EXPECT_EQ(debris->breakable->anchors.count, 0);
    ASSERT_EQ(debris->bodies.count, 1);
    const ModelBody& body = *debris->bodies[0];
    EXPECT_EQ(debris->mainBody, &body);
    EXPECT_EQ(body.level, 3);
    ASSERT_NE(body.shape, nullptr);
    EXPECT_EQ(body.shape->collisionFlags, kPartCollidesWithBodies | kPartPhysicsHull);
    EXPECT_EQ(body.shape->bodyRadius, 0.1f);
    EXPECT_EQ(static_cast<const void*>(body.definition), debris->breakable->bodyDefinition);
    EXPECT_EQ(body.vertexCache.count, 8);
}

}  // namespace
