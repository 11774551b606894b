/*
 * Turns the children of a table node into the lists of a synchronisation job, and puts rename
 * paths under a base folder. Selection rules are added in table order, which matters because a
 * later match overrides an earlier one. A rename is a pair split over two lists and matched up
 * again by index, so both lists must grow together.
 */
#include "runtime/files/folder_sync_job.h"

namespace runtime {

void FolderSyncJob::AddOperations(const TableNodeReader& node) {
    for (int i = 0; i < node.ChildCount(); ++i) {
        const String name = node.ChildName(i);
        // Handled before the first grandchild is asked for: the flag counts by its name alone.
        if (name.Equals("analyze")) {
            analyze = true;
            continue;
        }
        String firstName;
        String firstText;
        if (!node.FirstGrandchild(i, &firstName, &firstText)) continue;
        if (name.IsEmpty()) {
            selection.AddInclude(Path(firstText));
        } else if (name.Equals("remove")) {
            selection.AddExclude(Path(firstText));
        } else if (name.Equals("rename")) {
            AddPath(renameFrom, Path(firstName));
            AddPath(renameTo, Path(firstText));
        } else if (name.Equals("merge")) {
            AddPath(mergeFrom, Path(firstName));
            AddPath(mergeTo, Path(firstText));
        }
    }
}

void FolderSyncJob::ResolveRenames(FolderSyncJob& output, const FolderSyncJob& source,
                                   const Path& base) {
    // Counted first: the output may be the source itself, whose lists grow
    // by the renames appended here.
    const int count = source.renameFrom.count < source.renameTo.count ? source.renameFrom.count
                                                                      : source.renameTo.count;
    for (int i = 0; i < count; ++i) {
        AddPath(output.renameFrom, Path::CombinePath(base, source.renameFrom[i]));
        const Path& to = source.renameTo[i];
        // An empty target is still passed on, since leaving it out would shift later targets
        // against their sources.
        AddPath(output.renameTo, to.IsEmpty() ? Path() : Path::CombinePath(base, to));
    }
}

}  // namespace runtime
