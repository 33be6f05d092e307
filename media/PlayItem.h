// Play items: a finished download's audio or video file described for the
// play tab as JSON, with a duration text and a PNG thumbnail where possible.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class Thread;

// File extension (matched exactly, case included) -> "audio" or "video".
using MediaTypeMap = std::map<std::wstring, std::wstring>;

// The program's six media extensions: mp3, wav (audio); mp4, avi, mpeg, mpg (video).
MediaTypeMap MakeMediaTypeMap();

// The text after the path's last "." (the whole path when it has none): the
// key a file is looked up by in a MediaTypeMap.
std::wstring MediaExtensionOf(const std::wstring& path);

// What decoding a file gives its play item; empty when nothing was read.
struct MediaDetails {
    std::wstring length;
    std::string thumbnail;  // a PNG data URL
    uint32_t thumbnailWidth = 0;
    uint32_t thumbnailHeight = 0;
};

// True for the kinds whose items carry decoded details (MP3 and video);
// other items are built from the file's name and size alone.
bool DecodesDetails(const std::wstring& path, const MediaTypeMap& types);
// Decodes the duration and thumbnail of a regular file of one of `types`;
// anything else (a pipe named .mp4, say) is not opened. `thread` as below.
void ReadMediaDetails(const std::wstring& path, const MediaTypeMap& types, Thread* thread, MediaDetails& details);
// The PlayItem JSON text of `path` with `details`; -1 when the extension is
// not in `types` (`item` untouched).
int ComposePlayItem(const std::wstring& path, const MediaTypeMap& types, const MediaDetails& details,
                    std::wstring& item);

// Decodes and composes in the calling thread.
// 0 and `item` set to the PlayItem JSON text; -1 when the extension is not in
// `types` (`item` untouched). `thread` is the calling worker, whose stop flag
// ends a long MP3 scan early; it may be null.
int BuildPlayItem(const std::wstring& path, const MediaTypeMap& types, Thread* thread, std::wstring& item);
