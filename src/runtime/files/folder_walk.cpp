/*
 * Walks a folder depth first, offers its entries to a visitor and folds the files that count into
 * one stamp; a selection list can supply the visitor's answers. Walk asks AcceptFolder or
 * AcceptFile before it calls VisitFolder or VisitFile, and FolderSyncVisitor passes the accept
 * calls on to IsSelected. No walk resets treeStamp, so a visitor used twice ends with both stamps
 * combined.
 */
#include "runtime/files/folder_walk.h"

#include "runtime/files/file_system.h"

namespace runtime {

namespace {

const char kAllEntries[] = "*.*";
const char kAnything[] = "*";

// Names the walk never enters or counts.
bool IsSkippedName(const PathComponent& name) {
    return name.EqualsText(".") || name.EqualsText("..") || name.EqualsText(".svn");
}

void Walk(FolderVisitor& visitor, const Path& folder, int depth, bool recursive, bool narrow,
          const FolderTrail* trail) {
    uint64_t sum = 0;
    const WString pattern = Path::CombineCStr(folder, kAllEntries).ToWide();
    platform::FindData data;
    platform::FindHandle find = platform::FindFirstFile(FileNameOf(pattern), &data);
    if (find != nullptr) {
        do {
            PathComponent name(WString(data.name, static_cast<int32_t>(data.nameLength)));
            if (narrow) {
                // Compared narrowed; kept wide only where narrowing would
                // lose characters.
                const PathComponent narrowed(name.ToNarrow());
                if (IsSkippedName(narrowed)) continue;
                name.NarrowIfLossless();
            } else if (IsSkippedName(name)) {
                continue;
            }
            Path full(folder);
            full.PushComponent(name);
            const int d = depth + 1;
            if ((data.attributes & platform::kAttributeDirectory) != 0) {
                // A link back into the walk's own trail is not offered.
                if (LinksBackInto(data, trail) || !visitor.AcceptFolder(full, d)) continue;
                // The visit stands left of the &&, so a walk that is not recursive still reports
                // the folder.
                if (visitor.VisitFolder(full.Tail(d), full, data) && recursive) {
                    // Lives in this frame for the whole nested call and points to the caller's
                    // trail, so the chain needs no allocation.
                    const FolderTrail inner{data.volumeId, data.fileId, trail};
                    Walk(visitor, full, d, recursive, narrow, &inner);
                }
            } else {
                if (!visitor.AcceptFile(full, d)) continue;
                const Path relative = full.Tail(d);
                if (visitor.VisitFile(relative, full, data)) sum += FileEntryStamp(data, relative);
            }
        } while (platform::FindNextFile(find, &data));
        platform::FindClose(find);
    }
    // Adding makes the listing order irrelevant; the rotation sets levels apart in the XOR: a sum
    // of 1 gives 1 at depth 0 and 2 at depth 1. A folder that cannot be listed contributes 0.
    visitor.treeStamp ^= RotateLeft64(sum, static_cast<unsigned>(depth));
}

}  // namespace

void StampFolderTree(FolderVisitor& visitor, const Path& folder, int depth, bool recursive) {
    const FolderTrail root = FolderTrailOf(folder);
    Walk(visitor, folder, depth, recursive, false, &root);
}

void StampFolderTreeNarrow(FolderVisitor& visitor, const Path& folder, int depth, bool recursive) {
    const FolderTrail root = FolderTrailOf(folder);
    Walk(visitor, folder, depth, recursive, true, &root);
}

void SelectionList::Add(const Path& path, bool exclude) {
    // A rule's own path moves with the storage: it is copied first.
    if (Holds(&path)) {
        const Path copy(path);
        // The copy lies outside the list's storage, so the nested call goes straight to Grow.
        Add(copy, exclude);
        return;
    }
    const int index = Grow(1);
    if (index >= 0) new (&data[index]) SelectionEntry{path, exclude};
}

// Runs through the whole list and lets later matches overwrite earlier ones; with no match the
// path is not selected. Include "data", then exclude "data/tmp": "data/tmp/a" becomes true at the
// first rule and false at the second.
bool IsSelected(const Path& path, const Path& altPath, const SelectionList& list) {
    bool selected = false;
    for (const SelectionEntry& entry : list) {
        const Path& rule = entry.path;
        bool matches = (!altPath.IsEmpty() && altPath.Equals(rule)) || path.Equals(rule) ||
                       path.StartsWith(rule) || (rule.count == 1 && rule[0].EqualsText(kAnything));
        // Only includes reach upwards: excluding "data/tmp" must not deselect "data", or the walk
        // would miss its other entries.
        if (!entry.exclude && rule.StartsWith(path)) matches = true;
        if (matches) selected = !entry.exclude;
    }
    return selected;
}

bool IsSelected(const Path& path, const SelectionList& list) {
    return IsSelected(path, Path(), list);
}

Path FolderSyncVisitor::Relative(const Path& full, int depth) const {
    if (base.IsEmpty()) return full.Tail(depth);
    Path relative(full);
    relative.StripPrefix(base);
    return relative;
}

bool FolderSyncVisitor::AcceptFolder(const Path& full, int depth) {
    if (selection == nullptr) return true;
    return IsSelected(Relative(full, depth), *selection);
}

bool FolderSyncVisitor::AcceptFile(const Path& full, int depth) {
    if (selection == nullptr) return true;
    const Path relative = Relative(full, depth);
    Path withoutExtension(relative);
    withoutExtension.RemoveExtension();
    // The path without its extension is also matched by prefix, the full one only by equality:
    // "maps/a" and "maps/a.txt" both match the file "maps/a.txt".
    return IsSelected(withoutExtension, relative, *selection);
}

}  // namespace runtime
