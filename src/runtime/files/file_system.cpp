/*
 * Answers questions about files and folders, creates and removes them, and condenses their state
 * into 64-bit stamps for detecting changes. Paths become wide names for the platform calls, and
 * folder walks go through ForEachEntry. The recursive time and stamp walks carry a FolderTrail, a
 * chain of the folders they are inside, so that a link leading back up cannot make them run
 * forever. Missing files and folders mostly show as 0 or false.
 */
#include "runtime/files/file_system.h"

#include "runtime/base/log_hook.h"
#include "runtime/base/text_builder.h"
#include "runtime/files/win_file_stream.h"

namespace runtime {

namespace {

const char kAllEntries[] = "*.*";

bool IsDotEntry(const platform::FindData& data) {
    return data.name[0] == u'.' &&
           (data.nameLength == 1 || (data.nameLength == 2 && data.name[1] == u'.'));
}

bool IsFolder(const platform::FindData& data) {
    return (data.attributes & platform::kAttributeDirectory) != 0;
}

bool IsLink(const platform::FindData& data) {
    return (data.attributes & platform::kAttributeReparsePoint) != 0;
}

// Rounds up, and exact multiples stay: with a step of 100, 101 becomes 200 and 200 stays 200.
uint64_t RoundToStampStep(uint64_t time) {
    return (time + kStampTimeStep - 1) / kStampTimeStep * kStampTimeStep;
}

uint64_t NameHash(const platform::FindData& data) {
    return WString::Hash64(WTextRef(data.name, static_cast<int32_t>(data.nameLength)));
}

uint32_t AttributesOf(WTextRef name) {
    return platform::GetFileAttributes(FileNameOf(name));
}

// Calls visit(entry) for every entry of folder but "." and "..", in name
// order; false when the folder cannot be listed.
template <typename Visit>
bool ForEachEntry(const Path& folder, Visit visit) {
    const WString pattern = Path::CombineCStr(folder, kAllEntries).ToWide();
    platform::FindData data;
    platform::FindHandle find = platform::FindFirstFile(FileNameOf(pattern), &data);
    if (find == nullptr) return false;
    // The find call has already filled data with the first entry, so the body runs before the next
    // one is fetched.
    do {
        if (!IsDotEntry(data)) visit(data);
    } while (platform::FindNextFile(find, &data));
    platform::FindClose(find);
    return true;
}

Path ChildPath(const Path& folder, const platform::FindData& data) {
    Path child(folder);
    child.PushComponent(PathComponent(WString(data.name, static_cast<int32_t>(data.nameLength))));
    return child;
}

// Deletes depth first, because a folder can only be removed once it is empty. Results are not
// collected: an entry that cannot be deleted keeps its folder and the folders above it in place,
// while the rest of the tree still goes.
void RemoveTree(const Path& folder, bool forced) {
    ForEachEntry(folder, [&](const platform::FindData& data) {
        const Path child = ChildPath(folder, data);
        // A link goes itself; what it points at is not part of the tree.
        if (IsFolder(data) && !IsLink(data)) {
            RemoveTree(child, forced);
        } else if (forced) {
            DeleteFileForced(child);
        } else {
            DeletePathFile(child);
        }
    });
    platform::RemoveDirectory(FileNameOf(folder.ToWide()));
}

}  // namespace

bool FileExistsW(WTextRef name) {
    // The invalid value must be tested apart from the folder bit, since a missing name yields a
    // value and not an error code.
    const uint32_t attributes = AttributesOf(name);
    return attributes != platform::kInvalidFileAttributes &&
           (attributes & platform::kAttributeDirectory) == 0;
}

bool FileExists(const Path& path) {
    return FileExistsW(path.ToWide().View());
}

bool PathExistsW(WTextRef name) {
    return AttributesOf(name) != platform::kInvalidFileAttributes;
}

bool PathExists(const Path& path) {
    return PathExistsW(path.ToWide().View());
}

bool FolderExistsW(WTextRef name) {
    const uint32_t attributes = AttributesOf(name);
    return attributes != platform::kInvalidFileAttributes &&
           (attributes & platform::kAttributeDirectory) != 0;
}

// Reads the time from the folder listing, without opening the file. The result is 0 when nothing
// matches.
uint64_t FindFileWriteTime(WTextRef name) {
    platform::FindData data;
    platform::FindHandle find = platform::FindFirstFile(FileNameOf(name), &data);
    if (find == nullptr) return 0;
    platform::FindClose(find);
    return data.lastWriteTime;
}

uint64_t GetStreamWriteTime(WinFileStream& stream) {
    uint64_t lastWrite = 0;
    platform::GetFileTime(stream.handle, nullptr, nullptr, &lastWrite);
    return lastWrite;
}

void SetFileWriteTime(WTextRef name, uint64_t fileTime) {
    platform::FileHandle file =
        platform::CreateFile(FileNameOf(name), platform::kGenericRead | platform::kGenericWrite,
                             platform::kShareRead | platform::kShareWrite, platform::kOpenExisting,
                             platform::kFlagSequentialScan);
    // A file that is missing or cannot be opened is left alone without a report, and the open mode
    // never creates one.
    if (file == nullptr) return;
    // The null arguments leave the creation and access times as they are.
    platform::SetFileTime(file, nullptr, nullptr, &fileTime);
    platform::FlushFileBuffers(file);
    platform::CloseHandle(file);
}

uint64_t FileStampFromFindData(const platform::FindData& data, bool withName) {
    const uint64_t stamp = RoundToStampStep(data.lastWriteTime);
    // With the name mixed in, a renamed file gets another stamp even though its write time is the
    // same.
    return withName ? stamp ^ NameHash(data) : stamp;
}

// Adds three parts: the rounded write time, the hash of the relative path and the low 32 bits of
// the size. A file of 4 GiB + 5 bytes therefore contributes 5 for its size.
uint64_t FileEntryStamp(const platform::FindData& data, const Path& relative) {
    return FileStampFromFindData(data, false) + WString::Hash64(relative.ToWide().View()) +
           (data.fileSize & 0xFFFFFFFFu);
}

uint64_t GetFileStamp(const Path& path, bool withName) {
    const WString name = path.ToWide();
    platform::FindData data;
    platform::FindHandle find = platform::FindFirstFile(FileNameOf(name), &data);
    if (find == nullptr) return 0;
    platform::FindClose(find);
    return FileStampFromFindData(data, withName);
}

bool DeletePathFile(const Path& path) {
    return platform::DeleteFile(FileNameOf(path.ToWide()));
}

bool DeleteFileForced(const Path& path) {
    const WString name = path.ToWide();
    // A read-only file refuses deletion, so its attributes are cleared first. They are not put
    // back if the deletion fails.
    platform::SetFileAttributes(FileNameOf(name), 0);
    if (platform::DeleteFile(FileNameOf(name))) return true;
    // Fetched at once, before another system call can replace it. A file that is already gone
    // counts as deleted.
    const uint32_t error = platform::GetLastError();
    if (error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound) {
        return true;
    }
    char reason[256];
    const size_t reasonLength = platform::FormatSystemReason(error, reason, sizeof(reason));
    TextBuilder message;
    message.SetFormat("Error deleting %s\n\n%s");
    message.ArgText(path.ToString())
        .ArgText(TextRef(reason, static_cast<int32_t>(reasonLength), 0));
    LogLine(kLogError, message.Data());
    return false;
}

bool CreateParentFolders(const Path& path) {
    // The last component is the file and is not created. For a path of four components of which
    // only the first exists, i stops at 1 and the loop below creates the heads of length 2 and 3.
    int i = path.count - 1;
    while (i >= 1 && !PathExistsW(path.Head(i).ToWide().View())) --i;
    // The deepest part that exists must be a folder: a file there blocks.
    if (i < 1 || !FolderExistsW(path.Head(i).ToWide().View())) return false;
    // Goes from the outside in, as each call creates a single level. A failure stops the loop and
    // leaves the folders made so far.
    for (int j = i + 1; j <= path.count - 1; ++j) {
        if (!platform::CreateDirectory(FileNameOf(path.Head(j).ToWide()))) return false;
    }
    return true;
}

bool CreateFolderPath(const Path& path) {
    if (path.count == 0) return false;
    // Unlike CreateParentFolders, this counts the last component as a folder too. If the whole
    // path already exists as a folder, i equals count, nothing is created and the result is true.
    int i = path.count;
    while (i >= 1 && !PathExistsW(path.Head(i).ToWide().View())) --i;
    if (i < 1 || !FolderExistsW(path.Head(i).ToWide().View())) return false;
    for (int j = i + 1; j <= path.count; ++j) {
        if (!platform::CreateDirectory(FileNameOf(path.Head(j).ToWide()))) return false;
    }
    return true;
}

WinFileStream* CreateFileForWrite(const Path& path) {
    if (!CreateParentFolders(path)) return nullptr;
    return ReplaceFileStream(path.ToWide().View());
}

void RemoveFolderTree(const Path& folder) {
    RemoveTree(folder, false);
}

void RemoveFolderTreeForced(const Path& folder) {
    RemoveTree(folder, true);
}

bool LinksBackInto(const platform::FindData& data, const FolderTrail* trail) {
    // A folder reached through a link to a folder above the walk's own is
    // no link itself, yet may be one the walk is inside.
    if (!IsFolder(data)) return false;
    for (; trail != nullptr; trail = trail->outer) {
        // Both ids have to match, because a file id is unique only within its volume.
        if (trail->volumeId == data.volumeId && trail->fileId == data.fileId) return true;
    }
    return false;
}

FolderTrail FolderTrailOf(const Path& folder) {
    platform::FindData data;
    platform::FindHandle find = platform::FindFirstFile(FileNameOf(folder.ToWide()), &data);
    // The empty trail has ids of 0; the walk then still starts and adds its sub-folders to it.
    if (find == nullptr) return FolderTrail{};
    platform::FindClose(find);
    return FolderTrail{data.volumeId, data.fileId, nullptr};
}

namespace {

uint64_t LatestWriteTime(const Path& folder, const FolderTrail* trail) {
    uint64_t latest = 0;
    ForEachEntry(folder, [&](const platform::FindData& data) {
        if (LinksBackInto(data, trail)) return;
        uint64_t time = data.lastWriteTime;
        if (IsFolder(data)) {
            // Lives on this call's stack and points at the outer trail, which is valid because the
            // recursion returns before either goes away.
            const FolderTrail inner{data.volumeId, data.fileId, trail};
            // Replaces the folder's own write time, so only what lies inside counts; an empty
            // sub-folder gives 0.
            time = LatestWriteTime(ChildPath(folder, data), &inner);
        }
        if (time > latest) latest = time;
    });
    return latest;
}

// The names of all entries and of the sub-folders' stamps are XORed; the
// files' rounded write times are summed, then folded in. The result is
// rotated by the depth, so that moving a file between levels changes it. A
// link back into the trail counts by its name alone.
uint64_t StampOf(const Path& folder, int depth, const FolderTrail* trail) {
    uint64_t stamp = 0;
    uint64_t sum = 0;
    const bool listed = ForEachEntry(folder, [&](const platform::FindData& data) {
        stamp ^= NameHash(data);
        if (LinksBackInto(data, trail)) return;
        if (IsFolder(data)) {
            const FolderTrail inner{data.volumeId, data.fileId, trail};
            stamp ^= StampOf(ChildPath(folder, data), depth + 1, &inner);
        } else {
            // A sum, because equal times would cancel under XOR: two files with time T give 2T and
            // not 0.
            sum += RoundToStampStep(data.lastWriteTime);
        }
    });
    if (!listed) return 0;
    const uint64_t value = stamp ^ sum;
    // At the top level 0 is kept for a folder that cannot be listed, so an empty folder gives 1.
    // Deeper levels may return 0, which changes nothing in the parent's XOR.
    if (value == 0 && depth == 0) return 1;
    return RotateLeft64(value, static_cast<unsigned>(depth));
}

}  // namespace

uint64_t FolderLatestWriteTime(const Path& folder) {
    const FolderTrail root = FolderTrailOf(folder);
    return LatestWriteTime(folder, &root);
}

// A nonzero starting depth rotates the result as if the folder lay that many levels down, and also
// lets an empty folder return 0.
uint64_t FolderStamp(const Path& folder, int depth) {
    const FolderTrail root = FolderTrailOf(folder);
    return StampOf(folder, depth, &root);
}

uint64_t FileListStamp(const PathArray& entries, const Path& base) {
    uint64_t result = 0;
    for (const Path& entry : entries) {
        const WString name = Path::CombinePath(base, entry).ToWide();
        platform::FindData data;
        platform::FindHandle find = platform::FindFirstFile(FileNameOf(name), &data);
        // Missing entries add nothing, so a list with no existing file gives 0.
        if (find == nullptr) continue;
        platform::FindClose(find);
        const uint64_t s = FileEntryStamp(data, entry);
        // XOR makes the result independent of the list's order, and an entry listed twice cancels
        // itself. The rotation follows the depth: an entry of three components is rotated by 2,
        // one of a single component not at all.
        result ^= RotateLeft64(s, static_cast<unsigned>(entry.count > 0 ? entry.count - 1 : 0));
    }
    return result;
}

// Creates no folders, so the parent has to exist; CreateFileForWrite makes it first.
WinFileStream* CreateWriteStream(const Path& path) {
    return ReplaceFileStream(path.ToWide().View());
}

uint64_t GetFileTime64(const Path& path) {
    return FindFileWriteTime(path.ToWide().View());
}

}  // namespace runtime
