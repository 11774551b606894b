// Where the project and its data lie. Start-up fills the global record from
// the program's folder before anything is loaded; every loader builds its
// file paths from dataFolder.
//
// The data root is the nearest folder at or above the start folder that
// holds a "data" folder; a folder holding ".dbroot" (the top of a project)
// ends the search without a result, and the project root itself is never
// taken. The project root is the nearest folder holding ".src" or ".dbroot".
#pragma once

#include "runtime/files/path.h"

namespace runtime {

class ProjectFolders {
public:
    // projectRoot = folder, sourceFolder = folder\.src, scriptFolder =
    // folder\script.
    void SetRoot(const Path& folder);
    // dataRoot = folder, dataFolder = folder\data.
    void SetDataRoot(const Path& folder);
    // Each walks up from start and changes nothing when it finds nothing.
    void FindSourceRoot(const Path& start);
    void FindDataRoot(const Path& start);
    // Start-up's search: FindDataRoot from the program's folder, which
    // becomes the data root itself when nothing was found. False when there
    // is still no data folder (an empty program folder).
    bool LocateDataRoot(const Path& programFolder);
    void Clear();

    Path projectRoot;
    Path sourceFolder;
    Path scriptFolder;
    Path dataRoot;
    Path dataFolder;
    Path userFolder;     // set by start-up
    Path programFolder;  // set by start-up
};

extern ProjectFolders g_projectFolders;

}  // namespace runtime
