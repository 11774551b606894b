/*
 * Runs a script in a child process and gathers what it prints through a pipe; separately, turns
 * bytes into hex text. The output is read to its end before the child is waited for, since a child
 * blocked on a full pipe would never exit.
 */
#include "support/python_reference.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {
constexpr const char* kPython = "/usr/bin/python3";
}

bool PythonAvailable() {
    return access(kPython, X_OK) == 0;
}

std::string RunPython(const std::string& script, const std::vector<std::string>& arguments,
                      bool* ok) {
    *ok = false;
    std::string output;
    int out[2];
    if (pipe(out) != 0) return output;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(kPython));
    argv.push_back(const_cast<char*>("-c"));
    argv.push_back(const_cast<char*>(script.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard error is not redirected, so a script's traceback is not part of the returned text.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, kPython, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end must be closed, or read would never report the end of the output.
    close(out[1]);
    if (spawned == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = read(out[0], buffer, sizeof(buffer))) > 0) output.append(buffer, n);
        int status = 0;
        waitpid(pid, &status, 0);
        *ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    close(out[0]);
    return output;
}

std::string HexBytes(const char* bytes, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        // Unsigned, so 0xE9 gives digits 14 and 9; a negative char would index before the table.
        const auto byte = static_cast<unsigned char>(bytes[i]);
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}
