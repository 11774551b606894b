// Reading a character's state table: the modes with their keys, the named
// and shared state groups, imports of other state tables, the appear
// entries, and the lookups the state machine uses. Attribute blocks,
// ranges and links are compiled by state_compiler.h; problems are reported
// with the file and line and cost only what they concern.
#pragma once

#include <cstdint>

#include "character/character_namespace.h"
#include "character/package_script.h"
#include "character/state_groups.h"
#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"
#include "runtime/base/message_sink.h"
#include "runtime/files/path.h"
#include "script/compiler/source_message.h"
#include "script/table/table_node.h"

namespace character {

class CharacterPackage;

// Most flag names a package holds; a flag's index is its bit.
constexpr int32_t kMaxFlagNames = 256;

// Writes every error it is told as an error line of the log.
class LogErrorSink : public MessageSink {
public:
    void Report(const ReportInfo& info, TextRef text) override;
};

// What the compilers of one state-table read share: the formula
// environment (its group key is the current mode), the current mode,
// script image and range, the idle group, the named-state counters of the
// modes and the sink that places messages at the file and line.
struct StateCompileContext {
    explicit StateCompileContext(CharacterPackage* package);

    // Makes mode the current one (the counters grow with the modes).
    void EnterMode(int32_t mode);
    // The named-state counter of a mode; starts at kFirstNamedState.
    int32_t& Counter(int32_t mode);
    // An error at the node's line of the file being read.
    void Report(const TableNode& node, TextRef text);

    CharacterPackage* package;
    StateScript_package script;
    int32_t mode = 0;
    int32_t scriptIndex = 0;
    StateGroup* range = nullptr;
    StateGroup* idle = nullptr;
    baseArray<int32_t> counters;
    int32_t noCounter = kStateBitCount;
    LogErrorSink log;
    MessageSink_script sink{&log};
};

// A "group" definition: each child declares one group of the current mode.
void ReadGroupDefinition(StateCompileContext& context, const TableNode& definition);

// Compiles a parsed state table into the package: ReadDefinitions after
// reading the file at path.
void ReadStateTable(CharacterPackage& package, const DataTable& table, TextRef path,
                    const baseArray<Path>& folders);

// The index of a link id name, added when missing.
int32_t LinkIdIndex(CharacterPackage& package, TextRef name);

}  // namespace character
