// Where producers of diagnostics (compilers, table loaders, path tables)
// report lines without knowing where they go. The debug log and the script
// compiler provide sinks.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"

namespace runtime {

// Flag of ReportInfo: the line is an error.
constexpr uint32_t kReportError = 1;

struct ReportInfo {
    uint32_t flags = 0;
    int32_t indent = 0;
};

class MessageSink {
public:
    virtual ~MessageSink() = default;
    // The base sink drops every line.
    virtual void Report(const ReportInfo& info, TextRef text) {}
};

}  // namespace runtime
