// The stand-in scene's blood splats and hit decals: laid at start on the
// floor and on two of the wall's bricks, every vertex on the surface it was
// laid on and near its hit point, placed by the part's own transform, and
// drawn where the hits were: blood red over the grey tiles and bricks, the
// hit marks darker than the surface beside them.
#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "demo/demo_decals.h"
#include "demo/demo_wall.h"
#include "demo/stand_in_fixture.h"
#include "geometry/decal_set.h"
#include "render/model_part.h"
#include "runtime/content/model_catalog.h"
#include "runtime/content/model_mesh.h"
#include "support/line_recorder.h"

namespace {

#ifdef DEMO_DATA_FOLDER

DemoInstance* SpotInstance(StandInScene& scene, const DemoDecalSpot& spot) {
    return spot.piece >= 0 ? DemoWallBrick(scene, spot.piece) : scene.FindInstance(spot.model);
}

PartRenderData* SpotPart(StandInScene& scene, const DemoDecalSpot& spot) {
    DemoInstance* d = SpotInstance(scene, spot);
    return d != nullptr && d->instance.partCount > 0 ? d->instance.parts[0].part : nullptr;
}

// The record laid for the spot: the one whose hit point is the spot's.
const DecalRecord* SpotRecord(const DecalSet& set, const DemoDecalSpot& spot) {
    for (int32_t i = 0; i < set.records.count; ++i) {
        const Vector3f& h = set.records[i].hitPoint;
        if (h.x == spot.point.x && h.y == spot.point.y && h.z == spot.point.z)
            return &set.records[i];
    }
    return nullptr;
}

Vector3f World(const DecalRecord& r, const Vector3f& p) {
    Vector3f w = p;
    if (r.partTransform != nullptr) r.partTransform->TransformPoint(w);
    return w;
}

// The area of a splat model's first subset: its flat star.
double SplatArea(const ModelMesh& mesh) {
    const MeshSubset& s = mesh.subsets[0];
    double area = 0.0;
    for (int32_t i = s.firstIndex; i + 2 < s.firstIndex + s.indexCount; i += 3) {
        const Float3& a = mesh.positions[mesh.indices[uint32_t(i)]];
        const Float3& b = mesh.positions[mesh.indices[uint32_t(i + 1)]];
        const Float3& c = mesh.positions[mesh.indices[uint32_t(i + 2)]];
        area += 0.5 * std::fabs(double(b.x - a.x) * (c.y - a.y) - double(b.y - a.y) * (c.x - a.x));
    }
    return area;
}

// The splat models are flat stars bounded by their first attach point,
// textured across the square of their bound; the hit marks have a bound.
TEST_F(StandInSceneTest, DecalModelsAreBoundedByTheirFirstPoint) {
    ASSERT_TRUE(scene.Load());
    for (const char* name : kSplatModels) {
        SCOPED_TRACE(name);
        const ModelMesh* mesh = DecalMesh(FindOrAddModelName(TextRef(name)));
        ASSERT_NE(mesh, nullptr);
        const float g = DecalMeshRadius(*mesh);
        ASSERT_GT(g, 0.0f);
        ASSERT_EQ(mesh->uv0.count, mesh->positions.count);
        float farthest = 0.0f;
        for (uint32_t i = 0; i < mesh->positions.count; ++i) {
            const Float3& p = mesh->positions[i];
            EXPECT_EQ(p.z, 0.0f);
            farthest = std::max(farthest, std::hypot(p.x, p.y));
            EXPECT_FLOAT_EQ(mesh->uv0[i].x, 0.5f + p.x / (2 * g));
            EXPECT_FLOAT_EQ(mesh->uv0[i].y, 0.5f - p.y / (2 * g));
        }
        EXPECT_FLOAT_EQ(farthest, g);
        EXPECT_NE(DecalMeshMaterial(mesh), nullptr);
    }
    for (const char* name : kHitMarkModels) {
        const ModelMesh* mesh = DecalMesh(FindOrAddModelName(TextRef(name)));
        ASSERT_NE(mesh, nullptr) << name;
        EXPECT_GT(DecalMeshRadius(*mesh), 0.0f) << name;
        EXPECT_NE(DecalMeshMaterial(mesh), nullptr) << name;
    }
}

TEST_F(StandInSceneTest, SplatsAndHitDecalsLieOnTheFloorAndTheWall) {
    ASSERT_TRUE(scene.Load());
    auto* host = dynamic_cast<DemoDecals*>(CurrentDecalHost());
    ASSERT_NE(host, nullptr);
    for (const DemoDecalSpot& spot : kDemoDecalSpots) {
        SCOPED_TRACE(spot.model);
        SCOPED_TRACE(spot.point.x);
        PartRenderData* part = SpotPart(scene, spot);
        ASSERT_NE(part, nullptr);
        ASSERT_NE(part->decals, nullptr);
        const DecalSet& set = *part->decals;
        EXPECT_TRUE(set.CheckRuns());
        const DecalRecord* r = SpotRecord(set, spot);
        ASSERT_NE(r, nullptr);
        // Placed by the part's root joint: the decal moves with its brick.
        EXPECT_EQ(r->partTransform, part->bones);
        EXPECT_EQ(r->mode, spot.splat ? 2 : 0);
        ASSERT_GT(r->vertexCount, 0);
        EXPECT_EQ(r->vertexCount % 3, 0);
        ASSERT_LE(r->firstVertex + r->vertexCount, set.vertexCount);
        // Splats stay within their model's bound; a hit decal's square
        // within its corners, sqrt 2 times its half side.
        const double reach = spot.splat ? r->radius : r->radius * std::sqrt(2.0);
        double area = 0.0;
        for (int32_t i = r->firstVertex; i < r->firstVertex + r->vertexCount; ++i) {
            const Vector3f w = World(*r, set.vertices[i].position);
            const Vector3f d = {w.x - spot.point.x, w.y - spot.point.y, w.z - spot.point.z};
            // On the surface: no distance along its normal.
            EXPECT_NEAR(d.Dot(spot.normal), 0.0, 1e-5) << i;
            EXPECT_LE(std::sqrt(double(d.LengthSquared())), reach + 1e-5) << i;
            if ((i - r->firstVertex) % 3 == 2) {
                const Vector3f a = World(*r, set.vertices[i - 2].position);
                const Vector3f b = World(*r, set.vertices[i - 1].position);
                Vector3f n;
                n.Cross({b.x - a.x, b.y - a.y, b.z - a.z}, {w.x - a.x, w.y - a.y, w.z - a.z});
                // Wound to face out of the surface, as the surface is.
                area += 0.5 * double(n.Dot(spot.normal));
            }
        }
        EXPECT_GT(area, 0.0);
        if (spot.splat && spot.piece < 0) {
            // On the floor the whole star lands: its area is the model's.
            const ModelMesh* mesh = DecalMesh(r->model);
            ASSERT_NE(mesh, nullptr);
            EXPECT_NEAR(area, SplatArea(*mesh), 1e-4);
        }
    }
}

// Later hits go through the host: a spot on the part adds its decal, one
// off every triangle of the part adds nothing and logs one error line.
TEST_F(StandInSceneTest, LaterHitsAddDecalsAndStraySpotsAreSkipped) {
    ASSERT_TRUE(scene.Load());
    auto* host = dynamic_cast<DemoDecals*>(CurrentDecalHost());
    ASSERT_NE(host, nullptr);
    DemoInstance* floor = scene.FindInstance("models\\floor");
    ASSERT_NE(floor, nullptr);
    DemoDecalTarget* target = host->AddTarget(*floor, 0);
    ASSERT_NE(target, nullptr);
    const DecalSet& set = *target->part->decals;
    const Vector3f up = {0.0f, 0.0f, 1.0f};
    const struct {
        bool splat;
        Vector3f point;
        bool laid;
    } kCases[] = {
        {true, {-3.3f, -4.7f, 0.0f}, true},
        {false, {4.6f, -2.4f, 0.0f}, true},
        {true, {-3.3f, -4.7f, 0.5f}, false},
        {false, {30.0f, 0.0f, 0.0f}, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.point.x);
        const int32_t before = set.records.count;
        test_support::LogRecorder log(test_support::LogRecorder::kErrorLines);
        const bool laid =
            c.splat ? host->Splat(*target, c.point, up) : host->Hit(*target, c.point, up, 0);
        EXPECT_EQ(laid, c.laid);
        EXPECT_EQ(set.records.count, before + (c.laid ? 1 : 0));
        if (c.laid) {
            EXPECT_TRUE(set.records[set.records.count - 1].hitPoint == c.point);
            EXPECT_TRUE(log.lines.empty());
        } else {
            EXPECT_EQ(log.Texts(),
                      std::vector<std::string>{"demo scene: a decal spot off its part"});
        }
        EXPECT_TRUE(set.CheckRuns());
    }
}

// Luminance of a pixel (B, G, R).
double Luminance(const int (&bgr)[3]) {
    return 0.114 * bgr[0] + 0.587 * bgr[1] + 0.299 * bgr[2];
}

TEST_F(StandInSceneTest, SplatsAndHitDecalsAreDrawnWhereTheHitsWere) {
    ImageBuffer image;
    // A fixed exposure that leaves the lit floor short of white: at
    // exposure 1 it would bloom over the marks.
    MainViewParams.exposureOverride.Set(0.5f);
    ASSERT_TRUE(DrawFrames(2, &image));
    Camera& camera = *scene.GetCamera();
    // Beside each spot, on the same surface and tile, clear of every decal.
    const Vector3d kBeside[] = {{1.5, -1.8, 0.0},
                                {-0.4, 1.6, 0.0},
                                {-0.25, 2.85, 1.75},
                                {1.5, -1.8, 0.0},
                                {0.25, 2.85, 1.75}};
    static_assert(std::size(kBeside) == std::size(kDemoDecalSpots));
    for (size_t k = 0; k < std::size(kDemoDecalSpots); ++k) {
        const DemoDecalSpot& spot = kDemoDecalSpots[k];
        SCOPED_TRACE(k);
        int at[3], beside[3];
        const Vector3f& p = spot.point;
        PixelAt(image, camera, {p.x, p.y, p.z}, at);
        PixelAt(image, camera, kBeside[k], beside);
        if (spot.splat) {
            // Blood red where the surface is grey or brick.
            EXPECT_GT(at[2], 3 * at[1]) << at[2] << " " << at[1] << " " << at[0];
            EXPECT_GT(at[2], 3 * at[0]);
            EXPECT_LT(beside[2], 3 * beside[1]) << beside[2] << " " << beside[1];
        } else {
            EXPECT_LT(Luminance(at), 0.6 * Luminance(beside))
                << Luminance(at) << " " << Luminance(beside);
        }
    }
}

#endif

}  // namespace
