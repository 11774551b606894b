// Runs a script in Debian's Python (the outside reference of format and
// algorithm tests) and returns what it printed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// True when /usr/bin/python3 is there; tests skip otherwise.
bool PythonAvailable();

// Runs the script with the arguments (passed as sys.argv[1:]); returns its
// standard output, and sets *ok to whether it exited with 0.
std::string RunPython(const std::string& script, const std::vector<std::string>& arguments,
                      bool* ok);

// The bytes as lower-case hex digits, two per byte: how tests hand bytes to
// Python (bytes.fromhex) and read them back.
std::string HexBytes(const char* bytes, size_t n);
inline std::string HexBytes(const std::string& bytes) {
    return HexBytes(bytes.data(), bytes.size());
}
