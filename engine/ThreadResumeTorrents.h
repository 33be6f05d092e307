// The save at exit: pause the session, collect the resume data of every
// torrent that needs a save, then write the session state.
#pragma once

#include "runtime/Thread.h"

#include <chrono>

class TorrentEngine;

class ThreadResumeTorrents : public Thread {
public:
    // Silence after which the answers still missing are given up.
    static constexpr std::chrono::seconds kAlertWait{10};
    // The whole save ends well inside the thread manager's 30000 ms, so the
    // thread is never abandoned while it uses the engine and the session.
    static constexpr std::chrono::milliseconds kSaveBound{25000};

    explicit ThreadResumeTorrents(TorrentEngine* engine);

    uint32_t Run() override;

private:
    // Pops and handles the answers until none is outstanding, the session
    // stays silent for kAlertWait, or `deadline` passes.
    void WaitForAnswers(std::chrono::steady_clock::time_point deadline);

    TorrentEngine* engine;
};
