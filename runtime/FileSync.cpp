#include "runtime/FileSync.h"

#include "runtime/FailureLog.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kMostSyncsAtOnce = 16;
// A batch smaller than this many files a helper is synced by the caller alone.
constexpr size_t kFilesPerHelper = 4;

enum class Synced { Yes, Gone, Failed };

// A failed sync is reported: what was written may not be on the disk.
Synced SyncPath(const std::string& path, int flags)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd < 0 && errno == ENOENT) return Synced::Gone;
    const bool ok = fd >= 0 && ::fsync(fd) == 0;
    const int cause = errno;
    if (fd >= 0) ::close(fd);
    if (ok) {
        ReportRecovery("file sync", path);
        return Synced::Yes;
    }
    ReportFailure("file sync", path, "cannot sync " + path + ": " + std::strerror(cause));
    return Synced::Failed;
}

// The folder holding the file a path names, links followed.
std::string RealFolderOf(const std::string& path)
{
    char resolved[PATH_MAX];
    const std::string real = ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
    const size_t slash = real.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : real.substr(0, slash);
}

}  // namespace

void SyncBatch::Add(const std::string& nativePath)
{
    std::lock_guard<std::mutex> guard(lock);
    files.insert(nativePath);
}

bool SyncBatch::Empty() const
{
    std::lock_guard<std::mutex> guard(lock);
    return files.empty();
}

bool SyncBatch::Sync()
{
    std::lock_guard<std::mutex> whole(syncing);
    std::set<std::string> taken;
    {
        std::lock_guard<std::mutex> guard(lock);
        taken.swap(files);
    }
    const std::vector<std::string> list(taken.begin(), taken.end());
    // Several syncs at once: a disk that takes long for each (a USB stick, a
    // network folder) then takes that long for a few, not for every file of
    // an exit save of hundreds; a journaling file system commits them together.
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (size_t i = next++; i < list.size(); i = next++) {
            if (SyncPath(list[i], 0) == Synced::Failed) failed = true;
        }
    };
    std::vector<std::thread> helpers;
    const size_t wanted = std::min(kMostSyncsAtOnce - 1, list.size() / kFilesPerHelper);
    for (size_t i = 0; i < wanted; ++i) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: fewer at once
        }
    }
    work();
    for (std::thread& helper : helpers) helper.join();

    bool ok = !failed;
    std::set<std::string> folders;
    for (const std::string& file : list) folders.insert(RealFolderOf(file));
    for (const std::string& folder : folders) ok = SyncPath(folder, O_DIRECTORY) == Synced::Yes && ok;
    return ok;
}

BackgroundSync::BackgroundSync() : worker(&BackgroundSync::Run, this)
{
}

BackgroundSync::~BackgroundSync()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    changed.notify_all();
    worker.join();
}

void BackgroundSync::Add(const std::string& nativePath)
{
    batch.Add(nativePath);
    {
        std::lock_guard<std::mutex> guard(lock);
        ++added;
    }
    changed.notify_all();
}

void BackgroundSync::Flush()
{
    std::unique_lock<std::mutex> guard(lock);
    const uint64_t wanted = added;
    changed.wait(guard, [&] { return synced >= wanted; });
}

void BackgroundSync::Run()
{
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
        changed.wait(guard, [&] { return stopping || synced < added; });
        if (synced == added) return;  // stopping, nothing left
        const uint64_t target = added;
        guard.unlock();
        batch.Sync();
        guard.lock();
        synced = target;
        changed.notify_all();
    }
}
