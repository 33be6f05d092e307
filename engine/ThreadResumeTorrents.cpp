#include "engine/ThreadResumeTorrents.h"

#include "engine/ResumeStore.h"
#include "engine/TorrentEngine.h"
#include "runtime/Text.h"

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>

#include <algorithm>
#include <vector>

namespace lt = libtorrent;

ThreadResumeTorrents::ThreadResumeTorrents(TorrentEngine* engine) : Thread(ThreadKindResumeTorrents), engine(engine)
{
}

uint32_t ThreadResumeTorrents::Run()
{
    if (!engine || !engine->Session()) return 0;
    const auto deadline = std::chrono::steady_clock::now() + kAnswersBound;
    lt::session& session = *engine->Session();
    session.pause();
    // A torrent whose copy the store refused so far is kept if it takes it now.
    engine->WriteUnkeptCopies();

    engine->RequestChangedResumeData();

    WaitForAnswers(deadline);
    // The resume files went out without a sync each (one per file costs a
    // slow disk the whole bound); they become durable together here, only
    // they and their folder (other programs' unwritten data on the same file
    // system would hold the quit up), before the session state that the next
    // start reads with them. Written whether every answer came or the wait
    // gave up.
    engine->StoreSyncs().Sync();
    WriteSessionState(StringToUtf8(engine->StoreFolder()), session);
    return 0;
}

void ThreadResumeTorrents::WaitForAnswers(std::chrono::steady_clock::time_point deadline)
{
    lt::session& session = *engine->Session();
    const std::string store = StringToUtf8(engine->StoreFolder());
    auto lastProgress = std::chrono::steady_clock::now();
    int32_t lastCount = engine->PendingResumeSaves();
    while (true) {
        const int32_t count = engine->PendingResumeSaves();
        if (count == 0) return;
        auto now = std::chrono::steady_clock::now();
        // Answers the status thread pops lower the count too: that is progress.
        if (count != lastCount) {
            lastCount = count;
            lastProgress = now;
        }
        if (now >= deadline || now - lastProgress >= kAlertWait) return;
        // Short waits, so answers that the status thread takes are noticed.
        const auto slice = std::min<std::chrono::steady_clock::duration>(deadline - now, kPollSlice);
        if (!session.wait_for_alert(std::chrono::duration_cast<lt::time_duration>(slice))) continue;
        lastProgress = std::chrono::steady_clock::now();

        // The status thread pops too; holding the lock keeps this batch alive.
        std::lock_guard<std::mutex> guard(engine->AlertLock());
        std::vector<lt::alert*> alerts;
        session.pop_alerts(&alerts);
        for (lt::alert* alert : alerts) {
            // Every answer is weighed against the bound: a batch of hundreds
            // must not carry the save past it.
            if (engine->PendingResumeSaves() == 0 || std::chrono::steady_clock::now() >= deadline) break;
            switch (alert->type()) {
            case lt::save_resume_data_failed_alert::alert_type:
                engine->ResumeDataAnswered();
                break;
            case lt::save_resume_data_alert::alert_type:
                // A failed write keeps the file of the previous exit. Counted
                // once written, as the status thread does.
                WriteResumeFile(store, static_cast<lt::save_resume_data_alert*>(alert)->params, &engine->StoreSyncs());
                engine->ResumeDataAnswered();
                break;
            default:
                // The session's pause makes one paused alert per torrent; the
                // requests above already cover them.
                break;
            }
        }
    }
}
