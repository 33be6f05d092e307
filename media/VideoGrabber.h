// One frame from the middle of a video, fitted into 130 by 130 pixels as a
// PNG data URL, and the video's duration text. FFmpeg decodes; its four
// libraries are loaded at run time for every video file, so the program
// runs without them and video items then get neither text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Results of the grabber's operations: 0 success, negative failure.
enum VideoStatus : int32_t {
    VideoOk = 0,
    VideoNotInitialized = -1,   // no reader, or a library missing
    VideoCannotOpen = -2,       // not a readable media file
    VideoNoVideoStream = -3,    // nothing to decode into a picture
    VideoUnexpected = -4,       // decoded format unusable
    VideoEndOfStream = -5,      // no frame before the end
    VideoDecodeFailed = -6,
    VideoNoDuration = -7,
    VideoSeekFailed = -8,
    VideoImageFailed = -9,      // temporary files, scaling or PNG encoding
};

struct FrameFormat {
    uint32_t width = 0;
    uint32_t height = 0;
};

// The libraries, in the order of VideoGrabber::modules.
enum VideoModule : int { ModuleAvFormat = 0, ModuleAvCodec = 1, ModuleSwScale = 2, ModuleAvUtil = 3, kVideoModuleCount = 4 };

// The file names LoadMediaFoundation opens: "libavformat.so.59",
// "libavcodec.so.59", "libswscale.so.6" and "libavutil.so.57" (the
// versions whose structure layouts the grabber was built against).
std::array<std::string, kVideoModuleCount> DefaultVideoLibraryNames();
// Replaces the names LoadMediaFoundation opens from now on; tests use it to
// make a library fail to load (a name that does not exist). Calling it with
// DefaultVideoLibraryNames() restores the normal behaviour.
void SetVideoLibraryNames(const std::array<std::string, kVideoModuleCount>& names);

struct VideoEntryPoints;
struct VideoReader;

// One per video file: built, libraries loaded, reader opened, one frame
// grabbed, everything released.
struct VideoGrabber {
    VideoGrabber();
    ~VideoGrabber();
    VideoGrabber(const VideoGrabber&) = delete;
    VideoGrabber& operator=(const VideoGrabber&) = delete;

    // dlopen handles, null when not loaded. A library counts as loaded only
    // with every entry point the grabber uses and the expected major version.
    std::array<void*, kVideoModuleCount> modules{};
    std::unique_ptr<VideoEntryPoints> entryPoints;
    std::unique_ptr<VideoReader> reader;
    FrameFormat format;

    bool AllModulesLoaded() const;
};

// Picture the frame is drawn into, at the thumbnail's size, before it is
// encoded: RGB, 3 bytes a pixel, rows without padding, zero (black) until
// something is drawn.
struct RenderTarget {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<unsigned char> rgb;
};

void LoadMediaFoundation(VideoGrabber& grabber);
void FreeMediaFoundation(VideoGrabber& grabber);

int32_t OpenVideoReader(VideoGrabber& grabber, const std::wstring& path);
// Fills `thumbnail` with a PNG data URL and `duration` with "%dh %dm %ds",
// "%dm %ds" or "%ds"; `width` and `height` receive the thumbnail's size.
// What is not reached stays as it was.
int32_t GrabVideoFrame(VideoGrabber& grabber, std::string& thumbnail, std::wstring& duration, uint32_t& width, uint32_t& height);

int32_t QuerySeekable(VideoGrabber& grabber, bool& seekable);
// Duration in 100-nanosecond units.
int32_t QueryVideoDuration(VideoGrabber& grabber, uint64_t& duration);
// Draws the frame at `position` (100-nanosecond units from the start) into
// `target`, scaled to the target's size; `position` becomes the time of the
// frame used.
int32_t RenderFrameAt(VideoGrabber& grabber, RenderTarget& target, int64_t& position);

// The greenish colour under a drawn frame.
constexpr unsigned char kFrameBackground[3] = {173, 255, 47};
// Draws a decoded frame (B, G, R, X bytes, rows of width x 4 bytes) into the
// target when `length` is exactly the target's height x width x 4; any
// other length leaves the target untouched.
void PaintFrame(RenderTarget& target, const unsigned char* bgrx, size_t length);

