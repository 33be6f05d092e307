/*
 * Serializes a torrent's resume data and the session's state with libtorrent and saves each as a
 * file in the store folder, reporting serialization failures through ReportFailure.
 */
#include "engine/ResumeStore.h"

#include "engine/EngineStore.h"
#include "runtime/FailureLog.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/write_resume_data.hpp>

namespace lt = libtorrent;

bool WriteResumeFile(const std::string& storeFolder, const lt::add_torrent_params& params, SyncBatch* batch)
{
    // A torrent with metadata is named by its info's hashes and a magnet link by those in the
    // params; with neither hash, no file is written.
    const lt::info_hash_t hashes = params.ti ? params.ti->info_hashes() : params.info_hashes;
    if (!hashes.has_v1() && !hashes.has_v2()) return false;
    const std::string path = ResumeFilePath(storeFolder, HexHash(EngineHash(hashes)));
    std::vector<char> data;
    try {
        data = lt::write_resume_data_buf(params);
    } catch (const std::exception& error) {
        ReportFailure("resume data", path, "cannot make the resume data " + path + ": " + error.what());
        return false;
    }
    // With a batch, the write is deferred and its path handed to the batch; without one, it is
    // written durably.
    if (!SaveStoreFile(path, data, batch ? WriteSync::Deferred : WriteSync::Durable)) return false;
    if (batch) batch->Add(path);
    return true;
}

bool WriteSessionState(const std::string& storeFolder, const lt::session& session)
{
    std::vector<char> data;
    try {
        // Every state flag is passed both when taking the state and when encoding it.
        data = lt::write_session_params_buf(session.session_state(lt::save_state_flags_t::all()),
                                            lt::save_state_flags_t::all());
    } catch (const std::exception& error) {
        ReportFailure("session state", SessionStatePath(storeFolder),
                      "cannot make the session state " + SessionStatePath(storeFolder) + ": " + error.what());
        return false;
    }
    return SaveStoreFile(SessionStatePath(storeFolder), data);
}
