/*
 * Turns the rows of a parsed script table into members of a CharacterPackage.
 * ReadPackageEffectTable walks the root once and hands each row, by its name, to one of three
 * section readers, which fill the dynamics, the input bindings or the inventory. Values of the
 * wrong type read as zero or as empty text rather than failing. Repeated rows work on the same
 * package: a later dynamics value replaces an earlier one, while bindings, options and stocks are
 * appended. Without package.keyTable a binding keeps its command but gets no key.
 */
#include "character/package_effect_table.h"

#include <cstring>
#include <new>

#include "character/character_package.h"
#include "character/package_script.h"
#include "script/compiler/expression_compiler.h"
#include "script/compiler/module_compile.h"
#include "script/table/table_node.h"
#include "shell/app/app_input.h"
#include "shell/input/key_table.h"
#include "shell/input/player_mode.h"

namespace character {

namespace {

// Section, key and value names of the table.
constexpr const char* kSectionDynamics = "dynamics";
constexpr const char* kSectionInput = "input";
constexpr const char* kSectionInventory = "inventory";
constexpr const char* kKeyBallistic = "ballistic";
constexpr const char* kEntryOption = "option";
constexpr const char* kValueCommand = "command";
constexpr const char* kValueShift = "shift";
constexpr const char* kValueTrigger = "trigger";
constexpr const char* kValueInput = "input";
constexpr const char* kEntryItems = "items";
constexpr const char* kValueId = "id";
constexpr const char* kValueLimit = "limit";
constexpr const char* kStockInfinite = "infinite";

constexpr float kDefaultItemLimit = 1.0f;

bool Is(const String& name, const char* text) {
    return name.Equals(TextRef(text));
}

// A value that is not a number counts as 0, so a text under a switch such as block_view turns it
// off.
float NumberOf(const TableNode& node) {
    return node.Type() == kScriptNumber ? node.value.number : 0.0f;
}

bool TextIs(TextRef text, const char* literal) {
    const TextRef other(literal);
    // The lengths must match before memcmp runs, so it never reads past the shorter text. The
    // empty TextRef that TextOf gives for a non-string value cannot match a literal with
    // characters in it.
    return text.length == other.length && memcmp(text.data, other.data, size_t(text.length)) == 0;
}

// The result is a view into the node's own text, so it is usable only while that text lives.
TextRef TextOf(const TableNode& node) {
    return node.Type() == kScriptString ? node.value.text.View() : TextRef();
}

// ---------------------------------------------------------------------------
// Dynamics

void SetFlag(uint32_t& flags, uint32_t flag, bool on) {
    flags = on ? flags | flag : flags & ~flag;
}

// The values hang directly under their names here, whereas the other dynamics keys hold theirs as
// a first child. Fields the node does not name keep what they had.
void ReadBallistic(CharacterDynamics& dynamics, const TableNode& key) {
    for (int32_t i = 0; i < key.Count(); ++i) {
        const String& name = key.NameAt(i);
        const float value = NumberOf(key.ChildAt(i));
        if (Is(name, "g")) {
            dynamics.gravity = value;
        } else if (Is(name, "vmax")) {
            dynamics.maxBallisticSpeed = value;
        } else if (Is(name, "air_speed")) {
            dynamics.airSpeed = value;
        }
    }
}

// ---------------------------------------------------------------------------
// Input

// Evaluates an input formula's statements in order: modifier references
// add their masks, the first key slot ends it, anything else is passed by.
void ReadInputFormula(CharacterPackage& package, TextRef formula, InputBinding& binding) {
    ScriptCompiler host;
    ExpressionCompiler compiler;
    // The whole formula goes into compiler first; the loop below then takes it one statement at a
    // time.
    host.CompileExpressions(formula, compiler);
    // A prefix "+" marks a modifier; the parse must keep it.
    compiler.keepUnaryPlus = true;
    // keys must outlive the loop, because a modifier value is only an index into its masks list.
    KeyScript_package keys(&package);
    for (;;) {
        const int32_t root = compiler.ParseStatement();
        // A negative root ends the reading whether or not a key was found; masks gathered so far
        // stay in the binding.
        if (root < 0) return;
        ScriptValue value;
        EvaluateExpressionItem(compiler, value, root, keys);
        // Type and number are taken out first, since the value is not used again once its contents
        // are released.
        const int32_t type = value.type;
        const float number = value.number;
        value.ReleaseContents();
        if (type == kModifierRefValue) {
            // Example: for the statements +A and then B, +A stores its mask, say 4, at masks[0]
            // and yields index 0, so modifierMask becomes 4; B then yields its slot and ends the
            // loop. Another modifier of mask 2 before B would make the mask 6.
            const int32_t at = int32_t(number);
            if (at >= 0 && at < keys.masks.count) binding.modifierMask |= keys.masks[at];
        } else if (type == kKeySlotValue) {
            binding.keySlot = int32_t(number);
            return;
        }
    }
}

void ReadBinding(CharacterPackage& package, const TableNode& entry) {
    InputBinding read;  // the command stays a view until the binding is kept
    TextRef command;
    for (int32_t i = 0; i < entry.Count(); ++i) {
        const String& name = entry.NameAt(i);
        const TableNode& value = entry.ChildAt(i);
        // The three names are alternatives sharing one text: the last of them in the entry decides
        // both kind and command, and if its value is not a string the command is empty and the
        // entry is dropped.
        if (Is(name, kValueCommand) || Is(name, kValueShift) || Is(name, kValueTrigger)) {
            read.kind = Is(name, kValueCommand) ? kBindingCommand
                        : Is(name, kValueShift) ? kBindingShift
                                                : kBindingTrigger;
            command = TextOf(value);
        } else if (Is(name, kValueInput) && package.keyTable != nullptr) {
            // A string names one key directly, while a formula can combine modifiers with a key.
            // Other value types leave the key as InputBinding sets it.
            if (value.Type() == kScriptString && !value.value.text.IsEmpty()) {
                read.keySlot = package.keyTable->SlotOf(value.value.text.View());
            } else if (value.Type() == kScriptFormula && !value.value.text.IsEmpty()) {
                ReadInputFormula(package, value.value.text.View(), read);
            }
        }
    }
    // Leaving before Grow means an entry without a command adds no half-filled binding.
    if (command.IsEmpty()) return;
    const int32_t at = package.inputBindings.Grow(1);
    if (at < 0) return;
    // Grow only makes room, so the binding is constructed in place before its fields are assigned.
    InputBinding& binding = *new (&package.inputBindings[at]) InputBinding;
    binding.command.AssignRef(command);
    binding.keySlot = read.keySlot;
    binding.modifierMask = read.modifierMask;
    binding.kind = read.kind;
    // Kept by address, so the table has to stay loaded for as long as binding.node is used.
    binding.node = &entry;
    // Key and kind are stored twice, as current value and as default, so what the table said
    // survives a change to the binding.
    binding.defaultKeySlot = read.keySlot;
    binding.defaultKind = read.kind;
}

// ---------------------------------------------------------------------------
// Inventory

// A new item; false when memory runs out (nothing added: the three lists
// stay one entry per item).
bool AddItem(InventoryDefinition& inventory, TextRef name, int32_t option) {
    // Each failure below takes back what was already added, because index i must mean the same
    // item in the limits, the options and the names.
    if (inventory.itemLimits.Add(kDefaultItemLimit) < 0) return false;
    if (inventory.itemOptions.Add(option) < 0) {
        inventory.itemLimits.count -= 1;
        return false;
    }
    const int32_t at = inventory.itemNames.Grow(1);
    if (at < 0) {
        inventory.itemLimits.count -= 1;
        inventory.itemOptions.count -= 1;
        return false;
    }
    inventory.itemNames[at].AssignRef(name);
    return true;
}

bool AddText(baseArray<String>& texts, TextRef text) {
    const int32_t at = texts.Grow(1);
    if (at < 0) return false;
    new (&texts[at]) String(String::FromRef(text));
    return true;
}

void ReadStocks(InventoryDefinition& inventory, const TableNode& entry) {
    for (int32_t i = 0; i < entry.Count(); ++i) {
        const String& name = entry.NameAt(i);
        // A stock is known by its entry name, so an unnamed value is passed by.
        if (name.IsEmpty()) continue;
        const TableNode& value = entry.ChildAt(i);
        // Example: an entry "arrow" with the number 20 stores 20, with the text "infinite" it
        // stores kInfiniteStock, and with other text it stores 0.
        const float amount =
            TextIs(TextOf(value), kStockInfinite) ? kInfiniteStock : NumberOf(value);
        if (inventory.stockAmounts.Add(amount) < 0) return;
        if (!AddText(inventory.stockNames, name.View())) {
            // The amount goes again when its name could not be stored, keeping amounts and names
            // paired by index.
            inventory.stockAmounts.count -= 1;
            return;
        }
    }
}

void ReadOption(InventoryDefinition& inventory, const TableNode& entry) {
    const int32_t option = inventory.optionIds.count;
    // Both texts are added empty at first, so option is a valid index for the items below, and id
    // and title are filled in as they turn up.
    if (!AddText(inventory.optionIds, TextRef())) return;
    if (!AddText(inventory.optionTitles, TextRef())) {
        inventory.optionIds.count -= 1;
        return;
    }
    // These references stay valid because the loop grows the item lists and not optionIds or
    // optionTitles.
    String& id = inventory.optionIds[option];
    String& title = inventory.optionTitles[option];
    // Example: the unnamed texts "Bow", "bow1" and "bow2" give the title "Bow", the id "bow1" and
    // two items that point at this option. An explicit id entry replaces the id even after an item
    // has supplied it.
    for (int32_t i = 0; i < entry.Count(); ++i) {
        const String& name = entry.NameAt(i);
        const TextRef text = TextOf(entry.ChildAt(i));
        if (i == 0 && name.IsEmpty()) {
            title.AssignRef(text);
        } else if (Is(name, kValueId)) {
            id.AssignRef(text);
            if (title.IsEmpty()) title.AssignRef(text);
        } else {
            if (id.IsEmpty()) id.AssignRef(text);
            if (title.IsEmpty()) title.AssignRef(text);
            if (!AddItem(inventory, text, option)) return;
        }
    }
}

void ReadItemLimits(InventoryDefinition& inventory, const TableNode& entry) {
    if (entry.Count() == 0) return;
    // The first child names the item and the rest describe it, which is why the loop below starts
    // at 1.
    const TextRef name = TextOf(entry.ChildAt(0));
    int32_t item = inventory.itemNames.Find(name);
    if (item < 0) {
        // An item that no option has introduced gets option -1 and the default limit of 1 until a
        // limit entry changes it.
        if (!AddItem(inventory, name, -1)) return;
        item = inventory.itemNames.count - 1;
    }
    for (int32_t i = 1; i < entry.Count(); ++i) {
        if (Is(entry.NameAt(i), kValueLimit)) {
            inventory.itemLimits[item] = NumberOf(entry.ChildAt(i));
        }
    }
}

}  // namespace

KeyTable* FindClassKeyTable(int32_t id) {
    PlayerMode* play = InputModes().player;
    return play != nullptr ? play->FindKeyTable(id) : nullptr;
}

void ReadDynamicsSection(CharacterDynamics& dynamics, const TableNode& row) {
    // A package that describes its dynamics aligns to the floor unless it
    // says otherwise; one without the section does not.
    dynamics.flags |= kDynamicsAlignFloor;
    for (int32_t i = 0; i < row.Count(); ++i) {
        const String& key = row.NameAt(i);
        const TableNode& node = row.ChildAt(i);
        // Handled before the value test because its children are separate fields and not one
        // value.
        if (Is(key, kKeyBallistic)) {
            ReadBallistic(dynamics, node);
            continue;
        }
        // A key without a value has nothing to say.
        if (node.Count() == 0) continue;
        const float value = NumberOf(node.ChildAt(0));
        if (Is(key, "body_mass")) {
            dynamics.bodyMass = value;
        } else if (Is(key, "jump_height")) {
            dynamics.jumpHeight = value;
        } else if (Is(key, "land_distance")) {
            dynamics.landDistance = value;
        } else if (Is(key, "max_ascend")) {
            dynamics.maxAscend = value;
        } else if (Is(key, "max_descend")) {
            dynamics.maxDescend = value;
        } else if (Is(key, "block_view")) {
            SetFlag(dynamics.flags, kDynamicsBlockView, value != 0.0f);
        } else if (Is(key, "linked_contact")) {
            // The flag is the reverse of its key: linked_contact 0 sets kDynamicsNoLinkedContact,
            // and 1 clears it.
            SetFlag(dynamics.flags, kDynamicsNoLinkedContact, value == 0.0f);
        } else if (Is(key, "special_floor")) {
            SetFlag(dynamics.flags, kDynamicsSpecialFloor, value != 0.0f);
        } else if (Is(key, "align_floor")) {
            SetFlag(dynamics.flags, kDynamicsAlignFloor, value != 0.0f);
        }
    }
}

void ReadInputSection(CharacterPackage& package, const TableNode& row) {
    for (int32_t i = 0; i < row.Count(); ++i) {
        if (Is(row.NameAt(i), kEntryOption)) ReadBinding(package, row.ChildAt(i));
    }
}

void ReadInventorySection(InventoryDefinition& inventory, const TableNode& row) {
    for (int32_t i = 0; i < row.Count(); ++i) {
        const String& name = row.NameAt(i);
        const TableNode& entry = row.ChildAt(i);
        if (Is(name, kEntryItems)) {
            ReadStocks(inventory, entry);
        } else if (Is(name, kEntryOption)) {
            ReadOption(inventory, entry);
        } else if (name.IsEmpty()) {
            ReadItemLimits(inventory, entry);
        }
    }
    inventory.itemNames.UpdateHashes();
}

void ReadPackageEffectTable(CharacterPackage& package, const TableNode& table) {
    for (int32_t i = 0; i < table.Count(); ++i) {
        const String& name = table.NameAt(i);
        const TableNode& row = table.ChildAt(i);
        if (Is(name, kSectionDynamics)) {
            ReadDynamicsSection(package.dynamics, row);
        } else if (Is(name, kSectionInput)) {
            ReadInputSection(package, row);
        } else if (Is(name, kSectionInventory)) {
            // CharacterPackage::Load makes the inventory beforehand; this covers a package without
            // one. A second inventory row extends the same definition.
            if (package.inventory == nullptr) package.inventory = new InventoryDefinition;
            ReadInventorySection(*package.inventory, row);
        }
    }
}

}  // namespace character
