#include "script/compiler/code_generator.h"

#include <cstring>

#include "script/compiler/program_builder.h"

namespace script {

namespace {

constexpr int32_t kSlotFree = -1;
// Held by a context symbol for the whole statement.
constexpr int32_t kSlotBusy = -2;
// A member named by one lower-case letter is read by its place in the
// alphabet (vector components, binary bytes) before it is read by name.
constexpr int32_t kLetterCount = 26;
// Operands an item reads besides a call's argument run.
constexpr int32_t kMaxFixedOperands = 3;

bool ProducesNoTemporary(int32_t kind) {
    switch (kind) {
        case kItemDead:
        case kItemElementAssign:
        case kItemProgramLiteral:  // lives in its program item's slot
        case kItemCountAssign:
        case kItemNameAssign:
        case kItemDeclare:
        case kItemVariableAssign:
        case kItemWithBegin:
        case kItemMemberAssign:
        case kItemImportAssign:
        case kItemWithEnd:
        case kItemPublicAssign:
        case kItemVectorComponent:
        case kItemListElement:
            return true;
        default:
            return false;
    }
}

bool IsCall(int32_t kind) {
    return kind == kItemCall || kind == kItemObjectCall;
}

// The operand whose value moves into a variable.
int32_t AssignedValue(const ExpressionItem& item) {
    switch (item.kind) {
        case kItemNameAssign:
            // A context symbol's slot takes its own reference on the value
            // and leaves the value's element list behind (a list of its own
            // it refuses): the value keeps its release.
            if (item.symbolClass == kSymbolContext) return -1;
            return item.first;
        case kItemDeclare:
        case kItemImportAssign:
            return item.first;
        case kItemVariableAssign:
        case kItemMemberAssign:
        case kItemPublicAssign:
            return item.second;
        case kItemElementAssign:
            return item.third;
        default:
            return -1;
    }
}

// Whether an item may write its result into the slot of an operand it
// reads: it reads all operands before it writes. Calls clear their result
// first, and a collecting call fills it while the callee is still held.
bool MayShareOperandSlot(int32_t kind) {
    return !IsCall(kind) && kind != kItemCollectCall && !ProducesNoTemporary(kind);
}

// Whether item i's value is one that is released after its last reader, or
// a member or element read from such a value (a path into it).
bool ReadsReleasedValue(const ExpressionItemList& items, int32_t i) {
    while (i >= 0 && i < items.count) {
        const ExpressionItem& item = items[i];
        if (item.needsValue) return true;
        if (item.kind != kItemMember && item.kind != kItemElement) return false;
        if (item.first >= i) return false;
        i = item.first;
    }
    return false;
}

// A share or replace result, or a member or element read: a value that
// refers into its first operand's.
bool HoldsPathOperand(const ExpressionItem& item) {
    if (item.kind == kItemUnary) {
        return item.code == kOperatorShare || item.code == kOperatorReplace;
    }
    return item.kind == kItemMember || item.kind == kItemElement;
}

int32_t LetterPlace(TextRef name) {
    if (name.length != 1 || name.data[0] < 'a' || name.data[0] > 'z') return -1;
    return name.data[0] - 'a';
}

uint32_t FloatBits(float value) {
    uint32_t bits;
    memcpy(&bits, &value, sizeof(bits));
    return bits;
}

}  // namespace

int32_t CodeGenerator::Operands(const ExpressionItem& item, int32_t* out) const {
    int32_t n = 0;
    if (IsCall(item.kind)) {
        if (item.first < 0) return 0;
        const int32_t last = item.second < item.first ? item.first : item.second;
        for (int32_t i = item.first; i <= last; ++i) out[n++] = i;
        return n;
    }
    if (item.first >= 0) out[n++] = item.first;
    if (item.second >= 0) out[n++] = item.second;
    if (item.third >= 0) out[n++] = item.third;
    return n;
}

bool CodeGenerator::SlotFree(int32_t slot, int32_t item) const {
    if (slot >= table_.count) return true;
    const int32_t occupant = table_[slot];
    if (occupant == kSlotFree) return true;
    if (occupant == kSlotBusy) return false;
    // Occupants placed so far come later in the statement; the one in the
    // table is the earliest of them, and the slot is free for item when
    // that one is written no earlier than item's value is last read.
    const ExpressionItem& self = (*items_)[item];
    const int32_t last = end_[item];
    if (occupant > last) return true;
    return occupant == last && !self.needsValue && MayShareOperandSlot((*items_)[occupant].kind);
}

int32_t CodeGenerator::FindRun(int32_t length, const int32_t* owners) {
    for (int32_t start = 0;; ++start) {
        bool fits = true;
        for (int32_t k = 0; k < length && fits; ++k) fits = SlotFree(start + k, owners[k]);
        if (fits) {
            const int32_t needed = start + length - table_.count;
            if (needed > 0) {
                const int32_t old = table_.Grow(needed);
                if (old < 0) return -1;
                for (int32_t s = old; s < table_.count; ++s) table_[s] = kSlotFree;
            }
            return start;
        }
    }
}

bool CodeGenerator::NoMemory() {
    // The statement's code is missing: the module must not compile.
    builder->outOfMemory = true;
    return false;
}

void CodeGenerator::Occupy(int32_t slot, int32_t item) {
    table_[slot] = item;
    (*items_)[item].slot = slot;
}

bool CodeGenerator::Generate(ExpressionCompiler& compiler, int32_t root) {
    ExpressionItemList& items = compiler.items;
    items_ = &items;
    rootSlot = -1;
    rootNeedsRelease = false;
    rootIsRead = false;
    rootOperandSlot = -1;
    const int32_t n = items.count;
    end_.clear();
    table_.clear();
    releaseHead_.clear();
    releaseNext_.clear();
    if (n == 0) return true;
    if (end_.Grow(n) < 0) return NoMemory();
    baseArray<int32_t> operandStore;
    if (operandStore.Grow(n + kMaxFixedOperands) < 0) return NoMemory();
    int32_t* operands = operandStore.data;

    FindLastReaders(root, operands);
    if (!AssignSlots(root, operands) || !OperandsHaveSlots(operands)) return false;
    if (!EmitCode(compiler)) return false;
    if (root >= 0 && root < n) DescribeRoot(root);
    return !builder->outOfMemory;
}

// 1. The last reader of every value; values moved into variables need no
// release.
void CodeGenerator::FindLastReaders(int32_t root, int32_t* operands) {
    ExpressionItemList& items = *items_;
    const int32_t n = items.count;
    for (int32_t i = 0; i < n; ++i) end_[i] = i;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t count = Operands(items[i], operands);
        for (int32_t k = 0; k < count; ++k) {
            if (operands[k] >= 0 && operands[k] < n && operands[k] != i) end_[operands[k]] = i;
        }
        const int32_t value = AssignedValue(items[i]);
        if (value >= 0 && value < n) items[value].needsValue = 0;
    }
    if (keepRoot && root >= 0 && root < n) end_[root] = n;
    // A program literal with an initializer lives in its program item's
    // slot: that slot must hold until the literal's own last reader, and
    // one release covers both.
    for (int32_t i = n - 1; i >= 0; --i) {
        ExpressionItem& item = items[i];
        if (item.kind != kItemProgramLiteral || item.first < 0 || item.first >= i) continue;
        if (end_[i] > end_[item.first]) end_[item.first] = end_[i];
        items[item.first].needsValue = 0;
    }
    // A share or replace result is its operand's value with a flag, and a
    // copy (an argument moved into its call's run of slots) is its source's
    // value: each holds the operand's object without a reference of its own
    // (a native's reserved result keeps the only one), so the operand is
    // released after the result's last reader, not before. A member or
    // element read of a released value refers into it the same way: it is
    // bound to a slot of the value's own list, or holds a child of its
    // table, which the release lets go.
    for (int32_t i = n - 1; i >= 0; --i) {
        const ExpressionItem& item = items[i];
        const bool holdsOperand = item.kind == kItemCopy ||
                                  (item.kind == kItemUnary && (item.code == kOperatorShare ||
                                                               item.code == kOperatorReplace)) ||
                                  ((item.kind == kItemMember || item.kind == kItemElement) &&
                                   ReadsReleasedValue(items, item.first));
        if (!holdsOperand || item.first < 0 || item.first >= i) continue;
        if (end_[i] > end_[item.first]) end_[item.first] = end_[i];
    }
}

// 2. Slots, from the last item to the first.
bool CodeGenerator::AssignSlots(int32_t root, int32_t* operands) {
    ExpressionItemList& items = *items_;
    const int32_t n = items.count;
    const int32_t reserved = builder->contextSlots;
    if (reserved > 0) {
        if (table_.Grow(reserved) < 0) return NoMemory();
        for (int32_t s = 0; s < reserved; ++s) table_[s] = kSlotFree;
    }
    for (const Symbol* symbol : builder->contextSymbols) {
        if (symbol->slot >= 0 && symbol->slot < table_.count) table_[symbol->slot] = kSlotBusy;
    }
    for (int32_t i = n - 1; i >= 0; --i) {
        ExpressionItem& item = items[i];
        if (IsCall(item.kind) && item.first >= 0) {
            // Arguments sit in one run of slots.
            const int32_t count = Operands(item, operands);
            bool placed = true;
            for (int32_t k = 0; k < count; ++k) placed = placed && items[operands[k]].slot >= 0;
            if (!placed && count > 0) {
                const int32_t start = FindRun(count, operands);
                if (start < 0) return NoMemory();
                for (int32_t k = 0; k < count; ++k) Occupy(start + k, operands[k]);
            }
        }
        if (item.slot >= 0 || ProducesNoTemporary(item.kind)) continue;
        // A kept root gets a slot of its own even when it names a context
        // symbol, so that the caller may bind a new symbol to it.
        if (item.kind == kItemContext && !(keepRoot && i == root)) {
            item.slot = item.code;
            continue;
        }
        const int32_t start = FindRun(1, &i);
        if (start < 0) return NoMemory();
        Occupy(start, i);
    }
    for (int32_t i = 0; i < n; ++i) {
        ExpressionItem& item = items[i];
        if (item.kind == kItemProgramLiteral && item.first >= 0) item.slot = items[item.first].slot;
    }
    if (table_.count > builder->contextSlots) builder->contextSlots = table_.count;
    return true;
}

// An operand that yields no value (a declaration read as an object, say)
// would leave an instruction without its slot.
bool CodeGenerator::OperandsHaveSlots(int32_t* operands) {
    const ExpressionItemList& items = *items_;
    const int32_t n = items.count;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t count = Operands(items[i], operands);
        for (int32_t k = 0; k < count; ++k) {
            if (operands[k] < 0 || operands[k] >= n || items[operands[k]].slot < 0) {
                builder->Report(items[i].line, kMessageMissingOperand);
                return false;
            }
        }
    }
    return true;
}

// 3. Code, item by item, each value released after its last reader.
bool CodeGenerator::EmitCode(ExpressionCompiler& compiler) {
    const ExpressionItemList& items = *items_;
    const int32_t n = items.count;
    if (releaseHead_.Grow(n) < 0 || releaseNext_.Grow(n) < 0) return NoMemory();
    for (int32_t i = 0; i < n; ++i) releaseHead_[i] = -1;
    for (int32_t j = n - 1; j >= 0; --j) {
        releaseNext_[j] = -1;
        if (!items[j].needsValue || end_[j] >= n) continue;
        releaseNext_[j] = releaseHead_[end_[j]];
        releaseHead_[end_[j]] = j;
    }
    for (int32_t i = 0; i < n; ++i) {
        if (!Emit(compiler, i)) return false;
        EmitReleases(i);
    }
    return true;
}

void CodeGenerator::DescribeRoot(int32_t root) {
    const ExpressionItemList& items = *items_;
    rootSlot = items[root].slot;
    rootNeedsRelease = keepRoot && items[root].needsValue != 0;
    // A root read from a released value (a member of a call's result)
    // holds that value until the caller is done with the root.
    if (keepRoot && !rootNeedsRelease &&
        (items[root].kind == kItemMember || items[root].kind == kItemElement) &&
        ReadsReleasedValue(items, items[root].first)) {
        rootNeedsRelease = true;
        rootIsRead = true;
    }
    // The operand's last reader is the root's, outside the expression.
    int32_t operand = root;
    while (rootNeedsRelease && HoldsPathOperand(items[operand]) && items[operand].first >= 0 &&
           items[operand].first < operand) {
        operand = items[operand].first;
    }
    if (operand != root && items[operand].needsValue != 0 && items[operand].slot >= 0 &&
        items[operand].slot != rootSlot) {
        rootOperandSlot = items[operand].slot;
    }
}

void CodeGenerator::EmitReleases(int32_t after) {
    ExpressionItemList& items = *items_;
    for (int32_t j = releaseHead_[after]; j >= 0; j = releaseNext_[j]) {
        ExpressionItem& item = items[j];
        if (!item.needsValue || item.slot < 0) continue;
        item.needsValue = 0;
        builder->EmitRelease(item.line, item.slot);
    }
}

// Where an operand word of an instruction comes from.
enum CodeGenerator::OperandSource : uint8_t {
    kDestination,  // the item's own slot
    kFirstSlot,    // the slots of its operand items
    kSecondSlot,
    kThirdSlot,
    kCode,  // its fields
    kName,
    kNumberBits,
    kZero,
};

uint32_t CodeGenerator::SlotOf(int32_t i) const {
    return i >= 0 && i < items_->count ? uint32_t((*items_)[i].slot) : uint32_t(-1);
}

template <CodeGenerator::OperandSource source>
uint32_t CodeGenerator::OperandWord(const ExpressionItem& item) const {
    if constexpr (source == kDestination) return uint32_t(item.slot);
    if constexpr (source == kFirstSlot) return SlotOf(item.first);
    if constexpr (source == kSecondSlot) return SlotOf(item.second);
    if constexpr (source == kThirdSlot) return SlotOf(item.third);
    if constexpr (source == kCode) return uint32_t(item.code);
    if constexpr (source == kName) return uint32_t(item.name);
    if constexpr (source == kNumberBits) return FloatBits(item.number);
    return 0;
}

// The words are chosen at compile time: each instruction is written as
// directly as by hand.
template <CodeGenerator::OperandSource... sources>
void CodeGenerator::EmitInstruction(const ExpressionItem& item, int32_t opcode) {
    builder->EmitOp(opcode, item.line);
    (builder->EmitWord(OperandWord<sources>(item)), ...);
}

// Each item kind's instruction: the opcode, then its operand words.
bool CodeGenerator::Emit(ExpressionCompiler& compiler, int32_t index) {
    const ExpressionItem& item = (*items_)[index];
    switch (item.kind) {
        case kItemEmpty:
            EmitInstruction<kDestination>(item, kOpEmpty);
            break;
        case kItemNumber:
            EmitInstruction<kDestination, kNumberBits>(item, kOpNumber);
            break;
        case kItemString:
            EmitInstruction<kDestination, kCode>(item, kOpString);
            break;
        case kItemOtherName:
            EmitInstruction<kDestination, kCode>(item, kOpTypeName);
            break;
        case kItemNameRead:
            EmitInstruction<kDestination, kCode>(
                item, item.symbolClass == kSymbolGlobal ? kOpGlobalRef : kOpLocalRef);
            break;
        case kItemCount:
            EmitInstruction<kDestination, kFirstSlot>(item, kOpCount);
            break;
        case kItemCopy:
            EmitMove(item, SlotOf(item.first));
            break;
        case kItemContext:
            EmitMove(item, uint32_t(item.code));
            break;
        case kItemElement:
            EmitInstruction<kDestination, kFirstSlot, kSecondSlot>(item, kOpElement);
            break;
        case kItemElementAssign:
            EmitInstruction<kFirstSlot, kSecondSlot, kThirdSlot>(item, kOpSetElement);
            break;
        case kItemMember:
        case kItemMemberAssign:
            EmitMember(compiler, item);
            break;
        case kItemProgramName:
            EmitProgramName(item);
            break;
        case kItemImportModule:
            EmitInstruction<kDestination, kCode, kZero>(item, kOpImportRef);
            break;
        case kItemImportSymbol:
            EmitInstruction<kDestination, kCode, kName>(item, kOpImportRef);
            break;
        case kItemProgramLiteral:
            EmitInstruction<kDestination, kCode>(item, kOpSetElementCount);
            break;
        case kItemCountAssign:
            EmitInstruction<kFirstSlot, kSecondSlot>(item, kOpSetArrayCount);
            break;
        case kItemNameAssign:
            EmitNameAssign(item);
            break;
        case kItemDeclare:
            EmitDeclare(item);
            break;
        case kItemVariableAssign:
            EmitInstruction<kFirstSlot, kSecondSlot>(item, kOpAssign);
            break;
        case kItemImportAssign:
            EmitInstruction<kCode, kFirstSlot, kName>(item, kOpSetImport);
            break;
        case kItemPublicVariable:
            EmitInstruction<kDestination, kFirstSlot, kName>(item, kOpInstanceVar);
            break;
        case kItemPublicAssign:
            EmitInstruction<kFirstSlot, kSecondSlot, kName>(item, kOpSetInstanceVar);
            break;
        case kItemVector:
            EmitInstruction<kDestination, kCode>(item, kOpVector);
            break;
        case kItemList:
            EmitInstruction<kDestination, kCode>(item, kOpArray);
            break;
        case kItemVectorComponent:
            EmitInstruction<kFirstSlot, kSecondSlot, kCode>(item, kOpSetComponent);
            break;
        case kItemListElement:
            EmitInstruction<kFirstSlot, kCode, kSecondSlot, kName>(item, kOpSetListElement);
            break;
        case kItemUnary:
            if (item.code == kOperatorSleep) {
                EmitInstruction<kDestination, kFirstSlot>(item, kOpTimeout);
            } else {
                EmitInstruction<kDestination, kCode, kFirstSlot>(item, kOpUnary);
            }
            break;
        case kItemBinary:
            EmitInstruction<kDestination, kCode, kFirstSlot, kSecondSlot>(item, kOpBinary);
            break;
        case kItemCall:
        case kItemObjectCall:
            EmitNativeCall(compiler, item);
            break;
        case kItemCollectCall:
            EmitInstruction<kDestination, kFirstSlot>(item, kOpCallKeep);
            EmitInstruction<>(item, kOpCollect);
            break;
        default:
            // With-block markers emit nothing; tokens never reach here.
            break;
    }
    return !builder->outOfMemory;
}

// A value that is already in the destination slot needs no move.
void CodeGenerator::EmitMove(const ExpressionItem& item, uint32_t source) {
    if (source == uint32_t(item.slot)) return;
    builder->EmitOp(kOpMove, item.line);
    builder->EmitWord(uint32_t(item.slot));
    builder->EmitWord(source);
}

// A member named by one lower-case letter is read and written by its place
// in the alphabet as well as by name.
void CodeGenerator::EmitMember(ExpressionCompiler& compiler, const ExpressionItem& item) {
    const int32_t letter = LetterPlace(compiler.PoolText(item.name));
    const bool byLetter = letter >= 0 && letter < kLetterCount;
    if (item.kind == kItemMemberAssign) {
        builder->EmitOp(byLetter ? kOpSetConstIndex : kOpSetMember, item.line);
        builder->EmitWord(SlotOf(item.first));
        builder->EmitWord(SlotOf(item.second));
    } else {
        builder->EmitOp(byLetter ? kOpConstIndex : kOpMember, item.line);
        builder->EmitWord(uint32_t(item.slot));
        builder->EmitWord(SlotOf(item.first));
    }
    if (byLetter) builder->EmitWord(uint32_t(letter));
    builder->EmitWord(uint32_t(item.name));
}

// The program's index is written over the -1 when the module is linked.
void CodeGenerator::EmitProgramName(const ExpressionItem& item) {
    const int32_t at = builder->CodeLength();
    EmitInstruction<kDestination>(item, kOpProgram);
    builder->EmitWord(uint32_t(-1));
    builder->AddProgramReference(at, item.name, item.line);
}

void CodeGenerator::EmitNameAssign(const ExpressionItem& item) {
    if (item.symbolClass == kSymbolImport) {
        // The imported module itself, as the empty symbol of its record.
        const int32_t symbol = builder->AddImportMember(item.code, TextRef(""), 0);
        EmitInstruction<kCode, kFirstSlot>(item, kOpSetImport);
        builder->EmitWord(uint32_t(symbol));
        return;
    }
    if (item.symbolClass == kSymbolContext) {
        if (uint32_t(item.code) != SlotOf(item.first)) {
            EmitInstruction<kCode, kFirstSlot>(item, kOpSetContext);
        }
        return;
    }
    EmitInstruction<kCode, kFirstSlot>(
        item, item.symbolClass == kSymbolGlobal ? kOpSetGlobal : kOpSetLocal);
}

// A global without a value is only declared; a local is created first.
void CodeGenerator::EmitDeclare(const ExpressionItem& item) {
    if (item.symbolClass == kSymbolGlobal) {
        if (item.first >= 0) EmitInstruction<kCode, kFirstSlot>(item, kOpSetGlobal);
        return;
    }
    EmitInstruction<kCode>(item, kOpNewLocal);
    if (item.first >= 0) EmitInstruction<kCode, kFirstSlot>(item, kOpSetLocal);
}

void CodeGenerator::EmitNativeCall(ExpressionCompiler& compiler, const ExpressionItem& item) {
    int32_t opcode = item.kind == kItemCall ? kOpNativeCall : kOpNativeObjectCall;
    if (item.needsValue) opcode |= kNativeReserveResult;
    if (item.hooked) opcode |= kNativeWaitCall;
    const int32_t native = builder->AddNative(compiler.NameText(item));
    int32_t count = 0;
    if (item.first >= 0)
        count = (item.second < item.first ? item.first : item.second) - item.first + 1;
    builder->EmitOp(opcode, item.line);
    builder->EmitWord(uint32_t(item.slot));
    builder->EmitWord(uint32_t(native));
    builder->EmitWord(uint32_t(count > 0 ? (*items_)[item.first].slot : 0));
    builder->EmitWord(uint32_t(count));
}

}  // namespace script
