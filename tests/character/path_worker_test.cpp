// The path command's protocol against a real worker thread: the character
// requests, cancels and follows paths in a loop while the worker takes
// commands 1 -> 2 (or cancelled at 4), searches, and finishes them 2 -> 3
// or 4 -> 0. Run under ThreadSanitizer, no race is reported; the word
// always ends idle or done, and every followed path is the worker's.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "character/path_link.h"
#include "character_path_fixture.h"
#include "runtime/base/mt_random.h"

using namespace character;

namespace {

// Three points towards the goal, searched on the worker's thread.
void SearchThreePoints(pf::Command& command, void*) {
    auto& path = static_cast<pf::param::Path&>(command);
    PathResult result;
    result.kind = kPathFound;
    result.count = 3;
    result.points.resize(3);
    for (int i = 0; i < 3; ++i) {
        const float f = float(i + 1) / 3.0f;
        result.points[size_t(i)].x = path.start.x + f * (path.goal.x - path.start.x);
        result.points[size_t(i)].z = path.start.z + f * (path.goal.z - path.start.z);
    }
    path.Complete(result);
}

class ThreadedPathFinder : public PathFinderLink {
public:
    ThreadedPathFinder() : thread_([this] { Run(); }) {}
    ~ThreadedPathFinder() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    bool HasNavigation(ModelScene*) override { return true; }
    int32_t SubmitPath(ModelScene*, PathPlan::Command& command) override {
        const int32_t r = PreparePathCommand(command, &SearchThreePoints);
        if (r < 0) return r;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(&command);
        }
        wake_.notify_all();
        return r;
    }
    // Waits until the worker holds no command.
    void Drain() {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
    }

private:
    void Run() {
        for (;;) {
            pf::Command* command = nullptr;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
                if (queue_.empty()) return;
                command = queue_.front();
                queue_.pop_front();
                busy_ = true;
            }
            if (TakePathCommand(*command)) {
                RunPathCommand(*command, nullptr);
                FinishPathCommand(*command);
            }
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
    std::deque<pf::Command*> queue_;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};

TEST(PathWorker, RequestCancelAndFollowAgainstARealWorker) {
    test_support::PlacedCharacter<> placed;
    Character& c = *placed.c;
    c.PlaceAt({0, 0, 0});
    ThreadedPathFinder finder;
    PathFinderLink* previous = SetPathFinderLink(&finder);
    MtRandom random;
    random.Seed(11);
    const float extra[3] = {0, 0, 0};
    int followed = 0;
    for (int i = 0; i < 20000; ++i) {
        const float goal = float(1 + random.NextBelow(50));
        const int32_t word = c.RequestPath({goal, 0.0f, -goal}, extra, 0.0f);
        EXPECT_TRUE(word >= kCommandIdle && word <= kCommandCancelled);
        if (random.NextBelow(3) == 0) c.CancelPath();
        if (random.NextBelow(4) == 0) std::this_thread::yield();
        // Now and then the worker is let finish, so some requests are
        // followed however the threads happen to be scheduled.
        if (i % 1000 == 0) finder.Drain();
        c.PathFollow();
        if (c.path.valid != 0) {
            // A path the worker found: three points on the way to its goal.
            ASSERT_EQ(c.path.points.count, 3);
            EXPECT_EQ(c.path.points[2].x, -c.path.points[2].z);
            ++followed;
            c.CancelPath();
        }
    }
    c.CancelPath();
    finder.Drain();
    const int32_t word = c.path.command.State();
    EXPECT_TRUE(word == kCommandIdle || word == kCommandDone) << word;
    EXPECT_GT(followed, 0);
    SetPathFinderLink(previous);
}

}  // namespace
