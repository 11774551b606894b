// A description of a data-folder synchronisation read from a table: which
// parts of the tree to take ("" includes, "remove" excludes), whether to only
// analyze, and which folders to rename or merge.
#pragma once

#include "runtime/base/counted_string.h"
#include "runtime/files/folder_walk.h"
#include "runtime/files/path.h"

namespace runtime {

// The table tree belongs to the script subsystem; the job reads a node
// through this view of it.
class TableNodeReader {
public:
    virtual ~TableNodeReader() = default;
    virtual int ChildCount() const = 0;
    virtual String ChildName(int child) const = 0;
    // The name and text value of the first child of child; false when it has
    // none.
    virtual bool FirstGrandchild(int child, String* name, String* text) const = 0;
};

class FolderSyncJob {
public:
    // Reads the operations of the node's children, by name: "analyze";
    // "" (include the path in the first child's text); "remove" (exclude it);
    // "rename" and "merge" (from the first child's name to its text).
    void AddOperations(const TableNodeReader& node);
    // Appends the source's renames to the output's, both sides under base
    // (an empty target stays empty). The output may be the source: its own
    // renames are appended once.
    static void ResolveRenames(FolderSyncJob& output, const FolderSyncJob& source,
                               const Path& base);

    SelectionList selection;
    bool analyze = false;
    PathArray renameFrom;
    PathArray renameTo;
    PathArray mergeTo;
    PathArray mergeFrom;
};

}  // namespace runtime
