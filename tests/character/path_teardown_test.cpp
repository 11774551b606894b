// Removed characters and the path finder: a real worker thread moves the
// path commands' state words (1 -> 2 -> 3, or a cancelled 4 -> 0) while the
// main thread cancels, removes and collects. A character is only freed
// once its word is 0 or 3; run under ThreadSanitizer, no race is reported.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "character/character.h"
#include "character/character_package.h"
#include "model/instance/model_instance.h"
#include "runtime/base/mt_random.h"
#include "support/model_scene_fake.h"

using namespace character;

namespace {

std::atomic<int> g_freedEarly{0};
std::atomic<int> g_freed{0};

// Checks, as it is freed, that the path finder has let go of it.
class WatchedCharacter : public Character {
public:
    using Character::Character;
    ~WatchedCharacter() override {
        const int32_t word = path.command.State();
        if (word != kCommandIdle && word != kCommandDone) ++g_freedEarly;
        ++g_freed;
    }
};

// The path finder: takes queued commands in order, runs them a little and
// finishes them; a command cancelled while queued is finished as cancelled.
class PathWorker {
public:
    // Room for every command a test posts, so the worker never allocates.
    PathWorker() {
        queue_.reserve(1024);
        thread_ = std::thread([this] { Run(); });
    }
    ~PathWorker() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    void Post(Command* command) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.size() < queue_.capacity()) queue_.push_back(command);
        }
        wake_.notify_all();
    }
    // Waits until every posted command is finished.
    void Drain() {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return next_ == queue_.size() && !busy_; });
    }

private:
    void Run() {
        uint32_t spin = 0;
        for (;;) {
            Command* command = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stop_ || next_ < queue_.size(); });
                if (next_ == queue_.size()) return;
                command = queue_[next_++];
                busy_ = true;
            }
            command->TryStart();
            // Some work, during which the main thread may cancel.
            for (int i = 0; i < int(spin % 200); ++i) std::this_thread::yield();
            spin = spin * 1103515245u + 12345u;
            while (!command->TryFinish()) {
                // Cancelled between the two: the next try finishes it.
                if (command->State() != kCommandCancelled) break;
            }
            // The command may be freed from here on.
            {
                std::lock_guard<std::mutex> lock(mutex_);
                busy_ = false;
            }
            idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::vector<Command*> queue_;
    size_t next_ = 0;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};

class WorkerScene : public test_support::FakeModelScene {
public:
    void DrainPathFinder() override { worker.Drain(); }
    PathWorker worker;
};

TEST(PathTeardown, NothingIsFreedWhileThePathFinderHoldsIt) {
    CharacterPackage package;
    MtRandom random;
    random.Seed(5);
    for (const bool teardown : {false, true}) {
        g_freedEarly = 0;
        g_freed = 0;
        WorkerScene scene;
        std::vector<ModelInstance*> bodies;
        const int n = 64;
        for (int i = 0; i < n; ++i) {
            auto* body = new ModelInstance;
            body->scene = &scene;
            bodies.push_back(body);
            auto* c = new WatchedCharacter(&package, body);
            c->AddToScene();
            ASSERT_TRUE(c->path.command.Exchange(kCommandIdle, kCommandQueued));
            scene.worker.Post(&c->path.command);
        }
        // Cancel some paths, remove every character, and collect while the
        // worker is still busy.
        std::vector<Character*> all(scene.characters.begin(), scene.characters.end());
        for (Character* c : all) {
            if (random.NextBelow(2) != 0) c->CancelPath();
            if (!teardown) c->Remove();
            if (!teardown && random.NextBelow(4) == 0) CollectRemovedCharacters(scene);
        }
        if (teardown) {
            EXPECT_EQ(TearDownCharacters(scene), 0);
        } else {
            while (CollectRemovedCharacters(scene) > 0) std::this_thread::yield();
        }
        EXPECT_EQ(g_freed.load(), n);
        EXPECT_EQ(g_freedEarly.load(), 0);
        EXPECT_EQ(scene.deferredDeletes.first, nullptr);
        scene.worker.Drain();
        for (ModelInstance* body : bodies) delete body;
    }
}

}  // namespace
