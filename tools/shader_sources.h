// The shader packer's reading of program sources and its writing of the
// shader package. A program source is GLSL with a few lines for the packer,
// which it replaces before the text is stored:
//     #program vertex|pixel
//     #variants COUNT NUMBERS   once; NUMBERS: "0-3,7"; each listed variant is
//                               built with VARIANT defined to its number
//     #constant TYPE NAME [N]   float, vec2, vec3, vec4 (one register) or
//                               mat4 (four, its columns: use `v * NAME`);
//                               N registers of vec4 make NAME(k)
//     #sampler 2D|CUBE NAME [S] sampler stage S, else the next one
//     #include "FILE"           FILE from the include folder
// Constants take registers in the order they are declared, from 0, and the
// package's register table lists them under their names. Every program sees
// VERTEX_PROGRAM or PIXEL_PROGRAM defined, and VARIANT (0 for the program
// itself).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tools {

struct ShaderConstant {
    std::string name;
    int32_t reg;  // a constant's first register, a sampler's stage
};

struct ShaderProgram {
    std::string name;
    bool pixel = false;
    int32_t variantCount = 0;
    std::vector<int32_t> variants;
    std::vector<ShaderConstant> constants;  // registers and samplers
    std::string body;                       // the packer's lines replaced
};

struct ShaderGroup {
    std::string name;
    std::vector<ShaderProgram> programs;
};

// Why a source was refused: its line (0 for the whole file) and the reason.
struct ShaderSourceError {
    int line = 0;
    std::string why;
};

// The text of an included file by the name between the quotes; false when
// there is none.
using ShaderIncludeReader = std::function<bool(const std::string& name, std::string* text)>;

// Reads one program source; program->name is left as it was.
bool ParseShaderProgram(const std::string& text, const ShaderIncludeReader& readInclude,
                        ShaderProgram* program, ShaderSourceError* error);

// The GLSL text of a variant (0: the program itself).
std::string ShaderProgramSource(const ShaderProgram& program, int32_t variant);

// The package's bytes. False when a program's source does not fit the
// shader code, with *tooLong naming the program.
bool WriteShaderPackage(const std::vector<ShaderGroup>& groups, std::vector<uint8_t>* out,
                        std::string* tooLong);

}  // namespace tools
