/*
 * Loads compiled sound banks as single memory blocks and turns sound names into playable entries.
 * A bank is checked and its run-time words cleared before use, because the code that follows
 * trusts its counts and offsets. The catalog then gives the bank a side record holding its name
 * and, after MapBanks, a file mapping that sample reads are shifted into. Resolve fills a SoundRef
 * pointing into a bank; for a variant set, PickVariant must still choose the entry. These pointers
 * last only until the catalog releases its banks.
 */
#include "runtime/content/sound_catalog.h"

#include <new>

#include "runtime/base/heap_scope.h"
#include "runtime/base/mspace.h"
#include "runtime/base/mt_random.h"
#include "runtime/base/thread_memory.h"
#include "runtime/content/content_services.h"
#include "runtime/content/table_image_names.h"
#include "runtime/files/block_bounds.h"
#include "runtime/files/path.h"
#include "runtime/files/project_folders.h"
#include "runtime/files/versioned_block.h"

namespace runtime {

bool g_mapSoundBanks = false;

namespace {

Path BankPath(TextRef name) {
    HeapScope scope(ThreadOwnHeap());
    String file = String::FromRef(name);
    file.AppendText(TextRef(kSoundBankExtension));
    Path path = Path::CombineCStr(g_projectFolders.dataFolder, kSoundFolderName);
    path.Append(Path(file));
    return path;
}

}  // namespace

// ---------------------------------------------------------------------------
// Banks

bool SoundBank::CheckBlock(const void* block, uint32_t size) {
    if (size < sizeof(SoundBank)) return false;
    const BlockBounds bounds(block, size);
    const auto* bank = static_cast<const SoundBank*>(block);
    if (!bounds.CheckNameIndex(bank->soundNames) || !bounds.CheckNameIndex(bank->variantNames) ||
        !bounds.CheckArray(bank->entries) || !bounds.CheckArray(bank->variantSets) ||
        !bounds.CheckArray(bank->samples))
        return false;
    // One name per entry and per set: a name found is a record there.
    if (bank->soundNames.count > bank->entries.count ||
        bank->variantNames.count > bank->variantSets.count)
        return false;
    // Run-time words are written after the check: the header's side record
    // and use count, and each entry's decoded sound. The entries lie past
    // the header, and every list the readers follow lies past it too and
    // apart from the entries, so that those writes change nothing checked.
    constexpr uint32_t kHeader = sizeof(SoundBank);
    if (!PastHeader(block, kHeader, bank->entries.Items(), bank->entries.count)) return false;
    const ByteSpan entries = SpanOf(bank->entries);
    // An empty list passes wherever its offset points, since nothing is read through it. Lengths
    // are taken in 64 bits so that a huge count cannot wrap round to a small one.
    const auto clear = [block, &entries](const void* items, uint64_t bytes) {
        return bytes == 0 ||
               (PastHeader(block, kHeader, items, 1) && !entries.Overlaps(SpanAt(items, bytes)));
    };
    const auto namesClear = [&clear](const NameIndex& index) {
        return clear(index.Names(), uint64_t{sizeof(StrRef)} * index.count) &&
               clear(index.Hashes(), uint64_t{sizeof(uint32_t)} * index.count);
    };
    if (!namesClear(bank->soundNames) || !namesClear(bank->variantNames) ||
        !clear(bank->variantSets.Items(), uint64_t{sizeof(VariantSet)} * bank->variantSets.count) ||
        !clear(bank->samples.Items(), uint64_t{sizeof(SampleRecord)} * bank->samples.count))
        return false;
    // The set array is already known to lie inside the block, so each set's count can be read. A
    // set starts with a count and an offset, which lets CheckArray treat it as an array of u32.
    for (const VariantSet& set : bank->variantSets) {
        if (!bounds.CheckArray(&set, sizeof(uint32_t)) ||
            !clear(set.Entries(), uint64_t{sizeof(uint32_t)} * set.count))
            return false;
        // PickVariant indexes the entries with these numbers and makes no test of its own, so
        // every one must be in range here.
        for (uint32_t k = 0; k < set.count; ++k)
            if (set.Entries()[k] >= bank->entries.count) return false;
    }
    // A sample record is also a count and an offset, here of single bytes.
    for (const SampleRecord& sample : bank->samples)
        if (!bounds.CheckArray(&sample, 1)) return false;
    return true;
}

bool SoundBank::PrepareBlock(void* block, uint32_t size) {
    if (!CheckBlock(block, size)) return false;
    // A damaged file may hold anything in the run-time words, which lie
    // apart from all the check read.
    auto* bank = static_cast<SoundBank*>(block);
    bank->runTime.ref.handle = 0;
    bank->useCount = 0;
    // The handles are overwritten, not released: a value that came from the file refers to nothing
    // this process made. The loop relies on the entry count and offset that CheckBlock has just
    // accepted.
    for (SoundEntry& entry : bank->entries) entry.decoded.handle = 0;
    return true;
}

namespace {

// ReadTaggedBlock's check of a bank, which reads it into memory of its own
// that the check may write.
bool PrepareReadBlock(const void* block, uint32_t size) {
    return SoundBank::PrepareBlock(const_cast<void*>(block), size);
}

}  // namespace

// The bank is the block itself, not a copy, so the caller frees it with MemFree after Unload. It
// has no side record yet, and Name is empty until SoundCatalog::Load sets one.
SoundBank* SoundBank::Load(TextRef name) {
    return static_cast<SoundBank*>(
        ReadTaggedBlock(BankPath(name), kSoundBankBlockVersion, &PrepareReadBlock));
}

// The view points into the side record, so it must not be kept past Unload.
TextRef SoundBank::Name() const {
    const SoundBankRunTime* runTimeRecord = runTime.Get();
    return runTimeRecord == nullptr ? TextRef() : runTimeRecord->name.View();
}

const uint8_t* SoundBank::GetSample(uint32_t i, uint32_t* sampleSize) const {
    *sampleSize = 0;
    // The size is already 0 here, so a caller that looks only at the size sees an empty sample for
    // a number out of range.
    if (i >= samples.count) return nullptr;
    const SampleRecord& record = samples[i];
    *sampleSize = record.size;
    const uint8_t* data = record.data.GetUnchecked<const uint8_t>();
    // The displacement is 0 while the bank is not mapped, which leaves the address inside the
    // block. Pointers handed out earlier stay as they were when MapBanks changes it.
    if (const SoundBankRunTime* runTimeRecord = runTime.Get()) data += runTimeRecord->displacement;
    return data;
}

// Leaves the block itself allocated; SoundCatalog frees it right after this call. The entries are
// walked first because the decoded sounds are reachable only through them.
void SoundBank::Unload() {
    for (SoundEntry& entry : entries) {
        DecodedSound* decoded = entry.decoded.Take();
        if (decoded != nullptr && Content().freeDecodedSound != nullptr)
            Content().freeDecodedSound(decoded);
    }
    runTime.Release();
}

// ---------------------------------------------------------------------------
// References

void SoundRef::Clear() {
    bank = nullptr;
    entryNumber = -1;
    entry = nullptr;
    variants = nullptr;
}

SoundEntry* SoundRef::PickVariant(int32_t previous) {
    return PickVariant(g_random, previous);
}

// Draws again while the result equals previous, at most kMaxVariantDraws times, and then keeps the
// last draw. With entries {4, 7} and previous 4, a 7 ends the loop at once, while sixteen 4s in a
// row give 4. A previous of -1 matches no entry, so the first draw stands. A set of one uses no
// random number. On a null return the reference is unchanged.
SoundEntry* SoundRef::PickVariant(MtRandom& random, int32_t previous) {
    if (variants == nullptr || bank == nullptr || variants->count == 0) return nullptr;
    const uint32_t* numbers = variants->Entries();
    uint32_t number = numbers[0];
    if (variants->count > 1) {
        for (int32_t draw = 0; draw < kMaxVariantDraws; ++draw) {
            number = numbers[random.NextBelow(variants->count)];
            if (static_cast<int32_t>(number) != previous) break;
        }
    }
    // Until now entryNumber held the number of the set, as Resolve stored it; from here it is the
    // number of an entry and can be passed as previous for the next pick.
    entryNumber = static_cast<int32_t>(number);
    entry = &bank->entries[number];
    return entry;
}

// ---------------------------------------------------------------------------
// The catalog

SoundCatalog* CreateSoundCatalog() {
    auto* catalog = new (std::nothrow) SoundCatalog;
    if (catalog == nullptr) return nullptr;
    // The result is not passed on: a catalog with some or all banks left out is still returned,
    // and null means only that the catalog object could not be allocated.
    catalog->Load();
    if (g_mapSoundBanks) catalog->MapBanks();
    return catalog;
}

// A bank that fails is left out and turns the result false, but the banks after it are still
// loaded.
bool SoundCatalog::Load() {
    void* image = nullptr;
    uint32_t size = 0;
    {
        // The scope ends before the banks are read, so only the path and the list image use the
        // thread's own heap; the bank blocks come from the caller's.
        HeapScope scope(ThreadOwnHeap());
        image = ReadTableImageFile(
            Path::CombineCStr(g_projectFolders.dataFolder, kSoundCatalogFileName), &size);
    }
    if (image == nullptr) return false;
    bool ok = true;
    const TableImageNames names = RootChildNames(image, size);
    for (uint32_t i = 0; i < names.count; ++i) {
        const TextRef name = names.names[i].View();
        SoundBank* bank = SoundBank::Load(name);
        SoundBankRunTime* runTimeRecord = bank != nullptr ? bank->runTime.Ensure() : nullptr;
        // A bank enters the list only with a side record. One that fails either step is in no
        // list, so Release would never reach it and it has to be unloaded and freed here.
        if (runTimeRecord == nullptr || banks.Add(bank) < 0) {
            if (bank != nullptr) {
                bank->Unload();
                MemFree(bank);
            }
            ok = false;
            continue;
        }
        bank->useCount += 1;
        runTimeRecord->name = String::FromRef(name);
    }
    // The names in the loop are views into the image, so it can be freed only once the loop is
    // done.
    MemFree(image);
    return ok;
}

// A bank whose file cannot be opened or mapped, or is too short, keeps displacement 0 and goes on
// reading samples from its block.
void SoundCatalog::MapBanks() {
    for (SoundBank* bank : banks) {
        SoundBankRunTime* runTimeRecord = bank->runTime.Get();
        if (runTimeRecord == nullptr) continue;
        // Opening closes an earlier mapping: until the new one is in place
        // the samples are read from the block again.
        runTimeRecord->displacement = 0;
        MappedFile& file = runTimeRecord->file;
        if (!file.Open(BankPath(runTimeRecord->name.View()), false)) continue;
        const auto* view = static_cast<const uint8_t*>(file.Map());
        // The block is the file from offset 4: the same bytes lie there.
        if (view == nullptr || file.fileSize < bank->size + 4u) {
            file.Close();
            continue;
        }
        // Adding this to an address in the block gives the same byte in the view. With the bank at
        // 1000 and the view at 5000 it is 5004 - 1000 = 4004, so a sample at 1200 (offset 200) is
        // read at 5204, which is view + 4 + 200.
        runTimeRecord->displacement = (view + 4) - reinterpret_cast<const uint8_t*>(bank);
    }
}

// Bank order counts first: a single sound in an earlier bank wins over a variant set of the same
// name in a later one. When nothing matches, the reference keeps the name and has no bank.
bool SoundCatalog::Resolve(SoundRef& ref, TextRef name) const {
    ref.Clear();
    ref.name = String::FromRef(name);
    for (SoundBank* bank : banks) {
        int32_t k = bank->variantNames.Find(name);
        if (k >= 0) {
            ref.bank = bank;
            ref.entryNumber = k;
            // CheckBlock allows no more names than sets, so the index is in range. The entry stays
            // null until PickVariant is called.
            ref.variants = &bank->variantSets[static_cast<uint32_t>(k)];
            return true;
        }
        k = bank->soundNames.Find(name);
        if (k >= 0) {
            ref.bank = bank;
            ref.entryNumber = k;
            ref.entry = &bank->entries[static_cast<uint32_t>(k)];
            return true;
        }
    }
    return false;
}

SoundBank* SoundCatalog::FindBank(TextRef name) const {
    for (SoundBank* bank : banks) {
        const SoundBankRunTime* runTimeRecord = bank->runTime.Get();
        if (runTimeRecord != nullptr && runTimeRecord->name.Equals(name)) return bank;
    }
    return nullptr;
}

// Every SoundRef and sample pointer into these banks is dead afterwards. Clearing the list makes a
// second call harmless, which matters because the destructor calls this too.
void SoundCatalog::Release() {
    for (SoundBank* bank : banks) {
        bank->Unload();
        MemFree(bank);
    }
    banks.clear();
}

}  // namespace runtime
