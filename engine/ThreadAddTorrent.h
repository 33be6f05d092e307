// The worker that adds one torrent for one add request.
#pragma once

#include "engine/TorrentEngine.h"
#include "runtime/Thread.h"

#include <memory>

class IBalloonSink;

class ThreadAddTorrent : public Thread {
public:
    // The request is shared with the main window's pending list, so it stays
    // alive while this thread uses it. `balloons` may be null (no icon).
    ThreadAddTorrent(std::shared_ptr<const AddRequest> request, TorrentEngine* engine, StatusCallback callback,
                     IBalloonSink* balloons);

    uint32_t Run() override;

private:
    std::shared_ptr<const AddRequest> request;
    TorrentEngine* engine;
    StatusCallback callback;
    IBalloonSink* balloons;
};
