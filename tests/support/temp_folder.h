// A fresh folder under the system's temporary folder, removed with all its
// content when the test ends.
#pragma once

#include <string>

class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // The folder's absolute path (no trailing "/").
    const std::string& path() const { return path_; }
    // path() + "/" + relative.
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

    // Writes a file (creating missing folders of relative); false on failure.
    bool Write(const std::string& relative, const std::string& content) const;
    // The file's bytes, empty when it cannot be read.
    std::string Read(const std::string& relative) const;
    bool MakeFolder(const std::string& relative) const;

private:
    std::string path_;
};

// The path as UTF-16 units, byte for byte (tests use ASCII paths).
std::u16string Wide(const std::string& text);
