#include "render/shader_package.h"

#include <cstring>
#include <new>

#include "platform/gpu/gpu.h"
#include "platform/gpu/shader_code.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/mspace.h"
#include "runtime/base/text_builder.h"
#include "runtime/base/thread_memory.h"
#include "runtime/files/block_bounds.h"
#include "runtime/files/path.h"
#include "runtime/files/versioned_block.h"
#include "runtime/files/win_file_stream.h"

namespace render {

namespace shaderPackage {

namespace {

void LogPackageError(const char* what, const char* name) {
    TextBuilder line;
    line.SetFormat("shader package: %s %s");
    line.ArgText(TextRef(what));
    line.ArgText(TextRef(name != nullptr ? name : ""));
    LogLine(kLogError, line.Data());
}

// What the records and arrays a check has reached claim of the block. The
// packer gives each its own bytes, so together they fit in the block; a
// package that lists the same records over and over claims more, and is
// refused before the checks (and every bind) walk them again and again.
class Claims {
public:
    explicit Claims(uint32_t size) : left_(size) {}
    bool Take(uint64_t bytes) {
        if (bytes > left_) return false;
        left_ -= bytes;
        return true;
    }

private:
    uint64_t left_;
};

// Bytes of a name index's records and hashes.
constexpr uint64_t kNameBytes = sizeof(StrRef) + sizeof(uint32_t);

// Binding writes the root's list head word (bytes 32 to 35): what the
// lookups read must lie past the root, or the first bind would change it
// under the ones that follow (a name count, a program's offset).
bool PastRoot(const void* block, const void* items, uint64_t count) {
    return count == 0 || PastHeader(block, sizeof(Package), items, 1);
}

// The name records, hashes and texts of an index that passed its check.
bool NamesPastRoot(const void* block, const NameIndex& index) {
    if (!PastRoot(block, index.Names(), index.count) ||
        !PastRoot(block, index.Hashes(), index.count)) {
        return false;
    }
    for (uint32_t k = 0; k < index.count; ++k) {
        const StrRef& name = index.Names()[k];
        if (!PastRoot(block, name.Data(), name.length)) return false;
    }
    return true;
}

// The code stream is whole inside the block: a version token, comment
// blocks, the end token.
bool CheckCode(const BlockBounds& bounds, const void* block, const RelOffset& field,
               Claims& claims) {
    if (field.IsNull() || !bounds.CheckOffset(field, 4, true) || !claims.Take(4)) return false;
    const uint32_t* code = field.GetUnchecked<const uint32_t>();
    if (!PastRoot(block, code, 1)) return false;
    uint64_t pos = 1;
    for (;;) {
        if (!bounds.Contains(code + pos, 4)) return false;
        const uint32_t token = code[pos];
        if (token == platform::gpu::kShaderEndToken) return claims.Take(4);
        const uint64_t words = 1 + ((token >> 16) & 0x7FFFu);
        if (!claims.Take(4 * words)) return false;
        pos += words;
    }
}

bool CheckProgram(const BlockBounds& bounds, const void* block, const ProgramRecord* program,
                  bool isVariant, Claims& claims) {
    if (!bounds.HasRecord(program) || !PastRoot(block, program, 1) ||
        !claims.Take(sizeof(ProgramRecord))) {
        return false;
    }
    if (!bounds.CheckArray(program->registers) ||
        program->registers.count != program->constantNames.count ||
        !claims.Take(program->registers.count * (sizeof(int32_t) + kNameBytes)) ||
        !bounds.CheckNameIndex(program->constantNames) ||
        !PastRoot(block, program->registers.Items(), program->registers.count) ||
        !NamesPastRoot(block, program->constantNames)) {
        return false;
    }
    // A register is one of the device's constant registers, or -1 (none).
    for (const int32_t r : program->registers) {
        if (r < -1 || r >= int32_t(platform::gpu::kVertexConstantCount)) return false;
    }
    if (!CheckCode(bounds, block, program->code, claims)) return false;
    if (program->variantNumber < 0 || !bounds.CheckArray(program->variants) ||
        !PastRoot(block, program->variants.Items(), program->variants.count)) {
        return false;
    }
    // Variants are one level deep: a variant lists none of its own.
    if (isVariant) return program->variants.count == 0;
    if (!claims.Take(uint64_t{program->variants.count} * sizeof(RelOffset))) return false;
    for (const RelOffset& v : program->variants) {
        if (v.IsNull() || !bounds.CheckOffset(v, sizeof(ProgramRecord), true) ||
            !CheckProgram(bounds, block, v.GetUnchecked<const ProgramRecord>(), true, claims)) {
            return false;
        }
    }
    return true;
}

void ReleaseShaders(ShaderLink* link) {
    if (link->pixelShader != nullptr) link->pixelShader->Release();
    if (link->vertexShader != nullptr) link->vertexShader->Release();
    link->pixelShader = nullptr;
    link->vertexShader = nullptr;
}

}  // namespace

bool CheckShaderPackage(const void* block, uint32_t size) {
    if (block == nullptr || size < sizeof(Package)) return false;
    const auto* package = static_cast<const Package*>(block);
    if (package->size != size) return false;
    const BlockBounds bounds(block, size);
    Claims claims(size);
    if (!bounds.CheckArray(package->groups) || package->groups.count != package->groupNames.count ||
        !claims.Take(package->groups.count * (sizeof(GroupRecord) + kNameBytes)) ||
        !bounds.CheckNameIndex(package->groupNames) ||
        !PastRoot(block, package->groups.Items(), package->groups.count) ||
        !NamesPastRoot(block, package->groupNames)) {
        return false;
    }
    for (const GroupRecord& group : package->groups) {
        if (!bounds.CheckArray(group.programs) ||
            group.programs.count != group.programNames.count ||
            !claims.Take(group.programs.count * (sizeof(RelOffset) + kNameBytes)) ||
            !bounds.CheckNameIndex(group.programNames) ||
            !PastRoot(block, group.programs.Items(), group.programs.count) ||
            !NamesPastRoot(block, group.programNames)) {
            return false;
        }
        for (const RelOffset& p : group.programs) {
            if (p.IsNull() || !bounds.CheckOffset(p, sizeof(ProgramRecord), true) ||
                !CheckProgram(bounds, block, p.GetUnchecked<const ProgramRecord>(), false,
                              claims)) {
                return false;
            }
        }
    }
    return true;
}

namespace {

// name is the path as messages show it.
Package* ReadPackage(const Path& path, const char* name) {
    WinFileStream* stream = OpenFileRead(path);
    if (stream == nullptr) return nullptr;
    uint32_t size = 0;
    void* block = nullptr;
    // The size word must be the file's own: a shorter or longer file is
    // damaged, and a block larger than its bytes would be read past.
    if (stream->ReadU32(&size) && size >= sizeof(Package) && size == stream->Size()) {
        block = MspaceAlloc(DefaultHeap(), size);
        if (block != nullptr) {
            stream->SetPosition(0);
            if (stream->Read(block, size) != size || !CheckShaderPackage(block, size)) {
                MemFree(block);
                block = nullptr;
            }
        }
    }
    stream->Close();
    delete stream;
    if (block == nullptr) {
        LogPackageError("damaged package:", name);
        return nullptr;
    }
    auto* package = static_cast<Package*>(block);
    package->boundHead.handle = 0;
    return package;
}

}  // namespace

Package* ReadShaderPackage(const char* path) {
    return ReadPackage(Path(path), path);
}

Package* ReadShaderPackage(const Path& path) {
    const String name = path.ToNarrow();
    return ReadPackage(path, name.Data());
}

void FreeShaderPackage(Package* package) {
    if (package == nullptr) return;
    package->ReleaseLinks();
    MemFree(package);
}

int32_t Package::FindGroup(const char* name) const {
    return groupNames.Find(TextRef(name != nullptr ? name : ""));
}

const ProgramRecord* Package::FindProgram(int32_t group, const char* name) const {
    if (group < 0 || uint32_t(group) >= groups.count) return nullptr;
    const GroupRecord& record = groups[uint32_t(group)];
    const int32_t k = record.programNames.Find(TextRef(name != nullptr ? name : ""));
    return k < 0 ? nullptr : record.Program(uint32_t(k));
}

bool Package::IsBound(const ShaderLink* link) const {
    return link->next != nullptr || link == Head();
}

namespace {

void PutOnList(Package* package, ShaderLink* link) {
    if (package->IsBound(link)) return;
    link->DeclareConstants();
    link->next = package->Head();
    package->boundHead.Set(link);
}

}  // namespace

void Package::BindProgram(platform::gpu::Device* device, ShaderLink* link, int32_t group,
                          const char* name, ProgramKind kind) {
    const ProgramRecord* program = FindProgram(group, name);
    if (program == nullptr) return;
    PutOnList(this, link);
    ShaderLink::CreateProgram(device, link, program, kind);
}

int32_t Package::BindProgramVariants(platform::gpu::Device* device, ShaderLink* link,
                                     int32_t variantCount, int32_t group, const char* name,
                                     ProgramKind kind) {
    const ProgramRecord* program = FindProgram(group, name);
    if (program == nullptr || variantCount < 0) return -1;
    PutOnList(this, link);
    if (link->variants != nullptr) ShaderLink::ReleaseAll(link);
    const uint32_t n = program->variants.count;
    const size_t tableBytes = sizeof(ShaderLink*) * size_t(variantCount);
    const size_t bytes = tableBytes + sizeof(ShaderLink) * n;
    if (bytes == 0) return ShaderLink::MergeVariantRegisters(link);
    void* block = MspaceAlloc(CurrentHeap(), bytes);
    if (block == nullptr) return -1;
    link->variantCount = variantCount;
    link->variants = static_cast<ShaderLink**>(block);
    for (int32_t k = 0; k < variantCount; ++k) link->variants[k] = link;
    auto* place = static_cast<uint8_t*>(block) + tableBytes;
    for (uint32_t v = 0; v < n; ++v) {
        const ProgramRecord* record = program->Variant(v);
        // A slot outside the table would be written past its end.
        if (record->variantNumber >= variantCount) {
            LogPackageError("variant outside its table in", name);
            continue;
        }
        ShaderLink* clone = new (place) ShaderLink(*link);
        place += sizeof(ShaderLink);
        // The clone holds its own references to what it copied.
        if (clone->pixelShader != nullptr) clone->pixelShader->AddRef();
        if (clone->vertexShader != nullptr) clone->vertexShader->AddRef();
        ShaderLink*& slot = link->variants[record->variantNumber];
        if (slot != link) ReleaseShaders(slot);  // a second record for the same slot wins
        slot = clone;
        ShaderLink::CreateProgram(device, clone, record, kind);
    }
    return ShaderLink::MergeVariantRegisters(link);
}

void Package::ReleaseLinks() {
    ShaderLink* link = Head();
    while (link != nullptr) {
        ShaderLink* next = link->next;
        ShaderLink::ReleaseAll(link);
        link->next = nullptr;
        link = next;
    }
    boundHead.Clear();
}

ShaderLink::~ShaderLink() {
    ReleaseAll(this);
}

void ShaderLink::Declare(int32_t index, const char* name) {
    if (index < 0 || index >= kMaxLinkConstants) return;
    constants[index].name = name;
    if (constantCount < index + 1) constantCount = index + 1;
}

void ShaderLink::CreateProgram(platform::gpu::Device* device, ShaderLink* link,
                               const ProgramRecord* program, ProgramKind kind) {
    for (int32_t i = 0; i < link->constantCount; ++i) {
        ShaderConstant& constant = link->constants[i];
        const char* name = constant.name != nullptr ? constant.name : "";
        const int32_t j = program->constantNames.Find(TextRef(name));
        const int32_t reg = j < 0 ? -1 : program->registers[uint32_t(j)];
        if (kind == ProgramKind::Vertex) {
            constant.vertexRegister = reg;
        } else {
            constant.pixelRegister = reg;
        }
    }
    if (device == nullptr) return;
    if (kind == ProgramKind::Vertex) {
        if (link->vertexShader != nullptr) link->vertexShader->Release();
        link->vertexShader = nullptr;
        device->CreateVertexShader(program->Code(), &link->vertexShader);
    } else {
        if (link->pixelShader != nullptr) link->pixelShader->Release();
        link->pixelShader = nullptr;
        device->CreatePixelShader(program->Code(), &link->pixelShader);
    }
}

int32_t ShaderLink::MergeVariantRegisters(ShaderLink* link) {
    for (int32_t i = 0; i < link->constantCount; ++i) {
        ShaderConstant& own = link->constants[i];
        int32_t vertexChanges = 0;
        int32_t pixelChanges = 0;
        for (int32_t k = 0; k < link->variantCount; ++k) {
            const ShaderConstant& other = link->variants[k]->constants[i];
            if (other.vertexRegister != -1 && other.vertexRegister != own.vertexRegister) {
                own.vertexRegister = other.vertexRegister;
                ++vertexChanges;
            }
            if (other.pixelRegister != -1 && other.pixelRegister != own.pixelRegister) {
                own.pixelRegister = other.pixelRegister;
                ++pixelChanges;
            }
        }
        if (vertexChanges > 1) own.vertexRegister = -1;
        if (pixelChanges > 1) own.pixelRegister = -1;
    }
    return link->constantCount;
}

void ShaderLink::ReleaseAll(ShaderLink* link) {
    ReleaseShaders(link);
    if (link->variants != nullptr) {
        for (int32_t k = 0; k < link->variantCount; ++k) {
            ShaderLink* clone = link->variants[k];
            if (clone != nullptr && clone != link) ReleaseShaders(clone);
        }
        MemFree(link->variants);
    }
    link->variants = nullptr;
    link->variantCount = 0;
}

void VariantKey::Add(int32_t fieldRadix, int32_t fieldValue) {
    if (fieldCount >= kMaxFields) return;
    radix[fieldCount] = fieldRadix;
    value[fieldCount] = fieldValue;
    ++fieldCount;
}

int32_t VariantKey::Index() const {
    int32_t index = 0;
    for (int32_t f = fieldCount - 1; f >= 0; --f) index = value[f] + radix[f] * index;
    return index;
}

int32_t VariantKey::Count() const {
    int32_t count = 1;
    for (int32_t f = 0; f < fieldCount; ++f) count *= radix[f];
    return count;
}

VariantKey ReferencePixelKey() {
    VariantKey key;
    for (const int32_t r : {2, 2, 2, 3, 3, 2, 2, 5, 2, 2, 2}) key.Add(r);
    return key;
}

VariantKey ShadowMergeKey() {
    VariantKey key;
    for (const int32_t r : {2, 2, 2, 2, 2, 2, 4}) key.Add(r);
    return key;
}

int32_t ReferencePixelVariantCount() {
    return ReferencePixelKey().Count();
}

int32_t ShadowMergeVariantCount() {
    return ShadowMergeKey().Count();
}

}  // namespace shaderPackage

void PixelConstant::Set(const shaderPackage::ShaderConstant& constant,
                        platform::gpu::Device* device, const float* data, uint32_t count) {
    if (constant.pixelRegister == -1 || device == nullptr) return;
    device->SetPixelShaderConstantF(uint32_t(constant.pixelRegister), data, count);
}

void VertexConstant::Set(const shaderPackage::ShaderConstant& constant,
                         platform::gpu::Device* device, const float* data, uint32_t count) {
    if (constant.vertexRegister == -1 || device == nullptr) return;
    device->SetVertexShaderConstantF(uint32_t(constant.vertexRegister), data, count);
}

void EmptyTextureHook() {}

}  // namespace render
