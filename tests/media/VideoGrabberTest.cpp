/*
 * Tests the video half of BuildPlayItem: duration text, painting a decoded frame into an RGB
 * target, loading the FFmpeg libraries, and picking a frame to render. Clips are made on the spot
 * with FFmpeg in a ScratchFolder. Each grabber follows the same order: LoadMediaFoundation, then
 * OpenVideoReader, then queries or RenderFrameAt, then FreeMediaFoundation. The VideoTest fixture
 * restores the library names after each test, so that replacing them cannot affect later tests.
 */
#include "MediaFixtures.h"

#include "media/PlayItem.h"
#include "media/VideoGrabber.h"
#include "media/DurationText.h"
#include "runtime/Text.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

std::wstring W(const std::string& text) { return Utf8ToString(text); }

// Restores the real library names whatever a test did.
class VideoTest : public ::testing::Test {
protected:
    // Runs even when an assertion stops a test early, so changed library names never reach the
    // next test.
    void TearDown() override { SetVideoLibraryNames(DefaultVideoLibraryNames()); }
    ScratchFolder folder;
};

TEST(VideoDurationTest, TextForms)
{
    // 3725 s is 1 h, 2 min and 5 s. INT32_MAX, 2147483647 s, is 596523 h with 847 s left over,
    // which is 14 min 7 s. Units below an hour are shown only once a larger unit exists, so 59
    // gives "59s".
    const std::pair<int64_t, const wchar_t*> cases[] = {
        {3725, L"1h 2m 5s"}, {3600, L"1h 0m 0s"}, {65, L"1m 5s"}, {59, L"59s"}, {0, L"0s"}, {INT32_MAX, L"596523h 14m 7s"},
        // Negative or past 32 bits: no duration rather than a text with "-".
        {-1, L""}, {-3725, L""}, {int64_t{INT32_MAX} + 1, L""}, {INT64_MIN, L""}, {INT64_MAX, L""},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(FormatDurationText(seconds), text) << seconds;
}

TEST(PaintFrameTest, DrawsOnlyAFrameOfTheTargetsSize)
{
    RenderTarget target;
    target.width = 2;
    target.height = 2;
    // The target holds 3 bytes per pixel, so a 2 by 2 target is 12 bytes.
    target.rgb.assign(12, 0);
    // B, G, R, X per pixel.
    const std::vector<unsigned char> frame = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0};
    // A 2 by 2 frame needs 16 bytes at 4 per pixel. A length of 12 does not match, so nothing is
    // painted.
    PaintFrame(target, frame.data(), frame.size() - 4);
    EXPECT_EQ(target.rgb, std::vector<unsigned char>(12, 0)) << "a buffer of another length leaves the picture unpainted";
    PaintFrame(target, frame.data(), frame.size());
    // Each BGRX pixel becomes R, G, B and the fourth byte is dropped, so the first pixel 1, 2, 3
    // becomes 3, 2, 1.
    EXPECT_EQ(target.rgb, (std::vector<unsigned char>{3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10}));
}

TEST_F(VideoTest, RealVideosGiveThumbnailAndDuration)
{
    struct Case {
        const char* file;
        const char* source;
        const char* codec;
        int width, height;
        const char* length;
    } cases[] = {
        {"landscape.mp4", "testsrc=size=320x240:rate=2:duration=65", "-c:v mpeg4", 130, 97, "1m 5s"},
        {"portrait.avi", "testsrc=size=240x320:rate=10:duration=3", "-c:v mpeg4", 97, 130, "3s"},
        {"square.mpg", "testsrc=size=128x128:rate=25:duration=2", "-c:v mpeg2video", 130, 130, "2s"},
        {"long.mp4", "testsrc=size=64x48:rate=1:duration=3725", "-c:v mpeg4", 130, 97, "1h 2m 5s"},
    };
    for (const Case& c : cases) {
        const std::string path = folder.File(c.file);
        ASSERT_TRUE(RunFfmpeg(std::string("-f lavfi -i ") + c.source + " " + c.codec + " '" + path + "'")) << c.file;
        std::wstring item;
        // Unlike MP3 tags, a video gets its thumbnail and duration with a null thread.
        ASSERT_EQ(BuildPlayItem(W(path), MakeMediaTypeMap(), nullptr, item), 0) << c.file;
        bool compact = false;
        EXPECT_EQ(KeysInTextOrder(item, compact), (std::vector<std::string>{"created", "extension", "file", "length", "name", "size", "thumbnail",
                                                                            "thumbnailHeight", "thumbnailWidth", "type"}))
            << c.file;
        const Json::Value root = ParseItem(item);
        EXPECT_EQ(root["type"].asString(), "video");
        EXPECT_EQ(root["length"].asString(), c.length) << c.file;
        EXPECT_EQ(root["thumbnailWidth"].asInt(), c.width) << c.file;
        EXPECT_EQ(root["thumbnailHeight"].asInt(), c.height) << c.file;
        int width = 0, height = 0;
        ASSERT_TRUE(DecodePngDataUrl(root["thumbnail"].asString(), width, height)) << c.file;
        EXPECT_EQ(width, c.width) << c.file;
        EXPECT_EQ(height, c.height) << c.file;
        // The clip is read through one temporary file and the frame through another, and both must
        // be removed.
        EXPECT_TRUE(std::filesystem::is_empty(folder.File("tmp"))) << "both temporary files are deleted: " << c.file;
    }
}

TEST_F(VideoTest, FilesWithoutAPictureGiveNeither)
{
    // Audio only, AAC audio with a PNG attached picture, 5000 bytes of filler, and an empty file.
    // None of these has a video frame to grab, so none gets a thumbnail or a length.
    struct Case {
        const char* file;
        std::string make;
    } cases[] = {
        {"audio-only.mp4", "-f lavfi -i sine=frequency=440:duration=2 -c:a aac"},
        {"cover-only.mp4", ""},
        {"garbage.avi", ""},
        {"empty.mpeg", ""},
    };
    WritePngImage(folder.File("cover.png"), 50, 50);
    for (const Case& c : cases) {
        const std::string path = folder.File(c.file);
        // The cover-only clip needs two inputs, so it has its own command. Cases with an empty
        // make are written directly.
        if (std::string(c.file) == "cover-only.mp4") {
            ASSERT_TRUE(RunFfmpeg("-f lavfi -i sine=duration=2 -i '" + folder.File("cover.png") +
                                  "' -map 0:a -map 1:v -c:a aac -c:v png -disposition:v attached_pic '" + path + "'"));
        } else if (!c.make.empty()) {
            ASSERT_TRUE(RunFfmpeg(c.make + " '" + path + "'")) << c.file;
        } else if (std::string(c.file) == "garbage.avi") {
            WriteBytes(path, std::vector<unsigned char>(5000, 0x5A));
        } else {
            WriteBytes(path, {});
        }
        std::wstring item;
        ASSERT_EQ(BuildPlayItem(W(path), MakeMediaTypeMap(), nullptr, item), 0) << c.file;
        bool compact = false;
        EXPECT_EQ(KeysInTextOrder(item, compact), (std::vector<std::string>{"created", "extension", "file", "length", "name", "size", "type"}))
            << c.file;
        EXPECT_EQ(ParseItem(item)["length"].asString(), "") << c.file;
        EXPECT_TRUE(std::filesystem::is_empty(folder.File("tmp"))) << c.file;
    }
}

TEST_F(VideoTest, MissingLibraryGivesNeither)
{
    const std::string path = folder.File("clip.mp4");
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i testsrc=size=160x120:rate=10:duration=2 -c:v mpeg4 '" + path + "'"));

    {
        // With the default names every module loads, and FreeMediaFoundation then sets each handle
        // back to null.
        VideoGrabber grabber;
        LoadMediaFoundation(grabber);
        EXPECT_TRUE(grabber.AllModulesLoaded()) << "FFmpeg's libraries are installed here";
        FreeMediaFoundation(grabber);
        for (void* module : grabber.modules) EXPECT_EQ(module, nullptr);
    }
    // Each module name is replaced in turn with one that cannot load. That slot stays null, every
    // reader call refuses with VideoNotInitialized, and the item falls back to seven keys with no
    // length.
    for (int missing = 0; missing < kVideoModuleCount; ++missing) {
        auto names = DefaultVideoLibraryNames();
        names[missing] = "libmissing-" + std::to_string(missing) + ".so.1";
        SetVideoLibraryNames(names);
        VideoGrabber grabber;
        LoadMediaFoundation(grabber);
        EXPECT_EQ(grabber.modules[missing], nullptr);
        EXPECT_FALSE(grabber.AllModulesLoaded());
        EXPECT_EQ(OpenVideoReader(grabber, W(path)), VideoNotInitialized);
        std::string thumbnail;
        std::wstring duration;
        uint32_t width = 0, height = 0;
        EXPECT_EQ(GrabVideoFrame(grabber, thumbnail, duration, width, height), VideoNotInitialized);
        FreeMediaFoundation(grabber);

        std::wstring item;
        ASSERT_EQ(BuildPlayItem(W(path), MakeMediaTypeMap(), nullptr, item), 0);
        bool compact = false;
        EXPECT_EQ(KeysInTextOrder(item, compact), (std::vector<std::string>{"created", "extension", "file", "length", "name", "size", "type"}))
            << "missing " << missing;
        EXPECT_EQ(ParseItem(item)["length"].asString(), "");
    }
    // A library without the entry points counts as missing too.
    auto names = DefaultVideoLibraryNames();
    // Loading avutil under avcodec's slot finds a library, but it lacks avcodec's entry points, so
    // the slot is still left null.
    names[ModuleAvCodec] = names[ModuleAvUtil];
    SetVideoLibraryNames(names);
    VideoGrabber grabber;
    LoadMediaFoundation(grabber);
    EXPECT_EQ(grabber.modules[ModuleAvCodec], nullptr);
}

// Red for 3 seconds, then blue for 5, at 10 frames a second.
std::string MakeRedThenBlue(const std::string& path, int keyFrameInterval)
{
    // Setting sc_threshold this high stops FFmpeg from adding key frames at scene cuts, so -g
    // alone sets the key frame spacing. The clip is 8 s long: red from 0 to 3 s and blue from 3 s
    // to 8 s.
    const std::string arguments = "-f lavfi -i \"color=c=red:s=160x120:d=3:r=10[a];color=c=blue:s=160x120:d=5:r=10[b];[a][b]concat=n=2:v=1:a=0\" "
                                  "-c:v mpeg4 -q:v 2 -sc_threshold 1000000000 -g " + std::to_string(keyFrameInterval) + " '" + path + "'";
    // An empty string means FFmpeg failed, which the caller asserts against.
    return RunFfmpeg(arguments) ? path : std::string();
}

TEST_F(VideoTest, FrameNearTheTargetOrTheEleventhRead)
{
    // Positions are in 100 ns units, so 40000000 is 4 s, inside the blue part. In "sparse-near",
    // 15000000 is 1.5 s. The frames from 0 to 0.4 s lie more than a second early, and the sixth
    // read, at 0.5 s, is used.
    struct Case {
        const char* file;
        int keyFrameInterval;
        int64_t position;         // asked, 100-ns units
        int64_t expectedPosition; // of the frame used
        bool blue;
    } cases[] = {
        // Every frame a key frame: the seek lands on the target itself.
        {"intra.mp4", 1, 40000000, 40000000, true},
        // One key frame at the start: ten frames more than a second early
        // are dropped and the eleventh read (at 1 s) is used.
        {"sparse.mp4", 1000, 40000000, 10000000, false},
        // Within ten frames of the start: the first frame inside one second.
        {"sparse-near.mp4", 1000, 15000000, 5000000, false},
        {"from-start.mp4", 1000, 0, 0, false},
    };
    for (const Case& c : cases) {
        const std::string path = MakeRedThenBlue(folder.File(c.file), c.keyFrameInterval);
        ASSERT_FALSE(path.empty());
        VideoGrabber grabber;
        LoadMediaFoundation(grabber);
        ASSERT_EQ(OpenVideoReader(grabber, W(path)), VideoOk) << c.file;
        EXPECT_EQ(grabber.format.width, 160u);
        EXPECT_EQ(grabber.format.height, 120u);
        bool seekable = false;
        EXPECT_EQ(QuerySeekable(grabber, seekable), VideoOk);
        EXPECT_TRUE(seekable);
        uint64_t duration = 0;
        EXPECT_EQ(QueryVideoDuration(grabber, duration), VideoOk);
        // 8 s is 80000000 in 100 ns units.
        EXPECT_EQ(duration, 80000000u);

        RenderTarget target;
        target.width = 160;
        target.height = 120;
        target.rgb.assign(160 * 120 * 3, 0);
        int64_t position = c.position;
        // RenderFrameAt takes the requested position and overwrites it with the position of the
        // frame it painted.
        ASSERT_EQ(RenderFrameAt(grabber, target, position), VideoOk) << c.file;
        EXPECT_EQ(position, c.expectedPosition) << c.file;
        // This is the pixel at row 60, column 80: the middle of the 160 by 120 picture, at 3 bytes
        // per pixel.
        const unsigned char* centre = &target.rgb[(60 * 160 + 80) * 3];
        if (c.blue) {
            EXPECT_LT(centre[0], 40) << c.file;
            EXPECT_GT(centre[2], 200) << c.file;
        } else {
            EXPECT_GT(centre[0], 200) << c.file;
            EXPECT_LT(centre[2], 40) << c.file;
        }
        FreeMediaFoundation(grabber);
    }
}

}  // namespace
