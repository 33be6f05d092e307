// Builds the play items of finished downloads away from the status loop: the
// loop hands over each new media file and goes on at once; this worker
// decodes one file at a time in the media helper (MediaHelper.h) and posts
// the item when it is ready. A file the helper failed on is remembered by
// path, size and modification time in a small list, and at later starts its
// item comes without details at once, the helper not started again.
#pragma once

#include "media/MediaHelper.h"
#include "media/PlayItem.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The failed list's name in the store folder.
constexpr const wchar_t* kFailedMediaListName = L"media-failed.txt";

struct MediaWorkerSetup {
    MediaTypeMap types = MakeMediaTypeMap();
    std::string helperPath = DefaultMediaHelperPath();
    MediaHelperLimits limits;
    // The list of failed files; empty: failures are not remembered.
    std::wstring failedListPath;
    // Receives each item's JSON text, on the worker's thread.
    std::function<void(std::wstring item)> post;
    // Asked while a file is decoded: true ends the work at once.
    std::function<bool()> stopRequested;
};

class MediaWorker {
public:
    // Most files the failed list keeps; the oldest go first.
    static constexpr size_t kMaxRemembered = 1000;

    explicit MediaWorker(MediaWorkerSetup setup);
    // Stops: the helper is killed, what was not done yet is dropped.
    ~MediaWorker();
    MediaWorker(const MediaWorker&) = delete;
    MediaWorker& operator=(const MediaWorker&) = delete;

    // Queues a file of one of the setup's types; never waits.
    void Add(std::wstring path);
    void Stop();

    // How often the helper was started, for tests and benchmarks.
    size_t HelperStarts() const { return helperStarts.load(); }

private:
    struct Remembered {
        std::string path;
        uint64_t size = 0;
        int64_t modified = 0;
    };

    void Run();
    void Build(const std::wstring& path);
    void LoadFailedList();
    void Remember(const Remembered& file);
    bool IsRemembered(const Remembered& file) const;
    bool Stopping() const;

    MediaWorkerSetup setup;
    mutable std::mutex lock;
    std::condition_variable wake;
    std::deque<std::wstring> queue;
    bool stopping = false;
    std::atomic<size_t> helperStarts{0};
    std::vector<Remembered> failed;  // the worker thread's alone
    std::thread thread;               // last: started once the rest is built
};
