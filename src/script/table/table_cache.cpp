/*
 * Loads compiled tables, raw blobs and table-built records from the data folder, and hands out
 * shared pointers to them by name. Tables, records and blobs sit in pointer lists with a name list
 * beside them, paired by index, so an append that fails halfway is undone on the name side.
 * Records for tables embedded in a module are paired with key tables instead of names. Loading
 * goes from an opened stream through a size and layout check into the cache, and Purge later
 * empties the lists in a fixed order. The installed services are state shared by all caches,
 * consulted at the moment of use.
 */
#include "script/table/table_cache.h"

#include <cstring>
#include <new>

#include "runtime/base/heap_scope.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/mspace.h"
#include "runtime/base/text_builder.h"
#include "runtime/base/thread_memory.h"
#include "runtime/files/data_stream.h"
#include "runtime/files/path.h"
#include "runtime/files/project_folders.h"
#include "runtime/files/versioned_block.h"
#include "runtime/files/win_file_stream.h"
#include "script/shells/action_definition.h"
#include "script/table/resource_manifest.h"
#include "script/table/table_node.h"

namespace script {

namespace {

// Members are null until a shell installs them, so code that uses one tests the pointer first.
TableCacheServices g_services;

void ReportBadFile(const char* what, const Path& path) {
    TextBuilder line;
    line.SetFormat("%s: %s");
    line.ArgText(TextRef(what));
    const String name = path.ToNarrow();
    line.ArgText(name.View());
    LogLine(kLogError, line.Data());
}

Path DataPath(TextRef name) {
    return Path::Combine(g_projectFolders.dataFolder, name);
}

// Opens a data file; the path and the stream object come from the thread's
// own heap, as they die before the call returns.
WinFileStream* OpenDataFile(TextRef name, Path* path) {
    HeapScope scope(ThreadOwnHeap());
    *path = DataPath(name);
    return OpenFileRead(*path);
}

// Takes a null stream as well, because the path that OpenDataFile filled must be released even
// when the open failed. It enters the same heap scope as the open, since both objects came from
// that heap.
void CloseDataFile(WinFileStream* stream, Path* path) {
    HeapScope scope(ThreadOwnHeap());
    delete stream;
    path->Release();
}

// Closes the gap without touching what the pointer refers to; the caller has to dispose of that
// first. With count 4 and index 1, two pointers move down and count becomes 3. Removing the last
// one also frees the buffer.
template <typename T>
void RemovePointerAt(baseArray<T*>& array, int index) {
    memmove(&array.data[index], &array.data[index + 1],
            sizeof(T*) * size_t(array.count - index - 1));
    --array.count;
    if (array.count == 0) {
        MemFree(array.data);
        array.data = nullptr;
    }
}

void DestroyRecord(ResourceManifest* record) {
    if (record == nullptr) return;
    ResourceManifest::Release(record);
    delete record;
}

// A remembered miss is a null entry and weighs nothing.
int64_t TableSize(const DataTable* table) {
    if (table == nullptr) return 0;
    int64_t size = table->root.MemorySize() + int64_t(sizeof(DataTable));
    size += CountedTextBytes(table->sourceText);
    return size;
}

int64_t RecordSize(const ResourceManifest* record) {
    if (record == nullptr) return 0;
    return int64_t(sizeof(ResourceManifest)) + ResourceManifest::MemorySize(record);
}

}  // namespace

TableCacheServices SetTableCacheServices(const TableCacheServices& services) {
    // Copied before the overwrite, so that a caller can install the old set again later.
    const TableCacheServices previous = g_services;
    g_services = services;
    return previous;
}

// The caller must own a use. A count of 2 drops to 1 and the block stays; a count of 1 drops to 0
// and the block is freed.
void ReleaseBlob(void* blob) {
    if (blob == nullptr) return;
    auto* useCount = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(blob) + kBlobUseCountOffset);
    if (--*useCount == 0) MemFree(blob);
}

// ---------------------------------------------------------------------------
// Files

bool ReadTableImage(TableNode& node, DataStream& stream) {
    // Emptied before anything is read, so each failing return below leaves an empty node.
    node.Release();
    uint32_t size = 0;
    if (!stream.ReadU32(&size)) return false;
    // The image must have room for at least its root node and must fit in what is left of the
    // stream; this bounds the allocation below when the size word is corrupt.
    if (size < sizeof(TableImageNode) || size > stream.Remaining()) return false;
    void* image = MspaceAlloc(ThreadOwnHeap(), size);
    if (image == nullptr) return false;
    // The order matters: the layout check runs only on a complete read, and LoadImage only on an
    // image that passed the check.
    const bool ok = stream.Read(image, int64_t(size)) == size && CheckTableImage(image, size, 0);
    if (ok) node.LoadImage(*static_cast<const TableImageNode*>(image));
    // The temporary image goes on success and failure alike, so nothing in the node may point into
    // it.
    MemFree(image);
    return ok;
}

void* ReadSizedBlock(DataStream& stream) {
    uint32_t size = 0;
    if (!stream.ReadU32(&size) || size == 0 || size > stream.Remaining()) return nullptr;
    void* block = MemResize(nullptr, size);
    if (block == nullptr) return nullptr;
    if (stream.Read(block, int64_t(size)) != size) {
        MemFree(block);
        return nullptr;
    }
    return block;
}

bool WriteTableImage(const TableNode& node, DataStream& stream) {
    int32_t size = 0;
    // The returned size includes the block's leading word: for an image of 100 bytes it is 104,
    // and 100 bytes are written from offset 4.
    void* block = WriteTableImageBlock(node, &size);
    if (block == nullptr) return false;
    // The block's own first word holds its size with that word; the file
    // keeps the size of the image alone.
    const bool ok = stream.WriteCounted(static_cast<const uint8_t*>(block) + 4, uint32_t(size - 4));
    MemFree(block);
    return ok;
}

bool LoadTableFile(DataTable& table, TextRef name) {
    Path path;
    WinFileStream* stream = OpenDataFile(name, &path);
    if (stream == nullptr) {
        CloseDataFile(nullptr, &path);
        return false;
    }
    // A malformed image still counts as loaded: the result stays true with an empty root, so
    // GetTable keeps the table and does not treat the file as missing.
    if (!ReadTableImage(table.root, *stream)) ReportBadFile("bad table image", path);
    table.root.SetOwner(&table);
    CloseDataFile(stream, &path);
    return true;
}

// ---------------------------------------------------------------------------
// TableCache

DataTable* TableCache::GetTable(TextRef name, bool allowMissing, bool retryMissing) {
    const int found = tableNames.Find(name);
    if (found >= 0) {
        // Only a null entry is looked up again. Any other hit is returned whatever the flags say,
        // including an empty table kept for a missing file.
        if (tables[found] != nullptr || !retryMissing) return tables[found];
    }
    auto* table = new (std::nothrow) DataTable();
    if (table == nullptr) return nullptr;
    const bool loaded = LoadTableFile(*table, name);
    DataTable* result = table;
    // Null is stored only for a plain request; with either flag on, the empty table itself becomes
    // the entry.
    if (!loaded && !allowMissing && !retryMissing) {
        delete table;
        result = nullptr;
    }
    if (!loaded && found >= 0) {
        // A retry that still finds nothing reuses the empty table of an
        // earlier retry, so asking again and again does not grow the lists.
        // A table an earlier retry did load is no answer for a file that is
        // gone now.
        for (int i = tableNames.Find(name, found + 1); i >= 0; i = tableNames.Find(name, i + 1)) {
            const DataTable* earlier = tables[i];
            if (earlier == nullptr || earlier->root.Type() != kScriptEmpty ||
                earlier->root.Count() != 0) {
                // Passes over null entries and tables with content, leaving only an empty one to
                // reuse.
                continue;
            }
            // The new table has no uses yet, so it can be deleted directly.
            delete result;
            return tables[i];
        }
    }
    // After a retry the same name can stand here twice. Find without a start index gives the first
    // entry, so a plain request still gets the null stored there, while a retry goes past it.
    if (tableNames.Add(String::FromRef(name)) < 0) {
        delete result;
        return nullptr;
    }
    tableNames.UpdateHashes();
    // This is the cache's own use, the one Purge allows for when it weighs a table. The caller is
    // given none and must add its own to keep the table beyond a purge.
    if (result != nullptr) result->AddRef();
    if (tables.Add(result) < 0) {
        tableNames.RemoveAt(tableNames.count - 1);
        delete result;
        return nullptr;
    }
    return result;
}

void* TableCache::GetBlob(TextRef name) {
    const int found = blobNames.Find(name);
    // A hit does not raise the use count; the block carries one use for the cache however often it
    // is asked for.
    if (found >= 0) return blobs[found];
    if (blobNames.Add(String::FromRef(name)) < 0) return nullptr;
    blobNames.UpdateHashes();
    // The null entry goes in before the file is opened, so every failure below is already
    // remembered as a miss.
    if (blobs.Add(nullptr) < 0) {
        blobNames.RemoveAt(blobNames.count - 1);
        return nullptr;
    }
    Path path;
    WinFileStream* stream = OpenDataFile(name, &path);
    // A missing file is not logged; the report further down is for files that opened but gave no
    // usable blob.
    if (stream == nullptr) {
        CloseDataFile(nullptr, &path);
        return nullptr;
    }
    uint32_t size = 0;
    void* blob = nullptr;
    const uint64_t fileSize = stream->Size();
    // The size word counts itself, so it is at least the header size. It may be smaller than the
    // file, in which case the bytes after it are not read.
    if (stream->ReadU32(&size) && size >= kBlobHeaderSize && size <= fileSize) {
        blob = MemResize(nullptr, size);
        if (blob != nullptr &&
            (stream->Seek(0, kSeekBegin) != 0 || stream->Read(blob, int64_t(size)) != size)) {
            MemFree(blob);
            blob = nullptr;
        }
        // Has to run before the use count is raised, because the service clears the words the run
        // time owns.
        if (blob != nullptr && g_services.takeBlob != nullptr && !g_services.takeBlob(blob, size)) {
            MemFree(blob);
            blob = nullptr;
        }
    }
    if (blob == nullptr) {
        ReportBadFile("bad blob", path);
    } else {
        auto* useCount =
            reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(blob) + kBlobUseCountOffset);
        ++*useCount;
        blobs[blobs.count - 1] = blob;
    }
    CloseDataFile(stream, &path);
    return blob;
}

// Takes ownership of the record: if either list cannot grow, the record is destroyed. Callers
// therefore look the name up again instead of using the pointer they passed. A null record is
// stored as a miss.
void TableCache::AppendRecord(TextRef name, ResourceManifest* record) {
    if (recordNames.Add(String::FromRef(name)) < 0) {
        DestroyRecord(record);
        return;
    }
    recordNames.UpdateHashes();
    if (records.Add(record) < 0) {
        recordNames.RemoveAt(recordNames.count - 1);
        DestroyRecord(record);
    }
}

// The build function decides the kind of record, but only on a miss, as the name alone is the key.
ResourceManifest* TableCache::GetRecord(TextRef name, RecordBuild build) {
    const int found = recordNames.Find(name);
    if (found >= 0) return records[found];
    ResourceManifest* record = nullptr;
    {
        // This table dies at the end of the block, before the record is stored, so a build
        // function used here must not leave pointers into it.
        DataTable table;
        if (LoadTableFile(table, name)) {
            record = new (std::nothrow) ResourceManifest();
            if (record != nullptr) build(record, table);
        }
    }
    AppendRecord(name, record);
    const int added = recordNames.Find(name);
    return added >= 0 ? records[added] : nullptr;
}

ResourceManifest* TableCache::GetResourceManifest(TextRef name) {
    return GetRecord(name, ResourceManifest::Build);
}

ResourceManifest* TableCache::GetSoundSet(TextRef name) {
    return GetRecord(name, SoundSet::Build);
}

ResourceManifest* TableCache::GetActionSet(TextRef name) {
    const int found = recordNames.Find(name);
    if (found >= 0) return records[found];
    ResourceManifest* record = nullptr;
    // The table stays cached, and every definition holds it: their events
    // point at its rows, and players may keep a definition past the purge.
    if (DataTable* table = GetTable(name, false, false)) {
        // A table that GetTable could not supply skips this, and null is then stored under the
        // record name too.
        record = new (std::nothrow) ResourceManifest();
        if (record != nullptr) {
            ActionSet::Build(record, *table);
            for (ActionDefinition* definition : record->actionDefinitions) {
                // Each definition takes a use of its own: a table that yields three definitions
                // gains three uses on top of the cache's, and stays until the last of them lets
                // go.
                definition->rowTable = table;
                table->AddRef();
            }
        }
    }
    AppendRecord(name, record);
    const int added = recordNames.Find(name);
    return added >= 0 ? records[added] : nullptr;
}

ResourceManifest* TableCache::GetProgramTable(ScriptModule* module, int32_t importIndex) {
    const TableCacheServices& s = g_services;
    // These four are required; sourcePath is optional and only names the record.
    if (s.importTableEntry == nullptr || s.programTableSlot == nullptr ||
        s.setProgramTableSlot == nullptr || s.embeddedTable == nullptr) {
        return nullptr;
    }
    const int32_t entry = s.importTableEntry(module, importIndex);
    const TableImageNode* root = s.embeddedTable(module);
    // A negative entry means the import names no embedded table. It is ruled out before the cast
    // to unsigned, which makes the range test valid.
    if (entry < 0 || root == nullptr || root->type != kScriptEmpty ||
        uint32_t(entry) >= root->children.count) {
        return nullptr;
    }
    // The slot's table serves as an identity here: its address is what later calls for the same
    // entry are matched by, and no rows are loaded into it.
    DataTable* key = s.programTableSlot(module, entry);
    if (key == nullptr) {
        key = new (std::nothrow) DataTable();
        if (key == nullptr) return nullptr;
        key->AddRef();
        // A key no slot keeps is gone already: nothing can be built on it.
        if (!s.setProgramTableSlot(module, entry, key)) return nullptr;
    }
    for (int i = 0; i < programKeys.count; ++i) {
        if (programKeys[i] == key) return programRecords[i];
    }
    auto* record = new (std::nothrow) ResourceManifest();
    if (record == nullptr) return nullptr;
    if (s.sourcePath != nullptr) record->name = s.sourcePath(module);
    ResourceManifest::BuildFromImage(record, root->children[uint32_t(entry)]);
    if (programRecords.Add(record) < 0) {
        DestroyRecord(record);
        return nullptr;
    }
    // Keys and records must stay in step, so a key that cannot be added takes the record just
    // appended back out.
    if (programKeys.Add(key) < 0) {
        --programRecords.count;
        DestroyRecord(record);
        return nullptr;
    }
    // A second use besides the slot's. It keeps the key alive while it is listed, so its address
    // cannot come to stand for another table.
    key->AddRef();
    return record;
}

void TableCache::Purge() {
    // The records go first: an action set's definitions hold its table, and
    // the uses of those that nobody kept must be gone before the tables are
    // weighed, or the table would outlive the scene as the cache's alone.
    for (ResourceManifest* record : records) DestroyRecord(record);
    records.clear();
    recordNames.Clear();
    for (int i = 0; i < tables.count;) {
        DataTable* table = tables[i];
        // One use is the cache's own, so more than one means somebody else holds the table. Null
        // entries fall through and are dropped, which lets a missing file be looked for again
        // after a purge.
        if (table != nullptr && table->useCount > 1) {
            ++i;
            continue;
        }
        // The index is not advanced after a removal, because the next entry has moved into this
        // place.
        delete table;
        RemovePointerAt(tables, i);
        tableNames.RemoveAt(i);
    }
    for (int i = 0; i < programRecords.count; ++i) {
        DestroyRecord(programRecords[i]);
        // Gives back the use GetProgramTable took; the key lives on if its slot still holds it.
        if (i < programKeys.count && programKeys[i] != nullptr) programKeys[i]->Release();
    }
    programRecords.clear();
    programKeys.clear();
    void (*release)(void*) =
        g_services.releaseBlob != nullptr ? g_services.releaseBlob : ReleaseBlob;
    for (void* blob : blobs) {
        // Only the cache's use is dropped. A blob held elsewhere survives, but its name is
        // forgotten, so a later request reads the file into a new block.
        if (blob != nullptr) release(blob);
    }
    blobs.clear();
    blobNames.Clear();
}

// Can be called before the destructor runs it again: the second pass finds empty lists.
void TableCache::Destroy() {
    Purge();
    // What is left others hold too: it lives on with them, without the
    // cache's own use.
    for (DataTable* table : tables) {
        // Released, not deleted, since each table left after the purge has another holder.
        if (table != nullptr) table->Release();
    }
    tables.clear();
    tableNames.Clear();
}

int64_t TableCache::MemorySize() const {
    int64_t size = 0;
    for (const DataTable* table : tables) size += TableSize(table);
    for (const ResourceManifest* record : records) size += RecordSize(record);
    for (const ResourceManifest* record : programRecords) size += RecordSize(record);
    for (const void* blob : blobs) {
        if (blob == nullptr) continue;
        // A blob's first word is the size of its whole block, so no separate size is kept.
        size += *static_cast<const uint32_t*>(blob);
        if (g_services.blobTablesSize != nullptr) size += g_services.blobTablesSize(blob);
    }
    return size;
}

}  // namespace script
