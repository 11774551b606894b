// texture_packer [--make-folders] OUT.t000 IN.dds...: packs DDS files into
// a texture package, each entry named after its file without the
// extension. A missing folder of OUT fails the run unless --make-folders.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "texture_package_writer.h"
#include "tool_files.h"

// Converts every input in memory, in command-line order, before the one write at the end, so a
// source that is refused ends the run with 1 and leaves an existing package untouched; wrong usage
// gives 2.
int main(int argc, char** argv) {
    const bool makeFolders = tools::TakeMakeFoldersOption(&argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: texture_packer [%s] OUT.t000 IN.dds...\n",
                     tools::kMakeFoldersOption);
        return 2;
    }
    std::vector<tools::TexturePackageSource> sources;
    for (int i = 2; i < argc; ++i) {
        if (tools::SameFile(argv[1], argv[i])) {
            std::fprintf(stderr, "%s: the package would replace this source\n", argv[i]);
            return 1;
        }
        std::string bytes;
        if (!tools::ReadFile(argv[i], &bytes)) {
            std::fprintf(stderr, "%s: cannot be read\n", argv[i]);
            return 1;
        }
        tools::TexturePackageSource s;
        // The folder is dropped too: "a/wall.dds" and "b/wall.dds" both become entries named
        // "wall", and both are kept.
        const std::string name = std::filesystem::path(argv[i]).stem().string();
        if (!tools::TextureSourceFromDds(name, reinterpret_cast<const uint8_t*>(bytes.data()),
                                         bytes.size(), &s)) {
            std::fprintf(stderr, "%s: not a DDS file this package can hold\n", argv[i]);
            return 1;
        }
        // The entry owns a copy of the texels, so `bytes` may go; its position stays 0, which
        // places its data right after the previous entry's.
        sources.push_back(std::move(s));
    }
    std::string error;
    // Also fails, with nothing written, when an entry's data starts beyond the reach of a signed
    // 32-bit offset, about 2 GB.
    if (!tools::WriteTexturePackage(argv[1], sources, &error, makeFolders)) {
        std::fprintf(stderr, "%s: cannot be written: %s\n", argv[1], error.c_str());
        return 1;
    }
    return 0;
}
