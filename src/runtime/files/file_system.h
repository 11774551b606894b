// File operations on paths and wide names: existence, times and stamps,
// creating and deleting files and folder trees.
//
// A file stamp is the file's last-write time rounded up to a whole 2 seconds
// (the coarsest clock among the file systems data comes from), optionally
// XORed with the hash of its name, so that stamps tell content changes
// without opening files.
#pragma once

#include <cstdint>

#include "platform/files/files.h"
#include "runtime/base/counted_string.h"
#include "runtime/files/path.h"

namespace runtime {

class WinFileStream;

// File stamps round write times up to a multiple of this (2 s in 100 ns).
constexpr uint64_t kStampTimeStep = 20000000u;

bool FileExistsW(WTextRef name);  // a file, not a folder
bool FileExists(const Path& path);
bool PathExistsW(WTextRef name);  // a file or a folder
bool PathExists(const Path& path);
bool FolderExistsW(WTextRef name);  // a folder

// The last-write time of the first entry the name finds, 0 when none.
uint64_t FindFileWriteTime(WTextRef name);
uint64_t GetStreamWriteTime(WinFileStream& stream);
// Sets only the last-write time; nothing when the file cannot be opened.
void SetFileWriteTime(WTextRef name, uint64_t fileTime);

uint64_t FileStampFromFindData(const platform::FindData& data, bool withName);
// What one listed file adds to the stamps of file lists and walks: its
// stamp (without name), the hash of its relative path and the low 32 bits of
// its size.
uint64_t FileEntryStamp(const platform::FindData& data, const Path& relative);
// 0 when the file is not found.
uint64_t GetFileStamp(const Path& path, bool withName);

bool DeletePathFile(const Path& path);
// Clears the read-only attribute first; a missing file counts as deleted.
bool DeleteFileForced(const Path& path);
// Creates the missing folders above the path's last component, below the
// deepest one that exists; false when none of them exists.
bool CreateParentFolders(const Path& path);
// Creates every missing folder of the path, the last component included;
// false when not even the first component exists.
bool CreateFolderPath(const Path& path);
// Creates the parent folders and opens the file for writing; the old file
// is replaced atomically when the stream is closed. Null on failure.
WinFileStream* CreateFileForWrite(const Path& path);
// Deletes everything below the folder and the folder; failures are ignored.
void RemoveFolderTree(const Path& folder);
void RemoveFolderTreeForced(const Path& folder);

// The folders a recursive walk is inside, innermost first. A link back to
// one of them is not entered again, so that a tree that links to itself is
// walked once; a link to a folder elsewhere is entered as any folder.
struct FolderTrail {
    uint64_t volumeId = 0;
    uint64_t fileId = 0;
    const FolderTrail* outer = nullptr;
};
// True when the entry is a folder of the trail (reached through a link).
bool LinksBackInto(const platform::FindData& data, const FolderTrail* trail);
// The trail of a walk's own folder: its identity, none when it is missing.
FolderTrail FolderTrailOf(const Path& folder);

// The latest last-write time of the files below the folder (recursively);
// 0 when it cannot be listed.
uint64_t FolderLatestWriteTime(const Path& folder);
// A hash of the names and write times below the folder (see the .cpp); 0 for
// a folder that cannot be listed, never 0 for one that can at depth 0.
uint64_t FolderStamp(const Path& folder, int depth);
// A hash of the write times, names and sizes of the listed files.
uint64_t FileListStamp(const PathArray& entries, const Path& base);

// Opens a new file for writing in place of the old one (replaced atomically
// at close); null when it cannot be created.
WinFileStream* CreateWriteStream(const Path& path);
// The file's last-write time, 0 when it is absent.
uint64_t GetFileTime64(const Path& path);

// The wide name of a path as the files layer takes it.
inline platform::FileName FileNameOf(const WString& name) {
    return platform::FileName(name.Data(), static_cast<size_t>(name.Length()));
}
inline platform::FileName FileNameOf(WTextRef name) {
    return platform::FileName(name.data, static_cast<size_t>(name.length));
}

}  // namespace runtime
