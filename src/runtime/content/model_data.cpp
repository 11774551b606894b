#include "runtime/content/model_data.h"

#include <climits>
#include <cstring>
#include <iterator>

#include "runtime/base/log_hook.h"
#include "runtime/base/mspace.h"
#include "runtime/content/content_services.h"
#include "runtime/content/texture_catalog.h"
#include "runtime/files/block_bounds.h"
#include "runtime/files/little_endian.h"

namespace runtime {

namespace {

// Lightmap record fields read by LinkMeshData (per surface, 48 bytes).
constexpr uint32_t kLightmapSurfaceSize = 48;
constexpr uint32_t kLightmapFirstArray = 36;
constexpr uint32_t kLightmapSecondArray = 44;

template <typename T>
void CopyRaw(T* destination, const T* source) {
    memcpy(static_cast<void*>(destination), source, sizeof(T));
}

void CopyPartState(PartState* d, const PartState* s) {
    CopyRaw(d, s);
    d->array.CopyFrom(s->array);
}

void CopyRecord24(Record24* d, const Record24* s) {
    CopyRaw(d, s);
    d->array.CopyFrom(s->array);
}

void CopyRecord84(Record84* d, const Record84* s) {
    CopyRaw(d, s);
    for (int k = 0; k < 4; ++k) d->parts[k].CopyFrom(s->parts[k]);
    d->record24.CopyFrom(s->record24);
    d->array.CopyFrom(s->array);
}

void CopyMeshHeader(MeshHeader* d, const MeshHeader* s) {
    CopyRaw(d, s);
    for (int k = 0; k < 2; ++k) d->refs[k].CopyFrom(s->refs[k]);
}

void CopySurface(SurfaceRecord* d, const SurfaceRecord* s) {
    CopyRaw(d, s);
    d->record84.CopyFrom(s->record84);
    for (int k = 0; k < 3; ++k) d->arrays[k].CopyFrom(s->arrays[k]);
}

void CopyMesh(Mesh* d, const Mesh* s) {
    CopyRaw(d, s);
    for (int k = 0; k < 12; ++k) d->arrays[k].CopyFrom(s->arrays[k]);
    d->surfaces.CopyFrom(s->surfaces);
    d->marker.CopyFrom(s->marker);
}

void CopyHeader(ModelData* d, const ModelData* s) {
    CopyRaw(d, s);
    d->subElements.CopyFrom(s->subElements);
    d->offset20.CopyFrom(s->offset20);
    d->array24.CopyFrom(s->array24);
    d->meshes.CopyFrom(s->meshes);
    d->parts.CopyFrom(s->parts);
    d->partStates.CopyFrom(s->partStates);
    d->records24.CopyFrom(s->records24);
    d->array64.CopyFrom(s->array64);
    d->records84.CopyFrom(s->records84);
    d->textures.CopyFrom(s->textures);
}

// The copy's record that stands for the source's target (same index word).
template <typename T>
void Repoint(RelOffset& field, const RelArray<T>& copies) {
    const T* target = field.Get<T>();
    if (target != nullptr) field.Set(&copies[target->index]);
}

void RepointRecord84(RelOffset& field, const RelArray<Record84>& copies) {
    Repoint(field, copies);
}

uint8_t* TextureEntry(const TexturePackageRecord* package, int32_t entry) {
    if (package == nullptr || entry < 0 || static_cast<uint32_t>(entry) >= package->EntryCount())
        return nullptr;
    return package->Entry(static_cast<uint32_t>(entry));
}

// Loading writes run-time words into the records of the texture references,
// the part states and the sub-element references and attachments. Those
// arrays must lie apart from each other and from every record the checks
// follow (the header, the sub-element table, the mesh, 24- and 84-byte
// records, each mesh's header and surface records), or a write would change
// what was checked. The arrays themselves are already inside the block.
bool WrittenRecordsApart(const ModelData* block) {
    const SubElementTable* table = block->SubElements();
    const ByteSpan written[] = {
        SpanOf(block->textures),
        SpanOf(block->partStates),
        table != nullptr ? SpanOf(table->references) : ByteSpan{},
        table != nullptr ? SpanOf(table->attachments) : ByteSpan{},
    };
    const auto start = reinterpret_cast<uintptr_t>(block);
    const ByteSpan fixed[] = {
        {start, start + kModelDataHeaderSize},
        table != nullptr ? SpanAt(table, sizeof(SubElementTable)) : ByteSpan{},
        SpanOf(block->meshes),
        SpanOf(block->records24),
        SpanOf(block->records84),
    };
    for (size_t i = 0; i < std::size(written); ++i) {
        const ByteSpan& w = written[i];
        if (w.begin == w.end) continue;
        for (size_t k = i + 1; k < std::size(written); ++k)
            if (w.Overlaps(written[k])) return false;
        for (const ByteSpan& f : fixed)
            if (w.Overlaps(f)) return false;
        for (const Mesh& mesh : block->meshes)
            if (w.Overlaps(SpanOf(mesh.Headers())) || w.Overlaps(SpanOf(mesh.surfaces)))
                return false;
    }
    return true;
}

void UseEntry(const TexturePackageRecord* package, int32_t entry) {
    if (package->object != nullptr && Content().useTextureEntry != nullptr)
        Content().useTextureEntry(package->object, static_cast<uint32_t>(entry));
}

// True when a reference lands on the start of one of the array's records
// (not between two, where a field would be read as the record's index).
template <typename T>
bool LandsOnRecord(const T* target, const RelArray<T>& array) {
    if (array.count == 0 || target < array.Items() || target >= array.Items() + array.count) {
        return false;
    }
    const auto offset =
        reinterpret_cast<const uint8_t*>(target) - reinterpret_cast<const uint8_t*>(array.Items());
    return offset % static_cast<ptrdiff_t>(sizeof(T)) == 0;
}

}  // namespace

ModelData* ModelData::CloneForInstance(const ModelData* source, uint32_t flags) {
    const bool withHeaders = (flags & kCloneMeshHeaders) != 0;
    uint64_t size = kModelDataHeaderSize + uint64_t{sizeof(PartState)} * source->partStates.count +
                    uint64_t{sizeof(Record24)} * source->records24.count +
                    uint64_t{sizeof(Record84)} * source->records84.count +
                    uint64_t{sizeof(Mesh)} * source->meshes.count;
    for (const Mesh& mesh : source->meshes) {
        size += uint64_t{sizeof(SurfaceRecord)} * mesh.surfaces.count;
        if (withHeaders) size += uint64_t{sizeof(MeshHeader)} * mesh.Headers().count;
    }
    if (size > UINT32_MAX) return nullptr;
    auto* copy = static_cast<ModelData*>(MemResize(nullptr, size));
    if (copy == nullptr) return nullptr;
    // Every field of the copy reaches into the source: both must lie within
    // a 32-bit offset of each other.
    const int64_t distance =
        int64_t(reinterpret_cast<intptr_t>(copy)) - int64_t(reinterpret_cast<intptr_t>(source));
    const int64_t reach = (distance < 0 ? -distance : distance) + int64_t(size) + source->size;
    if (reach > INT32_MAX) {
        MemFree(copy);
        LogLine(kLogError, "model copy: too far from its block");
        return nullptr;
    }
    CopyHeader(copy, source);
    copy->size = static_cast<uint32_t>(size);
    copy->word = 0;

    auto* cursor = reinterpret_cast<uint8_t*>(copy) + kModelDataHeaderSize;
    auto take = [&cursor](uint64_t bytes) {
        uint8_t* at = cursor;
        cursor += bytes;
        return at;
    };

    auto* states = reinterpret_cast<PartState*>(take(sizeof(PartState) * source->partStates.count));
    for (uint32_t i = 0; i < source->partStates.count; ++i)
        CopyPartState(&states[i], &source->partStates[i]);
    copy->partStates.Set(source->partStates.count, states);

    auto* records24 = reinterpret_cast<Record24*>(take(sizeof(Record24) * source->records24.count));
    for (uint32_t i = 0; i < source->records24.count; ++i)
        CopyRecord24(&records24[i], &source->records24[i]);
    copy->records24.Set(source->records24.count, records24);

    auto* records84 = reinterpret_cast<Record84*>(take(sizeof(Record84) * source->records84.count));
    for (uint32_t i = 0; i < source->records84.count; ++i) {
        CopyRecord84(&records84[i], &source->records84[i]);
        for (RelOffset& part : records84[i].parts) Repoint(part, copy->partStates);
        Repoint(records84[i].record24, copy->records24);
    }
    copy->records84.Set(source->records84.count, records84);

    auto* meshes = reinterpret_cast<Mesh*>(take(sizeof(Mesh) * source->meshes.count));
    for (uint32_t i = 0; i < source->meshes.count; ++i) CopyMesh(&meshes[i], &source->meshes[i]);
    copy->meshes.Set(source->meshes.count, meshes);

    for (uint32_t i = 0; i < source->meshes.count; ++i) {
        const Mesh& from = source->meshes[i];
        Mesh& to = meshes[i];
        auto* surfaces =
            reinterpret_cast<SurfaceRecord*>(take(sizeof(SurfaceRecord) * from.surfaces.count));
        for (uint32_t j = 0; j < from.surfaces.count; ++j) {
            CopySurface(&surfaces[j], &from.surfaces[j]);
            RepointRecord84(surfaces[j].record84, copy->records84);
        }
        to.surfaces.Set(from.surfaces.count, surfaces);
        if (withHeaders) {
            const RelArray<MeshHeader>& headers = from.Headers();
            auto* copies = reinterpret_cast<MeshHeader*>(take(sizeof(MeshHeader) * headers.count));
            for (uint32_t k = 0; k < headers.count; ++k) CopyMeshHeader(&copies[k], &headers[k]);
            to.Headers().Set(headers.count, copies);
        }
    }
    return copy;
}

int32_t ModelData::ResolveLinks(ModelData* block) {
    for (PartState& state : block->partStates) {
        if (state.textureRef == kNoTextureLink || state.textureEntry == kNoTextureLink) continue;
        if (state.textureRef < 0 ||
            static_cast<uint32_t>(state.textureRef) >= block->textures.count)
            continue;
        const TexturePackageRecord* package =
            block->textures[static_cast<uint32_t>(state.textureRef)].package.Get();
        if (package == nullptr) continue;
        const uint8_t* entry = TextureEntry(package, state.textureEntry);
        if (entry == nullptr) continue;
        UseEntry(package, state.textureEntry);
        state.texture = GetU32LE(entry + kTextureEntryHandleOffset);
        const auto linked = static_cast<int32_t>(GetU32LE(entry + kTextureEntryLinkedOffset));
        const uint8_t* linkedEntry =
            linked == kNoTextureLink ? nullptr : TextureEntry(package, linked);
        if (linkedEntry != nullptr) {
            UseEntry(package, linked);
            state.linkedTexture = GetU32LE(linkedEntry + kTextureEntryHandleOffset);
        }
    }
    return static_cast<int32_t>(block->partStates.count);
}

void ModelData::LinkMeshData(ModelData* block, const void* record) {
    const auto* perMesh = static_cast<const RelArray<uint8_t>*>(record);
    for (uint32_t i = 0; i < block->meshes.count; ++i) {
        Mesh& mesh = block->meshes[i];
        const uint8_t* lightmaps = perMesh[i].items.Get<const uint8_t>();
        for (uint32_t j = 0; lightmaps != nullptr && j < mesh.surfaces.count; ++j) {
            const uint8_t* from = lightmaps + size_t{j} * kLightmapSurfaceSize;
            const auto& first =
                *reinterpret_cast<const RelArray<uint8_t>*>(from + kLightmapFirstArray);
            const auto& second =
                *reinterpret_cast<const RelArray<uint8_t>*>(from + kLightmapSecondArray);
            mesh.surfaces[j].arrays[1].CopyFrom(first);
            mesh.surfaces[j].arrays[2].CopyFrom(second);
        }
        // Nothing to mark for a mesh without a marker word.
        if (int32_t* marker = mesh.marker.Get<int32_t>()) *marker = -1;
    }
}

void ModelData::Statistics(const ModelData* block, Totals* totals) {
    for (const PartState& state : block->partStates) {
        if (state.textureRef < 0 ||
            static_cast<uint32_t>(state.textureRef) >= block->textures.count)
            continue;
        const uint8_t* entry =
            TextureEntry(block->textures[static_cast<uint32_t>(state.textureRef)].package.Get(),
                         state.textureEntry);
        if (entry != nullptr) totals->textureBytes += GetU32LE(entry + kTextureEntrySizeOffset);
    }
    for (const Mesh& mesh : block->meshes) {
        totals->meshWord24 += mesh.arrays[3].count;
        totals->surfaces += mesh.surfaces.count;
        for (const SurfaceRecord& surface : mesh.surfaces) {
            totals->surfaceWord4 += surface.words[1];
            if (surface.arrays[0].count > totals->surfaceWord24Max)
                totals->surfaceWord24Max = surface.arrays[0].count;
        }
    }
}

bool ModelData::Check(const void* data, uint32_t size) {
    if (size < kModelDataHeaderSize) return false;
    const BlockBounds bounds(data, size);
    const auto* block = static_cast<const ModelData*>(data);
    if (!bounds.CheckArray(block->meshes) || !bounds.CheckArray(block->parts) ||
        !bounds.CheckArray(block->partStates) || !bounds.CheckArray(block->records24) ||
        !bounds.CheckArray(block->records84) || !bounds.CheckArray(block->textures))
        return false;
    for (const PartState& state : block->partStates) {
        if (state.index >= block->partStates.count) return false;
        if (state.textureRef != kNoTextureLink &&
            (state.textureRef < 0 ||
             static_cast<uint32_t>(state.textureRef) >= block->textures.count))
            return false;
    }
    for (const Record24& record : block->records24)
        if (record.index >= block->records24.count) return false;
    for (const Record84& record : block->records84) {
        if (record.index >= block->records84.count) return false;
        for (const RelOffset& part : record.parts) {
            if (!bounds.CheckOffset(part, sizeof(PartState), true)) return false;
            const PartState* state = part.Get<const PartState>();
            // A reference must land on a part state of the block's own array.
            if (state != nullptr && !LandsOnRecord(state, block->partStates)) return false;
        }
        if (!bounds.CheckOffset(record.record24, sizeof(Record24), true)) return false;
        if (const Record24* r = record.record24.Get<const Record24>()) {
            if (!LandsOnRecord(r, block->records24)) return false;
        }
    }
    for (const Mesh& mesh : block->meshes) {
        if (!bounds.CheckArray(mesh.Headers()) || !bounds.CheckArray(mesh.surfaces)) return false;
        for (const SurfaceRecord& surface : mesh.surfaces) {
            if (!bounds.CheckOffset(surface.record84, sizeof(Record84), true)) return false;
            if (const Record84* r = surface.record84.Get<const Record84>()) {
                if (!LandsOnRecord(r, block->records84)) return false;
            }
        }
        if (!bounds.CheckOffset(mesh.marker, sizeof(int32_t), true)) return false;
    }
    for (const TexturePackageRef& ref : block->textures)
        if (!bounds.CheckText(ref.name)) return false;
    if (!bounds.CheckOffset(block->subElements, sizeof(SubElementTable), true)) return false;
    if (const SubElementTable* table = block->SubElements()) {
        if (!bounds.CheckArray(table->references) || !bounds.CheckArray(table->attachments))
            return false;
        for (const SubElementRef& ref : table->references) {
            // A reference is held by this very block, when it names its holder.
            if (!bounds.CheckText(ref.name) ||
                (!ref.block.IsNull() && ref.block.Get<const void>() != data))
                return false;
        }
        for (const SubElementAttachment& attachment : table->attachments)
            if (attachment.reference < 0 ||
                static_cast<uint32_t>(attachment.reference) >= table->references.count)
                return false;
    }
    return WrittenRecordsApart(block);
}

// Clears every run-time word of a block read from a file.
void model_block::ClearRunTime(ModelData* block) {
    for (TexturePackageRef& ref : block->textures) ref.package.handle = 0;
    for (PartState& state : block->partStates) {
        state.texture = 0;
        state.linkedTexture = 0;
    }
    if (SubElementTable* table = block->SubElements()) {
        for (SubElementRef& ref : table->references) {
            ref.owner.handle = 0;
            ref.next.handle = 0;
        }
        for (SubElementAttachment& attachment : table->attachments) attachment.bound.handle = 0;
    }
}

// Frees every run-time handle a loaded block holds.
void model_block::ReleaseRunTime(ModelData* block) {
    for (TexturePackageRef& ref : block->textures) ref.package.Clear();
    if (SubElementTable* table = block->SubElements()) {
        for (SubElementRef& ref : table->references) {
            ref.owner.Clear();
            ref.next.Clear();
        }
        for (SubElementAttachment& attachment : table->attachments) attachment.bound.Clear();
    }
}

bool model_block::BindTextures(ModelData* block, const TextureCatalog* catalog) {
    if (block == nullptr) return false;
    for (TexturePackageRef& ref : block->textures) {
        if (ref.name.length == 0) continue;
        TexturePackageRecord* package =
            catalog != nullptr ? catalog->Find(ref.name.View()) : nullptr;
        if (package == nullptr) return false;
        if (ref.package.Get() != package) ref.package.Set(package);
    }
    return true;
}

}  // namespace runtime
