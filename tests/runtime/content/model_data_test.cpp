/*
 * Checks validation, per-instance copying and linking of model data blocks, which are flat images
 * whose references are 32-bit offsets counted from the field that holds them. Blocks are built
 * with BlockWriter; tests that run an operation on one first move it to the engine heap through
 * HeapBlock. Fixed blocks show which records a copy owns and which stay on its source, and patched
 * blocks show what ModelData::Check refuses. The last test feeds blocks from RandomModelBlock to
 * CloneForInstance and compares the result with ModelCopyOf, which computes the same copy from raw
 * offsets, so the two must change together.
 */
#include "runtime/content/model_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "runtime/base/mspace.h"
#include "runtime/content/catalog_fixture.h"
#include "runtime/content/model_block_builder.h"
#include "runtime/content/texture_catalog.h"

using namespace runtime;

namespace {

// A block read into heap memory, as a loader would have it.
// The block on the engine heap; extra bytes after it (8-aligned) can hold
// data that its 32-bit offsets must reach.
struct HeapBlock {
    explicit HeapBlock(const BlockWriter& writer, uint32_t extra = 0) {
        // Rounds the size up to a multiple of 8, so a 90-byte block puts the extra area at 96. The
        // constructor writes neither the gap nor the extra area; a test that uses them must fill
        // them itself.
        tail = (writer.Size() + 7) & ~7u;
        bytes = static_cast<uint8_t*>(MemResize(nullptr, tail + extra));
        memcpy(bytes, writer.Bytes().data(), writer.Size());
    }
    ~HeapBlock() { MemFree(bytes); }
    ModelData* block() const { return reinterpret_cast<ModelData*>(bytes); }
    const uint8_t* At(uint32_t offset) const { return bytes + offset; }
    uint8_t* Extra() const { return bytes + tail; }
    uint8_t* bytes;
    uint32_t tail;
};

// The range is half open and relies on the block's own size word: a pointer exactly at block +
// size counts as outside.
bool Inside(const void* p, const ModelData* block) {
    const auto* b = reinterpret_cast<const uint8_t*>(block);
    const auto* q = static_cast<const uint8_t*>(p);
    return q >= b && q < b + block->size;
}

class ModelDataTest : public CatalogTest {};

// Entries reported through useTextureEntry, in call order. The callback is a lambda without
// captures, so it needs a list at namespace scope, and a test must clear the list before using it.
std::vector<uint32_t> g_used;

}  // namespace

// With no records to duplicate, the copy is the bare header, and the mesh flag adds nothing. Its
// arrays still lead into the source block, so the source has to outlive the copy.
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
    EXPECT_EQ(copy->parts.count, 3u);
    // The pointers match although the offsets differ: an offset is relative to its own field, so
    // moving the header to another address means computing it again.
    EXPECT_EQ(static_cast<void*>(copy->parts.Items()), source.At(layout.parts));
    EXPECT_EQ(static_cast<void*>(copy->meshEffects.Items()), source.At(layout.data + 8));
    EXPECT_EQ(copy->offset20.Get(), source.At(layout.data));
    EXPECT_EQ(copy->parameters.Items(), source.block()->parameters.Items());
    EXPECT_EQ(copy->meshes.count, 0u);
    // An empty array is stored as count 0 and offset 0, whatever offset the source carried.
    EXPECT_EQ(copy->meshes.items.value, 0);
    MemFree(copy);
}

// Runs the same source through both clone modes. Records an instance may change must be duplicated
// and lead to each other inside the copy, while bulk data must keep leading to the source.
TEST_F(ModelDataTest, CopyDuplicatesWhatAnInstanceChanges) {
    ModelBlockLayout layout;
    HeapBlock source(ModelBlock(ModelBlockPlan{}, &layout));
    const ModelData* from = source.block();
    ASSERT_TRUE(ModelData::Check(source.bytes, from->size));
    for (const uint32_t flags : {0u, kCloneMeshHeaders}) {
        SCOPED_TRACE(flags);
        ModelData* copy = ModelData::CloneForInstance(from, flags);
        ASSERT_NE(copy, nullptr);
        // Header, 3 texture slots, 2 records of 24 bytes, 1 material, 1 mesh and 2 subsets: 88 +
        // 144 + 48 + 84 + 124 + 96 = 584. With mesh headers copied, two more records of 44 bytes
        // make it 672.
        const uint32_t expected =
            88 + 48 * 3 + 24 * 2 + 84 + 124 + 48 * 2 + (flags != 0 ? 44 * 2 : 0);
        EXPECT_EQ(copy->size, expected);
        EXPECT_EQ(copy->word, 0u);
        // The private records lie in the copy, laid out from offset 88.
        EXPECT_EQ(reinterpret_cast<uint8_t*>(copy->textureSlots.Items()),
                  reinterpret_cast<uint8_t*>(copy) + 88);
        for (uint32_t i = 0; i < 3; ++i) {
            const TextureSlot& state = copy->textureSlots[i];
            EXPECT_EQ(state.index, i);
            EXPECT_EQ(state.flags, 0x100 + i);
            EXPECT_EQ(state.array.Items(), source.At(layout.data + 4 * i));
        }
        EXPECT_TRUE(Inside(copy->records24.Items(), copy));
        EXPECT_EQ(copy->records24[1].array.Items(), source.At(layout.data + 12));
        // The 84-byte record reaches the copy's own part states and record.
        const MaterialRecord& record = copy->materials[0];
        // The slots name states 2, 0, none and 1, out of order on purpose: a copy that assigned
        // states by position, or kept the source's offsets, would fail here.
        EXPECT_EQ(record.slots[0].Get<TextureSlot>(), &copy->textureSlots[2]);
        EXPECT_EQ(record.slots[1].Get<TextureSlot>(), &copy->textureSlots[0]);
        EXPECT_TRUE(record.slots[2].IsNull());
        EXPECT_EQ(record.slots[3].Get<TextureSlot>(), &copy->textureSlots[1]);
        EXPECT_EQ(record.record24.Get<Record24>(), &copy->records24[1]);
        EXPECT_EQ(record.array.Items(), source.At(layout.data + 16));
        // A change through the copy stays in the copy.
        record.slots[0].Get<TextureSlot>()->words[1] = 0xBEEF;
        EXPECT_EQ(copy->textureSlots[2].words[1], 0xBEEFu);
        // The source slot must still hold 0. The second pass of the loop clones the same source,
        // so a write leaking through would also spoil that pass.
        EXPECT_EQ(from->textureSlots[2].words[1], 0u);

        const ModelMesh& mesh = copy->meshes[0];
        EXPECT_TRUE(Inside(&mesh, copy));
        EXPECT_EQ(static_cast<const void*>(mesh.attachPoints.Items()),
                  source.At(layout.attachPoints));
        EXPECT_EQ(static_cast<const void*>(mesh.positions.Items()), source.At(layout.data));
        EXPECT_EQ(mesh.placement.Get(), source.At(layout.marker));
        ASSERT_EQ(mesh.subsets.count, 2u);
        for (const MeshSubset& surface : mesh.subsets) {
            EXPECT_TRUE(Inside(&surface, copy));
            // Both subsets share one material in the source and must share the one duplicate, not
            // get a copy each.
            EXPECT_EQ(surface.material.Get<MaterialRecord>(), &copy->materials[0]);
            EXPECT_EQ(static_cast<const void*>(surface.palette.Items()),
                      source.At(layout.data + 24));
        }
        const RelArray<MeshCapsule>& headers = mesh.capsules;
        ASSERT_EQ(headers.count, 2u);
        // Without the flag the capsule array is shared with the source. With it the 44-byte
        // records move into the copy, but the damage list they refer to still stays on the source.
        if (flags == 0) {
            EXPECT_EQ(static_cast<void*>(headers.Items()), source.At(layout.headers));
        } else {
            EXPECT_TRUE(Inside(headers.Items(), copy));
            EXPECT_EQ(headers[1].partCode, 0x401);
            EXPECT_EQ(headers[1].damage.Get(), source.At(layout.damage));
        }
        // What every instance shares stays on the source.
        EXPECT_EQ(copy->parameters.Items(), from->parameters.Items());
        EXPECT_EQ(copy->textures.Items(), from->textures.Items());
        // The copy is a single allocation, private records included, so one MemFree releases it.
        MemFree(copy);
    }
}

// Three texture slots cover the three outcomes: slot 0 uses a bound package, slot 1 names no
// package reference, and slot 2 names a reference that was never bound. The package offers two
// entries, and entry 1 links to entry 0.
TEST_F(ModelDataTest, ResolveLinksTakesTheHandlesOfBoundPackages) {
    g_used.clear();
    ContentServices services;
    services.useTextureEntry = [](void*, uint32_t entry) { g_used.push_back(entry); };
    SetContentServices(services);
    ModelBlockPlan plan;
    plan.textures = {"pkg", "unbound"};
    // Entry 1 links entry 0; entry 0 links nothing.
    plan.links = {{0, 1}, {-1, 1}, {1, 0}};
    HeapBlock source(ModelBlock(plan));
    ModelData* block = source.block();
    ASSERT_TRUE(ModelData::Check(source.bytes, block->size));
    BlockWriter packageBlock = PackageBlock({-1, 0});
    // The package record keeps a plain pointer into this vector, so the vector has to stay alive
    // and unresized while the package is bound.
    std::vector<uint8_t> bytes = packageBlock.Bytes();
    int object = 0;
    TexturePackageRecord package;
    package.block = bytes.data();
    package.object = &object;
    ASSERT_TRUE(block->textures[0].package.Set(&package));

    // The result is 3 even though just slot 0 takes handles from a package, so it can't be read as
    // the number of slots that changed.
    EXPECT_EQ(ModelData::ResolveLinks(block), 3);
    EXPECT_EQ(block->textureSlots[0].texture, 501u);
    EXPECT_EQ(block->textureSlots[0].linkedTexture, 500u);
    // Slot 0 uses entry 1 and then the entry it links to, so both are reported, in that order.
    EXPECT_EQ(g_used, (std::vector<uint32_t>{1, 0}));
    // No package reference, or one not bound: the handles stay.
    EXPECT_EQ(block->textureSlots[1].texture, 7u);
    EXPECT_EQ(block->textureSlots[1].linkedTexture, 8u);
    EXPECT_EQ(block->textureSlots[2].texture, 7u);

    ModelData::Totals totals;
    ModelData::Statistics(block, &totals);
    EXPECT_EQ(totals.textureBytes, 2000);
    EXPECT_EQ(totals.surfaces, 2);
    EXPECT_EQ(totals.surfaceWord4, 21);
    EXPECT_EQ(totals.surfaceWord24Max, 6u);
    EXPECT_EQ(totals.meshWord24, 9);
    // Drops the reference while the package record, a local of this test, still exists.
    block->textures[0].package.Clear();
}

TEST_F(ModelDataTest, LinkMeshDataPointsSurfacesAtTheLightmapRecords) {
    // One entry per mesh leading to one 48-byte record per surface.
    BlockWriter lightmap(8);
    // Each record has an array field at 44, whose count lies at 44 and offset at 48, so it runs 4
    // bytes past its 48-byte stride. For record 0 the offset falls on the first word of record 1.
    // For record 1 it ends at 48 + 44 + 8 = 100, hence the 4 bytes after 96.
    const uint32_t records = lightmap.Reserve(48 * 2 + 4);
    const uint32_t texels = lightmap.Reserve(16);
    for (uint32_t j = 0; j < 2; ++j) {
        // The counts differ, 3 for the first record and 4 for the second, so a subset linked to
        // the wrong record shows up.
        lightmap.Array(records + 48 * j + 36, 3 + j, texels);
        lightmap.Array(records + 48 * j + 44, 1, texels + 8);
    }
    lightmap.Array(0, 2, records);
    // The lightmap data right after the block, where its offsets reach.
    ModelBlockLayout layout;
    HeapBlock source(ModelBlock(ModelBlockPlan{}, &layout), lightmap.Size());
    ModelData* block = source.block();
    uint8_t* const bytes = source.Extra();
    // A plain byte copy is enough to move the lightmap, because its offsets are relative to their
    // own fields and its parts move together.
    memcpy(bytes, lightmap.Bytes().data(), lightmap.Size());
    ModelData::LinkMeshData(block, bytes);
    const ModelMesh& mesh = block->meshes[0];
    EXPECT_EQ(mesh.subsets[0].groups.count, 3u);
    EXPECT_EQ(mesh.subsets[1].groups.count, 4u);
    EXPECT_EQ(static_cast<const void*>(mesh.subsets[1].groups.Items()), bytes + texels);
    EXPECT_EQ(static_cast<const void*>(mesh.subsets[0].triangleOrder.Items()), bytes + texels + 8);
    int32_t marker;
    memcpy(&marker, source.At(layout.marker), 4);
    EXPECT_EQ(marker, -1);
}

// Patches one word of a valid block at a time. The valid block is checked first, so a rejection
// can be put down to the patch.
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
    // The header word at 16 is an offset relative to itself, so adding 16 gives the table's
    // position in the block. The sums with 84 and table + 208 below work the same way.
    const uint32_t table = good.GetU32(16) + 16;
    // The indices are chosen just past the end: the block has slots 0 to 2, so index 3 fails, and
    // two 24-byte records, so 2 fails. A small value in a reference field is a short offset
    // instead: 4 at surfaces + 20 leads to surfaces + 24, which is no material.
    const Case cases[] = {
        {"mesh count", 32, 50},
        {"part state index", layout.textureSlots + 48 + 8, 3},
        {"texture reference", layout.textureSlots + 12, 4},
        {"record 84 part", layout.materials + 4, 0x10000},
        {"surface record", layout.surfaces + 20, 4},
        {"record 24 index", layout.records24 + 16, 2},
        {"marker", layout.meshes + 120, 0x7FFFFFF0},
        {"sub-element table", 16, 0x40000},
        {"attachment reference", good.GetU32(table + 208) + table + 208, 1},
        {"texture name", good.GetU32(84) + 84 + 8, 900},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts again from the valid block, so faults from earlier cases don't pile up.
        BlockWriter bad = good;
        bad.U32(c.offset, c.value);
        std::vector<uint8_t> bytes = bad.Bytes();
        EXPECT_FALSE(ModelData::Check(bytes.data(), static_cast<uint32_t>(bytes.size())));
    }
    // 60 bytes can't hold the 88-byte header, so Check has to compare the given size with the
    // header size before it relies on header fields.
    EXPECT_FALSE(ModelData::Check(good.Bytes().data(), 60));

    // References that land inside their array but between two records,
    // where a field of one would be read as the other's index.
    const Case between[] = {
        {"record 84 part", layout.materials + 4, 4},
        {"record 84 part, a texture word", layout.materials + 4, 12},
        {"record 84's record 24", layout.materials + 20, 8},
        {"surface record", layout.surfaces + 20, 4},
    };
    for (const Case& c : between) {
        SCOPED_TRACE(c.name);
        // A stored 0 means no reference. Adding the shift to it would make a new short offset from
        // the field instead of a misaligned one, and the case would test something else.
        ASSERT_NE(good.GetU32(c.offset), 0u) << "the reference must be set";
        BlockWriter bad = good;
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
        // Turns a valid block into one with overlapping records. It is a plain function pointer,
        // so the lambdas can't capture and have to find their positions through the writer and the
        // layout.
        void (*lay)(BlockWriter& b, const ModelBlockLayout& layout);
    };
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
             // Header words 8 and 12 become the slot's index and texture reference. Setting both
             // to 0 keeps them in range, as the block has one slot and one texture reference, so
             // these two fields give no reason to reject it.
             b.U32(8, 0);   // the state's index
             b.U32(12, 0);  // and its texture reference
             b.U32(48, 1);
             // The offset field is at 52, so -52 leads to byte 0, the start of the header.
             b.I32(52, -52);
         }},
        // The reference's owner and next words are the mesh array.
        {"sub-element reference over the mesh array", withReference,
         [](BlockWriter& b, const ModelBlockLayout&) {
             const uint32_t table = 16 + b.GetU32(16);
             // Field table + 4 holds the offset of the reference array. Subtracting the field's
             // own position makes it lead to header byte 32, the mesh array; the result is
             // negative because the table comes after the header.
             b.I32(table + 4, 32 - static_cast<int32_t>(table + 4));
         }},
        {"texture references over the 24-byte records", ModelBlockPlan{},
         [](BlockWriter& b, const ModelBlockLayout& layout) { b.Array(80, 1, layout.records24); }},
        // Attachment 0's bound word is reference 1's owner word.
        {"attachments over the sub-element references", withAttachment,
         [](BlockWriter& b, const ModelBlockLayout&) {
             const uint32_t table = 16 + b.GetU32(16);
             const uint32_t references = table + 4 + b.GetU32(table + 4);
             // Both positions are cast to signed first, since the references may lie before the
             // field and the offset may then be negative.
             b.I32(table + 208,
                   static_cast<int32_t>(references) - static_cast<int32_t>(table + 208));
         }},
        {"part states over a mesh's surfaces", ModelBlockPlan{},
         [](BlockWriter& b, const ModelBlockLayout& layout) {
             b.Array(48, 1, layout.surfaces);
             // The first surface is made to look like a valid slot: index 0 and texture reference
             // -1, meaning none.
             b.U32(layout.surfaces + 8, 0);
             b.I32(layout.surfaces + 12, -1);
             // The 84-byte record named the old part states.
             for (const uint32_t part : {4u, 8u, 16u}) b.U32(layout.materials + part, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModelBlockLayout layout;
        BlockWriter b = ModelBlock(c.plan, &layout);
        // Proves that the untouched plan passes, so that the rejection below comes from the
        // overlay.
        ASSERT_TRUE(ModelData::Check(b.Bytes().data(), b.Size()));
        c.lay(b, layout);
        EXPECT_FALSE(ModelData::Check(b.Bytes().data(), b.Size()));
    }
}

namespace {

// Random well-formed model data blocks: every record filled with random
// words, then its fields set to reach the block's data area, its own records
// or nothing; meshes may share their 44-byte and surface arrays.
struct RandomModelBlock {
    explicit RandomModelBlock(std::mt19937& random) : b(kModelDataHeaderSize) {
        // n must not be 0, since it is the divisor. Callers that pick from an array that may be
        // empty test its count first.
        auto below = [&random](uint32_t n) { return static_cast<uint32_t>(random() % n); };
        auto fill = [&](uint32_t at, uint32_t bytes) {
            for (uint32_t k = 0; k < bytes; k += 4) b.U32(at + k, random());
        };
        const uint32_t data = b.Reserve(256);
        fill(data, 256);
        // One time in four there is no target, written as 0. Otherwise it is one of the 64 words
        // of the data area, at most data + 252.
        auto target = [&] { return below(4) == 0 ? 0 : data + 4 * below(64); };
        // A count of 0 may still carry an items word: a copy stores {0, 0}.
        auto array = [&](uint32_t field) {
            const uint32_t count = below(4);
            b.U32(field, count);
            b.Rel(field + 4, count == 0 && below(2) == 0 ? 0 : data + 4 * below(64));
        };
        // Random words go in before any field is set, here and in the records below. Words that no
        // later line overwrites stay random and show whether a copy carries them over unchanged.
        fill(0, kModelDataHeaderSize);
        const uint32_t textures = below(3);
        const uint32_t textureRefs = b.Reserve(16 * textures);
        for (uint32_t i = 0; i < textures; ++i) b.Text(textureRefs + 16 * i + 8, "pkg");
        b.Array(80, textures, textureRefs);
        b.Rel(16, below(2) == 0 ? 0 : b.Reserve(sizeof(SkeletonData)));
        b.Rel(20, target());
        // Records whose fields the check follows: parts with no name and
        // no mesh, mesh effects of no material.
        const uint32_t parts = below(4);
        const uint32_t partAt = b.Reserve(28 * parts);
        for (uint32_t i = 0; i < parts; ++i) b.I32(partAt + 28 * i + 16, -1);
        b.Array(24, parts, partAt);
        array(40);
        const uint32_t effects = below(4);
        const uint32_t effectAt = b.Reserve(80 * effects);
        fill(effectAt, 80 * effects);
        b.Array(64, effects, effectAt);

        const uint32_t states = below(6);
        const uint32_t stateAt = b.Reserve(48 * states);
        fill(stateAt, 48 * states);
        for (uint32_t i = 0; i < states; ++i) {
            const uint32_t s = stateAt + 48 * i;
            array(s);
            // The slot's index has to equal its position, because copying finds the duplicate of a
            // referenced slot through this word. The records of 24 and 84 bytes carry such a
            // number too, at 16 and at 0.
            b.U32(s + 8, i);
            b.I32(s + 12, textures == 0 || below(2) == 0 ? -1 : int32_t(below(textures)));
        }
        b.Array(48, states, stateAt);
        const uint32_t records24 = below(5);
        const uint32_t r24At = b.Reserve(24 * records24);
        fill(r24At, 24 * records24);
        for (uint32_t i = 0; i < records24; ++i) {
            array(r24At + 24 * i + 8);
            b.U32(r24At + 24 * i + 16, i);
        }
        b.Array(56, records24, r24At);
        const uint32_t materials = below(5);
        const uint32_t r84At = b.Reserve(84 * materials);
        fill(r84At, 84 * materials);
        for (uint32_t i = 0; i < materials; ++i) {
            const uint32_t r = r84At + 84 * i;
            b.U32(r, i);
            for (uint32_t k = 0; k < 4; ++k)
                b.Rel(r + 4 + 4 * k,
                      states == 0 || below(4) == 0 ? 0 : stateAt + 48 * below(states));
            b.Rel(r + 20, records24 == 0 || below(4) == 0 ? 0 : r24At + 24 * below(records24));
            array(r + 40);
        }
        b.Array(72, materials, r84At);

        const uint32_t meshes = below(4);
        const uint32_t meshAt = b.Reserve(124 * meshes);
        fill(meshAt, 124 * meshes);
        uint32_t lastHeaders[2] = {0, 0};
        uint32_t lastSurfaces[2] = {0, 0};
        for (uint32_t i = 0; i < meshes; ++i) {
            const uint32_t m = meshAt + 124 * i;
            // Sets the twelve arrays in the first 96 bytes of the mesh. The arrays at 0 and 8 are
            // replaced further down, so this loop has to come first.
            for (uint32_t k = 0; k < 12; ++k) array(m + 8 * k);
            // Attach points on no joint, with a frame in the data area or none.
            const uint32_t points = below(3);
            const uint32_t pointAt = b.Reserve(24 * points);
            fill(pointAt, 24 * points);
            for (uint32_t p = 0; p < points; ++p) {
                b.I32(pointAt + 24 * p, -1);
                // The start is at most data + 204, which leaves 52 bytes of the data area for the
                // frame.
                b.Rel(pointAt + 24 * p + 20, below(2) == 0 ? 0 : data + 4 * below(52));
            }
            b.Array(m, points, pointAt);
            // One time in four a later mesh takes over the capsule array made last. Mesh 0 has
            // none to take over and makes its own.
            if (i > 0 && below(4) == 0) {
                b.Array(m + 8, lastHeaders[0], lastHeaders[1]);
            } else {
                const uint32_t count = below(4);
                const uint32_t at = b.Reserve(44 * count);
                fill(at, 44 * count);
                // Capsules on no joint, with an empty damage list or none,
                // and no fragment group (the skeleton has none).
                const uint32_t damage = b.Reserve(16);
                for (uint32_t h = 0; h < count; ++h) {
                    b.I32(at + 44 * h, -1);
                    b.Rel(at + 44 * h + 36, below(2) == 0 ? 0 : damage);
                    b.Rel(at + 44 * h + 40, 0);
                }
                b.Array(m + 8, count, at);
                lastHeaders[0] = count;
                lastHeaders[1] = at;
            }
            if (i > 0 && below(4) == 0) {
                // Sharing saves space in the source only. A copy gives each mesh its own surfaces,
                // so two meshes sharing 3 surfaces add 6 * 48 = 288 bytes to it.
                b.Array(m + 112, lastSurfaces[0], lastSurfaces[1]);
            } else {
                const uint32_t count = below(4);
                const uint32_t at = b.Reserve(48 * count);
                fill(at, 48 * count);
                for (uint32_t j = 0; j < count; ++j) {
                    const uint32_t s = at + 48 * j;
                    b.Rel(s + 20,
                          materials == 0 || below(4) == 0 ? 0 : r84At + 84 * below(materials));
                    for (uint32_t k = 0; k < 3; ++k) array(s + 24 + 8 * k);
                }
                b.Array(m + 112, count, at);
                lastSurfaces[0] = count;
                lastSurfaces[1] = at;
            }
            b.Rel(m + 120, target());
        }
        b.Array(32, meshes, meshAt);
        // Comes last: the size must include what was reserved above, and the random fill of the
        // header has overwritten the size word.
        b.StoreSize();
    }
    BlockWriter b;
};

// The copy the text describes, computed from offsets alone: the bytes a
// copy at address copy of the block at address source must hold.
std::vector<uint8_t> ModelCopyOf(const uint8_t* source, uintptr_t copy, bool headers) {
    // Reads through memcpy, so the offsets need no alignment and no record types are involved.
    // That keeps this computation independent of the structs that CloneForInstance uses.
    auto u32 = [source](uint32_t at) {
        uint32_t v;
        memcpy(&v, source + at, 4);
        return v;
    };
    // The source offset a field at source offset `at` reaches (-1: none).
    auto reach = [&](uint32_t at) -> int64_t {
        // The offset is signed, as a reference may lead backwards. The sum is taken in 64 bits so
        // that it can't wrap.
        const auto v = static_cast<int32_t>(u32(at));
        return v == 0 ? -1 : int64_t{at} + v;
    };
    auto count = [&](uint32_t at) { return u32(at); };
    const uint32_t states = count(48), records24 = count(56), materials = count(72),
                   meshes = count(32);
    const auto meshAt = [&](uint32_t i) { return static_cast<uint32_t>(reach(36) + 124 * i); };
    // Two slots, one 24-byte record, one material and one mesh with 2 surfaces give 88 + 96 + 24 +
    // 84 + 124 + 96 = 512 bytes.
    uint64_t size = 88 + 48 * states + 24 * records24 + 84 * materials + 124 * meshes;
    for (uint32_t i = 0; i < meshes; ++i) {
        size += 48 * count(meshAt(i) + 112);
        if (headers) size += 44 * count(meshAt(i) + 8);
    }
    std::vector<uint8_t> out(size);
    auto put = [&out](uint64_t at, uint32_t v) { memcpy(&out[at], &v, 4); };
    auto raw = [&](uint64_t to, uint32_t from, uint32_t n) { memcpy(&out[to], source + from, n); };
    const auto base = reinterpret_cast<uintptr_t>(source);
    // A field of the copy at `to` that reaches source offset `target` (or
    // copy offset, when inCopy).
    auto rel = [&](uint64_t to, int64_t target, bool inCopy = false) {
        if (target < 0) return put(to, 0);
        // The stored value is the target's address minus the address of the field in the copy.
        // With the source at 0x1000 and the copy at 0x3000, field 20 reaching source offset 100
        // gets 0x1064 - 0x3014 = -0x1FB0. It has to fit in 32 bits, so source and copy must lie
        // close enough together.
        const int64_t address = int64_t((inCopy ? copy : base) + uint64_t(target));
        put(to, uint32_t(address - int64_t(copy + to)));
    };
    auto rebase = [&](uint64_t to, uint32_t from) { rel(to, reach(from)); };
    auto rebaseArray = [&](uint64_t to, uint32_t from) {
        put(to, count(from));
        if (count(from) == 0)
            put(to + 4, 0);
        else
            rebase(to + 4, from + 4);
    };
    auto privateArray = [&](uint64_t to, uint32_t n, uint64_t at) {
        put(to, n);
        rel(to + 4, n == 0 ? -1 : int64_t(at), true);
    };
    // The raw bytes go in first and the fields that differ are written over them: the new size,
    // the cleared word at 4, then the offsets. The records below are built in the same order.
    raw(0, 0, 88);
    put(0, uint32_t(size));
    put(4, 0);
    rebase(16, 16);
    rebase(20, 20);
    for (uint32_t at : {24u, 40u, 64u, 80u}) rebaseArray(at, at);
    uint64_t cursor = 88;
    // For 2 slots, one 24-byte record and one material, the regions start at 88, 184, 208 and 292.
    const uint64_t stateCopy = cursor, r24Copy = stateCopy + 48 * states,
                   r84Copy = r24Copy + 24 * records24, meshCopy = r84Copy + 84 * materials;
    privateArray(48, states, stateCopy);
    privateArray(56, records24, r24Copy);
    privateArray(72, materials, r84Copy);
    privateArray(32, meshes, meshCopy);
    for (uint32_t i = 0; i < states; ++i) {
        const uint32_t s = static_cast<uint32_t>(reach(52) + 48 * i);
        raw(stateCopy + 48 * i, s, 48);
        rebaseArray(stateCopy + 48 * i, s);
    }
    for (uint32_t i = 0; i < records24; ++i) {
        const uint32_t r = static_cast<uint32_t>(reach(60) + 24 * i);
        raw(r24Copy + 24 * i, r, 24);
        rebaseArray(r24Copy + 24 * i + 8, r + 8);
    }
    for (uint32_t i = 0; i < materials; ++i) {
        const uint32_t r = static_cast<uint32_t>(reach(76) + 84 * i);
        const uint64_t to = r84Copy + 84 * i;
        raw(to, r, 84);
        for (uint32_t k = 0; k < 4; ++k) {
            // The source reference is followed to its slot, and the slot's index word picks the
            // duplicate: index 2 gives 88 + 96 = 184 in the copy.
            const int64_t state = reach(r + 4 + 4 * k);
            rel(to + 4 + 4 * k, state < 0 ? -1 : int64_t(stateCopy + 48 * u32(uint32_t(state) + 8)),
                true);
        }
        const int64_t r24 = reach(r + 20);
        rel(to + 20, r24 < 0 ? -1 : int64_t(r24Copy + 24 * u32(uint32_t(r24) + 16)), true);
        rebaseArray(to + 40, r + 40);
    }
    cursor = meshCopy + 124 * meshes;
    for (uint32_t i = 0; i < meshes; ++i) {
        const uint32_t m = meshAt(i);
        const uint64_t to = meshCopy + 124 * i;
        raw(to, m, 124);
        // Includes the capsule array at 8, leading to the source. When headers are copied, that
        // field is overwritten below with the private array.
        for (uint32_t k = 0; k < 12; ++k) rebaseArray(to + 8 * k, m + 8 * k);
        rebase(to + 120, m + 120);
        const uint32_t surfaces = count(m + 112);
        // Surfaces and, if wanted, capsules follow the mesh records, mesh by mesh, and the cursor
        // runs on through both. Writing all surfaces before the capsules would be a different
        // layout.
        privateArray(to + 112, surfaces, cursor);
        for (uint32_t j = 0; j < surfaces; ++j) {
            const uint32_t s = static_cast<uint32_t>(reach(m + 116) + 48 * j);
            raw(cursor, s, 48);
            const int64_t r84 = reach(s + 20);
            rel(cursor + 20, r84 < 0 ? -1 : int64_t(r84Copy + 84 * u32(uint32_t(r84))), true);
            for (uint32_t k = 0; k < 3; ++k) rebaseArray(cursor + 24 + 8 * k, s + 24 + 8 * k);
            cursor += 48;
        }
        if (headers) {
            const uint32_t n = count(m + 8);
            privateArray(to + 8, n, cursor);
            for (uint32_t h = 0; h < n; ++h) {
                const uint32_t at = static_cast<uint32_t>(reach(m + 12) + 44 * h);
                raw(cursor, at, 44);
                rebase(cursor + 36, at + 36);
                rebase(cursor + 40, at + 40);
                cursor += 44;
            }
        }
    }
    return out;
}

}  // namespace

TEST_F(ModelDataTest, CopyOfRandomBlocksMatchesTheCopyRulesByteForByte) {
    // The fixed seed makes a failing round repeatable. The standard defines this generator's
    // output, and the blocks use plain remainders rather than a library distribution.
    std::mt19937 random(1141);
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        RandomModelBlock built(random);
        HeapBlock source(built.b);
        ASSERT_TRUE(ModelData::Check(source.bytes, source.block()->size));
        const std::vector<uint8_t> before(source.bytes, source.bytes + source.block()->size);
        // Bits other than bit 0 mean nothing.
        for (const uint32_t flags : {0u, kCloneMeshHeaders, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
            SCOPED_TRACE(flags);
            ModelData* copy = ModelData::CloneForInstance(source.block(), flags);
            ASSERT_NE(copy, nullptr);
            // Computed after the clone, because the expected offsets depend on the address the
            // copy was given.
            const std::vector<uint8_t> expected =
                ModelCopyOf(source.bytes, reinterpret_cast<uintptr_t>(copy), (flags & 1) != 0);
            // The sizes must match before the loop below, which reads as many bytes of the copy as
            // are expected.
            ASSERT_EQ(copy->size, expected.size());
            const auto* bytes = reinterpret_cast<const uint8_t*>(copy);
            for (size_t k = 0; k < expected.size(); ++k)
                ASSERT_EQ(bytes[k], expected[k]) << "copy byte " << k;
            MemFree(copy);
        }
        // The source is left as it was.
        EXPECT_EQ(0, memcmp(before.data(), source.bytes, before.size()));
    }
}
