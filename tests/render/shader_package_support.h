// Shader packages built for a test: the packer run on a copy of the demo
// sources that the test alters first.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_folder.h"

// Runs the packer on a copy of the demo sources altered by edit; the
// package's path.
template <typename Edit>
std::string PackAltered(const TempFolder& temp, Edit edit) {
    namespace fs = std::filesystem;
    const std::string sources = temp / "shaders";
    fs::copy(DEMO_SHADER_SOURCES, sources, fs::copy_options::recursive);
    edit(sources);
    const std::string package = temp / "shader.x000";
    const std::string command = std::string(SHADER_PACKER) + " " + sources + " " + package;
    EXPECT_EQ(std::system(command.c_str()), 0);
    return package;
}
