#include "engine/ThreadResumeTorrents.h"

#include "engine/ResumeStore.h"
#include "engine/TorrentEngine.h"
#include "runtime/Text.h"

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_status.hpp>

#include <algorithm>
#include <vector>

namespace lt = libtorrent;

namespace {

bool AcceptAllTorrents(const lt::torrent_status&)
{
    return true;
}

}  // namespace

ThreadResumeTorrents::ThreadResumeTorrents(TorrentEngine* engine) : Thread(ThreadKindResumeTorrents), engine(engine)
{
}

uint32_t ThreadResumeTorrents::Run()
{
    if (!engine || !engine->Session()) return 0;
    const auto deadline = std::chrono::steady_clock::now() + kSaveBound;
    lt::session& session = *engine->Session();
    session.pause();

    const std::vector<lt::torrent_status> statuses = session.get_torrent_status(AcceptAllTorrents, {});
    for (const lt::torrent_status& status : statuses) {
        // Torrents that need no save keep the resume file they have.
        if (!status.handle.is_valid() || !status.has_metadata || !status.need_save_resume) continue;
        engine->RequestResumeData(status.handle);
    }

    WaitForAnswers(deadline);
    // Written whether every answer came or the wait gave up.
    WriteSessionState(StringToUtf8(engine->StoreFolder()), session);
    return 0;
}

void ThreadResumeTorrents::WaitForAnswers(std::chrono::steady_clock::time_point deadline)
{
    lt::session& session = *engine->Session();
    const std::string store = StringToUtf8(engine->StoreFolder());
    while (engine->PendingResumeSaves() != 0) {
        const auto left = std::chrono::duration_cast<lt::time_duration>(deadline - std::chrono::steady_clock::now());
        if (left <= lt::time_duration::zero()) return;
        if (!session.wait_for_alert(std::min<lt::time_duration>(left, kAlertWait))) return;

        // The status thread pops too; holding the lock keeps this batch alive.
        std::lock_guard<std::mutex> guard(engine->AlertLock());
        std::vector<lt::alert*> alerts;
        session.pop_alerts(&alerts);
        for (lt::alert* alert : alerts) {
            if (engine->PendingResumeSaves() == 0) break;
            switch (alert->type()) {
            case lt::save_resume_data_failed_alert::alert_type:
                engine->ResumeDataAnswered();
                break;
            case lt::save_resume_data_alert::alert_type:
                engine->ResumeDataAnswered();
                // A failed write keeps the file of the previous exit.
                WriteResumeFile(store, static_cast<lt::save_resume_data_alert*>(alert)->params);
                break;
            default:
                // The session's pause makes one paused alert per torrent; the
                // requests above already cover them.
                break;
            }
        }
    }
}
