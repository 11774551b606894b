/*
 * Passes play input to one attached controller, which the mode does not own, and runs a list of
 * secondary controllers, which it does. Without a controller, events are reported as not handled.
 * Secondary controllers can end one another during their own calls, so the walks over them compare
 * a shared counter before and after each call. The mode also owns the commands and key tables,
 * looked up by id, and records which pad each player uses.
 */
#include "shell/input/player_mode.h"

#include "shell/input/input_system.h"
#include "shell/input/key_table.h"

namespace shell {

ControlSetupInfo g_controlSetup;

InputCommand::~InputCommand() = default;

InputController::~InputController() = default;
bool InputController::WantsSystemCursor() {
    return false;
}
void InputController::OnEnter() {}
bool InputController::GetViewCamera(ViewCamera*) {
    return false;
}
bool InputController::OnKeyMessage(KeyEvent&) {
    return false;
}
bool InputController::OnDeviceKey(const DeviceKeyEvent&) {
    return false;
}
bool InputController::OnPointer(const PointerEvent&) {
    return false;
}
void InputController::Update() {}
void InputController::BackgroundUpdate() {}
void InputController::Reset(int32_t) {}
void InputController::OnMouseMotion(const MouseMotion&) {}

SecondaryController::~SecondaryController() = default;
void SecondaryController::OnEnter() {}
// A subclass that leaves this as it is counts as finished and is deleted on its first frame.
bool SecondaryController::Update() {
    return false;
}

InputOverlay::~InputOverlay() = default;

PlayerMode::PlayerMode() : keyTable(new KeyTable(&g_keyTableOwner)) {}

PlayerMode::~PlayerMode() {
    // A virtual call from a destructor runs this class's version, so a subclass's override of
    // ReleaseAll is not reached here.
    ReleaseAll();
    for (KeyTable* table : keyTables) delete table;
    delete keyTable;
}

void PlayerMode::OnEnter() {
    g_inputSystem.keyboard.SetWanted(true);
    if (controller != nullptr) controller->OnEnter();
    // An enter may add secondary controllers (they are entered too) or end
    // them all (those it held are gone; the walk goes on with any added
    // since), so the list is walked by index.
    for (size_t i = 0; i < secondaryControllers.size();) {
        // Read before the call, because the call itself may raise the counter.
        const uint32_t endings = secondaryEndings;
        secondaryControllers[i]->OnEnter();
        if (secondaryEndings == endings) ++i;
    }
}

void PlayerMode::ApplyDevices() {
    if (!IsCurrent(this)) return;
    const bool wantsCursor = controller != nullptr && controller->WantsSystemCursor();
    // The mouse is captured unless the attached controller asks for the system cursor; with no
    // controller it is captured.
    g_inputSystem.mouse.SetCapture(!wantsCursor, wantsCursor);
}

void PlayerMode::OnFrame() {
    if (controller != nullptr) controller->Update();
    for (size_t i = 0; i < secondaryControllers.size();) {
        SecondaryController* c = secondaryControllers[i];
        const uint32_t endings = secondaryEndings;
        const bool goesOn = c->Update();
        // Its update may have ended the secondary controllers (a pad handed
        // to a player deletes them all): it is gone, and one added since is
        // not it, even at its address.
        if (secondaryEndings != endings || i >= secondaryControllers.size() ||
            secondaryControllers[i] != c)
            continue;
        if (goesOn) {
            ++i;
            continue;
        }
        // Out of the list before it goes: its destructor may end the others.
        secondaryControllers.erase(secondaryControllers.begin() + static_cast<std::ptrdiff_t>(i));
        // By now the pointer is out of the list, so an EndSecondaryControllers call from the
        // destructor can't delete it a second time.
        delete c;
    }
}

bool PlayerMode::OnDeviceKey(const DeviceKeyEvent& event) {
    return controller != nullptr && controller->OnDeviceKey(event);
}

bool PlayerMode::OnKeyMessage(KeyEvent& event) {
    return controller != nullptr && controller->OnKeyMessage(event);
}

bool PlayerMode::OnPointer(const PointerEvent& event) {
    return controller != nullptr && controller->OnPointer(event);
}

void PlayerMode::OnMouseMotion(const MouseMotion& motion) {
    MouseMotion scaled = motion;
    // With sensitivity 2.0 the factor is 0.6, so a motion of 10 becomes 6, or -6 vertically when
    // inverted.
    const float scale = g_controlSetup.sensitivity * kMouseMotionScale;
    scaled.x = motion.x * scale;
    scaled.y = motion.y * scale;
    if (g_controlSetup.invertY) scaled.y = -scaled.y;
    if (controller != nullptr) controller->OnMouseMotion(scaled);
}

bool PlayerMode::WantsCursor() {
    return true;
}
bool PlayerMode::DrivesView() {
    return true;
}

bool PlayerMode::GetViewCamera(ViewCamera* camera) {
    return controller != nullptr && controller->GetViewCamera(camera);
}

void PlayerMode::ReleaseAll() {
    for (InputCommand* command : commands) delete command;
    commands.clear();
    commandIds.clear();
    // Only the pointer is dropped, as the controller belongs to the game. The key tables stay
    // until the mode is destroyed.
    controller = nullptr;
    EndSecondaryControllers();
}

void PlayerMode::BeforeFirstFrame() {}

void PlayerMode::AttachOverlay(InputOverlay* overlay, int32_t index) {
    // Index 0 is the only one that attaches; other indexes and a null overlay leave the current
    // controller in place.
    if (index != 0 || overlay == nullptr) return;
    InputController* taken = overlay->Controller();
    if (taken != nullptr) taken->Reset(0);
    overlay->TakeController(taken);
    // An overlay without a controller detaches the current one, since null is stored too.
    controller = taken;
}

void PlayerMode::ReloadBindings() {
    keyTable->ApplyBindings();
}
void PlayerMode::RebuildBindingIndex() {
    keyTable->RebuildIndex();
}

void PlayerMode::BackgroundUpdate() {
    if (controller != nullptr) controller->BackgroundUpdate();
}

void PlayerMode::AddCommand(int32_t id, InputCommand* command) {
    // Ids and commands are parallel lists and must grow together, because FindCommand uses one
    // index for both.
    commandIds.push_back(id);
    commands.push_back(command);
}

InputCommand* PlayerMode::FindCommand(int32_t id) const {
    // The first match wins, so a later command under the same id is not found, unlike with key
    // tables.
    for (size_t i = 0; i < commandIds.size(); ++i)
        if (commandIds[i] == id) return commands[i];
    return nullptr;
}

void PlayerMode::AddKeyTable(int32_t id, KeyTable* table) {
    keyTableIds.push_back(id);
    keyTables.push_back(table);
}

KeyTable* PlayerMode::FindKeyTable(int32_t id) const {
    // Walks backwards so that the latest table of an id is found first. The test precedes the
    // decrement, so the unsigned index ends correctly and an empty list is skipped.
    for (size_t i = keyTableIds.size(); i-- > 0;) {
        if (keyTableIds[i] == id) return keyTables[i];
    }
    return nullptr;
}

// A pad serves one player at most: from {2, -1}, giving pad 2 to player 1 yields {-1, 2}. Any
// player other than 0 or 1 just frees the pad. The flags of every command are cleared, and the
// secondary controllers end.
void PlayerMode::AssignController(int32_t player, int32_t pad) {
    for (int32_t& p : playerPads)
        if (p == pad) p = -1;
    if (player == 0 || player == 1) playerPads[player] = pad;
    for (InputCommand* command : commands) command->flags = 0;
    EndSecondaryControllers();
}

void PlayerMode::EndSecondaryControllers() {
    // Taken out of the list first: a controller's destructor may add a new
    // one (a prompt handing over to the next), which stays.
    std::vector<SecondaryController*> ended;
    ended.swap(secondaryControllers);
    // Raised before the deletions and even for an empty list, so a walk in progress can tell that
    // its list was replaced.
    ++secondaryEndings;
    for (SecondaryController* c : ended) delete c;
}

void PlayerMode::AddSecondaryController(SecondaryController* c) {
    if (c != nullptr) secondaryControllers.push_back(c);
}

}  // namespace shell
