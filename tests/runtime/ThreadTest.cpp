/*
 * Exercises ThreadManager with Worker, a Thread whose Run returns, throws, polls IsStopRequested,
 * or sleeps well past any stop bound. AddThread takes the worker over: the tests never delete a
 * worker and instead watch g_live fall to zero, showing the manager deletes each one after its run
 * ends, whether Run returned or threw. Recorder collects OnThreadFinished calls under a mutex so a
 * test can wait for a given number of them. StopAll raises the stop flags and waits up to a bound;
 * a worker still running after it counts as abandoned.
 */
#include "runtime/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct Recorder final : IThreadObserver {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<std::wstring, std::wstring>> finished;

    // Records the name given to Observe and the detail; for a worker whose Run returned, the
    // detail is expected to be empty.
    void OnThreadFinished(std::wstring name, std::wstring detail) override
    {
        std::lock_guard<std::mutex> guard(lock);
        finished.emplace_back(name, detail);
        changed.notify_all();
    }
    // Returns false if fewer than count calls arrived within the limit; the predicate form also
    // covers calls that came before the wait began.
    bool WaitFor(size_t count, std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, limit, [&] { return finished.size() >= count; });
    }
};

// Counts live objects so the tests see every worker deleted.
std::atomic<int> g_live{0};

struct Worker : Thread {
    enum class Mode { Return, Throw, UntilStopped, Forever };
    Mode mode;
    std::atomic<bool>* sawStop;
    explicit Worker(Mode m, std::atomic<bool>* stop = nullptr) : Thread(ThreadKindSearch), mode(m), sawStop(stop)
    {
        ++g_live;
    }
    ~Worker() override { --g_live; }
    uint32_t Run() override
    {
        switch (mode) {
        case Mode::Return:
            return 7;
        case Mode::Throw:
            throw std::runtime_error("worker failed");
        case Mode::UntilStopped:
            while (!IsStopRequested()) std::this_thread::sleep_for(1ms);
            if (sawStop) *sawStop = true;
            return 0;
        case Mode::Forever:
            // Ignores the stop flag, as a worker stuck in a library call would.
            std::this_thread::sleep_for(3s);
            // Three seconds is far past the 200 ms bound given to StopAll, yet within
            // WaitForLive's five seconds, so the later deletion can still be seen.
            return 0;
        }
        return 0;
    }
};

void WaitForLive(int count)
{
    // Polls at most 500 times 10 ms, about five seconds, and returns silently on timeout, leaving
    // the EXPECT after each call to report it.
    for (int i = 0; i < 500 && g_live.load() != count; ++i) std::this_thread::sleep_for(10ms);
}

}  // namespace

TEST(ThreadManager, EmptyStopAllReturnsAtOnce)
{
    ThreadManager manager;
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(manager.StopAll());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(ThreadManager, FinishedWorkerLeavesMapTellsObserverAndIsDeleted)
{
    Recorder observer;
    ThreadManager manager;
    auto* worker = new Worker(Worker::Mode::Return);
    // Observe comes before AddThread because a Return worker can finish at once.
    observer.Observe(worker, L"GetTorrents");
    ASSERT_TRUE(manager.AddThread(worker));
    ASSERT_TRUE(observer.WaitFor(1));
    EXPECT_EQ(observer.finished[0].first, L"GetTorrents");
    EXPECT_EQ(observer.finished[0].second, L"");
    WaitForLive(0);
    EXPECT_EQ(g_live.load(), 0);
    EXPECT_EQ(manager.RunningCount(), 0u);
}

TEST(ThreadManager, SecondAddThreadOfSameObjectIsRefused)
{
    Recorder observer;
    ThreadManager manager;
    auto* worker = new Worker(Worker::Mode::UntilStopped);
    observer.Observe(worker, L"Engines");
    ASSERT_TRUE(manager.AddThread(worker));
    // The same object is refused while it still runs, and the running count stays at one.
    EXPECT_FALSE(manager.AddThread(worker));
    EXPECT_EQ(manager.RunningCount(), 1u);
    manager.StopAll();
    WaitForLive(0);
    EXPECT_EQ(g_live.load(), 0);
}

TEST(ThreadManager, ThrowingRunIsDeletedAndLeavesNoEntry)
{
    ThreadManager manager;
    auto* worker = new Worker(Worker::Mode::Throw);
    ASSERT_TRUE(manager.AddThread(worker));
    WaitForLive(0);
    EXPECT_EQ(g_live.load(), 0);
    // RunningCount may lag behind the deletion, so it is polled as well.
    for (int i = 0; i < 100 && manager.RunningCount() != 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(manager.RunningCount(), 0u);
    // StopAll must not touch the deleted object.
    EXPECT_TRUE(manager.StopAll());
}

TEST(ThreadManager, StopAllRaisesFlagsAndWaitsForWorkers)
{
    Recorder observer;
    ThreadManager manager;
    std::vector<std::atomic<bool>> saw(5);
    for (auto& s : saw) {
        auto* worker = new Worker(Worker::Mode::UntilStopped, &s);
        observer.Observe(worker, L"VPN");
        ASSERT_TRUE(manager.AddThread(worker));
    }
    EXPECT_EQ(manager.RunningCount(), 5u);
    manager.StopAll();
    // StopAll has returned, so every worker has already seen its flag and all five notifications
    // have arrived with no further wait.
    for (auto& s : saw) EXPECT_TRUE(s.load());
    EXPECT_EQ(observer.finished.size(), 5u);
    EXPECT_EQ(manager.AbandonedCount(), 0u);
}

TEST(ThreadManager, WorkerOutlivingTheBoundIsAbandonedSafely)
{
    auto* observer = new Recorder;
    auto* manager = new ThreadManager;
    auto* worker = new Worker(Worker::Mode::Forever);
    observer->Observe(worker, L"Stuck");
    ASSERT_TRUE(manager->AddThread(worker));
    auto start = std::chrono::steady_clock::now();
    // With a 200 ms bound and a worker sleeping three seconds, StopAll gives up and abandons it;
    // the two-second check shows it did not wait for the sleep to end.
    manager->StopAll(200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(manager->AbandonedCount(), 1u);
    // Manager and observer go away while the worker still runs; its late
    // exit must reach neither (ASan reports it if it does).
    delete manager;
    delete observer;
    // The abandoned worker is still deleted once its sleep ends, after both manager and observer
    // are gone.
    WaitForLive(0);
    EXPECT_EQ(g_live.load(), 0);
}

TEST(ThreadManager, ManyShortWorkersFromSeveralThreads)
{
    Recorder observer;
    ThreadManager manager;
    std::vector<std::thread> starters;
    for (int t = 0; t < 4; ++t) {
        starters.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                auto* worker = new Worker(Worker::Mode::Return);
                observer.Observe(worker, L"Engines 1");
                manager.AddThread(worker);
            }
        });
    }
    for (auto& s : starters) s.join();
    // 4 starter threads times 50 workers gives 200 notifications.
    ASSERT_TRUE(observer.WaitFor(200));
    WaitForLive(0);
    EXPECT_EQ(g_live.load(), 0);
    EXPECT_EQ(manager.RunningCount(), 0u);
}
