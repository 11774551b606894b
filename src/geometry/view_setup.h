// View set-ups: named camera parameter sets of effect kind "viewSetup". A
// set-up says which link the camera follows and with what delay, how far
// behind it sits, its pitch limits and field of view, depth-of-field values,
// a top-down mode, and an aim and a split set-up to blend toward, which make
// the set-ups a tree.
#pragma once

#include <cstdint>

#include "geometry/effect_editor.h"
#include "geometry/geometry_namespace.h"
#include "runtime/base/base_array.h"
#include "runtime/base/counted_string.h"

namespace geometry {

// {state, value}: state 2 when the table gave a number, else 0 with value 0.
struct ViewParam {
    int32_t state = 0;
    float value = 0.0f;

    bool IsSet() const { return state == kEffectParamNumber; }
};

class ViewSetupEditor : public EffectEditor {
public:
    void Bind(const script::TableNode& value, TextRef key) override;
    // Numbers only; "link", "aim" and "split" take texts through Bind.
    void SetParameter(const EffectParam& value, TextRef key);

    String link;
    ViewParam linkX, linkY, linkZ;
    ViewParam linkDelay;  // seconds; the solver's default is 0.1
    ViewParam distance;   // used even when unset
    ViewParam directionOffset;
    ViewParam fov;                                 // half-turns
    ViewParam angleMax, angleMin;                  // half-turns
    ViewParam splitDistanceMax, splitDistanceMin;  // used even when unset
    ViewSetupEditor* aim = nullptr;
    ViewSetupEditor* split = nullptr;
    ViewParam dofFocal, dofSharp;
    uint8_t topDown = 0;  // the value was exactly 1
    ViewParam tAim;       // seconds; the solver's default is 0.01
};

// The lookup of view set-ups by name. The effects code that owns the
// editors installs the finder; without one nothing is found.
namespace EffectEditorRegistry {
using ViewSetupFinder = ViewSetupEditor* (*)(TextRef name);
// Returns the finder it replaces.
ViewSetupFinder SetViewSetupFinder(ViewSetupFinder finder);
ViewSetupEditor* FindViewSetup(TextRef name);
}  // namespace EffectEditorRegistry

using ViewSetupList = baseArray<const ViewSetupEditor*>;

// The set-up, then depth-first its aim subtree, then its split subtree. A
// reference back to a set-up already listed (a set-up naming itself, or a
// cycle) is not followed; the first such cycle is logged once per listing.
void ListViewSetups(const ViewSetupEditor* setup, ViewSetupList& out);
// The length of that list; 0 for none.
int32_t CountViewSetups(const ViewSetupEditor* setup);

}  // namespace geometry
