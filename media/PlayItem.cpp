#include "media/PlayItem.h"

#include "media/MP3TagReader.h"
#include "media/TempFile.h"
#include "media/Thumbnail.h"
#include "media/VideoGrabber.h"
#include "runtime/Files.h"
#include "runtime/JsonText.h"
#include "runtime/Text.h"

#include <json/json.h>

#include <memory>
#include <sstream>

namespace {

// The file name without folder and extension. The extension is the text
// after the name's last ".", unless a blank follows that "." (then the name
// has no extension), as the shell's own path functions see it.
std::wstring DisplayName(const std::wstring& path)
{
    const size_t slash = path.find_last_of(L'/');
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of(L'.');
    if (dot != std::wstring::npos && name.find(L' ', dot) == std::wstring::npos) name.erase(dot);
    return name;
}

// Duration and cover picture from the ID3 tags. The picture goes through a
// temporary in-memory file, which is gone again when this returns or the
// process ends.
void ReadMp3(const std::wstring& path, Thread* thread, std::wstring& length, std::string& thumbnail,
             uint32_t& thumbnailWidth, uint32_t& thumbnailHeight)
{
    TagInfo info;
    CAudioMP3InfoTagReader reader;
    if (!thread || !reader.Open(path)) return;
    reader.SetOwner(thread);
    if (!reader.Read(info)) return;
    length = info.GetLengthText();

    const TagPicture* picture = info.Picture(0);
    if (!picture) return;
    // A picture that will not be decoded is not written out either.
    uint32_t declaredWidth = 0;
    uint32_t declaredHeight = 0;
    if (!CheckPicture(picture->bytes.data(), picture->Count(), declaredWidth, declaredHeight)) return;
    TemporaryFile pictureFile;
    if (!pictureFile.Create() || !pictureFile.Write(picture->bytes.data(), picture->Count())) return;

    std::vector<unsigned char> png;
    MakePngThumbnail(pictureFile.Path(), thumbnailWidth, thumbnailHeight, png);
    thumbnail = MakePngDataUrl(png);
}

// A frame from the middle of the video and its duration, when FFmpeg's
// libraries are there and the file opens.
void ReadVideo(const std::wstring& path, std::wstring& length, std::string& thumbnail, uint32_t& thumbnailWidth, uint32_t& thumbnailHeight)
{
    VideoGrabber grabber;
    LoadMediaFoundation(grabber);
    if (grabber.AllModulesLoaded() && OpenVideoReader(grabber, path) == VideoOk) {
        GrabVideoFrame(grabber, thumbnail, length, thumbnailWidth, thumbnailHeight);
    }
    FreeMediaFoundation(grabber);
}

}  // namespace

MediaTypeMap MakeMediaTypeMap()
{
    return MediaTypeMap{
        {L"mp3", L"audio"}, {L"wav", L"audio"}, {L"mp4", L"video"},
        {L"avi", L"video"}, {L"mpeg", L"video"}, {L"mpg", L"video"},
    };
}

std::wstring MediaExtensionOf(const std::wstring& path)
{
    const size_t dot = path.find_last_of(L'.');
    return dot == std::wstring::npos ? path : path.substr(dot + 1);
}

bool DecodesDetails(const std::wstring& path, const MediaTypeMap& types)
{
    const std::wstring extension = MediaExtensionOf(path);
    const auto found = types.find(extension);
    return found != types.end() && (extension == L"mp3" || found->second == L"video");
}

void ReadMediaDetails(const std::wstring& path, const MediaTypeMap& types, Thread* thread, MediaDetails& details)
{
    const std::wstring extension = MediaExtensionOf(path);
    const auto found = types.find(extension);
    if (found == types.end()) return;
    // Only a regular file is read: a pipe or a device named like a video
    // would hold the reader for as long as nobody writes to it.
    FileInformation info;
    if (!QueryFileInformation(path, info) || !info.isRegular) return;
    if (extension == L"mp3")
        ReadMp3(path, thread, details.length, details.thumbnail, details.thumbnailWidth, details.thumbnailHeight);
    if (found->second == L"video")
        ReadVideo(path, details.length, details.thumbnail, details.thumbnailWidth, details.thumbnailHeight);
}

int ComposePlayItem(const std::wstring& path, const MediaTypeMap& types, const MediaDetails& details,
                    std::wstring& item)
{
    const std::wstring extension = MediaExtensionOf(path);
    const auto found = types.find(extension);
    if (found == types.end()) return -1;
    const std::wstring& type = found->second;

    FileInformation info;
    const bool haveInfo = QueryFileInformation(path, info);

    Json::Value object(Json::objectValue);
    object["file"] = StringToUtf8(path);
    object["type"] = StringToUtf8(type);
    object["extension"] = StringToUtf8(extension);
    // The whole byte count: a JSON number holds sizes past 2 GiB exactly.
    object["size"] = Json::Int64(haveInfo && !info.isDirectory ? static_cast<int64_t>(info.size) : 0);
    object["length"] = StringToUtf8(details.length);
    if (!details.thumbnail.empty()) {
        object["thumbnail"] = details.thumbnail;
        object["thumbnailWidth"] = Json::UInt(details.thumbnailWidth);
        object["thumbnailHeight"] = Json::UInt(details.thumbnailHeight);
    }
    object["name"] = StringToUtf8(DisplayName(path));
    // Unknown and pre-1970 creation times read as 0, the oldest possible.
    const int64_t created = haveInfo && info.creationTime > 0 ? info.creationTime : 0;
    object["created"] = std::to_string(created);

    item = Utf8ToString(WriteCompactJson(object));
    return 0;
}

int BuildPlayItem(const std::wstring& path, const MediaTypeMap& types, Thread* thread, std::wstring& item)
{
    MediaDetails details;
    ReadMediaDetails(path, types, thread, details);
    return ComposePlayItem(path, types, details, item);
}
