/*
 * Runs the media helper over queued files on one or more threads and remembers each outcome in a
 * JSON store with one entry a line. Thread 0 loads the store first, and no thread takes work until
 * it has. A file from Add goes to `incoming` and is checked against the store by Check, which
 * either finishes it at once or queues it per torrent in `firstRound`. PickJob hands those files
 * to Decode, which may move a file that ran out of time to `secondRound`. Remember updates the
 * store in memory and appends a line to the file; when everything is idle, thread 0 rewrites the
 * whole file. Queues, store and counters are shared under `lock`, and writes to the store file
 * also take `fileLock`.
 */
#include "engine/MediaWorker.h"

#include "runtime/Files.h"
#include "runtime/JsonText.h"
#include "runtime/Text.h"

#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Failures in a row after which a torrent's files wait behind the others'.
constexpr unsigned kFailureRun = 3;
// The store file is read whole; past this its oldest entries go.
constexpr uint64_t kMaxStoreBytes = 128u << 20;
// How often a waiting second thread looks whether cores became idle.
constexpr auto kIdleCheck = std::chrono::seconds(1);

// Indexes by the Kind value: Done 0, Failed 1, TimedOut 2, in the enum's order, so the texts must
// stay in that order.
const char* KindText(int kind)
{
    static const char* const texts[] = {"done", "failed", "timed out"};
    return texts[kind];
}

// The helper program as it is now: another build or another file makes
// files that ran out of time worth one more try.
std::string HelperStamp(const std::string& helperPath)
{
    // Any change to the version constant, the file's size or its modification time to the
    // nanosecond gives a different stamp, which Check compares with an entry's stored stamp.
    struct stat info {};
    if (::stat(helperPath.c_str(), &info) != 0) return std::string();
    return std::to_string(kMediaHelperVersion) + "-" + std::to_string(info.st_size) + "-" +
           std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
}

// One store line: the entry's JSON text and a line break.
std::string StoreLine(const Json::Value& root)
{
    // Trailing line breaks are cut so each entry fills exactly one line, since LoadStore splits
    // the file at '\n'.
    std::string line = WriteCompactJson(root);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line + "\n";
}

std::string FolderOf(const std::string& path)
{
    // The part before the last '/', or an empty string when there is none.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

MediaHelperLimits FirstTryLimits()
{
    MediaHelperLimits limits;
    limits.cpuSeconds = 1;
    limits.deadlineMs = 2000;
    return limits;
}

MediaWorker::MediaWorker(MediaWorkerSetup workerSetup) : setup(std::move(workerSetup))
{
    // The first try is never longer than the whole limits, in any of them.
    MediaHelperLimits first = setup.limits;
    // Each limit of the first try is clamped to the full one, and the other fields come from
    // setup.limits. Example: with limits of 10000 ms and 5 s and a first try of 2000 ms and 1 s,
    // there are two rounds. With limits of 1000 ms and 1 s, the first try equals them and
    // twoRounds is false, so a file that runs out of time is not queued again.
    first.deadlineMs = std::min(setup.firstTry.deadlineMs, setup.limits.deadlineMs);
    first.cpuSeconds = std::min(setup.firstTry.cpuSeconds, setup.limits.cpuSeconds);
    twoRounds = first.deadlineMs < setup.limits.deadlineMs || first.cpuSeconds < setup.limits.cpuSeconds;
    setup.firstTry = first;
    helperStamp = HelperStamp(setup.helperPath);
    // At least one thread, even with helpers zero, because thread 0 loads the store and does the
    // idle rewrite.
    const unsigned count = std::max(1u, setup.helpers);
    for (unsigned index = 0; index < count; ++index) threads.emplace_back([this, index] { Run(index); });
}

MediaWorker::~MediaWorker()
{
    // Stop joins every thread, so no thread touches the members once they are destroyed; a second
    // Stop finds nothing joinable.
    Stop();
}

void MediaWorker::Add(std::wstring path, std::string torrent)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // A dropped torrent stays in `dropped` for the worker's life, so later files under the
        // same name are refused too.
        if (stopping || dropped.count(torrent) != 0) return;
        Job job;
        job.path = std::move(path);
        job.torrent = std::move(torrent);
        incoming.push_back(std::move(job));
    }
    wake.notify_all();
}

void MediaWorker::DropTorrent(const std::string& torrent)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // Store entries are found through torrentFiles, which Check fills as it looks up each
        // file; a file still in `incoming` has no key there yet and leaves with the queue.
        dropped.insert(torrent);
        const auto ofTorrent = [&torrent](const Job& job) { return job.torrent == torrent; };
        incoming.erase(std::remove_if(incoming.begin(), incoming.end(), ofTorrent), incoming.end());
        secondRound.erase(std::remove_if(secondRound.begin(), secondRound.end(), ofTorrent), secondRound.end());
        firstRound.erase(torrent);
        streaks.erase(torrent);
        const auto files = torrentFiles.find(torrent);
        if (files != torrentFiles.end()) {
            for (const std::string& path : files->second) storeChanged |= store.erase(path) != 0;
            torrentFiles.erase(files);
        }
    }
    // A helper on one of its files sees the drop at its next look.
    wake.notify_all();
}

void MediaWorker::Stop()
{
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
        // Queued work is discarded; a running helper ends through the Stopping check that Decode
        // passes to RunMediaHelper.
        incoming.clear();
        firstRound.clear();
        secondRound.clear();
    }
    wake.notify_all();
    for (std::thread& thread : threads) {
        // Joined outside the lock, since a finishing thread still needs `lock` to see `stopping`.
        if (thread.joinable()) thread.join();
    }
}

bool MediaWorker::Stopping() const
{
    // The external request is asked first, without the lock, so a helper's poll ends promptly.
    if (setup.stopRequested && setup.stopRequested()) return true;
    std::lock_guard<std::mutex> guard(lock);
    return stopping;
}

bool MediaWorker::Dropped(const std::string& torrent) const
{
    std::lock_guard<std::mutex> guard(lock);
    return stopping || dropped.count(torrent) != 0;
}

// Under `lock`. A second helper only while a core is left over once it runs.
bool MediaWorker::MayRunAnother() const
{
    // One helper may always run. Otherwise the one-minute load average plus the new helper must
    // stay under the online cores. With 4 cores, a load of 2.5 allows another (3.5 < 4) and a load
    // of 3.2 does not. A failed getloadavg or core count allows none.
    if (running == 0) return true;
    double load = 0;
    const long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
    return ::getloadavg(&load, 1) == 1 && cores > 0 && load + 1.0 < static_cast<double>(cores);
}

void MediaWorker::Run(unsigned index)
{
    // Only thread 0 loads the store, and every thread waits for storeLoaded before taking work, so
    // no Check looks up a store that is not filled yet.
    if (index == 0) {
        LoadStore();
        {
            std::lock_guard<std::mutex> guard(lock);
            storeLoaded = true;
        }
        wake.notify_all();
    }
    for (;;) {
        Job job;
        bool secondRoundJob = false;
        bool check = false;
        bool rewrite = false;
        {
            std::unique_lock<std::mutex> guard(lock);
            for (;;) {
                if (stopping) return;
                // Incoming files come before decoding: Check may settle them from the store
                // without a helper, and it does not count in `running`.
                if (storeLoaded && !incoming.empty()) {
                    job = std::move(incoming.front());
                    incoming.pop_front();
                    check = true;
                    break;
                }
                if (storeLoaded && PickJob(index, job, secondRoundJob)) {
                    ++running;
                    break;
                }
                // Idle: the store is rewritten once with what changed.
                if (storeLoaded && index == 0 && storeChanged && running == 0 && firstRound.empty() &&
                    secondRound.empty()) {
                    // Only when nothing is queued or running; RewriteStore clears storeChanged.
                    rewrite = true;
                    break;
                }
                if (index == 0) {
                    // Thread 0 may always run a helper, so it sleeps until notified; the other
                    // threads wake every kIdleCheck, because the load average changes without any
                    // notify.
                    wake.wait(guard);
                } else {
                    wake.wait_for(guard, kIdleCheck);
                }
            }
        }
        if (rewrite) {
            RewriteStore();
        } else if (check) {
            Check(std::move(job));
        } else {
            Decode(std::move(job), secondRoundJob);
            {
                std::lock_guard<std::mutex> guard(lock);
                // Counted down and notified so thread 0 can see the idle state and another thread
                // may start a helper.
                --running;
            }
            wake.notify_all();
        }
    }
}

void MediaWorker::Check(Job job)
{
    FileInformation info;
    // The helper's executable bit is checked here so no file is queued for a helper that cannot
    // start.
    const bool decodable = DecodesDetails(job.path, setup.types) && QueryFileInformation(job.path, info) &&
                           info.isRegular && ::access(setup.helperPath.c_str(), X_OK) == 0;
    if (!decodable) {
        // Only a regular file is decoded: a pipe named like a video would hold
        // any reader; its item comes without details, as an unreadable file's.
        Finish(job, MediaDetails());
        return;
    }
    job.key = StringToUtf8(job.path);
    job.size = info.size;
    job.modified = info.lastWriteTime;
    MediaDetails details;
    bool decided = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping || dropped.count(job.torrent) != 0) return;
        // Registered before the store lookup, so DropTorrent can erase this file's entry whatever
        // becomes of it.
        torrentFiles[job.torrent].push_back(job.key);
        const auto found = store.find(job.key);
        // A hit needs the same size and modification time; a changed file is decoded anew and
        // Remember replaces its entry.
        if (found != store.end() && found->second.size == job.size && found->second.modified == job.modified) {
            Entry& entry = found->second;
            entry.seen = ++seenClock;
            // The new seen value moves the entry later in the next rewrite and keeps Evict from
            // removing it at this start.
            storeChanged = true;
            switch (entry.kind) {
            case Kind::Done:
                details = entry.details;
                decided = true;
                break;
            case Kind::Failed:
                decided = true;
                break;
            case Kind::TimedOut:
                // Once more at a later start, and once more for another helper.
                if (entry.tries < 2) {
                    // On a timeout Remember stores job.tries + 1. A first timeout stores 1; the
                    // next start retries, and a second timeout stores 2, after which the file is
                    // final. A changed stamp sets job.tries to 1, so one more timeout stores 2
                    // again under the new stamp.
                    job.tries = entry.tries;
                } else if (entry.helper != helperStamp) {
                    job.tries = 1;
                } else {
                    decided = true;
                }
                break;
            }
        }
        // Queued here even with a single round; PickJob serves `firstRound` before `secondRound`.
        if (!decided) firstRound[job.torrent].push_back(job);
    }
    if (decided) {
        Finish(job, details);
    } else {
        wake.notify_all();
    }
}

// Under `lock`.
bool MediaWorker::PickJob(unsigned index, Job& job, bool& secondRoundJob)
{
    // Threads past the first take nothing while MayRunAnother refuses, not even from
    // `secondRound`.
    if (index > 0 && !MayRunAnother()) return false;
    if (!firstRound.empty()) {
        // The next torrent after the last one taken, passing over torrents on
        // a run of failures while others have files waiting.
        auto chosen = firstRound.end();
        for (int pass = 0; pass < 2 && chosen == firstRound.end(); ++pass) {
            // upper_bound starts strictly after lastTorrent and the loop wraps, so torrents take
            // turns in key order. With A, B and C, and B taken last, C is tried first, then A,
            // then B.
            auto start = firstRound.upper_bound(lastTorrent);
            for (size_t step = 0; step < firstRound.size(); ++step, ++start) {
                if (start == firstRound.end()) start = firstRound.begin();
                // Pass 0 skips torrents with kFailureRun failures in a row and pass 1 takes any,
                // so a torrent is always chosen while `firstRound` is not empty. streaks[] creates
                // an empty streak for a new torrent.
                if (pass == 1 || streaks[start->first].failures < kFailureRun) {
                    chosen = start;
                    break;
                }
            }
        }
        lastTorrent = chosen->first;
        std::deque<Job>& jobs = chosen->second;
        Streak& streak = streaks[chosen->first];
        // Hostile files tend to come in runs: the other end of the list finds
        // the good ones sooner.
        if (streak.failures >= kFailureRun && streak.fromBack) {
            job = std::move(jobs.back());
            jobs.pop_back();
        } else {
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        // While the run of failures lasts, the end alternates with each pick: front, then back,
        // then front.
        if (streak.failures >= kFailureRun) streak.fromBack = !streak.fromBack;
        // An emptied torrent leaves the map, so the loops above only see torrents with jobs.
        if (jobs.empty()) firstRound.erase(chosen);
        secondRoundJob = false;
        return true;
    }
    if (!secondRound.empty()) {
        // Second-round files wait until no torrent has a first-round file left.
        job = std::move(secondRound.front());
        secondRound.pop_front();
        secondRoundJob = true;
        return true;
    }
    return false;
}

void MediaWorker::Decode(Job job, bool secondRoundJob)
{
    ++helperStarts;
    MediaDetails details;
    const MediaHelperLimits& limits = secondRoundJob ? setup.limits : setup.firstTry;
    const std::string torrent = job.torrent;
    const MediaHelperOutcome outcome = RunMediaHelper(
        setup.helperPath, job.path, limits, [this, &torrent] { return Stopping() || Dropped(torrent); }, details);
    const bool failed = outcome == MediaHelperOutcome::Failed || outcome == MediaHelperOutcome::TimedOut ||
                        outcome == MediaHelperOutcome::OutOfCpu;
    const bool outOfTime = outcome == MediaHelperOutcome::TimedOut || outcome == MediaHelperOutcome::OutOfCpu;
    {
        std::lock_guard<std::mutex> guard(lock);
        Streak& streak = streaks[job.torrent];
        // Any outcome other than a failure or a time-out, Stopped and NotStarted included, ends
        // the run of failures.
        streak.failures = failed ? streak.failures + 1 : 0;
        // A first-round file that ran out of wall-clock or CPU time is queued with the full limits
        // and is neither remembered nor finished yet; with one round, it is decided below.
        if (outOfTime && !secondRoundJob && twoRounds) {
            if (!stopping && dropped.count(job.torrent) == 0) secondRound.push_back(std::move(job));
            return;
        }
    }
    switch (outcome) {
    case MediaHelperOutcome::Stopped:
        return;
    case MediaHelperOutcome::Done:
        Remember(job, Kind::Done, 0, details);
        break;
    case MediaHelperOutcome::Failed:
    // Running out of CPU time is final; only the wall-clock limit earns tries at later starts,
    // counted in `tries`.
    case MediaHelperOutcome::OutOfCpu:
        Remember(job, Kind::Failed, 0, MediaDetails());
        break;
    case MediaHelperOutcome::TimedOut:
        Remember(job, Kind::TimedOut, job.tries + 1, MediaDetails());
        break;
    case MediaHelperOutcome::NotStarted:
        // Nothing learnt about the file: a later start tries again.
        LogOnce("helper", "Media helper " + setup.helperPath + " could not run for " + job.key);
        break;
    }
    // NotStarted also reaches here, so that file's item is posted without details; Stopped
    // returned above with no item.
    Finish(job, outcome == MediaHelperOutcome::Done ? details : MediaDetails());
}

void MediaWorker::Finish(const Job& job, const MediaDetails& details)
{
    std::wstring item;
    FileInformation info;
    // A file gone meanwhile (its torrent removed with its data) gets no item.
    const bool there = QueryFileInformation(job.path, info);
    // An item needs ComposePlayItem to return 0; otherwise the file still counts in `finished`
    // with no post.
    const bool built = there && ComposePlayItem(job.path, setup.types, details, item) == 0;
    if (setup.stopRequested && setup.stopRequested()) return;
    std::lock_guard<std::mutex> guard(lock);
    // Posted under the lock: a torrent dropped before this gets no item after.
    if (stopping || dropped.count(job.torrent) != 0) return;
    ++finished;
    // post runs while `lock` is held, so it must not call Add or DropTorrent on this worker: a
    // std::mutex cannot be locked twice by one thread.
    if (built && setup.post) setup.post(std::move(item));
}

// One entry a line, later lines standing for earlier ones of the same path:
// {"path", "size", "modified", "outcome" ("done", "failed", "timed out"),
//  "tries", "helper", and for "done" "length", "thumbnail", "width", "height"}.
void MediaWorker::LoadStore()
{
    // With no store path nothing is loaded, and Run still sets storeLoaded.
    if (setup.storePath.empty()) return;
    const std::string storeNative = ToNativePath(setup.storePath);
    RemoveFile(FromNativePath(FolderOf(storeNative) + "/" + StringToUtf8(kFormerFailedMediaListName)));
    std::vector<char> bytes;
    std::error_code error;
    const int32_t loaded = LoadFile(StringToUtf8(setup.storePath), bytes, error, kMaxStoreBytes);
    // -2 is the too-large result; with any nonzero result the store starts empty.
    if (loaded == -2) LogOnce("load", "Media store " + storeNative + " is too large; started afresh");
    if (loaded != 0) return;
    std::lock_guard<std::mutex> guard(lock);
    size_t begin = 0;
    while (begin < bytes.size()) {
        size_t end = begin;
        while (end < bytes.size() && bytes[end] != '\n') ++end;
        const std::string line(bytes.data() + begin, end - begin);
        begin = end + 1;
        Json::Value root;
        if (!ParseJsonText(line, root, 4, 64) || !root.isObject()) continue;
        const Json::Value& path = root["path"];
        const Json::Value& outcome = root["outcome"];
        if (!path.isString() || !root["size"].isUInt64() || !root["modified"].isInt64() || !outcome.isString())
            continue;
        Entry entry;
        entry.size = root["size"].asUInt64();
        entry.modified = root["modified"].asInt64();
        const std::string kind = outcome.asString();
        if (kind == KindText(static_cast<int>(Kind::Done))) {
            entry.kind = Kind::Done;
        } else if (kind == KindText(static_cast<int>(Kind::Failed))) {
            entry.kind = Kind::Failed;
        } else if (kind == KindText(static_cast<int>(Kind::TimedOut))) {
            entry.kind = Kind::TimedOut;
        } else {
            continue;
        }
        // A missing tries or helper field is tolerated, giving 0 and an empty stamp.
        entry.tries = root["tries"].isUInt() ? root["tries"].asUInt() : 0;
        entry.helper = root["helper"].isString() ? root["helper"].asString() : std::string();
        if (entry.kind == Kind::Done) {
            if (!root["length"].isString() || !root["thumbnail"].isString() || !root["width"].isUInt() ||
                !root["height"].isUInt())
                continue;
            entry.details.length = Utf8ToString(root["length"].asString());
            entry.details.thumbnail = root["thumbnail"].asString();
            entry.details.thumbnailWidth = root["width"].asUInt();
            entry.details.thumbnailHeight = root["height"].asUInt();
        }
        entry.seen = ++seenClock;
        // A later line for the same path replaces the earlier one, and its larger seen value ranks
        // it as more recent.
        store[path.asString()] = std::move(entry);
    }
    // Not bounded here: which files this start sees is not known yet.
    startSeen = seenClock;
}

void MediaWorker::Remember(const Job& job, Kind kind, unsigned tries, const MediaDetails& details)
{
    // With no store path, outcomes are kept neither in memory nor on disk, so Check never finds
    // one.
    if (setup.storePath.empty()) return;
    Json::Value root(Json::objectValue);
    root["path"] = job.key;
    root["size"] = Json::UInt64(job.size);
    root["modified"] = Json::Int64(job.modified);
    root["outcome"] = KindText(static_cast<int>(kind));
    root["tries"] = tries;
    root["helper"] = helperStamp;
    if (kind == Kind::Done) {
        root["length"] = StringToUtf8(details.length);
        root["thumbnail"] = details.thumbnail;
        root["width"] = details.thumbnailWidth;
        root["height"] = details.thumbnailHeight;
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        // A dropped torrent's file is not stored again after DropTorrent erased its entries.
        if (stopping || dropped.count(job.torrent) != 0) return;
        Entry& entry = store[job.key];
        entry.size = job.size;
        entry.modified = job.modified;
        entry.kind = kind;
        entry.tries = tries;
        entry.helper = helperStamp;
        entry.details = details;
        entry.seen = ++seenClock;
        Evict();
    }
    // Appended outside `lock`, under fileLock; at the next load, this line replaces any earlier
    // line for the same path.
    AppendToStore(StoreLine(root));
}

// Under `lock`: past the bound, the least recently seen go, but never a file
// of this start: it would be decoded again at the next one.
void MediaWorker::Evict()
{
    // One linear scan per erased entry. When every entry was seen at this start, none qualifies,
    // and the store stays larger than maxRemembered.
    while (store.size() > setup.maxRemembered) {
        auto oldest = store.end();
        for (auto entry = store.begin(); entry != store.end(); ++entry) {
            if (entry->second.seen <= startSeen && (oldest == store.end() || entry->second.seen < oldest->second.seen))
                oldest = entry;
        }
        if (oldest == store.end()) return;
        store.erase(oldest);
        storeChanged = true;
    }
}

void MediaWorker::AppendToStore(const std::string& line)
{
    std::lock_guard<std::mutex> guard(fileLock);
    const std::string native = ToNativePath(setup.storePath);
    // O_APPEND puts each line at the current end, O_NOFOLLOW refuses a symbolic link as the store,
    // and mode 0600 applies only when the file is created.
    const int fd = ::open(native.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    const bool written = fd >= 0 && WriteAll(fd, line.data(), line.size());
    // errno is taken before close, which could change it.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (!written) LogOnce("append", "Media store " + native + " not written: " + std::strerror(error));
}

// The store as it stands, least recently seen first, without the entries of
// files that are gone or changed.
void MediaWorker::RewriteStore()
{
    // Appends wait meanwhile, so none lands in the file being replaced.
    std::lock_guard<std::mutex> fileGuard(fileLock);
    std::vector<std::pair<std::string, Entry>> entries;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Cleared first, so a change made while the file is written sets it again and leads to
        // another rewrite.
        storeChanged = false;
        if (setup.storePath.empty()) return;
        entries.assign(store.begin(), store.end());
    }
    // Most recently seen first, so the byte budget keeps those. The lines are written back in
    // reverse, least recent first, so LoadStore gives them rising seen values in the same order.
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.second.seen > b.second.seen; });
    std::vector<std::string> gone;
    std::vector<std::string> kept;
    size_t bytes = 0;
    for (const auto& [path, entry] : entries) {
        FileInformation info;
        // Checked without `lock`; a missing file, or one with another size or modification time,
        // loses its entry.
        if (!QueryFileInformation(Utf8ToString(path), info) || info.size != entry.size ||
            info.lastWriteTime != entry.modified) {
            gone.push_back(path);
            continue;
        }
        Json::Value root(Json::objectValue);
        root["path"] = path;
        root["size"] = Json::UInt64(entry.size);
        root["modified"] = Json::Int64(entry.modified);
        root["outcome"] = KindText(static_cast<int>(entry.kind));
        root["tries"] = entry.tries;
        root["helper"] = entry.helper;
        if (entry.kind == Kind::Done) {
            root["length"] = StringToUtf8(entry.details.length);
            root["thumbnail"] = entry.details.thumbnail;
            root["width"] = entry.details.thumbnailWidth;
            root["height"] = entry.details.thumbnailHeight;
        }
        std::string line = StoreLine(root);
        // The most recently seen fill the bound of bytes; room is left for
        // the lines appended until the next rewrite.
        if (bytes + line.size() > kMaxStoreBytes / 4 * 3) {
            gone.push_back(path);
            continue;
        }
        bytes += line.size();
        kept.push_back(std::move(line));
    }
    std::string text;
    text.reserve(bytes);
    for (auto line = kept.rbegin(); line != kept.rend(); ++line) text += *line;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (const std::string& path : gone) store.erase(path);
    }
    const std::string native = ToNativePath(setup.storePath);
    // The file is written even when no entry is kept.
    if (!AtomicWriteFile(native, text.data(), text.size()))
        LogOnce("rewrite", "Media store " + native + " not written: " + std::strerror(errno));
}

void MediaWorker::LogOnce(const std::string& kind, const std::string& line)
{
    {
        std::lock_guard<std::mutex> guard(lock);
        // Only the first line of each kind reaches the log, and the callback runs outside `lock`.
        if (!loggedKinds.insert(kind).second) return;
    }
    if (setup.log) setup.log(line);
}
