// The sound catalog: the compiled sound banks that "sound\catalog.table"
// lists (its root's child names, in load order), each read whole from
// "sound\<name>.v000" (a tagged block of version 22), and the resolution of
// a sound name into a SoundRef: a single sound entry, or a variant set from
// which one entry is picked at each play. Playback is not here.
//
// Made once per process in the system set (EnsureSoundCatalog) and
// released at shut-down. Main thread only.
#pragma once

#include <cstdint>

#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "runtime/files/mapped_file.h"
#include "runtime/files/name_index.h"
#include "runtime/files/run_time_handle.h"
#include "runtime/files/self_relative.h"

namespace runtime {

class MtRandom;

constexpr char kSoundCatalogFileName[] = "sound\\catalog.table";
constexpr char kSoundFolderName[] = "sound";
constexpr char kSoundBankExtension[] = ".v000";
constexpr uint32_t kSoundEntrySize = 56;
// Draws of PickVariant before it settles for an entry equal to the previous
// one (a set whose variants all name it would never end).
constexpr int32_t kMaxVariantDraws = 16;

// A sound's decoded data, owned by playback (opaque here).
struct DecodedSound;

struct SoundEntry {
    uint32_t words[6];
    RunTimeRef<DecodedSound> decoded;  // 24: null at load
    uint32_t rest[7];
};
static_assert(sizeof(SoundEntry) == kSoundEntrySize);

struct VariantSet {
    uint32_t count;
    RelOffset entries;  // count u32 sound entry numbers
    uint32_t word;

    const uint32_t* Entries() const { return entries.GetUnchecked<const uint32_t>(); }
};
static_assert(sizeof(VariantSet) == 12);

struct SampleRecord {
    uint32_t size;
    RelOffset data;
};
static_assert(sizeof(SampleRecord) == 8);

// What a bank holds at run time beside its block: its name, the mapping of
// its file and the displacement that leads sample offsets into it.
struct SoundBankRunTime {
    String name;
    MappedFile file;
    int64_t displacement = 0;
};

struct SoundBank {
    uint32_t tag;
    uint32_t size;
    RunTimeSideRecord<SoundBankRunTime> runTime;  // 8
    uint32_t reservedRunTime[11];                 // 12: zero
    uint32_t useCount;                            // 56
    NameIndex soundNames;                         // 60
    NameIndex variantNames;                       // 72
    uint32_t words[3];                            // 84
    RelArray<SoundEntry> entries;                 // 96
    RelArray<VariantSet> variantSets;             // 104
    uint32_t words2[2];                           // 112
    RelArray<SampleRecord> samples;               // 120

    // The bank's name (empty until the catalog names it).
    TextRef Name() const;
    // Sample data and its size; null for a number outside the table.
    const uint8_t* GetSample(uint32_t i, uint32_t* size) const;
    // Frees the decoded buffers, closes the mapping, releases the name.
    void Unload();

    // The bank of that name under "sound" (".v000" appended); null when
    // missing, of another version or malformed. The block comes from the
    // current heap.
    static SoundBank* Load(TextRef name);
    static bool CheckBlock(const void* block, uint32_t size);
    // CheckBlock, then the run-time words cleared (the bank's and each
    // entry's): what Load does to a block it read.
    static bool PrepareBlock(void* block, uint32_t size);
};
static_assert(sizeof(SoundBank) == 128);

struct SoundRef {
    String name;
    SoundBank* bank = nullptr;
    int32_t entryNumber = -1;
    SoundEntry* entry = nullptr;
    const VariantSet* variants = nullptr;

    void Clear();
    // The entry to play, never previous unless the set leaves no choice;
    // null for a reference without a variant set.
    SoundEntry* PickVariant(int32_t previous);
    SoundEntry* PickVariant(MtRandom& random, int32_t previous);
};

class SoundCatalog {
public:
    SoundCatalog() = default;
    ~SoundCatalog() { Release(); }
    SoundCatalog(const SoundCatalog&) = delete;
    SoundCatalog& operator=(const SoundCatalog&) = delete;

    // True when the catalog file was there and readable and every bank it
    // lists loaded.
    bool Load();
    // Maps every bank file and leads sample data into the mapping.
    void MapBanks();
    // Variant sets before single sounds, earlier banks before later ones.
    bool Resolve(SoundRef& ref, TextRef name) const;
    SoundBank* FindBank(TextRef name) const;
    // Unloads and frees every bank.
    void Release();

    baseArray<SoundBank*> banks;
};

// Whether CreateSoundCatalog maps the bank files (a start-up option).
extern bool g_mapSoundBanks;
// A new catalog, loaded (and mapped under the option).
SoundCatalog* CreateSoundCatalog();

}  // namespace runtime
