// Torrent search through the meta-search service: one thread asks for a search
// id and the engines, then one thread per engine asks for that engine's
// results and posts them to the page's ShowResult.
#pragma once

#include "platform/WindowMessaging.h"
#include "runtime/Thread.h"

#include <string>
#include <vector>

class HttpFetcher;

// Engines asked per search at most; a longer list is cut, so a runaway
// answer cannot start a thread per entry.
constexpr size_t kMaxSearchEngines = 64;
// Nesting the JSON reader accepts in a service answer.
constexpr int kMaxJsonNesting = 256;
// Values the JSON reader accepts in a service answer: far more than any
// engine's results hold, and few enough that an answer within the fetcher's
// cap, however dense, parses into tens of megabytes rather than hundreds.
constexpr size_t kMaxJsonValues = 250000;

class ThreadEngines : public Thread {
public:
    ThreadEngines();
    ~ThreadEngines() override;
    uint32_t Run() override;

    std::wstring keyword;  // already trimmed
    std::wstring timestamp;
    ThreadManager* threadManager = nullptr;
    WindowHandle window = 0;
};

class ThreadSearch : public Thread {
public:
    ThreadSearch();
    ~ThreadSearch() override;
    uint32_t Run() override;

    std::string engineId;
    std::string sid;
    std::wstring timestamp;
    WindowHandle window = 0;
};

// Asks the service for a search id and its engines. Leaves both empty when
// the answer names nothing usable; ids that a URL cannot carry as they are
// are left out.
void QuerySearchEngines(HttpFetcher& fetcher, const std::wstring& keyword, std::string& sid,
                        std::vector<std::string>& engineIds);

// What the page method Search does with its one text argument, a JSON
// {"keyword", "timestamp"}: starts a ThreadEngines named "Engines" that posts
// to `window`. False, and nothing started, on a request of the wrong shape or
// a keyword made only of blanks.
bool StartSearch(const std::wstring& requestText, WindowHandle window, ThreadManager* threadManager,
                 IThreadObserver* observer);
