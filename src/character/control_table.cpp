// The control table: the turn angles of the nine input directions per
// animation ("transform"), land controls ("land." rows) and the controls
// that choose animations by turn angle. Angles are written in half turns.
#include <new>

#include "character/animation_request.h"
#include "character/character_package.h"
#include "character/package_table_values.h"
#include "script/table/table_node.h"

namespace character {

namespace {

constexpr const char* kTransform = "transform";
constexpr const char* kLandPrefix = "land.";
constexpr const char* kTurnIdle = "turn_idle";
constexpr const char* kSkew = "skew";
constexpr const char* kLink = "link";
constexpr const char* kPath = "path";
constexpr int32_t kDirectionCount = 9;
// Marks a land link whose entry gives no path. Written paths pass through an integer first, so
// none can be this large.
constexpr float kNoPath = 2.0e20f;

// Takes the smaller of the two counts so that both the child and its name exist at every index
// below it.
int32_t ValueCount(const TableNode& node) {
    return node.Count() < node.names.count ? node.Count() : node.names.count;
}

// Constructs the new item in place, so its fields start at their defaults. The pointer holds only
// until the array grows again; null means it could not grow.
template <typename T>
T* AppendItem(baseArray<T>& array) {
    const int at = array.Grow(1);
    return at < 0 ? nullptr : new (&array.data[at]) T();
}

// Reads the row twice: first for the turn values, then for the animations that receive them. Three
// entries of three values stop the collecting at 9, while two entries of five pass from 5 to 10
// and do not stop it.
void ReadTransform(CharacterPackage& package, const TableNode& row) {
    baseArray<float> turns;
    // Collecting stops after an entry that brings the count to exactly
    // nine; a longer list is kept whole.
    for (int32_t e = 0; e < row.Count() && turns.count != kDirectionCount; ++e) {
        const TableNode& entry = row.ChildAt(e);
        for (int32_t v = 0; v < ValueCount(entry); ++v)
            turns.Add(ValueNumberOf(entry.ChildAt(v)) * kHalfTurn);
    }
    // Starts again at the first entry, so values that name no animation, such as the turns
    // themselves, are simply passed over.
    for (int32_t e = 0; e < row.Count(); ++e) {
        const TableNode& entry = row.ChildAt(e);
        for (int32_t v = 0; v < ValueCount(entry); ++v) {
            const int32_t a = FindAnimation(ValueTextOf(entry.ChildAt(v)), package.animations);
            if (a < 0) continue;
            baseArray<float>& own = package.animations[a].directionTurns;
            // The latest row replaces an animation's turns, and a row without turns leaves it with
            // none.
            own.clear();
            if (turns.count > 0) own.AddRange(turns.count, turns.data);
        }
    }
}

// Fills two parallel arrays, so each entry adds to both or to neither.
void ReadLandControl(CharacterPackage& package, TextRef name, const TableNode& row) {
    LandControl* control = AppendItem(package.landControls);
    if (control == nullptr) return;
    control->name.AssignRef(name);
    for (int32_t e = 0; e < row.Count(); ++e) {
        const TableNode& entry = row.ChildAt(e);
        // Defaults for keys the entry leaves out: an entry with only link = 2 is stored as
        // animation -1, link 2 and kNoPath.
        LandLink link = {1, kNoPath};
        TextRef animationName;
        bool named = false;
        for (int32_t v = 0; v < ValueCount(entry); ++v) {
            const TextRef key = entry.NameAt(v).View();
            const TableNode& value = entry.ChildAt(v);
            if (SameText(key, kLink)) {
                link.link = SaturatedInt(ValueNumberOf(value));
            } else if (SameText(key, kPath)) {
                link.path = float(SaturatedInt(ValueNumberOf(value)));
            } else if (key.IsEmpty()) {
                animationName = ValueTextOf(value);
                named = true;
            }
        }
        const int32_t a = named ? FindAnimation(animationName, package.animations) : -1;
        // An unknown animation name drops the entry, while an entry without a name is kept with
        // -1.
        if (named && a < 0) continue;
        control->animations.Add(a);
        control->links.Add(link);
    }
}

// Walks a flat list of name, angle and an optional skew. For a, 0.25, skew = 0.1, b, 0.5 the index
// goes 0, 3, 5. A last name without an angle is ignored.
void ReadControlPairs(CharacterPackage& package, ControlEntry& control, const TableNode& entry) {
    const int32_t count = ValueCount(entry);
    int32_t v = 0;
    while (v + 1 < count) {
        const TextRef name = ValueTextOf(entry.ChildAt(v));
        // Kept in half turns for the diagonal test: 0.25 times 4 is 1, odd and so diagonal, while
        // 0.5 gives 2 and is not. It is scaled only when stored.
        const float angle = ValueNumberOf(entry.ChildAt(v + 1));
        v += 2;
        bool skewed = false;
        float skew = 0.0f;
        if (v < count && SameText(entry.NameAt(v).View(), kSkew)) {
            skewed = true;
            skew = ValueNumberOf(entry.ChildAt(v));
            ++v;
        }
        // Looked up after the index has passed the skew, so an unknown animation is skipped
        // together with its skew.
        const int32_t a = FindAnimation(name, package.animations);
        if (a < 0) continue;
        // Odd quarter turns are the diagonal directions.
        package.animations[a].diagonal = SaturatedInt(angle * 4.0f) & 1;
        control.animations.Add(a);
        control.angles.Add(angle * kHalfTurn);
        // The skews are filled only up to the last skewed pair: if just the second of three pairs
        // has one, the array is 0 and that skew, one shorter than the angles.
        if (!skewed) continue;
        while (control.skews.count < control.angles.count) control.skews.Add(0.0f);
        control.skews[control.skews.count - 1] = skew * kHalfTurn;
    }
}

}  // namespace

// The animations must be loaded before this runs, because names are resolved at once and unknown
// ones are left out. Each row that is not a transform adds a control, even if its name occurred
// before.
void CharacterPackage::ReadControlTable(const DataTable& table) {
    const TableNode& root = table.root;
    for (int32_t r = 0; r < ValueCount(root); ++r) {
        const TextRef name = root.NameAt(r).View();
        const TableNode& row = root.ChildAt(r);
        if (SameText(name, kTransform)) {
            ReadTransform(*this, row);
            continue;
        }
        if (StartsWith(name, kLandPrefix)) {
            // Five characters, so "land.hard" is stored as "hard".
            const int32_t skip = int32_t(sizeof("land.") - 1);
            ReadLandControl(*this, TextRef(name.data + skip, name.length - skip), row);
            continue;
        }
        ControlEntry* control = AppendItem(controls);
        if (control == nullptr) continue;
        control->name.AssignRef(name);
        for (int32_t e = 0; e < ValueCount(row); ++e) {
            const TextRef key = row.NameAt(e).View();
            const TableNode& entry = row.ChildAt(e);
            if (SameText(key, kTurnIdle)) {
                // The tolerance may be written as a list, whose first value counts, or as a plain
                // number.
                control->idleTolerance =
                    ValueCount(entry) > 0 ? ValueNumberOf(entry.ChildAt(0)) : ValueNumberOf(entry);
            } else if (key.IsEmpty()) {
                ReadControlPairs(*this, *control, entry);
            }
        }
    }
}

}  // namespace character
