/*
 * Turns live script values, modules and program instances into indented text, appended piece by
 * piece to an arena. Dump is the hub: it picks a form by value type and hands arrays, programs and
 * tables to their own methods, while the instance and module methods bind variable slots to
 * temporary values and feed them to it. Two things carry over between calls: level, which a method
 * raises for its nested lines and lowers again, and the visit flags on the nodes. Flags must be
 * clear before a fresh set of pages, or values show up as "..." with no full text before them.
 * WriteOverview clears them at its end; whoever uses a ValueDumper directly has to call
 * ClearVisitFlags.
 */
#include "script/table/value_dumper.h"

#include <cstring>

#include "runtime/files/block_arena.h"
#include "script/compiler/bytecode_listing.h"
#include "script/vm/opcodes.h"
#include "script/vm/program_instance.h"
#include "script/vm/script_context.h"
#include "script/vm/script_image.h"
#include "script/vm/script_module.h"
#include "script/vm/script_slice.h"
#include "script/vm/script_value.h"
#include "script/vm/script_value_node.h"
#include "script/vm/script_value_services.h"

namespace script {

namespace {

constexpr TextRef kLineBreak("\r\n", 2);
constexpr char kOverviewLine[] = "-----overview---------------------------------------------";
constexpr char kDetailsLine[] = "-----details----------------------------------------------";
constexpr TextRef kTablePrefix("table ", 6);
constexpr TextRef kIndentStep("  ", 2);
// Texts shorter than this are small scalars: written again even when their
// node was dumped before.
constexpr int32_t kSmallValueBytes = 32;

// Decides whether a shared value that was already dumped is written again instead of "...". The
// test counts bytes, so a string of 31 bytes is small and one of 32 is not; a wide text of 15
// units (30 bytes) passes, one of 16 does not.
bool IsSmallScalar(const ScriptValue& value) {
    switch (value.type) {
        case kScriptEmpty:
        case kScriptNumber:
            return true;
        case kScriptString:
        case kScriptWString:
        case kScriptVector:
        case kScriptBinary:
            // The text holds bytes for every kind: a wide text's two per unit.
            return value.text.Length() < kSmallValueBytes;
        default:
            return false;
    }
}

// Types whose dump may take several lines; one such element keeps DumpArray from its one-line
// form.
bool IsNested(int32_t type) {
    return type == kScriptProgram || type == kScriptArray || type == kScriptTable;
}

// The element list a value stands for: its own, or its variable's node's.
const ScriptValueArray& ElementsOf(const ScriptValue& value) {
    // The node's list is used only while the value's own is empty. The result is a reference into
    // the value or its node, so it is valid only as long as they are.
    const ScriptValueNode* node = value.variable != nullptr ? value.variable->node : nullptr;
    if (value.elements.count == 0 && node != nullptr) return node->elements;
    return value.elements;
}

}  // namespace

void AppendNodeAddress(TextBuilder& out, const void* address) {
    // Padded to eight digits: a node at 0x1A2B40 becomes "#001A2B40". Module lines print their
    // address without the "#" and the padding.
    out.Append(TextRef("#%08X"))
        .ArgInt(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(address)));
}

void ValueDumper::Write(TextRef text) {
    if (text.length <= 0) return;
    // Each piece gets an allocation of exactly its own length, with no terminator or separator, so
    // the dump is these allocations read in order. When the arena returns null the piece is left
    // out and dumping goes on.
    void* at = arena_.Alloc(size_t(text.length));
    if (at != nullptr) std::memcpy(at, text.data, size_t(text.length));
}

void ValueDumper::Indent() {
    Write(kLineBreak);
    for (int32_t i = 0; i < level; ++i) Write(kIndentStep);
}

void ValueDumper::Dump(const ScriptValue& value) {
    ScriptValueNode* node = value.variable != nullptr ? value.variable->node : nullptr;
    // Only nodes with more than one reference get an id and a flag; a node held once can be
    // reached once, so its contents need no name.
    if (node != nullptr && node->referenceCount > 1) {
        TextBuilder address;
        AppendNodeAddress(address, node);
        address.Append(TextRef(" "));
        Write(address.Text());
        // The id is already written here, so a repeated large value reads "#001A2B40 ..." while a
        // small scalar falls through and is written in full after its id.
        if (node->visitFlag != 0 && !IsSmallScalar(value)) {
            Write(TextRef("..."));
            return;
        }
        // Set before the contents are written, not after: an array that contains itself meets its
        // own flag on the way down and ends in "..." instead of recursing without end.
        node->visitFlag = 1;
    }
    switch (value.type) {
        case kScriptProgram:
            DumpProgram(value);
            return;
        case kScriptArray:
            Write(TextRef("array"));
            DumpArray(ElementsOf(value));
            return;
        case kScriptTable:
            Write(TextRef("table"));
            DumpTableNode(static_cast<const TableNode*>(value.object));
            return;
        default: {
            const String text = ScriptValue::DumpText(value);
            Write(text.View());
            return;
        }
    }
}

void ValueDumper::DumpProgram(const ScriptValue& value) {
    const ScriptModule* module = value.Module();
    const int32_t index = value.ProgramIndex();
    TextBuilder out;
    out.Append(TextRef("program [%s].%s"));
    out.ArgText(module != nullptr ? module->Name() : TextRef());
    const ScriptImage* image = module != nullptr ? module->image : nullptr;
    // The index is checked against the image before the name is looked up. Both placeholders get a
    // text in every case, so a program without a module prints as "program [].".
    out.ArgText(image != nullptr && index >= 0 && index < image->ProgramCount()
                    ? image->ProgramName(index)
                    : TextRef());
    Write(out.Text());
    const ScriptValueArray& bound = ElementsOf(value);
    if (bound.count > 0) {
        Write(TextRef(" "));
        DumpArray(bound);
    }
}

void ValueDumper::DumpArray(const ScriptValueArray& elements) {
    TextBuilder head;
    head.Append(TextRef("[%d]")).ArgInt(elements.count);
    Write(head.Text());
    // An empty array is complete as "[0]", with no braces and no lines below.
    if (elements.count == 0) return;
    // Checked before level is raised, so this recursion, one stack frame or more per nested array,
    // stops at a fixed depth.
    if (level >= kDumpMaxLevel) {
        Write(TextRef(" ..."));
        return;
    }
    bool inline_ = true;
    for (const ScriptElementSlot& slot : elements) {
        const ScriptValueNode* node = slot.node;
        // Shared, visited and nested elements need Dump, which writes ids and "..." and sets
        // flags; the one-line form below goes through DumpText and does none of that. A slot
        // without a node does not prevent the one-line form.
        if (node != nullptr &&
            (node->referenceCount > 1 || node->visitFlag != 0 || IsNested(node->type))) {
            inline_ = false;
            break;
        }
    }
    // The line is built aside and reaches the arena only when it fits, so giving up leaves no
    // half-written text behind.
    if (inline_) {
        TextBuilder line;
        line.Append(TextRef(" {"));
        for (int32_t i = 0; i < elements.count; ++i) {
            const ScriptElementSlot& slot = elements[i];
            if (i > 0) line.Append(TextRef(", "));
            if (!slot.name.IsEmpty()) line.Append(TextRef("%s: ")).ArgText(slot.name.View());
            ScriptValue element;
            element.BindVariable(const_cast<ScriptElementSlot*>(&slot));
            // DumpText and Clear then see a value with no variable. The loop over separate lines
            // keeps the link, since Dump finds the shared node through it.
            element.variable = nullptr;
            const String text = ScriptValue::DumpText(element);
            element.Clear();
            line.Append(TextRef("%s")).ArgText(text.View());
            // Stops formatting a long array early. The closing brace only makes the line longer,
            // so the check after the loop is sure to fail and the elements go on lines of their
            // own.
            if (line.Text().length >= kDumpLineLimit) break;
        }
        line.Append(TextRef("}"));
        // The brace counts and the "[n]" head does not: 254 bytes plus the brace give 255 and fit,
        // 255 plus the brace give 256 and do not.
        if (line.Text().length < kDumpLineLimit) {
            Write(line.Text());
            return;
        }
    }
    ++level;
    Write(kLineBreak);
    for (const ScriptElementSlot& slot : elements) {
        for (int32_t i = 0; i < level; ++i) Write(kIndentStep);
        if (!slot.name.IsEmpty()) {
            Write(slot.name.View());
            Write(TextRef(": "));
        }
        ScriptValue element;
        element.BindVariable(const_cast<ScriptElementSlot*>(&slot));
        Dump(element);
        element.Clear();
        // An element that itself took several lines has already ended with a line break, so this
        // one leaves an empty line after it.
        Write(kLineBreak);
    }
    --level;
}

void ValueDumper::DumpTableNode(const TableNode* node) {
    const ScriptValueServices& services = ScriptServices();
    const int32_t count = node != nullptr ? services.tableChildCount(node) : 0;
    // The one-line form names a sub-table without its contents: only named
    // children with values of their own fit on the line.
    bool named = true;
    // Stops at the first child that is unnamed or has no value of its own. With no children the
    // flag stays true.
    for (int32_t i = 0; i < count && named; ++i) {
        TextRef name;
        const TableNode* child = services.tableChild(node, i, &name);
        named = !name.IsEmpty() && services.tableValue(child) != nullptr;
    }
    ScriptValue probe;
    probe.type = kScriptTable;
    probe.object = const_cast<TableNode*>(node);
    const String text = ScriptValue::DumpText(probe);
    // The probe only borrowed the node pointer. It is emptied by hand so that nothing of the
    // caller's is left in it when it goes out of scope.
    probe.type = kScriptEmpty;
    probe.object = nullptr;
    TextRef line = text.View();
    // The word "table" is already in the dump, so the first 6 bytes of the text are dropped. They
    // are not compared with the prefix: this relies on DumpText opening a table's text with "table
    // ". The result points into text, which must outlive the write below.
    if (line.length >= kTablePrefix.length) {
        line = TextRef(line.data + kTablePrefix.length, line.length - kTablePrefix.length);
    }
    // A node with a value of its own stays on one line whatever its length; otherwise 255 bytes
    // fit and 256 do not.
    if (named && (services.tableValue(node) != nullptr || line.length < kDumpLineLimit)) {
        Write(TextRef(" "));
        Write(line);
        return;
    }
    TextBuilder head;
    head.Append(TextRef("[%d]")).ArgInt(count);
    Write(head.Text());
    ++level;
    Write(kLineBreak);
    for (int32_t i = 0; i < count; ++i) {
        TextRef name;
        const TableNode* child = services.tableChild(node, i, &name);
        Lead();
        if (!name.IsEmpty()) {
            Write(name);
            Write(TextRef(": "));
        }
        const ScriptValue* value = services.tableValue(child);
        if (value == nullptr) {
            Write(TextRef("table"));
            DumpTableNode(child);
        } else {
            // Values inside a table go through DumpText rather than Dump, so they carry no ids and
            // set no visit flags.
            const String valueText = ScriptValue::DumpText(*value);
            Write(valueText.View());
        }
        Write(kLineBreak);
    }
    --level;
}

void ValueDumper::Lead() {
    for (int32_t i = 0; i < level; ++i) Write(kIndentStep);
}

void ValueDumper::DumpInstance(const ProgramInstance& instance, bool brief) {
    const ScriptModule* module = instance.module;
    const TextRef moduleName = module != nullptr ? module->Name() : TextRef();
    const ScriptImage* image = instance.image;
    const int32_t program = instance.programIndex;
    const bool hasProgram = image != nullptr && program >= 0 && program < image->ProgramCount();
    TextBuilder head;
    if (!hasProgram) {
        head.Append(TextRef("[%s]")).ArgText(moduleName);
    } else if (image->ProgramName(program).length > 0) {
        head.Append(TextRef("[%s: %s]")).ArgText(moduleName).ArgText(image->ProgramName(program));
    } else {
        // A program with an empty name is shown by its index, as in "[main: 3]".
        head.Append(TextRef("[%s: %d]")).ArgText(moduleName).ArgInt(program);
    }
    head.Append(TextRef(" "));
    AppendNodeAddress(head, &instance);
    Lead();
    Write(head.Text());
    Write(kLineBreak);
    ++level;
    // The position as an offset into the image's code, or -1 when there is no valid program or no
    // code pointer. Both the slot listing and the instruction line below depend on it.
    const int32_t at =
        hasProgram && instance.code != nullptr ? int32_t(instance.code - image->Code()) : -1;
    if (!brief) {
        for (const ScriptElementSlot& slot : instance.variables) {
            if (slot.node == nullptr) continue;
            Lead();
            Write(slot.name.View());
            Write(TextRef(" = "));
            ScriptValue value;
            value.BindVariable(const_cast<ScriptElementSlot*>(&slot));
            Dump(value);
            value.Clear();
            Write(kLineBreak);
        }
        const int32_t slots = hasProgram ? image->Program(program).bufferSize : 0;
        // The position is checked against the code size before the word there is read; a length of
        // 0 turns the slot listing off.
        const int32_t length = at >= 0 && at < image->CodeCount()
                                   ? ListedInstructionLength(CodeWordOpcode(image->Code()[at]))
                                   : 0;
        // The slot count comes from the program and the values from the instance, so the
        // comparison keeps values[i] below in range.
        if (length > 0 && slots > 0 && slots <= instance.valueCount) {
            baseArray<int32_t> flags;
            // If the flag array cannot grow, the slots are left out and the rest of the instance
            // is still written.
            if (flags.Grow(slots) >= 0) {
                // Usage is split around the current instruction, from at up to at + length: writes
                // before it, reads inside it and reads after it.
                SlotUsage(*image, program, at, at + length, -1, flags.data);
                for (int32_t i = 0; i < slots; ++i) {
                    // Written before the position and read at or after it.
                    if ((flags[i] & kSlotWrittenBefore) == 0 ||
                        (flags[i] & (kSlotReadInside | kSlotReadAfter)) == 0) {
                        continue;
                    }
                    Lead();
                    TextBuilder index;
                    index.Append(TextRef("[%02d] = ")).ArgInt(i);
                    Write(index.Text());
                    Dump(instance.values[i]);
                    Write(kLineBreak);
                }
            }
        }
    }
    // Writes one wait line at the current level; a null address leaves just the text.
    const auto line = [&](TextRef format, const void* address) {
        TextBuilder out;
        out.Append(format);
        if (address != nullptr) AppendNodeAddress(out, address);
        Lead();
        Write(out.Text());
        Write(kLineBreak);
    };
    if (instance.waitedBy != nullptr) line(TextRef("stack prev "), instance.waitedBy);
    if (instance.waitsFor != nullptr) line(TextRef("stack next "), instance.waitsFor);
    if ((instance.flags & kInstanceConditionWait) != 0) line(TextRef("expression wait"), nullptr);
    if ((instance.flags & kInstanceFunctionWait) != 0) line(TextRef("function wait"), nullptr);
    if ((instance.flags & kInstanceSliceWait) != 0) line(TextRef("slice wait: "), instance.slice);
    // Only a time wait has seconds left: a wake time ahead without one is
    // a sleep that ended before the clock went back.
    if ((instance.flags & kInstanceTimeWait) != 0 && instance.clock != nullptr &&
        instance.wakeTime - *instance.clock > 0.0) {
        TextBuilder out;
        // With a wake time of 12.5 and a clock at 10.25 this writes "time wait:  2.25s", the
        // number padded to five places.
        out.Append(TextRef("time wait: %5.2fs")).ArgFloat(instance.wakeTime - *instance.clock);
        Lead();
        Write(out.Text());
        Write(kLineBreak);
    }
    // A position of 0 or more implies a valid program, which is what makes the use of image here
    // sound.
    if (!instance.IsStopped() && at >= 0) {
        TextBuilder out;
        WriteInstructionLine(*image, out, program, at, at, TextRef("...."));
        Lead();
        Write(out.Text());
        Write(kLineBreak);
    }
    --level;
}

void ValueDumper::DumpModule(const ScriptModule& module) {
    TextBuilder head;
    head.Append(TextRef("%s %X"))
        .ArgText(module.Name())
        .ArgInt(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&module)));
    Lead();
    Write(head.Text());
    Write(kLineBreak);
    ++level;
    // Name, " = " and value, one level below the module line, is the layout that ValueDump in
    // value_dump.h describes for reading globals back; a change here has to be matched there.
    for (const ScriptElementSlot& global : module.globals) {
        Lead();
        Write(global.name.View());
        Write(TextRef(" = "));
        ScriptValue value;
        value.BindVariable(const_cast<ScriptElementSlot*>(&global));
        Dump(value);
        value.Clear();
        Write(kLineBreak);
    }
    --level;
    Write(kLineBreak);
    for (const ProgramInstance* i = module.instances.head; i != nullptr; i = i->moduleLink.next) {
        DumpInstance(*i, false);
    }
}

void ValueDumper::DumpModuleOverview(const ScriptModule& module) {
    bool running = false;
    // Looks through the instances first, because the module line must not be written when all of
    // them have stopped.
    for (const ProgramInstance* i = module.instances.head; i != nullptr; i = i->moduleLink.next) {
        running = running || !i->IsStopped();
    }
    if (!running) return;
    TextBuilder head;
    head.Append(TextRef("%s %X"))
        .ArgText(module.Name())
        .ArgInt(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&module)));
    Lead();
    Write(head.Text());
    Write(kLineBreak);
    for (const ProgramInstance* i = module.instances.head; i != nullptr; i = i->moduleLink.next) {
        // The level is not raised here, so instance heads line up with the module line;
        // DumpInstance indents its own details.
        if (!i->IsStopped()) DumpInstance(*i, true);
    }
}

void WriteOverview(BlockArena& arena, ScriptContext* const* contexts, int32_t count) {
    // One dumper serves both pages. Brief instances never reach Dump, so the overview sets no
    // visit flags and the first full text of a shared value falls in the details. There the flags
    // hold across modules and contexts: a value shared by two modules is spelled out under the
    // first one only, small scalars aside.
    ValueDumper dumper(arena);
    dumper.Write(TextRef(kOverviewLine));
    dumper.Write(kLineBreak);
    dumper.Write(kLineBreak);
    for (int32_t c = 0; c < count; ++c) {
        for (const ScriptModule* module : contexts[c]->modules) dumper.DumpModuleOverview(*module);
    }
    dumper.Write(kLineBreak);
    dumper.Write(TextRef(kDetailsLine));
    dumper.Write(kLineBreak);
    dumper.Write(kLineBreak);
    for (int32_t c = 0; c < count; ++c) {
        for (const ScriptModule* module : contexts[c]->modules) dumper.DumpModule(*module);
    }
    ClearVisitFlags(contexts, count);
}

void ClearVisitFlags(ScriptContext* const* contexts, int32_t count) {
    for (int32_t c = 0; c < count; ++c) {
        ScriptNodeList& nodes = contexts[c]->nodes;
        // The list's head and tail are end markers rather than values, so the walk starts after
        // the one and stops at the other.
        for (ScriptValueNode* node = nodes.head.next; node != nullptr && node != &nodes.tail;
             node = node->next) {
            node->visitFlag = 0;
        }
    }
}

}  // namespace script
