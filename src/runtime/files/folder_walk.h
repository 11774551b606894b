// Walking a folder tree with a visitor that chooses what to enter and what
// to count, and the selection lists that make such choices from include and
// exclude rules. The walk adds a stamp of the counted files (write times,
// relative names, sizes) to the visitor, so that two walks tell whether a
// selection of a data tree changed.
#pragma once

#include <cstdint>

#include "platform/files/files.h"
#include "runtime/base/base_array.h"
#include "runtime/files/path.h"

namespace runtime {

class FolderVisitor {
public:
    virtual ~FolderVisitor() = default;
    // relative: the last depth components of full. True to walk into it
    // (when the walk is recursive).
    virtual bool VisitFolder(const Path& relative, const Path& full,
                             const platform::FindData& data) {
        return true;
    }
    // True to count the file into the stamp.
    virtual bool VisitFile(const Path& relative, const Path& full, const platform::FindData& data) {
        return true;
    }
    virtual bool AcceptFolder(const Path& full, int depth) { return true; }
    virtual bool AcceptFile(const Path& full, int depth) { return true; }

    uint64_t treeStamp = 0;
};

// Lists folder (entries ".", ".." and ".svn" skipped), offers each entry to
// the visitor at depth + 1 and XORs the stamp of the counted files, rotated
// by depth, into treeStamp. A link back to a folder the walk is inside is
// skipped (FolderTrail). The narrow form compares and builds names narrowed.
void StampFolderTree(FolderVisitor& visitor, const Path& folder, int depth, bool recursive);
void StampFolderTreeNarrow(FolderVisitor& visitor, const Path& folder, int depth, bool recursive);

struct SelectionEntry {
    Path path;
    bool exclude = false;
};

inline void ReleaseArrayItem(SelectionEntry& entry) {
    entry.path.Release();
}

// Include and exclude rules in order; the last rule that matches decides.
class SelectionList : public baseArray<SelectionEntry> {
public:
    void AddInclude(const Path& path) { Add(path, false); }
    void AddExclude(const Path& path) { Add(path, true); }

private:
    void Add(const Path& path, bool exclude);
};

// A rule matches a path it equals or starts, and every path when it is the
// single component "*"; an include rule also matches the folders above its
// path (so that the walk reaches it). altPath, when not empty, is a second
// spelling that matches by equality (a file name without its extension).
bool IsSelected(const Path& path, const Path& altPath, const SelectionList& list);
bool IsSelected(const Path& path, const SelectionList& list);

// The visitor of a walk driven by a selection list: without a list every
// entry is accepted; with one, an entry's path relative to base (or its
// last depth components when there is no base) must be selected. A file
// is selected by a rule naming it with or without its extension.
class FolderSyncVisitor : public FolderVisitor {
public:
    bool AcceptFolder(const Path& full, int depth) override;
    bool AcceptFile(const Path& full, int depth) override;

    const SelectionList* selection = nullptr;
    Path base;

private:
    Path Relative(const Path& full, int depth) const;
};

}  // namespace runtime
