/*
 * Turns one row of an action table into a definition: the names of its modules and a list of timed
 * events. Each event takes its time from its first value, its text and kind from the second, and
 * options from named columns. Events keep pointers into the table, which is why a definition can
 * hold a use of that table and gives it up only after it is itself destroyed.
 */
#include "script/shells/action_definition.h"

#include <cstring>
#include <new>

#include "script/table/table_node.h"

namespace script {

namespace {

struct KindWord {
    const char* word;
    int32_t kind;
};

constexpr KindWord kKindWords[] = {
    {"code", kActionKindCode},
    {"sound", kActionKindSound},
    {"text", kActionKindText},
    {"speech", kActionKindSpeech},
    {"soundObject", kActionKindSoundObject},
    {"lightmap", kActionKindLightmap},
    {"label", kActionKindLabel},
};

// Texts are shared with the table; values of other types read as empty.
String TextOf(const TableNode& node) {
    const int32_t type = node.Type();
    return type == kScriptString ? node.value.text : String();
}

float NumberOf(const TableNode& node) {
    return node.Type() == kScriptNumber ? node.value.number : 0.0f;
}

}  // namespace

// The match is exact, including case and length. The table has no word for kActionKindVideo, so
// this lookup never yields it.
int32_t ActionKindOf(TextRef word) {
    for (const KindWord& entry : kKindWords) {
        const TextRef candidate(entry.word);
        if (candidate.length == word.length &&
            memcmp(candidate.data, word.data, size_t(word.length)) == 0) {
            return entry.kind;
        }
    }
    return kActionKindNone;
}

// The table pointer is saved first and released last, because the events refer to rows inside the
// table until the definition is gone.
void ActionDefinition::Release(ActionDefinition* definition) {
    if (definition == nullptr || --definition->useCount > 0) return;
    DataTable* table = definition->rowTable;
    delete definition;
    if (table != nullptr) table->Release();
}

void ParseActionDefinition(ActionDefinition* definition, const TableNode& row) {
    for (int i = 0; i < row.Count(); ++i) {
        const String& key = row.NameAt(i);
        const TableNode& child = row.ChildAt(i);
        // The two module rows add no event. If one is repeated, the last that has a value wins.
        if (key.Equals(kActionSetupRow)) {
            if (child.Count() > 0) definition->setupModule = TextOf(child.ChildAt(0));
            continue;
        }
        if (key.Equals(kActionEventRow)) {
            if (child.Count() > 0) definition->eventModule = TextOf(child.ChildAt(0));
            continue;
        }
        // When the array cannot grow, this event is left out and parsing goes on with the next
        // child.
        const int index = definition->events.Grow(1);
        if (index < 0) continue;
        ActionEvent* event = new (&definition->events[index]) ActionEvent();
        event->row = &child;
        if (child.Count() > 0) event->time = event->endTime = NumberOf(child.ChildAt(0));
        if (child.Count() > 1) {
            event->text = TextOf(child.ChildAt(1));
            // The kind comes from the column name, not the value: a second value "bang" in a
            // column "sound" gives the text "bang" and kind 2.
            event->kind = ActionKindOf(child.NameAt(1).View());
        }
        // Starts at the second value, so that one can also be an option column. With the values
        // 2.5, sound "bang" and skip 0, the event gets time and endTime 2.5 and the flag
        // kActionEventNoSkip.
        for (int v = 1; v < child.Count(); ++v) {
            const String& column = child.NameAt(v);
            const TableNode& value = child.ChildAt(v);
            if (column.Equals("package")) {
                event->package = TextOf(value);
            } else if (column.Equals("target")) {
                event->target = TextOf(value);
            } else if (column.Equals("skip")) {
                // NumberOf reads a value that is not a number as 0, so a text in this column also
                // sets the flag.
                if (NumberOf(value) == 0.0f) {
                    event->flags |= kActionEventNoSkip;
                } else {
                    event->flags &= ~kActionEventNoSkip;
                }
            } else if (column.Equals("display")) {
                if (NumberOf(value) != 0.0f) {
                    event->flags |= kActionEventDisplay;
                } else {
                    event->flags &= ~kActionEventDisplay;
                }
            }
        }
    }
    // Runs after all rows are read, so the fallback works whichever order the two module rows come
    // in.
    if (definition->eventModule.IsEmpty()) definition->eventModule = definition->setupModule;
}

}  // namespace script
