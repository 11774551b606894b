// Operations on names: attributes, deleting files, creating and removing
// folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/files_internal.h"

namespace platform {

using files_internal::PreparePath;
using files_internal::SetErrorFromErrno;

namespace {

// Prepares a name that must exist; false with the error set otherwise.
bool PrepareExisting(FileName name, char* path) {
    bool exists = false;
    // A failure inside PreparePath returns at once; a name that was prepared but has nothing
    // behind it gets its error on the next line.
    if (!PreparePath(name, path, kMaxSystemPath, &exists)) return false;
    if (!exists) SetErrorFromErrno(ENOENT, path);
    return exists;
}

}  // namespace

uint32_t GetFileAttributes(FileName name) {
    char path[kMaxSystemPath];
    if (!PrepareExisting(name, path)) return kInvalidFileAttributes;
    struct statx info;
    bool link = false;
    if (!files_internal::StatEntry(AT_FDCWD, path, &info, &link)) {
        SetErrorFromErrno(errno, path);
        return kInvalidFileAttributes;
    }
    return files_internal::AttributesOf(info, link);
}

bool SetFileAttributes(FileName name, uint32_t attributes) {
    char path[kMaxSystemPath];
    if (!PrepareExisting(name, path)) return false;
    struct stat st;
    // lstat looks at a link itself, so a link fails the regular-file test below and is left alone
    // with success.
    if (lstat(path, &st) != 0) {
        SetErrorFromErrno(errno, path);
        return false;
    }
    // The read-only attribute of a folder changes nothing on the system
    // either; that of a link is the link's own, never its target's.
    if (!S_ISREG(st.st_mode)) return true;
    mode_t mode = st.st_mode & 07777;
    // Setting read-only drops all three write bits, clearing it gives back the owner's alone: 0666
    // becomes 0444 when set and 0644 when cleared. Other attribute bits are ignored.
    if ((attributes & kAttributeReadOnly) != 0) {
        mode &= static_cast<mode_t>(~0222);
    } else if (files_internal::IsReadOnlyMode(st.st_mode)) {
        mode |= S_IWUSR;
    }
    // An unchanged mode skips chmod, which would fail for a caller who doesn't own the file.
    if (mode != (st.st_mode & 07777) && chmod(path, mode) != 0) {
        SetErrorFromErrno(errno, path);
        return false;
    }
    return true;
}

bool DeleteFile(FileName name) {
    char path[kMaxSystemPath];
    if (!PrepareExisting(name, path)) return false;
    struct stat st;
    if (lstat(path, &st) != 0) {
        SetErrorFromErrno(errno, path);
        return false;
    }
    // unlink needs write permission on the folder, not on the file, so without this test a
    // read-only file would be deleted. A link to a folder isn't a folder to lstat and is removed
    // as a link.
    if (S_ISDIR(st.st_mode) || files_internal::IsReadOnlyMode(st.st_mode)) {
        SetLastError(kErrorAccessDenied);
        return false;
    }
    if (unlink(path) != 0) {
        SetErrorFromErrno(errno, path);
        return false;
    }
    return true;
}

bool CreateDirectory(FileName name) {
    char path[kMaxSystemPath];
    bool exists = false;
    if (!PreparePath(name, path, sizeof(path), &exists)) return false;
    if (exists) {
        SetLastError(kErrorAlreadyExists);
        return false;
    }
    if (mkdir(path, 0777) != 0) {
        // The name can appear between the check above and mkdir, so EEXIST gives the same error as
        // the early test. Missing parents aren't created; they end as kErrorPathNotFound.
        if (errno == EEXIST) {
            SetLastError(kErrorAlreadyExists);
        } else if (errno == ENOENT || errno == ENOTDIR) {
            SetLastError(kErrorPathNotFound);
        } else {
            SetErrorFromErrno(errno, path);
        }
        return false;
    }
    return true;
}

bool RemoveDirectory(FileName name) {
    char path[kMaxSystemPath];
    if (!PrepareExisting(name, path)) return false;
    // rmdir doesn't follow links, so a link to a folder ends as ENOTDIR. POSIX lets a folder with
    // entries fail with either ENOTEMPTY or EEXIST, hence the pair below.
    if (rmdir(path) != 0) {
        if (errno == ENOTDIR) {
            SetLastError(kErrorDirectory);
        } else if (errno == ENOTEMPTY || errno == EEXIST) {
            SetLastError(kErrorDirNotEmpty);
        } else {
            SetErrorFromErrno(errno, path);
        }
        return false;
    }
    return true;
}

}  // namespace platform
