// Builds the play items of finished downloads away from the status loop: the
// loop hands over each new media file with the torrent it belongs to and
// goes on at once; this worker decodes the files in the media helper
// (MediaHelper.h) and posts each item when it is ready.
//
// The outcome of every decode, details and failures alike, is remembered in
// a store keyed by path, size and modification time, so a later start posts
// the item at once without the helper. A failure is final, except one at the
// wall-clock limit, which a later start tries once more (and once again when
// the helper program changed). The store is bounded: past the bound the files
// seen least recently (and not at this start) are forgotten, and entries of
// files that are gone or changed, or of removed torrents, go when the store is
// next rewritten, which happens once the worker is idle.
//
// Order: files the store decides come first. Then every file gets a short
// first try, torrent after torrent, so neither a slow file nor a torrent of
// hostile ones holds up the others: a torrent whose files keep failing waits
// behind the others and is taken from both ends of its list. Files that
// needed more than the short try get the full limits in a second round. A
// second helper runs while the machine has idle cores.
#pragma once

#include "media/MediaHelper.h"
#include "media/PlayItem.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

// The store's name in the store folder: one JSON object a line.
constexpr const wchar_t* kMediaStoreName = L"media-decoded.txt";
// The failure list of earlier versions, removed at the first start: its
// entries did not tell a one-off failure from a final one.
constexpr const wchar_t* kFormerFailedMediaListName = L"media-failed.txt";

// The first round's limits: enough for an ordinary file on a busy machine.
MediaHelperLimits FirstTryLimits();

struct MediaWorkerSetup {
    MediaTypeMap types = MakeMediaTypeMap();
    std::string helperPath = DefaultMediaHelperPath();
    // The second round's; when the first round's are no shorter, there is
    // one round with these.
    MediaHelperLimits limits;
    MediaHelperLimits firstTry = FirstTryLimits();
    // The store; empty: outcomes are not remembered.
    std::wstring storePath;
    // Most files the store keeps.
    size_t maxRemembered = 20000;
    // Most helpers at once; past the first only while cores are idle.
    unsigned helpers = 2;
    // Receives each item's JSON text, on a worker thread.
    std::function<void(std::wstring item)> post;
    // Asked while a file is decoded: true ends the work at once.
    std::function<bool()> stopRequested;
    // One line for the program's log.
    std::function<void(const std::string& line)> log;
};

class MediaWorker {
public:
    explicit MediaWorker(MediaWorkerSetup setup);
    // Stops: the helpers are killed, what was not done yet is dropped.
    ~MediaWorker();
    MediaWorker(const MediaWorker&) = delete;
    MediaWorker& operator=(const MediaWorker&) = delete;

    // Queues a file of one of the setup's types, of torrent `torrent`; never
    // waits. Files of a dropped torrent are not taken.
    void Add(std::wstring path, std::string torrent = std::string());
    // The torrent is being removed: its files leave the queue at once, a
    // helper working on one of them is killed, no item of it is posted any
    // more, and the store forgets its files.
    void DropTorrent(const std::string& torrent);
    void Stop();

    // How often the helper was started, for tests and benchmarks.
    size_t HelperStarts() const { return helperStarts.load(); }
    // Files whose item has been posted or left out (not counting dropped ones).
    size_t Finished() const { return finished.load(); }

private:
    enum class Kind { Done, Failed, TimedOut };
    struct Entry {
        uint64_t size = 0;
        int64_t modified = 0;
        Kind kind = Kind::Failed;
        unsigned tries = 0;  // wall-clock failures
        std::string helper;  // the helper's stamp at the last try
        MediaDetails details;
        uint64_t seen = 0;  // larger: seen more recently
    };
    struct Job {
        std::wstring path;
        std::string torrent;
        std::string key;  // the path as stored
        uint64_t size = 0;
        int64_t modified = 0;
        unsigned tries = 0;  // of the store's entry, when tried again
    };
    struct Streak {
        unsigned failures = 0;
        bool fromBack = false;
    };

    void Run(unsigned index);
    // Decides `job` from the store or queues it for a helper.
    void Check(Job job);
    bool PickJob(unsigned index, Job& job, bool& secondRound);
    void Decode(Job job, bool secondRound);
    void Finish(const Job& job, const MediaDetails& details);
    bool Dropped(const std::string& torrent) const;
    bool Stopping() const;
    bool MayRunAnother() const;

    void LoadStore();
    void Remember(const Job& job, Kind kind, unsigned tries, const MediaDetails& details);
    void AppendToStore(const std::string& line);
    void RewriteStore();
    void Evict();
    void LogOnce(const std::string& kind, const std::string& line);

    MediaWorkerSetup setup;
    bool twoRounds = true;
    std::string helperStamp;

    mutable std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    bool storeLoaded = false;
    std::deque<Job> incoming;
    std::map<std::string, std::deque<Job>> firstRound;
    std::deque<Job> secondRound;
    std::map<std::string, Streak> streaks;
    std::string lastTorrent;
    std::set<std::string> dropped;
    std::map<std::string, std::vector<std::string>> torrentFiles;
    unsigned running = 0;
    // The store, under `lock`.
    std::unordered_map<std::string, Entry> store;
    uint64_t seenClock = 0;
    uint64_t startSeen = 0;  // entries seen after this were seen at this start
    bool storeChanged = false;
    std::set<std::string> loggedKinds;

    std::mutex fileLock;  // the store file's writes

    std::atomic<size_t> helperStarts{0};
    std::atomic<size_t> finished{0};
    std::vector<std::thread> threads;  // last: started once the rest is built
};
