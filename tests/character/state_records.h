// The compiled records of a state table as one line of text, for tests that
// compare them with what a case expects or with another compilation: each
// group by its name, else its bits ("{32,33}") or alternatives
// ("{32|33}"), with "@key" when it belongs to another key than home; each
// field only when it differs from a new record's.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "character/character_package.h"
#include "character/state_table_reader.h"
#include "script/table/table_node.h"
#include "support/text_string.h"

namespace test_support {

// Turns table text into package records and package records back into one comparable line.
// CompileStateText fills a package; RecordsText then walks its modes, links, appear entries and
// debug list in stored order and leaves the details to LinkText and AttributeText, which print
// groups through GroupText and bit sets through BitsText. The home key is handed down through all
// of these so that only groups of another key are marked. Nothing is kept between calls, and the
// text depends on the order of the records as well as on their content.
inline std::string BitsText(const character::StateBits& bits) {
    std::string text;
    // Bits are visited in rising order, so equal sets give equal text whatever order they were set
    // in; an empty set gives "{}".
    for (int32_t bit = 0; bit < character::kStateBitCount; ++bit) {
        if (!bits.Test(bit)) continue;
        if (!text.empty()) text += ",";
        text += std::to_string(bit);
    }
    return "{" + text + "}";
}

inline std::string GroupText(const character::StateGroup* group, int32_t home) {
    if (group == nullptr) return "-";
    std::string text;
    // The name wins over the content, so two groups with the same name and key print alike even
    // when their bits differ.
    if (!group->name.IsEmpty()) {
        text = Str(group->name.View());
    } else if (group->alternatives.count == 0) {
        text = BitsText(group->bits);
    } else {
        // The bits of a group with alternatives do not tell them apart: {fw; bk} has bits {0,1},
        // the same as fw and bk together. So each set is printed on its own.
        for (const character::StateBits& set : group->alternatives) {
            const std::string bits = BitsText(set);
            // Strips the set's own braces: "{32,33}" becomes "32,33". An empty first set still
            // leaves "{" in the text, so the next one gets its bar, as in "{|32}".
            text += (text.empty() ? "{" : "|") + bits.substr(1, bits.size() - 2);
        }
        text += "}";
    }
    if (group->key != home) text += "@" + std::to_string(group->key);
    return text;
}

inline std::string ValueText(const script::ScriptValue& value) {
    if (value.type == script::kScriptNumber) {
        char number[32];
        // %g prints 3.0 as "3" and keeps six significant digits, so values that differ only beyond
        // that compare as equal.
        std::snprintf(number, sizeof number, "%g", double(value.number));
        return number;
    }
    return Str(value.text.View());
}

inline std::string LinkText(const character::StateLink& link, int32_t home) {
    using namespace character;
    std::string text;
    // Each field brings its own leading space, so the caller can put "link" or an appear entry's
    // name directly in front, and a link with nothing but defaults gives empty text.
    const auto field = [&](const char* name, const std::string& value) {
        text += std::string(" ") + name + "=" + value;
    };
    if (link.kind != 0) field("kind", std::to_string(link.kind));
    if (link.flags != 0) field("flags", std::to_string(link.flags));
    if (link.id != -1) field("id", std::to_string(link.id));
    if (link.script != 0) field("script", std::to_string(link.script));
    if (link.source != nullptr) field("from", GroupText(link.source, home));
    if (link.target != nullptr) field("to", GroupText(link.target, home));
    // A new link's masks let every bit through, so all bits set is the default that is left out,
    // not the empty set.
    if (link.sourceMask != StateBits::AllSet()) field("smask", BitsText(link.sourceMask));
    if (link.targetMask != StateBits::AllSet()) field("tmask", BitsText(link.targetMask));
    if (link.addGroup != nullptr) field("add", GroupText(link.addGroup, home));
    if (link.removeGroup != nullptr) field("remove", GroupText(link.removeGroup, home));
    if (link.replaceGroup != nullptr) field("replace", GroupText(link.replaceGroup, home));
    if (link.stateGroup != nullptr) field("state", GroupText(link.stateGroup, home));
    if (!link.rejectFlags.IsEmpty()) field("reject", BitsText(link.rejectFlags));
    if (!link.unusedFlags.IsEmpty()) field("unused", BitsText(link.unusedFlags));
    if (link.switchFlag != -1) field("switch", std::to_string(link.switchFlag));
    // Either part alone is enough to print the pair; with a value of 0.5 and no state it reads
    // "accept=-/0.5".
    if (link.acceptedState != nullptr || link.acceptedValue != 0.0f) {
        char value[32];
        std::snprintf(value, sizeof value, "%g", double(link.acceptedValue));
        field("accept", GroupText(link.acceptedState, home) + "/" + value);
    }
    if (link.actions.count > 0) {
        text += " [";
        for (int32_t i = 0; i < link.actions.count; ++i) {
            const LinkAction& action = link.actions[i];
            text += (i > 0 ? " " : "") + std::to_string(action.kind);
            if (!action.text.IsEmpty()) text += ":" + Str(action.text.View());
            // An action without arguments gets no brackets. With an argument who of 3 the action
            // ends in "(who=3)".
            if (action.argumentNames.count == 0 && action.argumentValues.count == 0) continue;
            text += "(";
            for (int32_t a = 0; a < action.argumentNames.count; ++a) {
                text += (a > 0 ? "," : "") + Str(action.argumentNames[a].View()) + "=";
                // Names and values are separate arrays; a name without a value prints with nothing
                // after the equals sign.
                if (a < action.argumentValues.count)
                    text += ValueText(action.argumentValues[a].value);
            }
            text += ")";
        }
        text += "]";
    }
    return text;
}

inline std::string AttributeText(const character::StateAttribute& attribute, int32_t home) {
    using namespace character;
    // Unlike the other fields the filter is printed even when it is null, as "-".
    std::string text = "attr filter=" + GroupText(attribute.filter, home);
    const auto field = [&](const char* name, const std::string& value) {
        text += std::string(" ") + name + "=" + value;
    };
    // Type and number are printed together, as "type/number", because a change in either one makes
    // the value differ from the default.
    const auto value = [](const StateAttribute::Value& v) {
        char number[48];
        std::snprintf(number, sizeof number, "%d/%g", v.type, double(v.number));
        return std::string(number);
    };
    if (attribute.mask != StateBits::AllSet()) field("mask", BitsText(attribute.mask));
    if (!attribute.rejectFlags.IsEmpty()) field("reject", BitsText(attribute.rejectFlags));
    if (attribute.movement != 0) {
        char bits[16];
        std::snprintf(bits, sizeof bits, "0x%x", attribute.movement);
        field("move", bits);
    }
    if (attribute.airSpeed.type != 0 || attribute.airSpeed.number != 0.0f)
        field("air", value(attribute.airSpeed));
    if (attribute.bodyMass.type != 0 || attribute.bodyMass.number != 0.0f)
        field("mass", value(attribute.bodyMass));
    if (attribute.blockType != 0) field("block", std::to_string(attribute.blockType));
    if (attribute.comboMode != 0) field("combo", std::to_string(attribute.comboMode));
    if (attribute.store != -1) field("store", std::to_string(attribute.store));
    if (attribute.channel != -1) field("channel", std::to_string(attribute.channel));
    if (attribute.handler != -1) field("handler", std::to_string(attribute.handler));
    // Only the presence of a view setup is printed: its address could change from run to run and
    // would make the text useless for comparing.
    if (attribute.viewSetup != nullptr) field("view", "set");
    return text;
}

// Every attribute (with the handler names of its mode), link and appear
// entry from the given ones on, and the debug list, joined by "; ".
inline std::string RecordsText(const character::CharacterPackage& package, int32_t home,
                               int32_t firstAppear = 0) {
    using namespace character;
    std::vector<std::string> records;
    for (const StateMode& mode : package.modes) {
        for (const StateAttribute& attribute : mode.attributes)
            records.push_back(AttributeText(attribute, home));
        // A mode without handlers adds no record, so the position of a record does not tell its
        // mode.
        if (mode.handlers.count == 0) continue;
        std::string names = "handlers";
        for (const ModeHandler& handler : mode.handlers) names += " " + Str(handler.name.View());
        records.push_back(names);
    }
    for (const StateLink& link : package.stateLinks)
        records.push_back("link" + LinkText(link, home));
    // With firstAppear a caller can leave out entries that were in the package before the part it
    // wants to compare.
    for (int32_t i = firstAppear; i < package.appearEntries.count; ++i) {
        const AppearEntry& entry = package.appearEntries[i];
        records.push_back("appear " + Str(entry.name.View()) + LinkText(entry.link, home));
    }
    if (package.debugLinks.count > 0) {
        std::string list = "debug";
        for (const int32_t index : package.debugLinks) list += " " + std::to_string(index);
        records.push_back(list);
    }
    std::string text;
    for (const std::string& record : records) text += (text.empty() ? "" : "; ") + record;
    return text;
}

// Compiles table text (lines joined with CR LF) into package as the state
// table at path, with no folders for imports.
inline void CompileStateText(character::CharacterPackage& package,
                             const std::vector<std::string>& lines,
                             const char* path = "script\\chars\\crew.state.table") {
    // The last line also gets its CR LF, so no line of the table ends without one.
    std::string joined;
    for (const std::string& line : lines) joined += line + "\r\n";
    script::DataTable table;
    table.ParseText(String(joined.data(), int32_t(joined.size())));
    const runtime::baseArray<runtime::Path> folders;
    character::ReadStateTable(package, table, TextRef(path), folders);
}

}  // namespace test_support
