// Names: UTF-16 to system bytes and back, the system path of a name, the
// case-insensitive fall-back with its folder listing cache, and the error
// codes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "platform/files/files_internal.h"
#include "platform/kernel/kernel.h"

namespace platform {

FileName::FileName(const char16_t* zeroTerminated) : units(zeroTerminated), length(0) {
    if (zeroTerminated != nullptr) {
        while (zeroTerminated[length] != 0) ++length;
    }
}

namespace {

thread_local uint32_t t_lastError = kErrorSuccess;

// Units 0xFF80-0xFFFF stand for the raw bytes 0x80-0xFF.
constexpr char16_t kRawByteUnits = 0xFF00;
constexpr char16_t kFirstRawByteUnit = 0xFF80;

bool IsHighSurrogate(uint32_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(uint32_t u) {
    return u >= 0xDC00 && u <= 0xDFFF;
}
bool IsContinuation(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Decodes one well-formed UTF-8 sequence at bytes[i] (three-byte encodings
// of surrogates included); returns its length, or 0 when it is not one.
size_t DecodeSequence(const unsigned char* bytes, size_t count, size_t i, uint32_t* codePoint) {
    const unsigned char lead = bytes[i];
    size_t length;
    uint32_t cp;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        cp = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        cp = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > count) return 0;
    for (size_t k = 1; k < length; ++k) {
        if (!IsContinuation(bytes[i + k])) return 0;
        cp = (cp << 6) | (bytes[i + k] & 0x3F);
    }
    // Overlong forms and code points past U+10FFFF are not UTF-8.
    if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    *codePoint = cp;
    return length;
}

}  // namespace

uint32_t GetLastError() {
    return t_lastError;
}
void SetLastError(uint32_t code) {
    t_lastError = code;
}

size_t FormatSystemMessage(uint32_t code, char* out, size_t capacity) {
    struct Known {
        uint32_t code;
        const char* text;
    };
    static const Known kKnown[] = {
        {kErrorSuccess, "The operation completed successfully."},
        {kErrorFileNotFound, "The system cannot find the file specified."},
        {kErrorPathNotFound, "The system cannot find the path specified."},
        {kErrorTooManyOpenFiles, "The system cannot open the file."},
        {kErrorAccessDenied, "Access is denied."},
        {kErrorInvalidHandle, "The handle is invalid."},
        {kErrorNotEnoughMemory,
         "Not enough memory resources are available to process this command."},
        {kErrorWriteFault, "The system cannot write to the specified device."},
        {kErrorReadFault, "The system cannot read from the specified device."},
        {kErrorSharingViolation,
         "The process cannot access the file because it is being used by another process."},
        {kErrorFileExists, "The file exists."},
        {kErrorInvalidParameter, "The parameter is incorrect."},
        {kErrorDiskFull, "There is not enough space on the disk."},
        {kErrorInvalidName, "The filename, directory name, or volume label syntax is incorrect."},
        {kErrorModuleNotFound, "The specified module could not be found."},
        {kErrorAlreadyExists, "Cannot create a file when that file already exists."},
        {kErrorFilenameTooLong, "The filename or extension is too long."},
    };
    if (capacity == 0) return 0;
    for (const Known& known : kKnown) {
        if (known.code != code) continue;
        const int n = snprintf(out, capacity, "%s\r\n", known.text);
        return n < 0 ? 0 : std::min(size_t(n), capacity - 1);
    }
    const int n = snprintf(out, capacity, "Error %u.\r\n", code);
    return n < 0 ? 0 : std::min(size_t(n), capacity - 1);
}

size_t FormatSystemReason(uint32_t code, char* out, size_t capacity) {
    size_t length = FormatSystemMessage(code, out, capacity);
    while (length > 0 && (out[length - 1] == '\n' || out[length - 1] == '\r')) --length;
    if (capacity > 0) out[length] = 0;
    return length;
}

size_t EncodeFileName(const char16_t* units, size_t count, char* out, size_t capacity) {
    size_t used = 0;
    auto put = [&](uint32_t byte) {
        if (used < capacity) out[used] = static_cast<char>(byte);
        ++used;
    };
    for (size_t i = 0; i < count; ++i) {
        uint32_t u = units[i];
        if (u >= kFirstRawByteUnit) {
            put(u & 0xFF);
        } else if (u < 0x80) {
            put(u);
        } else if (u < 0x800) {
            put(0xC0 | (u >> 6));
            put(0x80 | (u & 0x3F));
        } else if (IsHighSurrogate(u) && i + 1 < count && IsLowSurrogate(units[i + 1])) {
            const uint32_t cp = 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
            ++i;
            put(0xF0 | (cp >> 18));
            put(0x80 | ((cp >> 12) & 0x3F));
            put(0x80 | ((cp >> 6) & 0x3F));
            put(0x80 | (cp & 0x3F));
        } else {
            // Lone surrogates keep their three-byte form, so they come back.
            put(0xE0 | (u >> 12));
            put(0x80 | ((u >> 6) & 0x3F));
            put(0x80 | (u & 0x3F));
        }
    }
    return used;
}

size_t DecodeFileName(const char* text, size_t count, char16_t* out, size_t capacity) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    size_t used = 0;
    auto put = [&](uint32_t unit) {
        if (used < capacity) out[used] = static_cast<char16_t>(unit);
        ++used;
    };
    auto putRaw = [&](size_t from, size_t n) {
        for (size_t k = 0; k < n; ++k) put(kRawByteUnits | bytes[from + k]);
    };
    size_t i = 0;
    while (i < count) {
        if (bytes[i] < 0x80) {
            put(bytes[i++]);
            continue;
        }
        uint32_t cp = 0;
        const size_t length = DecodeSequence(bytes, count, i, &cp);
        if (length == 0) {
            putRaw(i, 1);
            i += 1;
            continue;
        }
        if (cp >= kFirstRawByteUnit && cp <= 0xFFFF) {
            // These code points share their units with raw bytes: keep the
            // bytes so that the name comes back unchanged.
            putRaw(i, length);
        } else if (IsHighSurrogate(cp)) {
            // A high surrogate right before a low one would pair up on the
            // way back: keep it as raw bytes.
            uint32_t next = 0;
            const bool pairs = i + length < count &&
                               DecodeSequence(bytes, count, i + length, &next) == 3 &&
                               IsLowSurrogate(next);
            if (pairs) {
                putRaw(i, length);
            } else {
                put(cp);
            }
        } else if (cp > 0xFFFF) {
            put(0xD800 + ((cp - 0x10000) >> 10));
            put(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            put(cp);
        }
        i += length;
    }
    return used;
}

bool SystemPathOf(FileName name, char* out, size_t capacity) {
    const char16_t* u = name.units;
    size_t n = name.length;
    auto isSeparator = [](char16_t c) { return c == u'\\' || c == u'/'; };
    // "\\?\" and "\??\" only say "no further parsing".
    if (n >= 4 && isSeparator(u[0]) && (isSeparator(u[1]) || u[1] == u'?') && u[2] == u'?' &&
        isSeparator(u[3])) {
        u += 4;
        n -= 4;
    }
    if (n == 0) {
        SetLastError(kErrorPathNotFound);
        return false;
    }
    // The system ends a name at a zero byte: a name holding one would stand
    // for the entry its first part names.
    for (size_t i = 0; i < n; ++i) {
        if (u[i] == 0) {
            SetLastError(kErrorInvalidName);
            return false;
        }
    }
    size_t used = 0;
    const bool drive = n >= 2 && u[1] == u':' &&
                       ((u[0] >= u'A' && u[0] <= u'Z') || (u[0] >= u'a' && u[0] <= u'z'));
    if (drive) {
        u += 2;
        n -= 2;
        if (n == 0 || !isSeparator(u[0])) {
            if (capacity > 0) out[0] = '/';
            used = 1;
        }
    }
    used += EncodeFileName(u, n, capacity > used ? out + used : nullptr,
                           capacity > used ? capacity - used : 0);
    if (used + 1 > capacity) {
        SetLastError(kErrorFilenameTooLong);
        return false;
    }
    out[used] = 0;
    // The encoding never makes a 0x5C byte out of anything but "\".
    for (size_t i = 0; i < used; ++i) {
        if (out[i] == '\\') out[i] = '/';
    }
    return true;
}

size_t NameFromSystemPath(const char* path, char16_t* out, size_t capacity) {
    size_t used = 0;
    if (path[0] == '/') {
        const char16_t drive[] = {u'C', u':'};
        for (char16_t unit : drive) {
            if (used < capacity) out[used] = unit;
            ++used;
        }
    }
    used += DecodeFileName(path, strlen(path), capacity > used ? out + used : nullptr,
                           capacity > used ? capacity - used : 0);
    for (size_t i = 0; i < used && i < capacity; ++i) {
        if (out[i] == u'/') out[i] = u'\\';
    }
    return used;
}

// ---------------------------------------------------------------------------
// Times

uint64_t FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds) {
    const int64_t epochSeconds = static_cast<int64_t>(kFileTimeUnixEpoch / kFileTimeTicksPerSecond);
    if (seconds < -epochSeconds) return 0;
    return static_cast<uint64_t>(seconds + epochSeconds) * kFileTimeTicksPerSecond +
           nanoseconds / 100u;
}

void FileTimeToUnix(uint64_t fileTime, int64_t* seconds, uint32_t* nanoseconds) {
    const int64_t epochSeconds = static_cast<int64_t>(kFileTimeUnixEpoch / kFileTimeTicksPerSecond);
    *seconds = static_cast<int64_t>(fileTime / kFileTimeTicksPerSecond) - epochSeconds;
    *nanoseconds = static_cast<uint32_t>(fileTime % kFileTimeTicksPerSecond) * 100u;
}

namespace files_internal {

uint32_t ErrorFromErrno(int error) {
    switch (error) {
        case 0:
            return kErrorSuccess;
        case ENOENT:
            return kErrorFileNotFound;
        case ENOTDIR:
            return kErrorPathNotFound;
        case EACCES:
        case EPERM:
        case EISDIR:
        case EROFS:
        case ETXTBSY:
            return kErrorAccessDenied;
        case EEXIST:
            return kErrorFileExists;
        case ENOTEMPTY:
            return kErrorDirNotEmpty;
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return kErrorDiskFull;
        case ENAMETOOLONG:
            return kErrorFilenameTooLong;
        case EMFILE:
        case ENFILE:
            return kErrorTooManyOpenFiles;
        case ENOMEM:
            return kErrorNotEnoughMemory;
        case EBADF:
            return kErrorInvalidHandle;
        case EXDEV:
            return kErrorNotSameDevice;
        case EWOULDBLOCK:
            return kErrorSharingViolation;
        case EINVAL:
            return kErrorInvalidParameter;
        default:
            return kErrorWriteFault;
    }
}

void SetErrorFromErrno(int error, const char* path) {
    if (error == ENOENT && path != nullptr) {
        // The system tells a missing entry from a missing folder.
        const char* slash = strrchr(path, '/');
        if (slash != nullptr && slash != path) {
            char parent[kMaxSystemPath];
            const size_t length = static_cast<size_t>(slash - path);
            if (length < sizeof(parent)) {
                memcpy(parent, path, length);
                parent[length] = 0;
                struct stat st;
                if (stat(parent, &st) != 0 || !S_ISDIR(st.st_mode)) {
                    SetLastError(kErrorPathNotFound);
                    return;
                }
            }
        }
    }
    SetLastError(ErrorFromErrno(error));
}

uint64_t FileTimeOf(const struct statx_timestamp& time) {
    return FileTimeFromUnix(time.tv_sec, time.tv_nsec);
}

uint32_t AttributesOf(const struct statx& info, bool link) {
    const uint32_t linkBit = link ? kAttributeReparsePoint : 0;
    if (S_ISDIR(info.stx_mode)) return kAttributeDirectory | linkBit;
    uint32_t attributes = kAttributeArchive | linkBit;
    if (IsReadOnlyMode(info.stx_mode)) attributes |= kAttributeReadOnly;
    return attributes;
}

bool StatEntry(int folder, const char* path, struct statx* info, bool* link) {
    constexpr unsigned kMask = STATX_BASIC_STATS | STATX_BTIME;
    if (statx(folder, path, AT_STATX_SYNC_AS_STAT | AT_SYMLINK_NOFOLLOW, kMask, info) != 0) {
        return false;
    }
    *link = S_ISLNK(info->stx_mode);
    if (!*link) return true;
    // A link whose target is gone still is an entry of its folder.
    struct statx target;
    if (statx(folder, path, AT_STATX_SYNC_AS_STAT, kMask, &target) == 0) *info = target;
    return true;
}

// ---------------------------------------------------------------------------
// Folder listings for the case-insensitive fall-back.
//
// A listing is kept per folder (device and inode) and trusted while the
// folder's change time is the one seen before the scan. Change times are
// coarse, so a change right after a scan may keep the old time: a name that
// the listing does not hold is only taken as missing once the folder's change
// time lies well before the scan; otherwise the folder is scanned again. The
// listings live in pages of their own, not in any heap, since any thread may
// drop one that another allocated.

namespace {

constexpr int kCachedFolders = 32;
// Longer than the coarsest time stamps of the file systems in use.
constexpr int64_t kSettleNanoseconds = 2'000'000'000;

struct FolderListing {
    bool used;
    uint64_t lastUse;
    uint64_t device;
    uint64_t inode;
    int64_t changeTime;  // nanoseconds
    int64_t scannedAt;   // wall clock at the start of the scan, nanoseconds
    char* names;         // zero-terminated names back to back
    size_t bytes;
    size_t capacity;
};

FolderListing g_listings[kCachedFolders];
uint64_t g_listingUses = 0;
volatile int32_t g_listingLock = 0;

int64_t Nanoseconds(const struct timespec& t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

int64_t WallClockNanoseconds() {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return Nanoseconds(now);
}

void FreeNames(char* names, size_t capacity) {
    if (names != nullptr) munmap(names, capacity);
}

// Appends a zero-terminated name to a page buffer; false when memory runs out.
bool AppendName(char** names, size_t* bytes, size_t* capacity, const char* name) {
    const size_t length = strlen(name) + 1;
    if (*bytes + length > *capacity) {
        const size_t page = PageSize();
        size_t wanted = *capacity == 0 ? page : *capacity * 2;
        while (wanted < *bytes + length) wanted *= 2;
        void* grown = *names == nullptr ? mmap(nullptr, wanted, PROT_READ | PROT_WRITE,
                                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                                        : mremap(*names, *capacity, wanted, MREMAP_MAYMOVE);
        if (grown == MAP_FAILED) return false;
        *names = static_cast<char*>(grown);
        *capacity = wanted;
    }
    memcpy(*names + *bytes, name, length);
    *bytes += length;
    return true;
}

bool SameNameNoCase(const char* a, const char* b, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Searches a listing; the first match in listing order wins. Call with the
// lock held.
bool SearchListing(const FolderListing& listing, const char* name, size_t length, char* real) {
    const char* p = listing.names;
    const char* end = listing.names + listing.bytes;
    while (p < end) {
        const size_t n = strlen(p);
        if (n == length && SameNameNoCase(p, name, length)) {
            memcpy(real, p, length);
            return true;
        }
        p += n + 1;
    }
    return false;
}

FolderListing* FindListing(uint64_t device, uint64_t inode) {
    for (FolderListing& listing : g_listings) {
        if (listing.used && listing.device == device && listing.inode == inode) return &listing;
    }
    return nullptr;
}

// Scans the folder, looks the name up in the fresh listing and installs it
// (other threads may evict it again at once). False when the folder cannot
// be listed or the name is not there.
bool ScanFolder(const char* folder, const struct stat& seen, const char* name, size_t length,
                char* real) {
    const int64_t scannedAt = WallClockNanoseconds();
    DIR* dir = opendir(folder);
    if (dir == nullptr) return false;
    char* names = nullptr;
    size_t bytes = 0;
    size_t capacity = 0;
    bool complete = true;
    while (struct dirent* entry = readdir(dir)) {
        const char* n = entry->d_name;
        if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
        if (!AppendName(&names, &bytes, &capacity, n)) {
            complete = false;
            break;
        }
    }
    closedir(dir);
    if (!complete) {
        FreeNames(names, capacity);
        return false;
    }
    const FolderListing fresh = {
        true,      0,     seen.st_dev, seen.st_ino, Nanoseconds(seen.st_ctim),
        scannedAt, names, bytes,       capacity};
    const bool found = SearchListing(fresh, name, length, real);

    SpinLock(&g_listingLock);
    FolderListing* slot = FindListing(seen.st_dev, seen.st_ino);
    if (slot == nullptr) {
        slot = &g_listings[0];
        for (FolderListing& listing : g_listings) {
            if (!listing.used) {
                slot = &listing;
                break;
            }
            if (listing.lastUse < slot->lastUse) slot = &listing;
        }
    }
    char* oldNames = slot->used ? slot->names : nullptr;
    const size_t oldCapacity = slot->used ? slot->capacity : 0;
    *slot = fresh;
    slot->lastUse = ++g_listingUses;
    SpinUnlock(&g_listingLock);
    FreeNames(oldNames, oldCapacity);
    return found;
}

enum class Lookup { Found, Missing, Unknown };

Lookup LookUpCached(const struct stat& seen, const char* name, size_t length, char* real) {
    SpinLock(&g_listingLock);
    Lookup result = Lookup::Unknown;
    FolderListing* listing = FindListing(seen.st_dev, seen.st_ino);
    if (listing != nullptr && listing->changeTime == Nanoseconds(seen.st_ctim)) {
        listing->lastUse = ++g_listingUses;
        if (SearchListing(*listing, name, length, real)) {
            result = Lookup::Found;
        } else if (listing->changeTime < listing->scannedAt - kSettleNanoseconds) {
            result = Lookup::Missing;
        }
    }
    SpinUnlock(&g_listingLock);
    return result;
}

}  // namespace

bool FindNameInFolder(const char* folder, const char* name, size_t length, char* real,
                      bool rescan) {
    const char* listed = folder[0] != 0 ? folder : ".";
    struct stat seen;
    if (stat(listed, &seen) != 0 || !S_ISDIR(seen.st_mode)) return false;
    if (!rescan) {
        switch (LookUpCached(seen, name, length, real)) {
            case Lookup::Found:
                return true;
            case Lookup::Missing:
                return false;
            case Lookup::Unknown:
                break;
        }
    }
    return ScanFolder(listed, seen, name, length, real);
}

bool ResolveCaseInPlace(char* path) {
    struct stat st;
    if (lstat(path, &st) == 0) return true;
    if (errno != ENOENT) return false;

    const size_t length = strlen(path);
    size_t pos = 0;
    while (pos < length) {
        while (pos < length && path[pos] == '/') ++pos;
        if (pos >= length) break;
        const size_t start = pos;
        while (pos < length && path[pos] != '/') ++pos;
        const size_t end = pos;

        const char saved = path[end];
        path[end] = 0;
        bool present = lstat(path, &st) == 0;
        if (!present && errno == ENOENT) {
            // The folder is what precedes the component, without the
            // separator ("/" for the root, "" for the working folder).
            char folder[kMaxSystemPath];
            size_t folderLength = start;
            while (folderLength > 1 && path[folderLength - 1] == '/') --folderLength;
            memcpy(folder, path, folderLength);
            folder[folderLength] = 0;
            char real[NAME_MAX + 1];
            const size_t n = end - start;
            // A cached listing may be out of date by one change: look again
            // once when its spelling turns out to be gone.
            for (int attempt = 0; attempt < 2 && !present; ++attempt) {
                const bool rescan = attempt > 0;
                if (n > NAME_MAX || !FindNameInFolder(folder, path + start, n, real, rescan)) break;
                memcpy(path + start, real, n);
                present = lstat(path, &st) == 0;
            }
        }
        path[end] = saved;
        if (!present) return false;
    }
    return true;
}

bool PreparePath(FileName name, char* out, size_t capacity, bool* exists) {
    if (!SystemPathOf(name, out, capacity)) return false;
    *exists = ResolveCaseInPlace(out);
    return true;
}

}  // namespace files_internal

bool ResolveSystemPath(FileName name, char* out, size_t capacity) {
    bool exists = false;
    if (!files_internal::PreparePath(name, out, capacity, &exists)) return false;
    if (!exists) SetLastError(kErrorFileNotFound);
    return exists;
}

}  // namespace platform
