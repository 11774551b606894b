/*
 * Routes menu input to the user interface, directly for key messages and pointer events, and as
 * named actions through key tables that call back into OnMenuAction. One table held by value
 * serves the keyboard and the unclaimed pads. Each activated pad gets a table on the heap, deleted
 * once its pad can't be read.
 */
#include "shell/input/menu_mode.h"

#include "shell/input/input_host.h"
#include "shell/input/input_queues.h"
#include "shell/input/input_system.h"
#include "shell/input/ui_root_link.h"

namespace shell {

MenuMode::MenuMode() : menuKeyTable(this) {}

MenuMode::~MenuMode() {
    ReleaseItems();
}

void MenuMode::OnEnter() {
    if (InputHost().Active() && pointerMode) g_inputSystem.RecentreCursor();
    menuKeyTable.ResetState();
    for (KeyTable_menu* table : padTables) table->ResetState();
}

void MenuMode::ApplyDevices() {
    if (!IsCurrent(this)) return;
    g_inputSystem.mouse.SetCapture(!pointerMode, true);
    g_inputSystem.keyboard.SetWanted(!UiRoot().WantsKeyMessages());
}

void MenuMode::OnFrame() {
    menuKeyTable.Poll();
    // The index advances just when the table stays, since erasing moves the next table into the
    // same place.
    for (size_t i = 0; i < padTables.size();) {
        if (padTables[i]->PollPad()) {
            ++i;
            continue;
        }
        // Its pad is gone.
        delete padTables[i];
        padTables.erase(padTables.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

bool MenuMode::OnDeviceKey(const DeviceKeyEvent& event) {
    return menuKeyTable.OnDeviceKey(event);
}

bool MenuMode::OnKeyMessage(KeyEvent& event) {
    // The interface has first refusal; a message it takes never reaches the key table.
    if (UiRoot().OfferKeyMessage(event)) return true;
    return menuKeyTable.OnKeyMessage(event);
}

bool MenuMode::OnPointer(const PointerEvent& event) {
    // Four bits start set, and the event counts as taken only when the interface has cleared them
    // all.
    uint32_t mask = 15;
    UiRoot().HandleInput(event, &mask);
    return mask == 0;
}

bool MenuMode::WantsCursor() {
    return true;
}
bool MenuMode::DrivesView() {
    return true;
}

bool MenuMode::OnMenuAction(int32_t pad, TextRef action, bool pressed) {
    return UiRoot().HandleKey(pad, action, pressed);
}

void MenuMode::Activate() {
    menuKeyTable.NameMenuActions();
    menuKeyTable.menu = this;
    menuKeyTable.LoadDefaultKeys();
    menuKeyTable.LoadDefaultPads();
}

void MenuMode::SetPointerMode(bool on, bool hold) {
    // A repeated call changes nothing, so it can't extend a running hold.
    if ((pointerMode != 0) == on) return;
    pointerMode = on ? 1 : 0;
    if (on && hold) {
        pointerHoldState = kPointerHeld;
        holdDeadline = InputHost().GameTime() + kPointerHoldTime;
    }
}

void MenuMode::UpdateHold() {
    // The comparison is strict: a hold begun at game time 10.0 still stands at 10.5 and ends at
    // the first update after it.
    if (pointerHoldState == kPointerHeld && holdDeadline < InputHost().GameTime())
        pointerHoldState = kPointerFlows;
}

uint32_t MenuMode::ClaimedPads() const {
    uint32_t pads = 0;
    for (const KeyTable_menu* table : padTables) pads |= table->padMask;
    return pads;
}

void MenuMode::ActivatePad(int32_t pad) {
    // The event runs even for a pad that is out of range or already has a table.
    InputHost().RunEvent(kPadActivateEvent, kPadActivateVariable, pad);
    if (pad < 0 || pad >= platform::kMaxPads) return;
    const uint32_t bit = 1u << pad;
    for (const KeyTable_menu* table : padTables)
        if (table->padMask & bit) return;
    auto* table = new KeyTable_menu(this);
    table->NameMenuActions();
    table->LoadDefaultPads();
    // This bit takes the pad away from the shared table through ClaimedPads and gives the new
    // table its PadIndex.
    table->padMask = bit;
    padTables.push_back(table);
}

void MenuMode::ReleaseItems() {
    for (KeyTable_menu* table : padTables) delete table;
    padTables.clear();
}

}  // namespace shell
