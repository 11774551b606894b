// Runs a Python script as an outside reference and returns what it prints.
// Tests that use it skip when Debian's Python is not on the machine.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace python_reference {

constexpr const char* kPython = "/usr/bin/python3";

inline bool Available() {
    return access(kPython, X_OK) == 0;
}

// Writes the script to a temporary file, runs it and collects its standard
// output. False when it cannot be run or exits with an error.
inline bool Run(const std::string& script, std::string* output) {
    char path[] = "/tmp/python_reference_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return false;
    const bool written =
        write(fd, script.data(), script.size()) == static_cast<ssize_t>(script.size());
    close(fd);
    bool ok = false;
    if (written) {
        const std::string command = std::string(kPython) + " " + path;
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char chunk[4096];
            size_t n;
            output->clear();
            while ((n = fread(chunk, 1, sizeof chunk, pipe)) > 0) output->append(chunk, n);
            ok = pclose(pipe) == 0;
        }
    }
    unlink(path);
    return ok;
}

}  // namespace python_reference
