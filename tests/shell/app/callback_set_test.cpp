#include "shell/app/callback_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

using namespace shell;

namespace {

// Logs its name and the argument, then runs what the test gives it.
class Logging : public InputCallback {
public:
    Logging(std::string n, std::vector<std::string>* log) : name(std::move(n)), log_(log) {}
    void Invoke(intptr_t argument) override {
        log_->push_back(name + std::to_string(argument));
        if (then) then();
    }
    std::string name;
    std::function<void()> then;

private:
    std::vector<std::string>* log_;
};

TEST(CallbackSetTest, CallbacksChangingTheSetDuringTheWalk) {
    std::vector<std::string> log;
    CallbackSet set;
    Logging a{"a", &log};
    Logging b{"b", &log};
    Logging c{"c", &log};
    Logging d{"d", &log};
    set.Add(&a);
    set.Add(&b);
    set.Add(&c);

    // a drops b (whose owner may delete it next): b is not called any more.
    a.then = [&] { set.Remove(&b); };
    // c removes itself and adds d, which is called from the next walk on.
    c.then = [&] {
        set.Remove(&c);
        set.Add(&d);
    };
    set.Invoke(1);
    EXPECT_EQ(log, (std::vector<std::string>{"a1", "c1"}));
    EXPECT_EQ(set.Count(), 2);

    log.clear();
    a.then = nullptr;
    set.Invoke(2);
    EXPECT_EQ(log, (std::vector<std::string>{"a2", "d2"}));
}

// A callback dropped and deleted during the walk whose memory a new one
// takes at once (as the heap may hand it out again): the new one is not the
// old one, and is called from the next walk on like any other added then.
TEST(CallbackSetTest, ACallbackAddedAtADroppedOnesAddressWaitsForTheNextWalk) {
    std::vector<std::string> log;
    CallbackSet set;
    Logging a{"a", &log};
    alignas(Logging) unsigned char storage[sizeof(Logging)];
    auto* b = new (storage) Logging{"b", &log};
    set.Add(&a);
    set.Add(b);
    a.then = [&] {
        set.Remove(b);
        std::destroy_at(b);
        set.Add(new (storage) Logging{"e", &log});
    };
    set.Invoke(1);
    EXPECT_EQ(log, (std::vector<std::string>{"a1"}));

    log.clear();
    a.then = nullptr;
    set.Invoke(2);
    EXPECT_EQ(log, (std::vector<std::string>{"a2", "e2"}));
    std::destroy_at(std::launder(reinterpret_cast<Logging*>(storage)));
}

}  // namespace
