// The scene list of "script\scene.table": rows group the scenes ("test",
// "background", "sequence" set a flag), each cell is one scene whose
// children may give its "path" and its "load" number. Built on demand by
// its users and dropped after use.
#pragma once

#include <cstdint>

#include "runtime/base/base_array.h"
#include "runtime/base/string_array.h"
#include "runtime/files/path.h"
#include "script/script_namespace.h"

namespace script {

struct DataTable;

// The table the scene list is read from.
inline constexpr const char* kSceneTableName = "script\\scene.table";
// Folder under the data root that a scene's default path starts with.
inline constexpr const char* kSceneFolderPrefix = "scenes\\";

struct SceneEntry {
    Path path;
    uint8_t test = 0;
    uint8_t background = 0;
    uint8_t sequence = 0;
    int32_t load = 0;
};

inline void ReleaseArrayItem(SceneEntry& entry) {
    entry.~SceneEntry();
}

struct SceneCatalog {
    HashedStringArray sceneNames;
    baseArray<SceneEntry> scenes;

    ~SceneCatalog() { scenes.clear(); }

    // Appends every scene of the table; the names are hashed at the end.
    static void Build(SceneCatalog* catalog, DataTable& table);
    // Index of the scene named name, -1 when absent.
    int32_t Find(TextRef name) const { return sceneNames.Find(name); }
};

}  // namespace script
