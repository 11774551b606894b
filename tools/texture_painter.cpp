// texture_painter [--make-folders] SOURCE.texture OUT.dds: paints a small
// A8R8G8B8 texture (one level) from rectangles and writes it as a DDS file,
// which texture_packer packs. The demo's textures are drawn this way.
//
// Source text: "//" starts a comment; the other lines are
//   size WIDTH HEIGHT ARGB          the texture, filled with a colour
//                                   (1 to 1024 texels each way)
//   rect X0 Y0 X1 Y1 ARGB           texels X0 <= x < X1, Y0 <= y < Y1
//                                   (row 0 at the top) take the colour
// Colours are numbers such as 0xFF8A6A3A (alpha, red, green, blue).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "render/dds_header.h"
#include "tool_files.h"

namespace {

constexpr long kLargestSide = 1024;

bool Number(const std::string& word, long low, long high, long* out) {
    char* end = nullptr;
    const long v = std::strtol(word.c_str(), &end, 0);
    if (end == word.c_str() || *end != 0 || v < low || v > high) return false;
    *out = v;
    return true;
}

bool Colour(const std::string& word, uint32_t* out) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(word.c_str(), &end, 0);
    if (end == word.c_str() || *end != 0 || v > 0xFFFFFFFFul) return false;
    *out = uint32_t(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool makeFolders = tools::TakeMakeFoldersOption(&argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: texture_painter [%s] SOURCE.texture OUT.dds\n",
                     tools::kMakeFoldersOption);
        return 2;
    }
    std::string text;
    if (!tools::ReadFile(argv[1], &text)) {
        std::fprintf(stderr, "%s: cannot be read\n", argv[1]);
        return 1;
    }
    long width = 0, height = 0;
    std::vector<uint32_t> texels;
    std::istringstream lines(text);
    std::string line;
    for (int number = 1; std::getline(lines, line); ++number) {
        const size_t comment = line.find("//");
        if (comment != std::string::npos) line.erase(comment);
        std::istringstream in(line);
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        if (words.empty()) continue;
        const auto fail = [&](const char* why) {
            std::fprintf(stderr, "%s %03d: %s\n", argv[1], number, why);
            return 1;
        };
        uint32_t colour = 0;
        if (words[0] == "size") {
            if (!texels.empty()) return fail("a second size line");
            if (words.size() != 4 || !Number(words[1], 1, kLargestSide, &width) ||
                !Number(words[2], 1, kLargestSide, &height) || !Colour(words[3], &colour))
                return fail("size WIDTH HEIGHT ARGB, 1 to 1024 texels each way");
            texels.assign(size_t(width) * size_t(height), colour);
        } else if (words[0] == "rect") {
            if (texels.empty()) return fail("a rect before the size line");
            long x0, y0, x1, y1;
            if (words.size() != 6 || !Number(words[1], 0, width, &x0) ||
                !Number(words[2], 0, height, &y0) || !Number(words[3], x0, width, &x1) ||
                !Number(words[4], y0, height, &y1) || !Colour(words[5], &colour))
                return fail("rect X0 Y0 X1 Y1 ARGB inside the texture, corners in order");
            for (long y = y0; y < y1; ++y)
                std::fill_n(texels.begin() + y * width + x0, x1 - x0, colour);
        } else {
            return fail("a size or rect line");
        }
    }
    if (texels.empty()) {
        std::fprintf(stderr, "%s: no size line\n", argv[1]);
        return 1;
    }
    render::DdsInfo info;
    info.width = int32_t(width);
    info.height = int32_t(height);
    info.mipCount = 1;
    info.pixelBytes = 4;
    info.format = render::kD3dA8R8G8B8;
    info.flags = render::kDdsAlpha;
    std::vector<uint8_t> file(render::kDdsHeaderBytes);
    render::DdsHeader::Build(info, file.data());
    // Little-endian words: B, G, R, A in memory.
    for (const uint32_t t : texels)
        for (int k = 0; k < 4; ++k) file.push_back(uint8_t(t >> (8 * k)));
    std::string why;
    if (!tools::WriteFile(argv[2], file.data(), file.size(), &why, makeFolders)) {
        std::fprintf(stderr, "%s: cannot be written: %s\n", argv[2], why.c_str());
        return 1;
    }
    return 0;
}
