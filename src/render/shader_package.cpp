/*
 * Loads shader packages, checks them before use and binds their programs to links that hold the
 * device's shaders and constant registers. A package is read as one block and used in place
 * through relative offsets, so the check walks groups, programs and variants up front and later
 * lookups follow the offsets without testing them again. Binding puts a link on the package's
 * list, resolves its declared constant names to registers and creates the shaders; variants fill a
 * table indexed by variant number. Freeing a package walks that list, so bound links must still
 * exist then.
 */
#include "render/shader_package.h"

#include <cstring>
#include <new>

#include "platform/files/files.h"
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
        // Compared before subtracting, so left_ cannot wrap below zero; a refused claim leaves it
        // unchanged. With 100 bytes left, a claim of 60 passes and a second one of 60 is refused.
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
    // The arrays themselves are tested before the loop reads any name record out of them.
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

// What each check finds wrong, as the log says it.
constexpr char kFaultRecords[] = "records listed over and over";
constexpr char kFaultRoot[] = "data overlaps the header";
constexpr char kFaultCode[] = "code stream outside the package";
constexpr char kFaultProgram[] = "program record outside the package";
constexpr char kFaultConstants[] = "bad constant table";
constexpr char kFaultRegister[] = "constant register outside the device's registers";
constexpr char kFaultVariants[] = "bad variant table";
constexpr char kFaultNestedVariants[] = "variant with variants of its own";

// The code stream is whole inside the block: a version token, comment
// blocks, the end token. Null when it is, else what is wrong.
const char* CheckCode(const BlockBounds& bounds, const void* block, const RelOffset& field,
                      Claims& claims) {
    if (field.IsNull() || !bounds.CheckOffset(field, 4, true)) return kFaultCode;
    if (!claims.Take(4)) return kFaultRecords;
    const uint32_t* code = field.GetUnchecked<const uint32_t>();
    if (!PastRoot(block, code, 1)) return kFaultRoot;
    // Word 0 is the version token, so the walk over the stream starts at word 1.
    uint64_t pos = 1;
    for (;;) {
        // Each token is tested against the block before it is read, since the previous token's
        // length may have led anywhere.
        if (!bounds.Contains(code + pos, 4)) return kFaultCode;
        const uint32_t token = code[pos];
        if (token == platform::gpu::kShaderEndToken)
            return claims.Take(4) ? nullptr : kFaultRecords;
        // Bits 16 to 30 hold the count of words that follow the token. 0x0003FFFE gives 3, so 4
        // words are skipped and 16 bytes claimed. The count is at least 1, so the walk moves
        // forward on every turn.
        const uint64_t words = 1 + ((token >> 16) & 0x7FFFu);
        if (!claims.Take(4 * words)) return kFaultRecords;
        pos += words;
    }
}

// Returns null for a sound record, else the text of the first fault. Each part is tested for
// bounds, then claimed, then tested against the root, before anything inside it is followed. It
// calls itself once per variant with isVariant set, and such a call returns before the variant
// loop, so the recursion is one level deep.
const char* CheckProgram(const BlockBounds& bounds, const void* block, const ProgramRecord* program,
                         bool isVariant, Claims& claims) {
    if (!bounds.HasRecord(program)) return kFaultProgram;
    if (!PastRoot(block, program, 1)) return kFaultRoot;
    if (!claims.Take(sizeof(ProgramRecord))) return kFaultRecords;
    // Registers and names are parallel arrays: CreateProgram uses the index found among the names
    // to read the register, so their counts must match.
    if (!bounds.CheckArray(program->registers) ||
        program->registers.count != program->constantNames.count ||
        !bounds.CheckNameIndex(program->constantNames)) {
        return kFaultConstants;
    }
    // kNameBytes is 64 bits wide, which keeps the product from wrapping for a large count.
    if (!claims.Take(program->registers.count * (sizeof(int32_t) + kNameBytes)))
        return kFaultRecords;
    if (!PastRoot(block, program->registers.Items(), program->registers.count) ||
        !NamesPastRoot(block, program->constantNames)) {
        return kFaultRoot;
    }
    // A register is one of the device's constant registers, or -1 (none).
    for (const int32_t r : program->registers) {
        if (r < -1 || r >= int32_t(platform::gpu::kVertexConstantCount)) return kFaultRegister;
    }
    if (const char* fault = CheckCode(bounds, block, program->code, claims)) return fault;
    // A negative number has to be refused here: BindProgramVariants uses it as a table index and
    // tests only the upper end.
    if (program->variantNumber < 0 || !bounds.CheckArray(program->variants)) return kFaultVariants;
    if (!PastRoot(block, program->variants.Items(), program->variants.count)) return kFaultRoot;
    // Variants are one level deep: a variant lists none of its own.
    if (isVariant) return program->variants.count == 0 ? nullptr : kFaultNestedVariants;
    if (!claims.Take(uint64_t{program->variants.count} * sizeof(RelOffset))) return kFaultRecords;
    for (const RelOffset& v : program->variants) {
        if (v.IsNull() || !bounds.CheckOffset(v, sizeof(ProgramRecord), true))
            return kFaultVariants;
        const char* fault =
            CheckProgram(bounds, block, v.GetUnchecked<const ProgramRecord>(), true, claims);
        if (fault != nullptr) return fault;
    }
    return nullptr;
}

// The pointers are cleared after the release, so a second call on the same link does nothing. Its
// variants are left alone.
void ReleaseShaders(ShaderLink* link) {
    if (link->pixelShader != nullptr) link->pixelShader->Release();
    if (link->vertexShader != nullptr) link->vertexShader->Release();
    link->pixelShader = nullptr;
    link->vertexShader = nullptr;
}

}  // namespace

// Returns null when the whole package passes, else a constant text that the caller must not free.
// The walk stops at the first fault. where, if given, receives "group" for a bad program table and
// "group/program" for a bad program; for faults in the header or the group table it is left as it
// was.
const char* FindShaderPackageFault(const void* block, uint32_t size, String* where) {
    if (block == nullptr || size < sizeof(Package)) return "shorter than its header";
    const auto* package = static_cast<const Package*>(block);
    if (package->size != size) return "size word is not the package's size";
    const BlockBounds bounds(block, size);
    // One budget serves the whole walk, so records shared between groups are counted again each
    // time they are reached.
    Claims claims(size);
    // The position found among the group names is used directly as an index into groups, so both
    // must have the same count.
    if (!bounds.CheckArray(package->groups) || package->groups.count != package->groupNames.count ||
        !bounds.CheckNameIndex(package->groupNames)) {
        return "bad group table";
    }
    if (!claims.Take(package->groups.count * (sizeof(GroupRecord) + kNameBytes)))
        return kFaultRecords;
    if (!PastRoot(block, package->groups.Items(), package->groups.count) ||
        !NamesPastRoot(block, package->groupNames)) {
        return kFaultRoot;
    }
    for (uint32_t g = 0; g < package->groups.count; ++g) {
        const GroupRecord& group = package->groups[g];
        // Readable only now that the group name index has passed its checks.
        const TextRef groupName = package->groupNames.Names()[g].View();
        const char* fault = nullptr;
        if (!bounds.CheckArray(group.programs) ||
            group.programs.count != group.programNames.count ||
            !bounds.CheckNameIndex(group.programNames)) {
            fault = "bad program table";
        } else if (!claims.Take(group.programs.count * (sizeof(RelOffset) + kNameBytes))) {
            fault = kFaultRecords;
        } else if (!PastRoot(block, group.programs.Items(), group.programs.count) ||
                   !NamesPastRoot(block, group.programNames)) {
            fault = kFaultRoot;
        }
        if (fault != nullptr) {
            if (where != nullptr) *where = String::FromRef(groupName);
            return fault;
        }
        for (uint32_t k = 0; k < group.programs.count; ++k) {
            const RelOffset& p = group.programs[k];
            // A null offset is refused as well, because binding reads the record without testing
            // for one.
            fault = p.IsNull() || !bounds.CheckOffset(p, sizeof(ProgramRecord), true)
                        ? kFaultProgram
                        : CheckProgram(bounds, block, p.GetUnchecked<const ProgramRecord>(), false,
                                       claims);
            if (fault == nullptr) continue;
            if (where != nullptr) {
                *where = String::FromRef(groupName);
                where->AppendText(TextRef("/"));
                where->AppendText(group.programNames.Names()[k].View());
            }
            return fault;
        }
    }
    return nullptr;
}

bool CheckShaderPackage(const void* block, uint32_t size) {
    return FindShaderPackageFault(block, size) == nullptr;
}

namespace {

// "shader package: damaged package: <path>: <what>" and where it lies.
void LogDamaged(const char* name, const char* what, const String& where) {
    TextBuilder line;
    // The format and the arguments must change together: the last %s exists only when where has
    // text.
    line.SetFormat(where.IsEmpty() ? "shader package: damaged package: %s: %s"
                                   : "shader package: damaged package: %s: %s in %s");
    line.ArgText(TextRef(name != nullptr ? name : "")).ArgText(TextRef(what));
    if (!where.IsEmpty()) line.ArgText(where.View());
    LogLine(kLogError, line.Data());
}

// name is the path as messages show it. Each way of failing is said once,
// here: a missing file, one that cannot be read, a damaged one.
Package* ReadPackage(const Path& path, const char* name) {
    WinFileStream* stream = OpenFileRead(path);
    if (stream == nullptr) {
        // Fetched straight after the failed open, before another system call can replace the error
        // code.
        const uint32_t error = platform::GetLastError();
        if (error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound) {
            TextBuilder line;
            line.SetFormat("shader package missing: %s");
            line.ArgText(TextRef(name != nullptr ? name : ""));
            LogLine(0, line.Data());
        } else {
            char reason[256];
            const size_t length = platform::FormatSystemReason(error, reason, sizeof(reason));
            TextBuilder line;
            line.SetFormat("shader package: cannot read %s: %s");
            line.ArgText(TextRef(name != nullptr ? name : ""))
                .ArgText(TextRef(reason, int32_t(length)));
            LogLine(kLogError, line.Data());
        }
        return nullptr;
    }
    uint32_t size = 0;
    void* block = nullptr;
    const char* fault = nullptr;
    String where;
    // The size word must be the file's own: a shorter or longer file is
    // damaged, and a block larger than its bytes would be read past.
    if (!stream->ReadU32(&size) || size < sizeof(Package)) {
        fault = "shorter than its header";
    } else if (size != stream->Size()) {
        fault = "size word is not the file's size";
    } else {
        block = MspaceAlloc(DefaultHeap(), size);
        // Back to the start, because the size word already read is part of the header and the
        // block must hold the whole file.
        stream->SetPosition(0);
        if (block == nullptr) {
            fault = "no memory for its block";
        } else if (stream->Read(block, size) != size) {
            fault = "cut short while read";
        } else {
            fault = FindShaderPackageFault(block, size, &where);
        }
        // From here on a null block means failure: whatever was allocated for a faulty package is
        // given back.
        if (fault != nullptr && block != nullptr) {
            MemFree(block);
            block = nullptr;
        }
    }
    stream->Close();
    delete stream;
    // Every path that leaves block null has set fault, so the message has a text to show.
    if (block == nullptr) {
        LogDamaged(name, fault, where);
        return nullptr;
    }
    // Whatever the file holds in the list head is dropped, because the list must start empty and
    // hold only links bound after loading.
    auto* package = static_cast<Package*>(block);
    package->boundHead.handle = 0;
    return package;
}

}  // namespace

Package* ReadShaderPackage(const char* path) {
    return ReadPackage(Path(path), path);
}

Package* ReadShaderPackage(const Path& path) {
    // Keeps the narrow text alive while the messages in ReadPackage point at it.
    const String name = path.ToNarrow();
    return ReadPackage(path, name.Data());
}

// Links are released before the memory goes, because the head of their list lives inside the
// package's block. The links belong to their owners and are not freed here. Null does nothing.
void FreeShaderPackage(Package* package) {
    if (package == nullptr) return;
    package->ReleaseLinks();
    MemFree(package);
}

int32_t Package::FindGroup(const char* name) const {
    return groupNames.Find(TextRef(name != nullptr ? name : ""));
}

// Takes the result of FindGroup as it is: a negative group gives null, as does a name the group
// does not have. The record returned points into the package's block and is valid only as long as
// the package.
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
    // The names must be declared before CreateProgram runs, as it resolves only the first
    // constantCount entries.
    link->DeclareConstants();
    link->next = package->Head();
    package->boundHead.Set(link);
}

// A program whose shaders the device refused is said once, by its group and
// name, with the first refusal's reason (the compiler's log): its variants
// mostly share their faults.
void LogRefusedProgram(const Package& package, int32_t group, const char* name,
                       const platform::gpu::ShaderErrorHold& hold, uint32_t variants) {
    // Says nothing when the device took every shader. variants is 0 for a plain program; with 3 of
    // 40 variants refused, the line carries "(3 of 40 variants)" and the first reason.
    if (hold.Failures() == 0) return;
    TextBuilder line;
    line.SetFormat(variants == 0 ? "shader package: %s/%s: %s"
                                 : "shader package: %s/%s (%d of %d variants): %s");
    line.ArgText(package.groupNames.Names()[uint32_t(group)].View());
    line.ArgText(TextRef(name != nullptr ? name : ""));
    if (variants != 0) line.ArgInt(hold.Failures()).ArgInt(int32_t(variants));
    line.ArgText(TextRef(hold.FirstError()));
    LogLine(kLogError, line.Data());
}

}  // namespace

// An unknown group or name leaves the link untouched and off the list. Otherwise the program
// replaces the link's shader of that kind and leaves the other kind as it was, so a vertex and a
// pixel program can be bound to one link in two calls.
void Package::BindProgram(platform::gpu::Device* device, ShaderLink* link, int32_t group,
                          const char* name, ProgramKind kind) {
    const ProgramRecord* program = FindProgram(group, name);
    if (program == nullptr) return;
    PutOnList(this, link);
    // Set up before the shaders are created and read after, so that it covers their refusals.
    const platform::gpu::ShaderErrorHold hold;
    ShaderLink::CreateProgram(device, link, program, kind);
    LogRefusedProgram(*this, group, name, hold, 0);
}

// Returns -1 when the program is unknown, the count is negative or memory runs out, else the
// number of declared constants. Each variant starts as a copy of the link, so a shader of the
// other kind has to be bound to the link beforehand if the variants are to share it.
int32_t Package::BindProgramVariants(platform::gpu::Device* device, ShaderLink* link,
                                     int32_t variantCount, int32_t group, const char* name,
                                     ProgramKind kind) {
    const ProgramRecord* program = FindProgram(group, name);
    if (program == nullptr || variantCount < 0) return -1;
    PutOnList(this, link);
    if (link->variants != nullptr) ShaderLink::ReleaseAll(link);
    const uint32_t n = program->variants.count;
    // Table and clones share one allocation: variantCount pointers, then room for one link per
    // record. With 4 slots, 3 records and 8-byte pointers, the clones begin at byte 32. Freeing
    // the table therefore frees the clones too.
    const size_t tableBytes = sizeof(ShaderLink*) * size_t(variantCount);
    const size_t bytes = tableBytes + sizeof(ShaderLink) * n;
    if (bytes == 0) return ShaderLink::MergeVariantRegisters(link);
    void* block = MspaceAlloc(CurrentHeap(), bytes);
    if (block == nullptr) return -1;
    link->variantCount = variantCount;
    link->variants = static_cast<ShaderLink**>(block);
    // Slots without a record of their own fall back to the link itself, so no entry is null.
    for (int32_t k = 0; k < variantCount; ++k) link->variants[k] = link;
    auto* place = static_cast<uint8_t*>(block) + tableBytes;
    const platform::gpu::ShaderErrorHold hold;
    for (uint32_t v = 0; v < n; ++v) {
        const ProgramRecord* record = program->Variant(v);
        // A slot outside the table would be written past its end.
        if (record->variantNumber >= variantCount) {
            LogPackageError("variant outside its table in", name);
            continue;
        }
        // Built in place inside the shared block, so it must not be deleted by itself; ReleaseAll
        // drops its shaders and then frees the block.
        ShaderLink* clone = new (place) ShaderLink(*link);
        place += sizeof(ShaderLink);
        // The clone holds its own references to what it copied.
        if (clone->pixelShader != nullptr) clone->pixelShader->AddRef();
        if (clone->vertexShader != nullptr) clone->vertexShader->AddRef();
        ShaderLink*& slot = link->variants[record->variantNumber];
        // Only the shaders of the replaced clone are dropped; its storage stays unused in the
        // block until the table is freed.
        if (slot != link) ReleaseShaders(slot);  // a second record for the same slot wins
        slot = clone;
        // Replaces the copied shader of this kind, releasing the reference taken above, and
        // overwrites the registers of this kind with the record's own.
        ShaderLink::CreateProgram(device, clone, record, kind);
    }
    LogRefusedProgram(*this, group, name, hold, n);
    return ShaderLink::MergeVariantRegisters(link);
}

void Package::ReleaseLinks() {
    ShaderLink* link = Head();
    while (link != nullptr) {
        // Read before the link is taken off the list, as next is cleared below.
        ShaderLink* next = link->next;
        ShaderLink::ReleaseAll(link);
        link->next = nullptr;
        link = next;
    }
    boundHead.Clear();
}

// Shaders and variants go, but the link is not taken off a package's list, so the package's links
// must be released while the link still exists.
ShaderLink::~ShaderLink() {
    ReleaseAll(this);
}

// Keeps the pointer, not a copy, so the text must outlive the link. An index outside the table is
// ignored. constantCount becomes the highest index plus one: declaring only index 5 makes it 6.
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
        // A name the program does not use gets -1, which makes the Set functions skip that
        // constant.
        const int32_t reg = j < 0 ? -1 : program->registers[uint32_t(j)];
        if (kind == ProgramKind::Vertex) {
            constant.vertexRegister = reg;
        } else {
            constant.pixelRegister = reg;
        }
    }
    // Without a device the registers are still resolved, and the shaders stay as they are.
    if (device == nullptr) return;
    if (kind == ProgramKind::Vertex) {
        if (link->vertexShader != nullptr) link->vertexShader->Release();
        // Cleared before creation, so that a refused program does not leave the released pointer
        // behind.
        link->vertexShader = nullptr;
        device->CreateVertexShader(program->Code(), &link->vertexShader);
    } else {
        if (link->pixelShader != nullptr) link->pixelShader->Release();
        link->pixelShader = nullptr;
        device->CreatePixelShader(program->Code(), &link->pixelShader);
    }
}

// Gives the link one register per constant where its variants agree, so a constant can be set
// through the link whichever variant is in use. Starting from -1, variants with 5, -1 and 5 make
// one change and leave 5; variants with 5 and 7 make two changes and leave -1, and the constant
// must then be set through the variant's own entry.
int32_t ShaderLink::MergeVariantRegisters(ShaderLink* link) {
    for (int32_t i = 0; i < link->constantCount; ++i) {
        ShaderConstant& own = link->constants[i];
        int32_t vertexChanges = 0;
        int32_t pixelChanges = 0;
        for (int32_t k = 0; k < link->variantCount; ++k) {
            // A slot that falls back to the link reads the very entry being merged, so it compares
            // equal and counts no change.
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

// Leaves the link empty but usable for another bind, and can be called again without effect. Its
// place on the package's list is not touched.
void ShaderLink::ReleaseAll(ShaderLink* link) {
    ReleaseShaders(link);
    if (link->variants != nullptr) {
        for (int32_t k = 0; k < link->variantCount; ++k) {
            ShaderLink* clone = link->variants[k];
            // Fallback slots are passed over, because the link's own shaders were released above.
            if (clone != nullptr && clone != link) ReleaseShaders(clone);
        }
        MemFree(link->variants);
    }
    link->variants = nullptr;
    link->variantCount = 0;
}

// Fields past kMaxFields are dropped without notice, which also leaves them out of the index and
// the count.
void VariantKey::Add(int32_t fieldRadix, int32_t fieldValue) {
    if (fieldCount >= kMaxFields) return;
    radix[fieldCount] = fieldRadix;
    value[fieldCount] = fieldValue;
    ++fieldCount;
}

// Reads the fields as digits of a mixed-radix number with the first field least significant. For
// radices 2, 2, 2, 2, 2, 2, 4, a 1 in the second field and a 3 in the last give 1 * 2 + 3 * 64 =
// 194. Each value must lie in 0 to radix - 1, or two keys could share an index; this is not
// checked.
int32_t VariantKey::Index() const {
    int32_t index = 0;
    for (int32_t f = fieldCount - 1; f >= 0; --f) index = value[f] + radix[f] * index;
    return index;
}

// The product of the radices, one more than the largest index; a key without fields counts 1.
int32_t VariantKey::Count() const {
    int32_t count = 1;
    for (int32_t f = 0; f < fieldCount; ++f) count *= radix[f];
    return count;
}

VariantKey ReferencePixelKey() {
    VariantKey key;
    // The order of the radices sets each field's place value: the field with radix 5 counts in
    // steps of 2 * 2 * 2 * 3 * 3 * 2 * 2 = 288. Moving or inserting a field renumbers the
    // variants.
    for (const int32_t r : {2, 2, 2, 3, 3, 2, 2, 5, 2, 2, 2}) key.Add(r);
    return key;
}

VariantKey ShadowMergeKey() {
    VariantKey key;
    // Six two-way fields come before the four-way one, so the last field counts in steps of 64.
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
    // A constant without a pixel register is skipped quietly, so callers can set constants that
    // the bound program lacks. count is in registers of four floats, so data must hold 4 * count
    // values.
    if (constant.pixelRegister == -1 || device == nullptr) return;
    device->SetPixelShaderConstantF(uint32_t(constant.pixelRegister), data, count);
}

void VertexConstant::Set(const shaderPackage::ShaderConstant& constant,
                         platform::gpu::Device* device, const float* data, uint32_t count) {
    // Tests the vertex register only: the same constant may have a register in one kind of program
    // and none in the other.
    if (constant.vertexRegister == -1 || device == nullptr) return;
    device->SetVertexShaderConstantF(uint32_t(constant.vertexRegister), data, count);
}

void EmptyTextureHook() {}

}  // namespace render
