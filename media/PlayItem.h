// Play items: a finished download's audio or video file described for the
// play tab as JSON, with a duration text and a PNG thumbnail where possible.
#pragma once

#include <map>
#include <string>

class Thread;

// File extension (matched exactly, case included) -> "audio" or "video".
using MediaTypeMap = std::map<std::wstring, std::wstring>;

// The program's six media extensions: mp3, wav (audio); mp4, avi, mpeg, mpg (video).
MediaTypeMap MakeMediaTypeMap();

// 0 and `item` set to the PlayItem JSON text; -1 when the extension is not in
// `types` (`item` untouched). `thread` is the calling worker, whose stop flag
// ends a long MP3 scan early; it may be null.
int BuildPlayItem(const std::wstring& path, const MediaTypeMap& types, Thread* thread, std::wstring& item);
