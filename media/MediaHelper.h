// Decoding a downloaded file in a helper process of its own: an MP3 cover or
// a video frame that would take gigabytes or minutes can only take down the
// helper, which is held to hard limits and killed when it passes them.
#pragma once

#include "media/PlayItem.h"

#include <cstdint>
#include <functional>
#include <string>

// The helper executable's name; it is installed beside the program.
constexpr const char* kMediaHelperName = "orvotelm-media";

struct MediaHelperLimits {
    uint64_t addressSpace = uint64_t{512} << 20;
    unsigned cpuSeconds = 5;
    int deadlineMs = 5000;  // wall-clock, then the helper is killed
};

enum class MediaHelperOutcome {
    Done,     // details read (they may be empty: nothing in the file to show)
    Failed,   // the helper crashed, was killed at a limit or answered nonsense
    Stopped,  // `stopRequested` said so; the helper was killed
    NotStarted,  // no process, or the helper could not be run
};

// The helper beside the running executable.
std::string DefaultMediaHelperPath();

// Runs `helperPath` on `path` (an MP3 file or a video, see DecodesDetails)
// with the limits, no descriptor but its output inherited, and waits for it,
// asking `stopRequested` every few milliseconds.
MediaHelperOutcome RunMediaHelper(const std::string& helperPath, const std::wstring& path,
                                  const MediaHelperLimits& limits, const std::function<bool()>& stopRequested,
                                  MediaDetails& details);

// The helper's side: decodes `path` and writes the details to `out`. Returns
// the helper's exit status.
int MediaHelperMain(const std::string& path, int out);
