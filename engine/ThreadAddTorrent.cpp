/*
 * Adds the torrent of one add request on its own thread. Run asks the engine to add it, shows an
 * "added" balloon for a successful add of category "outside", and turns any failure that needs a
 * row into a DownloadItem sent through the status callback and the engine log. `finished` runs on
 * every path.
 */
#include "engine/ThreadAddTorrent.h"

#include "engine/BalloonSink.h"
#include "engine/DownloadItem.h"
#include "runtime/Text.h"

#include <libtorrent/error_code.hpp>

#include <filesystem>

namespace lt = libtorrent;

namespace {
// A name longer than 20 bytes is cut to a 17-byte prefix plus "...".
constexpr size_t kLongestWholeName = 20;
constexpr size_t kCutNameLength = 17;
// The balloon text field: 256 characters with the terminator.
constexpr size_t kBalloonTextLength = 255;
}  // namespace

// A 30-byte name gives "Torrent " + its 17-byte prefix + "... added"; the wide text is then cut to
// 255 characters.
std::wstring BalloonText(const std::string& utf8Name, const char* verb)
{
    std::string name = utf8Name;
    if (name.size() > kLongestWholeName) {
        // Never end inside a multi-byte character.
        name = Utf8Prefix(name, kCutNameLength) + "...";
    }
    std::wstring text = Utf8ToString("Torrent " + name + " " + verb);
    if (text.size() > kBalloonTextLength) text.resize(kBalloonTextLength);
    return text;
}

ThreadAddTorrent::ThreadAddTorrent(std::shared_ptr<const AddRequest> request, TorrentEngine* engine,
                                   StatusCallback callback, IBalloonSink* balloons, std::function<void()> finished)
    : Thread(ThreadKindAddTorrent),
      request(std::move(request)),
      engine(engine),
      callback(std::move(callback)),
      balloons(balloons),
      finished(std::move(finished))
{
}

std::string AddFailureText(const AddRequest& request, const boost::system::error_code& error)
{
    // A duplicate gives no row, since the torrent is already listed.
    if (!error || (error.category() == lt::libtorrent_category() && error.value() == kErrorDuplicateTorrent))
        return std::string();
    // The text follows the request's form: a magnet link, then an http(s) link, then a system or
    // generic error (the file could not be read). Any other error means the bytes were no torrent.
    if (request.id.rfind("magnet:", 0) == 0) return "Not a valid magnet link: " + error.message();
    if (request.id.rfind("http://", 0) == 0 || request.id.rfind("https://", 0) == 0)
        return "The link did not give a torrent file";
    if (error.category() == boost::system::system_category() || error.category() == boost::system::generic_category())
        return "Cannot read the torrent file: " + error.message();
    return "Not a torrent file: " + error.message();
}

uint32_t ThreadAddTorrent::Run()
{
    // Nothing is added, but `finished` still runs so the owner is told the add is over.
    if (!request || !engine || !callback) {
        if (finished) finished();
        return 0;
    }
    std::string name;
    const boost::system::error_code error = engine->AddTorrent(*request, callback, name);
    if (!error && !name.empty() && request->category == "outside" && balloons) {
        balloons->ShowBalloon(BalloonText(name, "added"));
    }
    const std::string failure = AddFailureText(*request, error);
    if (!failure.empty()) {
        // The row tells what went wrong; the page keeps no such row.
        DownloadItem item;
        item.id = request->number;
        item.category = request->category;
        item.folder = request->folder;
        // A link row keeps the whole link as its name; a file row shows only the file name of the
        // path.
        const bool link = request->id.find("://") != std::string::npos || request->id.rfind("magnet:", 0) == 0;
        if (link) item.url = request->id;
        item.name = link ? request->id : std::filesystem::path(request->id).filename().string();
        item.error = failure;
        callback(DownloadItemsText(item).c_str());
        engine->Log("add failed: " + request->id + ": " + failure);
    }
    if (finished) finished();
    return 0;
}
