// The worker that adds one torrent for one add request.
#pragma once

#include "engine/TorrentEngine.h"
#include "runtime/Thread.h"

#include <functional>
#include <memory>

class IBalloonSink;

class ThreadAddTorrent : public Thread {
public:
    // The request is shared with the main window's pending list, so it stays
    // alive while this thread uses it. `balloons` may be null (no icon).
    // `finished` (may be empty) runs on this thread once the add is over,
    // whether it succeeded or not.
    ThreadAddTorrent(std::shared_ptr<const AddRequest> request, TorrentEngine* engine, StatusCallback callback,
                     IBalloonSink* balloons, std::function<void()> finished = {});

    uint32_t Run() override;

private:
    std::shared_ptr<const AddRequest> request;
    TorrentEngine* engine;
    StatusCallback callback;
    IBalloonSink* balloons;
    std::function<void()> finished;
};

// What the page shows in the row of an add that failed; empty when the
// failure needs no row (the torrent is there already).
std::string AddFailureText(const AddRequest& request, const boost::system::error_code& error);
