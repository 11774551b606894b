/*
 * Records where the project and its data lie by walking up from a start folder and testing each
 * level on the disk. Both searches work on a copy of the start path and drop its last component
 * until it is empty; a hit goes through SetRoot or SetDataRoot, so a root and its subfolders
 * change together. The data search reads projectRoot, so the project root must be set first for
 * its exclusion to count.
 */
#include "runtime/files/project_folders.h"

#include "runtime/files/file_system.h"

namespace runtime {

ProjectFolders g_projectFolders;

namespace {

const char kSourceName[] = ".src";
const char kScriptName[] = "script";
const char kDataName[] = "data";
// Marks the top of a project: no data root lies at or above it.
const char kTopMarkerName[] = ".dbroot";

bool Holds(const Path& folder, const char* name, bool folderOnly) {
    const WString full = Path::CombineCStr(folder, name).ToWide();
    return folderOnly ? FolderExistsW(full.View()) : PathExistsW(full.View());
}

}  // namespace

void ProjectFolders::SetRoot(const Path& folder) {
    projectRoot = folder;
    sourceFolder = Path::CombineCStr(folder, kSourceName);
    scriptFolder = Path::CombineCStr(folder, kScriptName);
}

void ProjectFolders::SetDataRoot(const Path& folder) {
    dataRoot = folder;
    dataFolder = Path::CombineCStr(folder, kDataName);
}

void ProjectFolders::FindSourceRoot(const Path& start) {
    for (Path folder(start); !folder.IsEmpty(); folder.SetCount(folder.count - 1)) {
        if (Holds(folder, kSourceName, false) || Holds(folder, kTopMarkerName, false)) {
            SetRoot(folder);
            return;
        }
    }
}

void ProjectFolders::FindDataRoot(const Path& start) {
    for (Path folder(start); !folder.IsEmpty(); folder.SetCount(folder.count - 1)) {
        // Tested before the data folder, so a folder holding both still ends the search with
        // nothing set.
        if (Holds(folder, kTopMarkerName, false)) return;
        if (Holds(folder, kDataName, true)) {
            // A data folder in the project root stops the walk too; folders above it are not
            // tried.
            if (!folder.Equals(projectRoot)) SetDataRoot(folder);
            return;
        }
    }
}

bool ProjectFolders::LocateDataRoot(const Path& programFolder) {
    FindDataRoot(programFolder);
    // An empty dataFolder is the sign that nothing was found, so a value set before this call also
    // prevents the fallback. The fallback does not test whether the data folder exists.
    if (dataFolder.IsEmpty() && !programFolder.IsEmpty()) SetDataRoot(programFolder);
    return !dataFolder.IsEmpty();
}

void ProjectFolders::Clear() {
    projectRoot.Release();
    sourceFolder.Release();
    scriptFolder.Release();
    dataRoot.Release();
    dataFolder.Release();
    userFolder.Release();
    programFolder.Release();
    projectRoot.rooted = sourceFolder.rooted = scriptFolder.rooted = false;
    dataRoot.rooted = dataFolder.rooted = userFolder.rooted = programFolder.rooted = false;
}

}  // namespace runtime
