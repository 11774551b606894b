/*
 * Turns an events table into the event lists of a package's animations. ReadEventsTable walks the
 * root's rows, gathers the animations named by a run of rows and hands the entries of the run's
 * last row to ReadEventsOfGroup. There an entry becomes either one timed event shared by the group
 * or a range event of each animation's own; both live in the package's arrays and are referred to
 * by index. ParseEventName settles kind, sign and flag index, so the package's animations and flag
 * names must be filled in before a table is read. Unknown animations and malformed entries are
 * logged, and reading goes on after them.
 */
#include "character/events_table.h"

#include <cmath>
#include <new>

#include "character/animation_request.h"
#include "character/character_package.h"
#include "character/package_table_values.h"
#include "script/table/resource_manifest.h"
#include "script/table/table_node.h"

namespace character {

namespace {

// The minus is part of the text compared, so "-fire" needs a row of its own, and "-step", which
// has none, is not a known event.
struct KnownEvent {
    const char* text;
    int32_t kind;
    int32_t sign;  // 0: the caller's sign stays
};

// In the order the texts are compared.
constexpr KnownEvent kKnownEvents[] = {
    {"fire", kEventFire, 1},     {"-fire", kEventFire, -1},   {"melee", kEventMelee, 1},
    {"-melee", kEventMelee, -1}, {"ground", kEventGround, 1}, {"-ground", kEventGround, -1},
    {"air", kEventAir, 1},       {"-air", kEventAir, -1},     {"air1", kEventAir1, 1},
    {"-air1", kEventAir1, -1},   {"step", kEventStep, 0},     {"jump0", kEventJump0, 0},
};

// As an entry's second value the mark closes a span; as a later value it opens one.
constexpr const char* kSpanMark = "...";
constexpr const char* kSoundKey = "sound";
constexpr const char* kCodeKey = "code";

// Gives the index of the first equal name, or -1.
int32_t FindName(const baseArray<String>& names, TextRef name) {
    for (int32_t i = 0; i < names.count; ++i)
        if (names[i].Equals(name)) return i;
    return -1;
}

template <typename T>
T* AppendItem(baseArray<T>& array) {
    // Grow yields the index of the new slot, negative on failure, and the item is then constructed
    // in place. Growing may move the array, so don't keep item pointers across another append.
    const int at = array.Grow(1);
    return at < 0 ? nullptr : new (&array.data[at]) T();
}

bool AppendText(baseArray<String>& texts, TextRef text) {
    String* added = AppendItem(texts);
    if (added == nullptr) return false;
    added->AssignRef(text);
    return true;
}

void LogMissingAt(TextRef path, int32_t line, TextRef name) {
    TextBuilder text;
    text.SetFormat(TextRef("%s %03d: missing: %s"));
    text.ArgText(path).ArgInt(line).ArgText(name);
    LogErrorLine(text);
}

void LogFormatErrorAt(TextRef path, int32_t line) {
    TextBuilder text;
    text.SetFormat(TextRef("%s %03d: format error"));
    text.ArgText(path).ArgInt(line);
    LogErrorLine(text);
}

// Messages count lines from 1.
int32_t LineOf(const TableNode& node) {
    return node.SourceLine() + 1;
}

// The phase an entry's first value gives: a number, or a frame of a frame
// count; false when there is none or it is no finite phase.
bool ReadTime(const TableNode& value, float& time) {
    // A plain number is taken as the phase itself and is not limited to 0..1. A pair is frame and
    // frame count: 15 of 60 gives 0.25.
    if (value.Type() == kScriptNumber) {
        time = value.value.number;
        return std::isfinite(time);
    }
    if (value.Type() != kScriptVector || value.value.VectorCount() != 2) return false;
    const float* frames = value.value.VectorData();
    // A frame count of 0 is refused before the division.
    if (frames[1] == 0.0f) return false;
    time = frames[0] / frames[1];
    return std::isfinite(time);
}

// The sound of the table's sound set named text; null when the set lacks it.
const ManifestGroup* FindSound(const ResourceManifest* sounds, TextRef text) {
    if (sounds == nullptr) return nullptr;
    // Two steps lead to the sound: the name's position in soundNames picks an entry of
    // soundGroups, and that entry is the index into groups. Both are range-checked, and the result
    // points into the manifest.
    const int32_t k = sounds->soundNames.Find(text);
    if (k < 0 || k >= sounds->soundGroups.count) return nullptr;
    const int32_t group = sounds->soundGroups[k];
    return group >= 0 && group < sounds->groups.count ? &sounds->groups[group] : nullptr;
}

}  // namespace

void ParseEventName(EventName& out, TextRef text, const baseArray<String>& flagNames) {
    // The loop runs on after a match, but the texts differ from each other, so at most one row
    // applies.
    for (const KnownEvent& known : kKnownEvents) {
        if (!SameText(text, known.text)) continue;
        out.kind = known.kind;
        if (known.sign != 0) out.sign = known.sign;
    }
    // "#flag" clears the flag and "-#flag" sets it: the opposite of the
    // other names' signs.
    int32_t sign = 0;
    TextRef flag;
    if (StartsWith(text, "#")) {
        sign = -1;
        flag = TextRef(text.data + 1, text.length - 1);
    } else if (StartsWith(text, "-#")) {
        sign = 1;
        flag = TextRef(text.data + 2, text.length - 2);
    } else {
        return;
    }
    // Nothing is written until the flag is found, except that index becomes -1. An unknown flag
    // therefore keeps the caller's kind and sign.
    out.index = FindName(flagNames, flag);
    if (out.index < 0) return;
    out.kind = kEventFlag;
    out.sign = sign;
}

namespace {

// Reads the entries of a group's last row onto every animation of the group.
void ReadEventsOfGroup(CharacterPackage& package, int32_t index, const TableNode& entries,
                       const baseArray<int32_t>& group, uint32_t mask) {
    baseArray<PackageAnimation>& animations = package.animations;
    baseArray<RangeEvent>& rangeEvents = package.rangeEvents;
    baseArray<TimedEvent>& timedEvents = package.timedEvents;
    const EventsTable& source = package.eventsTables[index];
    const TextRef path = source.path.View();
    for (int32_t e = 0; e < entries.Count(); ++e) {
        const TableNode& entry = entries.ChildAt(e);
        // Children and names are paired by index, so the smaller count keeps both lookups in
        // range.
        const int32_t valueCount =
            entry.Count() < entry.names.count ? entry.Count() : entry.names.count;
        float time = 0.0f;
        // Value 0 is the phase, and value 1 is normally the event text with its key.
        const bool timed = valueCount > 0 && ReadTime(entry.ChildAt(0), time);
        TextRef text;
        TextRef key;
        if (valueCount >= 2) {
            text = ValueTextOf(entry.ChildAt(1));
            key = entry.NameAt(1).View();
        }
        bool spanEnd = false;
        bool spanOpener = false;
        // For example, (0.25, "x", "...") opens a span of x at 0.25, (0.5, "...", "x") closes it
        // at 0.5, and (0.5, "...", "x", "...") closes it and opens the next.
        for (int32_t v = 1; v < valueCount; ++v) {
            if (!SameText(ValueTextOf(entry.ChildAt(v)), kSpanMark)) continue;
            if (v == 1) {
                spanEnd = true;
                // A closing mark takes the text's place, so text and key move to value 2. If there
                // is no value 2, the empty text gets the entry rejected below.
                text = valueCount > 2 ? ValueTextOf(entry.ChildAt(2)) : TextRef();
                key = valueCount > 2 ? entry.NameAt(2).View() : TextRef();
            } else {
                spanOpener = true;
            }
        }
        if (text.IsEmpty() || !timed) {
            LogFormatErrorAt(path, LineOf(entry));
            continue;
        }
        EventName event;
        const ManifestGroup* sound = nullptr;
        // Under the sound key the text is a sound's name and is not parsed as an event. A sound
        // that the set lacks still makes an event, with a null sound.
        if (SameText(key, kSoundKey)) {
            event.kind = kEventSound;
            sound = FindSound(source.sounds, text);
        } else {
            ParseEventName(event, text, package.flagNames);
        }
        if (spanEnd || spanOpener) {
            // Ranges are made per animation, since whether a closing entry finds an open span
            // depends on what that animation already has.
            for (const int32_t a : group) {
                PackageAnimation& animation = animations[a];
                RangeEvent* range = nullptr;
                // Only the animation's latest range can be continued, and only if its text is the
                // same; otherwise the closing entry starts a range of its own.
                if (spanEnd && animation.rangeEvents.count > 0) {
                    RangeEvent& open =
                        rangeEvents[animation.rangeEvents[animation.rangeEvents.count - 1]];
                    if (open.text.Equals(text)) range = &open;
                }
                if (range == nullptr) {
                    // The index is taken before appending, because it is the position the new
                    // range will get.
                    const int32_t at = rangeEvents.count;
                    range = AppendItem(rangeEvents);
                    if (range == nullptr || animation.rangeEvents.Add(at) < 0) continue;
                    // The event keeps a pointer to the table's node, so the table has to outlive
                    // the package's events.
                    range->entry = &entry;
                    range->kind = event.kind;
                    range->text.AssignRef(text);
                    range->index = event.index;
                    range->eventsTable = index;
                    range->sound = sound;
                    // A span closed without being opened starts at 0.
                    if (spanEnd) range->times.Add(0.0f);
                    range->times.Add(time);
                }
                // Times stand in pairs of start and end, and closing overwrites the last end. A
                // span opened at 0.25 holds (0.25, 1), and closing it at 0.5 leaves (0.25, 0.5).
                if (spanEnd) range->times[range->times.count - 1] = time;
                if (spanOpener) {
                    // An entry that closes one span and opens another.
                    if (spanEnd) range->times.Add(time);
                    // The end is 1, the end of the animation, until a closing entry replaces it.
                    // Closing and reopening at 0.5 turns (0.25, 1) into (0.25, 0.5, 0.5, 1).
                    range->times.Add(1.0f);
                }
            }
            continue;
        }
        // The group shares one timed event. Each animation's slot stores this index instead of a
        // pointer, which stays valid when timedEvents grows.
        const int32_t timedIndex = timedEvents.count;
        TimedEvent* point = AppendItem(timedEvents);
        if (point == nullptr) continue;
        point->entry = &entry;
        point->kind = event.kind;
        point->sign = event.sign;
        point->index = event.index;
        point->eventsTable = index;
        point->sound = sound;
        // Values keyed "code" are collected from value 1 on, unnamed ones only from value 2 on,
        // because value 1 is the event text already stored in the slots.
        for (int32_t v = 1; v < valueCount; ++v) {
            const TextRef name = entry.NameAt(v).View();
            if (SameText(name, kCodeKey))
                AppendText(point->codeTexts, ValueTextOf(entry.ChildAt(v)));
            if (v >= 2 && name.IsEmpty())
                AppendText(point->extraTexts, ValueTextOf(entry.ChildAt(v)));
        }
        for (const int32_t a : group) {
            AnimationEventSlot* slot = AppendItem(animations[a].events);
            if (slot == nullptr) continue;
            slot->mask = mask;
            slot->phase = time;
            slot->text.AssignRef(text);
            slot->reserved = 0;
            slot->timedEvent = timedIndex;
        }
    }
}

}  // namespace

void CharacterPackage::ReadEventsTable(int32_t index) {
    if (index < 0 || index >= eventsTables.count) return;
    const EventsTable& source = eventsTables[index];
    if (source.table == nullptr) return;
    const TextRef path = source.path.View();
    const TableNode& root = source.table->root;
    const int32_t rowCount = root.Count() < root.names.count ? root.Count() : root.names.count;
    baseArray<int32_t> group;  // the animations of the group being read
    int32_t row = 0;
    while (row < rowCount) {
        // The group's first row names an animation, with an optional sign.
        group.clear();
        const TextRef first = root.NameAt(row).View();
        uint32_t mask = kEventMaskPlain;
        // The mask found for the first row is handed on for the whole group; the rows that follow
        // with a comma have no sign of their own.
        const int32_t found = ParseAnimationReference(first, animations, mask);
        if (found >= 0) {
            group.Add(found);
        } else {
            const bool signed_ = first.length > 0 && (first[0] == '+' || first[0] == '-');
            LogMissingAt(path, LineOf(root.ChildAt(row)),
                         signed_ ? TextRef(first.data + 1, first.length - 1) : first);
        }
        // Further animations follow in rows named "," and the animation.
        int32_t last = row;
        // Rows "a", ",b" and ",c" form one group whose entries are read from the ",c" row. Entries
        // below the earlier rows are not looked at.
        while (last + 1 < rowCount && StartsWith(root.NameAt(last + 1).View(), ",")) {
            ++last;
            const TextRef name = root.NameAt(last).View();
            const TextRef rest(name.data + 1, name.length - 1);
            const int32_t more = FindAnimation(rest, animations);
            if (more >= 0)
                group.Add(more);
            else
                LogMissingAt(path, LineOf(root.ChildAt(last)), rest);
        }
        // The group's events are the entries of its last row.
        if (found >= 0) ReadEventsOfGroup(*this, index, root.ChildAt(last), group, mask);
        // Moves past the whole group even when its first animation is missing and its events are
        // dropped; otherwise the comma rows would be read as groups of their own.
        row = last + 1;
    }
}

}  // namespace character
