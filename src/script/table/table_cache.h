// The one cache through which every compiled table, raw blob and record
// built from a table is loaded and shared. Entries are keyed by the exact
// name that was asked for (a path relative to the data folder such as
// "script\characters.table"); a miss is remembered as a null entry.
// Between purges entries are only appended; the purge at the end of a scene
// drops whatever nobody else holds.
//
// Files:
//   compiled table image: u32 size; size bytes of image, the root node first
//     (TableImageNode records, see table_node.h).
//   raw blob: u32 size of the whole file (this word included), the rest; in
//     memory the whole file is one block whose second word is its use count.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "runtime/base/string_array.h"
#include "script/script_namespace.h"

namespace runtime {
class DataStream;
class Path;
}  // namespace runtime

namespace script {

struct DataTable;
struct ResourceManifest;
struct ScriptModule;
struct TableImageNode;
struct TableNode;

// Byte offset of a blob's use count word.
constexpr uint32_t kBlobUseCountOffset = 4;
// The least a blob holds: its size word and its use count.
constexpr uint32_t kBlobHeaderSize = 8;

// What the cache asks of compiled script images, supplied by the script
// shell that loads them. Without it program tables are not available and a
// blob is released by its use count word alone.
struct TableCacheServices {
    // The embedded-table entry that import importIndex of the module's image
    // names; -1 when none.
    int32_t (*importTableEntry)(ScriptModule* module, int32_t importIndex) = nullptr;
    // The image's run-time table slot of an embedded-table entry.
    DataTable* (*programTableSlot)(ScriptModule* module, int32_t entry) = nullptr;
    // Gives the slot the table's reference; false when no slot could take
    // it, which then let the reference go.
    bool (*setProgramTableSlot)(ScriptModule* module, int32_t entry, DataTable* table) = nullptr;
    // The root of the image's embedded table (already checked); null when none.
    const TableImageNode* (*embeddedTable)(ScriptModule* module) = nullptr;
    String (*sourcePath)(ScriptModule* module) = nullptr;
    // Takes a blob just read (size bytes): checks it and clears the words
    // the run time owns; false rejects it as a bad blob.
    bool (*takeBlob)(void* blob, uint32_t size) = nullptr;
    // Drops the cache's use of a blob.
    void (*releaseBlob)(void* blob) = nullptr;
    // Bytes held by the blob's run-time tables.
    int64_t (*blobTablesSize)(const void* blob) = nullptr;
};

// Installs the services (null members keep the built-in behaviour); the
// previous ones are returned.
TableCacheServices SetTableCacheServices(const TableCacheServices& services);

// Use count - 1 of a blob; freed at zero.
void ReleaseBlob(void* blob);

class TableCache {
public:
    TableCache() = default;
    ~TableCache() { Destroy(); }
    TableCache(const TableCache&) = delete;
    TableCache& operator=(const TableCache&) = delete;

    // The table of that name. A missing file gives an empty table when
    // allowMissing is on, else null; either answer is kept, and only
    // retryMissing looks for the file again.
    DataTable* GetTable(TextRef name, bool allowMissing, bool retryMissing);
    // The whole file as one block with its use count raised once; null when
    // missing or malformed (and then for good).
    void* GetBlob(TextRef name);
    // Records built from a table file. The three kinds share one name list:
    // the first kind built for a name answers every later request for it.
    ResourceManifest* GetResourceManifest(TextRef name);
    ResourceManifest* GetSoundSet(TextRef name);
    ResourceManifest* GetActionSet(TextRef name);
    // The manifest of a table embedded in a module's compiled image, for the
    // module's import of that index; null without the image services.
    ResourceManifest* GetProgramTable(ScriptModule* module, int32_t importIndex);

    // Drops tables only the cache holds, and every record and blob.
    void Purge();
    // Purges, and gives up the cache's use of the tables others still hold.
    void Destroy();
    // Bytes held, for memory statistics.
    int64_t MemorySize() const;

    baseArray<DataTable*> tables;
    HashedStringArray tableNames;
    baseArray<ResourceManifest*> records;
    HashedStringArray recordNames;
    baseArray<ResourceManifest*> programRecords;
    baseArray<DataTable*> programKeys;
    baseArray<void*> blobs;
    HashedStringArray blobNames;

private:
    using RecordBuild = void (*)(ResourceManifest* record, DataTable& table);
    ResourceManifest* GetRecord(TextRef name, RecordBuild build);
    void AppendRecord(TextRef name, ResourceManifest* record);
};

// Reads the compiled image at name under the data folder into the table's
// root; false when the file is not there. A malformed image is logged and
// leaves the table empty.
bool LoadTableFile(DataTable& table, TextRef name);
// Reads {u32 size; image} from the stream into the node; false (the node
// empty) when the stream ends early or the image does not check.
bool ReadTableImage(TableNode& node, DataStream& stream);
// Reads {u32 size; size bytes} into a new block of the current heap; null
// for size 0 or a short stream.
void* ReadSizedBlock(DataStream& stream);
// Writes the compiled image file of a tree: {u32 size; image}.
bool WriteTableImage(const TableNode& node, DataStream& stream);

}  // namespace script
