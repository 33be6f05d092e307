// Decoding a downloaded file in a helper process of its own: an MP3 cover or
// a video frame that would take gigabytes or minutes can only take down the
// helper, which is held to hard limits, confined to reading files and
// writing its answer, and killed when it passes a limit or breaks a rule.
#pragma once

#include "media/PlayItem.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The helper executable's name; it is installed beside the program.
constexpr const char* kMediaHelperName = "orvotelm-media";
// Written into every answer; an answer of another number comes from a
// helper of another build and is not taken.
constexpr unsigned kMediaHelperVersion = 2;

struct MediaHelperLimits {
    uint64_t addressSpace = uint64_t{512} << 20;
    unsigned cpuSeconds = 5;
    // Wall-clock, then the helper is killed. Longer than the CPU limit, and
    // stretched up to four times while the helper keeps computing: a decode
    // that spins is stopped by the CPU limit, however busy the machine, and
    // the clock stops one that waits (on a disk waking up, say).
    int deadlineMs = 8000;
    // Most processes and threads of the user, counted over the ones running
    // when the helper starts; most open descriptors.
    unsigned extraTasks = 64;
    unsigned openFiles = 64;
};

enum class MediaHelperOutcome {
    Done,      // details read (they may be empty: nothing in the file to show)
    Failed,    // the helper ended on its own without an answer: it crashed, met
               // its memory or file limits, broke a rule, answered nonsense
    OutOfCpu,  // stopped at its CPU limit: it needs more than the limits allowed
    TimedOut,  // killed at the wall-clock limit: it may well succeed another time
    Stopped,   // `stopRequested` said so; the helper was killed
    NotStarted,  // no process, the helper could not be run or confined, or it
                 // is of another build
};

// The helper beside the running executable.
std::string DefaultMediaHelperPath();

// Runs `helperPath` with `arguments` under the limits, with no descriptor but
// its output inherited and only the environment it needs, and waits for it,
// asking `stopRequested` every few milliseconds. `answer` receives what it
// wrote (at most 1 MiB).
MediaHelperOutcome RunMediaHelperCommand(const std::string& helperPath, const std::vector<std::string>& arguments,
                                         const MediaHelperLimits& limits,
                                         const std::function<bool()>& stopRequested, std::string& answer);

// Runs the helper on `path` (an MP3 file or a video, see DecodesDetails).
MediaHelperOutcome RunMediaHelper(const std::string& helperPath, const std::wstring& path,
                                  const MediaHelperLimits& limits, const std::function<bool()>& stopRequested,
                                  MediaDetails& details);

// The helper's side, `arguments` as given after the program name: confines
// itself, decodes the file and writes the details to `out`. Returns the
// helper's exit status. Besides a path it takes "--probe <what> [path]",
// which tests use to show what the confinement stops; the program never
// passes more than a path.
int MediaHelperMain(const std::vector<std::string>& arguments, int out);
