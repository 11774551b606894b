// Model data blocks: the compiled block of a model element (".0000"), shared
// by every instance of the element, and the three things done to one: a
// per-instance copy that duplicates only what an instance changes (part
// states, the 24- and 84-byte records, meshes and their surface records)
// and keeps reaching the shared block for the rest; the texture links of
// the parts; and the surfaces' lightmap arrays. Everything else in the
// block belongs to the model system.
//
// Words that hold run-time references (texture packages, shared entries,
// texture handles) hold run-time handles (run_time_handle.h).
#pragma once

#include <cstdint>

#include "runtime/files/run_time_handle.h"
#include "runtime/files/self_relative.h"

namespace runtime {

class TextureCatalog;
struct SharedEntry;
struct TexturePackageRecord;

constexpr uint32_t kModelDataHeaderSize = 88;
constexpr int32_t kNoTextureLink = -1;
// CloneForInstance flag: copy the meshes' 44-byte records too.
constexpr uint32_t kCloneMeshHeaders = 1;
// Private arrays of a copy start at this alignment.
constexpr uint32_t kCloneArrayAlignment = 8;

struct PartState {
    RelArray<uint8_t> array;  // 0
    uint32_t index;           // 8: its own index
    int32_t textureRef;       // 12: texture package reference, -1 for none
    int32_t textureEntry;     // 16: entry of that package, -1 for none
    uint32_t words[3];        // 20
    uint32_t texture;         // 32: run-time texture handle
    uint32_t linkedTexture;   // 36: run-time texture handle
    uint32_t words2[2];       // 40
};
static_assert(sizeof(PartState) == 48);

struct Record24 {
    uint32_t words[2];
    RelArray<uint8_t> array;  // 8
    uint32_t index;           // 16
    uint32_t word;            // 20
};
static_assert(sizeof(Record24) == 24);

struct Record84 {
    uint32_t index;           // 0
    RelOffset parts[4];       // 4: part states
    RelOffset record24;       // 20
    uint32_t words[4];        // 24
    RelArray<uint8_t> array;  // 40
    uint32_t words2[9];       // 48
};
static_assert(sizeof(Record84) == 84);

struct MeshHeader {
    uint32_t words[9];
    RelOffset refs[2];  // 36, 40
};
static_assert(sizeof(MeshHeader) == 44);

struct SurfaceRecord {
    uint32_t words[5];
    RelOffset record84;           // 20
    RelArray<uint8_t> arrays[3];  // 24, 32, 40
};
static_assert(sizeof(SurfaceRecord) == 48);

struct Mesh {
    RelArray<uint8_t> arrays[12];      // 0..88; the one at 8 holds MeshHeader records
    uint32_t words[4];                 // 96
    RelArray<SurfaceRecord> surfaces;  // 112
    RelOffset marker;                  // 120

    RelArray<MeshHeader>& Headers() { return *reinterpret_cast<RelArray<MeshHeader>*>(&arrays[1]); }
    const RelArray<MeshHeader>& Headers() const {
        return *reinterpret_cast<const RelArray<MeshHeader>*>(&arrays[1]);
    }
};
static_assert(sizeof(Mesh) == 124);

struct PartRecord {
    uint32_t words[3];
    RelOffset target;  // 12: set for parts the render list takes
    uint32_t words2[4];
};
static_assert(sizeof(PartRecord) == 32);

struct TexturePackageRef {
    RunTimeRef<TexturePackageRecord> package;
    uint32_t word;
    StrRef name;
};
static_assert(sizeof(TexturePackageRef) == 16);

// A reference of a block to a shared sub-element (".s000").
struct SubElementRef {
    RunTimeRef<SharedEntry> owner;
    RunTimeRef<SubElementRef> next;
    uint32_t words[2];
    StrRef name;    // 16
    uint8_t flags;  // 24: bit 0 load now
    uint8_t pad[3];
    RelOffset block;  // 28: the block that holds the reference
};
static_assert(sizeof(SubElementRef) == 32);
constexpr uint8_t kSubElementLoadNow = 1;

// A 20-byte record of a shared sub-element block.
struct SharedRecord {
    uint32_t words[5];
};
static_assert(sizeof(SharedRecord) == 20);

struct SubElementAttachment {
    int32_t reference;  // 0: number in the block's reference list
    int32_t slot;       // 4: slot of the shared block
    int32_t record;     // 8: record of that slot's table
    uint32_t words[7];
    RunTimeRef<SharedRecord> bound;  // 40
    uint32_t word;
};
static_assert(sizeof(SubElementAttachment) == 48);

struct SubElementTable {
    RelArray<SubElementRef> references;  // 0
    uint32_t words[49];
    RelArray<SubElementAttachment> attachments;  // 204
};
static_assert(sizeof(SubElementTable) == 212);

struct ModelData {
    uint32_t size;
    uint32_t word;  // 0 in an instance copy
    uint32_t words[2];
    RelOffset subElements;                 // 16
    RelOffset offset20;                    // 20
    RelArray<uint8_t> array24;             // 24
    RelArray<Mesh> meshes;                 // 32
    RelArray<PartRecord> parts;            // 40
    RelArray<PartState> partStates;        // 48
    RelArray<Record24> records24;          // 56
    RelArray<uint8_t> array64;             // 64
    RelArray<Record84> records84;          // 72
    RelArray<TexturePackageRef> textures;  // 80

    SubElementTable* SubElements() const { return subElements.Get<SubElementTable>(); }

    // The instance copy, from the current heap (free with MemFree); null
    // when memory runs out. The source must outlive it.
    static ModelData* CloneForInstance(const ModelData* source, uint32_t flags);
    // Stores the texture handles of every linked part state (the entries
    // made resident); the number of part states.
    static int32_t ResolveLinks(ModelData* block);
    // Points the surfaces' arrays at 32 and 40 at a lightmap record's
    // per-surface records (one 8-byte {count; RelOffset} entry per mesh).
    static void LinkMeshData(ModelData* block, const void* record);
    struct Totals {
        int64_t textureBytes = 0;
        int64_t meshWord24 = 0;
        int64_t surfaces = 0;
        int64_t surfaceWord4 = 0;
        uint32_t surfaceWord24Max = 0;
    };
    static void Statistics(const ModelData* block, Totals* totals);
    // Checks a model data block read whole: the header's arrays, the
    // sub-element table, the texture references and the records the copy
    // and the links follow lie inside it, and the indices they use too.
    static bool Check(const void* block, uint32_t size);
};
static_assert(sizeof(ModelData) == kModelDataHeaderSize);

namespace model_block {
// Finds each named texture package in the current texture catalog and
// stores it in the reference; false at the first name not found.
bool BindTextures(ModelData* block, const TextureCatalog* catalog);
// Zeroes the run-time words of a block just read (a damaged file may hold
// anything there).
void ClearRunTime(ModelData* block);
// Frees the run-time handles a block holds, before it is freed.
void ReleaseRunTime(ModelData* block);
}  // namespace model_block

}  // namespace runtime
