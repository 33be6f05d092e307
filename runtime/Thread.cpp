#include "runtime/Thread.h"

#include "runtime/FailureLog.h"

#include <chrono>
#include <exception>
#include <thread>
#include <vector>

namespace threads_detail {

// The map of running workers lives apart from the manager: a worker that is
// still running after StopAll gave up on it holds its own reference, so its
// late exit never reaches freed memory.
struct Registry {
    std::mutex lock;
    std::condition_variable changed;
    std::map<uint32_t, Thread*> threads;
    uint32_t nextId = 1;
    // Set once StopAll has given up on the remaining workers: their exits no
    // longer reach the (possibly destroyed) observers.
    bool abandoned = false;
    size_t abandonedCount = 0;
    // Workers currently telling their observer; StopAll lets them finish.
    int reporting = 0;
};

}  // namespace threads_detail

using threads_detail::Registry;

void IThreadObserver::Observe(Thread* thread, const std::wstring& name)
{
    thread->observer = this;
    thread->name = name;
}

Thread::Thread(int32_t kind_) : kind(kind_) {}

Thread::~Thread() = default;

namespace {

// Removes the worker's entry and tells its observer, outside the lock.
void ReportExit(const std::shared_ptr<Registry>& registry, uint32_t id)
{
    IThreadObserver* observer = nullptr;
    std::wstring name, detail;
    {
        std::lock_guard<std::mutex> guard(registry->lock);
        auto it = registry->threads.find(id);
        if (it == registry->threads.end()) return;
        if (!registry->abandoned) {
            observer = it->second->Observer();
            name = it->second->Name();
            detail = it->second->Detail();
        }
        registry->threads.erase(it);
        if (observer) ++registry->reporting;
    }
    registry->changed.notify_all();
    if (!observer) return;
    try {
        observer->OnThreadFinished(name, detail);
    } catch (...) {
    }
    {
        std::lock_guard<std::mutex> guard(registry->lock);
        --registry->reporting;
    }
    registry->changed.notify_all();
}

}  // namespace

uint32_t Thread::ThreadProc(void* param)
{
    std::unique_ptr<Thread> self(static_cast<Thread*>(param));
    std::shared_ptr<Registry> registry = self->registry;
    const uint32_t id = self->threadId;
    uint32_t result = 1;
    try {
        result = self->Run();
    } catch (const std::exception& error) {
        ReportFailure("worker", std::string(), std::string("a worker thread failed: ") + error.what());
        result = 1;
    } catch (...) {
        ReportFailure("worker", std::string(), "a worker thread failed");
        result = 1;
    }
    // On every road, the exception road included, the entry leaves the map
    // before the object is deleted. The exit goes to the shared registry, not
    // through the manager pointer, because an abandoned worker may outlive
    // its manager.
    try {
        if (registry) ReportExit(registry, id);
        else if (self->manager) self->manager->OnThreadExit(id);
    } catch (...) {
        result = 1;
    }
    self.reset();
    return result;
}

ThreadManager::ThreadManager() : registry(std::make_shared<Registry>()) {}

ThreadManager::~ThreadManager()
{
    StopAll();
}

bool ThreadManager::AddThread(Thread* thread)
{
    if (!thread || thread->threadId != 0) return false;
    thread->manager = this;
    // The lock is held across the start and the insertion so the map never
    // holds an object that a fast worker has already deleted.
    std::lock_guard<std::mutex> guard(registry->lock);
    uint32_t id = registry->nextId++;
    if (id == 0) id = registry->nextId++;
    thread->threadId = id;
    thread->registry = registry;
    try {
        std::thread worker(&Thread::ThreadProc, thread);
        worker.detach();
    } catch (...) {
        thread->threadId = 0;
        thread->registry.reset();
        thread->manager = nullptr;
        return false;
    }
    registry->threads[id] = thread;
    return true;
}

void ThreadManager::OnThreadExit(uint32_t threadId)
{
    ReportExit(registry, threadId);
}

bool ThreadManager::StopAll(int waitMs)
{
    std::unique_lock<std::mutex> guard(registry->lock);
    if (registry->threads.empty() && registry->reporting == 0) return true;
    for (auto& entry : registry->threads) entry.second->stopFlag.exchange(1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    registry->changed.wait_until(guard, deadline, [&] { return registry->threads.empty(); });
    if (!registry->threads.empty()) {
        // No safe way to kill a thread here: forget the rest. Their objects
        // stay alive with them; they will not report to anyone.
        registry->abandoned = true;
        registry->abandonedCount = registry->threads.size();
        registry->threads.clear();
    }
    // A worker in the middle of telling its observer finishes that call first.
    registry->changed.wait(guard, [&] { return registry->reporting == 0; });
    return true;
}

size_t ThreadManager::AbandonedCount() const
{
    std::lock_guard<std::mutex> guard(registry->lock);
    return registry->abandonedCount;
}

size_t ThreadManager::RunningCount() const
{
    std::lock_guard<std::mutex> guard(registry->lock);
    return registry->threads.size();
}
