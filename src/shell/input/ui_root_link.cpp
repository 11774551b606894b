#include "shell/input/ui_root_link.h"

namespace shell {

namespace {

class TextlessUi final : public UiRootLink {
public:
    bool OfferKeyMessage(const KeyEvent&) override { return false; }
    void HandleInput(const PointerEvent&, uint32_t*) override {}
    bool HandleKey(int32_t, TextRef, bool) override { return false; }
    bool WantsKeyMessages() const override { return false; }
    WString SystemText(TextRef) const override { return WString(); }
    int32_t FindObjectKey(TextRef) const override { return -1; }
    WString ObjectText(int32_t) const override { return WString(); }
    int32_t ObjectCount() const override { return 0; }
    String KeyActionTextKey(TextRef) const override { return String(); }
};

// It takes no input and has no texts, so menu keys fall through to the key tables.
TextlessUi g_textlessUi;
UiRootLink* g_ui = &g_textlessUi;

}  // namespace

UiRootLink& UiRoot() {
    return *g_ui;
}

UiRootLink* SetUiRootLink(UiRootLink* link) {
    UiRootLink* previous = g_ui == &g_textlessUi ? nullptr : g_ui;
    g_ui = link != nullptr ? link : &g_textlessUi;
    return previous;
}

}  // namespace shell
