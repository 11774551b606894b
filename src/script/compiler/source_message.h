// The head of every script diagnostic: where a message arose (source name
// and line), and the sink that counts errors and forwards each message with
// that place in front of it. The table parsers, the statement parser and the
// compiler back end all report through a MessageSink_script.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"
#include "runtime/base/message_sink.h"
#include "runtime/base/text_builder.h"
#include "script/script_namespace.h"

namespace script {

// Messages longer than this are cut and get kMessageEllipsis appended.
constexpr int32_t kSourceMessageMaxText = 60;
inline constexpr const char* kMessageEllipsis = "...";

struct SourceMessage {
    String sourceName;  // empty when there is none
    int32_t line = -1;  // 0-based; -1 when there is none

    // Starts builder with the place's format and fills it:
    // "name 005: text", "name: text" or "text".
    void Format(TextBuilder& builder, TextRef text) const;
};

class MessageSink_script : public MessageSink {
public:
    explicit MessageSink_script(MessageSink* forwardTo = nullptr) : forward(forwardTo) {}

    // Counts errors (flag bit 0) and passes the placed message on with the
    // same flags; without a forward sink only the count changes.
    void Report(const ReportInfo& info, TextRef text) override;

    MessageSink* forward;
    SourceMessage source;
    int32_t errorCount = 0;
};

}  // namespace script
