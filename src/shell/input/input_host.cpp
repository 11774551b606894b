#include "shell/input/input_host.h"

namespace shell {

namespace {

// No window and no game: a fresh application's state, with no frame shown.
class NoHost final : public InputHostLink {
public:
    platform::WindowHandle Window() const override { return nullptr; }
    bool Active() const override { return true; }
    double GameTime() const override { return 0.0; }
    // False makes TranslateWindowInput drop its messages until a real host is installed.
    bool FirstFrameShown() const override { return false; }
    bool PointerHeld() const override { return false; }
    void WriteSetup() override {}
    bool RunEvent(TextRef, TextRef, int32_t) override { return false; }
};

NoHost g_noHost;
InputHostLink* g_host = &g_noHost;

}  // namespace

InputHostLink& InputHost() {
    return *g_host;
}

InputHostLink* SetInputHostLink(InputHostLink* host) {
    InputHostLink* previous = g_host == &g_noHost ? nullptr : g_host;
    g_host = host != nullptr ? host : &g_noHost;
    return previous;
}

}  // namespace shell
