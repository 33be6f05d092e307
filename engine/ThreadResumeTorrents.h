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
    // Answers still missing then are given up, so that the sync of the
    // store and the session state still end well inside the thread
    // manager's 30000 ms and the thread is never abandoned while it uses the
    // engine and the session.
    static constexpr std::chrono::milliseconds kAnswersBound{20000};
    // How often the wait looks at answers the status thread took.
    static constexpr std::chrono::milliseconds kPollSlice{100};

    explicit ThreadResumeTorrents(TorrentEngine* engine);

    uint32_t Run() override;

private:
    // Pops and handles the answers until none is outstanding, the session
    // stays silent for kAlertWait, or `deadline` passes.
    void WaitForAnswers(std::chrono::steady_clock::time_point deadline);

    TorrentEngine* engine;
};
