#include "engine/ThreadAddTorrent.h"

#include "engine/BalloonSink.h"
#include "runtime/Text.h"

namespace {
constexpr size_t kLongestWholeName = 20;
constexpr size_t kCutNameLength = 17;
// The balloon text field: 256 characters with the terminator.
constexpr size_t kBalloonTextLength = 255;
}  // namespace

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
                                   StatusCallback callback, IBalloonSink* balloons)
    : Thread(ThreadKindAddTorrent),
      request(std::move(request)),
      engine(engine),
      callback(std::move(callback)),
      balloons(balloons)
{
}

uint32_t ThreadAddTorrent::Run()
{
    if (!request || !engine || !callback) return 0;
    std::string name;
    const boost::system::error_code error = engine->AddTorrent(*request, callback, name);
    // Failures are not reported: the page simply never sees the download.
    if (!error && !name.empty() && request->category == "outside" && balloons) {
        balloons->ShowBalloon(BalloonText(name, "added"));
    }
    return 0;
}
