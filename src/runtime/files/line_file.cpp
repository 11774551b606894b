#include "runtime/files/line_file.h"

#include "runtime/base/text_chars.h"
#include "runtime/files/file_system.h"
#include "runtime/files/path.h"
#include "runtime/files/win_file_stream.h"

namespace runtime {

bool ReadFileToString(String& out, const Path& path) {
    out.Release();
    WinFileStream stream;
    if (!stream.OpenRead(path.ToWide().View())) return false;
    const uint64_t size = stream.Size();
    if (size > INT32_MAX) return false;
    if (size == 0) return true;
    String text;
    char* chars = text.Allocate(static_cast<int32_t>(size));
    if (chars == nullptr || stream.Read(chars, static_cast<int64_t>(size)) != size) return false;
    out = static_cast<String&&>(text);
    return true;
}

namespace {

// Calls visit with every line of text that is kept.
template <typename Visit>
void ForEachLine(const String& text, bool keepRaw, Visit visit) {
    const int32_t n = text.Length();
    // A UTF-8 byte-order mark is no part of the first line.
    int32_t p = n >= 3 && text[0] == '\xEF' && text[1] == '\xBB' && text[2] == '\xBF' ? 3 : 0;
    while (p < n) {
        int32_t end = p;
        while (end < n && text[end] != '\r' && text[end] != '\n') ++end;
        TextRef line(text.Data() + p, end - p);
        if (!keepRaw) line = TrimSpaces(line);
        if (keepRaw || line.length > 0) visit(line);
        // CR LF is one break.
        p = end;
        if (p < n) p += text[p] == '\r' && p + 1 < n && text[p + 1] == '\n' ? 2 : 1;
    }
}

}  // namespace

void LineFile::SetText(const String& source, bool keepRaw) {
    text = source;
    lines.clear();
    // Counted first, so that the array grows once rather than once a line.
    int count = 0;
    ForEachLine(text, keepRaw, [&](TextRef) { ++count; });
    if (count == 0 || lines.Grow(count) < 0) return;
    int k = 0;
    ForEachLine(text, keepRaw, [&](TextRef line) { lines[k++] = String(line.data, line.length); });
}

bool LineFile::Load(const Path& path, int keepRaw) {
    String read;
    const bool ok = ReadFileToString(read, path);
    SetText(read, keepRaw != 0);
    writeTime = ok ? GetFileTime64(path) : 0;
    return ok;
}

}  // namespace runtime
