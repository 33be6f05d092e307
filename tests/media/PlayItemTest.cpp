#include "Id3Builder.h"
#include "MediaFixtures.h"

#include "media/PlayItem.h"
#include "media/Thumbnail.h"
#include "runtime/Text.h"
#include "runtime/Thread.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

namespace {

std::wstring W(const std::string& text) { return Utf8ToString(text); }

class IdleThread : public Thread {
public:
    IdleThread() : Thread(ThreadKindGetTorrents) {}
    uint32_t Run() override { return 0; }
};

Bytes ApicFrame(const Bytes& picture)
{
    return Frame(3, false, "APIC", Concat({{0}, ToBytes("image/png"), {0, 3}, ToBytes("cover"), {0}, picture}));
}

TEST(MediaTypeMapTest, HoldsTheSixExtensions)
{
    const MediaTypeMap expected{{L"avi", L"video"}, {L"mp3", L"audio"}, {L"mp4", L"video"},
                                {L"mpeg", L"video"}, {L"mpg", L"video"}, {L"wav", L"audio"}};
    EXPECT_EQ(MakeMediaTypeMap(), expected);
}

TEST(BuildPlayItemTest, ExtensionLookupIsExact)
{
    ScratchFolder folder;
    const MediaTypeMap types = MakeMediaTypeMap();
    struct Case {
        std::string name;
        int result;
    } cases[] = {
        {"Clip.MP4", -1}, {"Song.Mp3", -1}, {"noextension", -1}, {"movie.mp4.part", -1},
        {"archive.mp", -1}, {"sound.wav", 0}, {"clip.mpeg", 0},
    };
    for (const Case& c : cases) {
        const std::string path = folder.File(c.name);
        WriteBytes(path, {1, 2, 3});
        std::wstring item = L"untouched";
        EXPECT_EQ(BuildPlayItem(W(path), types, nullptr, item), c.result) << c.name;
        if (c.result == -1) {
            EXPECT_EQ(item, L"untouched") << c.name;
        }
    }
    // A path without any "." is looked up whole.
    const std::string plain = folder.File("plain");
    ASSERT_EQ(plain.find('.'), std::string::npos);
    WriteBytes(plain, {0});
    MediaTypeMap odd;
    odd[W(plain)] = L"audio";
    std::wstring item;
    ASSERT_EQ(BuildPlayItem(W(plain), odd, nullptr, item), 0);
    EXPECT_EQ(ParseItem(item)["extension"].asString(), plain);
}

TEST(BuildPlayItemTest, WavItemHasExactlyItsSevenKeysInByteOrder)
{
    ScratchFolder folder;
    std::filesystem::create_directory(folder.File("a.b"));
    const std::string path = folder.File("a.b/Grüße \"live\".wav");
    WriteBytes(path, std::vector<unsigned char>(12345, 7));
    std::wstring item;
    ASSERT_EQ(BuildPlayItem(W(path), MakeMediaTypeMap(), nullptr, item), 0);

    bool compact = false;
    const std::vector<std::string> keys = KeysInTextOrder(item, compact);
    EXPECT_TRUE(compact) << StringToUtf8(item);
    EXPECT_EQ(keys, (std::vector<std::string>{"created", "extension", "file", "length", "name", "size", "type"}));

    const Json::Value root = ParseItem(item);
    EXPECT_EQ(root["file"].asString(), path);
    EXPECT_EQ(root["type"].asString(), "audio");
    EXPECT_EQ(root["extension"].asString(), "wav");
    EXPECT_EQ(root["name"].asString(), "Grüße \"live\"");
    EXPECT_EQ(root["length"].asString(), "");
    ASSERT_TRUE(root["size"].isNumeric());
    EXPECT_EQ(root["size"].asInt64(), 12345);
    ASSERT_TRUE(root["created"].isString());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const long long created = std::stoll(root["created"].asString());
    // Birth time where the file system has it, else the change time: both
    // lie within moments of the write above.
    EXPECT_LE(std::llabs(created - static_cast<long long>(st.st_ctime)), 5);
    // The text reaches the page as UTF-8, not as \u escapes.
    EXPECT_NE(StringToUtf8(item).find("Grüße"), std::string::npos);
}

TEST(BuildPlayItemTest, MissingFileStillGivesAnItemOfSizeZero)
{
    ScratchFolder folder;
    std::wstring item;
    ASSERT_EQ(BuildPlayItem(W(folder.File("gone.wav")), MakeMediaTypeMap(), nullptr, item), 0);
    const Json::Value root = ParseItem(item);
    EXPECT_EQ(root["size"].asInt64(), 0);
    EXPECT_EQ(root["created"].asString(), "0");
    EXPECT_EQ(root["name"].asString(), "gone");
}

TEST(BuildPlayItemTest, NameIgnoresDotsInFoldersAndAfterBlanks)
{
    ScratchFolder folder;
    const MediaTypeMap types{{L"wav", L"audio"}, {L"b/song", L"audio"}, {L"0 live", L"audio"}};
    struct Case {
        std::string relative;
        std::string name;
        std::string extension;
    } cases[] = {
        {"a.b/song", "song", "b/song"},
        {"x/track.2.0 live", "track.2.0 live", "0 live"},
        {"x/.wav", "", "wav"},
    };
    for (const Case& c : cases) {
        const std::string path = folder.File(c.relative);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        WriteBytes(path, {1});
        std::wstring item;
        ASSERT_EQ(BuildPlayItem(W(path), types, nullptr, item), 0) << c.relative;
        const Json::Value root = ParseItem(item);
        EXPECT_EQ(root["name"].asString(), c.name) << c.relative;
        EXPECT_EQ(root["extension"].asString(), c.extension) << c.relative;
    }
}

TEST(BuildPlayItemTest, Mp3ItemTakesLengthAndCoverFromItsTags)
{
    ScratchFolder folder;
    const std::string path = folder.File("a.b/song.mp3");
    std::filesystem::create_directory(folder.File("a.b"));
    // 300 x 200 gives a Base64 run far longer than 76 characters.
    const Bytes cover = PngBytes(300, 200);
    WriteBytes(path, Concat({Id3v2Tag(3, false, Concat({ApicFrame(cover), Frame(3, false, "TLEN", Latin1Text("252000"))})),
                             FrameHeader(0xFB, 0x90), Bytes(2000, 0)}));
    IdleThread thread;
    std::wstring item;
    ASSERT_EQ(BuildPlayItem(W(path), MakeMediaTypeMap(), &thread, item), 0);

    bool compact = false;
    EXPECT_EQ(KeysInTextOrder(item, compact), (std::vector<std::string>{"created", "extension", "file", "length", "name", "size", "thumbnail",
                                                                        "thumbnailHeight", "thumbnailWidth", "type"}));
    EXPECT_TRUE(compact);
    const std::string text = StringToUtf8(item);
    EXPECT_EQ(text.find("\\r\\n"), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    const Json::Value root = ParseItem(item);
    EXPECT_EQ(root["extension"].asString(), "mp3");
    EXPECT_EQ(root["name"].asString(), "song");
    EXPECT_EQ(root["type"].asString(), "audio");
    EXPECT_EQ(root["length"].asString(), "4m 12s");
    EXPECT_EQ(root["thumbnailWidth"].asUInt(), 130u);
    EXPECT_EQ(root["thumbnailHeight"].asUInt(), 86u);
    const std::string url = root["thumbnail"].asString();
    EXPECT_GT(url.size(), 200u);
    EXPECT_EQ(url.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=", 22), std::string::npos);
    int width = 0, height = 0;
    ASSERT_TRUE(DecodePngDataUrl(url, width, height));
    EXPECT_EQ(width, 130);
    EXPECT_EQ(height, 86);
    EXPECT_TRUE(std::filesystem::is_empty(folder.File("tmp"))) << "the picture's temporary file is deleted";
}

TEST(BuildPlayItemTest, Mp3RoadsWithoutThumbnail)
{
    ScratchFolder folder;
    const Bytes tlen = Frame(3, false, "TLEN", Latin1Text("65000"));
    struct Case {
        const char* what;
        Bytes bytes;
        bool withThread;
        std::string length;
    } cases[] = {
        {"no tag at all", Concat({FrameHeader(0xFB, 0x90), Bytes(4000, 0)}), true, ""},
        {"no thread", Id3v2Tag(3, false, tlen), false, ""},
        {"picture that is no image", Id3v2Tag(3, false, Concat({ApicFrame(ToBytes("not an image")), tlen})), true, "1m 5s"},
        {"empty picture", Id3v2Tag(3, false, Concat({Frame(3, false, "APIC", Concat({{0}, ToBytes("image/png"), {0, 3}, ToBytes("open")})), tlen})), true,
         "1m 5s"},
        {"2.4 picture", Id3v2Tag(4, false, Concat({Frame(4, false, "APIC", Concat({{0}, ToBytes("image/png"), {0, 3, 0}, PngBytes(20, 20)})), tlen})),
         true, "1m 5s"},
    };
    for (const Case& c : cases) {
        const std::string path = folder.File("track.mp3");
        WriteBytes(path, c.bytes);
        IdleThread thread;
        std::wstring item;
        ASSERT_EQ(BuildPlayItem(W(path), MakeMediaTypeMap(), c.withThread ? &thread : nullptr, item), 0) << c.what;
        bool compact = false;
        EXPECT_EQ(KeysInTextOrder(item, compact), (std::vector<std::string>{"created", "extension", "file", "length", "name", "size", "type"}))
            << c.what;
        EXPECT_EQ(ParseItem(item)["length"].asString(), c.length) << c.what;
        EXPECT_TRUE(std::filesystem::is_empty(folder.File("tmp"))) << c.what;
    }
}

TEST(BuildPlayItemTest, Mp3MadeByFfmpegWithCoverArt)
{
    ScratchFolder folder;
    WritePngImage(folder.File("cover.png"), 100, 250);
    const std::string path = folder.File("tone.mp3");
    ASSERT_TRUE(RunFfmpeg("-f lavfi -i sine=frequency=440:duration=3 -i '" + folder.File("cover.png") +
                          "' -map 0:a -map 1:v -c:a libmp3lame -b:a 128k -c:v png -id3v2_version 3 -disposition:v attached_pic '" + path + "'"));
    IdleThread thread;
    std::wstring item;
    ASSERT_EQ(BuildPlayItem(W(path), MakeMediaTypeMap(), &thread, item), 0);
    const Json::Value root = ParseItem(item);
    EXPECT_EQ(root["thumbnailWidth"].asUInt(), 52u);
    EXPECT_EQ(root["thumbnailHeight"].asUInt(), 130u);
    // No TLEN: the estimate from the first frame header's 128000 bits/s and
    // the size of the whole file, cover included.
    const uint64_t size = std::filesystem::file_size(path);
    EXPECT_EQ(root["size"].asUInt64(), size);
    EXPECT_EQ(root["length"].asString(), std::to_string(size * 8 / 1000 / 128) + "s");
}

TEST(ThumbnailTest, FitsInto130By130)
{
    ScratchFolder folder;
    struct Case {
        int width, height;
        uint32_t fittedWidth, fittedHeight;
    } cases[] = {
        {300, 200, 130, 86}, {100, 250, 52, 130}, {64, 64, 130, 130}, {1920, 1080, 130, 73}, {480, 640, 97, 130},
    };
    for (const Case& c : cases) {
        const std::string path = folder.File("image.png");
        WritePngImage(path, c.width, c.height);
        uint32_t width = 0, height = 0;
        std::vector<unsigned char> png;
        MakePngThumbnail(W(path), width, height, png);
        EXPECT_EQ(width, c.fittedWidth) << c.width << "x" << c.height;
        EXPECT_EQ(height, c.fittedHeight) << c.width << "x" << c.height;
        int decodedWidth = 0, decodedHeight = 0;
        ASSERT_TRUE(DecodePngDataUrl(MakePngDataUrl(png), decodedWidth, decodedHeight));
        EXPECT_EQ(decodedWidth, static_cast<int>(c.fittedWidth));
        EXPECT_EQ(decodedHeight, static_cast<int>(c.fittedHeight));
    }
}

TEST(ThumbnailTest, UnreadableImageGivesNothing)
{
    ScratchFolder folder;
    WriteBytes(folder.File("broken.png"), {0x89, 'P', 'N', 'G', 0, 0, 0});
    uint32_t width = 0, height = 0;
    std::vector<unsigned char> png;
    MakePngThumbnail(W(folder.File("broken.png")), width, height, png);
    EXPECT_TRUE(png.empty());
    EXPECT_EQ(width, 0u);
    EXPECT_EQ(height, 0u);
    // So thin that the fitted height truncates to 0: the size is reported,
    // but no image comes out.
    WritePngImage(folder.File("thin.png"), 400, 1);
    MakePngThumbnail(W(folder.File("thin.png")), width, height, png);
    EXPECT_EQ(width, 130u);
    EXPECT_EQ(height, 0u);
    EXPECT_TRUE(png.empty());
}

}  // namespace
