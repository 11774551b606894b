// Flat, hashed lists of what a scene, a character or a script module
// declares in a table: resource names of six kinds with the group each was
// declared in, run-time slots for the resolved objects, and the action
// definitions of an action table. Three builders share the record: the
// manifest proper, the sound set (the distinct sounds a character's tables
// name) and the action set. The table cache creates and caches them.
#pragma once

#include <cstdint>

#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "runtime/base/string_array.h"
#include "script/script_namespace.h"

namespace script {

struct ActionDefinition;
struct DataTable;
struct ResourceManifest;
struct TableImageNode;

// Kind words of manifest rows.
inline constexpr const char* kManifestKindModel = "model";
inline constexpr const char* kManifestKindCharacter = "character";
inline constexpr const char* kManifestKindSound = "sound";
inline constexpr const char* kManifestKindImage = "image";
inline constexpr const char* kManifestKindTextImage = "text\\image";
inline constexpr const char* kManifestKindScript = "script";
// The child of an embedded table that sets the kind of the groups after it.
inline constexpr const char* kManifestTypeName = "type";
// The third-level node name a sound set collects.
inline constexpr const char* kSoundSetNodeName = "sound";

// A named entry of the record: what a script binds an imported symbol to.
struct ManifestGroup {
    ResourceManifest* owner;
    String name;
    int32_t index;
};

inline void ReleaseArrayItem(ManifestGroup& group) {
    group.name.Release();
}

// The temporary state of one build.
struct ManifestBuilder {
    ResourceManifest* target = nullptr;
    StringArray groups;
};

struct ResourceManifest {
    HashedStringArray modelNames;
    HashedStringArray characterNames;
    HashedStringArray soundNames;
    HashedStringArray imageNames;
    HashedStringArray textImageNames;
    HashedStringArray scriptNames;
    HashedStringArray actionNames;

    baseArray<ManifestGroup> groups;

    // Group number of name i of a kind (-1: declared without a group).
    baseArray<int32_t> modelGroups;
    baseArray<int32_t> characterGroups;
    baseArray<int32_t> soundGroups;
    baseArray<int32_t> actionGroups;
    baseArray<int32_t> imageGroups;
    baseArray<int32_t> scriptGroups;
    // Resolved object numbers, -1 until the scene loader fills them.
    baseArray<int32_t> modelObjects;
    baseArray<int32_t> characterObjects;
    baseArray<int32_t> spareObjects;  // filled by no builder
    baseArray<int32_t> imageObjects;
    baseArray<int32_t> textImageObjects;
    baseArray<int32_t> scriptObjects;
    baseArray<ActionDefinition*> actionDefinitions;

    String name;  // the source path, for records built from a script image

    ResourceManifest() = default;
    ~ResourceManifest() { Release(this); }
    ResourceManifest(const ResourceManifest&) = delete;
    ResourceManifest& operator=(const ResourceManifest&) = delete;

    // One declared resource; kinds other than the six words add nothing but
    // a new group.
    static void Add(ManifestBuilder& builder, const String& resource, const String& group,
                    TextRef kind);
    // Rows are kinds, their children groups, and a group's first child the
    // resource name.
    static void Build(ResourceManifest* record, DataTable& table);
    // From a node of a compiled table image that has been checked.
    static void BuildFromImage(ResourceManifest* record, const TableImageNode& node);
    // Hashes the kind lists, appends the group records and the object slots.
    static void Finish(ManifestBuilder& builder);
    // Frees everything the record holds; the record stays usable (empty).
    static void Release(ResourceManifest* record);
    // Heap bytes the record's lists and names take.
    static int32_t MemorySize(const ResourceManifest* record);
};

struct SoundSet {
    // The distinct names of the "sound" nodes three levels below the root,
    // in first-seen order, each in a group of its own.
    static void Build(ResourceManifest* record, DataTable& table);
};

struct ActionSet {
    // One action definition (and group) per row of the table.
    static void Build(ResourceManifest* record, DataTable& table);
};

}  // namespace script
