// Shared pieces of the engine tests: a sandbox program folder, an engine on a
// loopback-only session, a seeding session on 127.0.0.1 and recorders.
#pragma once

#include "engine/BalloonSink.h"
#include "engine/TorrentEngine.h"

#include <json/json.h>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary folder whose "program" subfolder stands in for the folder of
// the executable (settings.json, .resume).
class Sandbox {
public:
    explicit Sandbox(const std::string& programFolderName = "program");
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const fs::path& Root() const { return root; }
    const fs::path& Program() const { return program; }
    fs::path Store() const { return program / ".resume"; }
    fs::path SettingsFile() const { return program / "settings.json"; }
    // Writes settings.json as the program does: a byte-order mark, then UTF-8.
    void WriteSettings(const std::string& utf8Json) const;
    std::string ReadSettings() const;  // without the mark

private:
    fs::path root;
    fs::path program;
};

std::string ReadBytes(const fs::path& path);
void WriteBytes(const fs::path& path, const std::string& bytes);
Json::Value ParseJson(const std::string& text);
std::string Utf8(const fs::path& path);

// An engine started on a fresh session that listens on 127.0.0.1 only.
class LoopbackEngine {
public:
    LoopbackEngine();
    ~LoopbackEngine();
    boost::system::error_code Start();
    // From now on the engine connects to its peers over TCP: on a busy
    // machine the uTP side of a loopback peer gives up once the starved
    // process leaves its datagrams unanswered for a few seconds, tells the
    // engine nothing, and the engine waits on the dead connection for a
    // minute or more; TCP on loopback loses nothing however late it is read.
    void ConnectOverTcp();

    TorrentEngine engine;
    std::unique_ptr<libtorrent::session> session;
    int Port() const;
};

// Every text the status callback received, in order.
class StatusRecorder {
public:
    StatusCallback Callback();
    std::vector<std::string> Texts();
    // Waits until `done` holds for the texts so far.
    bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done, std::chrono::milliseconds timeout);
    // The latest DownloadItem array that holds an item with this id, parsed.
    bool LatestItem(const std::string& id, Json::Value& item);

private:
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> texts;
};

class BalloonRecorder : public IBalloonSink {
public:
    void ShowBalloon(const std::wstring& text) override;
    bool IsMainWindowForeground() override { return foreground; }
    std::vector<std::wstring> Texts();
    bool foreground = false;

private:
    std::mutex lock;
    std::vector<std::wstring> texts;
};

// Content files of a test torrent: relative path -> size in bytes.
struct TestFile {
    std::string path;
    int64_t size;
};

// Writes the files under `folder` with deterministic bytes and returns the
// bencoded torrent ("name" is the torrent's name; a single file when `files`
// has one entry whose path equals the name), announcing to `tracker` when one is given.
std::vector<char> MakeTorrent(const fs::path& folder, const std::string& name, const std::vector<TestFile>& files,
                              int pieceSize = 16384, const std::string& tracker = std::string());
// Deterministic bytes of a test file.
std::string FileContent(const std::string& path, int64_t size);

// Settings of a test session that listens where `listenInterfaces` says and
// finds no peers of its own (no DHT, local discovery, UPnP or NAT-PMP), with
// no alerts, and connects to peers over TCP (see LoopbackEngine::ConnectOverTcp).
libtorrent::settings_pack QuietSessionPack(const std::string& listenInterfaces = "127.0.0.1:0");

// A seeding session on 127.0.0.1 (or where `listenInterfaces` says) at a
// port of the system's choice.
class Seeder {
public:
    explicit Seeder(const std::string& listenInterfaces = "127.0.0.1:0");
    ~Seeder();
    // Seeds the torrent whose data lies under `dataFolder`; upload limited to
    // `uploadLimit` bytes per second (0: none).
    libtorrent::torrent_handle Seed(const std::vector<char>& torrent, const fs::path& dataFolder, int uploadLimit = 0);
    // Listens where `listenInterfaces` says on sockets opened afresh, also
    // where it listened before (an address that went and came back).
    void ListenAnew(const std::string& listenInterfaces);
    int Port() const;
    std::string Endpoint() const { return "127.0.0.1:" + std::to_string(Port()); }

    std::unique_ptr<libtorrent::session> session;
};

// Connects the engine's torrent and the seeder to each other until they are
// (repeated, as a paused torrent refuses connections until the queue starts
// it), the engine dialling the seeder at `seederAddress`.
void IntroducePeers(libtorrent::session& engineSession, const libtorrent::sha1_hash& hash, Seeder& seeder,
                    const std::string& seederAddress = "127.0.0.1");

std::string HexOf(const libtorrent::sha1_hash& hash);
libtorrent::sha1_hash HashOfTorrent(const std::vector<char>& torrent);
