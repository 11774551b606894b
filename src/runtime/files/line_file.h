// A text file read whole and split into lines. A line ends at CR, LF or the
// end of the text; CR LF is one break. A UTF-8 byte-order mark at the start
// of the text is left out of the first line. With keepRaw the lines stay as
// they are (empty ones included); without it each is trimmed of blanks and
// left out when nothing remains.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"
#include "runtime/base/string_array.h"

namespace runtime {

class Path;

class LineFile {
public:
    // Reads the file and splits it; records its last-write time. False (and
    // no lines) when the file cannot be read.
    bool Load(const Path& path, int keepRaw);
    // Keeps the text and splits it.
    void SetText(const String& source, bool keepRaw);

    int Count() const { return lines.count; }
    const String& operator[](int i) const { return lines[i]; }

    String text;
    StringArray lines;
    uint64_t writeTime = 0;
};

// The whole file as bytes; false (and an empty string) when it cannot be read.
bool ReadFileToString(String& out, const Path& path);

}  // namespace runtime
