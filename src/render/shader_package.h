// The shader package: one block, read whole at start-up and kept, holding
// named source groups of named programs. Each program carries its code, its
// constant names with their registers, and optionally variant programs.
//
// Drawing code never names a register: it goes through shader links, which
// own the created shader objects and a list of named constants with the
// register each name occupies in the bound vertex and pixel program.
#pragma once

#include <cstddef>
#include <cstdint>

#include "render/render_namespace.h"
#include "runtime/base/counted_string.h"
#include "runtime/files/name_index.h"
#include "runtime/files/run_time_handle.h"
#include "runtime/files/self_relative.h"

namespace runtime {
class Path;
}  // namespace runtime

namespace platform::gpu {
class Device;
class PixelShader;
class VertexShader;
}  // namespace platform::gpu

namespace render {

namespace shaderPackage {

constexpr char kShaderPackageFileName[] = "shader.x000";

enum class ProgramKind : int32_t { Vertex = 0, Pixel = 1 };

struct ShaderLink;

// The stored records (little-endian, packed, self-relative).
struct ProgramRecord {
    // Written by the package writer, not read: the program's kind and the
    // size of its code in tokens.
    int32_t kind;
    uint32_t codeTokens;
    uint32_t reserved0;
    int32_t variantNumber;
    RelArray<RelOffset> variants;
    RelArray<int32_t> registers;
    NameIndex constantNames;
    uint32_t reserved1;
    RelOffset code;

    const ProgramRecord* Variant(uint32_t k) const {
        return variants[k].Get<const ProgramRecord>();
    }
    const uint32_t* Code() const { return code.Get<const uint32_t>(); }
};
static_assert(sizeof(ProgramRecord) == 52);

struct GroupRecord {
    NameIndex programNames;
    RelArray<RelOffset> programs;

    const ProgramRecord* Program(uint32_t k) const {
        return programs[k].Get<const ProgramRecord>();
    }
};
static_assert(sizeof(GroupRecord) == 20);

struct Package {
    uint32_t size;
    NameIndex groupNames;
    RelArray<GroupRecord> groups;
    uint32_t reserved[2];
    // The bound-link list head: zero in the file.
    RunTimeRef<ShaderLink> boundHead;

    // The group's index, -1 when absent.
    int32_t FindGroup(const char* name) const;

    // Binds one program without variants to the link.
    void BindProgram(platform::gpu::Device* device, ShaderLink* link, int32_t group,
                     const char* name, ProgramKind kind);
    // Binds a program with a variant table of variantCount slots; the
    // link's constant count, or -1 when the group or program is missing.
    int32_t BindProgramVariants(platform::gpu::Device* device, ShaderLink* link,
                                int32_t variantCount, int32_t group, const char* name,
                                ProgramKind kind);
    ShaderLink* Head() const { return boundHead.Get(); }
    bool IsBound(const ShaderLink* link) const;
    // Releases every bound link and empties the list.
    void ReleaseLinks();

    const ProgramRecord* FindProgram(int32_t group, const char* name) const;
};
static_assert(sizeof(Package) == 36);

// Reads the package file whole; null when it is missing, cannot be read or
// is malformed, each logged once with the path (and what is wrong). Free the block with
// FreeShaderPackage.
Package* ReadShaderPackage(const char* path);
// The same for a path whose components may be wide (a folder named with
// characters a narrow text does not hold).
Package* ReadShaderPackage(const Path& path);
// Checks a block read whole: the size word is the block's, every offset
// lies inside it, every name index and code stream is whole, every variant
// number lies inside its program's table, and the records and arrays
// reached fit in the block together (none is listed over and over) and lie
// past the root, whose list head binding writes.
bool CheckShaderPackage(const void* block, uint32_t size);
// The same check, saying what is wrong: null for a sound block, else a short
// text; *where (when given) gets the group, or "group/program", the fault
// lies in, when it lies in one.
const char* FindShaderPackageFault(const void* block, uint32_t size, String* where = nullptr);
// Empties the bound list and frees the block.
void FreeShaderPackage(Package* package);

struct ShaderConstant {
    int32_t vertexRegister = -1;
    int32_t pixelRegister = -1;
    const char* name = nullptr;
};

// Constant entries a link can hold: the largest link class declares 26.
constexpr int32_t kMaxLinkConstants = 26;

struct ShaderLink {
    ShaderLink() = default;
    ShaderLink(const ShaderLink&) = default;
    ShaderLink& operator=(const ShaderLink&) = default;
    virtual ~ShaderLink();
    // Fills the names in index order; the base declares none.
    virtual void DeclareConstants() {}

    ShaderLink* next = nullptr;
    int32_t constantCount = 0;
    int32_t variantCount = 0;
    ShaderLink** variants = nullptr;
    platform::gpu::PixelShader* pixelShader = nullptr;
    platform::gpu::VertexShader* vertexShader = nullptr;
    ShaderConstant constants[kMaxLinkConstants];

    // Names constant index and raises the count to cover it.
    void Declare(int32_t index, const char* name);
    // The link bound to variant slot k (the link itself outside the table).
    ShaderLink* Variant(int32_t k) { return k >= 0 && k < variantCount ? variants[k] : this; }

    // Resolves the registers of the link's constants for the program and
    // creates its shader object when there is a device.
    static void CreateProgram(platform::gpu::Device* device, ShaderLink* link,
                              const ProgramRecord* program, ProgramKind kind);
    // Keeps each register that all bound variants share, -1 where they
    // differ; returns the constant count.
    static int32_t MergeVariantRegisters(ShaderLink* link);
    // Releases the shader objects of the link and its clones and frees the
    // variant block.
    static void ReleaseAll(ShaderLink* link);
};

// A variant index from fields of fixed radices, the first least significant.
struct VariantKey {
    static constexpr int32_t kMaxFields = 12;
    int32_t fieldCount = 0;
    int32_t radix[kMaxFields] = {};
    int32_t value[kMaxFields] = {};

    void Add(int32_t fieldRadix, int32_t fieldValue = 0);
    int32_t Index() const;
    // The product of the radices.
    int32_t Count() const;
};

// Keys of the two programs whose counts follow from their fields.
VariantKey ReferencePixelKey();
VariantKey ShadowMergeKey();
int32_t ReferencePixelVariantCount();
int32_t ShadowMergeVariantCount();

}  // namespace shaderPackage

// Uploads count four-float registers through the entry; nothing when the
// bound program does not use the constant.
struct PixelConstant {
    static void Set(const shaderPackage::ShaderConstant& constant, platform::gpu::Device* device,
                    const float* data, uint32_t count);
};
struct VertexConstant {
    static void Set(const shaderPackage::ShaderConstant& constant, platform::gpu::Device* device,
                    const float* data, uint32_t count);
};

// Called by the texture table code; does nothing.
void EmptyTextureHook();

}  // namespace render
