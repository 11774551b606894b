/*
 * Finds the user's folders from environment variables and "user-dirs.dirs", and starts, tracks and
 * reaps other programs. StartProgram sweeps finished children, spawns the new one and records it
 * in g_children; WaitProgram polls that list and the system until its child ends, then drops the
 * record. A child's status can be collected from the system just once, so both the sweep and the
 * wait call waitpid under g_childrenLock, and the sweep stores a status that somebody may still
 * ask for.
 */
#include "platform/shell/shell.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"

extern char** environ;

namespace platform {

namespace {

std::string Home() {
    const char* home = GetEnvironmentVariable("HOME");
    return home != nullptr ? home : "";
}

// Empty when neither the variable nor HOME names a folder.
std::string FromVariable(const char* name, const char* fallback) {
    const char* value = GetEnvironmentVariable(name);
    // The base-directory rules ignore relative values.
    if (value != nullptr && value[0] == '/') return value;
    // The fallback starts with "/", so it is joined directly: HOME "/home/u" and "/.config" give
    // "/home/u/.config". Without HOME the result stays empty rather than becoming "/.config".
    const std::string home = Home();
    return home.empty() ? home : home + fallback;
}

// XDG_DOCUMENTS_DIR from the user's "user-dirs.dirs", with $HOME expanded.
std::string DocumentsFolder() {
    const std::string file = FromVariable("XDG_CONFIG_HOME", "/.config") + "/user-dirs.dirs";
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    // A file that cannot be opened leaves text empty, which leads to the default at the end.
    if (fd >= 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof(buffer))) > 0)
            text.append(buffer, static_cast<size_t>(n));
        close(fd);
    }
    const std::string key = "XDG_DOCUMENTS_DIR=\"";
    // Only a match at the start of the text or just after a line break counts, so a commented-out
    // "#XDG_DOCUMENTS_DIR=" line is passed over.
    size_t at = text.find(key);
    while (at != std::string::npos && at > 0 && text[at - 1] != '\n') at = text.find(key, at + 1);
    if (at != std::string::npos) {
        const size_t start = at + key.size();
        const size_t end = text.find('"', start);
        if (end != std::string::npos) {
            std::string value = text.substr(start, end - start);
            // "$HOME/Docs" loses its first 5 characters and becomes "/home/u/Docs". A value that
            // is still not absolute falls through to the default.
            if (value.rfind("$HOME", 0) == 0) value = Home() + value.substr(5);
            if (!value.empty() && value[0] == '/') return value;
        }
    }
    return Home() + "/Documents";
}

// Started programs not yet waited for; the finished ones are reaped at the
// next start so that none stays a zombie for long. One whose id was handed
// out keeps its record, with the status, until it is waited for.
struct Child {
    ProcessId process;
    bool waitable;  // the starter has its id
    bool ended;
    int32_t status;
};
std::mutex g_childrenLock;
std::vector<Child> g_children;

// Exit code 3 gives 3; death by signal 9 gives 137. The waits here do not ask for stopped
// children, so a raw status is one of these two.
int32_t ExitStatus(int raw) {
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

void ReapFinished() {
    std::lock_guard<std::mutex> guard(g_childrenLock);
    for (size_t i = 0; i < g_children.size();) {
        Child& child = g_children[i];
        int raw = 0;
        // An ended child was already reaped and the system may reuse its id, so it is not waited
        // for again; 0 keeps its record.
        const pid_t done = child.ended ? 0 : waitpid(child.process, &raw, WNOHANG);
        if (done == 0) {
            ++i;
        } else if (done == child.process && child.waitable) {
            child.ended = true;
            child.status = ExitStatus(raw);
            ++i;
        } else {
            // Reached by finished children nobody can ask about and by failed waits. The next
            // record moves into slot i, so i stays.
            g_children.erase(g_children.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

bool FindOnPath(const char* name, std::string* out) {
    const char* path = GetEnvironmentVariable("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        // Empty PATH entries are skipped, not read as the current folder.
        if (end > start && access(candidate.c_str(), X_OK) == 0) {
            *out = candidate;
            return true;
        }
        start = end + 1;
    }
    return false;
}

}  // namespace

size_t GetUserFolder(UserFolder folder, char* out, size_t capacity) {
    // These two folders can come from their own variables, so a missing HOME does not rule them
    // out yet.
    if (Home().empty() && folder != UserFolder::AppData && folder != UserFolder::LocalAppData)
        return 0;
    std::string path;
    switch (folder) {
        case UserFolder::Documents:
            path = DocumentsFolder();
            break;
        case UserFolder::LocalAppData:
            path = FromVariable("XDG_DATA_HOME", "/.local/share");
            break;
        case UserFolder::AppData:
            path = FromVariable("XDG_CONFIG_HOME", "/.config");
            break;
        case UserFolder::Profile:
            path = Home();
            break;
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty() || path[0] != '/') return 0;
    // The terminator needs one byte more than the length, so a returned length equal to or above
    // capacity means nothing was written.
    if (out != nullptr && path.size() < capacity) memcpy(out, path.c_str(), path.size() + 1);
    return path.size();
}

bool StartProgram(const char* program, const char* const* arguments, size_t count,
                  ProcessId* process) {
    if (program == nullptr || program[0] == 0) return false;
    ReapFinished();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program));
    // posix_spawn wants non-const pointers but does not change the strings. They are borrowed, and
    // need to live only until it returns.
    for (size_t i = 0; i < count; ++i) argv.push_back(const_cast<char*>(arguments[i]));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    // The error comes back as the result, not through errno. The program is taken as a path,
    // without a PATH search.
    const int error = posix_spawn(&pid, program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) return false;
    {
        std::lock_guard<std::mutex> guard(g_childrenLock);
        // A caller that takes no id cannot wait for the child, so a later sweep may discard its
        // status.
        g_children.push_back(Child{pid, process != nullptr, false, 0});
    }
    if (process != nullptr) *process = pid;
    return true;
}

bool WaitProgram(ProcessId process, uint32_t timeoutMs, int32_t* status) {
    const uint32_t start = GetTickCount();
    for (;;) {
        {
            // Under the lock, so that a start's reaping cannot take the
            // child between the look at its record and the wait.
            std::lock_guard<std::mutex> guard(g_childrenLock);
            size_t i = 0;
            while (i < g_children.size() && g_children[i].process != process) ++i;
            const bool recorded = i < g_children.size();
            int raw = 0;
            bool ended = recorded && g_children[i].ended;
            int32_t code = ended ? g_children[i].status : 0;
            if (!ended) {
                const pid_t done = waitpid(process, &raw, WNOHANG);
                // An id that is no child, or was already collected, ends the wait with false; an
                // interrupted call just goes another round.
                if (done < 0 && errno != EINTR) return false;
                ended = done == process;
                if (ended) code = ExitStatus(raw);
            }
            if (ended) {
                if (recorded) g_children.erase(g_children.begin() + static_cast<std::ptrdiff_t>(i));
                if (status != nullptr) *status = code;
                return true;
            }
        }
        // Checked after the first look, so a timeout of 0 polls once. The unsigned difference
        // survives the counter's wrap: from 0xFFFFFFF0 to 0x10 is 32 ms.
        if (timeoutMs != kInfinite && GetTickCount() - start >= timeoutMs) return false;
        // Sleeps with the lock released, so other threads can start and wait meanwhile.
        Sleep(5);
    }
}

bool OpenWithDefaultApplication(const char* target) {
    std::string opener;
    if (target == nullptr || !FindOnPath("xdg-open", &opener)) return false;
    const char* arguments[] = {target};
    return StartProgram(opener.c_str(), arguments, 1);
}

}  // namespace platform
