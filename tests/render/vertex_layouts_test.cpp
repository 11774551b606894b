// Vertex layouts: their element tables, which meshes each takes, and the
// bytes the shared buffers hold, compared with the model arrays through the
// element offsets.
#include <cstring>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "model_block_support.h"
#include "platform/gpu_test_support.h"
#include "render/render_device.h"
#include "render/vertex_layouts.h"

using namespace render;

namespace {

using render_test::ModelBlock;
namespace gpu = platform::gpu;
using gpu::DeclType;
using gpu::DeclUsage;
using render::BufferType;
using runtime::Float2;
using runtime::Float3;
using runtime::Float4;
using runtime::MeshPlacement;
using runtime::MeshSubset;
using runtime::ModelMesh;
using runtime::ModelMorph;
using runtime::SkinVertex;

// Carries the parts of a gpu::VertexElement in which the layouts differ. Stream and method are
// left out because ElementsOf checks them for 0 as it copies, so a table row below needs four
// values.
struct Element {
    uint16_t offset;
    DeclType type;
    DeclUsage usage;
    uint8_t index;
};

constexpr DeclType kF2 = DeclType::Float2, kF3 = DeclType::Float3, kF4 = DeclType::Float4,
                   kUb4 = DeclType::UByte4, kUb4N = DeclType::UByte4N;
// These are constexpr because ExpectedVertex also uses them as case labels, besides their use in
// the tables.
constexpr DeclUsage kPos = DeclUsage::Position, kNrm = DeclUsage::Normal, kCol = DeclUsage::Color,
                    kTex = DeclUsage::TexCoord, kBi = DeclUsage::BlendIndices,
                    kBw = DeclUsage::BlendWeight;

// Copies a declaration up to its end marker, the entry whose stream is 0xFF, which is not copied.
// The walk has no other bound, so a table must carry that marker. A wrong stream or method is
// reported without stopping the walk, so the caller still compares the whole table.
std::vector<Element> ElementsOf(const gpu::VertexElement* e) {
    std::vector<Element> out;
    for (; e->stream != 0xFF; ++e) {
        EXPECT_EQ(e->stream, 0);
        EXPECT_EQ(e->method, 0);
        out.push_back({e->offset, e->type, e->usage, e->usageIndex});
    }
    return out;
}

// EXPECT_EQ on two vectors of Element compares them item by item through this operator. A field
// added to Element has to be added here too, or a difference in it would pass unnoticed.
bool operator==(const Element& a, const Element& b) {
    return a.offset == b.offset && a.type == b.type && a.usage == b.usage && a.index == b.index;
}

TEST(VertexLayouts, StridesAndElementTables) {
    struct Layout {
        uint32_t stride;
        std::vector<Element> elements;
    };
    // The offsets follow from the sizes: position 12 bytes, normal 12, colour 4 and two texture
    // sets of 8 each, so 12 + 12 + 4 + 8 + 8 gives the stride of 44.
    const std::vector<Element> base = {{0, kF3, kPos, 0},
                                       {12, kF3, kNrm, 0},
                                       {24, kUb4N, kCol, 0},
                                       {28, kF2, kTex, 0},
                                       {36, kF2, kTex, 1}};
    std::vector<Element> tangent = base;
    // The tangent goes after everything in the base table, at 44, and its 16 bytes bring the
    // stride to 60.
    tangent.push_back({44, kF4, kTex, 2});
    // The order matters: the other tests name layouts by their index in this table. Indices 0 to 5
    // are mesh layouts, 6 and 7 morph layouts. In 2, 4 and 7's neighbours without a second texture
    // set the vertex is smaller: in 2 and 4 TexCoord 1 points at offset 28, the same bytes as
    // TexCoord 0, so the stride is 8 less than in 3 and 5 (44 against 52, 60 against 68).
    const Layout expected[render::kLayoutCount] = {
        {44, base},
        {60, tangent},
        {44,
         {{0, kF3, kPos, 0},
          {12, kF3, kNrm, 0},
          {24, kUb4N, kCol, 0},
          {28, kF2, kTex, 0},
          {28, kF2, kTex, 1},
          {36, kUb4, kBi, 0},
          {40, kUb4N, kBw, 0}}},
        {52,
         {{0, kF3, kPos, 0},
          {12, kF3, kNrm, 0},
          {24, kUb4N, kCol, 0},
          {28, kF2, kTex, 0},
          {36, kF2, kTex, 1},
          {44, kUb4, kBi, 0},
          {48, kUb4N, kBw, 0}}},
        {60,
         {{0, kF3, kPos, 0},
          {12, kF3, kNrm, 0},
          {24, kUb4N, kCol, 0},
          {28, kF2, kTex, 0},
          {28, kF2, kTex, 1},
          {36, kF4, kTex, 2},
          {52, kUb4, kBi, 0},
          {56, kUb4N, kBw, 0}}},
        {68,
         {{0, kF3, kPos, 0},
          {12, kF3, kNrm, 0},
          {24, kUb4N, kCol, 0},
          {28, kF2, kTex, 0},
          {36, kF2, kTex, 1},
          {44, kF4, kTex, 2},
          {60, kUb4, kBi, 0},
          {64, kUb4N, kBw, 0}}},
        {56,
         {{0, kF3, kPos, 0},
          {12, kF3, kNrm, 0},
          {24, kF2, kTex, 0},
          {32, kF3, kTex, 3},
          {44, kF3, kTex, 4}}},
        {80,
         {{0, kF3, kPos, 0},
          {12, kF3, kNrm, 0},
          {24, kF2, kTex, 0},
          {32, kF4, kTex, 2},
          {48, kUb4, kBi, 0},
          {52, kUb4N, kBw, 0},
          {56, kF3, kTex, 3},
          {68, kF3, kTex, 4}}},
    };
    for (int32_t k = 0; k < render::kLayoutCount; ++k) {
        SCOPED_TRACE(k);
        const BufferType* layout = render::VertexLayouts()[k];
        EXPECT_EQ(layout->stride, expected[k].stride);
        EXPECT_EQ(ElementsOf(layout->Elements()), expected[k].elements);
    }
    // The triangle batch has no position element: three Float2 values and four bytes all arrive as
    // texture coordinates, 28 bytes up to the end of the last one. It stands apart from the layout
    // list, so it is checked by itself.
    const std::vector<Element> triangle = {
        {0, kF2, kTex, 0}, {8, kF2, kTex, 1}, {16, kF2, kTex, 2}, {24, kUb4, kTex, 3}};
    EXPECT_EQ(ElementsOf(render::TriangleBatchElements()), triangle);
}

// Returns the index of the layout that takes the mesh, or -1 for none. It asks every layout
// instead of stopping at the first, because a second acceptance would make the choice depend on
// list order, and that is reported as a failure.
int32_t AcceptingLayout(const ModelMesh& mesh) {
    int32_t found = -1;
    for (int32_t k = 0; k < render::kLayoutCount; ++k) {
        if (!render::VertexLayouts()[k]->AcceptsMesh(mesh)) continue;
        EXPECT_EQ(found, -1) << "two layouts take the mesh";
        found = k;
    }
    return found;
}

TEST(VertexLayouts, EachMeshGoesToOneLayout) {
    ModelBlock block(1 << 20);
    struct Case {
        bool tangents, uv1, skin;
        uint32_t bones;
        int32_t layout;
    };
    // Columns are tangents, second texture set, skin, bone count and the expected layout. Without
    // skin the second set makes no difference: both variants go to 0, or to 1 with tangents. With
    // skin it moves the mesh one layout up, from 2 to 3 or from 4 to 5. Skinned meshes are taken
    // up to 64 bones, and 65 gives -1 whatever else they have.
    const Case cases[] = {
        {false, false, false, 0, 0}, {false, true, false, 0, 0},  {true, false, false, 0, 1},
        {true, true, false, 0, 1},   {false, false, true, 64, 2}, {false, true, true, 64, 3},
        {true, false, true, 64, 4},  {true, true, true, 64, 5},   {false, false, true, 65, -1},
        {true, true, true, 65, -1},
    };
    for (const Case& c : cases) {
        ModelBlock::MeshPlan plan;
        plan.tangents = c.tangents;
        plan.uv1 = c.uv1;
        plan.skin = c.skin;
        plan.bones = c.bones;
        EXPECT_EQ(AcceptingLayout(*block.Mesh(plan, 1)), c.layout)
            << c.tangents << c.uv1 << c.skin << " bones " << c.bones;
    }
    // Morphs: a plain base, a skinned base; a base with a second set and skin takes none.
    ModelBlock::MeshPlan plain, skinned, skinnedUv1;
    skinned.skin = skinnedUv1.skin = true;
    skinned.bones = skinnedUv1.bones = 10;
    skinnedUv1.uv1 = true;
    // Collects every layout that takes the morph. Unlike meshes, morphs may fit more than one: a
    // plain base fits both 6 and 7, so AcceptingLayout's rule of a single match would be wrong
    // here.
    auto accepting = [](const ModelMorph& m) {
        std::vector<int32_t> out;
        for (int32_t k = 0; k < render::kLayoutCount; ++k)
            if (render::VertexLayouts()[k]->AcceptsMorph(m)) out.push_back(k);
        return out;
    };
    EXPECT_EQ(accepting(*block.Morph(block.Mesh(plain, 1), 1)), (std::vector<int32_t>{6, 7}));
    EXPECT_EQ(accepting(*block.Morph(block.Mesh(skinned, 1), 1)), (std::vector<int32_t>{7}));
    EXPECT_EQ(accepting(*block.Morph(block.Mesh(skinnedUv1, 1), 1)), (std::vector<int32_t>{}));
    // A mesh whose normals are shorter than its positions is read by none.
    ModelMesh* shortNormals = block.Mesh(plain, 2);
    // The mesh is built with two vertices and then cut to one normal, so reading a normal for each
    // position would run past the array.
    shortNormals->normals.count = 1;
    EXPECT_EQ(AcceptingLayout(*shortNormals), -1);
}

class SharedBufferBuild : public ::testing::Test {
protected:
    // A failed ASSERT here skips the test body, but TearDown still runs, which is why TearDown
    // checks both pointers for null.
    void SetUp() override {
        d3d = gpu::Direct3DCreate9(gpu::kSdkVersion);
        ASSERT_NE(d3d, nullptr);
        device = gpu_test::CreateHeadlessDevice(d3d, 8, 8);
        ASSERT_NE(device, nullptr);
        buffers.CreateVertexDeclarations(nullptr, device);
    }
    // Buffers and declarations go before the device that made them. The device's own Release must
    // then return 0, so anything still holding a reference to it makes the test fail.
    void TearDown() override {
        buffers.ReleaseSharedBuffers();
        buffers.ReleaseVertexDeclarations();
        if (device != nullptr) {
            EXPECT_EQ(device->Release(), 0u);
        }
        if (d3d != nullptr) d3d->Release();
    }

    // Copies the first bytes of a vertex or index buffer. A null buffer or a failed lock gives an
    // empty vector. The copy is made before Unlock because the locked pointer is good only until
    // then.
    template <typename Buffer>
    std::vector<uint8_t> ReadBuffer(Buffer* buffer, size_t bytes) {
        std::vector<uint8_t> out(bytes);
        void* data = nullptr;
        if (buffer == nullptr || gpu::Failed(buffer->Lock(0, 0, &data, gpu::kLockReadOnly)))
            return {};
        memcpy(out.data(), data, bytes);
        buffer->Unlock();
        return out;
    }

    // The vertex as the element table says it is stored.
    static std::vector<uint8_t> ExpectedVertex(const BufferType& layout, const ModelMesh& mesh,
                                               const ModelMorph* morph, uint32_t i) {
        // Starts from zeros, so an attribute the mesh lacks is expected as zero bytes: a mesh
        // without colours must have 0 in its four colour bytes. As callers compare the whole
        // stride, a stray write into such a gap is caught too.
        std::vector<uint8_t> v(layout.stride, 0);
        auto put = [&](uint16_t offset, const void* p, size_t n) { memcpy(&v[offset], p, n); };
        for (const gpu::VertexElement* e = layout.Elements(); e->stream != 0xFF; ++e) {
            switch (e->usage) {
                case kPos:
                    put(e->offset, &mesh.positions[i], 12);
                    break;
                case kNrm:
                    put(e->offset, &mesh.normals[i], 12);
                    break;
                case kCol:
                    if (mesh.HasColours()) put(e->offset, &mesh.colours[i], 4);
                    break;
                case kBi:
                    if (mesh.HasSkin()) put(e->offset, mesh.skin[i].bones, 4);
                    break;
                case kBw:
                    // Copies the four weights as stored. The packer derives slot 0 from the other
                    // three, so this agrees with it when the stored weights add up to 255. The
                    // slot 0 test below uses other sums and makes its own comparison.
                    if (mesh.HasSkin()) put(e->offset, mesh.skin[i].weights, 4);
                    break;
                case kTex:
                    if (e->usageIndex == 0) put(e->offset, &mesh.uv0[i], 8);
                    // TexCoord 1 at offset 28 is the alias of the first set, already written by
                    // the line above. Copying uv1 there would overwrite it, so uv1 is expected
                    // only where the layout gives it bytes of its own.
                    if (e->usageIndex == 1 && e->offset != 28 && mesh.HasUv1())
                        put(e->offset, &mesh.uv1[i], 8);
                    if (e->usageIndex == 2 && mesh.HasTangents())
                        put(e->offset, &mesh.tangents[i], 16);
                    // Indices 3 and 4 occur in the morph layouts alone, which is why callers may
                    // pass a null morph for a mesh layout. Position and normal still come from the
                    // base mesh; the morph adds just the targets.
                    if (e->usageIndex == 3) put(e->offset, &morph->targetPositions[i], 12);
                    if (e->usageIndex == 4) put(e->offset, &morph->targetNormals[i], 12);
                    break;
                default:
                    break;
            }
        }
        return v;
    }

    gpu::Direct3D* d3d = nullptr;
    gpu::Device* device = nullptr;
    render::SharedBuffers buffers;
};

TEST_F(SharedBufferBuild, LockedBytesMatchTheModelArraysInEveryLayout) {
    ModelBlock block(1 << 20);
    render::RenderMeshList list;
    // Two meshes per mesh layout, then morphs of a plain and a skinned base.
    const bool features[6][3] = {{false, false, false}, {true, false, false}, {false, false, true},
                                 {false, true, true},   {true, false, true},  {true, true, true}};
    uint32_t seed = 1;
    for (const auto& f : features) {
        for (int copy = 0; copy < 2; ++copy) {
            ModelBlock::MeshPlan plan;
            plan.tangents = f[0];
            plan.uv1 = f[1];
            plan.skin = f[2];
            plan.bones = f[2] ? 64 : 0;
            plan.colours = copy == 0;  // the second copy gets colour 0
            // Four vertices, then five. Two meshes share each buffer, so one of them starts past
            // vertex 0, and unequal counts expose a start worked out from the wrong mesh.
            plan.vertices = 4 + copy;
            list.meshes.push_back(block.Mesh(plan, seed++));
        }
    }
    ModelBlock::MeshPlan skinnedBase;
    skinnedBase.skin = true;
    skinnedBase.tangents = true;
    skinnedBase.bones = 3;
    list.morphs.push_back(block.Morph(list.meshes[0], 40));
    // This base is not in list.meshes, so it gets no place in a mesh buffer. Its morph must still
    // be built, from the base's arrays.
    list.morphs.push_back(block.Morph(block.Mesh(skinnedBase, 41), 42));
    list.morphs.push_back(block.Morph(list.meshes[4], 43));  // skinned, without tangents

    buffers.BuildStaticBuffers(nullptr, device, list, 0);
    buffers.BuildMorphBuffers(nullptr, device, list, 0);
    // Twelve meshes fall into six layouts, one buffer each. The three morphs need two more: the
    // plain base goes to layout 6, and both skinned bases share layout 7.
    ASSERT_EQ(buffers.sharedBuffers.size(), 6u + 2u);

    for (const ModelMesh* mesh : list.meshes) {
        const MeshPlacement& p = *mesh->Placement();
        ASSERT_GE(p.bufferIndex, 0);
        const render::SharedBuffer& entry = buffers.sharedBuffers[size_t(p.bufferIndex)];
        const BufferType& layout = *render::VertexLayouts()[entry.layout];
        EXPECT_EQ(entry.layout, AcceptingLayout(*mesh));
        const std::vector<uint8_t> bytes =
            ReadBuffer(entry.vertexBuffer, size_t(entry.vertexCount) * layout.stride);
        ASSERT_FALSE(bytes.empty());
        for (uint32_t i = 0; i < mesh->VertexCount(); ++i) {
            const std::vector<uint8_t> expected = ExpectedVertex(layout, *mesh, nullptr, i);
            // firstVertex counts vertices, not bytes, so the sum is multiplied by the stride. In
            // layout 2, with a stride of 44, vertex 1 of a mesh placed at 4 is read from byte 220.
            EXPECT_EQ(0, memcmp(&bytes[(size_t(p.firstVertex) + i) * layout.stride],
                                expected.data(), layout.stride))
                << "layout " << entry.layout << " vertex " << i;
        }
        // Indices stay relative to the mesh's first vertex.
        const std::vector<uint8_t> indexBytes =
            ReadBuffer(entry.indexBuffer, size_t(entry.indexCount) * 2);
        const auto* indices = reinterpret_cast<const uint16_t*>(indexBytes.data());
        for (uint32_t k = 0; k < mesh->indices.count; ++k)
            EXPECT_EQ(indices[uint32_t(p.firstIndex) + k], mesh->indices[k]);
    }
    for (const ModelMorph* morph : list.morphs) {
        const MeshPlacement& p = *morph->Placement();
        ASSERT_GE(p.bufferIndex, 0);
        const render::SharedBuffer& entry = buffers.sharedBuffers[size_t(p.bufferIndex)];
        // A morph entry carries vertices alone, so there are no indices to compare in this loop.
        EXPECT_EQ(entry.indexBuffer, nullptr);
        const BufferType& layout = *render::VertexLayouts()[entry.layout];
        const std::vector<uint8_t> bytes =
            ReadBuffer(entry.vertexBuffer, size_t(entry.vertexCount) * layout.stride);
        for (uint32_t i = 0; i < morph->vertexCount; ++i) {
            const std::vector<uint8_t> expected = ExpectedVertex(layout, *morph->Base(), morph, i);
            EXPECT_EQ(0, memcmp(&bytes[(size_t(p.firstVertex) + i) * layout.stride],
                                expected.data(), layout.stride))
                << "morph layout " << entry.layout << " vertex " << i;
        }
    }
    // The plain base's morph went to the first morph layout that takes it.
    EXPECT_EQ(buffers.sharedBuffers[size_t(list.morphs[0]->Placement()->bufferIndex)].layout, 6);
}

// The first two meshes would make 80000 vertices together, over the limit, so the second opens a
// new group. The third fits beside it, as 40000 + 20000 is 60000. That gives two buffers holding
// 40000 and 60000 vertices.
TEST_F(SharedBufferBuild, GroupsStopAt65000VerticesAndLaterLoadsAppend) {
    ModelBlock block(16 << 20);
    render::RenderMeshList list;
    ModelBlock::MeshPlan plan;
    plan.colours = false;
    for (uint32_t n : {40000u, 40000u, 20000u}) {
        plan.vertices = n;
        list.meshes.push_back(block.Mesh(plan, 1));
    }
    // With 65 bones no layout takes this mesh. It keeps a buffer index of -1 and must not add to
    // the vertex counts of the others.
    ModelBlock::MeshPlan tooManyBones;
    tooManyBones.skin = true;
    tooManyBones.bones = 65;
    list.meshes.push_back(block.Mesh(tooManyBones, 2));
    buffers.UpdateSharedBuffers(nullptr, device, list);
    ASSERT_EQ(buffers.sharedBuffers.size(), 2u);
    EXPECT_EQ(buffers.sharedBuffers[0].vertexCount, 40000u);
    EXPECT_EQ(buffers.sharedBuffers[1].vertexCount, 60000u);
    EXPECT_EQ(list.meshes[0]->Placement()->bufferIndex, 0);
    EXPECT_EQ(list.meshes[1]->Placement()->bufferIndex, 1);
    EXPECT_EQ(list.meshes[2]->Placement()->bufferIndex, 1);
    EXPECT_EQ(list.meshes[2]->Placement()->firstVertex, 40000);
    // The third mesh follows the second in the index buffer as well, so its start is the second
    // mesh's 30 indices.
    EXPECT_EQ(list.meshes[2]->Placement()->firstIndex, 30);
    EXPECT_EQ(list.meshes[3]->Placement()->bufferIndex, -1);

    // A model loaded later adds an entry; the existing ones stay.
    gpu::VertexBuffer* const first = buffers.sharedBuffers[0].vertexBuffer;
    plan.vertices = 10;
    list.meshes.push_back(block.Mesh(plan, 3));
    buffers.UpdateSharedBuffers(nullptr, device, list);
    ASSERT_EQ(buffers.sharedBuffers.size(), 3u);
    EXPECT_EQ(buffers.sharedBuffers[0].vertexBuffer, first);
    EXPECT_EQ(list.meshes[4]->Placement()->bufferIndex, 2);
    EXPECT_EQ(list.meshes[4]->Placement()->firstVertex, 0);
}

TEST_F(SharedBufferBuild, AMeshNoGroupCanHoldStaysUnplacedAlone) {
    ModelBlock block(16 << 20);
    render::RenderMeshList list;
    ModelBlock::MeshPlan plan;
    plan.colours = false;
    // 65001 vertices exceed the limit even in an empty group. The other three must close up around
    // that mesh: 10 + 10 + 20 gives one buffer of 40, with the last mesh starting at 20.
    for (uint32_t n : {10u, 65001u, 10u, 20u}) {
        plan.vertices = n;
        list.meshes.push_back(block.Mesh(plan, 1));
    }
    // Morphs are made for the first three meshes, so the oversized one has a morph that fits
    // nowhere either. The two others take 10 vertices each, the second starting at 10.
    for (int i = 0; i < 3; ++i) list.morphs.push_back(block.Morph(list.meshes[size_t(i)], 1));
    buffers.UpdateSharedBuffers(nullptr, device, list);
    ASSERT_EQ(buffers.sharedBuffers.size(), 2u);
    EXPECT_EQ(buffers.sharedBuffers[0].vertexCount, 40u);
    const int32_t placed[] = {0, -1, 0, 0};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(list.meshes[i]->Placement()->bufferIndex, placed[i]) << "mesh " << i;
    }
    EXPECT_EQ(list.meshes[3]->Placement()->firstVertex, 20);
    // The morphs beside the big one's go into one buffer of their own.
    EXPECT_EQ(buffers.sharedBuffers[1].vertexCount, 20u);
    EXPECT_EQ(list.morphs[0]->Placement()->bufferIndex, 1);
    EXPECT_EQ(list.morphs[1]->Placement()->bufferIndex, -1);
    EXPECT_EQ(list.morphs[2]->Placement()->bufferIndex, 1);
    EXPECT_EQ(list.morphs[2]->Placement()->firstVertex, 10);
}

// A rebuild whose buffer cannot be locked leaves that group unplaced, not
// naming the buffer an earlier build gave it, which the new table may give
// to another group.
TEST_F(SharedBufferBuild, AGroupWhoseBufferFailsIsUnplaced) {
    // failedLocks is the number of locks that fail in the second build, counted from its start.
    // When the mesh fails and the morph does not, the morph is expected in entry 0, because a
    // failed group adds no entry to the table.
    const struct {
        uint32_t vertices;  // 2: no triangles, so no index buffer
        uint32_t failedLocks;
        int32_t meshBuffer, morphBuffer;
    } cases[] = {
        {10, 1, -1, 0},  // the mesh's index buffer
        {2, 1, -1, 0},   // the mesh's vertex buffer
        {2, 2, -1, -1},  // and the morph's
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.vertices << " " << c.failedLocks);
        ModelBlock block(1 << 20);
        render::RenderMeshList list;
        ModelBlock::MeshPlan plan;
        plan.vertices = c.vertices;
        list.meshes.push_back(block.Mesh(plan, 1));
        list.morphs.push_back(block.Morph(list.meshes[0], 1));
        // A first build without faults gives the mesh place 0 and the morph place 1. These
        // placements outlive ReleaseSharedBuffers in the model, so the second build has stale
        // values to clear: a mesh left at 0 would name the morph's new buffer.
        buffers.UpdateSharedBuffers(nullptr, device, list);
        ASSERT_EQ(buffers.sharedBuffers.size(), 2u);
        ASSERT_EQ(list.morphs[0]->Placement()->bufferIndex, 1);

        buffers.ReleaseSharedBuffers();
        gpu::TestFaults().failLocks = c.failedLocks;
        buffers.UpdateSharedBuffers(nullptr, device, list);
        // Set back at once, since ReadBuffer and later tests lock buffers as well.
        gpu::TestFaults().failLocks = 0;
        const runtime::MeshPlacement& mesh = *list.meshes[0]->Placement();
        EXPECT_EQ(mesh.bufferIndex, c.meshBuffer);
        EXPECT_EQ(mesh.firstIndex, -1);
        EXPECT_EQ(list.morphs[0]->Placement()->bufferIndex, c.morphBuffer);
        EXPECT_EQ(buffers.sharedBuffers.size(), c.morphBuffer < 0 ? 0u : 1u);
        // Empties the table for the next case, which asserts a count of exactly two after its
        // first build and brings models of its own.
        buffers.ReleaseSharedBuffers();
    }

    // A layout whose declaration could not be made places nothing either.
    ModelBlock block(1 << 20);
    render::RenderMeshList list;
    list.meshes.push_back(block.Mesh({}, 1));
    list.morphs.push_back(block.Morph(list.meshes[0], 1));
    buffers.UpdateSharedBuffers(nullptr, device, list);
    ASSERT_EQ(list.meshes[0]->Placement()->bufferIndex, 0);
    // The search has no upper bound. It ends because the assertion above has shown that the mesh
    // was placed, so some layout takes it.
    int32_t k = 0;
    while (!render::VertexLayouts()[k]->AcceptsMesh(*list.meshes[0])) ++k;
    BufferType* layout = render::VertexLayouts()[k];
    gpu::VertexDeclaration* const declaration = layout->declaration;
    // Stands in for a declaration that failed to be created. Layouts are shared by all tests, so
    // the pointer is put back right after the build, before any check, and TearDown finds it there
    // to release.
    layout->declaration = nullptr;
    buffers.ReleaseSharedBuffers();
    buffers.UpdateSharedBuffers(nullptr, device, list);
    layout->declaration = declaration;
    EXPECT_EQ(list.meshes[0]->Placement()->bufferIndex, -1);
    // The morph's layout has its own declaration and is not affected. It moves from entry 1 to
    // entry 0, as the mesh group adds none.
    EXPECT_EQ(list.morphs[0]->Placement()->bufferIndex, 0);
    buffers.ReleaseSharedBuffers();
}

TEST_F(SharedBufferBuild, SubsetsWriteTheirTriangleOrderAndBadRangesWriteNothing) {
    ModelBlock block(1 << 20);
    ModelBlock::MeshPlan plan;
    plan.vertices = 6;
    // Four triangles: number 0 is 0 1 2, number 1 is 3 4 5, number 2 is 1 2 3 and number 3 is 2 3
    // 4.
    plan.indices = {0, 1, 2, 3, 4, 5, 1, 2, 3, 2, 3, 4};
    ModelMesh* mesh = block.Mesh(plan, 1);
    // Subset 0: triangles 2, 0 (and 9, which the mesh lacks) over indices 0..5;
    // subset 1: a range past the index array; subset 2: indices 9..11 as stored.
    MeshSubset* subsets = block.New<MeshSubset>(3);
    // Zeroing leaves the triangle order of subsets 1 and 2 empty, and a subset without an order
    // has its indices copied as they stand.
    memset(subsets, 0, sizeof(MeshSubset) * 3);
    subsets[0].firstIndex = 0;
    subsets[0].indexCount = 9;
    block.Fill(subsets[0].triangleOrder, {2u, 9u, 0u});
    subsets[1].firstIndex = 6;
    subsets[1].indexCount = 100;
    subsets[2].firstIndex = 9;
    subsets[2].indexCount = 3;
    mesh->subsets.Set(3, subsets);
    render::RenderMeshList list;
    list.meshes.push_back(mesh);
    buffers.BuildStaticBuffers(nullptr, device, list, 0);
    ASSERT_EQ(buffers.sharedBuffers.size(), 1u);
    const std::vector<uint8_t> bytes = ReadBuffer(buffers.sharedBuffers[0].indexBuffer, 24);
    const auto* indices = reinterpret_cast<const uint16_t*>(bytes.data());
    const std::vector<uint16_t> written(indices, indices + 12);
    // Subset 0 writes triangle 2, skips 9 without leaving a gap, then writes triangle 0: 1 2 3 0 1
    // 2. Its last three places stay zero, and subset 1, which would run from 6 to 105, adds
    // nothing there. Subset 2 fills places 9 to 11 with 2 3 4.
    EXPECT_EQ(written, (std::vector<uint16_t>{1, 2, 3, 0, 1, 2, 0, 0, 0, 2, 3, 4}));
}

// The vertex program reads four weights where the processor reads three and
// gives slot 0 the rest of 255: the packer writes slot 0's from that rule.
TEST_F(SharedBufferBuild, SkinSlotZeroWeighsWhatTheOtherSlotsLeave) {
    struct Case {
        SkinVertex stored;
        uint8_t slot0;
    };
    // Slot 0 is 255 less the other three, and no lower than 0: 255 - (10 + 20 + 30) is 195. In the
    // last row the others add up to 300; a byte that wrapped would hold 211, so the 0 shows that
    // the result is clamped.
    const Case cases[] = {
        {{{0, 1, 2, 3}, {7, 10, 20, 30}}, 195},  // the stored byte is not read
        {{{0, 1, 2, 3}, {9, 255, 0, 0}}, 0},     // the others take everything
        {{{0, 1, 2, 3}, {0, 0, 0, 0}}, 255},     // slot 0 takes everything
        {{{0, 1, 2, 3}, {50, 200, 100, 0}}, 0},  // past 255: nothing left
    };
    ModelBlock block(1 << 16);
    ModelBlock::MeshPlan plan;
    plan.skin = true;
    plan.bones = 4;
    plan.vertices = uint32_t(std::size(cases));
    ModelMesh* mesh = block.Mesh(plan, 1);
    // Replaces the generated skin after the mesh is made and before the build reads it, one vertex
    // for each case.
    for (uint32_t i = 0; i < plan.vertices; ++i) mesh->skin[i] = cases[i].stored;
    render::RenderMeshList list;
    list.meshes.push_back(mesh);
    buffers.BuildStaticBuffers(nullptr, device, list, 0);
    ASSERT_EQ(buffers.sharedBuffers.size(), 1u);
    const render::SharedBuffer& entry = buffers.sharedBuffers[0];
    const BufferType& layout = *render::VertexLayouts()[entry.layout];
    const std::vector<uint8_t> bytes =
        ReadBuffer(entry.vertexBuffer, size_t(entry.vertexCount) * layout.stride);
    ASSERT_FALSE(bytes.empty());
    for (uint32_t i = 0; i < plan.vertices; ++i) {
        // In the skinned mesh layouts the weights are the last four bytes of the vertex, for
        // example at 40 of 44, so they are found from the stride whichever of those layouts was
        // chosen.
        const uint8_t* weights = &bytes[size_t(i) * layout.stride + layout.stride - 4];
        EXPECT_EQ(weights[0], cases[i].slot0) << i;
        // Slots 1 to 3 are copied unchanged, even when they add up to more than 255; the
        // correction falls on slot 0 alone.
        EXPECT_EQ(0, memcmp(weights + 1, cases[i].stored.weights + 1, 3)) << i;
    }
}

}  // namespace
