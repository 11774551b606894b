/*
 * Reads and writes the payload of a lightmap package and keeps a slot table that shows which entry
 * is in use at each slot. Entries carry a slot number, groups list entries by index, and enabling
 * a group places its entries in the table. The table holds plain pointers into the entry array, so
 * it has to be rebuilt whenever that array may have moved or the enabled groups change. Open
 * accepts a package only if header, version, stamp and mapping all succeed, and otherwise empties
 * it.
 */
#include "runtime/content/lightmap_package.h"

#include <cstdlib>
#include <cstring>

#include "runtime/files/data_stream.h"
#include "runtime/files/versioned_block.h"
#include "runtime/files/win_file_stream.h"

namespace runtime {

namespace {

constexpr uint32_t kEntryFileSize = 12;
// Id, mesh lightmap count, name count and hash count.
constexpr uint32_t kInstanceMinSize = 20;
// Name length and index count.
constexpr uint32_t kGroupMinSize = 8;

}  // namespace

LightmapPackage::~LightmapPackage() {
    delete rendererData;
    rendererData = nullptr;
    ownedPath.Release();
    ClearAll();
}

void LightmapPackage::ClearAll() {
    // The slots point into the entries and the enabled list indexes the groups, so both go before
    // the arrays they refer to.
    enabledGroups.clear();
    std::free(slots);
    slots = nullptr;
    slotCount = 0;
    groups.clear();
    instances.clear();
    entries.clear();
    payloadVersion = 0;
    Unload();
    names.Clear();
    clear();
}

bool LightmapPackage::ReadEntries(DataStream& stream) {
    uint32_t n = 0;
    // The count is checked against the bytes left before memory is taken for it: with 100 bytes
    // remaining, at most 8 entries of 12 bytes can follow.
    if (!stream.ReadU32(&n) || n > stream.Remaining() / kEntryFileSize || n > INT32_MAX) {
        return false;
    }
    if (n == 0) return true;
    // New entries go after those already held: with 5 present and 3 read, first is 5 and indices 5
    // to 7 are filled. Growing may move the array, which is why LoadPayload rebuilds the slots.
    const int first = entries.Grow(static_cast<int>(n));
    if (first < 0) return false;
    for (uint32_t i = 0; i < n; ++i) {
        LightmapEntry& entry = entries[first + static_cast<int>(i)];
        entry = LightmapEntry{};
        entry.lastUse = kLightmapNeverUsed;
        if (!stream.ReadU32(&entry.slot) || !stream.ReadU32(&entry.width) ||
            !stream.ReadU32(&entry.height)) {
            return false;
        }
    }
    return true;
}

bool LightmapPackage::WriteEntries(DataStream& stream) const {
    bool ok = stream.WriteU32(static_cast<uint32_t>(entries.count));
    for (const LightmapEntry& entry : entries) {
        ok = ok && stream.WriteU32(entry.slot) && stream.WriteU32(entry.width) &&
             stream.WriteU32(entry.height);
    }
    return ok;
}

bool LightmapPackage::ReadInstances(DataStream& stream) {
    uint32_t n = 0;
    if (!stream.ReadU32(&n) || n > stream.Remaining() / kInstanceMinSize || n > INT32_MAX) {
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        const int index = instances.Grow(1);
        if (index < 0) return false;
        // Constructs the instance in its grown slot before anything is read into it. If a read
        // then fails, the part-filled instance stays in the array until ClearAll.
        LightmapInstance* instance = new (&instances[index]) LightmapInstance();
        baseArray<uint32_t> hashes;
        StringArray meshNames;
        if (!stream.ReadU64(&instance->instanceId) ||
            !stream.ReadU32Array(&instance->meshLightmaps) || !stream.ReadStringArray(&meshNames) ||
            !stream.ReadU32Array(&hashes)) {
            return false;
        }
        // The hashes are made again from the names rather than trusted.
        for (const String& name : meshNames) {
            if (instance->meshNames.Add(name) < 0) return false;
        }
        instance->meshNames.Rehash(true);
    }
    return true;
}

bool LightmapPackage::WriteInstances(DataStream& stream) const {
    bool ok = stream.WriteU32(static_cast<uint32_t>(instances.count));
    // The const is cast away because hashes that lag behind the names are made anew before
    // writing.
    for (LightmapInstance& instance : const_cast<baseArray<LightmapInstance>&>(instances)) {
        if (instance.meshNames.hashedCount != instance.meshNames.count) {
            instance.meshNames.Rehash(true);
        }
        ok = ok && stream.WriteU64(instance.instanceId) &&
             stream.WriteU32Array(instance.meshLightmaps) &&
             stream.WriteStringArray(instance.meshNames) &&
             stream.WriteU32(static_cast<uint32_t>(instance.meshNames.hashedCount));
        for (int i = 0; ok && i < instance.meshNames.hashedCount; ++i) {
            ok = stream.WriteU32(instance.meshNames.hashes[i]);
        }
    }
    return ok;
}

bool LightmapPackage::ReadGroups(DataStream& stream) {
    uint32_t n = 0;
    if (!stream.ReadU32(&n) || n > stream.Remaining() / kGroupMinSize || n > INT32_MAX) {
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        String name;
        baseArray<uint32_t> entryIndices;
        if (!stream.ReadString(&name) || !stream.ReadU32Array(&entryIndices)) return false;
        // A group names entries of this package only. One naming others is
        // not kept: a payload read that ends here still leaves the groups
        // that are read safe to switch.
        for (uint32_t k : entryIndices) {
            if (k >= static_cast<uint32_t>(entries.count)) return false;
        }
        // The group is added only once its indices are checked, so RebuildSlots can index the
        // entries without a test of its own.
        const int index = groups.Grow(1);
        if (index < 0) return false;
        new (&groups[index]) LightmapGroup{static_cast<String&&>(name),
                                           static_cast<baseArray<uint32_t>&&>(entryIndices)};
    }
    return true;
}

bool LightmapPackage::WriteGroups(DataStream& stream) const {
    bool ok = stream.WriteU32(static_cast<uint32_t>(groups.count));
    for (const LightmapGroup& group : groups) {
        ok = ok && stream.WriteString(group.name) && stream.WriteU32Array(group.entryIndices);
    }
    return ok;
}

bool LightmapPackage::LoadPayload(DataStream& stream) {
    uint32_t stored = 0;
    uint32_t storedSlots = 0;
    // The chain stops at the first failure, and its order is the file layout. The limit is written
    // as a subtraction so that a huge stored count cannot wrap around in a sum.
    bool ok = stream.ReadU32(&stored) && stored == kLightmapPayloadVersion && ReadEntries(stream) &&
              ReadInstances(stream) && ReadGroups(stream) && stream.ReadU32(&storedSlots) &&
              storedSlots <= kLightmapMaxSlots - slotCount;
    payloadVersion = stored;
    if (ok && storedSlots != 0) {
        // The result goes into a separate pointer, so the old table is still held if memory runs
        // out. With 4 slots present and 3 stored, indices 4 to 6 start null and the count becomes
        // 7.
        auto** grown = static_cast<LightmapEntry**>(
            std::realloc(slots, sizeof(LightmapEntry*) * (slotCount + storedSlots)));
        if (grown != nullptr) {
            for (uint32_t i = 0; i < storedSlots; ++i) grown[slotCount + i] = nullptr;
            slots = grown;
            slotCount += storedSlots;
        } else {
            ok = false;
        }
    }
    // Entries read into a package that has some already may have moved the
    // array: the slots of the enabled groups are taken from it again.
    RebuildSlots();
    if (ok) return true;
    // A payload that does not read whole ends the header here; Open then
    // refuses the package by its version.
    if (payloadVersion == kLightmapPayloadVersion) payloadVersion = 0;
    return false;
}

void LightmapPackage::SavePayload(DataStream& stream) {
    // The order must match LoadPayload: version, entries, instances, groups, slot count.
    stream.WriteU32(kLightmapPayloadVersion);
    WriteEntries(stream);
    WriteInstances(stream);
    WriteGroups(stream);
    stream.WriteU32(slotCount);
}

bool LightmapPackage::Open(const Path& path, uint64_t expectedStamp) {
    writable = false;
    WinFileStream* stream = OpenFileRead(path);
    if (stream == nullptr) return false;
    // An expected stamp of 0 accepts any stamp. The mapping is opened last, after the header has
    // passed its checks.
    const bool ok = ReadHeader(*stream, 0) && payloadVersion == kLightmapPayloadVersion &&
                    (expectedStamp == 0 || stamp == expectedStamp) && OpenMapping(path, false);
    delete stream;
    if (!ok) {
        ClearAll();
        return false;
    }
    return true;
}

void LightmapPackage::SetGroupEnabled(uint32_t group, bool enabled) {
    if (group >= static_cast<uint32_t>(groups.count)) return;
    for (int i = 0; i < enabledGroups.count; ++i) {
        if (enabledGroups[i] != group) continue;
        // Closes the gap and keeps the order of the rest: removing 7 from {4, 7, 9} moves one
        // element and leaves {4, 9}.
        std::memmove(&enabledGroups[i], &enabledGroups[i + 1],
                     sizeof(uint32_t) * static_cast<size_t>(enabledGroups.count - i - 1));
        // The last element is removed with clear, so the block is never resized to zero bytes.
        if (enabledGroups.count == 1) {
            enabledGroups.clear();
        } else {
            ResizeBlock(&enabledGroups.data, sizeof(uint32_t) * size_t(enabledGroups.count - 1));
            --enabledGroups.count;
        }
        break;
    }
    // An enabled group is first removed and then added at the end, so it is never listed twice,
    // and enabling it again moves it behind the others.
    if (enabled) enabledGroups.Add(group);
    RebuildSlots();
}

void LightmapPackage::RebuildSlots() {
    for (uint32_t i = 0; i < slotCount; ++i) slots[i] = nullptr;
    for (uint32_t g : enabledGroups) {
        for (uint32_t k : groups[static_cast<int>(g)].entryIndices) {
            LightmapEntry& entry = entries[static_cast<int>(k)];
            // Later groups overwrite earlier ones: if two enabled groups both have an entry for
            // slot 2, the one enabled last is shown. An entry whose slot lies beyond the table is
            // left out.
            if (entry.slot < slotCount) slots[entry.slot] = &entry;
        }
    }
}

}  // namespace runtime
