/*
 * Rewrites paths below a base folder by prefix rules, then gives them the spelling found on disk.
 * The rules are two parallel arrays, matched by index: a path starting with a from entry gets the
 * to entry in its place, and an empty to entry clears the path. Redirect uses the pairs already in
 * the arrays, while Fixup leaves existing files alone and reads its rule file on first need.
 */
#include "runtime/files/path_redirect_table.h"

#include "runtime/base/message_sink.h"
#include "runtime/base/text_builder.h"
#include "runtime/files/file_system.h"
#include "runtime/files/line_file.h"

namespace runtime {

namespace {

// Rule file lines: the kind letter stands at this column and the path
// starts after the next one. A copy rule's line is followed by the line
// of its target.
constexpr int32_t kRuleKindColumn = 17;
constexpr int32_t kRulePathStart = 19;
constexpr char kCopyRule = 'C';
constexpr char kRemoveRule = 'R';

void Report(MessageSink* log, TextRef format, const Path& a, const Path* b = nullptr) {
    TextBuilder text;
    text.SetFormat(format);
    text.ArgText(a.ToString());
    if (b != nullptr) text.ArgText(b->ToString());
    String line;
    text.TakeString(line);
    log->Report(ReportInfo{}, line.View());
}

// work becomes to + rest.
void Rewrite(Path& work, const Path& to, const Path& rest) {
    // Stripping the prefix cleared the rooted flag of rest, so Append extends the target instead
    // of replacing it.
    Path rewritten(to);
    rewritten.Append(rest);
    work = static_cast<Path&&>(rewritten);
}

}  // namespace

bool PathRedirectTable::Redirect(Path& path, bool logIt) {
    Path relative(path);
    if (!relative.StripPrefix(base)) return false;
    Path work(relative);
    bool changed = false;
    // Rules chain, each seeing the result of those before it: with a -> b and then b -> c, a\x
    // becomes b\x and then c\x.
    for (int i = 0; i < from.count && i < to.count; ++i) {
        Path rest(work);
        if (!rest.StripPrefixToNarrow(from[i])) continue;
        if (to[i].IsEmpty()) {
            path.Clear();
            if (log != nullptr && logIt) Report(log, "  target fixup: clear %s", relative);
            return true;
        }
        Rewrite(work, to[i], rest);
        changed = true;
    }
    const bool found = ResolveDiskNamesNarrow(base, work);
    path = Path::CombinePath(base, work);
    // By now path already holds the rewritten form, unlike the false return for a path outside
    // base.
    if (!found) return false;
    if (log != nullptr && changed && logIt) {
        Report(log, "  target fixup: %s <- %s", relative, &work);
    }
    return true;
}

void PathRedirectTable::Reset() {
    from.clear();
    to.clear();
}

void PathFixupTable::LoadRules() {
    // Set before reading, so a rule file that yields nothing is not read again until Reset.
    loaded = true;
    LineFile rules;
    rules.Load(ruleFile, 1);
    for (int i = 0; i < rules.Count(); ++i) {
        const String& line = rules[i];
        if (line.Length() < kRulePathStart) continue;
        if (line[kRuleKindColumn] == kCopyRule) {
            // Adding neither half keeps from and to aligned; the following line is then examined
            // as a rule itself.
            if (i + 1 >= rules.Count() || rules[i + 1].Length() < kRulePathStart) continue;
            AddPath(from, Path(line.SubstringFrom(kRulePathStart)));
            AddPath(to, Path(rules[i + 1].SubstringFrom(kRulePathStart)));
            // Skips the target line, which would otherwise be read as a rule.
            ++i;
        } else if (line[kRuleKindColumn] == kRemoveRule) {
            AddPath(from, Path(line.SubstringFrom(kRulePathStart)));
            AddPath(to, Path());
        }
    }
}

bool PathFixupTable::Fixup(Path& path) {
    if (FileExists(path)) return false;
    if (!loaded) LoadRules();
    Path relative(path);
    if (!relative.StripPrefixToNarrow(base)) return false;
    Path work(relative);
    for (int i = 0; i < from.count && i < to.count; ++i) {
        Path rest(work);
        if (!rest.StripPrefix(from[i])) continue;
        if (to[i].IsEmpty()) {
            path.Clear();
            if (log != nullptr) Report(log, "  fixup: clear %s", relative);
            return true;
        }
        Rewrite(work, to[i], rest);
    }
    const bool found = ResolveDiskNamesNarrow(base, work);
    path = Path::CombinePath(base, work);
    if (found && log != nullptr) Report(log, "  fixup: %s <- %s", work, &relative);
    return found;
}

void PathFixupTable::Reset() {
    from.clear();
    to.clear();
    // Makes the next Fixup that needs rules reload them.
    loaded = false;
}

}  // namespace runtime
