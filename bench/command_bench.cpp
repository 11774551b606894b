// The main-thread command list's pump with commands waiting behind it and
// with commands ready to run, against draining a deque of std::function; and
// the time from posting a command to a worker until it has run, against a
// std::thread fed through a mutex and condition variable. The closing lines
// give the ratios to the peers.
#include <benchmark/benchmark.h>

#include <climits>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "peer_ratio.h"
#include "platform/kernel/kernel.h"
#include "runtime/base/command_list.h"
#include "runtime/base/command_thread.h"

using namespace runtime;

namespace {

class NoteCommand : public StorageCommand {
public:
    void Run() override { ++runs; }
    int runs = 0;
};

// Pump cost with n commands queued that are not old enough to run: the pump
// stops at the head and ages every one of them.
void BM_CommandListPumpWaiting(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    CommandList list;
    std::vector<NoteCommand*> commands;
    for (int i = 0; i < n; ++i) {
        auto* command = new NoteCommand;
        command->AddRef();
        list.Post(command);
        command->age = INT_MIN / 2;  // stays young for the whole run
        commands.push_back(command);
    }
    for (auto _ : state) list.Pump();
    list.Clear();
    for (NoteCommand* command : commands) command->Release();
}
BENCHMARK(BM_CommandListPumpWaiting)->Arg(0)->Arg(100)->Arg(1000);

// Pump running n ready commands, per pump.
void BM_CommandListPumpRunning(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    CommandList list;
    std::vector<NoteCommand> commands(static_cast<size_t>(n));
    for (NoteCommand& command : commands) command.AddRef();
    for (auto _ : state) {
        state.PauseTiming();
        for (NoteCommand& command : commands) {
            command.Cancel();  // done -> idle
            list.Post(&command);
            command.age = kCommandListMinAge;
        }
        state.ResumeTiming();
        list.Pump();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_CommandListPumpRunning)->Arg(100)->Arg(1000);

void BM_FunctionDequeDrain(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::deque<std::function<void()>> queue;
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < n; ++i) queue.emplace_back([&runs] { ++runs; });
        state.ResumeTiming();
        while (!queue.empty()) {
            queue.front()();
            queue.pop_front();
        }
    }
    benchmark::DoNotOptimize(runs);
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FunctionDequeDrain)->Arg(100)->Arg(1000);

void BM_CommandThreadPostToRun(benchmark::State& state) {
    CommandThread thread("bench");
    thread.Start();
    NoteCommand command;
    command.AddRef();
    for (auto _ : state) {
        thread.Post(&command);
        thread.Wait(&command);
        command.Cancel();  // done -> idle, ready for the next post
    }
    thread.Stop();
}
BENCHMARK(BM_CommandThreadPostToRun)->UseRealTime();

void BM_StdThreadPostToRun(benchmark::State& state) {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    std::deque<std::function<void()>> queue;
    bool stop = false;
    std::thread worker([&] {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return stop || !queue.empty(); });
            if (queue.empty()) return;
            std::function<void()> job = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    });
    for (auto _ : state) {
        bool ran = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            queue.emplace_back([&] {
                std::lock_guard<std::mutex> inner(mutex);
                ran = true;
                done.notify_one();
            });
        }
        wake.notify_one();
        std::unique_lock<std::mutex> lock(mutex);
        done.wait(lock, [&] { return ran; });
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
    }
    wake.notify_one();
    worker.join();
}
BENCHMARK(BM_StdThreadPostToRun)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return RunWithPeerRatios(
        argc, argv,
        {{"BM_CommandListPumpRunning/100", "BM_FunctionDequeDrain/100"},
         {"BM_CommandListPumpRunning/1000", "BM_FunctionDequeDrain/1000"},
         {"BM_CommandThreadPostToRun/real_time", "BM_StdThreadPostToRun/real_time", true}});
}
