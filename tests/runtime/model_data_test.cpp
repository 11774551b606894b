/*
 * Checks, clones and links model blocks whose inner references are offsets counted from the field
 * that holds them. A test builds a block from a plan, with a layout telling where the records were
 * placed, and runs one stage on it: Check, CloneForInstance, ResolveLinks followed by Statistics,
 * or LinkMeshData. The stages that follow or write references work on a heap copy. The rejection
 * tests start from a block that passes Check and alter a few words, so the refusal can be put down
 * to that change.
 */
#include "runtime/model_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/catalog_fixture.h"
#include "runtime/model_block_builder.h"
#include "runtime/mspace.h"
#include "runtime/texture_catalog.h"

namespace {

// A block read into heap memory, as a loader would have it.
// The block on the engine heap; extra bytes after it (8-aligned) can hold
// data that its 32-bit offsets must reach.
struct HeapBlock {
    // The tail is the size rounded up to a multiple of 8, so 61 becomes 64. Only the writer's
    // bytes are copied: the padding and the extra area stay uninitialised until a test fills them.
    explicit HeapBlock(const BlockWriter& writer, uint32_t extra = 0) {
        tail = (writer.Size() + 7) & ~7u;
        bytes = static_cast<uint8_t*>(MemResize(nullptr, tail + extra));
        memcpy(bytes, writer.Bytes().data(), writer.Size());
    }
    // A clone keeps references into these bytes, so the HeapBlock must outlive every clone made
    // from it.
    ~HeapBlock() { MemFree(bytes); }
    ModelData* block() const { return reinterpret_cast<ModelData*>(bytes); }
    const uint8_t* At(uint32_t offset) const { return bytes + offset; }
    uint8_t* Extra() const { return bytes + tail; }
    uint8_t* bytes;
    uint32_t tail;
};

// The range is half open, so a pointer just past the block counts as outside. Only the start of a
// record is tested, not its end.
bool Inside(const void* p, const ModelData* block) {
    const auto* b = reinterpret_cast<const uint8_t*>(block);
    const auto* q = static_cast<const uint8_t*>(p);
    return q >= b && q < b + block->size;
}

class ModelDataTest : public CatalogTest {};

// Filled by the useTextureEntry callback. That lambda captures nothing, so it needs a global to
// report to, and the test that uses it must clear it first.
std::vector<uint32_t> g_used;

}  // namespace

TEST_F(ModelDataTest, EmptyBlockCopiesToItsHeaderAndKeepsReachingTheSource) {
    ModelBlockPlan plan;
    plan.records = false;
    ModelBlockLayout layout;
    HeapBlock source(ModelBlock(plan, &layout));
    ASSERT_TRUE(ModelData::Check(source.bytes, source.block()->size));
    ModelData* copy = ModelData::CloneForInstance(source.block(), kCloneMeshHeaders);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->size, kModelDataHeaderSize);
    EXPECT_EQ(copy->word, 0u);
    EXPECT_EQ(copy->words[0], 0x11u);
    EXPECT_EQ(copy->array24.count, 3u);
    // References count from their own field, so the clone cannot keep the source's values: each
    // one is recomputed to reach the same source bytes from its new address.
    EXPECT_EQ(copy->array24.Items(), source.At(layout.data));
    EXPECT_EQ(copy->array64.Items(), source.At(layout.data + 8));
    EXPECT_EQ(copy->offset20.Get(), source.At(layout.data));
    EXPECT_EQ(copy->parts.Items(), source.block()->parts.Items());
    EXPECT_EQ(copy->meshes.count, 0u);
    // An empty array also has a zero offset, so nothing in the clone points at meshes that are not
    // there.
    EXPECT_EQ(copy->meshes.items.value, 0);
    MemFree(copy);
}

TEST_F(ModelDataTest, CopyDuplicatesWhatAnInstanceChanges) {
    ModelBlockLayout layout;
    HeapBlock source(ModelBlock(ModelBlockPlan{}, &layout));
    const ModelData* from = source.block();
    ASSERT_TRUE(ModelData::Check(source.bytes, from->size));
    // Flag 0 leaves the mesh headers shared with the source; kCloneMeshHeaders gives the clone its
    // own. All other expectations hold for both.
    for (const uint32_t flags : {0u, kCloneMeshHeaders}) {
        SCOPED_TRACE(flags);
        ModelData* copy = ModelData::CloneForInstance(from, flags);
        ASSERT_NE(copy, nullptr);
        // The 88-byte header, three part states of 48, two 24-byte records, one 84-byte record,
        // one mesh of 124 and two surfaces of 48 make 584 bytes. Two mesh headers of 44 raise that
        // to 672 when the flag is set.
        const uint32_t expected =
            88 + 48 * 3 + 24 * 2 + 84 + 124 + 48 * 2 + (flags != 0 ? 44 * 2 : 0);
        EXPECT_EQ(copy->size, expected);
        EXPECT_EQ(copy->word, 0u);
        // The private records lie in the copy, laid out from offset 88.
        EXPECT_EQ(reinterpret_cast<uint8_t*>(copy->partStates.Items()),
                  reinterpret_cast<uint8_t*>(copy) + 88);
        for (uint32_t i = 0; i < 3; ++i) {
            const PartState& state = copy->partStates[i];
            EXPECT_EQ(state.index, i);
            EXPECT_EQ(state.words[0], 0x100 + i);
            // The part state itself is private, but the array it refers to is not duplicated:
            // state i still reaches the source data at 4 * i.
            EXPECT_EQ(state.array.Items(), source.At(layout.data + 4 * i));
        }
        EXPECT_TRUE(Inside(copy->records24.Items(), copy));
        EXPECT_EQ(copy->records24[1].array.Items(), source.At(layout.data + 12));
        // The 84-byte record reaches the copy's own part states and record.
        const Record84& record = copy->records84[0];
        // References between duplicated records must be redirected to the clone's own records.
        // Left on the source, a change made through one instance would show up in the others. A
        // null reference stays null, as parts[2] shows.
        EXPECT_EQ(record.parts[0].Get<PartState>(), &copy->partStates[2]);
        EXPECT_EQ(record.parts[1].Get<PartState>(), &copy->partStates[0]);
        EXPECT_TRUE(record.parts[2].IsNull());
        EXPECT_EQ(record.parts[3].Get<PartState>(), &copy->partStates[1]);
        EXPECT_EQ(record.record24.Get<Record24>(), &copy->records24[1]);
        EXPECT_EQ(record.array.Items(), source.At(layout.data + 16));
        // A change through the copy stays in the copy.
        record.parts[0].Get<PartState>()->words[1] = 0xBEEF;
        EXPECT_EQ(copy->partStates[2].words[1], 0xBEEFu);
        EXPECT_EQ(from->partStates[2].words[1], 0u);

        const Mesh& mesh = copy->meshes[0];
        EXPECT_TRUE(Inside(&mesh, copy));
        EXPECT_EQ(mesh.arrays[0].Items(), source.At(layout.data + 28));
        EXPECT_EQ(mesh.arrays[3].Items(), source.At(layout.data));
        // The marker is reached by reference and is not duplicated, so the clone and the source
        // see the same word.
        EXPECT_EQ(mesh.marker.Get(), source.At(layout.marker));
        ASSERT_EQ(mesh.surfaces.count, 2u);
        for (const SurfaceRecord& surface : mesh.surfaces) {
            EXPECT_TRUE(Inside(&surface, copy));
            EXPECT_EQ(surface.record84.Get<Record84>(), &copy->records84[0]);
            EXPECT_EQ(surface.arrays[0].Items(), source.At(layout.data + 24));
        }
        const RelArray<MeshHeader>& headers = mesh.Headers();
        ASSERT_EQ(headers.count, 2u);
        if (flags == 0) {
            EXPECT_EQ(static_cast<void*>(headers.Items()), source.At(layout.headers));
        } else {
            EXPECT_TRUE(Inside(headers.Items(), copy));
            // Duplicated headers keep their contents, while their own references still lead to the
            // source data.
            EXPECT_EQ(headers[1].words[0], 0x401u);
            EXPECT_EQ(headers[1].refs[0].Get(), source.At(layout.data + 20));
        }
        // What every instance shares stays on the source.
        EXPECT_EQ(copy->parts.Items(), from->parts.Items());
        EXPECT_EQ(copy->textures.Items(), from->textures.Items());
        MemFree(copy);
    }
}

TEST_F(ModelDataTest, ResolveLinksTakesTheHandlesOfBoundPackages) {
    g_used.clear();
    ContentServices services;
    services.useTextureEntry = [](void*, uint32_t entry) { g_used.push_back(entry); };
    SetContentServices(services);
    ModelBlockPlan plan;
    // Part state 0 uses reference 0 with entry 1, part state 1 has no reference, and part state 2
    // uses reference 1. Only reference 0 is given a package below.
    plan.textures = {"pkg", "unbound"};
    // Entry 1 links entry 0; entry 0 links nothing.
    plan.links = {{0, 1}, {-1, 1}, {1, 0}};
    HeapBlock source(ModelBlock(plan));
    ModelData* block = source.block();
    ASSERT_TRUE(ModelData::Check(source.bytes, block->size));
    BlockWriter packageBlock = PackageBlock({-1, 0});
    // The package record points into this vector, so it has to stay alive and unresized until the
    // links are resolved.
    std::vector<uint8_t> bytes = packageBlock.Bytes();
    int object = 0;
    TexturePackageRecord package;
    package.block = bytes.data();
    package.object = &object;
    ASSERT_TRUE(block->textures[0].package.Set(&package));

    // The result is 3 although only part state 0 receives new handles.
    EXPECT_EQ(ModelData::ResolveLinks(block), 3);
    // State 0 goes through reference 0 to the package and takes entry 1, handle 501. Entry 1 links
    // entry 0, which supplies the linked handle 500. The callback therefore sees entry 1 first and
    // then entry 0.
    EXPECT_EQ(block->partStates[0].texture, 501u);
    EXPECT_EQ(block->partStates[0].linkedTexture, 500u);
    EXPECT_EQ(g_used, (std::vector<uint32_t>{1, 0}));
    // No package reference, or one not bound: the handles stay.
    EXPECT_EQ(block->partStates[1].texture, 7u);
    EXPECT_EQ(block->partStates[1].linkedTexture, 8u);
    EXPECT_EQ(block->partStates[2].texture, 7u);

    ModelData::Totals totals;
    ModelData::Statistics(block, &totals);
    EXPECT_EQ(totals.textureBytes, 2000);
    EXPECT_EQ(totals.surfaces, 2);
    EXPECT_EQ(totals.surfaceWord4, 21);
    EXPECT_EQ(totals.surfaceWord24Max, 6u);
    EXPECT_EQ(totals.meshWord24, 9);
    // The package record is a local variable, so the reference to it is dropped before it goes out
    // of scope.
    block->textures[0].package.Clear();
}

TEST_F(ModelDataTest, LinkMeshDataPointsSurfacesAtTheLightmapRecords) {
    // One entry per mesh leading to one 48-byte record per surface.
    BlockWriter lightmap(8);
    // The 4 bytes beyond two records are needed because the array at offset 44 of a record takes 8
    // bytes, a count and an offset. For record 1 it spans bytes 92 to 99, and for record 0 it runs
    // over the first 4 bytes of record 1.
    const uint32_t records = lightmap.Reserve(48 * 2 + 4);
    const uint32_t texels = lightmap.Reserve(16);
    for (uint32_t j = 0; j < 2; ++j) {
        // The counts differ, 3 for surface 0 and 4 for surface 1, so a surface linked to the wrong
        // record would be noticed.
        lightmap.Array(records + 48 * j + 36, 3 + j, texels);
        lightmap.Array(records + 48 * j + 44, 1, texels + 8);
    }
    lightmap.Array(0, 2, records);
    // The lightmap data right after the block, where its offsets reach.
    ModelBlockLayout layout;
    HeapBlock source(ModelBlock(ModelBlockPlan{}, &layout), lightmap.Size());
    ModelData* block = source.block();
    uint8_t* const bytes = source.Extra();
    memcpy(bytes, lightmap.Bytes().data(), lightmap.Size());
    ModelData::LinkMeshData(block, bytes);
    const Mesh& mesh = block->meshes[0];
    // Array 1 of a surface takes over the array at offset 36 of its record, and array 2 the one at
    // offset 44.
    EXPECT_EQ(mesh.surfaces[0].arrays[1].count, 3u);
    EXPECT_EQ(mesh.surfaces[1].arrays[1].count, 4u);
    EXPECT_EQ(mesh.surfaces[1].arrays[1].Items(), bytes + texels);
    EXPECT_EQ(mesh.surfaces[0].arrays[2].Items(), bytes + texels + 8);
    int32_t marker;
    memcpy(&marker, source.At(layout.marker), 4);
    EXPECT_EQ(marker, -1);
}

TEST_F(ModelDataTest, CheckRejectsBlocksThatReachOutside) {
    ModelBlockPlan plan;
    plan.textures = {"pkg"};
    plan.subElements = {{"shared\\a", true}};
    plan.attachments = {{0, 0, 0}};
    ModelBlockLayout layout;
    const BlockWriter good = ModelBlock(plan, &layout);
    ASSERT_TRUE(ModelData::Check(good.Bytes().data(), good.Size()));
    struct Case {
        const char* name;
        uint32_t offset;
        uint32_t value;
    };
    // The word at 16 is an offset from itself, so adding 16 gives the table's position in the
    // block.
    const uint32_t table = good.GetU32(16) + 16;
    // Each case overwrites one word. There are three part states, so index 3 is one past the last.
    // With a single sub-element, an attachment naming reference 1 is also one too far. The marker
    // case uses an offset close to the largest signed 32-bit value, which lies far outside the
    // block.
    const Case cases[] = {
        {"mesh count", 32, 50},
        {"part state index", layout.partStates + 48 + 8, 3},
        {"texture reference", layout.partStates + 12, 4},
        {"record 84 part", layout.records84 + 4, 0x10000},
        {"surface record", layout.surfaces + 20, 4},
        {"record 24 index", layout.records24 + 16, 2},
        {"marker", layout.meshes + 120, 0x7FFFFFF0},
        {"sub-element table", 16, 0x40000},
        {"attachment reference", good.GetU32(table + 208) + table + 208, 1},
        {"texture name", good.GetU32(84) + 84 + 8, 900},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for every case keeps the changes from adding up.
        BlockWriter bad = good;
        bad.U32(c.offset, c.value);
        std::vector<uint8_t> bytes = bad.Bytes();
        EXPECT_FALSE(ModelData::Check(bytes.data(), static_cast<uint32_t>(bytes.size())));
    }
    // 60 bytes is less than the 88-byte header, so the size alone must be enough to refuse the
    // block.
    EXPECT_FALSE(ModelData::Check(good.Bytes().data(), 60));

    // References that land inside their array but between two records,
    // where a field of one would be read as the other's index.
    const Case between[] = {
        {"record 84 part", layout.records84 + 4, 4},
        {"record 84 part, a texture word", layout.records84 + 4, 12},
        {"record 84's record 24", layout.records84 + 20, 8},
        {"surface record", layout.surfaces + 20, 4},
    };
    for (const Case& c : between) {
        SCOPED_TRACE(c.name);
        // A zero offset means no reference. Adding to it would not give a target shifted away from
        // the start of a record.
        ASSERT_NE(good.GetU32(c.offset), 0u) << "the reference must be set";
        BlockWriter bad = good;
        // The shift is smaller than a record. Moved by 4, a part reference would find the state's
        // index, normally at byte 8, in the texture reference at byte 12.
        bad.U32(c.offset, good.GetU32(c.offset) + c.value);
        std::vector<uint8_t> bytes = bad.Bytes();
        EXPECT_FALSE(ModelData::Check(bytes.data(), static_cast<uint32_t>(bytes.size())));
    }
}

TEST_F(ModelDataTest, CheckRejectsWrittenRecordsOverWhatItChecked) {
    // Loading writes run-time words into the texture references, the part
    // states and the sub-element references and attachments; laid over a
    // record the check followed, those writes would change it afterwards.
    struct Case {
        const char* name;
        ModelBlockPlan plan;
        // Rewrites a finished block so that two areas overlap. It is a plain function pointer, so
        // the lambdas below may capture nothing.
        void (*lay)(BlockWriter& b, const ModelBlockLayout& layout);
    };
    // Without the model records, each of these plans contains little besides the area under test.
    ModelBlockPlan bare;
    bare.records = false;
    ModelBlockPlan withTexture = bare;
    withTexture.textures = {"pkg"};
    ModelBlockPlan withReference = bare;
    withReference.subElements = {{"shared\\a", false}};
    ModelBlockPlan withAttachment = bare;
    withAttachment.subElements = {{"shared\\a", false}, {"shared\\b", false}};
    withAttachment.attachments = {{1, 0, 0}};
    const Case cases[] = {
        // Part state 0 is the header: its texture words are the mesh array.
        {"part states over the header", withTexture,
         [](BlockWriter& b, const ModelBlockLayout&) {
             b.U32(8, 0);   // the state's index
             b.U32(12, 0);  // and its texture reference
             // One part state whose offset, counted from its field at 52, leads back to byte 0.
             // Its 48 bytes then cover the mesh array at 32.
             b.U32(48, 1);
             b.I32(52, -52);
         }},
        // The reference's owner and next words are the mesh array.
        {"sub-element reference over the mesh array", withReference,
         [](BlockWriter& b, const ModelBlockLayout&) {
             const uint32_t table = 16 + b.GetU32(16);
             // The offset counts from its own field at table + 4, so subtracting that position
             // makes it land on byte 32, the header's mesh array.
             b.I32(table + 4, 32 - static_cast<int32_t>(table + 4));
         }},
        {"texture references over the 24-byte records", ModelBlockPlan{},
         [](BlockWriter& b, const ModelBlockLayout& layout) { b.Array(80, 1, layout.records24); }},
        // Attachment 0's bound word is reference 1's owner word.
        {"attachments over the sub-element references", withAttachment,
         [](BlockWriter& b, const ModelBlockLayout&) {
             const uint32_t table = 16 + b.GetU32(16);
             // Found the same way as the table: the position of the field plus the offset stored
             // in it. The attachments are then pointed at this very place.
             const uint32_t references = table + 4 + b.GetU32(table + 4);
             b.I32(table + 208,
                   static_cast<int32_t>(references) - static_cast<int32_t>(table + 208));
         }},
        {"part states over a mesh's surfaces", ModelBlockPlan{},
         [](BlockWriter& b, const ModelBlockLayout& layout) {
             b.Array(48, 1, layout.surfaces);
             // Index 0 and texture reference -1 (none) make the surface bytes pass as a part
             // state, so the overlap is what remains to be refused.
             b.U32(layout.surfaces + 8, 0);
             b.I32(layout.surfaces + 12, -1);
             // The 84-byte record named the old part states.
             for (const uint32_t part : {4u, 8u, 16u}) b.U32(layout.records84 + part, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelBlockLayout layout;
        BlockWriter b = ModelBlock(c.plan, &layout);
        // Proves that the plan is valid before the overlap is made; without this, a broken plan
        // would pass the test for the wrong reason.
        ASSERT_TRUE(ModelData::Check(b.Bytes().data(), b.Size()));
        c.lay(b, layout);
        EXPECT_FALSE(ModelData::Check(b.Bytes().data(), b.Size()));
    }
}
