// Two tables of ordered rules that rewrite paths under a base folder. Each
// rule maps a from-path to a to-path (both relative to the base); an empty
// to-path redirects to nothing. Later rules see what earlier ones rewrote.
// The rewritten components take the spelling found on the disk.
#pragma once

#include "runtime/files/path.h"

namespace runtime {

class MessageSink;

class PathRedirectTable {
public:
    // For a path under base: applies the rules and reports the rewrite
    // ("  target fixup: ...") when logIt is set. False when the path is not
    // under base, or when the rewritten path is not on the disk (the path
    // is rewritten all the same). A rule to nothing empties the path and
    // returns true.
    bool Redirect(Path& path, bool logIt);
    void Reset();

    Path base;
    PathArray from;
    PathArray to;
    MessageSink* log = nullptr;
};

class PathFixupTable {
public:
    // For a path that names no existing file: applies the rules read from
    // ruleFile (on the first call) and reports the rewrite ("  fixup: ...").
    // True when the rewritten path is on the disk, or a rule emptied it.
    bool Fixup(Path& path);
    // Forgets the rules; the next Fixup reads the file again.
    void Reset();

    Path ruleFile;
    Path base;
    PathArray from;
    PathArray to;
    bool loaded = false;
    MessageSink* log = nullptr;

private:
    void LoadRules();
};

}  // namespace runtime
