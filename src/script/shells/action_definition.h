// Action definitions: a named list of timed events read from one row of an
// action table, with the names of the action's setup and event modules.
// Definitions are shared: the action set that builds one holds the first
// use, every player that binds it takes another.
#pragma once

#include <cstdint>

#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "script/script_namespace.h"

namespace script {

struct DataTable;
struct TableNode;

// Event kinds, named by the column word of an event's second value.
enum ActionKind : int32_t {
    kActionKindNone = 0,
    kActionKindCode = 1,
    kActionKindSound = 2,
    kActionKindText = 3,
    kActionKindVideo = 4,
    kActionKindSpeech = 5,
    kActionKindSoundObject = 6,
    kActionKindLightmap = 7,
    kActionKindLabel = 8,
};

// Bits of ActionEvent::flags.
constexpr uint32_t kActionEventDisplay = 1;
constexpr uint32_t kActionEventNoSkip = 2;

// Row names of a definition that name its modules instead of an event.
inline constexpr const char* kActionSetupRow = "setup";
inline constexpr const char* kActionEventRow = "event";

struct ActionEvent {
    float time = 0.0f;
    float endTime = 0.0f;
    String text;
    String package;
    String target;
    int32_t kind = kActionKindNone;
    uint32_t flags = 0;
    const TableNode* row = nullptr;  // not owned
    const void* track = nullptr;
    const void* trackData = nullptr;
};

inline void ReleaseArrayItem(ActionEvent& event) {
    event.~ActionEvent();
}

struct ActionDefinition {
    int32_t useCount = 0;
    baseArray<ActionEvent> events;
    String name;
    String eventModule;
    String setupModule;
    // The table the events' rows live in, held (one use) for as long as the
    // definition lives: a player may keep the definition past the purge
    // that drops the action set. Null when the caller keeps the table.
    DataTable* rowTable = nullptr;

    void AddRef() { ++useCount; }
    // Drops one use; the definition is freed with the last. Definitions are
    // made with new.
    static void Release(ActionDefinition* definition);
};

// The kind code of a column word; 0 for any other word.
int32_t ActionKindOf(TextRef word);

// Fills definition from its table row: "setup" and "event" name the
// modules, every other child adds an event. The row must outlive the
// definition's events (they point at their rows).
void ParseActionDefinition(ActionDefinition* definition, const TableNode& row);

}  // namespace script
