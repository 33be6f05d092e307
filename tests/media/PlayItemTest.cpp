#include "MediaFixtures.h"

#include "media/PlayItem.h"
#include "media/Thumbnail.h"
#include "runtime/Text.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

namespace {

std::wstring W(const std::string& text) { return Utf8ToString(text); }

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
