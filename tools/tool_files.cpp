#include "tool_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace tools {

namespace {

// Links followed before a write gives up, as the kernel's own limit.
constexpr int kMaxLinkHops = 40;

// Sets *error to "what path: the system's reason" (what: the step that
// failed); false.
bool Fail(std::string* error, const char* what, const fs::path& path, int code = errno) {
    if (error != nullptr) *error = std::string(what) + " " + path.string() + ": " + strerror(code);
    return false;
}

bool WriteAll(int fd, const char* bytes, size_t n) {
    while (n > 0) {
        const ssize_t written = ::write(fd, bytes, n);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) {
            // No progress without an error would loop for ever.
            if (written == 0) errno = ENOSPC;
            return false;
        }
        bytes += written;
        n -= size_t(written);
    }
    return true;
}

// fsync, where EINVAL only says that this kind of file (a pipe, a
// character device, a folder on some file systems) has nothing to sync.
bool Sync(int fd) {
    return ::fsync(fd) == 0 || errno == EINVAL;
}

// The file a write to path lands on: links followed to the last one's
// target, which need not exist (*st is then untouched and *exists false).
bool FollowLinks(const fs::path& start, fs::path* target, struct stat* st, bool* exists,
                 std::string* error) {
    fs::path path = start;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        if (::lstat(path.c_str(), st) != 0) {
            // A missing parent folder is told apart (and maybe made) later.
            if (errno != ENOENT) return Fail(error, "reaching", path);
            *target = path;
            *exists = false;
            return true;
        }
        if (!S_ISLNK(st->st_mode)) {
            *target = path;
            *exists = true;
            return true;
        }
        std::error_code code;
        const fs::path next = fs::read_symlink(path, code);
        if (code) return Fail(error, "reading the link", path, code.value());
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return Fail(error, "following the links of", start, ELOOP);
}

// The folder a new file goes into, made when missing and allowed.
bool CheckFolder(const fs::path& folder, bool makeFolders, std::string* error) {
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode) || Fail(error, "using the folder", folder, ENOTDIR);
    }
    if (errno != ENOENT) return Fail(error, "reaching the folder", folder);
    if (!makeFolders) {
        const bool failed = Fail(error, "finding the folder", folder);
        if (error != nullptr) *error += std::string(" (") + kMakeFoldersOption + " makes it)";
        return failed;
    }
    std::error_code code;
    fs::create_directories(folder, code);
    return !code || Fail(error, "making the folder", folder, code.value());
}

// Writes a device, FIFO or socket where it is: no temporary can stand in
// for it, and renaming one over it would replace the node itself.
bool WriteInPlace(const fs::path& target, const char* bytes, size_t n, std::string* error) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Fail(error, "opening", target);
    if (!WriteAll(fd, bytes, n) || !Sync(fd)) {
        const int code = errno;
        ::close(fd);
        return Fail(error, "writing", target, code);
    }
    if (::close(fd) != 0) return Fail(error, "closing", target);
    return true;
}

// A name beside the target that no other file has: the process id keeps
// runs apart, the count the writes of one run (and names left by a run
// that died).
int CreateTemporary(const fs::path& target, fs::path* temporary, std::string* error) {
    static std::atomic<unsigned> count{0};
    const fs::path folder = target.parent_path();
    const std::string stem = "." + target.filename().string() + "." + std::to_string(::getpid());
    for (;;) {
        *temporary = folder / (stem + "-" + std::to_string(count++) + ".tmp");
        // 0666 less the umask, as for any new file.
        const int fd = ::open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) {
            if (fd < 0) Fail(error, "creating", *temporary);
            return fd;
        }
    }
}

bool ReplaceAtomically(const fs::path& target, const struct stat* old, const char* bytes, size_t n,
                       std::string* error) {
    fs::path temporary;
    const int fd = CreateTemporary(target, &temporary, error);
    if (fd < 0) return false;
    const auto abandon = [&](const char* what, const fs::path& path, int code) {
        ::unlink(temporary.c_str());
        return Fail(error, what, path, code);
    };
    // The replacement keeps what the old file allowed.
    if (old != nullptr && ::fchmod(fd, old->st_mode & 07777) != 0) {
        const int code = errno;
        ::close(fd);
        return abandon("setting the permissions of", temporary, code);
    }
    if (!WriteAll(fd, bytes, n) || ::fsync(fd) != 0) {
        const int code = errno;
        ::close(fd);
        return abandon("writing", temporary, code);
    }
    if (::close(fd) != 0) return abandon("closing", temporary, errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        return abandon("renaming over", target, errno);
    }
    // The rename lasts only once the folder that records it is synced.
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0) return Fail(error, "opening the folder", folder);
    if (!Sync(folderFd)) {
        const int code = errno;
        ::close(folderFd);
        return Fail(error, "syncing the folder", folder, code);
    }
    ::close(folderFd);
    return true;
}

}  // namespace

bool TakeMakeFoldersOption(int* argc, char** argv) {
    bool found = false;
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        if (std::strcmp(argv[i], kMakeFoldersOption) == 0) {
            found = true;
        } else {
            argv[kept++] = argv[i];
        }
    }
    *argc = kept;
    argv[kept] = nullptr;
    return found;
}

bool ReadFile(const fs::path& path, std::string* bytes) {
    // A folder opens as a stream on some systems, and its read throws.
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    try {
        bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return false;
    }
    return !in.bad();
}

bool SameFile(const fs::path& a, const fs::path& b) {
    std::error_code error;
    return fs::equivalent(a, b, error) && !error;
}

bool WriteFile(const fs::path& path, const void* bytes, size_t n, std::string* error,
               bool makeFolders) {
    const char* data = static_cast<const char*>(bytes);
    fs::path target;
    struct stat st;
    bool exists = false;
    if (!FollowLinks(path, &target, &st, &exists, error)) return false;
    if (!exists) {
        const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
        if (!CheckFolder(folder, makeFolders, error)) return false;
        return ReplaceAtomically(target, nullptr, data, n, error);
    }
    if (S_ISREG(st.st_mode)) return ReplaceAtomically(target, &st, data, n, error);
    if (S_ISDIR(st.st_mode)) return Fail(error, "writing", target, EISDIR);
    return WriteInPlace(target, data, n, error);
}

bool MakeOutputFolder(const fs::path& folder, bool makeFolders, std::string* error) {
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode) || Fail(error, "using the folder", folder, ENOTDIR);
    }
    if (errno != ENOENT) return Fail(error, "reaching the folder", folder);
    fs::path normal = folder.lexically_normal();
    if (!normal.has_filename()) normal = normal.parent_path();  // "out/"
    const fs::path parent = normal.parent_path();
    if (!makeFolders && !parent.empty() && !CheckFolder(parent, false, error)) return false;
    std::error_code code;
    fs::create_directories(folder, code);
    return !code || Fail(error, "making the folder", folder, code.value());
}

}  // namespace tools
