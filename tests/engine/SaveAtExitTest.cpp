// The save at exit and the engine store's resilience: what gets written, a
// restart from it, bad resume files, failed writes and a killed writer.
#include "AlertPump.h"

#include "engine/EngineStore.h"
#include "engine/ThreadGetTorrents.h"
#include "engine/ThreadResumeTorrents.h"

#include <gtest/gtest.h>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>

namespace lt = libtorrent;

namespace {

// Gathers the names of everything in the store folder, temporary files included, as a sorted set,
// so a test can compare the whole folder with the exact names it expects.
std::set<std::string> StoreNames(const Sandbox& sandbox)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(sandbox.Store())) names.insert(entry.path().filename().string());
    return names;
}

// A file counts as a good session state only if it bdecodes to a dictionary and
// read_session_params accepts that node without throwing; a bencode error or any other top-level
// type fails it.
bool SessionStateDecodes(const fs::path& path)
{
    const std::string bytes = ReadBytes(path);
    lt::error_code error;
    lt::bdecode_node node = lt::bdecode(bytes, error);
    if (error || node.type() != lt::bdecode_node::dict_t) return false;
    try {
        lt::read_session_params(node);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// params is overwritten even when decoding fails, so callers read it only after a true result.
bool ResumeDecodes(const fs::path& path, lt::add_torrent_params& params)
{
    const std::string bytes = ReadBytes(path);
    lt::error_code error;
    params = lt::read_resume_data(bytes, error);
    return !error;
}

// Joins seconds and nanoseconds into one number, so two writes in the same second still order; 2 s
// and 5 ns give 2000000005. If stat fails, info stays zeroed and the result is 0.
int64_t ModifiedNanoseconds(const fs::path& path)
{
    struct stat info {};
    ::stat(path.c_str(), &info);
    return static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

// Waits, without handling any alert, until every torrent of the session is
// seeding.
bool AllSeeding(lt::session& session, size_t count)
{
    // Polls every 50 ms for up to 30 s. Comparing the count first keeps an empty or shorter list
    // from passing, since all_of over no statuses is true.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<lt::torrent_status> statuses = session.get_torrent_status([](const lt::torrent_status&) { return true; });
        if (statuses.size() == count &&
            std::all_of(statuses.begin(), statuses.end(), [](const lt::torrent_status& s) { return s.is_seeding; })) {
            return true;
        }
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

}  // namespace

// A save with nothing worth a resume file must finish quickly and leave only the session state
// behind.
TEST(SaveAtExit, NothingToSaveWritesOnlyTheSessionStateAtOnce)
{
    for (bool withMagnet : {false, true}) {
        SCOPED_TRACE(withMagnet ? "a magnet link without metadata" : "no torrents");
        Sandbox sandbox;
        LoopbackEngine loopback;
        ASSERT_FALSE(loopback.Start());
        if (withMagnet) {
            AddRequest request;
            request.number = "0";
            // Forty hex digits make a well-formed v1 info hash. With no peer to supply metadata,
            // the torrent stays without it.
            request.id = "magnet:?xt=urn:btih:" + std::string(40, 'a') + "&dn=lonely";
            request.category = "Other";
            StatusRecorder recorder;
            std::string balloonName;
            ASSERT_FALSE(loopback.engine.AddTorrent(request, recorder.Callback(), balloonName));
            StatusContainers containers;
            // Waits until the engine lists the magnet as awaiting metadata, so the save does meet
            // a torrent that cannot produce resume data.
            ASSERT_TRUE(PumpAlerts(loopback.engine, containers, [&] { return !containers.awaitingMetadata.empty(); }));
        }

        // The 2 s bound checks that the save does not wait on the metadata-less torrent.
        const auto started = std::chrono::steady_clock::now();
        ThreadResumeTorrents save(&loopback.engine);
        EXPECT_EQ(save.Run(), 0u);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
        EXPECT_EQ(loopback.engine.PendingResumeSaves(), 0);
        EXPECT_EQ(StoreNames(sandbox), std::set<std::string>{".session_state"});
        EXPECT_TRUE(SessionStateDecodes(sandbox.Store() / ".session_state"));
    }
}

// Three seeding torrents: each must get a full resume file, and each must be written no later than
// the session state.
TEST(SaveAtExit, ThreeTorrentsWriteThreeResumeFilesThenTheSessionState)
{
    Sandbox sandbox;
    LoopbackEngine loopback;
    ASSERT_FALSE(loopback.Start());
    std::vector<lt::sha1_hash> hashes;
    for (int i = 0; i < 3; ++i) {
        const fs::path folder = sandbox.Root() / ("data" + std::to_string(i));
        // The file size differs by i (40000, 40001, 40002), so the three torrents get distinct
        // info hashes.
        const std::vector<char> torrent = MakeTorrent(folder, "T" + std::to_string(i), {{"f.bin", 40000 + i}});
        ASSERT_FALSE(AddTorrentFromFile(loopback.engine, sandbox, std::to_string(i), torrent, folder));
        hashes.push_back(HashOfTorrent(torrent));
    }
    // Saving only after all three seed means have_pieces must come back fully set.
    ASSERT_TRUE(AllSeeding(*loopback.session, 3));

    ThreadResumeTorrents save(&loopback.engine);
    EXPECT_EQ(save.Run(), 0u);
    EXPECT_EQ(loopback.engine.PendingResumeSaves(), 0);

    const fs::path state = sandbox.Store() / ".session_state";
    ASSERT_TRUE(fs::exists(state));
    EXPECT_TRUE(SessionStateDecodes(state));
    for (const lt::sha1_hash& hash : hashes) {
        const fs::path resume = sandbox.Store() / (HexOf(hash) + ".resume");
        ASSERT_TRUE(fs::exists(resume)) << resume;
        lt::add_torrent_params params;
        ASSERT_TRUE(ResumeDecodes(resume, params));
        EXPECT_EQ(params.info_hashes.v1, hash);
        EXPECT_TRUE(params.have_pieces.all_set());
        // Modification times show that every resume file is done before the session state is
        // written.
        EXPECT_LE(ModifiedNanoseconds(resume), ModifiedNanoseconds(state));
    }
}

TEST(SaveAtExit, RestartResumesAHalfDownloadedTorrentWithoutFetchingItsPiecesAgain)
{
    Sandbox sandbox;
    // 64 pieces of 32768 bytes make a 2097152-byte file, and half of it is 32 pieces.
    constexpr int kPiece = 32768;
    constexpr int64_t kSize = 64 * kPiece;
    const fs::path full = sandbox.Root() / "full";
    const std::vector<char> torrent = MakeTorrent(full, "half.bin", {{"half.bin", kSize}}, kPiece);
    const lt::sha1_hash hash = HashOfTorrent(torrent);
    const int pieces = 64;

    // A first seeder that holds only the first half of the pieces.
    const fs::path partial = sandbox.Root() / "partial";
    {
        std::string bytes = FileContent("half.bin", kSize);
        // Zeroing the second half makes those 32 pieces fail their hash check, so the half seeder
        // holds exactly pieces 0 to 31.
        std::fill(bytes.begin() + kSize / 2, bytes.end(), '\0');
        WriteBytes(partial / "half.bin", bytes);
    }
    {
        Seeder halfSeeder;
        lt::add_torrent_params params;
        params.ti = std::make_shared<lt::torrent_info>(torrent, lt::from_span);
        params.save_path = partial.string();
        // Clearing paused and auto_managed starts the seeding torrent at once instead of leaving
        // it to the queue.
        params.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
        lt::torrent_handle seeded = halfSeeder.session->add_torrent(std::move(params));

        LoopbackEngine first;
        ASSERT_FALSE(first.Start());
        ASSERT_FALSE(AddTorrentFromFile(first.engine, sandbox, "0", torrent, sandbox.Root() / "downloads"));
        StatusContainers containers;
        // Waits until the seeder has checked its 32 pieces and the engine has reported the
        // torrent, before peers are introduced.
        ASSERT_TRUE(PumpAlerts(first.engine, containers, [&] {
            return seeded.status().num_pieces == pieces / 2 && EntryOf(containers, hash) != nullptr;
        }));
        IntroducePeers(*first.session, hash, halfSeeder);
        ASSERT_TRUE(PumpAlerts(first.engine, containers,
                               [&] { return first.session->find_torrent(hash).status().num_pieces == pieces / 2; }));

        // The save runs inside this block, while the first engine is still alive; the block's end
        // tears down that engine and the half seeder.
        ThreadResumeTorrents save(&first.engine);
        save.Run();
    }
    lt::add_torrent_params saved;
    ASSERT_TRUE(ResumeDecodes(sandbox.Store() / (HexOf(hash) + ".resume"), saved));
    // The resume file must record exactly the 32 pieces fetched.
    EXPECT_EQ(saved.have_pieces.count(), pieces / 2);

    // The next start: the same program folder, a seeder with everything.
    Seeder seeder;
    lt::torrent_handle seeded = seeder.Seed(torrent, full);
    LoopbackEngine second;
    ASSERT_FALSE(second.Start());
    ASSERT_FALSE(AddTorrentFromFile(second.engine, sandbox, "0", torrent, sandbox.Root() / "downloads"));
    StatusContainers containers;
    // Reaching downloading means the startup check is over, so the piece count that follows
    // reflects what the resume data gave.
    ASSERT_TRUE(PumpAlerts(second.engine, containers, [&] {
        const StatusEntry* entry = EntryOf(containers, hash);
        return entry && entry->status.state == lt::torrent_status::downloading;
    }));
    EXPECT_EQ(second.session->find_torrent(hash).status().num_pieces, pieces / 2);
    IntroducePeers(*second.session, hash, seeder);
    ASSERT_TRUE(PumpAlerts(second.engine, containers,
                           [&] { return second.session->find_torrent(hash).status().is_finished; }));

    // Counts what the full seeder sent: at least the missing 1048576 bytes, and at most that plus
    // 65536 bytes of slack.
    const int64_t fetched = seeded.status().total_payload_upload;
    EXPECT_GE(fetched, kSize / 2);
    // Half the torrent and a little slack for blocks requested twice.
    EXPECT_LE(fetched, kSize / 2 + 2 * kPiece);
    EXPECT_EQ(ReadBytes(sandbox.Root() / "downloads" / "half.bin"), FileContent("half.bin", kSize));
}

// Each bad resume file must be ignored: the torrent starts with no pieces and no error.
TEST(SaveAtExit, UnusableResumeFilesLetTheAddGoOnWithoutThem)
{
    Sandbox sandbox;
    const std::vector<char> torrent = MakeTorrent(sandbox.Root() / "elsewhere", "mine.bin", {{"mine.bin", 100000}});
    const std::vector<char> other = MakeTorrent(sandbox.Root() / "elsewhere", "other.bin", {{"other.bin", 50000}});
    const lt::sha1_hash hash = HashOfTorrent(torrent);

    // Resume data that claim every piece.
    auto claimAll = [](const std::vector<char>& bytes) {
        lt::add_torrent_params params;
        params.ti = std::make_shared<lt::torrent_info>(bytes, lt::from_span);
        params.info_hashes = params.ti->info_hashes();
        params.have_pieces.resize(params.ti->num_pieces(), true);
        params.save_path = "/nowhere";
        const std::vector<char> data = lt::write_resume_data_buf(params);
        return std::string(data.begin(), data.end());
    };
    const std::string whole = claimAll(torrent);
    // An empty file, a file cut in half, and a well-formed file that belongs to another torrent
    // but sits under this torrent's name.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"truncated", whole.substr(0, whole.size() / 2)},
        {"someone else's", claimAll(other)},
    };
    for (const auto& [label, content] : cases) {
        SCOPED_TRACE(label);
        // Clearing the store keeps files from the previous case out of this one.
        fs::remove_all(sandbox.Store());
        LoopbackEngine loopback;
        ASSERT_FALSE(loopback.Start());
        WriteBytes(sandbox.Store() / (HexOf(hash) + ".resume"), content);
        // No data on disk: only resume data could claim pieces.
        const fs::path empty = sandbox.Root() / ("empty-" + std::to_string(content.size()));
        ASSERT_FALSE(AddTorrentFromFile(loopback.engine, sandbox, "0", torrent, empty));
        StatusContainers containers;
        ASSERT_TRUE(PumpAlerts(loopback.engine, containers, [&] {
            const StatusEntry* entry = EntryOf(containers, hash);
            return entry && entry->status.state == lt::torrent_status::downloading;
        }));
        const lt::torrent_status status = loopback.session->find_torrent(hash).status();
        // Zero pieces shows the claimed pieces were not accepted.
        EXPECT_EQ(status.num_pieces, 0);
        EXPECT_FALSE(status.errc) << status.errc.message();
        // The other torrent's resume data must not have added that torrent to the session.
        EXPECT_FALSE(loopback.session->find_torrent(HashOfTorrent(other)).is_valid());
    }
}

// A save whose writes fail must leave the earlier resume and session files byte for byte and no
// partial file beside them.
TEST(SaveAtExit, FailedWriteKeepsTheEarlierFileWhole)
{
    Sandbox sandbox;
    LoopbackEngine loopback;
    ASSERT_FALSE(loopback.Start());
    const fs::path folder = sandbox.Root() / "data";
    const std::vector<char> torrent = MakeTorrent(folder, "kept.bin", {{"kept.bin", 60000}});
    const lt::sha1_hash hash = HashOfTorrent(torrent);
    const fs::path resume = sandbox.Store() / (HexOf(hash) + ".resume");
    const fs::path state = sandbox.Store() / ".session_state";
    // The same small bencoded content goes into both files, so any change to either shows up in a
    // byte comparison.
    const std::string earlier = "d4:name4:olde";
    WriteBytes(resume, earlier);
    WriteBytes(state, earlier);
    ASSERT_FALSE(AddTorrentFromFile(loopback.engine, sandbox, "0", torrent, folder));
    ASSERT_TRUE(AllSeeding(*loopback.session, 1));

    // Root writes into read-only folders, so a file size limit stands in
    // for a full disk there.
    const bool root = ::geteuid() == 0;
    struct rlimit before {};
    ::getrlimit(RLIMIT_FSIZE, &before);
    // With SIGXFSZ ignored, writing past the size limit makes the write fail with an error instead
    // of killing the test process.
    void (*oldHandler)(int) = ::signal(SIGXFSZ, SIG_IGN);
    if (root) {
        struct rlimit small = before;
        // Eight bytes is too small for any full resume or session file, so each write fails
        // partway through.
        small.rlim_cur = 8;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    } else {
        // Without write permission on the store folder, no file can be created or replaced there.
        fs::permissions(sandbox.Store(), fs::perms::owner_read | fs::perms::owner_exec);
    }
    ThreadResumeTorrents save(&loopback.engine);
    const uint32_t result = save.Run();
    // The limit or the permissions are restored before any assertion, so later writes and the
    // sandbox cleanup work again.
    if (root) {
        ::setrlimit(RLIMIT_FSIZE, &before);
    } else {
        fs::permissions(sandbox.Store(), fs::perms::owner_all);
    }
    ::signal(SIGXFSZ, oldHandler);

    // Failed writes still give a result of 0 and leave no pending saves.
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(loopback.engine.PendingResumeSaves(), 0);
    EXPECT_EQ(ReadBytes(resume), earlier);
    EXPECT_EQ(ReadBytes(state), earlier);
    // Nothing half-written is left beside them.
    for (const std::string& name : StoreNames(sandbox)) {
        // Any other name would be a leftover temporary file.
        EXPECT_TRUE(name == ".session_state" || name.ends_with(".resume") || name.ends_with(".torrent")) << name;
    }
}

// Writes that fail at every save leave one log line per kind of file, with
// the file and the system's reason, not one per save.
TEST(SaveAtExit, WritesThatFailAtEverySaveAreLoggedOncePerKind)
{
    // Repeated failures must be logged once per kind of file, not once per save or per torrent.
    Sandbox sandbox;
    LoopbackEngine loopback;
    ASSERT_FALSE(loopback.Start());
    // The log starts empty, so the line count below covers only this test.
    WriteBytes(sandbox.Program() / "OrvoTelm.log", "");
    std::vector<fs::path> resumes;
    for (int i = 0; i < 2; ++i) {
        const fs::path folder = sandbox.Root() / ("data" + std::to_string(i));
        const std::vector<char> torrent = MakeTorrent(folder, "T" + std::to_string(i), {{"f.bin", 40000 + i}});
        ASSERT_FALSE(AddTorrentFromFile(loopback.engine, sandbox, std::to_string(i), torrent, folder));
        resumes.push_back(sandbox.Store() / (HexOf(HashOfTorrent(torrent)) + ".resume"));
    }
    ASSERT_TRUE(AllSeeding(*loopback.session, 2));
    // Something that is not a file where each one belongs.
    const fs::path state = sandbox.Store() / ".session_state";
    // Directories stand at the resume and session paths, so every write fails with EISDIR, whose
    // message is "Is a directory".
    for (const fs::path& path : resumes) fs::create_directories(path);
    fs::create_directories(state);

    for (int pass = 0; pass < 3; ++pass) {
        // Three saves in a row, each after a reannounce of every torrent; the log must still hold
        // only one line per kind.
        for (lt::torrent_handle& handle : loopback.session->get_torrents()) handle.force_reannounce();
        ThreadResumeTorrents save(&loopback.engine);
        EXPECT_EQ(save.Run(), 0u);
    }
    const std::string log = ReadBytes(sandbox.Program() / "OrvoTelm.log");
    EXPECT_NE(log.find("cannot write the session state " + state.string() + ": Is a directory"), std::string::npos)
        << log;
    // Either resume path is accepted, since only one resume line is logged for the two torrents.
    EXPECT_TRUE(log.find("cannot write the resume data " + resumes[0].string() + ": Is a directory") != std::string::npos ||
                log.find("cannot write the resume data " + resumes[1].string() + ": Is a directory") != std::string::npos)
        << log;
    // Two lines: one for the session state and one for the resume data.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

// Kills the store writer at random moments and checks that every store file then present decodes.
TEST(SaveAtExit, KillingABusyWriterNeverLeavesAStoreFileThatFailsToDecode)
{
    Sandbox sandbox;
    std::vector<std::string> torrentFiles;
    std::map<std::string, lt::sha1_hash> resumeNames;
    for (int i = 0; i < 3; ++i) {
        const fs::path folder = sandbox.Root() / ("data" + std::to_string(i));
        const std::vector<char> torrent =
            MakeTorrent(folder, "Busy " + std::to_string(i), {{"a.bin", 200000}, {"b.bin", 30000 * (i + 1)}});
        const fs::path file = folder / "busy.torrent";
        WriteBytes(file, std::string(torrent.begin(), torrent.end()));
        torrentFiles.push_back(file.string());
        resumeNames[HexOf(HashOfTorrent(torrent)) + ".resume"] = HashOfTorrent(torrent);
    }

    // The fixed seed makes the kill delays the same on every run.
    std::mt19937 random(4);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int output[2];
        ASSERT_EQ(::pipe(output), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // In the child, stdout goes into the pipe and the writer program replaces the process,
        // getting the program folder and the torrent files as arguments.
        if (child == 0) {
            ::dup2(output[1], STDOUT_FILENO);
            ::close(output[0]);
            std::vector<char*> argv;
            std::string program = ORVO_STORE_WRITER;
            std::string folder = sandbox.Program().string();
            argv.push_back(program.data());
            argv.push_back(folder.data());
            for (std::string& file : torrentFiles) argv.push_back(file.data());
            // execv needs the argument array to end with a null pointer.
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(output[1]);
        // Blocks until the writer has written five bytes or closed the pipe; the sixth byte stays
        // zero.
        char ready[6] = {};
        const ssize_t got = ::read(output[0], ready, 5);
        ::close(output[0]);
        ASSERT_EQ(got, 5) << "the writer never got ready";
        // Each kill lands 5 to 400 ms after the writer reports ready.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(5, 400)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // The writer must have died from the signal, not exited on its own.
        ASSERT_TRUE(WIFSIGNALED(status));

        int decoded = 0;
        for (const std::string& name : StoreNames(sandbox)) {
            const fs::path path = sandbox.Store() / name;
            if (name == ".session_state") {
                EXPECT_TRUE(SessionStateDecodes(path)) << name;
            } else if (name.ends_with(".resume")) {
                lt::add_torrent_params params;
                // A resume file must belong to one of the three torrents, and its info hash must
                // match.
                ASSERT_TRUE(resumeNames.count(name)) << name;
                EXPECT_TRUE(ResumeDecodes(path, params)) << name;
                EXPECT_EQ(params.info_hashes.v1, resumeNames[name]);
            } else if (name.ends_with(".torrent")) {
                const std::string bytes = ReadBytes(path);
                lt::error_code error;
                lt::torrent_info info(bytes, error, lt::from_span);
                EXPECT_FALSE(error) << name << ": " << error.message();
            } else {
                // A temporary file the kill left behind; never read as a store file.
                continue;
            }
            ++decoded;
        }
        // Seven files: the session state plus a resume file and a torrent copy for each of the
        // three torrents.
        EXPECT_EQ(decoded, 7);
    }
}

// The exit save runs on its own thread while the status loop still runs, as at program exit; both
// must finish with every file written.
TEST(SaveAtExit, SaveRunsBesideTheStatusLoopAsAtProgramExit)
{
    Sandbox sandbox;
    LoopbackEngine loopback;
    ASSERT_FALSE(loopback.Start());
    std::vector<lt::sha1_hash> hashes;
    for (int i = 0; i < 3; ++i) {
        const fs::path folder = sandbox.Root() / ("data" + std::to_string(i));
        const std::vector<char> torrent = MakeTorrent(folder, "E" + std::to_string(i), {{"f.bin", 70000}});
        ASSERT_FALSE(AddTorrentFromFile(loopback.engine, sandbox, std::to_string(i), torrent, folder));
        hashes.push_back(HashOfTorrent(torrent));
    }
    StatusRecorder recorder;
    ThreadManager statusThreads;
    // Passes close together, so both threads pop alerts at the same time.
    ASSERT_TRUE(statusThreads.AddThread(new ThreadGetTorrents(recorder.Callback(), &loopback.engine, StatusLoopHost(), 5)));
    ASSERT_TRUE(AllSeeding(*loopback.session, 3));
    // The finished torrents' own saves are in; a torrent that needs no new
    // save keeps that file through the exit.
    const auto saved = std::chrono::steady_clock::now() + 15s;
    auto allSaved = [&] {
        return std::all_of(hashes.begin(), hashes.end(),
                           [&](const lt::sha1_hash& hash) { return fs::exists(sandbox.Store() / (HexOf(hash) + ".resume")); });
    };
    while (!allSaved() && std::chrono::steady_clock::now() < saved) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(allSaved());

    ThreadManager saveThreads;
    // The save runs on a ThreadManager thread; the loop below waits up to 30 s for it to end.
    ASSERT_TRUE(saveThreads.AddThread(new ThreadResumeTorrents(&loopback.engine)));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (saveThreads.RunningCount() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(saveThreads.RunningCount(), 0u);
    EXPECT_TRUE(SessionStateDecodes(sandbox.Store() / ".session_state"));

    // Whatever the status thread took over is answered and written too.
    const auto settled = std::chrono::steady_clock::now() + 15s;
    // Saves the status thread took over may still be in flight; waits up to 15 s for them before
    // stopping the loop.
    while (loopback.engine.PendingResumeSaves() != 0 && std::chrono::steady_clock::now() < settled) {
        std::this_thread::sleep_for(20ms);
    }
    statusThreads.StopAll();
    EXPECT_EQ(loopback.engine.PendingResumeSaves(), 0);
    // No thread may be abandoned when stopping.
    EXPECT_EQ(statusThreads.AbandonedCount(), 0u);
    for (const lt::sha1_hash& hash : hashes) {
        lt::add_torrent_params params;
        const fs::path resume = sandbox.Store() / (HexOf(hash) + ".resume");
        ASSERT_TRUE(fs::exists(resume)) << resume;
        EXPECT_TRUE(ResumeDecodes(resume, params));
        EXPECT_TRUE(params.have_pieces.all_set());
    }
}

// A torrent copy the store could not write during the run must be written by the exit save once
// the way is clear.
TEST(SaveAtExit, ACopyTheStoreRefusedDuringTheRunIsWrittenByTheSaveAtExit)
{
    Sandbox sandbox;
    LoopbackEngine loopback;
    ASSERT_FALSE(loopback.Start());
    const fs::path folder = sandbox.Root() / "data";
    const std::vector<char> torrent = MakeTorrent(folder, "late", {{"late.bin", 40000}});
    const std::string hex = HexOf(HashOfTorrent(torrent));
    // Something that is no file stands where the copy belongs: the store
    // refuses it, and the torrent runs without it.
    const fs::path copy = sandbox.Store() / ("late." + hex + ".torrent");
    // A non-empty directory at the copy's path makes the store refuse the copy.
    fs::create_directories(copy / "in the way");
    ASSERT_FALSE(AddTorrentFromFile(loopback.engine, sandbox, "0", torrent, folder));
    // A non-empty reason records that the copy was not kept.
    EXPECT_FALSE(loopback.engine.UnkeptReason(hex).empty());
    ASSERT_TRUE(AllSeeding(*loopback.session, 1));

    // Room is made just before the quit; no status pass runs meanwhile.
    fs::remove_all(copy);
    ThreadResumeTorrents save(&loopback.engine);
    EXPECT_EQ(save.Run(), 0u);
    // The copy must match the torrent's bytes exactly.
    EXPECT_EQ(ReadBytes(copy), std::string(torrent.begin(), torrent.end())) << "the copy was not written at exit";
    // Once the copy is written, the reason is cleared to an empty string.
    EXPECT_EQ(loopback.engine.UnkeptReason(hex), "");
}
