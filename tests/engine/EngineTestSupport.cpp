/*
 * Test helpers for the engine: sandbox folders that stand in for the program folder, byte and JSON
 * file access, an engine on its own loopback session, thread-safe recorders for status texts and
 * balloons, and a separate seeding session. A typical test calls MakeTorrent to write the files
 * and get the torrent, Seeder::Seed to serve them, adds the torrent to the engine, then calls
 * IntroducePeers to connect the two. The static TestHome below sets HOME and XDG_CONFIG_HOME while
 * this file's statics are initialised, before any test code runs.
 */
#include "EngineTestSupport.h"

#include "engine/EngineSession.h"
#include "engine/EngineNetwork.h"
#include "runtime/Files.h"
#include "runtime/Paths.h"

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/settings_pack.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace lt = libtorrent;

namespace {

// The engine creates the user's default download folder when settings.json
// is fresh: tests give it a home of their own before anything asks GLib.
struct TestHome {
    TestHome()
    {
        std::string pattern = (fs::temp_directory_path() / "orvo-engine-home-XXXXXX").string();
        // mkdtemp rewrites the trailing XXXXXX of the pattern in place, which is why the pattern
        // is a mutable string and its data() is passed.
        home = ::mkdtemp(pattern.data());
        fs::create_directories(home / ".config");
        fs::create_directories(home / "Downloads");
        // The $HOME in this line is written literally; whoever reads the file expands it against
        // the HOME set just below.
        std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    }
    ~TestHome()
    {
        std::error_code error;
        // The error_code overload keeps a failed removal from throwing during shutdown.
        fs::remove_all(home, error);
    }
    fs::path home;
};
// A namespace-scope object, so the environment is in place before main and the folder goes only
// after main returns.
TestHome testHome;

}  // namespace

Sandbox::Sandbox(const std::string& programFolderName)
{
    std::string pattern = (fs::temp_directory_path() / "orvo-engine-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    program = root / programFolderName;
    fs::create_directories(program);
    // The destructor passes an empty string to clear this override.
    OverrideProgramFolder(FromNativePath(program.string()));
}

Sandbox::~Sandbox()
{
    // The override is cleared before the folder it points at is deleted.
    OverrideProgramFolder(L"");
    std::error_code error;
    fs::remove_all(root, error);
}

void Sandbox::WriteSettings(const std::string& utf8Json) const
{
    // These three bytes are the UTF-8 byte-order mark that ReadSettings strips again.
    WriteBytes(SettingsFile(), "\xEF\xBB\xBF" + utf8Json);
}

std::string Sandbox::ReadSettings() const
{
    std::string bytes = ReadBytes(SettingsFile());
    // rfind from position 0 only tests for a prefix: "\xEF\xBB\xBF{}" becomes "{}", and text
    // without the mark is returned unchanged.
    if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) bytes.erase(0, 3);
    return bytes;
}

std::string ReadBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // Reads the whole file in binary mode, so a byte-order mark or NUL bytes come back unchanged.
    out << in.rdbuf();
    return out.str();
}

void WriteBytes(const fs::path& path, const std::string& bytes)
{
    // Missing parent folders are created, so MakeTorrent can write name/sub/file paths directly.
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

Json::Value ParseJson(const std::string& text)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    // The parser's message in errors is dropped; the exception carries the whole text instead.
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
        throw std::runtime_error("not JSON: " + text);
    }
    return value;
}

std::string Utf8(const fs::path& path)
{
    return path.string();
}

LoopbackEngine::LoopbackEngine() : session(CreateEngineSession())
{
    engine.UseNetwork(LoopbackNetwork());
}

LoopbackEngine::~LoopbackEngine()
{
    CloseEngineSession(std::move(session));
}

boost::system::error_code LoopbackEngine::Start()
{
    return engine.StartSession(session.get());
}

void LoopbackEngine::ConnectOverTcp()
{
    // The engine's other settings stay.
    lt::settings_pack pack;
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    session->apply_settings(std::move(pack));
}

int LoopbackEngine::Port() const
{
    return session->listen_port();
}

StatusCallback StatusRecorder::Callback()
{
    // The lambda keeps `this`, so the recorder must outlive every use of the callback. The lock is
    // released before notify_all, so a woken WaitFor can take it at once. The callback always
    // returns 0.
    return [this](const char* text) {
        {
            std::lock_guard<std::mutex> guard(lock);
            texts.emplace_back(text);
        }
        changed.notify_all();
        return 0;
    };
}

std::vector<std::string> StatusRecorder::Texts()
{
    std::lock_guard<std::mutex> guard(lock);
    return texts;
}

bool StatusRecorder::WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
                             std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> guard(lock);
    // The predicate is checked before the first wait and after each wakeup; on timeout the result
    // is done's last answer.
    return changed.wait_for(guard, timeout, [&] { return done(texts); });
}

bool StatusRecorder::LatestItem(const std::string& id, Json::Value& item)
{
    // Works on a copy, so ParseJson runs without holding the lock. It walks from the newest text
    // back, so the first match is the latest, and texts that are not arrays are skipped.
    std::vector<std::string> copy = Texts();
    for (auto text = copy.rbegin(); text != copy.rend(); ++text) {
        Json::Value value = ParseJson(*text);
        if (!value.isArray()) continue;
        for (const Json::Value& entry : value) {
            if (entry["id"].asString() == id) {
                item = entry;
                return true;
            }
        }
    }
    return false;
}

void BalloonRecorder::ShowBalloon(const std::wstring& text)
{
    std::lock_guard<std::mutex> guard(lock);
    texts.push_back(text);
}

std::vector<std::wstring> BalloonRecorder::Texts()
{
    std::lock_guard<std::mutex> guard(lock);
    return texts;
}

std::string FileContent(const std::string& path, int64_t size)
{
    // A size of 0 gives an empty string.
    std::string bytes(static_cast<size_t>(size), '\0');
    uint32_t state = 2166136261u;
    // Every byte of the path is mixed into the state, so each path gets its own stream of bytes.
    // The same path and size always give the same bytes, so a test can compare a downloaded file
    // with FileContent.
    for (char c : path) state = (state ^ static_cast<unsigned char>(c)) * 16777619u;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        // Each step of the state yields its top byte.
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

std::vector<char> MakeTorrent(const fs::path& folder, const std::string& name, const std::vector<TestFile>& files,
                              int pieceSize, const std::string& tracker)
{
    lt::file_storage storage;
    // With name "a.bin" and files {{"a.bin", 10}}, the torrent holds the single file folder/a.bin;
    // any other list goes under folder/name/.
    const bool single = files.size() == 1 && files.front().path == name;
    for (const TestFile& file : files) {
        const std::string relative = single ? name : name + "/" + file.path;
        WriteBytes(folder / relative, FileContent(file.path, file.size));
        storage.add_file(relative, file.size);
    }
    // v1_only keeps the v1 info hash that HashOfTorrent reads the identity of the torrent.
    lt::create_torrent creator(storage, pieceSize, lt::create_torrent::v1_only);
    if (!tracker.empty()) creator.add_tracker(tracker);
    // Piece hashes are read from the files just written under folder.
    lt::set_piece_hashes(creator, folder.string());
    std::vector<char> torrent;
    lt::bencode(std::back_inserter(torrent), creator.generate());
    return torrent;
}

lt::settings_pack QuietSessionPack(const std::string& listenInterfaces)
{
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::listen_interfaces, listenInterfaces);
    pack.set_bool(lt::settings_pack::enable_dht, false);
    pack.set_bool(lt::settings_pack::enable_lsd, false);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    pack.set_int(lt::settings_pack::alert_mask, 0);
    // Over TCP: see LoopbackEngine::ConnectOverTcp.
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    return pack;
}

Seeder::Seeder(const std::string& listenInterfaces)
{
    session = std::make_unique<lt::session>(lt::session_params(QuietSessionPack(listenInterfaces)));
}

Seeder::~Seeder()
{
    { lt::session_proxy proxy = session->abort(); }
    // The proxy returned by abort() was destroyed in the block above, which waits for the session
    // to shut down; only then is the session object freed.
    session.reset();
}

lt::torrent_handle Seeder::Seed(const std::vector<char>& torrent, const fs::path& dataFolder, int uploadLimit)
{
    lt::add_torrent_params params;
    params.ti = std::make_shared<lt::torrent_info>(torrent, lt::from_span);
    params.save_path = dataFolder.string();
    // Clearing paused and auto_managed starts the torrent at once and keeps the queue from pausing
    // it; seed_mode skips the check of the data and takes the files as complete.
    params.flags = (lt::torrent_flags::default_flags & ~lt::torrent_flags::paused &
                    ~lt::torrent_flags::auto_managed) |
                   lt::torrent_flags::seed_mode;
    lt::torrent_handle handle = session->add_torrent(std::move(params));
    // Zero or a negative value leaves the upload unlimited.
    if (uploadLimit > 0) handle.set_upload_limit(uploadLimit);
    return handle;
}

void Seeder::ListenAnew(const std::string& listenInterfaces)
{
    // Each step once the library has taken the one before: the old sockets
    // are closed before the new ones take their ports.
    for (const std::string& interfaces : {std::string(), listenInterfaces}) {
        lt::settings_pack pack;
        pack.set_str(lt::settings_pack::listen_interfaces, interfaces);
        session->apply_settings(std::move(pack));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // With the empty string it waits while the session still listens; with real interfaces it
        // waits until it listens again, up to 10 seconds each.
        while (session->is_listening() == interfaces.empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
    }
}

int Seeder::Port() const
{
    return session->listen_port();
}

void IntroducePeers(lt::session& engineSession, const lt::sha1_hash& hash, Seeder& seeder,
                    const std::string& seederAddress)
{
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Tries every 200 ms for up to 30 seconds, then returns without reporting whether peers ever
    // connected.
    while (std::chrono::steady_clock::now() < deadline) {
        lt::torrent_handle engineTorrent = engineSession.find_torrent(hash);
        lt::torrent_handle seeded = seeder.session->find_torrent(hash);
        if (engineTorrent.is_valid()) {
            lt::torrent_status status = engineTorrent.status();
            // Stops once any peer is connected, or when the download has already finished and
            // needs none.
            if (status.num_peers > 0 || status.is_finished) return;
            // A paused torrent refuses connections, so the dial waits for the queue to start it.
            if (!(status.flags & lt::torrent_flags::paused)) {
                engineTorrent.connect_peer({boost::asio::ip::make_address(seederAddress),
                                            static_cast<unsigned short>(seeder.Port())});
            }
        }
        (void)seeded;
        std::this_thread::sleep_for(200ms);
    }
}

std::string HexOf(const lt::sha1_hash& hash)
{
    std::ostringstream out;
    // The library's stream operator writes the hash as hexadecimal digits.
    out << hash;
    return out.str();
}

lt::sha1_hash HashOfTorrent(const std::vector<char>& torrent)
{
    lt::torrent_info info(torrent, lt::from_span);
    return info.info_hashes().v1;
}
