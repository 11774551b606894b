/*
 * Creates a uniquely named folder, reads and writes files by paths relative to it, and deletes the
 * tree on destruction. An empty path_ marks a folder that could not be made, and the destructor
 * then removes nothing. Failures come back as false or an empty string.
 */
#include "support/temp_folder.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

TempFolder::TempFolder() {
    const char* base = getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != 0 ? base : "/tmp") + "/engine-test-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern holds the real name only once it succeeds.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempFolder::~TempFolder() {
    if (path_.empty()) return;
    // Read-only entries go too: removal only needs the folder's write bit.
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int type, struct FTW*) {
            // FTW_DEPTH visits a folder after its content, as FTW_DP, so rmdir comes last;
            // FTW_PHYS removes links without following them.
            if (type == FTW_DP) {
                chmod(p, 0700);
                return rmdir(p);
            }
            return unlink(p);
        },
        16, FTW_DEPTH | FTW_PHYS);
}

bool TempFolder::MakeFolder(const std::string& relative) const {
    std::string full = path_;
    size_t start = 0;
    // For "a/b" this makes a, then a/b; start then passes the size and ends the loop.
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        full += "/" + relative.substr(start, end - start);
        if (mkdir(full.c_str(), 0777) != 0 && errno != EEXIST) return false;
        start = end + 1;
    }
    return true;
}

bool TempFolder::Write(const std::string& relative, const std::string& content) const {
    const size_t slash = relative.rfind('/');
    if (slash != std::string::npos && !MakeFolder(relative.substr(0, slash))) return false;
    FILE* f = fopen((*this / relative).c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
    // fclose comes first so that the file is closed even after a short write, and a failed flush
    // counts.
    return fclose(f) == 0 && ok;
}

std::string TempFolder::Read(const std::string& relative) const {
    std::string content;
    FILE* f = fopen((*this / relative).c_str(), "rb");
    if (f == nullptr) return content;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) content.append(buffer, n);
    fclose(f);
    return content;
}

std::u16string Wide(const std::string& text) {
    std::u16string wide;
    // unsigned char avoids sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
    for (unsigned char c : text) wide.push_back(c);
    return wide;
}
