#include "runtime/system/obj_wnd.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace runtime;

using namespace platform;

namespace {

constexpr char16_t kClass[] = u"ObjWndTest";

class Recorder : public CObjWnd {
public:
    explicit Recorder(int id) : id(id) {}
    intptr_t WindowProc(WindowHandle window, uint32_t message, uintptr_t wParam,
                        intptr_t lParam) override {
        messages.push_back(message);
        if (message == kWmUser) return id;
        return DefaultProc(window, message, wParam, lParam);
    }
    int id;
    std::vector<uint32_t> messages;
};

class ObjWnd : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SelectDesktopBackend(DesktopBackend::Headless));
        WindowClass c;
        c.name = kClass;
        CObjWnd::RegisterClassW(c);
    }
    void TearDown() override { UnregisterWindowClass(kClass); }
};

TEST_F(ObjWnd, EachWindowReachesItsOwnObjectFromTheFirstCreationMessage) {
    Recorder a(1), b(2);
    ASSERT_TRUE(a.CreateW(0, kClass, u"a", kWsPopup, 0, 0, 100, 100, nullptr, nullptr));
    ASSERT_TRUE(b.CreateSizedA(0, "ObjWndTest", "b", kWsPopup, 0, 0, 50, 50, nullptr, nullptr));
    EXPECT_TRUE(a.IsUnicode());
    EXPECT_FALSE(b.IsUnicode());
    // The size query before the first creation message went to the default
    // procedure: the object sees creation first.
    ASSERT_FALSE(a.messages.empty());
    EXPECT_EQ(a.messages[0], kWmNcCreate);
    EXPECT_EQ(a.messages[1], kWmCreate);
    EXPECT_EQ(SendMessage(a.Window(), kWmUser, 0, 0), 1);
    EXPECT_EQ(SendMessage(b.Window(), kWmUser, 0, 0), 2);
    // The procedure is the object's thunk, not the class procedure.
    EXPECT_NE(GetWindowProc(a.Window()), &CObjWnd::FirstMessageProc);
    EXPECT_NE(GetWindowProc(a.Window()), GetWindowProc(b.Window()));
    DestroyWindow(a.Window());
    DestroyWindow(b.Window());
    EXPECT_EQ(a.messages.back(), kWmNcDestroy);
}

TEST_F(ObjWnd, ThePoolHandsOutAtMostItsThunksAndReusesReturnedOnes) {
    const int32_t before = CObjWnd::ThunksInUse();
    std::vector<std::unique_ptr<Recorder>> objects;
    for (int i = before; i < kMaxWindowThunks; ++i) {
        objects.push_back(std::make_unique<Recorder>(i));
        ASSERT_TRUE(
            objects.back()->CreateW(0, kClass, nullptr, kWsPopup, 0, 0, 1, 1, nullptr, nullptr))
            << i;
    }
    EXPECT_EQ(CObjWnd::ThunksInUse(), kMaxWindowThunks);
    // No thunk left: the window is not made.
    Recorder extra(-1);
    EXPECT_FALSE(extra.CreateW(0, kClass, nullptr, kWsPopup, 0, 0, 1, 1, nullptr, nullptr));
    EXPECT_EQ(CObjWnd::ThunksInUse(), kMaxWindowThunks);
    // Every object still gets its own messages.
    for (auto& o : objects) ASSERT_EQ(SendMessage(o->Window(), kWmUser, 0, 0), o->id);

    // An object that dies before its window hands the window back to its
    // previous procedure, and its thunk goes to the next object.
    WindowHandle orphan = objects.back()->Window();
    objects.pop_back();
    EXPECT_EQ(GetWindowProc(orphan), &DefWindowProc);
    EXPECT_EQ(SendMessage(orphan, kWmUser, 0, 0), 0);
    Recorder reused(999);
    ASSERT_TRUE(reused.CreateW(0, kClass, nullptr, kWsPopup, 0, 0, 1, 1, nullptr, nullptr));
    EXPECT_EQ(SendMessage(reused.Window(), kWmUser, 0, 0), 999);
    DestroyWindow(reused.Window());
    DestroyWindow(orphan);
    for (auto& o : objects) DestroyWindow(o->Window());
}

TEST_F(ObjWnd, DialogsAttachOnTheirInitMessage) {
    WindowClass c;
    c.name = u"ObjWndDialog";
    c.procedure = &DefWindowProc;
    ASSERT_NE(RegisterWindowClass(c, true), 0);
    WindowHandle w = CreateWindowEx(0, u"ObjWndDialog", nullptr, kWsPopup, 0, 0, 10, 10, nullptr,
                                    nullptr, 0, nullptr, true);
    ASSERT_NE(w, nullptr);
    // The dialog procedure takes over, as the dialog manager would set it.
    SetWindowProc(w, &CObjWnd::DialogFirstMessageProc);
    // Before its init message a dialog answers 0 and knows no object.
    EXPECT_EQ(SendMessage(w, kWmUser, 0, 0), 0);
    Recorder dialog(7);
    SendMessage(w, kWmInitDialog, 0, reinterpret_cast<intptr_t>(&dialog));
    ASSERT_FALSE(dialog.messages.empty());
    EXPECT_EQ(dialog.messages.front(), kWmInitDialog);
    EXPECT_EQ(SendMessage(w, kWmUser, 0, 0), 7);
    // What the object passes on reaches the default procedure, not the
    // attaching one again.
    EXPECT_EQ(SendMessage(w, kWmUser + 1, 0, 0), 0);
    EXPECT_EQ(dialog.messages.size(), 3u);
    DestroyWindow(w);
    UnregisterWindowClass(u"ObjWndDialog");
}

}  // namespace
