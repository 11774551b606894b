// Find records: folder listings matched against a pattern, sorted by name.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/files/files_internal.h"

namespace platform {

// State of one listing between FindFirstFile and FindClose. The names are collected once by
// FindFirstFile and next only moves forward, while attributes and times are read as records are
// handed out, so folder must stay open until FindClose.
struct FindRecord {
    int folder = -1;  // descriptor of the listed folder
    std::vector<std::string> names;
    size_t next = 0;
};

namespace {

char16_t FoldUnit(char16_t u) {
    return u >= u'A' && u <= u'Z' ? static_cast<char16_t>(u + 32) : u;
}

// "*" matches any run of units, "?" exactly one; letters without ASCII case.
bool MatchUnits(const char16_t* pattern, size_t patternLength, const char16_t* name,
                size_t nameLength) {
    size_t p = 0;
    size_t n = 0;
    // SIZE_MAX means no star seen yet. starPattern and starName mark the latest star and where its
    // run ends, the one place to go back to.
    size_t starPattern = SIZE_MAX;
    size_t starName = 0;
    while (n < nameLength) {
        if (p < patternLength && pattern[p] == u'*') {
            starPattern = p++;
            starName = n;
        } else if (p < patternLength &&
                   (pattern[p] == u'?' || FoldUnit(pattern[p]) == FoldUnit(name[n]))) {
            ++p;
            ++n;
        } else if (starPattern != SIZE_MAX) {
            // The latest star swallows one more unit and matching restarts behind it. With "*ab"
            // and "aab" the first try matches a, then fails b against a; starName moves from 0 to
            // 1 and "ab" fits. Earlier stars never need another try.
            p = starPattern + 1;
            n = ++starName;
        } else {
            return false;
        }
    }
    while (p < patternLength && pattern[p] == u'*') ++p;
    return p == patternLength;
}

// The system's pattern rules: a final ".*" also matches names without any
// extension, so "*.*" matches every name.
bool MatchPattern(const std::u16string& pattern, const std::u16string& name) {
    if (MatchUnits(pattern.data(), pattern.size(), name.data(), name.size())) return true;
    const size_t n = pattern.size();
    // Dropping the last two units turns "a.*" into "a", which matches the bare name a; "*.*"
    // becomes "*".
    return n >= 2 && pattern[n - 2] == u'.' && pattern[n - 1] == u'*' &&
           MatchUnits(pattern.data(), n - 2, name.data(), name.size());
}

std::u16string Decode(const char* bytes, size_t count) {
    // The first call has no buffer and only counts units; the second fills the string sized by it.
    std::u16string units(DecodeFileName(bytes, count, nullptr, 0), u'\0');
    DecodeFileName(bytes, count, units.data(), units.size());
    return units;
}

bool IsDotName(const std::string& name) {
    return name == "." || name == "..";
}

// Fills a record for an entry of the folder; false when it is gone.
bool Fill(int folder, const std::string& name, FindData* data) {
    struct statx info;
    bool link = false;
    if (!files_internal::StatEntry(folder, name.c_str(), &info, &link)) return false;
    data->attributes = files_internal::AttributesOf(info, link);
    // Some file systems keep no birth time; the mask bit tells whether stx_btime was filled, and
    // the last write time stands in otherwise.
    const bool born = (info.stx_mask & STATX_BTIME) != 0;
    data->creationTime = files_internal::FileTimeOf(born ? info.stx_btime : info.stx_mtime);
    data->lastAccessTime = files_internal::FileTimeOf(info.stx_atime);
    data->lastWriteTime = files_internal::FileTimeOf(info.stx_mtime);
    data->fileSize = S_ISDIR(info.stx_mode) ? 0 : info.stx_size;
    // Major 8 and minor 1 give 0x800000001. Inode numbers repeat across file systems, so fileId
    // identifies a file only together with this value.
    data->volumeId = (static_cast<uint64_t>(info.stx_dev_major) << 32) | info.stx_dev_minor;
    data->fileId = info.stx_ino;
    // One unit is held back for the terminator, and the outer cap keeps the index in range if the
    // decoder counts more units than fit.
    const size_t units = std::min(
        DecodeFileName(name.data(), name.size(), data->name, kMaxFindName - 1), kMaxFindName - 1);
    data->name[units] = 0;
    data->nameLength = static_cast<uint32_t>(units);
    return true;
}

bool FillNext(FindRecord* find, FindData* data) {
    while (find->next < find->names.size()) {
        // next moves on before Fill reports, so an entry deleted since the listing is skipped and
        // not tried again.
        if (Fill(find->folder, find->names[find->next++], data)) return true;
    }
    return false;
}

}  // namespace

FindHandle FindFirstFile(FileName pattern, FindData* data) {
    char path[kMaxSystemPath];
    if (!SystemPathOf(pattern, path, sizeof(path))) return nullptr;

    // Split into folder and last component.
    char* slash = strrchr(path, '/');
    const char* last = slash != nullptr ? slash + 1 : path;
    // A copy, because last points into path and changes when the case is resolved. It is empty
    // when the pattern ends in a slash.
    const std::string component(last);
    if (component.empty()) {
        SetLastError(kErrorFileNotFound);
        return nullptr;
    }
    char folder[kMaxSystemPath];
    if (slash == nullptr) {
        strcpy(folder, ".");
    } else if (slash == path) {
        strcpy(folder, "/");
    } else {
        const size_t length = static_cast<size_t>(slash - path);
        memcpy(folder, path, length);
        folder[length] = 0;
    }

    auto* find = new FindRecord;
    const bool wildcard = component.find_first_of("*?") != std::string::npos;
    if (!wildcard) {
        // One named entry, reported with its real spelling.
        if (!files_internal::ResolveCaseInPlace(path)) {
            files_internal::SetErrorFromErrno(ENOENT, path);
            delete find;
            return nullptr;
        }
        // path was rewritten in place, so slash and last still point at their parts, now in the
        // real spelling. folder keeps the terminator set earlier, and length 0 means the root,
        // where the slash itself is copied.
        const size_t folderLength = slash != nullptr ? static_cast<size_t>(slash - path) : 0;
        if (slash != nullptr) memcpy(folder, path, folderLength == 0 ? 1 : folderLength);
        find->names.emplace_back(last);
    } else {
        // The result is ignored: if the folder can't be found, the open below reports it.
        files_internal::ResolveCaseInPlace(folder);
    }

    find->folder = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (find->folder < 0) {
        SetLastError(errno == ENOENT || errno == ENOTDIR ? kErrorPathNotFound
                                                         : files_internal::ErrorFromErrno(errno));
        delete find;
        return nullptr;
    }

    if (wildcard) {
        // closedir closes the descriptor it was given, so the listing runs on a duplicate and
        // find->folder stays open for StatEntry.
        const int listing = fcntl(find->folder, F_DUPFD_CLOEXEC, 0);
        DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr;
        if (dir == nullptr) {
            if (listing >= 0) close(listing);
            files_internal::SetErrorFromErrno(errno, nullptr);
            FindClose(find);
            return nullptr;
        }
        const std::u16string wanted = Decode(component.data(), component.size());
        // A root folder has no "." and ".." entries on the system.
        const bool root = strcmp(folder, "/") == 0;
        while (struct dirent* entry = readdir(dir)) {
            std::string name(entry->d_name);
            if (root && IsDotName(name)) continue;
            if (MatchPattern(wanted, Decode(name.data(), name.size()))) {
                find->names.push_back(std::move(name));
            }
        }
        closedir(dir);
        std::sort(find->names.begin(), find->names.end(),
                  [](const std::string& a, const std::string& b) {
                      // Plain byte order would put "!a" ahead of ".", so the dot entries are
                      // ranked first. The rest sort by bytes, which places "B" before "a".
                      const bool dotA = IsDotName(a);
                      const bool dotB = IsDotName(b);
                      if (dotA != dotB) return dotA;
                      return a < b;
                  });
    }

    if (!FillNext(find, data)) {
        FindClose(find);
        SetLastError(kErrorFileNotFound);
        return nullptr;
    }
    SetLastError(kErrorSuccess);
    return find;
}

// Reaching the end leaves the handle open; the caller still has to call FindClose.
bool FindNextFile(FindHandle find, FindData* data) {
    if (find == nullptr) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    if (!FillNext(find, data)) {
        SetLastError(kErrorNoMoreFiles);
        return false;
    }
    return true;
}

bool FindClose(FindHandle find) {
    if (find == nullptr) {
        SetLastError(kErrorInvalidHandle);
        return false;
    }
    if (find->folder >= 0) close(find->folder);
    delete find;
    return true;
}

}  // namespace platform
