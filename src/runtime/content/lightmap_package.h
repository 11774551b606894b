// A scene's baked lighting: a package whose elements are the texel data of
// the lightmaps, with a payload tying them to the scene (slot and size of
// each lightmap, the lightmap of each mesh of each model instance, and
// named groups that can be switched at run time). The slot table maps slot
// numbers to the entries of the enabled groups; the renderer looks
// lightmaps up through it and streams texels from the file mapping.
#pragma once

#include <cstdint>
#include <new>

#include "runtime/files/package.h"
#include "runtime/files/path.h"

namespace runtime {

constexpr uint32_t kLightmapPayloadVersion = 1;
// A lightmap not drawn yet was last used this long ago.
constexpr double kLightmapNeverUsed = -2e20;
// More slots than this mark a damaged payload.
constexpr uint32_t kLightmapMaxSlots = 1u << 20;

struct LightmapEntry {
    uint32_t slot;
    uint32_t width;
    uint32_t height;
    // Filled by the renderer.
    uint32_t textures[3];
    uint32_t rendererWord;
    double lastUse;
};

struct LightmapInstance {
    uint64_t instanceId;
    HashedStringArray meshNames;
    baseArray<uint32_t> meshLightmaps;
};

struct LightmapGroup {
    String name;
    baseArray<uint32_t> entryIndices;
};

inline void ReleaseArrayItem(LightmapInstance& instance) {
    instance.~LightmapInstance();
}
inline void ReleaseArrayItem(LightmapGroup& group) {
    group.~LightmapGroup();
}

// What the renderer keeps with a package; deleted with it.
class LightmapRendererData {
public:
    virtual ~LightmapRendererData() = default;
};

class LightmapPackage : public Package {
public:
    LightmapPackage() = default;
    ~LightmapPackage() override;

    // False for a missing file, a bad header or payload, or a stamp (when
    // not 0) that differs; the package is then left empty.
    bool Open(const Path& path, uint64_t expectedStamp);
    bool LoadPayload(DataStream& stream) override;
    void SavePayload(DataStream& stream) override;

    // Moves the group to the end of the enabled list (or drops it) and
    // rebuilds the slots; a group index out of range does nothing.
    void SetGroupEnabled(uint32_t group, bool enabled);
    void RebuildSlots();

    bool ReadEntries(DataStream& stream);
    bool WriteEntries(DataStream& stream) const;
    bool ReadInstances(DataStream& stream);
    bool WriteInstances(DataStream& stream) const;
    bool ReadGroups(DataStream& stream);
    bool WriteGroups(DataStream& stream) const;

    // Empties the tables and the package part.
    void ClearAll();

    baseArray<LightmapEntry> entries;
    baseArray<LightmapInstance> instances;
    baseArray<LightmapGroup> groups;
    uint32_t slotCount = 0;
    LightmapEntry** slots = nullptr;
    baseArray<uint32_t> enabledGroups;
    LightmapRendererData* rendererData = nullptr;
    int32_t active = 1;
    uint32_t payloadVersion = 0;
    Path ownedPath;
};

}  // namespace runtime
