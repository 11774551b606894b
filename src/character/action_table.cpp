/*
 * Turns the rows of a parsed table into character actions, one for each named row, appended to the
 * package's list. Each row's keys are matched by name: plain texts are copied, a model name is
 * looked up among the named slots of the package's own model, and a target name becomes an index
 * in the shared model catalog. The two alignment keys hold nested tables, read by a function of
 * their own. The package's model has to be set beforehand, since slots and the final position are
 * read from its skeleton.
 */
#include "character/action_table.h"

#include <new>

#include "character/package_table_values.h"
#include "model/data/skeleton_view.h"
#include "runtime/base/text_builder.h"
#include "runtime/content/data_context.h"
#include "runtime/content/model_catalog.h"

namespace character {

namespace {

constexpr char kMissingSlot[] = "missing: %s";

void LogMissingSlot(TextRef text) {
    TextBuilder line;
    line.SetFormat(TextRef(kMissingSlot));
    line.ArgText(text);
    LogErrorLine(line);
}

// The sub-element count decides whether the model names slots at all.
void ReadModelSlot(const CharacterPackage& package, CharacterAction& action, TextRef text) {
    const SkeletonView skeleton = SkeletonView::Of(package.model);
    if (skeleton.SubElementCount() > 0) {
        // The slots and the model name are set together and only for a name that was found, so an
        // unknown name leaves the action as it was.
        if (const NamedSlotRecord* record = skeleton.FindNamedSlot(text)) {
            action.slot[0] = record->firstSlot;
            action.slot[1] = record->secondSlot;
            action.model = String::FromRef(text);
        }
    }
    // Reached both when the model has no sub-elements and when the name is unknown. The action
    // stays in the list either way.
    if (action.slot[0] == -1) LogMissingSlot(text);
}

// A name the catalog does not know yet is added, so the target gets an index at once. Without a
// catalog the result is -1.
int32_t TargetModelIndex(TextRef text) {
    ModelCatalog* catalog = g_dataContext.models;
    return catalog != nullptr ? catalog->FindOrAddName(text) : -1;
}

}  // namespace

// Goes through the keys in table order, so where "final_pos" and "move" both appear, the later one
// decides the mode. Unknown keys are passed over, and fields without a key keep their values.
void ReadAlignMotion(const CharacterPackage& package, AlignMotion& motion, const TableNode& node) {
    const NodeValues values{node};
    for (int32_t i = 0; i < values.Count(); ++i) {
        const TextRef name = values.NameAt(i);
        const TableNode& value = values.At(i);
        if (SameText(name, "a")) {
            motion.a = ValueNumberOf(value);
        } else if (SameText(name, "range")) {
            motion.range = ValueNumberOf(value);
        } else if (SameText(name, "final_pos")) {
            // The mode is set even if the skeleton has no root joint; the end transform then stays
            // as it was.
            motion.mode = kAlignFinalPosition;
            // The root's rest transform: three axis rows, then the translation.
            if (const SkeletonJoint* root = SkeletonView::Of(package.model).Joint(0)) {
                const float* r = root->rest;
                motion.end.axes.axisX = {r[0], r[1], r[2]};
                motion.end.axes.axisY = {r[3], r[4], r[5]};
                motion.end.axes.axisZ = {r[6], r[7], r[8]};
                motion.end.translation = {r[9], r[10], r[11]};
            }
        } else if (SameText(name, "move")) {
            // A word other than these three leaves the mode unchanged.
            const TextRef text = ValueTextOf(value);
            if (SameText(text, "snap"))
                motion.mode = kAlignSnap;
            else if (SameText(text, "snap_target"))
                motion.mode = kAlignSnapTarget;
            else if (SameText(text, "turn"))
                motion.mode = kAlignTurn;
        }
    }
}

void CharacterPackage::ReadActionTable(const DataTable& table, int32_t source) {
    const TableNode& root = table.root;
    for (int32_t row = 0; row < PairCount(root); ++row) {
        // If the list cannot grow, reading stops and the rows already added remain.
        const int32_t at = actions.Grow(1);
        if (at < 0) return;
        // Constructs the action in its new place before any field is assigned. The reference is
        // taken anew for each row, as growing the list may move its elements.
        CharacterAction& action = *new (&actions[at]) CharacterAction();
        action.name = String::FromRef(root.NameAt(row).View());
        action.source = source;
        const TableNode& node = root.ChildAt(row);
        // A row without pairs still yields an action, holding just its name and source.
        for (int32_t i = 0; i < PairCount(node); ++i) {
            const TextRef name = node.NameAt(i).View();
            const TableNode& value = node.ChildAt(i);
            if (SameText(name, "model"))
                ReadModelSlot(*this, action, ValueTextOf(value));
            else if (SameText(name, "target"))
                action.targetModel = TargetModelIndex(ValueTextOf(value));
            else if (SameText(name, "align_first"))
                ReadAlignMotion(*this, action.first, value);
            else if (SameText(name, "align_second"))
                ReadAlignMotion(*this, action.second, value);
            else if (SameText(name, "type"))
                action.type = String::FromRef(ValueTextOf(value));
            else if (SameText(name, "area"))
                action.area = String::FromRef(ValueTextOf(value));
            else if (SameText(name, "filter"))
                action.filter = String::FromRef(ValueTextOf(value));
        }
    }
}

}  // namespace character
