// Worker threads and the manager that starts, tracks and stops them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// What a worker is; it names the class, nothing branches on it.
enum ThreadKind : int32_t {
    ThreadKindSearch = 1,
    ThreadKindEngines = 2,
    ThreadKindGetTorrents = 3,
    ThreadKindAddTorrent = 4,
    ThreadKindSetDownloadFolder = 7,
    ThreadKindResumeTorrents = 8,
    ThreadKindUpdate = 9,
    ThreadKindVPNConn = 10,
};

class Thread;

class IThreadManager {
public:
    virtual void OnThreadExit(uint32_t threadId) = 0;

protected:
    ~IThreadManager() = default;
};

class IThreadObserver {
public:
    virtual void OnThreadFinished(std::wstring name, std::wstring detail) = 0;
    void Observe(Thread* thread, const std::wstring& name);

protected:
    ~IThreadObserver() = default;
};

namespace threads_detail {
struct Registry;
}

class Thread {
public:
    explicit Thread(int32_t kind);
    virtual ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    virtual uint32_t Run() = 0;

    bool IsStopRequested() const { return stopFlag.load() != 0; }
    void RequestStop() { stopFlag.exchange(1); }

    // Start routine of every worker: runs, reports the exit, deletes the object.
    static uint32_t ThreadProc(void* param);

    int32_t Kind() const { return kind; }
    const std::wstring& Name() const { return name; }
    uint32_t ThreadId() const { return threadId; }
    const std::wstring& Detail() const { return detail; }
    IThreadObserver* Observer() const { return observer; }

private:
    friend class IThreadObserver;
    friend class ThreadManager;

    IThreadManager* manager = nullptr;
    IThreadObserver* observer = nullptr;
    std::wstring name;
    int32_t kind;
    std::wstring detail;
    std::atomic<int32_t> stopFlag{0};
    uint32_t threadId = 0;
    // Shared with the manager so an abandoned worker never touches a destroyed manager.
    std::shared_ptr<threads_detail::Registry> registry;
};

class ThreadManager final : public IThreadManager {
public:
    // The bound StopAll waits for running workers.
    static constexpr int kStopWaitMs = 30000;

    ThreadManager();
    ~ThreadManager();
    ThreadManager(const ThreadManager&) = delete;
    ThreadManager& operator=(const ThreadManager&) = delete;

    bool AddThread(Thread* thread);
    // Raises every stop flag, waits up to waitMs for the workers to end and
    // abandons the rest (they are detached and never report back). Always true.
    bool StopAll(int waitMs = kStopWaitMs);
    void OnThreadExit(uint32_t threadId) override;

    // Number of workers abandoned by the last StopAll; the process must end
    // without touching what they may still use.
    size_t AbandonedCount() const;
    size_t RunningCount() const;

private:
    std::shared_ptr<threads_detail::Registry> registry;
};
