#include "media/VideoGrabber.h"

#include "media/DurationText.h"
#include "media/Thumbnail.h"
#include "runtime/Files.h"
#include "runtime/Text.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

// Every FFmpeg function the grabber calls, per library. Each is called only
// through the pointer looked up in the loaded library.
#define ORVO_AVFORMAT_ENTRIES(X) \
    X(avformat_version) X(avformat_open_input) X(avformat_find_stream_info) X(avformat_close_input) X(av_read_frame) X(av_seek_frame)
#define ORVO_AVCODEC_ENTRIES(X)                                                                                                     \
    X(avcodec_version) X(avcodec_find_decoder) X(avcodec_alloc_context3) X(avcodec_free_context) X(avcodec_parameters_to_context) \
    X(avcodec_open2) X(avcodec_send_packet) X(avcodec_receive_frame) X(avcodec_flush_buffers) X(av_packet_alloc) X(av_packet_free) \
    X(av_packet_unref)
#define ORVO_SWSCALE_ENTRIES(X) X(swscale_version) X(sws_getContext) X(sws_scale) X(sws_freeContext)
#define ORVO_AVUTIL_ENTRIES(X) X(avutil_version) X(av_frame_alloc) X(av_frame_free) X(av_dict_set) X(av_dict_free) X(av_log_set_level)

struct VideoEntryPoints {
#define ORVO_DECLARE_ENTRY(name) decltype(&::name) name = nullptr;
    ORVO_AVFORMAT_ENTRIES(ORVO_DECLARE_ENTRY)
    ORVO_AVCODEC_ENTRIES(ORVO_DECLARE_ENTRY)
    ORVO_SWSCALE_ENTRIES(ORVO_DECLARE_ENTRY)
    ORVO_AVUTIL_ENTRIES(ORVO_DECLARE_ENTRY)
#undef ORVO_DECLARE_ENTRY
};

// The open file and its decoder.
struct VideoReader {
    const VideoEntryPoints* api = nullptr;
    AVFormatContext* container = nullptr;
    AVCodecContext* decoder = nullptr;
    AVPacket* packet = nullptr;
    int streamIndex = -1;
    bool draining = false;

    ~VideoReader()
    {
        if (packet) api->av_packet_free(&packet);
        if (decoder) api->avcodec_free_context(&decoder);
        if (container) api->avformat_close_input(&container);
    }
};

namespace {

constexpr int64_t kUnitsPerSecond = 10000000;  // 100-nanosecond units
// Frames larger than this are refused rather than allocated.
constexpr uint32_t kMaxFrameSide = 8192;
// Packets read for one frame at most. A stream that never gives a frame (one
// without a key frame, say) would otherwise be read to its end, however long
// the file, at every start of the status loop.
constexpr int kMaxPacketsPerFrame = 2000;

// Demuxers of plain media files. Playlist and concatenation formats, which
// would open further files or addresses named inside a downloaded file, are
// left out.
constexpr const char* kContainerFormats =
    "mov,mp4,m4a,3gp,3g2,mj2,avi,mpeg,mpegts,mpegvideo,m4v,h264,hevc,matroska,webm,flv,asf,ogg,rm,nut,mxf,dv,yuv4mpegpipe";

std::mutex namesLock;
std::array<std::string, kVideoModuleCount> libraryNames = DefaultVideoLibraryNames();

std::array<std::string, kVideoModuleCount> CurrentLibraryNames()
{
    std::lock_guard<std::mutex> hold(namesLock);
    return libraryNames;
}

template <typename Function>
bool LookUp(void* module, const char* name, Function& entry)
{
    entry = reinterpret_cast<Function>(::dlsym(module, name));
    return entry != nullptr;
}

// Opens one library and looks up its entry points; null (and the entry
// points of the library null) when it is missing, lacks an entry point or
// has another major version than the headers the grabber was built with.
void* LoadModule(int which, const std::string& name, VideoEntryPoints& api)
{
    // Kept in memory once loaded: some of FFmpeg's dependencies allocate at
    // load time and never free it, so unloading them after every video file
    // would leak a little each time.
    void* module = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!module) return nullptr;
    bool ok = true;
    unsigned expectedMajor = 0;
    unsigned version = 0;
#define ORVO_LOOK_UP(entry) ok = LookUp(module, #entry, api.entry) && ok;
    switch (which) {
    case ModuleAvFormat:
        ORVO_AVFORMAT_ENTRIES(ORVO_LOOK_UP)
        expectedMajor = LIBAVFORMAT_VERSION_MAJOR;
        if (ok) version = api.avformat_version();
        break;
    case ModuleAvCodec:
        ORVO_AVCODEC_ENTRIES(ORVO_LOOK_UP)
        expectedMajor = LIBAVCODEC_VERSION_MAJOR;
        if (ok) version = api.avcodec_version();
        break;
    case ModuleSwScale:
        ORVO_SWSCALE_ENTRIES(ORVO_LOOK_UP)
        expectedMajor = LIBSWSCALE_VERSION_MAJOR;
        if (ok) version = api.swscale_version();
        break;
    default:
        ORVO_AVUTIL_ENTRIES(ORVO_LOOK_UP)
        expectedMajor = LIBAVUTIL_VERSION_MAJOR;
        if (ok) version = api.avutil_version();
        break;
    }
#undef ORVO_LOOK_UP
    if (ok && (version >> 16) == expectedMajor) return module;
    ::dlclose(module);
    return nullptr;
}

void ClearEntryPoints(int which, VideoEntryPoints& api)
{
#define ORVO_CLEAR(entry) api.entry = nullptr;
    switch (which) {
    case ModuleAvFormat: ORVO_AVFORMAT_ENTRIES(ORVO_CLEAR) break;
    case ModuleAvCodec: ORVO_AVCODEC_ENTRIES(ORVO_CLEAR) break;
    case ModuleSwScale: ORVO_SWSCALE_ENTRIES(ORVO_CLEAR) break;
    default: ORVO_AVUTIL_ENTRIES(ORVO_CLEAR) break;
    }
#undef ORVO_CLEAR
}

// 100-nanosecond units <-> the stream's time base, without overflow.
int64_t ToStreamTime(int64_t units, AVRational base)
{
    if (base.num <= 0 || base.den <= 0) return units;
    return static_cast<int64_t>(static_cast<__int128>(units) * base.den / (static_cast<__int128>(base.num) * kUnitsPerSecond));
}

int64_t FromStreamTime(int64_t time, AVRational base)
{
    if (base.num <= 0 || base.den <= 0) return time;
    return static_cast<int64_t>(static_cast<__int128>(time) * base.num * kUnitsPerSecond / base.den);
}

AVStream* Stream(const VideoReader& reader)
{
    return reader.container->streams[reader.streamIndex];
}

// The next decoded frame of the video stream into `frame`: VideoOk,
// VideoEndOfStream, or a failure.
int32_t ReadSample(VideoGrabber& grabber, AVFrame* frame)
{
    VideoReader& reader = *grabber.reader;
    const VideoEntryPoints& api = *grabber.entryPoints;
    for (int packets = 0;; ++packets) {
        const int received = api.avcodec_receive_frame(reader.decoder, frame);
        if (received == 0) return VideoOk;
        if (received == AVERROR_EOF) return VideoEndOfStream;
        if (received != AVERROR(EAGAIN)) return VideoDecodeFailed;
        if (reader.draining) return VideoEndOfStream;
        if (packets >= kMaxPacketsPerFrame) return VideoDecodeFailed;

        const int read = api.av_read_frame(reader.container, reader.packet);
        if (read < 0) {
            // End of the file (or an unreadable rest): let the decoder give
            // out what it still holds.
            reader.draining = true;
            if (api.avcodec_send_packet(reader.decoder, nullptr) < 0) return VideoEndOfStream;
            continue;
        }
        if (reader.packet->stream_index == reader.streamIndex) {
            const int sent = api.avcodec_send_packet(reader.decoder, reader.packet);
            // A damaged packet is skipped like the decoders of players do.
            (void)sent;
        }
        api.av_packet_unref(reader.packet);
    }
}

int32_t ReadFrameFormat(VideoGrabber& grabber)
{
    const AVCodecContext* decoder = grabber.reader->decoder;
    if (decoder->width <= 0 || decoder->height <= 0) return VideoUnexpected;
    if (static_cast<uint32_t>(decoder->width) > kMaxFrameSide || static_cast<uint32_t>(decoder->height) > kMaxFrameSide) return VideoUnexpected;
    grabber.format.width = static_cast<uint32_t>(decoder->width);
    grabber.format.height = static_cast<uint32_t>(decoder->height);
    return VideoOk;
}

// The first video stream that is a moving picture (not a cover picture),
// with its decoder opened.
int32_t SelectVideoOutput(VideoGrabber& grabber)
{
    VideoReader& reader = *grabber.reader;
    const VideoEntryPoints& api = *grabber.entryPoints;
    for (unsigned i = 0; i < reader.container->nb_streams; ++i) {
        const AVStream* stream = reader.container->streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            reader.streamIndex = static_cast<int>(i);
            break;
        }
    }
    if (reader.streamIndex < 0) return VideoNoVideoStream;
    const AVCodecParameters* parameters = Stream(reader)->codecpar;
    const AVCodec* codec = api.avcodec_find_decoder(parameters->codec_id);
    if (!codec) return VideoNoVideoStream;
    reader.decoder = api.avcodec_alloc_context3(codec);
    if (!reader.decoder) return VideoDecodeFailed;
    if (api.avcodec_parameters_to_context(reader.decoder, parameters) < 0) return VideoDecodeFailed;
    if (api.avcodec_open2(reader.decoder, codec, nullptr) < 0) return VideoNoVideoStream;
    reader.packet = api.av_packet_alloc();
    if (!reader.packet) return VideoDecodeFailed;
    return ReadFrameFormat(grabber);
}

// Converts the frame to B, G, R, X bytes scaled to the target's size and
// draws it.
int32_t DrawSample(VideoGrabber& grabber, const AVFrame* frame, RenderTarget& target)
{
    const VideoEntryPoints& api = *grabber.entryPoints;
    if (frame->width <= 0 || frame->height <= 0 || frame->width > static_cast<int>(kMaxFrameSide) ||
        frame->height > static_cast<int>(kMaxFrameSide)) {
        return VideoUnexpected;
    }
    if (target.width == 0 || target.height == 0) return VideoUnexpected;
    const int targetWidth = static_cast<int>(target.width);
    const int targetHeight = static_cast<int>(target.height);
    SwsContext* scaler = api.sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), targetWidth, targetHeight,
                                            AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!scaler) return VideoUnexpected;
    const int pitch = targetWidth * 4;
    std::vector<unsigned char> bgrx(static_cast<size_t>(pitch) * static_cast<size_t>(targetHeight));
    uint8_t* planes[4] = {bgrx.data(), nullptr, nullptr, nullptr};
    int pitches[4] = {pitch, 0, 0, 0};
    const int rows = api.sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, pitches);
    api.sws_freeContext(scaler);
    if (rows != targetHeight) return VideoUnexpected;
    PaintFrame(target, bgrx.data(), bgrx.size());
    return VideoOk;
}

// The target's picture as the bytes of a PNG file.
bool EncodeRgbPng(const RenderTarget& target, std::vector<unsigned char>& png)
{
    GdkPixbuf* image = gdk_pixbuf_new_from_data(target.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, static_cast<int>(target.width),
                                                static_cast<int>(target.height), static_cast<int>(target.width * 3), nullptr, nullptr);
    if (!image) return false;
    gchar* buffer = nullptr;
    gsize size = 0;
    const bool saved = gdk_pixbuf_save_to_buffer(image, &buffer, &size, "png", nullptr, nullptr) && buffer && size > 0;
    if (saved) png.assign(reinterpret_cast<unsigned char*>(buffer), reinterpret_cast<unsigned char*>(buffer) + size);
    g_free(buffer);
    g_object_unref(image);
    return saved;
}

}  // namespace

std::array<std::string, kVideoModuleCount> DefaultVideoLibraryNames()
{
    return {"libavformat.so.59", "libavcodec.so.59", "libswscale.so.6", "libavutil.so.57"};
}

void SetVideoLibraryNames(const std::array<std::string, kVideoModuleCount>& names)
{
    std::lock_guard<std::mutex> hold(namesLock);
    libraryNames = names;
}

VideoGrabber::VideoGrabber() : entryPoints(std::make_unique<VideoEntryPoints>()) {}

VideoGrabber::~VideoGrabber()
{
    FreeMediaFoundation(*this);
}

bool VideoGrabber::AllModulesLoaded() const
{
    for (void* module : modules) {
        if (!module) return false;
    }
    return true;
}

void PaintFrame(RenderTarget& target, const unsigned char* bgrx, size_t length)
{
    const size_t pitch = size_t{target.width} * 4;
    if (!bgrx || length != size_t{target.height} * pitch || target.rgb.size() != size_t{target.width} * target.height * 3) return;
    // The background first, then the frame over all of it, its fourth byte
    // ignored.
    for (size_t i = 0; i < target.rgb.size(); i += 3) std::memcpy(&target.rgb[i], kFrameBackground, 3);
    for (size_t pixel = 0, count = size_t{target.width} * target.height; pixel < count; ++pixel) {
        target.rgb[pixel * 3] = bgrx[pixel * 4 + 2];
        target.rgb[pixel * 3 + 1] = bgrx[pixel * 4 + 1];
        target.rgb[pixel * 3 + 2] = bgrx[pixel * 4];
    }
}

void LoadMediaFoundation(VideoGrabber& grabber)
{
    FreeMediaFoundation(grabber);
    const std::array<std::string, kVideoModuleCount> names = CurrentLibraryNames();
    for (int which = 0; which < kVideoModuleCount; ++which) {
        grabber.modules[which] = LoadModule(which, names[which], *grabber.entryPoints);
        if (!grabber.modules[which]) ClearEntryPoints(which, *grabber.entryPoints);
    }
    // FFmpeg needs no start; it is only kept from writing to stderr.
    if (grabber.entryPoints->av_log_set_level) grabber.entryPoints->av_log_set_level(AV_LOG_QUIET);
}

void FreeMediaFoundation(VideoGrabber& grabber)
{
    grabber.reader.reset();
    for (int which = 0; which < kVideoModuleCount; ++which) {
        if (grabber.modules[which]) ::dlclose(grabber.modules[which]);
        grabber.modules[which] = nullptr;
        ClearEntryPoints(which, *grabber.entryPoints);
    }
}

int32_t OpenVideoReader(VideoGrabber& grabber, const std::wstring& path)
{
    grabber.reader.reset();
    if (!grabber.AllModulesLoaded()) return VideoNotInitialized;
    const VideoEntryPoints& api = *grabber.entryPoints;
    // A pipe or device named like a video would hold the opening forever.
    struct stat st {};
    if (::stat(ToNativePath(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return VideoCannotOpen;
    auto reader = std::make_unique<VideoReader>();
    reader->api = &api;

    // Local files only, and only plain media containers: a downloaded file
    // must not make the grabber open other files or network addresses.
    AVDictionary* options = nullptr;
    api.av_dict_set(&options, "protocol_whitelist", "file", 0);
    api.av_dict_set(&options, "format_whitelist", kContainerFormats, 0);
    const std::string url = "file:" + ToNativePath(path);
    const int opened = api.avformat_open_input(&reader->container, url.c_str(), nullptr, &options);
    api.av_dict_free(&options);
    if (opened < 0) {
        reader->container = nullptr;
        return VideoCannotOpen;
    }
    if (api.avformat_find_stream_info(reader->container, nullptr) < 0) return VideoCannotOpen;
    grabber.reader = std::move(reader);
    const int32_t selected = SelectVideoOutput(grabber);
    if (selected != VideoOk) grabber.reader.reset();
    return selected;
}

int32_t QuerySeekable(VideoGrabber& grabber, bool& seekable)
{
    seekable = false;
    if (!grabber.reader) return VideoNotInitialized;
    const AVFormatContext* container = grabber.reader->container;
    seekable = container->pb && (container->pb->seekable & AVIO_SEEKABLE_NORMAL) && !(container->iformat->flags & AVFMT_NOTIMESTAMPS);
    return VideoOk;
}

int32_t QueryVideoDuration(VideoGrabber& grabber, uint64_t& duration)
{
    if (!grabber.reader) return VideoNotInitialized;
    const int64_t microseconds = grabber.reader->container->duration;
    if (microseconds == AV_NOPTS_VALUE || microseconds < 0) return VideoNoDuration;
    // Past what the units hold: the largest count, which no text shows.
    duration = microseconds > INT64_MAX / 10 ? UINT64_MAX : static_cast<uint64_t>(microseconds) * 10;
    return VideoOk;
}

int32_t RenderFrameAt(VideoGrabber& grabber, RenderTarget& target, int64_t& position)
{
    bool seekable = false;
    int32_t status = QuerySeekable(grabber, seekable);
    if (status != VideoOk) return status;
    VideoReader& reader = *grabber.reader;
    const VideoEntryPoints& api = *grabber.entryPoints;
    const AVStream* stream = Stream(reader);
    const int64_t start = stream->start_time != AV_NOPTS_VALUE ? FromStreamTime(stream->start_time, stream->time_base) : 0;

    if (seekable && position > 0) {
        if (api.av_seek_frame(reader.container, reader.streamIndex, ToStreamTime(start + position, stream->time_base), AVSEEK_FLAG_BACKWARD) < 0) {
            return VideoSeekFailed;
        }
        api.avcodec_flush_buffers(reader.decoder);
        reader.draining = false;
    }

    AVFrame* held = api.av_frame_alloc();
    AVFrame* next = api.av_frame_alloc();
    if (!held || !next) {
        api.av_frame_free(&held);
        api.av_frame_free(&next);
        return VideoDecodeFailed;
    }
    bool holding = false;
    int skipped = 0;
    for (;;) {
        status = ReadSample(grabber, next);
        if (status == VideoEndOfStream) {
            status = VideoOk;
            break;
        }
        if (status != VideoOk) break;
        std::swap(held, next);
        holding = true;
        const int64_t stamp = held->best_effort_timestamp != AV_NOPTS_VALUE ? held->best_effort_timestamp : held->pts;
        if (stamp != AV_NOPTS_VALUE) {
            const int64_t time = FromStreamTime(stamp, stream->time_base) - start;
            // Up to 10 frames more than a second before the target are dropped.
            if (skipped < 10 && time + kUnitsPerSecond < position) {
                ++skipped;
                continue;
            }
            position = time;
        }
        break;
    }
    if (status == VideoOk) status = holding ? DrawSample(grabber, held, target) : VideoEndOfStream;
    api.av_frame_free(&held);
    api.av_frame_free(&next);
    return status;
}

int32_t GrabVideoFrame(VideoGrabber& grabber, std::string& thumbnail, std::wstring& duration, uint32_t& width, uint32_t& height)
{
    bool seekable = false;
    int32_t status = QuerySeekable(grabber, seekable);
    if (status != VideoOk) return status;
    int64_t position = 0;
    if (seekable) {
        uint64_t length = 0;
        status = QueryVideoDuration(grabber, length);
        std::wstring text = FormatDurationText(static_cast<int64_t>(length / kUnitsPerSecond));
        if (status != VideoOk) {
            duration = text;
            return status;
        }
        // A duration too large for a text is none: the text stays as it was
        // and the first frame is shown, as for a source that cannot seek.
        if (!text.empty()) {
            duration = std::move(text);
            position = static_cast<int64_t>(length / 2);
        }
    }

    FitThumbnailSize(grabber.format.width, grabber.format.height, width, height);
    if (width == 0 || height == 0) return VideoImageFailed;
    // The frame is scaled to the thumbnail's size as it is converted, so no
    // picture of the frame's own size exists besides the decoder's.
    RenderTarget target;
    target.width = width;
    target.height = height;
    target.rgb.assign(size_t{width} * height * 3, 0);
    status = RenderFrameAt(grabber, target, position);
    if (status != VideoOk) return status;

    std::vector<unsigned char> png;
    if (!EncodeRgbPng(target, png)) return VideoImageFailed;
    thumbnail = MakePngDataUrl(png);
    return thumbnail.empty() ? VideoImageFailed : VideoOk;
}
