/*
 * Fills a camera set-up from table entries and lists the tree that its aim and split references
 * span. Bind takes the text keys itself and hands the rest to SetParameter, which looks numbers up
 * in a key table. References become pointers through one installed finder, so it must be in place
 * before set-ups are bound.
 */
#include "geometry/view_setup.h"

#include <cstring>

#include "runtime/base/log_hook.h"
#include "script/table/table_node.h"

namespace geometry {

namespace {

// Pairs a table key with the member it fills, so a further numeric parameter needs just a row
// below.
struct NumberKey {
    const char* key;
    ViewParam ViewSetupEditor::*param;
};

constexpr NumberKey kNumberKeys[] = {
    {"link.x", &ViewSetupEditor::linkX},
    {"link.y", &ViewSetupEditor::linkY},
    {"link.z", &ViewSetupEditor::linkZ},
    {"link_delay", &ViewSetupEditor::linkDelay},
    {"distance", &ViewSetupEditor::distance},
    {"direction_offset", &ViewSetupEditor::directionOffset},
    {"fov", &ViewSetupEditor::fov},
    {"angle_min", &ViewSetupEditor::angleMin},
    {"angle_max", &ViewSetupEditor::angleMax},
    {"split_distance_min", &ViewSetupEditor::splitDistanceMin},
    {"split_distance_max", &ViewSetupEditor::splitDistanceMax},
    {"dof_focal", &ViewSetupEditor::dofFocal},
    {"dof_sharp", &ViewSetupEditor::dofSharp},
    {"t_aim", &ViewSetupEditor::tAim},
};

// The length is compared first, so a prefix does not match, and an empty name never reads
// key.data.
bool KeyIs(TextRef key, const char* name) {
    const size_t n = std::strlen(name);
    return key.length == int32_t(n) && (n == 0 || std::memcmp(key.data, name, n) == 0);
}

EffectEditorRegistry::ViewSetupFinder g_viewSetupFinder = nullptr;

bool Listed(const ViewSetupList& list, const ViewSetupEditor* setup) {
    for (const ViewSetupEditor* s : list) {
        if (s == setup) return true;
    }
    return false;
}

// The set-up is added before its references are followed, so one that names itself is found as
// listed and recursion ends. A failed Add drops that subtree.
void ListInto(const ViewSetupEditor* setup, ViewSetupList& out, bool& cycleLogged) {
    if (setup == nullptr) return;
    if (Listed(out, setup)) {
        if (!cycleLogged) {
            LogLine(kLogError, "view set-ups: aim and split references form a cycle");
            cycleLogged = true;
        }
        return;
    }
    if (out.Add(setup) < 0) return;
    ListInto(setup->aim, out, cycleLogged);
    ListInto(setup->split, out, cycleLogged);
}

}  // namespace

void ViewSetupEditor::SetParameter(const EffectParam& value, TextRef key) {
    for (const NumberKey& k : kNumberKeys) {
        if (!KeyIs(key, k.key)) continue;
        ViewParam& p = this->*k.param;
        // A value that is not a number resets the parameter to unset instead of keeping the old
        // one.
        p.state = value.IsNumber() ? kEffectParamNumber : 0;
        p.value = value.IsNumber() ? value.Number() : 0.0f;
        return;
    }
    if (KeyIs(key, "top_down")) topDown = value.IsNumber() && value.Number() == 1.0f;
}

void ViewSetupEditor::Bind(const script::TableNode& node, TextRef key) {
    const String& text = node.value.text;
    if (KeyIs(key, "link")) {
        // Text that already shares the same buffer is not assigned again.
        if (link.Data() != text.Data()) link = text;
    } else if (KeyIs(key, "aim")) {
        // Resolved once, here: without a finder the reference becomes null, and a finder installed
        // later does not mend it.
        aim = EffectEditorRegistry::FindViewSetup(text.View());
    } else if (KeyIs(key, "split")) {
        split = EffectEditorRegistry::FindViewSetup(text.View());
    } else {
        SetParameter(NumberOf(node), key);
    }
}

namespace EffectEditorRegistry {

ViewSetupFinder SetViewSetupFinder(ViewSetupFinder finder) {
    const ViewSetupFinder old = g_viewSetupFinder;
    g_viewSetupFinder = finder;
    return old;
}

ViewSetupEditor* FindViewSetup(TextRef name) {
    return g_viewSetupFinder != nullptr ? g_viewSetupFinder(name) : nullptr;
}

}  // namespace EffectEditorRegistry

void ListViewSetups(const ViewSetupEditor* setup, ViewSetupList& out) {
    out.clear();
    bool cycleLogged = false;
    ListInto(setup, out, cycleLogged);
}

int32_t CountViewSetups(const ViewSetupEditor* setup) {
    ViewSetupList list;
    ListViewSetups(setup, list);
    return list.count;
}

}  // namespace geometry
