/*
 * Checks a compiled script image held in one memory block, takes it into use, and looks up its
 * programs, natives, variables and globals by name. CheckScriptImage works in stages, each relying
 * on the ones before: size and alignment, the bounds of the offsets, imports and programs, the
 * regions that must stay clear of the run-time slots, and last the code itself. FromBlock runs
 * that check before it resets the words the run time owns. Afterwards the image lives in the same
 * block, which Release frees with the last reference.
 */
#include "script/vm/script_image.h"

#include <climits>
#include <vector>

#include "runtime/base/mspace.h"
#include "runtime/base/name_hash.h"
#include "runtime/base/text_chars.h"
#include "runtime/files/block_bounds.h"
#include "script/vm/opcodes.h"

namespace script {

namespace {

// Lower-case keys up to this length are made on the stack.
constexpr int32_t kLowerKeyBuffer = 256;

// Goes through the code once from the first word, checking each instruction's operands against the
// image and the program it belongs to. Jump targets are gathered on the way and judged at the end.
// It reads programs, names and imports without bounds tests of its own, so those checks must have
// passed first.
class CodeCheck {
public:
    explicit CodeCheck(const ScriptImage& image) : image_(image), code_(image.Code()) {}

    bool Run();

private:
    // The operands arrive widened to 64 bits, so a negative word fails the first test and the sum
    // in SlotRun cannot overflow.
    bool Slot(int64_t x) const { return x >= 0 && x < program_->bufferSize; }
    bool SlotRun(int64_t first, int64_t count) const {
        // An empty run passes whatever its first slot is. With bufferSize 8, a run of 2 from slot
        // 6 fits and a run of 3 does not.
        return count >= 0 && (count == 0 || (Slot(first) && first + count <= program_->bufferSize));
    }
    bool Local(int64_t x) const { return x >= 0 && x < int64_t{program_->variables.count}; }
    bool Global(int64_t x) const { return x >= 0 && x < image_.GlobalCount(); }
    bool Name(int64_t x) const { return x >= 0 && x < image_.StringCount(); }
    bool NameOrNone(int64_t x) const { return x == -1 || Name(x); }
    bool ProgramIndex(int64_t x) const { return x >= 0 && x < image_.ProgramCount(); }
    bool Native(int64_t x) const { return x >= 0 && x < image_.NativeCount(); }
    bool ImportSymbol(int64_t x, int64_t y) const {
        // x is tested before Import(x) is read, so the order of these tests matters.
        return x >= 0 && x < image_.ImportCount() && y >= 0 &&
               y < int64_t{image_.Import(int32_t(x)).symbols.count};
    }
    // Element counts and indices: a literal of n elements takes at least n
    // instructions, so no count beyond the code's length is real, and none
    // may make a tiny image allocate without bound.
    bool Count(int64_t x) const { return x >= 0 && x <= image_.CodeCount(); }
    bool Index(int64_t x) const { return x >= 0 && x < image_.CodeCount(); }
    bool Jump(int32_t offsetWord);
    bool Operands(int32_t at, int32_t opcode);

    const ScriptImage& image_;
    const uint32_t* code_;
    const ScriptProgram* program_ = nullptr;
    int32_t programIndex_ = 0;
    // Per word: 1 when an instruction starts there.
    std::vector<uint8_t> starts_;
    // Per word: the program the word belongs to.
    std::vector<int32_t> owners_;
    struct PendingJump {
        int32_t target;
        int32_t program;
    };
    std::vector<PendingJump> jumps_;
};

// Reads the word as signed, so jump offsets may be negative and -1 can stand for no name. With n =
// 0 it reads the word at the given position itself.
int32_t Operand(const uint32_t* code, int32_t at, int32_t n) {
    return static_cast<int32_t>(code[at + n]);
}

bool CodeCheck::Jump(int32_t offsetWord) {
    // The distance counts from the offset word, not from the start of the instruction. For a jump
    // at word 10 the offset word is 11: a value of 5 leads to word 16, and -1 leads back to the
    // jump.
    const int64_t target = int64_t{offsetWord} + Operand(code_, offsetWord, 0);
    if (target < 0 || target >= image_.CodeCount()) return false;
    // Only the range is known here. Whether an instruction of the same program starts at the
    // target is settled at the end of Run, because a forward target has not been decoded yet.
    jumps_.push_back(PendingJump{static_cast<int32_t>(target), programIndex_});
    return true;
}

bool CodeCheck::Operands(int32_t at, int32_t opcode) {
    // The operands are read on demand: a short instruction at the end of the code has no word 4,
    // and reading all four up front would go past the end. Run has already made sure that the
    // instruction's own length fits.
    const auto a = [&] { return int64_t{Operand(code_, at, 1)}; };
    const auto b = [&] { return int64_t{Operand(code_, at, 2)}; };
    const auto c = [&] { return int64_t{Operand(code_, at, 3)}; };
    const auto d = [&] { return int64_t{Operand(code_, at, 4)}; };
    switch (opcode) {
        case kOpNumber:
        case kOpEmpty:
        case kOpTypeName:
        case kOpLoadProgram:
        case kOpGoto:
        case kOpCall:
        case kOpFork:
        case kOpSleep:
        case kOpRelease:
            return Slot(a());
        case kOpString:
            return Slot(a()) && Name(b());
        case kOpGlobalRef:
            return Slot(a()) && Global(b());
        case kOpLocalRef:
            return Slot(a()) && Local(b());
        case kOpProgram:
            return Slot(a()) && ProgramIndex(b());
        case kOpCount:
        case kOpAssign:
        case kOpSetArrayCount:
        case kOpCallKeep:
        case kOpTimeout:
        case kOpMove:
        case kOpSetContext:
            return Slot(a()) && Slot(b());
        case kOpMember:
        case kOpInstanceVar:
        case kOpSetMember:
        case kOpSetInstanceVar:
            return Slot(a()) && Slot(b()) && Name(c());
        case kOpElement:
        case kOpSetElement:
            return Slot(a()) && Slot(b()) && Slot(c());
        case kOpConstIndex:
        case kOpSetConstIndex:
            return Slot(a()) && Slot(b()) && c() >= 0 && Name(d());
        case kOpImportRef:
            return Slot(a()) && ImportSymbol(b(), c());
        case kOpArray:
        case kOpVector:
        case kOpSetElementCount:
            return Slot(a()) && Count(b());
        case kOpSetGlobal:
            return Global(a()) && Slot(b());
        case kOpNewLocal:
            return Local(a());
        case kOpSetLocal:
            return Local(a()) && Slot(b());
        case kOpSetImport:
            // The two halves of the import symbol sit around the slot, in words 1 and 3.
            return ImportSymbol(a(), c()) && Slot(b());
        case kOpSetListElement:
            return Slot(a()) && Index(b()) && Slot(c()) && NameOrNone(d());
        case kOpSetComponent:
            return Slot(a()) && Slot(b()) && Index(c());
        case kOpJump:
            return Jump(at + 1);
        case kOpIfNot:
        case kOpWait:
            // The offset word comes first and the tested slot second, so the position at + 1 is
            // passed on and not the operand's value.
            return Jump(at + 1) && Slot(b());
        case kOpUnary:
            return Slot(a()) && Slot(c());
        case kOpBinary:
            return Slot(a()) && Slot(c()) && Slot(d());
        case kOpResume:
            // Releases the slot named by the call right before it.
            return at >= 2 && starts_[at - 2] && CodeWordOpcode(code_[at - 2]) == kOpCall;
        case kOpCollect:
            // kOpCallKeep and its two slots take three words, so the call must start three back.
            // The look at starts_ keeps an operand that happens to read like this opcode from
            // passing for it.
            return at >= 3 && starts_[at - 3] && CodeWordOpcode(code_[at - 3]) == kOpCallKeep;
        case kOpDebug:
        case kOpReturn:
        case kOpEnd:
        case kOpStartMarker:
        case kOpSliceCheck:
            return true;
        default:
            // Native calls are a group of opcodes told by a test, not a case each: word 1 is a
            // slot, word 2 the native, words 3 and 4 the first argument slot and the count. An
            // opcode that is none of these fails the image.
            if (IsNativeCallOpcode(opcode)) return Slot(a()) && Native(b()) && SlotRun(c(), d());
            return false;
    }
}

// Instructions after which the run never falls into the next word.
bool EndsFlow(int32_t opcode) {
    return opcode == kOpEnd || opcode == kOpReturn || opcode == kOpJump || opcode == kOpGoto;
}

bool CodeCheck::Run() {
    const int32_t n = image_.CodeCount();
    const int32_t programs = image_.ProgramCount();
    // The first program has to start at word 0, so that no code lies ahead of the programs.
    if (n == 0 || image_.ProgramStart(0) != 0) return false;
    starts_.assign(size_t(n), 0);
    owners_.assign(size_t(n), 0);
    int32_t at = 0;
    int32_t lastOpcode = 0;
    programIndex_ = 0;
    program_ = &image_.Program(0);
    while (at < n) {
        // Programs follow each other in order, each starting where the one
        // before ended its flow, so an instance never runs into code that
        // counts on another program's slots.
        while (programIndex_ + 1 < programs && image_.ProgramStart(programIndex_ + 1) <= at) {
            // The start must be hit exactly. If the next program starts at word 7 but an
            // instruction covers words 6 to 8, the walk arrives at 9 and the image is refused.
            if (image_.ProgramStart(programIndex_ + 1) != at || !EndsFlow(lastOpcode)) return false;
            ++programIndex_;
            program_ = &image_.Program(programIndex_);
        }
        const int32_t opcode = CodeWordOpcode(code_[at]);
        const int32_t length = InstructionLength(opcode);
        // A length of 0 would keep the walk on the same word for ever. The other test makes sure
        // that the whole instruction lies in the code before its operands are read.
        if (length == 0 || length > n - at) return false;
        starts_[size_t(at)] = 1;
        for (int32_t i = 0; i < length; ++i) owners_[size_t(at + i)] = programIndex_;
        if (!Operands(at, opcode)) return false;
        lastOpcode = opcode;
        at += length;
    }
    // The walk must have reached the last program, and that program must end its flow too, or a
    // run could go on past the last word.
    if (programIndex_ != programs - 1 || !EndsFlow(lastOpcode)) return false;
    for (const PendingJump& jump : jumps_) {
        // A jump has to land on the first word of an instruction in its own program. With an
        // instruction on words 10 to 13, a jump to 12 is refused because starts_ holds 0 there.
        if (!starts_[size_t(jump.target)] || owners_[size_t(jump.target)] != jump.program) {
            return false;
        }
    }
    return true;
}

bool CheckImports(const ScriptImage& image, const BlockBounds& bounds) {
    if (!bounds.CheckArray(image.imports)) return false;
    // Running total that each record's firstSymbol must equal, so the records divide the symbol
    // values without gaps or overlaps. Records with 3 and 2 symbols need firstSymbol 0 and 3, and
    // an importSymbolCount of 5, the size CreateModule gives importValues.
    int64_t symbols = 0;
    for (const ScriptImport& record : image.imports) {
        if (!bounds.CheckText(record.module) || !bounds.CheckText(record.importer) ||
            !bounds.CheckArray(record.symbols) ||
            (record.one & ~kImportRelative) != kImportRecordMark || record.firstSymbol != symbols) {
            return false;
        }
        for (const ScriptImportSymbol& symbol : record.symbols) {
            if (!bounds.CheckText(symbol.name)) return false;
        }
        symbols += record.symbols.count;
        if (symbols > INT32_MAX) return false;
        // Only a group node's children were checked.
        if (record.tableEntry != kNoTableEntry &&
            (record.tableEntry < 0 || image.table.type != kScriptEmpty ||
             uint32_t(record.tableEntry) >= image.table.children.count ||
             uint32_t(record.tableEntry) >= image.tableSlots.count)) {
            return false;
        }
    }
    return symbols == image.importSymbolCount;
}

bool CheckPrograms(const ScriptImage& image, const BlockBounds& bounds) {
    if (!bounds.CheckArray(image.programs) || !bounds.CheckArray(image.code)) return false;
    // Programs and their names are parallel tables under one index, and there is at least one
    // program, which CodeCheck takes for granted when it begins with program 0.
    if (image.programs.count == 0 || image.programs.count != image.programNames.count) {
        return false;
    }
    const uintptr_t first = reinterpret_cast<uintptr_t>(image.Code());
    const uintptr_t end = first + uintptr_t{image.code.count} * 4;
    int64_t previous = -1;
    for (const ScriptProgram& program : image.programs) {
        // The offset is checked before Get follows it. The target must then lie inside the code
        // array and on a whole word.
        if (!bounds.CheckOffset(program.code, 4, true)) return false;
        const auto target = reinterpret_cast<uintptr_t>(program.code.Get());
        if (program.code.IsNull() || target < first || target >= end || (target - first) % 4 != 0) {
            return false;
        }
        const auto start = static_cast<int64_t>((target - first) / 4);
        // Starts must strictly increase, which lets CodeCheck move through the programs with a
        // single index. A target 28 bytes into the code is word 7, so the next program has to
        // start at word 8 or later.
        if (start <= previous) return false;
        previous = start;
        // The public variables are a part of all variables, so their count cannot be larger. The
        // slot buffer has at least one slot and a fixed upper limit.
        if (!bounds.CheckNameIndex(program.variables) || program.publicCount < 0 ||
            uint32_t(program.publicCount) > program.variables.count || program.bufferSize < 1 ||
            program.bufferSize > kMaxProgramSlots) {
            return false;
        }
    }
    return true;
}

// Every region the image's offsets name lies after the header and before
// the run-time slots, which end the image: the words the run time writes
// (the reference count and the slots) then hold nothing else, and writing
// them never changes what the check passed. Run after the bounds checks,
// so every field read here lies in the block.
class Regions {
public:
    // Positions are distances in bytes from the start of the image. Without table slots the space
    // open to other data reaches to the end of the block.
    Regions(const ScriptImage& image, uint64_t size)
        : start_(reinterpret_cast<uintptr_t>(&image)),
          slotsStart_(image.tableSlots.count == 0 ? size : Target(&image.tableSlots.items)) {}

    bool Slots(const ScriptImage& image, uint64_t size) const {
        return image.tableSlots.count == 0 ||
               (slotsStart_ >= kScriptImageHeaderSize &&
                slotsStart_ + uint64_t{image.tableSlots.count} * 4 == size);
    }
    bool Holds(const RelOffset& field, uint64_t bytes) const {
        // An empty region is never read or written, so its offset does not matter.
        if (bytes == 0) return true;
        const int64_t target = Target(&field);
        // If the slots start at 988, a region of 8 bytes may start at 980 but not at 984.
        return target >= kScriptImageHeaderSize && uint64_t(target) + bytes <= slotsStart_;
    }
    bool Text(const StrRef& text) const { return Holds(text.text, text.length); }
    bool Texts(const RelArray<StrRef>& texts) const {
        if (!Holds(texts.items, uint64_t{texts.count} * sizeof(StrRef))) return false;
        for (const StrRef& text : texts) {
            if (!Text(text)) return false;
        }
        return true;
    }
    bool Names(const NameIndex& names) const {
        if (!Holds(names.names, uint64_t{names.count} * sizeof(StrRef)) ||
            !Holds(names.hashes, uint64_t{names.count} * 4)) {
            return false;
        }
        // The hashes are plain numbers, but each name has an offset of its own to a text that must
        // be checked as well.
        for (uint32_t i = 0; i < names.count; ++i) {
            if (!Text(names.Names()[i])) return false;
        }
        return true;
    }
    // The walk of CheckTableImage: names and children of group nodes only.
    bool Table(const TableImageNode& node) const {
        if (node.type != kScriptEmpty) return Text(node.text);
        if (!Texts(node.names) ||
            !Holds(node.children.items, uint64_t{node.children.count} * sizeof(TableImageNode))) {
            return false;
        }
        for (const TableImageNode& child : node.children) {
            if (!Table(child)) return false;
        }
        return true;
    }

private:
    int64_t Target(const RelOffset* field) const {
        // An offset counts from the address of the field that holds it: a field 40 bytes into the
        // image with value 100 points to byte 140.
        return int64_t(reinterpret_cast<uintptr_t>(field) - start_) + field->value;
    }

    uintptr_t start_;
    uint64_t slotsStart_;
};

bool CheckRegions(const ScriptImage& image, uint64_t size) {
    const Regions regions(image, size);
    // The slots are tested along with the rest because their start is the upper limit that Holds
    // measures against.
    if (!regions.Slots(image, size) || !regions.Text(image.path) || !regions.Text(image.folder) ||
        !regions.Holds(image.imports.items, uint64_t{image.imports.count} * sizeof(ScriptImport)) ||
        !regions.Texts(image.strings) || !regions.Names(image.natives) ||
        !regions.Names(image.programNames) || !regions.Names(image.globals) ||
        !regions.Holds(image.programs.items,
                       uint64_t{image.programs.count} * sizeof(ScriptProgram)) ||
        !regions.Holds(image.code.items, uint64_t{image.code.count} * 4) ||
        !regions.Table(image.table)) {
        return false;
    }
    for (const ScriptImport& record : image.imports) {
        if (!regions.Text(record.module) || !regions.Text(record.importer) ||
            !regions.Holds(record.symbols.items,
                           uint64_t{record.symbols.count} * sizeof(ScriptImportSymbol))) {
            return false;
        }
        for (const ScriptImportSymbol& symbol : record.symbols) {
            if (!regions.Text(symbol.name)) return false;
        }
    }
    // The variable names hang off each program record, outside the arrays tested above.
    for (const ScriptProgram& program : image.programs) {
        if (!regions.Names(program.variables)) return false;
    }
    return true;
}

}  // namespace

bool CheckScriptImage(const void* block, uint64_t size) {
    // The block is read in place as a ScriptImage, so it must be large enough for the header and
    // aligned for its fields. The upper limit keeps sizes and positions within a signed 32-bit
    // number.
    if (block == nullptr || size < kScriptImageHeaderSize || size > INT32_MAX ||
        reinterpret_cast<uintptr_t>(block) % kBlockFieldAlignment != 0) {
        return false;
    }
    const auto& image = *static_cast<const ScriptImage*>(block);
    // The size in the header must be that of the block, so a file cut short or with something
    // added is refused.
    if (image.size != size) return false;
    const BlockBounds bounds(block, size);
    // These checks come first because the ones below read through the same offsets; CheckImports,
    // for example, needs the table's children and the slots.
    if (!bounds.CheckText(image.path) || !bounds.CheckText(image.folder) ||
        !bounds.CheckTexts(image.strings) || !bounds.CheckNameIndex(image.natives) ||
        !bounds.CheckNameIndex(image.programNames) || !bounds.CheckNameIndex(image.globals) ||
        !CheckTableImage(block, size, offsetof(ScriptImage, table)) ||
        !bounds.CheckArray(image.tableSlots)) {
        return false;
    }
    if (!CheckImports(image, bounds) || !CheckPrograms(image, bounds) ||
        !CheckRegions(image, size)) {
        return false;
    }
    CodeCheck code(image);
    return code.Run();
}

ScriptImage* ScriptImage::FromBlock(void* block, uint64_t size) {
    // On failure the block is neither changed nor freed, so it stays with the caller.
    if (!CheckScriptImage(block, size)) return nullptr;
    // The run time owns these words; a damaged file may hold anything there.
    auto* image = static_cast<ScriptImage*>(block);
    // The count starts at 0 and not 1: whoever takes the image adds the first reference, as
    // CreateModule does.
    image->referenceCount = 0;
    // The handles are overwritten without a release, since what the file held there is not a
    // reference anyone took.
    for (RunTimeRef<DataTable>& slot : image->tableSlots) slot.handle = 0;
    return image;
}

// Returns the references left. After a result of 0 the image is gone and the pointer must not be
// used.
int32_t ScriptImage::Release() {
    if (--referenceCount > 0) return referenceCount;
    for (RunTimeRef<DataTable>& slot : tableSlots) {
        // The tables are let go before the block is freed, because the slots that hold them lie
        // inside it.
        if (DataTable* held = slot.Take()) held->Release();
    }
    // The image is the start of the block that FromBlock was given, so this one call frees its
    // code, names and tables too. That block must therefore come from the matching allocator.
    MemFree(this);
    return 0;
}

bool ScriptImage::SetTableSlot(int32_t i, DataTable* held) {
    // The index is not tested here; it must be below tableSlots.count, as CheckImports makes sure
    // for the table entries of the import records.
    return tableSlots[static_cast<uint32_t>(i)].Set(held);
}

int32_t ScriptImage::FindProgram(TextRef name) const {
    // The search starts at 1, so program 0 cannot be found by name. With a single program the
    // range runs from 1 to 0 and is empty.
    return programNames.FindHashed(name, NameHash(name), 1, ProgramCount() - 1);
}

int32_t ScriptImage::FindNative(TextRef name) const {
    return natives.Find(name);
}

int32_t ScriptImage::FindVariable(int32_t program, TextRef name) const {
    // The program index must be valid, since it is used without a test.
    return Program(program).variables.Find(name);
}

int32_t ScriptImage::FindGlobal(TextRef name) const {
    char stackKey[kLowerKeyBuffer];
    String heapKey;
    char* key = stackKey;
    // A name of exactly 256 characters still fits the stack buffer; from 257 on the key goes to
    // the heap. If that allocation fails the result is -1, the same as for an unknown name.
    if (name.length > kLowerKeyBuffer) {
        key = heapKey.Allocate(name.length);
        if (key == nullptr) return -1;
    }
    if (name.length > 0) LowerAsciiInto(key, name);
    // The hash is taken from the lower-case key, so spellings that differ only in ASCII case give
    // the same hash. The key has no terminating zero, so its length goes along.
    const uint32_t hash = NameHash(key, name.length);
    return globals.FindHashed(name, hash, 0, GlobalCount() - 1);
}

}  // namespace script
