// File handles: opening with the system's dispositions, transfers, position,
// size, times, and the atomic replacement of whole files.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/files/files_internal.h"

namespace platform {

using files_internal::SetErrorFromErrno;

// One open file. The record owns path and temporary, which FreeRecord deletes, and ValidHandle
// refuses a record whose fd is -1. OpenReplacement sets replace, and CloseHandle then ends in
// CommitReplacement instead of a plain close.
struct FileRecord {
    int fd = -1;
    uint32_t access = 0;
    bool deleteOnClose = false;
    // Atomic replacement: writes go to temporary, which becomes path at the
    // close unless a write failed (failure holds the first error).
    bool replace = false;
    // Set by WriteFile or FlushFileBuffers and not cleared, so a later successful write can't make
    // a damaged copy look complete.
    bool failed = false;
    uint32_t failure = kErrorSuccess;
    char* path = nullptr;  // the system path opened (or to be replaced)
    char* temporary = nullptr;
};

namespace {

// Bytes that may still pass before a fault is simulated, shared by all handles; -1 turns the limit
// off.
std::atomic<int64_t> g_writeFaultBudget{-1};
std::atomic<int64_t> g_readFaultBudget{-1};
// Together with the process id this keeps temporary names apart when several replacements of one
// target run at once.
std::atomic<uint32_t> g_temporaryCounter{0};

char* CopyText(const char* text) {
    const size_t n = strlen(text) + 1;
    char* copy = new char[n];
    memcpy(copy, text, n);
    return copy;
}

// Closes nothing: callers deal with fd first. temporary may be null, which delete[] accepts.
void FreeRecord(FileRecord* file) {
    delete[] file->path;
    delete[] file->temporary;
    delete file;
}

// Catches null and a record without a descriptor. It reads the record, so a handle must not be
// used after CloseHandle or AbandonFile has freed it.
bool ValidHandle(FileHandle file) {
    if (file != nullptr && file->fd >= 0) return true;
    SetLastError(kErrorInvalidHandle);
    return false;
}

// Creates a temporary file beside target for a replacement; returns its
// descriptor and path, or -1.
int CreateTemporaryBeside(const char* target, int openFlags, char* temporary) {
    const char* slash = strrchr(target, '/');
    // The folder part keeps its slash, so the temporary lands in the target's folder; rename can't
    // cross file systems. For target /d/a.txt, process id 0x1a2b and serial 0 the name is
    // /d/.a.txt.~1a2b-0.
    const size_t folderLength = slash != nullptr ? static_cast<size_t>(slash - target) + 1 : 0;
    const char* base = target + folderLength;
    // Keep the name well below the component limit whatever the target's.
    constexpr size_t kKeptBaseBytes = 200;
    const size_t baseLength = strnlen(base, kKeptBaseBytes);
    const unsigned pid = static_cast<unsigned>(getpid());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const unsigned serial = g_temporaryCounter.fetch_add(1);
        char suffix[40];
        const int suffixLength = snprintf(suffix, sizeof(suffix), ".~%x-%x", pid, serial);
        if (folderLength + 1 + baseLength + static_cast<size_t>(suffixLength) + 1 >
            kMaxSystemPath) {
            errno = ENAMETOOLONG;
            return -1;
        }
        char* p = temporary;
        memcpy(p, target, folderLength);
        p += folderLength;
        *p++ = '.';
        memcpy(p, base, baseLength);
        p += baseLength;
        memcpy(p, suffix, static_cast<size_t>(suffixLength) + 1);
        // O_EXCL makes open refuse a name already taken, so an existing file is not written over;
        // that case alone is worth another serial.
        const int fd = open(temporary, openFlags | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// Opens a temporary in place of the target, whose content stays untouched until CommitReplacement.
// existing holds values only when exists is true.
FileHandle OpenReplacement(const char* path, uint32_t access, bool exists,
                           const struct stat& existing) {
    const char* slash = strrchr(path, '/');
    if (slash != nullptr && slash != path) {
        char folder[kMaxSystemPath];
        const size_t length = static_cast<size_t>(slash - path);
        memcpy(folder, path, length);
        folder[length] = 0;
        struct stat st;
        if (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)) {
            SetLastError(kErrorPathNotFound);
            return nullptr;
        }
    }
    char temporary[kMaxSystemPath];
    const int openFlags = (access & kGenericRead) != 0 ? O_RDWR : O_WRONLY;
    const int fd = CreateTemporaryBeside(path, openFlags, temporary);
    if (fd < 0) {
        SetErrorFromErrno(errno, path);
        return nullptr;
    }
    // The new file keeps the permissions of the one it replaces.
    if (exists) fchmod(fd, existing.st_mode & 07777);
    auto* file = new FileRecord;
    file->fd = fd;
    file->access = access;
    file->replace = true;
    file->path = CopyText(path);
    file->temporary = CopyText(temporary);
    // A success that still sets an error code: kErrorAlreadyExists tells the caller that a file
    // was there.
    SetLastError(exists ? kErrorAlreadyExists : kErrorSuccess);
    return file;
}

// rename changes the folder, and a crash may lose that change unless the folder itself is synced.
// Failures here are ignored, since the replacement has already happened.
void SyncFolderOf(const char* path) {
    const char* slash = strrchr(path, '/');
    char folder[kMaxSystemPath];
    if (slash == nullptr) {
        strcpy(folder, ".");
    } else {
        const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
        memcpy(folder, path, length);
        folder[length] = 0;
    }
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

bool CommitReplacement(FileRecord* file) {
    bool ok = !file->failed;
    uint32_t error = file->failure;
    // Data must reach the disk before the rename, or a crash could leave the target's name on an
    // incomplete file.
    if (ok && fsync(file->fd) != 0) {
        ok = false;
        error = files_internal::ErrorFromErrno(errno);
    }
    if (close(file->fd) != 0 && ok) {
        ok = false;
        error = files_internal::ErrorFromErrno(errno);
    }
    file->fd = -1;
    // rename swaps the name in one step, so others who open it get the old file or the new one,
    // never a mixture.
    if (ok && rename(file->temporary, file->path) != 0) {
        ok = false;
        error = files_internal::ErrorFromErrno(errno);
    }
    if (ok) {
        SyncFolderOf(file->path);
    } else {
        unlink(file->temporary);
        SetLastError(error);
    }
    return ok;
}

}  // namespace

FileHandle CreateFile(FileName name, uint32_t access, uint32_t shareMode, uint32_t disposition,
                      uint32_t flags) {
    // The range test needs kCreateNew to be the lowest disposition and kTruncateExisting the
    // highest. An atomic replacement writes a whole new file, so it goes only with kCreateAlways
    // and write access.
    if (disposition < kCreateNew || disposition > kTruncateExisting ||
        (disposition == kTruncateExisting && (access & kGenericWrite) == 0) ||
        ((flags & kFlagReplaceAtomically) != 0 &&
         (disposition != kCreateAlways || (access & kGenericWrite) == 0))) {
        SetLastError(kErrorInvalidParameter);
        return nullptr;
    }
    char path[kMaxSystemPath];
    bool exists = false;
    if (!files_internal::PreparePath(name, path, sizeof(path), &exists)) return nullptr;

    struct stat existing;
    if (exists && stat(path, &existing) != 0) exists = false;
    if (exists) {
        if (disposition == kCreateNew) {
            SetLastError(kErrorFileExists);
            return nullptr;
        }
        // kCreateAlways and kTruncateExisting empty the file whatever access was asked for, so
        // both count as writing when the file is read-only.
        const bool writes = (access & kGenericWrite) != 0 || disposition == kCreateAlways ||
                            disposition == kTruncateExisting;
        if (S_ISDIR(existing.st_mode) ||
            (writes && files_internal::IsReadOnlyMode(existing.st_mode))) {
            SetLastError(kErrorAccessDenied);
            return nullptr;
        }
    } else if (disposition == kOpenExisting || disposition == kTruncateExisting) {
        SetErrorFromErrno(ENOENT, path);
        return nullptr;
    }

    if ((flags & kFlagReplaceAtomically) != 0) {
        return OpenReplacement(path, access, exists, existing);
    }

    // O_TRUNC is not used: it would empty the file before flock has shown whether another handle
    // holds it.
    const bool truncates = disposition == kCreateAlways || disposition == kTruncateExisting;
    int openFlags = O_CLOEXEC;
    // ftruncate needs a writable descriptor, so kCreateAlways with read access alone still opens
    // O_RDWR; the access check in WriteFile then refuses the caller's writes.
    if ((access & kGenericWrite) != 0 || truncates) {
        openFlags |=
            (access & kGenericRead) != 0 || (access & kGenericWrite) == 0 ? O_RDWR : O_WRONLY;
    } else {
        openFlags |= O_RDONLY;
    }
    if (disposition == kCreateNew) openFlags |= O_CREAT | O_EXCL;
    if (disposition == kCreateAlways || disposition == kOpenAlways) openFlags |= O_CREAT;

    const int fd = open(path, openFlags, 0666);
    if (fd < 0) {
        SetErrorFromErrno(errno, path);
        return nullptr;
    }
    // Sharing is checked before anything changes, as the system does.
    if (flock(fd, (shareMode == 0 ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        close(fd);
        SetLastError(kErrorSharingViolation);
        return nullptr;
    }
    if (truncates && exists && ftruncate(fd, 0) != 0) {
        SetErrorFromErrno(errno, path);
        close(fd);
        return nullptr;
    }
    if ((flags & kFlagSequentialScan) != 0) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    auto* file = new FileRecord;
    file->fd = fd;
    file->access = access;
    file->deleteOnClose = (flags & kFlagDeleteOnClose) != 0;
    file->path = CopyText(path);
    const bool reportsExisting = disposition == kCreateAlways || disposition == kOpenAlways;
    SetLastError(reportsExisting && exists ? kErrorAlreadyExists : kErrorSuccess);
    return file;
}

// Loops until count bytes are read or the file ends, so a short count with success means the end
// was reached. After a failed read transferred still tells how many bytes did arrive.
bool ReadFile(FileHandle file, void* buffer, uint32_t count, uint32_t* transferred) {
    uint32_t done = 0;
    if (transferred != nullptr) *transferred = 0;
    if (!ValidHandle(file)) return false;
    if ((file->access & kGenericRead) == 0) {
        SetLastError(kErrorAccessDenied);
        return false;
    }
    uint32_t allowed = count;
    const int64_t budget = g_readFaultBudget.load();
    if (budget >= 0) {
        // Budget 10 and count 16 give allowed 10 and leave 0; the read delivers 10 bytes and then
        // fails with kErrorReadFault. If the file ends after 6 bytes, the end is reported and no
        // fault, though the budget still shrinks by 10.
        if (static_cast<uint64_t>(budget) < count) allowed = static_cast<uint32_t>(budget);
        g_readFaultBudget.store(budget - allowed);
    }
    auto* bytes = static_cast<char*>(buffer);
    bool ok = true;
    while (done < allowed) {
        const ssize_t n = read(file->fd, bytes + done, allowed - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            SetLastError(errno == EIO ? kErrorReadFault : files_internal::ErrorFromErrno(errno));
            ok = false;
            break;
        }
        if (n == 0) break;
        done += static_cast<uint32_t>(n);
    }
    if (ok && allowed < count && done == allowed) {
        SetLastError(kErrorReadFault);
        ok = false;
    }
    if (transferred != nullptr) *transferred = done;
    if (ok) SetLastError(kErrorSuccess);
    return ok;
}

bool WriteFile(FileHandle file, const void* buffer, uint32_t count, uint32_t* transferred) {
    uint32_t done = 0;
    if (transferred != nullptr) *transferred = 0;
    if (!ValidHandle(file)) return false;
    if ((file->access & kGenericWrite) == 0) {
        SetLastError(kErrorAccessDenied);
        return false;
    }
    uint32_t allowed = count;
    const int64_t budget = g_writeFaultBudget.load();
    if (budget >= 0) {
        if (static_cast<uint64_t>(budget) < count) allowed = static_cast<uint32_t>(budget);
        g_writeFaultBudget.store(budget - allowed);
    }
    const auto* bytes = static_cast<const char*>(buffer);
    uint32_t error = kErrorSuccess;
    while (done < allowed) {
        const ssize_t n = write(file->fd, bytes + done, allowed - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? files_internal::ErrorFromErrno(errno) : kErrorDiskFull;
            break;
        }
        done += static_cast<uint32_t>(n);
    }
    // done is below count here when the budget cut the write short, which is reported like a full
    // disk.
    if (error == kErrorSuccess && done < count) error = kErrorDiskFull;
    if (transferred != nullptr) *transferred = done;
    if (error != kErrorSuccess) {
        // Keeps the first failure, so the close drops the temporary and the target stays as it
        // was.
        if (file->replace && !file->failed) {
            file->failed = true;
            file->failure = error;
        }
        SetLastError(error);
        return false;
    }
    return true;
}

bool SetFilePointerEx(FileHandle file, int64_t distance, uint32_t origin, uint64_t* newPosition) {
    if (!ValidHandle(file)) return false;
    int whence;
    switch (origin) {
        case kFileBegin:
            whence = SEEK_SET;
            break;
        case kFileCurrent:
            whence = SEEK_CUR;
            break;
        case kFileEnd:
            whence = SEEK_END;
            break;
        default:
            SetLastError(kErrorInvalidParameter);
            return false;
    }
    // Moving past the end is allowed and doesn't change the size; a position before the start
    // makes lseek fail with EINVAL.
    const off_t position = lseek(file->fd, distance, whence);
    if (position < 0) {
        SetLastError(errno == EINVAL ? kErrorNegativeSeek : files_internal::ErrorFromErrno(errno));
        return false;
    }
    if (newPosition != nullptr) *newPosition = static_cast<uint64_t>(position);
    return true;
}

// Measures the open descriptor, so for a replacement this is the size of the new content so far,
// not the target's.
bool GetFileSizeEx(FileHandle file, uint64_t* size) {
    if (!ValidHandle(file)) return false;
    struct stat st;
    if (fstat(file->fd, &st) != 0) {
        SetErrorFromErrno(errno, nullptr);
        return false;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

bool FlushFileBuffers(FileHandle file) {
    if (!ValidHandle(file)) return false;
    if ((file->access & kGenericWrite) == 0) {
        SetLastError(kErrorAccessDenied);
        return false;
    }
    if (fdatasync(file->fd) != 0) {
        // A pipe or device that takes no flush has nothing to lose.
        if (errno == EINVAL) return true;
        // Write-back errors are reported once per open file: a replacement
        // whose flush failed is not committed by its close either.
        const uint32_t error = files_internal::ErrorFromErrno(errno);
        if (file->replace && !file->failed) {
            file->failed = true;
            file->failure = error;
        }
        SetLastError(error);
        return false;
    }
    return true;
}

bool GetFileTime(FileHandle file, uint64_t* creation, uint64_t* lastAccess, uint64_t* lastWrite) {
    if (!ValidHandle(file)) return false;
    struct statx info;
    // The empty path with AT_EMPTY_PATH asks about the descriptor itself, so a renamed or deleted
    // file still answers.
    if (statx(file->fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) {
        SetErrorFromErrno(errno, nullptr);
        return false;
    }
    if (creation != nullptr) {
        *creation = files_internal::FileTimeOf((info.stx_mask & STATX_BTIME) != 0 ? info.stx_btime
                                                                                  : info.stx_mtime);
    }
    if (lastAccess != nullptr) *lastAccess = files_internal::FileTimeOf(info.stx_atime);
    if (lastWrite != nullptr) *lastWrite = files_internal::FileTimeOf(info.stx_mtime);
    return true;
}

bool SetFileTime(FileHandle file, const uint64_t* creation, const uint64_t* lastAccess,
                 const uint64_t* lastWrite) {
    if (!ValidHandle(file)) return false;
    struct timespec times[2];
    const uint64_t* wanted[2] = {lastAccess, lastWrite};
    for (int i = 0; i < 2; ++i) {
        // Null and 0 both mean leave this time alone; UTIME_OMIT does that for one time without
        // affecting the other.
        if (wanted[i] == nullptr || *wanted[i] == 0) {
            times[i].tv_sec = 0;
            times[i].tv_nsec = UTIME_OMIT;
        } else {
            int64_t seconds;
            uint32_t nanoseconds;
            FileTimeToUnix(*wanted[i], &seconds, &nanoseconds);
            times[i].tv_sec = seconds;
            times[i].tv_nsec = nanoseconds;
        }
    }
    if (futimens(file->fd, times) != 0) {
        SetErrorFromErrno(errno, nullptr);
        return false;
    }
    return true;
}

// Once past the handle check, the record is freed whether or not the close succeeds, so there is
// no handle left to retry with. For a replacement, false means the target was not replaced.
bool CloseHandle(FileHandle file) {
    if (!ValidHandle(file)) return false;
    bool ok;
    if (file->replace) {
        ok = CommitReplacement(file);
    } else {
        // The name is removed while the descriptor is still open and holds its lock.
        if (file->deleteOnClose) unlink(file->path);
        ok = close(file->fd) == 0;
        if (!ok) SetErrorFromErrno(errno, nullptr);
    }
    FreeRecord(file);
    return ok;
}

// Drops a replacement without committing it, so the target keeps its old content. Other handles
// have no temporary to discard and close normally.
bool AbandonFile(FileHandle file) {
    if (!ValidHandle(file)) return false;
    if (!file->replace) return CloseHandle(file);
    close(file->fd);
    unlink(file->temporary);
    FreeRecord(file);
    return true;
}

// Either the whole of data becomes the file or the old content stays. A size of 0 skips the loop
// and commits an empty file.
bool ReplaceFileContents(FileName name, const void* data, size_t size) {
    FileHandle file = CreateFile(name, kGenericWrite, 0, kCreateAlways,
                                 kFlagSequentialScan | kFlagReplaceAtomically);
    if (file == nullptr) return false;
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // WriteFile counts in 32 bits, so larger data goes in pieces: 0x50000000 bytes are written
        // as 0x40000000 and then 0x10000000.
        const uint32_t chunk = size > 0x40000000u ? 0x40000000u : static_cast<uint32_t>(size);
        uint32_t written = 0;
        if (!WriteFile(file, bytes, chunk, &written)) {
            // Saved across the cleanup, so the caller sees why the write failed.
            const uint32_t error = GetLastError();
            AbandonFile(file);
            SetLastError(error);
            return false;
        }
        bytes += chunk;
        size -= chunk;
    }
    return CloseHandle(file);
}

// The text belongs to the record and is freed with it. For a replacement it is the target's path,
// not the temporary's.
const char* FilePathOf(FileHandle file) {
    return file != nullptr ? file->path : nullptr;
}

int files_internal::FileDescriptorOf(FileHandle file) {
    return file != nullptr ? file->fd : -1;
}

// Any negative value becomes -1 and lifts the limit; 0 makes nonempty writes fail until the budget
// is set again.
void SetWriteFaultAfter(int64_t bytes) {
    g_writeFaultBudget.store(bytes < 0 ? -1 : bytes);
}

void SetReadFaultAfter(int64_t bytes) {
    g_readFaultBudget.store(bytes < 0 ? -1 : bytes);
}

}  // namespace platform
