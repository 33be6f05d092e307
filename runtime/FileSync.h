// Making written files durable without waiting for the whole file system:
// only the files the program wrote and their folders are synced, so other
// programs' unwritten data never hold up a save.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>

// Files written without a sync of their own (WriteSync::Deferred), made
// durable together: every file once, then every folder once (the renames
// that put them in place). Thread-safe; a sync that starts while another
// runs waits for it, so what was added before a Sync call is durable when it
// returns.
class SyncBatch {
public:
    void Add(const std::string& nativePath);
    bool Empty() const;
    // False when a file or folder could not be synced (a file's failure is
    // logged); a file removed since it was added is no failure.
    bool Sync();

private:
    mutable std::mutex lock;
    std::set<std::string> files;
    std::mutex syncing;
};

// Syncs on a thread of its own, so that the thread that wrote the files (the
// window's) never waits for the disk. Files added while a sync runs go
// together into the next one. Destroying it syncs what is still pending.
class BackgroundSync {
public:
    BackgroundSync();
    BackgroundSync(const BackgroundSync&) = delete;
    BackgroundSync& operator=(const BackgroundSync&) = delete;
    ~BackgroundSync();

    void Add(const std::string& nativePath);
    // Returns once every file added before the call is synced.
    void Flush();

private:
    void Run();

    SyncBatch batch;
    std::mutex lock;
    std::condition_variable changed;
    uint64_t added = 0;
    uint64_t synced = 0;
    bool stopping = false;
    std::thread worker;
};
