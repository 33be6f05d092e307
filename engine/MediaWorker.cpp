#include "engine/MediaWorker.h"

#include "runtime/Files.h"
#include "runtime/Text.h"

#include <sstream>
#include <unistd.h>

MediaWorker::MediaWorker(MediaWorkerSetup workerSetup) : setup(std::move(workerSetup)), thread([this] { Run(); })
{
}

MediaWorker::~MediaWorker()
{
    Stop();
}

void MediaWorker::Add(std::wstring path)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping) return;
        queue.push_back(std::move(path));
    }
    wake.notify_one();
}

void MediaWorker::Stop()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
        queue.clear();
    }
    wake.notify_one();
    if (thread.joinable()) thread.join();
}

bool MediaWorker::Stopping() const
{
    if (setup.stopRequested && setup.stopRequested()) return true;
    std::lock_guard<std::mutex> guard(lock);
    return stopping;
}

void MediaWorker::Run()
{
    LoadFailedList();
    for (;;) {
        std::wstring path;
        {
            std::unique_lock<std::mutex> guard(lock);
            wake.wait(guard, [this] { return stopping || !queue.empty(); });
            if (stopping) return;
            path = std::move(queue.front());
            queue.pop_front();
        }
        Build(path);
    }
}

void MediaWorker::Build(const std::wstring& path)
{
    MediaDetails details;
    FileInformation info;
    // Only a regular file is decoded: a pipe named like a video would hold
    // any reader; its item comes without details, as an unreadable file's.
    if (DecodesDetails(path, setup.types) && QueryFileInformation(path, info) && info.isRegular &&
        ::access(setup.helperPath.c_str(), X_OK) == 0) {
        const Remembered file{StringToUtf8(path), info.size, info.lastWriteTime};
        if (!IsRemembered(file)) {
            ++helperStarts;
            const MediaHelperOutcome outcome = RunMediaHelper(setup.helperPath, path, setup.limits,
                                                              [this] { return Stopping(); }, details);
            if (outcome == MediaHelperOutcome::Stopped) return;
            if (outcome != MediaHelperOutcome::Done) details = MediaDetails();
            if (outcome == MediaHelperOutcome::Failed) {
                Remember(file);
            }
        }
    }
    std::wstring item;
    if (ComposePlayItem(path, setup.types, details, item) == 0 && setup.post && !Stopping()) setup.post(std::move(item));
}

// One file a line: "<size> <modification time> <path>".
void MediaWorker::LoadFailedList()
{
    if (setup.failedListPath.empty()) return;
    std::vector<char> bytes;
    std::error_code error;
    if (LoadFile(StringToUtf8(setup.failedListPath), bytes, error) != 0) return;
    std::istringstream lines(std::string(bytes.begin(), bytes.end()));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        Remembered file;
        if (!(fields >> file.size >> file.modified) || fields.get() != ' ') continue;
        std::getline(fields, file.path);
        if (!file.path.empty()) failed.push_back(std::move(file));
    }
    if (failed.size() > kMaxRemembered) failed.erase(failed.begin(), failed.end() - kMaxRemembered);
}

bool MediaWorker::IsRemembered(const Remembered& file) const
{
    for (const Remembered& entry : failed) {
        if (entry.path == file.path && entry.size == file.size && entry.modified == file.modified) return true;
    }
    return false;
}

void MediaWorker::Remember(const Remembered& file)
{
    // A line break in the name would split its line.
    if (setup.failedListPath.empty() || file.path.find_first_of("\r\n") != std::string::npos) return;
    failed.push_back(file);
    if (failed.size() > kMaxRemembered) failed.erase(failed.begin());
    std::string text;
    for (const Remembered& entry : failed)
        text += std::to_string(entry.size) + " " + std::to_string(entry.modified) + " " + entry.path + "\n";
    AtomicWriteFile(ToNativePath(setup.failedListPath), text.data(), text.size());
}
