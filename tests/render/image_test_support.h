// Helpers of the image tests: images freed at scope end, byte buffers that end
// right before an inaccessible page (so a reader that goes past the data
// faults), and files exchanged with the outside references.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/kernel/kernel.h"
#include "render/image_buffer.h"
#include "runtime/base/mspace.h"
#include "runtime/files/path.h"

using namespace runtime;
using namespace render;

struct ScopedImage : ImageBuffer {
    ScopedImage() = default;
    ScopedImage(const ScopedImage&) = delete;
    ScopedImage& operator=(const ScopedImage&) = delete;
    ~ScopedImage() { Free(); }

    std::vector<uint8_t> Bytes() const {
        return pixels8 != nullptr ? std::vector<uint8_t>(pixels8, pixels8 + StorageBytes())
                                  : std::vector<uint8_t>();
    }
};

// An 8-bit image of the given pixel bytes.
inline void MakeImage(ImageBuffer& image, int32_t w, int32_t h, int32_t bytes, bool alpha,
                      const std::vector<uint8_t>& pixels) {
    image.Create(w, h, alpha, kPixels8, bytes - (alpha ? 1 : 0));
    if (!pixels.empty()) std::memcpy(image.pixels8, pixels.data(), pixels.size());
}

// Deterministic filler bytes.
inline std::vector<uint8_t> PatternBytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    uint32_t s = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        s = s * 1103515245u + 12345u;
        out[i] = static_cast<uint8_t>(s >> 16);
    }
    return out;
}

// Copies bytes so that the last one sits right before a page without access.
class GuardedBytes {
public:
    explicit GuardedBytes(const std::vector<uint8_t>& bytes) : size_(bytes.size()) {
        const size_t page = platform::PageSize();
        const size_t pages = (size_ + page - 1) / page;
        reserved_ = (pages + 1) * page + platform::AllocationGranule();
        base_ = static_cast<uint8_t*>(platform::ReserveAddressRange(nullptr, reserved_));
        if (base_ == nullptr) return;
        platform::CommitPages(base_, pages * page > 0 ? pages * page : page);
        data_ = base_ + (pages > 0 ? pages * page : page) - size_;
        if (size_ > 0) std::memcpy(data_, bytes.data(), size_);
    }
    ~GuardedBytes() {
        if (base_ != nullptr) platform::ReleaseAddressRange(base_, reserved_);
    }
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;

    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t reserved_ = 0;
};

// The engine path of a file of the system's temporary folder (a drive root
// maps to "/").
inline Path FilePath(const std::string& absolute) {
    return Path(("C:" + absolute).c_str());
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

inline bool WriteBytes(const std::string& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    return static_cast<bool>(out);
}

inline bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    return WriteBytes(path, bytes.data(), bytes.size());
}

// Runs ImageMagick's convert (Debian's, not a stand-in earlier on PATH).
inline bool RunConvert(const std::string& arguments) {
    const std::string command = "/usr/bin/convert " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

inline bool ConvertAvailable() {
    return std::system("/usr/bin/convert -version >/dev/null 2>&1") == 0;
}
