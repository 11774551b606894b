// Compiles state tables written from the input: its bytes pick definitions,
// instruction names (the compiler's vocabulary and made-up ones), value
// kinds and formula fragments, rendered as table text and read in both
// forms; an input that begins like table text ("[" or "/") is read as it
// is. Every message must be one of the compiler's fixed texts (or what
// the formula compiler and evaluator pass on), and every record may only
// name what the package holds.
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include "character/character_package.h"
#include "character/state_compiler.h"
#include "character/state_table_reader.h"
#include "runtime/base/log_hook.h"
#include "runtime/base/mspace.h"
#include "runtime/files/path.h"
#include "script/compiler/module_compile.h"
#include "script/compiler/program_builder.h"
#include "script/table/table_node.h"
#include "script/vm/script_image.h"

using namespace character;

namespace {

// Traps instead of using assert, so the check also holds in builds with NDEBUG, and the fuzzer
// sees a failure as a crash on that input.
void Check(bool ok) {
    if (!ok) __builtin_trap();
}

// Serves twice: ReadStateTable gets it as the table's path, and KnownMessage expects it at the
// front of the file's messages. Its directory part is the folder Compile passes in.
constexpr const char* kPath = "script\\fuzz\\crew.state.table";

bool StartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// Whether a log line is one of the texts the reading may give.
bool KnownMessage(const char* line) {
    // Messages of the file carry its name and a three-digit line.
    const size_t pathLength = std::strlen(kPath);
    // Strips the position and leaves the bare message: after the path, " 012: Undefined: x"
    // becomes "Undefined: x". Only the first ": " is cut, because several prefixes below contain
    // one themselves.
    if (std::strncmp(line, kPath, pathLength) == 0) {
        const char* rest = line + pathLength;
        Check(rest[0] == ' ');
        const char* colon = std::strstr(rest, ": ");
        Check(colon != nullptr);
        line = colon + 2;
    }
    // These must match to the last character, while the prefixes further down allow a varying
    // tail. A message that fits neither list nor the numbered form traps, so a new compiler text
    // has to be entered here too.
    static const char* const kWhole[] = {
        kMessageBadArgument,     kMessageOutOfFlags,   kMessageOutOfGroups,
        kMessageMissingRequired, kMessageInvalidState, kMessageExitStateMissing,
    };
    for (const char* text : kWhole)
        if (std::strcmp(line, text) == 0) return true;
    static const char* const kPrefixes[] = {
        kMessageBadArgumentValue,
        kMessageUnknownInstruction,
        kMessageObsoleteInstruction,
        kMessageMissing,
        kMessageEventNotSupported,
        // The reader's own, and the flag table's line.
        "unknown definition: ",
        "out of flag storage: ",
        // What formulas report, passed on.
        "Undefined: ",
        "invalid operation: ",
    };
    for (const char* prefix : kPrefixes)
        if (StartsWith(line, prefix)) return true;
    // The formula compiler's messages: "NNN: text".
    return std::strlen(line) > 5 && line[3] == ':' && line[4] == ' ';
}

// Runs as the log hook, so a line logged at any step of Compile is judged, whether it comes from
// parsing, reading or building the script image.
void CheckLine(uint32_t, const char* text) {
    Check(text != nullptr && KnownMessage(text));
}

// A byte picks an entry by its remainder: with 40 names, 41 gives index 1, "filter". Adding or
// moving entries changes what the inputs of an existing corpus mean; the same goes for the tables
// below.
const char* const kInstructions[] = {
    "src",         "filter",     "reject",      "channel",    "turn_mode0",   "turn_mode1",
    "target_mode", "auto_fire",  "air_control", "gravity",    "air_speed",    "body_mass",
    "block_type",  "combo_mode", "view_setup",  "store",      "handler",      "range",
    "link",        "event",      "continue",    "link_src",   "state",        "pose",
    "move",        "move3",      "shoot",       "control",    "pose_control", "land_control",
    "notify",      "mode",       "code",        "align_none", "align_ground", "hold",
    "switch",      "accept",     "id",          "debug",
};
const char* const kKinds[] = {"attr", "attr_link", "link", "link.range", "appear", "group"};
// "a", "b" and "either" are declared by Render's opening text, "stand" is its appear definition
// and "wave" is the label in OwnImage's script, so references can resolve as well as fail.
const char* const kNames[] = {"a",      "b",     "either", "fw",    "idle",  "walk.a", "walk",
                              "nobody", "stand", "air1",   "-air1", "super", "hard",   "wave"};
// Besides plain values there are a fraction, negatives, and numbers outside 32 bits on both sides;
// the last does not fit 64 bits either.
const char* const kNumbers[] = {"0",
                                "1",
                                "2",
                                "7",
                                "8",
                                "-1",
                                "3.9",
                                "65",
                                "10000000000",
                                "-3000000000",
                                "1000000000000000000000000000000000000000"};
// Mostly broken or borderline formulas: an unclosed bracket, an empty body, a division by zero.
// Whatever they report must still pass KnownMessage.
const char* const kFragments[] = {"{a +}", "{(a}",    "{+}",      "{a.b.c}",    "{-0}",
                                  "{+0}",  "{a; ;b}", "{1 / 0}",  "{+(a + b)}", "{-either}",
                                  "{}",    "(1, 2)",  "\"text\"", "{exp(1)}",   "{a - b}"};

// A cursor over the input that does not own the bytes. Past the end Next gives 0, so a definition
// cut short is still completed and callers need no check.
struct Bytes {
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    bool Left() const { return at < size; }
    uint8_t Next() { return at < size ? data[at++] : 0; }
};

// Takes the cursor by reference so that the caller goes on after the bytes used. Three bytes are
// read whatever the case, and a fourth for a number or fragment: 4, 0, 1 gives "{a + b}". At the
// end of input all are 0, which gives "0".
std::string Value(Bytes& in) {
    const uint8_t pick = in.Next();
    const char* name = kNames[in.Next() % (sizeof kNames / sizeof *kNames)];
    const char* other = kNames[in.Next() % (sizeof kNames / sizeof *kNames)];
    switch (pick % 8) {
        case 0:
            return kNumbers[in.Next() % (sizeof kNumbers / sizeof *kNumbers)];
        case 1:
            return name;
        case 2:
            return std::string("+") + name;
        case 3:
            return std::string("-") + name;
        case 4:
            return std::string("{") + name + " + " + other + "}";
        case 5:
            return std::string("{") + name + "; " + other + "}";
        case 6:
            return "{1 + 2}";
        default:
            return kFragments[in.Next() % (sizeof kFragments / sizeof *kFragments)];
    }
}

// The table text the bytes write, in the given form.
std::string Render(Bytes in, bool modeForm) {
    std::string text = modeForm ? "[mode]\r\n[group]\r\n" : "[walk.mode]\r\n[walk.group]\r\n";
    // Lands in the group section opened just before, so the later formulas have real names to
    // refer to.
    text += "a:\r\nb:\r\neither: {a; b}\r\n";
    text += modeForm ? "[stand.appear]\r\ncontinue: a\r\n" : "[stand.appear]\r\n";
    // Each round takes at least the op byte, so the loop ends however the choices fall.
    while (in.Left()) {
        const uint8_t op = in.Next();
        if (op % 6 == 0) {
            const char* kind = kKinds[in.Next() % (sizeof kKinds / sizeof *kKinds)];
            text += std::string("[") + (modeForm ? "" : "walk.") + kind + "]\r\n";
            continue;
        }
        std::string name;
        // Of the six remainders, 0 opened a section above, 1 spells a name of one to six letters,
        // and the other four take one from the vocabulary.
        if (op % 6 == 1) {
            // A name of its own: a few word bytes.
            for (int n = 1 + in.Next() % 6; n > 0; --n) name += char('a' + in.Next() % 26);
        } else {
            name = kInstructions[in.Next() % (sizeof kInstructions / sizeof *kInstructions)];
        }
        text += name + ":";
        // Up to three values follow, and a remainder of 0 writes the named form "n = value". When
        // the input has run out the count is 0 and the line ends after its colon.
        for (int v = in.Next() % 4; v > 0; --v) {
            if (in.Next() % 4 == 0)
                text += " n = " + Value(in);
            else
                text += " " + Value(in);
        }
        text += "\r\n";
    }
    return text;
}

// Built on the first call and kept for the whole process, so every input shares one image. A
// failed build is remembered as null and not tried again.
const ScriptImage* OwnImage() {
    static ScriptImage* image = [] {
        ProgramBuilder builder;
        const char source[] = "wave:\n  return\n";
        // The length leaves out the literal's closing zero, which is not part of the script.
        if (!CompileModule(builder, TextRef(source, int32_t(sizeof source - 1))))
            return static_cast<ScriptImage*>(nullptr);
        uint32_t size = 0;
        void* block = WriteModuleImage(builder, TextRef("crew.script"), &size);
        // Once FromBlock succeeds the block lives on as the image; only when it gives null is the
        // block still ours to free.
        ScriptImage* made = block != nullptr ? ScriptImage::FromBlock(block, size) : nullptr;
        if (made == nullptr && block != nullptr) MemFree(block);
        return made;
    }();
    return image;
}

// Compares addresses, not names: a group that merely looks the same but lies outside the package
// fails. Null passes, as a link may leave a group unset.
void CheckGroup(const CharacterPackage& package, const StateGroup* group) {
    if (group == nullptr) return;
    bool held = false;
    for (const StateGroup* own : package.stateGroups) held |= own == group;
    Check(held);
}

void CheckLink(const CharacterPackage& package, const StateLink& link) {
    for (const StateGroup* group : {link.source, link.target, link.addGroup, link.removeGroup,
                                    link.replaceGroup, link.stateGroup, link.acceptedState})
        CheckGroup(package, group);
    Check(link.kind >= 0 && link.kind <= kLinkKindLeft);
    Check((link.flags & ~3u) == 0);
    // -1 stands for no name; anything else must index the package's own list. The flag below
    // follows the same rule.
    Check(link.id >= -1 && link.id < package.linkNames.count);
    Check(link.switchFlag >= -1 && link.switchFlag < package.flagNames.count);
    Check(link.unusedFlags.IsEmpty());
    for (const LinkAction& action : link.actions) {
        // Lists the kinds a finished link may hold, so a kind added to the compiler traps here
        // until it is listed.
        switch (action.kind) {
            case kLinkPose:
            case kLinkMove:
            case kLinkMove3:
            case kLinkShoot:
            case kLinkCode:
            case kLinkControl:
            case kLinkMode:
            case kLinkPoseControl:
            case kLinkNotify:
            case kLinkLandControl:
            case kLinkAlignGround:
            case kLinkAlignNone:
            case kLinkEvent:
                break;
            default:
                Check(false);
        }
        // Names and values are parallel arrays, and only a code action may have them filled.
        Check(action.argumentNames.count == action.argumentValues.count);
        Check(action.kind == kLinkCode || action.argumentNames.count == 0);
    }
}

void CheckPackage(const CharacterPackage& package) {
    Check(package.flagNames.count <= kMaxFlagNames);
    for (const StateMode& mode : package.modes) {
        for (const StateAttribute& attribute : mode.attributes) {
            // Tested separately because CheckGroup accepts null, while an attribute must have its
            // filter.
            Check(attribute.filter != nullptr);
            CheckGroup(package, attribute.filter);
            Check(attribute.store >= -1 && attribute.store < package.appearEntries.count);
            Check(attribute.channel >= -1 && attribute.channel < package.flagNames.count);
            // Unlike store and channel, which index package-wide lists, the handler counts within
            // its own mode.
            Check(attribute.handler >= -1 && attribute.handler < mode.handlers.count);
            Check(attribute.blockType >= 0 && attribute.blockType <= 4);
            Check((attribute.movement & ~0x3fu) == 0);
        }
    }
    for (const StateLink& link : package.stateLinks) CheckLink(package, link);
    // Appear entries hold a link by value, outside stateLinks, so they need their own pass under
    // the same rules.
    for (const AppearEntry& entry : package.appearEntries) CheckLink(package, entry.link);
    for (const int32_t index : package.debugLinks)
        Check(index >= 0 && index < package.stateLinks.count);
}

void Compile(const std::string& text) {
    auto* table = new DataTable();
    // The explicit length keeps zero bytes of a raw input in the text instead of ending it there.
    table->ParseText(String(text.data(), int32_t(text.size())));
    {
        // The package borrows OwnImage's shared image. The list is cleared before this scope ends,
        // so the package's destructor does not meet an image the next input still uses.
        CharacterPackage package;
        package.scriptImages.Add(const_cast<ScriptImage*>(OwnImage()));
        for (const char* flag : {"aiming", "busy"}) package.FlagIndex(TextRef(flag));
        baseArray<Path> folders;
        folders.Grow(1);
        new (&folders[0]) Path("script\\fuzz");
        ReadStateTable(package, *table, TextRef(kPath), folders);
        delete table;  // nothing compiled may need the tree
        table = nullptr;
        // Has to follow the delete: the checks then read the records without the tree, and a
        // pointer left into it would show up as a use of freed memory.
        CheckPackage(package);
        package.scriptImages.clear();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 8192) return 0;
    // Being static, the hook is set once, before the first Compile, and stays for all later
    // inputs.
    static const LogLineHook saved = SetLogLineHook(CheckLine);
    (void)saved;
    if (size > 0 && (data[0] == '[' || data[0] == '/')) {
        Compile(std::string(reinterpret_cast<const char*>(data), size));
        return 0;
    }
    // Each form gets a fresh cursor at 0, so both tables come from the same choices and differ
    // only in how they are written.
    for (const bool modeForm : {false, true}) Compile(Render(Bytes{data, size}, modeForm));
    return 0;
}
