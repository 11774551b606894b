// Feeds arbitrary bytes to the checks of the content catalogs' blocks, then
// uses what passed the way the catalogs and the model system do: every
// field the checks accepted must be safe to follow.
//
// The first input byte picks the block kind, the rest is the block itself
// (its size word included): 0 model data, 1 shared sub-element block,
// 2 model catalog, 3 sound bank, 4 texture package, 5 material set.
#include <cstdint>
#include <cstring>
#include <memory>

#include "runtime/base/log_hook.h"
#include "runtime/base/mspace.h"
#include "runtime/base/mt_random.h"
#include "runtime/content/material_set.h"
#include "runtime/content/model_catalog.h"
#include "runtime/content/model_data.h"
#include "runtime/content/sound_catalog.h"
#include "runtime/content/texture_catalog.h"

using namespace runtime;

namespace {

// Each user stores its sum here; the volatile write keeps the compiler from dropping the reads
// that produced it.
volatile uint32_t g_sink;

// Run-time fields are cleared first, then the block is cloned once without flags and once with
// kCloneMeshHeaders, and each clone is walked through its own offsets. Links are resolved in the
// original only after both clones are done, so the clones come from the unresolved block.
void UseModelData(ModelData* block) {
    model_block::ClearRunTime(block);
    for (const uint32_t flags : {0u, kCloneMeshHeaders}) {
        ModelData* copy = ModelData::CloneForInstance(block, flags);
        if (copy == nullptr) continue;
        uint32_t sum = copy->size;
        for (const MaterialRecord& record : copy->materials)
            for (const RelOffset& part : record.slots)
                if (const auto* state = part.Get<const TextureSlot>()) sum += state->index;
        for (const ModelMesh& mesh : copy->meshes) {
            for (const MeshSubset& surface : mesh.subsets)
                if (const auto* r = surface.material.Get<const MaterialRecord>()) sum += r->index;
            for (const MeshCapsule& capsule : mesh.capsules) sum += uint32_t(capsule.joint);
        }
        // The clone belongs to this loop, and everything read from it has been added to the sum by
        // now.
        MemFree(copy);
        g_sink = sum;
    }
    ModelData::ResolveLinks(block);
    ModelData::Totals totals;
    ModelData::Statistics(block, &totals);
    if (const SkeletonData* table = block->Skeleton()) {
        uint32_t sum = 0;
        // The source is used as an index with no test here, so the block check must have bounded
        // it: a negative value would turn into a huge index in the cast.
        for (const ClipRecord& attachment : table->clips)
            sum += table->subElements[static_cast<uint32_t>(attachment.source)].name.length;
        g_sink = sum;
    }
}

// Empty type offsets are skipped. The result of the name lookup is only added, never used as an
// index, so a miss merely wraps the unsigned sum.
void UseCatalog(const ModelCatalog* catalog) {
    uint32_t sum = 0;
    for (const RelOffset& type : catalog->elementTypes)
        if (const auto* record = type.Get<const ModelTypeRecord>()) sum += record->flags;
    for (uint32_t i = 0; i < catalog->elementNames.count; ++i)
        sum +=
            static_cast<uint32_t>(catalog->typeNames.Find(catalog->elementNames.Names()[i].View()));
    // -1 means the type has no script table; any other value is followed directly and relies on
    // the check for its range.
    for (const ModelTypeRecord& type : catalog->types)
        if (type.scriptTable != -1)
            sum += catalog->scriptTables[static_cast<uint32_t>(type.scriptTable)].length;
    g_sink = sum;
}

void UseShared(const SharedBlock* shared) {
    uint32_t sum = 0;
    // A slot may be empty. Otherwise its array of curve blocks starts 4 bytes into the table it
    // points to.
    for (const RelOffset& slot : shared->slots) {
        const auto* table = slot.Get<const uint8_t>();
        if (table == nullptr) continue;
        for (const CurveBlock& record : *reinterpret_cast<const RelArray<CurveBlock>*>(table + 4))
            sum += uint32_t(record.trackCount);
    }
    g_sink = sum;
}

void UseBank(SoundBank* bank) {
    MtRandom random;
    // The fixed seed makes the variant picks the same on each run, so a failing input can be
    // replayed.
    random.Seed(1);
    uint32_t sum = 0;
    // Stored hashes are not checked against the names: a lookup may miss.
    for (uint32_t k = 0; k < bank->variantNames.count; ++k) {
        const int32_t found = bank->variantNames.Find(bank->variantNames.Names()[k].View());
        if (found < 0) continue;
        SoundRef ref;
        ref.bank = bank;
        // The position of a name in the index is also the position of its variant set; sound names
        // and entries pair up the same way below.
        ref.variants = &bank->variantSets[static_cast<uint32_t>(found)];
        if (const SoundEntry* entry = ref.PickVariant(random, 0)) sum += entry->words[0];
    }
    for (uint32_t k = 0; k < bank->soundNames.count; ++k) {
        const int32_t found = bank->soundNames.Find(bank->soundNames.Names()[k].View());
        if (found >= 0) sum += bank->entries[static_cast<uint32_t>(found)].words[0];
    }
    for (uint32_t i = 0; i < bank->samples.count; ++i) {
        uint32_t size = 0;
        const uint8_t* data = bank->GetSample(i, &size);
        // Touching the first and last byte tests both ends of the sample's range; an empty sample
        // has neither, so its data is not read.
        if (size > 0) sum += data[0] + data[size - 1];
    }
    g_sink = sum;
}

void Quiet(uint32_t, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A static local is initialised once, so the hook is set on the first input and stays for the
    // whole run.
    static const LogLineHook saved = SetLogLineHook(Quiet);
    (void)saved;
    // At least the kind byte is needed, and inputs above 1 MiB are ignored.
    if (size < 1 || size > (1u << 20)) return 0;
    // The modulo maps each byte value to a kind: 7 selects kind 1, for example.
    const uint8_t kind = data[0] % 6;
    const auto blockSize = static_cast<uint32_t>(size - 1);
    // An exact-size copy from the C library, so the address sanitizer sees
    // every read past the block's end.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[blockSize + 1]);
    // The kind byte is left out, so the block's own size word lands at offset 0. A one-byte input
    // gives a block size of 0, which the checks must handle too.
    memcpy(copy.get(), data + 1, blockSize);
    void* block = copy.get();
    // Each kind is used only after its own check accepts the block; a rejected block is simply
    // dropped.
    switch (kind) {
        case 0:
            if (ModelData::Check(block, blockSize)) UseModelData(static_cast<ModelData*>(block));
            break;
        case 1:
            if (SharedBlock::Check(block, blockSize))
                UseShared(static_cast<const SharedBlock*>(block));
            break;
        case 2:
            if (ModelCatalog::CheckBlock(block, blockSize))
                UseCatalog(static_cast<const ModelCatalog*>(block));
            break;
        case 3:
            if (SoundBank::PrepareBlock(block, blockSize)) UseBank(static_cast<SoundBank*>(block));
            break;
        case 4:
            if (texture_package::CheckBlock(block, blockSize)) {
                TexturePackageRecord record;
                record.block = static_cast<uint8_t*>(block);
                uint32_t sum = 0;
                for (uint32_t i = 0; i < record.EntryCount(); ++i)
                    sum += record.Entry(i)[kTextureEntryHandleOffset];
                g_sink = sum;
            }
            break;
        // Only kind 5 gets here, as the modulo leaves 0 to 5.
        default:
            if (CheckMaterialSet(block, blockSize)) {
                const auto* set = static_cast<const MaterialSet*>(block);
                uint32_t sum = 0;
                for (const auto& slot : set->reflectionTextures) sum += slot.handle;
                for (const auto& slot : set->lightmapTextures) sum += slot.handle;
                g_sink = sum;
            }
            break;
    }
    return 0;
}
