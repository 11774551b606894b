// The user interface's root window as the shell sees it: the menu mode
// offers it key messages, pointer events and named menu actions, and the
// key tables and the window read its texts. The game installs its own when
// the interface comes up; until then a stand-in without texts answers.
#pragma once

#include <cstdint>

#include "runtime/base/counted_string.h"
#include "shell/shell_namespace.h"

namespace shell {

struct KeyEvent;
struct PointerEvent;

class UiRootLink {
public:
    virtual ~UiRootLink() = default;
    // A key message offered first to the focused controls; true when taken.
    virtual bool OfferKeyMessage(const KeyEvent& event) = 0;
    // The window clears the bits of the mask that it handled.
    virtual void HandleInput(const PointerEvent& event, uint32_t* mask) = 0;
    // A named menu action; pad -1 for the keyboard and the shared gamepad.
    virtual bool HandleKey(int32_t pad, TextRef action, bool pressed) = 0;
    // While set the DirectInput keyboard stays off in the menus.
    virtual bool WantsKeyMessages() const = 0;
    // A system text ("short_title", ...); empty when missing.
    virtual WString SystemText(TextRef name) const = 0;
    // The "objects" text package: index of a key (-1 when missing), the
    // text at an index, the entry count.
    virtual int32_t FindObjectKey(TextRef key) const = 0;
    virtual WString ObjectText(int32_t index) const = 0;
    virtual int32_t ObjectCount() const = 0;
    // The text key of an action's row in the "key_action" table of
    // "script\key.table"; empty when the file, table or row is missing.
    virtual String KeyActionTextKey(TextRef action) const = 0;
};

UiRootLink& UiRoot();
// Installs the game's root window (null: back to the stand-in). Returns the
// previous one.
UiRootLink* SetUiRootLink(UiRootLink* link);

}  // namespace shell
